/*
 * Maps client IPs to the keys that limits count by, and keeps one token bucket per key, each
 * stored as the time it is full again, under one mutex.
 */
#include "relay/limits.h"

#include <algorithm>

#include "base/ip.h"

namespace quillmar::relay {

std::string addressKey(std::string_view ip) {
  auto parsed = base::parseIP(ip);
  // Text that does not parse as an IP is counted under its own text.
  if (!parsed) return std::string(ip);
  if (parsed->isIPv4()) return parsed->toString();
  auto prefix = *parsed;
  // Zeroes bytes 8 to 15 of the 16, so every address inside one /64 gives the same key.
  std::fill(prefix.bytes.begin() + 8, prefix.bytes.end(), std::uint8_t{0});
  return prefix.toString() + "/64";
}

std::chrono::seconds RateLimit::take(std::string_view address, TimePoint now) {
  const auto every = std::chrono::duration_cast<TimePoint::duration>(rule_.every);
  const auto refused = [](TimePoint::duration wait) {
    return std::max(std::chrono::ceil<std::chrono::seconds>(wait), std::chrono::seconds(1));
  };
  if (rule_.burst == 0) return refused(every);
  // A bucket with tokens left has its full time at most this far ahead of now.
  const auto slack = every * static_cast<long>(rule_.burst - 1);
  std::lock_guard lock(mu_);
  auto it = fullAt_.find(std::string(address));
  if (it == fullAt_.end()) {
    if (fullAt_.size() >= addresses_) {
      std::erase_if(fullAt_, [&](const auto& e) { return e.second <= now; });
      // Every bucket busy: a newcomer waits like an address without tokens.
      if (fullAt_.size() >= addresses_) return refused(every);
    }
    it = fullAt_.emplace(std::string(address), now).first;
  }
  // Worked case, burst 3 and every 1 s, so slack is 2 s: three calls at one instant push the full
  // time to now+3 s; a fourth finds start-now = 3 s, more than 2 s, and is told to wait 1 s.
  const TimePoint start = std::max(it->second, now);
  if (start - now > slack) return refused(start - now - slack);
  it->second = start + every;
  return std::chrono::seconds(0);
}

void RateLimit::sweep(TimePoint now) {
  std::lock_guard lock(mu_);
  std::erase_if(fullAt_, [&](const auto& e) { return e.second <= now; });
}

std::size_t RateLimit::size() const {
  std::lock_guard lock(mu_);
  return fullAt_.size();
}

}  // namespace quillmar::relay
