// The namespace helper for the browser interop tests. Needs root; without it
// every test skips. Each test process enters a private network first, so a
// broken helper can only damage namespaces it made itself.

#include "interop/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.h"

namespace quillmar::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Owns one file descriptor and closes it when destroyed unless it is negative. Copying is deleted,
// so a descriptor is never closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The function-local static runs enterPrivateNetwork at most once per process and keeps its
// result, whether success or failure. Every fixture therefore shares the same network.
const base::Result<void>& privateNetwork() {
  static const base::Result<void> entered = enterPrivateNetwork();
  return entered;
}

class PrivateNetworkTest : public ::testing::Test {
 protected:
  // Entering the private network here means it happens once, at the start of the suite. Every
  // later call returns the cached result, and SetUp reports the same error on each skipped test.
  static void SetUpTestSuite() { (void)privateNetwork(); }
  void SetUp() override {
    if (!privateNetwork()) GTEST_SKIP() << privateNetwork().error().text();
  }
};

// With -o, ip prints one line per link. Exactly one newline therefore means loopback is the only
// link, and ",UP" comes from its flag list.
TEST_F(PrivateNetworkTest, HasOnlyLoopbackAndItIsUp) {
  auto links = runIp({"-o", "link", "show"});
  ASSERT_TRUE(links) << links.error().text();
  EXPECT_EQ(std::count(links->begin(), links->end(), '\n'), 1) << *links;
  EXPECT_THAT(*links, HasSubstr("1: lo:"));
  EXPECT_THAT(*links, HasSubstr(",UP"));
  auto addrs = runIp({"-o", "-4", "addr", "show", "dev", "lo"});
  ASSERT_TRUE(addrs) << addrs.error().text();
  EXPECT_THAT(*addrs, HasSubstr("127.0.0.1/8"));
}

// The spinning thread is still alive during the call, because stop is set only afterwards. The
// call must refuse, with an error that mentions "one thread".
TEST(EnterPrivateNetworkTest, RefusesOnceASecondThreadRuns) {
  std::atomic<bool> stop = false;
  std::thread other([&] {
    while (!stop) std::this_thread::yield();
  });
  auto r = enterPrivateNetwork();
  stop = true;
  other.join();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("one thread"));
}

// Namespaces of test processes that died are removed; those of live ones stay.
TEST_F(PrivateNetworkTest, CreateRemovesOnlyLeftoversOfDeadProcesses) {
  // The child exits at once and waitpid reaps it, so its pid belongs to no live process. The
  // parent of the test process is alive and stands in for a concurrent test run. Both names use
  // the same "qm-b-<pid>" pattern.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  waitpid(dead, nullptr, 0);
  const pid_t alive = getppid();
  const std::string deadName = "qm-b-" + std::to_string(dead);
  const std::string aliveName = "qm-b-" + std::to_string(alive);
  const fs::path deadDir = fs::temp_directory_path() / (deadName + "-leftover");
  ASSERT_TRUE(runIp({"netns", "add", deadName}));
  ASSERT_TRUE(runIp({"netns", "add", aliveName}));
  fs::create_directory(deadDir);

  {
    // The scope destroys the new namespace at once. Only the cleanup that create does first is
    // being checked.
    auto ns = BrowserNamespace::create();
    ASSERT_TRUE(ns) << ns.error().text();
  }
  // The list is taken before the live namespace is deleted. The deletion happens before any
  // assertion can return early, so it is never left behind.
  auto list = runIp({"netns", "list"});
  (void)runIp({"netns", "del", aliveName});
  ASSERT_TRUE(list);
  // Matching the name together with a following space or newline avoids a false hit on a longer
  // name. For example, a dead pid 12 must not match "qm-b-123".
  EXPECT_THAT(*list, Not(HasSubstr(deadName + " ")));
  EXPECT_THAT(*list, Not(HasSubstr(deadName + "\n")));
  EXPECT_THAT(*list, HasSubstr(aliveName));
  EXPECT_FALSE(fs::exists(deadDir));
}

// Every test gets its own freshly created namespace, and it is destroyed when the fixture is torn
// down. SetUp returns early when the base class skipped, so no namespace is created outside the
// private network.
class BrowserNamespaceTest : public PrivateNetworkTest {
 protected:
  void SetUp() override {
    PrivateNetworkTest::SetUp();
    if (IsSkipped()) return;
    auto r = BrowserNamespace::create();
    // The error text is followed by the text of its cause, if there is one.
    ASSERT_TRUE(r) << r.error().text() << (r.error().cause() ? " " + r.error().cause()->text() : "");
    ns_.emplace(std::move(*r));
  }
  std::optional<BrowserNamespace> ns_;
};

