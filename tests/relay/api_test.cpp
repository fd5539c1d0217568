#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/base64url.h"
#include "base/random.h"
#include "relay/api.h"
#include "api_calls.h"
#include "relay/crypto.h"
#include "support/temp_dir.h"
#include "verify.h"

namespace quillmar::relay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct RoomKeys {
  std::string id;
  std::string host;    // bearer token of the host
  std::string viewer;  // bearer token of the controller
};

json registration(const RoomKeys& k, bool worldwide = false) {
  return {{"id", k.id}, {"host_hash", sha256Hex(k.host)}, {"viewer_hash", sha256Hex(k.viewer)}, {"worldwide", worldwide}};
}

json envelope(std::string_view tag = "A") {
  return {{"iv", "AAAAAAAAAAAAAAAA"}, {"data", "c2VhbGVk" + std::string(tag)}};
}

// The whole service without sockets, on a clock the test moves.
class ApiTest : public ApiCalls {
 protected:
  ApiTest() { rebuild(Rooms::defaultLimit); }

  void rebuild(std::size_t limit) {
    api_.reset();
    rooms_ = std::make_unique<Rooms>(limit);
    accounts_ = std::make_unique<Accounts>(dir_.path());
    api_ = std::make_unique<Api>(*rooms_, *accounts_, key_, web_ ? &*web_ : nullptr, [this] { return now_; });
  }


