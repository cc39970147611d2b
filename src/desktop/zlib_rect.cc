#include "desktop/zlib_rect.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

namespace kv::desktop {

bool indexColours(const std::uint8_t* px, int width, int height, int stride, std::vector<std::uint8_t>& palette,
                  std::uint8_t* indices, std::size_t pitch) {
  // An open-addressed table four times the largest palette; runs of one colour (the rule in flat content)
  // skip it altogether.
  constexpr unsigned kSlots = 1024;
  std::uint32_t keys[kSlots];
  std::int16_t index[kSlots];
  std::fill(std::begin(index), std::end(index), std::int16_t(-1));
  palette.clear();
  std::uint32_t last = 0xffffffffu;  // no colour: the X byte is masked off below
  std::uint8_t lastIndex = 0;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* src = px + std::size_t(y) * stride;
    std::uint8_t* dst = indices + std::size_t(y) * pitch;
    for (int x = 0; x < width; ++x, src += 4) {
      std::uint32_t c;
      std::memcpy(&c, src, 4);
      c &= 0x00ffffffu;
      if (c != last) {
        unsigned h = (c * 2654435761u) >> 22;
        while (index[h] >= 0 && keys[h] != c) h = (h + 1) & (kSlots - 1);
        if (index[h] < 0) {
          if (palette.size() == 256 * 3) return false;
          keys[h] = c;
          index[h] = std::int16_t(palette.size() / 3);
          palette.insert(palette.end(), {src[2], src[1], src[0]});
        }
        last = c;
        lastIndex = std::uint8_t(index[h]);
      }
      dst[x] = lastIndex;
    }
  }
  return true;
}

void zlibRectContent(const std::uint8_t* px, int width, int height, int stride, std::vector<std::uint8_t>& content,
                     int& depth, int& colours) {
  std::vector<std::uint8_t> palette, indices(std::size_t(width) * height);
  content.clear();
  if (!indexColours(px, width, height, stride, palette, indices.data(), std::size_t(width))) {
    depth = kZlibRGB, colours = 0;
    content.resize(std::size_t(width) * height * 3);
    std::uint8_t* dst = content.data();
    for (int y = 0; y < height; ++y) {
      const std::uint8_t* src = px + std::size_t(y) * stride;
      for (int x = 0; x < width; ++x, src += 4, dst += 3) dst[0] = src[2], dst[1] = src[1], dst[2] = src[0];
    }
    return;
  }
  colours = int(palette.size() / 3);
  depth = colours <= 2 ? 1 : colours <= 4 ? 2 : colours <= 16 ? 4 : 8;
  // The palette sorted by value; rank[i] is the sorted place of the colour first met as i.
  std::array<std::uint32_t, 256> order;
  for (int i = 0; i < colours; ++i) {
    const std::uint8_t* c = &palette[std::size_t(i) * 3];
    order[std::size_t(i)] = std::uint32_t(c[0]) << 24 | std::uint32_t(c[1]) << 16 | std::uint32_t(c[2]) << 8 | std::uint32_t(i);
  }
  std::sort(order.begin(), order.begin() + colours);
  std::array<std::uint8_t, 256> rank{};
  const std::size_t rowBytes = (std::size_t(width) * depth + 7) / 8;
  content.resize(std::size_t(colours) * 3 + rowBytes * height);
  std::uint8_t* dst = content.data();
  for (int r = 0; r < colours; ++r) {
    const std::uint32_t v = order[std::size_t(r)];
    rank[v & 0xff] = std::uint8_t(r);
    *dst++ = std::uint8_t(v >> 24), *dst++ = std::uint8_t(v >> 16), *dst++ = std::uint8_t(v >> 8);
  }
  const int perByte = 8 / depth;
  for (int y = 0; y < height; ++y, dst += rowBytes) {
    const std::uint8_t* in = &indices[std::size_t(y) * width];
    if (depth == 8) {
      for (int x = 0; x < width; ++x) dst[x] = rank[in[x]];
      continue;
    }
    std::memset(dst, 0, rowBytes);
    for (int x = 0; x < width; ++x)
      dst[x / perByte] |= std::uint8_t(rank[in[x]] << (8 - depth * (x % perByte + 1)));
  }
}

bool zlibRect(RectEncoder& encoder, const std::uint8_t* px, int width, int height, int stride,
              std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> content;
  int depth = 0, colours = 0;
  zlibRectContent(px, width, height, stride, content, depth, colours);
  out.assign({std::uint8_t(depth), std::uint8_t(colours > 0 ? colours - 1 : 0)});
  return encoder.deflate(content, out);
}

}  // namespace kv::desktop
