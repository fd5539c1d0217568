#include "cli/os.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/file.h"
#include "cli/commands.h"
#include "platform/linux/desktop.h"
#include "platform/linux/system.h"

namespace quillmar::cli {

namespace {

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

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

}  // namespace

std::vector<std::string> startProcess(int argc, char** argv) {
  // Signals are taken by one thread with sigwait; block them everywhere else.
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return {argv + 1, argv + argc};
}

void onStopRequest(std::function<void()> stop) {
  std::thread([stop = std::move(stop)] {
    const sigset_t signals = stopSignals();
    int got = 0;
    sigwait(&signals, &got);
    stop();
  }).detach();
}

bool outputIsTerminal() { return isatty(STDOUT_FILENO); }

struct Input::Impl {
  bool ended = false;
};

Input::Input() : impl_(std::make_shared<Impl>()) {}
Input::~Input() = default;

std::optional<std::string> Input::read(std::chrono::milliseconds wait) {
  if (impl_->ended) return std::nullopt;
  pollfd in{STDIN_FILENO, POLLIN, 0};
  const int ready = ::poll(&in, 1, static_cast<int>(wait.count()));
  if (ready <= 0) return std::string();
  char buf[256];
  const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
  if (n <= 0) {
    impl_->ended = true;
    return std::nullopt;
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

void openFolder(const std::filesystem::path& folder) {
  const char* searchPath = std::getenv("PATH");
  const auto opener = findExecutable("xdg-open", searchPath ? searchPath : "");
  if (!opener.empty()) launchDetached(opener, {folder.string()});
}

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

LocalSystem openLocalSystem(const std::filesystem::path& data) {
  LocalSystem s;
  auto desktop = std::make_shared<platform::LinuxDesktop>();
  s.desktop = desktop;
  s.addresses = platform::NetworkAddresses();
  s.dataDirectory = data.empty() ? std::filesystem::path(platform::DataDirectory()) : data;
  desktop->setVideoEncoder(s.dataDirectory.string(), "");
  base::makeOwnerOnlyFolder(s.dataDirectory);
  base::restrictToOwner(s.dataDirectory);  // one made earlier, by hand or by an older version
  auto lock = platform::SingleInstance(data.empty() ? std::string() : data.string());
  if (lock) {
    s.alreadyRunning = lock->alreadyRunning();
    s.instance = std::make_shared<platform::InstanceLock>(std::move(*lock));
  }
  return s;
}

}  // namespace quillmar::cli
