/*
 * Tests the fake peer pair that stands in for a WebRTC connection. It covers negotiation, channel
 * announcement and stream ids, message delivery, manual delivery with buffered-amount events,
 * channel and connection close, and test-driven connection state. It also covers gathering against
 * a context, size limits, description errors, the factory with a browser video offer, and sends
 * from many threads. The fixture makes a browser and host pair and records host connection states
 * and channel events as text under one mutex. negotiate() runs offer, answer and apply in that
 * order; takeEvents() returns and clears what was recorded.
 */
#include "support/fake_rtc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "support/eventually.h"
#include "support/paths.h"

namespace quillmar::testing {
namespace {

using rtc::ConnectionState;
using rtc::DataChannel;
using rtc::Message;
using rtc::ReadyState;

// The browser offers (with its channels made first), the host answers, the
// browser applies the answer: the order the session runner and a controller
// go through.
class FakeRtcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(browser, host) = makeFakePeers();
    host->onConnectionStateChange([this](ConnectionState s) {
      std::lock_guard lk(mu);
      hostStates.push_back(s);
    });
    host->onDataChannel([this](std::shared_ptr<DataChannel> ch) {
      {
        // The lock is released before callbacks are set: record() locks mu itself, so holding it
        // here would deadlock if a callback ran during these calls.
        std::lock_guard lk(mu);
        events.push_back("datachannel " + ch->label());
        hostChannels.push_back(ch);
      }
      // The callbacks capture the label by value, not the channel.
      ch->onOpen([this, l = ch->label()] { record("open " + l); });
      ch->onMessage([this, l = ch->label()](Message m) {
        record((m.binary ? "binary " : "text ") + l + " " + m.data);
      });
      ch->onClose([this, l = ch->label()] { record("close " + l); });
    });
  }

  void record(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> takeEvents() {
    std::lock_guard lk(mu);
    return std::exchange(events, {});
  }

  // Gathering must complete before the host's description is handed to the browser.
  void negotiate() {
    ASSERT_TRUE(browser->createOffer().has_value());
    ASSERT_TRUE(host->setRemoteDescription(rtc::SdpType::offer, *browser->localDescription()).has_value());
    ASSERT_TRUE(host->createAnswer().has_value());
    ASSERT_TRUE(host->waitGatheringComplete(base::background()).has_value());
    ASSERT_TRUE(browser->setRemoteDescription(rtc::SdpType::answer, *host->localDescription()).has_value());
  }

  // Returns the first announced host channel with that label, or null.
  std::shared_ptr<DataChannel> hostChannel(std::string_view label) {
    std::lock_guard lk(mu);
    for (const auto& ch : hostChannels)
      if (ch->label() == label) return ch;
    return nullptr;
  }

  std::shared_ptr<FakePeer> browser, host;
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<ConnectionState> hostStates;
  std::vector<std::shared_ptr<DataChannel>> hostChannels;
};

TEST_F(FakeRtcTest, RemoteChannelsOpenAfterNegotiation) {
  auto control = browser->createDataChannel("marshbeacon-control-v1").value();
  // An unordered channel with no retransmits and a subprotocol; these settings must reach the host
  // side unchanged.
  rtc::DataChannelInit frames{.ordered = false, .maxRetransmits = 0, .maxPacketLifeTime = {}, .protocol = "mbf"};
  auto framesCh = browser->createDataChannel("marshbeacon-frames-v1", frames).value();
  EXPECT_EQ(control->readyState(), ReadyState::connecting);
  // Before negotiation the channel is connecting and refuses to send.
  EXPECT_FALSE(control->sendText("early").has_value());

  negotiate();

  // Announced before opened, so callbacks set on announcement see the open.
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"datachannel marshbeacon-control-v1", "open marshbeacon-control-v1",
                                                    "datachannel marshbeacon-frames-v1", "open marshbeacon-frames-v1"}));
  EXPECT_EQ(hostStates, (std::vector<ConnectionState>{ConnectionState::checking, ConnectionState::connected}));
  EXPECT_EQ(browser->connectionState(), ConnectionState::connected);

  auto hostFrames = hostChannel("marshbeacon-frames-v1");
  ASSERT_TRUE(hostFrames);
  EXPECT_EQ(hostFrames->init(), frames);
  EXPECT_FALSE(hostFrames->ordered());
  EXPECT_EQ(hostFrames->maxRetransmits(), 0u);
  EXPECT_EQ(hostFrames->protocol(), "mbf");
  // The offerer's channels take odd stream ids.
  EXPECT_EQ(control->id(), 1);
  EXPECT_EQ(hostChannel("marshbeacon-control-v1")->id(), 1);
  EXPECT_EQ(framesCh->id(), 3);
  EXPECT_EQ(framesCh->readyState(), ReadyState::open);

  // A channel the answerer makes later opens at once, with an even id.
  auto mine = host->createDataChannel("late").value();
  EXPECT_EQ(mine->readyState(), ReadyState::open);
  EXPECT_EQ(mine->id(), 0);
  EXPECT_EQ(browser->channel("late")->id(), 0);
}

