#include "desktop/screen_stream.h"

#include "desktop/zlib_rect.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace kv::desktop {
namespace {

void put16(std::vector<std::uint8_t>& out, int v) {
  out.push_back(std::uint8_t(v & 0xff));
  out.push_back(std::uint8_t((v >> 8) & 0xff));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t((v >> (8 * i)) & 0xff));
}

std::uint32_t pixelAt(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v & 0x00ffffffu;  // the X byte is not part of the colour
}

}  // namespace

std::vector<std::uint8_t> updateMessage(std::uint32_t sequence, bool whole, int width, int height,
                                        std::span<const EncodedRect> rects) {
  std::vector<std::uint8_t> out;
  std::size_t total = kUpdateHeaderBytes + rects.size() * kUpdateRectBytes;
  for (const auto& r : rects) total += r.data.size();
  out.reserve(total);
  out.push_back(std::uint8_t(ScreenMessage::update));
  out.push_back(whole ? kUpdateWhole : 0);
  put32(out, sequence);
  put16(out, width);
  put16(out, height);
  put16(out, int(rects.size()));
  for (const auto& r : rects) {
    put16(out, r.rect.x);
    put16(out, r.rect.y);
    put16(out, r.rect.width);
    put16(out, r.rect.height);
    out.push_back(std::uint8_t(r.encoding));
    put32(out, std::uint32_t(r.data.size()));
  }
  for (const auto& r : rects) out.insert(out.end(), r.data.begin(), r.data.end());
  return out;
}

std::vector<std::uint8_t> cursorShapeMessage(int width, int height, int hotX, int hotY,
                                             std::span<const std::uint8_t> png) {
  std::vector<std::uint8_t> out;
  out.push_back(std::uint8_t(ScreenMessage::cursorShape));
  put16(out, width);
  put16(out, height);
  put16(out, hotX);
  put16(out, hotY);
  out.insert(out.end(), png.begin(), png.end());
  return out;
}

std::vector<std::uint8_t> cursorPositionMessage(int x, int y) {
  std::vector<std::uint8_t> out;
  out.push_back(std::uint8_t(ScreenMessage::cursorPosition));
  put16(out, x);
  put16(out, y);
  return out;
}

bool readUpdateMessage(std::span<const std::uint8_t> b, UpdateRead& out) {
  auto u16 = [&](std::size_t at) { return int(b[at] | b[at + 1] << 8); };
  auto u32 = [&](std::size_t at) { return std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16; };
  out = {};
  if (b.size() < kUpdateHeaderBytes || b[0] != std::uint8_t(ScreenMessage::update)) return false;
  std::size_t count = std::size_t(u16(10)), at = kUpdateHeaderBytes + count * kUpdateRectBytes;
  if (b.size() < at) return false;
  UpdateRead u;
  u.whole = (b[1] & kUpdateWhole) != 0;
  u.sequence = u32(2);
  u.width = u16(6);
  u.height = u16(8);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t o = kUpdateHeaderBytes + i * kUpdateRectBytes, bytes = u32(o + 9);
    if (b.size() - at < bytes) return false;
    EncodedRect r;
    r.rect = {u16(o), u16(o + 2), u16(o + 4), u16(o + 6)};
    r.encoding = RectEncoding(b[o + 8]);
    r.data.assign(b.begin() + long(at), b.begin() + long(at + bytes));
    u.rects.push_back(std::move(r));
    at += bytes;
  }
  if (at != b.size()) return false;
  out = std::move(u);
  return true;
}

