// quillmar-host: the host service driven from a terminal or a script.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/utf8.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/os.h"
#include "cli/qr.h"
#include "app/status_text.h"
#include "host/relay.h"
#include "host/service.h"
#include "rtc/peer.h"

#ifndef QUILLMAR_RELAY_URL
#define QUILLMAR_RELAY_URL ""
#endif
#ifndef QUILLMAR_GRANT_KEY
#define QUILLMAR_GRANT_KEY ""
#endif
#ifndef QUILLMAR_WEB_APP_DIR
#define QUILLMAR_WEB_APP_DIR ""
#endif

namespace quillmar::cli {
namespace {

// Exit statuses: 2 when the command line cannot be parsed, 1 when the host cannot start or another
// copy is running; a normal stop returns 0.
constexpr int exitUsage = 2;
constexpr int exitFailure = 1;

// Serialises every write to standard output, so a line from a file-send thread never lands inside
// a QR drawing or a status line from the main loop.
std::mutex outMu;

// Lines carry names and messages from controllers: nothing in them may move
// the cursor, recolour the terminal or reorder what follows.
void say(const std::string& line) {
  std::lock_guard lock(outMu);
  // The newline is added after escaping, so the line ending itself survives. The flush lets a
  // script reading through a pipe see each line as soon as it is said.
  std::fputs((base::escapeMisleading(line) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Drawn only for a person: scripts read the lines around it.
void showQR(const std::string& text) {
  // When stdout is a pipe or file no QR is drawn; terminalQR may also give nothing, and then only
  // the text lines around it appear.
  if (!outputIsTerminal()) return;
  if (auto qr = terminalQR(text)) {
    std::lock_guard lock(outMu);
    std::fputs(qr->c_str(), stdout);
    std::fflush(stdout);
  }
}

void showLink(const std::string& link) {
  say("Pairing link: " + link);
  showQR(link);
  say("Pairing links expire after 5 minutes and work once.");
}

// A worldwide code lets a signed-in phone on any network connect through the
// service's relays.
void newCode(host::Service& svc, bool worldwide) {
  say(worldwide ? "Generating your worldwide QR…" : "Generating your private QR…");
  auto link = svc.newEasyPair(base::background(), worldwide);
  if (!link) {
    say("Could not create a pairing link: " + link.error().text());
    return;
  }
  showLink(*link);
}

// The code a phone enters on the page this PC serves itself.
void newOfflineCode(host::Service& svc) {
  auto code = svc.newOfflineCode();
  if (!code) {
    say("Could not create a pairing code: " + code.error().text());
    return;
  }
  // The QR carries the page URL from the snapshot, not the code, so the phone still types the
  // code. The code is split after its fourth character: ABCD1234 prints as ABCD-1234.
  const std::string url = svc.Snapshot().URL;
  say("Pairing code: " + code->substr(0, 4) + "-" + code->substr(4));
  showQR(url);
  say("Open " + url + " on the phone and enter the code. It works once, within 5 minutes.");
}

// Prints what changed since the last look, as the window would show it.
class Watcher {
 public:
  // The cast yields null when the desktop does not report its video source; look() then skips the
  // encoder line altogether.
  Watcher(host::Service& svc, host::Desktop& desktop)
      : svc_(svc), video_(dynamic_cast<host::videoSourceReporter*>(&desktop)) {}

  // Compares the service's current state with what the previous call saw and prints only the
  // differences. The main loop calls it after each read and each command, so a change shows within
  // about half a second.
  void look() {
    // The encoder that last started sending video; it changes only when a
    // stream starts with another one.
    if (video_) {
      const std::string encoder = video_->VideoSource().Encoder;
      // An empty encoder is stored as well, so a change from x to empty and back to x prints the x
      // line a second time.
      if (!encoder.empty() && encoder != encoder_) say("Screen video: " + encoder + ".");
      encoder_ = encoder;
    }
    auto s = svc_.Snapshot();
    std::string line = app::statusLine(s);
    // The question is repeated for a new request and again when the same request becomes decided.
    // The choices follow only while it is undecided, and [t]rust is offered only when the snapshot
    // allows trusting.
    if (!s.RequestID.empty() && (s.RequestID != requestID_ || s.RequestDecided != decided_)) {
      say(app::requestQuestion(s));
      if (!s.RequestDecided)
        say(s.RequestCanTrust ? "[a]llow / allow and [t]rust / [d]ecline" : "[a]llow / [d]ecline");
    }
    if (s.ActiveName != activeName_ && s.ActiveTrustedRejoin)
      say(s.ActiveName + " is a saved, trusted device: approved without asking.");
    // Every remembered value is updated on each call, even when nothing was printed, so the next
    // comparison is against the present state.
    activeName_ = s.ActiveName;
    requestID_ = s.RequestID;
    decided_ = s.RequestDecided;
    if (line != lastLine_) say(line);
    lastLine_ = line;
  }

  std::string requestID() const { return requestID_; }

 private:
  host::Service& svc_;
  host::videoSourceReporter* video_;
  std::string encoder_;
  std::string requestID_;
  std::string activeName_;
  bool decided_ = false;
  std::string lastLine_;
};

// Success prints nothing here; the Watcher reports the new state on its next look.
void reportDecision(const base::Result<void>& r) {
  if (!r) say("The decision did not count: " + r.error().text());
}

// Each "f PATH" sends on a thread of its own so that the prompt keeps
// answering; the service itself refuses a second file while one is going.
class FileSends {
 public:
  explicit FileSends(host::Service& svc) : svc_(svc) {}
  ~FileSends() { joinAll(); }
  FileSends(const FileSends&) = delete;
  FileSends& operator=(const FileSends&) = delete;

  void start(const std::filesystem::path& path) {
    // Joining finished threads first keeps the job list to sends that are still running.
    reap();
    // For a path whose filename part is empty, such as one ending in a separator, the whole path
    // is shown instead.
    const std::string name = base::pathToUTF8(path.filename().empty() ? path : path.filename());
    say("Sending " + name + "…");
    // The flag is shared with the thread so reap() can tell a finished send without blocking on
    // join.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread uses this object through `this`, so FileSends must outlive it; the destructor's
    // joinAll() ensures that.
    jobs_.push_back({std::thread([this, path, name, done] {
                       auto sent = svc_.SendFile(path);
                       say(sent ? "Sent " + name + "." : "Could not send " + name + ": " + sent.error().text() + ".");
                       *done = true;
                     }),
                     done});
  }

  // After the service has closed, which ends any transfer.
  void joinAll() {
    // Each join waits until its send returns; run closes the service first, so no join waits on a
    // transfer still in progress.
    for (auto& j : jobs_) j.thread.join();
    jobs_.clear();
  }

 private:
  struct job {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void reap() {
    std::erase_if(jobs_, [](job& j) {
      // A thread that set its flag is at its last statement, so joining it here returns promptly.
      if (!*j.done) return false;
      j.thread.join();
      return true;
    });
  }

  host::Service& svc_;
  std::vector<job> jobs_;
};

void listSaved(host::Service& svc) {
  const auto saved = svc.SavedControllers();
  if (saved.empty()) {
    say("No saved devices. Choose allow and trust for a signed-in device to save it.");
    return;
  }
  say("Saved devices (" + std::to_string(saved.size()) + " of " + std::to_string(host::rememberedLimit) + "):");
  int n = 0;
  for (const auto& r : saved) {
    // Only the first eight characters of account and device identifiers are shown; a saved entry
    // with no device identifier shows as "any".
    say("  " + std::to_string(++n) + ". " + (r.Trusted ? "trusted, " : "") + "account " + r.Account.substr(0, 8) +
        "…, device " + (r.Controller.empty() ? "any" : r.Controller.substr(0, 8) + "…") +
        (r.Worldwide ? ", worldwide" : ""));
  }
}

void showReceivedFolder(host::Service& svc) {
  const auto folder = svc.ReceivedFolder();
  say("Received files are saved in " + base::pathToUTF8(folder));
  // A person at a terminal gets the folder opened; a script only the line.
  if (!outputIsTerminal()) return;
  // Made as the service makes it when the first file arrives: owner-only.
  base::makeOwnerOnlyFolder(folder);
  openFolder(folder);
}

// The web app for --offline: the one installed beside the program (a package
// puts it in ../share/quillmar-host/web), else the checkout's it was built from.
std::filesystem::path defaultWebApp() {
#ifndef _WIN32
  std::error_code ec;
  // For an executable at /usr/bin/quillmar-host this gives /usr/share/quillmar-host/web below. Any
  // error skips to the built-in folder.
  const auto self = std::filesystem::canonical("/proc/self/exe", ec);
  if (!ec) {
    auto installed = self.parent_path().parent_path() / "share" / "quillmar-host" / "web";
    // Taken only if index.html is there; otherwise the built-in folder is returned unchecked, and
    // run() verifies it for --offline.
    if (std::filesystem::is_regular_file(installed / "index.html", ec)) return installed;
  }
#endif
  return base::pathFromUTF8(QUILLMAR_WEB_APP_DIR);
}

int run(const RunOptions& o) {
  if (o.verbose) base::setLogLevel(base::LogLevel::debug);
  // Offline, nothing speaks to the connection service.
  std::string relay = o.offline ? "" : o.relayURL.empty() ? QUILLMAR_RELAY_URL : o.relayURL;
  std::string grantKey = o.offline ? "" : o.grantKey.empty() ? QUILLMAR_GRANT_KEY : o.grantKey;
  const std::filesystem::path webApp = o.webApp.empty() ? defaultWebApp() : o.webApp;
  // Checked only for --offline, the one mode in which the web app is served.
  if (o.offline && !std::filesystem::is_regular_file(webApp / "index.html")) {
    std::fprintf(stderr, "The web app to serve is not in %s; name its folder with --web-app.\n",
                 base::pathToUTF8(webApp).c_str());
    return exitFailure;
  }
  if (!o.caFile.empty()) host::setRelayOptions({.extraCAFile = o.caFile});

  LocalSystem local = openLocalSystem(o.dataDir);
  std::string address = o.address;
  // Order of choice: --address, then the PC's best address, then loopback.
  if (address.empty()) address = local.addresses.empty() ? "127.0.0.1" : local.addresses.front();
  // Returning here destroys `local`, which releases the lock it holds.
  if (local.alreadyRunning) {
    std::fprintf(stderr, "Quillmar is already running for this user.\n");
    return exitFailure;
  }

  host::Config cfg;
  cfg.IP = address;
  cfg.RelayURL = relay;
  cfg.GrantKey = grantKey;
  cfg.Directory = local.dataDirectory;
  cfg.Desktop = local.desktop;
  // Offline pairing and the served web app are switched on only together, with --offline.
  cfg.DisableOfflinePairing = !o.offline;
  if (o.offline) cfg.Assets = webApp;
  cfg.rtcNetwork = rtc::newPeerConnection;
  auto svc = host::Service::New(cfg);
  if (!svc) {
    std::fprintf(stderr, "Host could not start: %s\n", svc.error().text().c_str());
    return exitFailure;
  }
  if (auto started = (*svc)->Start(); !started) {
    std::fprintf(stderr, "Host could not start: %s\n", started.error().text().c_str());
    return exitFailure;
  }
  auto& service = **svc;
  say("Quillmar host on " + address + ".");
  if (o.offline) {
    const auto st = service.Snapshot();
    say("Offline pairing at " + st.URL + ": input only, no connection service.");
    say("To trust this PC once on a phone, open " + st.CertificateURL +
        " there and check that its fingerprint is " + st.Fingerprint + ".");
  }
  if (service.SavedFileUnreadable())
    say("The saved devices file could not be read, so no saved devices were loaded. It is kept as "
        "saved-pcs.json.unreadable, not overwritten.");
  auto* video = dynamic_cast<host::hardwareVideo*>(local.desktop.get());
  // A desktop without the hardware video interface gets the JPEG line, the same as one whose
  // interface reports no hardware video.
  say(video && video->HardwareVideoAvailable() ? "The screen goes as H.264 video to browsers that can play it."
                                               : "The screen goes as JPEG pictures: no FFmpeg was found for H.264 video.");

  // Ctrl-C and termination end the loop below; the handler only sets
  // a flag, so everything else stays on ordinary threads.
  static std::atomic<bool> stop{false};
  // The lambda captures nothing and reaches `stop` as a static; being static, the flag also
  // outlives run() for a handler that fires late.
  onStopRequest([] { stop = true; });

  Watcher watcher(service, *local.desktop);
  FileSends sends(service);
  const std::string home = homeFolder();
  if (o.pairAtStart) {
    if (o.offline) newOfflineCode(service);
    else newCode(service, false);
  }
  watcher.look();

  std::string pendingLine;
  Input input;
  while (!stop) {
    // At most 500 ms of waiting, so the loop notices `stop` and refreshes the watcher at least
    // twice a second even with no typing.
    auto got = input.read(std::chrono::milliseconds(500));
    watcher.look();
    // A script that closes our input means "quit".
    if (!got) break;
    // Reads come in chunks holding part of a line or several lines; pendingLine keeps the
    // unfinished tail. Chunks "a\nf /tm" then "p/x\n" give the commands "a" and "f /tmp/x".
    pendingLine += *got;
    size_t nl;
    while ((nl = pendingLine.find('\n')) != std::string::npos) {
      const InputCommand cmd = parseInputLine(std::string_view(pendingLine).substr(0, nl), home);
      pendingLine.erase(0, nl + 1);
      // Read afresh for each command, so a, t and d answer the request pending at that moment.
      const std::string id = service.Snapshot().RequestID;
      switch (cmd.kind) {
        case CommandKind::none:
          break;
        case CommandKind::quit:
          // Setting stop ends only the outer loop: lines already buffered after q are still
          // carried out.
          stop = true;
          break;
        case CommandKind::newCode:
        case CommandKind::newWorldwideCode:
          // Offline, n gives an offline code and w is refused.
          if (!o.offline) newCode(service, cmd.kind == CommandKind::newWorldwideCode);
          else if (cmd.kind == CommandKind::newCode) newOfflineCode(service);
          else say("Worldwide pairing needs the connection service; start quillmar-host without --offline.");
          break;
        case CommandKind::end:
          service.End();
          say("Access ended.");
          break;
        case CommandKind::allow:
        case CommandKind::trust:
        case CommandKind::decline:
          if (id.empty()) say("No device is requesting access.");
          else if (cmd.kind == CommandKind::allow) reportDecision(service.Decide(id, true));
          else if (cmd.kind == CommandKind::trust) reportDecision(service.DecideTrusted(id));
          else reportDecision(service.Decide(id, false));
          break;
        case CommandKind::sendFile:
          if (cmd.path.empty()) say("Name the file to send: f PATH");
          else sends.start(cmd.path);
          break;
        case CommandKind::openFolder:
          showReceivedFolder(service);
          break;
        case CommandKind::savedList:
          listSaved(service);
          break;
        case CommandKind::forget:
          if (auto r = service.ForgetSaved(); r) say("Forgot all saved devices; they need a new QR code.");
          else say("Saved devices could not be forgotten: " + r.error().text() + ".");
          break;
        case CommandKind::unknown:
          say(std::string(commandsHelp()));
          break;
      }
      // Looking after each command shows its effect before the next buffered line is handled.
      watcher.look();
    }
  }
  say("Stopping…");
  // Closing first ends any transfer, so the joins that follow return.
  service.Close();
  sends.joinAll();
  say("Stopped.");
  return 0;
}

}  // namespace
}  // namespace quillmar::cli

int main(int argc, char** argv) {
  using namespace quillmar::cli;
  // Called before anything else: it prepares the process's signals and console and returns the
  // arguments as UTF-8.
  const std::vector<std::string> words = startProcess(argc, argv);
  std::vector<std::string_view> args(words.begin(), words.end());
  // A parse error exits with the usage status; help prints the usage text to stdout and exits 0.
  auto command = parseCommandLine(args);
  if (!command) {
    std::fprintf(stderr, "%s\n", command.error().text().c_str());
    return exitUsage;
  }
  if (std::holds_alternative<HelpRequest>(*command)) {
    std::fputs(std::string(usage()).c_str(), stdout);
    return 0;
  }
  return run(std::get<RunOptions>(*command));
}
