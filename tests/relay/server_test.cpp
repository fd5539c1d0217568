// The real quillmar-relay binary over TLS on loopback, driven by the host's
// own client and, where that client cannot go (raw bytes, dot segments), by a
// minimal TLS client.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64url.h"
#include "base/context.h"
#include "base/random.h"
#include "host/relay.h"
#include "relay/crypto.h"
#include "relay/server.h"
#include "support/child_process.h"
#include "support/loopback_socket.h"
#include "support/temp_dir.h"
#include "verify.h"
#include "support/paths.h"

// The test process's own environment; runTool copies every entry of it into the child's
// environment before appending its extra NAME=VALUE strings, so the child sees the test's
// variables plus those.
extern char** environ;

namespace quillmar::relay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Path of the relay executable, looked up once when the file's statics are set up; it is both the
// spawned program and argv[0] for every run and every served instance.
const std::string binary = quillmar::testing::relayBinary();

// Reads a whole file into a string; a file that cannot be opened gives an empty string, which is
// what runTool yields for an empty or absent output file.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The result of one finished run; exitCode stays -1 when the spawn fails or the child ends by a
// signal rather than by exiting.
struct ToolRun {
  int exitCode = -1;
  std::string out, err;
};

// Runs the binary to its end with stdin on /dev/null, with extra
// NAME=VALUE entries in its environment.
ToolRun runTool(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                std::vector<std::string> env = {}) {
  // argv[0] is the binary, followed by the caller's arguments; raw holds pointers into these
  // strings, so argv must stay alive until posix_spawn has copied them.
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  // Inherited entries come first and the extra ones after them, each array ending in the nullptr
  // that posix_spawn requires.
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Output goes to two files in the scratch folder rather than pipes, so a chatty child can never
  // block on a full pipe; each run truncates and overwrites the previous run's files.
  const auto out = scratch / "tool.out", err = scratch / "tool.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With stdin on /dev/null, a serve run given --stop-on-stdin-close sees end of input at once and
  // stops right after it starts listening, which several command-line tests rely on.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ToolRun run;
  // waitpid blocks until the child is gone, so the output files are complete when they are read
  // back below.
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, raw.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // Only a normal exit sets the code; WEXITSTATUS keeps the low eight bits, e.g. 70 for the
    // forced exit in the rewrite test.
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = slurp(out);
  run.err = slurp(err);
  return run;
}

// One parsed HTTP answer; when a header name repeats, the last value read wins.
struct RawAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One TLS connection that sends exactly the bytes it is given, from a
// loopback address of its choice; tls12Cipher limits it to TLS 1.2 with
// that one suite.
class RawClient {
 public:
  // Each setup step that fails returns early, leaving ok_ false; a failed cipher choice returns
  // before any socket is opened, and a failed connect leaves ssl_ null, which cipher() and the
  // destructor check.
  RawClient(std::uint16_t port, const std::filesystem::path& ca, const char* from = "127.0.0.1",
            const char* tls12Cipher = nullptr)
      : ctx_(SSL_CTX_new(TLS_client_method())) {
    // Trusts only the relay's own development CA, and SSL_VERIFY_PEER makes the handshake fail
    // unless the served certificate chains to it.
    SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (tls12Cipher) {
      // The cap to TLS 1.2 is needed because OpenSSL's cipher list governs only TLS 1.2 and below;
      // a TLS 1.3 handshake would ignore the one suite under test.
      SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
      SSL_CTX_set_security_level(ctx_, 0);  // let the client offer what the server must refuse
      if (SSL_CTX_set_cipher_list(ctx_, tls12Cipher) != 1) return;
    }
    // The source address is chosen per client, so tests that exercise per-address limits on the
    // shared server each speak from an address no other test uses.
    fd_ = quillmar::testing::connectFrom(port, from);
    if (fd_ < 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    ok_ = SSL_connect(ssl_) == 1;
  }
  // Frees the TLS object before closing its socket and the context last; no close_notify is sent,
  // so the server sees a bare TCP close. The class owns raw handles and is only ever made as a
  // prvalue, which C++17 constructs in place without a copy.
  ~RawClient() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  // Name of the negotiated suite, in OpenSSL's naming as used in the TLS test's table; empty when
  // no connection was made.
  std::string cipher() const { return ssl_ ? SSL_get_cipher_name(ssl_) : ""; }

  // Loops until every byte is written, advancing past whatever SSL_write reports; any error or
  // closed connection returns false, which the lifetime tests read as the server having hung up.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next answer; nullopt if the connection ends first.
  std::optional<RawAnswer> receive(bool head = false) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    RawAnswer a;
    std::istringstream lines(buffer_.substr(0, end));
    std::string line;
    std::getline(lines, line);
    // A status line shorter than 12 characters cannot hold "HTTP/1.1 " plus a three-digit code.
    if (line.size() < 12) return std::nullopt;
    // The code sits at offset 9: in "HTTP/1.1 404 Not Found", substr(9, 3) is "404".
    a.status = std::stoi(line.substr(9, 3));
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Names are lowered so lookups work whatever case the server uses; the value starts at the
      // first non-space after the colon.
      a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    // The extra 4 drops the CRLF CRLF that ends the head.
    buffer_.erase(0, end + 4);
    // A HEAD answer carries the file's Content-Length but no body, so head forces zero; otherwise
    // receive would wait for bytes that belong to the next answer. An answer without
    // Content-Length is taken to have no body.
    std::size_t length = head || !a.headers.contains("content-length") ? 0 : std::stoul(a.headers["content-length"]);
    while (buffer_.size() < length)
      if (!fill()) return std::nullopt;
    a.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return a;
  }

  // Sends one request and reads one answer; a failed send returns nullopt without reading.
  std::optional<RawAnswer> roundTrip(std::string_view request, bool head = false) {
    if (!send(request)) return std::nullopt;
    return receive(head);
  }

