// The saved-PC store inside the service: loading, saving a trusted
// controller, dropping records and forgetting them all.
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64url.h"
#include "base/timer.h"
#include "host/desktop.h"
#include "host/lan.h"
#include "host/relay.h"
#include "host/rooms.h"
#include "host/saved.h"
#include "host/service.h"
#include "protocol/identifiers.h"
#include "protocol/sealing.h"

namespace quillmar::host {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Deletes a record at the service; the answer does not matter.
void deleteAtService(const base::ContextPtr& ctx, const std::string& relayURL, const rememberedPC& r) {
  (void)relayRequest(ctx, relayURL, "DELETE", "/api/saved/" + r.ID, r.HostToken, std::nullopt, false);
}

}  // namespace

// Reads the file before taking rememberedMu, so disk I/O never holds the lock, then replaces the
// records and the unreadable flag together under it.
void Service::loadSavedPCs() {
  auto loaded = loadRemembered(cfg.Directory);
  std::lock_guard lock(rememberedMu);
  remembered = std::move(loaded.records);
  savedFileUnreadable = loaded.unreadable;
}

// Every caller shown holds rememberedMu, which also guards savedFileUnreadable; the flag is handed
// to persistRemembered and cleared only after a successful write, so a failed write leaves it as
// loaded.
base::Result<void> Service::persistSaved(const std::optional<std::vector<rememberedPC>>& list) {
  auto r = persistRemembered(cfg.Directory, list, savedFileUnreadable);
  if (r) savedFileUnreadable = false;
  return r;
}

// Returns a copy taken under the lock, so callers can iterate while the store changes.
std::vector<rememberedPC> Service::SavedControllers() {
  std::lock_guard lock(rememberedMu);
  return remembered;
}

bool Service::SavedFileUnreadable() {
  std::lock_guard lock(rememberedMu);
  return savedFileUnreadable;
}

// Only a desktop of type lanDesktop yields a LAN; for any other desktop remember sends no mac or
// network.
std::optional<LAN> Service::lan() {
  auto* d = dynamic_cast<lanDesktop*>(cfg.Desktop.get());
  if (!d) return std::nullopt;
  return localLAN(cfg.IP, d->NetworkInterfaces());
}

// The proof signs a statement binding the record's account, id and controller to the room named by
// the verified grant and to the given name, using the computer key from cfg.Directory; the result
// carries the id derived from the public key. A missing key, a grant that fails verification
// against cfg.GrantKey at the current time, or a signing error fails the call.
base::Result<json> Service::computerProof(const std::string& payload, const std::string& signature,
                                          const std::string& name, const rememberedPC& record) {
  auto seed = computerKey(cfg.Directory);
  if (!seed) return base::fail(seed.error());
  // The grant names its room; the proof is only as good as the grant.
  auto grant = protocol::verifySessionGrantOfItsRoom(payload, signature, cfg.GrantKey, base::unixMillis());
  if (!grant) return base::fail(grant.error());
  auto pub = protocol::ed25519PublicKey(*seed);
  if (!pub) return base::fail(pub.error());
  auto sig = protocol::ed25519Sign(
      *seed, protocol::computerProofStatement(record.Account, record.ID, record.Controller, grant->Room, name));
  if (!sig) return base::fail(sig.error());
  return json{{"id", protocol::computerID(*pub)},
              {"public_key", base::base64urlEncode(std::span<const std::uint8_t>(*pub))},
              {"controller", record.Controller},
              {"name", name},
              {"signature", *sig}};
}

