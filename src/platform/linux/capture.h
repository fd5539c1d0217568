#pragma once
// Screen capture on one X connection: XShm (plain XGetImage without it),
// pointer from XFixes, conversion to YCbCr 4:2:0 and box-filter down-scaling
// with libyuv, TurboJPEG from those planes. Not thread-safe; the desktop
// serialises frames. Buffers live across frames.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "host/desktop.h"

namespace quillmar::platform {

class FrameGrabber {
 public:
  explicit FrameGrabber(std::string displayName);
  ~FrameGrabber();
  FrameGrabber(const FrameGrabber&) = delete;
  FrameGrabber& operator=(const FrameGrabber&) = delete;

  base::Result<host::Bytes> grab(const base::ContextPtr& ctx, const host::Preset& preset, const host::Rect& bounds);

  // What the screen shows, as a number that changes whenever a pixel or the
  // pointer may have changed; nullopt without the DAMAGE extension. One
  // round trip, no pixels read.
  std::optional<std::uint64_t> stamp();

  // For the benchmark: turn the shared-memory path off.
  void disableShm();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace quillmar::platform