 private:
  // Appends up to 16 KiB from one SSL_read; false when the peer has closed or an error occurs,
  // which is how receive reports that the connection ended before a full answer.
  bool fill() {
    char buf[16384];
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
  // Bytes read but not yet handed out as an answer, carried between receive calls.
  std::string buffer_;
};

// A room ID with its two bearer tokens; the server is only ever given the SHA-256 hex of host and
// viewer, and the plain tokens are later sent as bearers.
struct RoomKeys {
  std::string id, host, viewer;
};

// One relay process serves every test in this suite, so state carries over between tests; tests
// keep apart by using random room IDs, distinct account names and distinct source addresses.
class RelayServer : public ::testing::Test {
 protected:
  // Builds a web folder with the app page, a script, a tests subfolder, and a symlink to a file
  // outside the folder, so RawRequests can check that only the intended files are served.
  static void SetUpTestSuite() {
    dir = new quillmar::testing::TempDir();
    auto web = *dir / "web";
    std::filesystem::create_directories(web);
    std::ofstream(web / "index.html") << "<!doctype html><title>app</title>";
    std::ofstream(web / "app.js") << "export const app = 1;";
    std::filesystem::create_directories(web / "tests");
    std::ofstream(web / "tests" / "app.test.mjs") << "test code";
    std::ofstream(*dir / "secret.txt") << "do not serve";
    std::filesystem::create_symlink(*dir / "secret.txt", web / "leak.txt");
    // ManyClientsAtOnce opens a hundred rooms within a second from one address.
    server = new quillmar::testing::ChildProcess({binary, "serve", "--data", (*dir / "data").string(), "--listen",
                                                  "127.0.0.1:0", "--web", web.string(), "--stop-on-stdin-close",
                                                  "--registrations-per-minute", "1000"});
    ASSERT_TRUE(server->started());
    const std::string line = server->readLine();
    const std::string prefix = "listening on https://127.0.0.1:";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
    base = "https://127.0.0.1:" + std::to_string(port);
  }
  static void TearDownTestSuite() {
    delete server;  // closes its stdin and waits for it to stop
    delete dir;
  }
  // The host client is pointed at the dev CA that serve wrote into its data folder; TearDown
  // clears the option again so later tests start from the default.
  void SetUp() override { host::setRelayOptions({.extraCAFile = *dir / "data" / "dev-ca.pem"}); }
  void TearDown() override { host::setRelayOptions({}); }

  // Every host-client request goes through relayRequest against this suite's base URL; an empty
  // bearer and a missing body are passed as given.
  static base::Result<json> call(std::string_view method, std::string_view path, std::string_view bearer = "",
                                 std::optional<json> body = std::nullopt) {
    return host::relayRequest(base::background(), base, method, path, bearer, body, true);
  }
  // The status of a failed call, 0 when it did not fail with one.
  static int statusOf(const base::Result<json>& r) {
    if (r) return 0;
    auto* s = r.error().detail<host::relayStatusError>();
    return s ? s->code : 0;
  }

  // Registers a fresh room through the host client. EXPECT rather than ASSERT is used because
  // ASSERT only works in functions returning void; after a failure the keys are still returned and
  // later calls on the room fail the test.
  static RoomKeys openRoom() {
    RoomKeys k{base::base64urlEncode(base::randomBytes(16)), newToken(), newToken()};
    auto r = call("POST", "/api/pairings", "",
                  json{{"id", k.id},
                       {"host_hash", sha256Hex(k.host)},
                       {"viewer_hash", sha256Hex(k.viewer)},
                       {"worldwide", false}});
    EXPECT_TRUE(r) << r.error().text();
    return k;
  }

  // Raw clients trust the same dev CA the host client uses.
  RawClient raw(const char* from = "127.0.0.1") { return RawClient(port, *dir / "data" / "dev-ca.pem", from); }

  // Suite-wide state, set in SetUpTestSuite and deleted in TearDownTestSuite, shared by all tests
  // of the fixture.
  static inline quillmar::testing::TempDir* dir = nullptr;
  static inline quillmar::testing::ChildProcess* server = nullptr;
  static inline std::uint16_t port = 0;
  static inline std::string base;
};

TEST_F(RelayServer, FullRoomFlowWithTheHostClient) {
  // The room's life in order: an empty poll, the viewer's offer, the host's read, the host's
  // answer, the viewer's read, and the host's close.
  const RoomKeys k = openRoom();
  const std::string room = "/api/pairings/" + k.id;
  const json offer{{"iv", "AAAAAAAAAAAAAAAA"}, {"data", "b2ZmZXI"}};
  const json answer{{"iv", "BBBBBBBBBBBBBBBB"}, {"data", "YW5zd2Vy"}};

  auto none = call("GET", room + "/offer", k.host);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, (json{{"envelope", nullptr}}));

  auto put = call("PUT", room + "/offer", k.viewer, offer);
  ASSERT_TRUE(put) << put.error().text();
  EXPECT_TRUE(put->is_null());  // 204
  // A second offer on the same room is refused with 409 while the first is still there.
  EXPECT_EQ(statusOf(call("PUT", room + "/offer", k.viewer, offer)), 409);

  auto polled = call("GET", room + "/offer", k.host);
  ASSERT_TRUE(polled);
  EXPECT_EQ((*polled)["envelope"], offer);

  ASSERT_TRUE(call("PUT", room + "/answer", k.host, answer));
  auto read = call("GET", room + "/answer", k.viewer);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["envelope"], answer);

  ASSERT_TRUE(call("DELETE", room, k.host));
  // After the close, both reads and a repeated close find nothing.
  EXPECT_EQ(statusOf(call("GET", room + "/offer", k.host)), 404);
  EXPECT_EQ(statusOf(call("DELETE", room, k.host)), 404);
}

