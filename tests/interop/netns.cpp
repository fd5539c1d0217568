/*
 * Builds and tears down the isolated network used by the browser interop tests. The process first
 * moves itself into a new namespace with only lo up. create then adds a named namespace for
 * Chromium, joined to ours by a veth pair, and writes a shell wrapper that runs Chromium inside
 * it. Every setup step runs the ip tool through runProgram, which collects its output and turns a
 * nonzero exit into an error. Names carry the test process's pid, so leftovers from processes that
 * have died can be found and removed before a new namespace is made.
 */
#include "netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>
#include "support/paths.h"

// posix_spawnp takes the environment explicitly, so children get this process's own environment.
extern char** environ;

namespace quillmar::testing {
namespace {

namespace fs = std::filesystem;

// The namespace is named qm-b-<pid>, its wrapper folder qm-b-<pid>-XXXXXX and our veth end
// qm-h-<pid>. The browser end can keep one fixed name because it lives in its own namespace.
constexpr std::string_view namePrefix = "qm-b-";
constexpr std::string_view hostDevicePrefix = "qm-h-";
constexpr std::string_view browserDevice = "qmb0";

std::string errnoText(int err) { return std::strerror(err); }

// The first executable among the usual locations is used. Otherwise the bare "ip" is left for
// posix_spawnp to find on PATH. The path is looked up once.
const std::string& ipPath() {
  static const std::string path = [] {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (access(p, X_OK) == 0) return std::string(p);
    }
    return std::string("ip");
  }();
  return path;
}

// This returns -1 when the Threads line cannot be read, and enterPrivateNetwork treats that like
// more than one thread.
int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// The pid in a name like qm-b-1234-..., or 0.
pid_t pidIn(std::string_view name) {
  // For example, "qm-b-1234-ab" gives 1234, while "qm-b-1234x", "qm-b-0" and "qm-h-1234" all give
  // 0.
  if (!name.starts_with(namePrefix)) return 0;
  name.remove_prefix(namePrefix.size());
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || pid <= 0) return 0;
  if (end != name.data() + name.size() && *end != '-') return 0;
  return pid;
}

// Signal 0 only probes the process. ESRCH means it no longer exists, while EPERM counts it as
// alive.
bool processGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Namespaces and wrapper folders of test processes that died without
// cleaning up; anything of a live process is left alone.
void removeLeftovers() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename();
    pid_t pid = pidIn(name);
    // Only a namespace named exactly qm-b-<pid> is deleted, never one of this process.
    if (pid > 0 && pid != getpid() && name == std::string(namePrefix) + std::to_string(pid) && processGone(pid)) {
      (void)runIp({"netns", "del", name});
    }
  }
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(ec), ec)) {
    const std::string name = entry.path().filename();
    pid_t pid = pidIn(name);
    // A temp entry also needs a '-' after the pid, as mkdtemp folders have.
    if (pid > 0 && pid != getpid() && name.find('-', namePrefix.size()) != std::string::npos && processGone(pid)) {
      fs::remove_all(entry.path(), ec);
    }
  }
}

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Chromium started within a moment of its interface coming up sometimes
// never finishes gathering (its mDNS host name is never registered, so it
// offers no candidate at all); about a quarter of launches did here. A
// second's pause after the set-up has avoided it in every run since.
void settleAfterSetup() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

}  // namespace

// The child's stdout and stderr share one pipe, so the returned text interleaves both as it was
// written.
base::Result<std::string> runProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::fail("runProgram needs a program to run.");
  int out[2];
  // O_CLOEXEC keeps the pipe's ends from leaking into the child beyond the dup2'd copies.
  if (pipe2(out, O_CLOEXEC) != 0) return base::fail("Could not create a pipe: " + errnoText(errno) + ".");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns its error code rather than setting errno.
  int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The write end must be closed here, or read would never see end of file.
  close(out[1]);
  if (err != 0) {
    close(out[0]);
    return base::fail("Could not start " + argv[0] + ": " + errnoText(err) + ".");
  }
  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(out[0]);
  int status = 0;
  // waitpid is retried after EINTR, so the child is always reaped.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status)) : "a signal";
    return base::fail("`" + joined(argv) + "` failed with " + how + ": " + output);
  }
  return output;
}