  RoomKeys openRoom(bool worldwide = false) {
    RoomKeys k{base::base64urlEncode(base::randomBytes(16)), newToken(), newToken()};
    auto r = call("POST", "/api/pairings", "", registration(k, worldwide).dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return k;
  }
  static std::string path(const RoomKeys& k, std::string_view suffix = "") {
    return "/api/pairings/" + k.id + std::string(suffix);
  }

  // Signs an account in through the API and returns {account, credential}.
  std::pair<std::string, std::string> signedInAccount(const std::string& name) {
    auto issued = accounts_->add(name, now_);
    EXPECT_TRUE(issued) << issued.error().text();
    auto r = call("POST", "/api/accounts/signin", "", json{{"code", issued->code}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::parse(r.body);
    return {v["account"].get<std::string>(), v["credential"].get<std::string>()};
  }

  quillmar::testing::TempDir dir_;
  TimePoint now_ = TimePoint(std::chrono::milliseconds(1'750'000'000'000));
  GrantKey key_ = *GrantKey::generate();
  std::optional<WebRoot> web_;
  std::unique_ptr<Rooms> rooms_;
  std::unique_ptr<Accounts> accounts_;
};

TEST_F(ApiTest, RegistrationRules) {
  const RoomKeys k{"AAAAAAAAAAAAAAAAAAAAAA", newToken(), newToken()};
  const json good = registration(k);
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
  };
  const Case bad[] = {
      {"id missing", [](json& j) { j.erase("id"); }},
      {"id of 21 characters", [](json& j) { j["id"] = "AAAAAAAAAAAAAAAAAAAAA"; }},
      {"id outside base64url", [](json& j) { j["id"] = "AAAAAAAAAAAAAAAAAAAA+A"; }},
      {"id not a string", [](json& j) { j["id"] = 7; }},
      {"host hash upper case", [&](json& j) { j["host_hash"] = std::string(64, 'A'); }},
      {"host hash too short", [&](json& j) { j["host_hash"] = std::string(63, 'a'); }},
      {"viewer hash missing", [](json& j) { j.erase("viewer_hash"); }},
      {"viewer hash not hex", [](json& j) { j["viewer_hash"] = std::string(64, 'g'); }},
      {"worldwide missing", [](json& j) { j.erase("worldwide"); }},
      {"worldwide a string", [](json& j) { j["worldwide"] = "false"; }},
      {"both hashes equal", [](json& j) { j["viewer_hash"] = j["host_hash"]; }},
      {"not an object", [](json& j) { j = json::array({j}); }},
  };
  for (const auto& c : bad) {
    json body = good;
    c.edit(body);
    auto r = call("POST", "/api/pairings", "", body.dump());
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.contentType, "application/json") << c.name;
    EXPECT_TRUE(json::parse(r.body).contains("error")) << c.name;
  }
  EXPECT_EQ(call("POST", "/api/pairings", "", std::string_view("{\"id\":")).status, 400);
  EXPECT_EQ(rooms_->size(), 0u);

  EXPECT_EQ(call("POST", "/api/pairings", "", good.dump()).status, 201);
  // The id is taken, whatever the hashes.
  EXPECT_EQ(call("POST", "/api/pairings", "", registration({k.id, newToken(), newToken()}).dump()).status, 409);
  // Unknown keys are tolerated.
  json extra = registration({"BBBBBBBBBBBBBBBBBBBBBB", newToken(), newToken()}, true);
  extra["later"] = 1;
  EXPECT_EQ(call("POST", "/api/pairings", "", extra.dump()).status, 201);
}

TEST_F(ApiTest, OnlyTheRightTokenOpensEachSide) {
  const RoomKeys a = openRoom(), b = openRoom();
  ASSERT_EQ(callJson("PUT", path(a, "/offer"), a.viewer, envelope()).status, 204);
  ASSERT_EQ(callJson("PUT", path(b, "/offer"), b.viewer, envelope("B")).status, 204);

  struct Case {
    const char* method;
    const char* suffix;
    std::string bearer;
    int status;
  };
  const Case cases[] = {
      {"GET", "/offer", a.host, 200},
      {"GET", "/offer", a.viewer, 401},
      {"GET", "/offer", b.host, 401},
      {"GET", "/offer", "", 401},
      {"GET", "/offer", sha256Hex(a.host), 401},  // the stored hash is not the token
      {"GET", "/answer", a.viewer, 200},
      {"GET", "/answer", a.host, 401},
      {"GET", "/answer", b.viewer, 401},
      {"PUT", "/answer", a.viewer, 401},
      {"PUT", "/answer", b.host, 401},
      {"PUT", "/offer", a.host, 401},
      {"PUT", "/offer", b.viewer, 401},
      {"DELETE", "", a.viewer, 401},
      {"DELETE", "", b.host, 401},
      {"DELETE", "", "", 401},
  };
  for (const auto& c : cases) {
    auto r = callJson(c.method, path(a, c.suffix), c.bearer, envelope("X"));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.suffix << " with " << c.bearer;
    if (c.status == 401) {
      ASSERT_EQ(r.headers.size(), 1u);
      EXPECT_EQ(r.headers[0].first, "WWW-Authenticate");
    }
  }
  // Nothing above changed room A's offer into B's or answered it.
  EXPECT_EQ(json::parse(call("GET", path(a, "/offer"), a.host).body)["envelope"], envelope());
  EXPECT_EQ(json::parse(call("GET", path(a, "/answer"), a.viewer).body)["envelope"], nullptr);

  // Any spelling of the scheme works; another scheme does not.
  EXPECT_EQ(api_->handle({"GET", path(a, "/offer"), "bearer " + a.host, "", {}, {}}).status, 200);
  EXPECT_EQ(api_->handle({"GET", path(a, "/offer"), "Basic " + a.host, "", {}, {}}).status, 401);
}

TEST_F(ApiTest, FullRoomFlow) {
  const RoomKeys k = openRoom();
  EXPECT_EQ(call("GET", path(k, "/offer"), k.host).body, R"({"envelope":null})");
  EXPECT_EQ(call("GET", path(k, "/answer"), k.viewer).body, R"({"envelope":null})");

  EXPECT_EQ(callJson("PUT", path(k, "/offer"), k.viewer, envelope("1")).status, 204);
  EXPECT_EQ(callJson("PUT", path(k, "/offer"), k.viewer, envelope("2")).status, 409);
  auto offer = call("GET", path(k, "/offer"), k.host);
  EXPECT_EQ(offer.status, 200);
  EXPECT_EQ(json::parse(offer.body)["envelope"], envelope("1"));

  EXPECT_EQ(callJson("PUT", path(k, "/answer"), k.host, envelope("3")).status, 204);
  EXPECT_EQ(callJson("PUT", path(k, "/answer"), k.host, envelope("4")).status, 409);
  EXPECT_EQ(json::parse(call("GET", path(k, "/answer"), k.viewer).body)["envelope"], envelope("3"));

  EXPECT_EQ(call("DELETE", path(k), k.host).status, 204);
  EXPECT_EQ(call("GET", path(k, "/offer"), k.host).status, 404);
  EXPECT_EQ(callJson("PUT", path(k, "/offer"), k.viewer, envelope()).status, 404);
  EXPECT_EQ(call("DELETE", path(k), k.host).status, 404);
  // The host deletes right after a refusal; its controller can still read it for a while.
  now_ += Rooms::answerGrace - 1ms;
  EXPECT_EQ(json::parse(call("GET", path(k, "/answer"), k.viewer).body)["envelope"], envelope("3"));
  EXPECT_EQ(call("GET", path(k, "/answer"), k.host).status, 401);
  now_ += 1ms;
  EXPECT_EQ(call("GET", path(k, "/answer"), k.viewer).status, 404);
  rooms_->sweep(now_);
  EXPECT_EQ(rooms_->size(), 0u);
}

TEST_F(ApiTest, DeletingBeforeAnAnswerFreesTheRoomAtOnce) {
  const RoomKeys k = openRoom();
  EXPECT_EQ(call("DELETE", path(k), k.host).status, 204);
  EXPECT_EQ(rooms_->size(), 0u);
  EXPECT_EQ(call("GET", path(k, "/answer"), k.viewer).status, 404);
}

TEST_F(ApiTest, EnvelopeShapes) {
  const RoomKeys k = openRoom();
  struct Case {
    const char* name;
    std::string body;
  };
  const Case bad[] = {
      {"not JSON", "{\"iv\":"},
      {"not an object", "[]"},
      {"iv missing", json{{"data", "AAAA"}}.dump()},
      {"data missing", json{{"iv", "AAAA"}}.dump()},
      {"iv a number", json{{"iv", 5}, {"data", "AAAA"}}.dump()},
      {"iv empty", json{{"iv", ""}, {"data", "AAAA"}}.dump()},
      {"data padded", json{{"iv", "AAAA"}, {"data", "AAA="}}.dump()},
      {"data with a space", json{{"iv", "AAAA"}, {"data", "AA AA"}}.dump()},
      {"iv too long", json{{"iv", std::string(65, 'A')}, {"data", "AAAA"}}.dump()},
      {"data too long", json{{"iv", "AAAA"}, {"data", std::string(60001, 'A')}}.dump()},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(call("PUT", path(k, "/offer"), k.viewer, std::string_view(c.body)).status, 400) << c.name;
    EXPECT_EQ(call("PUT", path(k, "/answer"), k.host, std::string_view(c.body)).status, 400) << c.name;
    // Strangers and unknown rooms learn nothing from the body checks.
    EXPECT_EQ(call("PUT", path(k, "/offer"), k.host, std::string_view(c.body)).status, 401) << c.name;
    EXPECT_EQ(call("PUT", "/api/pairings/CCCCCCCCCCCCCCCCCCCCCC/offer", k.viewer, std::string_view(c.body)).status, 404)
        << c.name;
  }
  // The largest sealed message fits, and only iv and data are kept.
  json biggest{{"iv", "AAAAAAAAAAAAAAAA"}, {"data", std::string(60000, 'A')}, {"extra", true}};
  EXPECT_EQ(callJson("PUT", path(k, "/offer"), k.viewer, biggest).status, 204);
  biggest.erase("extra");
  EXPECT_EQ(json::parse(call("GET", path(k, "/offer"), k.host).body)["envelope"], biggest);
}

TEST_F(ApiTest, BodySizeLimit) {
  const RoomKeys k = openRoom();
  std::string body = json{{"iv", "AAAA"}, {"data", "AAAA"}}.dump();
  body.append(Api::bodyLimit - body.size(), ' ');  // JSON allows trailing white space
  EXPECT_EQ(call("PUT", path(k, "/offer"), k.viewer, std::string_view(body)).status, 204);
  body += ' ';
  auto r = call("PUT", path(k, "/answer"), k.host, std::string_view(body));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(json::parse(r.body)["error"], "The request body is too large.");
}

TEST_F(ApiTest, RoutesAndMethods) {
  const RoomKeys k = openRoom();
  struct Case {
    std::string method, target;
    int status;
    std::string allow;
  };
  const Case cases[] = {
      {"GET", "/api/pairings", 405, "POST"},
      {"PUT", path(k), 405, "DELETE"},
      {"POST", path(k, "/offer"), 405, "GET, PUT"},
      {"DELETE", path(k, "/answer"), 405, "GET, PUT"},
      {"GET", "/api/grants", 405, "POST"},
      {"GET", "/api/accounts/signin", 405, "POST"},
      {"GET", "/api", 404, ""},
      {"GET", "/api/", 404, ""},
      {"GET", "/api/rooms", 404, ""},
      {"GET", path(k, "/offer/more"), 404, ""},
      {"GET", path(k, "/other"), 404, ""},
      {"GET", "/api/pairings//offer", 404, ""},
      {"GET", path(k, "/offer/"), 404, ""},
      {"POST", "/api/accounts", 404, ""},
      {"GET", "/api/pairings/CCCCCCCCCCCCCCCCCCCCCC/offer", 404, ""},
      {"GET", "/api/pairings/not-an-id/offer", 404, ""},
      {"DELETE", "/api/pairings/CCCCCCCCCCCCCCCCCCCCCC", 404, ""},
      {"POST", "/app", 405, "GET, HEAD"},
      {"GET", "/app", 404, ""},  // no web folder given
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, k.host);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.contentType, "application/json") << c.method << " " << c.target;
    if (!c.allow.empty()) {
      ASSERT_EQ(r.headers.size(), 1u);
      EXPECT_EQ(r.headers[0].first, "Allow");
      EXPECT_EQ(r.headers[0].second, c.allow);
    }
  }
  // A query string does not change the route.
  EXPECT_EQ(call("GET", path(k, "/offer?x=1"), k.host).status, 200);
}

