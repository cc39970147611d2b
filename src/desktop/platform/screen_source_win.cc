// The screen stream's source on Windows. Desktop Duplication where the system offers it: each frame names
// the areas that changed and is copied into the source's own copy of the screen as it comes. Otherwise, and
// for the rest of the stream once the duplication fails (access lost on a mode change or a switch to the
// secure desktop, an output it cannot follow), GDI: the screen is copied every kPollInterval and compared
// tile by tile with the copy before (frame_changes.h), and the areas asked for are copied again when
// grabbed. The cursor comes from GetCursorInfo on both paths, its image drawn with DrawIconEx over black
// and over white, which gives its alpha. The checks before any copy are those of "frame": one monitor and
// the ordinary input desktop.
#include "desktop/platform/screen_source_win.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "desktop/capture.h"
#include "desktop/frame_changes.h"
#include "desktop/platform/imaging_win.h"
#include "desktop/platform/win.h"

namespace kv::desktop {
namespace win {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
// GDI tells of no change: at most 25 copies of the screen a second.
constexpr milliseconds kPollInterval{40};
// A frame is waited for in slices this long, so a wake (an acknowledgement, the stop) is noticed within one.
constexpr unsigned kDuplicationSliceMs = 10;
constexpr int kTile = ChangeTracker::kTile;
// Larger cursor images than this are not sent.
constexpr int kLargestCursor = 256;

bool screenSize(int& w, int& h) {
  w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  return screenSizeValid(w, h);
}

bool capturable() { return GetSystemMetrics(SM_CMONITORS) == 1 && unlockedDesktop(); }

// Straight R, G, B, A from the cursor drawn over black and over white: a pixel of alpha a and colour c shows
// c·a over black and c·a + 255·(1 − a) over white. A pixel that inverts what is under it (white over
// black, black over white) has no such colour and is shown opaque black.
bool cursorImage(HCURSOR cursor, CursorImage& out) {
  ICONINFO info{};
  if (!GetIconInfo(cursor, &info)) return false;
  BITMAP bm{};
  int w = 0, h = 0;
  if (info.hbmColor && GetObjectW(info.hbmColor, sizeof bm, &bm)) w = bm.bmWidth, h = bm.bmHeight;
  else if (info.hbmMask && GetObjectW(info.hbmMask, sizeof bm, &bm)) w = bm.bmWidth, h = bm.bmHeight / 2;  // AND over XOR
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  if (w <= 0 || h <= 0 || w > kLargestCursor || h > kLargestCursor) return false;
  ScreenDc screen;
  DibBitmap black, white;
  if (!screen.dc || !black.ensure(screen.dc, w, h).empty() || !white.ensure(screen.dc, w, h).empty()) return false;
  PatBlt(black.dc(), 0, 0, w, h, BLACKNESS);
  PatBlt(white.dc(), 0, 0, w, h, WHITENESS);
  if (!DrawIconEx(black.dc(), 0, 0, cursor, w, h, 0, nullptr, DI_NORMAL) ||
      !DrawIconEx(white.dc(), 0, 0, cursor, w, h, 0, nullptr, DI_NORMAL))
    return false;
  GdiFlush();
  out.width = w, out.height = h;
  out.hotX = int(info.xHotspot), out.hotY = int(info.yHotspot);
  out.rgba.assign(std::size_t(w) * h * 4, 0);
  bool visible = false;
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
    const BYTE* b = black.bits() + i * 4;
    const BYTE* o = white.bits() + i * 4;
    std::uint8_t* d = out.rgba.data() + i * 4;
    int spread = 0;  // 255 − alpha, the largest of the three channels' difference
    bool inverted = false;
    for (int c = 0; c < 3; ++c) {
      spread = std::max(spread, int(o[c]) - int(b[c]));
      inverted = inverted || o[c] < b[c];
    }
    if (inverted) {
      d[0] = d[1] = d[2] = 0, d[3] = 255;
      visible = true;
      continue;
    }
    const int a = 255 - spread;
    if (a == 0) continue;
    for (int c = 0; c < 3; ++c) d[2 - c] = std::uint8_t(std::min(255, (int(b[c]) * 255 + a / 2) / a));
    d[3] = std::uint8_t(a);
    visible = true;
  }
  if (!visible) out = {};  // an invisible cursor is a hidden one
  return true;
}

class Source final : public ScreenSourceWin {
 public:
  explicit Source(OpenDuplication open) : open_(std::move(open)), wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~Source() override {
    duplication_.reset();
    if (wake_) CloseHandle(wake_);
  }

