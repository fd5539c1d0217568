#pragma once
// A small HTTPS, HTTP and WebSocket client for the tests of the PC's own
// servers, with every wait bounded.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"

namespace quillmar::testing {

struct WebAddress {
  std::string ip;
  int port = 0;
  std::string source;  // the client's own address; empty: any
};

struct HttpAnswer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One request on a fresh connection. With caPEM it goes over TLS and the
// server's certificate must chain to that CA and name ip.
base::Result<HttpAnswer> webRequest(const WebAddress& to, const std::string& method, const std::string& target,
                                    const std::string& caPEM = "");

// A free TCP port on ip at the moment of asking.
int freePort(const std::string& ip);

class WebSocketClient {
 public:
  // Upgrades "/ws" over TLS with this Origin (none when empty). A refused
  // upgrade fails, with the server's answer in *refusal when given.
  static base::Result<std::unique_ptr<WebSocketClient>> open(const WebAddress& to, const std::string& caPEM,
                                                             const std::string& origin, HttpAnswer* refusal = nullptr);
  ~WebSocketClient();

  base::Result<void> send(const std::string& text);
  base::Result<void> sendBinary(const std::string& bytes);
  // The next text message; "closed" once the server closed the socket,
  // "timed out" when nothing came.
  base::Result<std::string> read(std::chrono::milliseconds within = std::chrono::seconds(10));
  void close();

 private:
  struct state;
  explicit WebSocketClient(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
};

}  // namespace quillmar::testing
