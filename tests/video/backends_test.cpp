// The Windows backends: sizing, the five ways of running FFmpeg, the plan's
// order and FFmpeg's command line, compared argument by argument.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "expected_options.h"
#include "video/backends.h"

namespace quillmar::video {
namespace {

using expected::Args;
using expected::nvidia;
using expected::software;
using expected::windows;

// The desktop-duplication input that every DXGI backend is expected to use at 30 frames per
// second, on output 0.
const Args dxgi30 = {"-f", "lavfi", "-i", "ddagrab=output_idx=0:framerate=30:draw_mouse=1:dup_frames=0"};

// The gdigrab input expected for a capture rectangle: its top-left corner as the offsets and its
// size as "WxH", with the mouse drawn.
Args gdi(int fps, std::int64_t x, std::int64_t y, const std::string& size) {
  return {"-f", "gdigrab", "-framerate", std::to_string(fps), "-draw_mouse", "1", "-offset_x", std::to_string(x),
          "-offset_y", std::to_string(y), "-video_size", size, "-i", "desktop"};
}

// These are 64-bit, so a case can step one past a 32-bit limit without overflowing.
constexpr std::int64_t int32Min = INT32_MIN, int32Max = INT32_MAX;

// A preset that asks only for a width, with 0 as the height and 30 frames per second.
VideoPreset width(std::int64_t w) { return VideoPreset{w, 0, 30, 12000}; }

// Each row runs through sizeH264Output and is checked for the unrounded size and the size rounded
// down to even numbers. A wider screen is scaled to the target width, keeping the aspect ratio by
// integer division. For example, 1366x768 at 1280 gives 768*1280/1366 = 719, which is 718 when
// even. Any result taller than 1080 lines is cut to 1080 and its width scaled to match: 1000x4000
// gives 1000*1080/4000 = 270.
TEST(H264Sizing, OutputSizes) {
  struct Case {
    const char* name;
    Rect bounds;
    std::int64_t target;
    std::int64_t width, height, evenWidth, evenHeight;
  };
  const Case cases[] = {
      {"scaled to the target width", {0, 0, 2560, 1440}, 1920, 1920, 1080, 1920, 1080},
      {"portrait limited to 1080 lines", {0, 0, 1080, 1920}, 1920, 607, 1080, 606, 1080},
      {"smaller than the target: unchanged", {0, 0, 1366, 768}, 1920, 1366, 768, 1366, 768},
      {"never enlarged", {0, 0, 800, 600}, 1920, 800, 600, 800, 600},
      {"target 0: no limit at all", {0, 0, 3840, 2160}, 0, 3840, 2160, 3840, 2160},
      {"negative target: no limit", {0, 0, 3840, 2160}, -1, 3840, 2160, 3840, 2160},
      {"scaled, then limited to 1080", {0, 0, 1000, 4000}, 800, 270, 1080, 270, 1080},
      {"odd sizes rounded down", {0, 0, 1365, 767}, 1920, 1365, 767, 1364, 766},
      {"height from integer division", {0, 0, 1366, 768}, 1280, 1280, 719, 1280, 718},
      {"smallest", {5, 5, 8, 7}, 1920, 3, 2, 2, 2},
      {"widest span of 32-bit coordinates", {int32Min + 1, 0, 0, 1080}, 1920, 1920, 1, 1920, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto size = sizeH264Output(c.bounds, c.target);
    // The widest case is the only row whose even height is below 2. For it, only the tooSmall
    // error is checked, and its other expected numbers are never compared.
    if (c.evenHeight < 2) {
      ASSERT_FALSE(size);
      EXPECT_EQ(size.error(), H264SizeProblem::tooSmall);
      continue;
    }
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, c.width);
    EXPECT_EQ(size->height, c.height);
    EXPECT_EQ(size->evenWidth, c.evenWidth);
    EXPECT_EQ(size->evenHeight, c.evenHeight);
  }
}

// The rectangles are left, top, right, bottom. The edges can each fit in 32 bits while their span
// does not: int32Min to 0 is 2^31 wide. The slivers fail after sizing: 4000x3 scaled to width 1000
// has 3*1000/4000 = 0 lines.
TEST(H264Sizing, ErrorsOfTheGDICapture) {
  struct Case {
    const char* name;
    Rect bounds;
    std::int64_t target;
    const char* text;
  };
  const Case cases[] = {
      {"empty", {0, 0, 0, 1080}, 1920, "invalid Windows capture bounds"},
      {"reversed", {0, 1080, 1920, 0}, 1920, "invalid Windows capture bounds"},
      {"beyond 32 bits", {0, 0, int32Max + 1, 1080}, 1920, "invalid Windows capture bounds"},
      {"below 32 bits", {int32Min - 1, 0, 0, 1080}, 1920, "invalid Windows capture bounds"},
      {"wider than 32 bits", {int32Min, 0, 0, 1080}, 1920, "invalid Windows capture size"},
      {"taller than 32 bits", {0, int32Min, 100, int32Max}, 1920, "invalid Windows capture size"},
      {"3 x 1", {0, 0, 3, 1}, 1920, "Windows capture is too small for H.264"},
      {"1 x 100", {0, 0, 1, 100}, 1920, "Windows capture is too small for H.264"},
      {"a sliver scaled to one line", {0, 0, 4000, 3}, 1000, "Windows capture is too small for H.264"},
      {"a sliver limited to one column", {0, 0, 10, 100000}, 1920, "Windows capture is too small for H.264"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case goes through the GDI capture directly, and then through the plan with DXGI allowed
    // and no preferred encoder.
    auto capture = configureH264GDICapture(c.bounds, width(c.target));
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().text(), c.text);
    // The plan passes the sizing error on unchanged.
    auto plan = planH264Backends(c.bounds, width(c.target), true, "");
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().text(), c.text);
  }
}

// The GDI input names the monitor's rectangle in desktop coordinates, so negative offsets pass
// through as they are.
TEST(H264Sizing, GDIInputNamesTheRectangle) {
  auto left = configureH264GDICapture({-1920, 0, 0, 1080}, VideoPreset{1920, 1080, 24, 8000});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->input, gdi(24, -1920, 0, "1920x1080"));
  // The capture keeps the monitor's own size; only the filter scales.
  auto portrait = configureH264GDICapture({1920, -840, 3000, 1080}, width(1920));
  ASSERT_TRUE(portrait);
  EXPECT_EQ(portrait->input, gdi(30, 1920, -840, "1080x1920"));
  // The 1080x1920 portrait is limited to 1080 lines, giving 607 columns, which becomes 606 when
  // even. The scale step uses the even pair.
  EXPECT_EQ(h264ScaleStep(portrait->size), "scale=606:1080:flags=lanczos");
}