  Path path() const override { return path_; }
  std::string fallbackReason() const override { return why_; }

  bool available(int& width, int& height) override {
    int w = 0, h = 0;
    if (!screenSize(w, h) || !capturable()) return false;
    width = w, height = h;
    return true;
  }

  void wait(milliseconds timeout) override {
    const auto end = Clock::now() + timeout;
    if (!capturable()) {  // nothing to read: the stream asks again after its own pause
      WaitForSingleObject(wake_, DWORD(std::clamp(timeout, milliseconds(0), kPollInterval).count()));
      return;
    }
    start();
    for (;;) {
      if (WaitForSingleObject(wake_, 0) == WAIT_OBJECT_0 || pointerMoved()) return;
      const auto now = Clock::now();
      if (now >= end) return;
      const auto left = std::chrono::ceil<milliseconds>(end - now);
      if (path_ == Path::duplication) {
        if (pump(unsigned(std::min<std::int64_t>(left.count(), kDuplicationSliceMs)))) return;
        continue;
      }
      if (now >= nextPoll_) {
        nextPoll_ = now + kPollInterval;
        if (poll()) return;
      }
      const auto untilPoll = std::chrono::ceil<milliseconds>(nextPoll_ - Clock::now());
      const auto slice = std::clamp(std::min(left, untilPoll), milliseconds(0), kPollInterval);
      if (WaitForSingleObject(wake_, DWORD(slice.count())) == WAIT_OBJECT_0) return;
    }
  }

  void wake() override {
    if (wake_) SetEvent(wake_);
  }

  bool takeDamage(std::vector<ChangeRect>& rects) override {
    start();
    if (!told_) {  // the first round, and the first after a fallback: everything
      told_ = true;
      // The copy GDI's next compare starts from: the screen as this round reads it.
      if (path_ == Path::gdi && capturable()) poll(), nextPoll_ = Clock::now() + kPollInterval;
      damage_.clear();
      return false;
    }
    rects.insert(rects.end(), damage_.begin(), damage_.end());
    damage_.clear();
    return true;
  }

  void takeScrolls(std::vector<int>& shifts) override {
    shifts.insert(shifts.end(), shifts_.begin(), shifts_.end());
    shifts_.clear();
  }

  bool grab(std::span<const ChangeRect> areas, int width, int height, ScreenFrame& out) override {
    start();
    int sw = 0, sh = 0;
    if (!screenSize(sw, sh)) return false;
    ScreenDc screen;
    if (!screen.dc) return false;
    std::vector<ChangeRect> all;
    if (sw != screen_.width() || sh != screen_.height()) {
      // A new mode: the duplication of the old one cannot follow it.
      if (path_ == Path::duplication) fallBack("the screen's size changed");
      if (!screen_.ensure(screen.dc, sw, sh).empty()) return false;
      all = {{0, 0, sw, sh}};
      areas = all;
    }
    if (path_ != Path::duplication) {
      for (const ChangeRect& a : areas) {
        const int x0 = std::max(a.x, 0), y0 = std::max(a.y, 0);
        const int x1 = std::min(a.x + a.width, sw), y1 = std::min(a.y + a.height, sh);
        if (x0 < x1 && y0 < y1 && !BitBlt(screen_.dc(), x0, y0, x1 - x0, y1 - y0, screen.dc, x0, y0, kCopyWithLayers))
          return false;
      }
      GdiFlush();
    }
    if (width >= sw && height >= sh) {
      out = {screen_.bits(), sw, sh, screen_.stride()};
      return true;
    }
    // A smaller picture: the whole screen scaled with averaging, as a halftone stretch does.
    if (!scaled_.ensure(screen.dc, width, height).empty()) return false;
    SetStretchBltMode(scaled_.dc(), HALFTONE);
    SetBrushOrgEx(scaled_.dc(), 0, 0, nullptr);
    if (!StretchBlt(scaled_.dc(), 0, 0, width, height, screen_.dc(), 0, 0, sw, sh, SRCCOPY)) return false;
    GdiFlush();
    out = {scaled_.bits(), width, height, scaled_.stride()};
    return true;
  }

