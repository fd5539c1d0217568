#include "rtc/tls_tunnel.h"

#include <gio/gio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <list>
#include <string>
#include <utility>

#include "base/tls_trust.h"
#include "rtc/glib_source.h"

namespace quillmar::rtc {

namespace {

// Past this much waiting in one direction we stop reading the other side, so
// a stalled server or agent holds back its peer instead of filling memory.
constexpr std::size_t backlogLimit = 256 * 1024;
constexpr std::size_t readSize = 16 * 1024;
// How long the first handshake may take before the server counts as unreachable.
constexpr std::chrono::milliseconds settleLimit{5000};

GSocketAddress* socketAddress(const base::IPAddress& ip, std::uint16_t port) {
  GInetAddress* inet = g_inet_address_new_from_string(ip.toString().c_str());
  if (!inet) return nullptr;
  GSocketAddress* a = g_inet_socket_address_new(inet, port);
  g_object_unref(inet);
  return a;
}

// Frees the error of a socket call; true when it only said "try later".
bool onlyWouldBlock(GError* e) {
  const bool wait = g_error_matches(e, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
  if (e) g_error_free(e);
  return wait;
}

}  // namespace

struct TlsLink;

struct TlsTunnel::Impl {
  GMainContext* ctx = nullptr;
  base::IPAddress local;
  TlsTunnelTarget target;
  SSL_CTX* tls = nullptr;
  GSocket* listener = nullptr;
  GSource* acceptSource = nullptr;
  std::uint16_t port = 0;
  std::list<TlsLink> links;
  TlsLink* spare = nullptr;  // connected ahead of the agent, which it waits for
  std::function<void(bool)> onSettled;
  GSource* settleTimer = nullptr;

  ~Impl();
  void accept();
  TlsLink* connect();  // a new link towards the server; null if it could not start
  void settle(bool ok);
  void drop(TlsLink* link);
};

// One connection from libnice, carried on to the server.
struct TlsLink {
  TlsTunnel::Impl* tunnel = nullptr;
  GSocket* inner = nullptr;  // libnice's side: TURN in the clear
  GSocket* outer = nullptr;  // the server's side: TLS
  GSource* innerSource = nullptr;
  GSource* outerSource = nullptr;
  GIOCondition innerWatch = static_cast<GIOCondition>(0);
  GIOCondition outerWatch = static_cast<GIOCondition>(0);
  SSL* ssl = nullptr;
  BIO* fromNet = nullptr;  // ciphertext received, for OpenSSL to read
  BIO* toNet = nullptr;    // ciphertext OpenSSL wrote, to send
  bool connected = false;
  bool handshaken = false;
  bool innerEnded = false;
  bool outerEnded = false;
  std::string toServer;  // clear text from libnice not yet given to TLS
  std::string toOuter;   // ciphertext not yet sent
  std::string toInner;   // clear text from the server not yet sent to libnice

  ~TlsLink() {
    unwatch(innerSource, innerWatch);
    unwatch(outerSource, outerWatch);
    if (ssl) SSL_free(ssl);  // frees both BIOs
    for (GSocket* s : {inner, outer}) {
      if (!s) continue;
      g_socket_close(s, nullptr);
      g_object_unref(s);
    }
  }

  static void unwatch(GSource*& source, GIOCondition& watch) {
    dropSource(source);
    watch = static_cast<GIOCondition>(0);
  }

  void watch(GSocket* socket, GSource*& source, GIOCondition& current, GIOCondition wanted) {
    if (wanted == current && (source || !wanted)) return;
    unwatch(source, current);
    if (!wanted) return;
    source = g_socket_create_source(socket, wanted, nullptr);
    g_source_set_callback(source, G_SOURCE_FUNC(+[](GSocket*, GIOCondition c, gpointer p) -> gboolean {
                            auto* link = static_cast<TlsLink*>(p);
                            link->onReady(c);
                            return G_SOURCE_CONTINUE;
                          }),
                          this, nullptr);
    g_source_attach(source, tunnel->ctx);
    current = wanted;
  }

  // Something may have changed; move what can move, then wait for the rest.
  // May free this link.
  void onReady(GIOCondition) {
    if (pump()) return;
    ERR_clear_error();  // what the failure left is no other link's business
    tunnel->drop(this);
  }

  static GIOCondition want(bool in, bool out) {
    return static_cast<GIOCondition>((in ? G_IO_IN : 0) | (out ? G_IO_OUT : 0));
  }

