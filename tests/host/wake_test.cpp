// "wake" commands: sealed by the saved controller, checked against this PC's
// LAN, and the packet handed to the desktop's broadcast.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "host/service.h"
#include "protocol/identifiers.h"
#include "protocol/sealing.h"
#include "support/fake_desktop.h"
#include "support/temp_dir.h"

namespace quillmar::host {
namespace {

using nlohmann::json;

// A PC on 192.168.1.20/24 that records what it would broadcast.
class LanDesktop : public testing::FakeDesktop, public lanDesktop {
 public:
  std::vector<NetworkInterface> NetworkInterfaces() override {
    return {{true, {2, 0, 0, 0, 0, 1}, {{"192.168.1.20", 24}}}};
  }
  // Records the broadcast instead of sending it. mu guards sent, and sends() reads it under the
  // same lock.
  base::Result<void> SendBroadcast(const std::string& from, const std::string& to, std::uint16_t port,
                                   std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mu);
    sent.push_back({from, to, port, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    return {};
  }
  struct Send {
    std::string from, to;
    std::uint16_t port;
    std::vector<std::uint8_t> bytes;
  };
  std::mutex mu;
  std::vector<Send> sent;
};

class Wake : public ::testing::Test {
 protected:
  // The record is persisted before Service::New so the service starts with it stored.
  void SetUp() override {
    Config c;
    c.IP = "192.168.1.20";
    c.Desktop = desktop;
    c.Directory = dir.path();
    c.GrantKey = std::string(43, 'A');
    c.DisableOfflinePairing = true;
    ASSERT_TRUE(persistRemembered(dir.path(), std::vector{record}, false));
    auto s = Service::New(c);
    ASSERT_TRUE(s) << s.error().text();
    svc = *s;
  }

  static std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Seals the command with sealedFor's ID and key under the "saved-command" label, then runs it as
  // coming from the stored record. A different sealedFor shows what happens with a wrong key.
  void command(const json& plain, const rememberedPC& sealedFor) {
    auto e = protocol::seal({sealedFor.ID, sealedFor.Key}, "saved-command", plain);
    ASSERT_TRUE(e);
    svc->runRememberedCommand(e->iv, e->data, record);
  }

  std::size_t sends() {
    std::lock_guard lock(desktop->mu);
    return desktop->sent.size();
  }

  testing::TempDir dir;
  std::shared_ptr<LanDesktop> desktop = std::make_shared<LanDesktop>();
  rememberedPC record{std::string(22, 'R'), std::string(64, 'a'), std::string(43, 'k'), std::string(43, 'h'),
                      std::string(22, 'C'), true, false};
  std::shared_ptr<Service> svc;
};

TEST_F(Wake, ThePacketGoesToTheSubnetBroadcastOnlyForThisLAN) {
  // A wake packet is 6 bytes of 0xFF followed by the MAC 16 times, 6 + 16 × 6 = 102 bytes, sent to
  // port 9 at the /24 broadcast address.
  ASSERT_TRUE(svc->wakePC("192.168.1.20", "192.168.1.0/24", "01-23-45-67-89-ab"));
  ASSERT_EQ(sends(), 1u);
  EXPECT_EQ(desktop->sent[0].from, "192.168.1.20");
  EXPECT_EQ(desktop->sent[0].to, "192.168.1.255");
  EXPECT_EQ(desktop->sent[0].port, 9);
  EXPECT_EQ(desktop->sent[0].bytes.size(), 102u);

  // The network must be exactly this PC's subnet text and the MAC must be complete. Every refusal
  // gives the same error and sends nothing.
  for (const auto& [network, mac] : std::vector<std::pair<std::string, std::string>>{
           {"192.168.1.0/23", "01-23-45-67-89-ab"},   // another prefix length
           {"192.168.1.0/24 ", "01-23-45-67-89-ab"},  // any other character
           {"192.168.2.0/24", "01-23-45-67-89-ab"},
           {"192.168.1.0/24", "01-23-45-67-89"}}) {
    auto r = svc->wakePC("192.168.1.20", network, mac);
    ASSERT_FALSE(r) << network << " " << mac;
    EXPECT_EQ(r.error().text(), "wake requires a saved target on this LAN");
  }
  EXPECT_EQ(sends(), 1u) << "nothing more was sent";
}

TEST_F(Wake, OnlyASealedFreshCommandForAStoredRecordWakes) {
  // expires_at is in milliseconds since the epoch; here the command is 30 s from expiry, which is
  // accepted.
  const json wake = {{"action", "wake"},
                     {"mac", "01:23:45:67:89:ab"},
                     {"network", "192.168.1.0/24"},
                     {"expires_at", nowMs() + 30000}};
  auto late = wake, tooFarAhead = wake;
  // A command that has already expired is refused, and so is one whose expiry lies 61 s ahead.
  late["expires_at"] = nowMs() - 1;
  tooFarAhead["expires_at"] = nowMs() + 61000;
  auto stranger = record;
  stranger.Key = std::string(43, 'x');
  auto notStored = record;
  notStored.Trusted = false;

  command(late, record);
  command(tooFarAhead, record);
  command(wake, stranger);  // sealed with another key
  EXPECT_EQ(sends(), 0u);
  {
    auto e = protocol::seal({record.ID, record.Key}, "saved-command", wake);
    ASSERT_TRUE(e);
    // notStored differs from the persisted record only in its Trusted flag, and that mismatch
    // alone keeps the command from running.
    svc->runRememberedCommand(e->iv, e->data, notStored);  // the store holds another version
  }
  EXPECT_EQ(sends(), 0u);
  command(wake, record);
  EXPECT_EQ(sends(), 1u);
}

}  // namespace
}  // namespace quillmar::host
