/*
 * Keeps the saved PCs, records hosts registered under an account plus tombstones for deleted ids,
 * in memory and in one JSON file in the data folder. Each change that must survive a restart
 * builds a copy of the state and goes through commit, which writes the copy before swapping it in.
 * Host polls through take update last-seen and busy in place and set seenDirty_, which sweep or
 * the next commit flushes. Order numbers from nextOrder keep the file and listings in creation
 * order.
 */
#include "relay/saved.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "relay/crypto.h"
#include "relay/files.h"

namespace quillmar::relay {

namespace {

using nlohmann::json;

// 1000 records with full mailboxes and the tombstones stay far below this.
constexpr std::size_t savedFileLimit = 32 * 1024 * 1024;

// Rounds the wait up to whole seconds, at least one: 0.2 s gives 1, 1.5 s gives 2.
std::chrono::seconds waitUntil(TimePoint when, TimePoint now) {
  return std::max(std::chrono::ceil<std::chrono::seconds>(when - now), std::chrono::seconds(1));
}

// Shape checks for what is read back, so a hand-edited file cannot smuggle
// in what the API would have refused.
const std::string& savedText(const json& o, const char* key) { return o.at(key).get_ref<const std::string&>(); }

// Ids are 22 base64url characters and both hashes 64 lowercase hex; a record's computer_id and
// controller may be empty. savedText throws a json exception on a missing or non-string field,
// which load turns into damaged.
bool savedShapesHold(const json& o, bool tombstone) {
  if (!isBase64url(savedText(o, "id"), 22) || !isLowerHex(savedText(o, "host_hash"), 64) ||
      !isLowerHex(savedText(o, "account"), 64))
    return false;
  if (tombstone) return true;
  const auto& computer = savedText(o, "computer_id");
  const auto& controller = savedText(o, "controller");
  return (computer.empty() || isBase64url(computer, 22)) && (controller.empty() || isBase64url(controller, 22));
}

}  // namespace

SavedPCs::SavedPCs(const std::filesystem::path& dir, Limits limits) : file_(dir / savedFile), limits_(limits) {}

base::Result<void> SavedPCs::load() {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) {
    // No file yet means an empty store, not an error.
    if (errno == ENOENT) return {};
    return base::fail(base::Error("Cannot read " + file_.string() + ": " + std::strerror(errno) + "."));
  }
  auto text = readFile(file_, savedFileLimit);
  if (!text) return base::fail(text.error());
  auto damaged = [&] {
    return base::fail(base::Error(file_.string() +
                                  " is damaged, so the saved PCs cannot be read. Repair or remove it, then start "
                                  "the service again."));
  };
  // Parsed without exceptions: bad text yields a discarded value, which is not an object.
  auto doc = json::parse(*text, nullptr, false);
  if (!doc.is_object()) return damaged();
  State loaded;
  try {
    if (doc.at("version").get<int>() != 1 || !doc.at("records").is_array() || !doc.at("tombstones").is_array())
      return damaged();
    for (const auto& o : doc["records"]) {
      if (!savedShapesHold(o, false)) return damaged();
      Record r;
      // Positional, so the order must follow SavedRegistration's members: id, account, host hash,
      // controller, name, computer id.
      r.reg = {savedText(o, "id"),         savedText(o, "account"), savedText(o, "host_hash"),
               savedText(o, "controller"), savedText(o, "name"),    savedText(o, "computer_id")};
      r.createdAt = o.at("created_at").get<std::int64_t>();
      r.lastSeen = o.at("last_seen").get<std::int64_t>();
      r.busy = o.at("busy").get<bool>();
      if (o.contains("command")) {
        const auto& c = o["command"];
        r.command = Envelope{savedText(c, "iv"), savedText(c, "data")};
        r.commandExpiresAt = c.at("expires_at").get<std::int64_t>();
      }
      // order follows file position, so save writes records back in the order they were read.
      r.order = loaded.nextOrder++;
      // A repeated id marks the file damaged.
      if (!loaded.records.emplace(r.reg.id, std::move(r)).second) return damaged();
    }
    for (const auto& o : doc["tombstones"]) {
      if (!savedShapesHold(o, true)) return damaged();
      Tombstone t{savedText(o, "host_hash"), savedText(o, "account"), o.at("deleted_at").get<std::int64_t>(),
                  loaded.nextOrder++};
      const auto& id = savedText(o, "id");
      // An id may be a record or a tombstone, not both, and may appear only once.
      if (loaded.records.contains(id) || !loaded.tombstones.emplace(id, std::move(t)).second) return damaged();
    }
  } catch (const json::exception&) {
    return damaged();
  }
  // Only the swap takes the lock; parsing works on a local State.
  std::lock_guard lock(mu_);
  state_ = std::move(loaded);
  return {};
}

