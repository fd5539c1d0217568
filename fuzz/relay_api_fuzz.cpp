// The relay's request handling, fed arbitrary requests. Input: method, target
// and Authorization header on the first three lines, the body after them.
// Room "AAAAAAAAAAAAAAAAAAAAAA" exists with host token "host" and viewer
// token "viewer", so seeds can reach the authorised paths, and so does the
// worldwide room "WWWWWWWWWWWWWWWWWWWWWW" with the same tokens; the saved-PC
// routes run against an empty store of their own per input, the worldwide
// ones against an empty set of leases with a TURN server configured.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "relay/api.h"
#include "relay/crypto.h"
#include "relay/saved.h"
#include "relay/worldwide.h"

using namespace quillmar::relay;

namespace {

struct World {
  World() : dir(makeDir()), accounts(dir), key(*GrantKey::generate()) {}

  static std::filesystem::path makeDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "relay-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
  }

  std::filesystem::path dir;
  Accounts accounts;
  GrantKey key;
};

const TimePoint now{std::chrono::milliseconds(1765000000000)};

std::string_view line(std::string_view& rest) {
  auto end = rest.find('\n');
  auto l = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  Rooms rooms;
  (void)rooms.create({"AAAAAAAAAAAAAAAAAAAAAA", sha256Hex("host"), sha256Hex("viewer"), false}, now);
  (void)rooms.create({"WWWWWWWWWWWWWWWWWWWWWW", sha256Hex("host"), sha256Hex("viewer"), true}, now);
  SavedPCs saved(world->dir);
  Leases leases({{"turn:198.51.100.7:3478?transport=udp"}, "fuzz-secret"});
  Api api(rooms, world->accounts, world->key, nullptr, [] { return now; }, &saved, &leases);
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  Request r;
  r.method = line(rest);
  r.target = line(rest);
  r.authorization = line(rest);
  // Bodies that are not labelled JSON stop at 415, before any route.
  r.contentType = "application/json";
  r.body = rest;
  Response out = api.handle(r);
  // Every answer is a real status; an error answer is a JSON object.
  if (out.status < 200 || out.status > 599) std::abort();
  if (out.status >= 400 && out.contentType.starts_with("application/json") &&
      (out.body.empty() || out.body.front() != '{'))
    std::abort();
  return 0;
}
