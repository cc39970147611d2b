#pragma once
// Encoding 5's inflated bytes read back by their documented layout (src/desktop/zlib_rect.h), written
// apart from the encoder so that the tests catch a layout either side gets wrong.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kv::desktop::testing {

// The bytes a rectangle of width × height with that depth and colour count inflates to.
inline std::size_t zlibRectContentSize(int depth, int colours, int width, int height) {
  if (depth == 24) return std::size_t(width) * height * 3;
  return std::size_t(colours) * 3 + (std::size_t(width) * depth + 7) / 8 * height;
}

// The pixels as R, G, B triplets; false when the bytes do not hold the layout (a depth that cannot hold
// the palette's indices, an index past the palette, a palette out of order, set padding bits).
inline bool readZlibRect(int depth, int colours, std::span<const std::uint8_t> content, int width, int height,
                         std::vector<std::uint8_t>& rgb) {
  if (content.size() != zlibRectContentSize(depth, colours, width, height)) return false;
  rgb.assign(std::size_t(width) * height * 3, 0);
  if (depth == 24) {
    if (colours != 0) return false;
    rgb.assign(content.begin(), content.end());
    return true;
  }
  if (colours < 1 || colours > 256 || (depth != 1 && depth != 2 && depth != 4 && depth != 8)) return false;
  const int least = colours <= 2 ? 1 : colours <= 4 ? 2 : colours <= 16 ? 4 : 8;
  if (depth != least) return false;
  const std::uint8_t* palette = content.data();
  for (int i = 1; i < colours; ++i) {
    auto value = [&](int k) {
      return std::uint32_t(palette[k * 3]) << 16 | std::uint32_t(palette[k * 3 + 1]) << 8 | palette[k * 3 + 2];
    };
    if (value(i - 1) >= value(i)) return false;
  }
  const std::size_t rowBytes = (std::size_t(width) * depth + 7) / 8;
  const std::uint8_t* rows = palette + std::size_t(colours) * 3;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = rows + std::size_t(y) * rowBytes;
    for (int x = 0; x < width; ++x) {
      const std::size_t bit = std::size_t(x) * depth;
      const int index = (row[bit / 8] >> (8 - depth - int(bit % 8))) & ((1 << depth) - 1);
      if (index >= colours) return false;
      for (int c = 0; c < 3; ++c) rgb[(std::size_t(y) * width + x) * 3 + c] = palette[index * 3 + c];
    }
    const std::size_t used = std::size_t(width) * depth % 8;
    if (used && (row[rowBytes - 1] & ((1u << (8 - used)) - 1))) return false;
  }
  return true;
}

}  // namespace kv::desktop::testing
