#pragma once
// The ways of running FFmpeg for H.264 on Windows (backends: a capture input,
// a filter chain and an encoder), their sizing and planning, and the command
// line of one run. Pure, so the Linux build tests them too.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/records.h"

namespace quillmar::video {

using protocol::Rect;
using protocol::VideoPreset;
using protocol::VideoSource;

// One way of running FFmpeg.
struct h264Backend {
  VideoSource source;                // how this backend is reported
  std::vector<std::string> input;    // selects and configures the capture
  std::string filter;                // the "-vf" chain; empty for none
  std::vector<std::string> options;  // selects and configures the encoder
};

// Display names, which also identify the backend that worked last time.
inline constexpr std::string_view nvidiaDXGIEncoder = "NVIDIA hardware H.264";
inline constexpr std::string_view windowsDXGIEncoder = "Windows hardware H.264";
inline constexpr std::string_view nvidiaGDIEncoder = "NVIDIA hardware H.264 (GDI capture)";
inline constexpr std::string_view windowsGDIEncoder = "Windows hardware H.264 (GDI capture)";
inline constexpr std::string_view softwareGDIEncoder = "Software H.264 (GDI capture)";

// Encoder arguments, used unchanged by every capture.
std::vector<std::string> nvidiaH264Options();
std::vector<std::string> windowsH264Options();
std::vector<std::string> softwareH264Options();

// The picture FFmpeg is asked for: the sized output, and the same rounded
// down to even numbers as H.264 in 4:2:0 needs.
struct H264OutputSize {
  std::int64_t width = 0, height = 0;
  std::int64_t evenWidth = 0, evenHeight = 0;
};

// Why a rectangle cannot be sized; each capture words these itself.
enum class H264SizeProblem { bounds, size, tooSmall };

// Scales down to the target width (never up; none when it is 0 or less) and
// then to at most 1080 lines, keeping the aspect ratio.
std::expected<H264OutputSize, H264SizeProblem> sizeH264Output(const Rect& bounds, std::int64_t targetWidth);

// "scale=W:H:flags=lanczos" for the even output size.
std::string h264ScaleStep(const H264OutputSize& size);

// The sized GDI capture of a virtual-screen rectangle.
struct GDICapture {
  std::vector<std::string> input;
  H264OutputSize size;
};
base::Result<GDICapture> configureH264GDICapture(const Rect& bounds, const VideoPreset& preset);

// The Windows plan for a rectangle: the GDI backends, behind the DXGI ones
// when the rectangle is the whole primary screen (dxgiAllowed), with the
// preferred encoder moved to the front.
base::Result<std::vector<h264Backend>> planH264Backends(const Rect& bounds, const VideoPreset& preset, bool dxgiAllowed,
                                                        std::string_view preferredEncoder);

// Swaps the backend with this encoder name with the first one; the others
// keep their places. Nothing happens when none has the name.
void preferH264Encoder(std::vector<h264Backend>& plan, std::string_view encoder);

// FFmpeg's arguments (after the executable) for one run sending RTP to
// 127.0.0.1:port.
std::vector<std::string> h264Arguments(const h264Backend& backend, std::int64_t fps, std::int64_t kbps,
                                       std::uint16_t port);

}  // namespace quillmar::video
