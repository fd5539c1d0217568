/*
 * Creates and runs phone-pairing rooms at the connection service. newEasyPair builds a room with a
 * fresh id, secret and host token and makes it the service's current room under mu. It then
 * registers only digests of the host token and the viewer token derived from the secret. If the
 * room is still current afterwards, startRoomTask runs it on a detached thread tracked by wg,
 * which then deletes the room at the service and cancels it. easyPair's request, publish and
 * remove wrap relayRequest under /api/pairings.
 */
#include "host/rooms.h"

#include <algorithm>

#include "base/base64url.h"
#include "base/random.h"
#include "host/relay.h"
#include "host/service.h"
#include "protocol/identifiers.h"
#include "protocol/sealing.h"

namespace quillmar::host {

namespace {
constexpr auto removeLimit = std::chrono::seconds(3);
}

// The host token is the bearer only for calls naming a room; the registration POST with an empty
// suffix goes without one.
base::Result<nlohmann::json> easyPair::request(const base::ContextPtr& callCtx, std::string_view method,
                                               const std::string& suffix, const std::optional<nlohmann::json>& body,
                                               bool decode) const {
  return relayRequest(callCtx, origin, method, "/api/pairings" + suffix, suffix.empty() ? "" : hostToken, body,
                      decode);
}

// The value is sealed with the room key (id and secret) under the label "answer". It is sent under
// the room's context, so it stops once the room ends.
base::Result<void> easyPair::publish(const nlohmann::json& value) const {
  auto sealed = protocol::seal(protocol::roomKey{id, secret}, "answer", value);
  if (!sealed) return base::fail(sealed.error());
  auto r = request(ctx, "PUT", "/" + id + "/answer", nlohmann::json(*sealed), false);
  if (!r) return base::fail(r.error());
  return {};
}

// A background context bounded by removeLimit lets deletion proceed after the room's own context
// is cancelled; the answer is ignored.
void easyPair::remove() const {
  auto [limited, cancelLimited] = base::withTimeout(base::background(), removeLimit);
  (void)request(limited, "DELETE", "/" + id, std::nullopt, false);
  cancelLimited();
}

std::string newRoomID() { return base::base64urlEncode(base::randomBytes(16)); }

bool isHTTPSOrigin(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return false;
  std::string_view authority = url.substr(scheme.size());
  if (authority.empty()) return false;
  // No path (not even "/"), query, fragment or user part.
  if (authority.find_first_of("/?#@\\ \t\r\n") != std::string_view::npos) return false;
  std::string_view host = authority, port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    host = authority.substr(0, close + 1);
    auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (host.empty()) return false;
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) && port.size() <= 5;
}

// The id and secret travel in the fragment after "#connect=", joined by a dot.
std::string pairingLink(const easyPair& room) {
  return room.origin + "/app#connect=" + room.id + "." + room.secret + (room.worldwide ? "&worldwide=1" : "");
}

// Fails at once if ctx has already ended or the relay URL is not a bare https origin. wg->add
// happens under mu, and each later path balances it with wg->done or finishTask.
base::Result<std::string> Service::newEasyPair(const base::ContextPtr& ctx, bool worldwide) {
  if (auto e = ctx->err()) return base::fail(*e);
  if (!isHTTPSOrigin(cfg.RelayURL)) return base::fail("secure phone pairing is not configured");

  auto room = std::make_shared<easyPair>();
  room->id = newRoomID();
  room->secret = protocol::token();
  room->hostToken = protocol::token();
  std::tie(room->ctx, room->cancel) = base::withTimeout(base::background(), cfg.timings.roomLifetime);
  room->expires = std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(cfg.timings.roomLifetime);
  room->origin = cfg.RelayURL;
  room->worldwide = worldwide;

  std::shared_ptr<easyPair> old;
  {
    std::lock_guard lock(mu);
    // A room's context is cancelled when it is refused, so no timer outlives it.
    if (closed || !running || pending || active || ending) {
      room->cancel();
      return base::fail("end the current request or session before generating another code");
    }
    old = std::exchange(easy, room);
    pair.clear();
    lastError.clear();
    expires = room->expires;
    wg->add(1);
  }
  if (old) old->cancel();  // its task deletes it at the service

  // Registration ends with the room, or with the caller's context.
  auto [regCtx, regCancel] = base::withCancel(room->ctx);
  // The callback is removed right after the request, so a later end of ctx does not touch this
  // room.
  auto callerGone = ctx->onDone(regCancel);
  auto registered = room->request(regCtx, "POST", "",
                                  nlohmann::json{{"host_hash", protocol::digest(room->hostToken)},
                                                 {"id", room->id},
                                                 {"viewer_hash", protocol::digest(protocol::viewerToken(room->secret))},
                                                 {"worldwide", worldwide}},
                                  false);
  ctx->removeCallback(callerGone);
  regCancel();

  // clearRoom only clears the room if it is still current, since another call may have replaced it
  // meanwhile.
  if (!registered) {
    room->cancel();
    clearRoom(room.get());
    wg->done();
    return base::fail(registered.error());
  }

  // Re-checked after registration: a newer room, End or closing, or an expired lifetime makes this
  // room stale. It is then deleted at the service on a detached thread.
  bool current;
  {
    std::lock_guard lock(mu);
    current = easy == room && !closed && !room->ctx->done();
  }
  if (!current) {
    std::thread([self = shared_from_this(), room]() mutable {
      room->remove();
      finishTask(std::move(self));
    }).detach();
    return base::fail("pairing was canceled");
  }
  startRoomTask(room);
  return pairingLink(*room);
}

// The room is deleted at the service and cancelled only after runEasyPair returns; finishTask
// balances the wg->add from newEasyPair.
void Service::startRoomTask(const std::shared_ptr<easyPair>& room) {
  std::thread([self = shared_from_this(), room]() mutable {
    self->runEasyPair(room);
    room->remove();
    room->cancel();
    finishTask(std::move(self));
  }).detach();
}

}  // namespace quillmar::host