TEST_F(FakeRtcTest, MessagesFlowBothWays) {
  auto control = browser->createDataChannel("c").value();
  std::vector<Message> atBrowser;
  control->onMessage([&](Message m) { atBrowser.push_back(std::move(m)); });
  negotiate();
  takeEvents();
  auto hc = hostChannel("c");

  ASSERT_TRUE(control->sendText("{\"type\":\"ping\"}").has_value());
  const std::uint8_t raw[] = {0, 1, 255};
  ASSERT_TRUE(control->sendBinary(raw).has_value());
  // An empty text message still arrives, as "text c " with nothing after it.
  ASSERT_TRUE(control->sendText("").has_value());
  // The binary payload holds a zero byte, so its expected string gets an explicit length: a
  // 9-character prefix plus 3 bytes is 12.
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"text c {\"type\":\"ping\"}", std::string("binary c \x00\x01\xFF", 12),
                                                    "text c "}));

  ASSERT_TRUE(hc->sendText("pong").has_value());
  ASSERT_TRUE(hc->sendBinary({}).has_value());
  // Checked straight after sending: without manual delivery, messages arrive before send returns.
  EXPECT_EQ(atBrowser, (std::vector<Message>{{false, "pong"}, {true, ""}}));
}

TEST_F(FakeRtcTest, CallbacksMayCallBackIn) {
  auto ch = browser->createDataChannel("echo").value();
  std::vector<std::string> replies;
  ch->onMessage([&](Message m) { replies.push_back(m.data); });
  // Replies are sent from inside the host's message callback and reach the browser before its own
  // send returns.
  host->onDataChannel([](std::shared_ptr<DataChannel> remote) {
    // Holding the channel in its own callback must not keep it alive forever.
    remote->onMessage([remote](Message m) { ASSERT_TRUE(remote->sendText("re:" + m.data).has_value()); });
  });
  negotiate();
  ASSERT_TRUE(ch->sendText("a").has_value());
  ASSERT_TRUE(ch->sendText("b").has_value());
  EXPECT_EQ(replies, (std::vector<std::string>{"re:a", "re:b"}));
}

TEST_F(FakeRtcTest, ManualDeliveryCountsBufferedBytes) {
  browser->createDataChannel("frames").value();
  negotiate();
  auto hf = hostChannel("frames");
  int lows = 0;
  // The low event fires when the buffered amount falls from above 100 to below it, not on each
  // delivery after that.
  hf->setBufferedAmountLowThreshold(100);
  hf->onBufferedAmountLow([&] { ++lows; });
  std::vector<std::size_t> got;
  browser->channel("frames")->onMessage([&](Message m) { got.push_back(m.data.size()); });

  host->setManualDelivery(true);
  ASSERT_TRUE(hf->sendBinary(std::vector<std::uint8_t>(80)).has_value());
  ASSERT_TRUE(hf->sendBinary(std::vector<std::uint8_t>(70)).has_value());
  ASSERT_TRUE(hf->sendBinary(std::vector<std::uint8_t>(60)).has_value());
  EXPECT_EQ(hf->bufferedAmount(), 210u);
  // pendingMessages counts queued messages; bufferedAmount counts their bytes.
  EXPECT_EQ(host->pendingMessages(), 3u);
  EXPECT_TRUE(got.empty());

  EXPECT_EQ(host->deliver(1), 1u);  // 130 left: still above the threshold
  EXPECT_EQ(hf->bufferedAmount(), 130u);
  EXPECT_EQ(lows, 0);
  EXPECT_EQ(host->deliver(1), 1u);  // 60: crossed once
  EXPECT_EQ(lows, 1);
  EXPECT_EQ(host->deliver(), 1u);   // 0: already below, no second event
  EXPECT_EQ(lows, 1);
  EXPECT_EQ(got, (std::vector<std::size_t>{80, 70, 60}));
  // With nothing queued, deliver() returns 0.
  EXPECT_EQ(host->deliver(), 0u);

  // Switching back delivers what waits.
  ASSERT_TRUE(hf->sendText(std::string(150, 'x')).has_value());
  // The 150 bytes took the amount back above 100, so draining to 0 fires the low event a second
  // time.
  host->setManualDelivery(false);
  EXPECT_EQ(hf->bufferedAmount(), 0u);
  EXPECT_EQ(lows, 2);
  EXPECT_EQ(got.back(), 150u);
}

