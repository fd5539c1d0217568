// Our answerer against headless Chromium, each in its own network namespace:
// what a controller's browser does to the host, over real ICE, DTLS and SCTP.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

#include "interop/browser_driver.h"
#include "interop/netns.h"
#include "rtc/candidate_filter.h"
#include "rtc/peer.h"
#include "rtc/rtcp.h"
#include "rtc/transport_test_util.h"
#include "support/eventually.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "support/child_process.h"
#endif

namespace quillmar::testing {
namespace {

using nlohmann::json;
using rtc::testing::Recorder;

// Standard base64, as the page's btoa() writes it.
std::string base64(const std::string& bytes) {
  // The buffer holds four characters per started group of three input bytes plus one for the NUL
  // that EVP_EncodeBlock writes. EVP_EncodeBlock returns the length without that NUL, and the
  // resize drops it. For example, 4 bytes need 4*((4+2)/3)+1 = 9 bytes of room, the call returns
  // 8, and 8 characters are kept.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The namespace is entered once, on the first call, and every later call returns the same result.
// enterPrivateNetwork refuses once the process has a second thread, so this first call has to come
// before any thread is started.
const base::Result<void>& privateNetwork() {
  static const base::Result<void> entered = enterPrivateNetwork();
  return entered;
}

// Each entry is owned through a unique_ptr in channels_, so the raw pointer that the channel
// callbacks capture stays valid while other entries are added to the map.
struct RemoteChannel {
  std::shared_ptr<rtc::DataChannel> channel;
  Recorder<rtc::Message> messages;
  Recorder<std::string> events;
};

class ChromiumPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { (void)privateNetwork(); }

  // With QUILLMAR_REQUIRE_BROWSER set, a missing namespace or a missing browser side fails the
  // test instead of skipping it.
  void SetUp() override {
    // The test command requires the browser side; elsewhere it may be absent.
    const bool required = std::getenv("QUILLMAR_REQUIRE_BROWSER") != nullptr;
    if (!privateNetwork()) {
      if (required) FAIL() << privateNetwork().error().text();
      GTEST_SKIP() << privateNetwork().error().text();
    }
    if (auto r = browserSideAvailable(); !r) {
      if (required) FAIL() << r.error().text();
      GTEST_SKIP() << r.error().text();
    }
    auto ns = BrowserNamespace::create();
    ASSERT_TRUE(ns) << ns.error().text();
    ns_.emplace(std::move(*ns));
    // The driver is built after the namespace and reset before it in TearDown, because processes
    // still inside keep the namespace alive.
    browser_ = std::make_unique<BrowserDriver>(*ns_);
    browser_->onError = [this](const std::string& line) {
      if (!errorsExpected_) ADD_FAILURE() << "browser: " << line;
    };
    browser_->onStall = [](const std::string& what) { ADD_FAILURE() << what; };
    ASSERT_TRUE(browser_->started());
    // expect returns an "eof" or "stalled" event when the driver fails, so comparing the event
    // name turns a dead browser into a failed assertion.
    ASSERT_EQ(browser_->expect("ready").value("event", ""), "ready");

    rtc::Settings s;
    // Our side uses only the veth address, and it accepts remote candidates only from that same
    // network.
    s.localAddress = *base::parseIP(std::string(hostAddress));
    s.acceptRemote = rtc::sameNetworkFilter(s.localAddress);
    auto pc = rtc::newPeerConnection(s);
    ASSERT_TRUE(pc) << pc.error().text();
    pc_ = *pc;
    pc_->onConnectionStateChange([this](rtc::ConnectionState st) { states_.add(st); });
    // The entry goes into the map under mu_ before its label is recorded. channel() waits on
    // labels_ and then reads the map, so this order means the entry is always there once the label
    // is seen.
    pc_->onDataChannel([this](std::shared_ptr<rtc::DataChannel> ch) {
      auto remote = std::make_unique<RemoteChannel>();
      auto* r = remote.get();
      r->channel = ch;
      ch->onOpen([r] { r->events.add("open"); });
      ch->onClose([r] { r->events.add("close"); });
      ch->onMessage([r](rtc::Message m) { r->messages.add(std::move(m)); });
      const auto label = ch->label();
      {
        std::lock_guard lock(mu_);
        channels_[label] = std::move(remote);
      }
      labels_.add(label);
    });
  }

  // The connection closes first. Resetting the driver sends "quit" so Chromium stops before the
  // namespace and its veth pair are deleted.
  void TearDown() override {
    if (pc_) pc_->close();
    browser_.reset();  // Chromium ends before its namespace goes
    ns_.reset();
  }

  // The browser offers these channels (and a video it would receive); we answer.
  void connect(const json& channels, bool video = false) {
    ASSERT_TRUE(browser_->send({{"cmd", "offer"}, {"channels", channels}, {"video", video}}));
    auto offer = browser_->expect("offer");
    ASSERT_TRUE(offer.contains("sdp")) << offer.dump();
    auto set = pc_->setRemoteDescription(rtc::SdpType::offer, offer["sdp"].get<std::string>());
    ASSERT_TRUE(set) << set.error().text();
    if (video) {
      ASSERT_TRUE(pc_->hasH264Offer());
      auto track = pc_->addH264Track({});
      ASSERT_TRUE(track) << track.error().text();
      video_ = *track;
      ASSERT_TRUE(video_->bound());
    }
    ASSERT_TRUE(pc_->createAnswer());
    ASSERT_TRUE(pc_->waitGatheringComplete(base::background()));
    ASSERT_TRUE(browser_->send({{"cmd", "answer"}, {"sdp", *pc_->localDescription()}}));
    ASSERT_TRUE(states_.waitFor(rtc::ConnectionState::connected));
  }

  // This waits until the channel's label has been recorded, then returns the map entry. The
  // reference stays usable because entries are never erased here.
  RemoteChannel& channel(const std::string& label) {
    EXPECT_TRUE(labels_.waitFor(label)) << label;
    std::lock_guard lock(mu_);
    return *channels_.at(label);
  }

  std::optional<BrowserNamespace> ns_;
  std::unique_ptr<BrowserDriver> browser_;
  // Chromium reports an aborted association as an error on each channel.
  bool errorsExpected_ = false;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<rtc::VideoSender> video_;
  Recorder<rtc::ConnectionState> states_;
  Recorder<std::string> labels_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<RemoteChannel>> channels_;
};

TEST_F(ChromiumPeerTest, BrowserOpenedChannelsCarryMessagesBothWaysAndCloseCleanly) {
  using namespace std::chrono_literals;
  connect(json::array({
      {{"label", "control"}, {"ordered", true}},
      {{"label", "frames"}, {"ordered", false}, {"maxRetransmits", 0}},
      {{"label", "files"}, {"ordered", true}, {"maxPacketLifeTime", 3000}, {"protocol", "chunks"}},
  }));

  // Each opens on both sides with the settings the browser asked for.
  struct Expected {
    std::string label;
    bool ordered;
    std::optional<std::uint32_t> maxRetransmits;
    std::optional<std::chrono::milliseconds> maxPacketLifeTime;
    std::string protocol;
  };
  // These rows mirror the offer above: frames asks for no retransmits, and files asks for a 3000
  // ms lifetime and the "chunks" protocol.
  for (const auto& e : std::vector<Expected>{{"control", true, {}, {}, ""},
                                              {"frames", false, 0u, {}, ""},
                                              {"files", true, {}, 3000ms, "chunks"}}) {
    auto& ch = channel(e.label);
    ASSERT_TRUE(ch.events.waitFor("open")) << e.label;
    const auto init = ch.channel->init();
    EXPECT_EQ(init.ordered, e.ordered) << e.label;
    EXPECT_EQ(init.maxRetransmits, e.maxRetransmits) << e.label;
    EXPECT_EQ(init.maxPacketLifeTime, e.maxPacketLifeTime) << e.label;
    EXPECT_EQ(init.protocol, e.protocol) << e.label;
    // Chromium is the DTLS server here (we answer active): its ids are odd.
    EXPECT_EQ(ch.channel->id().value_or(0) % 2, 1) << e.label;
  }
  // The browser may report its three opens in any order.
  std::set<std::string> opened;
  // If expect returns eof or stalled, the loop breaks instead of spinning, and the set comparison
  // below reports which opens are missing.
  while (opened.size() < 3) {
    const auto ev = browser_->expect("open");
    if (ev.value("event", "") != "open") break;
    opened.insert(ev.value("label", ""));
  }
  EXPECT_EQ(opened, (std::set<std::string>{"control", "frames", "files"}));

  // Browser to host: text, binary and both empty kinds, in order.
  auto& control = channel("control");
  // The bytes 0x00, 0x7f, 0x80 and 0xff lie at both ends of the signed and unsigned char ranges.
  // Empty text and empty binary messages are also in the list.
  const std::string binary("\x00\x7f\x80\xff", 4);
  const std::vector<rtc::Message> toHost = {
      {false, "{\"type\":\"ping\"}"}, {true, binary}, {false, ""}, {true, ""}, {false, "Quillmar 世界"}};
  for (const auto& m : toHost) {
    // Binary payloads are sent base64-encoded because the command is a JSON text line. Text goes
    // as it is.
    ASSERT_TRUE(browser_->send({{"cmd", "send"},
                                {"label", "control"},
                                {"binary", m.binary},
                                {"data", m.binary ? base64(m.data) : m.data}}));
  }
  // The test waits until at least as many messages as were sent have arrived, then compares the
  // whole list, so both content and order are checked.
  ASSERT_TRUE(control.messages.waitUntil([&](const auto& xs) { return xs.size() >= toHost.size(); }));
  EXPECT_EQ(control.messages.items(), toHost);

  // Host to browser, a text and a full 16 KiB binary chunk.
  std::string chunk(16384, '\0');
  // Each byte is i*7 mod 256. Since 7 is odd, every 256-byte span holds all byte values in a
  // shifted order, so a misplaced or dropped run changes the result.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(control.channel->sendText("{\"type\":\"pong\"}"));
  auto& frames = channel("frames");
  ASSERT_TRUE(frames.channel->sendBinary({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()}));
  // The match on the label skips events from other channels. Those skipped events stay in the
  // driver's log.
  auto text = browser_->expect("message", [](const json& ev) { return ev.value("label", "") == "control"; });
  EXPECT_EQ(text.value("data", ""), "{\"type\":\"pong\"}");
  EXPECT_FALSE(text.value("binary", true));
  auto bin = browser_->expect("message", [](const json& ev) { return ev.value("label", "") == "frames"; });
  EXPECT_TRUE(bin.value("binary", false));
  EXPECT_EQ(bin.value("data", ""), base64(chunk));

  // A channel the browser closes is seen closed here; the others stay.
  ASSERT_TRUE(browser_->send({{"cmd", "close"}, {"label", "files"}}));
  auto& files = channel("files");
  ASSERT_TRUE(files.events.waitFor("close"));
  EXPECT_EQ(files.channel->readyState(), rtc::ReadyState::closed);
  // This waits for the browser's own close event on files before checking that control is still
  // open.
  browser_->expect("close", [](const json& ev) { return ev.value("label", "") == "files"; });
  EXPECT_EQ(control.channel->readyState(), rtc::ReadyState::open);

  // The host closes one the browser opened.
  frames.channel->close();
  browser_->expect("close", [](const json& ev) { return ev.value("label", "") == "frames"; });
  ASSERT_TRUE(frames.events.waitFor("close"));

  // Closing the connection reaches the browser at once.
  errorsExpected_ = true;
  pc_->close();
  browser_->expect("close", [](const json& ev) { return ev.value("label", "") == "control"; });
}

TEST_F(ChromiumPeerTest, HostOpenedChannelReachesTheBrowser) {
  connect(json::array({{{"label", "control"}, {"ordered", true}}}));
  // The channel is created after the connection is up, so the browser receives it as a
  // "datachannel" event.
  auto made = pc_->createDataChannel("host-side", {});
  ASSERT_TRUE(made) << made.error().text();
  auto dc = browser_->expect("datachannel");
  EXPECT_EQ(dc.value("label", ""), "host-side");
  EXPECT_TRUE(dc.value("ordered", false));
  // We are the DTLS client: even ids.
  EXPECT_EQ((*made)->id().value_or(1) % 2, 0);
  browser_->expect("open", [](const json& ev) { return ev.value("label", "") == "host-side"; });
  // The browser's open event can come before our side marks the channel open, so our state is
  // polled.
  EXPECT_TRUE(eventually([&] { return (*made)->readyState() == rtc::ReadyState::open; }));
  ASSERT_TRUE((*made)->sendText("hello from the host"));
  auto m = browser_->expect("message", [](const json& ev) { return ev.value("label", "") == "host-side"; });
  EXPECT_EQ(m.value("data", ""), "hello from the host");
}

#ifndef _WIN32
// H.264 from a real encoder (FFmpeg's libx264, RTP to a loopback socket as
// the host's encoder runs send it) through our track into Chromium's decoder.
TEST_F(ChromiumPeerTest, H264TrackIsDecodedByTheBrowser) {
  using namespace std::chrono_literals;
  connect(json::array({{{"label", "control"}, {"ordered", true}}}), true);

  // Binding to port 0 on loopback lets the kernel choose a port. getsockname then reads that port
  // back so it can go into ffmpeg's RTP URL.
  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The 200 ms receive timeout makes recv return now and then, so the pump sees stop without any
  // packets arriving.
  timeval tv{0, 200'000};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::atomic<bool> stop{false};
  std::atomic<int> written{0}, failed{0};
  std::thread pump([&] {
    std::uint8_t buffer[2048];
    while (!stop) {
      const ssize_t n = recv(sock, buffer, sizeof buffer, 0);
      // A timeout or an error just loops back to check stop.
      if (n <= 0) continue;
      // Each datagram is one RTP packet, passed to the track as it is. failed counts packets the
      // track refused.
      if (video_->writeRTP({buffer, static_cast<std::size_t>(n)}))
        ++written;
      else
        ++failed;
    }
  });
  std::vector<rtc::RtcpSummary> rtcp;
  std::mutex rtcpMu;
  // stopReading cancels readCtx. readRTCP then fails and the reader thread returns.
  auto [readCtx, stopReading] = base::withCancel(base::background());
  std::thread reader([&, readCtx = readCtx] {
    for (;;) {
      auto r = video_->readRTCP(readCtx);
      if (!r) return;
      // The SSRC is ours to find out: the first report names it.
      auto any = rtc::parseRtcp(*r, 0);
      std::lock_guard lock(rtcpMu);
      if (any) rtcp.push_back(*any);
    }
  });

  // -re paces the 6-second test pattern in real time, which is 180 frames at 30 fps. Other options
  // set a keyframe every 30 frames, no B-frames, payload type 96 and RTP packets of at most 1200
  // bytes.
  ChildProcess ffmpeg({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                       "testsrc2=size=320x240:rate=30", "-t", "6", "-an", "-c:v", "libx264", "-preset", "veryfast",
                       "-tune", "zerolatency", "-profile:v", "baseline", "-level:v", "4.2", "-g", "30", "-bf", "0",
                       "-payload_type", "96", "-f", "rtp",
                       "rtp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "?pkt_size=1200"});
  ASSERT_TRUE(ffmpeg.started());

  json stats;
  bool decoded = false;
  // The test polls every 200 ms, up to 100 times (about 20 s), until the browser reports at least
  // 60 decoded frames, which is two seconds of video.
  for (int i = 0; i < 100 && !decoded; ++i) {
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(browser_->send({{"cmd", "videoStats"}}));
    stats = browser_->expect("videoStats");
    decoded = stats["inbound"].is_object() && stats["inbound"].value("framesDecoded", 0) >= 60;
  }
  // The pump is stopped and joined before the socket is closed, so its recv never runs on a closed
  // descriptor.
  stop = true;
  pump.join();
  close(sock);
  ffmpeg.wait(2s);
  EXPECT_TRUE(decoded) << stats.dump();
  EXPECT_GT(written.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  const auto& in = stats["inbound"];
  EXPECT_EQ(in.value("mimeType", ""), "video/H264");
  EXPECT_EQ(in.value("frameWidth", 0), 320);
  EXPECT_EQ(in.value("frameHeight", 0), 240);
  // The default of -1 makes a missing packetsLost field fail the check, as a nonzero loss would.
  EXPECT_EQ(in.value("packetsLost", -1), 0);

  // The receiver reported back; the estimator has a target within its bounds.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(rtcpMu);
    return !rtcp.empty();
  }));
  // The estimate must lie between 500'000 and 32'000'000.
  EXPECT_GE(pc_->bandwidthEstimate(), 500'000);
  EXPECT_LE(pc_->bandwidthEstimate(), 32'000'000);
  // This cancels readRTCP so the reader thread can be joined.
  stopReading();
  reader.join();
}
#endif

}  // namespace
}  // namespace quillmar::testing
