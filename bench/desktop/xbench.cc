// An X client for the end-to-end benchmarks. Every time it prints is the wall clock (CLOCK_REALTIME) in
// milliseconds with microsecond decimals, so that a browser page's clock can be set beside it.
//
//   korvelin-xbench pattern X Y W H
//     Maps a borderless window at X,Y. Each standard-input line "fill RRGGBB" paints the whole window in
//     that colour, waits until the server has done it (XSync) and prints "filled <time>".
//   korvelin-xbench text X Y W H FPS [STEP [marked]]
//     Maps a borderless window full of dense text that scrolls by STEP pixels (3 unless given) FPS times a
//     second, until standard input closes; then prints "frames <count> <seconds>". A STEP of half the
//     window or more makes each tick a change of the whole window. With "marked", each tick also shows the
//     typing mode's two markers and prints "typed <n> <time>" once the server has drawn it.
//   korvelin-xbench typing X Y W H FPS
//     Maps a borderless window of text, as an editor being typed into: FPS times a second one character is
//     typed at the caret and two 32 × 32 markers in the top right corner show the tick's number modulo 64
//     (the right one n, the left one n >> 3, each red if bit 0, green if bit 1, blue if bit 2 is set);
//     every eighth tick a band of six lines scrolls
//     up by one. Each tick prints "typed <n> <time>" once the server has drawn it. A small part of the
//     screen changes (the band is 78 pixels high). Ends with "frames <count> <seconds>".
//   korvelin-xbench listen
//     Reports every key, button and motion event that reaches the X server (XInput 2 raw events on the
//     root window, whatever window has the focus): "key <xtime>", "button <xtime>", "motion <xtime>", with
//     the server's own event time in ms. A standard-input line "sync" asks for the server time by a property
//     change and prints "sync <before> <xtime> <after>": the server stamped <xtime> between the two wall
//     clock readings, which bounds the offset between the two clocks.
//   korvelin-xbench grab
//     Prints the whole screen as a binary PPM (P6) on standard output and ends.
// Every mode prints "ready" once its window is mapped and ends when standard input closes. In text and
// typing, a standard-input line "stop" ends the ticks and prints "stopped <time>" (the last tick's picture
// stays on the screen) until standard input closes. An FPS of 0 draws each tick after the first on a
// standard-input line "tick" instead of on the clock (bench/desktop/screen_stream_bench.cc steps its
// streams between ticks).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

double wallMs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double monoSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

Window borderless(Display* d, int x, int y, unsigned w, unsigned h, long mask) {
  int screen = DefaultScreen(d);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = BlackPixel(d, screen);
  attrs.event_mask = mask;
  Window win = XCreateWindow(d, RootWindow(d, screen), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
  XMapRaised(d, win);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == MapNotify && ev.xmap.window == win) break;
  }
  return win;
}

// Reads one line from standard input without blocking past what is there; false at end of input.
bool readLine(std::string& pending, std::string& line, bool& closed) {
  auto nl = pending.find('\n');
  if (nl == std::string::npos) {
    char buf[256];
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) {
      closed = true;
      return false;
    }
    pending.append(buf, std::size_t(n));
    nl = pending.find('\n');
    if (nl == std::string::npos) return false;
  }
  line = pending.substr(0, nl);
  pending.erase(0, nl + 1);
  return true;
}

int pattern(Display* d, int x, int y, unsigned w, unsigned h) {
  Window win = borderless(d, x, y, w, h, StructureNotifyMask);
  GC gc = XCreateGC(d, win, 0, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);
  std::string pending, line;
  bool closed = false;
  while (!closed) {
    if (!readLine(pending, line, closed)) continue;
    unsigned rgb = 0;
    if (std::sscanf(line.c_str(), "fill %x", &rgb) != 1) continue;
    // A TrueColor 24-bit visual (Xvfb's default): the pixel value is the RGB value itself.
    XSetForeground(d, gc, rgb);
    XFillRectangle(d, win, gc, 0, 0, w, h);
    XSync(d, False);
    std::printf("filled %.3f\n", wallMs());
    std::fflush(stdout);
  }
  return 0;
}

