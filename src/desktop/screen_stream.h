#pragma once
// The screen stream: the screen's changes pushed to the host page as they happen, each update a set of
// encoded rectangles, over the WebSocket /native/screen-v1 (input_socket.h has the channel). This is the
// platform-neutral part: which tiles changed (the system's damage, refined against the frame kept here),
// how each is encoded (solid fill, lossless, JPEG), flow control by acknowledgement, and the lossless
// paint-over of what went lossy once it holds still.
//
// Messages, program → page, binary, little-endian:
//   update         u8 kind = 1, u8 flags (bit 0: whole), u32 sequence, u16 width, u16 height, u16 count,
//                  count × { u16 x, y, width, height; u8 encoding; u32 bytes }, then each rectangle's data
//                  encodings: 0 JPEG, 1 PNG, 2 WebP, 3 solid fill (R, G, B, 255), 4 copy (u16 srcX, srcY),
//                  5 zlib: the rectangle written into the channel's one deflate stream (zlib_rect.h has
//                  its bytes). Encoding 5 only when the hello asked for it ("encodings": [5]). The stream
//                  (re)starts with every whole update, on both sides, before its first rectangle: the
//                  viewer, having lost an update (a gap in the sequence) or failed to inflate one, asks for
//                  a refresh and draws no rectangle of encoding 5 until then. Only updates encoded on the
//                  stream's own thread use it (in the order of their rectangles); the large ones cut into
//                  bands for several threads go as PNG.
//   cursor shape   u8 kind = 2, u16 width, height, hotX, hotY, then a PNG (RGBA); width 0 and no PNG: hidden;
//                  like the position, in picture pixels (scaled as the picture is)
//   cursor moved   u8 kind = 3, u16 x, y (picture pixels)
// Page → program, text: {"ack": sequence} once an update is drawn, {"refresh": true} for a whole update.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "desktop/capture.h"
#include "desktop/frame_changes.h"
#include "desktop/platform/screen_source.h"
#include "desktop/scroll_detect.h"
#include "desktop/update_flow.h"

namespace kv::desktop {

enum class RectEncoding : std::uint8_t { jpeg = 0, png = 1, webp = 2, solid = 3, copy = 4, zlib = 5 };
enum class ScreenMessage : std::uint8_t { update = 1, cursorShape = 2, cursorPosition = 3 };
inline constexpr std::uint8_t kUpdateWhole = 1;
inline constexpr std::size_t kUpdateHeaderBytes = 12, kUpdateRectBytes = 13;

struct EncodedRect {
  ChangeRect rect;
  RectEncoding encoding = RectEncoding::png;
  std::vector<std::uint8_t> data;
};

std::vector<std::uint8_t> updateMessage(std::uint32_t sequence, bool whole, int width, int height,
                                        std::span<const EncodedRect> rects);
std::vector<std::uint8_t> cursorShapeMessage(int width, int height, int hotX, int hotY,
                                             std::span<const std::uint8_t> png);
std::vector<std::uint8_t> cursorPositionMessage(int x, int y);

// An update message read back; false when the bytes do not hold the layout above.
struct UpdateRead {
  bool whole = false;
  std::uint32_t sequence = 0;
  int width = 0, height = 0;
  std::vector<EncodedRect> rects;
};
bool readUpdateMessage(std::span<const std::uint8_t> bytes, UpdateRead& out);

// What one tile holds, by its colours: one colour; few (text, lines, flat interface); many (a photo, a
// video, a gradient).
enum class TileKind { solid, flat, busy };
// More distinct colours than this in a tile: busy. Anti-aliased text, even with coloured (subpixel) edges,
// stays below it in a 32 × 32 tile; a photo's tile has hundreds.
inline constexpr int kFlatColours = 128;
TileKind classifyTile(const std::uint8_t* bgrx, int width, int height, int stride);

// True when every pixel of the area has the same colour; fills in its R, G, B.
bool solidColour(const std::uint8_t* bgrx, int width, int height, int stride, std::uint8_t rgb[3]);

// The cursor's image scaled by num/den (a fitted picture's scale); as it is when that is 1 or more.
CursorImage fitCursor(const CursorImage& cursor, int num, int den);

// Which tiles of the picture the page has only as a lossy picture, and since when they are still.
class PaintOver {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kStill{300};

