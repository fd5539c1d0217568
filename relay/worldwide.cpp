/*
 * Keeps at most one TURN lease per room in a map guarded by mu_, and hands out time-limited TURN
 * credentials derived from the shared secret. lend creates or renews a lease. forHost lets the
 * room's host read it with its token hash. The two release calls only set a flag, so a released
 * room keeps refusing new loans until sweep erases the entry five minutes after its expiry.
 */
#include "relay/worldwide.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "relay/crypto.h"

namespace quillmar::relay {

namespace {

// Kept this long after expiry, so the host's last checks still hear "released".
constexpr auto leaseGrace = std::chrono::minutes(5);

// A lease is live only while it is unreleased and the current millisecond is before expiresAt.
bool live(const Lease& l, TimePoint now) { return !l.released && toMs(now) < l.expiresAt; }

}  // namespace

std::string turnPassword(std::string_view secret, std::string_view username) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &length);
  // Standard base64 with padding, as coturn computes it.
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  // EVP_EncodeBlock writes 4 characters per 3 input bytes, padded, plus a terminating NUL. For
  // SHA-1's 20 bytes that is 4 * 7 = 28 characters in a 29-byte buffer, and the resize drops the
  // NUL.
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(length));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

LeaseResult Leases::lend(const Registration& room, std::string_view account, std::string savedID, TimePoint now) {
  // These checks need no lock, because offered() reads only the const settings.
  if (!offered()) return {LeaseStatus::notOffered, std::nullopt};
  if (!room.worldwide) return {LeaseStatus::forbidden, std::nullopt};
  std::lock_guard lock(mu_);
  auto it = leases_.find(room.id);
  if (it != leases_.end()) {
    // A room's lease belongs to the account that took it first.
    if (it->second.account != account && live(it->second, now)) return {LeaseStatus::conflict, std::nullopt};
    // A released lease refuses every account, including its own, until sweep removes it.
    if (it->second.released) return {LeaseStatus::forbidden, std::nullopt};
  } else if (leases_.size() >= limit_) {
    // The limit counts every stored entry, including expired ones not yet swept. Renewing a room
    // that already has an entry never hits it.
    return {LeaseStatus::full, std::nullopt};
  }
  // Another account's lease that has expired without being released reaches this point and is
  // overwritten.
  Lease l;
  l.room = room.id;
  l.account = std::string(account);
  l.savedID = std::move(savedID);
  l.hostHash = room.hostHash;
  const auto expires = now + lifetime;
  l.expiresAt = toMs(expires);
  const auto expirySeconds = std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
  // The expiry is in whole seconds: an expiry 1000 s after the epoch for room "r1" gives
  // "1000:r1".
  l.username = std::to_string(expirySeconds) + ":" + room.id;
  l.credential = turnPassword(turn_.secret, l.username);
  // The map keeps a copy, and the original is moved to the caller.
  leases_[room.id] = l;
  return {LeaseStatus::ok, std::move(l)};
}

LeaseResult Leases::forHost(std::string_view room, std::string_view hostHash, TimePoint now) const {
  std::lock_guard lock(mu_);
  auto it = leases_.find(room);
  if (it == leases_.end()) return {LeaseStatus::notFound, std::nullopt};
  // The token is checked before liveness, so a wrong token gets unauthorized even for a released
  // or expired lease.
  if (!constantTimeEqual(it->second.hostHash, hostHash)) return {LeaseStatus::unauthorized, std::nullopt};
  if (!live(it->second, now)) return {LeaseStatus::forbidden, std::nullopt};
  return {LeaseStatus::ok, it->second};
}

LeaseStatus Leases::releaseByHost(std::string_view room, std::string_view hostHash, TimePoint) {
  std::lock_guard lock(mu_);
  auto it = leases_.find(room);
  if (it == leases_.end()) return LeaseStatus::notFound;
  if (!constantTimeEqual(it->second.hostHash, hostHash)) return LeaseStatus::unauthorized;
  // Releasing twice also answers ok. The entry stays, so forHost answers forbidden from now on.
  it->second.released = true;
  return LeaseStatus::ok;
}

LeaseStatus Leases::releaseByAccount(std::string_view room, std::string_view account, TimePoint) {
  std::lock_guard lock(mu_);
  auto it = leases_.find(room);
  // Another account's lease is as unknown to this one as no lease at all.
  if (it == leases_.end() || it->second.account != account) return LeaseStatus::notFound;
  it->second.released = true;
  return LeaseStatus::ok;
}

nlohmann::json Leases::iceServers(const Lease& lease) const {
  return nlohmann::json::array({{{"urls", turn_.urls}, {"username", lease.username}, {"credential", lease.credential}}});
}

std::size_t Leases::sweep(TimePoint now) {
  std::lock_guard lock(mu_);
  // With expiresAt at T, a lease is kept through T + 4 min 59 s and erased from T + 5 min.
  // Released leases wait just as long.
  return std::erase_if(leases_, [&](const auto& e) { return toMs(now - leaseGrace) >= e.second.expiresAt; });
}

}  // namespace quillmar::relay
