#pragma once
// Unattended frames by change: the program keeps the last frame it handed out and answers the next request
// with only the tiles that differ from it, as JPEG rectangles. The page names the frame it last drew by its
// sequence number; the first frame, a new size or a sequence the program did not hand out last gets the
// whole frame.
//
// The answer of "frame-changes" (status 200, Content-Type "application/octet-stream"), little-endian:
//
//   u32 sequence        the number of the frame this answer brings the page to (never 0)
//   u16 width, height   the whole frame's size: the canvas size
//   u16 count           rectangles that follow (at least 1)
//   count × { u16 x, y, width, height; u32 bytes }   where each rectangle goes, and its JPEG's length
//   the JPEGs, one after another in the same order
//
// An unchanged screen is answered with 204 and no body, without grabbing or encoding when the platform can
// tell (X11 damage) and without encoding in any case.
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "desktop/platform/screen_capturer.h"  // ChangesResult, ChangeWait
#include "desktop/platform/screen_source.h"    // ChangeRect

namespace kv::desktop {

inline constexpr const char* kChangesContentType = "application/octet-stream";
inline constexpr std::size_t kChangesHeaderBytes = 10, kChangesRectBytes = 12;

// Keeps the last frame handed out (32-bit pixels) and finds the tiles of a new one that differ from it.
// One frame at a time (the capture gate and the capturer's lock see to it).
class ChangeTracker {
 public:
  static constexpr int kTile = 32;  // a multiple of the JPEG's 16-pixel blocks, so rectangles start on them
  static constexpr std::size_t kMostRects = 16;

  struct Update {
    std::vector<ChangeRect> rects;  // empty: nothing changed
    std::uint32_t sequence = 0;     // the frame these rectangles bring the page to
    bool whole = false;
  };

  // True when a frame of this size with the page at `since` can be answered by change (the page drew the
  // frame kept here). Otherwise the next update sends the whole frame.
  bool continues(int width, int height, std::uint32_t since) const;

  // Compares the frame with the kept one and keeps it. Rectangles are in frame pixels and cover every
  // changed tile; neighbouring ones are merged, and more than kMostRects become their bounding box.
  Update update(const std::uint8_t* pixels, int width, int height, int stride, std::uint32_t since);

  // Drops the kept frame (after an answer that could not be made): the next frame is whole.
  void forget();

  // For the screen stream: compares only the tiles that meet `areas` (frame pixels) with the kept frame and
  // keeps them. Answers the changed tiles, row by row (1 = changed), on a grid of kTile tiles. A frame of
  // another size than the kept one (or after forget()) is kept whole, and every tile counts as changed.
  const std::vector<std::uint8_t>& compare(const std::uint8_t* pixels, int width, int height, int stride,
                                           std::span<const ChangeRect> areas);

  // The kept frame when it has this size (rows of width × 4 bytes), else null: the stream moves its
  // scrolled parts as the page does, so the next compare sees only what the copies did not bring.
  std::uint8_t* kept(int width, int height);

  std::uint32_t sequence() const { return sequence_; }

 private:
  std::vector<std::uint8_t> kept_;
  int width_ = 0, height_ = 0;
  std::uint32_t sequence_ = 0;  // 0: nothing kept
  std::vector<std::uint8_t> dirty_;
};

// Merges the changed tiles of a tilesX × tilesY grid (row by row, 1 = changed) into rectangles in pixels of
// a width × height frame. Gaps of up to two unchanged tiles within a row are bridged.
std::vector<ChangeRect> mergeTiles(std::span<const std::uint8_t> dirty, int tilesX, int tilesY, int tile, int width,
                                   int height);

// The answer bytes for rectangles and their JPEGs (same order).
std::vector<std::uint8_t> changesAnswer(std::uint32_t sequence, int width, int height,
                                        std::span<const ChangeRect> rects,
                                        std::span<const std::vector<std::uint8_t>> jpegs);

// The answer bytes read back: false (and nothing filled in) when they do not hold the layout above.
struct ChangesAnswer {
  std::uint32_t sequence = 0;
  int width = 0, height = 0;
  std::vector<std::pair<ChangeRect, std::vector<std::uint8_t>>> parts;  // each rectangle and its JPEG
};
bool readChangesAnswer(std::span<const std::uint8_t> bytes, ChangesAnswer& out);

}  // namespace kv::desktop
