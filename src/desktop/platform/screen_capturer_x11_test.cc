// The X11 capture, whole and by change, against a real X server (a private Xvfb).
#include <gtest/gtest.h>
// Xlib's macros (None, Bool, ...) must come after GoogleTest.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <thread>

#include "desktop/capture.h"
#include "desktop/frame_changes.h"
#include "desktop/platform/platform.h"
#include "desktop/platform/x11.h"

#include "support/x11_platform_test.h"

namespace kv::desktop {
namespace {

using namespace std::chrono_literals;
using x11test::OneColourScreen;
using x11test::X11Test;
using x11test::decode;
using x11test::expectColour;

TEST_F(X11Test, CaptureGivesAJpegOfTheScreenFittedIntoTheBox) {
  // Left half pure red, right half pure blue, a green band along the top.
  OneColourScreen screen(false);
  Display* d = screen.display();
  ASSERT_NE(d, nullptr);
  Window root = screen.root();
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetForeground(d, gc, 0xff0000);
  XFillRectangle(d, root, gc, 0, 0, 640, 800);
  XSetForeground(d, gc, 0x00ff00);
  XFillRectangle(d, root, gc, 0, 0, 1280, 80);
  XSync(d, False);
  auto p = ScreenCapturer::Create();
  struct Case { int bw, bh, w, h; } cases[] = {
      {1920, 1080, 1280, 800}, {1280, 800, 1280, 800}, {640, 480, 640, 400}, {320, 240, 320, 200},
      {1000, 1000, 1000, 625}, {1920, 240, 384, 240},
  };
  for (auto c : cases) {
    CaptureResult r = p->captureJPEG(c.bw, c.bh);
    ASSERT_TRUE(r.ok()) << r.error;
    int w = 0, h = 0;
    auto rgb = decode(r.jpeg, w, h);
    ASSERT_FALSE(rgb.empty());
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    expectColour(rgb, w, w / 4, h * 3 / 4, 255, 0, 0);
    expectColour(rgb, w, w * 3 / 4, h * 3 / 4, 0, 0, 255);
    expectColour(rgb, w, w / 2, h / 40, 0, 255, 0);
  }
  for (auto [bw, bh] : {std::pair{1921, 1080}, {1920, 1081}, {319, 240}, {320, 239}, {-1, 0}}) {
    CaptureResult r = p->captureJPEG(bw, bh);
    EXPECT_EQ(r.error, "unsupported capture size") << bw << "x" << bh;
    EXPECT_TRUE(r.jpeg.empty());
  }
  XFreeGC(d, gc);
}

TEST_F(X11Test, CaptureScalesALargeScreenDown) {
  // 2560x1600 into the largest box: width first (1920x1200), then height: 1728x1080.
  OneColourScreen screen(true, 0xff0000);
  Display* d = screen.display();
  ASSERT_NE(d, nullptr);
  Window root = screen.root();
  // A one-pixel checkerboard in the right quarter averages to grey.
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetForeground(d, gc, 0x000000);
  XFillRectangle(d, root, gc, 1920, 0, 640, 1600);
  XSetForeground(d, gc, 0xffffff);
  for (int y = 0; y < 1600; ++y)
    for (int x = 1920 + (y & 1); x < 2560; x += 2) XDrawPoint(d, root, gc, x, y);
  XSync(d, False);
  x11::Capturer capturer;
  CaptureResult r = capturer.capture(1920, 1080);
  ASSERT_TRUE(r.ok()) << r.error;
  int w, h;
  auto rgb = decode(r.jpeg, w, h);
  ASSERT_FALSE(rgb.empty());
  EXPECT_EQ(w, 1728);
  EXPECT_EQ(h, 1080);
  expectColour(rgb, w, 300, 500, 255, 0, 0);
  expectColour(rgb, w, 1600, 500, 128, 128, 128);
  XFreeGC(d, gc);
}

// The answer of captureChanges taken apart, each rectangle's JPEG decoded.
struct Changes {
  std::uint32_t sequence = 0;
  int width = 0, height = 0;
  struct Part {
    ChangeRect rect;
    int w = 0, h = 0;
    std::vector<std::uint8_t> rgb;
  };
  std::vector<Part> parts;
};

Changes readChanges(const std::vector<std::uint8_t>& b) {
  ChangesAnswer a;
  EXPECT_TRUE(readChangesAnswer(b, a)) << "the answer's layout";
  Changes c{a.sequence, a.width, a.height, {}};
  for (auto& [rect, jpeg] : a.parts) {
    Changes::Part p{rect, 0, 0, {}};
    p.rgb = decode(jpeg, p.w, p.h);
    c.parts.push_back(std::move(p));
  }
  return c;
}

TEST_F(X11Test, CaptureByChange) {
  for (bool scaled : {false, true}) {
    SCOPED_TRACE(scaled ? "a 2560x1600 screen scaled to 1728x1080" : "a 1280x800 screen as it is");
    const int fw = scaled ? 1728 : 1280, fh = scaled ? 1080 : 800;
    OneColourScreen screen(scaled);
    Display* d = screen.display();
    ASSERT_NE(d, nullptr);
    Window root = screen.root();
    x11::Capturer capturer;

    ChangesResult first = capturer.captureChanges(1920, 1080, 0);
    ASSERT_TRUE(first.ok()) << first.error;
    Changes whole = readChanges(first.body);
    EXPECT_EQ(std::pair(whole.width, whole.height), std::pair(fw, fh));
    ASSERT_EQ(whole.parts.size(), 1u);
    EXPECT_EQ(whole.parts[0].rect, (ChangeRect{0, 0, fw, fh}));
    EXPECT_EQ(std::pair(whole.parts[0].w, whole.parts[0].h), std::pair(fw, fh));
    expectColour(whole.parts[0].rgb, fw, fw / 2, fh / 2, 0, 0, 255);

    EXPECT_TRUE(capturer.captureChanges(1920, 1080, whole.sequence).unchanged()) << "nothing drawn";

    // A green rectangle, asked for at once: the drawing's damage must already count.
    GC gc = XCreateGC(d, root, 0, nullptr);
    XSetForeground(d, gc, 0x00ff00);
    int sx = scaled ? 1000 : 500, sy = scaled ? 600 : 300;  // screen pixels; 200x100 frame pixels
    XFillRectangle(d, root, gc, sx, sy, scaled ? 296 : 200, scaled ? 148 : 100);
    XSync(d, False);
    ChangesResult next = capturer.captureChanges(1920, 1080, whole.sequence);
    ASSERT_TRUE(next.ok()) << next.error;
    ASSERT_FALSE(next.unchanged());
    Changes changed = readChanges(next.body);
    EXPECT_EQ(changed.sequence, whole.sequence + 1);
    EXPECT_EQ(std::pair(changed.width, changed.height), std::pair(fw, fh));
    ASSERT_EQ(changed.parts.size(), 1u);
    const Changes::Part& p = changed.parts[0];
    int fx = scaled ? 675 : 500, fy = scaled ? 405 : 300;  // the rectangle in frame pixels
    EXPECT_LE(p.rect.x, fx);
    EXPECT_LE(p.rect.y, fy);
    EXPECT_GE(p.rect.x + p.rect.width, fx + 200);
    EXPECT_GE(p.rect.y + p.rect.height, fy + 100);
    EXPECT_LT(p.rect.width * p.rect.height, fw * fh / 10) << "only about the rectangle";
    EXPECT_EQ(std::pair(p.w, p.h), std::pair(p.rect.width, p.rect.height));
    expectColour(p.rgb, p.w, fx + 100 - p.rect.x, fy + 50 - p.rect.y, 0, 255, 0);
    if (p.rect.x < fx - 8) expectColour(p.rgb, p.w, fx - 8 - p.rect.x, fy + 50 - p.rect.y, 0, 0, 255);

    EXPECT_TRUE(capturer.captureChanges(1920, 1080, changed.sequence).unchanged());
    // A page that missed that answer, and a box of another size, get the whole frame.
    Changes missed = readChanges(capturer.captureChanges(1920, 1080, whole.sequence).body);
    ASSERT_EQ(missed.parts.size(), 1u);
    EXPECT_EQ(missed.parts[0].rect, (ChangeRect{0, 0, fw, fh}));
    Changes smaller = readChanges(capturer.captureChanges(640, 480, missed.sequence).body);
    ASSERT_EQ(smaller.parts.size(), 1u);
    EXPECT_EQ(smaller.parts[0].rect, (ChangeRect{0, 0, 640, 640 * fh / fw}));
    expectColour(smaller.parts[0].rgb, 640, (fx + 100) * 640 / fw, (fy + 50) * 640 / fw, 0, 255, 0);
    EXPECT_EQ(capturer.captureChanges(319, 480, smaller.sequence).error, "unsupported capture size");
    XFreeGC(d, gc);
  }
}

// An unchanged screen is answered once the server reports a drawing within the wait, or after it; the wait
// ends as soon as the answer is no longer wanted.
TEST_F(X11Test, AnUnchangedScreenWaitsForTheNextDrawing) {
  using std::chrono::milliseconds;
  OneColourScreen screen(false);
  Display* d = screen.display();
  ASSERT_NE(d, nullptr);
  Window root = screen.root();
  x11::Capturer capturer;
  ChangesResult first = capturer.captureChanges(1920, 1080, 0);
  ASSERT_TRUE(first.ok()) << first.error;
  Changes whole = readChanges(first.body);
  // The background's own damage report may still be on its way; it costs one grab that finds nothing.
  capturer.captureChanges(1920, 1080, whole.sequence);

  int asked = 0;
  EXPECT_TRUE(capturer.captureChanges(1920, 1080, whole.sequence, {milliseconds(500), [&] { return ++asked, false; }})
                  .unchanged());
  EXPECT_EQ(asked, 1) << "no longer wanted: the wait ends at its first question";

  // The wait's first question draws a red square from another connection: the answer brings it.
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetForeground(d, gc, 0xff0000);
  ChangeWait drawing{milliseconds(500), [&] {
                       if (asked++ == 1) {
                         XFillRectangle(d, root, gc, 96, 96, 64, 64);
                         XSync(d, False);
                       }
                       return true;
                     }};
  ChangesResult next = capturer.captureChanges(1920, 1080, whole.sequence, drawing);
  ASSERT_TRUE(next.ok()) << next.error;
  ASSERT_FALSE(next.unchanged()) << "the drawing made during the wait";
  Changes changed = readChanges(next.body);
  ASSERT_EQ(changed.parts.size(), 1u);
  const Changes::Part& p = changed.parts[0];
  expectColour(p.rgb, p.w, 128 - p.rect.x, 128 - p.rect.y, 255, 0, 0);

  EXPECT_TRUE(capturer.captureChanges(1920, 1080, changed.sequence, {milliseconds(100), {}}).unchanged())
      << "nothing drawn during the whole wait";
  XFreeGC(d, gc);
}

}  // namespace
}  // namespace kv::desktop
