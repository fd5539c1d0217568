// Offline pairing end to end inside the host: the real servers on loopback,
// a client that trusts only the PC's own CA, and a recording desktop.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "host/offline_client.h"
#include "host/offline_web.h"
#include "host/service.h"
#include "support/eventually.h"
#include "support/fake_desktop.h"
#include "support/paths.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include "interop/netns.h"
#endif

namespace quillmar::host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::eventually;
using testing::FakeDesktop;
using testing::HttpAnswer;
using testing::TempDir;
using testing::WebAddress;
using testing::WebSocketClient;

// The exact text sent for a refused first message. It is the same for a wrong code and for any
// malformed request, so a client cannot tell the cases apart.
const char* const codeRefused = "Pairing code incorrect or expired. Generate a new code in the desktop app.";

// Reads the whole file as bytes. A missing file gives an empty string rather than an error.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The host with offline pairing on ip, on ports free at the start.
struct OfflineHost {
  // Both ports are taken from freePort just before Start. The decision wait is long enough for
  // tests that decide by hand. The 500 ms first-message limit keeps the silent-client test short.
  explicit OfflineHost(const std::string& address = "127.0.0.1") : ip(address) {
    Config cfg;
    cfg.IP = ip;
    cfg.SecurePort = testing::freePort(ip);
    cfg.CertificatePort = testing::freePort(ip);
    cfg.Directory = dir.path();
    cfg.Assets = testing::sourcePath("web");
    cfg.Desktop = desktop;
    cfg.timings.decision = std::chrono::seconds(10);
    cfg.timings.firstMessage = std::chrono::milliseconds(500);
    // If New fails, a non-fatal failure is recorded and construction stops with svc null. The
    // destructor checks for that.
    auto made = Service::New(cfg);
    if (!made) {
      ADD_FAILURE() << made.error().text();
      return;
    }
    svc = *made;
    if (auto started = svc->Start(); !started) ADD_FAILURE() << started.error().text();
    // The ports are read back from the running service's config, so every address helper below
    // uses what the service actually bound.
    securePort = svc->config().SecurePort;
    certificatePort = svc->config().CertificatePort;
    // ca.pem is written into the service's directory by New or Start. It is the only CA the test
    // client trusts for the secure server.
    caPEM = readFile(dir / "ca.pem");
  }
  ~OfflineHost() {
    if (svc) svc->Close();
  }

  // The source is the local address the client binds to. The per-address limit and the
  // public-address tests rely on it.
  WebAddress secure(const std::string& source = "") const { return {ip, securePort, source}; }
  WebAddress plain(const std::string& source = "") const { return {ip, certificatePort, source}; }
  // This is the exact Origin the upgrade accepts: https, the configured IP, the secure port, and
  // no trailing slash.
  std::string origin() const { return "https://" + ip + ":" + std::to_string(securePort); }

  // Returns null after recording the failure, so callers check the pointer before use.
  std::unique_ptr<WebSocketClient> socket(const std::string& source = "") {
    auto ws = WebSocketClient::open(secure(source), caPEM, origin());
    if (!ws) ADD_FAILURE() << ws.error().text();
    return ws ? std::move(*ws) : nullptr;
  }
  // On failure this returns an empty code, which the server will then refuse.
  std::string code() {
    auto c = svc->newOfflineCode();
    if (!c) ADD_FAILURE() << c.error().text();
    return c ? *c : "";
  }
  // A socket whose pairing is pending, with its request id.
  std::unique_ptr<WebSocketClient> pendingSocket(const std::string& name = "Phone") {
    auto ws = socket();
    if (!ws) return nullptr;
    // Each pending socket uses a freshly made code, so the host must have no request pending
    // before this is called.
    EXPECT_TRUE(ws->send(json{{"type", "pair"}, {"token", code()}, {"name", name}}.dump()));
    auto pending = ws->read();
    // The pending answer must equal exactly {"type":"pending"}, with no extra fields.
    EXPECT_TRUE(pending && json::parse(*pending) == json({{"type", "pending"}})) << (pending ? *pending : "no answer");
    return ws;
  }
  // A socket whose session the user allowed.
  std::unique_ptr<WebSocketClient> approvedSocket() {
    auto ws = pendingSocket();
    if (!ws) return nullptr;
    // Approves the request that Snapshot shows, which is the one this socket just made.
    EXPECT_TRUE(svc->Decide(svc->Snapshot().RequestID, true));
    auto approved = ws->read();
    EXPECT_TRUE(approved && json::parse(*approved)["type"] == "approved") << (approved ? *approved : "no answer");
    return ws;
  }

