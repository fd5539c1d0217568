/*
 * Builds FFmpeg argument lists for H.264 capture on Windows. sizeH264Output turns a capture
 * rectangle into an output size, and configureH264GDICapture pairs that size with gdigrab input
 * arguments. planH264Backends orders the DXGI and GDI backends around that size and moves the
 * preferred one to the front. h264Arguments turns one backend, a frame rate, a bit rate and a port
 * into a full command line. All of it is string building.
 */
#include "video/backends.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace quillmar::video {

namespace {

constexpr std::int64_t maxHeight = 1080;

bool fitsInt32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

std::string num(std::int64_t v) { return std::to_string(v); }

std::vector<std::string> dxgiInput(std::int64_t fps) {
  return {"-f", "lavfi", "-i", "ddagrab=output_idx=0:framerate=" + num(fps) + ":draw_mouse=1:dup_frames=0"};
}

std::string gdiFilter(const H264OutputSize& size) {
  // With every mpdecimate threshold at 0, only frames identical to the one before are dropped, so
  // a still screen yields few frames.
  return h264ScaleStep(size) + ",format=yuv420p,mpdecimate=hi=0:lo=0:frac=0";
}

std::string dxgiFilter(const H264OutputSize& size) {
  // ddagrab frames sit in GPU memory. They are downloaded as BGRA before the software scale, then
  // converted to NV12 for the encoder.
  return "hwdownload,format=bgra," + h264ScaleStep(size) + ",format=nv12";
}

VideoSource source(std::string_view encoder, std::string_view capture, std::int64_t width, std::int64_t height) {
  return VideoSource{std::string(encoder), std::string(capture), width, height};
}

}  // namespace

std::vector<std::string> nvidiaH264Options() {
  return {"-c:v",       "h264_nvenc", "-preset",  "p4",  "-tune",         "ull", "-rc",          "vbr", "-cq",    "18",
          "-profile:v", "baseline",   "-level:v", "4.2", "-rc-lookahead", "0",   "-zerolatency", "1",   "-delay", "0"};
}

std::vector<std::string> windowsH264Options() {
  // 256 and 42 are Media Foundation's numbers for constrained baseline, level 4.2.
  return {"-c:v",      "h264_mf",          "-hw_encoding",  "1",     "-profile:v", "256", "-level:v", "42",
          "-scenario", "display_remoting", "-rate_control", "ld_vbr"};
}

std::vector<std::string> softwareH264Options() {
  return {"-c:v",        "libx264",    "-preset",  "veryfast", "-tune",
          "zerolatency", "-profile:v", "baseline", "-level:v", "4.2"};
}

std::expected<H264OutputSize, H264SizeProblem> sizeH264Output(const Rect& bounds, std::int64_t targetWidth) {
  // Every coordinate must fit in int32, and the rectangle must have positive width and height.
  if (!fitsInt32(bounds.MinX) || !fitsInt32(bounds.MinY) || !fitsInt32(bounds.MaxX) || !fitsInt32(bounds.MaxY) ||
      bounds.MinX >= bounds.MaxX || bounds.MinY >= bounds.MaxY) {
    return std::unexpected(H264SizeProblem::bounds);
  }
  // Two 32-bit coordinates can lie further apart than a 32-bit size allows.
  const std::int64_t w = bounds.width(), h = bounds.height();
  if (w > std::numeric_limits<std::int32_t>::max() || h > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(H264SizeProblem::size);
  }
  H264OutputSize out{w, h, 0, 0};
  if (targetWidth > 0) {
    if (targetWidth < w) {
      out.width = targetWidth;
      // Height follows the width's ratio, rounded down but never below 1. For example, 3840x2160
      // at target 1280 gives 2160*1280/3840 = 720.
      out.height = std::max<std::int64_t>(1, h * targetWidth / w);
    }
    // Second cap: 1000x4000 with target 1920 keeps width 1000, since there is no upscaling. It
    // then becomes 1000*1080/4000 = 270 wide by 1080 high.
    if (out.height > maxHeight) {
      out.width = std::max<std::int64_t>(1, out.width * maxHeight / out.height);
      out.height = maxHeight;
    }
  }
  // An odd size loses one pixel, so 1279 becomes 1278. A 1-pixel side becomes 0 and fails as
  // tooSmall.
  out.evenWidth = out.width - out.width % 2;
  out.evenHeight = out.height - out.height % 2;
  if (out.evenWidth < 2 || out.evenHeight < 2) return std::unexpected(H264SizeProblem::tooSmall);
  return out;
}

std::string h264ScaleStep(const H264OutputSize& size) {
  return "scale=" + num(size.evenWidth) + ":" + num(size.evenHeight) + ":flags=lanczos";
}

