// Worldwide mode's rules: the lease the service lends, which remote
// addresses a worldwide session may use, and the revalidation that ends a
// session whose lease was withdrawn.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/relay.h"
#include "host/service.h"
#include "host/worldwide.h"
#include "support/active_session.h"
#include "support/eventually.h"
#include "support/fake_desktop.h"
#include "support/https_stub.h"

namespace quillmar::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;

const std::string account(64, 'a');
// A fixed time in milliseconds, passed explicitly to checkWorldwideLease, so the cases do not
// depend on the wall clock.
constexpr std::int64_t now = 1800000000000;

// The baseline lease that passes every rule: it belongs to account, has an empty saved id, expires
// 10 minutes after now and lists one server with a public address and a hostname.
json leaseJSON() {
  return {{"account", account},
          {"saved_id", ""},
          {"expires_at", now + 600000},
          {"ice_servers",
           {{{"urls", {"turn:198.51.100.7:3478?transport=udp", "turns:relay.example.net:443"}},
             {"username", "1800000600:acct"},
             {"credential", "c2VjcmV0"}}}}};
}

// True only for an error that carries a relayStatusError detail with code 403.
bool isForbidden(const base::Error& e) {
  const auto* status = e.detail<relayStatusError>();
  return status && status->code == 403;
}

// Each rule at its boundary; every refusal is a 403 so callers treat a bad
// lease like a withdrawn one.
TEST(WorldwideLease, RulesInOrderAtTheirBoundaries) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string savedID;
    bool accepted;
  } cases[] = {
      {"as lent", [](json&) {}, "", true},
      {"61 minutes ahead", [](json& l) { l["expires_at"] = now + 3660000; }, "", true},
      {"61 minutes and a millisecond ahead", [](json& l) { l["expires_at"] = now + 3660001; }, "", false},
      {"62 minutes ahead", [](json& l) { l["expires_at"] = now + 62 * 60000; }, "", false},
      {"expires now", [](json& l) { l["expires_at"] = now; }, "", false},
      {"expires a millisecond from now", [](json& l) { l["expires_at"] = now + 1; }, "", true},
      {"another account", [](json& l) { l["account"] = std::string(64, 'b'); }, "", false},
      {"a saved id for a QR-code room", [](json& l) { l["saved_id"] = "SavedRecordId000000000"; }, "", false},
      {"the room's saved id", [](json& l) { l["saved_id"] = "SavedRecordId000000000"; }, "SavedRecordId000000000",
       true},
      {"another saved id", [](json& l) { l["saved_id"] = "SavedRecordId000000001"; }, "SavedRecordId000000000",
       false},
      {"no servers", [](json& l) { l["ice_servers"] = json::array(); }, "", false},
      {"a server without urls", [](json& l) { l["ice_servers"] = {{{"username", "u"}}}; }, "", false},
      {"one url as text", [](json& l) { l["ice_servers"][0]["urls"] = "turn:198.51.100.7"; }, "", true},
      {"a TURN server on a private address",
       [](json& l) { l["ice_servers"][0]["urls"] = {"turn:192.168.1.10:3478"}; }, "", false},
      {"a TURN server on loopback", [](json& l) { l["ice_servers"][0]["urls"] = {"turns:127.0.0.1:443"}; }, "",
       false},
      {"a STUN server on a link-local address",
       [](json& l) { l["ice_servers"][0]["urls"] = {"stun:169.254.3.4"}; }, "", false},
      {"a TURN server on a private IPv6 address", [](json& l) { l["ice_servers"][0]["urls"] = {"turn:[fd00::5]:3478"}; },
       "", false},
      {"expiry as text", [](json& l) { l["expires_at"] = "soon"; }, "", false},
      {"no account", [](json& l) { l.erase("account"); }, "", false},
      {"a credential that is not text", [](json& l) { l["ice_servers"][0]["credential"] = 5; }, "", false},
  };
  // The cases show a lease is accepted only up to 61 minutes ahead (3,660,000 ms) and only after
  // now. Its saved id must equal the room's saved id, and both may be empty. Every server needs
  // urls, given as a list or as one text, and no server may be on a private, loopback or
  // link-local address.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json l = leaseJSON();
    c.change(l);
    base::Result<void> r;
    // A decoding failure is passed on unchanged, so the 403 check covers both decode and check
    // refusals.
    if (auto lease = decodeWorldwideLease(l)) {
      r = checkWorldwideLease(*lease, account, c.savedID, now);
    } else {
      r = base::fail(lease.error());
    }
    EXPECT_EQ(r.has_value(), c.accepted);
    if (!r) {
      EXPECT_TRUE(isForbidden(r.error()));
    }
  }
}

