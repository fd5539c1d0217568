// Boost.Beast lives in this file alone: it is heavy to compile, and nothing
// else needs to see it.
#include "relay/server.h"

#include <malloc.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "relay/limits.h"

namespace quillmar::relay {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using beast::error_code;

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t headerLimit = 8 * 1024;
constexpr auto handshakeTimeout = std::chrono::seconds(10);
constexpr auto closeTimeout = std::chrono::seconds(5);
// What a refused client may still send before we stop listening to it.
constexpr std::size_t drainLimit = 1024 * 1024;
constexpr std::size_t drainChunk = 4096;
// A read buffer that grew past this for one large body is given back.
constexpr std::size_t bufferKeep = 8 * 1024;
// Memory freed by closed connections goes back to the system once this many
// have closed and the load is down to half its peak.
constexpr auto trimEvery = std::chrono::seconds(5);
constexpr std::size_t trimAfterClosed = 64;

// TLS 1.2 only with forward secrecy and authenticated encryption; TLS 1.3
// suites are all of that kind.
constexpr const char* tls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

struct Shared {
  Shared(const Api& a, ssl::context& t, const ServerConfig& c, net::thread_pool& f)
      : api(a), tls(t), config(c), files(f) {}
  const Api& api;
  ssl::context& tls;
  const ServerConfig& config;
  net::thread_pool& files;
  std::atomic<std::size_t> fileQueue{0};

  // A slot for one more connection from address; false when the service or
  // the address has none left.
  bool admit(const std::string& address) {
    std::lock_guard lock(mu);
    if (connections >= config.connectionLimit) return false;
    auto& n = perAddress[address];
    if (n >= config.connectionsPerAddress) return false;
    ++n;
    peak = std::max(peak, ++connections);
    return true;
  }
  void release(const std::string& address) {
    std::lock_guard lock(mu);
    --connections;
    ++closed;
    if (auto it = perAddress.find(address); it != perAddress.end() && --it->second == 0) perAddress.erase(it);
  }
  // Whether enough connections closed since the last time to give memory back.
  bool loadFell() {
    std::lock_guard lock(mu);
    if (closed < trimAfterClosed || connections * 2 > peak) return false;
    closed = 0;
    peak = connections;
    return true;
  }

  std::mutex mu;
  std::size_t connections = 0, peak = 0, closed = 0;
  std::unordered_map<std::string, std::size_t> perAddress;
};

template <class Message>
void harden(Message& m) {
  m.set(http::field::cache_control, "no-store");
  m.set("X-Content-Type-Options", "nosniff");
  m.set("Referrer-Policy", "no-referrer");
  m.set("Content-Security-Policy", contentSecurityPolicy);
  m.set("X-Frame-Options", "DENY");
  m.set(http::field::strict_transport_security, strictTransportSecurity);
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, std::shared_ptr<Shared> shared, std::string ip, std::string address)
      : shared_(std::move(shared)),
        ip_(std::move(ip)),
        address_(std::move(address)),
        stream_(std::move(socket), shared_->tls),
        ends_(SteadyClock::now() + shared_->config.connectionLifetime) {}
  ~Session() { shared_->release(address_); }