TEST_F(RelayServer, RefusalsReachTheHostClientAsStatuses) {
  const RoomKeys k = openRoom(), other = openRoom();
  const std::string room = "/api/pairings/" + k.id;
  const json envelope{{"iv", "AAAA"}, {"data", "AAAA"}};
  // About 70 KiB of data, enough to draw 413 where a small envelope is accepted.
  json oversized{{"iv", "AAAA"}, {"data", std::string(70 * 1024, 'A')}};
  struct Case {
    const char* name;
    std::string method, path, bearer;
    std::optional<json> body;
    int status;
  };
  // Each case stands alone and changes nothing, so their order does not matter; the poll after the
  // loop confirms the room is still empty.
  const Case cases[] = {
      {"wrong bearer", "GET", room + "/offer", k.viewer, std::nullopt, 401},
      {"other room's host token", "GET", room + "/offer", other.host, std::nullopt, 401},
      {"other room's viewer token", "PUT", room + "/offer", other.viewer, envelope, 401},
      {"no bearer", "DELETE", room, "", std::nullopt, 401},
      {"unknown room", "GET", "/api/pairings/AAAAAAAAAAAAAAAAAAAAAA/offer", k.host, std::nullopt, 404},
      {"unknown route", "GET", "/api/nothing", "", std::nullopt, 404},
      {"wrong method", "POST", room + "/offer", k.host, envelope, 405},
      {"oversized body", "PUT", room + "/offer", k.viewer, oversized, 413},
      {"registration not an object", "POST", "/api/pairings", "", json("room"), 400},
      {"envelope missing data", "PUT", room + "/offer", k.viewer, json{{"iv", "AAAA"}}, 400},
      {"room id taken", "POST", "/api/pairings", "",
       json{{"id", k.id}, {"host_hash", sha256Hex("a")}, {"viewer_hash", sha256Hex("b")}, {"worldwide", true}}, 409},
      {"grant without credential", "POST", "/api/grants", "", json{{"room", k.id}}, 401},
      {"unknown sign-in code", "POST", "/api/accounts/signin", "", json{{"code", newToken()}}, 401},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.bearer, c.body);
    // On an unexpected success the answer body is shown, otherwise the error text.
    EXPECT_EQ(statusOf(r), c.status) << c.name << ": " << (r ? r->dump() : r.error().text());
  }
  // None of that touched the room.
  auto offer = call("GET", room + "/offer", k.host);
  ASSERT_TRUE(offer);
  EXPECT_EQ(*offer, (json{{"envelope", nullptr}}));
}

