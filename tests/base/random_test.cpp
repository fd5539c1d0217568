#include "base/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace quillmar::base {
namespace {

TEST(Random, FillsTheWholeBuffer) {
  EXPECT_TRUE(randomBytes(0).empty());
  EXPECT_EQ(randomBytes(32).size(), 32u);
  EXPECT_NE(randomBytes(32), randomBytes(32));

  // Larger than one getrandom call may return; a short read must be continued.
  std::vector<std::uint8_t> big(4 << 20);
  secureRandom(big);
  std::array<std::size_t, 256> counts{};
  for (auto b : big) ++counts[b];
  // Every byte value shows up, including in the last stretch of the buffer.
  EXPECT_EQ(std::count(counts.begin(), counts.end(), 0u), 0);
  EXPECT_FALSE(std::all_of(big.end() - 64, big.end(), [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace quillmar::base
