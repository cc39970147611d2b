// The deflate stream of the screen stream's encoding 5 on Linux: rectangles after one another through one
// zlib stream, each inflated on its own by one inflater kept across them, as the viewer does.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "desktop/platform/screen_source.h"
#include "desktop/zlib_rect.h"
#include "support/zlib_rect_reader.h"

namespace kv::desktop {
namespace {

// The viewer's side: one inflate stream; each rectangle's bytes must give exactly its content at once.
struct Inflater {
  z_stream z{};
  Inflater() { EXPECT_EQ(inflateInit(&z), Z_OK); }
  ~Inflater() { inflateEnd(&z); }
  bool take(std::span<const std::uint8_t> in, std::size_t size, std::vector<std::uint8_t>& out) {
    out.assign(size + 1, 0);  // one more than expected: a rectangle must not inflate to more
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    const int rc = inflate(&z, Z_SYNC_FLUSH);
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || z.avail_in != 0) return false;
    out.resize(out.size() - z.avail_out);
    return out.size() == size;
  }
};

// B, G, R, X pixels drawn by `colour(x, y)`.
struct Picture {
  int width, height;
  std::vector<std::uint8_t> px;
  template <class F>
  Picture(int w, int h, F colour) : width(w), height(h), px(std::size_t(w) * h * 4) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::uint32_t c = colour(x, y);
        std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
        p[0] = std::uint8_t(c), p[1] = std::uint8_t(c >> 8), p[2] = std::uint8_t(c >> 16), p[3] = 0x55;
      }
  }
  std::vector<std::uint8_t> rgb() const {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < px.size(); i += 4) out.insert(out.end(), {px[i + 2], px[i + 1], px[i]});
    return out;
  }
};

// Text-like: ink on a page in glyph cells of 6 × 13, each cell one of 40 glyphs (bits of its number).
std::uint32_t text(int x, int y) {
  const unsigned glyph = (unsigned(x / 6) * 2654435761u + unsigned(y / 13) * 40503u) % 40 + 1;
  const int cx = x % 6, cy = y % 13;
  const bool ink = cy > 1 && cy < 11 && cx < 5 && ((glyph >> ((cx + cy) % 6)) & 1);
  return ink ? 0x101010 : 0xffffff;
}

TEST(ZlibStream, RectanglesInflateOneByOneFromOneStreamAndRestart) {
  auto encoder = RectEncoder::Create();
  ASSERT_TRUE(encoder->deflates());
  struct Case {
    const char* name;
    Picture picture;
    int depth;
  };
  std::vector<Case> cases;
  cases.push_back({"one colour", Picture(40, 30, [](int, int) { return 0x3366ccu; }), 1});
  cases.push_back({"text", Picture(301, 39, text), 1});
  cases.push_back({"the same text again", Picture(301, 39, text), 1});
  cases.push_back({"anti-aliased: 200 shades",
                   Picture(64, 64, [](int x, int y) { return std::uint32_t((x * 3 + y) % 200) * 0x010101u; }), 8});
  cases.push_back({"more than 256 colours", Picture(50, 50, [](int x, int y) { return std::uint32_t(x * 977 + y * 131) * 2654435761u >> 8; }), kZlibRGB});
  // Larger than the stream's small pieces: the level changes within the stream, there and back.
  cases.push_back({"a large noisy area", Picture(400, 300, [](int x, int y) { return std::uint32_t(x * 31 + y * 7919) * 2654435761u >> 8; }), kZlibRGB});
  cases.push_back({"one colour after the large area", Picture(40, 30, [](int, int) { return 0x3366ccu; }), 1});

  Inflater viewer;
  std::vector<std::size_t> sizes;
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Picture& p = c.picture;
    std::vector<std::uint8_t> data, content, rgb;
    ASSERT_TRUE(zlibRect(*encoder, p.px.data(), p.width, p.height, p.width * 4, data));
    ASSERT_GE(data.size(), 6u);
    EXPECT_EQ(data[0], c.depth);
    if (first) {
      EXPECT_EQ(data[2], 0x78) << "the stream's first piece carries the zlib header";
    }
    first = false;
    const std::size_t trailer = data.size() - 4;
    EXPECT_EQ(std::vector<std::uint8_t>(data.begin() + long(trailer), data.end()), (std::vector<std::uint8_t>{0, 0, 0xff, 0xff}))
        << "ends with a sync flush";
    const int colours = c.depth == kZlibRGB ? 0 : data[1] + 1;
    const std::size_t size = testing::zlibRectContentSize(c.depth, colours, p.width, p.height);
    ASSERT_TRUE(viewer.take(std::span(data).subspan(2), size, content));
    ASSERT_TRUE(testing::readZlibRect(c.depth, colours, content, p.width, p.height, rgb));
    EXPECT_EQ(rgb, p.rgb());
    sizes.push_back(data.size());
  }
  EXPECT_LT(sizes[2] * 4, sizes[1]) << "text seen before costs a fraction";

  // Restarted (a whole update): a new inflater reads on; the old one cannot.
  encoder->restartDeflate();
  const Picture& again = cases[1].picture;
  std::vector<std::uint8_t> data, content, rgb;
  ASSERT_TRUE(zlibRect(*encoder, again.px.data(), again.width, again.height, again.width * 4, data));
  EXPECT_EQ(data[2], 0x78);
  EXPECT_GT(data.size(), sizes[2] * 4) << "nothing is remembered across a restart";
  const std::size_t size = testing::zlibRectContentSize(1, 2, again.width, again.height);
  Inflater fresh;
  ASSERT_TRUE(fresh.take(std::span(data).subspan(2), size, content));
  ASSERT_TRUE(testing::readZlibRect(1, 2, content, again.width, again.height, rgb));
  EXPECT_EQ(rgb, again.rgb());
  EXPECT_FALSE(viewer.take(std::span(data).subspan(2), size, content));
}

}  // namespace
}  // namespace kv::desktop
