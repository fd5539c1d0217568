#pragma once
// quillmar-relay on loopback for a benchmark, started with the serve options
// the run needs (the per-address shares, mostly), and a TLS client that can
// speak from any loopback address, so a run can play many clients.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.h"
#include "support/loopback_socket.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace quillmar::bench {

class BenchRelay {
 public:
  // prepare may fill the data folder before the service starts.
  explicit BenchRelay(const std::vector<std::string>& options,
                      const std::function<void(const std::filesystem::path&)>& prepare = {}) {
    data = dir_ / "data";
    std::filesystem::create_directories(data);
    if (prepare) prepare(data);
    std::vector<std::string> argv{binary, "serve", "--data", data.string(), "--listen", "127.0.0.1:0",
                                  "--stop-on-stdin-close"};
    argv.insert(argv.end(), options.begin(), options.end());
    server_ = std::make_unique<testing::ChildProcess>(argv);
    const std::string line = server_->readLine();
    const std::string prefix = "listening on https://127.0.0.1:";
    if (!line.starts_with(prefix)) return;
    port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
    url = "https://127.0.0.1:" + std::to_string(port);
    ca = data / "dev-ca.pem";
  }

  bool ready() const { return port != 0; }

  // The relay to run; another build can stand in for comparisons.
  static inline std::string binary = testing::relayBinary();
  pid_t pid() const { return server_ ? server_->pid() : -1; }

  std::filesystem::path data, ca;
  std::string url;
  std::uint16_t port = 0;

 private:
  testing::TempDir dir_;  // first, so it outlives the server that writes into it
  std::unique_ptr<testing::ChildProcess> server_;
};

// One blocking TLS connection from a chosen loopback address.
class TlsClient {
 public:
  TlsClient(std::uint16_t port, const std::filesystem::path& ca, const std::string& from = "127.0.0.1") {
    // One context per authority: each relay of a run makes its own.
    static std::map<std::filesystem::path, SSL_CTX*> contexts;
    SSL_CTX*& ctx = contexts[ca];
    if (!ctx) {
      ctx = SSL_CTX_new(TLS_client_method());
      SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    fd_ = testing::connectFrom(port, from, true);
    if (fd_ < 0) return;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool ok() const { return ok_; }

  // Sends one request and reads its answer's status (0 when the connection
  // fails); the body is read and dropped.
  int request(std::string_view method, std::string_view target, std::string_view bearer = {},
              std::string_view body = {}) {
    if (!ok_) return 0;
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: relay\r\n";
    if (!bearer.empty()) text += "Authorization: Bearer " + std::string(bearer) + "\r\n";
    if (!body.empty()) text += "Content-Type: application/json\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    text += body;
    for (std::string_view rest = text; !rest.empty();) {
      int n = SSL_write(ssl_, rest.data(), static_cast<int>(rest.size()));
      if (n <= 0) return ok_ = false, 0;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return 0;
    const int status = std::stoi(buffer_.substr(9, 3));
    std::size_t length = 0;
    if (auto at = buffer_.find("Content-Length: "); at != std::string::npos && at < end)
      length = std::stoul(buffer_.substr(at + 16));
    while (buffer_.size() < end + 4 + length)
      if (!fill()) return 0;
    buffer_.erase(0, end + 4 + length);
    return status;
  }

 private:
  bool fill() {
    char buf[16384];
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) return ok_ = false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
  std::string buffer_;
};

// The n-th of many loopback addresses, 127.0.(1 + n / 250).(1 + n % 250).
inline std::string loopbackAddress(std::size_t n) {
  return "127.0." + std::to_string(1 + n / 250) + "." + std::to_string(1 + n % 250);
}

}  // namespace quillmar::bench
