// The screen stream's X11 source against a real X server (a private Xvfb).
#include <gtest/gtest.h>
// Xlib's macros (None, Bool, ...) must come after GoogleTest.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <thread>

#include "desktop/platform/platform.h"
#include "desktop/platform/screen_source.h"
#include "desktop/platform/x11.h"

#include "support/x11_platform_test.h"

namespace kv::desktop {
namespace {

using namespace std::chrono_literals;
using x11test::OneColourScreen;
using x11test::X11Test;
using x11test::expectColour;
using x11test::pointer;

// The screen stream's source: the server's damage as rectangles, the grab of only those areas into its copy
// of the screen (fitted when the box is smaller), the cursor's image and the pointer.
TEST_F(X11Test, ScreenSourceDamageGrabCursorAndPointer) {
  for (bool scaled : {false, true}) {
    SCOPED_TRACE(scaled ? "a 2560x1600 screen fitted to 1280x800" : "a 1280x800 screen as it is");
    const int sw = scaled ? 2560 : 1280, sh = scaled ? 1600 : 800, fw = 1280, fh = 800;
    OneColourScreen screen(scaled);
    Display* d = screen.display();
    ASSERT_NE(d, nullptr);
    Window root = screen.root();
    auto source = ScreenSource::Create();
    int w = 0, h = 0;
    ASSERT_TRUE(source->available(w, h));
    EXPECT_EQ(std::pair(w, h), std::pair(sw, sh));
    auto pixel = [&](const ScreenFrame& f, int x, int y) {
      const std::uint8_t* p = f.pixels + std::size_t(y) * f.stride + std::size_t(x) * 4;
      return std::vector<int>{p[2], p[1], p[0]};
    };
    std::vector<ChangeRect> damage;
    EXPECT_TRUE(source->takeDamage(damage));
    ScreenFrame f;
    ASSERT_TRUE(source->grab({}, fw, fh, f)) << "the first grab reads the whole screen";
    EXPECT_EQ(std::pair(f.width, f.height), std::pair(fw, fh));
    EXPECT_EQ(pixel(f, fw / 2, fh / 2), (std::vector<int>{0, 0, 255}));

    // A green rectangle: reported as damage about it, and grabbed from there.
    GC gc = XCreateGC(d, root, 0, nullptr);
    XSetForeground(d, gc, 0x00ff00);
    const int x = sw / 4, y = sh / 4, rw = sw / 8, rh = sh / 8;
    XFillRectangle(d, root, gc, x, y, unsigned(rw), unsigned(rh));
    XSync(d, False);
    damage.clear();
    for (int i = 0; i < 50 && damage.empty(); ++i) {
      source->wait(std::chrono::milliseconds(100));
      ASSERT_TRUE(source->takeDamage(damage));
    }
    ASSERT_FALSE(damage.empty());
    ChangeRect box = damage[0];
    std::int64_t area = 0;
    for (const ChangeRect& r : damage) {
      area += std::int64_t{r.width} * r.height;
      const int x1 = std::max(box.x + box.width, r.x + r.width), y1 = std::max(box.y + box.height, r.y + r.height);
      box.x = std::min(box.x, r.x), box.y = std::min(box.y, r.y), box.width = x1 - box.x, box.height = y1 - box.y;
    }
    EXPECT_EQ(box, (ChangeRect{x, y, rw, rh}));
    EXPECT_EQ(area, std::int64_t{rw} * rh);
    // A red one the source is not asked to read stays out of its copy.
    XSetForeground(d, gc, 0xff0000);
    XFillRectangle(d, root, gc, sw * 5 / 8, sh * 5 / 8, unsigned(rw), unsigned(rh));
    XSync(d, False);
    ASSERT_TRUE(source->grab(damage, fw, fh, f));
    const int cx = (x + rw / 2) * fw / sw, cy = (y + rh / 2) * fh / sh;
    EXPECT_EQ(pixel(f, cx, cy), (std::vector<int>{0, 255, 0}));
    EXPECT_EQ(pixel(f, (sw * 5 / 8 + rw / 2) * fw / sw, (sh * 5 / 8 + rh / 2) * fh / sh), (std::vector<int>{0, 0, 255}))
        << "not read";
    EXPECT_EQ(pixel(f, fw / 8, fh / 8), (std::vector<int>{0, 0, 255}));

    // The cursor: an image at first, and again after a change; the pointer where it was warped to.
    CursorImage first, next;
    ASSERT_TRUE(source->cursorChanged(first));
    EXPECT_GT(first.width, 0);
    EXPECT_EQ(first.rgba.size(), std::size_t(first.width) * first.height * 4);
    EXPECT_FALSE(source->cursorChanged(next)) << "unchanged";
    Cursor hand = XCreateFontCursor(d, 60);  // hand2
    XDefineCursor(d, root, hand);
    XSync(d, False);
    bool changed = false;
    for (int i = 0; i < 50 && !changed; ++i) {
      source->wait(std::chrono::milliseconds(100));
      changed = source->cursorChanged(next);
    }
    ASSERT_TRUE(changed);
    EXPECT_NE(next, first);
    XWarpPointer(d, None, root, 0, 0, 0, 0, sw / 3, sh / 5);
    XSync(d, False);
    int px = -1, py = -1;
    for (int i = 0; i < 50 && !(px == sw / 3 && py == sh / 5); ++i) {
      source->wait(std::chrono::milliseconds(100));
      ASSERT_TRUE(source->pointer(px, py));
    }
    EXPECT_EQ(std::pair(px, py), std::pair(sw / 3, sh / 5)) << "a warp is read too";
    XUndefineCursor(d, root);
    XFreeCursor(d, hand);
    XFreeGC(d, gc);
  }
}

// Sources come and go on several threads at once (one per screen channel): each opens its own connection
// with the XInput, XFixes and Damage extensions and closes it again, which those libraries' process-wide
// records must survive.
TEST_F(X11Test, ScreenSourcesOpenAndCloseOnManyThreadsAtOnce) {
  std::atomic<int> grabbed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto source = ScreenSource::Create();
        int w = 0, h = 0;
        ScreenFrame f;
        std::vector<ChangeRect> damage;
        CursorImage c;
        if (source->available(w, h) && source->takeDamage(damage) && source->grab({}, 640, 400, f)) ++grabbed;
        source->cursorChanged(c);
        source->wait(std::chrono::milliseconds(0));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(grabbed.load(), 6 * 25);
}

}  // namespace
}  // namespace kv::desktop
