// The session runner, first half: one pairing room from the controller's
// offer to the user's decision. The WebRTC session that follows an allowed
// request is in rtc_session.cpp.
#include <functional>
#include <vector>

#include "base/log.h"
#include "base/select.h"
#include "host/rooms.h"
#include "host/runner.h"
#include "host/service.h"
#include "host/teardown.h"
#include "host/worldwide.h"
#include "protocol/identifiers.h"
#include "protocol/sealing.h"

namespace quillmar::host {

namespace {

constexpr std::string_view unreachableText =
    "Pairing service unreachable. Check your internet connection and generate a new code.";
constexpr std::string_view unverifiedText = "The phone request could not be verified. Generate a new code.";
constexpr std::string_view declinedText = "Connection declined or approval timed out. Generate a new code.";
constexpr std::string_view worldwideAccountText =
    "Worldwide access requires a verified account. Sign in on the phone and try again.";
constexpr std::string_view savedAccountText =
    "Use the account and the browser that saved this PC, then try again.";
constexpr size_t descriptionLimit = 40000;

}  // namespace

void Service::runEasyPair(const std::shared_ptr<easyPair>& room) {
  // Every way out says why, for quillmar-host -v.
  auto ended = [](std::string_view why) { base::logInfo("room", why); };
  Teardown teardown;
  teardown.add([this, room] {
    clearRoom(room.get());
    // Whether or not a session ever started on it.
    if (room->worldwide) forgetWorldwideLease(*room);
  });

  // Each refusal stays in the room for a moment so the controller can read it.
  auto refuse = [&](std::string_view text) {
    if (room->publish({{"error", text}})) room->ctx->waitFor(cfg.timings.refusalLinger);
  };

  // A. Wait for the offer.
  nlohmann::json sealed;
  for (;;) {
    auto answer = room->request(room->ctx, "GET", "/" + room->id + "/offer", std::nullopt, true);
    if (!answer) {
      if (room->ctx->done()) return ended("closed while waiting for an offer");
      easyError(room.get(), std::string(unreachableText));
      return ended("offer not fetched: " + answer.error().text());
    }
    if (answer->is_object()) {
      auto it = answer->find("envelope");
      if (it != answer->end() && !it->is_null()) {
        sealed = *it;
        break;
      }
    }
    if (room->ctx->waitFor(cfg.timings.offerPoll)) return ended("closed while waiting for an offer");
  }

  // B. Read and check it.
  std::optional<rtcOffer> offer;
  if (sealed.is_object() && sealed.value("iv", nlohmann::json()).is_string() &&
      sealed.value("data", nlohmann::json()).is_string()) {
    auto plain = protocol::open(protocol::roomKey{room->id, room->secret}, "offer", sealed["iv"].get<std::string>(),
                      sealed["data"].get<std::string>());
    if (plain) {
      if (auto decoded = decodeOffer(*plain)) offer = std::move(*decoded);
    }
  }
  if (!offer) {
    easyError(room.get(), std::string(unverifiedText));
    return ended("offer not opened or not readable");
  }
  auto name = acceptableName(offer->Name);
  if (!name) return ended("offer dropped: the device name cannot be shown");
  if (offer->SDP.type != "offer" || offer->SDP.sdp.size() > descriptionLimit)
    return ended("offer dropped: not an offer, or too long");

  std::string account;
  if (offer->AccountGrant) {
    if (auto grant = protocol::verifySessionGrant(offer->AccountGrant->payload, offer->AccountGrant->signature, cfg.GrantKey,
                                        room->id))
      account = grant->Account;
  }

  // C. Account rules.
  if (room->worldwide && account.empty()) {
    // Lingers like every other refusal; without it the room is deleted
    // before the controller can read why.
    refuse(worldwideAccountText);
    return ended("worldwide offer without an account");
  }
  if (!room->requiredAccount.empty() &&
      (account != room->requiredAccount || (!room->controllerID.empty() && offer->Controller != room->controllerID))) {
    refuse(savedAccountText);
    return ended("offer from another account or device than the saved one");
  }

  // D. The request and the decision.
  auto request = std::make_shared<host::pending>();
  request->sharesScreen = !offer->InputOnly;
  request->canTrust = !account.empty() && protocol::shortIDPattern.matches(offer->Controller);
  const bool preApproved = room->trusted && request->canTrust;
  request->id = protocol::token();
  request->name = *name;
  request->decided = preApproved;
  request->worldwide = room->worldwide;
  if (!publishRequest(room.get(), request)) return ended("request not shown: another is open, or the room is gone");
  teardown.add([this, request] { clearRequest(request); });

  bool allow = true;
  if (!preApproved) {
    std::optional<bool> decision;
    auto which = base::select({base::recvCase(request->decision, decision), base::doneCase(room->ctx),
                               base::deadlineCase(std::chrono::steady_clock::now() + cfg.timings.decision)});
    if (which == 1) return ended("closed while waiting for the decision");
    allow = which == 0 && decision.value_or(false);
  }
  if (!allow || room->ctx->done()) {
    // End revokes the request before it cancels the room: a revoked request
    // is not declined, it is dropped with its room.
    if (!room->ctx->done() && requestStillCurrent(room.get(), request)) refuse(declinedText);
    return ended(allow ? "closed with the decision" : "declined, or no decision in time");
  }
  if (!requestStillCurrent(room.get(), request)) return ended("request withdrawn");

  runRTCSession(room, request, *offer, account);
}

}  // namespace quillmar::host
