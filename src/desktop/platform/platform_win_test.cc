// The Windows platform against the real system (run under Wine in CI): windows of the test's own, drawn
// with GDI, receive the injected input and are what the capture sees.
#include <gtest/gtest.h>

#include <objbase.h>
#include <wincodec.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "desktop/capture.h"
#include "desktop/frame_changes.h"
#include "desktop/input_session.h"
#include "desktop/platform/platform.h"
#include "desktop/platform/screen_source_win.h"
#include "desktop/platform/win.h"
#include "desktop/profile_store.h"
#include "desktop/testing/test_platform.h"

namespace kv::desktop {
namespace {

using namespace std::chrono_literals;

constexpr char kId[] = "AAAAAAAAAAAAAAAAAAAAAA";

// Waits (up to a generous bound) until done() holds, pumping this thread's messages meanwhile.
template <class F>
bool waitFor(F done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A top-most window covering the whole screen in one colour, on a thread of its own with its message
// loop. It records the characters it receives.
class ColourWindow {
 public:
  // Covers the whole screen unless given a place (x, y, width, height).
  explicit ColourWindow(COLORREF colour, std::array<int, 4> place = {}) : colour_(colour), place_(place) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return hwnd_ != nullptr || failed_; });
  }
  ~ColourWindow() {
    if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  HWND hwnd() const { return hwnd_; }
  bool painted() const { return painted_; }
  std::u16string typed() {
    std::lock_guard lock(mu_);
    return typed_;
  }

 private:
  static LRESULT CALLBACK proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    auto* self = reinterpret_cast<ColourWindow*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    switch (m) {
      case WM_CHAR:
        if (self) {
          std::lock_guard lock(self->mu_);
          self->typed_.push_back(static_cast<char16_t>(w));
        }
        return 0;
      case WM_UNICHAR:
        if (w == UNICODE_NOCHAR) return TRUE;  // says that WM_UNICHAR is understood
        if (self) {
          std::lock_guard lock(self->mu_);
          if (w >= 0x10000) {
            self->typed_.push_back(static_cast<char16_t>(0xD800 + ((w - 0x10000) >> 10)));
            self->typed_.push_back(static_cast<char16_t>(0xDC00 + ((w - 0x10000) & 0x3FF)));
          } else {
            self->typed_.push_back(static_cast<char16_t>(w));
          }
        }
        return 0;
      case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(h, &ps);
        RECT r;
        GetClientRect(h, &r);
        HBRUSH brush = CreateSolidBrush(self ? self->colour_ : 0);
        FillRect(dc, &r, brush);
        DeleteObject(brush);
        EndPaint(h, &ps);
        GdiFlush();
        if (self) self->painted_ = true;
        return 0;
      }
      case WM_ERASEBKGND:
        return 1;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
  }

  void run() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KvTestColourWindow";
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    RegisterClassW(&wc);  // fails harmlessly when a previous window registered it
    bool placed = place_[2] > 0;
    HWND h = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"colour", WS_POPUP, place_[0], place_[1],
                             placed ? place_[2] : GetSystemMetrics(SM_CXSCREEN),
                             placed ? place_[3] : GetSystemMetrics(SM_CYSCREEN), nullptr, nullptr, wc.hInstance,
                             nullptr);
    if (h) {
      SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      ShowWindow(h, SW_SHOW);
      SetForegroundWindow(h);
      SetFocus(h);
      UpdateWindow(h);
    }
    {
      std::lock_guard lock(mu_);
      hwnd_ = h;
      failed_ = !h;
    }
    cv_.notify_all();
    if (!h) return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  COLORREF colour_;
  std::array<int, 4> place_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  HWND hwnd_ = nullptr;
  bool failed_ = false;
  std::atomic<bool> painted_{false};
  std::u16string typed_;
};

struct Decoded {
  UINT width = 0, height = 0;
  std::vector<BYTE> bgra;
  std::string error;
  // Mean of the colour channels over the whole image: {red, green, blue}.
  std::array<double, 3> mean() const {
    std::array<double, 3> sum{};
    for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
      sum[0] += bgra[i + 2];
      sum[1] += bgra[i + 1];
      sum[2] += bgra[i];
    }
    double n = bgra.size() / 4.0;
    return {sum[0] / n, sum[1] / n, sum[2] / n};
  }
};

// Decodes an image of the given container format with WIC into 32-bit blue-green-red-alpha pixels.
Decoded decodeImage(const std::vector<std::uint8_t>& jpeg, const GUID& container) {
  Decoded d;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IWICImagingFactory* factory = nullptr;
  IStream* stream = nullptr;
  IWICBitmapDecoder* decoder = nullptr;
  IWICBitmapFrameDecode* frame = nullptr;
  IWICBitmapSource* converted = nullptr;
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, jpeg.size());
  if (memory) {
    std::memcpy(GlobalLock(memory), jpeg.data(), jpeg.size());
    GlobalUnlock(memory);
  }
  if (!memory || FAILED(CreateStreamOnHGlobal(memory, TRUE, &stream)))
    d.error = "stream";
  else if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                   reinterpret_cast<void**>(&factory))))
    d.error = "factory";
  else if (FAILED(factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand, &decoder)))
    d.error = "not an image";
  else if (FAILED(decoder->GetFrame(0, &frame)) || FAILED(frame->GetSize(&d.width, &d.height)))
    d.error = "no frame";
  else if (FAILED(WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, frame, &converted)))
    d.error = "conversion";
  else {
    d.bgra.resize(std::size_t{d.width} * d.height * 4);
    if (FAILED(converted->CopyPixels(nullptr, d.width * 4, static_cast<UINT>(d.bgra.size()), d.bgra.data())))
      d.error = "pixels";
  }
  GUID format{};
  if (decoder && SUCCEEDED(decoder->GetContainerFormat(&format)) && !IsEqualGUID(format, container))
    d.error = "another format";
  for (IUnknown* p : std::initializer_list<IUnknown*>{converted, frame, decoder, factory, stream})
    if (p) p->Release();
  return d;
}