  TempDir dir;
  std::string ip;
  // Shared with the service through the config, so tests can inspect the controls it applied and
  // the releases it made.
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<Service> svc;
  int securePort = 0;
  int certificatePort = 0;
  std::string caPEM;
};

// The HttpAnswer headers map stores names in lower case, so each expected name is lowered before
// the lookup. ASSERT_NE only returns from this helper, so the caller's loop goes on.
void expectSecurityHeaders(const HttpAnswer& a, const std::string& what) {
  for (const auto& h : securityHeaders()) {
    std::string name(h.name);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto found = a.headers.find(name);
    ASSERT_NE(found, a.headers.end()) << what << " lacks " << h.name;
    EXPECT_EQ(found->second, h.value) << what;
  }
}

json message(WebSocketClient& ws) {
  auto m = ws.read();
  // A failed read becomes {"read": reason}, so "closed" and "timed out" can be compared like any
  // message.
  if (!m) return json{{"read", m.error().text()}};
  // With exceptions disabled, text that is not JSON yields a discarded value instead of throwing.
  // It then compares unequal to every expected message.
  return json::parse(*m, nullptr, false);
}

json errorMessage(const std::string& text) { return {{"type", "error"}, {"message", text}}; }

TEST(OfflineServers, AnswerWithTheirTypesAndAlwaysTheSecurityHeaders) {
  OfflineHost host;
  const std::string index = readFile(testing::sourcePath("web/index.html"));
  struct Case {
    bool secure;
    std::string method, target;
    unsigned status;
    std::string contentType;
    std::string body;  // "*": not compared
  };
  // The app's page routes, including one with a query string, return index.html. Direct file names
  // outside the list, "..", the tests folder, and ca.cer on the secure port are 404. Only GET and
  // HEAD are allowed. The certificate server serves only its own three paths.
  const std::vector<Case> cases = {
      {true, "GET", "/", 200, "text/html; charset=utf-8", index},
      {true, "GET", "/app?from=qr", 200, "text/html; charset=utf-8", index},
      {true, "HEAD", "/app", 200, "text/html; charset=utf-8", ""},
      {true, "GET", "/privacy", 200, "text/html; charset=utf-8", index},
      {true, "GET", "/styles.css", 200, "text/css; charset=utf-8", "*"},
      {true, "GET", "/manifest.webmanifest", 200, "application/manifest+json", "*"},
      {true, "GET", "/api/config", 200, "application/json", "*"},
      {true, "GET", "/index.html", 404, "text/plain; charset=utf-8", "*"},
      {true, "GET", "/lib/../app.js", 404, "text/plain; charset=utf-8", "*"},
      {true, "GET", "/tests/local.test.mjs", 404, "text/plain; charset=utf-8", "*"},
      {true, "GET", "/ca.cer", 404, "text/plain; charset=utf-8", "*"},
      {true, "POST", "/", 405, "text/plain; charset=utf-8", "Method not allowed\n"},
      {true, "DELETE", "/api/config", 405, "text/plain; charset=utf-8", "Method not allowed\n"},
      {false, "GET", "/ca.cer", 200, "application/x-x509-ca-cert", "*"},
      {false, "GET", "/phone.mobileconfig", 200, "application/x-apple-aspen-config", "*"},
      {false, "GET", "/", 200, "text/html; charset=utf-8", "*"},
      {false, "HEAD", "/", 200, "text/html; charset=utf-8", ""},
      {false, "GET", "/app.js", 404, "text/plain; charset=utf-8", "*"},
      {false, "PUT", "/ca.cer", 405, "text/plain; charset=utf-8", "Method not allowed\n"},
  };
  for (const auto& c : cases) {
    const std::string what = (c.secure ? "secure " : "certificate ") + c.method + " " + c.target;
    // Secure requests go over TLS, checked against the host's CA. Certificate-server requests are
    // plain HTTP.
    auto a = c.secure ? testing::webRequest(host.secure(), c.method, c.target, host.caPEM)
                      : testing::webRequest(host.plain(), c.method, c.target);
    ASSERT_TRUE(a) << what << ": " << a.error().text();
    EXPECT_EQ(a->status, c.status) << what;
    // operator[] inserts an empty value for a missing header, so an absent Content-Type fails the
    // check as "".
    EXPECT_EQ(a->headers["content-type"], c.contentType) << what;
    if (c.body != "*") {
      EXPECT_EQ(a->body, c.body) << what;
    }
    expectSecurityHeaders(*a, what);
  }

  // HEAD tells the size of what GET would send.
  auto head = testing::webRequest(host.secure(), "HEAD", "/app", host.caPEM);
  ASSERT_TRUE(head);
  // The HEAD case above has an empty body, yet its Content-Length must still equal the full size
  // of index.html.
  EXPECT_EQ(head->headers["content-length"], std::to_string(index.size()));

  auto config = testing::webRequest(host.secure(), "GET", "/api/config", host.caPEM);
  ASSERT_TRUE(config);
  auto parsed = json::parse(config->body);
  EXPECT_EQ(parsed["local_host"], true);
  EXPECT_TRUE(parsed["version"].is_string());
}

