// The session's H.264 video against a desktop whose encoder runs follow a
// script of synthetic RTP pictures and a track that records what it was
// given: why the video ends, the encoder restarts and the one continuous
// stream across them, and that nothing is left running afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/displays.h"
#include "host/service.h"
#include "host/video.h"
#include "protocol/identifiers.h"
#include "support/active_session.h"
#include "support/eventually.h"
#include "support/fake_video_desktop.h"

namespace quillmar::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testing::eventually;
using testing::EncoderRun;
using testing::failAtOnce;
using testing::neverCompletes;
using testing::pictures;
using testing::streaming;

// Fixed SSRC the fake track reports; receiverReport addresses it and the valid pictureLoss names
// it, so rtcVideo can tell these from RTCP about another stream.
constexpr std::uint32_t trackSsrc = 0x5151abcd;

// The track's sender: keeps what was written, can refuse writes from the
// n-th on, and hands out RTCP the test pushes.
class RecordingTrack final : public rtc::VideoSender {
 public:
  // attempts_ counts refused calls too, so once the n-th write (0-based) is refused every later
  // one is refused as well. Refused packets are not added to written_.
  base::Result<void> writeRTP(std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(mu_);
    if (attempts_++ >= refuseFrom_) return base::fail("video track closed");
    written_.push_back(*rtc::RtpPacket::parse(packet));
    return {};
  }
  // readers_ is raised only while recv blocks, so a reader still waiting after rtcVideo returns
  // shows up in leftRunning.
  base::Result<std::vector<std::uint8_t>> readRTCP(const base::ContextPtr& ctx) override {
    ++readers_;
    auto r = rtcp_.recv(ctx);
    --readers_;
    return r;
  }
  bool bound() const override { return true; }
  std::uint32_t ssrc() const override { return trackSsrc; }

  // With n = 5 and three packets per picture, writes 0 to 4 succeed and the sixth, the second
  // picture's last, is refused; SIZE_MAX never refuses.
  void refuseFrom(std::size_t n) {
    std::lock_guard lock(mu_);
    refuseFrom_ = n;
  }
  // The result of trySend is discarded, so a push that the channel does not accept is lost without
  // notice.
  void pushRTCP(std::vector<std::uint8_t> p) { (void)rtcp_.trySend(std::move(p)); }
  std::vector<rtc::RtpPacket> written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  // Counts packets with the marker bit, which H.264 over RTP sets on the last packet of each
  // picture, so this is the number of whole pictures written.
  std::size_t pictures() const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(written_.begin(), written_.end(), [](const auto& p) { return p.marker(); }));
  }
  int readers() const { return readers_.load(); }

 private:
  mutable std::mutex mu_;
  std::size_t attempts_ = 0;
  std::size_t refuseFrom_ = SIZE_MAX;
  std::vector<rtc::RtpPacket> written_;
  base::Chan<std::vector<std::uint8_t>> rtcp_{1024};
  std::atomic<int> readers_{0};
};

// Appends v most significant byte first, so 0x5151abcd becomes 51 51 ab cd.
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Twelve bytes: the header bytes, a fixed sender SSRC, then the media SSRC the indication is
// about.
std::vector<std::uint8_t> pictureLoss(std::uint32_t media) {
  std::vector<std::uint8_t> b = {0x81, 206, 0x00, 0x02};
  put32(b, 0x0badcafe);
  put32(b, media);
  return b;
}

// fractionLost is in 256ths, so 26 is about 10 %. The 19 zero bytes after it bring the packet to
// 32 bytes.
std::vector<std::uint8_t> receiverReport(std::uint8_t fractionLost) {
  std::vector<std::uint8_t> b = {0x81, 201, 0x00, 0x07};
  put32(b, 0x0badcafe);
  put32(b, trackSsrc);
  b.push_back(fractionLost);
  b.insert(b.end(), 3 + 4 * 4, 0x00);
  return b;
}

class VideoStream : public ::testing::Test {
 protected:
  // Every JSON message the session sends is kept in sent under mu, for messages() and types() to
  // read from the test thread.
  void SetUp() override {
    testing::openSharingSession(desktop, svc, s, [this](const json& v) {
      std::lock_guard lock(mu);
      sent.push_back(v);
    });
    if (HasFatalFailure()) return;
    // video is a child of the session context: endVideo ends only the video, while s->cancel ends
    // both.
    std::tie(video, endVideo) = base::withCancel(s->ctx);
    quality.store("fast");
  }

