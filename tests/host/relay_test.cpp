/*
 * Exercises the relay HTTPS client against a scripted loopback server. The fixture makes the relay
 * options trust the stub's CA file and then sends requests through relayRequest. The stub echoes
 * each request's method, body and headers, and the tests read that echo back. Posting to the
 * stub's /script path stores a status, body and headers for the next request, so a test scripts
 * first and then calls. Other tests check how status codes become relayStatusError details, that
 * failures to reach the service share relayUnreachableText, and how relayRetryAfter turns a
 * Retry-After header into a bounded wait.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/timer.h"
#include "host/relay.h"
#include "support/https_stub.h"

namespace quillmar::host {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// A scripted HTTPS server on loopback with a throw-away CA.
class RelayClient : public ::testing::Test {
 protected:
  // One stub serves the whole suite: it is created before the first test and deleted after the
  // last, so its URL and CA file stay the same for every test.
  static void SetUpTestSuite() { stub = new testing::HttpsStub("quillmar-relay-test"); }
  static void TearDownTestSuite() { delete stub; }
  void SetUp() override {
    // An empty URL means the stub could not listen; failing here stops the test before anything is
    // sent to an empty base.
    if (stub->url().empty()) GTEST_FAIL() << "the scripted HTTPS server did not start";
    base = stub->url();
    // Trusting the stub's CA file lets certificate verification succeed against the loopback
    // server, and the 8-second timeout bounds each request.
    setRelayOptions({.extraCAFile = stub->caFile(), .timeout = 8s});
  }
  // Resetting to default options keeps one test's CA file or timeout from carrying into the next
  // test.
  void TearDown() override { setRelayOptions({}); }

  // An empty bearer sends no Authorization header, as the GET in SendsTheHeadersAndSortedJSON
  // shows. decode chooses whether the answer body is parsed as JSON.
  base::Result<nlohmann::json> call(std::string_view method, std::string_view path, std::string_view bearer = "",
                                    std::optional<nlohmann::json> body = std::nullopt, bool decode = true) {
    return relayRequest(base::background(), base, method, path, bearer, body, decode);
  }
  // The next request, whatever it is, gets this answer.
  void script(int code, std::string body = "", nlohmann::json headers = nlohmann::json::object()) {
    // If this assertion fails it returns only from this helper, so the calling test goes on and
    // then fails on the answer it did not script.
    ASSERT_TRUE(call("POST", "/script", "", nlohmann::json{{"code", code}, {"body", body}, {"headers", headers}}));
  }

  // The echo lists headers as [name, value] pairs; a name that appears twice keeps its last value
  // in the map.
  static std::map<std::string, std::string> headersOf(const nlohmann::json& echo) {
    std::map<std::string, std::string> h;
    for (const auto& kv : echo["headers"]) h[kv[0].get<std::string>()] = kv[1].get<std::string>();
    return h;
  }

  static inline testing::HttpsStub* stub = nullptr;
  std::string base;
};

TEST_F(RelayClient, SendsTheHeadersAndSortedJSON) {
  // The keys are given as worldwide, id, host_hash but are expected on the wire in sorted order:
  // host_hash, id, worldwide.
  auto r = call("POST", "/api/pairings", "host-token", nlohmann::json{{"worldwide", false}, {"id", "r"}, {"host_hash", "h"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["method"], "POST");
  EXPECT_EQ((*r)["body"], R"({"host_hash":"h","id":"r","worldwide":false})");
  auto h = headersOf(*r);
  EXPECT_EQ(h["Content-Type"], "application/json");
  EXPECT_EQ(h["Authorization"], "Bearer host-token");
  // The saved-device poll User-Agent must not appear on pairing calls; it is expected only on the
  // mailbox take below.
  EXPECT_NE(h["User-Agent"], "Quillmar/1.9.0-beta.19 (saved-device poll)");

  auto get = call("GET", "/api/pairings/room/offer");
  ASSERT_TRUE(get);
  auto gh = headersOf(*get);
  EXPECT_EQ(gh["Content-Type"], "application/json") << "even without a body";
  EXPECT_FALSE(gh.contains("Authorization"));
  EXPECT_EQ((*get)["body"], "");

  // A POST to /api/saved/<id>/take is the request that carries the poll User-Agent.
  auto take = call("POST", "/api/saved/abc/take", "saved-token", nlohmann::json{{"busy", false}});
  ASSERT_TRUE(take);
  EXPECT_EQ(headersOf(*take)["User-Agent"], "Quillmar/1.9.0-beta.19 (saved-device poll)");
}

TEST_F(RelayClient, AnswersByStatus) {
  // Each case scripts one answer and states the expected outcome. The mailbox-only fields apply
  // just to /api/saved/<id>/take: the same 503 on /api/pairings gives a retry of 0, and
  // saved_pc_missing on /api/saved/a is not forgotten. A 404 body padded by 4096 characters is too
  // long to count as forgotten. A Retry-After of 99999 is capped at 3600.
  struct Case {
    const char* name;
    int code;
    std::string body;
    nlohmann::json headers;
    std::string path;
    bool decode;
    // expectations
    bool ok;
    int status;  // relayStatusError code, 0 for none
    int retrySeconds;
    bool forgotten;
  } cases[] = {
      {"204 with decode", 204, "", {}, "/x", true, true, 0, 0, false},
      {"200 without decode", 200, "not json", {}, "/x", false, true, 0, 0, false},
      {"200 bad json", 200, "{nope", {}, "/x", true, false, 0, 0, false},
      {"200 empty body", 200, "", {}, "/x", true, false, 0, 0, false},
      {"401", 401, R"({"error":"no"})", {}, "/x", true, false, 401, 0, false},
      {"mailbox 404 missing", 404, R"({"code":"saved_pc_missing"})", {}, "/api/saved/a/take", true, false, 404, 0, true},
      {"mailbox 404 other", 404, R"({"code":"other"})", {}, "/api/saved/a/take", true, false, 404, 0, false},
      {"mailbox 404 empty", 404, "", {}, "/api/saved/a/take", true, false, 404, 0, false},
      {"mailbox 404 too long", 404, R"({"code":"saved_pc_missing","pad":")" + std::string(4096, 'p') + "\"}", {},
       "/api/saved/a/take", true, false, 404, 0, false},
      {"404 elsewhere", 404, R"({"code":"saved_pc_missing"})", {}, "/api/saved/a", true, false, 404, 0, false},
      {"mailbox 503 retry", 503, "", {{"Retry-After", "120"}}, "/api/saved/a/take", true, false, 503, 120, false},
      {"503 retry elsewhere", 503, "", {{"Retry-After", "120"}}, "/api/pairings", true, false, 503, 0, false},
      {"mailbox 429 capped", 429, "", {{"Retry-After", "99999"}}, "/api/saved/a/take", true, false, 429, 3600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case written with {} holds a JSON null rather than an object, so it is replaced by an
    // empty object before scripting.
    script(c.code, c.body, c.headers.is_null() ? nlohmann::json::object() : c.headers);
    auto r = call("POST", c.path, "t", nlohmann::json::object(), c.decode);
    EXPECT_EQ(r.has_value(), c.ok);
    if (r) {
      // The two successful cases, 204 with decode and 200 without decode, both yield a null JSON
      // value.
      EXPECT_TRUE(r->is_null());
      continue;
    }
    auto* status = r.error().detail<relayStatusError>();
    // Status 0 marks the decoding failures (bad JSON or an empty 200 body); these carry no
    // relayStatusError detail.
    if (c.status == 0) {
      EXPECT_EQ(status, nullptr) << r.error().text();
      continue;
    }
    ASSERT_NE(status, nullptr) << r.error().text();
    EXPECT_EQ(status->code, c.status);
    EXPECT_EQ(status->retryAfter, std::chrono::seconds(c.retrySeconds));
    EXPECT_EQ(status->forgotten, c.forgotten);
    // Every status error shares one text in which only the code changes; for example, 401 gives
    // "Connection service returned 401. …".
    EXPECT_EQ(r.error().text(), "Connection service returned " + std::to_string(c.status) +
                                    ". Check your internet connection and try again.");
  }
}

TEST_F(RelayClient, RedirectsAreNotFollowed) {
  // The stub's /redirect answers with 302, which must come back as a status error instead of being
  // followed.
  auto r = call("GET", "/redirect");
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().detail<relayStatusError>(), nullptr);
  EXPECT_EQ(r.error().detail<relayStatusError>()->code, 302);
  EXPECT_EQ(r.error().text(), "Connection service returned 302. Check your internet connection and try again.");
}

TEST_F(RelayClient, ReadsAtMostTheAnswerLimit) {
  // An answer of 65537 bytes still fits, giving a decoded string of 65535 characters, while 65538
  // goes past the limit.
  auto fits = call("GET", "/big/65537");
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->get<std::string>().size(), 65535u);
  auto over = call("GET", "/big/65538");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().detail<relayStatusError>(), nullptr);
  EXPECT_NE(over.error().text(), relayUnreachableText) << "a cut-off answer is a decoding error";
}

TEST_F(RelayClient, FailuresToReachTheServiceShareOneText) {
  // Verification stays on: without the test CA the certificate is refused.
  // (Another host name, so no connection verified earlier is reused.)
  setRelayOptions({});
  // localhost keeps the stub's port, taken after the last colon in base, but it presents a
  // different host name for verification.
  auto untrusted = relayRequest(base::background(), "https://localhost:" + base.substr(base.rfind(':') + 1), "GET",
                                "/x", "", std::nullopt, true);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().text(), relayUnreachableText);

  // A 300 ms timeout makes /stall fail quickly instead of waiting out the 8 seconds set in SetUp.
  setRelayOptions({.extraCAFile = stub->caFile(), .timeout = 300ms});
  auto stalled = call("GET", "/stall");
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().text(), relayUnreachableText);

  // Port 1 on loopback is expected to refuse the connection.
  auto closedPort = relayRequest(base::background(), "https://127.0.0.1:1", "GET", "/x", "", std::nullopt, true);
  ASSERT_FALSE(closedPort);
  EXPECT_EQ(closedPort.error().text(), relayUnreachableText);

  // base.substr(5) removes the five letters of "https", so the request speaks plain HTTP to the
  // TLS port.
  auto plainHTTP = relayRequest(base::background(), "http" + base.substr(5), "GET", "/x", "", std::nullopt, true);
  ASSERT_FALSE(plainHTTP);
  EXPECT_EQ(plainHTTP.error().text(), relayUnreachableText);
}

TEST_F(RelayClient, CancellationAbortsAStalledRequest) {
  // The 60-second timeout is far longer than the 200 ms cancel, so a quick failure shows that
  // cancellation ended the request.
  setRelayOptions({.extraCAFile = stub->caFile(), .timeout = 60s});
  auto [ctx, cancel] = base::withCancel(base::background());
  // The timer calls cancel after 200 ms while relayRequest blocks on /stall.
  auto timer = base::afterFunc(200ms, cancel);
  auto started = std::chrono::steady_clock::now();
  auto r = relayRequest(ctx, base, "GET", "/stall", "", std::nullopt, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), relayUnreachableText);
  // Hang guard only: the 60-second limit must not be what ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

  // ctx is already cancelled by this point, so a new request on it fails straight away.
  auto already = relayRequest(ctx, base, "GET", "/x", "", std::nullopt, true);
  EXPECT_FALSE(already);
}

TEST(RelayRetryAfter, Table) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  struct Case {
    const char* header;
    int seconds;
  } cases[] = {
      {"120", 120},
      {"0", 0},
      {"3600", 3600},
      {"99999", 3600},
      {"99999999999999999999999", 3600},
      {"Sun, 06 Nov 1994 08:59:37 GMT", 600},
      {"Sunday, 06-Nov-94 08:59:37 GMT", 600},
      {"Sun Nov  6 08:59:37 1994", 600},
      {"Sun, 06 Nov 1994 09:49:37 GMT", 3600},
      {"Sun, 06 Nov 1995 08:49:37 GMT", 3600},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0},
      {"Sun, 06 Nov 1994 08:59:37 PST", 0},
      {"soon", 0},
      {"-5", 0},
      {" 120", 0},
      {"12.5", 0},
      {"", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relayRetryAfter(c.header, now), std::chrono::seconds(c.seconds)) << c.header;
}

}  // namespace
}  // namespace quillmar::host
