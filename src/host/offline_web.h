#pragma once
// What the PC's own web servers of offline pairing answer, apart from their
// sockets: the security headers, who may ask, which file a path serves, the
// limit on pairing attempts and the certificate page.

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmar::host {

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// Set on every answer of both servers.
std::span<const HeaderField> securityHeaders();

// True when remote ("ip:port", "[ip]:port") is a private or loopback address.
bool privatePeer(std::string_view remote);

struct OfflineAsset {
  std::string_view file;  // below the web app's folder
  std::string_view contentType;
};

// The web app's file for a request path ("/", "/app", "/lib/link.js"...).
std::optional<OfflineAsset> offlineAsset(std::string_view path);

// The body of "/api/config".
std::string offlineConfigJSON();

// The plain-HTTP page that hands out the local CA.
std::string certificatePage(std::string_view fingerprint);

// Pairing attempts over the WebSocket: at most 8 per address and 40 in all
// within any 60 seconds. Not locked: the service calls it under its mu.
class AttemptWindow {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds span{60};
  static constexpr std::size_t perAddress = 8;
  static constexpr std::size_t overall = 40;

  bool allow(const std::string& address, Clock::time_point now);

 private:
  std::map<std::string, std::deque<Clock::time_point>> attempts_;
  std::deque<Clock::time_point> global_;
};

}  // namespace quillmar::host