  // The session is cancelled first so rtcVideo returns and the runner can be joined; joining a
  // thread still running would block here.
  void TearDown() override {
    s->cancel();
    if (runner.joinable()) runner.join();
    svc->Close();
  }

  // started is taken before the thread starts so the tests can bound how long into the run a
  // restart or timeout happened.
  void start() {
    started = Clock::now();
    runner = std::thread([this] {
      // The estimate lambda reads the atomic on each call, so a test can change it while the video
      // runs.
      rtcVideo(*svc, video, s, *desktop, display.get(), *track, quality, [this] { return estimate.load(); },
               counters);
      // Whatever rtcVideo started has stopped by the time it returns.
      leftRunning = desktop->running() + track->readers();
      // leftRunning is written before finished, so a test that sees finished also sees the final
      // count; -1 means rtcVideo has not returned.
      finished = true;
    });
  }
  // Joining after the flag is seen means counters and the track are read only once the runner has
  // exited.
  bool finishes() {
    if (!eventually([&] { return finished.load(); })) return false;
    runner.join();
    return true;
  }
  std::vector<json> messages() {
    std::lock_guard lock(mu);
    return sent;
  }
  std::vector<std::string> types() {
    std::vector<std::string> t;
    // A message without a type counts as the empty string.
    for (const auto& m : messages()) t.push_back(m.value("type", ""));
    return t;
  }

  std::shared_ptr<testing::FakeVideoDesktop> desktop = std::make_shared<testing::FakeVideoDesktop>();
  std::unique_ptr<localDisplayStream> display;  // with switching
  std::shared_ptr<RecordingTrack> track = std::make_shared<RecordingTrack>();
  std::shared_ptr<Service> svc;
  std::shared_ptr<session> s;
  base::ContextPtr video;
  base::CancelFn endVideo;
  qualityCell quality;
  streamCounters counters;
  std::atomic<std::int64_t> estimate{0};

  std::thread runner;
  Clock::time_point started;
  std::atomic<bool> finished{false};
  std::atomic<int> leftRunning{-1};
  std::mutex mu;
  std::vector<json> sent;
};

json fallback(const std::string& reason) { return {{"type", "video_fallback"}, {"reason", reason}}; }

// The sequence numbers go up by one from packet to packet and the timestamps
// never go back, in wrap-around order.
void expectOneStream(const std::vector<rtc::RtpPacket>& packets) {
  for (std::size_t i = 1; i < packets.size(); ++i) {
    // The cast wraps the expected number to 16 bits, so 65535 followed by 0 counts as consecutive.
    ASSERT_EQ(packets[i].sequenceNumber(), static_cast<std::uint16_t>(packets[i - 1].sequenceNumber() + 1))
        << "packet " << i;
    // Equal timestamps pass: only a later packet carrying an earlier timestamp fails. ASSERT here
    // ends only this helper, not the calling test.
    ASSERT_FALSE(rtc::timestampLater(packets[i - 1].timestamp(), packets[i].timestamp())) << "packet " << i;
  }
}

// --- How a run that ends by itself ends the video ----------------------------------

struct EndCase {
  std::string name;
  std::vector<EncoderRun> script;
  std::string reason;
  // SIZE_MAX leaves every write accepted.
  std::size_t refuseFrom = SIZE_MAX;   // the track refuses writes from this one on
  // Seeds h264RTPFrames, which the expected reason depends on: a run that fails at once says
  // encoder_stopped, not encoder_unavailable, once earlier frames exist.
  std::uint64_t framesBefore = 0;      // frames written earlier in the session
};

class VideoEnds : public VideoStream, public ::testing::WithParamInterface<EndCase> {};

