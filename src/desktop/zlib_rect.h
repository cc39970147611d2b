#pragma once
// The screen stream's encoding 5: a lossless rectangle written into the screen channel's one continuing
// deflate stream, as VNC's Tight and ZRLE do, so that glyphs, lines and colours seen before cost almost
// nothing, and without a picture container of its own (a PNG spends some 60 bytes and its palette on
// signature, header, chunks and checksums for every rectangle).
//
// A rectangle's data: u8 depth, u8 colours − 1, then the bytes deflate() gave for it (the first rectangle
// after a start of the stream begins with the zlib header; each ends with a sync flush, so the viewer
// inflates it whole without waiting for the next). What those bytes inflate to:
//   depth 1, 2, 4 or 8 (at most 256 colours): the palette, colours × (R, G, B), sorted by the colour's
//     value R << 16 | G << 8 | B; then `height` rows of ceil(width × depth / 8) bytes, each pixel's index
//     in `depth` bits, the leftmost pixel in the most significant bits (as PNG packs them), the row's last
//     byte padded with zero bits;
//   depth 24 (more colours): `height` rows of width × (R, G, B); the colours byte is 0.
// The depth is the least of 1, 2, 4, 8 that holds the palette's indices: two-colour text takes a bit a
// pixel, so that deflate's 32 KiB window reaches eight times as many pixels back. The sorted palette gives
// the same colours the same indices in every rectangle, so a glyph drawn again matches what came before.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "desktop/platform/screen_source.h"

namespace kv::desktop {

inline constexpr int kZlibRGB = 24;

// The colours of a B, G, R, X area when there are at most 256: `palette` gets them as R, G, B triplets in
// the order first met, and indices[y × pitch + x] each pixel's index. False once a 257th colour turns up.
bool indexColours(const std::uint8_t* bgrx, int width, int height, int stride, std::vector<std::uint8_t>& palette,
                  std::uint8_t* indices, std::size_t pitch);

// The bytes encoding 5 puts into the stream for the area (the palette and packed indices, or R, G, B),
// with its depth and colour count.
void zlibRectContent(const std::uint8_t* bgrx, int width, int height, int stride, std::vector<std::uint8_t>& content,
                     int& depth, int& colours);

// One rectangle of encoding 5 through the encoder's deflate stream (the data as above); false when the
// encoder cannot deflate or failed (its stream must then be restarted).
bool zlibRect(RectEncoder& encoder, const std::uint8_t* bgrx, int width, int height, int stride,
              std::vector<std::uint8_t>& out);

}  // namespace kv::desktop
