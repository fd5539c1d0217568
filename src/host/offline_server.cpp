// Boost.Beast lives in this file alone: it is heavy to compile, and nothing
// else in the host needs to see it.
#include "host/offline_server.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/offline_web.h"

namespace quillmar::host {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using beast::error_code;

// Time allowed for the TLS handshake, for a request header once its first byte is in, and for
// writing each response.
constexpr auto headerTimeout = std::chrono::seconds(5);
// How long a kept-alive connection may wait between requests: 60 s on the secure port, 30 s on the
// certificate port.
constexpr auto secureIdle = std::chrono::seconds(60);
constexpr auto certificateIdle = std::chrono::seconds(30);
constexpr auto webSocketHandshake = std::chrono::seconds(5);
constexpr auto closeTimeout = std::chrono::seconds(2);
// Parser limits for header and body; each connection's read buffer is sized to their sum.
constexpr std::size_t headerLimit = 8 * 1024;
constexpr std::size_t bodyLimit = 64 * 1024;
// Largest WebSocket message read, in bytes; a larger message fails the read.
constexpr std::size_t messageLimit = 10'000;

// Something the servers close when they stop.
class closable {
 public:
  virtual ~closable() = default;
  virtual void shut() = 0;  // on the server thread
};

// One finished or unfinished socket operation that another thread waits for.
struct operation {
  bool done = false;
  // Starts as success with an empty string; finish replaces it.
  base::Result<std::string> result{std::string()};
  std::string payload;  // what a write sends; kept alive until it finishes
};

// What both servers share: the io_context, its thread, the live connections,
// and the one condition that threads waiting for a socket operation sleep on.
struct core : std::enable_shared_from_this<core> {
  explicit core(OfflineServerConfig c) : config(std::move(c)) {}

  OfflineServerConfig config;
  // The hint 1 tells Asio that a single thread runs this context, and every handler runs on
  // core::thread.
  net::io_context ioc{1};
  ssl::context tls{ssl::context::tls_server};
  // The exact Origin header that a WebSocket upgrade must carry; set in start.
  std::string expectedOrigin;
  std::thread thread;
  // Set when closing or failure begins. New connections and the listeners check it, so nothing new
  // starts after a stop.
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable changed;
  bool finished = false;  // the thread has stopped running handlers
  // Held weakly so a finished connection is freed once its handlers end; expired entries are
  // pruned on each track.
  std::vector<std::weak_ptr<closable>> live;

  // Runs fn on the server thread; false once that thread has stopped.
  bool post(std::function<void()> fn) {
    // Holding mu while checking finished orders each post against the thread setting finished.
    // Anything posted before that point is drained by the thread's second run.
    std::lock_guard lock(mu);
    if (finished) return false;
    net::post(ioc, std::move(fn));
    return true;
  }

  void track(const std::shared_ptr<closable>& c) {
    std::lock_guard lock(mu);
    std::erase_if(live, [](const std::weak_ptr<closable>& w) { return w.expired(); });
    live.push_back(c);
  }

  void finish(operation& op, base::Result<std::string> result) {
    {
      std::lock_guard lock(mu);
      // Both fields are set under mu, so await's predicate sees done and result together.
      op.done = true;
      op.result = std::move(result);
    }
    changed.notify_all();
  }

  // Waits until op is done, the server thread stopped, or the deadline;
  // false on the deadline.
  bool await(const operation& op, std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Also wakes when the thread finishes, so a waiter cannot hang on a handler that will never
    // run; resultOf then reports the stop.
    std::unique_lock lock(mu);
    auto ready = [&] { return op.done || finished; };
    if (!deadline) {
      changed.wait(lock, ready);
      return true;
    }
    return changed.wait_until(lock, *deadline, ready);
  }

