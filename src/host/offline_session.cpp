// Offline pairing inside the service: its servers, the pairing code, and one
// input-only session over the PC's own WebSocket.
#include <thread>

#include <nlohmann/json.hpp>

#include "base/random.h"
#include "base/log.h"
#include "base/select.h"
#include "host/input.h"
#include "host/offline_server.h"
#include "host/rooms.h"
#include "host/service.h"
#include "host/teardown.h"
#include "protocol/identifiers.h"
#include "protocol/pair_message.h"

namespace quillmar::host {

namespace {

using Clock = std::chrono::steady_clock;

// Idle limit of the session loop: each message that passes the rate check pushes the deadline 30
// seconds out, and a silent controller ends the session when it runs out. Wake-ups do not push it.
constexpr auto sessionReadLimit = std::chrono::seconds(30);
// Measured on the system clock from the moment the code is made; the first message's check
// compares it with expires.
constexpr auto codeLifetime = std::chrono::minutes(5);

// No 0/O or 1/I: the code is read off a screen and typed on a phone.
constexpr std::string_view codeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// 32 letters over 8 places gives 32^8, about 1.1 trillion, possible codes.
constexpr std::size_t codeLength = 8;

// The refusal is later compared by pointer with hostBusy to choose the log line, so each reason
// must stay a distinct constant.
constexpr const char* codeRefused = "Pairing code incorrect or expired. Generate a new code in the desktop app.";
constexpr const char* hostBusy = "This computer already has an active or pending connection.";
constexpr const char* declined = "Connection declined, closed, or approval timed out. Generate a new pairing code.";
constexpr const char* desktopUnavailable = "Desktop access unavailable. Unlock your desktop and check permissions.";
constexpr const char* rateExceeded = "Input rate exceeded.";
constexpr const char* screenRefused = "Screen sharing is available only in sessions paired with a QR code.";
constexpr const char* inputBlocked = "This control is unavailable. Windows blocks input to elevated and secure windows.";

nlohmann::json errorMessage(const char* text) { return {{"type", "error"}, {"message", text}}; }

std::string newCode() {
  // Each random byte maps to one of the 32 letters. For example, byte 200 gives 200 % 32 = 8,
  // which is 'J', and byte 40 gives 8 too. Because 256 divides evenly by 32, no letter gets an
  // extra byte value.
  static_assert(256 % codeAlphabet.size() == 0, "every letter equally likely");
  auto bytes = base::randomBytes(codeLength);
  std::string code;
  for (auto b : bytes) code += codeAlphabet[b % codeAlphabet.size()];
  return code;
}

}  // namespace

// Fails while offline pairing is turned off, or while the service is closed, not running, or has a
// pending request, an active session or one ending. Otherwise it replaces any previous code and
// clears lastError. The code is drawn before mu is taken, and the taken easy-pair room is
// cancelled only after mu is released, so that callback never runs under mu.
base::Result<std::string> Service::newOfflineCode() {
  if (cfg.DisableOfflinePairing) return base::fail("offline pairing is turned off");
  std::string code = newCode();
  std::shared_ptr<easyPair> room;
  {
    std::lock_guard lock(mu);
    if (closed || !running || pending || active || ending)
      return base::fail("end the current request or session before generating another code");
    // One way in at a time: the newest code or link is the one that works.
    room = std::exchange(easy, nullptr);
    pair = code;
    expires = std::chrono::system_clock::now() + codeLifetime;
    lastError.clear();
  }
  if (room && room->cancel) room->cancel();
  return code;
}

base::Result<void> Service::startOfflineServers() {
  // Every callback holds only a weak pointer, so the servers never keep the service alive. Once it
  // is gone, attempts are refused and new sockets are closed.
  std::weak_ptr<Service> weak = weak_from_this();
  OfflineServerConfig sc;
  sc.ip = cfg.IP;
  sc.securePort = cfg.SecurePort;
  sc.certificatePort = cfg.CertificatePort;
  sc.identity = *identity;
  sc.assets = cfg.Assets;
  // Called on the servers' thread with mu not held, except allowAttempt,
  // which takes it for a moment.
  sc.allowAttempt = [weak](const std::string& address) {
    auto self = weak.lock();
    if (!self) return false;
    std::lock_guard lock(self->mu);
    return self->attempts.allow(address, Clock::now());
  };
  sc.onSession = [weak](std::shared_ptr<offlineSocket> conn) {
    auto self = weak.lock();
    if (!self) return conn->close();
    {
      std::lock_guard lock(self->mu);
      if (self->closed) return conn->close();
      // The task is counted in wg under mu after checking closed. So a close that sets closed
      // either sees this task counted or stops it from starting.
      self->wg->add(1);
    }
    // Each session gets its own detached thread, because serveOfflineSocket blocks for the
    // session's whole life. The socket is released before finishTask, so it is gone before the
    // task count drops.
    std::thread([self, conn]() mutable {
      self->serveOfflineSocket(conn);
      conn.reset();
      finishTask(std::move(self));
    }).detach();
  };
  // Ending everything takes the input lock, which a session may hold while
  // it waits for the servers' thread: so not on that thread.
  sc.onFailed = [weak](const base::Error& err) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mu);
      if (self->closed) return;
      self->wg->add(1);
    }
    // err is copied into the thread, which outlives this callback's argument.
    std::thread([self, err]() mutable {
      self->recordServerError(err);
      finishTask(std::move(self));
    }).detach();
  };
  auto started = OfflineServers::start(std::move(sc));
  if (!started) return base::fail(started.error());
  servers = std::move(*started);
  return {};
}

