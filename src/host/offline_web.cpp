/*
 * Builds everything the offline web servers answer that needs no socket. This covers a fixed set
 * of security headers, a check that the peer's address is private or loopback, an exact-match
 * table from request path to the web app's file and content type, the "/api/config" body, the
 * certificate page with its fingerprint escaped, and a sliding-window limit on pairing attempts.
 * The file and type names returned are views into static tables or literals, so they never dangle.
 */
#include "host/offline_web.h"

#include <algorithm>
#include <array>

#include "base/ip.h"
#include "host/version.h"

namespace quillmar::host {

namespace {

// The web app uses no fonts or styles from elsewhere, so nothing but the PC
// itself is allowed.
constexpr std::array<HeaderField, 5> headers{{
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
     "img-src 'self' blob: data:; media-src 'self' blob:; connect-src 'self'; frame-ancestors 'none'; "
     "base-uri 'self'; form-action 'self'; object-src 'none'"},
}};

// Every file the web app loads, its modules under lib/ and its panels under
// ui/ included. Names the app no longer ships answer 404 like any other
// missing file.
constexpr std::array<std::string_view, 42> files{
    "sw.js", "app.js", "rtc.js", "demo.svg", "icon.svg", "styles.css", "passkeys.js", "icon-192.png",
    "icon-512.png", "manifest.webmanifest", "lib/base64url.js", "lib/clipboard.js", "lib/displays.js",
    "lib/files.js", "lib/frames.js", "lib/input.js", "lib/link.js", "lib/local.js", "lib/pairing.js", "lib/relay.js",
    "lib/saved.js", "lib/sealing.js", "lib/video.js", "lib/worldwide.js", "lib/session.js", "lib/gestures.js",
    "lib/frame_stats.js", "lib/frame_decoder.js", "lib/frame_worker.js", "lib/jpeg_picture.js", "lib/messages.js",
    "ui/dom.js",
    "ui/screens.js", "ui/home.js", "ui/connect_form.js", "ui/local_form.js", "ui/connecting.js", "ui/stage.js",
    "ui/input_panel.js", "ui/files_panel.js", "ui/clipboard_panel.js", "ui/display_picker.js",
};

// The first matching suffix wins, and none of these suffixes ends another, so their order does not
// change the result.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> types{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".webmanifest", "application/manifest+json"},
}};

// For example, "lib/link.js" ends with ".js" and gets the JavaScript type, while a name with no
// listed suffix gets "application/octet-stream".
std::string_view contentType(std::string_view file) {
  for (const auto& [ext, type] : types)
    if (file.ends_with(ext)) return type;
  return "application/octet-stream";
}

// Replaces the five characters that matter in HTML text and attributes. For example, "a<b" becomes
// "a&lt;b", and every other byte passes through unchanged.
std::string escapeHTML(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::span<const HeaderField> securityHeaders() { return headers; }

bool privatePeer(std::string_view remote) {
  const auto colon = remote.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto host = remote.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return false;
    host = host.substr(1, host.size() - 2);
  }
  const auto ip = base::parseIP(host);
  return ip && (ip->isPrivate() || ip->isLoopback());
}

// Matches the whole path exactly, so "/lib/link.js?x" or "/lib/../app.js" gets no file. "/" and
// "/app" both serve "index.html" with the HTML type.
std::optional<OfflineAsset> offlineAsset(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  // The app's own pages are all the one document.
  if (path == "" || path == "app" || path == "setup" || path == "terms" || path == "privacy")
    return OfflineAsset{"index.html", contentType(".html")};
  for (std::string_view f : files)
    if (f == path) return OfflineAsset{f, contentType(f)};
  return std::nullopt;
}

// Produces {"local_host":true,"version":"<productVersion>"} by plain concatenation.
std::string offlineConfigJSON() { return std::string(R"({"local_host":true,"version":")") + productVersion + "\"}"; }

// Only the fingerprint varies, and it is escaped before it goes into the page.
std::string certificatePage(std::string_view fingerprint) {
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>Quillmar certificate</title>\n</head>\n<body>\n"
         "<h1>Connect to your own computer.</h1>\n"
         "<p>Before you trust this certificate, compare its SHA-256 fingerprint with the one shown in the "
         "Quillmar window on your computer. Trust it only if the two are the same.</p>\n"
         "<p><code>" +
         escapeHTML(fingerprint) +
         "</code></p>\n"
         "<h2>iPhone and iPad</h2>\n"
         "<p><a href=\"/phone.mobileconfig\">Download the profile</a> in Safari. Within 8 minutes of the "
         "download, open Settings, tap Profile Downloaded, and install it. Then open Settings, General, About, "
         "Certificate Trust Settings, and turn on full trust for Quillmar Local CA.</p>\n"
         "<h2>Android</h2>\n"
         "<p><a href=\"/ca.cer\">Download the certificate</a>. Open Settings, Security, Encryption &amp; "
         "credentials, Install a certificate, CA certificate, and choose the downloaded file.</p>\n"
         "<p>After you trust the certificate, scan the second QR code in the Quillmar window on your computer. "
         "Never enter a pairing secret on a page whose address starts with http://.</p>\n"
         "</body>\n</html>\n";
}

// Prunes first and then decides. A refused attempt is not recorded, so it does not extend the
// block. For example, 8 attempts from one address at 0 to 7 seconds refuse a ninth at 10 seconds,
// and at 60 seconds the first attempt has aged out, so one more is allowed.
bool AttemptWindow::allow(const std::string& address, Clock::time_point now) {
  const auto fresh = [now](const std::deque<Clock::time_point>& times) {
    std::size_t old = 0;
    while (old < times.size() && now - times[old] >= span) ++old;
    return old;
  };
  global_.erase(global_.begin(), global_.begin() + static_cast<std::ptrdiff_t>(fresh(global_)));
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    auto& times = it->second;
    times.erase(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(fresh(times)));
    // Drops addresses whose times have all expired, so the map holds only addresses seen in the
    // last 60 seconds.
    it = times.empty() ? attempts_.erase(it) : std::next(it);
  }
  auto found = attempts_.find(address);
  // An address not in the map is refused only by the global limit of 40.
  if ((found != attempts_.end() && found->second.size() >= perAddress) || global_.size() >= overall) return false;
  attempts_[address].push_back(now);
  global_.push_back(now);
  return true;
}

}  // namespace quillmar::host
