// The saved-PC mailbox poller and the commands it carries out: "join" opens
// the room a saved controller prepared, "wake" wakes another PC on this LAN.
#include <thread>

#include <nlohmann/json.hpp>

#include "base/select.h"
#include "base/timer.h"
#include "host/desktop.h"
#include "host/lan.h"
#include "host/mailbox.h"
#include "host/relay.h"
#include "host/rooms.h"
#include "host/service.h"
#include "protocol/identifiers.h"
#include "protocol/sealing.h"

namespace quillmar::host {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

}  // namespace

// Each round replans from the current list under rememberedMu, then waits for cancellation, a
// change signal or the next poll's deadline. Case 1 (change) only loops back to replan. With no
// scheduled poll, only the first two can wake it.
void Service::runSavedPoller(base::ContextPtr ctx) {
  SavedPollPlan plan(defaultJitter());
  for (;;) {
    {
      std::lock_guard saved(rememberedMu);
      plan.replan(remembered, PollClock::now());
    }
    auto* next = plan.next();
    std::optional<bool> changed;
    std::vector<base::SelectCase> cases = {base::doneCase(ctx), base::recvCase(rememberedChanged, changed)};
    if (next) cases.push_back(base::deadlineCase(plan.wakeAt(*next)));
    const auto which = base::select(std::move(cases));
    // ctx->done() is checked too, so a deadline that fires together with cancellation does not
    // poll.
    if (which == 0 || ctx->done()) return;
    if (which == 1) continue;
    pollSavedMailbox(ctx, *next, plan);
  }
}

void Service::pollSavedMailbox(const base::ContextPtr& ctx, scheduledSavedPoll& p, SavedPollPlan& plan) {
  // The relay is told whether a session, a request or an ending is under way.
  bool busy;
  {
    std::lock_guard lock(mu);
    busy = pending || active || ending;
  }
  auto [callCtx, cancel] = base::withTimeout(ctx, 3s);
  auto answer = relayRequest(callCtx, cfg.RelayURL, "POST", "/api/saved/" + p.entry.ID + "/take", p.entry.HostToken,
                             json{{"busy", busy}}, true);
  cancel();
  if (!answer) {
    const auto* status = answer.error().detail<relayStatusError>();
    // The code is 0 when the error carries no relay status, such as a network failure. A record
    // the relay reports as forgotten is removed before rescheduling.
    const int code = status ? status->code : 0;
    const auto retryAfter = status ? status->retryAfter : 0s;
    if (status && status->forgotten) removeRemembered(p.entry);
    plan.failed(p, code, retryAfter, PollClock::now());
    return;
  }
  plan.succeeded(p, PollClock::now());
  // A reply with no envelope object still counts as a successful poll; it just carries no command.
  if (!answer->is_object()) return;
  auto envelope = answer->find("envelope");
  if (envelope == answer->end() || !envelope->is_object()) return;
  runRememberedCommand(textMember(*envelope, "iv"), textMember(*envelope, "data"), p.entry);
}

void Service::runRememberedCommand(const std::string& iv, const std::string& data, const rememberedPC& record) {
  // The command must open under the record's ID and key with the "saved-command" label, and must
  // carry an integer expires_at that is still fresh.
  auto opened = protocol::open({record.ID, record.Key}, "saved-command", iv, data);
  if (!opened || !opened->is_object()) return;
  const json& c = *opened;
  auto expiresAt = c.find("expires_at");
  if (expiresAt == c.end() || !expiresAt->is_number_integer() ||
      !savedCommandFresh(expiresAt->get<std::int64_t>(), base::unixMillis()))
    return;
  const std::string action = textMember(c, "action");

  // rememberedMu is held to the end, including the mu section below, which keeps the order
  // rememberedMu before mu.
  std::lock_guard saved(rememberedMu);
  // The record must still be present with every field equal, so a record forgotten or changed
  // since the poll runs nothing.
  if (std::find(remembered.begin(), remembered.end(), record) == remembered.end()) return;

  if (action == "wake") {
    (void)wakePC(cfg.IP, textMember(c, "network"), textMember(c, "mac"));
    return;
  }
  if (action != "join") return;
  const bool worldwide = flagMember(c, "worldwide");
  // A worldwide join needs a record that is both trusted and worldwide.
  if (worldwide && !(record.Trusted && record.Worldwide)) return;
  auto room = std::make_shared<easyPair>();
  room->id = textMember(c, "room");
  room->secret = textMember(c, "secret");
  room->hostToken = textMember(c, "host_token");
  if (!protocol::shortIDPattern.matches(room->id) || !protocol::tokenPattern.matches(room->secret) ||
      !protocol::tokenPattern.matches(room->hostToken))
    return;
  room->origin = cfg.RelayURL;
  // The room's context comes from background rather than the poller's context, and it times out
  // after timings.savedRoom.
  std::tie(room->ctx, room->cancel) = base::withTimeout(base::background(), cfg.timings.savedRoom);
  room->expires = std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(cfg.timings.savedRoom);
  room->requiredAccount = record.Account;
  room->savedID = record.ID;
  room->controllerID = record.Controller;
  room->trusted = record.Trusted;
  room->worldwide = worldwide;

  std::shared_ptr<easyPair> old;
  {
    std::lock_guard lock(mu);
    // The join is refused while anything else is going on, or while another saved controller's
    // room is open. An open room with no savedID is replaced.
    if (closed || !running || ending || active || pending || !pair.empty() || (easy && !easy->savedID.empty())) {
      room->cancel();
      return;
    }
    // A QR-code room gives way to the saved controller.
    old = std::exchange(easy, room);
    expires = room->expires;
    lastError.clear();
    // The wait-group slot is taken under mu, before startRoomTask, which expects it already taken.
    wg->add(1);
  }
  // The replaced room is cancelled outside mu.
  if (old) old->cancel();
  // The room exists at the service already: the controller registered it.
  startRoomTask(room);
}

base::Result<void> Service::wakePC(const std::string& ip, const std::string& network, const std::string& mac) {
  auto* d = dynamic_cast<lanDesktop*>(cfg.Desktop.get());
  // Without a lanDesktop, here is empty and the check below fails before d is used.
  auto here = d ? localLAN(ip, d->NetworkInterfaces()) : std::nullopt;
  auto target = parseMAC(mac);
  // The request must name the LAN this PC is on, by its CIDR, and a MAC that parses.
  if (!here || here->cidr() != network || !target) return base::fail(std::string(wakeTargetText));
  const auto packet = magicPacket(*target);
  return d->SendBroadcast(ip, here->broadcast(), wakePort, packet);
}

}  // namespace quillmar::host