TEST_P(VideoEnds, WithTheReasonForTheController) {
  const auto& c = GetParam();
  desktop->script(c.script);
  track->refuseFrom(c.refuseFrom);
  // Set before start so rtcVideo sees the earlier frames from its first read.
  counters.h264RTPFrames = c.framesBefore;
  start();
  ASSERT_TRUE(finishes());

  const auto m = messages();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.back(), fallback(c.reason));
  const auto t = types();
  EXPECT_EQ(std::count(t.begin(), t.end(), "video_fallback"), 1);
  // A run that ends on its own is not followed by a new encoder run, so restarts stay at zero and
  // the target stays at the starting 20000.
  EXPECT_EQ(desktop->calls().size(), 1u) << "the video never restarts on its own";
  EXPECT_EQ(counters.h264Restarts.load(), 0u);
  EXPECT_EQ(counters.h264TargetKbps.load(), 20000u);
  EXPECT_EQ(leftRunning.load(), 0);

  // A picture that reached the track is reported once, before the fallback.
  const bool wrote = track->pictures() > 0;
  // Only pictures that reached the track are added to the counter; a refused write adds none.
  EXPECT_EQ(counters.h264RTPFrames.load(), c.framesBefore + track->pictures());
  if (wrote) {
    // With the default GDI source the video_info carries the encoder, backend and requested size,
    // and is followed only by the fallback.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0], (json{{"type", "video_info"},
                          {"encoder", "Software H.264 (GDI capture)"},
                          {"capture_backend", "gdi"},
                          {"requested_width", 1920},
                          {"requested_height", 1080}}));
  } else {
    EXPECT_EQ(m.size(), 1u);
  }
  expectOneStream(track->written());
}

// A default-constructed result, used as the exit value of runs that end without an error.
const base::Result<void> cleanExit;

INSTANTIATE_TEST_SUITE_P(
    Runs, VideoEnds,
    ::testing::Values(
        EndCase{"all_encoders_fail_at_once", {failAtOnce(base::Error("H.264 encoders did not produce video"))},
                "encoder_unavailable"},
        EndCase{"encoders_timed_out", {failAtOnce(base::deadlineError())}, "encoder_timeout"},
        EndCase{"encoder_exits_after_pictures", {pictures(3, cleanExit)}, "encoder_stopped"},
        EndCase{"encoder_fails_after_pictures", {pictures(3, base::fail("ffmpeg exited with status 1"))},
                "encoder_stopped"},
        EndCase{"deadline_after_the_first_picture", {pictures(1, base::fail(base::deadlineError()))},
                "encoder_stopped"},
        EndCase{"frames_earlier_in_the_session", {failAtOnce(base::Error("ffmpeg exited with status 1"))},
                "encoder_stopped", SIZE_MAX, 4},
        // Each picture is three packets: the second picture's last one fails.
        EndCase{"write_fails_after_a_picture", {pictures(5, cleanExit)}, "encoder_stopped", 5},
        EndCase{"write_fails_from_the_start", {pictures(5, cleanExit)}, "encoder_unavailable", 0},
        EndCase{"write_fails_within_the_first_picture", {pictures(5, cleanExit)}, "encoder_unavailable", 2}),
    [](const auto& info) { return info.param.name; });

TEST_F(VideoStream, VideoInfoLeavesOutWhatItCannotVouchFor) {
  // With this source only the encoder name appears in video_info; backend and size are left out.
  desktop->setSource({"NVIDIA hardware H.264", "ddagrab", 2560, 1440});
  desktop->script({pictures(2, cleanExit)});
  start();
  ASSERT_TRUE(finishes());
  EXPECT_EQ(messages(), (std::vector<json>{{{"type", "video_info"}, {"encoder", "NVIDIA hardware H.264"}},
                                           fallback("encoder_stopped")}));
}

// --- Ending from outside --------------------------------------------------------------

TEST_F(VideoStream, JpegFallbackStopsTheEncoderAndSaysBrowserPlayback) {
  desktop->script({streaming({100, 5000})});
  start();
  ASSERT_TRUE(eventually([&] { return track->pictures() >= 3; }));
  // Cancelling only the video context ends it with browser_playback while the session itself stays
  // open.
  endVideo();
  ASSERT_TRUE(finishes());
  EXPECT_EQ(messages().back(), fallback("browser_playback"));
  EXPECT_EQ(leftRunning.load(), 0);
  EXPECT_EQ(desktop->calls().size(), 1u);
}

TEST_F(VideoStream, AVideoEndedBeforeItStartedSaysEncoderStopped) {
  // Cancelled before rtcVideo starts: the desktop is never asked for an encoder, yet the
  // controller still receives a fallback.
  endVideo();
  start();
  ASSERT_TRUE(finishes());
  EXPECT_EQ(messages(), std::vector<json>{fallback("encoder_stopped")});
  EXPECT_TRUE(desktop->calls().empty());
}

// --- Restarts ---------------------------------------------------------------------------