TEST_F(RelayServer, RawRequests) {
  // Every request in this test goes over this one connection, so later answers also prove that
  // earlier errors did not close it.
  RawClient c = raw();
  ASSERT_TRUE(c.ok());
  const RoomKeys k = openRoom();

  // Keep-alive: several requests on one connection.
  auto bad = c.roundTrip(
      "POST /api/pairings HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 6\r\n\r\n{\"id\":");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->headers["content-type"], "application/json");
  EXPECT_EQ(bad->headers["cache-control"], "no-store");
  EXPECT_EQ(json::parse(bad->body)["error"], "The request body is not valid JSON.");

  auto offer = c.roundTrip("GET /api/pairings/" + k.id + "/offer HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                           k.host + "\r\n\r\n");
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->status, 200);
  EXPECT_EQ(offer->body, R"({"envelope":null})");
  EXPECT_EQ(offer->headers["cache-control"], "no-store");

  // /app is answered with the contents of index.html as HTML.
  auto app = c.roundTrip("GET /app HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->status, 200);
  EXPECT_EQ(app->headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(app->body, "<!doctype html><title>app</title>");

  auto head = c.roundTrip("HEAD /app.js HTTP/1.1\r\nHost: x\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // 21 is the byte length of "export const app = 1;"; head=true keeps receive from waiting for a
  // body that HEAD never sends.
  EXPECT_EQ(head->headers["content-length"], "21");
  EXPECT_EQ(head->headers["content-type"], "text/javascript; charset=utf-8");

  // Dot segments plain and percent-encoded, an encoded slash, the symlink leading out of the web
  // folder, and files under tests/, reached directly or under /app, must each give 404 without the
  // secret or the test code in the body.
  for (const char* target : {"/../secret.txt", "/%2e%2e/secret.txt", "/app/../../secret.txt", "/leak.txt",
                             "/..%2fsecret.txt", "/.%2e/secret.txt", "/tests/app.test.mjs", "/app/tests/app.test.mjs"}) {
    auto r = c.roundTrip("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 404) << target;
    EXPECT_EQ(r->body.find("do not serve"), std::string::npos) << target;
    EXPECT_EQ(r->body.find("test code"), std::string::npos) << target;
  }
  // After all that the connection still serves.
  auto js = c.roundTrip("GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->body, "export const app = 1;");
}

TEST_F(RelayServer, BrokenHttpIsAnsweredThenClosed) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // Each case opens its own connection, since the server closes it after answering a request it
  // cannot go on from.
  const Case cases[] = {
      {"not HTTP", "HELLO\r\n\r\n", 400},
      {"huge header", "GET / HTTP/1.1\r\nX-Big: " + std::string(10000, 'a') + "\r\n\r\n", 431},
      {"body over the limit", "PUT /api/pairings/AAAAAAAAAAAAAAAAAAAAAA/offer HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" +
                                  std::string(200000, 'a'),
       413},
  };
  for (const auto& c : cases) {
    RawClient client = raw();
    ASSERT_TRUE(client.ok());
    auto r = client.roundTrip(c.request);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->headers["connection"], "close") << c.name;
    // After the error answer the server must close: the next receive finds the connection ended.
    EXPECT_FALSE(client.receive()) << c.name;
  }
}

TEST_F(RelayServer, AccountSignInAndGrant) {
  const auto data = (*dir / "data").string();
  // The tool writes to the data folder of the running server; --listen makes the printed link use
  // the server's real address and port.
  auto added = runTool({"account", "add", "alice", "--data", data, "--listen", "127.0.0.1:" + std::to_string(port)},
                       dir->path());
  ASSERT_EQ(added.exitCode, 0) << added.err;
  const std::string prefix = base + "/app#signin=";
  ASSERT_TRUE(added.out.starts_with(prefix)) << added.out;
  // The sign-in code is the 43 characters after the link prefix, and the output must be the link
  // plus one newline and nothing else.
  const std::string code = added.out.substr(prefix.size(), 43);
  EXPECT_EQ(added.out, prefix + code + "\n");

  auto key = runTool({"key", "--data", data}, dir->path());
  ASSERT_EQ(key.exitCode, 0) << key.err;
  // The key command prints a 43-character public key and a newline.
  ASSERT_EQ(key.out.size(), 44u);
  const std::string publicKey = key.out.substr(0, 43);

  auto in = call("POST", "/api/accounts/signin", "", json{{"code", code}});
  ASSERT_TRUE(in) << in.error().text();
  const auto credential = (*in)["credential"].get<std::string>();
  const auto account = (*in)["account"].get<std::string>();
  // A sign-in code works once; its second use is refused.
  EXPECT_EQ(statusOf(call("POST", "/api/accounts/signin", "", json{{"code", code}})), 401);

  const RoomKeys k = openRoom();
  auto g = call("POST", "/api/grants", credential, json{{"room", k.id}});
  ASSERT_TRUE(g) << g.error().text();
  const auto payload = (*g)["payload"].get<std::string>();
  // The grant is a base64url JSON payload with an Ed25519 signature that must verify under the key
  // printed by the key command.
  EXPECT_TRUE(testing::verifyEd25519(publicKey, payload, (*g)["signature"].get<std::string>()));
  auto decoded = base::base64urlDecode(payload);
  ASSERT_TRUE(decoded);
  auto grant = json::parse(std::string(decoded->begin(), decoded->end()));
  EXPECT_EQ(grant["scope"], "quillmar-session-v1");
  EXPECT_EQ(grant["account"], account);
  EXPECT_EQ(grant["room"], k.id);
  EXPECT_TRUE(grant["expires_at"].is_number_integer());

  // Grants are refused for a room that does not exist, and a room's host token is no account
  // credential.
  EXPECT_EQ(statusOf(call("POST", "/api/grants", credential, json{{"room", "AAAAAAAAAAAAAAAAAAAAAA"}})), 404);
  EXPECT_EQ(statusOf(call("POST", "/api/grants", k.host, json{{"room", k.id}})), 401);
}

TEST_F(RelayServer, SavedPCOverHttps) {
  const auto data = (*dir / "data").string();
  auto added = runTool({"account", "add", "carol", "--data", data}, dir->path());
  ASSERT_EQ(added.exitCode, 0) << added.err;
  // Without --listen the link's address may differ, so the code is found after "#signin=", whose 8
  // characters are skipped.
  const std::string code = added.out.substr(added.out.find("#signin=") + 8, 43);
  auto in = call("POST", "/api/accounts/signin", "", json{{"code", code}});
  ASSERT_TRUE(in) << in.error().text();
  const auto credential = (*in)["credential"].get<std::string>();
  const auto account = (*in)["account"].get<std::string>();
  const RoomKeys room = openRoom();
  auto grant = call("POST", "/api/grants", credential, json{{"room", room.id}});
  ASSERT_TRUE(grant) << grant.error().text();

  const std::string id = base::base64urlEncode(base::randomBytes(16)), token = newToken();
  const testing::TestSigner signer;
  const std::string controller = base::base64urlEncode(base::randomBytes(16));
  // The statement the computer signs: a fixed tag, then account, saved ID, controller, room and
  // name, one per line; the same values go into the registration body below.
  const std::string statement =
      "quillmar-computer-v1\n" + account + "\n" + id + "\n" + controller + "\n" + room.id + "\nCarol's PC";
  auto registered = call("POST", "/api/saved", "",
                         json{{"id", id},
                              {"host_hash", sha256Hex(token)},
                              {"grant", *grant},
                              {"computer",
                               {{"id", signer.computerID()},
                                {"public_key", signer.publicKey()},
                                {"controller", controller},
                                {"name", "Carol's PC"},
                                {"signature", signer.sign(statement)}}}});
  ASSERT_TRUE(registered) << registered.error().text();
  EXPECT_EQ(*registered, json::object());

  const std::string path = "/api/saved/" + id;
  const json command{{"iv", "AAAAAAAAAAAAAAAA"}, {"data", "Y29tbWFuZA"}};
  // The account's credential leaves a command for the saved PC, and the PC's own token takes it.
  ASSERT_TRUE(call("PUT", path + "/command", credential, json{{"envelope", command}}));
  auto took = call("POST", path + "/take", token, json{{"busy", true}});
  ASSERT_TRUE(took) << took.error().text();
  EXPECT_EQ(*took, (json{{"envelope", command}}));

  // The host's client reads the service's Retry-After and its "deleted" answer.
  auto early = call("POST", path + "/take", token, json{{"busy", true}});
  // A second take right after the first is refused with 429; the host client turns Retry-After
  // into retryAfter, expected to be 1 or 2 seconds.
  ASSERT_EQ(statusOf(early), 429);
  auto wait = early.error().detail<host::relayStatusError>()->retryAfter;
  EXPECT_TRUE(wait == 1s || wait == 2s) << wait.count();

  auto pcs = call("GET", "/api/saved", credential);
  ASSERT_TRUE(pcs) << pcs.error().text();
  ASSERT_EQ((*pcs)["pcs"].size(), 1u);
  EXPECT_EQ((*pcs)["pcs"][0]["name"], "Carol's PC");
  // The listing shows the PC online and busy because the last take reported busy true.
  EXPECT_EQ((*pcs)["pcs"][0]["online"], true);
  EXPECT_EQ((*pcs)["pcs"][0]["busy"], true);

  ASSERT_TRUE(call("DELETE", path, token));
  auto gone = call("POST", path + "/take", token, json{{"busy", false}});
  ASSERT_EQ(statusOf(gone), 404);
  // forgotten tells a PC deleted by its owner apart from an ID the service never knew, though both
  // answer 404.
  EXPECT_TRUE(gone.error().detail<host::relayStatusError>()->forgotten);
  auto unknown = call("POST", "/api/saved/AAAAAAAAAAAAAAAAAAAAAA/take", token, json{{"busy", false}});
  ASSERT_EQ(statusOf(unknown), 404);
  EXPECT_FALSE(unknown.error().detail<host::relayStatusError>()->forgotten);
}

// Builds a complete HTTP/1.1 request; every caller-supplied header must end in CRLF, and
// Content-Length is always sent, as 0 when there is no body.
std::string rawRequest(std::string_view method, std::string_view target, std::string_view headers = "",
                       std::string_view body = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The same registration JSON openRoom sends, as text for raw requests.
std::string registrationBody(const RoomKeys& k) {
  return json{{"id", k.id}, {"host_hash", sha256Hex(k.host)}, {"viewer_hash", sha256Hex(k.viewer)}, {"worldwide", false}}
      .dump();
}

// Fresh keys for a room that is not yet registered.
RoomKeys newKeys() { return {base::base64urlEncode(base::randomBytes(16)), newToken(), newToken()}; }

TEST_F(RelayServer, EveryAnswerCarriesTheSecurityHeaders) {
  // This local string shadows the json type inside this test; the 413 case sends it as a header
  // line.
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // Covers answers from the app files, the API, refusals before routing, and errors raised while
  // parsing HTTP, each on its own connection since some of them close it.
  const Case cases[] = {
      {"the app", rawRequest("GET", "/app"), 200},
      {"a missing file", rawRequest("GET", "/missing.js"), 404},
      {"an unknown room", rawRequest("GET", "/api/pairings/AAAAAAAAAAAAAAAAAAAAAA/offer"), 404},
      {"a body that is not JSON", rawRequest("POST", "/api/pairings", "Content-Type: text/plain\r\n", "{}"), 415},
      {"a preflight", rawRequest("OPTIONS", "/api/pairings", "Origin: https://elsewhere.example\r\n"), 405},
      {"not HTTP", "HELLO\r\n\r\n", 400},
      {"huge header", "GET / HTTP/1.1\r\nX-Big: " + std::string(10000, 'a') + "\r\n\r\n", 431},
      {"body over the limit", rawRequest("POST", "/api/pairings", json, std::string(200000, 'a')), 413},
  };
  for (const auto& c : cases) {
    RawClient client = raw();
    ASSERT_TRUE(client.ok());
    auto r = client.roundTrip(c.request);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    const std::string policy = r->headers["content-security-policy"];
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << c.name << ": " << policy;
    EXPECT_NE(policy.find("default-src 'self'"), std::string::npos) << c.name << ": " << policy;
    EXPECT_EQ(r->headers["x-frame-options"], "DENY") << c.name;
    EXPECT_EQ(r->headers["strict-transport-security"], "max-age=31536000") << c.name;
    EXPECT_EQ(r->headers["x-content-type-options"], "nosniff") << c.name;
    EXPECT_EQ(r->headers["cache-control"], "no-store") << c.name;
    // No answer invites another site's page to read it.
    EXPECT_FALSE(r->headers.contains("access-control-allow-origin")) << c.name;
  }
}

TEST_F(RelayServer, APageElsewhereCannotOpenRooms) {
  // What a form or fetch from another site's page may send without a preflight.
  const RoomKeys k = newKeys();
  // These are content types a page on another site can send in a form or fetch without a
  // preflight; the server must refuse each with 415 before reading the body as a registration.
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x"}) {
    RawClient c = raw();
    ASSERT_TRUE(c.ok());
    auto r = c.roundTrip(rawRequest("POST", "/api/pairings",
                                    "Origin: https://elsewhere.example\r\nContent-Type: " + std::string(type) + "\r\n",
                                    registrationBody(k)));
    ASSERT_TRUE(r) << type;
    EXPECT_EQ(r->status, 415) << type;
  }
  // The refused attempts left no room behind: the ID is still unknown.
  EXPECT_EQ(statusOf(call("GET", "/api/pairings/" + k.id + "/offer", k.host)), 404);
  // The host's own client sends JSON and gets its room.
  EXPECT_TRUE(call("POST", "/api/pairings", "", json::parse(registrationBody(k))));
}

TEST_F(RelayServer, TlsTwelveOnlyWithForwardSecrecyAndAuthenticatedEncryption) {
  struct Case {
    const char* cipher;
    bool accepted;
  };
  // Each case restricts the client to TLS 1.2 and one suite: the three AEAD suites must be
  // negotiated exactly, and the CBC suites with SHA-1 or SHA-2 MACs must fail the handshake.
  const Case cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"ECDHE-ECDSA-AES128-SHA", false},
      {"ECDHE-ECDSA-AES256-SHA", false},
      {"ECDHE-ECDSA-AES128-SHA256", false},
      {"ECDHE-ECDSA-AES256-SHA384", false},
  };
  for (const auto& c : cases) {
    RawClient client(port, *dir / "data" / "dev-ca.pem", "127.0.0.1", c.cipher);
    EXPECT_EQ(client.ok(), c.accepted) << c.cipher;
    if (client.ok()) {
      EXPECT_EQ(client.cipher(), c.cipher);
    }
  }
  // A client with OpenSSL's default settings, TLS 1.3 included, still connects.
  RawClient modern = raw();
  EXPECT_TRUE(modern.ok());
}

