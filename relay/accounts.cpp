#include "relay/accounts.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "relay/crypto.h"
#include "relay/files.h"

namespace quillmar::relay {

namespace {

constexpr std::size_t fileLimit = 16 * 1024 * 1024;

}  // namespace

Accounts::Accounts(std::filesystem::path dir)
    : file_(dir / "accounts.json"), lockFile_(dir / "accounts.lock") {}

std::string Accounts::checkName(std::string_view name) {
  if (name.empty()) return "The account name must not be empty.";
  if (name.size() > nameLimit) return "The account name must be at most 64 bytes long.";
  if (!base::validUTF8(name)) return "The account name must be valid UTF-8 text.";
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return "The account name must not contain control characters.";
  return {};
}

base::Result<void> Accounts::refresh(bool force) {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::fail(base::Error("Cannot read " + file_.string() + ": " + std::strerror(errno) + "."));
    accounts_.clear();
    stamp_ = FileStamp{};
    return {};
  }
  FileStamp now{st.st_ino, st.st_size, std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  if (!force && stamp_ && *stamp_ == now) return {};

  auto text = readFile(file_, fileLimit);
  if (!text) return base::fail(text.error());
  auto bad = [&] { return base::fail(base::Error(file_.string() + " is damaged.")); };
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("accounts") || !doc["accounts"].is_array()) return bad();
  std::vector<Account> loaded;
  try {
    for (const auto& a : doc["accounts"]) {
      Account acc;
      acc.id = a.at("id").get<std::string>();
      acc.name = a.at("name").get<std::string>();
      acc.createdAt = a.at("created_at").get<std::int64_t>();
      for (const auto& c : a.at("signin_codes"))
        acc.codes.push_back({c.at("hash").get<std::string>(), c.at("expires_at").get<std::int64_t>()});
      for (const auto& c : a.at("credentials")) acc.credentials.push_back(c.get<std::string>());
      loaded.push_back(std::move(acc));
    }
  } catch (const nlohmann::json::exception&) {
    return bad();
  }
  accounts_ = std::move(loaded);
  stamp_ = now;
  return {};
}

base::Result<void> Accounts::save() {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& a : accounts_) {
    nlohmann::json codes = nlohmann::json::array();
    for (const auto& c : a.codes) codes.push_back({{"hash", c.hash}, {"expires_at", c.expiresAt}});
    list.push_back({{"id", a.id},
                    {"name", a.name},
                    {"created_at", a.createdAt},
                    {"signin_codes", std::move(codes)},
                    {"credentials", a.credentials}});
  }
  nlohmann::json doc = {{"version", 1}, {"accounts", std::move(list)}};
  auto written = writeFileAtomic(file_, doc.dump(2) + "\n");
  if (!written) return written;
  // The next read notices the rewrite by its stamp and reloads once.
  stamp_.reset();
  return {};
}

base::Result<IssuedCode> Accounts::issue(std::string_view name, bool create, TimePoint now) {
  if (auto problem = checkName(name); !problem.empty()) return base::fail(base::Error(problem));
  std::lock_guard lock(mu_);
  auto fileLock = FileLock::acquire(lockFile_);
  if (!fileLock) return base::fail(fileLock.error());
  if (auto r = refresh(true); !r) return base::fail(r.error());

  Account* acc = nullptr;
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
    acc = &accounts_.back();
  }
  std::erase_if(acc->codes, [&](const Code& c) { return c.expiresAt <= toMs(now); });
  IssuedCode out{.account = acc->id, .code = newToken()};
  acc->codes.push_back({sha256Hex(out.code), toMs(now + codeLifetime)});
  if (auto r = save(); !r) return base::fail(r.error());
  return out;
}

base::Result<IssuedCode> Accounts::add(std::string_view name, TimePoint now) { return issue(name, true, now); }

base::Result<IssuedCode> Accounts::issueCode(std::string_view name, TimePoint now) {
  return issue(name, false, now);
}

base::Result<std::optional<SignIn>> Accounts::signIn(std::string_view code, TimePoint now) {
  if (!isBase64url(code, 43)) return std::optional<SignIn>();
  const std::string hash = sha256Hex(code);
  std::lock_guard lock(mu_);
  auto fileLock = FileLock::acquire(lockFile_);
  if (!fileLock) return base::fail(fileLock.error());
  // Under the file lock the code can be spent only once, even across processes.
  if (auto r = refresh(true); !r) return base::fail(r.error());
  for (auto& a : accounts_) {
    for (auto it = a.codes.begin(); it != a.codes.end(); ++it) {
      if (!constantTimeEqual(it->hash, hash)) continue;
      if (it->expiresAt <= toMs(now)) return std::optional<SignIn>();
      a.codes.erase(it);
      SignIn out{.account = a.id, .credential = newToken()};
      a.credentials.push_back(sha256Hex(out.credential));
      if (a.credentials.size() > credentialLimit)
        a.credentials.erase(a.credentials.begin(),
                            a.credentials.begin() + static_cast<std::ptrdiff_t>(a.credentials.size() - credentialLimit));
      if (auto r = save(); !r) return base::fail(r.error());
      return std::optional<SignIn>(std::move(out));
    }
  }
  return std::optional<SignIn>();
}

base::Result<std::optional<std::string>> Accounts::accountFor(std::string_view credential) {
  if (!isBase64url(credential, 43)) return std::optional<std::string>();
  const std::string hash = sha256Hex(credential);
  std::lock_guard lock(mu_);
  if (auto r = refresh(false); !r) return base::fail(r.error());
  std::optional<std::string> found;
  // Every stored hash is compared, so the time taken says nothing about where a match is.
  for (const auto& a : accounts_)
    for (const auto& c : a.credentials)
      if (constantTimeEqual(c, hash)) found = a.id;
  return found;
}

}  // namespace quillmar::relay