TEST_F(ApiTest, RoomsExpireAfterFiveMinutes) {
  const RoomKeys k = openRoom();
  ASSERT_EQ(callJson("PUT", path(k, "/offer"), k.viewer, envelope()).status, 204);
  now_ += Rooms::lifetime - 1ms;
  EXPECT_EQ(call("GET", path(k, "/offer"), k.host).status, 200);
  now_ += 1ms;
  EXPECT_EQ(call("GET", path(k, "/offer"), k.host).status, 404);
  EXPECT_EQ(call("GET", path(k, "/answer"), k.viewer).status, 404);
  EXPECT_EQ(callJson("PUT", path(k, "/answer"), k.host, envelope()).status, 404);
  EXPECT_EQ(call("DELETE", path(k), k.host).status, 404);
  EXPECT_EQ(rooms_->size(), 1u);
  EXPECT_EQ(rooms_->sweep(now_), 1u);
  EXPECT_EQ(rooms_->size(), 0u);
  // An expired id may be registered again, as a new room.
  EXPECT_EQ(call("POST", "/api/pairings", "", registration(k).dump()).status, 201);
  EXPECT_EQ(call("GET", path(k, "/offer"), k.host).body, R"({"envelope":null})");
}

TEST_F(ApiTest, RoomLimit) {
  rebuild(3);
  const RoomKeys first = openRoom();
  now_ += 100s;
  openRoom();
  openRoom();
  auto r = call("POST", "/api/pairings", "", registration({"DDDDDDDDDDDDDDDDDDDDDD", newToken(), newToken()}).dump());
  EXPECT_EQ(r.status, 503);
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].first, "Retry-After");
  EXPECT_EQ(r.headers[0].second, "200");  // when the first room ends

  // A deleted room frees its slot at once; an expired one when its time is up.
  ASSERT_EQ(call("DELETE", path(first), first.host).status, 204);
  EXPECT_EQ(call("POST", "/api/pairings", "", registration({"DDDDDDDDDDDDDDDDDDDDDD", newToken(), newToken()}).dump())
                .status,
            201);
  EXPECT_EQ(call("POST", "/api/pairings", "", registration({"EEEEEEEEEEEEEEEEEEEEEE", newToken(), newToken()}).dump())
                .status,
            503);
  now_ += Rooms::lifetime;  // the three rooms made at +100 s end
  EXPECT_EQ(call("POST", "/api/pairings", "", registration({"EEEEEEEEEEEEEEEEEEEEEE", newToken(), newToken()}).dump())
                .status,
            201);
}

