#pragma once
// What the X11 platform tests share: the private X server's fixture, a small X client, a screen of one colour
// to grab, the pointer, JPEG decoding and colour checks, and a temporary home folder.
#include <gtest/gtest.h>
// Xlib's macros (None, Bool, ...) must come after GoogleTest.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/xvfb_fixture.h"

namespace kv::desktop::x11test {

using namespace std::chrono_literals;

// A small X client: one window over the whole screen with the keyboard focus, reading its own events.
class Client {
 public:
  Client() {
    d_ = XOpenDisplay(nullptr);
    Window root = DefaultRootWindow(d_);
    w_ = XCreateSimpleWindow(d_, root, 0, 0, 1280, 800, 0, 0, 0);
    XSelectInput(d_, w_, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
    XMapRaised(d_, w_);
    XEvent e;
    do XNextEvent(d_, &e); while (e.type != MapNotify);
    XSetInputFocus(d_, w_, RevertToPointerRoot, CurrentTime);
    XSync(d_, False);
  }
  ~Client() {
    XDestroyWindow(d_, w_);
    XCloseDisplay(d_);
  }
  Display* display() { return d_; }

  // Events of the window until none has come for a while, or until atMost have come.
  std::vector<XEvent> events(std::chrono::milliseconds quiet = 300ms, std::size_t atMost = SIZE_MAX) {
    std::vector<XEvent> out;
    auto last = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - last < quiet && out.size() < atMost) {
      while (out.size() < atMost && XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == MappingNotify) {
          XRefreshKeyboardMapping(&e.xmapping);
          continue;
        }
        if (e.type == KeyPress || e.type == KeyRelease || e.type == ButtonPress || e.type == ButtonRelease)
          out.push_back(e);
        // The keysym is looked up as the event is read, with the keyboard map of that moment.
        if (e.type == KeyPress) syms_.push_back(XLookupKeysym(&e.xkey, 0));
        last = std::chrono::steady_clock::now();
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, 5);
    }
    return out;
  }
  std::vector<KeySym> takeKeysyms() { return std::exchange(syms_, {}); }

 private:
  Display* d_;
  Window w_;
  std::vector<KeySym> syms_;
};

class X11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::startXvfb(1280, 800); }
};

// A screen for the grabbing tests: the suite's own 1280x800 server, or a second one of 2560x1600 (large),
// its root window painted one colour, and DISPLAY naming it until this ends (what is tested connects at its
// first call). display() is a connection of the test's own that draws on it; null when the server is not
// there.
class OneColourScreen {
 public:
  explicit OneColourScreen(bool large, unsigned long background = 0x0000ff)
      : name_(large ? testing::startExtraXvfb(2560, 1600) : getenv("DISPLAY")), saved_(getenv("DISPLAY")) {
    d_ = XOpenDisplay(name_.c_str());
    if (d_ == nullptr) return;
    root_ = DefaultRootWindow(d_);
    XSetWindowBackground(d_, root_, background);
    XClearWindow(d_, root_);
    XSync(d_, False);
    setenv("DISPLAY", name_.c_str(), 1);
  }
  ~OneColourScreen() {
    setenv("DISPLAY", saved_.c_str(), 1);
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  OneColourScreen(const OneColourScreen&) = delete;
  OneColourScreen& operator=(const OneColourScreen&) = delete;

  Display* display() const { return d_; }
  Window root() const { return root_; }

 private:
  std::string name_, saved_;
  Display* d_ = nullptr;
  Window root_ = 0;
};

inline std::pair<int, int> pointer(Display* d) {
  Window r, c;
  int x, y, wx, wy;
  unsigned m;
  XQueryPointer(d, DefaultRootWindow(d), &r, &c, &x, &y, &wx, &wy, &m);
  return {x, y};
}

inline std::vector<std::uint8_t> decode(const std::vector<std::uint8_t>& jpeg, int& w, int& h) {
  tjhandle tj = tjInitDecompress();
  int sub, cs;
  std::vector<std::uint8_t> rgb;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs) == 0) {
    rgb.resize(std::size_t(w) * h * 3);
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) != 0) rgb.clear();
  }
  tjDestroy(tj);
  return rgb;
}

inline void expectColour(const std::vector<std::uint8_t>& rgb, int w, int x, int y, int r, int g, int b) {
  const std::uint8_t* p = &rgb[(std::size_t(y) * w + x) * 3];
  EXPECT_NEAR(p[0], r, 6) << x << "," << y;
  EXPECT_NEAR(p[1], g, 6) << x << "," << y;
  EXPECT_NEAR(p[2], b, 6) << x << "," << y;
}

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvhome-XXXXXX";
    dir_ = mkdtemp(tmpl);
    for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* s = getenv(v);
      saved_.emplace_back(v, s ? std::optional<std::string>(s) : std::nullopt);
    }
    setenv("HOME", dir_.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline int mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

}  // namespace kv::desktop::x11test