Decoded decodeJpeg(const std::vector<std::uint8_t>& jpeg) { return decodeImage(jpeg, GUID_ContainerFormatJpeg); }

TEST(WinMachine, OneMonitorAndTheUserDesktop) {
  auto machine = MachineState::Create();
  EXPECT_EQ(machine->monitorCount(), 1);
  EXPECT_TRUE(machine->unlockedDesktop());
}

// The session's pointer and text events reach the system through SendInput.
TEST(WinInput, PointerMovesAndTextArrivesAsCharacters) {
  ColourWindow window(RGB(255, 255, 255));
  ASSERT_NE(window.hwnd(), nullptr);
  auto machine = MachineState::Create();
  auto input = InputInjector::Create();
  InputSession session(*machine, *input);
  ASSERT_TRUE(session.start(kId, true, false));

  int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  for (auto [x, y] : {std::pair{0.25, 0.75}, std::pair{0.5, 0.5}, std::pair{1.0, 0.0}}) {
    Action move;
    move.kind = "move";
    move.x = x;
    move.y = y;
    ASSERT_EQ(session.apply(kId, {move}), "");
    POINT p{-1, -1};
    ASSERT_TRUE(waitFor([&] {
      GetCursorPos(&p);
      return std::abs(p.x - int(x * (sw - 1))) <= 1 && std::abs(p.y - int(y * (sh - 1))) <= 1;
    })) << x << "," << y << " gave " << p.x << "," << p.y;
  }

  ASSERT_TRUE(waitFor([&] { return GetForegroundWindow() == window.hwnd(); })) << "the test window has the focus";
  Action text;
  text.kind = "text";
  text.text = "A\u6c83\u5c9a \xF0\x9F\x98\x80z";  // CJK, a space and an emoji beyond the 16-bit range
  ASSERT_EQ(session.apply(kId, {text}), "");
  const std::u16string expected = u"A\u6c83\u5c9a \U0001F600z";
  EXPECT_TRUE(waitFor([&] { return window.typed() == expected; }))
      << "received " << window.typed().size() << " units of " << expected.size();
  session.stop();
}

TEST(WinInput, EmptyListSendsNothing) { EXPECT_TRUE(InputInjector::Create()->inject({})); }

TEST(WinCapture, KnownColourAtTheFittedSize) {
  ColourWindow window(RGB(220, 30, 40));
  ASSERT_NE(window.hwnd(), nullptr);
  ASSERT_TRUE(waitFor([&] { return window.painted(); }));
  int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  // The screen shows the window once its centre pixel has the colour.
  ASSERT_TRUE(waitFor([&] {
    HDC screen = GetDC(nullptr);
    COLORREF c = GetPixel(screen, sw / 2, sh / 2);
    ReleaseDC(nullptr, screen);
    return c == RGB(220, 30, 40);
  }));
  auto capturer = ScreenCapturer::Create();
  for (auto [bw, bh] : {std::pair{640, 480}, std::pair{1920, 1080}, std::pair{321, 241}}) {
    SCOPED_TRACE(std::to_string(bw) + "x" + std::to_string(bh));
    CaptureResult r = capturer->captureJPEG(bw, bh);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_GE(r.jpeg.size(), 4u);
    EXPECT_EQ(r.jpeg[0], 0xFF);
    EXPECT_EQ(r.jpeg[1], 0xD8);
    Decoded d = decodeJpeg(r.jpeg);
    ASSERT_EQ(d.error, "");
    FittedSize fit = fitCapture(bw, bh, sw, sh);
    EXPECT_EQ(int(d.width), fit.width);
    EXPECT_EQ(int(d.height), fit.height);
    auto [red, green, blue] = d.mean();
    EXPECT_NEAR(red, 220, 8);
    EXPECT_NEAR(green, 30, 8);
    EXPECT_NEAR(blue, 40, 8);
  }
  for (auto [bw, bh] : {std::pair{1921, 1080}, std::pair{1920, 1081}, std::pair{319, 240}, std::pair{320, 239}})
    EXPECT_EQ(capturer->captureJPEG(bw, bh).error, kUnsupportedCaptureSize) << bw << "x" << bh;
}

// Waits until the screen shows the colour at (x, y).
bool screenShows(int x, int y, COLORREF colour) {
  return waitFor([&] {
    HDC screen = GetDC(nullptr);
    COLORREF c = GetPixel(screen, x, y);
    ReleaseDC(nullptr, screen);
    return c == colour;
  });
}

// The answer of captureChanges taken apart, each rectangle with its decoded JPEG.
struct Changes {
  std::uint32_t sequence = 0;
  int width = 0, height = 0;
  std::vector<std::pair<ChangeRect, Decoded>> parts;
};

Changes readChanges(const std::vector<std::uint8_t>& b) {
  ChangesAnswer a;
  EXPECT_TRUE(readChangesAnswer(b, a)) << "the answer's layout";
  Changes c{a.sequence, a.width, a.height, {}};
  for (auto& [rect, jpeg] : a.parts) c.parts.emplace_back(rect, decodeJpeg(jpeg));
  return c;
}