TileKind classifyTile(const std::uint8_t* px, int width, int height, int stride) {
  // Distinct colours, counted in a small open-addressed table until there are too many to be flat.
  constexpr int kSlots = 512;
  static_assert(kSlots > 2 * kFlatColours);
  std::uint32_t slots[kSlots];
  bool used[kSlots] = {};
  int distinct = 0;
  std::uint32_t last = pixelAt(px) ^ 1u;  // differs from the first pixel
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = px + std::size_t(y) * stride;
    for (int x = 0; x < width; ++x) {
      std::uint32_t c = pixelAt(row + std::size_t(x) * 4);
      if (c == last) continue;  // runs of one colour are the rule in flat content
      last = c;
      unsigned h = (c * 2654435761u) >> 23;
      while (used[h] && slots[h] != c) h = (h + 1) & (kSlots - 1);
      if (used[h]) continue;
      used[h] = true;
      slots[h] = c;
      if (++distinct > kFlatColours) return TileKind::busy;
    }
  }
  return distinct == 1 ? TileKind::solid : TileKind::flat;
}

bool solidColour(const std::uint8_t* px, int width, int height, int stride, std::uint8_t rgb[3]) {
  const std::uint32_t first = pixelAt(px);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = px + std::size_t(y) * stride;
    for (int x = 0; x < width; ++x)
      if (pixelAt(row + std::size_t(x) * 4) != first) return false;
  }
  rgb[0] = px[2], rgb[1] = px[1], rgb[2] = px[0];
  return true;
}

void PaintOver::reset(int tilesX, int tilesY) {
  tilesX_ = tilesX;
  since_.assign(std::size_t(tilesX) * tilesY, Clock::time_point{});
}

void PaintOver::lossy(int tx0, int ty0, int tx1, int ty1, Clock::time_point now) {
  for (int ty = ty0; ty < ty1; ++ty)
    for (int tx = tx0; tx < tx1; ++tx) since_[std::size_t(ty) * tilesX_ + tx] = now;
}

void PaintOver::exact(int tx0, int ty0, int tx1, int ty1) {
  for (int ty = ty0; ty < ty1; ++ty)
    for (int tx = tx0; tx < tx1; ++tx) since_[std::size_t(ty) * tilesX_ + tx] = Clock::time_point{};
}

bool PaintOver::due(Clock::time_point now, std::vector<std::uint8_t>& mask) const {
  mask.assign(since_.size(), 0);
  bool any = false;
  for (std::size_t i = 0; i < since_.size(); ++i) {
    if (since_[i] != Clock::time_point{} && now - since_[i] >= still_) mask[i] = 1, any = true;
  }
  return any;
}

void PaintOver::copied(std::span<const CopyRect> copies, int tile, int width, int height, Clock::time_point now) {
  if (since_.empty()) return;
  const std::vector<Clock::time_point> before = since_;
  for (const CopyRect& c : copies) {
    const int dx = c.srcX - c.rect.x, dy = c.srcY - c.rect.y;
    const int right = std::min(c.rect.x + c.rect.width, width), bottom = std::min(c.rect.y + c.rect.height, height);
    for (int ty = c.rect.y / tile; ty * tile < bottom; ++ty)
      for (int tx = c.rect.x / tile; tx * tile < right; ++tx) {
        // The part of this tile the copy draws, and the tiles it reads that part from.
        const int x0 = std::max(tx * tile, c.rect.x), x1 = std::min((tx + 1) * tile, right);
        const int y0 = std::max(ty * tile, c.rect.y), y1 = std::min((ty + 1) * tile, bottom);
        bool lossySource = false;
        for (int sy = (y0 + dy) / tile; sy <= (y1 - 1 + dy) / tile; ++sy)
          for (int sx = (x0 + dx) / tile; sx <= (x1 - 1 + dx) / tile; ++sx)
            lossySource |= before[std::size_t(sy) * tilesX_ + sx] != Clock::time_point{};
        const bool whole = x0 == tx * tile && x1 == std::min((tx + 1) * tile, width) && y0 == ty * tile &&
                           y1 == std::min((ty + 1) * tile, height);
        auto& t = since_[std::size_t(ty) * tilesX_ + tx];
        if (lossySource) t = now;
        else if (whole) t = Clock::time_point{};
      }
  }
}

PaintOver::Clock::time_point PaintOver::nextDue() const {
  auto first = Clock::time_point::max();
  for (auto t : since_)
    if (t != Clock::time_point{}) first = std::min(first, t + still_);
  return first;
}