  bool cursorChanged(CursorImage& out) override {
    CURSORINFO ci{};
    ci.cbSize = sizeof ci;
    if (!GetCursorInfo(&ci)) return false;
    const bool shown = (ci.flags & CURSOR_SHOWING) && ci.hCursor;
    if (sentCursor_ && shown == sentShown_ && ci.hCursor == sentHandle_) return false;
    CursorImage image;
    if (shown && !cursorImage(ci.hCursor, image)) image = {};
    sentHandle_ = ci.hCursor, sentShown_ = shown;
    if (sentCursor_ && image == cursor_) return false;
    cursor_ = image;
    sentCursor_ = true;
    out = std::move(image);
    return true;
  }

  bool pointer(int& x, int& y) override {
    POINT p;
    if (!GetCursorPos(&p)) return false;
    x = int(p.x), y = int(p.y);
    return true;
  }

 private:
  // Decides the path at the first use: the duplication when it opens on an output of the screen's size
  // (the copy of the screen is then filled once through GDI and kept current by the frames), GDI otherwise.
  void start() {
    if (path_ != Path::undecided) return;
    std::string why;
    if (open_) duplication_ = open_(why);
    else why = "no duplication";
    int sw = 0, sh = 0;
    if (duplication_ && (!screenSize(sw, sh) || duplication_->width() != sw || duplication_->height() != sh))
      duplication_.reset(), why = "the duplicated output is not the screen";
    if (duplication_) {
      ScreenDc screen;
      if (!screen.dc || !screen_.ensure(screen.dc, sw, sh).empty() ||
          !BitBlt(screen_.dc(), 0, 0, sw, sh, screen.dc, 0, 0, kCopyWithLayers))
        duplication_.reset(), why = "screen copy unavailable";
      GdiFlush();
    }
    if (!duplication_) {
      path_ = Path::gdi;
      why_ = why.empty() ? "duplication unavailable" : why;
      return;
    }
    path_ = Path::duplication;
  }

  void fallBack(std::string why) {
    duplication_.reset();
    path_ = Path::gdi;
    why_ = std::move(why);
    told_ = false;  // the next round takes the whole screen through GDI
    tracker_.forget();
    nextPoll_ = {};
  }

  // Takes the next frame of the duplication (waiting at most ms) into the copy of the screen. True when the
  // picture changed, or the duplication failed (everything is read again through GDI).
  bool pump(unsigned ms) {
    DuplicatedFrame f;
    std::string why;
    switch (duplication_->next(ms, f, why)) {
      case Duplication::Next::timeout:
        return false;
      case Duplication::Next::failed:
        fallBack(why);
        return true;
      case Duplication::Next::frame:
        break;
    }
    bool changed = false;
    if (f.image && f.pixels) {
      const int w = std::min(screen_.width(), duplication_->width()), h = std::min(screen_.height(), duplication_->height());
      std::vector<ChangeRect> rects = f.everything ? std::vector<ChangeRect>{{0, 0, w, h}} : std::move(f.dirty);
      for (const ChangeRect& r : rects) {
        const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
        const int x1 = std::min(r.x + r.width, w), y1 = std::min(r.y + r.height, h);
        if (x0 >= x1 || y0 >= y1) continue;
        for (int y = y0; y < y1; ++y)
          std::memcpy(screen_.bits() + std::size_t(y) * screen_.stride() + std::size_t(x0) * 4,
                      f.pixels + std::size_t(y) * f.stride + std::size_t(x0) * 4, std::size_t(x1 - x0) * 4);
        damage_.push_back({x0, y0, x1 - x0, y1 - y0});
        changed = true;
      }
      if (changed) shifts_.insert(shifts_.end(), f.shifts.begin(), f.shifts.end());
    }
    duplication_->release();
    return changed;
  }

