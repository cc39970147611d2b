#pragma once
// Scrolled content found in a changed picture: parts of the new picture that are rows of the picture the page
// already has, moved up or down. The stream sends those as copies (a few bytes each) and encodes only what is
// left (the newly exposed lines, anything else that changed) instead of the whole scrolled area again.
//
// Row fingerprints find the shift cheaply; every copied row is then compared byte for byte with its source,
// so a copy never leaves a pixel on the page that differs from the new picture: the only rows a copy brings
// that are not the new picture's are short stretches between matching runs whose rows changed anyway, and
// those the stream encodes over the copy (the tile compare after the copies finds them).
#include <cstdint>
#include <span>
#include <vector>

#include "desktop/platform/screen_source.h"  // ChangeRect

namespace kv::desktop {

// Draws `rect` of the new picture from (srcX, srcY) of the picture as it was before the update.
struct CopyRect {
  ChangeRect rect;
  int srcX = 0, srcY = 0;
  bool operator==(const CopyRect&) const = default;
};

// An area needs at least this many rows and columns to be looked at (a typed character's tile is not).
inline constexpr int kScrollMinArea = 64;
// A copy moves at least this many rows: shorter matches are as likely chance as scrolling, and cost little
// to encode anyway.
inline constexpr int kScrollMinRows = 8;
// Matching runs of one strip this close, with only changed rows between them, become one copy.
inline constexpr int kScrollJoinRows = 64;
// Areas are looked at in strips this wide, each with its own rows: a strip beside the scrolled content that
// changed otherwise (a clock, a marker) does not spoil the rest.
inline constexpr int kScrollStrip = 256;

// The copies that rebuild as much of `now` inside `areas` as rows of `before` (the same size, the picture
// the page has) shifted vertically inside the same area can. Each area is tried with the shift most of its
// rows agree on, and with the shifts in `hints` (from the platform, e.g. its move rectangles; source row
// minus destination row). Copies of different strips never share a column, and those of one strip share
// one shift, and copies of different areas neither read nor draw where another draws or reads.
std::vector<CopyRect> findScrolls(const std::uint8_t* before, int beforeStride, const std::uint8_t* now, int nowStride,
                                  int width, int height, std::span<const ChangeRect> areas,
                                  std::span<const int> hints = {});

// Applies the copies to `pixels` as the page does: each reads the picture as it was before any of them.
// Relies on what findScrolls guarantees (one shift per column).
void applyCopies(std::uint8_t* pixels, int stride, std::span<const CopyRect> copies);

}  // namespace kv::desktop
