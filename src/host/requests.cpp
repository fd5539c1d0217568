// Decisions on connection requests, ending everything, and the one path by
// which any part of the host writes to a controller.
#include <utility>

#include <nlohmann/json.hpp>

#include "host/displays.h"
#include "host/rooms.h"
#include "host/service.h"

namespace quillmar::host {

namespace {
// Deadline applied to each single WebSocket write in sendLocked.
constexpr auto webSocketWriteLimit = std::chrono::seconds(5);
}

// Checks run under mu in order: a missing, different or revoked request reads as expired before an
// already decided one. trust is written before the decision is sent; if the decision channel does
// not accept the value, the request is reported as decided and decided stays unset.
base::Result<void> Service::decide(const std::string& requestID, bool allow, bool trust) {
  std::lock_guard lock(mu);
  if (!pending || pending->id != requestID || pending->revoked) return base::fail("this request has expired");
  if (pending->decided) return base::fail("request already decided");
  if (trust && !pending->canTrust)
    return base::fail("saving trust requires a controller with a current verified account grant");
  pending->trust = trust;
  if (!pending->decision.trySend(allow)) return base::fail("request already decided");
  pending->decided = true;
  return {};
}

base::Result<void> Service::Decide(const std::string& requestID, bool allow) {
  return decide(requestID, allow, false);
}

base::Result<void> Service::DecideTrusted(const std::string& requestID) { return decide(requestID, true, true); }

// Under mu everything is detached and ending is set, so publishRequest and newEasyPair refuse
// during the gap. A pending request is revoked and answered with false. The session is cancelled,
// told the reason only when worldwide, and its transport is closed. The desktop is released while
// holding the input lock, and ending is cleared last.
void Service::End() {
  std::shared_ptr<session> s;
  base::CancelFn cancelRoom;
  {
    std::lock_guard lock(mu);
    pair.clear();
    if (easy) {
      cancelRoom = easy->cancel;
      easy.reset();
    }
    expires = {};
    if (pending) {
      pending->revoked = true;
      pending->decision.trySend(false);  // a full queue stays as it is
    }
    s = std::move(active);
    active.reset();
    ending = true;
  }
  // Cancelled right after mu is released: the contexts' done callbacks must
  // be free to take any lock, and nothing can observe the gap because the
  // room and the session are already detached from the service.
  if (cancelRoom) cancelRoom();
  if (s) {
    s->cancel();
    if (s->worldwide) {
      (void)send(*s, textMessage,
                 {{"type", "session_ended"}, {"reason", "The Windows host ended this session."}});
    }
    closeTransport(*s);
  }
  {
    std::lock_guard lock(input);
    cfg.Desktop->Release();
  }
  std::lock_guard lock(mu);
  ending = false;
}

// Holding s.write keeps the approval from interleaving with other writes. Display fields are sent
// only when the session shares the screen; otherwise resolution and displays are emptied and
// refresh is off. A non-object fields value becomes an empty object.
base::Result<void> Service::sendApproval(session& s, nlohmann::json fields, Device device) {
  std::lock_guard lock(s.write);
  if (!isActive(s)) return base::fail(base::canceledError());
  if (s.sharesScreen) {
    device.Displays = replaceDisplays(s, device.Displays);
  } else {
    device.Resolution.clear();
    device.Displays.clear();
    device.DisplayRefresh = false;
  }
  if (!fields.is_object()) fields = nlohmann::json::object();
  fields["type"] = "approved";
  fields["device"] = device;
  return sendLocked(s, textMessage, fields);
}

base::Result<void> Service::send(session& s, int kind, const nlohmann::json& value) {
  std::lock_guard lock(s.write);
  return sendLocked(s, kind, value);
}

// Callers must hold s.write. A transmit hook takes priority over the WebSocket. Binary messages
// must hold a JSON binary value, whose bytes are copied into a string for the write.
base::Result<void> Service::sendLocked(session& s, int kind, const nlohmann::json& value) {
  if (s.transmit) return s.transmit(kind, value);
  if (!s.conn) return base::fail("session has no transport");
  auto deadline = std::chrono::steady_clock::now() + webSocketWriteLimit;
  if (kind == binaryMessage) {
    if (!value.is_binary()) return base::fail("binary message without bytes");
    const auto& bytes = value.get_binary();
    return s.conn->writeBinary(std::string(bytes.begin(), bytes.end()), deadline);
  }
  return s.conn->writeText(value, deadline);
}

// A closeFn, when set, replaces closing the WebSocket directly.
void Service::closeTransport(session& s) {
  if (s.closeFn) {
    s.closeFn();
  } else if (s.conn) {
    s.conn->close();
  }
}

// Errors from a room that is no longer current, or after the service closed, are dropped.
void Service::easyError(const easyPair* room, const std::string& text) {
  std::lock_guard lock(mu);
  if (room && easy.get() == room && !closed) lastError = text;
}

// The previous room is cancelled outside mu; returns false only when the service is closed.
bool Service::openRoom(const std::shared_ptr<easyPair>& room) {
  std::shared_ptr<easyPair> old;
  {
    std::lock_guard lock(mu);
    if (closed) return false;
    old = std::exchange(easy, room);
    expires = room->expires;
  }
  if (old && old->cancel) old->cancel();
  return true;
}

void Service::clearRoom(const easyPair* room) {
  std::lock_guard lock(mu);
  if (room && easy.get() == room) {
    easy.reset();
    expires = {};
  }
}

// A null room skips the room checks. Otherwise the room must still be current and not done. Any
// pending request, active session, ending or closed service refuses it. expires is cleared because
// a published request no longer runs on the room's clock.
bool Service::publishRequest(const easyPair* room, const std::shared_ptr<host::pending>& request) {
  std::lock_guard lock(mu);
  if (room && (easy.get() != room || (room->ctx && room->ctx->done()))) return false;
  if (closed || pending || active || ending) return false;
  pending = request;
  expires = {};
  return true;
}

// A null room skips the room check.
bool Service::requestStillCurrent(const easyPair* room, const std::shared_ptr<host::pending>& request) {
  std::lock_guard lock(mu);
  return request && pending == request && !request->revoked && !closed && (!room || easy.get() == room);
}

// Compares pointers, so a newer request published since is left alone.
void Service::clearRequest(const std::shared_ptr<host::pending>& request) {
  std::lock_guard lock(mu);
  if (request && pending == request) pending.reset();
}

}  // namespace quillmar::host