// Takes the servers out under mu but closes them after mu is released. A second call finds nothing
// and does nothing.
void Service::closeOfflineServers() {
  std::unique_ptr<OfflineServers> s;
  {
    std::lock_guard lock(mu);
    s = std::move(servers);
  }
  if (s) s->close();
}

// Runs these steps in order: the first message with the code, the code check and the pending
// request, the user's decision, activation, the approval, and then the input loop until any exit.
void Service::serveOfflineSocket(const std::shared_ptr<offlineSocket>& conn) {
  // Teardown cancels ctx, which ends every select below and unblocks the reader.
  auto [ctx, cancel] = base::withCancel(base::background());
  auto s = std::make_shared<session>();
  s->conn = conn;
  s->ctx = ctx;
  s->cancel = cancel;

  // The reader hands over one text message at a time and closes the queue
  // when the socket fails, so a closed queue is the read error.
  base::Chan<std::string> messages(1);
  // The reader captures messages and conn by reference, so it must be joined before this frame
  // unwinds. With capacity 1, the reader waits in send until the loop takes the previous message
  // or ctx ends.
  std::thread reader([&messages, &conn, ctx = ctx] {
    for (;;) {
      auto m = conn->read();
      if (!m || !messages.send(ctx, std::move(*m))) break;
    }
    messages.close();
  });
  std::shared_ptr<host::pending> request;
  Teardown teardown;
  teardown.add([&] {
    // The order matters. Cancelling releases a reader stuck in messages.send, and closing the
    // socket makes a blocked read fail, so the join can return.
    s->cancel();
    conn->close();
    reader.join();
    if (request) clearRequest(request);
  });

  // Every way out says why, for quillmar-host -v.
  auto ended = [](std::string_view why) { base::logInfo("offline session", why); };

  // The first message: the code and the controller's name.
  std::optional<std::string> first;
  // Case 0 is cancellation, 1 a message and 2 the deadline. Getting case 1 with no value means the
  // queue closed because the socket failed.
  if (base::select({base::doneCase(ctx), base::recvCase(messages, first),
                    base::deadlineCase(Clock::now() + cfg.timings.firstMessage)}) != 1 ||
      !first) {
    return ended("no first message in time");
  }
  auto asked = protocol::readPairMessage(*first);
  std::optional<std::string> name;
  // name stays empty for a message that fails to parse, is not a pair request or has an unusable
  // name, and that empty name makes codeOK false.
  if (asked && asked->type == "pair") name = protocol::acceptableName(asked->name);
  auto candidate = std::make_shared<host::pending>();
  candidate->id = protocol::token();
  const char* refusal = nullptr;
  {
    std::lock_guard lock(mu);
    // asked is dereferenced only when name is set, which implies asked parsed. The code is checked
    // before the busy state, so a wrong code is told codeRefused even while the host is busy.
    const bool codeOK = !closed && name && !pair.empty() && std::chrono::system_clock::now() <= expires &&
                        protocol::pairCodeMatches(pair, asked->token);
    if (!codeOK) {
      refusal = codeRefused;
    } else if (pending || active || ending) {
      refusal = hostBusy;
    } else {
      // Only a successful match consumes the code. A busy refusal leaves it usable until it
      // expires.
      pair.clear();  // a code works once
      expires = {};
      candidate->name = *name;
      pending = candidate;
      request = candidate;
    }
  }
  if (refusal) {
    (void)send(*s, textMessage, errorMessage(refusal));
    return ended(refusal == hostBusy ? "refused: another request or session"
                                     : "refused: wrong or expired code, or a name that cannot be shown");
  }
  if (!send(*s, textMessage, {{"type", "pending"}})) return ended("pending not sent");

  // The user's decision; a word from the controller before it is a refusal.
  std::optional<bool> decision;
  std::optional<std::string> early;
  // Case 0 is cancellation, 1 the decision, 2 any controller message and 3 the deadline. Anything
  // but case 1 with a true decision, including a closed queue, counts as not approved. activate
  // receives that result in every case.
  const auto got = base::select({base::doneCase(ctx), base::recvCase(request->decision, decision),
                                 base::recvCase(messages, early),
                                 base::deadlineCase(Clock::now() + cfg.timings.decision)});
  const bool approved = got == 1 && decision.value_or(false);
  s->name = *name;
  if (!activate(request, s, approved)) {
    (void)send(*s, textMessage, errorMessage(declined));
    return ended(got == 2 ? "the controller spoke before the decision" : "declined, or no decision in time");
  }
  // Session cleanup is added only once activation succeeds, and it runs after the earlier teardown
  // steps were registered.
  teardown.add([this, s] { cleanup(s); });

  // Desktop information is read under the input lock that input handling also takes.
  auto device = [&] {
    std::lock_guard lock(input);
    return cfg.Desktop->Info();
  }();
  if (!device) {
    (void)send(*s, textMessage, errorMessage(desktopUnavailable));
    return ended("desktop information unavailable: " + device.error().text());
  }
  if (auto r = sendApproval(*s, {{"screen_sharing", false}}, std::move(*device)); !r)
    return ended("approval not sent: " + r.error().text());

  // The rate window is fixed, not sliding. With windowStart at 0 s and messages at 0.2 s, 0.5 s
  // and 1.1 s, the third is more than a second after the start, so it resets the window and counts
  // as 1.
  auto deadline = Clock::now() + sessionReadLimit;
  auto windowStart = Clock::now();
  int windowCount = 0;
  for (;;) {
    std::optional<std::string> message;
    std::optional<bool> woken;
    const auto got = base::select({base::doneCase(ctx), base::recvCase(messages, message),
                                   base::deadlineCase(deadline), base::recvCase(s->wake, woken)});
    // Woken work is handled without touching the rate count or the idle deadline.
    if (got == 3) {
      doWokenWork(*this, s);
      continue;
    }
    if (got == 0) return ended("session over");
    if (got == 2) return ended("controller silent too long");
    if (got != 1 || !message) return ended("connection closed");
    const auto now = Clock::now();
    if (now - windowStart > std::chrono::seconds(1)) {
      windowStart = now;
      windowCount = 0;
    }
    // The check comes before the deadline is pushed out, so a message over the limit ends the
    // session and never refreshes it.
    if (++windowCount > controlRateLimit) {
      (void)send(*s, textMessage, errorMessage(rateExceeded));
      return ended("controller over the message rate");
    }
    deadline = now + sessionReadLimit;

    auto step = protocol::offlineControl(*message);
    switch (step.action) {
      case protocol::offlineAction::unsupported:
        (void)send(*s, textMessage, errorMessage(unsupportedMessage));
        break;
      case protocol::offlineAction::pong:
        if (auto r = send(*s, textMessage, {{"type", "pong"}}); !r) return ended("pong not sent: " + r.error().text());
        break;
      case protocol::offlineAction::ignore:
        break;
      case protocol::offlineAction::end:
        return ended("controller disconnected");
      case protocol::offlineAction::screenRefused:
        (void)send(*s, textMessage, errorMessage(screenRefused));
        break;
      case protocol::offlineAction::input: {
        bool refused = false;
        {
          std::lock_guard lock(input);
          // Input is applied only while the session is still active. A session that is no longer
          // active is neither applied nor told of a refusal.
          refused = isActive(*s) && !controlLocalInput(*this, s, nullptr, step.control);
        }
        // Told outside the input lock: a controller that reads slowly must
        // not hold up End, which takes it.
        if (refused) (void)send(*s, textMessage, errorMessage(inputBlocked));
        break;
      }
    }
  }
}

}  // namespace quillmar::host