TEST_F(FakeRtcTest, ClosingAChannelClosesBothEnds) {
  auto ch = browser->createDataChannel("c").value();
  int browserCloses = 0;
  ch->onClose([&] { ++browserCloses; });
  negotiate();
  takeEvents();
  auto hc = hostChannel("c");

  // Closing from the host ends both sides at once. Each side's close callback runs once, and later
  // closes on either side do nothing.
  hc->close();
  EXPECT_EQ(hc->readyState(), ReadyState::closed);
  EXPECT_EQ(ch->readyState(), ReadyState::closed);
  EXPECT_EQ(browserCloses, 1);
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"close c"});
  auto sent = hc->sendText("x");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text(), "data channel not open");
  hc->close();  // idempotent
  ch->close();
  EXPECT_EQ(browserCloses, 1);
  EXPECT_TRUE(takeEvents().empty());
}

TEST_F(FakeRtcTest, CloseLetsQueuedMessagesGoFirst) {
  browser->createDataChannel("files").value();
  negotiate();
  takeEvents();
  auto hf = hostChannel("files");
  std::vector<std::string> got;
  browser->channel("files")->onMessage([&](Message m) { got.push_back(m.data); });
  host->setManualDelivery(true);
  ASSERT_TRUE(hf->sendText("last words").has_value());
  // With a message queued, close() leaves the channel closing and refusing sends; delivering the
  // queue completes the close on both ends.
  hf->close();
  EXPECT_EQ(hf->readyState(), ReadyState::closing);
  EXPECT_FALSE(hf->sendText("too late").has_value());
  host->deliver();
  EXPECT_EQ(got, std::vector<std::string>{"last words"});
  EXPECT_EQ(hf->readyState(), ReadyState::closed);
  EXPECT_EQ(browser->channel("files")->readyState(), ReadyState::closed);
}

TEST_F(FakeRtcTest, ClosingThePeerConnection) {
  auto ch = browser->createDataChannel("c").value();
  int browserCloses = 0;
  ch->onClose([&] { ++browserCloses; });
  negotiate();
  takeEvents();
  hostStates.clear();

  // The host's own close fires none of its callbacks, yet the browser's channel closes. Afterwards
  // new channels and descriptions are refused, state changes are ignored, and a second close is
  // allowed.
  host->close();
  EXPECT_TRUE(host->closed());
  EXPECT_EQ(host->connectionState(), ConnectionState::closed);
  EXPECT_TRUE(hostStates.empty());      // no callback for our own close
  EXPECT_TRUE(takeEvents().empty());    // nor for our channels
  EXPECT_EQ(browserCloses, 1);          // the other end learns of it
  EXPECT_EQ(hostChannel("c")->readyState(), ReadyState::closed);
  EXPECT_FALSE(host->createDataChannel("x").has_value());
  EXPECT_FALSE(host->setRemoteDescription(rtc::SdpType::offer, *browser->localDescription()).has_value());
  host->setState(ConnectionState::connected);
  EXPECT_TRUE(hostStates.empty());
  host->close();
}

TEST_F(FakeRtcTest, TestDrivesConnectionState) {
  negotiate();
  hostStates.clear();
  // A repeated state is reported once: two disconnected calls yield one entry.
  host->setState(ConnectionState::disconnected);
  host->setState(ConnectionState::disconnected);
  host->setState(ConnectionState::connected);
  host->setState(ConnectionState::failed);
  EXPECT_EQ(hostStates, (std::vector<ConnectionState>{ConnectionState::disconnected, ConnectionState::connected,
                                                      ConnectionState::failed}));
  EXPECT_EQ(std::string(rtc::toString(ConnectionState::new_)), "new");
}

TEST_F(FakeRtcTest, GatheringWaitsForItsContext) {
  // Without a description, the wait for gathering lasts until another thread cancels the context,
  // and the error is of kind canceled.
  auto [ctx, cancel] = base::withCancel(base::background());
  // Nothing to gather before a description exists.
  std::thread canceller([cancel = cancel] { cancel(); });
  auto r = host->waitGatheringComplete(ctx);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(base::ErrorKind::canceled));

  ASSERT_TRUE(browser->createOffer().has_value());
  ASSERT_TRUE(host->setRemoteDescription(rtc::SdpType::offer, *browser->localDescription()).has_value());
  // holdGathering(true) keeps gathering incomplete until another thread releases it, so the wait
  // returns only after the release.
  host->holdGathering(true);
  ASSERT_TRUE(host->createAnswer().has_value());
  std::thread releaser([this] { host->holdGathering(false); });
  EXPECT_TRUE(host->waitGatheringComplete(base::background()).has_value());
  releaser.join();
}