// rememberedMu is held for the whole call, relay requests included, so two saves cannot both
// create records. Nothing happens for an ended session, one without an account, or a controller
// that does not match shortIDPattern.
void Service::remember(const std::shared_ptr<session>& s, const std::string& payload, const std::string& signature,
                       const std::string& name, const std::string& controller, const std::string& replaces) {
  std::lock_guard saved(rememberedMu);
  if (!isActive(*s) || s->account.empty() || !protocol::shortIDPattern.matches(controller)) return;

  // The service receives only the digest of the host token, never the token itself; the computer
  // field appears only when a proof exists.
  const auto registration = [&](const rememberedPC& r, const std::optional<json>& proof) {
    json body = {{"grant", {{"payload", payload}, {"signature", signature}}},
                 {"host_hash", protocol::digest(r.HostToken)},
                 {"id", r.ID}};
    if (proof) body["computer"] = *proof;
    return body;
  };

  // An existing trusted record for this account and controller is reused instead of creating a
  // second one.
  std::optional<rememberedPC> record;
  for (const auto& r : remembered)
    if (r.Account == s->account && r.Controller == controller && r.Trusted) {
      record = r;
      break;
    }
  // The computer id of a proof registered in this call; none otherwise.
  std::optional<std::string> computerID;
  if (!record) {
    std::vector<rememberedPC> list;
    std::optional<rememberedPC> replaced;
    for (const auto& r : remembered) {
      // At most one record is replaced: the first untrusted record of this account whose id equals
      // replaces. It is left out of the new list.
      if (!replaced && !replaces.empty() && r.ID == replaces && r.Account == s->account && !r.Trusted)
        replaced = r;
      else
        list.push_back(r);
    }
    // The limit counts the list without the replaced record: with N stored records at the limit
    // and one of them replaced, the list holds N-1 and the save proceeds.
    if (list.size() >= rememberedLimit) return;
    record = rememberedPC{newRoomID(), s->account, protocol::token(), protocol::token(), controller, true, s->worldwide};
    // A failed proof does not stop the save; the record is registered without the computer field.
    auto proof = computerProof(payload, signature, name, *record);
    std::optional<json> proofJson;
    if (proof) proofJson = *proof;
    // A failed registration drops the save with nothing changed locally.
    if (!relayRequest(s->ctx, cfg.RelayURL, "POST", "/api/saved", "", registration(*record, proofJson), false)) return;
    if (proofJson) computerID = (*proofJson)["id"].get<std::string>();
    list.push_back(*record);
    const bool stillActive = isActive(*s);
    // If the session ended during the request or the file write failed, the new record is deleted
    // at the service again. A background context bounded to 2 s is used because the session's own
    // context may already be done.
    if (!stillActive || !persistSaved(list)) {
      auto [ctx, cancel] = base::withTimeout(base::background(), 2s);
      deleteAtService(ctx, cfg.RelayURL, *record);
      cancel();
      return;
    }
    remembered = std::move(list);
    (void)rememberedChanged.trySend(true);
    // The replaced record is deleted only after the new list is on disk and in memory.
    if (replaced) {
      auto [ctx, cancel] = base::withTimeout(s->ctx, 2s);
      deleteAtService(ctx, cfg.RelayURL, *replaced);
      cancel();
    }
  }

  // Covers a reused record and a new one whose proof failed: registration is retried with a proof,
  // authorized by the record's host token. Failure is ignored and computer_id is then left out.
  if (!computerID) {
    if (auto proof = computerProof(payload, signature, name, *record);
        proof && relayRequest(s->ctx, cfg.RelayURL, "POST", "/api/saved", record->HostToken,
                              registration(*record, *proof), false))
      computerID = (*proof)["id"].get<std::string>();
  }

  if (s->worldwide && !record->Worldwide) {
    // The change is made on a copy so memory changes only once the write succeeds.
    auto copy = remembered;
    for (auto& r : copy)
      if (r == *record) r.Worldwide = true;
    if (persistSaved(copy)) {
      remembered = std::move(copy);
      (void)rememberedChanged.trySend(true);
      record->Worldwide = true;
    }
  }

  const auto here = lan();
  {
    std::lock_guard lock(mu);
    // savedID links the session to the record so removeRemembered can cancel it; it is set only
    // while s is still the active, live session.
    if (active == s && !s->ctx->done()) s->savedID = record->ID;
  }
  json device = {{"id", record->ID},         {"key", record->Key},
                 {"name", name},             {"account", record->Account},
                 {"trusted", record->Trusted}, {"worldwide", record->Worldwide},
                 {"replaces", replaces}};
  if (computerID) device["computer_id"] = *computerID;
  if (here) {
    device["mac"] = here->macText();
    device["network"] = here->cidr();
  }
  (void)send(*s, textMessage, {{"type", "remembered"}, {"device", std::move(device)}});
}

// Records are matched by equality. Nothing is cancelled when no record matches or the write fails;
// then memory is unchanged too.
void Service::removeRemembered(const rememberedPC& record) {
  std::lock_guard saved(rememberedMu);
  std::vector<rememberedPC> list;
  for (const auto& r : remembered)
    if (!(r == record)) list.push_back(r);
  if (list.size() == remembered.size()) return;
  if (!persistSaved(list)) return;
  remembered = std::move(list);
  base::CancelFn cancelRoom;
  std::shared_ptr<session> s;
  {
    std::lock_guard lock(mu);
    // The room and the session tied to this record are taken under mu and cancelled after it is
    // released.
    if (easy && easy->savedID == record.ID) cancelRoom = easy->cancel;
    if (active && active->savedID == record.ID) s = active;
  }
  // Cancelling reaches into other tasks; not under mu.
  if (cancelRoom) cancelRoom();
  if (s) s->cancel();
}

// The empty store is written first; if that fails nothing is forgotten and the error is returned.
base::Result<void> Service::ForgetSaved() {
  std::vector<rememberedPC> former;
  {
    std::lock_guard saved(rememberedMu);
    if (auto r = persistSaved(std::nullopt); !r) return r;
    former = std::exchange(remembered, {});
  }
  (void)rememberedChanged.trySend(true);
  // End runs after rememberedMu is released.
  End();
  // The records are deleted at the service on a detached thread tracked by wg; one 5 s budget
  // covers all deletions, and finishTask balances the add. Nothing is deleted when there were no
  // records or no relay URL.
  if (!former.empty() && !cfg.RelayURL.empty()) {
    wg->add(1);
    std::thread([self = shared_from_this(), former = std::move(former)]() mutable {
      auto [ctx, cancel] = base::withTimeout(base::background(), 5s);
      for (const auto& r : former) deleteAtService(ctx, self->cfg.RelayURL, r);
      cancel();
      finishTask(std::move(self));
    }).detach();
  }
  return {};
}

}  // namespace quillmar::host
