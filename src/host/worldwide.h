#pragma once
// Worldwide mode: the lease of TURN servers that the connection service
// lends a verified account for one room, its checks, its release, the
// revalidation that ends a session whose lease was withdrawn, and which
// remote addresses a worldwide session may use.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "host/lan.h"
#include "host/rooms.h"
#include "rtc/peer_connection.h"

namespace quillmar::host {

class Service;
struct session;

struct worldwideLease {
  std::string Account;
  std::string SavedID;
  std::int64_t ExpiresAt = 0;  // milliseconds since the Unix epoch
  std::vector<rtc::IceServer> Servers;
};

// A lease may reach at most this far ahead.
inline constexpr std::int64_t maxLeaseMillis = 3660000;
inline constexpr std::string_view worldwideEndedText = "Worldwide access ended or could not be revalidated.";

// The lease as the service sent it; a malformed one is refused like a 403.
base::Result<worldwideLease> decodeWorldwideLease(const nlohmann::json& v);

// The lease's rules in order: the account, the saved-PC id, an expiry after
// now and at most 61 minutes ahead, servers (none of them at a private,
// loopback or link-local address). A failed rule is a 403.
base::Result<void> checkWorldwideLease(const worldwideLease& lease, std::string_view account,
                                       std::string_view savedID, std::int64_t nowMillis);

// GET /api/worldwide/{room} as the room's host, checked.
base::Result<worldwideLease> worldwideAuthorization(const easyPair& room, const base::ContextPtr& ctx,
                                                    const std::string& account);

// Gives the lease back; errors are ignored.
void forgetWorldwideLease(const easyPair& room);

// Checks the lease every interval until the session's context ends; a 403
// or two failures in a row tell the controller and end the session.
void watchWorldwide(Service& svc, const easyPair& room, session& s,
                    std::chrono::milliseconds interval = std::chrono::seconds(12));

// The same with the check given: what watchWorldwide does with each answer.
using leaseCheck = std::function<base::Result<worldwideLease>()>;
void watchLease(Service& svc, session& s, const leaseCheck& check, std::chrono::milliseconds interval);

// Remote candidates of a worldwide session: IPv4 only, never unspecified,
// loopback, multicast, broadcast or link-local, and a private address only
// inside the PC's own LAN.
bool worldwidePeer(const base::IPAddress& ip, const std::optional<LAN>& lan);

}  // namespace quillmar::host