TEST_F(ApiTest, BodiesMustBeSentAsJson) {
  const RoomKeys k = openRoom();
  const std::string reg = registration({"FFFFFFFFFFFFFFFFFFFFFF", newToken(), newToken()}).dump();
  const std::string env = envelope().dump();
  const std::string signin = json{{"code", newToken()}}.dump();
  struct Case {
    std::string method, target, contentType, body;
    int status;
  };
  // What a page on another site may send without asking the service first:
  // forms and plain text, or no type at all.
  const Case cases[] = {
      {"POST", "/api/pairings", "text/plain", reg, 415},
      {"POST", "/api/pairings", "text/plain;charset=UTF-8", reg, 415},
      {"POST", "/api/pairings", "application/x-www-form-urlencoded", reg, 415},
      {"POST", "/api/pairings", "multipart/form-data; boundary=x", reg, 415},
      {"POST", "/api/pairings", "", reg, 415},
      {"POST", "/api/pairings", "application/jsonp", reg, 415},
      {"PUT", path(k, "/offer"), "text/plain", env, 415},
      {"POST", "/api/accounts/signin", "text/plain", signin, 415},
      {"POST", "/api/grants", "", "", 415},
      {"DELETE", path(k), "text/plain", "{}", 415},
      // JSON in any spelling passes on to the route.
      {"POST", "/api/accounts/signin", "application/json", signin, 401},
      {"POST", "/api/accounts/signin", "Application/JSON; charset=utf-8", signin, 401},
      {"POST", "/api/accounts/signin", " application/json ;charset=utf-8", signin, 401},
      // Reads carry no body and need no type.
      {"GET", path(k, "/offer"), "", "", 200},
  };
  for (const auto& c : cases) {
    std::string auth = "Bearer " + (c.method == "PUT" ? k.viewer : k.host);
    auto r = api_->handle(Request{c.method, c.target, auth, c.body, c.contentType, peer_});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " as " << c.contentType;
    if (c.status == 415) {
      EXPECT_EQ(json::parse(r.body)["error"], "The request body must be JSON, sent with Content-Type: application/json.");
    }
  }
  // The refused writes changed nothing.
  EXPECT_EQ(rooms_->size(), 1u);
  EXPECT_EQ(json::parse(call("GET", path(k, "/offer"), k.host).body)["envelope"], nullptr);
}

