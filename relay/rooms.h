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

enum class RoomStatus { ok, notFound, unauthorized, conflict, full };
enum class RoomRole { host, viewer };

struct RoomFetch {
  RoomStatus status = RoomStatus::notFound;
  std::optional<Envelope> envelope;
};

class Rooms {
 public:
  static constexpr std::size_t defaultLimit = 10000;
  static constexpr auto lifetime = std::chrono::minutes(5);
  // The host deletes its room right after publishing a refusal; the answer
  // stays readable for the controller a little longer.
  static constexpr auto answerGrace = std::chrono::seconds(30);

  explicit Rooms(std::size_t limit = defaultLimit) : limit_(limit) {}

  // ok, conflict (id in use) or full.
  RoomStatus create(const Registration& r, TimePoint now);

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

 private:
  struct Room {
    Registration reg;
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
  void erase(Map::iterator it);
  std::size_t sweepLocked(TimePoint now);

  const std::size_t limit_;
  mutable std::mutex mu_;
  Map rooms_;
  std::set<std::pair<TimePoint, std::string>> byEnd_;  // sweep order
};

}  // namespace quillmar::relay