// The second encoder starts from its own numbers, near both wraps; the track
// sees one stream. The session ending says nothing to anyone.
TEST_F(VideoStream, AQualityChangeRestartsTheEncoderOnOneContinuousStream) {
  // 65500 and 4294960000 sit just below the 16-bit and 32-bit limits, so the first run wraps both,
  // and the second run's own low numbers must still follow on from them.
  desktop->script({streaming({65500, 4294960000u}), streaming({7, 1000})});
  start();
  ASSERT_TRUE(eventually([&] { return track->pictures() >= 3; }));
  // A quality change while streaming starts a second encoder run with the new preset: 30 fps at
  // 12000 kbps.
  quality.store("smooth");
  ASSERT_TRUE(eventually([&] { return desktop->calls().size() == 2; }));
  const auto before = track->pictures();
  ASSERT_TRUE(eventually([&] { return track->pictures() >= before + 3; }));
  // Ending the whole session, not just the video, sends no fallback, so only the two video_info
  // messages remain.
  s->cancel();
  ASSERT_TRUE(finishes());

  EXPECT_EQ(counters.h264Restarts.load(), 1u);
  const auto calls = desktop->calls();
  EXPECT_EQ(calls[0].preset.FPS, 60);
  EXPECT_EQ(calls[1].preset.FPS, 30);
  EXPECT_EQ(calls[1].preset.Kbps, 12000);
  EXPECT_EQ(counters.h264TargetKbps.load(), 12000u);
  EXPECT_EQ(types(), (std::vector<std::string>{"video_info", "video_info"})) << "once per run, no fallback";
  expectOneStream(track->written());
  EXPECT_EQ(leftRunning.load(), 0);
}

// A picture-loss indication waits until the run is five seconds old; the
// receiver's 10 % loss meanwhile lowers the rate of the next run by a step.
TEST_F(VideoStream, AKeyFrameRequestRestartsTheEncoderFiveSecondsIntoTheRun) {
  desktop->script({streaming({100, 5000}), streaming({30000, 1})});
  start();
  ASSERT_TRUE(eventually([&] { return track->pictures() >= 1; }));
  // The first two pushes must not trigger the restart; only the third, naming trackSsrc, does.
  track->pushRTCP(pictureLoss(0x11111111));  // about another stream: ignored
  track->pushRTCP({0x81, 206, 0x00});        // malformed: skipped
  track->pushRTCP(pictureLoss(trackSsrc));
  std::atomic<bool> reporting{true};
  // Reports keep arriving every 20 ms until the restart, so the loss is seen whenever the next
  // run's rate is chosen.
  std::thread reports([&] {
    while (reporting) {
      track->pushRTCP(receiverReport(26));
      std::this_thread::sleep_for(20ms);
    }
  });
  const bool restarted = eventually([&] { return desktop->calls().size() == 2; });
  // The reporter is stopped and joined before asserting, since a joinable thread destroyed on a
  // failed assertion would terminate the test binary.
  reporting = false;
  reports.join();
  ASSERT_TRUE(restarted);
  const auto before = track->pictures();
  ASSERT_TRUE(eventually([&] { return track->pictures() >= before + 3; }));
  endVideo();
  ASSERT_TRUE(finishes());

  const auto calls = desktop->calls();
  EXPECT_GE(calls[1].at - started, 5s);
  EXPECT_EQ(calls[0].preset.Kbps, 20000);
  // 10 % loss lowers the next run from 20000 to 17500, one step of 2500.
  EXPECT_EQ(calls[1].preset.Kbps, 17500);
  EXPECT_EQ(counters.h264Restarts.load(), 1u);
  EXPECT_EQ(messages().back(), fallback("browser_playback"));
  expectOneStream(track->written());
  EXPECT_EQ(leftRunning.load(), 0);
}

TEST_F(VideoStream, AnEncoderThatNeverCompletesAPictureTimesOutAfterSevenSeconds) {
  desktop->script({neverCompletes()});
  start();
  ASSERT_TRUE(finishes());
  // The picture never completes, so the run ends only on the seven-second timeout, and no
  // video_info is sent.
  EXPECT_GE(Clock::now() - started, 7s);
  EXPECT_EQ(messages(), std::vector<json>{fallback("encoder_timeout")});
  EXPECT_FALSE(track->written().empty()) << "its packets did reach the track";
  EXPECT_EQ(desktop->calls().size(), 1u);
  EXPECT_EQ(leftRunning.load(), 0);
}

