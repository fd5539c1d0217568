/*
 * Maps URL paths to files below one canonical folder and reads them for serving. open must succeed
 * first, because every lexical containment check below compares against root_ and relies on it
 * being canonical. relativePath checks the URL alone: it percent-decodes the path and applies the
 * segment rules. find then resolves that result through symbolic links, refuses any target outside
 * root_ or any target that is not a regular file, and labels the body with contentType.
 */
#include "relay/web_root.h"

#include <array>
#include <utility>

#include "relay/files.h"

namespace quillmar::relay {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A "%" needs two more characters after it, so "%4" at the end of the path fails and "%41"
    // yields "A".
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Equal but for ASCII case, as a case-insensitive file system would see it.
bool sameName(std::string_view a, std::string_view b) {
  // Only a is folded to lower case, so b must already be lower case: "Tests" matches "tests", but
  // a b of "Tests" never matches.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool endsWith(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = name[name.size() - suffix.size() + i];
    // Only name is folded, so "APP.JS" ends with ".js"; every suffix passed in must be lower case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

base::Result<WebRoot> WebRoot::open(const std::filesystem::path& dir) {
  std::error_code ec;
  // canonical fails for a folder that does not exist, and that case gets the message below.
  auto root = std::filesystem::canonical(dir, ec);
  if (ec || !std::filesystem::is_directory(root, ec))
    return base::fail(base::Error("The web folder " + dir.string() + " does not exist."));
  return WebRoot(std::move(root));
}

std::optional<std::string> WebRoot::relativePath(std::string_view urlPath) {
  if (!urlPath.starts_with('/')) return std::nullopt;
  // Decoding runs before the segment rules, so "%2e%2e" is checked as ".." and "%2f" acts as a
  // separator.
  auto decoded = percentDecode(urlPath.substr(1));
  if (!decoded || decoded->empty()) return std::nullopt;
  std::string_view rest = *decoded;
  // Every segment must be a plain, visible name; the app's tests and the
  // packages they pull in are not part of it.
  for (std::size_t start = 0;;) {
    std::size_t slash = rest.find('/', start);
    std::string_view seg = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty segment rejects "//" and a trailing slash. A leading dot rejects ".", ".." and
    // hidden names.
    if (seg.empty() || seg.front() == '.') return std::nullopt;
    // "tests" is refused only as the first segment, so "/lib/tests/x.js" passes. "node_modules" is
    // refused at any depth, in any letter case.
    if ((start == 0 && sameName(seg, "tests")) || sameName(seg, "node_modules")) return std::nullopt;
    for (char c : seg)
      if (c == '\\' || c == '\0' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return *decoded;
}

std::string_view WebRoot::contentType(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
  }};
  // The first match wins. "x.mjs" also ends with ".js", which gives the same type.
  for (const auto& [suffix, type] : types)
    if (endsWith(name, suffix)) return type;
  return "application/octet-stream";
}

bool WebRoot::contains(const std::filesystem::path& path) const {
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  if (ec) return false;
  // For root "/srv/web", the root itself gives ".", which is accepted. "/srv/other" gives
  // "../other", which is refused. Paths with different roots give an empty result, which is also
  // refused.
  auto inside = real.lexically_relative(root_);
  return !inside.empty() && *inside.begin() != "..";
}

std::optional<StaticFile> WebRoot::find(std::string_view urlPath) const {
  auto rel = relativePath(urlPath);
  if (!rel) return std::nullopt;
  std::error_code ec;
  // Resolving links first lets us see where the name really leads.
  auto real = std::filesystem::canonical(root_ / *rel, ec);
  // canonical fails for a name that does not exist, so missing files stop here.
  if (ec) return std::nullopt;
  auto inside = real.lexically_relative(root_);
  if (inside.empty() || *inside.begin() == "..") return std::nullopt;
  // This rejects directories, so a folder URL serves nothing.
  if (!std::filesystem::is_regular_file(real, ec)) return std::nullopt;
  auto body = readFile(real, fileLimit);
  if (!body) return std::nullopt;
  // The type comes from the URL name, not the resolved target, so a link named "a.js" is labelled
  // as JavaScript whatever file inside the folder it leads to.
  return StaticFile{std::string(contentType(*rel)), std::move(*body)};
}

}  // namespace quillmar::relay