TEST_F(RelayServer, AConnectionEndsAfterAThousandRequests) {
  // Its own source address keeps this connection clear of limits other tests on the shared server
  // may have used up.
  RawClient c = raw("127.0.0.31");
  ASSERT_TRUE(c.ok());
  const ServerConfig defaults;
  std::string all;
  // All requests go out in one write, so the server reads them pipelined and receive must split
  // the answers out of one stream.
  for (std::size_t i = 0; i < defaults.requestsPerConnection; ++i) all += rawRequest("GET", "/api/nothing");
  ASSERT_TRUE(c.send(all));
  for (std::size_t i = 1; i <= defaults.requestsPerConnection; ++i) {
    auto r = c.receive();
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->status, 404) << i;
    const bool last = i == defaults.requestsPerConnection;
    // Only the last permitted answer says Connection: close, then the connection ends.
    ASSERT_EQ(r->headers["connection"] == "close", last) << i;
  }
  EXPECT_FALSE(c.receive());
}

TEST_F(RelayServer, SignInAttemptsPerAddressAreLimited) {
  RawClient c = raw("127.0.0.32");
  ASSERT_TRUE(c.ok());
  auto attempt = [&] {
    return c.roundTrip(rawRequest("POST", "/api/accounts/signin", "Content-Type: application/json\r\n",
                                  json{{"code", newToken()}}.dump()));
  };
  // Each attempt with an unknown code is answered 401 until the rule's burst is spent; the next is
  // refused with 429 and a Retry-After of 3.
  for (std::size_t i = 0; i < Throttles::signInRule.burst; ++i) {
    auto r = attempt();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 401) << i;
  }
  auto refused = attempt();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->headers["retry-after"], "3");
  // Another address is not held back.
  RawClient other = raw("127.0.0.33");
  auto fine = other.roundTrip(rawRequest("POST", "/api/accounts/signin", "Content-Type: application/json\r\n",
                                         json{{"code", newToken()}}.dump()));
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 401);
}

