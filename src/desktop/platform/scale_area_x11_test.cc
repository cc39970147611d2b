// The area-averaging downscale.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "desktop/platform/x11.h"

#include "support/x11_platform_test.h"

namespace kv::desktop {
namespace {


TEST(ScaleArea, AveragesTheSourcePixelsEachOutputCovers) {
  // 4x2 -> 2x1: each output pixel is the mean of a 2x2 block, every byte treated alike.
  std::uint8_t src[4 * 2 * 4] = {
      0, 0, 0, 0,   100, 100, 100, 100, 10, 20, 30, 40, 10, 20, 30, 40,
      200, 200, 200, 200, 100, 100, 100, 100, 10, 20, 30, 40, 50, 60, 70, 80,
  };
  std::uint8_t dst[2 * 4];
  x11::scaleArea(src, 4, 2, 16, dst, 2, 1, 8);
  std::uint8_t want[] = {100, 100, 100, 100, 20, 30, 40, 50};
  EXPECT_EQ(std::vector(dst, dst + 8), std::vector(want, want + 8));
  // A uniform image stays exactly uniform at any ratio.
  std::vector<std::uint8_t> flat(97 * 61 * 4);
  for (std::size_t i = 0; i < flat.size(); ++i) flat[i] = std::uint8_t(37 + (i % 4) * 50);
  std::vector<std::uint8_t> out(31 * 20 * 4);
  x11::scaleArea(flat.data(), 97, 61, 97 * 4, out.data(), 31, 20, 31 * 4);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 37 + (i % 4) * 50) << i;
}

}  // namespace
}  // namespace kv::desktop