// The colour of one decoded pixel: {red, green, blue}.
std::array<int, 3> pixelAt(const Decoded& d, int x, int y) {
  const BYTE* p = &d.bgra.at((std::size_t(y) * d.width + x) * 4);
  return {p[2], p[1], p[0]};
}

TEST(WinCapture, ChangedRegionDecodesToThePaintedColourAtItsPosition) {
  int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  ColourWindow back(RGB(30, 40, 200));
  ASSERT_NE(back.hwnd(), nullptr);
  ASSERT_TRUE(screenShows(sw / 2, sh / 2, RGB(30, 40, 200)));
  auto capturer = ScreenCapturer::Create();
  FittedSize fit = fitCapture(1920, 1080, sw, sh);
  ASSERT_EQ(std::pair(fit.width, fit.height), std::pair(sw, sh)) << "the test wants an unscaled screen";

  ChangesResult first = capturer->captureChanges(1920, 1080, 0);
  ASSERT_TRUE(first.ok()) << first.error;
  Changes whole = readChanges(first.body);
  EXPECT_EQ(std::pair(whole.width, whole.height), std::pair(sw, sh));
  ASSERT_EQ(whole.parts.size(), 1u);
  EXPECT_EQ(whole.parts[0].first, (ChangeRect{0, 0, sw, sh}));
  ASSERT_EQ(whole.parts[0].second.error, "");
  auto [r0, g0, b0] = whole.parts[0].second.mean();
  EXPECT_NEAR(r0, 30, 8);
  EXPECT_NEAR(g0, 40, 8);
  EXPECT_NEAR(b0, 200, 8);
  EXPECT_TRUE(capturer->captureChanges(1920, 1080, whole.sequence).unchanged()) << "nothing painted";

  // A small window of another colour: only the tiles around it come, and decode to it at its place.
  const int x = 100, y = 70, w = 120, h = 90;
  ColourWindow patch(RGB(240, 200, 20), {x, y, w, h});
  ASSERT_NE(patch.hwnd(), nullptr);
  ASSERT_TRUE(screenShows(x + w / 2, y + h / 2, RGB(240, 200, 20)));
  ChangesResult next = capturer->captureChanges(1920, 1080, whole.sequence);
  ASSERT_TRUE(next.ok()) << next.error;
  ASSERT_FALSE(next.unchanged());
  Changes changed = readChanges(next.body);
  EXPECT_EQ(changed.sequence, whole.sequence + 1);
  ASSERT_GE(changed.parts.size(), 1u);
  bool centre = false;
  for (const auto& [r, d] : changed.parts) {
    SCOPED_TRACE(std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
                 std::to_string(r.height));
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(std::pair(int(d.width), int(d.height)), std::pair(r.width, r.height));
    EXPECT_GE(r.x, x / 32 * 32);
    EXPECT_GE(r.y, y / 32 * 32);
    EXPECT_LE(r.x + r.width, (x + w + 31) / 32 * 32);
    EXPECT_LE(r.y + r.height, (y + h + 31) / 32 * 32);
    int cx = x + w / 2 - r.x, cy = y + h / 2 - r.y;
    if (cx < 0 || cy < 0 || cx >= r.width || cy >= r.height) continue;
    centre = true;
    auto [red, green, blue] = pixelAt(d, cx, cy);
    EXPECT_NEAR(red, 240, 12);
    EXPECT_NEAR(green, 200, 12);
    EXPECT_NEAR(blue, 20, 12);
    if (r.x < x - 6) {  // the back window's colour beside the patch
      auto [br, bg, bb] = pixelAt(d, x - 6 - r.x, cy);
      EXPECT_NEAR(br, 30, 12);
      EXPECT_NEAR(bb, 200, 12);
    }
  }
  EXPECT_TRUE(centre) << "a rectangle holds the patch's centre";
  EXPECT_TRUE(capturer->captureChanges(1920, 1080, changed.sequence).unchanged());
  Changes smaller = readChanges(capturer->captureChanges(640, 480, changed.sequence).body);
  ASSERT_EQ(smaller.parts.size(), 1u) << "a new size: the whole frame";
  FittedSize small = fitCapture(640, 480, sw, sh);
  EXPECT_EQ(smaller.parts[0].first, (ChangeRect{0, 0, small.width, small.height}));
}

// A stand-in for Desktop Duplication: frames of its own pixels (which the screen never shows, so a grab
// tells which path it read) and failures when scripted. After the script: no further frame.
struct DuplicationScript {
  struct Step {
    win::Duplication::Next result = win::Duplication::Next::frame;
    std::vector<ChangeRect> dirty;  // painted in `colour` (blue, green, red)
    std::vector<int> shifts;        // the frame's vertical moves
    bool image = true;
    std::array<BYTE, 3> colour{};
  };
  static Step frame(std::vector<ChangeRect> dirty, std::array<BYTE, 3> colour) {
    Step s;
    s.dirty = std::move(dirty), s.colour = colour;
    return s;
  }
  static Step pointerOnly() {
    Step s;
    s.image = false;
    return s;
  }
  static Step failure() {
    Step s;
    s.result = win::Duplication::Next::failed;
    return s;
  }
  DuplicationScript(int w, int h, std::vector<Step> script, std::string refusal = {})
      : width(w), height(h), steps(std::move(script)), refuse(std::move(refusal)) {}
  int width = 0, height = 0;
  std::vector<Step> steps;
  int opened = 0, frames = 0, released = 0;
  std::string refuse;  // set: the opening fails with it
};