  explicit PaintOver(std::chrono::milliseconds still = kStill) : still_(still) {}
  void reset(int tilesX, int tilesY);
  // A rectangle (in tiles) sent lossy at `now`, or lossless.
  void lossy(int tx0, int ty0, int tx1, int ty1, Clock::time_point now);
  void exact(int tx0, int ty0, int tx1, int ty1);
  // Sets mask[i] = 1 for each tile due for its lossless paint-over at `now`; true when any.
  bool due(Clock::time_point now, std::vector<std::uint8_t>& mask) const;
  // The tiles copies bring (picture pixels, tiles `tile` wide): lossy since `now` where a tile they read
  // from is lossy (the page moved its lossy pixels), exact where one covers a tile whole from exact ones; a
  // tile covered in part stays as lossy as it was.
  void copied(std::span<const CopyRect> copies, int tile, int width, int height, Clock::time_point now);
  bool lossyAt(int tx, int ty) const { return since_[std::size_t(ty) * tilesX_ + tx] != Clock::time_point{}; }
  // The earliest time a tile falls due; max() when none is lossy.
  Clock::time_point nextDue() const;

 private:
  std::chrono::milliseconds still_;
  int tilesX_ = 0;
  std::vector<Clock::time_point> since_;  // time_point{} = exact
};

// One stream: the state from the hello to the close. step() runs on one thread (the stream's); ack(),
// refresh() and stop() may come from any.
class ScreenStream {
 public:
  using Clock = std::chrono::steady_clock;
  using Send = std::function<void(std::vector<std::uint8_t>)>;
  struct Options {
    UpdateFlow::Options flow{};
    std::chrono::milliseconds paintOver = PaintOver::kStill;
    // PNG, lossless WebP, or zlib (encoding 5, where the encoder deflates; bands go as PNG then).
    RectEncoding lossless = RectEncoding::png;
    int jpegQuality = kCaptureQuality;
    // Scrolled content is sent as copies of what the page has (findScrolls).
    bool copies = true;
    // Busy tiles are sent as JPEG only when an update has at least this many of them; a few busy tiles
    // (an icon, a small picture) cost little losslessly.
    int lossyMinTiles = 6;
  };
  static constexpr int kTile = ChangeTracker::kTile;
  // While the screen cannot be captured, how often it is asked again.
  static constexpr std::chrono::milliseconds kUnavailableWait{200};
  // The longest wait between two rounds: the session's end is noticed within it.
  static constexpr std::chrono::milliseconds kLongestWait{100};
  // An update covering at least this many pixels is cut into bands of kBandRows rows.
  static constexpr int kBandPixels = 256 * 1024, kBandRows = 4 * kTile;

  ScreenStream(ScreenSource& source, RectEncoder& encoder, int boxWidth, int boxHeight, Send send);
  ScreenStream(ScreenSource& source, RectEncoder& encoder, int boxWidth, int boxHeight, Send send, Options options);

  // The page has drawn every update up to `sequence`; the acknowledgement arrived at `at`.
  void ack(std::uint32_t sequence, Clock::time_point at);
  void ack(std::uint32_t sequence) { ack(sequence, Clock::now()); }
  void refresh();
  // Further encoders: a large update (a whole screen, a scroll) is cut into bands encoded side by side, one
  // thread per encoder. Before the first step.
  void addEncoder(std::unique_ptr<RectEncoder> encoder) { helpers_.push_back(std::move(encoder)); }

  // One round at `now`: takes the damage and the cursor and sends what flow control allows. Answers how long
  // the stream may wait for the source before the next round. False in `ok` when the source failed.
  std::chrono::microseconds step(Clock::time_point now, bool& ok);

  // Rounds until `wanted` answers false (asked every round) or the source fails; the source's wait in
  // between. stop() ends it from another thread.
  void run(const std::function<bool()>& wanted);
  void stop();

  // Test views.
  const UpdateFlow& flow() const { return flow_; }
  bool paused() const { return paused_; }

 private:
  bool sendUpdate(Clock::time_point now);
  void markScreenTiles(const ChangeRect& r);
  void sendCursor(Clock::time_point now);

  ScreenSource& source_;
  RectEncoder& encoder_;
  std::vector<std::unique_ptr<RectEncoder>> helpers_;
  int boxWidth_, boxHeight_;
  Send send_;
  Options options_;

  std::mutex mu_;  // the inputs from the channel
  std::uint32_t acked_ = 0;
  Clock::time_point ackedAt_{};
  bool refreshAsked_ = false;
  bool stopped_ = false;

  UpdateFlow flow_;
  PaintOver paintOver_;
  ChangeTracker tracker_;
  bool paused_ = false;
  bool whole_ = true;
  int screenWidth_ = 0, screenHeight_ = 0;
  FittedSize fit_;
  std::vector<std::uint8_t> pending_;  // screen tiles damaged since the last update
  std::vector<int> scrollHints_;       // shifts the platform reported since the last update, screen pixels
  int pendingTilesX_ = 0, pendingTilesY_ = 0;
  bool anyPending_ = false;
  // The cursor as last sent.
  bool cursorKnown_ = false;
  int pointerX_ = -1, pointerY_ = -1;
  bool pointerPending_ = false;
  Clock::time_point pointerSent_{};
};

}  // namespace kv::desktop