// Requests that wait on the accounts file must not keep rooms waiting.
TEST_F(RelayServer, RoomsAreAnsweredWhileSignInsWaitForTheAccountsFile) {
  const auto data = (*dir / "data").string();
  std::vector<std::string> codes;
  // Four accounts give four sign-in codes, each needing a read of the accounts file.
  for (int i = 0; i < 4; ++i) {
    auto added = runTool({"account", "add", "waiting" + std::to_string(i), "--data", data}, dir->path());
    ASSERT_EQ(added.exitCode, 0) << added.err;
    codes.push_back(added.out.substr(added.out.find("#signin=") + 8, 43));
  }
  // Another process rewriting the file holds this lock; so does the test now.
  int lock = ::open((*dir / "data" / "accounts.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  std::vector<std::future<int>> signIns;
  for (const auto& code : codes)
    signIns.push_back(std::async(std::launch::async, [&, code] {
      RawClient c = raw("127.0.0.34");
      auto r = c.roundTrip(rawRequest("POST", "/api/accounts/signin", "Content-Type: application/json\r\n",
                                      json{{"code", code}}.dump()));
      return r ? r->status : 0;
    }));
  // The pause gives the sign-ins time to reach the lock before the room requests are tried.
  std::this_thread::sleep_for(300ms);  // let them reach the lock

  const RoomKeys k = openRoom();
  auto polled = call("GET", "/api/pairings/" + k.id + "/offer", k.host);
  EXPECT_TRUE(polled) << polled.error().text();

  ::close(lock);  // releases the lock
  for (auto& f : signIns) EXPECT_EQ(f.get(), 200);
}

TEST_F(RelayServer, ARevokedAccountIsSignedOutAtOnce) {
  const auto data = (*dir / "data").string();
  auto added = runTool({"account", "add", "dave", "--data", data}, dir->path());
  ASSERT_EQ(added.exitCode, 0) << added.err;
  auto in = call("POST", "/api/accounts/signin", "", json{{"code", added.out.substr(added.out.find("#signin=") + 8, 43)}});
  ASSERT_TRUE(in) << in.error().text();
  const auto credential = (*in)["credential"].get<std::string>();
  // A second, unused sign-in link for the same account, which the revoke must also void.
  auto link = runTool({"account", "link", "dave", "--data", data}, dir->path());
  ASSERT_EQ(link.exitCode, 0) << link.err;
  const std::string unused = link.out.substr(link.out.find("#signin=") + 8, 43);
  const RoomKeys k = openRoom();
  ASSERT_TRUE(call("POST", "/api/grants", credential, json{{"room", k.id}}));

  auto revoked = runTool({"account", "revoke", "dave", "--data", data}, dir->path());
  ASSERT_EQ(revoked.exitCode, 0) << revoked.err;
  // The revoke reports one signed-in browser and one unused link, and from then on the credential
  // and the unused code are refused by the running server.
  EXPECT_EQ(revoked.out, "Signed out 1 browser of the account \"dave\" and voided 1 unused sign-in link.\n");
  EXPECT_EQ(statusOf(call("POST", "/api/grants", credential, json{{"room", k.id}})), 401);
  EXPECT_EQ(statusOf(call("POST", "/api/accounts/signin", "", json{{"code", unused}})), 401);

  auto unknown = runTool({"account", "revoke", "nobody", "--data", data}, dir->path());
  // An unknown account name is exit 1 with one message line, not the exit 2 kept for command-line
  // mistakes.
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.err, "quillmar-relay: There is no account named \"nobody\".\n");
}

TEST_F(RelayServer, ManyClientsAtOnce) {
  // 4 threads × 25 rounds = 100 registrations from one address, within the 1000 per minute the
  // suite's server allows.
  constexpr int threads = 4, rounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        const RoomKeys k = openRoom();
        const std::string room = "/api/pairings/" + k.id;
        // The envelope data encodes the room ID, so an answer from the wrong room fails the
        // comparison.
        const json e{{"iv", "AAAA"}, {"data", base::base64urlEncode(k.id)}};
        bool ok = call("PUT", room + "/offer", k.viewer, e).has_value();
        auto got = call("GET", room + "/offer", k.host);
        ok = ok && got && (*got)["envelope"] == e && call("DELETE", room, k.host).has_value();
        // Failures are counted on an atomic and checked once all threads are joined.
        if (!ok) ++failures;
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
}

// A service with small shares per address, so each limit shows in a few
// requests. Each test speaks from loopback addresses of its own.
class RelayLimits : public ::testing::Test {
 protected:
  // With limits this small, each one is reached within a few requests.
  static constexpr int roomsPerAddress = 3, registrationsPerMinute = 6, connectionsPerAddress = 4;

  // A separate server with these limits and no web folder, shared by the tests of this suite.
  static void SetUpTestSuite() {
    // A connection over its share is closed under the client's feet; writing
    // to it must fail the write, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    dir = new quillmar::testing::TempDir();
    server = new quillmar::testing::ChildProcess(
        {binary, "serve", "--data", (*dir / "data").string(), "--listen", "127.0.0.1:0", "--stop-on-stdin-close",
         "--rooms-per-address", std::to_string(roomsPerAddress), "--registrations-per-minute",
         std::to_string(registrationsPerMinute), "--connections-per-address", std::to_string(connectionsPerAddress)});
    ASSERT_TRUE(server->started());
    const std::string line = server->readLine();
    const std::string prefix = "listening on https://127.0.0.1:";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
  }
  static void TearDownTestSuite() {
    delete server;
    delete dir;
  }

  // A raw client from the given source address, trusting this server's dev CA.
  static RawClient client(const char* from) { return RawClient(port, *dir / "data" / "dev-ca.pem", from); }

  // Registers a room from the address; the answer, or nullopt.
  static std::optional<RawAnswer> open(const char* from, const RoomKeys& k) {
    RawClient c = client(from);
    if (!c.ok()) return std::nullopt;
    return c.roundTrip(rawRequest("POST", "/api/pairings", "Content-Type: application/json\r\n", registrationBody(k)));
  }

  static inline quillmar::testing::TempDir* dir = nullptr;
  static inline quillmar::testing::ChildProcess* server = nullptr;
  static inline std::uint16_t port = 0;
};

TEST_F(RelayLimits, OneAddressHoldsOnlyItsShareOfRooms) {
  std::vector<RoomKeys> rooms;
  for (int i = 0; i < roomsPerAddress; ++i) {
    rooms.push_back(newKeys());
    auto r = open("127.0.0.41", rooms.back());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201) << i;
  }
  auto refused = open("127.0.0.41", newKeys());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  const int wait = std::stoi(refused->headers["retry-after"]);
  // The refusal's Retry-After counts down to when the address's oldest room ends, so it lies just
  // under 300 seconds.
  EXPECT_TRUE(wait > 290 && wait <= 300) << wait;  // until its first room ends
  EXPECT_TRUE(json::parse(refused->body).contains("error"));

  // The room limit is per address: another address still registers.
  auto elsewhere = open("127.0.0.42", newKeys());
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 201);

  // Closing a room makes room for the next.
  RawClient c = client("127.0.0.41");
  // Deleting one of the three rooms frees a slot, so the next registration from that address
  // succeeds.
  auto closed = c.roundTrip(rawRequest("DELETE", "/api/pairings/" + rooms[0].id, "Authorization: Bearer " + rooms[0].host + "\r\n"));
  ASSERT_TRUE(closed);
  ASSERT_EQ(closed->status, 204);
  auto again = open("127.0.0.41", newKeys());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 201);
}

