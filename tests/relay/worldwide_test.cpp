// Worldwide leases at the service: a signed-in account borrows the TURN
// servers for its worldwide room, the room's host reads the lease with its
// own token, and a released or expired lease is refused from then on.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "api_calls.h"
#include "base/base64url.h"
#include "base/random.h"
#include "relay/api.h"
#include "relay/crypto.h"
#include "relay/saved.h"
#include "relay/worldwide.h"
#include "support/temp_dir.h"

namespace quillmar::relay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The lease is expected to carry both URLs in its single ice_servers entry, in this order.
const std::vector<std::string> turnURLs = {"turn:198.51.100.7:3478?transport=udp", "turns:relay.example.net:443"};

// Each Room gets a random 16-byte base64url id plus fresh host and viewer tokens. The service only
// ever receives their SHA-256 hex hashes, through open().
struct Room {
  std::string id = base::base64urlEncode(base::randomBytes(16));
  std::string host = newToken();
  std::string viewer = newToken();
};

class WorldwideTest : public ApiCalls {
 protected:
  // The saved directory has to exist before SavedPCs loads from it. The "north-wind" secret passed
  // here must match the one the tests give turnPassword.
  WorldwideTest() {
    std::filesystem::create_directories(dir_.path() / "saved");
    saved_ = std::make_unique<SavedPCs>(dir_.path() / "saved");
    EXPECT_TRUE(saved_->load());
    build(TurnSettings{turnURLs, "north-wind"});
  }
  // api_ is reset before leases_ is replaced because the Api keeps the raw pointer leases_.get().
  // This order keeps the old Api from outliving its Leases. Passing empty TurnSettings makes
  // lending answer 503.
  void build(TurnSettings turn) {
    api_.reset();
    leases_ = std::make_unique<Leases>(std::move(turn));
    api_ = std::make_unique<Api>(rooms_, accounts_, key_, nullptr, [this] { return now_; }, saved_.get(),
                                 leases_.get());
  }

  // Registers a pairing under the room's id. The worldwide flag is what lets a room be lent; a
  // false flag gives 403 in LoansRefused.
  Room open(bool worldwide = true) {
    Room r;
    auto resp = callJson("POST", "/api/pairings", "",
                         json{{"id", r.id}, {"host_hash", sha256Hex(r.host)}, {"viewer_hash", sha256Hex(r.viewer)},
                              {"worldwide", worldwide}});
    EXPECT_EQ(resp.status, 201) << resp.body;
    return r;
  }
  // Issues a sign-in code at the fixed clock and redeems it. The account id is stored in account_
  // under the name so the host's read can be compared against it. The credential is returned for
  // lend calls.
  std::string signIn(const std::string& name) {
    auto issued = accounts_.add(name, now_);
    EXPECT_TRUE(issued);
    auto in = accounts_.signIn(issued->code, now_);
    EXPECT_TRUE(in && *in);
    account_[name] = (*in)->account;
    return (*in)->credential;
  }
  Response lend(const Room& room, std::string_view credential, const json& body = json::object()) {
    return callJson("POST", "/api/worldwide/" + room.id, credential, body);
  }
  // An empty token means the room's own host token, so this helper never sends an empty token.
  Response hostRead(const Room& room, std::string_view token = "") {
    return call("GET", "/api/worldwide/" + room.id, token.empty() ? room.host : token);
  }

  quillmar::testing::TempDir dir_;
  // The Api reads this clock through its lambda, so expiries are exact. For example, now_ + 60min
  // is 1'750'003'600'000 ms.
  TimePoint now_ = TimePoint(std::chrono::milliseconds(1'750'000'000'000));
  GrantKey key_ = *GrantKey::generate();
  Rooms rooms_;
  Accounts accounts_{dir_.path()};
  std::unique_ptr<SavedPCs> saved_;
  std::unique_ptr<Leases> leases_;
  std::map<std::string, std::string> account_;
};

// Pins turnPassword to a fixed secret, username and expected string. The username has the same
// "expiry seconds:room id" shape as a lease.
TEST(TurnPassword, MatchesTheSharedSecretScheme) {
  EXPECT_EQ(turnPassword("north-wind", "1750003600:RoomIdRoomIdRoomIdRoom"), "AoLlNeQq8ezyIqoh7R0S69synAX=");
}

TEST_F(WorldwideTest, TheAccountBorrowsAndTheHostReadsTheSameLease) {
  const auto alice = signIn("alice");
  const Room room = open();
  auto lent = lend(room, alice);
  ASSERT_EQ(lent.status, 200) << lent.body;
  const json loan = json::parse(lent.body);
  const std::int64_t expires = toMs(now_ + 60min);
  EXPECT_EQ(loan["expires_at"], expires);
  ASSERT_EQ(loan["ice_servers"].size(), 1u);
  const json server = loan["ice_servers"][0];
  EXPECT_EQ(server["urls"], turnURLs);
  const std::string username = server["username"];
  // The expiry in ms is divided by 1000. For 1'750'003'600'000 this gives "1750003600:" followed
  // by the room id.
  EXPECT_EQ(username, std::to_string(expires / 1000) + ":" + room.id) << "the TURN server checks the expiry in it";
  EXPECT_EQ(server["credential"], turnPassword("north-wind", username));

  auto read = hostRead(room);
  ASSERT_EQ(read.status, 200) << read.body;
  // No saved PC was named, so saved_id comes back empty. The host sees the same expiry and servers
  // that the account was given.
  EXPECT_EQ(json::parse(read.body),
            (json{{"account", account_["alice"]}, {"saved_id", ""}, {"expires_at", expires},
                  {"ice_servers", loan["ice_servers"]}}));

  // The host deletes its room once the session runs; the lease outlives it.
  ASSERT_EQ(call("DELETE", "/api/pairings/" + room.id, room.host).status, 204);
  EXPECT_EQ(hostRead(room).status, 200);
}

