/*
 * Mirrors accounts.json in memory and keeps the two in step through a stamp of the file's inode,
 * size and nanosecond modification time. Changers (issue, revoke, signIn) take mu_ and then the
 * file lock, reload with refresh(true), edit accounts_, and call save. save rebuilds the hash
 * indexes, writes atomically and records the new stamp. Readers take only mu_ and call
 * refresh(false), so an unchanged file costs one stat. codeIndex_ and credentialIndex_ hold
 * positions in accounts_, so they must be rebuilt whenever accounts_ changes shape.
 */
#include "relay/accounts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "relay/crypto.h"
#include "relay/files.h"

namespace quillmar::relay {

namespace {

constexpr std::size_t accountsFileLimit = 16 * 1024 * 1024;
// Written into every saved file but not read back. refresh accepts credentials both as bare
// strings and as objects with an expiry.
constexpr int accountsVersion = 2;

// Truncates toward zero: 1,999,999 ns gives 1 ms.
std::int64_t msOf(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

Accounts::Accounts(std::filesystem::path dir)
    : file_(dir / "accounts.json"), lockFile_(dir / "accounts.lock") {}

// Rules are checked in order and the first broken one is reported, so an empty name reports
// emptiness, not length. Bytes of 0x80 and above pass the control check, so non-ASCII characters
// are allowed once the text is valid UTF-8.
std::string Accounts::checkName(std::string_view name) {
  if (name.empty()) return "The account name must not be empty.";
  if (name.size() > nameLimit) return "The account name must be at most 64 bytes long.";
  if (!base::validUTF8(name)) return "The account name must be valid UTF-8 text.";
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return "The account name must not contain control characters.";
  return {};
}

// The file's stamp; an empty stamp when it does not exist, nullopt on error.
std::optional<Accounts::FileStamp> Accounts::stampNow(std::string* error) const {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) {
    // A missing file gives a default FileStamp, whose size of -1 marks absence; refresh and save
    // both test that size.
    if (errno == ENOENT) return FileStamp{};
    *error = "Cannot read " + file_.string() + ": " + std::strerror(errno) + ".";
    return std::nullopt;
  }
  // Inode, size and nanosecond mtime together make the stamp, so a rewrite that keeps the same
  // size is still noticed through its time or inode.
  return FileStamp{st.st_ino, st.st_size, std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The indexes hold positions, which erase and push_back shift, so this must run after every change
// to accounts_. If two accounts share a hash, the later one wins because each loop overwrites the
// map entry.
void Accounts::reindex() {
  codeIndex_.clear();
  credentialIndex_.clear();
  for (std::size_t i = 0; i < accounts_.size(); ++i) {
    for (const auto& c : accounts_[i].codes) codeIndex_[c.hash] = i;
    for (const auto& c : accounts_[i].credentials) credentialIndex_[c.hash] = i;
  }
}

// With force false, it returns at once when the stamp equals the last one loaded; with force true,
// it always rereads, as changers do under the file lock. On any read or parse failure, accounts_
// and stamp_ stay as they were, so the next call tries again.
base::Result<void> Accounts::refresh(bool force) {
  std::string error;
  auto now = stampNow(&error);
  if (!now) return base::fail(base::Error(error));
  if (!force && stamp_ && *stamp_ == *now) return {};
  // A missing file is an empty account list, not an error, so a fresh directory starts with no
  // accounts.
  if (now->size < 0) {
    accounts_.clear();
    reindex();
    stamp_ = now;
    return {};
  }

  auto text = readFile(file_, accountsFileLimit);
  if (!text) return base::fail(text.error());
  auto bad = [&] { return base::fail(base::Error(file_.string() + " is damaged.")); };
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("accounts") || !doc["accounts"].is_array()) return bad();
  // Credentials written before they had a lifetime get one from the file's
  // last rewrite, which stays put until the next change stores it.
  const std::int64_t legacyEnd = msOf(std::chrono::nanoseconds(now->mtimeNs) + credentialLifetime);
  std::vector<Account> loaded;
  // A missing key or wrong type throws from at() or get(). The whole file then counts as damaged
  // rather than being loaded in part.
  try {
    for (const auto& a : doc["accounts"]) {
      Account acc;
      acc.id = a.at("id").get<std::string>();
      acc.name = a.at("name").get<std::string>();
      acc.createdAt = a.at("created_at").get<std::int64_t>();
      for (const auto& c : a.at("signin_codes"))
        acc.codes.push_back({c.at("hash").get<std::string>(), c.at("expires_at").get<std::int64_t>()});
      for (const auto& c : a.at("credentials")) {
        if (c.is_string())
          acc.credentials.push_back({c.get<std::string>(), legacyEnd});
        else
          acc.credentials.push_back({c.at("hash").get<std::string>(), c.at("expires_at").get<std::int64_t>()});
      }
      loaded.push_back(std::move(acc));
    }
  } catch (const nlohmann::json::exception&) {
    return bad();
  }
  accounts_ = std::move(loaded);
  reindex();
  stamp_ = now;
  return {};
}

// Writes every credential in object form, so bare-string credentials become objects with their
// derived expiry on the first save after loading.
base::Result<void> Accounts::save() {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& a : accounts_) {
    nlohmann::json codes = nlohmann::json::array(), credentials = nlohmann::json::array();
    for (const auto& c : a.codes) codes.push_back({{"hash", c.hash}, {"expires_at", c.expiresAt}});
    for (const auto& c : a.credentials) credentials.push_back({{"hash", c.hash}, {"expires_at", c.expiresAt}});
    list.push_back({{"id", a.id},
                    {"name", a.name},
                    {"created_at", a.createdAt},
                    {"signin_codes", std::move(codes)},
                    {"credentials", std::move(credentials)}});
  }
  nlohmann::json doc = {{"version", accountsVersion}, {"accounts", std::move(list)}};
  // The indexes are rebuilt before writing, so entries just added by issue or signIn are findable
  // even when the write fails.
  reindex();
  auto written = writeFileAtomic(file_, doc.dump(2) + "\n");
  // Under the file lock no one else rewrites it, so what is on disk now is
  // what is in memory; without a stamp the next read reloads once.
  std::string ignored;
  stamp_ = written ? stampNow(&ignored) : std::nullopt;
  // A stamp taken while the file is missing is dropped, so the next refresh(false) rereads instead
  // of trusting it.
  if (stamp_ && stamp_->size < 0) stamp_.reset();
  return written;
}

// Shared by add and issueCode: create true needs a new name, create false needs an existing one.
// The name is checked before any lock is taken. Expired codes and credentials of this account are
// pruned before the new code is stored. The code is returned in clear, but only its SHA-256 is
// kept.
base::Result<IssuedCode> Accounts::issue(std::string_view name, bool create, TimePoint now) {
  if (auto problem = checkName(name); !problem.empty()) return base::fail(base::Error(problem));
  std::lock_guard lock(mu_);
  auto fileLock = FileLock::acquire(lockFile_);
  if (!fileLock) return base::fail(fileLock.error());
  if (auto r = refresh(true); !r) return base::fail(r.error());

  Account* acc = nullptr;
  // If names repeat in the file, the last account with this name is used.
  for (auto& a : accounts_)
    if (a.name == name) acc = &a;
  if (create && acc) return base::fail(base::Error("An account named \"" + std::string(name) + "\" already exists."));
  if (!create && !acc) return base::fail(base::Error("There is no account named \"" + std::string(name) + "\"."));
  if (create) {
    Account fresh;
    fresh.id = newHexID(32);
    fresh.name = std::string(name);
    fresh.createdAt = toMs(now);
    accounts_.push_back(std::move(fresh));
    // acc points into accounts_, and nothing is inserted after this push_back before save, so the
    // pointer stays valid.
    acc = &accounts_.back();
  }
  std::erase_if(acc->codes, [&](const Code& c) { return c.expiresAt <= toMs(now); });
  std::erase_if(acc->credentials, [&](const Credential& c) { return c.expiresAt <= toMs(now); });
  IssuedCode out{.account = acc->id, .code = newToken()};
  // With now at day 0, the code expires at day 7, stored in milliseconds.
  acc->codes.push_back({sha256Hex(out.code), toMs(now + codeLifetime)});
  if (auto r = save(); !r) return base::fail(r.error());
  return out;
}

base::Result<IssuedCode> Accounts::add(std::string_view name, TimePoint now) { return issue(name, true, now); }

base::Result<IssuedCode> Accounts::issueCode(std::string_view name, TimePoint now) {
  return issue(name, false, now);
}

// Counts only live codes and credentials for the report, then clears all of them, expired ones
// included.
base::Result<Revoked> Accounts::revoke(std::string_view name, TimePoint now) {
  if (auto problem = checkName(name); !problem.empty()) return base::fail(base::Error(problem));
  std::lock_guard lock(mu_);
  auto fileLock = FileLock::acquire(lockFile_);
  if (!fileLock) return base::fail(fileLock.error());
  if (auto r = refresh(true); !r) return base::fail(r.error());
  auto acc = std::find_if(accounts_.begin(), accounts_.end(), [&](const Account& a) { return a.name == name; });
  if (acc == accounts_.end())
    return base::fail(base::Error("There is no account named \"" + std::string(name) + "\"."));
  Revoked out;
  out.credentials = static_cast<std::size_t>(std::count_if(acc->credentials.begin(), acc->credentials.end(),
                                                           [&](const Credential& c) { return c.expiresAt > toMs(now); }));
  out.codes = static_cast<std::size_t>(
      std::count_if(acc->codes.begin(), acc->codes.end(), [&](const Code& c) { return c.expiresAt > toMs(now); }));
  acc->credentials.clear();
  acc->codes.clear();
  if (auto r = save(); !r) return base::fail(r.error());
  return out;
}

// Works in two steps. A known-bad code is turned away by the in-memory index without the file
// lock. A known hash is checked again after a forced reload under the file lock, and the code is
// erased before saving.
base::Result<std::optional<SignIn>> Accounts::signIn(std::string_view code, TimePoint now) {
  // Anything that is not 43 base64url characters is answered as unknown before it is hashed or
  // looked up.
  if (!isBase64url(code, 43)) return std::optional<SignIn>();
  const std::string hash = sha256Hex(code);
  std::lock_guard lock(mu_);
  // An unknown code is answered from the index: no lock, no read.
  if (auto r = refresh(false); !r) return base::fail(r.error());
  if (!codeIndex_.contains(hash)) return std::optional<SignIn>();

  auto fileLock = FileLock::acquire(lockFile_);
  if (!fileLock) return base::fail(fileLock.error());
  // Under the file lock the code can be spent only once, even across processes.
  if (auto r = refresh(true); !r) return base::fail(r.error());
  auto at = codeIndex_.find(hash);
  if (at == codeIndex_.end()) return std::optional<SignIn>();
  Account& a = accounts_[at->second];
  // The index only locates the account. The code itself is found by comparing hashes with
  // constantTimeEqual.
  auto it = std::find_if(a.codes.begin(), a.codes.end(), [&](const Code& c) { return constantTimeEqual(c.hash, hash); });
  // An expired code is answered as unknown but left stored; the next issue for this account prunes
  // it.
  if (it == a.codes.end() || it->expiresAt <= toMs(now)) return std::optional<SignIn>();
  a.codes.erase(it);
  SignIn out{.account = a.id, .credential = newToken()};
  std::erase_if(a.credentials, [&](const Credential& c) { return c.expiresAt <= toMs(now); });
  a.credentials.push_back({sha256Hex(out.credential), toMs(now + credentialLifetime)});
  // New credentials are appended, so the oldest are erased. With credentialLimit 20 and 21
  // credentials, the first one goes.
  if (a.credentials.size() > credentialLimit)
    a.credentials.erase(a.credentials.begin(),
                        a.credentials.begin() + static_cast<std::ptrdiff_t>(a.credentials.size() - credentialLimit));
  if (auto r = save(); !r) return base::fail(r.error());
  return std::optional<SignIn>(std::move(out));
}

// Read-only: takes mu_ but neither the file lock nor a save, so an expired credential is answered
// as none and stays on disk.
base::Result<std::optional<std::string>> Accounts::accountFor(std::string_view credential, TimePoint now) {
  if (!isBase64url(credential, 43)) return std::optional<std::string>();
  // Looked up by its SHA-256: a caller cannot steer where a guess lands, so
  // the lookup's time says nothing about stored hashes.
  const std::string hash = sha256Hex(credential);
  std::lock_guard lock(mu_);
  if (auto r = refresh(false); !r) return base::fail(r.error());
  auto at = credentialIndex_.find(hash);
  if (at == credentialIndex_.end()) return std::optional<std::string>();
  const Account& a = accounts_[at->second];
  // The index only names the account. The credential with this hash must also be unexpired to
  // count.
  for (const auto& c : a.credentials)
    if (c.hash == hash && c.expiresAt > toMs(now)) return std::optional<std::string>(a.id);
  return std::optional<std::string>();
}

// Holding both mu_ and the file lock, no save here or in another process is partway through a
// write. The result is what removeTemporaries returns.
base::Result<std::size_t> Accounts::sweepTemporaries() {
  std::lock_guard lock(mu_);
  // Under the file lock no rewrite is under way, so every temporary is a leftover.
  auto fileLock = FileLock::acquire(lockFile_);
  if (!fileLock) return base::fail(fileLock.error());
  return removeTemporaries(file_);
}

}  // namespace quillmar::relay