TEST_F(RelayLimits, RegistrationsPerAddressAreRateLimited) {
  RawClient c = client("127.0.0.43");
  ASSERT_TRUE(c.ok());
  // Each room is deleted right after it is made, so the three-room cap is never reached and only
  // the registration rate can refuse.
  auto registerAndClose = [&] {
    const RoomKeys k = newKeys();
    auto r = c.roundTrip(rawRequest("POST", "/api/pairings", "Content-Type: application/json\r\n", registrationBody(k)));
    if (r && r->status == 201)
      c.roundTrip(rawRequest("DELETE", "/api/pairings/" + k.id, "Authorization: Bearer " + k.host + "\r\n"));
    return r;
  };
  for (int i = 0; i < registrationsPerMinute; ++i) {
    auto r = registerAndClose();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201) << i;
  }
  auto refused = registerAndClose();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  const int wait = std::stoi(refused->headers["retry-after"]);
  // Six registrations a minute is one every 10 seconds, so the refusal asks to wait 9 to 10
  // seconds.
  EXPECT_TRUE(wait >= 9 && wait <= 10) << wait;  // a minute over six registrations
}

TEST_F(RelayLimits, OneAddressHoldsOnlyItsShareOfConnections) {
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < connectionsPerAddress; ++i) {
    // Each held connection also completes a request, so the server has surely accepted and counted
    // it before the next one opens.
    held.push_back(std::make_unique<RawClient>(port, *dir / "data" / "dev-ca.pem", "127.0.0.44"));
    ASSERT_TRUE(held.back()->ok()) << i;
    auto r = held.back()->roundTrip(rawRequest("GET", "/api/nothing"));
    ASSERT_TRUE(r) << i;
  }
  // A fifth connection from the same address fails before its handshake completes.
  RawClient over = client("127.0.0.44");
  EXPECT_FALSE(over.ok());
  RawClient elsewhere = client("127.0.0.45");
  EXPECT_TRUE(elsewhere.ok());

  // A closed connection gives its slot back; the service sees the close a moment later.
  held.pop_back();
  bool admitted = false;
  for (int i = 0; i < 50 && !admitted; ++i) {
    admitted = client("127.0.0.44").ok();
    if (!admitted) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(admitted);
}

// However busy, a connection lasts no longer than --connection-seconds: a
// client that keeps one alive with a request now and then must reconnect.
TEST(RelayConnectionLifetime, EndsTheConnectionHoweverBusy) {
  // A write to a connection the server has closed must fail the write rather than kill the test
  // with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  quillmar::testing::TempDir dir;
  // A private server whose connections last one second, so the limit shows quickly without
  // touching the shared servers.
  quillmar::testing::ChildProcess server({binary, "serve", "--data",
                                          (dir.path() / "data").string(), "--listen", "127.0.0.1:0",
                                          "--stop-on-stdin-close", "--connection-seconds", "1"});
  ASSERT_TRUE(server.started());
  const std::string line = server.readLine();
  const std::string prefix = "listening on https://127.0.0.1:";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  RawClient c(static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size()))), dir.path() / "data" / "dev-ca.pem");
  ASSERT_TRUE(c.ok());
  auto early = c.roundTrip(rawRequest("GET", "/api/nothing"));
  ASSERT_TRUE(early);
  // Within the lifetime the connection stays open.
  EXPECT_NE(early->headers["connection"], "close");
  // Past the lifetime the service has closed the connection, or, if its
  // timer is late, says so on the answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // After 1.5 seconds any outcome passes except an answer that keeps the connection open: the send
  // or read may fail, or the answer must say close and the connection then end.
  if (c.send(rawRequest("GET", "/api/nothing"))) {
    if (auto late = c.receive()) {
      EXPECT_EQ(late->headers["connection"], "close");
      EXPECT_FALSE(c.receive());
    }
  }
}

// Each test gets a fresh temporary folder and runs the tool directly, with no server running.
class RelayCommandLine : public ::testing::Test {
 protected:
  quillmar::testing::TempDir dir_;
};

