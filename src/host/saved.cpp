/*
 * Loads, checks and saves the host's list of remembered controllers as JSON, and creates or reads
 * the computer's 32-byte identity seed. Both writes go through writeTemporary, which creates a new
 * file under a random name, and the file is then moved into place. The saved list replaces any
 * file already there, while the key never replaces one. parseRemembered filters records against
 * the protocol patterns, drops repeated IDs and stops at rememberedLimit. removeSavedLeftovers
 * clears temporaries by the same two prefixes the writers use.
 */
#include "host/saved.h"

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/random.h"
#include "base/base64url.h"
#include "protocol/identifiers.h"

namespace quillmar::host {

namespace {

using nlohmann::json;

// These prefixes are shared with removeSavedLeftovers; renaming one leaves older temporaries with
// the old name behind.
constexpr std::string_view savedTempPrefix = "saved-pcs-";
constexpr std::string_view keyTempPrefix = "computer-key-";

// 9 bytes encode to exactly 12 base64url characters, because 9 is a multiple of 3.
std::string randomSuffix() {
  auto bytes = base::randomBytes(9);
  return base::base64urlEncode(std::span<const std::uint8_t>(bytes));
}

// The whole file, or nullopt when it cannot be opened; more than limit bytes
// read as limit + 1 so the caller sees it was cut.
std::optional<std::string> readUpTo(const std::filesystem::path& path, std::size_t limit) {
  auto f = base::openForReading(path);
  if (!f) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 8192> buf{};
  // Reading continues while the text is at most limit, so it stops at the first chunk that crosses
  // it. For example, with limit 65536 and 8192-byte chunks, a longer file reads 9 chunks and is
  // cut to 65537 bytes. A read error gives nullopt, the same as a missing file.
  while (out.size() <= limit) {
    auto n = f->read(buf);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  // limit + 1 is what makes parseRemembered's size check reject an oversized file.
  if (out.size() > limit) out.resize(limit + 1);
  return out;
}

// Writes bytes to a new owner-only file named prefix + random in directory;
// returns its path. The caller removes it.
base::Result<std::filesystem::path> writeTemporary(const std::filesystem::path& directory, std::string_view prefix,
                                                   std::string_view bytes) {
  // Only a name collision retries; any other create error stops at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto path = directory / (std::string(prefix) + randomSuffix());
    auto f = base::createExclusive(path);
    if (!f) {
      if (f.error() == std::errc::file_exists) continue;
      return base::fail("create " + base::pathToUTF8(path.filename()) + ": " + f.error().message());
    }
    // If the write, sync or close fails, the partial file is removed, so a failed attempt leaves
    // nothing under the prefix.
    const bool ok = f->writeAll(bytes) && f->sync();
    if (!f->close() || !ok) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
      return base::fail("write " + base::pathToUTF8(path.filename()) + " failed");
    }
    return path;
  }
  return base::fail("no free temporary name");
}

}  // namespace

