/*
 * Checks that Service::New refuses bad configurations and the order in which its checks run: the
 * address range, then the ports and their defaults, then the desktop adapter or bundled assets. It
 * also covers the Start/Close lifecycle and what Snapshot shows with offline pairing off.
 * goodConfig passes every check; each case changes one field and reads the refusal through
 * newError, where an empty string means the service was built.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/service.h"
#include "protocol/identifiers.h"
#include "support/fake_desktop.h"

namespace quillmar::host {
namespace {

using testing::FakeDesktop;

// Offline pairing is switched off because, without bundled assets, it fails the adapter check.
Config goodConfig() {
  Config c;
  c.IP = "192.168.1.20";
  c.Directory = "/tmp/quillmar-test";
  c.Desktop = std::make_shared<FakeDesktop>();
  c.DisableOfflinePairing = true;
  return c;
}

// The built service is dropped at once; only the refusal text matters here.
std::string newError(const Config& c) {
  auto s = Service::New(c);
  return s ? std::string() : s.error().text();
}

// Accepted: loopback, the private ranges (including both ends of the middle one) and the
// IPv4-mapped IPv6 form. Refused: link-local, the shared range, public addresses, IPv6 loopback
// and unique-local, the unspecified address, and text that is not a full address.
TEST(ServiceNew, AcceptsOnlyPrivateOrLoopbackIPv4) {
  const std::string refused = "choose a private IPv4 address on your Wi-Fi network";
  struct Case {
    const char* ip;
    bool ok;
  } cases[] = {
      {"127.0.0.1", true},       {"10.0.0.5", true},      {"172.16.0.1", true},   {"172.31.255.254", true},
      {"192.168.1.2", true},     {"::ffff:192.168.1.2", true},
      {"169.254.1.5", false},    {"100.64.0.1", false},   {"8.8.8.8", false},     {"172.32.0.1", false},
      {"::1", false},            {"fd00::1", false},      {"0.0.0.0", false},     {"", false},
      {"192.168.1", false},      {"wifi", false},
  };
  for (const auto& c : cases) {
    auto cfg = goodConfig();
    cfg.IP = c.ip;
    EXPECT_EQ(newError(cfg), c.ok ? "" : refused) << c.ip;
  }
}

// Left unset, the ports default to 8765 and 8764. Any equal pair is refused, including a secure
// port that clashes with the certificate port's default.
TEST(ServiceNew, PortsDefaultAndMustDiffer) {
  auto cfg = goodConfig();
  auto s = Service::New(cfg);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->config().SecurePort, 8765);
  EXPECT_EQ((*s)->config().CertificatePort, 8764);

  cfg.SecurePort = 8764;  // equals the certificate port's default
  EXPECT_EQ(newError(cfg), "ports must be different");
  cfg.SecurePort = 9000;
  cfg.CertificatePort = 9000;
  EXPECT_EQ(newError(cfg), "ports must be different");
}

TEST(ServiceNew, ChecksRunInOrder) {
  const std::string missing = "missing desktop adapter or bundled controller";
  // Without an adapter and with offline pairing off.
  auto noDesktop = goodConfig();
  noDesktop.Desktop.reset();
  EXPECT_EQ(newError(noDesktop), missing);

  // The adapter is present, but offline pairing needs assets that this configuration lacks; it
  // gets the same message.
  auto offlineNoAssets = goodConfig();
  offlineNoAssets.DisableOfflinePairing = false;
  EXPECT_EQ(newError(offlineNoAssets), missing);

  // The address is judged before the ports, the ports before the adapter.
  noDesktop.IP = "8.8.8.8";
  // Every check now fails, so the text shows which check comes first.
  noDesktop.SecurePort = noDesktop.CertificatePort = 1;
  EXPECT_EQ(newError(noDesktop), "choose a private IPv4 address on your Wi-Fi network");
  noDesktop.IP = "10.0.0.1";
  EXPECT_EQ(newError(noDesktop), "ports must be different");
}

TEST(ServiceLifecycle, StartAndCloseAreIdempotentAndCloseIsFinal) {
  for (bool withPoller : {false, true}) {
    auto cfg = goodConfig();
    if (withPoller) {
      // A grant key and a relay URL give the service the poller that Close must stop.
      cfg.GrantKey = std::string(43, 'A');
      cfg.RelayURL = "https://relay.test";
    }
    auto s = *Service::New(cfg);
    EXPECT_FALSE(s->Snapshot().Running);
    ASSERT_TRUE(s->Start());
    ASSERT_TRUE(s->Start());
    EXPECT_TRUE(s->Snapshot().Running);
    s->Close();  // must not hang on the poller
    s->Close();
    auto again = s->Start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "host already closed");
  }
}

// Close without Start also ends the service for good.
TEST(ServiceLifecycle, StartAfterCloseWithoutStartFails) {
  auto s = *Service::New(goodConfig());
  s->Close();
  EXPECT_EQ(s->Start().error().text(), "host already closed");
}

TEST(ServiceSnapshot, OfflineFieldsEmptyWhenDisabled) {
  auto s = *Service::New(goodConfig());
  auto st = s->Snapshot();
  EXPECT_EQ(st.URL, "");
  EXPECT_EQ(st.CertificateURL, "");
  EXPECT_EQ(st.Fingerprint, "");
  EXPECT_EQ(st.RequestID, "");
  EXPECT_EQ(st.ActiveName, "");
  // A default time point, i.e. the clock's epoch.
  EXPECT_EQ(st.Expires, std::chrono::system_clock::time_point{});
  // The received-files folder is "Received files" under the configured Directory.
  EXPECT_EQ(s->ReceivedFolder(), std::filesystem::path("/tmp/quillmar-test/Received files"));
}

}  // namespace
}  // namespace quillmar::host