  base::Result<std::string> resultOf(const operation& op) {
    std::lock_guard lock(mu);
    if (!op.done) return base::fail("offline server stopped");
    return op.result;
  }
};

std::string remoteText(const tcp::endpoint& ep) {
  const auto address = ep.address();
  // IPv6 addresses are bracketed so the port after the last colon is unambiguous. webSocket relies
  // on this to cut the port off.
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(ep.port());
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

void setSecurityHeaders(Response& res) {
  for (const auto& h : securityHeaders()) res.set(h.name, h.value);
}

Response answer(const Request& req, http::status status, std::string_view contentType, std::string body) {
  Response res{status, req.version()};
  setSecurityHeaders(res);
  res.set(http::field::content_type, contentType);
  res.body() = std::move(body);
  // Keep-alive follows the request, and respond closes the connection when it is off.
  res.keep_alive(req.keep_alive());
  // prepare_payload sets Content-Length from the full body before a HEAD request has the body
  // cleared.
  res.prepare_payload();
  // HEAD is told the size, never given the body.
  if (req.method() == http::verb::head) res.body().clear();
  return res;
}

Response plainError(const Request& req, http::status status, std::string_view text) {
  return answer(req, status, "text/plain; charset=utf-8", std::string(text) + "\n");
}

std::string pathOf(std::string_view target) {
  // Drops any query or fragment, so "/api/config?x=1" still matches "/api/config".
  const auto query = target.find_first_of("?#");
  return std::string(target.substr(0, query));
}

std::optional<std::string> readAsset(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // The whole file, read in binary mode; a file that cannot be opened gives nullopt.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Response applicationAnswer(core& c, const Request& req) {
  if (req.method() != http::verb::get && req.method() != http::verb::head)
    return plainError(req, http::status::method_not_allowed, "Method not allowed");
  const std::string path = pathOf(req.target());
  if (path == "/api/config") return answer(req, http::status::ok, "application/json", offlineConfigJSON());
  // Only paths that offlineAsset maps are served, and the file name on disk comes from that
  // mapping, not from the request path.
  const auto asset = offlineAsset(path);
  if (!asset) return plainError(req, http::status::not_found, "404 page not found");
  // Read from disk on every request; a mapped file that is missing gives the same 404 as an
  // unknown path.
  auto body = readAsset(c.config.assets / std::string(asset->file));
  if (!body) return plainError(req, http::status::not_found, "404 page not found");
  return answer(req, http::status::ok, asset->contentType, std::move(*body));
}

Response certificateAnswer(core& c, const Request& req) {
  if (req.method() != http::verb::get && req.method() != http::verb::head)
    return plainError(req, http::status::method_not_allowed, "Method not allowed");
  const std::string path = pathOf(req.target());
  const Identity& id = c.config.identity;
  if (path == "/phone.mobileconfig") {
    // Built anew for each request, so its UUIDs differ every time it is fetched.
    auto profile = IPhoneProfile(id);
    if (!profile) return plainError(req, http::status::internal_server_error, "Could not create profile");
    auto res = answer(req, http::status::ok, "application/x-apple-aspen-config", std::move(*profile));
    res.set(http::field::content_disposition, "inline; filename=\"Quillmar-Local-CA.mobileconfig\"");
    return res;
  }
  if (path == "/ca.cer") {
    auto res = answer(req, http::status::ok, "application/x-x509-ca-cert", std::string(id.CA.begin(), id.CA.end()));
    res.set(http::field::content_disposition, "attachment; filename=\"Quillmar-Local-CA.cer\"");
    return res;
  }
  if (path == "/") return answer(req, http::status::ok, "text/html; charset=utf-8", certificatePage(id.Fingerprint));
  return plainError(req, http::status::not_found, "404 page not found");
}

using SecureStream = beast::ssl_stream<beast::tcp_stream>;

// One upgraded WebSocket. Socket calls run on the server thread; the
// session's threads wait for them on the core's condition.
class socketConn final : public offlineSocket, public closable, public std::enable_shared_from_this<socketConn> {
 public:
  socketConn(std::shared_ptr<core> c, SecureStream&& stream) : core_(std::move(c)), ws_(std::move(stream)) {}

  // On the server thread.
  void accept(Request req) {
    // The HTTP-phase TCP deadline is lifted; from here the WebSocket's own limits apply. It has 5
    // s to complete the handshake, with no idle limit and no pings.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = webSocketHandshake;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      // Upgrade responses carry the same security headers as plain HTTP answers.
      for (const auto& h : securityHeaders()) res.set(h.name, h.value);
    }));
    ws_.read_message_max(messageLimit);
    // Kept in a member because async_accept reads the request after this function has returned.
    request_ = std::move(req);
    // The socket is tracked only once the handshake succeeds. If a stop began meanwhile, it is
    // shut instead of being handed to onSession.
    ws_.async_accept(request_, [self = shared_from_this()](error_code ec) {
      if (ec) return self->shut();
      self->core_->track(self);
      if (self->core_->stopping) return self->shut();
      self->core_->config.onSession(self);
    });
  }

  // Runs on a session thread. It posts the read to the server thread and blocks with no deadline
  // until the read completes or the server thread stops.
  base::Result<std::string> read() override {
    auto op = std::make_shared<operation>();
    const bool posted = core_->post([self = shared_from_this(), op] {
      // shut_ is touched only on the server thread, so this check needs no lock.
      if (self->shut_) return self->core_->finish(*op, base::fail("websocket closed"));
      self->readBuffer_.clear();
      self->ws_.async_read(self->readBuffer_, [self, op](error_code ec, std::size_t) {
        if (ec) return self->core_->finish(*op, base::fail("websocket read: " + ec.message()));
        // A binary message fails the read; only text messages are returned.
        if (!self->ws_.got_text()) return self->core_->finish(*op, base::fail("text controls required"));
        self->core_->finish(*op, beast::buffers_to_string(self->readBuffer_.data()));
      });
    });
    if (!posted) return base::fail("offline server stopped");
    core_->await(*op, std::nullopt);
    return core_->resultOf(*op);
  }

  base::Result<void> writeText(const nlohmann::json& value, std::chrono::steady_clock::time_point deadline) override {
    // Names from the desktop may hold bytes that are not UTF-8.
    return write(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), true, deadline);
  }

  base::Result<void> writeBinary(const std::string& bytes, std::chrono::steady_clock::time_point deadline) override {
    return write(bytes, false, deadline);
  }

  // A close handshake, then the socket; a stopping server shuts at once.
  void close() override {
    // exchange lets only the first close act, whichever thread calls it and however often.
    if (closing_.exchange(true)) return;
    core_->post([self = shared_from_this()] {
      if (self->shut_) return;
      self->ws_.async_close(websocket::close_code::normal, [self](error_code) { self->shut(); });
      // A controller that never answers the close does not keep the socket.
      self->closeTimer_.expires_after(closeTimeout);
      self->closeTimer_.async_wait([self](error_code ec) {
        if (!ec) self->shut();
      });
    });
  }

  void shut() override {
    // Idempotent; it cancels the close timer so a later expiry cannot shut the socket twice.
    if (shut_) return;
    shut_ = true;
    closeTimer_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  base::Result<void> write(std::string bytes, bool text, std::chrono::steady_clock::time_point deadline) {
    auto op = std::make_shared<operation>();
    op->payload = std::move(bytes);
    // The payload lives in the shared operation, so its buffer outlasts this call even when the
    // write ends after the deadline.
    const bool posted = core_->post([self = shared_from_this(), op, text] {
      if (self->shut_) return self->core_->finish(*op, base::fail("websocket closed"));
      self->ws_.text(text);
      self->ws_.async_write(net::buffer(op->payload), [self, op](error_code ec, std::size_t) {
        if (ec) return self->core_->finish(*op, base::fail("websocket write: " + ec.message()));
        self->core_->finish(*op, std::string());
      });
    });
    if (!posted) return base::fail("offline server stopped");
    // On the deadline the socket is shut, which ends the pending write. Waiting again without a
    // deadline ensures that write's handler has run before returning, so a following write cannot
    // overlap it.
    if (!core_->await(*op, deadline)) {
      // A controller that takes no data must not hold the session's writer.
      core_->post([self = shared_from_this()] { self->shut(); });
      core_->await(*op, std::nullopt);
      return base::fail("websocket write timed out");
    }
    if (auto r = core_->resultOf(*op); !r) return base::fail(r.error());
    return {};
  }

  std::shared_ptr<core> core_;
  websocket::stream<SecureStream> ws_;
  net::steady_timer closeTimer_{ws_.get_executor()};
  Request request_;
  beast::flat_buffer readBuffer_;
  std::atomic<bool> closing_{false};
  bool shut_ = false;  // server thread only
};

