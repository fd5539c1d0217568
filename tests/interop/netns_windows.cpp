// The Windows build's side of netns.h: the Linux runner (windows_peer.mjs)
// has made the namespaces and started this test inside the host one.

#include <cstdlib>

#include "interop/netns.h"

namespace quillmar::testing {

std::string browserPeerEndpoint() {
  const char* endpoint = std::getenv("QUILLMAR_BROWSER_PEER");
  return endpoint ? endpoint : "";
}

base::Result<void> browserSideAvailable() {
  if (browserPeerEndpoint().empty()) return base::fail("no browser line server (run through windows_peer.mjs)");
  return {};
}

base::Result<void> enterPrivateNetwork() { return browserSideAvailable(); }

base::Result<BrowserNamespace> BrowserNamespace::create() {
  if (auto r = browserSideAvailable(); !r) return base::fail(r.error().text());
  return BrowserNamespace{};
}

BrowserNamespace::~BrowserNamespace() = default;
BrowserNamespace::BrowserNamespace(BrowserNamespace&&) noexcept = default;
BrowserNamespace& BrowserNamespace::operator=(BrowserNamespace&&) noexcept = default;
void BrowserNamespace::destroy() {}

}  // namespace quillmar::testing
