// The real FFmpeg (Debian's, with libx264): a generated picture over loopback
// RTP, and the X11 plan on a private Xvfb display.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/linux/xvfb.h"
#include "video/stream.h"
#include "video/video_test_util.h"
#include "video/x11_backends.h"

namespace quillmar::video {
namespace {

using testing::childProcesses;
using testing::openDescriptors;

// Fixed location; SetUp skips every test when nothing is there.
const std::string ffmpeg = "/usr/bin/ffmpeg";

// A moving test picture in real time, encoded as the software backend does.
h264Backend testPicture() {
  // -re makes FFmpeg read the generated source at its frame rate, so packets arrive as they would
  // from a live capture; the filter converts to yuv420p before softwareH264Options encodes.
  return h264Backend{VideoSource{"Software H.264 (test picture)", "lavfi", 320, 240},
                     {"-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30"},
                     "format=yuv420p",
                     softwareH264Options()};
}

// H.264 over RTP (RFC 6184): a NAL unit, an aggregate (24) or a fragment (28).
bool h264Payload(const rtc::RtpPacket& p) {
  const std::uint8_t nal = p.payload()[0];
  // Bit 7 is the forbidden-zero bit and the low five bits are the NAL type: 0x65 gives type 5,
  // which is accepted, and 0x7C gives 28, a fragment.
  const int type = nal & 0x1f;
  return (nal & 0x80) == 0 && ((type >= 1 && type <= 23) || type == 24 || type == 28);
}

class RealFFmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(ffmpeg)) GTEST_SKIP() << "no FFmpeg at " << ffmpeg;
    // TearDown compares against this count, so every descriptor the run opens must be closed when
    // it returns.
    descriptors_ = openDescriptors();
  }
  void TearDown() override {
    // A skipped test never recorded descriptors_.
    if (IsSkipped()) return;
    EXPECT_EQ(childProcesses(), std::vector<long>{});
    EXPECT_EQ(openDescriptors(), descriptors_);
  }

  int descriptors_ = -1;
};

TEST_F(RealFFmpeg, PacketsReachTheCallbackUntilItFails) {
  std::vector<rtc::RtpPacket> packets;
  int frames = 0;
  auto r = runH264(base::background(), testPicture(), ffmpeg, VideoPreset{320, 240, 30, 1000},
                   [&](rtc::RtpPacket p) -> base::Result<void> {
                     frames += p.marker() ? 1 : 0;
                     packets.push_back(std::move(p));
                     // Failing the callback ends the run, and runH264 returns that same error.
                     if (frames == 3) return base::fail("three frames");
                     return {};
                   });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "three frames");
  ASSERT_FALSE(packets.empty());
  EXPECT_TRUE(packets.back().marker());
  for (const auto& p : packets) {
    EXPECT_EQ(p.payloadType(), 96);
    // 1200 is the packet size limit the run gives FFmpeg.
    EXPECT_LE(p.bytes().size(), 1200u);
    EXPECT_EQ(p.ssrc(), packets.front().ssrc());
    EXPECT_TRUE(h264Payload(p));
  }
}

TEST_F(RealFFmpeg, CancellingTheContextEndsTheRun) {
  auto [ctx, cancel] = base::withCancel(base::background());
  int seen = 0;
  auto r = runH264(ctx, testPicture(), ffmpeg, VideoPreset{320, 240, 30, 1000},
                   [&, cancel = cancel](rtc::RtpPacket) -> base::Result<void> {
                     // seen ends at 5, so no packet reaches the callback after it cancelled the
                     // context.
                     if (++seen == 5) cancel();
                     return {};
                   });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrorKind::canceled)) << r.error().text();
  EXPECT_EQ(seen, 5);
}

TEST_F(RealFFmpeg, X11PlanFallsBackToLibx264OnXvfb) {
  // Held in an optional so that reset can stop the server before TearDown counts child processes.
  std::optional<testing::Xvfb> xvfb;
  xvfb.emplace(640, 480);
  if (!xvfb->ok()) GTEST_SKIP() << "Xvfb could not be started; the x11grab run needs it";
  const std::string display = xvfb->display();

  RememberedVideoSource remembered;
  std::vector<std::vector<std::string>> planned;
  // Records the encoder names of every list the plan returns, in order, so the test can see which
  // backend each run tried first.
  const H264Plan plan = [&](const VideoPreset& preset, std::string_view preferred) {
    auto backends = planX11H264Backends(display, {0, 0, 640, 480}, preset, preferred);
    std::vector<std::string> names;
    for (const auto& b : *backends) names.push_back(b.source.Encoder);
    planned.push_back(names);
    return backends;
  };
  // The preset asks for 1920x1080, but the source remembered below reports the 640x480 screen area
  // passed to the plan.
  const VideoPreset preset{1920, 1080, 30, 2000};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    int packets = 0;
    // An unchanging screen gives one frame; its last packet carries the marker.
    auto r = streamH264(base::background(), ffmpeg, plan, preset, remembered,
                        [&](rtc::RtpPacket p) -> base::Result<void> {
                          ++packets;
                          EXPECT_EQ(p.payloadType(), 96);
                          if (p.marker()) return base::fail("first frame");
                          return {};
                        });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "first frame");
    EXPECT_GT(packets, 0);
    // remembered holds the source of the backend that streamed, loaded after each run.
    const VideoSource source = remembered.load();
    EXPECT_EQ(source.Encoder, "Software H.264");
    EXPECT_EQ(source.CaptureBackend, "x11");
    EXPECT_EQ(source.RequestedWidth, 640);
    EXPECT_EQ(source.RequestedHeight, 480);
  }
  // No VA-API or NVENC here: the first run got past both; the second began with libx264.
  ASSERT_EQ(planned.size(), 2u);
  EXPECT_EQ(planned[0].front(), "VA-API hardware H.264");
  // The second run starts with libx264 because streamH264 passed the remembered encoder to the
  // plan as the preferred one.
  EXPECT_EQ(planned[1].front(), "Software H.264");
  xvfb.reset();
}

}  // namespace
}  // namespace quillmar::video