TEST_F(ApiTest, OneAddressHoldsOnlyItsShareOfRooms) {
  rooms_ = std::make_unique<Rooms>(RoomLimits{.rooms = 100, .perAddress = 3});
  api_ = std::make_unique<Api>(*rooms_, *accounts_, key_, nullptr, [this] { return now_; });
  const RoomKeys first = openRoom();
  now_ += 100s;
  openRoom();
  openRoom();
  auto refused = call("POST", "/api/pairings", "", registration({"DDDDDDDDDDDDDDDDDDDDDD", newToken(), newToken()}).dump());
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers, (decltype(refused.headers){{"Retry-After", "200"}}));  // when its first room ends
  EXPECT_TRUE(json::parse(refused.body).contains("error"));

  // Another address is not held back by this one.
  peer_ = "2001:db8:1:2::5";
  openRoom();
  // Nor is it split into many by the addresses of its /64.
  peer_ = "2001:db8:1:2:ffff::9";
  openRoom();
  openRoom();
  EXPECT_EQ(call("POST", "/api/pairings", "", registration({"DDDDDDDDDDDDDDDDDDDDDD", newToken(), newToken()}).dump())
                .status,
            429);

  // A deleted room gives its share back at once, an expired one when it ends.
  peer_ = "192.0.2.1";
  ASSERT_EQ(call("DELETE", path(first), first.host).status, 204);
  openRoom();
  EXPECT_EQ(call("POST", "/api/pairings", "", registration({"DDDDDDDDDDDDDDDDDDDDDD", newToken(), newToken()}).dump())
                .status,
            429);
  now_ += Rooms::lifetime;
  openRoom();
}

TEST_F(ApiTest, RegistrationsPerAddressAreRateLimited) {
  Throttles throttles(RateRule{3, 10s});
  api_ = std::make_unique<Api>(*rooms_, *accounts_, key_, nullptr, [this] { return now_; }, nullptr, nullptr,
                               &throttles);
  auto registerAndClose = [&] {
    RoomKeys k{base::base64urlEncode(base::randomBytes(16)), newToken(), newToken()};
    auto r = call("POST", "/api/pairings", "", registration(k).dump());
    if (r.status == 201) {
      EXPECT_EQ(call("DELETE", path(k), k.host).status, 204);
    }
    return r;
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(registerAndClose().status, 201) << i;
  auto refused = registerAndClose();
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers, (decltype(refused.headers){{"Retry-After", "10"}}));

  peer_ = "198.51.100.4";
  EXPECT_EQ(registerAndClose().status, 201);

  peer_ = "192.0.2.1";
  now_ += 9s;
  EXPECT_EQ(registerAndClose().headers, (decltype(refused.headers){{"Retry-After", "1"}}));
  now_ += 1s;
  EXPECT_EQ(registerAndClose().status, 201);
  EXPECT_EQ(registerAndClose().status, 429);
  // A quiet address has its whole burst again.
  now_ += 30s;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(registerAndClose().status, 201) << i;
  // Then one more every ten seconds.
  now_ += 10s;
  EXPECT_EQ(registerAndClose().status, 201);
}