// One HTTP connection of either server.
template <bool Secure>
class httpConn final : public closable, public std::enable_shared_from_this<httpConn<Secure>> {
  using Stream = std::conditional_t<Secure, SecureStream, beast::tcp_stream>;

 public:
  httpConn(std::shared_ptr<core> c, tcp::socket&& socket, std::string remote)
      : core_(std::move(c)), stream_(makeStream(std::move(socket))), remote_(std::move(remote)) {}

  void start() {
    // Tracked first so a stop can reach it; if the stop has already begun, it closes at once.
    core_->track(this->shared_from_this());
    if (core_->stopping) return shut();
    // This deadline covers the TLS handshake and the first request header.
    lowest().expires_after(headerTimeout);
    if constexpr (Secure) {
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (ec) return self->shut();
        self->readRequest();
      });
    } else {
      readRequest();
    }
  }

  void shut() override {
    // Once upgraded, the stream belongs to the socketConn, so this object must not close it.
    if (upgraded_ || shut_) return;
    shut_ = true;
    error_code ignored;
    lowest().socket().close(ignored);
  }

 private:
  Stream makeStream(tcp::socket&& socket) {
    if constexpr (Secure) return Stream(std::move(socket), core_->tls);
    else return Stream(std::move(socket));
  }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // The header must come within its limit once the first byte is there;
  // before that the connection may sit idle.
  void waitForRequest() {
    // An idle wait is a single small read under the longer idle limit; the arriving bytes are
    // committed to buffer_, and the header timeout applies from there.
    lowest().expires_after(Secure ? secureIdle : certificateIdle);
    stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](error_code ec, std::size_t n) {
      if (ec) return self->shut();
      self->buffer_.commit(n);
      self->lowest().expires_after(headerTimeout);
      self->readRequest();
    });
  }

  void readRequest() {
    // A new parser for each request, because a Beast parser handles one message.
    parser_.emplace();
    parser_->header_limit(headerLimit);
    parser_->body_limit(bodyLimit);
    http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->shut();
      self->handle(self->parser_->release());
    });
  }

  void handle(Request req) {
    // On both ports, requests from peers that privatePeer rejects are refused before any routing.
    if (!privatePeer(remote_)) return respond(plainError(req, http::status::forbidden, "Local network only"));
    if constexpr (Secure) {
      if (pathOf(req.target()) == "/ws") return webSocket(std::move(req));
      return respond(applicationAnswer(*core_, req));
    } else {
      return respond(certificateAnswer(*core_, req));
    }
  }

  void webSocket(Request req) {
    // Drops the port after the last colon, leaving the plain or bracketed address that
    // allowAttempt is keyed on.
    const std::string address = remote_.substr(0, remote_.rfind(':'));
    // allowAttempt is consulted before the upgrade and Origin checks, so refused upgrades also
    // reach it.
    if (!core_->config.allowAttempt(address))
      return respond(plainError(req, http::status::too_many_requests, "Too many attempts"));
    if (!websocket::is_upgrade(req)) return respond(plainError(req, http::status::bad_request, "Bad Request"));
    if (req[http::field::origin] != core_->expectedOrigin) {
      auto res = plainError(req, http::status::forbidden, "Forbidden");
      res.keep_alive(false);
      return respond(std::move(res));
    }
    if constexpr (Secure) {
      // Marked before the stream is moved out, so a later shut on this object leaves the moved
      // socket alone.
      upgraded_ = true;
      lowest().expires_never();
      std::make_shared<socketConn>(core_, std::move(stream_))->accept(std::move(req));
    }
  }

  void respond(Response res) {
    res_ = std::move(res);
    // Each response write gets the header timeout, so a peer that reads nothing cannot hold the
    // connection.
    lowest().expires_after(headerTimeout);
    http::async_write(stream_, res_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      // A write error, or a response without keep-alive, closes the connection.
      if (ec || !self->res_.keep_alive()) return self->shut();
      // Bytes already buffered are the start of a pipelined request, so it is read under the
      // header timeout instead of the idle one.
      if (self->buffer_.size() > 0) {
        self->lowest().expires_after(headerTimeout);
        return self->readRequest();
      }
      self->waitForRequest();
    });
  }

  std::shared_ptr<core> core_;
  Stream stream_;
  std::string remote_;
  // Sized to hold a full header plus body.
  beast::flat_buffer buffer_{headerLimit + bodyLimit};
  std::optional<http::request_parser<http::string_body>> parser_;
  Response res_;
  bool upgraded_ = false;
  bool shut_ = false;
};