// One backend of a plan as the tests expect it: its encoder label, capture kind, FFmpeg input,
// filter chain, encoder options, and the size it reports.
struct Expected {
  std::string encoder, capture;
  Args input;
  std::string filter;
  Args options;
  std::int64_t width, height;
};

// The sizes are asserted equal first, so a mismatch stops the comparison before the loop indexes
// past either vector.
void expectPlan(const std::vector<h264Backend>& plan, const std::vector<Expected>& expected) {
  ASSERT_EQ(plan.size(), expected.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    SCOPED_TRACE(expected[i].encoder);
    EXPECT_EQ(plan[i].source.Encoder, expected[i].encoder);
    EXPECT_EQ(plan[i].source.CaptureBackend, expected[i].capture);
    EXPECT_EQ(plan[i].input, expected[i].input);
    EXPECT_EQ(plan[i].filter, expected[i].filter);
    EXPECT_EQ(plan[i].options, expected[i].options);
    EXPECT_EQ(plan[i].source.RequestedWidth, expected[i].width);
    EXPECT_EQ(plan[i].source.RequestedHeight, expected[i].height);
  }
}

// The filter chains expected for a 1080-line output. GDI frames are scaled, converted to yuv420p
// and decimated. DXGI frames are downloaded from the GPU as BGRA, scaled and converted to NV12.
const std::string gdiFilter1080 = "scale=1920:1080:flags=lanczos,format=yuv420p,mpdecimate=hi=0:lo=0:frac=0";
const std::string dxgiFilter1080 = "hwdownload,format=bgra,scale=1920:1080:flags=lanczos,format=nv12";

