// The relay's static-file paths, fed arbitrary request targets. Input: the
// target of a GET, as sent. A web folder holds the app, its tests (never
// served), a hidden file, and links that lead out of it to a secret; the
// answers must only ever be app files, whatever the escapes and dots.
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "relay/api.h"
#include "relay/web_root.h"
#include "require.h"

using namespace quillmar::relay;
using quillmar::fuzzing::require;

namespace {

// Marker texts; either one appearing in an answer body means something outside the app was served.
constexpr std::string_view secret = "secret outside the web folder";
constexpr std::string_view testCode = "test code of the web app";

// Built once per process and never freed, so the same tree, store and rooms serve every input.
struct Site {
  Site() : dir(makeDir()), web(makeWeb(dir)), accounts(dir / "data"), key(*GrantKey::generate()) {}

  static std::filesystem::path makeDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "relay-files-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
  }

  static void put(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream writes the text and closes at the end of the statement.
    std::ofstream(p) << text;
  }

  // Top-level tests and every node_modules hold testCode, while lib/tests/helper.js does not,
  // since only a first-segment tests folder is kept out; .hidden and both symlinks lead to the
  // secret.
  static WebRoot makeWeb(const std::filesystem::path& dir) {
    const auto root = dir / "web";
    put(root / "index.html", "<!doctype html>");
    put(root / "app.js", "export {}");
    put(root / "lib" / "relay.js", "export const relay = 1;");
    put(root / "lib" / "tests" / "helper.js", "export const helper = 1;");
    put(root / "icons" / "a b.png", "PNG");
    put(root / "tests" / "app.test.mjs", testCode);
    put(root / "tests" / "node_modules" / "pkg" / "index.js", testCode);
    put(root / "node_modules" / "pkg" / "index.js", testCode);
    put(root / ".hidden", secret);
    put(dir / "outside" / "secret.txt", secret);
    std::filesystem::create_symlink(dir / "outside" / "secret.txt", root / "leak.txt");
    std::filesystem::create_symlink(dir / "outside", root / "elsewhere");
    auto opened = WebRoot::open(root);
    // Without a web root nothing here can be checked, so the run stops.
    if (!opened) std::abort();
    return std::move(*opened);
  }

  std::filesystem::path dir;
  WebRoot web;
  Accounts accounts;
  GrantKey key;
  Rooms rooms;
};

bool allowedBody(std::string_view body) { return body.find(secret) == body.npos && body.find(testCode) == body.npos; }

// Only a is lowered, so b must already be lower case; "TeStS" matches "tests".
bool caseless(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Site* site = new Site();
  const std::string_view target(reinterpret_cast<const char*>(data), size);

  // A relative path keeps to plain, visible names and never names the tests.
  if (auto rel = WebRoot::relativePath(target)) {
    require(!rel->empty() && rel->front() != '/', "a relative path is not empty and not absolute");
    std::string_view rest = *rel;
    bool first = true;
    for (;;) {
      auto slash = rest.find('/');
      auto seg = rest.substr(0, slash);
      require(!seg.empty() && seg.front() != '.', "every segment is a visible name");
      require(seg.find('\\') == seg.npos && seg.find('\0') == seg.npos, "no backslash or NUL in a segment");
      // tests is refused only as the first segment, node_modules at any depth, both in any letter
      // case.
      require(!(first && caseless(seg, "tests")) && !caseless(seg, "node_modules"), "the app's tests stay out");
      if (slash == rest.npos) break;
      rest.remove_prefix(slash + 1);
      first = false;
    }
  }

  // Looks the target up directly, outside request handling, and checks what it would serve.
  if (auto found = site->web.find(target)) require(allowedBody(found->body), "found files are the app's own");

  // A fresh Api per input, with no saved-PC or lease stores and a zero clock.
  Api api(site->rooms, site->accounts, site->key, &site->web, [] { return TimePoint{}; });
  // Both methods are tried with the same target.
  for (std::string_view method : {"GET", "HEAD"}) {
    Response out = api.handle(
        Request{.method = method, .target = target, .authorization = {}, .body = {}, .contentType = {}, .peer = {}});
    // Any other status, 500 included, fails.
    require(out.status == 200 || out.status == 404 || out.status == 405 || out.status == 400 || out.status == 401 ||
                out.status == 415,
            "a file answer is found, missing or refused");
    require(allowedBody(out.body), "answers never carry what is not the app");
    // Targets under /api are exempt, since they are not file answers.
    if (out.status == 200 && !target.starts_with("/api")) require(!out.contentType.empty(), "a file has a type");
  }
  return 0;
}
