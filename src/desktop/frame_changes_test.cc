#include "desktop/frame_changes.h"

#include <gtest/gtest.h>

namespace kv::desktop {
namespace {

// A frame of 32-bit pixels with a row stride wider than its width, as an X image may have.
struct Frame {
  int width, height, stride;
  std::vector<std::uint8_t> px;
  Frame(int w, int h) : width(w), height(h), stride(w * 4 + 64), px(std::size_t(stride) * h, 0x20) {}
  void paint(int x, int y, int w, int h, std::uint8_t v) {
    for (int r = y; r < y + h; ++r)
      for (int c = x; c < x + w; ++c) px[std::size_t(r) * stride + c * 4 + 1] = v;
  }
};

ChangeTracker::Update update(ChangeTracker& t, const Frame& f, std::uint32_t since) {
  return t.update(f.px.data(), f.width, f.height, f.stride, since);
}

TEST(ChangeTracker, WholeFirstThenOnlyWhatChanged) {
  ChangeTracker t;
  Frame f(200, 100);
  auto first = update(t, f, 0);
  EXPECT_TRUE(first.whole);
  EXPECT_EQ(first.rects, (std::vector<ChangeRect>{{0, 0, 200, 100}}));
  EXPECT_NE(first.sequence, 0u);

  auto still = update(t, f, first.sequence);
  EXPECT_TRUE(still.rects.empty()) << "nothing changed";
  EXPECT_EQ(still.sequence, first.sequence) << "the page stays at its frame";

  // One pixel in a tile, and a patch across the frame's ragged right and bottom edges.
  f.paint(40, 70, 1, 1, 0x99);
  f.paint(190, 90, 10, 10, 0x99);
  auto changed = update(t, f, first.sequence);
  EXPECT_FALSE(changed.whole);
  EXPECT_EQ(changed.rects, (std::vector<ChangeRect>{{32, 64, 32, 32}, {160, 64, 40, 36}}));
  EXPECT_EQ(changed.sequence, first.sequence + 1);

  EXPECT_TRUE(update(t, f, changed.sequence).rects.empty()) << "the changed frame is the one kept";
}

TEST(ChangeTracker, WholeFrameWhenThePageIsNotAtTheKeptFrame) {
  struct Case {
    const char* what;
    int width, height;
    int since;  // relative to the kept sequence
    bool forget;
  };
  const Case cases[] = {
      {"the page at an older frame (an answer it never got)", 200, 100, -1, false},
      {"a page that drew nothing", 200, 100, -1000, false},
      {"another size", 192, 100, 0, false},
      {"an answer that could not be made", 200, 100, 0, true},
  };
  for (const Case& c : cases) {
    ChangeTracker t;
    Frame f(200, 100);
    std::uint32_t kept = update(t, f, 0).sequence;
    if (c.forget) t.forget();
    Frame g(c.width, c.height);
    std::uint32_t since = c.since == -1000 ? 0 : kept + c.since;
    auto u = update(t, g, since);
    EXPECT_TRUE(u.whole) << c.what;
    EXPECT_EQ(u.rects, (std::vector<ChangeRect>{{0, 0, c.width, c.height}})) << c.what;
  }
}

TEST(MergeTiles, RunsBridgeSmallGapsAndStackWithTheSameSpan) {
  // 8 x 3 tiles of 10 pixels in a 75 x 30 frame.
  const std::vector<std::uint8_t> dirty = {
      1, 0, 0, 1, 0, 0, 0, 1,  // gap of 2 bridged, gap of 3 not
      1, 1, 1, 1, 0, 0, 0, 0,  // the same span as above: joined
      0, 0, 0, 0, 0, 0, 0, 1,
  };
  auto rects = mergeTiles(dirty, 8, 3, 10, 75, 30);
  EXPECT_EQ(rects, (std::vector<ChangeRect>{{0, 0, 40, 20}, {70, 0, 5, 10}, {70, 20, 5, 10}}));
}

TEST(MergeTiles, ManyScatteredChangesBecomeTheirBoundingBox) {
  std::vector<std::uint8_t> dirty(20 * 20, 0);
  for (int i = 0; i < 17; ++i) dirty[std::size_t(i) * 20 + (i % 2) * 10 + 2] = 1;  // 17 rectangles
  auto rects = mergeTiles(dirty, 20, 20, 32, 640, 640);
  EXPECT_EQ(rects, (std::vector<ChangeRect>{{64, 0, 352, 544}}));
  dirty[16 * 20 + 2] = 0;
  EXPECT_EQ(mergeTiles(dirty, 20, 20, 32, 640, 640).size(), ChangeTracker::kMostRects);
}

TEST(ChangesAnswer, LittleEndianHeaderRectanglesThenTheJpegs) {
  std::vector<ChangeRect> rects = {{0x102, 3, 4, 0x506}, {7, 8, 9, 10}};
  std::vector<std::vector<std::uint8_t>> jpegs = {{0xAA, 0xBB}, {0xCC}};
  auto out = changesAnswer(0x01020304, 1920, 1080, rects, jpegs);
  const std::vector<std::uint8_t> want = {
      0x04, 0x03, 0x02, 0x01, 0x80, 0x07, 0x38, 0x04, 2, 0,        // sequence, 1920, 1080, count
      0x02, 0x01, 3, 0, 4, 0, 0x06, 0x05, 2, 0, 0, 0,              // first rectangle, 2 bytes
      7, 0, 8, 0, 9, 0, 10, 0, 1, 0, 0, 0,                         // second, 1 byte
      0xAA, 0xBB, 0xCC};
  EXPECT_EQ(out, want);
  EXPECT_EQ(kChangesHeaderBytes + 2 * kChangesRectBytes + 3, want.size());

  ChangesAnswer back;
  ASSERT_TRUE(readChangesAnswer(out, back));
  EXPECT_EQ(back.sequence, 0x01020304u);
  EXPECT_EQ(std::pair(back.width, back.height), std::pair(1920, 1080));
  ASSERT_EQ(back.parts.size(), 2u);
  EXPECT_EQ(back.parts[0], std::pair(rects[0], jpegs[0]));
  EXPECT_EQ(back.parts[1], std::pair(rects[1], jpegs[1]));
  for (std::size_t cut : {std::size_t{0}, std::size_t{9}, std::size_t{20}, out.size() - 1}) {
    std::vector<std::uint8_t> shorter(out.begin(), out.begin() + long(cut));
    EXPECT_FALSE(readChangesAnswer(shorter, back)) << cut;
  }
  out.push_back(0);
  EXPECT_FALSE(readChangesAnswer(out, back)) << "a byte after the last JPEG";
}

}  // namespace
}  // namespace kv::desktop
