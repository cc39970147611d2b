/*
 * Drives ScreenStream round by round on a clock moved by hand and checks what a page would show. A
 * test draws on the screen kept in FakeSource, which records the damage; Rig::step moves the time
 * on and runs one round, in which the stream takes the damage, grabs pixels, encodes them with
 * FakeEncoder and passes the messages to Page. Page decodes them onto its canvas, and shows()
 * compares that canvas with the screen. Tests acknowledge between updates, because the stream
 * holds back once two are outstanding. The message layouts, the tile classification and the cursor
 * scaling are also tested directly, without a stream.
 */
#include "desktop/screen_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "desktop/zlib_rect.h"
#include "support/zlib_rect_reader.h"

namespace kv::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = ScreenStream::Clock;

// A screen in memory: what is drawn on it is reported as damage, as the X server would.
struct FakeSource : ScreenSource {
  int width, height;
  // `screen` is what is drawn now, `copy` what grab() has fetched of it so far. If the stream asks
  // for too small an area, `copy` keeps old pixels there and the page's canvas no longer matches
  // the screen. `copy` is sized from `screen`, so it has to be declared after it.
  std::vector<std::uint8_t> screen, copy;
  std::vector<ChangeRect> damage;
  bool open = true;
  std::optional<CursorImage> cursor;
  int px = 0, py = 0;
  int grabs = 0;

  // The screen starts as one grey with no damage recorded, so a first update can't come from
  // damage: the stream has to send the whole picture by itself.
  FakeSource(int w, int h) : width(w), height(h), screen(std::size_t(w) * h * 4, 0x30), copy(screen.size()) {}

  // Colours are given in the B, G, R order of the pixels. The area has to lie inside the screen,
  // as nothing clips it. Each call adds one damage rectangle, even where the pixels end up as they
  // were.
  void fill(int x, int y, int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    for (int j = y; j < y + h; ++j)
      for (int i = x; i < x + w; ++i) {
        std::uint8_t* p = &screen[(std::size_t(j) * width + i) * 4];
        p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
      }
    damage.push_back({x, y, w, h});
  }
  // Every pixel its own colour: a photo as far as the encoding choice goes.
  void noise(int x, int y, int w, int h, int seed) {
    for (int j = y; j < y + h; ++j)
      for (int i = x; i < x + w; ++i) {
        std::uint8_t* p = &screen[(std::size_t(j) * width + i) * 4];
        // The colour is a hash of position and seed, so a second call with another seed over the
        // same area really changes it; the same seed would repaint equal pixels, which the stream
        // drops. The last product is unsigned and may wrap.
        unsigned v = unsigned(i * 7919 + j * 104729 + seed * 31) * 2654435761u;
        p[0] = std::uint8_t(v >> 8), p[1] = std::uint8_t(v >> 16), p[2] = std::uint8_t(v >> 24), p[3] = 0;
      }
    damage.push_back({x, y, w, h});
  }

  // Rows of "text": each row its own pattern of black and white, from its line number (flat, lossless).
  void lines(int y0, int y1, int first) {
    for (int y = y0; y < y1; ++y)
      for (int x = 0; x < width; ++x) {
        // The pattern depends on the line number and x alone, not on the row it is drawn in, so a
        // line looks the same wherever it has scrolled to. x / 3 makes the strokes three pixels
        // wide.
        unsigned v = unsigned(first + y - y0) * 0x9E3779B1u ^ unsigned(x / 3) * 0x85EBCA77u;
        v ^= v >> 15, v *= 0x2C1B3C6Du, v ^= v >> 12;
        std::uint8_t* p = &screen[(std::size_t(y) * width + x) * 4];
        p[0] = p[1] = p[2] = (v & 3) == 0 ? 0 : 255, p[3] = 0;
      }
    damage.push_back({0, y0, width, y1 - y0});
  }
  // The whole screen's rows moved up by dy (down when negative), as a scrolled window: what comes in is
  // drawn by `exposed` afterwards.
  void scroll(int dy) {
    // The rows are read from a copy because source and target overlap: moving down by 5 in place
    // would read row 0 again from row 5, already overwritten.
    const std::vector<std::uint8_t> was = screen;
    const std::size_t row = std::size_t(width) * 4;
    // With dy = 13, row 0 takes the old row 13 and row 242 of 256 the old row 255; rows 243 to 255
    // keep their old content until the test draws over them.
    for (int y = 0; y < height; ++y)
      if (y + dy >= 0 && y + dy < height) std::memcpy(&screen[y * row], &was[(y + dy) * row], row);
    // The move is recorded as plain damage of the whole screen, with no word of a shift, so the
    // stream has to find the scroll by comparing pixels.
    damage.push_back({0, 0, width, height});
  }