// Waits until tick `frames` of a loop paced at `period` seconds from `start` (period 0: until a line
// "tick"); false once standard input has closed or said "stop" (then "stopped <time>" is printed and the
// picture kept until it closes).
bool nextTick(double start, long frames, double period) {
  pollfd in{0, POLLIN, 0};
  double wait = start + double(frames) * period - monoSeconds();
  if (poll(&in, 1, period <= 0 ? -1 : wait > 0 ? int(wait * 1000) : 0) > 0) {
    char buf[64];
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) return false;
    if (std::string(buf, std::size_t(n)).find("stop") != std::string::npos) {
      std::printf("stopped %.3f\n", wallMs());
      std::fflush(stdout);
      while (read(0, buf, sizeof buf) > 0) {
      }
      return false;
    }
  }
  return true;
}

// The typing mode's two markers in the top right corner of a w-wide window: tick n modulo 64, three bits
// each (the right one n, the left one n >> 3; red if bit 0, green if bit 1, blue if bit 2 is set). Both are
// drawn into a pixmap first (white between them) and copied in one request, so that a screen scraper never
// sees one marker of a tick beside the other of the tick before.
void drawMarkers(Display* d, Drawable win, GC gc, unsigned w, long n) {
  static Pixmap pair = 0;
  if (!pair) pair = XCreatePixmap(d, win, 72, 32, unsigned(DefaultDepth(d, DefaultScreen(d))));
  XSetForeground(d, gc, WhitePixel(d, DefaultScreen(d)));
  XFillRectangle(d, pair, gc, 0, 0, 72, 32);
  for (int m = 0; m < 2; ++m) {
    long bits = n >> (3 * m);
    XSetForeground(d, gc, (bits & 1 ? 0xff0000 : 0) | (bits & 2 ? 0x00ff00 : 0) | (bits & 4 ? 0x0000ff : 0));
    XFillRectangle(d, pair, gc, 40 - 40 * m, 0, 32, 32);
  }
  XCopyArea(d, pair, win, gc, 0, 0, 72, 32, int(w) - 80, 8);
}

// The ticks of text and typing: says "ready", then draws tick after tick FPS times a second (draw(n) for
// tick n) until the pacing ends, each followed by "typed <n> <time>" once the server has drawn it when
// typed is set; ends with "frames <count> <seconds>".
int ticks(Display* d, double fps, bool typed, const std::function<void(long)>& draw) {
  std::printf("ready\n");
  std::fflush(stdout);
  const double period = fps > 0 ? 1.0 / fps : 0;
  const double start = monoSeconds();
  long frames = 0;
  for (;;) {
    draw(frames);
    XSync(d, False);
    if (typed) {
      std::printf("typed %ld %.3f\n", frames, wallMs());
      std::fflush(stdout);
    }
    ++frames;
    if (!nextTick(start, frames, period)) break;
  }
  std::printf("frames %ld %.3f\n", frames, monoSeconds() - start);
  std::fflush(stdout);
  return 0;
}

int text(Display* d, int x, int y, unsigned w, unsigned h, double fps, unsigned step, bool marked) {
  Window win = borderless(d, x, y, w, h, StructureNotifyMask);
  int screen = DefaultScreen(d);
  // Twice the window's height of text, drawn once; each frame shows a window of it a little further on.
  Pixmap sheet = XCreatePixmap(d, win, w, 2 * h, unsigned(DefaultDepth(d, screen)));
  Pixmap back = marked ? XCreatePixmap(d, win, w, h, unsigned(DefaultDepth(d, screen))) : 0;
  GC gc = XCreateGC(d, sheet, 0, nullptr);
  XSetForeground(d, gc, WhitePixel(d, screen));
  XFillRectangle(d, sheet, gc, 0, 0, w, 2 * h);
  XFontStruct* font = XLoadQueryFont(d, "fixed");
  if (font) XSetFont(d, gc, font->fid);
  int lineHeight = font ? font->ascent + font->descent : 13;
  const char* words = "the quick brown fox jumps over the lazy dog 0123456789 ";
  const std::size_t wordsLen = std::strlen(words);
  std::string row;
  for (int i = 0, ly = lineHeight; ly < int(2 * h); ++i, ly += lineHeight) {
    row.clear();
    for (std::size_t k = std::size_t(i * 7) % wordsLen; row.size() < 400; k = (k + 1) % wordsLen) row += words[k];
    XSetForeground(d, gc, (unsigned long)(0x101010 * (i % 5)));
    XDrawString(d, sheet, gc, 2, ly - (font ? font->descent : 2), row.data(), int(row.size()));
  }
  XSync(d, False);
  return ticks(d, fps, marked, [&](long frames) {
    unsigned offset = unsigned(frames * long(step)) % h;
    if (marked) {
      // The text and the markers reach the window in one copy: a scraper sees a tick whole or not at all.
      XCopyArea(d, sheet, back, gc, 0, int(offset), w, h, 0, 0);
      drawMarkers(d, back, gc, w, frames);
      XCopyArea(d, back, win, gc, 0, 0, w, h, 0, 0);
    } else {
      XCopyArea(d, sheet, win, gc, 0, int(offset), w, h, 0, 0);
    }
  });
}