ScreenStream::ScreenStream(ScreenSource& source, RectEncoder& encoder, int boxWidth, int boxHeight, Send send)
    : ScreenStream(source, encoder, boxWidth, boxHeight, std::move(send), Options{}) {}

ScreenStream::ScreenStream(ScreenSource& source, RectEncoder& encoder, int boxWidth, int boxHeight, Send send,
                           Options options)
    : source_(source),
      encoder_(encoder),
      boxWidth_(boxWidth),
      boxHeight_(boxHeight),
      send_(std::move(send)),
      options_(options),
      flow_(options.flow),
      paintOver_(options.paintOver) {}

void ScreenStream::ack(std::uint32_t sequence, Clock::time_point at) {
  {
    std::lock_guard lock(mu_);
    // The latest, not the largest: a number never sent is ignored by the flow and must not hide the next.
    // Its time of arrival, not of the next round: the flow measures the path by it.
    acked_ = sequence;
    ackedAt_ = at;
  }
  source_.wake();
}

void ScreenStream::refresh() {
  {
    std::lock_guard lock(mu_);
    refreshAsked_ = true;
  }
  source_.wake();
}

void ScreenStream::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  source_.wake();
}

void ScreenStream::markScreenTiles(const ChangeRect& r) {
  int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
  int x1 = std::min(r.x + r.width, screenWidth_), y1 = std::min(r.y + r.height, screenHeight_);
  if (x0 >= x1 || y0 >= y1) return;
  for (int ty = y0 / kTile; ty <= (y1 - 1) / kTile; ++ty)
    for (int tx = x0 / kTile; tx <= (x1 - 1) / kTile; ++tx) pending_[std::size_t(ty) * pendingTilesX_ + tx] = 1;
  anyPending_ = true;
}

CursorImage fitCursor(const CursorImage& c, int num, int den) {
  if (c.width == 0 || num >= den) return c;
  CursorImage out;
  out.width = std::max(1, int(std::int64_t{c.width} * num / den));
  out.height = std::max(1, int(std::int64_t{c.height} * num / den));
  out.hotX = std::min(out.width - 1, int(std::int64_t{c.hotX} * num / den));
  out.hotY = std::min(out.height - 1, int(std::int64_t{c.hotY} * num / den));
  out.rgba.resize(std::size_t(out.width) * out.height * 4);
  // Each picture pixel averages the cursor pixels it covers, weighted by their alpha (so the transparent
  // ones lend it no colour).
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      const int x0 = x * c.width / out.width, x1 = std::max(x0 + 1, (x + 1) * c.width / out.width);
      const int y0 = y * c.height / out.height, y1 = std::max(y0 + 1, (y + 1) * c.height / out.height);
      unsigned sum[3] = {}, alpha = 0, n = 0;
      for (int j = y0; j < y1; ++j)
        for (int i = x0; i < x1; ++i, ++n) {
          const std::uint8_t* p = &c.rgba[(std::size_t(j) * c.width + i) * 4];
          for (int k = 0; k < 3; ++k) sum[k] += unsigned(p[k]) * p[3];
          alpha += p[3];
        }
      std::uint8_t* q = &out.rgba[(std::size_t(y) * out.width + x) * 4];
      for (int k = 0; k < 3; ++k) q[k] = std::uint8_t(alpha ? (sum[k] + alpha / 2) / alpha : 0);
      q[3] = std::uint8_t((alpha + n / 2) / n);
    }
  return out;
}