base::Result<void> SavedPCs::save(const State& s) {
  std::vector<const std::pair<const std::string, Record>*> records;
  for (const auto& entry : s.records) records.push_back(&entry);
  // Sorted by order number so the file keeps creation order.
  std::ranges::sort(records, {}, [](auto* e) { return e->second.order; });
  json list = json::array();
  for (const auto* e : records) {
    const Record& r = e->second;
    json o = {{"id", r.reg.id},
              {"account", r.reg.account},
              {"host_hash", r.reg.hostHash},
              {"controller", r.reg.controller},
              {"name", r.reg.name},
              {"computer_id", r.reg.computerID},
              {"created_at", r.createdAt},
              {"last_seen", r.lastSeen},
              {"busy", r.busy}};
    if (r.command)
      o["command"] = {{"iv", r.command->iv}, {"data", r.command->data}, {"expires_at", r.commandExpiresAt}};
    list.push_back(std::move(o));
  }
  std::vector<const std::pair<const std::string, Tombstone>*> graves;
  for (const auto& entry : s.tombstones) graves.push_back(&entry);
  std::ranges::sort(graves, {}, [](auto* e) { return e->second.order; });
  json gone = json::array();
  for (const auto* e : graves)
    gone.push_back({{"id", e->first},
                    {"host_hash", e->second.hostHash},
                    {"account", e->second.account},
                    {"deleted_at", e->second.deletedAt}});
  json doc = {{"version", 1}, {"records", std::move(list)}, {"tombstones", std::move(gone)}};
  // The whole store is rewritten on each save.
  return writeFileAtomic(file_, doc.dump() + "\n");
}

base::Result<void> SavedPCs::commit(State next) {
  // State is swapped in only after the write succeeds, so memory never runs ahead of the file; the
  // write carries last-seen times too, hence seenDirty_ is cleared.
  if (auto r = save(next); !r) return r;
  state_ = std::move(next);
  seenDirty_ = false;
  return {};
}

void SavedPCs::dropTombstones(State& s) const {
  // Evicts the lowest order, the oldest tombstone, with one scan per tombstone over the limit.
  while (s.tombstones.size() > limits_.tombstones) {
    auto oldest = std::ranges::min_element(s.tombstones, {}, [](const auto& e) { return e.second.order; });
    s.tombstones.erase(oldest);
  }
}

// A command is live strictly before its expiry millisecond.
bool SavedPCs::commandLive(const Record& r, TimePoint now) { return r.command && toMs(now) < r.commandExpiresAt; }

base::Result<SavedAnswer> SavedPCs::create(const SavedRegistration& r, TimePoint now) {
  std::lock_guard lock(mu_);
  // A deleted id stays deleted, so its host keeps hearing that it was.
  if (state_.records.contains(r.id) || state_.tombstones.contains(r.id)) return SavedAnswer{SavedStatus::idTaken};
  if (state_.records.size() >= limits_.records) return SavedAnswer{SavedStatus::full, fullRetry};
  // Counted by a scan of every record.
  auto own = std::ranges::count_if(state_.records, [&](const auto& e) { return e.second.reg.account == r.account; });
  if (static_cast<std::size_t>(own) >= limits_.perAccount) return SavedAnswer{SavedStatus::accountFull};
  State next = state_;
  Record rec;
  rec.reg = r;
  rec.createdAt = toMs(now);
  rec.order = next.nextOrder++;
  next.records.emplace(r.id, std::move(rec));
  if (auto saved = commit(std::move(next)); !saved) return base::fail(saved.error());
  return SavedAnswer{SavedStatus::created};
}