TEST(OfflineServers, ServeEveryFileTheWebAppLoads) {
  OfflineHost host;
  const fs::path web = testing::sourcePath("web");
  // Every regular file in the web folder and its lib and ui subfolders must come back byte for
  // byte.
  for (const fs::path& folder : {web, web / "lib", web / "ui"}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string relative = fs::relative(entry.path(), web).generic_string();
      // index.html is skipped because it is served only under the page routes, and "/index.html"
      // is a 404.
      if (relative == "index.html") continue;
      auto a = testing::webRequest(host.secure(), "GET", "/" + relative, host.caPEM);
      ASSERT_TRUE(a) << relative;
      EXPECT_EQ(a->status, 200u) << relative;
      EXPECT_EQ(a->body, readFile(entry.path())) << relative;
    }
  }
}

TEST(OfflineServers, CertificateServerHandsOutTheLocalCA) {
  OfflineHost host;
  auto der = testing::webRequest(host.plain(), "GET", "/ca.cer");
  ASSERT_TRUE(der);
  EXPECT_EQ(der->headers["content-disposition"], "attachment; filename=\"Quillmar-Local-CA.cer\"");
  // The bytes are the CA that signed the secure server's certificate.
  BIO* bio = BIO_new_mem_buf(host.caPEM.data(), static_cast<int>(host.caPEM.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(ca, nullptr);
  unsigned char* out = nullptr;
  // With out null, i2d_X509 allocates the buffer and returns its length. OPENSSL_free releases
  // that buffer afterwards.
  const int n = i2d_X509(ca, &out);
  EXPECT_EQ(der->body, std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n)));
  OPENSSL_free(out);
  X509_free(ca);

  auto page = testing::webRequest(host.plain(), "GET", "/");
  ASSERT_TRUE(page);
  const auto fingerprint = host.svc->Snapshot().Fingerprint;
  // Only the length and the fingerprint's presence in the page are checked, not how it was
  // computed.
  EXPECT_EQ(fingerprint.size(), 95u);
  EXPECT_NE(page->body.find(fingerprint), std::string::npos);

  auto profile = testing::webRequest(host.plain(), "GET", "/phone.mobileconfig");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->headers["content-disposition"], "inline; filename=\"Quillmar-Local-CA.mobileconfig\"");
  // The profile is only checked for containing a root-certificate payload type.
  EXPECT_NE(profile->body.find("com.apple.security.root"), std::string::npos);
}