void ScreenStream::sendCursor(Clock::time_point now) {
  CursorImage c;
  if (source_.cursorChanged(c)) {
    // In picture pixels, as the pointer's position.
    if (screenWidth_ > 0 && fit_.width < screenWidth_) c = fitCursor(c, fit_.width, screenWidth_);
    std::vector<std::uint8_t> png;
    if (c.width > 0 && !encoder_.pngRGBA(c.rgba.data(), c.width, c.height, png)) c.width = 0;
    if (c.width == 0) c.height = c.hotX = c.hotY = 0, png.clear();
    send_(cursorShapeMessage(c.width, c.height, c.hotX, c.hotY, png));
  }
  int x = 0, y = 0;
  if (source_.pointer(x, y) && screenWidth_ > 0) {
    // In picture pixels, like everything the page is told.
    x = std::clamp(int(std::int64_t{x} * fit_.width / screenWidth_), 0, fit_.width);
    y = std::clamp(int(std::int64_t{y} * fit_.height / screenHeight_), 0, fit_.height);
    if (x != pointerX_ || y != pointerY_) pointerX_ = x, pointerY_ = y, pointerPending_ = true;
  }
  // Pointer moves are as frequent as the mouse reports them; the page gets them at the update rate.
  if (pointerPending_ && now - pointerSent_ >= options_.flow.interval) {
    send_(cursorPositionMessage(pointerX_, pointerY_));
    pointerPending_ = false;
    pointerSent_ = now;
  }
}

std::chrono::microseconds ScreenStream::step(Clock::time_point now, bool& ok) {
  using std::chrono::microseconds;
  ok = true;
  {
    std::lock_guard lock(mu_);
    if (acked_) flow_.ack(acked_, ackedAt_);
    acked_ = 0;
    if (refreshAsked_) whole_ = true, refreshAsked_ = false;
  }
  int sw = 0, sh = 0;
  std::vector<ChangeRect> damage;
  if (!source_.available(sw, sh)) {
    // Nothing while the screen may not be captured; what changed meanwhile comes as one whole update.
    paused_ = true;
    source_.takeDamage(damage);
    return kUnavailableWait;
  }
  if (paused_) paused_ = false, whole_ = true;
  if (sw != screenWidth_ || sh != screenHeight_) {
    fit_ = fitCapture(boxWidth_, boxHeight_, sw, sh);
    if (!fit_.ok()) return ok = false, microseconds(0);
    screenWidth_ = sw, screenHeight_ = sh;
    pendingTilesX_ = (sw + kTile - 1) / kTile, pendingTilesY_ = (sh + kTile - 1) / kTile;
    pending_.assign(std::size_t(pendingTilesX_) * pendingTilesY_, 0);
    anyPending_ = false;
    whole_ = true;
  }
  if (!source_.takeDamage(damage)) damage = {{0, 0, sw, sh}};
  source_.takeScrolls(scrollHints_);
  for (const ChangeRect& r : damage) markScreenTiles(r);
  sendCursor(now);

  auto waitUntil = [&](Clock::time_point t) {
    auto d = std::chrono::duration_cast<microseconds>(t - now);
    return std::clamp(d, microseconds(0), microseconds(kLongestWait));
  };
  microseconds pointerWait = pointerPending_ ? waitUntil(pointerSent_ + options_.flow.interval) : microseconds(kLongestWait);
  const auto due = paintOver_.nextDue();
  if (!whole_ && !anyPending_ && due > now) return std::min(waitUntil(due), pointerWait);
  // Damage that comes while the window is full or the interval not over waits here, merged into the
  // pending tiles: the next update brings the state of the screen at its own time.
  if (!flow_.windowOpen()) return pointerWait;  // an acknowledgement wakes the stream
  if (now < flow_.nextAllowed()) return std::min(waitUntil(flow_.nextAllowed()), pointerWait);
  if (!sendUpdate(now)) ok = false;
  return std::min(waitUntil(paintOver_.nextDue()), pointerWait);
}