  bool available(int& w, int& h) override {
    w = width, h = height;
    return open;
  }
  // Returns at once: the tests call step() themselves and move the time by hand, so no round
  // depends on real time.
  void wait(std::chrono::milliseconds) override {}
  void wake() override {}
  bool takeDamage(std::vector<ChangeRect>& rects) override {
    // Appends, so what the caller already holds is kept, and then clears the list: each damage
    // rectangle is handed out once.
    rects.insert(rects.end(), damage.begin(), damage.end());
    damage.clear();
    return true;
  }
  // A member rather than a local, because the frame given out by grab() points into it after the
  // call. Tests of a fitted picture also compare the page with it.
  std::vector<std::uint8_t> scaled;
  // Brings only the asked areas up to date in `copy`, then answers with the full picture. The
  // frame points into this object's buffers, so its pixels change with the next grab(). Areas are
  // in screen pixels, while w and h are the picture's size.
  bool grab(std::span<const ChangeRect> areas, int w, int h, ScreenFrame& out) override {
    ++grabs;
    for (const ChangeRect& a : areas)
      for (int j = a.y; j < a.y + a.height; ++j)
        std::memcpy(&copy[(std::size_t(j) * width + a.x) * 4], &screen[(std::size_t(j) * width + a.x) * 4],
                    std::size_t(a.width) * 4);
    if (w >= width && h >= height) {
      out = {copy.data(), width, height, width * 4};
      return true;
    }
    // Fitted: the nearest pixel is enough here.
    scaled.resize(std::size_t(w) * h * 4);
    // At half size, 320 × 256 into 160 × 128, picture row j is screen row 2j. A scroll by 26
    // screen rows is then exactly 13 picture rows, while one by 3 brings odd rows into the picture
    // that were not in it before.
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i)
        std::memcpy(&scaled[(std::size_t(j) * w + i) * 4], &copy[(std::size_t(j * height / h) * width + i * width / w) * 4], 4);
    out = {scaled.data(), w, h, w * 4};
    return true;
  }
  bool cursorChanged(CursorImage& out) override {
    // An image is reported once and then forgotten, so a cursor that stays as it is causes no
    // further message. An empty CursorImage still counts as a change; that is how a test hides the
    // cursor.
    if (!cursor) return false;
    out = *cursor;
    cursor.reset();
    return true;
  }
  // Answers the position in screen pixels on every call, moved or not; leaving out repeats is up
  // to the stream.
  bool pointer(int& x, int& y) override {
    x = px, y = py;
    return true;
  }
};

// Encodings the test can read back: a tag, the size, then the pixels as they were given (B, G, R per pixel).
struct FakeEncoder : RectEncoder {
  // `bytes` is the size of a source pixel; the first three are kept and the fourth is dropped. The
  // stride lets a rectangle be cut out of a larger frame. The result holds 1 + w × h × 3 bytes,
  // which Page relies on to find a pixel.
  static std::vector<std::uint8_t> raw(char tag, const std::uint8_t* p, int w, int h, int stride, int bytes) {
    std::vector<std::uint8_t> out{std::uint8_t(tag)};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) out.insert(out.end(), p + std::size_t(y) * stride + x * bytes, p + std::size_t(y) * stride + x * bytes + 3);
    return out;
  }
  bool png(const std::uint8_t* p, int w, int h, int stride, std::vector<std::uint8_t>& out) override {
    out = raw('P', p, w, h, stride, 4);
    return true;
  }
  // Keeps the bytes in the order given, here R, G, B, and loses the alpha. Its own tag tells a
  // cursor's picture from a tile's.
  bool pngRGBA(const std::uint8_t* p, int w, int h, std::vector<std::uint8_t>& out) override {
    out = raw('C', p, w, h, w * 4, 4);
    return true;
  }
  bool webpLossless(const std::uint8_t* p, int w, int h, int stride, std::vector<std::uint8_t>& out) override {
    out = raw('W', p, w, h, stride, 4);
    return true;
  }
  bool jpeg(const std::uint8_t* p, int w, int h, int stride, int, std::vector<std::uint8_t>& out) override {
    // Lossy: every byte off by one, so a lossy picture never equals the screen.
    out = raw('J', p, w, h, stride, 4);
    // Starts at 1 to leave the tag alone. Flipping the lowest bit changes each byte by exactly
    // one.
    for (std::size_t i = 1; i < out.size(); ++i) out[i] ^= 1;
    return true;
  }
  // The deflate stream as a plain one: the bytes pass unchanged; what matters here is when it restarts and
  // that only one thread writes to it.
  bool deflating = true, failing = false;
  int restarts = 0;
  std::size_t written = 0;
  // The default id stands for no thread, so the first call to deflate() sets the writer and later
  // ones are compared with it. A band thread writing to this stream would fail the check.
  std::thread::id writer{};
  bool deflate(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) override {
    if (writer == std::thread::id{}) writer = std::this_thread::get_id();
    EXPECT_EQ(writer, std::this_thread::get_id()) << "the stream's own thread only";
    // Adds to `out` rather than replacing it, so bytes the caller has put there before stay in
    // front.
    out.insert(out.end(), in.begin(), in.end());
    written += in.size();
    // With `failing` set the call fails while deflates() still answers true. This tells an encoder
    // that breaks midway from one that can't deflate at all, which `deflating` = false gives.
    return deflating && !failing;
  }
  void restartDeflate() override { ++restarts; }
  bool deflates() const override { return deflating; }
};

// The page's side: draws every update onto its canvas, as the viewer does.
struct Page {
  int width = 0, height = 0;
  std::vector<std::uint8_t> canvas;  // B, G, R per pixel
  std::vector<UpdateRead> updates;
  std::vector<std::vector<std::uint8_t>> cursor;
  std::vector<std::uint8_t> zlibRGB;  // the encoding 5 rectangle being drawn