// An empty expected value means the output must be exactly empty. Neither veth end has an IPv6
// address, and the private network itself has no default route.
TEST_F(BrowserNamespaceTest, ConfiguresAddressesAndRoutes) {
  const std::string& name = ns_->name();
  const std::string& host = ns_->hostDevice();
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // empty: prints nothing
  };
  const Case cases[] = {
      {{"-o", "-4", "addr", "show", "dev", host}, "10.77.0.1/24"},
      {{"-o", "-6", "addr", "show", "dev", host}, ""},
      {{"-n", name, "-o", "-4", "addr", "show", "dev", "qmb0"}, "10.77.0.2/24"},
      {{"-n", name, "-o", "-6", "addr", "show", "dev", "qmb0"}, ""},
      {{"-n", name, "-o", "-4", "addr", "show", "dev", "lo"}, "127.0.0.1/8"},
      {{"-n", name, "route", "show", "default"}, "default via 10.77.0.1 dev qmb0"},
      {{"route", "show", "default"}, ""},
  };
  for (const auto& c : cases) {
    auto out = runIp(c.args);
    ASSERT_TRUE(out) << out.error().text();
    if (c.expected.empty()) {
      EXPECT_EQ(*out, "") << "ip " << ::testing::PrintToString(c.args);
    } else {
      EXPECT_THAT(*out, HasSubstr(c.expected)) << "ip " << ::testing::PrintToString(c.args);
    }
  }
}

// Builds an IPv4 address with the port in network byte order. Port 0 lets bind pick a free port.
sockaddr_in v4(std::string_view address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, std::string(address).c_str(), &a.sin_addr);
  return a;
}

// One datagram each way between a socket on our end and one made inside the
// browser's namespace (a socket stays in the namespace it was made in).
TEST_F(BrowserNamespaceTest, CarriesDatagramsBothWays) {
  // Our own namespace is opened before switching, so the thread can switch back. setns moves only
  // the calling thread. The socket made in between stays in the browser's namespace, and the host
  // socket is made only after returning.
  Fd self(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  Fd theirs(open(("/run/netns/" + ns_->name()).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(self.get(), 0);
  ASSERT_GE(theirs.get(), 0);
  ASSERT_EQ(setns(theirs.get(), CLONE_NEWNET), 0);
  Fd browser(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(setns(self.get(), CLONE_NEWNET), 0);
  Fd host(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));

  auto browserAddr = v4(browserAddress, 0);
  auto hostAddr = v4(hostAddress, 0);
  // Both sockets bind with port 0. getsockname then reads back the kernel-assigned ports, which
  // the sends below need.
  ASSERT_EQ(bind(browser.get(), reinterpret_cast<sockaddr*>(&browserAddr), sizeof browserAddr), 0);
  ASSERT_EQ(bind(host.get(), reinterpret_cast<sockaddr*>(&hostAddr), sizeof hostAddr), 0);
  socklen_t len = sizeof browserAddr;
  getsockname(browser.get(), reinterpret_cast<sockaddr*>(&browserAddr), &len);
  len = sizeof hostAddr;
  getsockname(host.get(), reinterpret_cast<sockaddr*>(&hostAddr), &len);

  // Sends text to dest and waits at most 10 s for it on the other socket. The datagram must arrive
  // byte for byte. It returns the sender's address, so the caller can check that the source was
  // not rewritten.
  auto transfer = [](int from, int to, const sockaddr_in& dest, std::string_view text) -> std::optional<sockaddr_in> {
    if (sendto(from, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) < 0) {
      return std::nullopt;
    }
    pollfd p{to, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return std::nullopt;  // hang guard
    char buf[64];
    sockaddr_in source{};
    socklen_t n = sizeof source;
    ssize_t got = recvfrom(to, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&source), &n);
    if (got != static_cast<ssize_t>(text.size()) || std::string_view(buf, got) != text) return std::nullopt;
    return source;
  };
  auto fromHost = transfer(host.get(), browser.get(), browserAddr, "ping");
  ASSERT_TRUE(fromHost);
  EXPECT_EQ(fromHost->sin_addr.s_addr, hostAddr.sin_addr.s_addr);
  EXPECT_EQ(fromHost->sin_port, hostAddr.sin_port);
  auto fromBrowser = transfer(browser.get(), host.get(), hostAddr, "pong");
  ASSERT_TRUE(fromBrowser);
  EXPECT_EQ(fromBrowser->sin_addr.s_addr, browserAddr.sin_addr.s_addr);
}

// A second create in the same process fails, and its error names the namespace that already
// exists.
TEST_F(BrowserNamespaceTest, AllowsOnePerProcess) {
  auto second = BrowserNamespace::create();
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().text(), HasSubstr(ns_->name()));
  // The failed attempt must not have torn down the first.
  auto list = runIp({"netns", "list"});
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, HasSubstr(ns_->name()));
  EXPECT_TRUE(runIp({"link", "show", "dev", ns_->hostDevice()}));
}

// The name, device and wrapper path are copied first because ns_ is reset below. Destroying
// `moved` must remove the namespace, the host-side link and the wrapper's directory.
TEST_F(BrowserNamespaceTest, MoveHandsOverAndDestructionRemovesEverything) {
  const std::string name = ns_->name();
  const std::string host = ns_->hostDevice();
  const std::string wrapper = ns_->chromiumWrapper();
  {
    BrowserNamespace moved = std::move(*ns_);
    ns_.reset();  // the moved-from one must not delete anything
    auto list = runIp({"netns", "list"});
    ASSERT_TRUE(list);
    EXPECT_THAT(*list, HasSubstr(name));
    EXPECT_TRUE(fs::exists(wrapper));
    EXPECT_EQ(moved.name(), name);
  }
  auto list = runIp({"netns", "list"});
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, Not(HasSubstr(name)));
  EXPECT_FALSE(runIp({"link", "show", "dev", host}));
  EXPECT_FALSE(fs::exists(fs::path(wrapper).parent_path()));
}