bool ScreenStream::sendUpdate(Clock::time_point now) {
  const int sw = screenWidth_, sh = screenHeight_, fw = fit_.width, fh = fit_.height;
  std::vector<ChangeRect> areas =
      whole_ ? std::vector<ChangeRect>{{0, 0, sw, sh}} : mergeTiles(pending_, pendingTilesX_, pendingTilesY_, kTile, sw, sh);
  ScreenFrame f;
  if (!source_.grab(areas, fw, fh, f) || f.width != fw || f.height != fh) return false;
  std::fill(pending_.begin(), pending_.end(), 0);
  anyPending_ = false;
  const bool whole = whole_;
  whole_ = false;
  // The areas in picture pixels: a scaled picture's pixel takes from its neighbours too.
  if (fw != sw || fh != sh) {
    for (ChangeRect& a : areas) {
      int x0 = std::max(0, int(std::int64_t{a.x} * fw / sw) - 1), y0 = std::max(0, int(std::int64_t{a.y} * fh / sh) - 1);
      int x1 = std::min(fw, int((std::int64_t{a.x + a.width} * fw + sw - 1) / sw) + 1);
      int y1 = std::min(fh, int((std::int64_t{a.y + a.height} * fh + sh - 1) / sh) + 1);
      a = {x0, y0, x1 - x0, y1 - y0};
    }
  }
  const int tilesX = (fw + kTile - 1) / kTile, tilesY = (fh + kTile - 1) / kTile;
  const bool deflating = options_.lossless == RectEncoding::zlib && encoder_.deflates();
  if (whole) {
    tracker_.forget();
    paintOver_.reset(tilesX, tilesY);
    // The page starts its inflater anew with a whole update too.
    if (deflating) encoder_.restartDeflate();
  }
  // Scrolled content first: found against the picture the page has (the kept frame) and applied to it as
  // the page will, so the compare below sees only what the copies do not bring.
  std::vector<CopyRect> copies;
  std::uint8_t* kept = tracker_.kept(fw, fh);
  if (options_.copies && !whole && kept) {
    std::vector<int> hints;
    for (int dy : scrollHints_)
      if (std::int64_t{dy} * fh % sh == 0) hints.push_back(int(std::int64_t{dy} * fh / sh));
    copies = findScrolls(kept, fw * 4, f.pixels, f.stride, fw, fh, areas, hints);
    if (!copies.empty()) {
      applyCopies(kept, fw * 4, copies);
      paintOver_.copied(copies, kTile, fw, fh, now);
    }
  }
  scrollHints_.clear();
  std::vector<std::uint8_t> changed = tracker_.compare(f.pixels, fw, fh, f.stride, areas);
  std::vector<std::uint8_t> due;
  paintOver_.due(now, due);

  auto tilePixels = [&](int tx, int ty) { return f.pixels + std::size_t(ty) * kTile * f.stride + std::size_t(tx) * kTile * 4; };
  std::vector<std::uint8_t> lossy(changed.size(), 0), exact(changed.size(), 0);
  int busy = 0;
  bool any = false;
  for (int ty = 0; ty < tilesY; ++ty)
    for (int tx = 0; tx < tilesX; ++tx) {
      const std::size_t i = std::size_t(ty) * tilesX + tx;
      if (changed[i]) {
        const int w = std::min(kTile, fw - tx * kTile), h = std::min(kTile, fh - ty * kTile);
        if (classifyTile(tilePixels(tx, ty), w, h, f.stride) == TileKind::busy) lossy[i] = 1, ++busy;
        else exact[i] = 1;
        any = true;
      } else if (due[i]) {
        exact[i] = 1;  // still since it went lossy: now losslessly
        any = true;
      }
    }
  if (!any && copies.empty()) return true;  // damage, but no pixel differs from what the page has
  if (busy > 0 && busy < options_.lossyMinTiles)
    for (std::size_t i = 0; i < lossy.size(); ++i)
      if (lossy[i]) lossy[i] = 0, exact[i] = 1;

  auto tiles = [&](const ChangeRect& r, auto mark) {
    mark(r.x / kTile, r.y / kTile, (r.x + r.width + kTile - 1) / kTile, (r.y + r.height + kTile - 1) / kTile);
  };
  // Lossy first: the lossless rectangles drawn after them win where the two meet.
  const auto lossyRects = mergeTiles(lossy, tilesX, tilesY, kTile, fw, fh);
  const auto exactRects = mergeTiles(exact, tilesX, tilesY, kTile, fw, fh);
  struct Job {
    ChangeRect rect;
    bool lossless;
  };
  std::vector<Job> jobs;
  std::int64_t area = 0;
  for (const ChangeRect& r : lossyRects) jobs.push_back({r, false}), area += std::int64_t{r.width} * r.height;
  for (const ChangeRect& r : exactRects) jobs.push_back({r, true}), area += std::int64_t{r.width} * r.height;
  const bool banded = area >= kBandPixels;
  // The deflate stream is one sequence: only an update encoded here, rectangle after rectangle, can use it.
  // A large one goes in bands on several threads as PNG (whose bytes it would hardly shrink: the stream's
  // window of 32 KiB holds little of a large area).
  const bool streamed = deflating && !banded;
  if (banded) {
    // Bands the encoders can take side by side, and the page's decoder too.
    std::vector<Job> bands;
    for (const Job& j : jobs)
      for (int y = j.rect.y; y < j.rect.y + j.rect.height; y += kBandRows)
        bands.push_back({{j.rect.x, y, j.rect.width, std::min(kBandRows, j.rect.y + j.rect.height - y)}, j.lossless});
    jobs = std::move(bands);
  }
  // The copies come first: they read the page's picture before this update, and what is encoded is drawn
  // over them.
  std::vector<EncodedRect> rects(copies.size() + jobs.size());
  for (std::size_t i = 0; i < copies.size(); ++i) {
    rects[i].rect = copies[i].rect;
    rects[i].encoding = RectEncoding::copy;
    put16(rects[i].data, copies[i].srcX);
    put16(rects[i].data, copies[i].srcY);
  }
  const std::size_t firstJob = copies.size();
  auto encodeOne = [&](RectEncoder& encoder, const Job& j, EncodedRect& e) {
    const ChangeRect& r = j.rect;
    e.rect = r;
    const std::uint8_t* p = f.pixels + std::size_t(r.y) * f.stride + std::size_t(r.x) * 4;
    std::uint8_t rgb[3];
    if (j.lossless && solidColour(p, r.width, r.height, f.stride, rgb)) {
      e.encoding = RectEncoding::solid;
      e.data = {rgb[0], rgb[1], rgb[2], 255};
      return true;
    }
    if (!j.lossless) {
      e.encoding = RectEncoding::jpeg;
      return encoder.jpeg(p, r.width, r.height, f.stride, options_.jpegQuality, e.data);
    }
    if (streamed) {
      e.encoding = RectEncoding::zlib;
      return zlibRect(encoder, p, r.width, r.height, f.stride, e.data);
    }
    if (options_.lossless == RectEncoding::webp) {
      e.encoding = RectEncoding::webp;
      return encoder.webpLossless(p, r.width, r.height, f.stride, e.data);
    }
    e.encoding = RectEncoding::png;
    return encoder.png(p, r.width, r.height, f.stride, e.data);
  };
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto worker = [&](RectEncoder& encoder) {
    for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();)
      if (!encodeOne(encoder, jobs[i], rects[firstJob + i])) failed = true;
  };
  std::vector<std::thread> threads;
  if (banded)
    for (std::size_t k = 0; k < helpers_.size() && k + 1 < jobs.size(); ++k)
      threads.emplace_back(worker, std::ref(*helpers_[k]));
  worker(encoder_);
  for (auto& t : threads) t.join();
  if (failed) return tracker_.forget(), whole_ = true, false;
  for (const ChangeRect& r : lossyRects)
    tiles(r, [&](int a, int b, int c, int d) { paintOver_.lossy(a, b, c, d, now); });
  for (const ChangeRect& r : exactRects) tiles(r, [&](int a, int b, int c, int d) { paintOver_.exact(a, b, c, d); });
  std::vector<std::uint8_t> message = updateMessage(flow_.lastSent() + 1, whole, fw, fh, rects);
  flow_.sent(now, message.size());
  send_(std::move(message));
  return true;
}

void ScreenStream::run(const std::function<bool()>& wanted) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
    }
    if (!wanted()) return;
    bool ok = true;
    auto wait = step(Clock::now(), ok);
    if (!ok) return;
    source_.wait(std::chrono::ceil<std::chrono::milliseconds>(wait));
  }
}

}  // namespace kv::desktop
