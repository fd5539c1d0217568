// Data-channel throughput, host to browser: our answerer sends 16 KiB binary
// messages to headless Chromium in its own network namespace, which counts
// what arrives; then our peer to our peer in this process; then the browser's
// own page-to-page ceiling as the reference. Prints figures; asserts nothing.
//
//   rtc_throughput_bench [--seconds N]     (root; Chromium and npm ci in tests/interop)
//
// The Windows build runs under Wine through tests/interop/windows_peer.mjs,
// which makes the namespaces; it has no reference run (that is Linux's node).

#ifdef _WIN32
#include <winsock2.h>  // before windows.h (cpu_time.h), for the driver's socket
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "cpu_time.h"
#include "interop/browser_driver.h"
#include "loopback_pair.h"
#ifndef _WIN32
#include "relay/worldwide.h"
#include "support/coturn.h"
#endif
#include "interop/netns.h"
#include "rtc/candidate_filter.h"
#include "rtc/peer.h"
#include "rtc/sctp.h"
#ifndef _WIN32
#include "support/child_process.h"
#endif

using namespace quillmar;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using bench::waitFor;

namespace {

// Every message is this size, so a run's sent byte count always grows in steps of 16384.
constexpr std::size_t messageBytes = 16384;

// What the SCTP stack resent during a run: losses on the way, or a receiver
// whose acknowledgements came too late.
std::string resent(const rtc::SctpCounters& before, const rtc::SctpCounters& after) {
  // Both counters are sampled before and after a run, so only the difference belongs to it. For
  // example, 2000 data chunks with 30 retransmitted prints "resent 1.50% of 2000 chunks"; with no
  // data chunks the share is 0 rather than a division by zero.
  const auto data = after.dataChunks - before.dataChunks;
  const auto again = after.retransmitted - before.retransmitted;
  // snprintf cuts the text off at 96 bytes rather than writing past the buffer.
  char line[96];
  std::snprintf(line, sizeof line, "resent %.2f%% of %llu chunks, %llu timeouts",
                data ? 100.0 * static_cast<double>(again) / static_cast<double>(data) : 0.0,
                static_cast<unsigned long long>(data),
                static_cast<unsigned long long>(after.timeouts - before.timeouts));
  return line;
}

// Keeps at most `window` bytes buffered on the channel, refilling when it
// falls to the threshold, as the frame stream and file sender do.
class Sender {
 public:
  // The low threshold is half the window, matching the wait condition in run(), so the callback
  // fires just when the thread may send again. The thread starts last, after the callback and
  // every member are in place.
  Sender(std::shared_ptr<rtc::DataChannel> ch, std::size_t window) : ch_(std::move(ch)), window_(window) {
    ch_->setBufferedAmountLowThreshold(window / 2);
    // Notifying under mu_ means the run thread is either already waiting or has not yet tested its
    // condition, so a wake-up cannot fall between the two; the 20 ms timeout bounds any other
    // miss.
    ch_->onBufferedAmountLow([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    thread_ = std::thread([this] { run(); });
  }
  // Stop, wake and join the thread first, then drop the callback, because the callback captures
  // this.
  ~Sender() {
    stop_ = true;
    {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
    thread_.join();
    ch_->onBufferedAmountLow(nullptr);
  }
  // Bytes accepted by sendBinary, not bytes the far end received.
  std::uint64_t sent() const { return sent_; }
  // The longest wait for room, which is where a stall would show.
  double longestWaitMs() const { return longestWaitUs_ / 1000.0; }

 private:
  // Sends back to back while the buffered amount is at most the window. Past it, the thread waits
  // until the amount falls to half. For example, with a 131072-byte window it resumes at 65536
  // bytes or fewer. It ends when stopped or when a send fails.
  void run() {
    std::vector<std::uint8_t> chunk(messageBytes, 0x5a);
    while (!stop_) {
      if (ch_->bufferedAmount() > window_) {
        const auto from = Clock::now();
        std::unique_lock lock(mu_);
        // The timeout makes the thread recheck the buffer every 20 ms even if no low-buffer event
        // arrives; the continue then retests the outer condition.
        cv_.wait_for(lock, std::chrono::milliseconds(20),
                     [&] { return stop_ || ch_->bufferedAmount() <= window_ / 2; });
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - from).count();
        // A wait before this sender has sent anything is not counted. Only this thread writes the
        // value, so the separate compare and store cannot race with another writer.
        if (sent_ > 0 && us > longestWaitUs_) longestWaitUs_ = us;
        continue;
      }
      if (!ch_->sendBinary(chunk)) return;
      sent_ += chunk.size();
    }
  }

  std::shared_ptr<rtc::DataChannel> ch_;
  std::size_t window_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  // Written only by the run thread but read from the caller's thread, hence atomic.
  std::atomic<std::int64_t> longestWaitUs_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
};

// Our peer is the answerer: the browser makes the offer with one ordered channel, "frames", and
// our answer goes back through the driver. Once the channel is open, one counted run is made per
// window size.
void toBrowser(int seconds) {
  auto ns = testing::BrowserNamespace::create();
  if (!ns) {
    std::printf("host to Chromium: not run: %s\n", ns.error().text().c_str());
    return;
  }
  testing::BrowserDriver browser(*ns);
  browser.onError = [](const std::string& line) { std::fprintf(stderr, "browser: %s\n", line.c_str()); };
  browser.onStall = [](const std::string& what) { std::fprintf(stderr, "browser: %s\n", what.c_str()); };
  browser.expect("ready");
  rtc::Settings s;
  s.localAddress = *base::parseIP(std::string(testing::hostAddress));
  s.acceptRemote = rtc::sameNetworkFilter(s.localAddress);
  auto pc = rtc::newPeerConnection(s).value();
  std::mutex mu;
  std::shared_ptr<rtc::DataChannel> frames;
  // The callback and the readiness check below both touch frames, so each takes mu.
  pc->onDataChannel([&](std::shared_ptr<rtc::DataChannel> ch) {
    std::lock_guard lock(mu);
    frames = std::move(ch);
  });
  browser.send({{"cmd", "offer"}, {"channels", json::array({{{"label", "frames"}, {"ordered", true}}})}});
  auto offer = browser.expect("offer");
  // Waiting for gathering to finish before reading localDescription means the answer sent below
  // already carries the gathered candidates.
  if (!pc->setRemoteDescription(rtc::SdpType::offer, offer.value("sdp", "")) || !pc->createAnswer() ||
      !pc->waitGatheringComplete(base::background())) {
    std::printf("host to Chromium: negotiation failed\n");
    return;
  }
  browser.send({{"cmd", "answer"}, {"sdp", *pc->localDescription()}});
  if (!waitFor([&] {
        std::lock_guard lock(mu);
        return frames && frames->readyState() == rtc::ReadyState::open;
      })) {
    std::printf("host to Chromium: the channel did not open (connection %s)\n", rtc::toString(pc->connectionState()));
    return;
  }
  // The two windows are 131072 bytes (128 KiB) and 1048576 bytes (1 MiB).
  for (std::size_t window : {std::size_t{131072}, std::size_t{1} << 20}) {
    browser.send({{"cmd", "count"}, {"label", "frames"}, {"seconds", seconds}});
    // The browser confirms it is counting before the sender starts, so no early bytes go
    // uncounted.
    browser.expect("counting");
    const auto sctp0 = rtc::sctpCounters();
    const double cpu0 = bench::processCpuSeconds();
    double cpu = 0, longestWait = 0;
    {
      // CPU time and the longest wait are read while the sender still runs. Leaving the scope then
      // stops and joins it before the browser's count is awaited.
      Sender sender(frames, window);
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      cpu = bench::processCpuSeconds() - cpu0;
      longestWait = sender.longestWaitMs();
    }
    auto count = browser.expect("count");
    const auto sctp1 = rtc::sctpCounters();
    // MB here are 10^6 bytes. For example, 150,000,000 bytes over 10 s is 15.00 MB/s, and 0.3 s of
    // CPU over those 150 MB is 2.0 ms/MB.
    const double mb = count.value("bytes", 0.0) / 1e6;
    // The browser's own measured duration is used; the requested seconds apply only if it sent
    // none.
    const double secs = count.value("seconds", static_cast<double>(seconds));
    std::printf("host to Chromium, window %7zu: %6.2f MB/s, host CPU %5.1f ms/MB, longest gap at the browser %4.0f ms, "
                "longest wait for room %4.0f ms, %s\n",
                window, mb / secs, mb > 0 ? cpu * 1000 / mb : 0.0, count.value("maxGapMs", 0.0), longestWait,
                resent(sctp0, sctp1).c_str());
    // Let the buffer drain before the next run.
    waitFor([&] { return frames->bufferedAmount() == 0; });
    // Whatever waitFor returned, the next run follows after this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  pc->close();
}

// Both peers live in this process, so the bytes, the gaps and the CPU figures all come from here.
// adjust may change the settings of the pair, as the TURN run does.
void peerToPeer(int seconds, const char* path = "our peer to our peer",
                const std::function<void(rtc::Settings&)>& adjust = {}) {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::int64_t> lastUs{0}, maxGapUs{0};
  const auto start = Clock::now();
  bench::LoopbackPair pair;
  // lastUs of 0 marks "no message yet this run". Times are counted from start, so a real arrival
  // time is above 0, and exchange hands each message the previous arrival time.
  if (!pair.connect([&](rtc::Message m) {
        received += m.data.size();
        const auto now = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        const auto last = lastUs.exchange(now);
        if (last > 0 && now - last > maxGapUs) maxGapUs = now - last;
      }, adjust)) {
    std::printf("%s: the channel did not open\n", path);
    return;
  }
  auto& tx = pair.tx;
  // received keeps growing across runs, so each run takes its own starting value. The gap trackers
  // are reset so the first message is not compared with the previous run's last.
  for (std::size_t window : {std::size_t{131072}, std::size_t{1} << 20}) {
    const auto before = received.load();
    const auto sctp0 = rtc::sctpCounters();
    maxGapUs = 0;
    lastUs = 0;
    const double cpu0 = bench::processCpuSeconds();
    {
      Sender sender(tx, window);
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }
    const double cpu = bench::processCpuSeconds() - cpu0;
    // The rate divides by the requested seconds, not by a measured duration.
    const double mb = static_cast<double>(received - before) / 1e6;
    std::printf("%s, window %7zu: %6.2f MB/s, CPU of both ends %5.1f ms/MB, longest gap %4.0f ms, %s\n", path,
                window, mb / seconds, mb > 0 ? cpu * 1000 / mb : 0.0, static_cast<double>(maxGapUs) / 1000.0,
                resent(sctp0, rtc::sctpCounters()).c_str());
    waitFor([&] { return tx->bufferedAmount() == 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

#ifndef _WIN32
// The same through a TURN server (coturn) on loopback, relayed candidates
// only, with the credentials the connection service lends.
void throughTurn(int seconds) {
  // This runs a TURN server on loopback with a shared secret.
  testing::Coturn turn("127.0.0.1", "bench-secret");
  if (!turn.ready()) {
    std::printf("through coturn: not run: turnserver did not start\n");
    return;
  }
  // The user name is an expiry one hour ahead in Unix seconds followed by ":bench"; the password
  // is derived from the shared secret and that name.
  const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
      (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch()).count();
  const std::string user = std::to_string(expiry) + ":bench";
  peerToPeer(seconds, "our peer to our peer through coturn", [&](rtc::Settings& s) {
    s.iceServers = {{{turn.url()}, user, relay::turnPassword(turn.secret(), user)}};
    // relayOnly keeps the connection on relayed candidates, so the data passes through the server.
    s.relayOnly = true;
  });
}

// Echoes the node reference's output until readLine returns an empty line.
void reference(int seconds) {
  testing::ChildProcess node(
      {"node", testing::interopDir() + "/reference_bench.mjs", "--seconds", std::to_string(seconds)});
  for (auto line = node.readLine(); !line.empty(); line = node.readLine()) std::printf("%s\n", line.c_str());
}
#endif

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  for (int i = 1; i < argc; ++i) {
    // A --seconds with no value after it is ignored. atoi turns a non-number into 0.
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atoi(argv[++i]);
  }
  // Before any thread starts.
  auto net = testing::enterPrivateNetwork();
  std::printf("16 KiB messages, %d s per run\n", seconds);
  if (!net) {
    std::printf("host to Chromium: not run: %s\n", net.error().text().c_str());
  } else if (auto r = testing::browserSideAvailable(); !r) {
    std::printf("host to Chromium: not run: %s\n", r.error().text().c_str());
  } else {
    toBrowser(seconds);
  }
  // Flushing lets each section's lines appear before the next section starts, even when stdout is
  // a pipe.
  std::fflush(stdout);
  peerToPeer(seconds);
  std::fflush(stdout);
#ifndef _WIN32
  throughTurn(seconds);
  std::fflush(stdout);
  reference(seconds);
#endif
  return 0;
}
