// quillmar-host: the host service driven from a terminal or a script.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/qr.h"
#include "cli/status_text.h"
#include "host/relay.h"
#include "host/service.h"
#include "platform/linux/desktop.h"
#include "platform/linux/system.h"
#include "rtc/peer.h"

#ifndef QUILLMAR_RELAY_URL
#define QUILLMAR_RELAY_URL ""
#endif
#ifndef QUILLMAR_GRANT_KEY
#define QUILLMAR_GRANT_KEY ""
#endif

namespace quillmar::cli {
namespace {

constexpr int exitUsage = 2;
constexpr int exitFailure = 1;

std::mutex outMu;

void say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void showLink(const std::string& link) {
  say("Pairing link: " + link);
  // Drawn only for a person: scripts read the line above.
  if (isatty(STDOUT_FILENO)) {
    if (auto qr = terminalQR(link)) {
      std::lock_guard lock(outMu);
      std::fputs(qr->c_str(), stdout);
      std::fflush(stdout);
    }
  }
  say("Pairing links expire after 5 minutes and work once.");
}

void newCode(host::Service& svc) {
  say("Generating your private QR…");
  auto link = svc.newEasyPair(base::background(), false);
  if (!link) {
    say("Could not create a pairing link: " + link.error().text());
    return;
  }
  showLink(*link);
}

// Prints what changed since the last look, as the window would show it.
class Watcher {
 public:
  explicit Watcher(host::Service& svc) : svc_(svc) {}

  void look() {
    auto s = svc_.Snapshot();
    std::string line = statusLine(s);
    if (!s.RequestID.empty() && (s.RequestID != requestID_ || s.RequestDecided != decided_)) {
      say(requestQuestion(s));
      if (!s.RequestDecided)
        say(s.RequestCanTrust ? "[a]llow / allow and [t]rust / [d]ecline" : "[a]llow / [d]ecline");
    }
    requestID_ = s.RequestID;
    decided_ = s.RequestDecided;
    if (line != lastLine_) say(line);
    lastLine_ = line;
  }

  std::string requestID() const { return requestID_; }

 private:
  host::Service& svc_;
  std::string requestID_;
  bool decided_ = false;
  std::string lastLine_;
};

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
    reap();
    const std::string name = path.filename().empty() ? path.string() : path.filename().string();
    say("Sending " + name + "…");
    auto done = std::make_shared<std::atomic<bool>>(false);
    jobs_.push_back({std::thread([this, path, name, done] {
                       auto sent = svc_.SendFile(path);
                       say(sent ? "Sent " + name + "." : "Could not send " + name + ": " + sent.error().text() + ".");
                       *done = true;
                     }),
                     done});
  }

  // After the service has closed, which ends any transfer.
  void joinAll() {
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
      if (!*j.done) return false;
      j.thread.join();
      return true;
    });
  }

  host::Service& svc_;
  std::vector<job> jobs_;
};

// Starts `program` with `args`, detached: a grandchild that init adopts,
// its output thrown away, so nothing of it reaches our terminal or waits on us.
void launchDetached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // Only async-signal-safe calls between fork and exec: other threads may
  // hold locks the child would never see released.
  pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    ::setsid();
    int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
      ::dup2(devNull, STDIN_FILENO);
      ::dup2(devNull, STDOUT_FILENO);
      ::dup2(devNull, STDERR_FILENO);
    }
    ::close_range(3, ~0U, 0);
    // We block these for our signal thread and ignore SIGPIPE; the program
    // should start with the defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

void showReceivedFolder(host::Service& svc) {
  const auto folder = svc.ReceivedFolder();
  say("Received files are saved in " + folder.string());
  // A person at a terminal gets the folder opened; a script only the line.
  if (!isatty(STDOUT_FILENO)) return;
  const char* searchPath = std::getenv("PATH");
  const auto opener = findExecutable("xdg-open", searchPath ? searchPath : "");
  if (opener.empty()) return;
  // Made as the service makes it when the first file arrives: owner-only.
  base::makeOwnerOnlyFolder(folder);
  launchDetached(opener, {folder.string()});
}

int run(const RunOptions& o) {
  std::string relay = o.relayURL.empty() ? QUILLMAR_RELAY_URL : o.relayURL;
  std::string grantKey = o.grantKey.empty() ? QUILLMAR_GRANT_KEY : o.grantKey;
  if (!o.caFile.empty()) host::setRelayOptions({.extraCAFile = o.caFile});

  std::string address = o.address;
  if (address.empty()) {
    auto addresses = platform::NetworkAddresses();
    address = addresses.empty() ? "127.0.0.1" : addresses.front();
  }
  std::filesystem::path data = o.dataDir.empty() ? std::filesystem::path(platform::DataDirectory()) : o.dataDir;

  base::makeOwnerOnlyFolder(data);
  std::error_code madeErr;  // an existing folder is tightened too
  std::filesystem::permissions(data, std::filesystem::perms::owner_all, madeErr);
  auto lock = platform::SingleInstance(o.dataDir.empty() ? std::string() : data.string());
  if (lock && lock->alreadyRunning()) {
    std::fprintf(stderr, "Quillmar is already running for this user.\n");
    return exitFailure;
  }

  host::Config cfg;
  cfg.IP = address;
  cfg.RelayURL = relay;
  cfg.GrantKey = grantKey;
  cfg.Directory = data;
  cfg.Desktop = std::make_shared<platform::LinuxDesktop>();
  cfg.DisableOfflinePairing = true;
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

  // Ctrl-C and termination end the loop below; the signal thread only sets
  // a flag, so everything else stays on ordinary threads.
  std::atomic<bool> stop{false};
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  std::thread([signals, &stop] {
    int got = 0;
    sigwait(&signals, &got);
    stop = true;
  }).detach();

  Watcher watcher(service);
  FileSends sends(service);
  const char* homeEnv = std::getenv("HOME");
  const std::string home = homeEnv ? homeEnv : "";
  if (o.pairAtStart) newCode(service);
  watcher.look();

  std::string pendingLine;
  bool stdinOpen = true;
  while (!stop) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    int ready = stdinOpen ? ::poll(&in, 1, 500) : (std::this_thread::sleep_for(std::chrono::milliseconds(500)), 0);
    watcher.look();
    if (ready <= 0) continue;
    char buf[256];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      // A script that closes our input means "quit".
      break;
    }
    pendingLine.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pendingLine.find('\n')) != std::string::npos) {
      const InputCommand cmd = parseInputLine(std::string_view(pendingLine).substr(0, nl), home);
      pendingLine.erase(0, nl + 1);
      const std::string id = service.Snapshot().RequestID;
      switch (cmd.kind) {
        case CommandKind::none:
          break;
        case CommandKind::quit:
          stop = true;
          break;
        case CommandKind::newCode:
          newCode(service);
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
        case CommandKind::unknown:
          say(std::string(commandsHelp()));
          break;
      }
      watcher.look();
    }
  }
  say("Stopping…");
  service.Close();
  sends.joinAll();
  say("Stopped.");
  return 0;
}

}  // namespace
}  // namespace quillmar::cli

int main(int argc, char** argv) {
  using namespace quillmar::cli;
  // Signals are taken by one thread with sigwait; block them everywhere else.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string_view> args(argv + 1, argv + argc);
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
