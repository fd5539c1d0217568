#pragma once
// Pure arithmetic both desktop adapters share: output sizes, pointer
// mapping, rounding, monitor ordering and the device record built from them.
// Kept apart from the window system so it is testable alone.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/desktop.h"

namespace quillmar::platform {

struct Size {
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const Size&) const = default;
};

// Output size of a capture of a source rectangle for a preset's target width;
// fails with "unsupported display size".
base::Result<Size> outputSize(int64_t sourceWidth, int64_t sourceHeight, int64_t targetWidth);

// Normalised position (each 0 to 1) to the pixel inside bounds; nullopt when
// the bounds are empty or a coordinate is outside 0..1 or NaN.
struct Point {
  int64_t x = 0;
  int64_t y = 0;
  bool operator==(const Point&) const = default;
};
std::optional<Point> mapPointer(const host::Rect& bounds, double x, double y);

// Rounds halves away from zero into a signed 32-bit value.
int32_t roundHalfAway(double v);

struct MonitorBounds {
  host::Rect bounds;
  bool primary = false;
  uintptr_t handle = 0;
};

// Stable order: primary first, then by left edge, then by top edge. Monitors
// with an empty rectangle are left out.
std::vector<host::Display> describeDisplays(std::vector<MonitorBounds> monitors);

// The device record of a desktop of the given size, with the capabilities
// both adapters have; fails with "desktop unavailable" for an empty size.
base::Result<host::Device> describeDevice(std::string name, std::string platform, Size size,
                                          std::vector<host::Display> displays);

}  // namespace quillmar::platform
