// The remote-control notice on X11: a strip at the top of the screen, on a thread and a connection of its
// own. It is an override-redirect window, so no window manager frames, moves or focuses it, and it is
// raised again whenever another window comes to lie over it. It asks for no keyboard input and never sets
// the focus. The lock check takes it for what it is: a small window, not one that covers the screen.
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <cstring>
#include <string>
#include <thread>

#include "desktop/platform/control_notice.h"
#include "desktop/platform/x11.h"

namespace kv::desktop {
namespace {

constexpr int kWidth = 320, kHeight = 40;
constexpr int kButtonWidth = 76, kMargin = 6;
constexpr const char* kText = "\u6b63\u5728\u88ab\u8fdc\u7a0b\u63a7\u5236";  // 正在被远程控制
constexpr const char* kStop = "\u505c\u6b62";                                  // 停止

class ControlNoticeX11 final : public ControlNotice {
 public:
  ~ControlNoticeX11() override { close(); }

  void close() override {
    quit_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) ::close(wake_), wake_ = -1;
  }

  void start(std::function<void()> stop) override {
    if (thread_.joinable()) return;
    stop_ = std::move(stop);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return;
    thread_ = std::thread([this] { loop(); });
  }

  void show(bool shown) override {
    if (wanted_.exchange(shown) != shown) wake();
  }

 private:
  void wake() {
    if (wake_ < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
  }

  // The strip exists only while it is shown: a headless Chromium capturing the screen enumerates the
  // root's windows and ends on an X error over this one (an atom it never interned), so at least a host
  // that is not being controlled has none.
  struct Strip {
    Display* d = nullptr;
    Window w = 0;
    Visual* visual = nullptr;
    Colormap colormap = 0;
    XftDraw* draw = nullptr;
    XftFont* font = nullptr;
    XftColor white{}, dark{};
    bool pressed = false;

    Strip(Display* display) : d(display) {
      int screen = DefaultScreen(d);
      Window root = RootWindow(d, screen);
      int left = (DisplayWidth(d, screen) - kWidth) / 2;
      XSetWindowAttributes a{};
      a.override_redirect = True;
      a.background_pixel = 0xb3261e;  // a red that reads as "someone else is at the controls", not as calm
      a.border_pixel = 0xffffff;
      a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | VisibilityChangeMask;
      w = XCreateWindow(d, root, left, 0, kWidth, kHeight, 1, CopyFromParent, InputOutput, CopyFromParent,
                        CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask, &a);
      // Named and marked as wanting no input, for tools that look at it anyway.
      XStoreName(d, w, "\u6c83\u5c9a \u00b7 \u8fdc\u7a0b\u63a7\u5236\u63d0\u793a");
      XWMHints hints{};
      hints.flags = InputHint;
      hints.input = False;
      XSetWMHints(d, w, &hints);
      visual = DefaultVisual(d, screen);
      colormap = DefaultColormap(d, screen);
      draw = XftDrawCreate(d, w, visual, colormap);
      font = XftFontOpenName(d, screen, "Noto Sans CJK SC,WenQuanYi Micro Hei,sans-serif:size=11");
      XftColorAllocName(d, visual, colormap, "#ffffff", &white);
      XftColorAllocName(d, visual, colormap, "#7a1712", &dark);
      XMapRaised(d, w);
      XFlush(d);
    }
    ~Strip() {
      if (font) XftFontClose(d, font);
      XftColorFree(d, visual, colormap, &white);
      XftColorFree(d, visual, colormap, &dark);
      if (draw) XftDrawDestroy(draw);
      XDestroyWindow(d, w);
      XFlush(d);
    }
    static constexpr int buttonX = kWidth - kButtonWidth - kMargin;
    void text(const char* s, int x, int y) {
      if (font) XftDrawStringUtf8(draw, &white, font, x, y, reinterpret_cast<const FcChar8*>(s), int(std::strlen(s)));
    }
    void paint() {
      XClearWindow(d, w);
      int baseline = font ? (kHeight + font->ascent - font->descent) / 2 : kHeight / 2;
      text(kText, 14, baseline);
      if (draw) XftDrawRect(draw, &dark, buttonX, kMargin, kButtonWidth, kHeight - 2 * kMargin);
      XGlyphInfo extent{};
      if (font) XftTextExtentsUtf8(d, font, reinterpret_cast<const FcChar8*>(kStop), int(std::strlen(kStop)), &extent);
      text(kStop, buttonX + (kButtonWidth - extent.xOff) / 2, baseline);
    }
    static bool inButton(int x, int y) {
      return x >= buttonX && x < buttonX + kButtonWidth && y >= kMargin && y < kHeight - kMargin;
    }
  };

  void loop() {
    x11::DisplayPtr display = x11::openDisplay();
    if (!display) return;
    Display* d = display.get();
    std::unique_ptr<Strip> strip;
    while (!quit_ && !x11::displayLost()) {
      bool want = wanted_.load();
      if (want != bool(strip)) strip = want ? std::make_unique<Strip>(d) : nullptr;
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (!strip || e.xany.window != strip->w) continue;  // events of a strip already destroyed
        if (e.type == Expose && e.xexpose.count == 0) {
          strip->paint();
        } else if (e.type == VisibilityNotify && e.xvisibility.state != VisibilityUnobscured) {
          XRaiseWindow(d, strip->w);  // something was mapped or raised over the notice
        } else if (e.type == ButtonPress && e.xbutton.button == Button1) {
          strip->pressed = Strip::inButton(e.xbutton.x, e.xbutton.y);
        } else if (e.type == ButtonRelease && e.xbutton.button == Button1) {
          // A press and release both on the button, as a button behaves.
          if (strip->pressed && Strip::inButton(e.xbutton.x, e.xbutton.y) && stop_) stop_();
          strip->pressed = false;
        }
      }
      XFlush(d);
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_, POLLIN, 0}};
      poll(fds, 2, 1000);
      if (fds[1].revents & POLLIN) {
        std::uint64_t n;
        [[maybe_unused]] auto got = read(wake_, &n, sizeof n);
      }
    }
    strip.reset();
    // Xft lets go of its fonts with the connection, and fontconfig (used by nothing else in this program) of
    // its configuration and caches only when told.
    display.reset();
    FcFini();
  }

  std::function<void()> stop_;
  std::atomic<bool> wanted_{false};
  std::atomic<bool> quit_{false};
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<ControlNotice> ControlNotice::Create() { return std::make_unique<ControlNoticeX11>(); }

}  // namespace kv::desktop