template <bool Secure>
class listener final : public closable, public std::enable_shared_from_this<listener<Secure>> {
 public:
  listener(std::shared_ptr<core> c, tcp::acceptor&& acceptor)
      : core_(std::move(c)), acceptor_(std::move(acceptor)), retry_(acceptor_.get_executor()) {}

  void start() {
    core_->track(this->shared_from_this());
    accept();
  }

  void shut() override {
    error_code ignored;
    retry_.cancel();
    acceptor_.close(ignored);
  }

 private:
  void accept() {
    acceptor_.async_accept([self = this->shared_from_this()](error_code ec, tcp::socket socket) {
      // Aborted means the acceptor was closed; after a stop the loop simply ends without accepting
      // again.
      if (self->core_->stopping || ec == net::error::operation_aborted) return;
      // These errors are taken as temporary: accepting resumes after a pause instead of stopping
      // the servers.
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
          ec == net::error::connection_aborted) {
        // Out of descriptors: let open connections finish instead of spinning.
        self->retry_.expires_after(std::chrono::milliseconds(100));
        self->retry_.async_wait([self](error_code e) {
          if (!e) self->accept();
        });
        return;
      }
      // Any other accept error stops both servers through failed.
      if (ec) return self->failed(ec);
      error_code ignored;
      const auto remote = socket.remote_endpoint(ignored);
      // A peer that left already has no remote endpoint; its socket is dropped and accepting
      // continues.
      if (!ignored) {
        // Disables Nagle's algorithm so small WebSocket frames and responses are sent without
        // delay.
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<httpConn<Secure>>(self->core_, std::move(socket), remoteText(remote))->start();
      }
      self->accept();
    });
  }

  void failed(const error_code& ec);

  std::shared_ptr<core> core_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
};

