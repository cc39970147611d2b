// A small X client for the end-to-end tests: draws a known picture and reports what input reaches it.
//
//   korvelin-xprobe X Y WIDTH HEIGHT
//
// Maps a borderless window at X,Y that is filled with four coloured quadrants (top left red, top right
// green, bottom left blue, bottom right white), takes the keyboard focus, prints "ready" and then one line
// per event on standard output:
//   text <UTF-8 text>       a key press that produces a character (letters, CJK and emoji alike)
//   key <keycode> <keysym>  any other key press (modifiers, function keys), keysym in hex
//   button <n> <x> <y>      a button press at root coordinates
//   release <n>             the release of a button pressed on the probe (held buttons being let go)
// A button press takes the focus again (click to focus). The program ends when standard input closes.
// Standard-input lines draw on it and read the screen back, each answered once the server has done it:
//   text X Y STRING          STRING in black, the core font, baseline at X,Y of the window  → "drawn"
//   fill X Y W H RRGGBB      a rectangle of the window in that colour                        → "drawn"
//   scroll X Y W H DY        the rectangle's content moved up by DY rows (down when negative) as a
//                            scrolled window does, the rows it leaves white                  → "drawn"
//   cursor SHAPE             the window's cursor: a core cursor font glyph (e.g. 68 = left_ptr) → "cursor"
//   pixels X Y W H           the root window's pixels there, R G B each as two hex digits     → "pixels HEX"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The keyboard map as the server has it right now. Characters without a key of their own are typed on a
// spare keycode that is remapped for a while, so the map is read again for every key press.
struct Keymap {
  int min = 0, max = 0, width = 0;
  std::vector<KeySym> syms;
  void load(Display* d) {
    XDisplayKeycodes(d, &min, &max);
    int w = 0;
    KeySym* all = XGetKeyboardMapping(d, KeyCode(min), max - min + 1, &w);
    width = w;
    syms.assign(all, all + (max - min + 1) * w);
    XFree(all);
  }
  KeySym lookup(unsigned keycode, bool shift) const {
    if (int(keycode) < min || int(keycode) > max || width == 0) return NoSymbol;
    const KeySym* row = &syms[std::size_t(int(keycode) - min) * std::size_t(width)];
    KeySym plain = row[0];
    KeySym shifted = width > 1 && row[1] != NoSymbol ? row[1] : NoSymbol;
    if (shift) {
      if (shifted != NoSymbol) return shifted;
      KeySym lower, upper;
      XConvertCase(plain, &lower, &upper);
      return upper;
    }
    return plain;
  }
};

std::string utf8(unsigned long cp) {
  std::string s;
  if (cp < 0x80) {
    s += char(cp);
  } else if (cp < 0x800) {
    s += char(0xC0 | (cp >> 6)), s += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += char(0xE0 | (cp >> 12)), s += char(0x80 | ((cp >> 6) & 0x3F)), s += char(0x80 | (cp & 0x3F));
  } else {
    s += char(0xF0 | (cp >> 18)), s += char(0x80 | ((cp >> 12) & 0x3F));
    s += char(0x80 | ((cp >> 6) & 0x3F)), s += char(0x80 | (cp & 0x3F));
  }
  return s;
}

// The character of a key symbol: Unicode key symbols and the Latin-1 range map directly.
long character(KeySym sym) {
  if (sym >= 0x1000000 && sym <= 0x110FFFF) return long(sym - 0x1000000);
  if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) return long(sym);
  return -1;
}