TEST_F(WorldwideTest, LoansRefused) {
  const auto alice = signIn("alice");
  const auto bob = signIn("bob");
  const Room taken = open();
  // Alice holds this room's loan, which is why bob gets 409 for it below. Other cases call open()
  // inside their lambdas so each asks about a fresh room. Room{} is never opened, so its id is
  // unknown.
  ASSERT_EQ(lend(taken, alice).status, 200);
  struct Case {
    const char* name;
    std::function<Response()> ask;
    int status;
  } cases[] = {
      {"without a credential", [&] { return lend(open(), ""); }, 401},
      {"with a made-up credential", [&] { return lend(open(), newToken()); }, 401},
      {"for a same-network room", [&] { return lend(open(false), alice); }, 403},
      {"for an unknown room", [&] { return lend(Room{}, alice); }, 404},
      {"for a room another account borrowed", [&] { return lend(taken, bob); }, 409},
      {"naming a saved PC of no one", [&] { return lend(open(), alice, {{"saved_id", "SSSSSSSSSSSSSSSSSSSSSS"}}); },
       404},
      {"naming a malformed saved PC", [&] { return lend(open(), alice, {{"saved_id", "short"}}); }, 400},
  };
  // A 22-character saved id that no one registered gives 404, while "short" is rejected as
  // malformed with 400.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ask().status, c.status);
  }
  EXPECT_EQ(lend(taken, alice).status, 200) << "the same account renews its loan";

  // The rebuild has no TURN settings and a new Leases, so any loan is refused with 503 and this
  // exact error text.
  build({});
  auto off = lend(open(), alice);
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(json::parse(off.body)["error"], "Worldwide access is not set up on this connection service.");
}

TEST_F(WorldwideTest, AReleasedOrExpiredLeaseIsRefusedToTheHost) {
  const auto alice = signIn("alice");
  struct Case {
    const char* name;
    std::function<void(const Room&)> end;
  } cases[] = {
      {"withdrawn by the account", [&](const Room& r) {
         EXPECT_EQ(call("DELETE", "/api/worldwide/" + r.id, alice).status, 204);
       }},
      {"given back by the host", [&](const Room& r) {
         EXPECT_EQ(call("DELETE", "/api/worldwide/" + r.id, r.host).status, 204);
       }},
      {"expired", [&](const Room&) { now_ += 60min; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Room room = open();
    ASSERT_EQ(lend(room, alice).status, 200);
    // A token that is not the room's host token gets 401 even while the lease is live.
    EXPECT_EQ(hostRead(room, newToken()).status, 401) << "only the room's host reads it";
    c.end(room);
    // An ended lease gives 403 rather than 404, so the service tells an ended lease apart from one
    // that never existed.
    EXPECT_EQ(hostRead(room).status, 403);
    // The clock is reset so the next case's loan starts from the same time, after the expired case
    // moved it forward.
    now_ = TimePoint(std::chrono::milliseconds(1'750'000'000'000));
  }
  // A withdrawn loan is not lent again for that room.
  const Room room = open();
  ASSERT_EQ(lend(room, alice).status, 200);
  ASSERT_EQ(call("DELETE", "/api/worldwide/" + room.id, alice).status, 204);
  EXPECT_EQ(lend(room, alice).status, 403);
  // Another account cannot withdraw it, nor learn it exists.
  const Room other = open();
  ASSERT_EQ(lend(other, alice).status, 200);
  // A stranger's withdrawal gets 404, as for an unknown room, and the next line shows the lease is
  // untouched.
  EXPECT_EQ(call("DELETE", "/api/worldwide/" + other.id, signIn("mallory")).status, 404);
  EXPECT_EQ(hostRead(other).status, 200);
}

TEST_F(WorldwideTest, ALoanForASavedPCOfTheAccountNamesIt) {
  const auto alice = signIn("alice");
  const std::string pc = base::base64urlEncode(base::randomBytes(16));
  // A grant is signed with the service's own key_ for alice's account, which lets the saved PC
  // below register as hers.
  auto g = signGrant(key_, account_["alice"], "RRRRRRRRRRRRRRRRRRRRRR", toMs(now_ + grantLifetime));
  ASSERT_TRUE(g);
  auto registered = callJson("POST", "/api/saved", "",
                             json{{"id", pc}, {"host_hash", sha256Hex(newToken())},
                                  {"grant", {{"payload", g->payload}, {"signature", g->signature}}}});
  ASSERT_EQ(registered.status, 201) << registered.body;

  const Room room = open();
  ASSERT_EQ(lend(room, alice, {{"saved_id", pc}}).status, 200);
  EXPECT_EQ(json::parse(hostRead(room).body)["saved_id"], pc);
  // A PC registered to another account is answered like a missing one, with 404.
  EXPECT_EQ(lend(open(), signIn("bob"), {{"saved_id", pc}}).status, 404) << "alice's PC is not bob's to name";
}

TEST_F(WorldwideTest, NoLeaseForTheHostWithoutALoan) {
  const Room room = open();
  EXPECT_EQ(hostRead(room).status, 404);
  // No handler exists for PUT on this path, so the service answers 405.
  EXPECT_EQ(call("PUT", "/api/worldwide/" + room.id, room.host).status, 405);
}

}  // namespace
}  // namespace quillmar::relay