TEST(OfflineServers, SnapshotNamesTheAddressesAndTheFingerprint) {
  OfflineHost host;
  const auto st = host.svc->Snapshot();
  EXPECT_EQ(st.URL, host.origin());
  // The certificate URL is plain http with a trailing slash, while URL is the secure origin
  // without one.
  EXPECT_EQ(st.CertificateURL, "http://127.0.0.1:" + std::to_string(host.certificatePort) + "/");
  EXPECT_FALSE(st.Fingerprint.empty());
}

TEST(OfflineServers, StartFailsWhenAPortIsTaken) {
  // The second service copies the first one's config but gets its own directory and one fresh
  // port. The other port collides with the running first host. When secureTaken is true, the
  // certificate port is fresh, so the secure port is the taken one.
  for (bool secureTaken : {true, false}) {
    OfflineHost first;
    Config cfg = first.svc->config();
    TempDir other;
    cfg.Directory = other.path();
    if (secureTaken) cfg.CertificatePort = testing::freePort("127.0.0.1");
    else cfg.SecurePort = testing::freePort("127.0.0.1");
    auto second = Service::New(cfg);
    ASSERT_TRUE(second);
    auto started = (*second)->Start();
    ASSERT_FALSE(started);
    // The error prefix tells which listener failed. The failed service must not report itself as
    // running.
    EXPECT_TRUE(started.error().text().starts_with(secureTaken ? "secure port unavailable: "
                                                               : "certificate port unavailable: "))
        << started.error().text();
    EXPECT_FALSE((*second)->Snapshot().Running);
    (*second)->Close();
  }
}

TEST(OfflineWebSocket, OnlyThePagesOwnOriginMayUpgrade) {
  OfflineHost host;
  const std::string port = std::to_string(host.securePort);
  // Refused origins: none at all, http instead of https, another port, "localhost" instead of the
  // IP, a trailing slash, and the literal "null".
  const std::vector<std::string> origins = {"",         "http://127.0.0.1:" + port, "https://127.0.0.1:1",
                                            "https://localhost:" + port, "https://127.0.0.1:" + port + "/", "null"};
  for (const auto& origin : origins) {
    HttpAnswer refusal;
    auto ws = WebSocketClient::open(host.secure(), host.caPEM, origin, &refusal);
    EXPECT_FALSE(ws) << origin;
    // A refused upgrade must still answer with 403 and the full set of headers.
    EXPECT_EQ(refusal.status, 403u) << origin;
    expectSecurityHeaders(refusal, origin);
  }
  auto ws = WebSocketClient::open(host.secure(), host.caPEM, host.origin());
  EXPECT_TRUE(ws);
}

#ifndef _WIN32
// Linux reaches any 127.0.0.0/8 address over loopback, which gives each
// client an address of its own.
TEST(OfflineWebSocket, AttemptsAreLimitedPerAddressAndInAll) {
  OfflineHost host;
  // A wrong origin makes every attempt that passes the limit answer 403, while a limited one
  // answers 429. The test can therefore read which check stopped each attempt.
  auto attempt = [&](const std::string& source) {
    HttpAnswer refusal;
    // A wrong origin still counts: the limit comes first.
    (void)WebSocketClient::open(host.secure(source), host.caPEM, "https://elsewhere", &refusal);
    return refusal.status;
  };
  struct Step {
    std::string source;
    int times;
    unsigned status;
  };
  const std::vector<Step> steps = {
      {"127.0.0.2", 8, 403},   // the first eight from one address pass the limit
      {"127.0.0.2", 1, 429},   // the ninth does not
      {"127.0.0.3", 8, 403},   // another address still may
      {"127.0.0.4", 8, 403}, {"127.0.0.5", 8, 403},
      {"127.0.0.6", 7, 403},   // 39 in all
      {"127.0.0.7", 1, 403},   // the 40th
      {"127.0.0.8", 1, 429},   // the 41st, from an address not seen before
  };
  for (const auto& s : steps)
    for (int i = 0; i < s.times; ++i) EXPECT_EQ(attempt(s.source), s.status) << s.source << " attempt " << i + 1;
  // A plain GET to /ws from the limited address shows the 429 body and headers.
  auto refused = testing::webRequest(host.secure("127.0.0.8"), "GET", "/ws", host.caPEM);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, "Too many attempts\n");
  expectSecurityHeaders(*refused, "429");
}