base::Result<std::string> runIp(const std::vector<std::string>& args) {
  std::vector<std::string> argv{ipPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv);
}

base::Result<void> enterPrivateNetwork() {
  if (int n = threadCount(); n != 1) {
    return base::fail("A private network namespace must be entered while the process has one thread, not " +
                      std::to_string(n) + ".");
  }
  // This needs root (CAP_SYS_ADMIN) and moves only the calling thread, which is why the thread
  // count is checked first.
  if (unshare(CLONE_NEWNET) != 0) {
    int err = errno;
    return base::fail("Could not create a private network namespace (this needs root): " + errnoText(err) + ".");
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail("Could not open a socket to bring up lo: " + errnoText(errno) + ".");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The interface's current flags are read first so that setting IFF_UP keeps the others.
  bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  // errno is saved before close, which could change it.
  int err = errno;
  close(fd);
  if (!up) return base::fail("Could not bring up lo in the private network namespace: " + errnoText(err) + ".");
  return {};
}

base::Result<BrowserNamespace> BrowserNamespace::create() {
  // Leftovers are cleared first so a dead process's namespace does not linger.
  removeLeftovers();
  const std::string pid = std::to_string(getpid());
  const std::string name = std::string(namePrefix) + pid;
  // If the add fails there is nothing to undo yet, so the error is returned without a
  // BrowserNamespace.
  if (auto r = runIp({"netns", "add", name}); !r) {
    return base::fail(base::Error("Could not create the browser's network namespace " + name + ".").withCause(r.error()));
  }
  // From here on the destructor undoes whatever part was made.
  BrowserNamespace ns;
  ns.name_ = name;
  const std::string host = std::string(hostDevicePrefix) + pid;
  const std::string browser(browserDevice);
  const std::string hostCidr = std::string(hostAddress) + "/" + std::to_string(prefixLength);
  const std::string browserCidr = std::string(browserAddress) + "/" + std::to_string(prefixLength);
  // The order matters. The peer end is moved into the namespace as it is created. addrgenmode none
  // comes before each link is brought up, so no link-local address is ever assigned. The default
  // route needs the browser's address to be in place first.
  const std::vector<std::vector<std::string>> steps = {
      {"-n", name, "link", "set", "lo", "up"},
      {"link", "add", host, "type", "veth", "peer", "name", browser, "netns", name},
      // No IPv6 link-local addresses: Chromium should see one address only.
      {"link", "set", "dev", host, "addrgenmode", "none"},
      {"addr", "add", hostCidr, "dev", host},
      {"link", "set", "dev", host, "up"},
      {"-n", name, "link", "set", "dev", browser, "addrgenmode", "none"},
      {"-n", name, "addr", "add", browserCidr, "dev", browser},
      {"-n", name, "link", "set", "dev", browser, "up"},
      {"-n", name, "route", "add", "default", "via", std::string(hostAddress)},
  };
  // hostDevice_ is set before the steps run, so a failure after the veth pair exists still deletes
  // it. If the pair was never made, the deletion simply fails unnoticed.
  ns.hostDevice_ = host;
  for (const auto& step : steps) {
    if (auto r = runIp(step); !r) {
      return base::fail(base::Error("Could not set up the browser's network namespace " + name + ".").withCause(r.error()));
    }
  }
  settleAfterSetup();

  // mkdtemp rewrites the XXXXXX in place, which is why the string's own buffer is passed.
  std::string dir = (fs::temp_directory_path() / (name + "-XXXXXX")).string();
  if (!mkdtemp(dir.data())) {
    return base::fail("Could not create a folder for the Chromium wrapper: " + errnoText(errno) + ".");
  }
  ns.wrapperDir_ = dir;
  ns.wrapper_ = dir + "/chromium";
  {
    // The name is ours (prefix and pid), so it needs no quoting.
    std::ofstream script(ns.wrapper_);
    // exec replaces the shell, so signals sent to the wrapper's pid reach Chromium itself. "$@"
    // forwards every argument unchanged.
    script << "#!/bin/sh\n"
           << "# Runs Chromium inside the browser test namespace.\n"
           << "exec " << ipPath() << " netns exec " << name << " " << chromiumPath << " \"$@\"\n";
    if (!script.flush()) return base::fail("Could not write the Chromium wrapper " + ns.wrapper_ + ".");
  }
  if (chmod(ns.wrapper_.c_str(), 0755) != 0) {
    return base::fail("Could not make the Chromium wrapper executable: " + errnoText(errno) + ".");
  }
  return ns;
}

BrowserNamespace::~BrowserNamespace() { destroy(); }

// std::exchange leaves the source empty, so its destructor's destroy() finds nothing to remove.
BrowserNamespace::BrowserNamespace(BrowserNamespace&& other) noexcept
    : name_(std::exchange(other.name_, {})),
      hostDevice_(std::exchange(other.hostDevice_, {})),
      wrapperDir_(std::exchange(other.wrapperDir_, {})),
      wrapper_(std::exchange(other.wrapper_, {})) {}

BrowserNamespace& BrowserNamespace::operator=(BrowserNamespace&& other) noexcept {
  if (this != &other) {
    // This object's own namespace is removed before it takes over the other's.
    destroy();
    name_ = std::exchange(other.name_, {});
    hostDevice_ = std::exchange(other.hostDevice_, {});
    wrapperDir_ = std::exchange(other.wrapperDir_, {});
    wrapper_ = std::exchange(other.wrapper_, {});
  }
  return *this;
}

// Failures are ignored, and every field is cleared afterwards, so a second call does nothing.
void BrowserNamespace::destroy() {
  // Deleting the host end removes the pair at once, even while a process
  // inside keeps the namespace itself alive.
  if (!hostDevice_.empty()) (void)runIp({"link", "del", hostDevice_});
  if (!name_.empty()) (void)runIp({"netns", "del", name_});
  if (!wrapperDir_.empty()) {
    std::error_code ec;
    fs::remove_all(wrapperDir_, ec);
  }
  name_.clear();
  hostDevice_.clear();
  wrapperDir_.clear();
  wrapper_.clear();
}

std::string interopDir() { return sourcePath("tests/interop"); }

std::vector<std::string> browserPeerCommand(const BrowserNamespace& ns, bool exposeHostIps) {
  // The page runs the Chromium wrapper, so the browser starts inside the namespace while node
  // stays in ours.
  std::vector<std::string> argv{"node", interopDir() + "/browser_peer.mjs", "--chromium", ns.chromiumWrapper()};
  if (exposeHostIps) argv.push_back("--expose-host-ips");
  return argv;
}

base::Result<void> browserSideAvailable() {
  // The checks run in order and return the first missing piece.
  if (geteuid() != 0) return base::fail("The browser tests need root to create network namespaces.");
  if (access(std::string(chromiumPath).c_str(), X_OK) != 0) {
    return base::fail("Chromium is not installed at " + std::string(chromiumPath) + "; scripts/bootstrap installs it.");
  }
  bool node = false;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    // This walks PATH entry by entry, skipping empty ones. For example, "/usr/bin::/bin" checks
    // /usr/bin/node and then /bin/node.
    while (!node) {
      auto colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      node = !dir.empty() && access((dir + "/node").c_str(), X_OK) == 0;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (!node) return base::fail("Node.js is not on PATH.");
  std::error_code ec;
  // The presence of playwright-core's package.json is taken to mean the npm packages are
  // installed.
  if (!fs::exists(interopDir() + "/node_modules/playwright-core/package.json", ec)) {
    return base::fail("playwright-core is not installed; run npm ci in tests/interop.");
  }
  return {};
}

}  // namespace quillmar::testing
