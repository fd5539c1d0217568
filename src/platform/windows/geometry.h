#pragma once
// The Windows adapter's own arithmetic, apart from Win32 so that it is
// testable alone: pointer placement. The rest is shared (platform/geometry.h).

#include <cstdint>
#include <optional>
#include <vector>

#include "host/desktop.h"
#include "platform/geometry.h"

namespace quillmar::platform {

// Where and how big the pointer is drawn into a scaled capture. cursor is the
// pointer's screen position, hot its hot spot, cursorSize the system cursor
// size; source is the captured rectangle and output the image size.
struct PointerPlacement {
  Point at;
  Size size;
  bool operator==(const PointerPlacement&) const = default;
};
PointerPlacement placePointer(Point cursor, Point hot, Size cursorSize, const host::Rect& source, Size output);

}  // namespace quillmar::platform