TEST(WorldwideLease, ServersReachTheTransportUnchanged) {
  auto lease = decodeWorldwideLease(leaseJSON());
  ASSERT_TRUE(lease);
  ASSERT_EQ(lease->Servers.size(), 1u);
  EXPECT_EQ(lease->Servers[0].urls,
            (std::vector<std::string>{"turn:198.51.100.7:3478?transport=udp", "turns:relay.example.net:443"}));
  EXPECT_EQ(lease->Servers[0].username, "1800000600:acct");
  EXPECT_EQ(lease->Servers[0].credential, "c2VjcmV0");
  EXPECT_EQ(lease->ExpiresAt, now + 600000);
}

TEST(WorldwidePeer, AddressTable) {
  const LAN home{.network = {192, 168, 1, 0}, .prefix = 24};
  struct Case {
    const char* address;
    bool withLAN;
    bool accepted;
  } cases[] = {
      {"192.168.1.40", true, true},      // the PC's own LAN
      {"192.168.2.40", true, false},     // another private network
      {"192.168.1.40", false, false},    // LAN unknown: no private address at all
      {"10.1.2.3", true, false},
      {"172.16.0.9", true, false},
      {"203.0.113.9", true, true},       // public
      {"203.0.113.9", false, true},
      {"::ffff:203.0.113.9", true, true},
      {"::ffff:192.168.1.40", true, true},
      {"2001:db8::1", true, false},      // IPv6
      {"169.254.7.7", true, false},
      {"127.0.0.1", true, false},
      {"0.0.0.0", true, false},
      {"224.0.0.251", true, false},
      {"239.255.255.250", true, false},
      {"255.255.255.255", true, false},
      {"100.64.0.1", true, true},        // carrier-grade NAT is not private here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto ip = base::parseIP(c.address);
    ASSERT_TRUE(ip);
    EXPECT_EQ(worldwidePeer(*ip, c.withLAN ? std::optional<LAN>(home) : std::nullopt), c.accepted);
  }
}

// ---- revalidation ---------------------------------------------------------------

base::Error networkFailure() { return base::Error("Cannot reach the connection service."); }
// Builds a relay status error whose detail carries the code, the form isForbidden looks for.
base::Error status(int code) {
  relayStatusError s;
  s.code = code;
  return base::Error("Connection service returned " + std::to_string(code) + ".", base::ErrorKind::relay_status)
      .withDetail(s);
}

class Revalidation : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every message the session sends is recorded under mu for the checks.
    testing::openSharingSession(std::make_shared<testing::FakeDesktop>(), svc, s, [this](const json& v) {
      std::lock_guard lock(mu);
      sent.push_back(v);
    });
  }
  void TearDown() override {
    // Cancelling the session makes watchLease return, so the join cannot wait forever; the service
    // closes after that.
    s->cancel();
    if (watcher.joinable()) watcher.join();
    svc->Close();
  }

  // Runs the watch over scripted answers; after the script every check
  // succeeds. Returns after `checks` checks or once the watch returned.
  void watch(std::vector<std::optional<base::Error>> script, std::size_t checks) {
    answers.assign(script.begin(), script.end());
    watcher = std::thread([this] {
      // Each check counts itself and takes the next scripted answer, where an empty answer is a
      // successful lease. Checks run 2 ms apart.
      watchLease(*svc, *s, [this]() -> base::Result<worldwideLease> {
        std::lock_guard lock(mu);
        ++calls;
        if (answers.empty()) return worldwideLease{};
        auto a = answers.front();
        answers.pop_front();
        if (a) return base::fail(*a);
        return worldwideLease{};
      }, 2ms);
      // Set only after watchLease has returned, which is how the tests see that the watch ended.
      returned = true;
    });
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return returned || calls >= checks;
    }));
  }
  std::size_t callCount() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::shared_ptr<Service> svc;
  std::shared_ptr<session> s;
  std::thread watcher;
  std::atomic<bool> returned{false};
  std::mutex mu;
  std::deque<std::optional<base::Error>> answers;
  std::size_t calls = 0;
  std::vector<json> sent;
};

