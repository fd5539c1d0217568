/*
 * Fetches, validates and watches the worldwide lease that the relay lends a room's host.
 * worldwideAuthorization makes one time-limited GET, decodeWorldwideLease turns the JSON into a
 * worldwideLease, and checkWorldwideLease tests it against the expected account, saved id and
 * current time. Every malformed or rejected lease becomes the same 403 error. watchLease repeats
 * such a check on the session's context and ends the session after a refusal or two failures in a
 * row; forgetWorldwideLease releases the lease, and worldwidePeer filters remote addresses.
 */
#include "host/worldwide.h"

#include <nlohmann/json.hpp>

#include "base/timer.h"
#include "host/relay.h"
#include "host/service.h"
#include "host/session.h"
#include "rtc/ice_server_url.h"

namespace quillmar::host {

namespace {

constexpr auto leaseCallLimit = std::chrono::seconds(5);
constexpr auto releaseCallLimit = std::chrono::seconds(3);

// Builds the 403 relay-status error that isForbidden recognises, so a malformed or rejected lease
// ends a watch at once, just as a refusal from the service would.
base::Error refused() {
  relayStatusError status;
  status.code = 403;
  return base::Error("worldwide lease refused", base::ErrorKind::relay_status).withDetail(status);
}

bool isForbidden(const base::Error& e) {
  const auto* status = e.detail<relayStatusError>();
  return status && status->code == 403;
}

// A lease must not send the PC's traffic to addresses of its own networks.
bool innerAddress(const base::IPAddress& ip) {
  return ip.isPrivate() || ip.isLoopback() || ip.isLinkLocal() || ip.isUnspecified() || ip.isCGNAT();
}

// Accepts "urls" as one string or an array of strings. Username and credential are optional but
// must be strings when present. An empty array fails through the final check.
bool readServer(const nlohmann::json& v, rtc::IceServer& out) {
  if (!v.is_object() || !v.contains("urls")) return false;
  const auto& urls = v["urls"];
  if (urls.is_string()) {
    out.urls.push_back(urls.get<std::string>());
  } else if (urls.is_array()) {
    for (const auto& u : urls) {
      if (!u.is_string()) return false;
      out.urls.push_back(u.get<std::string>());
    }
  } else {
    return false;
  }
  for (auto [key, field] : {std::pair{"username", &out.username}, std::pair{"credential", &out.credential}}) {
    if (!v.contains(key)) continue;
    if (!v[key].is_string()) return false;
    *field = v[key].get<std::string>();
  }
  return !out.urls.empty();
}

}  // namespace

base::Result<worldwideLease> decodeWorldwideLease(const nlohmann::json& v) {
  if (!v.is_object()) return base::fail(refused());
  worldwideLease lease;
  const auto text = [&](const char* key, std::string& out) {
    if (!v.contains(key) || !v[key].is_string()) return false;
    out = v[key].get<std::string>();
    return true;
  };
  if (!text("account", lease.Account) || !text("saved_id", lease.SavedID) || !v.contains("expires_at") ||
      !v["expires_at"].is_number_integer() || !v.contains("ice_servers") || !v["ice_servers"].is_array()) {
    return base::fail(refused());
  }
  lease.ExpiresAt = v["expires_at"].get<std::int64_t>();
  for (const auto& s : v["ice_servers"]) {
    rtc::IceServer server;
    if (!readServer(s, server)) return base::fail(refused());
    lease.Servers.push_back(std::move(server));
  }
  return lease;
}

base::Result<void> checkWorldwideLease(const worldwideLease& lease, std::string_view account,
                                       std::string_view savedID, std::int64_t nowMillis) {
  if (lease.Account != account || lease.SavedID != savedID) return base::fail(refused());
  // The expiry must be strictly after now and at most maxLeaseMillis ahead: with now = 1000,
  // ExpiresAt 1000 is refused, 3661000 passes and 3661001 is refused.
  if (nowMillis >= lease.ExpiresAt || lease.ExpiresAt > nowMillis + maxLeaseMillis) return base::fail(refused());
  if (lease.Servers.empty()) return base::fail(refused());
  for (const auto& server : lease.Servers) {
    for (const auto& url : server.urls) {
      // Only URL hosts that parse as IP addresses are tested against innerAddress.
      auto u = rtc::parseIceServerUrl(url);
      if (auto ip = u ? base::parseIP(u->host) : std::nullopt; ip && innerAddress(*ip)) return base::fail(refused());
    }
  }
  return {};
}

base::Result<worldwideLease> worldwideAuthorization(const easyPair& room, const base::ContextPtr& ctx,
                                                    const std::string& account) {
  // The limit derives from the session's context, so ending the session also aborts the request;
  // cancel() ends the derived context right after the call.
  auto [callCtx, cancel] = base::withTimeout(ctx, leaseCallLimit);
  auto answer = relayRequest(callCtx, room.origin, "GET", "/api/worldwide/" + room.id, room.hostToken,
                             std::nullopt, true);
  cancel();
  if (!answer) return base::fail(answer.error());
  auto lease = decodeWorldwideLease(*answer);
  if (!lease) return lease;
  if (auto ok = checkWorldwideLease(*lease, account, room.savedID, base::unixMillis()); !ok) {
    return base::fail(ok.error());
  }
  return lease;
}

void forgetWorldwideLease(const easyPair& room) {
  // Uses the background context, so the release is still sent after the session's own context was
  // cancelled.
  auto [ctx, cancel] = base::withTimeout(base::background(), releaseCallLimit);
  (void)relayRequest(ctx, room.origin, "DELETE", "/api/worldwide/" + room.id, room.hostToken, std::nullopt, false);
  cancel();
}

void watchWorldwide(Service& svc, const easyPair& room, session& s, std::chrono::milliseconds interval) {
  watchLease(svc, s, [&] { return worldwideAuthorization(room, s.ctx, s.account); }, interval);
}

void watchLease(Service& svc, session& s, const leaseCheck& authorize, std::chrono::milliseconds interval) {
  bool failedBefore = false;
  while (!s.ctx->waitFor(interval)) {
    auto check = authorize();
    if (check) {
      failedBefore = false;
      continue;
    }
    // A failure caused by the session ending is not reported to the controller.
    if (s.ctx->done()) return;
    // One failure of the network is forgiven; a refusal is not.
    if (!isForbidden(check.error()) && !failedBefore) {
      // Example: timeout, success, timeout ends nothing, because a success clears the flag; two
      // timeouts in a row, or one 403, fall through to session_ended and cancel.
      failedBefore = true;
      continue;
    }
    (void)svc.send(s, textMessage, {{"type", "session_ended"}, {"reason", worldwideEndedText}});
    s.cancel();
    return;
  }
}

bool worldwidePeer(const base::IPAddress& ip, const std::optional<LAN>& lan) {
  const auto v4 = ip.to4();
  if (!v4) return false;
  // Multicast (first octet 224 to 239) and the limited broadcast address are rejected here
  // alongside the IPAddress predicates; a public address is accepted, and a private one only
  // inside the LAN.
  const auto [a, b, c, d] = *v4;
  if (ip.isUnspecified() || ip.isLoopback() || ip.isLinkLocal() || (a >= 224 && a <= 239) ||
      (a == 255 && b == 255 && c == 255 && d == 255)) {
    return false;
  }
  if (!ip.isPrivate()) return true;
  return lan && lan->contains(*v4);
}

}  // namespace quillmar::host