int typing(Display* d, int x, int y, unsigned w, unsigned h, double fps) {
  Window win = borderless(d, x, y, w, h, StructureNotifyMask);
  int screen = DefaultScreen(d);
  GC gc = XCreateGC(d, win, 0, nullptr);
  XFontStruct* font = XLoadQueryFont(d, "fixed");
  if (font) XSetFont(d, gc, font->fid);
  const int lineHeight = font ? font->ascent + font->descent : 13, charWidth = font ? font->max_bounds.width : 6;
  const int descent = font ? font->descent : 2;
  XSetForeground(d, gc, WhitePixel(d, screen));
  XFillRectangle(d, win, gc, 0, 0, w, h);
  const char* words = "the quick brown fox jumps over the lazy dog 0123456789 ";
  const std::size_t wordsLen = std::strlen(words);
  auto line = [&](int i) {
    std::string row;
    for (std::size_t k = std::size_t(i * 7) % wordsLen; int(row.size()) * charWidth < int(w) - 60; k = (k + 1) % wordsLen)
      row += words[k];
    return row;
  };
  XSetForeground(d, gc, BlackPixel(d, screen));
  const int lines = int(h) / lineHeight;
  for (int i = 0; i < lines; ++i) {
    std::string row = line(i);
    XDrawString(d, win, gc, 2, (i + 1) * lineHeight - descent, row.data(), int(row.size()));
  }
  XSync(d, False);
  const int band = 6, bandTop = lines / 2 * lineHeight;  // the scrolling band, mid-window
  const int caretLine = lines / 4, columns = (int(w) - 60) / charWidth;
  return ticks(d, fps, true, [&](long frames) {
    // The caret: a character on a fresh stretch of its line (cleared first when the line wraps).
    int column = int(frames % columns);
    if (column == 0) {
      XSetForeground(d, gc, WhitePixel(d, screen));
      XFillRectangle(d, win, gc, 0, caretLine * lineHeight, w - 50, unsigned(lineHeight));
    }
    XSetForeground(d, gc, BlackPixel(d, screen));
    char ch = words[std::size_t(frames) % wordsLen];
    XDrawString(d, win, gc, 2 + column * charWidth, (caretLine + 1) * lineHeight - descent, &ch, 1);
    if (frames % 8 == 7) {
      XCopyArea(d, win, win, gc, 0, bandTop + lineHeight, w - 50, unsigned((band - 1) * lineHeight), 0, bandTop);
      XSetForeground(d, gc, WhitePixel(d, screen));
      XFillRectangle(d, win, gc, 0, bandTop + (band - 1) * lineHeight, w - 50, unsigned(lineHeight));
      XSetForeground(d, gc, BlackPixel(d, screen));
      std::string row = line(int(frames));
      XDrawString(d, win, gc, 2, bandTop + band * lineHeight - descent, row.data(), int(row.size()));
    }
    drawMarkers(d, win, gc, w, frames);
  });
}

