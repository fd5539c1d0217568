// The Windows desktop's H.264: FFmpeg's gdigrab or ddagrab with the NVIDIA,
// Windows or software encoder, the one that worked last tried first.
#include "platform/windows/desktop.h"
#include "platform/windows/system.h"
#include "video/backends.h"
#include "video/encoder_path.h"

namespace quillmar::platform {

// Stored under videoSettingsMu_. ffmpeg reads it under the same lock, so the change takes effect
// at the next stream start.
void WindowsDesktop::setVideoEncoder(std::string configuredPath) {
  std::lock_guard lock(videoSettingsMu_);
  videoConfigured_ = std::move(configuredPath);
}

std::string WindowsDesktop::ffmpeg() {
  std::lock_guard lock(videoSettingsMu_);
  // Resolved again on each call from DataDirectory and the configured path. An empty result means
  // no encoder was found.
  return video::encoderPath(DataDirectory(), videoConfigured_);
}

bool WindowsDesktop::HardwareVideoAvailable() { return !ffmpeg().empty(); }

// VideoSource reads videoSource_, the same atomic that both stream methods hand to
// video::streamH264.
protocol::VideoSource WindowsDesktop::VideoSource() { return videoSource_.load(); }

base::Result<void> WindowsDesktop::StreamH264(const base::ContextPtr& ctx, const host::VideoPreset& preset,
                                              const host::PacketFn& packet) {
  // The full-desktop stream plans over a rectangle at the origin, sized from the current
  // Dimensions. The display variant below differs only in the rectangle and the flag passed to
  // planH264Backends.
  const auto size = Dimensions();
  const host::Rect screen{0, 0, size.width, size.height};
  auto plan = [&](const host::VideoPreset& p, std::string_view preferred) {
    return video::planH264Backends(screen, p, true, preferred);
  };
  return video::streamH264(ctx, ffmpeg(), plan, preset, videoSource_, packet);
}

base::Result<void> WindowsDesktop::StreamH264Display(const base::ContextPtr& ctx, const host::VideoPreset& preset,
                                                     const host::Rect& bounds, const host::PacketFn& packet) {
  auto plan = [&](const host::VideoPreset& p, std::string_view preferred) {
    return video::planH264Backends(bounds, p, false, preferred);
  };
  return video::streamH264(ctx, ffmpeg(), plan, preset, videoSource_, packet);
}

}  // namespace quillmar::platform
