// The TLS leg of a "turns:" server, against a real TLS server (the scripted
// HTTPS server and its throw-away CA): what goes in at the tunnel's port in
// the clear comes back from the server, a large answer included, and a server
// whose certificate cannot be trusted is never offered.

#include "rtc/tls_tunnel.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "support/https_stub.h"

namespace quillmar::rtc {
namespace {

// A GLib context whose loop runs on a thread of its own once started.
class LoopThread {
 public:
  LoopThread() : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)) {}
  ~LoopThread() {
    stop();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  GMainContext* context() const { return ctx_; }
  void start() {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
  }
  void stop() {
    if (!thread_.joinable()) return;
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit, [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, ctx_);
    g_source_unref(quit);
    thread_.join();
  }

 private:
  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
};

// A tunnel to the stub on a loop of its own; the loop stops before the
// tunnel goes, as the tunnel requires.
struct Opened {
  LoopThread loop;
  std::unique_ptr<TlsTunnel> tunnel;
  std::future<bool> settled;

  Opened(const testing::HttpsStub& stub, const std::string& name, const std::filesystem::path& ca) {
    const auto port = static_cast<std::uint16_t>(std::stoi(stub.url().substr(stub.url().rfind(':') + 1)));
    auto promise = std::make_shared<std::promise<bool>>();
    settled = promise->get_future();
    auto made = TlsTunnel::open(loop.context(), *base::parseIP("127.0.0.1"),
                                {name, *base::parseIP("127.0.0.1"), port}, ca,
                                [promise](bool ok) { promise->set_value(ok); });
    EXPECT_TRUE(made) << made.error().text();
    if (made) tunnel = std::move(*made);
    loop.start();
  }
  ~Opened() { loop.stop(); }
};

// Sends `request` through the tunnel in the clear; everything that comes back
// until the tunnel closes.
std::string exchange(std::uint16_t port, const std::string& request) {
  GSocket* s = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  GInetAddress* ip = g_inet_address_new_from_string("127.0.0.1");
  GSocketAddress* to = g_inet_socket_address_new(ip, port);
  std::string answer;
  if (g_socket_connect(s, to, nullptr, nullptr) &&
      g_socket_send(s, request.data(), request.size(), nullptr, nullptr) == static_cast<gssize>(request.size())) {
    g_socket_set_timeout(s, 30);
    char buf[65536];
    for (gssize n; (n = g_socket_receive(s, buf, sizeof buf, nullptr, nullptr)) > 0;)
      answer.append(buf, static_cast<std::size_t>(n));
  }
  g_object_unref(to);
  g_object_unref(ip);
  g_socket_close(s, nullptr);
  g_object_unref(s);
  return answer;
}

TEST(TlsTunnel, CarriesAConnectionBothWaysOnceTheServerProvedItself) {
  testing::HttpsStub stub("tls-tunnel");
  ASSERT_FALSE(stub.url().empty()) << "the HTTPS server did not start";
  Opened o(stub, "127.0.0.1", stub.caFile());
  ASSERT_TRUE(o.tunnel);
  ASSERT_TRUE(o.settled.get());

  // Larger than the tunnel holds back in either direction at once.
  constexpr std::size_t size = 3 * 1024 * 1024;
  const auto answer =
      exchange(o.tunnel->port(), "GET /zeros/" + std::to_string(size) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(answer.starts_with("HTTP/1.")) << answer.substr(0, 200);
  const auto body = answer.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(answer.size() - body - 4, size);
  EXPECT_EQ(answer.find_first_not_of('\0', body + 4), std::string::npos);

  // The spare connection went to the first client; the next gets its own.
  const auto again = exchange(o.tunnel->port(), "GET /again HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(again.find("\"path\": \"/again\""), std::string::npos) << again;
}

TEST(TlsTunnel, AServerThatCannotBeTrustedIsNeverOffered) {
  testing::HttpsStub stub("tls-tunnel-refused");
  ASSERT_FALSE(stub.url().empty()) << "the HTTPS server did not start";
  struct Case {
    const char* what;
    std::string name;
    bool withCA;
  };
  for (const auto& c : {Case{"an authority we do not know", "127.0.0.1", false},
                        Case{"a certificate for another name", "relay.example.test", true}}) {
    SCOPED_TRACE(c.what);
    Opened o(stub, c.name, c.withCA ? stub.caFile() : std::filesystem::path());
    ASSERT_TRUE(o.tunnel);
    EXPECT_FALSE(o.settled.get());
  }
}

// Links of one agent share its loop thread, and so OpenSSL's error queue of
// that thread: a refused server must not make a good one's next read fail.
TEST(TlsTunnel, ARefusedServerDoesNotDisturbAGoodOneOnTheSameLoop) {
  testing::HttpsStub stub("tls-tunnel-shared");
  ASSERT_FALSE(stub.url().empty()) << "the HTTPS server did not start";
  const auto port = static_cast<std::uint16_t>(std::stoi(stub.url().substr(stub.url().rfind(':') + 1)));
  LoopThread loop;
  std::promise<bool> badSettled, goodSettled;
  const auto local = *base::parseIP("127.0.0.1");
  auto bad = TlsTunnel::open(loop.context(), local, {"relay.example.test", local, port}, stub.caFile(),
                             [&](bool ok) { badSettled.set_value(ok); });
  auto good = TlsTunnel::open(loop.context(), local, {"127.0.0.1", local, port}, stub.caFile(),
                              [&](bool ok) { goodSettled.set_value(ok); });
  ASSERT_TRUE(bad && good);
  loop.start();
  EXPECT_FALSE(badSettled.get_future().get());
  ASSERT_TRUE(goodSettled.get_future().get());
  for (int i = 0; i < 3; ++i) {
    auto bad2 = exchange((*bad)->port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(bad2, "");  // refused again, between the good one's exchanges
    const auto answer = exchange((*good)->port(), "GET /zeros/100000 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 100);
    EXPECT_EQ(answer.size() - answer.find("\r\n\r\n") - 4, 100000u);
  }
  loop.stop();
}

}  // namespace
}  // namespace quillmar::rtc
