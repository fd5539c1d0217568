/*
 * Builds the Linux H.264 plan: one x11grab input and scale filter are shared by three backends,
 * VA-API first, then NVIDIA, then software, after which preferH264Encoder reorders the list for
 * the remembered encoder. sizeH264Output decides the even output size. Each backend's VideoSource
 * carries that size so it can be remembered once that backend produces video. x11DisplayName reads
 * $DISPLAY.
 */
#include "video/x11_backends.h"

#include <cstdlib>

namespace quillmar::video {

std::string x11DisplayName() {
  const char* display = std::getenv("DISPLAY");
  return display ? display : "";
}

base::Result<std::vector<h264Backend>> planX11H264Backends(std::string_view display, const Rect& bounds,
                                                           const VideoPreset& preset,
                                                           std::string_view preferredEncoder) {
  auto size = sizeH264Output(bounds, preset.Width);
  if (!size) {
    // Each size problem becomes its own message; the switch names all three kinds.
    switch (size.error()) {
      case H264SizeProblem::bounds: return base::fail("invalid X11 capture bounds");
      case H264SizeProblem::size: return base::fail("invalid X11 capture size");
      case H264SizeProblem::tooSmall: return base::fail("X11 capture is too small for H.264");
    }
  }
  // x11grab takes the rectangle's origin in the input name, e.g. display ":0" with MinX 1920 and
  // MinY 0 gives ":0+1920,0", and its size through -video_size.
  const std::vector<std::string> input = {
      "-f",          "x11grab",
      "-framerate",  std::to_string(preset.FPS),
      "-draw_mouse", "1",
      "-video_size", std::to_string(bounds.width()) + "x" + std::to_string(bounds.height()),
      "-i",          std::string(display) + "+" + std::to_string(bounds.MinX) + "," + std::to_string(bounds.MinY)};
  // An unchanged screen sends no new frames, as with GDI capture.
  const std::string filter = h264ScaleStep(*size) + ",format=yuv420p,mpdecimate=hi=0:lo=0:frac=0";

  std::vector<std::string> vaapi = {"-vaapi_device", std::string(vaapiDevice), "-c:v",     "h264_vaapi",
                                    "-profile:v",    "constrained_baseline",   "-level:v", "4.2"};
  const auto source = [&](std::string_view encoder) {
    return VideoSource{std::string(encoder), "x11", size->evenWidth, size->evenHeight};
  };
  std::vector<h264Backend> plan = {
      // VA-API encodes from frames in GPU memory.
      {source(vaapiX11Encoder), input, filter + ",format=nv12,hwupload", std::move(vaapi)},
      {source(nvidiaX11Encoder), input, filter, nvidiaH264Options()},
      {source(softwareX11Encoder), input, filter, softwareH264Options()},
  };
  preferH264Encoder(plan, preferredEncoder);
  return plan;
}

}  // namespace quillmar::video
