#pragma once
// What the screen stream needs of the platform: the screen's changed areas as the system reports them, the
// pixels of those areas, the cursor's image and position, and the encoders of its rectangles. One source
// per stream, used from the stream's thread only (wake() excepted). A platform without a source yet
// answers null from Create(), and the program then does not offer the stream.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kv::desktop {

// A rectangle of the screen or of a picture, in its pixels.
struct ChangeRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ChangeRect&) const = default;
};

// A picture of 32-bit pixels, bytes B, G, R, X in memory (X ignored).
struct ScreenFrame {
  const std::uint8_t* pixels = nullptr;
  int width = 0, height = 0, stride = 0;
};

// The cursor's image, straight (not premultiplied) R, G, B, A bytes; width 0: the cursor is hidden.
struct CursorImage {
  int width = 0, height = 0, hotX = 0, hotY = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const CursorImage&) const = default;
};

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  static std::unique_ptr<ScreenSource> Create();

  // True while the screen may be captured: reachable, one monitor, the desktop not locked and no screen
  // saver showing (the checks of "frame"). Fills in the screen's size.
  virtual bool available(int& width, int& height) = 0;

  // Waits at most `timeout` for the screen, the cursor or the pointer to change, or for wake().
  virtual void wait(std::chrono::milliseconds timeout) = 0;
  // Ends a wait at once, or the next one. Any thread.
  virtual void wake() = 0;

  // The areas changed since the last call, in screen pixels, appended to `rects`. False when the platform
  // cannot tell (then everything may have changed).
  virtual bool takeDamage(std::vector<ChangeRect>& rects) = 0;

  // The vertical shifts of scrolled areas the system reported since the last call (source row minus
  // destination row, screen pixels), appended to `shifts`: hints for the stream's copies, which it checks
  // itself. A platform that cannot tell reports none, and the stream finds scrolls on its own.
  virtual void takeScrolls(std::vector<int>& shifts) { (void)shifts; }

  // Reads the areas (screen pixels) into the source's own copy of the screen and hands out that copy,
  // fitted to width × height (area averaging) when that is smaller than the screen. Everything outside the
  // areas is as the last grab left it; the first grab after a new size reads the whole screen. The frame
  // stays valid until the next call.
  virtual bool grab(std::span<const ChangeRect> areas, int width, int height, ScreenFrame& out) = 0;

  // The cursor's image when it changed since the last call (the first call always answers).
  virtual bool cursorChanged(CursorImage& out) = 0;
  // The pointer's position in screen pixels.
  virtual bool pointer(int& x, int& y) = 0;
};

// The encoders of the stream's rectangles. One encoding at a time.
class RectEncoder {
 public:
  virtual ~RectEncoder() = default;
  static std::unique_ptr<RectEncoder> Create();

  // Lossless PNG (RGB, 8 bits) of B, G, R, X pixels.
  virtual bool png(const std::uint8_t* bgrx, int width, int height, int stride, std::vector<std::uint8_t>& out) = 0;
  // PNG with alpha of straight R, G, B, A pixels (the cursor).
  virtual bool pngRGBA(const std::uint8_t* rgba, int width, int height, std::vector<std::uint8_t>& out) = 0;
  // Lossless WebP of B, G, R, X pixels.
  virtual bool webpLossless(const std::uint8_t* bgrx, int width, int height, int stride,
                            std::vector<std::uint8_t>& out) = 0;
  // JPEG of B, G, R, X pixels, quality 1..100.
  virtual bool jpeg(const std::uint8_t* bgrx, int width, int height, int stride, int quality,
                    std::vector<std::uint8_t>& out) = 0;

  // The encoder's one continuing deflate stream (zlib format), for the screen stream's encoding 5: appends
  // `in` to the stream and flushes it to a byte boundary (a sync flush), so that what is appended to `out`
  // inflates to all of `in` at once, while later writes may still refer back to it. False where the
  // platform has no deflate (the stream then never uses encoding 5), or on a failure (the stream must then
  // be restarted).
  virtual bool deflate(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
    (void)in, (void)out;
    return false;
  }
  // The next deflate() begins a new stream (with its zlib header), forgetting everything before.
  virtual void restartDeflate() {}
  virtual bool deflates() const { return false; }
};

}  // namespace kv::desktop
