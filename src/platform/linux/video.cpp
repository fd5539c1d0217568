// The X11 desktop's H.264: FFmpeg's x11grab of a rectangle of the X screen.
#include "platform/linux/desktop.h"
#include "video/encoder_path.h"
#include "video/x11_backends.h"

namespace quillmar::platform {

// Stores both settings under videoSettingsMu_, the same mutex ffmpeg() reads them under, so the
// setter and readers may run on different threads.
void LinuxDesktop::setVideoEncoder(std::string dataDirectory, std::string configuredPath) {
  std::lock_guard lock(videoSettingsMu_);
  videoData_ = std::move(dataDirectory);
  videoConfigured_ = std::move(configuredPath);
}

// Resolves the encoder path again on each call from the stored settings. HardwareVideoAvailable
// treats an empty result as no encoder.
std::string LinuxDesktop::ffmpeg() {
  std::lock_guard lock(videoSettingsMu_);
  return video::encoderPath(videoData_, videoConfigured_);
}

bool LinuxDesktop::HardwareVideoAvailable() { return !ffmpeg().empty(); }

protocol::VideoSource LinuxDesktop::VideoSource() { return videoSource_.load(); }

base::Result<void> LinuxDesktop::StreamH264(const base::ContextPtr& ctx, const host::VideoPreset& preset,
                                            const host::PacketFn& packet) {
  // Streams the primary screen's bounds; when they cannot be read, nothing is started.
  auto b = primaryBounds();
  if (!b) return base::fail("screen access unavailable");
  return streamRect(ctx, preset, *b, packet);
}

base::Result<void> LinuxDesktop::StreamH264Display(const base::ContextPtr& ctx, const host::VideoPreset& preset,
                                                   const host::Rect& bounds, const host::PacketFn& packet) {
  return streamRect(ctx, preset, bounds, packet);
}

base::Result<void> LinuxDesktop::streamRect(const base::ContextPtr& ctx, const host::VideoPreset& preset,
                                            const host::Rect& bounds, const host::PacketFn& packet) {
  // The connection's own display name wins; otherwise the default X11 display name is used.
  const std::string display = displayName_.empty() ? video::x11DisplayName() : displayName_;
  // Lets streamH264 ask for a backend plan for any preset and preferred backend, always for this
  // display and rectangle.
  auto plan = [&](const host::VideoPreset& p, std::string_view preferred) {
    return video::planX11H264Backends(display, bounds, p, preferred);
  };
  return video::streamH264(ctx, ffmpeg(), plan, preset, videoSource_, packet);
}

}  // namespace quillmar::platform