// Gives an empty string for a missing key or a non-string value; for example {"id": 5} gives "".
std::string textMember(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true gives true; the string "true" gives false.
bool flagMember(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// Empty or false optional members are left out, and parseRemembered reads absent ones back as ""
// and false, so records survive a round trip.
void to_json(json& j, const rememberedPC& r) {
  j = json{{"id", r.ID}, {"account", r.Account}, {"key", r.Key}, {"host_token", r.HostToken}};
  if (!r.Controller.empty()) j["controller"] = r.Controller;
  if (r.Trusted) j["trusted"] = true;
  if (r.Worldwide) j["worldwide"] = true;
}

loadedRemembered parseRemembered(std::string_view text) {
  loadedRemembered out;
  // The size check comes first, so the limit + 1 text from readUpTo is marked unreadable without
  // being parsed.
  if (text.size() > savedFileLimit) {
    out.unreadable = true;
    return out;
  }
  // Parsing with exceptions off yields a discarded value on a syntax error. A JSON null, which
  // persistRemembered writes for an absent list, counts as an empty list and is not marked
  // unreadable.
  auto v = json::parse(text, nullptr, false);
  if (v.is_discarded() || !(v.is_array() || v.is_null())) {
    out.unreadable = true;
    return out;
  }
  if (v.is_null()) return out;
  for (const auto& e : v) {
    // After rememberedLimit usable records, any later ones are ignored, valid or not.
    if (out.records.size() >= rememberedLimit) break;
    if (!e.is_object()) continue;
    rememberedPC r{textMember(e, "id"),         textMember(e, "account"),    textMember(e, "key"),
                   textMember(e, "host_token"), textMember(e, "controller"), flagMember(e, "trusted"),
                   flagMember(e, "worldwide")};
    if (!protocol::shortIDPattern.matches(r.ID) || !protocol::accountPattern.matches(r.Account) ||
        !protocol::tokenPattern.matches(r.Key) || !protocol::tokenPattern.matches(r.HostToken))
      continue;
    // When an ID repeats, the first record with it wins.
    bool seen = false;
    for (const auto& o : out.records) seen = seen || o.ID == r.ID;
    if (seen) continue;
    // A controller that fails the pattern is dropped together with Trusted, so no kept record is
    // trusted without a matching controller ID.
    if (!protocol::shortIDPattern.matches(r.Controller)) {
      r.Controller.clear();
      r.Trusted = false;
    }
    out.records.push_back(std::move(r));
  }
  return out;
}

loadedRemembered loadRemembered(const std::filesystem::path& directory) {
  auto text = readUpTo(directory / savedFileName, savedFileLimit);
  // A file that is missing or fails to read gives no records and is not marked unreadable, so
  // nothing is moved aside for it.
  if (!text) return {};
  return parseRemembered(*text);
}

base::Result<void> persistRemembered(const std::filesystem::path& directory,
                                     const std::optional<std::vector<rememberedPC>>& list, bool keepUnreadable) {
  if (!base::makeOwnerOnlyFolder(directory)) return base::fail("create data folder failed");
  // An absent list is written as null plus a newline.
  const std::string text = (list ? json(*list) : json(nullptr)).dump() + "\n";
  auto temp = writeTemporary(directory, savedTempPrefix, text);
  if (!temp) return base::fail(temp.error());
  std::error_code ec;
  const auto target = directory / savedFileName;
  // The old file is moved aside before the replacement. If that move fails, the temporary is
  // removed and the current file stays untouched.
  if (keepUnreadable && std::filesystem::exists(target, ec)) {
    // Kept once; a later unreadable file replaces an older copy.
    ec = base::moveReplacing(target, directory / (std::string(savedFileName) + ".unreadable"));
    if (ec) {
      std::filesystem::remove(*temp, ec);
      return base::fail("keep unreadable saved-pcs.json: " + ec.message());
    }
  }
  ec = base::moveReplacing(*temp, target);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(*temp, ignored);
    return base::fail("replace saved-pcs.json: " + ec.message());
  }
  return {};
}

base::Result<protocol::Ed25519Seed> computerKey(const std::filesystem::path& directory) {
  const auto path = directory / computerKeyFileName;
  auto read = [&]() -> std::optional<base::Result<protocol::Ed25519Seed>> {
    auto f = base::openForReading(path);
    if (!f) {
      if (f.error() == std::errc::no_such_file_or_directory) return std::nullopt;
      return base::Result<protocol::Ed25519Seed>(base::fail("read computer identity: " + f.error().message()));
    }
    // The buffer has 33 bytes, so a file longer than 32 bytes fills it and fails the size check.
    std::array<std::uint8_t, 33> buf{};
    std::size_t got = 0;
    while (got < buf.size()) {
      auto n = f->read(std::span(buf).subspan(got));
      if (!n) return base::Result<protocol::Ed25519Seed>(base::fail("read computer identity failed"));
      if (*n == 0) break;
      got += *n;
    }
    if (got != 32) return base::Result<protocol::Ed25519Seed>(base::fail(std::string(invalidComputerIdentityText)));
    protocol::Ed25519Seed seed{};
    std::copy_n(buf.begin(), 32, seed.begin());
    return base::Result<protocol::Ed25519Seed>(seed);
  };
  // An existing key file, valid or not, decides the result. An invalid one is reported as an error
  // and never overwritten.
  if (auto existing = read()) return std::move(*existing);

  if (!base::makeOwnerOnlyFolder(directory)) return base::fail("create data folder failed");
  protocol::Ed25519Seed seed{};
  base::secureRandom(seed);
  auto temp = writeTemporary(directory, keyTempPrefix,
                             std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
  // Only the on-disk copy is kept; the seed that is returned comes from reading the file back.
  std::fill(seed.begin(), seed.end(), 0);
  if (!temp) return base::fail(temp.error());
  // Never replaces: a key another process linked first wins.
  const auto ec = base::moveWithoutReplacing(*temp, path);
  std::error_code ignored;
  // The temporary is removed whether or not the move consumed it, and any error is ignored.
  std::filesystem::remove(*temp, ignored);
  // file_exists means another process's key is already in place; the code goes on to read that
  // key.
  if (ec && ec != std::errc::file_exists) return base::fail("save computer identity: " + ec.message());
  if (auto final = read()) return std::move(*final);
  return base::fail("computer identity vanished");
}

void removeSavedLeftovers(const std::filesystem::path& directory) {
  base::removeLeftovers(directory, savedTempPrefix);
  base::removeLeftovers(directory, keyTempPrefix);
}

}  // namespace quillmar::host