class FakeDuplication final : public win::Duplication {
 public:
  explicit FakeDuplication(DuplicationScript& s) : s_(s), pixels_(std::size_t(s.width) * s.height * 4, 0) {}
  int width() const override { return s_.width; }
  int height() const override { return s_.height; }
  Next next(unsigned timeoutMs, win::DuplicatedFrame& out, std::string& why) override {
    EXPECT_FALSE(held_) << "a frame taken before the last was released";
    out = {};
    if (next_ >= s_.steps.size()) {
      Sleep(std::min(timeoutMs, 5u));
      return Next::timeout;
    }
    const auto& step = s_.steps[next_++];
    if (step.result == Next::failed) return why = "access lost", Next::failed;
    if (step.result == Next::timeout) return Next::timeout;
    for (const ChangeRect& r : step.dirty)
      for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x) std::memcpy(&pixels_[(std::size_t(y) * s_.width + x) * 4], step.colour.data(), 3);
    held_ = true;
    ++s_.frames;
    out.image = step.image;
    out.dirty = step.dirty;
    out.shifts = step.shifts;
    out.pixels = pixels_.data();
    out.stride = s_.width * 4;
    return Next::frame;
  }
  void release() override {
    if (held_) ++s_.released;
    held_ = false;
  }

 private:
  DuplicationScript& s_;
  std::vector<BYTE> pixels_;
  std::size_t next_ = 0;
  bool held_ = false;
};

win::OpenDuplication openFake(DuplicationScript& s) {
  return [&s](std::string& why) -> std::unique_ptr<win::Duplication> {
    ++s.opened;
    if (!s.refuse.empty()) return why = s.refuse, nullptr;
    return std::make_unique<FakeDuplication>(s);
  };
}

// The colour of a grabbed frame's pixel: {red, green, blue}.
std::array<int, 3> framePixel(const ScreenFrame& f, int x, int y) {
  const std::uint8_t* p = f.pixels + std::size_t(y) * f.stride + std::size_t(x) * 4;
  return {p[2], p[1], p[0]};
}

// Waits up to a generous bound for the source to report damage.
std::vector<ChangeRect> damageAfterWait(ScreenSource& source) {
  std::vector<ChangeRect> rects;
  for (auto end = std::chrono::steady_clock::now() + 10s; rects.empty() && std::chrono::steady_clock::now() < end;) {
    source.wait(100ms);
    EXPECT_TRUE(source.takeDamage(rects));
  }
  return rects;
}

// Where the duplication cannot be had, or serves an output that is not the screen, GDI reads the screen,
// and the duplication is not asked again during the stream.
TEST(WinScreenSource, WithoutAUsableDuplicationGdiReadsTheScreen) {
  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  ColourWindow back(RGB(30, 160, 90));
  ASSERT_NE(back.hwnd(), nullptr);
  ASSERT_TRUE(screenShows(sw / 2, sh / 2, RGB(30, 160, 90)));
  struct Case {
    const char* what;
    std::string refuse;
    int width, height;
    const char* reason;
  };
  for (const Case& c : {Case{"no adapter", "no adapter", sw, sh, "no adapter"},
                        Case{"another output's size", "", sw + 16, sh, "the duplicated output is not the screen"}}) {
    SCOPED_TRACE(c.what);
    DuplicationScript script(c.width, c.height, {DuplicationScript::frame({{0, 0, 64, 64}}, {1, 2, 3})}, c.refuse);
    auto source = win::makeScreenSource(openFake(script));
    EXPECT_EQ(source->path(), win::ScreenSourceWin::Path::undecided);
    int w = 0, h = 0;
    ASSERT_TRUE(source->available(w, h));
    EXPECT_EQ(std::pair(w, h), std::pair(sw, sh));
    std::vector<ChangeRect> rects;
    EXPECT_FALSE(source->takeDamage(rects)) << "the first round reads everything";
    EXPECT_EQ(source->path(), win::ScreenSourceWin::Path::gdi);
    EXPECT_EQ(source->fallbackReason(), c.reason);
    ScreenFrame f;
    const ChangeRect whole{0, 0, sw, sh};
    ASSERT_TRUE(source->grab({&whole, 1}, sw, sh, f));
    EXPECT_EQ((std::array{f.width, f.height}), (std::array{sw, sh}));
    EXPECT_EQ(framePixel(f, 10, 10), (std::array{30, 160, 90}));
    EXPECT_EQ(framePixel(f, sw / 2, sh / 2), (std::array{30, 160, 90}));
    for (int i = 0; i < 3; ++i) source->wait(20ms);
    EXPECT_EQ(script.opened, 1);
    EXPECT_EQ(script.frames, 0);
  }
}

