#pragma once
// The TLS leg of a "turns:" server. libnice speaks TURN over plain TCP only
// (its TLS relay type is a fake handshake for old servers), so it connects to
// a listener of ours on the agent's own address instead, and every connection
// it makes there goes on over a verified TLS connection to the server.
//
// Runs on the ICE agent's GLib context; nothing in it blocks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/ip.h"

typedef struct _GMainContext GMainContext;

namespace quillmar::rtc {

struct TlsTunnelTarget {
  std::string name;         // what the certificate must name: a host name or an IP literal
  base::IPAddress address;  // where that name led
  std::uint16_t port = 5349;
};

class TlsTunnel {
 public:
  // Listens on `local` (any free port) with sources on ctx, whose loop runs on
  // one thread. The server's certificate must chain to the platform's
  // authorities or to one in extraCAFile.
  //
  // Connects to the server at once: onSettled runs on the loop, once, with
  // whether the first handshake succeeded within a few seconds. Only then is
  // the agent told about the server: libnice never ends its gathering when a
  // TURN connection closes before the server answered.
  static base::Result<std::unique_ptr<TlsTunnel>> open(GMainContext* ctx, const base::IPAddress& local,
                                                       TlsTunnelTarget target,
                                                       const std::filesystem::path& extraCAFile,
                                                       std::function<void(bool)> onSettled);
  // Closes the listener and every connection; on the loop's thread, or once
  // the loop no longer runs.
  ~TlsTunnel();
  TlsTunnel(const TlsTunnel&) = delete;
  TlsTunnel& operator=(const TlsTunnel&) = delete;

  std::uint16_t port() const;

  struct Impl;

 private:
  explicit TlsTunnel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmar::rtc