// The wrapper file must exist with the owner-execute bit set. Running it is attempted only when a
// Chromium binary is executable at chromiumPath.
TEST_F(BrowserNamespaceTest, WrapperRunsChromiumInTheNamespace) {
  struct stat st{};
  ASSERT_EQ(stat(ns_->chromiumWrapper().c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  if (access(std::string(chromiumPath).c_str(), X_OK) != 0) GTEST_SKIP() << "Chromium is not installed.";
  auto out = runProgram({ns_->chromiumWrapper(), "--version"});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_THAT(*out, HasSubstr("Chromium"));
}

// The driver started from C++ as the interop tests will: what Chromium puts
// in its offer depends on the namespace's default route and on exposure.
class BrowserPeerTest : public BrowserNamespaceTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Availability is checked before the base SetUp, so no namespace is created when the browser
  // side is missing.
  void SetUp() override {
    if (auto ok = browserSideAvailable(); !ok) GTEST_SKIP() << ok.error().text();
    BrowserNamespaceTest::SetUp();
  }
};

// Reads driver lines until one is an object whose "event" matches name. An empty line ends the
// search and returns null. Parsing is without exceptions, so junk lines are skipped. "error"
// events are recorded as failures, but reading goes on.
nlohmann::json nextEvent(ChildProcess& driver, std::string_view name) {
  for (;;) {
    std::string line = driver.readLine();
    if (line.empty()) return nullptr;
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_object() && event.value("event", "") == name) return event;
    if (event.is_object() && event.value("event", "") == "error") ADD_FAILURE() << line;
  }
}

// The driver must become ready, answer an offer command and exit with status 0 after quit. The
// candidate lines are then cut out of the SDP, each from "a=candidate:" up to its CRLF.
TEST_P(BrowserPeerTest, OffersAHostCandidateOnTheBrowserAddress) {
  const bool exposed = GetParam();
  ChildProcess driver(browserPeerCommand(*ns_, exposed));
  ASSERT_TRUE(driver.started());
  auto ready = nextEvent(driver, "ready");
  ASSERT_FALSE(ready.is_null()) << "the driver ended before it was ready";
  driver.write(R"({"cmd":"offer","channels":[{"label":"control","ordered":true}]})" "\n");
  auto offer = nextEvent(driver, "offer");
  ASSERT_FALSE(offer.is_null()) << "no offer";
  const std::string sdp = offer["sdp"];
  driver.write(R"({"cmd":"quit"})" "\n");
  EXPECT_EQ(driver.wait(), 0);

  std::vector<std::string> candidates;
  for (size_t pos = 0; (pos = sdp.find("a=candidate:", pos)) != std::string::npos; ++pos) {
    candidates.push_back(sdp.substr(pos, sdp.find("\r\n", pos) - pos));
  }
  ASSERT_FALSE(candidates.empty()) << sdp;
  bool onBrowserAddress = false;
  for (const auto& c : candidates) {
    // Exposed, at least one UDP candidate must carry 10.77.0.2. Otherwise every candidate must be
    // a host candidate named by a ".local" mDNS hostname, and the address must appear nowhere in
    // the SDP.
    if (exposed) {
      onBrowserAddress |= c.find(" udp ") != std::string::npos && c.find(" 10.77.0.2 ") != std::string::npos;
    } else {
      EXPECT_THAT(c, ::testing::MatchesRegex(".* udp [0-9]+ [0-9a-f-]+\\.local [0-9]+ typ host.*"));
    }
  }
  if (exposed) {
    EXPECT_TRUE(onBrowserAddress) << sdp;
  } else {
    EXPECT_THAT(sdp, Not(HasSubstr("10.77.0.2")));
  }
}

// Bool runs false and then true, named MdnsName and RealAddress.
INSTANTIATE_TEST_SUITE_P(Exposure, BrowserPeerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "RealAddress" : "MdnsName"; });

}  // namespace
}  // namespace quillmar::testing