  // Returns void because the ASSERT macros need it; a failed one leaves this function only, and
  // the update is then not added to `updates`.
  void receive(std::vector<std::uint8_t> m) {
    ASSERT_FALSE(m.empty());
    // Cursor shapes and positions are kept as raw bytes in one list, in the order they came.
    if (m[0] != 1) {
      cursor.push_back(std::move(m));
      return;
    }
    UpdateRead u;
    ASSERT_TRUE(readUpdateMessage(m, u));
    // Only a whole update sets the canvas's size and clears it; the others draw onto what is
    // there. Clearing also makes any tile missing from a whole update show up as black.
    if (u.whole) width = u.width, height = u.height, canvas.assign(std::size_t(width) * height * 3, 0);
    // Copies read the canvas as it was before this update. If they read the canvas being drawn,
    // the result would depend on the order of the rectangles, and a copy overlapping its own
    // source would smear.
    const std::vector<std::uint8_t> before = canvas;  // what copies read
    for (const EncodedRect& r : u.rects) {
      int srcX = 0, srcY = 0;
      if (r.encoding == RectEncoding::copy) {
        ASSERT_EQ(r.data.size(), 4u);
        srcX = r.data[0] | r.data[1] << 8, srcY = r.data[2] | r.data[3] << 8;
        // The source has to lie within the canvas, or the copy below would read outside `before`.
        ASSERT_LE(srcX + r.rect.width, width);
        ASSERT_LE(srcY + r.rect.height, height);
      }
      for (int y = 0; y < r.rect.height; ++y)
        for (int x = 0; x < r.rect.width; ++x) {
          std::uint8_t* p = &canvas[(std::size_t(r.rect.y + y) * width + r.rect.x + x) * 3];
          if (r.encoding == RectEncoding::copy) {
            std::memcpy(p, &before[(std::size_t(srcY + y) * width + srcX + x) * 3], 3);
          } else if (r.encoding == RectEncoding::solid) {
            ASSERT_EQ(r.data.size(), 4u);
            // A solid fill carries R, G, B, the canvas holds B, G, R.
            p[0] = r.data[2], p[1] = r.data[1], p[2] = r.data[0];
          } else if (r.encoding == RectEncoding::zlib) {
            // The rectangle is decoded once, at its first pixel, and the later ones read from
            // zlibRGB. The fake deflate passes bytes unchanged, so the two leading bytes can be
            // read directly. The second is stored less one, letting a byte stand for 1 to 256; for
            // kZlibRGB it is not used.
            if (x == 0 && y == 0) {
              ASSERT_GE(r.data.size(), 2u);
              ASSERT_TRUE(testing::readZlibRect(r.data[0], r.data[0] == kZlibRGB ? 0 : r.data[1] + 1,
                                                std::span(r.data).subspan(2), r.rect.width, r.rect.height, zlibRGB));
            }
            const std::uint8_t* q = &zlibRGB[(std::size_t(y) * r.rect.width + x) * 3];
            p[0] = q[2], p[1] = q[1], p[2] = q[0];
          } else {
            // Skips the encoder's tag, then three bytes for each pixel before this one.
            const std::size_t at = 1 + (std::size_t(y) * r.rect.width + x) * 3;
            ASSERT_LE(at + 3, r.data.size());
            std::memcpy(p, &r.data[at], 3);
          }
        }
    }
    updates.push_back(std::move(u));
  }
  bool shows(const FakeSource& s) const { return shows(s.screen, s.width, s.height); }
  bool shows(const std::vector<std::uint8_t>& bgrx, int w, int h) const {
    // The sizes have to agree before the loop, which uses one index for both pictures.
    if (width != w || height != h) return false;
    // Compares three of the four bytes: the fourth is 0x30 on the untouched screen and 0 where
    // something was drawn, and the page never gets it.
    for (std::size_t i = 0; i < std::size_t(width) * height; ++i)
      if (std::memcmp(&canvas[i * 3], &bgrx[i * 4], 3) != 0) return false;
    return true;
  }
  // Pixels of the last update that were encoded (not copied), and its copies.
  std::pair<int, int> lastEncodedAndCopies() const {
    // Needs at least one update received. Solid fills count as encoded pixels too.
    int pixels = 0, copies = 0;
    for (const EncodedRect& r : updates.back().rects)
      if (r.encoding == RectEncoding::copy) ++copies;
      else pixels += r.rect.width * r.rect.height;
    return {pixels, copies};
  }
};

// One stream with its source, encoder and page. The stream refers to the members above it, so they
// are declared first and outlive it; its callback holds `this`, so a Rig must stay where it was
// made. The default screen has 81920 pixels, well below kBandPixels, so its updates are not cut
// into bands.
struct Rig {
  FakeSource source;
  FakeEncoder encoder;
  Page page;
  // Starts an hour after the clock's zero, because PaintOver reads a zero time as "exact": a tile
  // sent lossy at time zero would never be painted over.
  Clock::time_point now = Clock::time_point{} + 1h;
  ScreenStream stream;
  explicit Rig(ScreenStream::Options o = {}, int boxW = 1920, int boxH = 1080, int screenW = 320, int screenH = 256)
      : source(screenW, screenH),
        stream(source, encoder, boxW, boxH, [this](std::vector<std::uint8_t> m) { page.receive(std::move(m)); }, o) {}
  // Moves the time first, then runs the round. The default of 20 ms is enough for the next update
  // to be due, so a test that expects none within the interval passes a shorter time.
  void step(std::chrono::microseconds after = 20ms) {
    now += after;
    bool ok = false;
    stream.step(now, ok);
    ASSERT_TRUE(ok);
  }
  // Acknowledging the last sequence covers the earlier ones as well.
  void ackAll() { stream.ack(stream.flow().lastSent(), now); }
};