base::Result<GDICapture> configureH264GDICapture(const Rect& bounds, const VideoPreset& preset) {
  auto size = sizeH264Output(bounds, preset.Width);
  if (!size) {
    switch (size.error()) {
      case H264SizeProblem::bounds: return base::fail("invalid Windows capture bounds");
      case H264SizeProblem::size: return base::fail("invalid Windows capture size");
      case H264SizeProblem::tooSmall: return base::fail("Windows capture is too small for H.264");
    }
  }
  GDICapture capture;
  // gdigrab grabs the rectangle at its full size. Any scaling happens later in the filter chain.
  capture.input = {"-f",          "gdigrab",
                   "-framerate",  num(preset.FPS),
                   "-draw_mouse", "1",
                   "-offset_x",   num(bounds.MinX),
                   "-offset_y",   num(bounds.MinY),
                   "-video_size", num(bounds.width()) + "x" + num(bounds.height()),
                   "-i",          "desktop"};
  capture.size = *size;
  return capture;
}

base::Result<std::vector<h264Backend>> planH264Backends(const Rect& bounds, const VideoPreset& preset, bool dxgiAllowed,
                                                        std::string_view preferredEncoder) {
  auto capture = configureH264GDICapture(bounds, preset);
  if (!capture) return base::fail(capture.error());
  const H264OutputSize& size = capture->size;
  const std::int64_t W = size.evenWidth, H = size.evenHeight;

  std::vector<h264Backend> plan;
  if (dxgiAllowed) {
    // Desktop duplication already delivers the screen at its own size; only
    // a picture that has to change size needs the download and scale.
    const bool asIs = size.width == bounds.width() && size.height == bounds.height();
    plan.push_back({asIs ? source(nvidiaDXGIEncoder, "dxgi", bounds.width(), bounds.height())
                         : source(nvidiaDXGIEncoder, "dxgi", W, H),
                    dxgiInput(preset.FPS), asIs ? std::string() : dxgiFilter(size), nvidiaH264Options()});
    // The Media Foundation DXGI backend always gets the download, scale and NV12 chain.
    plan.push_back(
        {source(windowsDXGIEncoder, "dxgi", W, H), dxgiInput(preset.FPS), dxgiFilter(size), windowsH264Options()});
  }
  plan.push_back({source(nvidiaGDIEncoder, "gdi", W, H), capture->input, gdiFilter(size), nvidiaH264Options()});
  plan.push_back(
      {source(windowsGDIEncoder, "gdi", W, H), capture->input, gdiFilter(size) + ",format=nv12", windowsH264Options()});
  plan.push_back({source(softwareGDIEncoder, "gdi", W, H), capture->input, gdiFilter(size), softwareH264Options()});
  // Order before the swap: NVIDIA DXGI and Windows DXGI (only when allowed), then NVIDIA GDI,
  // Windows GDI and software GDI.
  preferH264Encoder(plan, preferredEncoder);
  return plan;
}

void preferH264Encoder(std::vector<h264Backend>& plan, std::string_view encoder) {
  auto it = std::find_if(plan.begin(), plan.end(), [&](const h264Backend& b) { return b.source.Encoder == encoder; });
  // This is a swap, not a rotation. The former first backend takes the preferred one's old place.
  if (it != plan.end()) std::iter_swap(plan.begin(), it);
}

std::vector<std::string> h264Arguments(const h264Backend& backend, std::int64_t fps, std::int64_t kbps,
                                       std::uint16_t port) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin"};
  args.insert(args.end(), backend.input.begin(), backend.input.end());
  args.push_back("-an");
  if (!backend.filter.empty()) {
    args.push_back("-vf");
    args.push_back(backend.filter);
  }
  args.insert(args.end(), backend.options.begin(), backend.options.end());
  const std::string rate = num(kbps) + "k";
  // A quarter second of the bit rate keeps the encoder's buffer, and so the delay, short.
  args.insert(args.end(), {"-b:v", rate, "-maxrate", rate, "-bufsize", num(kbps / 4) + "k"});
  // Passthrough keeps decimated frames dropped rather than duplicated, and the 1:90000 time base
  // matches the RTP clock. -g fps gives a keyframe about once a second at the nominal rate, and
  // -bf 0 turns off B-frames.
  args.insert(args.end(), {"-fps_mode", "passthrough", "-enc_time_base:v", "1:90000", "-g", num(fps), "-bf", "0",
                           "-flush_packets", "1"});
  // skip_rtcp stops FFmpeg from sending RTCP, and pkt_size caps each RTP packet at 1200 bytes.
  args.insert(args.end(), {"-rtpflags", "skip_rtcp", "-payload_type", "96", "-f", "rtp",
                           "rtp://127.0.0.1:" + num(port) + "?pkt_size=1200"});
  return args;
}

}  // namespace quillmar::video
