#pragma once
// Two of our peers joined on loopback with one data channel, for benchmarks:
// `tx` is the answerer's end, `rx` the offerer's (set its callbacks before
// anything is sent).

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/ip.h"
#include "rtc/candidate_filter.h"
#include "rtc/peer.h"

namespace quillmar::bench {

template <class Pred>
bool waitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct LoopbackPair {
  std::shared_ptr<rtc::PeerConnection> offerer, answerer;
  std::shared_ptr<rtc::DataChannel> rx, tx;

  ~LoopbackPair() {
    if (answerer) answerer->close();
    if (offerer) offerer->close();
  }

  // Connects and waits for the channel; false when it did not open. adjust
  // changes both sides' settings (relays, say).
  bool connect(const std::function<void(rtc::Message)>& onMessage,
               const std::function<void(rtc::Settings&)>& adjust = {}) {
    rtc::Settings s;
    s.localAddress = *base::parseIP("127.0.0.1");
    s.loopbackCandidates = true;
    s.acceptRemote = rtc::sameNetworkFilter(s.localAddress);
    if (adjust) adjust(s);
    auto o = rtc::newPeerConnection(s);
    auto a = rtc::newPeerConnection(s);
    if (!o || !a) return false;
    offerer = *o;
    answerer = *a;
    auto ch = offerer->createDataChannel("bench", {});
    if (!ch) return false;
    rx = *ch;
    rx->onMessage(onMessage);
    std::mutex mu;
    std::shared_ptr<rtc::DataChannel> remote;
    answerer->onDataChannel([&](std::shared_ptr<rtc::DataChannel> c) {
      std::lock_guard lock(mu);
      remote = std::move(c);
    });
    (void)offerer->createOffer();
    (void)offerer->waitGatheringComplete(base::background());
    (void)answerer->setRemoteDescription(rtc::SdpType::offer, *offerer->localDescription());
    (void)answerer->createAnswer();
    (void)answerer->waitGatheringComplete(base::background());
    (void)offerer->setRemoteDescription(rtc::SdpType::answer, *answerer->localDescription());
    const bool open = waitFor([&] {
      std::lock_guard lock(mu);
      return remote && remote->readyState() == rtc::ReadyState::open;
    });
    answerer->onDataChannel(nullptr);
    std::lock_guard lock(mu);
    tx = remote;
    return open;
  }
};

}  // namespace quillmar::bench
