/*
 * Drives the window's View from the host service and the user's clicks. start and restartHost go
 * through startHost, which tears down the old pairing and service before asking the Shell for a
 * new one. refresh polls Snapshot and recomputes labels, buttons, the link's lifetime and
 * notifications. Slow work (pairing links, file sending, the video download) runs through
 * Shell::background and returns a continuation for the UI thread. The shared closing_ flag lets
 * that work drop its continuation after onQuit, and a captured service pointer lets a continuation
 * ignore a result from a replaced service.
 */
#include "app/window_model.h"

#include <algorithm>
#include <utility>

#include "app/status_text.h"

namespace quillmar::app {

namespace {

constexpr auto pairingTimeout = std::chrono::seconds(15);
constexpr auto trayRetry = std::chrono::seconds(2);

}  // namespace

std::string pickAddress(const std::vector<std::string>& addresses, const std::string& previous) {
  if (std::find(addresses.begin(), addresses.end(), previous) != addresses.end()) return previous;
  return addresses.empty() ? std::string() : addresses.front();
}

WindowModel::WindowModel(Shell& shell) : shell_(shell) {
  view_.pairingNote = idleNote;
  // The video download context lives as long as the model, so the destructor can cancel an
  // unfinished download.
  std::tie(videoContext_, videoCancel_) = base::withCancel(base::background());
}

WindowModel::~WindowModel() {
  // Pairing and the service are stopped first. Cancelling the video context afterwards ends any
  // download still running.
  onQuit();
  videoCancel_();
}

void WindowModel::start() {
  const bool video = shell_.videoPresent();
  view_.video = video ? "H.264 video component is ready."
                      : "For smoother Full HD video, enable the video component (109 MB download).";
  view_.enableVideo = !video;
  trayRule();
  startHost();
  view_.tab = 0;
}

void WindowModel::startHost() {
  view_.addresses = shell_.networkAddresses();
  view_.address = pickAddress(view_.addresses, view_.address);

  // The order matters: a pending pairing is cancelled and the old service closed before a new one
  // starts. The link is cleared because it belonged to the old service.
  cancelPairing();
  closeService();
  clearPairing();

  auto started = shell_.startHost(view_.address);
  // On failure service_ stays null, so the click handlers that need it do nothing until a restart
  // succeeds.
  if (!started) {
    view_.status = "Host could not start";
    shell_.showError(started.error().text());
    return;
  }
  service_ = std::move(*started);
  // The loopback address stands for having no Wi-Fi address, so the advice replaces the usual
  // text.
  view_.status = view_.address == "127.0.0.1" ? noWifiText : "Ready to pair";
}

void WindowModel::clearPairing() {
  view_.qrLink.clear();
  view_.copyLink = false;
  pairingLink_.clear();
  view_.pairingNote = idleNote;
}

void WindowModel::cancelPairing() {
  if (pairingCancel_) pairingCancel_();
}

void WindowModel::closeService() {
  if (!service_) return;
  // service_ is emptied before Close, so the model never treats a closing service as current.
  auto service = std::exchange(service_, nullptr);
  service->Close();
}

void WindowModel::trayRule() {
  if (!shell_.hasIcon() || shell_.trayAttached()) return;
  const auto now = shell_.now();
  // Attempts are spaced two seconds apart, so a failed attachTray is retried on a later refresh
  // rather than on every one.
  if (now < nextTrayAttempt_) return;
  nextTrayAttempt_ = now + trayRetry;
  // attachTray's Result converts to true only on success.
  if (shell_.attachTray()) view_.keepOpen = "Click X to keep Quillmar running by the clock. Choose Quit Quillmar to stop it.";
}

void WindowModel::refresh() {
  trayRule();
  if (!service_) return;
  const host::Status s = service_->Snapshot();
  // This is remembered so that allow, allowAndTrust and decline answer the request seen at the
  // last refresh.
  pendingRequestID_ = s.RequestID;
  const bool pending = !s.RequestID.empty();

  view_.sendFile = s.FilesReady;
  view_.allow = pending && !s.RequestDecided;
  view_.allowTrust = pending && !s.RequestDecided && s.RequestCanTrust;
  view_.decline = pending && !s.RequestDecided;
  // The QR button waits until no link is being made, no request is pending and no session is
  // active.
  view_.showQR = !generating_ && !pending && s.ActiveName.empty();
  view_.restart = !generating_;

  if (pending) {
    view_.tab = 0;
    view_.connection = requestQuestion(s);
    // Each request ID is notified at most once, and only while the window is hidden with the tray
    // attached. lastNotified_ is cleared once no request is pending.
    if (!s.RequestDecided && shell_.trayAttached() && !shell_.windowVisible() && s.RequestID != lastNotified_) {
      lastNotified_ = s.RequestID;
      shell_.notify("Quillmar connection request", "Open Quillmar to review and approve or decline the request.");
    }
    // A link works once: once used it is no longer offered.
    clearPairing();
  } else if (!s.ActiveName.empty()) {
    view_.connection = "Connected: " + s.ActiveName + " · Select End access to disconnect.";
    clearPairing();
  } else {
    view_.connection = "No device is connected.";
  }
  if (!pending) lastNotified_.clear();

  if (!pairingLink_.empty()) {
    // Once the code has run out, or the status carries no expiry, the stale link is cleared.
    if (auto note = expiryNote(s, shell_.now()); !note.empty())
      view_.pairingNote = std::move(note);
    else
      clearPairing();
  }

  // Without a Wi-Fi address the advice stands whenever nothing more pressing
  // does, also after a session, whose line would otherwise linger.
  const std::string line = statusLine(s);
  view_.status = line == "Ready to pair" && view_.address == "127.0.0.1" ? noWifiText : line;
}

void WindowModel::showPairingQR() {
  if (!service_ || generating_) return;
  // Index 1 of the mode selection asks for a worldwide link.
  const bool worldwide = mode_ == 1;
  clearPairing();
  // The timeout bounds the request to 15 s. cancel is kept so that startHost, endAccess and onQuit
  // can abort it.
  auto [ctx, cancel] = base::withTimeout(base::background(), pairingTimeout);
  pairingCancel_ = cancel;
  generating_ = true;
  view_.showQR = false;
  view_.pairingNote = "Generating your private QR…";
  // The captured pointer keeps this service alive during the call and lets the continuation detect
  // a restart.
  auto asked = service_;
  shell_.background([this, asked, ctx, cancel, worldwide, closing = closing_]() -> std::function<void()> {
    auto link = asked->newEasyPair(ctx, worldwide);
    // After onQuit the model may be gone, so no continuation touching this is returned.
    if (closing->load()) {
      cancel();
      return nullptr;
    }
    // cancel releases the timeout context once the call has returned.
    cancel();
    return [this, asked, link = std::move(link)] {
      // generating_ is reset even for a stale result, so the QR button becomes usable again.
      generating_ = false;
      pairingCancel_ = nullptr;
      if (asked != service_) return;  // the host restarted meanwhile
      if (!link) {
        view_.pairingNote = "Could not generate a code. Check your internet connection and try again.";
        shell_.showError(link.error().text());
        return;
      }
      pairingLink_ = *link;
      view_.copyLink = true;
      view_.qrLink = *link;
    };
  });
}

void WindowModel::copyPairingLink() {
  if (pairingLink_.empty()) return;
  if (auto r = shell_.copyText(pairingLink_); !r) shell_.showError(r.error().text());
}

void WindowModel::modeChanged(int index, const std::string& text) {
  mode_ = index;
  view_.nextQR = "Next QR: " + text;
}

void WindowModel::restartHost() {
  if (service_) {
    const host::Status s = service_->Snapshot();
    if ((!s.RequestID.empty() || !s.ActiveName.empty()) &&
        !shell_.askYesNo("Restart Quillmar", "Restarting ends the current phone session. Continue?"))
      return;
  }
  startHost();
}

void WindowModel::sendFile() {
  if (!service_) return;
  auto chosen = shell_.chooseFile();
  if (!chosen) {
    shell_.showError(chosen.error().text());
    return;
  }
  // A cancelled dialog yields no path and shows nothing.
  if (!*chosen) return;
  // The file goes to the service current at the click, even if the host restarts meanwhile.
  shell_.background([this, service = service_, path = **chosen, closing = closing_]() -> std::function<void()> {
    auto sent = service->SendFile(path);
    if (closing->load()) return nullptr;
    return [this, sent = std::move(sent)] {
      if (!sent)
        shell_.showError(sent.error().text());
      else
        shell_.showInfo("File sent to the controller. Save it there to keep a copy.");
    };
  });
}

void WindowModel::openReceivedFiles() {
  if (!service_) return;
  if (auto r = shell_.openFolder(service_->ReceivedFolder()); !r) shell_.showError(r.error().text());
}

void WindowModel::forgetSaved() {
  if (!service_) return;
  if (!shell_.askYesNo("Forget saved PCs",
                       "Saved devices will need a new pairing link. This ends the current session. Continue?"))
    return;
  if (auto r = service_->ForgetSaved(); !r) shell_.showError(r.error().text());
  // The link is cleared even when forgetting failed.
  clearPairing();
}

void WindowModel::allow() {
  if (!service_) return;
  if (auto r = service_->Decide(pendingRequestID_, true); !r) shell_.showError(r.error().text());
}

void WindowModel::allowAndTrust() {
  if (!service_) return;
  if (auto r = service_->DecideTrusted(pendingRequestID_); !r) shell_.showError(r.error().text());
}

void WindowModel::decline() {
  if (!service_) return;
  if (auto r = service_->Decide(pendingRequestID_, false); !r) shell_.showError(r.error().text());
}

void WindowModel::endAccess() {
  // A link still being generated is cancelled along with the session.
  cancelPairing();
  if (service_) service_->End();
  clearPairing();
}

void WindowModel::quitClicked() { shell_.quit(); }

void WindowModel::enableVideo() {
  // The button stays disabled while the download runs and is re-enabled only on failure.
  view_.enableVideo = false;
  view_.video = "Downloading and verifying the video component…";
  shell_.background([this, ctx = videoContext_, closing = closing_]() -> std::function<void()> {
    // ctx is cancelled by the destructor, which ends the download if the model goes away first.
    auto installed = shell_.installVideo(ctx);
    if (closing->load()) return nullptr;
    return [this, installed = std::move(installed)] {
      if (!installed) {
        view_.video = "Video setup did not finish. Check your internet connection and try again.";
        view_.enableVideo = true;
        shell_.showError(installed.error().text());
        return;
      }
      view_.video = "H.264 video is ready. Reconnect your phone to use it.";
    };
  });
}

void WindowModel::onQuit() {
  // The flag is set first so that background work finishing from now on discards its continuation.
  // onQuit can run twice, from the hook and from the destructor, and on the second run
  // closeService finds service_ already empty.
  closing_->store(true);
  cancelPairing();
  closeService();
}

}  // namespace quillmar::app
