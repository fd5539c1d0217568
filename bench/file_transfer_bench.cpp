// File transfer through a real session on loopback: the host library (a
// recording desktop, our transport, the real quillmar-relay) and the test
// controller. A 10 MB file each way, timed from the first message to the
// last byte known to have arrived, beside the raw data-channel throughput of
// two of our peers measured in the same run. Prints figures; asserts nothing.
//
//   file_transfer_bench [--megabytes N]     (default 10)

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "host/service.h"
#include "loopback_pair.h"
#include "protocol/file_messages.h"
#include "rtc/peer.h"
#include "support/fake_desktop.h"
#include "support/paths.h"
#include "support/relay_fixture.h"
#include "support/temp_dir.h"
#include "support/test_controller.h"

using namespace quillmar;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t chunkBytes = protocol::fileChunkBytes;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// What the controller's files channel received.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> texts;
  std::uint64_t bytes = 0;

  void add(const rtc::Message& m) {
    std::lock_guard lock(mu);
    if (m.binary) {
      bytes += m.data.size();
    } else {
      texts.push_back(json::parse(m.data, nullptr, false));
    }
    cv.notify_all();
  }
  bool waitType(const std::string& type) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(120), [&] {
      for (const auto& t : texts) {
        if (t.is_object() && t.value("type", "") == type) return true;
      }
      return false;
    });
  }
};

// 16 KiB messages, pausing while more than `window` bytes wait, as the
// senders of both sides do.
bool sendPaced(rtc::DataChannel& ch, std::size_t total, std::size_t window) {
  std::vector<std::uint8_t> chunk(chunkBytes, 0x42);
  for (std::size_t at = 0; at < total; at += chunkBytes) {
    while (ch.bufferedAmount() > window) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!ch.sendBinary(std::span(chunk.data(), std::min(chunkBytes, total - at)))) return false;
  }
  return true;
}

void raw(std::size_t total) {
  std::atomic<std::uint64_t> received{0};
  bench::LoopbackPair pair;
  if (!pair.connect([&](rtc::Message m) { received += m.data.size(); })) {
    std::printf("raw data channel: did not open\n");
    return;
  }
  for (std::size_t window : {protocol::sendFilePauseBytes, std::size_t{1} << 20}) {
    received = 0;
    const auto start = Clock::now();
    if (!sendPaced(*pair.tx, total, window) || !bench::waitFor([&] { return received >= total; })) {
      std::printf("raw data channel: the transfer stopped\n");
      return;
    }
    std::printf("raw data channel, our peers, window %7zu: %6.1f MB/s\n", window,
                static_cast<double>(total) / 1e6 / seconds(Clock::now() - start));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--megabytes") == 0) megabytes = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
  }
  const std::size_t total =
      std::min<std::size_t>(megabytes * 1'000'000, static_cast<std::size_t>(protocol::maxTransferFileBytes));
  std::printf("%zu bytes each way\n", total);
  raw(total);

  testing::RunningRelay relay(testing::relayBinary());
  testing::TempDir data;
  if (!relay.ready()) {
    std::fprintf(stderr, "The connection service did not start.\n");
    return 1;
  }
  host::Config c;
  c.IP = "127.0.0.1";
  c.RelayURL = relay.url;
  c.GrantKey = relay.grantKey;
  c.Desktop = std::make_shared<testing::FakeDesktop>();
  c.Directory = data.path();
  c.DisableOfflinePairing = true;
  c.rtcNetwork = rtc::newPeerConnection;
  auto made = host::Service::New(c);
  if (!made || !(*made)->Start()) {
    std::fprintf(stderr, "The host did not start.\n");
    return 1;
  }
  auto svc = *made;
  int status = 1;
  {
    // Input only: no frame stream competes with the files.
    testing::TestController ctl({.offerFields = {{"input_only", true}}});
    auto link = svc->newEasyPair(base::background(), false);
    if (link && ctl.sendOffer(*link) && bench::waitFor([&] { return !svc->Snapshot().RequestID.empty(); }) &&
        svc->Decide(svc->Snapshot().RequestID, true) && ctl.takeAnswer() && ctl.waitType("approved") &&
        bench::waitFor([&] { return svc->Snapshot().FilesReady; })) {
      auto files = ctl.channel(testing::filesLabel);
      Inbox inbox;
      files->onMessage([&](rtc::Message m) { inbox.add(m); });

      // Controller to PC, as the web app sends: the same pause rule.
      const auto in0 = Clock::now();
      (void)files->sendText(json{{"type", "file_start"}, {"name", "bench.mp4"}, {"size", total}}.dump());
      const bool sent = sendPaced(*files, total, 131072);
      (void)files->sendText(R"({"type":"file_end"})");
      const bool saved = sent && inbox.waitType("file_saved");
      const double in = seconds(Clock::now() - in0);

      // PC to controller: SendFile returns when the last byte is queued; the
      // clock stops when it has arrived.
      auto path = data.path() / "outgoing.mp4";
      {
        std::ofstream out(path, std::ios::binary);
        std::string block(1 << 20, 'z');
        for (std::size_t at = 0; at < total; at += block.size()) out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), total - at)));
      }
      const auto out0 = Clock::now();
      auto r = svc->SendFile(path);
      const bool arrived = r && inbox.waitType("file_end") && bench::waitFor([&] {
        std::lock_guard lock(inbox.mu);
        return inbox.bytes >= total;
      });
      const double out = seconds(Clock::now() - out0);

      if (saved) std::printf("file, controller to PC (saved): %6.1f MB/s\n", static_cast<double>(total) / 1e6 / in);
      else std::printf("file, controller to PC: not saved\n");
      if (arrived) std::printf("file, PC to controller:         %6.1f MB/s\n", static_cast<double>(total) / 1e6 / out);
      else std::printf("file, PC to controller: %s\n", r ? "did not arrive" : r.error().text().c_str());
      status = saved && arrived ? 0 : 1;
    } else {
      std::printf("the session did not start\n");
    }
    ctl.close();
  }
  svc->Close();
  return status;
}