// A client outside the private ranges, from an address of a network
// namespace of the test's own.
TEST(OfflineServers, AClientOnAPublicAddressIsTurnedAway) {
  // The test is skipped where a private network namespace cannot be entered. The addresses are
  // then added to lo only inside that namespace.
  if (auto entered = testing::enterPrivateNetwork(); !entered) GTEST_SKIP() << entered.error().text();
  for (const char* address : {"10.77.9.1/32", "203.0.113.7/32"}) {
    auto added = testing::runIp({"addr", "add", address, "dev", "lo"});
    ASSERT_TRUE(added) << added.error().text();
  }
  OfflineHost host("10.77.9.1");
  for (const auto& [secure, target] : std::vector<std::pair<bool, std::string>>{
           {true, "/"}, {true, "/ws"}, {true, "/api/config"}, {false, "/"}, {false, "/ca.cer"}}) {
    auto a = secure ? testing::webRequest(host.secure("203.0.113.7"), "GET", target, host.caPEM)
                    : testing::webRequest(host.plain("203.0.113.7"), "GET", target);
    ASSERT_TRUE(a) << target << ": " << a.error().text();
    EXPECT_EQ(a->status, 403u) << target;
    EXPECT_EQ(a->body, "Local network only\n") << target;
    expectSecurityHeaders(*a, target);
  }
  // The same server answers a private address.
  auto a = testing::webRequest(host.secure("10.77.9.1"), "GET", "/api/config", host.caPEM);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200u);
}
#endif

TEST(OfflineWebSocket, TheFirstMessageMustCarryTheCodeAndAName) {
  OfflineHost host;
  const std::string code = host.code();
  struct Case {
    std::string what;
    std::string first;
  };
  // Each case is the first message on a new socket. A wrong or missing code, a code with a dash
  // inserted, a name over 50 characters or made only of spaces, another type, and non-JSON text
  // are all refused.
  const std::vector<Case> refusals = {
      {"wrong code", json{{"type", "pair"}, {"token", "AAAAAAAA"}, {"name", "Phone"}}.dump()},
      {"no code", json{{"type", "pair"}, {"name", "Phone"}}.dump()},
      {"code with a dash", json{{"type", "pair"}, {"token", code.substr(0, 4) + "-" + code.substr(4)}, {"name", "Phone"}}.dump()},
      {"51 characters", json{{"type", "pair"}, {"token", code}, {"name", std::string(51, 'n')}}.dump()},
      {"spaces only", json{{"type", "pair"}, {"token", code}, {"name", "   "}}.dump()},
      {"another type", json{{"type", "join"}, {"token", code}, {"name", "Phone"}}.dump()},
      {"not json", "pair " + code},
  };
  for (const auto& c : refusals) {
    auto ws = host.socket();
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->send(c.first));
    // Each refusal is one error message followed by the server closing the socket.
    EXPECT_EQ(message(*ws), errorMessage(codeRefused)) << c.what;
    EXPECT_EQ(message(*ws), json({{"read", "closed"}})) << c.what;
  }
  // None of the refused attempts left a request behind.
  EXPECT_EQ(host.svc->Snapshot().RequestID, "");

  // Keys in any letter case, and a name of exactly 50 characters, trimmed.
  auto ws = host.socket();
  // Key names match regardless of letter case. The name is trimmed before its 50-character limit
  // applies, so 52 characters with the outer spaces still pass.
  ASSERT_TRUE(ws->send(json{{"TYPE", "pair"}, {"Token", code}, {"name", " " + std::string(50, 'n') + " "}}.dump()));
  EXPECT_EQ(message(*ws), json({{"type", "pending"}}));
  EXPECT_EQ(host.svc->Snapshot().RequestName, std::string(50, 'n'));
}