// --- One monitor at a time --------------------------------------------------------------

class MonitorVideo : public VideoStream {
 protected:
  void SetUp() override {
    // Monitors are set before the base SetUp so the session opens with both; the second starts at
    // x = 1920, right of the first.
    desktop->setMonitors({{1, {0, 0, 1920, 1080}, true}, {2, {1920, 0, 3200, 1024}, false}});
    VideoStream::SetUp();
    if (HasFatalFailure()) return;
    display = std::make_unique<localDisplayStream>(*desktop, true);
    ASSERT_TRUE(refreshDisplays(*svc, *s));
    // ids come from the display list refreshDisplays sent, in the order set above; ids[1] is the
    // second monitor.
    ids = testing::displayIDs(messages().back());
  }
  std::vector<json> ofType(const std::string& type) {
    std::vector<json> out;
    for (const auto& m : messages()) {
      if (m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }
  bool acknowledged() {
    // frameAcknowledged is read under the session's write lock, the one the video thread holds
    // when it changes the flag.
    std::lock_guard lock(s->write);
    return display->frameAcknowledged;
  }
  std::vector<std::string> ids;
};

TEST_F(MonitorVideo, ASwitchRestartsTheEncoderForTheMonitorAndNamesItsPictures) {
  desktop->script({streaming({100, 5000})});
  start();
  ASSERT_TRUE(eventually([&] { return track->pictures() >= 3; }));
  // While the whole screen is shown no display_video_frame is sent.
  EXPECT_TRUE(ofType("display_video_frame").empty()) << "the whole screen needs no acknowledgement";

  ASSERT_TRUE(selectLocalDisplay(*svc, *s, *display, ids[1]));
  ASSERT_TRUE(eventually([&] { return ofType("display_video_frame").size() >= 3; }));
  const auto calls = desktop->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The first run captures the whole screen, shown by empty bounds; the switch restarts with the
  // second monitor's rectangle.
  EXPECT_EQ(calls[0].bounds, Rect{});
  EXPECT_EQ(calls[1].bounds, (Rect{1920, 0, 3200, 1024}));
  EXPECT_EQ(counters.h264Restarts.load(), 1u);

  // Every announced picture is one the track carried, with the new generation.
  const auto announced = ofType("display_video_frame");
  std::set<std::uint32_t> written;
  for (const auto& p : track->written()) written.insert(p.timestamp());
  for (const auto& a : announced) {
    // The first switch gives generation 1, and each announced rtp_timestamp must match a packet
    // the track carried.
    EXPECT_EQ(a.at("display_generation"), 1);
    EXPECT_TRUE(written.contains(a.at("rtp_timestamp").get<std::uint32_t>())) << a.dump();
  }

  // Once one is acknowledged the announcements stop.
  acknowledgeVideo(*display, *s, 1, announced[1].at("rtp_timestamp").get<std::uint32_t>());
  EXPECT_TRUE(acknowledged());
  const auto count = ofType("display_video_frame").size();
  const auto before = track->pictures();
  ASSERT_TRUE(eventually([&] { return track->pictures() >= before + 3; }));
  // One announcement may already have been under way when the acknowledgement landed, hence count
  // + 1.
  EXPECT_LE(ofType("display_video_frame").size(), count + 1) << "at most one already under way";
}

TEST_F(MonitorVideo, AMovedMonitorEndsTheVideoAndItsAcknowledgement) {
  desktop->script({streaming({100, 5000})});
  start();
  ASSERT_TRUE(selectLocalDisplay(*svc, *s, *display, ids[1]));
  ASSERT_TRUE(eventually([&] { return !ofType("display_video_frame").empty(); }));
  acknowledgeVideo(*display, *s, 1, ofType("display_video_frame")[0].at("rtp_timestamp").get<std::uint32_t>());
  ASSERT_TRUE(acknowledged());

  // Changing the selected monitor's rectangle ends the video with encoder_unavailable and clears
  // the acknowledgement.
  desktop->move(2, {1920, 0, 3840, 1080});
  ASSERT_TRUE(finishes());
  EXPECT_EQ(messages().back(), fallback("encoder_unavailable"));
  EXPECT_FALSE(acknowledged()) << "the JPEG frames that follow must be acknowledged anew";
  EXPECT_EQ(leftRunning.load(), 0);
}

}  // namespace
}  // namespace quillmar::host
