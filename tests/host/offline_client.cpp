#include "host/offline_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <optional>

namespace quillmar::testing {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using beast::error_code;

constexpr auto stepLimit = std::chrono::seconds(10);

// Runs one asynchronous step to its end or until `within`; a step that does
// not finish in time is cut off by closing its socket.
template <class Start, class Cut>
error_code step(net::io_context& ioc, std::chrono::steady_clock::duration within, Start start, Cut cut) {
  std::optional<error_code> result;
  start([&](error_code ec, auto&&...) { result = ec; });
  ioc.restart();
  ioc.run_for(within);
  if (!result) {
    cut();
    ioc.restart();
    ioc.run();
    return net::error::timed_out;
  }
  return *result;
}

base::Error failure(const std::string& what, const error_code& ec) { return base::Error(what + ": " + ec.message()); }

error_code connectFrom(net::io_context& ioc, tcp::socket& socket, const WebAddress& to) {
  error_code ec;
  const tcp::endpoint target(net::ip::make_address(to.ip, ec), static_cast<unsigned short>(to.port));
  if (ec) return ec;
  if (socket.open(target.protocol(), ec); ec) return ec;
  if (!to.source.empty()) {
    const auto source = net::ip::make_address(to.source, ec);
    if (ec) return ec;
    if (socket.bind(tcp::endpoint(source, 0), ec); ec) return ec;
  }
  return step(
      ioc, stepLimit, [&](auto done) { socket.async_connect(target, done); },
      [&] {
        error_code ignored;
        socket.close(ignored);
      });
}

// Trusts only caPEM and wants a certificate for the address itself.
error_code prepareTLS(ssl::context& tls, SSL* ssl, const std::string& caPEM, const std::string& ip) {
  error_code ec;
  tls.add_certificate_authority(net::buffer(caPEM), ec);
  if (ec) return ec;
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.c_str());
  return {};
}

HttpAnswer toAnswer(const http::response<http::string_body>& res) {
  HttpAnswer a;
  a.status = res.result_int();
  for (const auto& field : res) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.headers[name] = std::string(field.value());
  }
  a.body = res.body();
  return a;
}

template <class Stream>
base::Result<HttpAnswer> exchange(net::io_context& ioc, Stream& stream, tcp::socket& lowest, const WebAddress& to,
                                  const std::string& method, const std::string& target) {
  http::request<http::empty_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, to.ip + ":" + std::to_string(to.port));
  req.keep_alive(false);
  auto cut = [&] {
    error_code ignored;
    lowest.close(ignored);
  };
  if (auto ec = step(ioc, stepLimit, [&](auto done) { http::async_write(stream, req, done); }, cut))
    return base::fail(failure("write", ec));
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(16 * 1024 * 1024);
  if (req.method() == http::verb::head) parser.skip(true);
  if (auto ec = step(ioc, stepLimit, [&](auto done) { http::async_read(stream, buffer, parser, done); }, cut))
    return base::fail(failure("read", ec));
  return toAnswer(parser.get());
}

}  // namespace

int freePort(const std::string& ip) {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address(ip), 0));
  return acceptor.local_endpoint().port();
}

base::Result<HttpAnswer> webRequest(const WebAddress& to, const std::string& method, const std::string& target,
                                    const std::string& caPEM) {
  net::io_context ioc;
  if (caPEM.empty()) {
    tcp::socket socket(ioc);
    if (auto ec = connectFrom(ioc, socket, to)) return base::fail(failure("connect", ec));
    return exchange(ioc, socket, socket, to, method, target);
  }
  ssl::context tls(ssl::context::tls_client);
  ssl::stream<tcp::socket> stream(ioc, tls);
  if (auto ec = prepareTLS(tls, stream.native_handle(), caPEM, to.ip)) return base::fail(failure("tls", ec));
  if (auto ec = connectFrom(ioc, stream.next_layer(), to)) return base::fail(failure("connect", ec));
  auto cut = [&] {
    error_code ignored;
    stream.next_layer().close(ignored);
  };
  if (auto ec = step(ioc, stepLimit, [&](auto done) { stream.async_handshake(ssl::stream_base::client, done); }, cut))
    return base::fail(failure("handshake", ec));
  return exchange(ioc, stream, stream.next_layer(), to, method, target);
}

struct WebSocketClient::state {
  net::io_context ioc;
  ssl::context tls{ssl::context::tls_client};
  websocket::stream<ssl::stream<tcp::socket>> ws{ioc, tls};

  tcp::socket& lowest() { return beast::get_lowest_layer(ws); }
  void cut() {
    error_code ignored;
    lowest().close(ignored);
  }
};

WebSocketClient::WebSocketClient(std::unique_ptr<state> s) : s_(std::move(s)) {}
WebSocketClient::~WebSocketClient() { close(); }

base::Result<std::unique_ptr<WebSocketClient>> WebSocketClient::open(const WebAddress& to, const std::string& caPEM,
                                                                     const std::string& origin, HttpAnswer* refusal) {
  auto s = std::make_unique<state>();
  auto& ws = s->ws;
  if (auto ec = prepareTLS(s->tls, ws.next_layer().native_handle(), caPEM, to.ip))
    return base::fail(failure("tls", ec));
  if (auto ec = connectFrom(s->ioc, s->lowest(), to)) return base::fail(failure("connect", ec));
  auto cut = [&] { s->cut(); };
  if (auto ec = step(
          s->ioc, stepLimit, [&](auto done) { ws.next_layer().async_handshake(ssl::stream_base::client, done); }, cut))
    return base::fail(failure("handshake", ec));
  ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (!origin.empty()) req.set(http::field::origin, origin);
  }));
  websocket::response_type res;
  const std::string host = to.ip + ":" + std::to_string(to.port);
  if (auto ec = step(s->ioc, stepLimit, [&](auto done) { ws.async_handshake(res, host, "/ws", done); }, cut)) {
    if (refusal) *refusal = toAnswer(res);
    return base::fail(failure("upgrade", ec));
  }
  return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(s)));
}

base::Result<void> WebSocketClient::send(const std::string& text) {
  s_->ws.text(true);
  if (auto ec = step(s_->ioc, stepLimit, [&](auto done) { s_->ws.async_write(net::buffer(text), done); },
                     [&] { s_->cut(); }))
    return base::fail(failure("send", ec));
  return {};
}

base::Result<void> WebSocketClient::sendBinary(const std::string& bytes) {
  s_->ws.binary(true);
  if (auto ec = step(s_->ioc, stepLimit, [&](auto done) { s_->ws.async_write(net::buffer(bytes), done); },
                     [&] { s_->cut(); }))
    return base::fail(failure("send", ec));
  return {};
}

base::Result<std::string> WebSocketClient::read(std::chrono::milliseconds within) {
  beast::flat_buffer buffer;
  auto ec = step(s_->ioc, within, [&](auto done) { s_->ws.async_read(buffer, done); }, [&] { s_->cut(); });
  if (ec == websocket::error::closed || ec == net::error::eof || ec == net::ssl::error::stream_truncated ||
      ec == net::error::connection_reset || ec == net::error::broken_pipe)
    return base::fail("closed");
  if (ec) return base::fail(failure("read", ec));
  return beast::buffers_to_string(buffer.data());
}

void WebSocketClient::close() {
  if (!s_) return;
  if (s_->ws.is_open()) {
    (void)step(s_->ioc, std::chrono::seconds(2),
               [&](auto done) { s_->ws.async_close(websocket::close_code::normal, done); }, [&] { s_->cut(); });
  }
  s_->cut();
}

}  // namespace quillmar::testing