  bool pump() {
    if (!connected) {  // only the outer socket is watched until then
      if (!g_socket_check_connect_result(outer, nullptr)) return false;
      connected = true;
    }
    if ((inner && !readInner()) || !readOuter()) return false;
    if (!handshaken) {
      ERR_clear_error();  // SSL_get_error reads the thread's queue, which other links share
      const int r = SSL_do_handshake(ssl);
      if (r == 1) {
        handshaken = true;
        if (this == tunnel->spare) tunnel->settle(true);
      } else if (const int e = SSL_get_error(ssl, r); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        return false;  // refused certificate, or not TLS at all
      }
    }
    // Decoding stops at the backlog; once libnice took what was decoded, what
    // OpenSSL still holds is decoded too, as no socket event would ask again.
    bool stalled = false;
    for (;;) {
      if (handshaken) {
        while (!toServer.empty()) {
          ERR_clear_error();
          const int n = SSL_write(ssl, toServer.data(), static_cast<int>(std::min(toServer.size(), readSize)));
          if (n <= 0) return false;  // memory BIOs never ask to wait; renegotiation is off
          toServer.erase(0, static_cast<std::size_t>(n));
        }
        if (!decode(stalled)) return false;
      }
      char buf[readSize];
      for (int n; (n = BIO_read(toNet, buf, sizeof buf)) > 0;) toOuter.append(buf, static_cast<std::size_t>(n));
      if (!flush(outer, toOuter) || (inner && !flush(inner, toInner))) return false;
      if (!stalled || !inner || !toInner.empty()) break;
    }
    // Over once one side has ended and everything it said has been passed on.
    if (outerEnded && toInner.empty() && !stalled) return false;
    if (innerEnded && toServer.empty() && toOuter.empty()) return false;

    const bool roomForServer =
        toInner.size() < backlogLimit && static_cast<std::size_t>(BIO_ctrl_pending(fromNet)) < backlogLimit;
    watch(outer, outerSource, outerWatch, want(!outerEnded && roomForServer, !toOuter.empty()));
    if (inner) {  // absent while the link waits for the agent
      watch(inner, innerSource, innerWatch,
            want(!innerEnded && toServer.size() + toOuter.size() < backlogLimit, !toInner.empty()));
    }
    return true;
  }

  // The server's clear text, up to the backlog; stalled when it stopped there
  // rather than for want of more ciphertext.
  bool decode(bool& stalled) {
    stalled = false;
    char buf[readSize];
    for (;;) {
      if (toInner.size() >= backlogLimit) {
        stalled = true;
        return true;
      }
      ERR_clear_error();
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        toInner.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      const int e = SSL_get_error(ssl, n);
      if (e == SSL_ERROR_ZERO_RETURN) {
        outerEnded = true;
        return true;
      }
      return e == SSL_ERROR_WANT_READ;
    }
  }

  // Whatever libnice has written, up to the backlog.
  bool readInner() {
    while (!innerEnded && toServer.size() + toOuter.size() < backlogLimit) {
      char buf[readSize];
      GError* err = nullptr;
      const gssize n = g_socket_receive(inner, buf, sizeof buf, nullptr, &err);
      if (n > 0) {
        toServer.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        innerEnded = true;
      } else {
        return onlyWouldBlock(err);
      }
    }
    return true;
  }

  // Ciphertext from the server, handed to OpenSSL.
  bool readOuter() {
    while (!outerEnded && toInner.size() < backlogLimit &&
           static_cast<std::size_t>(BIO_ctrl_pending(fromNet)) < backlogLimit) {
      char buf[readSize];
      GError* err = nullptr;
      const gssize n = g_socket_receive(outer, buf, sizeof buf, nullptr, &err);
      if (n > 0) {
        if (BIO_write(fromNet, buf, static_cast<int>(n)) != n) return false;
      } else if (n == 0) {
        outerEnded = true;  // without a TLS close: whatever OpenSSL already has still counts
      } else {
        return onlyWouldBlock(err);
      }
    }
    return true;
  }

  static bool flush(GSocket* socket, std::string& pending) {
    while (!pending.empty()) {
      GError* err = nullptr;
      const gssize n = g_socket_send(socket, pending.data(), pending.size(), nullptr, &err);
      if (n < 0) {
        return onlyWouldBlock(err);
      }
      pending.erase(0, static_cast<std::size_t>(n));
    }
    return true;
  }
};

TlsTunnel::Impl::~Impl() {
  onSettled = nullptr;
  links.clear();
  dropSource(acceptSource);
  dropSource(settleTimer);
  if (listener) {
    g_socket_close(listener, nullptr);
    g_object_unref(listener);
  }
  if (tls) SSL_CTX_free(tls);
}

void TlsTunnel::Impl::settle(bool ok) {
  dropSource(settleTimer);
  if (auto f = std::exchange(onSettled, nullptr)) f(ok);
}

void TlsTunnel::Impl::drop(TlsLink* link) {
  if (link == spare) {
    spare = nullptr;
    settle(false);
  }
  links.remove_if([link](const TlsLink& l) { return &l == link; });
}

TlsLink* TlsTunnel::Impl::connect() {
  auto& link = links.emplace_back();
  link.tunnel = this;
  link.outer = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  link.ssl = SSL_new(tls);
  if (!link.outer || !link.ssl) {
    links.pop_back();
    return nullptr;
  }
  g_socket_set_blocking(link.outer, FALSE);
  link.fromNet = BIO_new(BIO_s_mem());
  link.toNet = BIO_new(BIO_s_mem());
  SSL_set_bio(link.ssl, link.fromNet, link.toNet);
  SSL_set_connect_state(link.ssl);
  bool named = false;
  if (base::parseIP(target.name)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(link.ssl), target.name.c_str()) == 1;
  } else {
    named = SSL_set_tlsext_host_name(link.ssl, target.name.c_str()) == 1 &&
            SSL_set1_host(link.ssl, target.name.c_str()) == 1;
  }
  GSocketAddress* to = socketAddress(target.address, target.port);
  GError* err = nullptr;
  const bool now = named && to && g_socket_connect(link.outer, to, nullptr, &err);
  const bool pending = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_PENDING);
  if (err) g_error_free(err);
  if (to) g_object_unref(to);
  if (!now && !pending) {
    links.pop_back();
    return nullptr;
  }
  // Pumped from the loop once connected, never from here, so that the caller
  // always gets a live link.
  link.watch(link.outer, link.outerSource, link.outerWatch, G_IO_OUT);
  return &link;
}