// Closes every listener and connection; on the server thread.
void shutAll(core& c) {
  // Strong references are taken under the lock and shut after it is released, because shutting
  // runs connection code that may call track.
  std::vector<std::shared_ptr<closable>> all;
  {
    std::lock_guard lock(c.mu);
    for (const auto& w : c.live)
      if (auto p = w.lock()) all.push_back(std::move(p));
  }
  for (const auto& p : all) p->shut();
}

template <bool Secure>
void listener<Secure>::failed(const error_code& ec) {
  // Only the first of a failure or a close acts; a later listener failure reports nothing.
  if (core_->stopping.exchange(true)) return;
  shutAll(*core_);
  if (core_->config.onFailed) core_->config.onFailed(base::Error("offline server: " + ec.message()));
}

base::Result<tcp::acceptor> listenOn(net::io_context& ioc, const std::string& ip, int port) {
  error_code ec;
  const auto address = net::ip::make_address(ip, ec);
  if (ec) return base::fail(ec.message());
  tcp::acceptor acceptor(ioc);
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  // Each setup step returns its own error message; the acceptor is returned only after listen
  // succeeds.
  if (acceptor.open(endpoint.protocol(), ec); ec) return base::fail(ec.message());
#ifndef _WIN32
  // On Windows this option would let a second program take the same port.
  if (acceptor.set_option(net::socket_base::reuse_address(true), ec); ec) return base::fail(ec.message());
#endif
  if (acceptor.bind(endpoint, ec); ec) return base::fail(ec.message());
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) return base::fail(ec.message());
  return acceptor;
}