TEST_F(ApiTest, EnvelopesShareAByteBudget) {
  const json big{{"iv", "AAAAAAAAAAAAAAAA"}, {"data", std::string(100, 'B')}};  // 116 bytes held
  rooms_ = std::make_unique<Rooms>(RoomLimits{.envelopeBytes = 300});
  api_ = std::make_unique<Api>(*rooms_, *accounts_, key_, nullptr, [this] { return now_; });
  const RoomKeys a = openRoom(), b = openRoom(), c = openRoom();
  ASSERT_EQ(callJson("PUT", path(a, "/offer"), a.viewer, big).status, 204);
  ASSERT_EQ(callJson("PUT", path(a, "/answer"), a.host, big).status, 204);
  EXPECT_EQ(rooms_->envelopeBytes(), 232u);
  now_ += 20s;
  auto refused = callJson("PUT", path(b, "/offer"), b.viewer, big);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.headers, (decltype(refused.headers){{"Retry-After", "280"}}));  // when room a ends
  EXPECT_EQ(json::parse(call("GET", path(b, "/offer"), b.host).body)["envelope"], nullptr);
  // A small one still fits.
  EXPECT_EQ(callJson("PUT", path(c, "/offer"), c.viewer, envelope()).status, 204);

  // Deleting a room frees its offer at once and its answer after the grace.
  ASSERT_EQ(call("DELETE", path(a), a.host).status, 204);
  EXPECT_EQ(callJson("PUT", path(b, "/offer"), b.viewer, big).status, 204);
  EXPECT_EQ(callJson("PUT", path(b, "/answer"), b.host, big).status, 503);
  now_ += Rooms::answerGrace;
  rooms_->sweep(now_);
  EXPECT_EQ(callJson("PUT", path(b, "/answer"), b.host, big).status, 204);
  now_ += Rooms::lifetime;
  rooms_->sweep(now_);
  EXPECT_EQ(rooms_->envelopeBytes(), 0u);
}

TEST_F(ApiTest, SignInAttemptsPerAddressAreRateLimited) {
  Throttles throttles(Throttles::registrationRule, RateRule{3, 30s});
  api_ = std::make_unique<Api>(*rooms_, *accounts_, key_, nullptr, [this] { return now_; }, nullptr, nullptr,
                               &throttles);
  auto alice = accounts_->add("alice", now_);
  ASSERT_TRUE(alice);
  auto signIn = [&](const std::string& code) {
    return callJson("POST", "/api/accounts/signin", "", json{{"code", code}});
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(signIn(newToken()).status, 401) << i;
  // Even the right code waits once the address has guessed too often.
  auto refused = signIn(alice->code);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers, (decltype(refused.headers){{"Retry-After", "30"}}));
  peer_ = "198.51.100.4";
  EXPECT_EQ(signIn(alice->code).status, 200);
}