void TlsTunnel::Impl::accept() {
  for (;;) {
    GError* err = nullptr;
    GSocket* inner = g_socket_accept(listener, nullptr, &err);
    if (!inner) {
      // Out of descriptors, say: a listener left readable would only spin.
      if (!onlyWouldBlock(err)) dropSource(acceptSource);
      return;
    }
    // Only the agent itself, which connects from the address we listen on.
    GSocketAddress* from = g_socket_get_remote_address(inner, nullptr);
    bool ours = false;
    if (from) {
      gchar* text = g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(from)));
      const auto ip = base::parseIP(text);
      ours = ip && *ip == local;
      g_free(text);
      g_object_unref(from);
    }
    TlsLink* link = nullptr;
    if (ours) link = std::exchange(spare, nullptr);
    if (ours && !link) link = connect();
    if (!link) {
      g_socket_close(inner, nullptr);
      g_object_unref(inner);
      continue;
    }
    g_socket_set_blocking(inner, FALSE);
    link->inner = inner;
    if (link->connected) link->onReady(G_IO_IN);  // may drop it
  }
}

TlsTunnel::TlsTunnel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsTunnel::~TlsTunnel() = default;

std::uint16_t TlsTunnel::port() const { return impl_->port; }

base::Result<std::unique_ptr<TlsTunnel>> TlsTunnel::open(GMainContext* ctx, const base::IPAddress& local,
                                                         TlsTunnelTarget target,
                                                         const std::filesystem::path& extraCAFile,
                                                         std::function<void(bool)> onSettled) {
  if (!local.isIPv4() || !target.address.isIPv4()) return base::fail("tls tunnel needs ipv4 addresses");
  auto impl = std::make_unique<Impl>();
  impl->ctx = ctx;
  impl->local = local;
  impl->target = std::move(target);

  impl->tls = SSL_CTX_new(TLS_client_method());
  if (!impl->tls) return base::fail("tls context could not be created");
  SSL_CTX_set_min_proto_version(impl->tls, TLS1_2_VERSION);
  SSL_CTX_set_options(impl->tls, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(impl->tls, SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(impl->tls);
  base::addPlatformAuthorities(store);
  if (!extraCAFile.empty() && !base::addPemCertificates(store, extraCAFile))
    return base::fail("extra certificate authorities could not be read");

  impl->listener = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  if (!impl->listener) return base::fail("tls tunnel socket could not be created");
  GSocketAddress* at = socketAddress(local, 0);
  const bool listening = at && g_socket_bind(impl->listener, at, FALSE, nullptr) &&
                         g_socket_listen(impl->listener, nullptr);
  if (at) g_object_unref(at);
  if (!listening) return base::fail("tls tunnel could not listen");
  g_socket_set_blocking(impl->listener, FALSE);
  GSocketAddress* bound = g_socket_get_local_address(impl->listener, nullptr);
  if (!bound) return base::fail("tls tunnel port unknown");
  impl->port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);

  impl->acceptSource = g_socket_create_source(impl->listener, G_IO_IN, nullptr);
  g_source_set_callback(impl->acceptSource,
                        G_SOURCE_FUNC(+[](GSocket*, GIOCondition, gpointer p) -> gboolean {
                          static_cast<Impl*>(p)->accept();
                          return G_SOURCE_CONTINUE;
                        }),
                        impl.get(), nullptr);
  g_source_attach(impl->acceptSource, ctx);

  impl->spare = impl->connect();
  if (!impl->spare) return base::fail("tls tunnel could not connect");
  impl->onSettled = std::move(onSettled);
  impl->settleTimer = g_timeout_source_new(static_cast<guint>(settleLimit.count()));
  g_source_set_callback(
      impl->settleTimer,
      [](gpointer p) -> gboolean {
        auto* self = static_cast<Impl*>(p);
        if (self->spare) {
          self->drop(self->spare);  // settles as failed
        } else {
          self->settle(false);
        }
        return G_SOURCE_CONTINUE;  // destroyed by settle
      },
      impl.get(), nullptr);
  g_source_attach(impl->settleTimer, ctx);
  return std::unique_ptr<TlsTunnel>(new TlsTunnel(std::move(impl)));
}

}  // namespace quillmar::rtc
