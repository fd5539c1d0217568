#pragma once
// Worldwide leases: the TURN servers lent to a signed-in account for one
// pairing room, with credentials that a TURN server sharing the service's
// secret accepts until the lease's expiry (coturn's use-auth-secret: the user
// name is "expiry:tag", the password base64 of HMAC-SHA1(secret, user name)).
// The room's host reads the lease with its own token and checks it again
// while the session lasts; a released lease answers 403 from then on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "relay/rooms.h"

namespace quillmar::relay {

struct TurnSettings {
  std::vector<std::string> urls;  // empty: worldwide access is not offered
  std::string secret;
};

struct Lease {
  std::string room;
  std::string account;
  std::string savedID;   // the saved PC the room was made for, or empty
  std::string hostHash;  // the room's host token, hashed
  std::int64_t expiresAt = 0;  // milliseconds since the Unix epoch
  std::string username, credential;
  bool released = false;
};

enum class LeaseStatus { ok, notOffered, notFound, unauthorized, forbidden, conflict, full };

struct LeaseResult {
  LeaseStatus status = LeaseStatus::notFound;
  std::optional<Lease> lease;
};

// The password coturn expects for username with this shared secret.
std::string turnPassword(std::string_view secret, std::string_view username);

class Leases {
 public:
  static constexpr auto lifetime = std::chrono::minutes(60);
  static constexpr std::size_t defaultLimit = 10000;

  explicit Leases(TurnSettings turn, std::size_t limit = defaultLimit) : turn_(std::move(turn)), limit_(limit) {}

  bool offered() const { return !turn_.urls.empty() && !turn_.secret.empty(); }

  // A loan to account for a live worldwide room whose host hash is given.
  // Lending again to the same account renews it; another account's live
  // lease is a conflict.
  LeaseResult lend(const Registration& room, std::string_view account, std::string savedID, TimePoint now);

  // The lease as the room's host sees it: forbidden once released or
  // expired, unauthorized for another token, notFound without one.
  LeaseResult forHost(std::string_view room, std::string_view hostHash, TimePoint now) const;

  // Released by the room's host or by the account it was lent to.
  LeaseStatus releaseByHost(std::string_view room, std::string_view hostHash, TimePoint now);
  LeaseStatus releaseByAccount(std::string_view room, std::string_view account, TimePoint now);

  // The "ice_servers" list of a lease.
  nlohmann::json iceServers(const Lease& lease) const;

  // Forgets leases a while after their expiry; returns how many.
  std::size_t sweep(TimePoint now);

 private:
  const TurnSettings turn_;
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::map<std::string, Lease, std::less<>> leases_;  // by room
};

}  // namespace quillmar::relay