TEST(ScreenMessages, LayoutReadsBack) {
  std::vector<EncodedRect> rects = {{{0, 32, 64, 32}, RectEncoding::png, {1, 2, 3}},
                                    {{640, 0, 32, 32}, RectEncoding::solid, {9, 8, 7, 255}}};
  auto m = updateMessage(0x01020304, true, 1280, 800, rects);
  // 12 bytes of header, 13 for each of two rectangles, then 3 + 4 bytes of data.
  ASSERT_EQ(m.size(), kUpdateHeaderBytes + 2 * kUpdateRectBytes + 7);
  // Little-endian throughout: 1280 is 0x0500 and goes as 00 05, 800 is 0x0320 and goes as 20 03.
  // The second byte is the flag for a whole update.
  EXPECT_EQ(std::vector<std::uint8_t>(m.begin(), m.begin() + 12),
            (std::vector<std::uint8_t>{1, 1, 4, 3, 2, 1, 0x00, 0x05, 0x20, 0x03, 2, 0}));
  EXPECT_EQ(m[12 + 8], 1) << "the first rectangle's encoding";
  UpdateRead u;
  ASSERT_TRUE(readUpdateMessage(m, u));
  EXPECT_TRUE(u.whole);
  EXPECT_EQ(u.sequence, 0x01020304u);
  ASSERT_EQ(u.rects.size(), 2u);
  EXPECT_EQ(u.rects[1].rect, (ChangeRect{640, 0, 32, 32}));
  EXPECT_EQ(u.rects[1].encoding, RectEncoding::solid);
  EXPECT_EQ(u.rects[1].data, (std::vector<std::uint8_t>{9, 8, 7, 255}));
  // The last rectangle still announces 4 bytes but 3 are left, so the reader has to refuse the
  // message rather than read past its end.
  m.pop_back();
  EXPECT_FALSE(readUpdateMessage(m, u)) << "cut short";

  EXPECT_EQ(cursorShapeMessage(16, 24, 3, 4, std::vector<std::uint8_t>{0xAA}),
            (std::vector<std::uint8_t>{2, 16, 0, 24, 0, 3, 0, 4, 0, 0xAA}));
  EXPECT_EQ(cursorShapeMessage(0, 0, 0, 0, {}), (std::vector<std::uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(cursorPositionMessage(0x0102, 7), (std::vector<std::uint8_t>{3, 2, 1, 7, 0}));
}

TEST(ScreenEncodingChoice, TilesByTheirColours) {
  FakeSource s(32, 32);
  struct Case {
    const char* name;
    std::function<void(FakeSource&)> draw;
    TileKind kind;
  };
  const std::vector<Case> cases = {
      {"one colour", [](FakeSource&) {}, TileKind::solid},
      {"black text on white", [](FakeSource& f) {
         f.fill(0, 0, 32, 32, 255, 255, 255);
         for (int x = 2; x < 30; x += 3) f.fill(x, 10, 1, 9, 0, 0, 0);
       }, TileKind::flat},
      {"anti-aliased text: a few dozen shades", [](FakeSource& f) {
         for (int i = 0; i < 40; ++i) f.fill(i % 32, i / 32 * 8, 1, 8, std::uint8_t(i * 6), std::uint8_t(i * 6), std::uint8_t(i * 6));
       }, TileKind::flat},
      {"coloured text edges: a hundred colours", [](FakeSource& f) {
         // 100 pixels of their own colour and the grey behind them make 101 colours, under the
         // limit of 128; the next case has 201 and goes over it.
         for (int i = 0; i < 100; ++i) f.fill(i % 32, i / 32, 1, 1, std::uint8_t(i), std::uint8_t(255 - i), 9);
       }, TileKind::flat},
      {"two hundred colours", [](FakeSource& f) {
         for (int i = 0; i < 200; ++i) f.fill(i % 32, i / 32, 1, 1, std::uint8_t(i), std::uint8_t(255 - i), 9);
       }, TileKind::busy},
      {"a photo", [](FakeSource& f) { f.noise(0, 0, 32, 32, 1); }, TileKind::busy},
  };
  for (const Case& c : cases) {
    FakeSource f(32, 32);
    c.draw(f);
    EXPECT_EQ(classifyTile(f.screen.data(), 32, 32, 32 * 4), c.kind) << c.name;
  }
  std::uint8_t rgb[3];
  s.fill(0, 0, 32, 32, 1, 2, 3);
  ASSERT_TRUE(solidColour(s.screen.data(), 32, 32, 128, rgb));
  EXPECT_EQ((std::vector<int>{rgb[0], rgb[1], rgb[2]}), (std::vector<int>{3, 2, 1})) << "R, G, B";
  // Differs in the very last pixel and only in its red, so a check that stops early or skips a
  // channel would miss it.
  s.fill(31, 31, 1, 1, 1, 2, 4);
  EXPECT_FALSE(solidColour(s.screen.data(), 32, 32, 128, rgb));
}

TEST(ScreenCursor, FittedAsThePicture) {
  const CursorImage c{2, 1, 1, 0, {1, 2, 3, 255, 4, 5, 6, 128}};
  EXPECT_EQ(fitCursor(c, 1, 1), c) << "unscaled";
  EXPECT_EQ(fitCursor(c, 3, 2), c) << "never enlarged";
  // The colours are weighted by alpha: red is (1 × 255 + 4 × 128) / 383, about 2, where a plain
  // mean would give 2.5. Alpha is the mean of 255 and 128, rounded to 192. The height stays 1
  // although half of it is less, and the hot spot at 1 goes to 0.
  const CursorImage half = fitCursor(c, 1, 2);
  EXPECT_EQ(half, (CursorImage{1, 1, 0, 0, {2, 3, 4, 192}}));
  // All weights are 0 here, so the weighted mean would divide by zero.
  const CursorImage clear{2, 2, 0, 0, std::vector<std::uint8_t>(16, 0)};
  EXPECT_EQ(fitCursor(clear, 1, 2).rgba, (std::vector<std::uint8_t>{0, 0, 0, 0})) << "transparent stays transparent";
}

TEST(ScreenStream, WholeFirstThenOnlyChangesAndNothingWhileStill) {
  Rig rig;
  rig.step();
  ASSERT_EQ(rig.page.updates.size(), 1u);
  EXPECT_TRUE(rig.page.updates[0].whole);
  EXPECT_EQ(rig.page.updates[0].sequence, 1u);
  ASSERT_EQ(rig.page.updates[0].rects.size(), 1u);
  EXPECT_EQ(rig.page.updates[0].rects[0].encoding, RectEncoding::solid) << "an empty screen is one colour";
  EXPECT_TRUE(rig.page.shows(rig.source));
  rig.ackAll();
  // Half a second passes, longer than the paint-over's 300 ms, so this also shows that a solid
  // fill is not taken for lossy.
  for (int i = 0; i < 5; ++i) rig.step(100ms);
  EXPECT_EQ(rig.page.updates.size(), 1u) << "a still screen sends nothing";

  // A line of "text": black strokes on a white band, inside two tiles.
  rig.source.fill(40, 40, 50, 12, 255, 255, 255);
  for (int x = 42; x < 88; x += 4) rig.source.fill(x, 42, 2, 8, 0, 0, 0);
  rig.step();
  ASSERT_EQ(rig.page.updates.size(), 2u);
  const UpdateRead& u = rig.page.updates[1];
  EXPECT_FALSE(u.whole);
  ASSERT_EQ(u.rects.size(), 1u);
  // The band covers x 40 to 89 and y 40 to 51, which touches the tiles starting at x 32 and 64 in
  // the row starting at 32. Both are flat and side by side, so they go as one rectangle.
  EXPECT_EQ(u.rects[0].rect, (ChangeRect{32, 32, 64, 32}));
  EXPECT_EQ(u.rects[0].encoding, RectEncoding::png);
  EXPECT_TRUE(rig.page.shows(rig.source)) << "lossless: pixel for pixel";

  // Damage that paints the same pixels again sends nothing.
  rig.ackAll();
  // Damage only says where to look; the tiles are compared with the kept frame, and equal ones are
  // left out.
  rig.source.damage.push_back({0, 0, 320, 256});
  rig.step();
  EXPECT_EQ(rig.page.updates.size(), 2u);
}

TEST(ScreenStream, AStalledPageGetsNoBacklogButTheMergedFinalState) {
  Rig rig;
  rig.step();  // 1, whole
  for (int i = 0; i < 40; ++i) {
    rig.source.fill(i * 7 % 280, (i * 13) % 220, 30, 30, std::uint8_t(i), 200, std::uint8_t(255 - i));
    rig.step();
  }
  EXPECT_EQ(rig.page.updates.size(), 2u) << "two unacknowledged at most";
  EXPECT_EQ(rig.stream.flow().unacknowledged(), 2);
  rig.stream.ack(1000, rig.now);  // never sent: changes nothing, and hides no later acknowledgement
  rig.step();
  EXPECT_EQ(rig.page.updates.size(), 2u);
  // Leaves one of the two outstanding, which makes room for a single update.
  rig.stream.ack(1, rig.now);
  rig.step();
  ASSERT_EQ(rig.page.updates.size(), 3u) << "one update for all that changed meanwhile";
  rig.stream.ack(3, rig.now);
  rig.step();
  EXPECT_TRUE(rig.page.shows(rig.source)) << "the final state";
  EXPECT_EQ(rig.page.updates.size(), 3u);
  // Acknowledged in order, the stream goes on, never faster than the interval.
  rig.source.fill(0, 0, 10, 10, 1, 1, 1);
  rig.step();
  EXPECT_EQ(rig.page.updates.size(), 4u);
  rig.source.fill(0, 0, 10, 10, 2, 2, 2);
  // Only update 4 is outstanding here, so it is the interval alone that holds this change back.
  // The damage is kept and goes out with the next round that may send.
  rig.step(1ms);
  EXPECT_EQ(rig.page.updates.size(), 4u) << "1 ms after the last: the interval first";
  rig.step(20ms);
  EXPECT_EQ(rig.page.updates.size(), 5u);
}

TEST(ScreenStream, BusyAreasGoLossyThenPaintedOverWhenStill) {
  Rig rig;
  rig.step();
  rig.ackAll();
  // The area is 4 × 3 whole tiles, 12 busy ones, above the six that lossyMinTiles asks for.
  rig.source.noise(64, 64, 128, 96, 1);
  rig.step();
  ASSERT_EQ(rig.page.updates.size(), 2u);
  ASSERT_EQ(rig.page.updates[1].rects.size(), 1u);
  EXPECT_EQ(rig.page.updates[1].rects[0].encoding, RectEncoding::jpeg);
  EXPECT_FALSE(rig.page.shows(rig.source));
  rig.ackAll();
  // Changing again: lossy again, and the still time starts over.
  rig.step(200ms);
  rig.source.noise(64, 64, 128, 96, 2);
  rig.step();
  ASSERT_EQ(rig.page.updates.size(), 3u);
  EXPECT_EQ(rig.page.updates[2].rects[0].encoding, RectEncoding::jpeg);
  rig.ackAll();
  // The first JPEG is now 420 ms old but the second only 200 ms, so a still time that did not
  // start over would already trigger the paint-over. The next step brings it to 320 ms, past the
  // limit of 300.
  rig.step(200ms);
  EXPECT_EQ(rig.page.updates.size(), 3u) << "not still long enough";
  rig.step(120ms);
  ASSERT_EQ(rig.page.updates.size(), 4u);
  for (const auto& r : rig.page.updates[3].rects) EXPECT_EQ(r.encoding, RectEncoding::png);
  EXPECT_TRUE(rig.page.shows(rig.source)) << "exact after the paint-over";
  rig.ackAll();
  rig.step(1s);
  EXPECT_EQ(rig.page.updates.size(), 4u) << "painted over once";

  // A few busy tiles (an icon) are not worth a JPEG.
  rig.source.noise(200, 200, 32, 32, 3);
  rig.step();
  ASSERT_EQ(rig.page.updates.size(), 5u);
  // The square touches four tiles, so fewer than six can be busy and the update stays lossless.
  EXPECT_EQ(rig.page.updates[4].rects[0].encoding, RectEncoding::png);
}

TEST(ScreenStream, ScrolledContentComesAsCopiesOfWhatThePageHas) {
  struct Case {
    const char* name;
    int dy;
    int boxW, boxH;  // the box to fit (160 × 128: the 320 × 256 screen fitted at half size)
    bool copies;     // copies expected
  };
  const Case cases[] = {
      {"up by a line", 13, 1920, 1080, true},
      {"down by 5", -5, 1920, 1080, true},
      {"up by 40", 40, 1920, 1080, true},
      {"fitted at half size, up by 26 (13 picture rows)", 26, 160, 128, true},
      {"fitted at half size, up by 3: no picture row is a moved one", 3, 160, 128, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({}, c.boxW, c.boxH);
    // A fitted page holds the small picture, so it is compared with the one the source last handed
    // out, not with the screen.
    auto showsPicture = [&] {
      return c.boxW >= 320 ? rig.page.shows(rig.source) : rig.page.shows(rig.source.scaled, c.boxW, c.boxH);
    };
    rig.source.lines(0, 256, 1000);
    rig.step();
    rig.ackAll();
    for (int round = 1; round <= 3; ++round) {
      rig.source.scroll(c.dy);
      if (c.dy > 0) rig.source.lines(256 - c.dy, 256, 1000 + 256 + (round - 1) * c.dy);
      else rig.source.lines(0, -c.dy, 500 - round * 10);
      rig.step();
      ASSERT_EQ(rig.page.updates.size(), std::size_t(1 + round));
      ASSERT_TRUE(showsPicture()) << "round " << round;
      const auto [encoded, copies] = rig.page.lastEncodedAndCopies();
      if (c.copies) {
        EXPECT_GT(copies, 0);
        EXPECT_EQ(rig.page.updates.back().rects[0].encoding, RectEncoding::copy) << "copies first";
        // What came in, on whole tiles (and the rows the fitting's edges take from), encoded; the rest copied.
        EXPECT_LE(encoded, 320 * (std::abs(c.dy) / 32 + 2) * 32);
      } else {
        EXPECT_EQ(copies, 0);
      }
      rig.ackAll();
    }
    // The kept picture moved with the page's: a small change later is found and sent alone.
    rig.source.fill(100, 100, 8, 8, 0, 0, 255);
    rig.step();
    EXPECT_TRUE(showsPicture());
    EXPECT_LE(rig.page.lastEncodedAndCopies().first, 64 * 64);
    rig.ackAll();
    // Exact stays exact: nothing to paint over.
    rig.step(1s);
    // One whole update, three scrolls and the small change make five.
    EXPECT_EQ(rig.page.updates.size(), 5u);
  }
  // Without copies (the option) the same scroll is encoded again.
  Rig rig({.copies = false});
  rig.source.lines(0, 256, 1000);
  rig.step();
  rig.ackAll();
  rig.source.scroll(13);
  rig.step();
  EXPECT_EQ(rig.page.lastEncodedAndCopies().second, 0);
  EXPECT_TRUE(rig.page.shows(rig.source));
}

TEST(ScreenStream, ACopiedLossyAreaStaysLossyUntilPaintedOver) {
  Rig rig;
  rig.source.lines(0, 256, 1000);
  rig.source.noise(64, 64, 128, 96, 1);  // a photo in the text: sent as JPEG
  rig.step();
  rig.ackAll();
  ASSERT_FALSE(rig.page.shows(rig.source));
  // Exactly one tile, so the photo's lossy tiles land on whole tiles again.
  rig.source.scroll(32);
  rig.source.lines(224, 256, 2000);
  rig.step();
  ASSERT_EQ(rig.page.updates.size(), 2u);
  EXPECT_GT(rig.page.lastEncodedAndCopies().second, 0);
  EXPECT_FALSE(rig.page.shows(rig.source)) << "the photo moved as the page had it: lossy";
  rig.ackAll();
  // The still time runs from the copy, since moved lossy pixels count as lossy from then on: 320
  // ms is past the limit.
  rig.step(320ms);
  ASSERT_EQ(rig.page.updates.size(), 3u) << "the paint-over";
  for (const auto& r : rig.page.updates[2].rects) EXPECT_EQ(r.encoding, RectEncoding::png);
  EXPECT_TRUE(rig.page.shows(rig.source)) << "exact where the photo went";
  rig.ackAll();
  rig.step(1s);
  EXPECT_EQ(rig.page.updates.size(), 3u) << "and nothing more";
}

TEST(ScreenStream, LargeUpdatesComeInBandsEncodedSideBySide) {
  Rig rig({}, 1920, 1080, 640, 512);
  rig.stream.addEncoder(std::make_unique<FakeEncoder>());
  rig.stream.addEncoder(std::make_unique<FakeEncoder>());
  // Stripes put several colours into each tile, so that none becomes a solid fill and the bands
  // have something to encode. The 640 × 512 screen has 327680 pixels, over the 262144 from which
  // an update is cut.
  for (int y = 0; y < 512; y += 8) rig.source.fill(0, y, 640, 3, std::uint8_t(y), 40, 200);
  rig.step();
  ASSERT_EQ(rig.page.updates.size(), 1u);
  const auto& rects = rig.page.updates[0].rects;
  EXPECT_EQ(rects.size(), 4u) << "512 rows in bands of 128";
  for (const auto& r : rects) EXPECT_LE(r.rect.height, ScreenStream::kBandRows);
  EXPECT_TRUE(rig.page.shows(rig.source));
  // A small change stays one rectangle.
  rig.ackAll();
  rig.source.fill(10, 10, 20, 20, 1, 2, 3);
  rig.step();
  ASSERT_EQ(rig.page.updates.size(), 2u);
  EXPECT_EQ(rig.page.updates[1].rects.size(), 1u);
  EXPECT_TRUE(rig.page.shows(rig.source));
}

int count(const UpdateRead& u, RectEncoding e) {
  return int(std::count_if(u.rects.begin(), u.rects.end(), [&](const EncodedRect& r) { return r.encoding == e; }));
}

TEST(ScreenStream, TheDeflateStreamWhenAskedRestartedByEveryWholeUpdate) {
  ScreenStream::Options o;
  o.lossless = RectEncoding::zlib;
  Rig rig(o, 1920, 1080, 640, 512);
  rig.stream.addEncoder(std::make_unique<FakeEncoder>());
  for (int y = 0; y < 512; y += 8) rig.source.fill(0, y, 640, 3, std::uint8_t(y), 40, 200);
  rig.step();
  ASSERT_EQ(rig.page.updates.size(), 1u);
  // Restarted although no rectangle of this update uses the stream: the page restarts its side at
  // each whole update, and the two have to stay in step.
  EXPECT_EQ(rig.encoder.restarts, 1) << "a whole update starts the stream";
  EXPECT_EQ(count(rig.page.updates[0], RectEncoding::zlib), 0) << "bands on several threads go as PNG";
  EXPECT_EQ(count(rig.page.updates[0], RectEncoding::png), 4);
  EXPECT_TRUE(rig.page.shows(rig.source));

  // Small changes: encoding 5, one stream, not restarted.
  for (int i = 0; i < 3; ++i) {
    rig.ackAll();
    rig.source.fill(10 + 40 * i, 10, 20, 20, 1, 2, 3);
    rig.source.fill(15 + 40 * i, 15, 5, 5, 200, 2, 3);
    // Far from the first square, so the update has two rectangles, both written to the one stream
    // in their order.
    rig.source.fill(200, 300 + 40 * i, 70, 6, 9, 9, 90);
    rig.source.fill(210, 302 + 40 * i, 7, 2, 90, 9, 90);
    rig.step();
    ASSERT_EQ(rig.page.updates.size(), std::size_t(2 + i));
    EXPECT_EQ(count(rig.page.updates.back(), RectEncoding::zlib), int(rig.page.updates.back().rects.size()));
    EXPECT_EQ(rig.page.updates.back().rects.size(), 2u);
    EXPECT_TRUE(rig.page.shows(rig.source));
  }
  EXPECT_EQ(rig.encoder.restarts, 1);
  EXPECT_GT(rig.encoder.written, 0u);

  // A refresh: whole again, the stream restarted; here small enough for one thread, so encoding 5 too.
  Rig small(o);
  small.source.fill(100, 100, 50, 9, 200, 200, 200);
  small.step();
  EXPECT_EQ(small.encoder.restarts, 1);
  // Only the tiles the bar touches have more than one colour; the rest of the screen goes as solid
  // fills.
  EXPECT_EQ(count(small.page.updates[0], RectEncoding::zlib), 1);
  small.ackAll();
  small.stream.refresh();
  small.step();
  ASSERT_EQ(small.page.updates.size(), 2u);
  EXPECT_TRUE(small.page.updates[1].whole);
  EXPECT_EQ(small.encoder.restarts, 2);
  EXPECT_TRUE(small.page.shows(small.source));

  // A failed deflate ends the round (the stream ends with it); the program makes a new stream for the next.
  small.ackAll();
  small.encoder.failing = true;
  small.source.fill(1, 1, 9, 9, 3, 3, 3);
  small.source.fill(2, 2, 3, 3, 30, 3, 3);
  // Done by hand because Rig::step would fail the test on a round that answers false.
  small.now += 20ms;
  bool ok = true;
  small.stream.step(small.now, ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(small.page.updates.size(), 2u) << "nothing half-encoded is sent";
}

TEST(ScreenStream, PngWithoutTheAskOrWhereTheEncoderCannotDeflate) {
  ScreenStream::Options o;
  o.lossless = RectEncoding::zlib;
  Rig asked(o), unasked;
  asked.encoder.deflating = false;
  for (Rig* rig : {&asked, &unasked}) {
    rig->step();
    rig->ackAll();
    rig->source.fill(10, 10, 20, 20, 1, 2, 3);
    rig->source.fill(12, 12, 3, 3, 100, 2, 3);
    rig->step();
    ASSERT_EQ(rig->page.updates.size(), 2u);
    EXPECT_EQ(count(rig->page.updates[1], RectEncoding::png), 1);
    // The first update was whole, yet nothing is restarted: that happens only when encoding 5 is
    // in use.
    EXPECT_EQ(rig->encoder.restarts, 0);
    EXPECT_EQ(rig->encoder.written, 0u);
  }
}

TEST(ScreenStream, NothingWhileUnavailableThenWhole_AndRefresh) {
  Rig rig;
  rig.step();
  rig.ackAll();
  rig.source.open = false;  // locked, or a second monitor
  rig.source.fill(0, 0, 50, 50, 9, 9, 9);
  // The rounds go on while the screen is closed, so the drawing above could be sent here if the
  // stream did not check first.
  for (int i = 0; i < 5; ++i) rig.step(200ms);
  EXPECT_EQ(rig.page.updates.size(), 1u);
  EXPECT_TRUE(rig.stream.paused());
  rig.source.open = true;
  rig.step();
  ASSERT_EQ(rig.page.updates.size(), 2u);
  // Whole rather than just the damage, as the page can't be assumed to hold what was on the screen
  // before the pause.
  EXPECT_TRUE(rig.page.updates[1].whole);
  EXPECT_TRUE(rig.page.shows(rig.source));
  rig.ackAll();
  rig.stream.refresh();
  rig.step();
  ASSERT_EQ(rig.page.updates.size(), 3u);
  EXPECT_TRUE(rig.page.updates[2].whole) << "a page that lost its canvas";
}

TEST(ScreenStream, CursorShapeAndPositionInPicturePixels) {
  // A 320 × 256 screen in a 160 × 240 box: the picture is 160 × 128.
  Rig rig({}, 160, 240);
  rig.source.cursor = CursorImage{2, 1, 1, 0, {1, 2, 3, 255, 4, 5, 6, 128}};
  rig.source.px = 100, rig.source.py = 50;
  rig.step();
  ASSERT_EQ(rig.page.cursor.size(), 2u);
  // Halved as the picture is: the two pixels become one, weighted by their alpha.
  EXPECT_EQ(rig.page.cursor[0], (std::vector<std::uint8_t>{2, 1, 0, 1, 0, 0, 0, 0, 0, 'C', 2, 3, 4}));
  // The pointer is scaled like the picture, 100, 50 to 50, 25, and follows the shape.
  EXPECT_EQ(rig.page.cursor[1], cursorPositionMessage(50, 25));
  rig.step();
  EXPECT_EQ(rig.page.cursor.size(), 2u) << "unchanged: nothing";
  rig.source.px = 102;
  rig.step(20ms);
  ASSERT_EQ(rig.page.cursor.size(), 3u);
  EXPECT_EQ(rig.page.cursor[2], cursorPositionMessage(51, 25));
  rig.source.px = 104;
  rig.step(1ms);
  rig.source.px = 106;
  rig.step(1ms);
  EXPECT_EQ(rig.page.cursor.size(), 3u) << "moves within the interval wait";
  // The move to 104 is never sent: when the interval has passed, only the latest position, 106,
  // goes out, as 53.
  rig.step(20ms);
  ASSERT_EQ(rig.page.cursor.size(), 4u);
  EXPECT_EQ(rig.page.cursor[3], cursorPositionMessage(53, 25)) << "the latest position";
  rig.source.cursor = CursorImage{};
  rig.step();
  EXPECT_EQ(rig.page.cursor.back(), cursorShapeMessage(0, 0, 0, 0, {})) << "hidden";
}

}  // namespace
}  // namespace kv::desktop