SavedStatus SavedPCs::hostAccessLocked(std::string_view id, std::string_view hostHash) const {
  if (auto it = state_.records.find(id); it != state_.records.end())
    return constantTimeEqual(it->second.reg.hostHash, hostHash) ? SavedStatus::ok : SavedStatus::unauthorized;
  // Only the deleted record's own host learns that it was deleted.
  if (auto it = state_.tombstones.find(id);
      it != state_.tombstones.end() && constantTimeEqual(it->second.hostHash, hostHash))
    return SavedStatus::deleted;
  // Reached for an unknown id and for a tombstone with another host hash alike.
  return SavedStatus::notFound;
}

SavedStatus SavedPCs::hostAccess(std::string_view id, std::string_view hostHash) const {
  std::lock_guard lock(mu_);
  return hostAccessLocked(id, hostHash);
}

base::Result<SavedAnswer> SavedPCs::reregister(const SavedRegistration& r, std::string_view hostHash) {
  std::lock_guard lock(mu_);
  if (auto s = hostAccessLocked(r.id, hostHash); s != SavedStatus::ok) return SavedAnswer{s};
  // hostAccessLocked returned ok, so the record exists.
  const Record& rec = state_.records.find(r.id)->second;
  // A record's account and host hash never change here; only controller, name and computer id are
  // updated.
  if (rec.reg.account != r.account) return SavedAnswer{SavedStatus::otherAccount};
  if (rec.reg.hostHash != r.hostHash) return SavedAnswer{SavedStatus::hostHashFixed};
  // Without a computer id nothing is rewritten and the call just confirms access.
  if (r.computerID.empty()) return SavedAnswer{SavedStatus::ok};
  State next = state_;
  auto& reg = next.records.at(r.id).reg;
  reg.controller = r.controller;
  reg.name = r.name;
  reg.computerID = r.computerID;
  if (auto saved = commit(std::move(next)); !saved) return base::fail(saved.error());
  return SavedAnswer{SavedStatus::ok};
}

base::Result<SavedAnswer> SavedPCs::remove(std::string_view id, std::string_view hostHash, TimePoint now) {
  std::lock_guard lock(mu_);
  if (auto s = hostAccessLocked(id, hostHash); s != SavedStatus::ok) return SavedAnswer{s};
  State next = state_;
  // The tombstone keeps the host hash and account, so the host still hears deleted and the account
  // still sees the id as deleted.
  auto rec = next.records.extract(std::string(id));
  next.tombstones.emplace(std::string(id), Tombstone{rec.mapped().reg.hostHash, rec.mapped().reg.account,
                                                     toMs(now), next.nextOrder++});
  dropTombstones(next);
  if (auto saved = commit(std::move(next)); !saved) return base::fail(saved.error());
  return SavedAnswer{SavedStatus::ok};
}

base::Result<SavedAnswer> SavedPCs::take(std::string_view id, std::string_view hostHash, bool busy, TimePoint now) {
  std::lock_guard lock(mu_);
  // Every poll counts against the service's budget, known record or not:
  // the point is to shed load before doing any work.
  if (now < loadWindow_ || now - loadWindow_ >= std::chrono::seconds(1)) {
    loadWindow_ = now;
    loadCount_ = 0;
  }
  if (++loadCount_ > limits_.takesPerSecond) return SavedAnswer{SavedStatus::loaded, loadedRetry};

  if (auto s = hostAccessLocked(id, hostHash); s != SavedStatus::ok) return SavedAnswer{s};
  Record& rec = state_.records.find(id)->second;
  // A lastTake later than now, after the clock went back, is ignored rather than blocking the
  // host.
  if (rec.lastTake && now >= *rec.lastTake && now - *rec.lastTake < takeInterval)
    return SavedAnswer{SavedStatus::tooOften, waitUntil(*rec.lastTake + takeInterval, now)};

  // These changes stay in memory; sweep, or the next commit, which copies state_, writes them.
  rec.lastTake = now;
  rec.lastSeen = toMs(now);
  rec.busy = busy;
  seenDirty_ = true;
  if (!commandLive(rec, now)) {
    // An expired command is dropped in memory only.
    rec.command.reset();
    return SavedAnswer{SavedStatus::ok};
  }
  // A taken command must not come back after a restart.
  State next = state_;
  auto& slot = next.records.at(std::string(id)).command;
  // The command moves out of the copy, and the copy without it is what gets committed.
  SavedAnswer out{SavedStatus::ok, {}, std::move(slot)};
  slot.reset();
  if (auto saved = commit(std::move(next)); !saved) return base::fail(saved.error());
  return out;
}