  // One GDI copy of the whole screen against the one before: the changed tiles become damage.
  bool poll() {
    int sw = 0, sh = 0;
    if (!screenSize(sw, sh)) return false;
    ScreenDc screen;
    if (!screen.dc || !polled_.ensure(screen.dc, sw, sh).empty() ||
        !BitBlt(polled_.dc(), 0, 0, sw, sh, screen.dc, 0, 0, kCopyWithLayers))
      return false;
    GdiFlush();
    const ChangeRect whole{0, 0, sw, sh};
    const auto& changed = tracker_.compare(polled_.bits(), sw, sh, polled_.stride(), {&whole, 1});
    if (std::find(changed.begin(), changed.end(), 1) == changed.end()) return false;
    const auto rects = mergeTiles(changed, (sw + kTile - 1) / kTile, (sh + kTile - 1) / kTile, kTile, sw, sh);
    damage_.insert(damage_.end(), rects.begin(), rects.end());
    return true;
  }

  // True when the pointer moved or the cursor changed since the last look.
  bool pointerMoved() {
    CURSORINFO ci{};
    ci.cbSize = sizeof ci;
    if (!GetCursorInfo(&ci)) return false;
    const bool moved = ci.ptScreenPos.x != seen_.ptScreenPos.x || ci.ptScreenPos.y != seen_.ptScreenPos.y ||
                       ci.hCursor != seen_.hCursor || ci.flags != seen_.flags;
    seen_ = ci;
    return moved;
  }

  OpenDuplication open_;
  HANDLE wake_;
  Path path_ = Path::undecided;
  std::string why_;
  std::unique_ptr<Duplication> duplication_;
  DibBitmap screen_, scaled_, polled_;
  ChangeTracker tracker_;  // the GDI path's last copy
  Clock::time_point nextPoll_{};
  std::vector<ChangeRect> damage_;
  std::vector<int> shifts_;  // the duplication's vertical moves since the last takeScrolls
  bool told_ = false;
  CURSORINFO seen_{};
  HCURSOR sentHandle_ = nullptr;
  bool sentShown_ = false, sentCursor_ = false;
  CursorImage cursor_;
};

// The stream's encoders through WIC. Windows has no WebP encoder: the stream sends PNG as its lossless
// encoding, as it does by default.
class Encoder final : public RectEncoder {
 public:
  bool png(const std::uint8_t* bgrx, int width, int height, int stride, std::vector<std::uint8_t>& out) override {
    toBgr(bgrx, stride, width, height, bgr_);
    return wic_.png(bgr_.data(), width, height, UINT(width) * 3, false, out, error_);
  }
  bool pngRGBA(const std::uint8_t* rgba, int width, int height, std::vector<std::uint8_t>& out) override {
    bgra_.resize(std::size_t(width) * height * 4);
    for (std::size_t i = 0; i < bgra_.size(); i += 4)
      bgra_[i] = rgba[i + 2], bgra_[i + 1] = rgba[i + 1], bgra_[i + 2] = rgba[i], bgra_[i + 3] = rgba[i + 3];
    return wic_.png(bgra_.data(), width, height, UINT(width) * 4, true, out, error_);
  }
  bool webpLossless(const std::uint8_t*, int, int, int, std::vector<std::uint8_t>&) override { return false; }
  bool jpeg(const std::uint8_t* bgrx, int width, int height, int stride, int quality,
            std::vector<std::uint8_t>& out) override {
    toBgr(bgrx, stride, width, height, bgr_);
    return wic_.jpeg(bgr_.data(), width, height, UINT(width) * 3, quality, out, error_);
  }

 private:
  WicEncoder wic_;
  std::vector<BYTE> bgr_, bgra_;
  std::string error_;
};

}  // namespace

std::unique_ptr<ScreenSourceWin> makeScreenSource(OpenDuplication open) { return std::make_unique<Source>(std::move(open)); }

}  // namespace win

std::unique_ptr<ScreenSource> ScreenSource::Create() { return win::makeScreenSource(win::openDesktopDuplication); }
std::unique_ptr<RectEncoder> RectEncoder::Create() { return std::make_unique<win::Encoder>(); }

}  // namespace kv::desktop