TEST(AddressKeyTest, OneKeyPerIPv4AddressAndPerIPv6Prefix) {
  struct Case {
    std::string ip, key;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"127.0.0.1", "127.0.0.1"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(addressKey(c.ip), c.key) << c.ip;
}

TEST(RateLimitTest, BurstThenSteadyRate) {
  const TimePoint t = TimePoint(std::chrono::milliseconds(1'750'000'000'000));
  RateLimit limit(RateRule{2, 5s}, /*addresses=*/2);
  EXPECT_EQ(limit.take("a", t), 0s);
  EXPECT_EQ(limit.take("a", t), 0s);
  EXPECT_EQ(limit.take("a", t), 5s);
  EXPECT_EQ(limit.take("a", t + 4500ms), 1s);  // rounded up, never zero
  EXPECT_EQ(limit.take("a", t + 5s), 0s);
  EXPECT_EQ(limit.take("a", t + 5s), 5s);

  // The table holds two addresses; a third waits until one is quiet again.
  EXPECT_EQ(limit.take("b", t + 5s), 0s);
  EXPECT_EQ(limit.take("c", t + 5s), 5s);
  EXPECT_EQ(limit.take("c", t + 10s), 0s);  // b's bucket is full by now and forgotten
  EXPECT_EQ(limit.size(), 2u);
  limit.sweep(t + 60s);
  EXPECT_EQ(limit.size(), 0u);
}

TEST_F(ApiTest, SignInCodeWorksOnce) {
  auto issued = accounts_->add("alice", now_);
  ASSERT_TRUE(issued);
  const std::string body = json{{"code", issued->code}}.dump();

  auto r = call("POST", "/api/accounts/signin", "", std::string_view(body));
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = json::parse(r.body);
  EXPECT_EQ(v["account"], issued->account);
  EXPECT_TRUE(isBase64url(v["credential"].get<std::string>(), 43));
  EXPECT_EQ(call("POST", "/api/accounts/signin", "", std::string_view(body)).status, 401);

  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  auto late = accounts_->add("bob", now_);
  ASSERT_TRUE(late);
  const Case cases[] = {
      {"unknown code", json{{"code", newToken()}}.dump(), 401},
      {"code not a token", json{{"code", "short"}}.dump(), 401},
      {"code missing", json::object().dump(), 400},
      {"code a number", json{{"code", 1}}.dump(), 400},
      {"not JSON", "code=1", 400},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("POST", "/api/accounts/signin", "", std::string_view(c.body)).status, c.status) << c.name;

  now_ += Accounts::codeLifetime;
  EXPECT_EQ(callJson("POST", "/api/accounts/signin", "", json{{"code", late->code}}).status, 401);
}

TEST_F(ApiTest, GrantIsSignedForTheRoomAndAccount) {
  auto [account, credential] = signedInAccount("alice");
  const RoomKeys k = openRoom();
  auto r = callJson("POST", "/api/grants", credential, json{{"room", k.id}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto g = json::parse(r.body);
  const auto payload = g["payload"].get<std::string>();
  const auto signature = g["signature"].get<std::string>();
  EXPECT_LE(payload.size(), 1024u);
  EXPECT_EQ(signature.size(), 86u);
  EXPECT_TRUE(testing::verifyEd25519(key_.publicKey(), payload, signature));

  auto decoded = base::base64urlDecode(payload);
  ASSERT_TRUE(decoded);
  auto grant = json::parse(std::string(decoded->begin(), decoded->end()));
  const auto expires = std::chrono::duration_cast<std::chrono::milliseconds>(
      (now_ + grantLifetime).time_since_epoch()).count();
  EXPECT_EQ(grant, (json{{"scope", "quillmar-session-v1"}, {"account", account}, {"room", k.id}, {"expires_at", expires}}));
  EXPECT_TRUE(isLowerHex(account, 64));

  // The signature covers the payload text, not the JSON inside it.
  EXPECT_FALSE(testing::verifyEd25519(key_.publicKey(), grant.dump(), signature));
  EXPECT_FALSE(testing::verifyEd25519(GrantKey::generate()->publicKey(), payload, signature));
}

TEST_F(ApiTest, GrantRefusals) {
  auto [account, credential] = signedInAccount("alice");
  const RoomKeys k = openRoom();
  auto code = accounts_->add("bob", now_);
  ASSERT_TRUE(code);
  struct Case {
    const char* name;
    std::string bearer;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"no credential", "", json{{"room", k.id}}.dump(), 401},
      {"unknown credential", newToken(), json{{"room", k.id}}.dump(), 401},
      {"sign-in code as credential", code->code, json{{"room", k.id}}.dump(), 401},
      {"room host token", k.host, json{{"room", k.id}}.dump(), 401},
      {"stranger with a bad body", "", "{", 401},
      {"unknown room", credential, json{{"room", "CCCCCCCCCCCCCCCCCCCCCC"}}.dump(), 404},
      {"room id malformed", credential, json{{"room", "short"}}.dump(), 400},
      {"room missing", credential, json::object().dump(), 400},
      {"not JSON", credential, "{", 400},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("POST", "/api/grants", c.bearer, std::string_view(c.body)).status, c.status) << c.name;

  ASSERT_EQ(call("DELETE", path(k), k.host).status, 204);
  EXPECT_EQ(callJson("POST", "/api/grants", credential, json{{"room", k.id}}).status, 404);
}

class StaticTest : public ApiTest {
 protected:
  StaticTest() {
    auto root = dir_ / "web";
    std::filesystem::create_directories(root / "icons");
    std::filesystem::create_directories(root / "tests" / "node_modules" / "pkg");
    std::filesystem::create_directories(root / "node_modules" / "pkg");
    std::filesystem::create_directories(root / "lib" / "tests");
    write(root / "tests" / "app.test.mjs", "test code");
    write(root / "tests" / "node_modules" / "pkg" / "index.js", "test code");
    write(root / "node_modules" / "pkg" / "index.js", "test code");
    write(root / "lib" / "tests" / "helper.js", "export const helper = 1;");
    write(root / "index.html", "<!doctype html>");
    write(root / "app.js", "export {}");
    write(root / "style.CSS", "body{}");
    write(root / "icons" / "a.png", "PNG");
    write(root / "manifest.webmanifest", "{}");
    write(root / ".env", "secret");
    write(root / "blob.bin", "bin");
    write(dir_ / "outside.txt", "outside");
    std::filesystem::create_symlink(dir_ / "outside.txt", root / "escape.txt");
    std::filesystem::create_symlink(root / "app.js", root / "alias.js");
    web_ = *WebRoot::open(root);
    rebuild(Rooms::defaultLimit);
  }
  static void write(const std::filesystem::path& p, std::string_view text) {
    std::FILE* f = std::fopen(p.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
};

TEST_F(StaticTest, ServesTheAppAndNothingElse) {
  struct Case {
    std::string target;
    int status;
    std::string type;
    std::string body;
  };
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"/app", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"/app/", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"/app?x=1", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"/index.html", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"/app.js", 200, "text/javascript; charset=utf-8", "export {}"},
      {"/app/app.js", 200, "text/javascript; charset=utf-8", "export {}"},
      {"/alias.js", 200, "text/javascript; charset=utf-8", "export {}"},
      {"/style.CSS", 200, "text/css; charset=utf-8", "body{}"},
      {"/icons/a.png", 200, "image/png", "PNG"},
      {"/icons%2Fa.png", 200, "image/png", "PNG"},
      {"/manifest.webmanifest", 200, "application/manifest+json", "{}"},
      {"/blob.bin", 200, "application/octet-stream", "bin"},
      {"/.env", 404, "", ""},
      {"/%2eenv", 404, "", ""},
      {"/../outside.txt", 404, "", ""},
      {"/icons/../../outside.txt", 404, "", ""},
      {"/%2e%2e/outside.txt", 404, "", ""},
      {"/icons/..%2F..%2Foutside.txt", 404, "", ""},
      {"/escape.txt", 404, "", ""},
      {"/icons", 404, "", ""},
      {"/icons/", 404, "", ""},
      {"//etc/passwd", 404, "", ""},
      {"/app.js%00.png", 404, "", ""},
      {"/a\\..\\outside.txt", 404, "", ""},
      {"/missing.js", 404, "", ""},
      {"/%zz", 404, "", ""},
      // The app's own tests and their packages stay out, however spelled.
      {"/tests/app.test.mjs", 404, "", ""},
      {"/app/tests/app.test.mjs", 404, "", ""},
      {"/%74ests/app.test.mjs", 404, "", ""},
      {"/tests%2Fapp.test.mjs", 404, "", ""},
      {"/tests/node_modules/pkg/index.js", 404, "", ""},
      {"/node_modules/pkg/index.js", 404, "", ""},
      {"/lib/tests/helper.js", 200, "text/javascript; charset=utf-8", "export const helper = 1;"},
  };
  for (const auto& c : cases) {
    auto r = call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(r.contentType, c.type) << c.target;
      EXPECT_EQ(r.body, c.body) << c.target;
    } else {
      EXPECT_EQ(r.body.find("outside"), std::string::npos) << c.target;
      EXPECT_EQ(r.body.find("test code"), std::string::npos) << c.target;
    }
  }
  EXPECT_EQ(call("HEAD", "/app.js").status, 200);
  EXPECT_EQ(call("PUT", "/app.js").status, 405);
}

}  // namespace
}  // namespace quillmar::relay