TEST(OfflineWebSocket, ACodeWorksOnceAndOnlyWhileNothingElseGoesOn) {
  OfflineHost host;
  const std::string code = host.code();
  auto first = host.socket();
  ASSERT_TRUE(first->send(json{{"type", "pair"}, {"token", code}, {"name", "Phone"}}.dump()));
  EXPECT_EQ(message(*first), json({{"type", "pending"}}));
  // While a request is pending no code can be made, and the used one is gone.
  EXPECT_FALSE(host.svc->newOfflineCode());
  auto second = host.socket();
  ASSERT_TRUE(second->send(json{{"type", "pair"}, {"token", code}, {"name", "Tablet"}}.dump()));
  EXPECT_EQ(message(*second), errorMessage(codeRefused));
  // End withdraws the request, and the next code is a new one.
  host.svc->End();
  EXPECT_EQ(message(*first),
            errorMessage("Connection declined, closed, or approval timed out. Generate a new pairing code."));
  auto next = host.svc->newOfflineCode();
  ASSERT_TRUE(next);
  EXPECT_NE(*next, code);
  // A new code is accepted once nothing is pending. It must differ from the used one and be 8
  // characters long.
  EXPECT_EQ(next->size(), 8u);
}

TEST(OfflineWebSocket, DeclineOrAWordBeforeTheDecisionEndsTheRequest) {
  // One pass declines from the desktop side. The other sends any message while the decision is
  // still open, which ends the request in the same way.
  for (bool speak : {false, true}) {
    OfflineHost host;
    auto ws = host.pendingSocket();
    ASSERT_TRUE(ws);
    if (speak) {
      ASSERT_TRUE(ws->send(json{{"type", "ping"}}.dump()));
    } else {
      ASSERT_TRUE(host.svc->Decide(host.svc->Snapshot().RequestID, false));
    }
    EXPECT_EQ(message(*ws),
              errorMessage("Connection declined, closed, or approval timed out. Generate a new pairing code."));
    EXPECT_EQ(message(*ws), json({{"read", "closed"}}));
    // The request is cleared asynchronously, so this is polled until it happens.
    EXPECT_TRUE(eventually([&] { return host.svc->Snapshot().RequestID.empty(); }));
  }
}

TEST(OfflineWebSocket, AnApprovedSessionCarriesInputOnly) {
  OfflineHost host;
  auto ws = host.pendingSocket("Kitchen phone");
  ASSERT_TRUE(ws);
  EXPECT_EQ(host.svc->Snapshot().RequestName, "Kitchen phone");
  ASSERT_TRUE(host.svc->Decide(host.svc->Snapshot().RequestID, true));
  auto approved = message(*ws);
  EXPECT_EQ(approved["type"], "approved");
  // Offline sessions are approved without screen sharing. The device name is the fake desktop's.
  EXPECT_EQ(approved["screen_sharing"], false);
  EXPECT_EQ(approved["device"]["name"], "test-pc");
  EXPECT_EQ(host.svc->Snapshot().ActiveName, "Kitchen phone");

  struct Exchange {
    json sent;
    json answer;  // null: none
  };
  // A null answer means the server sends no reply. Only move and text reach the desktop. Quality
  // has no reply and is not a desktop control. Display messages and unknown types are answered
  // with errors instead.
  const std::vector<Exchange> exchanges = {
      {{{"type", "ping"}}, {{"type", "pong"}}},
      {{{"type", "quality"}, {"preset", "saver"}}, nullptr},
      {{{"type", "move"}, {"dx", 3}, {"dy", -2}}, nullptr},
      {{{"type", "display_select"}, {"display_id", std::string(43, 'A')}},
       errorMessage("Screen sharing is available only in sessions paired with a QR code.")},
      {{{"type", "display_inventory"}},
       errorMessage("Screen sharing is available only in sessions paired with a QR code.")},
      {{{"type", "teleport"}}, errorMessage("Unsupported control message.")},
      {{{"type", "text"}, {"text", "Hello, 世界"}}, nullptr},
  };
  for (const auto& e : exchanges) {
    ASSERT_TRUE(ws->send(e.sent.dump()));
    if (!e.answer.is_null()) {
      EXPECT_EQ(message(*ws), e.answer) << e.sent.dump();
    }
  }
  // A final ping: every message before it has been handled.
  ASSERT_TRUE(ws->send(json{{"type", "ping"}}.dump()));
  EXPECT_EQ(message(*ws), json({{"type", "pong"}}));
  EXPECT_EQ(host.desktop->controls(), (std::vector<std::string>{"move", "text"}));

  // End closes the socket and lets go of everything held.
  const int releases = host.desktop->releases();
  host.svc->End();
  EXPECT_EQ(message(*ws), json({{"read", "closed"}}));
  EXPECT_GT(host.desktop->releases(), releases);
  EXPECT_EQ(host.svc->Snapshot().ActiveName, "");
}

