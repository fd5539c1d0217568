#pragma once
// The desktop window's behaviour without any GUI code: what every label
// reads, which button is enabled, and what each click and each 500 ms
// refresh does. The Win32 view (app/windows) creates the controls, forwards
// clicks here and draws view() after every call; tests drive the same object
// with a fake host and a clock they move.
//
// Everything here runs on the user-interface thread, except the work handed
// to Shell::background, which reads only the closing flag.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "host/service.h"

namespace quillmar::app {

// The host service as the window uses it.
class Host {
 public:
  virtual ~Host() = default;
  virtual host::Status Snapshot() = 0;
  virtual base::Result<std::string> newEasyPair(const base::ContextPtr& ctx, bool worldwide) = 0;
  virtual base::Result<void> Decide(const std::string& requestID, bool allow) = 0;
  virtual base::Result<void> DecideTrusted(const std::string& requestID) = 0;
  virtual void End() = 0;
  virtual base::Result<void> SendFile(const std::filesystem::path& path) = 0;
  virtual std::filesystem::path ReceivedFolder() = 0;
  virtual base::Result<void> ForgetSaved() = 0;
  virtual void Close() = 0;
};

// What the window asks of its surroundings: the view's dialogs and tray, the
// system, the clock and the user-interface thread's queue.
class Shell {
 public:
  virtual ~Shell() = default;

  virtual std::chrono::system_clock::time_point now() = 0;

  // Private IPv4 addresses, best first, never empty.
  virtual std::vector<std::string> networkAddresses() = 0;
  // New and Start of a service for this address; a failed Start closes it.
  virtual base::Result<std::shared_ptr<Host>> startHost(const std::string& ip) = 0;

  // Runs work off the user-interface thread; the function it returns, if
  // any, then runs on that thread.
  virtual void background(std::function<std::function<void()>()> work) = 0;

  // Message boxes owned by the window, titled "Quillmar" unless one is given.
  virtual void showError(const std::string& text) = 0;
  virtual void showInfo(const std::string& text) = 0;
  virtual bool askYesNo(const std::string& title, const std::string& question) = 0;
  // The open-file dialog: no path when cancelled.
  virtual base::Result<std::optional<std::filesystem::path>> chooseFile() = 0;
  virtual base::Result<void> copyText(const std::string& text) = 0;
  // Creates the folder (owner-only) and opens it in the shell.
  virtual base::Result<void> openFolder(const std::filesystem::path& folder) = 0;

  // The tray icon of the background host.
  virtual bool hasIcon() = 0;
  virtual bool trayAttached() = 0;
  virtual base::Result<void> attachTray() = 0;
  virtual bool windowVisible() = 0;
  virtual void notify(const std::string& title, const std::string& text) = 0;
  // The background host's quit, or a close message without one.
  virtual void quit() = 0;

  // The video component.
  virtual bool videoPresent() = 0;
  virtual base::Result<void> installVideo(const base::ContextPtr& ctx) = 0;
};

// Every text and state the view shows.
struct View {
  std::string keepOpen = "Keep Quillmar open while using your phone.";
  std::string video;
  bool enableVideo = false;
  std::string status = "Starting your local host…";
  std::string nextQR = "Next QR: Same network";
  std::string pairingNote;
  std::string connection = "No device is connected.";
  std::string qrLink;  // the link the QR view shows; empty: no image
  std::vector<std::string> addresses;
  std::string address;  // the selected one
  int tab = 0;          // 0 "Connect phone", 1 "More options"

  bool showQR = true;
  bool copyLink = false;
  bool restart = true;
  bool sendFile = false;
  bool allow = false;
  bool allowTrust = false;
  bool decline = false;
};

inline constexpr const char* idleNote = "Pairing links expire after 5 minutes and work once.";
inline constexpr const char* noWifiText =
    "No Wi-Fi address found. Connect to Wi-Fi, then choose Restart host under More options.";

// The address to select after the list changes: the previous one if it is
// still offered, else the first.
std::string pickAddress(const std::vector<std::string>& addresses, const std::string& previous);

class WindowModel {
 public:
  explicit WindowModel(Shell& shell);
  ~WindowModel();
  WindowModel(const WindowModel&) = delete;
  WindowModel& operator=(const WindowModel&) = delete;

  const View& view() const { return view_; }

  // Start-up: the video label, the tray rule, the host, the first tab.
  void start();
  // The 500 ms status refresh.
  void refresh();

  void showPairingQR();
  void copyPairingLink();
  void modeChanged(int index, const std::string& text);
  // The address box's selection; the next start uses it.
  void addressChosen(const std::string& address) { view_.address = address; }
  void restartHost();
  void sendFile();
  void openReceivedFiles();
  void forgetSaved();
  void allow();
  void allowAndTrust();
  void decline();
  void endAccess();
  void quitClicked();
  void enableVideo();

  // The background host's on-quit hook, and the end of the message loop.
  void onQuit();
  bool closing() const { return closing_->load(); }

 private:
  void startHost();
  void clearPairing();
  void trayRule();
  void cancelPairing();
  void closeService();

  Shell& shell_;
  View view_;
  std::shared_ptr<Host> service_;
  std::string pendingRequestID_;
  std::string pairingLink_;
  std::string lastNotified_;
  bool generating_ = false;
  base::CancelFn pairingCancel_;
  int mode_ = 0;
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
  std::chrono::system_clock::time_point nextTrayAttempt_{};
  base::ContextPtr videoContext_;
  base::CancelFn videoCancel_;
};

}  // namespace quillmar::app
