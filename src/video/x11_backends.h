#pragma once
// The Linux counterpart of the Windows backends: FFmpeg's x11grab capture of
// the whole X screen or one monitor's rectangle, with VA-API, NVENC and
// libx264 in that order. Pure, like the Windows plan.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "video/backends.h"

namespace quillmar::video {

inline constexpr std::string_view vaapiX11Encoder = "VA-API hardware H.264";
inline constexpr std::string_view nvidiaX11Encoder = "NVIDIA hardware H.264";
inline constexpr std::string_view softwareX11Encoder = "Software H.264";

// The render node VA-API encodes on.
inline constexpr std::string_view vaapiDevice = "/dev/dri/renderD128";

// The X display FFmpeg should capture, as $DISPLAY names it; empty when unset.
std::string x11DisplayName();

// The plan for a rectangle of the X screen on `display` (":0", "host:1.0"),
// sized like the Windows captures, with the preferred encoder moved to the
// front.
base::Result<std::vector<h264Backend>> planX11H264Backends(std::string_view display, const Rect& bounds,
                                                           const VideoPreset& preset,
                                                           std::string_view preferredEncoder);

}  // namespace quillmar::video