class servers final : public OfflineServers {
 public:
  explicit servers(std::shared_ptr<core> c) : core_(std::move(c)) {}
  ~servers() override { close(); }

  void close() override {
    // call_once lets both an explicit close and the destructor run this with only one stop.
    std::call_once(closed_, [this] {
      core_->stopping = true;
      // If the thread has already finished, post refuses this, and the thread's own final shutAll
      // has covered it.
      core_->post([c = core_] { shutAll(*c); });
      if (!core_->thread.joinable()) return;
      // The last owner may let go on the server thread itself.
      if (core_->thread.get_id() == std::this_thread::get_id()) core_->thread.detach();
      else core_->thread.join();
    });
  }

 private:
  std::shared_ptr<core> core_;
  std::once_flag closed_;
};

// Brackets IPv6 literals, as URLs require.
std::string hostForURL(const std::string& ip) { return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip; }

}  // namespace

base::Result<std::unique_ptr<OfflineServers>> OfflineServers::start(OfflineServerConfig config) {
  auto c = std::make_shared<core>(std::move(config));
  const auto& cfg = c->config;
  // Built from the configured address and secure port, and compared exactly against each upgrade's
  // Origin.
  c->expectedOrigin = "https://" + hostForURL(cfg.ip) + ":" + std::to_string(cfg.securePort);

  SSL_CTX* ctx = c->tls.native_handle();
  // TLS 1.2 at minimum, no renegotiation, and the server's cipher order preferred.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  error_code ec;
  // Loaded as a chain from the identity's PEM. A bad certificate or key fails start before any
  // port is bound.
  c->tls.use_certificate_chain(net::buffer(cfg.identity.certificatePEM), ec);
  if (!ec) c->tls.use_private_key(net::buffer(cfg.identity.keyPEM), ssl::context::pem, ec);
  if (ec) return base::fail("secure port unavailable: " + ec.message());

  auto secure = listenOn(c->ioc, cfg.ip, cfg.securePort);
  // If the certificate port then fails, returning destroys both acceptors along with c, leaving no
  // port held.
  if (!secure) return base::fail("secure port unavailable: " + secure.error().text());
  auto plain = listenOn(c->ioc, cfg.ip, cfg.certificatePort);
  if (!plain) return base::fail("certificate port unavailable: " + plain.error().text());

  // Listeners start before the thread exists; their accepts wait on ioc until run begins.
  std::make_shared<listener<true>>(c, std::move(*secure))->start();
  std::make_shared<listener<false>>(c, std::move(*plain))->start();
  c->thread = std::thread([c] {
    // run returns only once no work is left, which is after every listener and connection has
    // closed.
    c->ioc.run();
    // Both listeners may have seen the stop before close() posted its shutAll.
    shutAll(*c);
    {
      std::lock_guard lock(c->mu);
      // From now on post refuses work, and every await returns.
      c->finished = true;
    }
    c->changed.notify_all();
    // Whatever was posted in the moment before finished was set still runs,
    // on sockets that are closed by now.
    c->ioc.restart();
    c->ioc.run();
  });
  // The returned object's close or destruction stops the servers and joins this thread.
  return std::unique_ptr<OfflineServers>(new servers(std::move(c)));
}

}  // namespace quillmar::host