TEST_F(FakeRtcTest, MessagesLargerThanTheRemoteAcceptsAreRefused) {
  auto ch = browser->createDataChannel("c").value();
  negotiate();
  // The limit is set on the host and applies to what the browser sends it: 16 bytes pass, 17 are
  // refused.
  host->setMaxMessageSize(16);
  EXPECT_TRUE(ch->sendText(std::string(16, 'a')).has_value());
  auto r = ch->sendText(std::string(17, 'a'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "message too large");
}

TEST_F(FakeRtcTest, AnswerOnlyAfterAnOffer) {
  // An answer needs an offer first, and an offer with no application section is rejected.
  EXPECT_FALSE(host->createAnswer().has_value());
  EXPECT_FALSE(browser->setRemoteDescription(rtc::SdpType::answer, "v=0\r\n").has_value());
  ASSERT_TRUE(browser->createOffer().has_value());
  auto bad = host->setRemoteDescription(rtc::SdpType::offer, "v=0\r\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "no application m-line");
}

TEST(FakeRtc, BrowserOfferWithVideo) {
  auto [browser, host] = makeFakePeers();
  // Loads a recorded browser offer with video from the source tree as the browser's local offer.
  std::ifstream in(testing::sourcePath("tests/rtc/offers/chromium.sdp"), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  browser->setLocalOffer(ss.str());

  rtc::Settings settings;
  settings.localAddress = *base::parseIP("10.77.0.1");
  // The factory returns this host on the first call and fails on a second; it keeps the settings
  // it was given.
  auto make = host->factory();
  auto pc = make(settings);
  ASSERT_TRUE(pc.has_value());
  EXPECT_EQ(pc->get(), host.get());
  EXPECT_FALSE(make(settings).has_value());  // one session, one peer
  EXPECT_EQ(host->settings()->localAddress, settings.localAddress);

  ASSERT_TRUE((*pc)->setRemoteDescription(rtc::SdpType::offer, ss.str()).has_value());
  EXPECT_TRUE((*pc)->hasH264Offer());
  auto sender = (*pc)->addH264Track({});
  ASSERT_TRUE(sender.has_value());
  ASSERT_TRUE((*pc)->createAnswer().has_value());
  // Data channels only at this stage: the track is never bound.
  EXPECT_FALSE((*sender)->bound());
  const auto answer = *(*pc)->localDescription();
  // The answer lists a host candidate on the configured address and sets the video section's port
  // to 0, rejecting it.
  EXPECT_NE(answer.find("a=candidate:1 1 udp 2130706431 10.77.0.1 50001 typ host"), std::string::npos);
  EXPECT_NE(answer.find("m=video 0 "), std::string::npos);
  ASSERT_TRUE(browser->setRemoteDescription(rtc::SdpType::answer, answer).has_value());
  // Applying the answer on the browser connects the host with no further waiting.
  EXPECT_EQ(host->connectionState(), ConnectionState::connected);

  // RTCP pushed on the host's video sender is read back through the track sender.
  host->videoSender()->pushRTCP({0x81, 206});
  auto rtcp = (*sender)->readRTCP(base::background());
  ASSERT_TRUE(rtcp.has_value());
  EXPECT_EQ(*rtcp, (std::vector<std::uint8_t>{0x81, 206}));
}

// Four threads send 200 messages each while another thread marks the host disconnected; all 800
// must still arrive.
TEST(FakeRtc, SendsFromManyThreads) {
  auto [browser, host] = makeFakePeers();
  auto ch = browser->createDataChannel("c").value();
  std::atomic<int> received{0};
  host->onDataChannel([&](std::shared_ptr<DataChannel> remote) {
    remote->onMessage([&](Message) { received.fetch_add(1); });
  });
  browser->connect();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(ch->sendText("m").has_value());
    });
  std::thread closer([&] { host->setState(ConnectionState::disconnected); });
  for (auto& t : threads) t.join();
  closer.join();
  EXPECT_TRUE(eventually([&] { return received.load() == 800; }));
  browser->close();
  host->close();
}

}  // namespace
}  // namespace quillmar::testing
