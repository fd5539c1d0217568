#pragma once
// The pairing rooms: short-lived mailboxes holding one sealed offer from the
// controller and one sealed answer from the host. The service never sees the
// room secret; it only checks the hashes of the two bearer tokens.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace quillmar::relay {

using TimePoint = std::chrono::system_clock::time_point;

// Milliseconds since the Unix epoch: how grants and stored records count time.
inline std::int64_t toMs(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

struct Envelope {
  std::string iv;
  std::string data;
  bool operator==(const Envelope&) const = default;
};

struct Registration {
  std::string id;          // 22 characters of base64url
  std::string hostHash;    // SHA-256 hex of the host's bearer token
  std::string viewerHash;  // SHA-256 hex of the controller's bearer token
  bool worldwide = false;
};

// full: the service's room table or its envelope budget; ownerFull: the
// address that registers has as many live rooms as it may.
enum class RoomStatus { ok, notFound, unauthorized, conflict, full, ownerFull };
enum class RoomRole { host, viewer };

struct RoomFetch {
  RoomStatus status = RoomStatus::notFound;
  std::optional<Envelope> envelope;
};

struct RoomLimits {
  std::size_t rooms = 10000;
  // A host holds one room at a time; this leaves room for many PCs and
  // their phones behind one address.
  std::size_t perAddress = 64;
  // Offers and answers held at once, beside the room count: a room may hold
  // two envelopes of 60,000 characters, real ones are a few thousand.
  std::size_t envelopeBytes = 128 * 1024 * 1024;
};

class Rooms {
 public:
  static constexpr std::size_t defaultLimit = RoomLimits{}.rooms;
  static constexpr auto lifetime = std::chrono::minutes(5);
  // The host deletes its room right after publishing a refusal; the answer
  // stays readable for the controller a little longer.
  static constexpr auto answerGrace = std::chrono::seconds(30);

  Rooms() : Rooms(RoomLimits{}) {}
  explicit Rooms(std::size_t limit) : Rooms(RoomLimits{.rooms = limit}) {}
  explicit Rooms(RoomLimits limits) : limits_(limits) {}

  // ok, conflict (id in use), full or ownerFull. owner is the addressKey of
  // the client registering; an empty one is not counted.
  RoomStatus create(const Registration& r, TimePoint now, std::string_view owner = {});

  // Every call below takes the SHA-256 hex of the caller's bearer token; an
  // unknown, expired or deleted room is notFound before the token is looked at.
  RoomFetch offer(std::string_view id, std::string_view hostHash, TimePoint now) const;
  RoomStatus putAnswer(std::string_view id, std::string_view hostHash, Envelope e, TimePoint now);
  RoomStatus remove(std::string_view id, std::string_view hostHash, TimePoint now);
  RoomStatus putOffer(std::string_view id, std::string_view viewerHash, Envelope e, TimePoint now);
  RoomFetch answer(std::string_view id, std::string_view viewerHash, TimePoint now) const;

  // Whether the token may act for role in a live room (notFound, unauthorized or ok).
  RoomStatus access(std::string_view id, RoomRole role, std::string_view hash, TimePoint now) const;

  // A room that is live and not deleted.
  bool contains(std::string_view id, TimePoint now) const;
  // What such a room was registered with.
  std::optional<Registration> registration(std::string_view id, TimePoint now) const;

  // Frees rooms whose time is up; returns how many.
  std::size_t sweep(TimePoint now);
  std::size_t size() const;
  // When the next slot frees up, for Retry-After; at least one second.
  std::chrono::seconds retryAfter(TimePoint now) const;
  // When the next room of owner ends; at least one second.
  std::chrono::seconds retryAfter(std::string_view owner, TimePoint now) const;
  // Bytes of the offers and answers held.
  std::size_t envelopeBytes() const;

 private:
  struct Room {
    Registration reg;
    std::string owner;
    TimePoint ends;  // expiry, or the end of the grace after a delete
    bool deleted = false;
    std::optional<Envelope> offer;
    std::optional<Envelope> answer;
  };
  using Map = std::map<std::string, Room, std::less<>>;

  // The room if it is still within its time; nullptr otherwise.
  const Room* find(std::string_view id, TimePoint now) const;
  Room* find(std::string_view id, TimePoint now);
  RoomStatus check(const Room* room, bool hostSide, std::string_view hash) const;
  // Stores e in slot unless the budget is spent: ok, conflict or full.
  RoomStatus store(std::optional<Envelope>& slot, Envelope e);
  void drop(std::optional<Envelope>& slot);
  void erase(Map::iterator it);
  std::size_t sweepLocked(TimePoint now);

  const RoomLimits limits_;
  mutable std::mutex mu_;
  Map rooms_;
  std::set<std::pair<TimePoint, std::string>> byEnd_;  // sweep order
  std::unordered_map<std::string, std::size_t> perOwner_;
  std::size_t bytes_ = 0;
};

}  // namespace quillmar::relay
