/*
 * Holds the pairing rooms in memory under one mutex. Four structures move together: rooms_ by id,
 * byEnd_ ordered by end time so sweeps take expired rooms from its front, perOwner_ counting live
 * rooms per address key, and bytes_ summing stored envelopes against one budget; erase undoes all
 * four for a room. Lookups go through find, which hides a room whose time is up before any sweep
 * frees it, and check, which compares token hashes in constant time. The viewer side puts the
 * offer and reads the answer; the host side reads the offer, puts the answer and removes the room.
 */
#include "relay/rooms.h"

#include <algorithm>

#include "relay/crypto.h"

namespace quillmar::relay {

const Rooms::Room* Rooms::find(std::string_view id, TimePoint now) const {
  auto it = rooms_.find(id);
  if (it == rooms_.end() || now >= it->second.ends) return nullptr;
  return &it->second;
}

Rooms::Room* Rooms::find(std::string_view id, TimePoint now) {
  // Reuses the const lookup so both keep the same expiry rule.
  return const_cast<Room*>(std::as_const(*this).find(id, now));
}

RoomStatus Rooms::check(const Room* room, bool hostSide, std::string_view hash) const {
  // Deleted rooms are notFound to every caller of check; answer compares the hash itself so it can
  // serve the grace.
  if (!room || room->deleted) return RoomStatus::notFound;
  const std::string& want = hostSide ? room->reg.hostHash : room->reg.viewerHash;
  return constantTimeEqual(want, hash) ? RoomStatus::ok : RoomStatus::unauthorized;
}

namespace {

std::size_t sizeOf(const Envelope& e) { return e.iv.size() + e.data.size(); }

}  // namespace

RoomStatus Rooms::store(std::optional<Envelope>& slot, Envelope e) {
  // Each slot is written once per room; a second put is a conflict even with the same envelope.
  if (slot) return RoomStatus::conflict;
  const std::size_t size = sizeOf(e);
  // Compares against what is left rather than adding, so the sum cannot overflow; store is the
  // only place bytes_ grows and it keeps bytes_ at or under the budget. A budget of 100 with 90
  // held refuses 20 bytes.
  if (size > limits_.envelopeBytes - bytes_) return RoomStatus::full;
  bytes_ += size;
  slot = std::move(e);
  return RoomStatus::ok;
}

void Rooms::drop(std::optional<Envelope>& slot) {
  if (!slot) return;
  bytes_ -= sizeOf(*slot);
  slot.reset();
}

void Rooms::erase(Map::iterator it) {
  Room& room = it->second;
  drop(room.offer);
  drop(room.answer);
  if (!room.owner.empty()) {
    auto owner = perOwner_.find(room.owner);
    // An owner leaves the table when its count reaches zero, so perOwner_ lists only owners that
    // hold rooms.
    if (owner != perOwner_.end() && --owner->second == 0) perOwner_.erase(owner);
  }
  // byEnd_ is keyed by the room's current ends, which remove re-keys when it shortens it.
  byEnd_.erase({room.ends, it->first});
  rooms_.erase(it);
}

std::size_t Rooms::sweepLocked(TimePoint now) {
  std::size_t n = 0;
  // byEnd_ is sorted by time, so the loop stops at the first room still running.
  while (!byEnd_.empty() && byEnd_.begin()->first <= now) {
    erase(rooms_.find(byEnd_.begin()->second));
    ++n;
  }
  return n;
}

RoomStatus Rooms::create(const Registration& r, TimePoint now, std::string_view owner) {
  std::lock_guard lock(mu_);
  // Sweeping first keeps expired rooms from holding an id or counting against any limit.
  sweepLocked(now);
  if (rooms_.contains(r.id)) return RoomStatus::conflict;
  if (!owner.empty()) {
    auto it = perOwner_.find(std::string(owner));
    if (it != perOwner_.end() && it->second >= limits_.perAddress) return RoomStatus::ownerFull;
  }
  if (rooms_.size() >= limits_.rooms) return RoomStatus::full;
  Room room;
  room.reg = r;
  room.owner = std::string(owner);
  // Every room starts with the full five-minute lifetime.
  room.ends = now + lifetime;
  if (!owner.empty()) ++perOwner_[room.owner];
  byEnd_.insert({room.ends, r.id});
  rooms_.emplace(r.id, std::move(room));
  return RoomStatus::ok;
}

RoomFetch Rooms::offer(std::string_view id, std::string_view hostHash, TimePoint now) const {
  std::lock_guard lock(mu_);
  const Room* room = find(id, now);
  RoomFetch out;
  out.status = check(room, true, hostHash);
  if (out.status == RoomStatus::ok) out.envelope = room->offer;
  return out;
}

RoomStatus Rooms::putAnswer(std::string_view id, std::string_view hostHash, Envelope e, TimePoint now) {
  std::lock_guard lock(mu_);
  Room* room = find(id, now);
  RoomStatus s = check(room, true, hostHash);
  if (s != RoomStatus::ok) return s;
  return store(room->answer, std::move(e));
}

RoomStatus Rooms::remove(std::string_view id, std::string_view hostHash, TimePoint now) {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(id);
  // The iterator is kept for erase; find still applies the expiry.
  Room* room = it == rooms_.end() ? nullptr : find(id, now);
  RoomStatus s = check(room, true, hostHash);
  if (s != RoomStatus::ok) return s;
  // Without an answer nothing is left to read, so the room goes at once.
  if (!room->answer) {
    erase(it);
    return RoomStatus::ok;
  }
  // Keep only what the controller may still read.
  room->deleted = true;
  drop(room->offer);
  // The grace never lengthens a room: one ending in 10 s keeps 10 s, not 30.
  TimePoint ends = std::min(room->ends, now + answerGrace);
  byEnd_.erase({room->ends, it->first});
  room->ends = ends;
  byEnd_.insert({ends, it->first});
  return RoomStatus::ok;
}

RoomStatus Rooms::putOffer(std::string_view id, std::string_view viewerHash, Envelope e, TimePoint now) {
  std::lock_guard lock(mu_);
  Room* room = find(id, now);
  RoomStatus s = check(room, false, viewerHash);
  if (s != RoomStatus::ok) return s;
  return store(room->offer, std::move(e));
}

RoomFetch Rooms::answer(std::string_view id, std::string_view viewerHash, TimePoint now) const {
  std::lock_guard lock(mu_);
  const Room* room = find(id, now);
  RoomFetch out;
  // No live room gives the default notFound; a deleted room still within its time goes on, since
  // its hash is compared here without check.
  if (!room) return out;
  // A deleted room still answers its controller during the grace.
  out.status = constantTimeEqual(room->reg.viewerHash, viewerHash) ? RoomStatus::ok : RoomStatus::unauthorized;
  if (out.status == RoomStatus::ok) out.envelope = room->answer;
  return out;
}

RoomStatus Rooms::access(std::string_view id, RoomRole role, std::string_view hash, TimePoint now) const {
  std::lock_guard lock(mu_);
  return check(find(id, now), role == RoomRole::host, hash);
}

bool Rooms::contains(std::string_view id, TimePoint now) const {
  std::lock_guard lock(mu_);
  const Room* room = find(id, now);
  return room && !room->deleted;
}

std::optional<Registration> Rooms::registration(std::string_view id, TimePoint now) const {
  std::lock_guard lock(mu_);
  const Room* room = find(id, now);
  if (!room || room->deleted) return std::nullopt;
  return room->reg;
}

std::size_t Rooms::sweep(TimePoint now) {
  std::lock_guard lock(mu_);
  return sweepLocked(now);
}

std::size_t Rooms::size() const {
  std::lock_guard lock(mu_);
  return rooms_.size();
}

std::chrono::seconds Rooms::retryAfter(TimePoint now) const {
  std::lock_guard lock(mu_);
  if (byEnd_.empty()) return std::chrono::seconds(1);
  // Rounded up: 2.3 s left gives 3.
  auto wait = std::chrono::ceil<std::chrono::seconds>(byEnd_.begin()->first - now);
  return std::max(wait, std::chrono::seconds(1));
}

std::chrono::seconds Rooms::retryAfter(std::string_view owner, TimePoint now) const {
  std::lock_guard lock(mu_);
  // Asked only after a refusal, which the registration rate bounds.
  for (const auto& [ends, id] : byEnd_) {
    auto it = rooms_.find(id);
    if (it != rooms_.end() && it->second.owner == owner)
      return std::max(std::chrono::ceil<std::chrono::seconds>(ends - now), std::chrono::seconds(1));
  }
  return std::chrono::seconds(1);
}

std::size_t Rooms::envelopeBytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace quillmar::relay
