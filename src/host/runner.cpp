// The session runner, first half: one pairing room from the controller's
// offer to the user's decision. The WebRTC session that follows an allowed
// request is in rtc_session.cpp.
#include <functional>
#include <vector>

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

template <class T>
bool readMember(const nlohmann::json& o, const char* key, T& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_string()) return false;
  }
  out = it->get<T>();
  return true;
}

}  // namespace

base::Result<rtcOffer> decodeOffer(const nlohmann::json& v) {
  const auto bad = [] { return base::fail("offer is not a valid object"); };
  if (!v.is_object()) return bad();
  rtcOffer o;
  if (auto sdp = v.find("sdp"); sdp != v.end() && !sdp->is_null()) {
    if (!sdp->is_object() || !readMember(*sdp, "type", o.SDP.type) || !readMember(*sdp, "sdp", o.SDP.sdp))
      return bad();
  }
  if (!readMember(v, "name", o.Name) || !readMember(v, "h264", o.Video) || !readMember(v, "input_only", o.InputOnly) ||
      !readMember(v, "display_switch", o.DisplaySwitch) || !readMember(v, "h264_display_switch", o.VideoSwitch) ||
      !readMember(v, "quality", o.Quality) || !readMember(v, "controller", o.Controller))
    return bad();
  if (auto g = v.find("account_grant"); g != v.end() && !g->is_null()) {
    if (!g->is_object()) return bad();
    protocol::signedGrant grant;
    if (!readMember(*g, "payload", grant.payload) || !readMember(*g, "signature", grant.signature)) return bad();
    o.AccountGrant = grant;
  }
  return o;
}

void Service::runEasyPair(const std::shared_ptr<easyPair>& room) {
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
      if (!room->ctx->done()) easyError(room.get(), std::string(unreachableText));
      return;
    }
    if (answer->is_object()) {
      auto it = answer->find("envelope");
      if (it != answer->end() && !it->is_null()) {
        sealed = *it;
        break;
      }
    }
    if (room->ctx->waitFor(cfg.timings.offerPoll)) return;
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
    return;
  }
  auto name = acceptableName(offer->Name);
  if (!name || offer->SDP.type != "offer" || offer->SDP.sdp.size() > descriptionLimit) return;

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
    return;
  }
  if (!room->requiredAccount.empty() &&
      (account != room->requiredAccount || (!room->controllerID.empty() && offer->Controller != room->controllerID))) {
    refuse(savedAccountText);
    return;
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
  if (!publishRequest(room.get(), request)) return;
  teardown.add([this, request] { clearRequest(request); });

  bool allow = true;
  if (!preApproved) {
    std::optional<bool> decision;
    auto which = base::select({base::recvCase(request->decision, decision), base::doneCase(room->ctx),
                               base::deadlineCase(std::chrono::steady_clock::now() + cfg.timings.decision)});
    if (which == 1) return;
    allow = which == 0 && decision.value_or(false);
  }
  if (!allow || room->ctx->done()) {
    // End revokes the request before it cancels the room: a revoked request
    // is not declined, it is dropped with its room.
    if (!room->ctx->done() && requestStillCurrent(room.get(), request)) refuse(declinedText);
    return;
  }
  if (!requestStillCurrent(room.get(), request)) return;

  runRTCSession(room, request, *offer, account);
}

}  // namespace quillmar::host
