#pragma once
// What one client may take of the service. A client is one IPv4 address, or
// one IPv6 /64: a home or a phone gets a whole /64 and can pick any address
// in it, so counting single IPv6 addresses would count nothing.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "relay/rooms.h"

namespace quillmar::relay {

// The key limits count by: an IPv4 address (also when IPv4-mapped) as a dotted
// quad, an IPv6 address as its /64 prefix; anything else as it is.
std::string addressKey(std::string_view ip);

struct RateRule {
  std::size_t burst = 1;                   // requests a quiet address may make at once
  std::chrono::milliseconds every{1000};  // then one more per this
};

// Token buckets per address, kept as the time each bucket is full again, so a
// bucket is one time point and a full one can be forgotten.
class RateLimit {
 public:
  static constexpr std::size_t defaultAddresses = 100000;

  explicit RateLimit(RateRule rule, std::size_t addresses = defaultAddresses) : rule_(rule), addresses_(addresses) {}

  // Zero when the address may go ahead (and a token is spent); otherwise how
  // long until it may, at least a second.
  std::chrono::seconds take(std::string_view address, TimePoint now);

  // Forgets full buckets.
  void sweep(TimePoint now);
  std::size_t size() const;

 private:
  const RateRule rule_;
  const std::size_t addresses_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, TimePoint> fullAt_;
};

// The per-address request rates the API enforces.
struct Throttles {
  static constexpr RateRule registrationRule{60, std::chrono::seconds(1)};
  static constexpr RateRule signInRule{20, std::chrono::seconds(3)};

  explicit Throttles(RateRule registrationsRule = registrationRule, RateRule signInsRule = signInRule)
      : registrations(registrationsRule), signIns(signInsRule) {}

  void sweep(TimePoint now) {
    registrations.sweep(now);
    signIns.sweep(now);
  }

  RateLimit registrations;
  RateLimit signIns;
};

}  // namespace quillmar::relay