TEST(OfflineWebSocket, AMisbehavingControllerLosesItsSession) {
  struct Case {
    std::string what;
    std::function<void(WebSocketClient&)> act;
    json lastWord;  // null: none
  };
  // Binary frames, a text message over the size limit, an explicit disconnect, and 201 messages in
  // a burst each end the session. Only the rate case sends a last error first.
  const std::vector<Case> cases = {
      {"binary", [](WebSocketClient& ws) { ASSERT_TRUE(ws.sendBinary("\x01\x02")); }, nullptr},
      {"too large",
       [](WebSocketClient& ws) { (void)ws.send(json{{"type", "text"}, {"text", std::string(10'001, 'a')}}.dump()); },
       nullptr},
      {"disconnect", [](WebSocketClient& ws) { ASSERT_TRUE(ws.send(R"({"type":"disconnect"})")); }, nullptr},
      {"over 200 in a second",
       [](WebSocketClient& ws) {
         // 201 is one more than the limit of 200 in a second.
         for (int i = 0; i < 201; ++i) ASSERT_TRUE(ws.send(R"({"type":"quality","preset":"saver"})"));
       },
       errorMessage("Input rate exceeded.")},
  };
  for (const auto& c : cases) {
    OfflineHost host;
    auto ws = host.approvedSocket();
    ASSERT_TRUE(ws);
    c.act(*ws);
    if (!c.lastWord.is_null()) {
      EXPECT_EQ(message(*ws), c.lastWord) << c.what;
    }
    EXPECT_EQ(message(*ws), json({{"read", "closed"}})) << c.what;
    // The active session is cleared asynchronously after the socket closes, so it is polled.
    EXPECT_TRUE(eventually([&] { return host.svc->Snapshot().ActiveName.empty(); })) << c.what;
  }
}

TEST(OfflineWebSocket, AClientThatNeverSpeaksIsClosed) {
  // A valid code exists, so the socket is closed only because it stays silent past firstMessage
  // (500 ms here), well within read's 10-second wait.
  OfflineHost host;
  (void)host.code();
  auto ws = host.socket();
  ASSERT_TRUE(ws);
  EXPECT_EQ(message(*ws), json({{"read", "closed"}}));
  EXPECT_EQ(host.svc->Snapshot().RequestID, "");
}

TEST(OfflineWebSocket, CloseEndsASessionAndStopsTheServers) {
  OfflineHost host;
  auto ws = host.approvedSocket();
  ASSERT_TRUE(ws);
  host.svc->Close();
  EXPECT_EQ(message(*ws), json({{"read", "closed"}}));
  // After Close, neither server accepts connections, so both requests fail.
  EXPECT_FALSE(testing::webRequest(host.secure(), "GET", "/", host.caPEM));
  EXPECT_FALSE(testing::webRequest(host.plain(), "GET", "/"));
}

}  // namespace
}  // namespace quillmar::host
