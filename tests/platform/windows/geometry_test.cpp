// The adapter's pure rules: output sizes, pointer placement and mapping,
// rounding and monitor order.
#include "platform/windows/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillmar::platform {
namespace {

struct SizeCase {
  int64_t w, h, target;
  int64_t outW, outH;  // 0 x 0: refused
};

TEST(OutputSize, FollowsTheScalingRules) {
  const SizeCase cases[] = {
      {3840, 2160, 1920, 1920, 1080},
      {2560, 1600, 1920, 1728, 1080},
      {1920, 1200, 1920, 1728, 1080},
      {1280, 1024, 1920, 1280, 1024},  // never enlarged
      {1080, 1920, 1920, 607, 1080},   // portrait: the height limit decides
      {1920, 1080, 1920, 1920, 1080},
      {2560, 1440, 1920, 1920, 1080},
      {2000, 1, 1920, 1920, 1},        // 1 * 1920 / 2000 is 0, raised to 1
      {3840, 2160, 0, 3840, 2160},     // target 0: source size even above 1080 rows
      {3840, 2160, -5, 3840, 2160},
      {10000, 8000, 1920, 1350, 1080},
      {10000, 8000, 0, 10000, 8000},
      {32768, 100, 0, 32768, 100},
      {1, 30000, 1920, 1, 1080},       // width raised to 1 when the height limit shrinks it
      {40000, 1, 1920, 0, 0},
      {10000, 9000, 1920, 0, 0},       // 90,000,000 pixels
      {32769, 10, 0, 0, 0},
      {10, 32769, 0, 0, 0},
      {0, 100, 1920, 0, 0},
      {100, 0, 1920, 0, 0},
      {-100, 100, 1920, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " target " << c.target);
    auto out = outputSize(c.w, c.h, c.target);
    if (c.outW == 0) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().text(), "unsupported display size");
    } else {
      ASSERT_TRUE(out) << out.error().text();
      EXPECT_EQ(*out, (Size{c.outW, c.outH}));
    }
  }
}

