#pragma once
// Network namespaces for tests that run our WebRTC peer against headless
// Chromium. The test process moves itself into a namespace of its own, then
// makes a second, named one for the browser, joined to its own by a veth
// pair. Nothing is reachable from either but the other.
//
//   int main(int argc, char** argv) {
//     auto privateNet = quillmar::testing::enterPrivateNetwork();  // before any thread
//     ::testing::InitGoogleTest(&argc, argv);
//     ...  // tests skip when !privateNet or browserSideAvailable() fails
//   }
//   auto ns = BrowserNamespace::create();
//   ChildProcess driver(browserPeerCommand(*ns));  // speaks browser_peer.mjs's JSON lines

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmar::testing {

inline constexpr std::string_view hostAddress = "10.77.0.1";     // ours, on the veth
inline constexpr std::string_view browserAddress = "10.77.0.2";  // Chromium's
inline constexpr int prefixLength = 24;
inline constexpr std::string_view chromiumPath = "/usr/bin/chromium";

// Moves this process into a new network namespace with only `lo`, brought
// up. unshare() moves just the calling thread, so this refuses to run once
// the process has more than one thread. Needs root.
base::Result<void> enterPrivateNetwork();

// The named namespace qm-b-<pid> with a veth pair from ours into it:
// hostAddress/24 on our end, browserAddress/24 on its end, no IPv6
// addresses, and a default route back to us. Chromium offers a host
// candidate only on the default route's interface, and that route leads into
// our namespace, which forwards nothing. One per process at a time.
class BrowserNamespace {
 public:
  // Also removes namespaces left by earlier test processes that died.
  static base::Result<BrowserNamespace> create();

  // Deletes the namespace and the veth pair. Processes still running inside
  // keep the namespace alive until they exit, so stop the browser first.
  ~BrowserNamespace();
  BrowserNamespace(BrowserNamespace&& other) noexcept;
  BrowserNamespace& operator=(BrowserNamespace&& other) noexcept;
  BrowserNamespace(const BrowserNamespace&) = delete;
  BrowserNamespace& operator=(const BrowserNamespace&) = delete;

  const std::string& name() const { return name_; }
  // Our end of the veth pair.
  const std::string& hostDevice() const { return hostDevice_; }
  // An executable script that runs Chromium inside the namespace, for
  // playwright's executablePath (browser_peer.mjs --chromium).
  const std::string& chromiumWrapper() const { return wrapper_; }

 private:
  BrowserNamespace() = default;
  void destroy();

  std::string name_;
  std::string hostDevice_;
  std::string wrapperDir_;
  std::string wrapper_;
};

// Runs a program with this argv (no shell), stdin from /dev/null, and
// returns what it printed on stdout and stderr; an error when it does not
// exit with 0.
base::Result<std::string> runProgram(const std::vector<std::string>& argv);

// runProgram for `ip` with these arguments.
base::Result<std::string> runIp(const std::vector<std::string>& args);

// The source folder of browser_peer.mjs and its node_modules.
std::string interopDir();

// The argv that starts browser_peer.mjs with its Chromium inside `ns`. With
// exposeHostIps the page offers its real address instead of an mDNS name.
std::vector<std::string> browserPeerCommand(const BrowserNamespace& ns, bool exposeHostIps = false);

#ifdef _WIN32
// Under Wine the namespaces and the driver are the Linux side's:
// windows_peer.mjs runs the test inside the host namespace and names its line
// server in QUILLMAR_BROWSER_PEER ("127.0.0.1:port"), where each connection
// is a browser_peer.mjs of its own. enterPrivateNetwork() and
// BrowserNamespace::create() only check that it is there.
std::string browserPeerEndpoint();
#endif

// Whether the browser side can run here: root, Chromium, node and the npm
// packages. The error says what is missing, for GTEST_SKIP.
base::Result<void> browserSideAvailable();

}  // namespace quillmar::testing