// Through the duplication the source reports the frames' dirty rectangles (and the shifts of their moves)
// and hands out their pixels; a frame of only a pointer move changes nothing; a failure (access lost) goes
// over to GDI for good, and the next round reads the whole screen there.
TEST(WinScreenSource, DuplicationFramesThenTheFallbackAfterAFailure) {
  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  ColourWindow back(RGB(200, 60, 20));
  ASSERT_NE(back.hwnd(), nullptr);
  ASSERT_TRUE(screenShows(sw / 2, sh / 2, RGB(200, 60, 20)));
  const ChangeRect patch{40, 30, 50, 20}, moved{300, 100, 64, 32};
  auto withMove = DuplicationScript::frame({patch, moved}, {250, 0, 5});  // blue, green, red
  withMove.shifts = {13};
  DuplicationScript script(sw, sh, {withMove, DuplicationScript::pointerOnly(), DuplicationScript::failure()});
  auto source = win::makeScreenSource(openFake(script));
  std::vector<ChangeRect> rects;
  EXPECT_FALSE(source->takeDamage(rects));
  ASSERT_EQ(source->path(), win::ScreenSourceWin::Path::duplication);
  EXPECT_EQ(source->fallbackReason(), "");
  const ChangeRect whole{0, 0, sw, sh};
  ScreenFrame f;
  ASSERT_TRUE(source->grab({&whole, 1}, sw, sh, f));
  EXPECT_EQ(framePixel(f, patch.x, patch.y), (std::array{200, 60, 20})) << "the screen as GDI saw it at the start";

  rects = damageAfterWait(*source);
  EXPECT_EQ(rects, (std::vector<ChangeRect>{patch, moved}));
  std::vector<int> shifts;
  source->takeScrolls(shifts);
  EXPECT_EQ(shifts, std::vector<int>{13}) << "the move's shift, a hint for the stream's copies";
  shifts.clear();
  source->takeScrolls(shifts);
  EXPECT_TRUE(shifts.empty()) << "taken once";
  ASSERT_TRUE(source->grab(rects, sw, sh, f));
  EXPECT_EQ(framePixel(f, patch.x, patch.y), (std::array{5, 0, 250})) << "the duplicated frame's pixels";
  EXPECT_EQ(framePixel(f, patch.x + patch.width - 1, patch.y + patch.height - 1), (std::array{5, 0, 250}));
  EXPECT_EQ(framePixel(f, moved.x + 3, moved.y + 3), (std::array{5, 0, 250}));
  EXPECT_EQ(framePixel(f, patch.x + patch.width, patch.y), (std::array{200, 60, 20})) << "beside the rectangle";

  // The pointer-only frame, then the failure: the wait ends at the failure, and the next round is whole.
  source->wait(3s);
  EXPECT_EQ(source->path(), win::ScreenSourceWin::Path::gdi);
  EXPECT_EQ(source->fallbackReason(), "access lost");
  rects.clear();
  EXPECT_FALSE(source->takeDamage(rects));
  ASSERT_TRUE(source->grab({&whole, 1}, sw, sh, f));
  EXPECT_EQ(framePixel(f, patch.x, patch.y), (std::array{200, 60, 20})) << "read through GDI again";
  EXPECT_EQ(script.frames, 2);
  EXPECT_EQ(script.released, 2);

  // On GDI a change is found by the tile compare: the tiles around a new window, nothing else.
  const int x = 130, y = 90, w = 70, h = 50;
  ColourWindow patchWindow(RGB(20, 40, 240), {x, y, w, h});
  ASSERT_NE(patchWindow.hwnd(), nullptr);
  ASSERT_TRUE(screenShows(x + w / 2, y + h / 2, RGB(20, 40, 240)));
  rects = damageAfterWait(*source);
  ASSERT_FALSE(rects.empty());
  for (const ChangeRect& r : rects) {
    EXPECT_GE(r.x, x / 32 * 32 - 64);
    EXPECT_LE(r.x + r.width, (x + w + 31) / 32 * 32 + 64);
    EXPECT_GE(r.y, y / 32 * 32 - 64);
    EXPECT_LE(r.y + r.height, (y + h + 31) / 32 * 32 + 64);
  }
  ASSERT_TRUE(source->grab(rects, sw, sh, f));
  EXPECT_EQ(framePixel(f, x + w / 2, y + h / 2), (std::array{20, 40, 240}));
  EXPECT_EQ(script.opened, 1);
}

// The program's own source, on whichever path the system allows (GDI under Wine, which has no Desktop
// Duplication): the first round reads the screen as it is.
TEST(WinScreenSource, TheSystemSourceReadsTheScreen) {
  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  ColourWindow back(RGB(120, 20, 160));
  ASSERT_NE(back.hwnd(), nullptr);
  ASSERT_TRUE(screenShows(sw / 2, sh / 2, RGB(120, 20, 160)));
  auto source = win::makeScreenSource(win::openDesktopDuplication);
  std::vector<ChangeRect> rects;
  EXPECT_FALSE(source->takeDamage(rects));
  ASSERT_NE(source->path(), win::ScreenSourceWin::Path::undecided);
  RecordProperty("path", source->path() == win::ScreenSourceWin::Path::duplication ? "duplication" : "gdi");
  RecordProperty("fallback", source->fallbackReason());
  std::printf("screen source: %s %s\n", source->path() == win::ScreenSourceWin::Path::duplication ? "duplication" : "gdi",
              source->fallbackReason().c_str());
  const ChangeRect whole{0, 0, sw, sh};
  ScreenFrame f;
  ASSERT_TRUE(source->grab({&whole, 1}, sw, sh, f));
  EXPECT_EQ(framePixel(f, sw / 2, sh / 2), (std::array{120, 20, 160}));
}