SavedStatus SavedPCs::accountAccess(std::string_view account, std::string_view id) const {
  std::lock_guard lock(mu_);
  return accountAccessLocked(account, id);
}

SavedStatus SavedPCs::accountAccessLocked(std::string_view account, std::string_view id) const {
  if (auto it = state_.records.find(id); it != state_.records.end() && it->second.reg.account == account)
    return SavedStatus::ok;
  if (auto it = state_.tombstones.find(id); it != state_.tombstones.end() && it->second.account == account)
    return SavedStatus::deleted;
  return SavedStatus::notFound;
}

base::Result<SavedAnswer> SavedPCs::putCommand(std::string_view account, std::string_view id, Envelope command,
                                               TimePoint now) {
  std::lock_guard lock(mu_);
  if (auto s = accountAccessLocked(account, id); s != SavedStatus::ok) return SavedAnswer{s};
  // Sliding window: times older than commandWindow, or ahead of now, drop off the front before
  // counting; this edits state_ before the copy, so next carries the trimmed list.
  auto& times = state_.records.find(id)->second.commandTimes;
  while (!times.empty() && (times.front() > now || now - times.front() >= commandWindow)) times.pop_front();
  // Waits until the oldest counted time leaves the window.
  if (times.size() >= commandsPerWindow)
    return SavedAnswer{SavedStatus::tooOften, waitUntil(times.front() + commandWindow, now)};
  State next = state_;
  Record& rec = next.records.at(std::string(id));
  // A newer command replaces one not yet taken.
  rec.command = std::move(command);
  rec.commandExpiresAt = toMs(now + commandLifetime);
  rec.commandTimes.push_back(now);
  if (auto saved = commit(std::move(next)); !saved) return base::fail(saved.error());
  return SavedAnswer{SavedStatus::ok};
}

std::vector<SavedSummary> SavedPCs::list(std::string_view account, TimePoint now) const {
  std::lock_guard lock(mu_);
  std::vector<const Record*> own;
  for (const auto& [id, rec] : state_.records)
    if (rec.reg.account == account) own.push_back(&rec);
  // Creation order, as the file keeps it.
  std::ranges::sort(own, {}, &Record::order);
  std::vector<SavedSummary> out;
  const auto nowMs = toMs(now);
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(onlineWindow).count();
  // Online means polled within onlineWindow; a lastSeen of 0 means never polled.
  for (const Record* r : own)
    out.push_back({r->reg.id, r->reg.name, r->reg.computerID, r->lastSeen > 0 && nowMs - r->lastSeen < window,
                   r->busy, r->lastSeen});
  return out;
}

base::Result<void> SavedPCs::sweep(TimePoint now) {
  std::lock_guard lock(mu_);
  // Expired commands go in memory only; they reach the file with the next write.
  for (auto& [id, rec] : state_.records)
    if (rec.command && !commandLive(rec, now)) rec.command.reset();
  // Nothing is written unless a poll changed last-seen data since the last write.
  if (!seenDirty_) return {};
  if (auto r = save(state_); !r) return r;
  seenDirty_ = false;
  return {};
}

std::size_t SavedPCs::size() const {
  std::lock_guard lock(mu_);
  return state_.records.size();
}

}  // namespace quillmar::relay
