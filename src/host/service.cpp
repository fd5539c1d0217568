/*
 * Holds the host's lifecycle and shared state. New checks the config, clears leftover temporaries,
 * loads the certificate identity and the saved PCs. Start opens the offline servers and starts the
 * saved-PC poller thread. Close cancels the poller, ends the session, shuts the servers and waits
 * on the wait group. mu guards the room, request, session and flags: activate turns the current
 * pending request into the active session, and cleanup clears it again.
 */
#include "host/service.h"
#include "host/files.h"
#include "host/offline_server.h"
#include "host/relay.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "base/ip.h"

namespace quillmar::host {

namespace {
constexpr int defaultSecurePort = 8765;
constexpr int defaultCertificatePort = 8764;
}  // namespace

// The closed kind lets recordServerError ignore servers stopped by Close.
base::Error serverClosedError() { return base::Error("server closed", base::ErrorKind::closed); }

Service::Service(Config c) : cfg(std::move(c)) {}

Service::~Service() = default;

// wg is copied before self is dropped, so done() can still be called after this thread has
// destroyed the Service.
void Service::finishTask(std::shared_ptr<Service>&& self) {
  releaseRelayHandles();
  auto tasks = self->wg;
  // The service may end here, on this thread, when its owner let it go
  // without Close; nothing then waits for this task.
  self.reset();
  tasks->done();
}

base::Result<std::shared_ptr<Service>> Service::New(Config cfg) {
  auto ip = base::parseIP(cfg.IP);
  if (!ip || !ip->isIPv4() || !(ip->isPrivate() || ip->isLoopback()))
    return base::fail("choose a private IPv4 address on your Wi-Fi network");

  if (cfg.SecurePort == 0) cfg.SecurePort = defaultSecurePort;
  if (cfg.CertificatePort == 0) cfg.CertificatePort = defaultCertificatePort;
  // Defaults are applied first: both ports at 0 become 8765 and 8764. SecurePort 8764 with
  // CertificatePort 0 is rejected.
  if (cfg.SecurePort == cfg.CertificatePort) return base::fail("ports must be different");

  // Bundled assets are required only when offline pairing is on.
  if (!cfg.Desktop || (!cfg.DisableOfflinePairing && cfg.Assets.empty()))
    return base::fail("missing desktop adapter or bundled controller");

  // The constructor is private, so make_shared cannot reach it and new is used.
  std::shared_ptr<Service> s(new Service(std::move(cfg)));
  // Writes a crash cut short leave only temporary files; nothing writes yet.
  if (!s->cfg.Directory.empty()) {
    base::removeLeftovers(s->ReceivedFolder(), incomingPrefix);
    removeSavedLeftovers(s->cfg.Directory);
  }

  if (!s->cfg.DisableOfflinePairing) {
    auto identity = Certificates(s->cfg.Directory, *ip);
    if (!identity) return base::fail(identity.error());
    s->identity = std::move(*identity);
  }
  // Saved PCs are loaded only when a GrantKey is configured.
  if (!s->cfg.GrantKey.empty()) s->loadSavedPCs();
  return s;
}

base::Result<void> Service::Start() {
  std::lock_guard lock(mu);
  // Closed wins over running: a started host that was closed must not report
  // a successful start.
  if (closed) return base::fail("host already closed");
  // A second Start does nothing. If the offline servers fail to start, running stays false.
  if (running) return {};
  if (!cfg.DisableOfflinePairing) {
    if (auto r = startOfflineServers(); !r) return r;
  }
  running = true;
  if (!cfg.GrantKey.empty() && !cfg.RelayURL.empty()) {
    auto [ctx, cancel] = base::withCancel(base::background());
    rememberedCancel = cancel;
    // The slot is taken before the thread starts, so Close's wait covers the poller. The thread
    // holds a shared reference until finishTask.
    wg->add(1);
    std::thread([self = shared_from_this(), ctx = ctx]() mutable {
      self->runSavedPoller(ctx);
      finishTask(std::move(self));
    }).detach();
  }
  return {};
}

void Service::Close() {
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    if (rememberedCancel) rememberedCancel();
  }
  // End, closing the servers and the wait run outside mu, because the tasks being waited for take
  // mu themselves.
  End();
  closeOfflineServers();
  wg->wait();
}

Status Service::Snapshot() {
  std::lock_guard lock(mu);
  Status st;
  st.Running = running;
  st.LastError = lastError;
  st.Expires = expires;
  if (!cfg.DisableOfflinePairing) {
    st.URL = "https://" + cfg.IP + ":" + std::to_string(cfg.SecurePort);
    st.CertificateURL = "http://" + cfg.IP + ":" + std::to_string(cfg.CertificatePort) + "/";
    if (identity) st.Fingerprint = identity->Fingerprint;
  }
  if (pending) {
    st.RequestDecided = pending->decided;
    st.RequestCanTrust = pending->canTrust;
    st.RequestSharesScreen = pending->sharesScreen;
    st.RequestID = pending->id;
    st.RequestName = pending->name + (pending->worldwide ? " (worldwide request)" : "");
  }
  if (active) {
    st.ActiveSharesScreen = active->sharesScreen;
    st.ActiveTrustedRejoin = active->trustedRejoin;
    st.ActiveName = active->name + (active->worldwide ? " (worldwide)" : "");
    auto files = active->files.load();
    st.FilesReady = files && files->open();
  }
  return st;
}

std::filesystem::path Service::ReceivedFolder() const { return cfg.Directory / "Received files"; }

base::Result<void> Service::SendFile(const std::filesystem::path& path) {
  std::shared_ptr<session> s;
  {
    std::lock_guard lock(mu);
    s = active;
  }
  // active is copied under mu and then checked again, since it may have ended meanwhile.
  if (!s || !isActive(*s)) return base::fail("no controller is connected");
  auto files = s->files.load();
  if (!files || !files->open()) return base::fail("the file channel is not ready");
  return files->sendFile(path, s->ctx);
}

bool Service::isActive(const session& s) {
  std::lock_guard lock(mu);
  // Identity is compared by address, so another session object does not count even if it is equal.
  return active.get() == &s && !s.ctx->done() && !closed;
}

bool Service::activate(const std::shared_ptr<host::pending>& request, const std::shared_ptr<session>& s,
                       bool approved) {
  std::lock_guard lock(mu);
  bool current = request && pending == request && !request->revoked;
  // The pending slot is cleared for the current request even when it was refused or revoked.
  // active is set only when every condition holds.
  if (request && pending == request) pending.reset();
  if (!approved || !current || closed || active || ending) return false;
  active = s;
  return true;
}

void Service::cleanup(const std::shared_ptr<session>& s) {
  {
    std::lock_guard lock(mu);
    if (!s || active != s) return;
    active.reset();
    // ending stays set while the desktop is released, so activate and saved joins refuse during
    // that gap. input is taken only after mu is released.
    ending = true;
  }
  {
    std::lock_guard lock(input);
    if (s->inputLease) {
      s->inputLease->stop();
      s->inputLease.reset();
    }
    cfg.Desktop->Release();
  }
  std::lock_guard lock(mu);
  ending = false;
}

void Service::recordServerError(const std::optional<base::Error>& err) {
  // Errors of the closed kind come from a normal shutdown and are ignored. Any other error is
  // shown to the user and ends the session.
  if (!err || err->is(base::ErrorKind::closed)) return;
  {
    std::lock_guard lock(mu);
    lastError = "Network listener stopped. Restart Quillmar.";
  }
  End();
}

}  // namespace quillmar::host