int grab(Display* d) {
  int screen = DefaultScreen(d);
  unsigned w = unsigned(DisplayWidth(d, screen)), h = unsigned(DisplayHeight(d, screen));
  XImage* image = XGetImage(d, RootWindow(d, screen), 0, 0, w, h, AllPlanes, ZPixmap);
  if (!image) return 1;
  std::printf("P6\n%u %u\n255\n", w, h);
  std::string row(std::size_t(w) * 3, '\0');
  for (unsigned yy = 0; yy < h; ++yy) {
    for (unsigned xx = 0; xx < w; ++xx) {
      unsigned long pixel = XGetPixel(image, int(xx), int(yy));
      row[3 * xx] = char((pixel >> 16) & 0xff);
      row[3 * xx + 1] = char((pixel >> 8) & 0xff);
      row[3 * xx + 2] = char(pixel & 0xff);
    }
    std::fwrite(row.data(), 1, row.size(), stdout);
  }
  XDestroyImage(image);
  std::fflush(stdout);
  return 0;
}

int listen(Display* d) {
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) {
    std::fprintf(stderr, "no XInput extension\n");
    return 1;
  }
  int major = 2, minor = 1;
  if (XIQueryVersion(d, &major, &minor) != Success) {
    std::fprintf(stderr, "XInput 2.1 not available\n");
    return 1;
  }
  Window root = DefaultRootWindow(d);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawButtonRelease);
  XISetMask(bits, XI_RawMotion);
  XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
  XISelectEvents(d, root, &mask, 1);
  // An unmapped window of our own whose property changes bring the server's time back.
  Window clock = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, clock, PropertyChangeMask);
  Atom stamp = XInternAtom(d, "KV_BENCH_STAMP", False);
  XSync(d, False);
  std::printf("ready\n");
  std::fflush(stdout);
  std::string pending, line;
  bool closed = false;
  double syncBefore = -1;
  pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
  while (!closed) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == PropertyNotify && ev.xproperty.window == clock && syncBefore >= 0) {
        std::printf("sync %.3f %lu %.3f\n", syncBefore, ev.xproperty.time, wallMs());
        syncBefore = -1;
      } else if (ev.type == GenericEvent && ev.xcookie.extension == opcode && XGetEventData(d, &ev.xcookie)) {
        const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
        const char* kind = nullptr;
        switch (ev.xcookie.evtype) {
          case XI_RawKeyPress:
          case XI_RawKeyRelease:
            kind = "key";
            break;
          case XI_RawButtonPress:
          case XI_RawButtonRelease:
            kind = "button";
            break;
          case XI_RawMotion:
            kind = "motion";
            break;
          default:
            break;
        }
        if (kind) std::printf("%s %lu\n", kind, raw->time);
        XFreeEventData(d, &ev.xcookie);
      }
    }
    std::fflush(stdout);
    XFlush(d);
    // Flushing can read events into Xlib's queue; the socket then stays quiet while they wait there.
    if (XEventsQueued(d, QueuedAlready) > 0) continue;
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      while (readLine(pending, line, closed)) {
        if (line == "sync") {
          syncBefore = wallMs();
          XChangeProperty(d, clock, stamp, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
          XFlush(d);
        }
        if (pending.find('\n') == std::string::npos) break;
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  int rc = 2;
  if (mode == "pattern" && argc == 6) {
    rc = pattern(d, std::atoi(argv[2]), std::atoi(argv[3]), unsigned(std::atoi(argv[4])), unsigned(std::atoi(argv[5])));
  } else if (mode == "text" && argc >= 7 && argc <= 9) {
    rc = text(d, std::atoi(argv[2]), std::atoi(argv[3]), unsigned(std::atoi(argv[4])), unsigned(std::atoi(argv[5])),
              std::atof(argv[6]), argc > 7 ? unsigned(std::atoi(argv[7])) : 3u,
              argc > 8 && std::string(argv[8]) == "marked");
  } else if (mode == "grab" && argc == 2) {
    rc = grab(d);
  } else if (mode == "typing" && argc == 7) {
    rc = typing(d, std::atoi(argv[2]), std::atoi(argv[3]), unsigned(std::atoi(argv[4])), unsigned(std::atoi(argv[5])),
                std::atof(argv[6]));
  } else if (mode == "listen" && argc == 2) {
    rc = listen(d);
  } else {
    std::fprintf(stderr,
                 "usage: %s pattern X Y W H | text X Y W H FPS [STEP [marked]] | typing X Y W H FPS | grab | listen\n", argv[0]);
  }
  XCloseDisplay(d);
  return rc;
}