// A smaller box gets the whole screen scaled to it; a woken wait ends at once.
TEST(WinScreenSource, ScaledGrabAndWake) {
  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  ColourWindow back(RGB(90, 90, 200));
  ASSERT_NE(back.hwnd(), nullptr);
  ASSERT_TRUE(screenShows(sw / 2, sh / 2, RGB(90, 90, 200)));
  DuplicationScript script(0, 0, {}, "none");
  auto source = win::makeScreenSource(openFake(script));
  FittedSize fit = fitCapture(640, 480, sw, sh);
  const ChangeRect whole{0, 0, sw, sh};
  ScreenFrame f;
  ASSERT_TRUE(source->grab({&whole, 1}, fit.width, fit.height, f));
  EXPECT_EQ((std::array{f.width, f.height}), (std::array{fit.width, fit.height}));
  EXPECT_EQ(framePixel(f, fit.width / 2, fit.height / 2), (std::array{90, 90, 200}));
  // The wake comes before the wait; a wait that missed it would poll the still screen for a minute.
  source->wake();
  const auto start = std::chrono::steady_clock::now();
  source->wait(60s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// The encoders: PNG decodes to exactly the pixels given (with alpha for the cursor's), JPEG to about them.
TEST(WinScreenSource, EncodersRoundTrip) {
  auto encoder = RectEncoder::Create();
  ASSERT_TRUE(encoder);
  const int w = 37, h = 19;
  std::vector<std::uint8_t> bgrx(std::size_t(w) * h * 4), rgba(std::size_t(w) * h * 4);
  for (int i = 0; i < w * h; ++i) {
    bgrx[i * 4] = std::uint8_t(i * 7), bgrx[i * 4 + 1] = std::uint8_t(i * 13), bgrx[i * 4 + 2] = std::uint8_t(i * 3);
    bgrx[i * 4 + 3] = 0;  // unused
    rgba[i * 4] = std::uint8_t(i), rgba[i * 4 + 1] = std::uint8_t(255 - i), rgba[i * 4 + 2] = 40;
    rgba[i * 4 + 3] = std::uint8_t(i % 3 == 0 ? 0 : i % 3 == 1 ? 128 : 255);
  }
  std::vector<std::uint8_t> png;
  ASSERT_TRUE(encoder->png(bgrx.data(), w, h, w * 4, png));
  Decoded d = decodeImage(png, GUID_ContainerFormatPng);
  ASSERT_EQ(d.error, "");
  ASSERT_EQ(std::pair(d.width, d.height), std::pair(UINT(w), UINT(h)));
  for (int i = 0; i < w * h; ++i) {
    ASSERT_EQ((std::array{d.bgra[i * 4], d.bgra[i * 4 + 1], d.bgra[i * 4 + 2], d.bgra[i * 4 + 3]}),
              (std::array<BYTE, 4>{bgrx[i * 4], bgrx[i * 4 + 1], bgrx[i * 4 + 2], 255}))
        << "pixel " << i;
  }
  ASSERT_TRUE(encoder->pngRGBA(rgba.data(), w, h, png));
  d = decodeImage(png, GUID_ContainerFormatPng);
  ASSERT_EQ(d.error, "");
  for (int i = 0; i < w * h; ++i) {
    ASSERT_EQ((std::array{d.bgra[i * 4 + 2], d.bgra[i * 4 + 1], d.bgra[i * 4], d.bgra[i * 4 + 3]}),
              (std::array<BYTE, 4>{rgba[i * 4], rgba[i * 4 + 1], rgba[i * 4 + 2], rgba[i * 4 + 3]}))
        << "pixel " << i;
  }
  std::vector<std::uint8_t> flat(std::size_t(64) * 48 * 4);
  for (std::size_t i = 0; i < flat.size(); i += 4) flat[i] = 200, flat[i + 1] = 100, flat[i + 2] = 50;
  std::vector<std::uint8_t> jpeg;
  ASSERT_TRUE(encoder->jpeg(flat.data(), 64, 48, 64 * 4, 90, jpeg));
  d = decodeJpeg(jpeg);
  ASSERT_EQ(d.error, "");
  auto [r, g, b] = d.mean();
  EXPECT_NEAR(r, 50, 6);
  EXPECT_NEAR(g, 100, 6);
  EXPECT_NEAR(b, 200, 6);
  EXPECT_FALSE(encoder->webpLossless(flat.data(), 64, 48, 64 * 4, jpeg)) << "no WebP encoder on Windows";
}

// The cursor over a window of the test: the arrow its class names, drawn with its alpha; asked again
// without a change, nothing new.
TEST(WinScreenSource, CursorShapeAndPosition) {
  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  ColourWindow back(RGB(255, 255, 255));
  ASSERT_NE(back.hwnd(), nullptr);
  ASSERT_TRUE(screenShows(sw / 2, sh / 2, RGB(255, 255, 255)));
  ASSERT_TRUE(SetCursorPos(sw / 3, sh / 3));
  DuplicationScript script(0, 0, {}, "none");
  auto source = win::makeScreenSource(openFake(script));
  int x = -1, y = -1;
  EXPECT_TRUE(waitFor([&] { return source->pointer(x, y) && x == sw / 3 && y == sh / 3; }));
  // The window's arrow takes over once the window has handled the pointer's arrival (WM_SETCURSOR, on its
  // own thread): until then the first answer may be the cursor before it, or none.
  CursorImage image;
  ASSERT_TRUE(waitFor([&] {
    CursorImage now;
    if (source->cursorChanged(now)) image = std::move(now);
    return image.width > 0;
  })) << "a shown cursor within the limit";
  // The arrow: opaque white inside an outline (opaque black, or a soft shadow where the cursor has one),
  // transparent beside it.
  ASSERT_EQ(std::pair(image.width, image.height), std::pair(GetSystemMetrics(SM_CXCURSOR), GetSystemMetrics(SM_CYCURSOR)));
  EXPECT_EQ(image.rgba.size(), std::size_t(image.width) * image.height * 4);
  EXPECT_LT(image.hotX, image.width);
  EXPECT_LT(image.hotY, image.height);
  int outline = 0, white = 0, clear = 0;
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    const auto* p = &image.rgba[i];
    outline += p[3] > 0 && p[0] < 128 && p[1] < 128 && p[2] < 128;
    white += p[3] == 255 && p[0] == 255 && p[1] == 255 && p[2] == 255;
    clear += p[3] == 0;
  }
  EXPECT_GT(outline, 10);
  EXPECT_GT(white, 10);
  EXPECT_GT(clear, image.width * image.height / 2);
  CursorImage again;
  EXPECT_FALSE(source->cursorChanged(again)) << "no change, no new shape";
}

TEST(WinSecrets, RoundTripAndTamperFailure) {
  auto secrets = SecretProtector::Create();
  std::string text = "{\"hostKey\":\"RD2.secret\"}";
  std::vector<std::uint8_t> plain(text.begin(), text.end()), sealed, opened;
  std::string error;
  ASSERT_TRUE(secrets->protect(plain, true, sealed, error)) << error;
  EXPECT_GT(sealed.size(), plain.size());
  EXPECT_EQ(std::search(sealed.begin(), sealed.end(), plain.begin(), plain.end()), sealed.end())
      << "the plain text is not in the protected bytes";
  ASSERT_TRUE(secrets->protect(sealed, false, opened, error)) << error;
  EXPECT_EQ(opened, plain);

  std::vector<std::uint8_t> tampered = sealed;
  tampered[tampered.size() - 5] ^= 0x01;
  error.clear();
  EXPECT_FALSE(secrets->protect(tampered, false, opened, error));
  EXPECT_NE(error, "");
  std::vector<std::uint8_t> junk = {1, 2, 3};
  EXPECT_FALSE(secrets->protect(junk, false, opened, error));
}

// The emergency stop: a synthesised Ctrl+Alt+Shift+F12 reaches the watcher and ends the session.
// Runs as a test program of its own (see CMakeLists.txt): under Wine 8 the synthesised press crashes the
// wineserver once the process has had a window with the keyboard focus.
TEST(WinHotkey, PressStopsTheSessionAndASecondWatcherIsRefused) {
  auto machine = MachineState::Create();
  testing::FakeInput records;
  InputSession session(*machine, records);
  std::atomic<int> registered{-1};
  std::atomic<int> presses{0};
  auto watcher = HotkeyWatcher::Create();
  watcher->watch([&](bool ok) { registered = ok; },
                 [&] {
                   session.stop();
                   ++presses;
                 });
  ASSERT_TRUE(waitFor([&] { return registered >= 0; }));
  ASSERT_EQ(registered, 1);

  ASSERT_TRUE(session.arm());
  ASSERT_TRUE(session.start(kId, true, false));
  auto key = [](WORD vk, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    return in;
  };
  INPUT press[] = {key(VK_CONTROL, false), key(VK_MENU, false), key(VK_SHIFT, false), key(VK_F12, false),
                   key(VK_F12, true),      key(VK_SHIFT, true), key(VK_MENU, true),  key(VK_CONTROL, true)};
  ASSERT_EQ(SendInput(8, press, sizeof(INPUT)), 8u);
  EXPECT_TRUE(waitFor([&] { return presses >= 1; }));
  EXPECT_EQ(session.currentId(), "");
  EXPECT_FALSE(session.isArmed());

  // F12 with two of the three modifiers is not the hotkey.
  INPUT partial[] = {key(VK_CONTROL, false), key(VK_MENU, false), key(VK_F12, false),
                     key(VK_F12, true),      key(VK_MENU, true),  key(VK_CONTROL, true)};
  ASSERT_EQ(SendInput(6, partial, sizeof(INPUT)), 6u);
  ASSERT_EQ(SendInput(8, press, sizeof(INPUT)), 8u);
  EXPECT_TRUE(waitFor([&] { return presses >= 2; }));
  EXPECT_EQ(presses, 2) << "only the full combination counts";

  std::atomic<int> second{-1};
  auto other = HotkeyWatcher::Create();
  other->watch([&](bool ok) { second = ok; }, [] {});
  ASSERT_TRUE(waitFor([&] { return second >= 0; }));
  EXPECT_EQ(second, 0) << "the hotkey is already taken";

  // Keys remote input can hold or lock do not hide it: a hotkey matches the exact set of Alt, Ctrl, Shift
  // and Win, so a held Win key would, without the second registration.
  struct Case { const char* name; WORD vk; bool lock; } cases[] = {
      {"left Win", VK_LWIN, false},   {"right Win", VK_RWIN, false}, {"Caps Lock", VK_CAPITAL, true},
      {"Num Lock", VK_NUMLOCK, true}, {"Scroll Lock", VK_SCROLL, true},
  };
  for (const auto& c : cases) {
    INPUT hold[] = {key(c.vk, false), key(c.vk, true)};
    ASSERT_EQ(SendInput(c.lock ? 2 : 1, hold, sizeof(INPUT)), c.lock ? 2u : 1u) << c.name;
    int before = presses;
    ASSERT_EQ(SendInput(8, press, sizeof(INPUT)), 8u);
    EXPECT_TRUE(waitFor([&] { return presses > before; }, 3s)) << c.name;
    ASSERT_EQ(SendInput(c.lock ? 2 : 1, c.lock ? hold : hold + 1, sizeof(INPUT)), c.lock ? 2u : 1u) << c.name;
  }

  // Nor does F12 held by remote input, through the real injection: a press of a key already down would be
  // a repeat, which the hotkey passes over.
  auto injector = InputInjector::Create();
  InputSession remote(*machine, *injector);
  ASSERT_TRUE(remote.start(kId, true, false));
  Action f12;
  f12.kind = "key", f12.code = "F12", f12.down = true;
  ASSERT_EQ(remote.apply(kId, {f12}), "");
  EXPECT_FALSE(GetAsyncKeyState(VK_F12) & 0x8000) << "F12 is not left down";
  int before = presses;
  ASSERT_EQ(SendInput(8, press, sizeof(INPUT)), 8u);
  EXPECT_TRUE(waitFor([&] { return presses > before; }, 3s)) << "F12 held by remote input";
  remote.stop();
}

class WinFiles : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir = testing::uniqueTempFolder("kv-win-\u6c83-");
};

