// The X11 backends: x11grab of the whole screen or one monitor, then VA-API,
// NVENC and libx264, sized like the Windows captures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expected_options.h"
#include "video/x11_backends.h"

namespace quillmar::video {
namespace {

using expected::Args;
using expected::nvidia;
using expected::software;

// Options expected for the VA-API entry, which opens the render node as its device and asks for a
// constrained baseline profile at level 4.2.
const Args vaapi = {"-vaapi_device", "/dev/dri/renderD128", "-c:v", "h264_vaapi", "-profile:v",
                    "constrained_baseline", "-level:v", "4.2"};

TEST(X11Plan, WholeScreen) {
  // Bounds read as left, top, right, bottom, so this captures 2560x1440 from the origin into the
  // 1920x1080 preset at 30 fps; an empty preferred encoder keeps the default order.
  auto plan = planX11H264Backends(":99", {0, 0, 2560, 1440}, VideoPreset{1920, 1080, 30, 8000}, "");
  ASSERT_TRUE(plan);
  const Args input = {"-f", "x11grab", "-framerate", "30", "-draw_mouse", "1", "-video_size", "2560x1440",
                      "-i", ":99+0,0"};
  // All three backends share this chain; only VA-API appends the nv12 conversion and hwupload that
  // hand frames to the GPU encoder.
  const std::string filter = "scale=1920:1080:flags=lanczos,format=yuv420p,mpdecimate=hi=0:lo=0:frac=0";
  struct Expected {
    std::string encoder, filter;
    Args options;
  };
  const std::vector<Expected> expected = {
      {"VA-API hardware H.264", filter + ",format=nv12,hwupload", vaapi},
      {"NVIDIA hardware H.264", filter, nvidia},
      {"Software H.264", filter, software},
  };
  // Default order is VA-API, NVIDIA, then software, and every entry reads the same x11grab input.
  ASSERT_EQ(plan->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].encoder);
    const h264Backend& b = (*plan)[i];
    EXPECT_EQ(b.source.Encoder, expected[i].encoder);
    EXPECT_EQ(b.source.CaptureBackend, "x11");
    EXPECT_EQ(b.source.RequestedWidth, 1920);
    EXPECT_EQ(b.source.RequestedHeight, 1080);
    EXPECT_EQ(b.input, input);
    EXPECT_EQ(b.filter, expected[i].filter);
    EXPECT_EQ(b.options, expected[i].options);
  }
}

TEST(X11Plan, OneMonitorAtAnOffset) {
  // A portrait monitor right of a 1920-wide one, on a display with a screen number.
  auto plan = planX11H264Backends(":1.0", {1920, 0, 3000, 1920}, VideoPreset{1920, 1080, 24, 8000},
                                  "Software H.264");
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 3u);
  // Width is 3000-1920=1080 and height 1920, so x11grab takes 1080x1920 from the monitor's left
  // edge at x 1920; the screen number stays in the display name.
  const Args input = {"-f", "x11grab", "-framerate", "24", "-draw_mouse", "1", "-video_size", "1080x1920",
                      "-i", ":1.0+1920,0"};
  // The preferred encoder traded places with the first.
  EXPECT_EQ((*plan)[0].source.Encoder, "Software H.264");
  EXPECT_EQ((*plan)[1].source.Encoder, "NVIDIA hardware H.264");
  EXPECT_EQ((*plan)[2].source.Encoder, "VA-API hardware H.264");
  EXPECT_EQ((*plan)[0].input, input);
  // Fitting 1080x1920 into a height of 1080 scales by 1080/1920, giving 607.5 wide, which comes
  // out as the even 606.
  EXPECT_EQ((*plan)[0].filter, "scale=606:1080:flags=lanczos,format=yuv420p,mpdecimate=hi=0:lo=0:frac=0");
  EXPECT_EQ((*plan)[0].source.RequestedWidth, 606);
  EXPECT_EQ((*plan)[0].source.RequestedHeight, 1080);
}

TEST(X11Plan, SizingErrorsNameX11) {
  const VideoPreset preset{1920, 1080, 30, 8000};
  auto tooSmall = planX11H264Backends(":0", {0, 0, 3, 1}, preset, "");
  ASSERT_FALSE(tooSmall);
  EXPECT_EQ(tooSmall.error().text(), "X11 capture is too small for H.264");
  // Right equal to left leaves zero width, which is reported as invalid bounds rather than too
  // small.
  auto empty = planX11H264Backends(":0", {10, 10, 10, 20}, preset, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "invalid X11 capture bounds");
}

}  // namespace
}  // namespace quillmar::video
