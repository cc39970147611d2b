#include "desktop/scroll_detect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace kv::desktop {
namespace {

// A picture of "text": each row its own pattern of a few colours, from its line number (so a row moved
// elsewhere is found again, and two different lines differ).
struct Picture {
  int width, height;
  std::vector<std::uint8_t> px;
  Picture(int w, int h) : width(w), height(h), px(std::size_t(w) * h * 4, 0xff) {}
  std::uint8_t* at(int x, int y) { return &px[(std::size_t(y) * width + x) * 4]; }
  void line(int y, int x0, int x1, int n) {
    for (int x = x0; x < x1; ++x) {
      unsigned v = unsigned(n) * 0x9E3779B1u ^ unsigned(x / 3) * 0x85EBCA77u;
      v ^= v >> 15, v *= 0x2C1B3C6Du, v ^= v >> 12;
      std::uint8_t* p = at(x, y);
      const std::uint8_t c = (v & 3) == 0 ? 0 : 255;
      p[0] = p[1] = p[2] = c, p[3] = 0;
    }
  }
  void lines(int y0, int y1, int x0, int x1, int first) {
    for (int y = y0; y < y1; ++y) line(y, x0, x1, first + y - y0);
  }
};

int covered(const std::vector<CopyRect>& copies) {
  int n = 0;
  for (const CopyRect& c : copies) n += c.rect.width * c.rect.height;
  return n;
}

TEST(ScrollDetect, FindsScrollsAndNeverAWrongPixel) {
  struct Case {
    std::string name;
    std::function<void(Picture& before, Picture& now)> draw;
    std::vector<ChangeRect> areas;
    int least, most;  // pixels the copies cover (more: the changed rows next to a run, encoded over it)
    std::vector<int> hints = {};
  };
  constexpr int W = 512, H = 300;
  auto scroll = [](int dy) {
    return [dy](Picture& b, Picture& n) {
      b.lines(0, H, 0, W, 1000);
      // Rows move up by dy (dy < 0: down); the rows that come in are new lines.
      n.lines(0, H, 0, W, 1000 + dy);
    };
  };
  const std::vector<ChangeRect> whole{{0, 0, W, H}};
  const std::vector<Case> cases = {
      {"up by 1", scroll(1), whole, W * (H - 1), W * (H - 1)},
      {"up by 3", scroll(3), whole, W * (H - 3), W * (H - 3)},
      {"up by a line of 13", scroll(13), whole, W * (H - 13), W * (H - 13)},
      {"up by 120", scroll(120), whole, W * (H - 120), W * (H - 120)},
      {"down by 1", scroll(-1), whole, W * (H - 1), W * (H - 1)},
      {"down by 13", scroll(-13), whole, W * (H - 13), W * (H - 13)},
      {"up by 13 with a changed line in the middle",
       [](Picture& b, Picture& n) {
         b.lines(0, H, 0, W, 1000);
         n.lines(0, H, 0, W, 1013);
         n.lines(150, 163, 0, W, 7);  // a line edited as it scrolled: encoded over the copy
       },
       whole, W * (H - 13), W * (H - 13)},
      {"two scrolled parts far apart with changed rows between: two copies",
       [](Picture& b, Picture& n) {
         b.lines(0, H, 0, W, 1000);
         n.lines(0, H, 0, W, 1013);
         n.lines(100, 200, 0, W, 7000);
       },
       whole, W * (H - 13 - 100), W * (H - 13)},
      {"a band scrolling inside a still screen",
       [](Picture& b, Picture& n) {
         b.lines(0, H, 0, W, 1000);
         for (int y = 100; y < 178; ++y) std::memset(b.at(400, y), 0xff, (W - 400) * 4);  // the band's margin
         n = b;
         // Rows 100..178 of the left 400 columns move up by 13; a new line at the band's foot.
         for (int y = 100; y < 165; ++y) n.line(y, 0, 400, 1000 + y + 13);
         n.lines(165, 178, 0, 400, 5000);
       },
       whole, 400 * 65, W * 78},
      {"a clock beside the scrolled text: one copy, the clock encoded over it",
       [](Picture& b, Picture& n) {
         b.lines(0, H, 0, W, 1000);
         n.lines(0, H, 0, W, 1003);
         n.lines(10, 40, 460, 500, 9000);  // changes in the right strip's rows 10..40
       },
       whole, W * (H - 3), W * (H - 3)},
      {"only inside the damaged area",
       scroll(13), {{0, 64, W, 128}}, W * (128 - 13), W * (128 - 13)},
      {"alike but not a shift: each row one pixel off",
       [](Picture& b, Picture& n) {
         b.lines(0, H, 0, W, 1000);
         n.lines(0, H, 0, W, 1013);
         for (int y = 0; y < H; ++y) n.at((y * 37) % W, y)[1] ^= 0x40;
       },
       whole, 0, 0},
      {"new text, nothing moved", [](Picture& b, Picture& n) { b.lines(0, H, 0, W, 1000), n.lines(0, H, 0, W, 50000); },
       whole, 0, 0},
      {"a blank screen turned grey: every row alike",
       [](Picture&, Picture& n) { std::memset(n.px.data(), 0x80, n.px.size()); }, whole, 0, 0},
      {"too small an area is not looked at", scroll(3), {{0, 0, 48, H}}, 0, 0},
      {"overlapping areas (a fitted picture's) do not copy over each other", scroll(5),
       {{0, 0, W, 161}, {0, 159, W, 141}}, W * (161 - 5), W * (H - 5)},
      {"a platform's hint that holds", scroll(13), whole, W * (H - 13), W * (H - 13), {13}},
      {"a platform's hint that does not hold changes nothing", scroll(13), whole, W * (H - 13), W * (H - 13), {40}},
      {"a hint alone is checked too", [](Picture& b, Picture& n) { b.lines(0, H, 0, W, 1000), n.lines(0, H, 0, W, 50000); },
       whole, 0, 0, {13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture before(W, H), now(W, H);
    c.draw(before, now);
    const auto copies = findScrolls(before.px.data(), W * 4, now.px.data(), W * 4, W, H, c.areas, c.hints);
    EXPECT_GE(covered(copies), c.least);
    EXPECT_LE(covered(copies), c.most);
    // Drawn as the page draws them (in order, each from the picture before any), every pixel a copy brings
    // is the new picture's, and applyCopies does the same in place.
    Picture page = before;
    for (const CopyRect& k : copies)
      for (int y = 0; y < k.rect.height; ++y)
        std::memcpy(page.at(k.rect.x, k.rect.y + y), before.at(k.srcX, k.srcY + y), std::size_t(k.rect.width) * 4);
    Picture inPlace = before;
    applyCopies(inPlace.px.data(), W * 4, copies);
    EXPECT_TRUE(inPlace.px == page.px) << "in place as the page draws them";
    for (const CopyRect& k : copies) {
      EXPECT_GE(k.srcY, 0);
      EXPECT_LE(k.srcY + k.rect.height, H);
      // Each row a copy brings is the new picture's, or one that changed anyway (encoded over the copy).
      for (int y = k.rect.y; y < k.rect.y + k.rect.height; ++y) {
        const std::size_t bytes = std::size_t(k.rect.width) * 4;
        ASSERT_TRUE(std::memcmp(page.at(k.rect.x, y), now.at(k.rect.x, y), bytes) == 0 ||
                    std::memcmp(before.at(k.rect.x, y), now.at(k.rect.x, y), bytes) != 0)
            << "row " << y << " of the copy at " << k.rect.x << "," << k.rect.y;
      }
      bool inArea = false;
      for (const ChangeRect& a : c.areas)
        inArea |= k.rect.x >= a.x && k.rect.x + k.rect.width <= a.x + a.width && k.rect.y >= a.y &&
                  k.rect.y + k.rect.height <= a.y + a.height && k.srcY >= a.y && k.srcY + k.rect.height <= a.y + a.height;
      EXPECT_TRUE(inArea);
    }
  }
}

TEST(ScrollDetect, CopiesReadThePictureBeforeAnyOfThem) {
  // Two copies in the same columns with one shift, the second's source overlapping the first's destination
  // (a scroll down in two runs): applied in the wrong order, the second would read what the first wrote.
  Picture before(64, 64);
  before.lines(0, 64, 0, 64, 1);
  const std::vector<CopyRect> copies = {{{0, 10, 64, 10}, 0, 5}, {{0, 22, 64, 10}, 0, 17}};
  for (bool reversed : {false, true}) {
    Picture page = before;
    std::vector<CopyRect> order = copies;
    if (reversed) std::swap(order[0], order[1]);
    applyCopies(page.px.data(), 64 * 4, order);
    for (const CopyRect& k : copies)
      for (int y = 0; y < k.rect.height; ++y)
        EXPECT_EQ(std::memcmp(page.at(0, k.rect.y + y), before.at(0, k.srcY + y), 64 * 4), 0) << reversed << " row " << y;
  }
}

}  // namespace
}  // namespace kv::desktop