// With DXGI allowed, the plan holds five backends in a fixed order, with the two DXGI ones first.
// At the screen's own size, only the NVIDIA DXGI backend goes without a filter. The Windows one
// still scales and converts, and the Windows GDI backend adds NV12 to the GDI chain.
TEST(H264Plan, WholeScreenAtItsOwnSize) {
  auto plan = planH264Backends({0, 0, 1920, 1080}, width(1920), true, "");
  ASSERT_TRUE(plan);
  const Args screen = gdi(30, 0, 0, "1920x1080");
  expectPlan(*plan, {
      // Desktop duplication needs no filter when nothing changes size.
      {"NVIDIA hardware H.264", "dxgi", dxgi30, "", nvidia, 1920, 1080},
      {"Windows hardware H.264", "dxgi", dxgi30, dxgiFilter1080, windows, 1920, 1080},
      {"NVIDIA hardware H.264 (GDI capture)", "gdi", screen, gdiFilter1080, nvidia, 1920, 1080},
      {"Windows hardware H.264 (GDI capture)", "gdi", screen, gdiFilter1080 + ",format=nv12", windows, 1920, 1080},
      {"Software H.264 (GDI capture)", "gdi", screen, gdiFilter1080, software, 1920, 1080},
  });
}

// At 2560x1440, the DXGI backend scales down to 1920x1080. The GDI capture still grabs the whole
// 2560x1440 screen, because only the filter scales.
TEST(H264Plan, WholeScreenScaled) {
  auto plan = planH264Backends({0, 0, 2560, 1440}, width(1920), true, "");
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 5u);
  EXPECT_EQ((*plan)[0].filter, dxgiFilter1080);
  EXPECT_EQ((*plan)[0].source.RequestedWidth, 1920);
  EXPECT_EQ((*plan)[0].source.RequestedHeight, 1080);
  EXPECT_EQ((*plan)[4].input, gdi(30, 0, 0, "2560x1440"));
}

TEST(H264Plan, OddScreenUnscaledReportsItsOwnSize) {
  // The unrounded output equals the screen, so no filter, and no rounding either.
  auto plan = planH264Backends({0, 0, 1365, 767}, width(1920), true, "");
  ASSERT_TRUE(plan);
  EXPECT_EQ((*plan)[0].filter, "");
  EXPECT_EQ((*plan)[0].source.RequestedWidth, 1365);
  EXPECT_EQ((*plan)[0].source.RequestedHeight, 767);
  // The Windows DXGI backend always filters, so it falls to the even size and reports 1364x766.
  EXPECT_EQ((*plan)[1].filter, "hwdownload,format=bgra,scale=1364:766:flags=lanczos,format=nv12");
  EXPECT_EQ((*plan)[1].source.RequestedWidth, 1364);
  EXPECT_EQ((*plan)[1].source.RequestedHeight, 766);
}

// Passing false for DXGI leaves only the three GDI backends, each capturing the monitor at its
// negative offset.
TEST(H264Plan, OneMonitorHasOnlyTheGDIBackends) {
  auto plan = planH264Backends({-1920, 0, 0, 1080}, width(1920), false, "");
  ASSERT_TRUE(plan);
  const Args left = gdi(30, -1920, 0, "1920x1080");
  expectPlan(*plan, {
      {"NVIDIA hardware H.264 (GDI capture)", "gdi", left, gdiFilter1080, nvidia, 1920, 1080},
      {"Windows hardware H.264 (GDI capture)", "gdi", left, gdiFilter1080 + ",format=nv12", windows, 1920, 1080},
      {"Software H.264 (GDI capture)", "gdi", left, gdiFilter1080, software, 1920, 1080},
  });
}

// The encoder labels in plan order, so that whole orders can be compared at once.
std::vector<std::string> order(const std::vector<h264Backend>& plan) {
  std::vector<std::string> out;
  for (const auto& b : plan) out.push_back(b.source.Encoder);
  return out;
}

