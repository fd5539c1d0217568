// quillmar-host: the host service driven from a terminal or a script.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "cli/qr.h"
#include "cli/status_text.h"
#include "host/relay.h"
#include "host/service.h"
#include "platform/linux/desktop.h"
#include "platform/linux/system.h"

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

  std::error_code madeErr;
  std::filesystem::create_directories(data, madeErr);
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
      std::string cmd = pendingLine.substr(0, nl);
      pendingLine.erase(0, nl + 1);
      while (!cmd.empty() && (cmd.back() == '\r' || cmd.back() == ' ')) cmd.pop_back();
      const std::string id = service.Snapshot().RequestID;
      if (cmd == "q") stop = true;
      else if (cmd == "n") newCode(service);
      else if (cmd == "e") {
        service.End();
        say("Access ended.");
      } else if (cmd == "a" || cmd == "t" || cmd == "d") {
        if (id.empty()) say("No device is requesting access.");
        else if (cmd == "a") reportDecision(service.Decide(id, true));
        else if (cmd == "t") reportDecision(service.DecideTrusted(id));
        else reportDecision(service.Decide(id, false));
      } else if (!cmd.empty()) {
        say("Commands: n (new pairing code), a / t / d (allow, allow and trust, decline), e (end access), q (quit).");
      }
      watcher.look();
    }
  }
  say("Stopping…");
  service.Close();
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