const json ended = {{"type", "session_ended"}, {"reason", "Worldwide access ended or could not be revalidated."}};

// The cases show that a single failure between successes is survived, two failures in a row end
// the session at the second, and a 403 ends it at once, even right after a failure. Ending cancels
// the session context and sends exactly one session_ended message.
TEST_F(Revalidation, WhatEndsTheSession) {
  struct Case {
    const char* name;
    std::vector<std::optional<base::Error>> script;
    std::optional<std::size_t> endsAtCheck;  // none: still going after the script and more
  } cases[] = {
      {"every check succeeds", {std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
      {"single failures between successes", {networkFailure(), std::nullopt, status(503), std::nullopt}, std::nullopt},
      {"two failures in a row", {std::nullopt, networkFailure(), status(503)}, 3},
      {"a refusal at once", {std::nullopt, status(403)}, 2},
      {"a refusal after a failure", {status(502), status(403)}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh service and session, so SetUp and TearDown are called by hand around
    // it.
    SetUp();
    // Waiting for three checks past the script shows that a session still going keeps going once
    // every check succeeds.
    watch(c.script, c.script.size() + 3);
    if (c.endsAtCheck) {
      ASSERT_TRUE(eventually([&] { return returned.load(); }));
      EXPECT_EQ(callCount(), *c.endsAtCheck);
      EXPECT_TRUE(s->ctx->done());
      std::lock_guard lock(mu);
      EXPECT_EQ(sent, std::vector<json>{ended});
    } else {
      EXPECT_FALSE(s->ctx->done());
      std::lock_guard lock(mu);
      EXPECT_TRUE(sent.empty());
    }
    TearDown();
    // Shared state is reset so the next case starts counting and recording from zero.
    returned = false;
    calls = 0;
    sent.clear();
  }
}

TEST_F(Revalidation, ReturnsWhenTheSessionEnds) {
  watch({}, 2);
  // The session is cancelled from outside, which the watch must notice and then return.
  s->cancel();
  ASSERT_TRUE(eventually([&] { return returned.load(); }));
  std::lock_guard lock(mu);
  EXPECT_TRUE(sent.empty()) << "the session ended by itself: nothing to tell";
}

// ---- the call itself ------------------------------------------------------------

TEST(WorldwideAuthorization, AsksForTheRoomsLeaseAsItsHost) {
  testing::HttpsStub stub("worldwide-stub");
  ASSERT_FALSE(stub.url().empty());
  setRelayOptions({.extraCAFile = stub.caFile()});
  easyPair room;
  room.id = "RoomId0000000000000000";
  room.hostToken = std::string(43, 'h');
  room.origin = stub.url();

  // A POST to /script sets the status and body the stub returns to the next request. This body
  // holds only the account, so the lease cannot be decoded.
  auto echoed = relayRequest(base::background(), room.origin, "POST", "/script", "",
                             json{{"code", 200}, {"body", json{{"account", account}}.dump()}}, false);
  ASSERT_TRUE(echoed);
  auto malformed = worldwideAuthorization(room, base::background(), account);
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(isForbidden(malformed.error())) << "an unreadable lease is a refusal";

  // Next the stub answers 403, which must come back as a refusal.
  auto refused = relayRequest(base::background(), room.origin, "POST", "/script", "", json{{"code", 403}}, false);
  ASSERT_TRUE(refused);
  auto r = worldwideAuthorization(room, base::background(), account);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isForbidden(r.error()));

  // A 503 must come back as an error that is not a 403, so a service outage is not treated as a
  // withdrawn lease.
  auto unavailable =
      relayRequest(base::background(), room.origin, "POST", "/script", "", json{{"code", 503}}, false);
  ASSERT_TRUE(unavailable);
  auto r2 = worldwideAuthorization(room, base::background(), account);
  ASSERT_FALSE(r2);
  EXPECT_FALSE(isForbidden(r2.error())) << "a failure of the service is not a refusal";
  // Clears the stub's CA file so later tests use the default relay options.
  setRelayOptions({});
}

}  // namespace
}  // namespace quillmar::host
