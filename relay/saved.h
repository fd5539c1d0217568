#pragma once
// Saved PCs: records a host registers once a person trusts a controller, each
// with a one-slot mailbox the account's controllers leave sealed commands in
// and the host polls. Deleted records leave a tombstone, so a host can tell
// "deleted" from "this service lost its data". Everything lives in
// DIR/saved.json, rewritten whole on each change the service must not lose.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "relay/rooms.h"

namespace quillmar::relay {

inline constexpr std::string_view savedFile = "saved.json";

struct SavedRegistration {
  std::string id;        // 22 characters of base64url
  std::string account;   // from the checked grant
  std::string hostHash;  // SHA-256 hex of the record's host token
  // From a verified computer proof; all empty without one.
  std::string controller;
  std::string name;
  std::string computerID;
};

struct SavedSummary {
  std::string id;
  std::string name;
  std::string computerID;
  bool online = false;
  bool busy = false;
  std::int64_t lastSeen = 0;  // ms since the epoch, 0 if never
};

enum class SavedStatus {
  ok,
  created,
  notFound,      // unknown, or not the caller's to know about
  deleted,       // a tombstone the caller may learn about
  unauthorized,  // wrong host token
  idTaken,
  accountFull,
  otherAccount,   // re-registration with a grant of another account
  hostHashFixed,  // re-registration naming another host hash
  full,           // too many records on the service
  tooOften,       // this record's rate rule
  loaded,         // the whole service's poll budget is spent
};

struct SavedAnswer {
  SavedAnswer(SavedStatus s, std::chrono::seconds retry = {}, std::optional<Envelope> taken = std::nullopt)
      : status(s), retryAfter(retry), command(std::move(taken)) {}
  SavedStatus status;
  std::chrono::seconds retryAfter{0};  // for full, tooOften and loaded
  std::optional<Envelope> command;     // what a take emptied the slot of
};

class SavedPCs {
 public:
  struct Limits {
    std::size_t records = 1000;
    std::size_t perAccount = 16;
    std::size_t tombstones = 4000;  // the oldest go first beyond this
    std::size_t takesPerSecond = 1000;
  };
  static constexpr auto takeInterval = std::chrono::seconds(2);
  static constexpr auto commandLifetime = std::chrono::seconds(60);
  static constexpr auto onlineWindow = std::chrono::seconds(30);
  static constexpr auto commandWindow = std::chrono::minutes(1);
  static constexpr std::size_t commandsPerWindow = 10;
  // No slot frees on its own, so a full service asks for a long wait.
  static constexpr auto fullRetry = std::chrono::seconds(600);
  // About one poll interval, so shed polls come back spread over the next.
  static constexpr auto loadedRetry = std::chrono::seconds(10);

  explicit SavedPCs(const std::filesystem::path& dir) : SavedPCs(dir, Limits{}) {}
  SavedPCs(const std::filesystem::path& dir, Limits limits);

  // Reads the file if there is one; a damaged file is an error, never replaced.
  base::Result<void> load();

  // Host side; hashes are the SHA-256 hex of the caller's bearer token.
  // create: created, idTaken, full or accountFull.
  base::Result<SavedAnswer> create(const SavedRegistration& r, TimePoint now);
  // ok, notFound, deleted, unauthorized, otherAccount or hostHashFixed. An
  // empty proof keeps the one already stored.
  base::Result<SavedAnswer> reregister(const SavedRegistration& r, std::string_view hostHash);
  base::Result<SavedAnswer> remove(std::string_view id, std::string_view hostHash, TimePoint now);
  base::Result<SavedAnswer> take(std::string_view id, std::string_view hostHash, bool busy, TimePoint now);
  // Whether the host token may act on the record: ok, notFound, deleted or unauthorized.
  SavedStatus hostAccess(std::string_view id, std::string_view hostHash) const;

  // Controller side: only the account's own records exist for it.
  std::vector<SavedSummary> list(std::string_view account, TimePoint now) const;
  base::Result<SavedAnswer> putCommand(std::string_view account, std::string_view id, Envelope command,
                                       TimePoint now);
  // ok, notFound or deleted.
  SavedStatus accountAccess(std::string_view account, std::string_view id) const;

  // Drops commands whose time is up and writes last-seen times that changed.
  base::Result<void> sweep(TimePoint now);
  std::size_t size() const;

 private:
  struct Record {
    SavedRegistration reg;
    std::int64_t createdAt = 0;
    std::uint64_t order = 0;  // creation order, for oldest-first listing
    std::int64_t lastSeen = 0;
    bool busy = false;
    std::optional<Envelope> command;
    std::int64_t commandExpiresAt = 0;
    // Rate rules; kept in memory only.
    std::optional<TimePoint> lastTake;
    std::deque<TimePoint> commandTimes;
  };
  struct Tombstone {
    std::string hostHash;
    std::string account;
    std::int64_t deletedAt = 0;
    std::uint64_t order = 0;
  };
  struct State {
    std::map<std::string, Record, std::less<>> records;
    std::map<std::string, Tombstone, std::less<>> tombstones;
    std::uint64_t nextOrder = 0;
  };

  SavedStatus hostAccessLocked(std::string_view id, std::string_view hostHash) const;
  SavedStatus accountAccessLocked(std::string_view account, std::string_view id) const;
  base::Result<void> save(const State& s);
  // Saves next and makes it the state only once it is on disk.
  base::Result<void> commit(State next);
  void dropTombstones(State& s) const;
  static bool commandLive(const Record& r, TimePoint now);

  const std::filesystem::path file_;
  const Limits limits_;
  mutable std::mutex mu_;
  State state_;
  bool seenDirty_ = false;
  TimePoint loadWindow_{};
  std::size_t loadCount_ = 0;
};

}  // namespace quillmar::relay
