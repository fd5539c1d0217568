/*
 * Pure size, coordinate and ordering arithmetic for the desktop adapters, with no window-system
 * calls. outputSize and mapPointer work on integer pixel rectangles, and roundHalfAway turns
 * doubles into clamped 32-bit values. describeDisplays and describeDevice build the host records
 * from monitor data.
 */
#include "platform/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace quillmar::platform {

base::Result<Size> outputSize(int64_t w, int64_t h, int64_t target) {
  if (w <= 0 || h <= 0 || w > 32768 || h > 32768 || w * h > 80'000'000) {
    return base::fail("unsupported display size");
  }
  if (target <= 0) return Size{w, h};
  Size out{w, h};
  // Scales only down, keeping the aspect ratio by integer division, then caps the height at 1080:
  // 3840×2160 at target 1920 gives 1920×1080, and 2560×1600 at target 2560 keeps its width, then
  // becomes 1728×1080.
  if (target < w) out = Size{target, std::max<int64_t>(1, h * target / w)};
  if (out.height > 1080) {
    out.width = std::max<int64_t>(1, out.width * 1080 / out.height);
    out.height = 1080;
  }
  return out;
}

std::optional<Point> mapPointer(const host::Rect& b, double x, double y) {
  if (!(b.MinX < b.MaxX && b.MinY < b.MaxY)) return std::nullopt;
  if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return std::nullopt;
  // Multiplying by the extent minus one keeps 1.0 on the last pixel inside: bounds 100..1100 map x
  // = 0.5 to 100 + trunc(499.5) = 599 and x = 1 to 1099. NaN fails the comparisons above.
  return Point{b.MinX + static_cast<int64_t>(std::trunc(x * static_cast<double>(b.MaxX - b.MinX - 1))),
               b.MinY + static_cast<int64_t>(std::trunc(y * static_cast<double>(b.MaxY - b.MinY - 1)))};
}

int32_t roundHalfAway(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);  // std::round already rounds halves away from zero
  r = std::clamp(r, static_cast<double>(std::numeric_limits<int32_t>::min()),
                 static_cast<double>(std::numeric_limits<int32_t>::max()));
  return static_cast<int32_t>(r);
}

std::vector<host::Display> describeDisplays(std::vector<MonitorBounds> monitors) {
  std::stable_sort(monitors.begin(), monitors.end(), [](const MonitorBounds& a, const MonitorBounds& b) {
    if (a.primary != b.primary) return a.primary;
    if (a.bounds.MinX != b.bounds.MinX) return a.bounds.MinX < b.bounds.MinX;
    return a.bounds.MinY < b.bounds.MinY;
  });
  std::vector<host::Display> out;
  for (const auto& m : monitors) {
    // Empty rectangles are dropped after sorting, so the others keep their order; IDs are left
    // empty.
    if (m.bounds.empty()) continue;
    out.push_back(host::Display{.Width = m.bounds.width(), .Height = m.bounds.height(), .Primary = m.primary,
                                .ID = {}, .NativeHandle = m.handle});
  }
  return out;
}

base::Result<host::Device> describeDevice(std::string name, std::string platform, Size size,
                                          std::vector<host::Display> displays) {
  if (size.width <= 0 || size.height <= 0) return base::fail("desktop unavailable");
  host::Device dev;
  dev.Name = std::move(name);
  dev.Platform = std::move(platform);
  dev.Resolution = std::to_string(size.width) + " \u00d7 " + std::to_string(size.height);
  dev.Displays = std::move(displays);
  dev.DisplayRefresh = true;
  dev.PresentationStart = true;
  dev.KeyboardFunctionKeys = true;
  return dev;
}

}  // namespace quillmar::platform
