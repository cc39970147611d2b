// The JPEG encoder the X11 capture keeps from frame to frame.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/platform/x11.h"

#include "support/x11_platform_test.h"

namespace kv::desktop {
namespace {

using x11test::decode;
using x11test::expectColour;

// One encoder kept across frames, as the capturer keeps it: sizes going up and down, plain and scaled, and
// a frame of noise (the least compressible there is) at the largest size, each a whole JPEG of its own.
TEST(JpegEncoder, KeptAcrossFramesOfEverySizeEachComesOutWhole) {
  struct Frame {
    int sw, sh, dw, dh;  // source and output size; scaled when they differ
    std::uint8_t r, g, b;
    bool noise;
  } frames[] = {
      {320, 240, 320, 240, 200, 30, 30, false},    {1920, 1080, 1920, 1080, 30, 200, 30, false},
      {2560, 1600, 1728, 1080, 30, 30, 200, false}, {640, 480, 640, 480, 250, 250, 20, false},
      {1920, 1080, 1920, 1080, 0, 0, 0, true},      {2560, 1600, 1728, 1080, 0, 0, 0, true},
      {800, 600, 400, 300, 20, 250, 250, false},
  };
  x11::JpegEncoder encoder;
  std::uint32_t seed = 12345;
  for (const Frame& f : frames) {
    SCOPED_TRACE(std::to_string(f.sw) + "x" + std::to_string(f.sh) + (f.noise ? " noise" : ""));
    std::vector<std::uint8_t> bgrx(std::size_t(f.sw) * f.sh * 4);
    for (std::size_t i = 0; i < bgrx.size(); i += 4) {
      if (f.noise) {
        for (int c = 0; c < 3; ++c) bgrx[i + c] = std::uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
      } else {
        bgrx[i] = f.b, bgrx[i + 1] = f.g, bgrx[i + 2] = f.r;
      }
    }
    std::vector<std::uint8_t> jpeg;
    std::string error;
    bool ok = f.dw == f.sw ? encoder.encode(bgrx.data(), f.sw, f.sh, f.sw * 4, true, 80, jpeg, error)
                           : encoder.encodeScaled(bgrx.data(), f.sw, f.sh, f.sw * 4, f.dw, f.dh, true, 80, jpeg, error);
    ASSERT_TRUE(ok) << error;
    int w = 0, h = 0;
    auto rgb = decode(jpeg, w, h);
    ASSERT_FALSE(rgb.empty()) << "not a whole JPEG";
    EXPECT_EQ(w, f.dw);
    EXPECT_EQ(h, f.dh);
    if (!f.noise) expectColour(rgb, w, w / 2, h / 2, f.r, f.g, f.b);
  }
}

}  // namespace
}  // namespace kv::desktop