  void start() {
    net::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::handshake, shared_from_this()));
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void handshake() {
    lowest().expires_after(handshakeTimeout);
    stream_.async_handshake(ssl::stream_base::server,
                            beast::bind_front_handler(&Session::onHandshake, shared_from_this()));
  }

  void onHandshake(error_code ec) {
    if (ec) return;
    read();
  }

  void read() {
    const auto left = ends_ - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return close();
    parser_.emplace();
    parser_->header_limit(headerLimit);
    parser_->body_limit(Api::bodyLimit);
    lowest().expires_after(std::min<SteadyClock::duration>(shared_->config.idleTimeout, left));
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::onRead, shared_from_this()));
  }

  void onRead(error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream) return close();
    if (ec == http::error::body_limit) return refuse(413, "The request body is too large.");
    if (ec == http::error::header_limit) return refuse(431, "The request headers are too large.");
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category())
      return refuse(400, "The request is not valid HTTP.");
    if (ec) return;  // timeout or a broken connection: nothing to answer

    req_ = parser_->release();
    parser_.reset();
    if (buffer_.size() == 0 && buffer_.capacity() > bufferKeep) buffer_.shrink_to_fit();
    ++requests_;
    const bool keepAlive =
        req_.keep_alive() && requests_ < shared_->config.requestsPerConnection && SteadyClock::now() < ends_;
    if (!Api::touchesFiles(req_.target())) return respond(shared_->api.handle(request()), keepAlive);

    // Files may keep a thread waiting; the threads that move bytes must not.
    if (++shared_->fileQueue > shared_->config.fileQueueLimit) {
      --shared_->fileQueue;
      Response busy{.status = 503,
                    .contentType = "application/json",
                    .body = errorBody("The service is busy. Try again later."),
                    .headers = {{"Retry-After", "1"}}};
      return respond(std::move(busy), keepAlive);
    }
    net::post(shared_->files, [self = shared_from_this(), keepAlive] {
      Response out = self->shared_->api.handle(self->request());
      --self->shared_->fileQueue;
      net::post(self->stream_.get_executor(), [self, keepAlive, out = std::move(out)]() mutable {
        self->respond(std::move(out), keepAlive);
      });
    });
  }

  // Views into req_, which stays put until the answer is written.
  Request request() const {
    return Request{.method = req_.method_string(),
                   .target = req_.target(),
                   .authorization = req_[http::field::authorization],
                   .body = req_.body(),
                   .contentType = req_[http::field::content_type],
                   .peer = ip_};
  }

  void respond(Response r, bool keepAlive) {
    const bool head = req_.method() == http::verb::head;
    res_ = {};
    res_.version(req_.version());
    req_ = {};
    res_.result(static_cast<unsigned>(r.status));
    if (!r.contentType.empty()) res_.set(http::field::content_type, r.contentType);
    harden(res_);
    for (const auto& [name, value] : r.headers) res_.set(name, value);
    res_.body() = std::move(r.body);
    res_.keep_alive(keepAlive);
    res_.prepare_payload();
    if (head) res_.body().clear();  // Content-Length still tells the size
    lowest().expires_after(shared_->config.idleTimeout);
    http::async_write(stream_, res_, beast::bind_front_handler(&Session::onWrite, shared_from_this(), keepAlive));
  }

  void onWrite(bool keepAlive, error_code ec, std::size_t) {
    res_ = {};
    if (ec) return;
    if (keepAlive) return read();
    close();
  }

  // Answers a request we will not read to the end, then lets the client's
  // remaining bytes arrive before closing: closing on unread data would reset
  // the connection and could destroy the answer in flight.
  void refuse(int status, std::string_view text) {
    res_ = {};
    res_.version(11);
    res_.result(static_cast<unsigned>(status));
    res_.set(http::field::content_type, "application/json");
    harden(res_);
    res_.body() = errorBody(text);
    res_.keep_alive(false);
    res_.prepare_payload();
    lowest().expires_after(closeTimeout);
    http::async_write(stream_, res_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return;
      error_code ignored;
      self->lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      self->drain();
    });
  }

  void drain() {
    if (!scratch_) scratch_ = std::make_unique<char[]>(drainChunk);
    lowest().async_read_some(net::buffer(scratch_.get(), drainChunk), [self = shared_from_this()](error_code ec,
                                                                                                   std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > drainLimit) {
        error_code ignored;
        self->lowest().socket().close(ignored);
        return;
      }
      self->drain();
    });
  }

  void close() {
    lowest().expires_after(closeTimeout);
    stream_.async_shutdown([self = shared_from_this()](error_code) {
      error_code ignored;
      self->lowest().socket().close(ignored);
    });
  }

  // Fixed texts without quotes, so the JSON library need not come in here.
  static std::string errorBody(std::string_view text) { return "{\"error\":\"" + std::string(text) + "\"}"; }

  std::shared_ptr<Shared> shared_;
  const std::string ip_;
  const std::string address_;  // its addressKey
  beast::ssl_stream<beast::tcp_stream> stream_;
  const SteadyClock::time_point ends_;
  std::size_t requests_ = 0;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
  std::unique_ptr<char[]> scratch_;  // only a refused connection drains
  std::size_t drained_ = 0;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& ioc, tcp::acceptor&& acceptor, std::shared_ptr<Shared> shared)
      : ioc_(ioc), acceptor_(std::move(acceptor)), retry_(acceptor_.get_executor()), shared_(std::move(shared)) {}

  void start() { accept(); }

 private:
  void accept() {
    acceptor_.async_accept(net::make_strand(ioc_), beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
  }

  void onAccept(error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space) {
      // Out of file descriptors: give open connections a moment to finish
      // instead of spinning on the failing accept.
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([self = shared_from_this()](error_code e) {
        if (!e) self->accept();
      });
      return;
    }
    if (!ec) {
      // Over its share, a connection is closed before any TLS work is spent on it.
      auto remote = socket.remote_endpoint(ec);
      std::string ip = ec ? std::string() : remote.address().to_string();
      std::string address = addressKey(ip);
      if (!ec && shared_->admit(address)) {
        socket.set_option(tcp::no_delay(true), ec);
        std::make_shared<Session>(std::move(socket), shared_, std::move(ip), std::move(address))->start();
      }
    }
    accept();
  }

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  std::shared_ptr<Shared> shared_;
};

