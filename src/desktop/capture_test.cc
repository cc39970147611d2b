#include "desktop/capture.h"

#include <gtest/gtest.h>

namespace kv::desktop {
namespace {

TEST(Capture, FitsTheScreenInsideTheBox) {
  struct Case {
    int boxW, boxH, sw, sh, w, h;
  };
  const Case cases[] = {
      {1920, 1080, 2560, 1600, 1728, 1080},  // width first (1920 x 1200), then the height
      {1920, 1080, 1366, 768, 1366, 768},    // never enlarged
      {1280, 720, 1920, 1080, 1280, 720},
      {320, 240, 3840, 2160, 320, 180},
      {1920, 1080, 1080, 1920, 607, 1080},   // portrait: odd width stays odd
      {1920, 1080, 1920, 1080, 1920, 1080},
      {320, 240, 1, 16384, 0, 240},          // too thin to show
  };
  for (const auto& c : cases) {
    auto f = fitCapture(c.boxW, c.boxH, c.sw, c.sh);
    EXPECT_EQ(f.width, c.w) << c.boxW << "x" << c.boxH << " on " << c.sw << "x" << c.sh;
    EXPECT_EQ(f.height, c.h) << c.boxW << "x" << c.boxH << " on " << c.sw << "x" << c.sh;
    EXPECT_EQ(f.ok(), c.w >= 1 && c.h >= 1);
  }
}

TEST(Capture, BoxAndScreenBounds) {
  EXPECT_TRUE(captureBoxValid(1920, 1080));
  EXPECT_TRUE(captureBoxValid(320, 240));
  EXPECT_FALSE(captureBoxValid(1921, 1080));
  EXPECT_FALSE(captureBoxValid(1920, 1081));
  EXPECT_FALSE(captureBoxValid(319, 240));
  EXPECT_FALSE(captureBoxValid(320, 239));
  EXPECT_TRUE(screenSizeValid(16384, 1));
  EXPECT_FALSE(screenSizeValid(16385, 100));
  EXPECT_FALSE(screenSizeValid(0, 100));
  EXPECT_FALSE(screenSizeValid(100, -1));
}

}  // namespace
}  // namespace kv::desktop