unsigned long colour(Display* d, const char* name) {
  XColor c, exact;
  XAllocNamedColor(d, DefaultColormap(d, DefaultScreen(d)), name, &c, &exact);
  return c.pixel;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s X Y WIDTH HEIGHT\n", argv[0]);
    return 2;
  }
  int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  unsigned w = unsigned(std::atoi(argv[3])), h = unsigned(std::atoi(argv[4]));
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  int screen = DefaultScreen(d);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = BlackPixel(d, screen);
  attrs.event_mask = ExposureMask | KeyPressMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
  Window win = XCreateWindow(d, RootWindow(d, screen), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
  GC gc = XCreateGC(d, win, 0, nullptr);
  const unsigned long quadrant[4] = {colour(d, "#ff0000"), colour(d, "#00ff00"), colour(d, "#0000ff"),
                                     colour(d, "#ffffff")};
  auto draw = [&] {
    for (int i = 0; i < 4; ++i) {
      XSetForeground(d, gc, quadrant[i]);
      int qx = (i % 2) * int(w / 2), qy = (i / 2) * int(h / 2);
      XFillRectangle(d, win, gc, qx, qy, i % 2 ? w - w / 2 : w / 2, i / 2 ? h - h / 2 : h / 2);
    }
  };
  GC ink = XCreateGC(d, win, 0, nullptr);
  XSetForeground(d, ink, BlackPixel(d, screen));
  // One line of standard input: draws, or reads the screen back.
  auto command = [&](const std::string& line) {
    char what[16] = {};
    int a = 0, b = 0, c = 0, e = 0, used = 0;
    if (std::sscanf(line.c_str(), "%15s%n", what, &used) != 1) return;
    const char* rest = line.c_str() + used;
    if (!std::strcmp(what, "text") && std::sscanf(rest, "%d %d %n", &a, &b, &used) == 2) {
      const char* text = rest + used;
      XDrawString(d, win, ink, a, b, text, int(std::strlen(text)));
      XSync(d, False);
      std::printf("drawn\n");
    } else if (!std::strcmp(what, "fill")) {
      unsigned rgb = 0;
      if (std::sscanf(rest, "%d %d %d %d %x", &a, &b, &c, &e, &rgb) != 5) return;
      XSetForeground(d, gc, rgb);  // a 24-bit TrueColor visual: the pixel is the colour
      XFillRectangle(d, win, gc, a, b, unsigned(c), unsigned(e));
      XSync(d, False);
      std::printf("drawn\n");
    } else if (!std::strcmp(what, "scroll")) {
      int dy = 0;
      if (std::sscanf(rest, "%d %d %d %d %d", &a, &b, &c, &e, &dy) != 5 || std::abs(dy) >= e) return;
      const int n = std::abs(dy);
      XCopyArea(d, win, win, ink, a, dy > 0 ? b + n : b, unsigned(c), unsigned(e - n), a, dy > 0 ? b : b + n);
      XSetForeground(d, gc, WhitePixel(d, screen));
      XFillRectangle(d, win, gc, a, dy > 0 ? b + e - n : b, unsigned(c), unsigned(n));
      XSync(d, False);
      std::printf("drawn\n");
    } else if (!std::strcmp(what, "cursor") && std::sscanf(rest, "%d", &a) == 1) {
      XDefineCursor(d, win, XCreateFontCursor(d, unsigned(a)));
      XSync(d, False);
      std::printf("cursor\n");
    } else if (!std::strcmp(what, "pixels") && std::sscanf(rest, "%d %d %d %d", &a, &b, &c, &e) == 4) {
      XImage* img = XGetImage(d, RootWindow(d, screen), a, b, unsigned(c), unsigned(e), AllPlanes, ZPixmap);
      std::string hex;
      hex.reserve(std::size_t(c) * e * 6);
      for (int y = 0; img && y < e; ++y)
        for (int x = 0; x < c; ++x) {
          char px[8];
          unsigned long v = XGetPixel(img, x, y);
          std::snprintf(px, sizeof px, "%02lx%02lx%02lx", (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
          hex += px;
        }
      if (img) XDestroyImage(img);
      std::printf("pixels %s\n", hex.c_str());
    }
    std::fflush(stdout);
  };
  std::string input;
  Keymap keymap;
  keymap.load(d);
  XMapRaised(d, win);
  bool ready = false;
  pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
  for (;;) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      switch (ev.type) {
        case MapNotify:
          XSetInputFocus(d, win, RevertToParent, CurrentTime);
          draw();
          XSync(d, False);
          if (!ready) std::printf("ready\n"), std::fflush(stdout), ready = true;
          break;
        case Expose:
          if (ev.xexpose.count == 0) draw();
          break;
        case MappingNotify:
          if (ev.xmapping.request == MappingKeyboard) keymap.load(d);
          break;
        case KeyPress: {
          // Read the map again: a client that uses XKB does not always get the core MappingNotify.
          keymap.load(d);
          KeySym sym = keymap.lookup(ev.xkey.keycode, ev.xkey.state & ShiftMask);
          long cp = character(sym);
          if (cp >= 0)
            std::printf("text %s\n", utf8(static_cast<unsigned long>(cp)).c_str());
          else
            std::printf("key %u %lx\n", ev.xkey.keycode, static_cast<unsigned long>(sym));
          std::fflush(stdout);
          break;
        }
        case ButtonPress:
          XSetInputFocus(d, win, RevertToParent, CurrentTime);
          std::printf("button %u %d %d\n", ev.xbutton.button, ev.xbutton.x_root, ev.xbutton.y_root);
          std::fflush(stdout);
          break;
        case ButtonRelease:
          std::printf("release %u\n", ev.xbutton.button);
          std::fflush(stdout);
          break;
        default:
          break;
      }
    }
    XFlush(d);
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[4096];
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) break;
      input.append(buf, std::size_t(n));
      for (std::size_t end; (end = input.find('\n')) != std::string::npos;) {
        command(input.substr(0, end));
        input.erase(0, end + 1);
      }
    }
  }
  XCloseDisplay(d);
  return 0;
}
