#include "platform/windows/geometry.h"

#include <algorithm>

namespace quillmar::platform {

PointerPlacement placePointer(Point cursor, Point hot, Size cursorSize, const host::Rect& source, Size output) {
  const int64_t w = source.width(), h = source.height();
  // C++ integer division cuts towards zero, also for pointers left of or
  // above the rectangle.
  return PointerPlacement{
      .at = {(cursor.x - source.MinX - hot.x) * output.width / w, (cursor.y - source.MinY - hot.y) * output.height / h},
      .size = {std::max<int64_t>(1, cursorSize.width * output.width / w),
               std::max<int64_t>(1, cursorSize.height * output.height / h)},
  };
}

}  // namespace quillmar::platform
