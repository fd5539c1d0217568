/*
 * Tests the saved-PC endpoints of Api backed by a SavedPCs store in a temporary folder. They cover
 * registration with a signed grant and an optional computer proof, the one-slot command mailbox a
 * PC takes from, listing by account, deletion with tombstones, rate and capacity limits,
 * persistence across a restart, and refusal of a damaged file. The SavedTest fixture owns
 * accounts, rooms, a grant key and a clock held in now_, which it hands to the Api, so every time
 * rule moves only when a test advances now_. rebuild swaps in a fresh store loaded from the same
 * folder, as a restart would. The host token authorizes take and delete, and an account credential
 * authorizes list and command.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/base64url.h"
#include "base/random.h"
#include "relay/api.h"
#include "api_calls.h"
#include "relay/crypto.h"
#include "relay/saved.h"
#include "support/temp_dir.h"
#include "verify.h"

namespace quillmar::relay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TestSigner;

// Each constant is 22 characters, the unpadded base64url length of 16 bytes (16 × 8 / 6 rounded
// up), the same shape as a PC id. They pass format checks and are refused only for what they name.
const std::string grantRoom = "RRRRRRRRRRRRRRRRRRRRRR";
const std::string controllerID = "CCCCCCCCCCCCCCCCCCCCCC";
const std::string unknownID = "UUUUUUUUUUUUUUUUUUUUUU";

// The PC's side of one saved record.
struct PC {
  // 16 random bytes encode to a 22-character id, so each PC gets its own record id.
  std::string id = base::base64urlEncode(base::randomBytes(16));
  // The host token: a registration carries only its sha256Hex, and the token itself is later sent
  // as bearer for take, re-registration and delete.
  std::string token = newToken();
};

// The data differs only by tag, so two commands compare equal exactly when their tags match.
json command(std::string_view tag) { return {{"iv", "AAAAAAAAAAAAAAAA"}, {"data", "Y29tbWFuZA" + std::string(tag)}}; }

// The six lines a PC signs, written out here rather than taken from the service.
std::string statement(std::string_view account, std::string_view record, std::string_view controller,
                      std::string_view room, std::string_view name) {
  // The fields are joined by newlines with none at the end. A name containing a newline would add
  // a line, which is why such a name is refused even when signed as such.
  std::ostringstream s;
  s << "quillmar-computer-v1\n" << account << "\n" << record << "\n" << controller << "\n" << room << "\n" << name;
  return s.str();
}

// The signed statement uses the fixed controllerID and grantRoom, the same room grantFor puts in
// the grant, so an unedited proof matches the registration it travels with.
json proofFrom(const TestSigner& signer, std::string_view account, std::string_view record, std::string_view name) {
  return {{"id", signer.computerID()},
          {"public_key", signer.publicKey()},
          {"controller", controllerID},
          {"name", name},
          {"signature", signer.sign(statement(account, record, controllerID, grantRoom, name))}};
}

// An empty string means the header was absent, which a test comparing against "2" or "50" then
// reports as a mismatch.
std::string retryAfter(const Response& r) {
  for (const auto& [name, value] : r.headers)
    if (name == "Retry-After") return value;
  return {};
}

// Reads the whole file as it is on disk, so tests can check that a file was left untouched or
// contains no token.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The API with a saved-PC store in its own folder, on a clock the test moves.
class SavedTest : public ApiCalls {
 protected:
  // The folder must exist before the first load and write, because the store writes into it rather
  // than creating it here.
  SavedTest() {
    std::filesystem::create_directories(savedDir());
    rebuild({});
  }

  std::filesystem::path savedDir() const { return dir_ / "saved"; }

  // A new store reading what the last one wrote, as after a restart.
  void rebuild(SavedPCs::Limits limits) {
    // The Api holds a raw pointer to the store, so it is released before the old store is
    // destroyed and replaced.
    api_.reset();
    saved_ = std::make_unique<SavedPCs>(savedDir(), limits);
    auto loaded = saved_->load();
    // An assertion failure here returns from rebuild early, leaving api_ null, so the calling test
    // stops at its next use.
    ASSERT_TRUE(loaded) << loaded.error().text();
    // The clock lambda reads now_ on each call, so advancing now_ in a test moves the service's
    // time too.
    api_ = std::make_unique<Api>(rooms_, accounts_, key_, nullptr, [this] { return now_; }, saved_.get());
  }


  // {account, credential} of a freshly signed-in account.
  std::pair<std::string, std::string> signIn(const std::string& name) {
    // An account is added, which yields a code, and the code is then redeemed to sign in. The pair
    // returned is the account id and the credential used as bearer for list and command.
    auto issued = accounts_.add(name, now_);
    EXPECT_TRUE(issued);
    auto in = accounts_.signIn(issued->code, now_);
    EXPECT_TRUE(in && *in);
    return {(*in)->account, (*in)->credential};
  }

  json grantFor(std::string_view account, std::optional<TimePoint> expires = std::nullopt) {
    // Without an expiry the grant lasts grantLifetime from now_, signed by the same key_ the Api
    // checks against.
    auto g = signGrant(key_, account, grantRoom, toMs(expires.value_or(now_ + grantLifetime)));
    EXPECT_TRUE(g);
    return {{"payload", g->payload}, {"signature", g->signature}};
  }
  json registration(const PC& pc, std::string_view account) {
    // The body the service expects: the record id, the host token's hash, and a grant for the
    // account.
    return {{"id", pc.id}, {"host_hash", sha256Hex(pc.token)}, {"grant", grantFor(account)}};
  }
  // With the default empty bearer this is a first registration. Re-registering the same id needs
  // the host token.
  Response post(const json& body, std::string_view bearer = "") {
    return callJson("POST", "/api/saved", bearer, body);
  }

  Response take(const PC& pc, bool busy = false) { return takeWith(pc.id, pc.token, busy); }
  Response takeWith(std::string_view id, std::string_view token, bool busy = false) {
    // The busy flag is reported on each take and shows up in listings.
    return callJson("POST", "/api/saved/" + std::string(id) + "/take", token, json{{"busy", busy}});
  }
  // The envelope a successful take returned.
  json taken(const PC& pc) {
    auto r = take(pc);
    EXPECT_EQ(r.status, 200) << r.body;
    // On failure it returns the string "failed", which never equals null or a command, so the
    // caller's comparison fails as well.
    return r.status == 200 ? json::parse(r.body)["envelope"] : json("failed");
  }
  Response put(std::string_view credential, std::string_view id, const json& envelope) {
    return callJson("PUT", "/api/saved/" + std::string(id) + "/command", credential, json{{"envelope", envelope}});
  }
  json list(std::string_view credential) {
    auto r = call("GET", "/api/saved", credential);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body)["pcs"] : json();
  }

  quillmar::testing::TempDir dir_;
  // A fixed non-zero start, so times written to disk differ from the 0 that means never seen.
  TimePoint now_ = TimePoint(std::chrono::milliseconds(1'750'000'000'000));
  GrantKey key_ = *GrantKey::generate();
  Rooms rooms_;
  // Accounts live in the test folder itself, beside the saved subfolder, so removing the saved
  // folder leaves accounts intact.
  Accounts accounts_{dir_.path()};
  std::unique_ptr<SavedPCs> saved_;
};

// A plain PC lists with empty name and computer id. A proven one lists the signed name and the
// signer's computer id. A never-polled PC is offline and not busy, with last_seen 0.
TEST_F(SavedTest, RegistersWithOrWithoutAComputerProof) {
  auto [alice, credential] = signIn("alice");
  const PC plain, proven;
  const TestSigner signer;

  auto r = post(registration(plain, alice));
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body, "{}");
  json body = registration(proven, alice);
  body["computer"] = proofFrom(signer, alice, proven.id, "Office PC — Ana");
  EXPECT_EQ(post(body).status, 201);

  auto entry = [](const std::string& id, const std::string& name, const std::string& computer) {
    return json{{"id", id}, {"name", name}, {"computer_id", computer}, {"online", false}, {"busy", false},
                {"last_seen", 0}};
  };
  EXPECT_EQ(list(credential), json::array({entry(plain.id, "", ""),
                                           entry(proven.id, "Office PC — Ana", signer.computerID())}));

  // The id is taken, whoever asks.
  auto again = post(registration(plain, signIn("bob").first));
  EXPECT_EQ(again.status, 409);
  EXPECT_TRUE(json::parse(again.body).contains("error"));
}

// Each case alters one field of a valid proof and must get 400 with an error. Afterwards no record
// exists, and the unaltered proof still registers, showing the baseline was valid.
TEST_F(SavedTest, ABadProofIsRefusedAndNothingIsStored) {
  const std::string alice = signIn("alice").first;
  const std::string bob = signIn("bob").first;
  const PC pc;
  const TestSigner signer, other;
  const std::string name = "Office PC";
  const std::string otherRoom = "SSSSSSSSSSSSSSSSSSSSSS";
  struct Case {
    const char* name;
    std::function<void(json&)> edit;  // on "computer"
  };
  const Case cases[] = {
      {"signed by another key",
       [&](json& c) { c["signature"] = other.sign(statement(alice, pc.id, controllerID, grantRoom, name)); }},
      {"the id of another key", [&](json& c) { c["id"] = other.computerID(); }},
      {"another key named", [&](json& c) { c["public_key"] = other.publicKey(); }},
      {"signed for another room",
       [&](json& c) { c["signature"] = signer.sign(statement(alice, pc.id, controllerID, otherRoom, name)); }},
      {"signed for another account",
       [&](json& c) { c["signature"] = signer.sign(statement(bob, pc.id, controllerID, grantRoom, name)); }},
      {"signed for another record",
       [&](json& c) { c["signature"] = signer.sign(statement(alice, unknownID, controllerID, grantRoom, name)); }},
      {"controller changed", [](json& c) { c["controller"] = "DDDDDDDDDDDDDDDDDDDDDD"; }},
      {"name changed", [](json& c) { c["name"] = "Office PD"; }},
      {"signature cut", [](json& c) { c["signature"] = c["signature"].get<std::string>().substr(0, 85); }},
      {"public key not base64url",
       [](json& c) { c["public_key"] = "+" + c["public_key"].get<std::string>().substr(1); }},
      {"name missing", [](json& c) { c.erase("name"); }},
      {"name empty", [](json& c) { c["name"] = ""; }},
      {"name with a line break, signed as such",
       [&](json& c) {
         // A newline in the name is refused even with a matching signature, since it would blur
         // the line-separated statement.
         c["name"] = "Office\nPC";
         c["signature"] = signer.sign(statement(alice, pc.id, controllerID, grantRoom, "Office\nPC"));
       }},
      {"not an object", [](json& c) { c = "proof"; }},
  };
  for (const auto& c : cases) {
    json body = registration(pc, alice);
    body["computer"] = proofFrom(signer, alice, pc.id, name);
    c.edit(body["computer"]);
    auto r = post(body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_TRUE(json::parse(r.body).contains("error")) << c.name;
  }
  // Every failure happened before anything was stored.
  EXPECT_EQ(saved_->size(), 0u);

  json good = registration(pc, alice);
  good["computer"] = proofFrom(signer, alice, pc.id, name);
  EXPECT_EQ(post(good).status, 201);
}

// Each grant below is refused with 400 and nothing stored. A grant expiring exactly at now_ counts
// as expired, while one expiring 1 ms later is accepted.
TEST_F(SavedTest, TheGrantIsCheckedAsAHostChecksIt) {
  const std::string alice = signIn("alice").first;
  const std::string bob = signIn("bob").first;
  const PC pc;
  const GrantKey otherService = *GrantKey::generate();
  // Wraps a grant made by signGrant into the JSON shape the request carries.
  auto grantJson = [](const SignedGrant& g) { return json{{"payload", g.payload}, {"signature", g.signature}}; };
  // Signs arbitrary grant JSON with the service's own key, so a case fails only for its content,
  // such as a wrong scope or a missing expiry.
  auto signedText = [&](const json& grant) {
    std::string payload = base::base64urlEncode(grant.dump());
    return json{{"payload", payload}, {"signature", *key_.sign(payload)}};
  };
  const auto in10 = toMs(now_ + 10min);
  struct Case {
    const char* name;
    json grant;
  };
  const json aliceGrant = grantFor(alice);
  // The cases cover a foreign signer, expiry at the current millisecond, a payload paired with
  // another grant's signature, a wrong scope, a malformed account or room id, no expiry, a padded
  // payload, a non-object, and a numeric signature.
  const Case cases[] = {
      {"signed by another service", grantJson(*signGrant(otherService, alice, grantRoom, in10))},
      {"expired this millisecond", grantFor(alice, now_)},
      {"another grant's payload",
       json{{"payload", grantFor(bob)["payload"]}, {"signature", aliceGrant["signature"]}}},
      {"another scope",
       signedText({{"scope", "quillmar-other-v1"}, {"account", alice}, {"room", grantRoom}, {"expires_at", in10}})},
      {"account not an account id", grantJson(*signGrant(key_, "alice", grantRoom, in10))},
      {"room not a room id", grantJson(*signGrant(key_, alice, "room", in10))},
      {"no expiry", signedText({{"scope", "quillmar-session-v1"}, {"account", alice}, {"room", grantRoom}})},
      {"payload not base64url", json{{"payload", "e30="}, {"signature", *key_.sign("e30=")}}},
      {"not an object", json("grant")},
      {"signature a number", json{{"payload", aliceGrant["payload"]}, {"signature", 5}}},
  };
  for (const auto& c : cases) {
    json body = registration(pc, alice);
    body["grant"] = c.grant;
    EXPECT_EQ(post(body).status, 400) << c.name;
  }
  json noGrant = registration(pc, alice);
  noGrant.erase("grant");
  EXPECT_EQ(post(noGrant).status, 400);
  EXPECT_EQ(saved_->size(), 0u);

  json body = registration(pc, alice);
  // The boundary case: 1 ms of life left is enough.
  body["grant"] = grantFor(alice, now_ + 1ms);
  EXPECT_EQ(post(body).status, 201);
}

// Once a record exists, posting its id again needs the host token. A wrong token or scheme gets
// 401, a grant for another account or a different host hash gets 400, and an id that was never
// stored gets 404.
TEST_F(SavedTest, RegisteringAgainNeedsTheHostToken) {
  auto [alice, credential] = signIn("alice");
  const std::string bob = signIn("bob").first;
  const PC pc;
  const TestSigner signer;
  ASSERT_EQ(post(registration(pc, alice)).status, 201);

  json withProof = registration(pc, alice);
  withProof["computer"] = proofFrom(signer, alice, pc.id, "Desk");
  struct Case {
    const char* name;
    json body;
    std::string authorization;
    int status;
  };
  json otherHash = withProof;
  otherHash["host_hash"] = sha256Hex(newToken());
  json otherAccount = registration(pc, bob);
  json unknown = registration(pc, alice);
  unknown["id"] = unknownID;
  const Case cases[] = {
      {"wrong token", withProof, "Bearer " + newToken(), 401},
      {"another scheme", withProof, "Basic " + pc.token, 401},
      {"grant of another account", otherAccount, "Bearer " + pc.token, 400},
      {"another host hash", otherHash, "Bearer " + pc.token, 400},
      {"unknown id", unknown, "Bearer " + pc.token, 404},
  };
  for (const auto& c : cases) {
    const std::string text = c.body.dump();
    // Called directly so the Authorization value is sent as written, letting the scheme itself
    // vary.
    auto r = api_->handle({"POST", "/api/saved", c.authorization, text, "application/json", peer_});
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 401) {
      // A 401 always names the Bearer scheme and carries no other header.
      EXPECT_EQ(r.headers, (decltype(r.headers){{"WWW-Authenticate", "Bearer"}})) << c.name;
    }
  }
  // None of the refused attempts changed the stored record, whose name is still empty.
  EXPECT_EQ(list(credential)[0]["name"], "");

  // A correct re-registration answers 200 with an empty object, unlike the 201 of a first one.
  auto r = post(withProof, pc.token);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{}");
  // Without a proof the stored one stays.
  EXPECT_EQ(post(registration(pc, alice), pc.token).status, 200);
  auto pcs = list(credential);
  ASSERT_EQ(pcs.size(), 1u);
  // The second re-registration had no proof, yet the name and computer id from the first remain.
  EXPECT_EQ(pcs[0]["name"], "Desk");
  EXPECT_EQ(pcs[0]["computer_id"], signer.computerID());

  ASSERT_EQ(call("DELETE", "/api/saved/" + pc.id, pc.token).status, 204);
  auto gone = post(withProof, pc.token);
  EXPECT_EQ(gone.status, 404);
  // After deletion the host learns the record is gone through the saved_pc_missing code.
  EXPECT_EQ(json::parse(gone.body)["code"], "saved_pc_missing");
}

// The mailbox holds at most one command. A new one replaces the waiting one, a take empties it,
// and a command expires commandLifetime after it was put.
TEST_F(SavedTest, OneSlotMailbox) {
  auto [alice, credential] = signIn("alice");
  const PC pc;
  ASSERT_EQ(post(registration(pc, alice)).status, 201);
  EXPECT_EQ(taken(pc), nullptr);

  // Two seconds pass between takes because a take sooner than that is refused with 429 (see
  // PollAndCommandRates).
  now_ += 2s;
  auto r = put(credential, pc.id, command("1"));
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(put(credential, pc.id, command("2")).status, 204);  // replaces the first
  EXPECT_EQ(taken(pc), command("2"));
  now_ += 2s;
  EXPECT_EQ(taken(pc), nullptr);

  // A command not taken within a minute is gone.
  EXPECT_EQ(put(credential, pc.id, command("3")).status, 204);
  // One millisecond short of commandLifetime the command is still there. Command 4 is then put and
  // checked at exactly commandLifetime later, by which point it is gone.
  now_ += SavedPCs::commandLifetime - 1ms;
  EXPECT_EQ(taken(pc), command("3"));
  EXPECT_EQ(put(credential, pc.id, command("4")).status, 204);
  now_ += SavedPCs::commandLifetime;
  EXPECT_EQ(taken(pc), nullptr);
  // Also when the sweep got there first.
  EXPECT_EQ(put(credential, pc.id, command("5")).status, 204);
  now_ += SavedPCs::commandLifetime;
  // The sweep drops the expired command first, and the take still sees nothing.
  ASSERT_TRUE(saved_->sweep(now_));
  EXPECT_EQ(taken(pc), nullptr);
}

// A take records online, busy and last_seen. The PC counts as online until onlineWindow has passed
// since that take, and last_seen keeps the take's time afterwards.
TEST_F(SavedTest, TakesTellOnlineBusyAndLastSeen) {
  auto [alice, credential] = signIn("alice");
  const PC pc;
  ASSERT_EQ(post(registration(pc, alice)).status, 201);
  ASSERT_EQ(take(pc, true).status, 200);
  const auto seen = toMs(now_);
  auto pcs = list(credential);
  EXPECT_EQ(pcs[0]["online"], true);
  EXPECT_EQ(pcs[0]["busy"], true);
  EXPECT_EQ(pcs[0]["last_seen"], seen);

  // At onlineWindow − 1 ms the PC is still online, and at exactly onlineWindow it is not.
  now_ += SavedPCs::onlineWindow - 1ms;
  EXPECT_EQ(list(credential)[0]["online"], true);
  now_ += 1ms;
  pcs = list(credential);
  EXPECT_EQ(pcs[0]["online"], false);
  EXPECT_EQ(pcs[0]["last_seen"], seen);

  ASSERT_EQ(take(pc, false).status, 200);
  EXPECT_EQ(list(credential)[0]["busy"], false);
}

// Another account sees an empty list and gets, for the record's id, exactly the status, body and
// headers an unknown id gets, even for a malformed body, so it cannot learn that the id exists.
TEST_F(SavedTest, AnotherAccountSeesNothing) {
  auto [alice, aliceCredential] = signIn("alice");
  auto [bob, bobCredential] = signIn("bob");
  const PC pc;
  ASSERT_EQ(post(registration(pc, alice)).status, 201);

  EXPECT_EQ(list(bobCredential), json::array());
  auto same = [](const Response& a, const Response& b) {
    return a.status == b.status && a.body == b.body && a.headers == b.headers;
  };
  // Bob's commands to Alice's PC are answered exactly like ones to no PC at all.
  auto unknown = put(bobCredential, unknownID, command("B"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(json::parse(unknown.body), (json{{"error", "Not found."}}));
  EXPECT_TRUE(same(put(bobCredential, pc.id, command("B")), unknown));
  EXPECT_TRUE(same(callJson("PUT", "/api/saved/" + pc.id + "/command", bobCredential, json::object()),
                   callJson("PUT", "/api/saved/" + unknownID + "/command", bobCredential, json::object())));
  // The other account's commands were not delivered, so the mailbox is still empty.
  EXPECT_EQ(taken(pc), nullptr);

  // An empty token, a random token and even the PC's host token are not account credentials, so
  // listing and sending commands both get 401.
  for (const std::string& bearer : {std::string(), newToken(), pc.token}) {
    for (auto r : {call("GET", "/api/saved", bearer), put(bearer, pc.id, command("X"))}) {
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.headers, (decltype(r.headers){{"WWW-Authenticate", "Bearer"}}));
    }
  }

  // Once the PC deleted the record, its own account learns so; Bob still learns nothing.
  ASSERT_EQ(call("DELETE", "/api/saved/" + pc.id, pc.token).status, 204);
  auto missing = put(aliceCredential, pc.id, command("A"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body)["code"], "saved_pc_missing");
  // After deletion the owning account is told saved_pc_missing, while the other account still gets
  // the unknown-id answer.
  EXPECT_TRUE(same(put(bobCredential, pc.id, command("B")), unknown));
  EXPECT_EQ(list(aliceCredential), json::array());
}

// Only the correct host token reveals that a record was deleted. Wrong or empty tokens get the
// same plain 404 as an unknown id, both before and after deletion.
TEST_F(SavedTest, ADeletedRecordIsToldOnlyToItsHost) {
  const std::string alice = signIn("alice").first;
  const PC pc;
  ASSERT_EQ(post(registration(pc, alice)).status, 201);
  EXPECT_EQ(call("DELETE", "/api/saved/" + pc.id, newToken()).status, 401);
  EXPECT_EQ(call("DELETE", "/api/saved/" + pc.id).status, 401);
  auto r = call("DELETE", "/api/saved/" + pc.id, pc.token);
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());

  // An unknown id gives 404 without a code, even with a token that is valid for another record.
  const auto unknown = takeWith(unknownID, pc.token);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_FALSE(json::parse(unknown.body).contains("code"));
  auto missing = take(pc);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body)["code"], "saved_pc_missing");
  for (auto other : {takeWith(pc.id, newToken()), takeWith(pc.id, "")}) {
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(other.body, unknown.body);
  }
  EXPECT_EQ(json::parse(call("DELETE", "/api/saved/" + pc.id, pc.token).body)["code"], "saved_pc_missing");
  // A wrong token on a deleted id now gets 404 rather than 401, the same answer as for an id that
  // does not exist.
  EXPECT_EQ(call("DELETE", "/api/saved/" + pc.id, newToken()).status, 404);
  // A deleted id is not given out again.
  EXPECT_EQ(post(registration(pc, alice)).status, 409);
}

// With room for two tombstones, the third deletion pushes out the oldest, whose id then looks
// unknown while the two newer ones still report saved_pc_missing.
TEST_F(SavedTest, OnlyTheNewestTombstonesAreKept) {
  rebuild({.tombstones = 2});
  const std::string alice = signIn("alice").first;
  const PC pcs[3];
  for (const auto& pc : pcs) {
    ASSERT_EQ(post(registration(pc, alice)).status, 201);
    ASSERT_EQ(call("DELETE", "/api/saved/" + pc.id, pc.token).status, 204);
  }
  EXPECT_FALSE(json::parse(take(pcs[0]).body).contains("code"));
  EXPECT_EQ(json::parse(take(pcs[1]).body)["code"], "saved_pc_missing");
  EXPECT_EQ(json::parse(take(pcs[2]).body)["code"], "saved_pc_missing");
}

// Polls are spaced two seconds apart per PC, and commands are limited per window. Retry-After
// gives the whole seconds to wait, rounded up.
TEST_F(SavedTest, PollAndCommandRates) {
  auto [alice, credential] = signIn("alice");
  const PC pc;
  ASSERT_EQ(post(registration(pc, alice)).status, 201);

  ASSERT_EQ(take(pc).status, 200);
  auto r = take(pc);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(retryAfter(r), "2");
  now_ += 1500ms;
  r = take(pc);
  EXPECT_EQ(r.status, 429);
  // After 1500 ms, 500 ms remain, which rounds up to "1".
  EXPECT_EQ(retryAfter(r), "1");
  now_ += 500ms;
  EXPECT_EQ(take(pc).status, 200);
  // A refused poll does not count as a poll.
  now_ += 2s;
  EXPECT_EQ(take(pc).status, 200);

  const TimePoint first = now_;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(put(credential, pc.id, command(std::to_string(i))).status, 204) << i;
    now_ += 1s;
  }
  // Ten commands were accepted one second apart. The eleventh, ten seconds after the first, must
  // wait 50 seconds, until first + commandWindow.
  r = put(credential, pc.id, command("X"));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(retryAfter(r), "50");
  EXPECT_TRUE(json::parse(r.body).contains("error"));
  now_ = first + SavedPCs::commandWindow;
  // At first + commandWindow one slot frees: Y is accepted, and Z at the same instant is not.
  EXPECT_EQ(put(credential, pc.id, command("Y")).status, 204);
  EXPECT_EQ(put(credential, pc.id, command("Z")).status, 429);
}

TEST_F(SavedTest, ServiceAndAccountLimits) {
  // The service holds at most three records, each account at most two, and the service takes three
  // polls per second in all.
  rebuild({.records = 3, .perAccount = 2, .takesPerSecond = 3});
  const std::string alice = signIn("alice").first;
  const std::string bob = signIn("bob").first;
  const PC a1, a2, a3, b1, b2;
  ASSERT_EQ(post(registration(a1, alice)).status, 201);
  ASSERT_EQ(post(registration(a2, alice)).status, 201);
  auto r = post(registration(a3, alice));
  // The per-account limit gives 409 with an instruction. The service-wide limit gives 503 with a
  // Retry-After of 600.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(json::parse(r.body)["error"],
            "This account has as many saved PCs as it may have. Forget one before saving another.");
  ASSERT_EQ(post(registration(b1, bob)).status, 201);
  r = post(registration(b2, bob));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(retryAfter(r), "600");

  ASSERT_EQ(call("DELETE", "/api/saved/" + a1.id, a1.token).status, 204);
  // A deletion frees a record slot, so the tombstone it leaves does not count toward the limit.
  EXPECT_EQ(post(registration(b2, bob)).status, 201);
  EXPECT_EQ(saved_->size(), 3u);

  // The poll budget is shed before anything is looked up.
  EXPECT_EQ(take(a2).status, 200);
  EXPECT_EQ(take(b1).status, 200);
  EXPECT_EQ(take(b2).status, 200);
  // The fourth take in the same second is refused with 503 even for an unknown id, showing the
  // budget is checked before any lookup.
  r = takeWith(unknownID, a1.token);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(retryAfter(r), "10");
  now_ += 2s;
  EXPECT_EQ(take(a2).status, 200);
}

// Registrations, deletions, commands and taken commands are written as they happen. A take's busy
// and last_seen reach the file only through a sweep. After a rebuild everything lists and behaves
// as before.
TEST_F(SavedTest, SurvivesARestart) {
  auto [alice, credential] = signIn("alice");
  const PC kept, waiting, gone, taken_;
  const TestSigner signer;
  json body = registration(kept, alice);
  body["computer"] = proofFrom(signer, alice, kept.id, "Kept");
  ASSERT_EQ(post(body).status, 201);
  for (const PC* pc : {&waiting, &gone, &taken_}) ASSERT_EQ(post(registration(*pc, alice)).status, 201);
  ASSERT_EQ(call("DELETE", "/api/saved/" + gone.id, gone.token).status, 204);
  ASSERT_EQ(put(credential, waiting.id, command("W")).status, 204);
  ASSERT_EQ(put(credential, taken_.id, command("T")).status, 204);
  now_ += 1s;
  ASSERT_EQ(take(kept, true).status, 200);  // only the sweep writes this
  ASSERT_TRUE(saved_->sweep(now_));
  ASSERT_EQ(taken(taken_), command("T"));  // written at once
  const json before = list(credential);

  // The store keeps one owner-only file, with no leftover temporary files, and the host token
  // never appears in it, only its hash.
  const auto file = savedDir() / "saved.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(savedDir()), std::filesystem::directory_iterator()), 1);
  EXPECT_EQ(slurp(file).find(kept.token), std::string::npos);

  rebuild({});
  EXPECT_EQ(list(credential), before);
  // The deleted record is absent, so three of the four remain, listed in registration order: kept,
  // waiting, taken_.
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(before[0]["busy"], true);
  EXPECT_EQ(before[2]["last_seen"], toMs(now_));
  // kept and taken_ were seen at now_ through the sweep and the take. waiting was never polled, so
  // its last_seen is 0.
  EXPECT_EQ(before[0]["last_seen"], toMs(now_));
  EXPECT_EQ(before[1]["last_seen"], 0);
  EXPECT_EQ(taken(waiting), command("W"));
  EXPECT_EQ(taken(taken_), nullptr);
  EXPECT_EQ(json::parse(take(gone).body)["code"], "saved_pc_missing");
  EXPECT_EQ(json::parse(put(credential, gone.id, command("G")).body)["code"], "saved_pc_missing");

  // A command keeps its time across a restart.
  ASSERT_EQ(put(credential, kept.id, command("K")).status, 204);
  rebuild({});
  now_ += SavedPCs::commandLifetime;
  EXPECT_EQ(taken(kept), nullptr);
}

// With the folder removed, every write fails with 500 and the in-memory state stays as it was,
// including the record whose deletion failed. Once the folder exists again the store works, and
// the failed command A was never stored.
TEST_F(SavedTest, AFailedWriteChangesNothing) {
  auto [alice, credential] = signIn("alice");
  const PC pc, late;
  ASSERT_EQ(post(registration(pc, alice)).status, 201);
  std::filesystem::remove_all(savedDir());

  EXPECT_EQ(post(registration(late, alice)).status, 500);
  EXPECT_EQ(put(credential, pc.id, command("A")).status, 500);
  EXPECT_EQ(call("DELETE", "/api/saved/" + pc.id, pc.token).status, 500);
  EXPECT_EQ(list(credential).size(), 1u);

  std::filesystem::create_directories(savedDir());
  EXPECT_EQ(taken(pc), nullptr);
  EXPECT_EQ(put(credential, pc.id, command("B")).status, 204);
  now_ += 2s;
  EXPECT_EQ(taken(pc), command("B"));
}

TEST_F(SavedTest, ADamagedFileIsRefusedAndLeftAlone) {
  // 64 lowercase hex characters, the shape of a sha256Hex value, used for both the account and the
  // host hash.
  const std::string account(64, 'a'), hash(64, 'b');
  auto record = [&](std::string id) {
    return json{{"id", id},          {"account", account}, {"host_hash", hash}, {"controller", ""},
                {"name", ""},        {"computer_id", ""},  {"created_at", 1},   {"last_seen", 0},
                {"busy", false}};
  };
  const std::string id = "AAAAAAAAAAAAAAAAAAAAAA";
  auto doc = [&](json records, json tombstones) {
    return json{{"version", 1}, {"records", std::move(records)}, {"tombstones", std::move(tombstones)}}.dump();
  };
  json badID = record("short");
  json noBusy = record(id);
  noBusy.erase("busy");
  json badCommand = record(id);
  badCommand["command"] = {{"iv", "AAAA"}};
  struct Case {
    const char* name;
    std::string text;
  };
  // Each case is a file the loader must refuse: invalid JSON, a wrong top-level shape or version,
  // missing fields, a malformed record, an id stored twice, or an id that is both a record and a
  // tombstone.
  const Case cases[] = {
      {"not JSON", "{\"version\":1,"},
      {"empty", ""},
      {"an array", "[]"},
      {"no version", json{{"records", json::array()}, {"tombstones", json::array()}}.dump()},
      {"another version", json{{"version", 2}, {"records", json::array()}, {"tombstones", json::array()}}.dump()},
      {"version a string", json{{"version", "1"}, {"records", json::array()}, {"tombstones", json::array()}}.dump()},
      {"no tombstones", json{{"version", 1}, {"records", json::array()}}.dump()},
      {"record id malformed", doc({badID}, json::array())},
      {"record without busy", doc({noBusy}, json::array())},
      {"command without data", doc({badCommand}, json::array())},
      {"the same id twice", doc({record(id), record(id)}, json::array())},
      {"a record also deleted",
       doc({record(id)}, {{{"id", id}, {"host_hash", hash}, {"account", account}, {"deleted_at", 2}}})},
      {"tombstone without hash", doc(json::array(), {{{"id", id}, {"account", account}, {"deleted_at", 2}}})},
  };
  const auto file = savedDir() / "saved.json";
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::trunc) << c.text;
    // A store built on the damaged file must refuse to load with a message naming the file, and
    // must leave the file's text unchanged.
    SavedPCs store(savedDir());
    auto r = store.load();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), file.string() +
                                    " is damaged, so the saved PCs cannot be read. Repair or remove it, then start "
                                    "the service again.")
        << c.name;
    EXPECT_EQ(slurp(file), c.text) << c.name;
  }
  // The shape the store writes loads.
  std::ofstream(file, std::ios::trunc) << doc({record(id)}, json::array());
  SavedPCs store(savedDir());
  EXPECT_TRUE(store.load());
  EXPECT_EQ(store.size(), 1u);
}

// Known paths with the wrong method get 405 and an Allow header listing the accepted methods,
// while unknown subpaths and an empty id get 404.
TEST_F(SavedTest, RoutesAndBodies) {
  auto [alice, credential] = signIn("alice");
  const PC pc;
  ASSERT_EQ(post(registration(pc, alice)).status, 201);
  const std::string base = "/api/saved/" + pc.id;
  struct Route {
    std::string method, target;
    int status;
    std::string allow;
  };
  const Route routes[] = {
      {"PUT", "/api/saved", 405, "GET, POST"},
      {"GET", base, 405, "DELETE"},
      {"GET", base + "/take", 405, "POST"},
      {"POST", base + "/command", 405, "PUT"},
      {"GET", base + "/other", 404, ""},
      {"POST", base + "/take/more", 404, ""},
      {"DELETE", "/api/saved/", 404, ""},
  };
  for (const auto& c : routes) {
    auto r = call(c.method, c.target, pc.token);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (!c.allow.empty()) {
      EXPECT_EQ(r.headers, (decltype(r.headers){{"Allow", c.allow}})) << c.method << " " << c.target;
    }
  }

  struct Body {
    const char* name;
    std::string body;
  };
  const Body takes[] = {{"not JSON", "{"}, {"busy missing", "{}"}, {"busy a string", R"({"busy":"yes"})"}};
  // Authentication and lookup come before the body check, so a bad body reaches 400 only with the
  // right token on an existing id.
  for (const auto& c : takes) {
    EXPECT_EQ(call("POST", base + "/take", pc.token, std::string_view(c.body)).status, 400) << c.name;
    // A stranger learns nothing from the body checks.
    EXPECT_EQ(call("POST", base + "/take", newToken(), std::string_view(c.body)).status, 401) << c.name;
    EXPECT_EQ(call("POST", "/api/saved/" + unknownID + "/take", pc.token, std::string_view(c.body)).status, 404)
        << c.name;
  }
  // An envelope needs data that is unpadded and at most 2048 characters. 2049 characters are
  // refused, while exactly 2048 are accepted below.
  const Body commands[] = {
      {"not JSON", "{"},
      {"envelope missing", "{}"},
      {"envelope null", R"({"envelope":null})"},
      {"data missing", R"({"envelope":{"iv":"AAAA"}})"},
      {"data padded", R"({"envelope":{"iv":"AAAA","data":"AA=="}})"},
      {"data too long", json{{"envelope", {{"iv", "AAAA"}, {"data", std::string(2049, 'A')}}}}.dump()},
  };
  for (const auto& c : commands) {
    EXPECT_EQ(call("PUT", base + "/command", credential, std::string_view(c.body)).status, 400) << c.name;
    // For an id the account cannot see, the answer is 404 whatever the body, so the body check
    // reveals nothing.
    EXPECT_EQ(call("PUT", "/api/saved/" + unknownID + "/command", credential, std::string_view(c.body)).status, 404)
        << c.name;
  }
  EXPECT_EQ(put(credential, pc.id, json{{"iv", "AAAA"}, {"data", std::string(2048, 'A')}}).status, 204);

  // Registration bodies.
  const Body registrations[] = {
      {"not JSON", "{"},
      {"id short", json{{"id", "AAAA"}, {"host_hash", sha256Hex("x")}, {"grant", grantFor(alice)}}.dump()},
      {"host hash upper case",
       json{{"id", unknownID}, {"host_hash", std::string(64, 'A')}, {"grant", grantFor(alice)}}.dump()},
      {"host hash missing", json{{"id", unknownID}, {"grant", grantFor(alice)}}.dump()},
  };
  // Malformed registrations are refused with 400 even without a bearer token.
  for (const auto& c : registrations)
    EXPECT_EQ(call("POST", "/api/saved", "", std::string_view(c.body)).status, 400) << c.name;
}

}  // namespace
}  // namespace quillmar::relay