TEST_F(WinFiles, FoldersComeFromTheEnvironmentAsUtf8) {
  auto folders = DataFolders::Create();
  SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\Users\\\u6c83\\AppData\\Local");
  SetEnvironmentVariableW(L"AppData", L"C:\\Users\\\u6c83\\AppData\\Roaming");
  Folders f = folders->folders();
  EXPECT_EQ(f.local, "C:\\Users\\\u6c83\\AppData\\Local");
  EXPECT_EQ(f.roaming, "C:\\Users\\\u6c83\\AppData\\Roaming");
  SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
  EXPECT_EQ(folders->folders().local, "");
}

TEST_F(WinFiles, ReplaceIsOneStepAndReportsFailures) {
  auto files = DataFolders::Create();
  std::ofstream(dir / "new", std::ios::binary) << "new";
  std::ofstream(dir / "old", std::ios::binary) << "old";
  std::string error;
  ASSERT_TRUE(files->replaceFile(dir / "new", dir / "old", error)) << error;
  EXPECT_EQ(read(dir / "old"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
  EXPECT_FALSE(files->replaceFile(dir / "missing", dir / "old", error));
  EXPECT_NE(error, "");
  EXPECT_EQ(read(dir / "old"), "new");
}

// The profile store over the real protection and replace: every change replaces the file whole and
// survives a new store (a restart), and nothing temporary is left beside it.
TEST_F(WinFiles, ProfileSurvivesARestart) {
  auto secrets = SecretProtector::Create();
  auto files = DataFolders::Create();
  auto path = dir / "Korvelin" / "pairing.dat";
  {
    ProfileStore store(*secrets, *files, path);
    ASSERT_TRUE(store.pairAddress("https://relay.example").ok());
    auto reset = store.pairReset("");
    ASSERT_TRUE(reset.ok());
    ASSERT_TRUE(store.pairAddress("https://other.example").ok());
  }
  ProfileStore again(*secrets, *files, path);
  auto p = again.profile();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value.hostAddress, "https://other.example");
  EXPECT_EQ(p.value.hostKey.size(), 70u);
  EXPECT_EQ(read(path).find("other.example"), std::string::npos) << "the file is protected";
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(path.parent_path())) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "pairing.dat");
  }
  EXPECT_EQ(entries, 1);
}