base::Error tlsError(const std::filesystem::path& file, const error_code& ec) {
  return base::Error("Cannot use " + file.string() + " for TLS: " + ec.message() + ".");
}

}  // namespace

base::Result<void> runServer(const ServerConfig& config, const Api& api,
                             const std::function<void(std::uint16_t port)>& onListening,
                             const std::function<void()>& onSweep) {
  ssl::context tls(ssl::context::tls_server);
  error_code ec;
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                  ec);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_options(tls.native_handle(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(tls.native_handle(), tls12Ciphers) != 1)
    return base::fail(base::Error("This OpenSSL offers none of the TLS 1.2 cipher suites the service needs."));
  // An idle connection keeps no TLS record buffers.
  SSL_CTX_set_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  if (tls.use_certificate_chain_file(config.certFile.string(), ec); ec) return base::fail(tlsError(config.certFile, ec));
  if (tls.use_private_key_file(config.keyFile.string(), ssl::context::pem, ec); ec)
    return base::fail(tlsError(config.keyFile, ec));

  net::io_context ioc(static_cast<int>(config.threads));
  tcp::endpoint endpoint(net::ip::make_address(config.ip, ec), config.port);
  if (ec) return base::fail(base::Error("The listen address " + config.ip + " is not an IP address."));
  tcp::acceptor acceptor(ioc);
  auto bindError = [&](const error_code& e) {
    return base::fail(base::Error("Cannot listen on " + config.ip + " port " + std::to_string(config.port) + ": " +
                                  e.message() + "."));
  };
  if (acceptor.open(endpoint.protocol(), ec); ec) return bindError(ec);
  if (acceptor.set_option(net::socket_base::reuse_address(true), ec); ec) return bindError(ec);
  if (acceptor.bind(endpoint, ec); ec) return bindError(ec);
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) return bindError(ec);
  const auto port = acceptor.local_endpoint(ec).port();

  net::thread_pool files(std::max(config.fileThreads, 1u));
  auto shared = std::make_shared<Shared>(api, tls, config, files);
  auto listener = std::make_shared<Listener>(ioc, std::move(acceptor), shared);
  listener->start();

  // Pending accepts and sessions are dropped with the io_context; nothing
  // is touched from the thread that asks to stop.
  auto stop = [&] { ioc.stop(); };
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](error_code e, int) {
    if (!e) stop();
  });

  // Closing stdin is how a parent process that cannot send signals asks us to go.
  std::optional<net::posix::stream_descriptor> input;
  char inputByte = 0;
  std::function<void()> watchInput = [&] {
    input->async_read_some(net::buffer(&inputByte, 1), [&](error_code e, std::size_t) {
      if (e) return stop();
      watchInput();
    });
  };
  if (config.stopOnStdinClose) {
    input.emplace(ioc);
    int fd = ::dup(0);
    if (fd < 0 || (input->assign(fd, ec), ec)) {
      if (fd >= 0 && !input->is_open()) ::close(fd);
      return base::fail(base::Error("Standard input cannot be watched; start the service with a pipe on it."));
    }
    watchInput();
  }

  net::steady_timer sweep(ioc);
  std::function<void()> schedule = [&] {
    sweep.expires_after(config.sweepEvery);
    sweep.async_wait([&](error_code e) {
      if (e) return;
      onSweep();
      schedule();
    });
  };
  schedule();

  // Buffers of closed connections otherwise stay with the process after a
  // burst of load; glibc gives them back only when asked.
  net::steady_timer trim(ioc);
  std::function<void()> watchLoad = [&] {
    trim.expires_after(trimEvery);
    trim.async_wait([&](error_code e) {
      if (e) return;
      if (shared->loadFell()) malloc_trim(0);
      watchLoad();
    });
  };
  watchLoad();

  onListening(port);

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < config.threads; ++i) threads.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  // Requests still on the file threads finish before their sessions go.
  files.stop();
  files.join();
  return {};
}

}  // namespace quillmar::relay