TEST(PointerPlacement, ScalesPositionAndSizeWithTheCapture) {
  struct Case {
    Point cursor, hot;
    host::Rect source;
    Size output;
    PointerPlacement want;
  };
  const Case cases[] = {
      // Unscaled: the hot spot lands on the pointer's position.
      {{500, 300}, {0, 0}, {0, 0, 1920, 1080}, {1920, 1080}, {{500, 300}, {32, 32}}},
      {{500, 300}, {10, 4}, {0, 0, 1920, 1080}, {1920, 1080}, {{490, 296}, {32, 32}}},
      // Half size: position and size halve.
      {{1000, 600}, {0, 0}, {0, 0, 3840, 2160}, {1920, 1080}, {{500, 300}, {16, 16}}},
      // A rectangle left of the origin.
      {{-1900, 10}, {0, 0}, {-1920, 0, 0, 1080}, {1920, 1080}, {{20, 10}, {32, 32}}},
      // Left of the rectangle: signed division cuts towards zero (-3 / 2 is -1).
      {{-3, 0}, {0, 0}, {0, 0, 3840, 2160}, {1920, 1080}, {{-1, 0}, {16, 16}}},
      // A tiny output keeps a pointer at least 1 x 1.
      {{0, 0}, {0, 0}, {0, 0, 3840, 2160}, {20, 11}, {{0, 0}, {1, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "cursor " << c.cursor.x << "," << c.cursor.y);
    EXPECT_EQ(placePointer(c.cursor, c.hot, {32, 32}, c.source, c.output), c.want);
  }
}

TEST(MapPointer, MapsTheUnitSquareOntoTheLastPixelInclusive) {
  const host::Rect primary{0, 0, 1920, 1080};
  EXPECT_EQ(mapPointer(primary, 1, 1), (Point{1919, 1079}));
  EXPECT_EQ(mapPointer(primary, 0, 0), (Point{0, 0}));
  EXPECT_EQ(mapPointer(primary, 0.5, 0.5), (Point{959, 539}));
  EXPECT_EQ(mapPointer(host::Rect{-1920, 0, 0, 1080}, 0, 0), (Point{-1920, 0}));
  EXPECT_EQ(mapPointer(host::Rect{-1920, 0, 0, 1080}, 1, 1), (Point{-1, 1079}));
  EXPECT_EQ(mapPointer(host::Rect{5, 5, 6, 6}, 1, 1), (Point{5, 5}));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    host::Rect bounds;
    double x, y;
  } refused[] = {
      {primary, -0.01, 0.5}, {primary, 0.5, 1.01}, {primary, nan, 0.5}, {primary, 0.5, nan},
      {{0, 0, 0, 1080}, 0.5, 0.5}, {{0, 0, 1920, 0}, 0.5, 0.5}, {{10, 0, 5, 1080}, 0.5, 0.5},
  };
  for (const auto& r : refused) EXPECT_FALSE(mapPointer(r.bounds, r.x, r.y)) << r.x << "," << r.y;
}

TEST(RoundHalfAway, RoundsHalvesAwayFromZero) {
  EXPECT_EQ(roundHalfAway(2.5), 3);
  EXPECT_EQ(roundHalfAway(-2.5), -3);
  EXPECT_EQ(roundHalfAway(0.4), 0);
  EXPECT_EQ(roundHalfAway(-0.4), 0);
  EXPECT_EQ(roundHalfAway(1.49), 1);
  EXPECT_EQ(roundHalfAway(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(roundHalfAway(1e12), std::numeric_limits<int32_t>::max());
}

MonitorBounds monitor(int64_t x, int64_t y, int64_t w, int64_t h, bool primary, uintptr_t handle) {
  return MonitorBounds{.bounds = {x, y, x + w, y + h}, .primary = primary, .handle = handle};
}

std::vector<uintptr_t> handles(const std::vector<host::Display>& displays) {
  std::vector<uintptr_t> out;
  for (const auto& d : displays) out.push_back(d.NativeHandle);
  return out;
}

TEST(DescribeDisplays, PutsThePrimaryFirstThenLeftToRightThenTopToBottom) {
  // A secondary left of the primary.
  EXPECT_EQ(handles(describeDisplays({monitor(-1920, 0, 1920, 1080, false, 1), monitor(0, 0, 2560, 1440, true, 2)})),
            (std::vector<uintptr_t>{2, 1}));
  // Primary in the middle of three: primary, then left, then right.
  EXPECT_EQ(handles(describeDisplays({monitor(1920, 0, 1920, 1080, false, 3), monitor(0, 0, 1920, 1080, true, 2),
                                      monitor(-1920, 0, 1920, 1080, false, 1)})),
            (std::vector<uintptr_t>{2, 1, 3}));
  // Same left edge: the upper one first; equal keys keep Windows' order.
  EXPECT_EQ(handles(describeDisplays({monitor(1920, 1080, 1920, 1080, false, 4), monitor(1920, 0, 1920, 1080, false, 5),
                                      monitor(0, 0, 1920, 1080, true, 6), monitor(1920, 0, 800, 600, false, 7)})),
            (std::vector<uintptr_t>{6, 5, 7, 4}));
}

TEST(DescribeDisplays, FillsTheRecordsAndSkipsEmptyRectangles) {
  auto displays = describeDisplays({monitor(0, 0, 2560, 1440, true, 0x10), monitor(2560, 0, 0, 1080, false, 0x20),
                                    monitor(-1080, -400, 1080, 1920, false, 0x30)});
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[0], (host::Display{.Width = 2560, .Height = 1440, .Primary = true, .ID = {}, .NativeHandle = 0x10}));
  EXPECT_EQ(displays[1], (host::Display{.Width = 1080, .Height = 1920, .Primary = false, .ID = {}, .NativeHandle = 0x30}));
  EXPECT_TRUE(describeDisplays({}).empty());
}

}  // namespace
}  // namespace quillmar::platform
