#pragma once
// Accounts of the reference service. The operator creates them from the
// command line; a person signs in once with a one-time code and keeps a
// credential in the browser until it expires or the operator revokes it.
// Codes and credentials are stored only as their SHA-256, in
// DIR/accounts.json, shared by the running service and the operator's
// commands (changes take a file lock; readers notice a rewrite and reload;
// lookups use an index of the hashes, so a wrong code costs no file read).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "relay/rooms.h"

namespace quillmar::relay {

struct IssuedCode {
  std::string account;  // 64 lower-case hex characters
  std::string code;     // 43 characters of base64url; shown once, never stored
};

struct SignIn {
  std::string account;
  std::string credential;  // 43 characters of base64url; shown once, never stored
};

struct Revoked {
  std::size_t credentials = 0;
  std::size_t codes = 0;
};

class Accounts {
 public:
  static constexpr auto codeLifetime = std::chrono::days(7);
  // A browser signs in again after this.
  static constexpr auto credentialLifetime = std::chrono::days(180);
  // Oldest credentials of an account are dropped beyond this.
  static constexpr std::size_t credentialLimit = 20;
  static constexpr std::size_t nameLimit = 64;

  explicit Accounts(std::filesystem::path dir);

  // A new account with its first sign-in code.
  base::Result<IssuedCode> add(std::string_view name, TimePoint now);
  // A further sign-in code for an existing account (another browser).
  base::Result<IssuedCode> issueCode(std::string_view name, TimePoint now);

  // Ends every credential and unused sign-in code of an account: its
  // browsers are signed out and its links stop working.
  base::Result<Revoked> revoke(std::string_view name, TimePoint now);

  // Spends a code; nullopt if it is unknown, used or expired.
  base::Result<std::optional<SignIn>> signIn(std::string_view code, TimePoint now);
  // The account a live credential belongs to; nullopt if none.
  base::Result<std::optional<std::string>> accountFor(std::string_view credential, TimePoint now);

  // Removes what rewrites cut short left behind (accounts.json.tmp-*).
  base::Result<std::size_t> sweepTemporaries();

  // A person's text if name is unusable; empty if it is fine.
  static std::string checkName(std::string_view name);

 private:
  struct Code {
    std::string hash;
    std::int64_t expiresAt = 0;  // ms since the epoch
  };
  struct Credential {
    std::string hash;
    std::int64_t expiresAt = 0;  // ms since the epoch
  };
  struct Account {
    std::string id;
    std::string name;
    std::int64_t createdAt = 0;
    std::vector<Code> codes;
    std::vector<Credential> credentials;  // oldest first
  };
  struct FileStamp {
    ino_t inode = 0;
    off_t size = -1;
    std::int64_t mtimeNs = 0;
    bool operator==(const FileStamp&) const = default;
  };

  // Brings accounts_ up to date with the file if it was rewritten.
  base::Result<void> refresh(bool force);
  // Writes accounts_; called with the file lock held.
  base::Result<void> save();
  void reindex();
  base::Result<IssuedCode> issue(std::string_view name, bool create, TimePoint now);
  std::optional<FileStamp> stampNow(std::string* error) const;

  const std::filesystem::path file_;
  const std::filesystem::path lockFile_;
  std::mutex mu_;
  std::vector<Account> accounts_;
  std::optional<FileStamp> stamp_;
  // Hash of a code or a credential to its account's place in accounts_.
  std::unordered_map<std::string, std::size_t> codeIndex_;
  std::unordered_map<std::string, std::size_t> credentialIndex_;
};

}  // namespace quillmar::relay
