#include "desktop/zlib_rect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "support/zlib_rect_reader.h"

namespace kv::desktop {
namespace {

// An area of B, G, R, X pixels, `colours` distinct ones laid out by `pick`, in rows wider than the area
// and with a changing X byte (which is no part of the colour).
struct Area {
  int width, height, stride;
  std::vector<std::uint8_t> px;
  Area(int w, int h, int colours, unsigned (*pick)(int x, int y, int colours))
      : width(w), height(h), stride(w * 4 + 12), px(std::size_t(stride) * h, 0xee) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const unsigned c = pick(x, y, colours);
        // Colours spread over the three channels, so no two of them share a value.
        const unsigned v = (c * 2654435761u) >> 8;
        std::uint8_t* p = &px[std::size_t(y) * stride + std::size_t(x) * 4];
        p[0] = std::uint8_t(v), p[1] = std::uint8_t(v >> 8), p[2] = std::uint8_t(v >> 16), p[3] = std::uint8_t(x * 31 + y);
      }
  }
  std::vector<std::uint8_t> rgb() const {
    std::vector<std::uint8_t> out;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const std::uint8_t* p = &px[std::size_t(y) * stride + std::size_t(x) * 4];
        out.insert(out.end(), {p[2], p[1], p[0]});
      }
    return out;
  }
};

unsigned everyPixel(int x, int y, int colours) { return unsigned(y * 977 + x) % unsigned(colours); }
// Glyph-like strokes on a page: long runs of the background.
unsigned strokes(int x, int y, int colours) { return (x * 7 + y * 3) % 11 < 2 ? 1 + unsigned(x + y) % unsigned(colours - 1) : 0; }
unsigned one(int, int, int) { return 5; }

TEST(ZlibRect, ContentByColoursReadsBackToTheArea) {
  struct Case {
    const char* name;
    int width, height, colours;
    unsigned (*pick)(int, int, int);
    int depth;
  };
  const Case cases[] = {
      {"one colour", 10, 7, 1, one, 1},
      {"two-colour text, rows not a whole number of bytes", 13, 9, 2, strokes, 1},
      {"three colours", 17, 5, 3, everyPixel, 2},
      {"four colours", 16, 4, 4, everyPixel, 2},
      {"five colours", 9, 6, 5, everyPixel, 4},
      {"sixteen colours", 33, 8, 16, everyPixel, 4},
      {"seventeen colours", 40, 8, 17, strokes, 8},
      {"256 colours", 64, 16, 256, everyPixel, 8},
      {"257 colours: R, G, B", 64, 16, 257, everyPixel, kZlibRGB},
      {"a photo's many colours", 32, 32, 4096, everyPixel, kZlibRGB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Area a(c.width, c.height, c.colours, c.pick);
    std::vector<std::uint8_t> content;
    int depth = 0, colours = -1;
    zlibRectContent(a.px.data(), a.width, a.height, a.stride, content, depth, colours);
    EXPECT_EQ(depth, c.depth);
    EXPECT_EQ(colours, c.depth == kZlibRGB ? 0 : c.colours);
    EXPECT_EQ(content.size(), testing::zlibRectContentSize(depth, colours, a.width, a.height));
    std::vector<std::uint8_t> rgb;
    ASSERT_TRUE(testing::readZlibRect(depth, colours, content, a.width, a.height, rgb));
    EXPECT_EQ(rgb, a.rgb());
  }
}

TEST(ZlibRect, TheSameColoursGetTheSameIndicesWhateverComesFirst) {
  // The same two-colour glyphs, their top-left pixel once the page's colour and once the ink's: met first
  // in the other order, the colours must still get the same indices, so the rest comes out the same.
  Area inked(24, 12, 2, strokes), plain(24, 12, 2, strokes);
  ASSERT_EQ(strokes(0, 0, 2), 1u);
  ASSERT_EQ(strokes(1, 0, 2), 0u);
  std::memcpy(&plain.px[0], &plain.px[4], 4);
  std::vector<std::uint8_t> a, b;
  int depth = 0, colours = 0;
  zlibRectContent(plain.px.data(), 24, 12, plain.stride, a, depth, colours);
  zlibRectContent(inked.px.data(), 24, 12, inked.stride, b, depth, colours);
  ASSERT_EQ(depth, 1);
  ASSERT_EQ(a.size(), b.size());
  const std::size_t rows = 2 * 3;  // the palette; then three bytes a row
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + rows, b.begin())) << "the palette";
  EXPECT_NE(a[rows], b[rows]) << "the first row differs in its first pixel";
  EXPECT_TRUE(std::equal(a.begin() + rows + 1, a.end(), b.begin() + rows + 1));
}

// A deflate that hands the bytes on as they are: the rectangle's data is its two leading bytes and the content.
struct PlainDeflate : RectEncoder {
  bool png(const std::uint8_t*, int, int, int, std::vector<std::uint8_t>&) override { return false; }
  bool pngRGBA(const std::uint8_t*, int, int, std::vector<std::uint8_t>&) override { return false; }
  bool webpLossless(const std::uint8_t*, int, int, int, std::vector<std::uint8_t>&) override { return false; }
  bool jpeg(const std::uint8_t*, int, int, int, int, std::vector<std::uint8_t>&) override { return false; }
  bool works = true;
  bool deflate(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) override {
    out.insert(out.end(), in.begin(), in.end());
    return works;
  }
  bool deflates() const override { return works; }
};

TEST(ZlibRect, DataIsDepthColoursThenTheStreamsBytes) {
  PlainDeflate deflate;
  Area a(20, 3, 7, everyPixel);
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(zlibRect(deflate, a.px.data(), 20, 3, a.stride, out));
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0], 4) << "depth";
  EXPECT_EQ(out[1], 6) << "colours - 1";
  std::vector<std::uint8_t> rgb;
  ASSERT_TRUE(testing::readZlibRect(out[0], out[1] + 1, std::span(out).subspan(2), 20, 3, rgb));
  EXPECT_EQ(rgb, a.rgb());
  Area many(20, 20, 400, everyPixel);
  ASSERT_TRUE(zlibRect(deflate, many.px.data(), 20, 20, many.stride, out));
  EXPECT_EQ(out[0], kZlibRGB);
  EXPECT_EQ(out[1], 0);
  deflate.works = false;
  EXPECT_FALSE(zlibRect(deflate, a.px.data(), 20, 3, a.stride, out));
}

TEST(ZlibRect, IndexColoursStopsAtThe257th) {
  Area a(300, 1, 300, everyPixel);
  std::vector<std::uint8_t> palette, indices(300);
  EXPECT_FALSE(indexColours(a.px.data(), 300, 1, a.stride, palette, indices.data(), 300));
  EXPECT_TRUE(indexColours(a.px.data(), 256, 1, a.stride, palette, indices.data(), 300));
  EXPECT_EQ(palette.size(), 256u * 3);
  for (int x = 0; x < 256; ++x) EXPECT_EQ(indices[std::size_t(x)], x) << "first met, first numbered";
}

}  // namespace
}  // namespace kv::desktop