// A preferred encoder swaps with the first entry, and every other entry keeps its place. For
// example, preferring b4 puts b4 first and b1 at index 3, where b4 was. A label that is not in the
// plan, whether dropped with DXGI or unknown, leaves the order as it is.
TEST(H264Plan, PreferredEncoderTradesPlacesWithTheFirst) {
  const std::string b1 = "NVIDIA hardware H.264", b2 = "Windows hardware H.264",
                    b3 = "NVIDIA hardware H.264 (GDI capture)", b4 = "Windows hardware H.264 (GDI capture)",
                    b5 = "Software H.264 (GDI capture)";
  struct Case {
    std::string preferred;
    bool dxgi;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {b4, true, {b4, b2, b3, b1, b5}},
      {b5, true, {b5, b2, b3, b4, b1}},
      {b1, true, {b1, b2, b3, b4, b5}},
      {b5, false, {b5, b4, b3}},
      {"", true, {b1, b2, b3, b4, b5}},
      // A DXGI encoder that worked for the whole screen is not in a monitor's plan.
      {b2, false, {b3, b4, b5}},
      {"Software H.264", false, {b3, b4, b5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preferred + (c.dxgi ? " whole screen" : " one monitor"));
    auto plan = planH264Backends({0, 0, 1920, 1080}, width(1920), c.dxgi, c.preferred);
    ASSERT_TRUE(plan);
    EXPECT_EQ(order(*plan), c.order);
  }
}

// The full command line for the software backend, in order: fixed flags, the GDI input, -an, the
// -vf chain, the libx264 options, the rates, then timing and RTP output to loopback on the given
// port. Both -b:v and -maxrate are the bitrate, and -bufsize is a quarter of it: 12000k gives
// 3000k.
TEST(H264Arguments, SoftwareBackendForA1440pScreen) {
  auto plan = planH264Backends({0, 0, 2560, 1440}, VideoPreset{1920, 1080, 30, 12000}, true, "");
  ASSERT_TRUE(plan);
  const h264Backend& backend = (*plan)[4];
  ASSERT_EQ(backend.source.Encoder, "Software H.264 (GDI capture)");
  const Args expected = {
      "-hide_banner", "-loglevel", "error", "-nostdin",
      "-f", "gdigrab", "-framerate", "30", "-draw_mouse", "1", "-offset_x", "0", "-offset_y", "0",
      "-video_size", "2560x1440", "-i", "desktop",
      "-an",
      "-vf", "scale=1920:1080:flags=lanczos,format=yuv420p,mpdecimate=hi=0:lo=0:frac=0",
      "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-profile:v", "baseline", "-level:v", "4.2",
      "-b:v", "12000k", "-maxrate", "12000k", "-bufsize", "3000k",
      "-fps_mode", "passthrough", "-enc_time_base:v", "1:90000", "-g", "30", "-bf", "0", "-flush_packets", "1",
      "-rtpflags", "skip_rtcp", "-payload_type", "96", "-f", "rtp", "rtp://127.0.0.1:50123?pkt_size=1200"};
  EXPECT_EQ(h264Arguments(backend, 30, 12000, 50123), expected);
}

// An empty filter leaves out -vf and its value entirely, instead of passing an empty chain.
TEST(H264Arguments, NoFilterMeansNoVf) {
  auto plan = planH264Backends({0, 0, 1920, 1080}, width(1920), true, "");
  ASSERT_TRUE(plan);
  const Args expected = {
      "-hide_banner", "-loglevel", "error", "-nostdin",
      "-f", "lavfi", "-i", "ddagrab=output_idx=0:framerate=30:draw_mouse=1:dup_frames=0",
      "-an",
      "-c:v", "h264_nvenc", "-preset", "p4", "-tune", "ull", "-rc", "vbr", "-cq", "18", "-profile:v", "baseline",
      "-level:v", "4.2", "-rc-lookahead", "0", "-zerolatency", "1", "-delay", "0",
      "-b:v", "12000k", "-maxrate", "12000k", "-bufsize", "3000k",
      "-fps_mode", "passthrough", "-enc_time_base:v", "1:90000", "-g", "30", "-bf", "0", "-flush_packets", "1",
      "-rtpflags", "skip_rtcp", "-payload_type", "96", "-f", "rtp", "rtp://127.0.0.1:9?pkt_size=1200"};
  EXPECT_EQ(h264Arguments((*plan)[0], 30, 12000, 9), expected);
}

// With an empty input, filter and options, only the fixed parts remain. The buffer rounds down,
// since 1001/4 gives 250k. The keyframe interval -g follows the frame rate of 15, and the highest
// port, 65535, is written as given.
TEST(H264Arguments, RatesAndKeyFrameInterval) {
  const h264Backend bare{{}, {}, "", {}};
  const Args expected = {"-hide_banner", "-loglevel", "error", "-nostdin", "-an",
                         "-b:v", "1001k", "-maxrate", "1001k", "-bufsize", "250k",
                         "-fps_mode", "passthrough", "-enc_time_base:v", "1:90000", "-g", "15", "-bf", "0",
                         "-flush_packets", "1", "-rtpflags", "skip_rtcp", "-payload_type", "96", "-f", "rtp",
                         "rtp://127.0.0.1:65535?pkt_size=1200"};
  EXPECT_EQ(h264Arguments(bare, 15, 1001, 65535), expected);
}

}  // namespace
}  // namespace quillmar::video