TEST_F(RelayCommandLine, MistakesExitWithTwoAndASentence) {
  // Each entry is one invalid command line, from no command at all to a data folder inside the web
  // folder or equal to it.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"serve"},
      {"serve", "--data", dir_.path().string(), "--listen", "somewhere"},
      {"serve", "--data", dir_.path().string(), "--web", (dir_ / "missing").string()},
      {"account", "add", "--data", dir_.path().string()},
      {"account", "add", "bad\tname", "--data", dir_.path().string()},
      {"key", "--data", dir_.path().string(), "--verbose"},
      {"account", "revoke", "alice", "--data", dir_.path().string(), "--url", "https://relay.example"},
      {"serve", "--data", dir_.path().string(), "--rooms-per-address", "0"},
      // The keys in the data folder would be served with the app.
      {"serve", "--data", (dir_ / "web" / "data").string(), "--web", (dir_ / "web").string(), "--stop-on-stdin-close"},
      {"serve", "--data", (dir_ / "web").string(), "--web", (dir_ / "web").string(), "--stop-on-stdin-close"},
  };
  // Created before the loop so the two last cases, which need an existing web folder, fail for the
  // data folder's place and not for a missing folder.
  std::filesystem::create_directories(dir_ / "web" / "data");
  for (const auto& args : cases) {
    auto r = runTool(args, dir_.path());
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(r.exitCode, 2) << shown;
    EXPECT_TRUE(r.out.empty()) << shown;
    ASSERT_TRUE(r.err.starts_with("quillmar-relay: ")) << shown << r.err;
    EXPECT_TRUE(r.err.ends_with(".\n")) << shown << r.err;
    // The only newline is the last character, so the message is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << shown << r.err;
  }
}

TEST_F(RelayCommandLine, AnExistingDataFolderIsMadeOwnerOnly) {
  const auto data = dir_ / "data";
  std::filesystem::create_directories(data);
  ::chmod(data.c_str(), 0755);
  auto r = runTool({"key", "--data", data.string()}, dir_.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A crash at any step of rewriting accounts.json leaves the old file or the
// new one under its name, never a part; what it leaves beside it goes at the
// next start.
TEST_F(RelayCommandLine, AnAccountsRewriteCutShortLeavesNoHalfFile) {
  // QUILLMAR_RELAY_EXIT_AT_WRITE_STEP makes the tool exit with code 70 at that step of the
  // rewrite; step 5 is where the new file is renamed into place.
  constexpr int steps = 6, renamedAt = 5;
  for (int step = 1; step <= steps; ++step) {
    // Each step uses its own data folder, so no earlier step's leftovers affect it.
    const auto data = dir_ / ("data" + std::to_string(step));
    auto first = runTool({"account", "add", "alice", "--data", data.string()}, dir_.path());
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const std::string before = slurp(data / "accounts.json");

    auto cut = runTool({"account", "add", "bob", "--data", data.string()}, dir_.path(),
                       {"QUILLMAR_RELAY_EXIT_AT_WRITE_STEP=" + std::to_string(step)});
    EXPECT_EQ(cut.exitCode, 70) << "step " << step;
    const std::string after = slurp(data / "accounts.json");
    // Parsing without exceptions yields a discarded value for a half-written file, which is not an
    // object, so the assertion catches it.
    auto parsed = json::parse(after, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << "step " << step << ": " << after;
    if (step < renamedAt) {
      EXPECT_EQ(after, before) << "step " << step;
    } else {
      EXPECT_EQ(parsed["accounts"].size(), 2u) << "step " << step;
    }
    auto leftovers = [&] {
      int n = 0;
      for (const auto& e : std::filesystem::directory_iterator(data))
        n += e.path().filename().string().starts_with("accounts.json.tmp-");
      return n;
    };
    // Before the rename exactly one temporary file is left beside the old file; from the rename on
    // none is.
    EXPECT_EQ(leftovers(), step < renamedAt ? 1 : 0) << "step " << step;

    // With stdin on /dev/null the service stops once it listens; starting it must clear the
    // leftovers without changing accounts.json.
    auto served = runTool({"serve", "--data", data.string(), "--listen", "127.0.0.1:0", "--stop-on-stdin-close"},
                          dir_.path());
    EXPECT_EQ(served.exitCode, 0) << served.err;
    EXPECT_EQ(leftovers(), 0) << "step " << step;
    EXPECT_EQ(slurp(data / "accounts.json"), after) << "step " << step;
  }
}

TEST_F(RelayCommandLine, KeyIsStableAndServeStopsWhenStdinEnds) {
  const auto data = (dir_ / "data").string();
  auto first = runTool({"key", "--data", data}, dir_.path());
  auto second = runTool({"key", "--data", data}, dir_.path());
  ASSERT_EQ(first.exitCode, 0) << first.err;
  // The key is 43 base64url characters, and a second run on the same folder prints the same.
  EXPECT_TRUE(isBase64url(first.out.substr(0, 43), 43));
  EXPECT_EQ(first.out, second.out);

  // stdin is /dev/null here, so the service stops as soon as it listens.
  auto served = runTool({"serve", "--data", data, "--listen", "127.0.0.1:0", "--stop-on-stdin-close"}, dir_.path());
  EXPECT_EQ(served.exitCode, 0) << served.err;
  EXPECT_TRUE(served.out.starts_with("listening on https://127.0.0.1:")) << served.out;
  // Starting the service creates the dev CA in the data folder.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data" / "dev-ca.pem"));

  auto busy = runTool({"account", "add", "alice", "--data", data}, dir_.path());
  ASSERT_EQ(busy.exitCode, 0) << busy.err;
  EXPECT_TRUE(busy.out.starts_with("https://127.0.0.1:8443/app#signin=")) << busy.out;
  auto twice = runTool({"account", "add", "alice", "--data", data}, dir_.path());
  // Adding an existing name fails with a one-line message.
  EXPECT_NE(twice.exitCode, 0);
  EXPECT_EQ(twice.err, "quillmar-relay: An account named \"alice\" already exists.\n");
}

TEST_F(RelayCommandLine, ADamagedSavedFileStopsTheStart) {
  const auto data = dir_ / "data";
  std::filesystem::create_directories(data);
  // A saved.json cut short inside its JSON object.
  std::ofstream(data / "saved.json") << "{\"version\":1,";
  auto served = runTool({"serve", "--data", data.string(), "--listen", "127.0.0.1:0", "--stop-on-stdin-close"},
                        dir_.path());
  EXPECT_EQ(served.exitCode, 1);
  EXPECT_TRUE(served.out.empty()) << served.out;
  EXPECT_EQ(served.err, "quillmar-relay: " + (data / "saved.json").string() +
                            " is damaged, so the saved PCs cannot be read. Repair or remove it, then start the "
                            "service again.\n");
  // The damaged file is left exactly as it was, so nothing saved in it is lost.
  EXPECT_EQ(slurp(data / "saved.json"), "{\"version\":1,");
}

}  // namespace
}  // namespace quillmar::relay