// The error box: captioned with the program's name, showing the message, modal until dismissed.
// Puts UTF-16 text on the clipboard straight through the Win32 calls, as another program would.
void putUnits(const std::wstring& units) {
  HWND owner = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_TRUE(owner && OpenClipboard(owner));
  EmptyClipboard();
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (units.size() + 1) * sizeof(wchar_t));
  std::memcpy(GlobalLock(memory), units.c_str(), (units.size() + 1) * sizeof(wchar_t));
  GlobalUnlock(memory);
  EXPECT_NE(SetClipboardData(CF_UNICODETEXT, memory), nullptr);
  CloseClipboard();
  DestroyWindow(owner);
}

TEST(WinClipboard, TextRoundTripsThroughTheSystemClipboard) {
  auto clipboard = Clipboard::Create();
  const std::string text = "剪贴板 round trip\r\n🙂";
  ASSERT_TRUE(clipboard->write(text));
  ClipboardText got = Clipboard::Create()->read();
  EXPECT_EQ(got.kind, ClipboardText::text);
  EXPECT_EQ(got.value, text);

  putUnits(L"\u4ece\u522b\u5904 other program");
  EXPECT_EQ(clipboard->read().value, "从别处 other program");
  putUnits(std::wstring(kMaxClipboardText / 3, L'\u5b57') + L"a");
  EXPECT_EQ(clipboard->read().value.size(), kMaxClipboardText) << "at the limit in UTF-8 bytes";
  putUnits(std::wstring(kMaxClipboardText / 3 + 1, L'\u5b57'));
  EXPECT_EQ(clipboard->read().kind, ClipboardText::tooLong) << "over the limit only in UTF-8 bytes";
  putUnits(L"");
  EXPECT_EQ(clipboard->read().kind, ClipboardText::none);
  EXPECT_FALSE(clipboard->write(std::string(kMaxClipboardText + 1, 'a')));
}

TEST(WinErrorBox, CaptionAndMessage) {
  const std::string message = "\u65e0\u6cd5\u6253\u5f00\u7a97\u53e3\u3002";
  std::atomic<bool> returned{false};
  std::thread shown([&] {
    ErrorBox::Create()->show(message);
    returned = true;
  });
  HWND box = nullptr;
  ASSERT_TRUE(waitFor([&] { return (box = FindWindowW(nullptr, L"\u6c83\u5c9a")) != nullptr; }));
  std::wstring found;
  EnumChildWindows(
      box,
      [](HWND child, LPARAM l) -> BOOL {
        wchar_t text[256] = {};
        GetWindowTextW(child, text, 256);
        if (std::wstring_view(text) == L"\u65e0\u6cd5\u6253\u5f00\u7a97\u53e3\u3002")
          *reinterpret_cast<std::wstring*>(l) = text;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  EXPECT_EQ(win::narrow(found), message);
  EXPECT_FALSE(returned) << "the box is modal";
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  shown.join();
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace kv::desktop
