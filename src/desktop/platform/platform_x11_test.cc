// The X11 platform against a real X server (a private Xvfb).
#include <gtest/gtest.h>
// Xlib's macros (None, Bool, ...) must come after GoogleTest.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <fstream>
#include <thread>

#include "desktop/frame_changes.h"
#include "desktop/input_session.h"
#include "desktop/key_codes.h"
#include "desktop/platform/platform.h"
#include "desktop/platform/screen_source.h"
#include "desktop/platform/x11.h"
#include "support/xvfb_fixture.h"

namespace kv::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A move to the position Windows' scale gives as dx, dy (0..65535).
InputEvent moveTo(int dx, int dy) { return moveEvent(dx / 65535.0, dy / 65535.0); }

// Typing a text the way input injection does: each character down and up.
std::vector<InputEvent> textEvents(const std::u32string& text) {
  std::vector<InputEvent> r;
  for (char32_t c : text) r.push_back(characterEvent(c, true)), r.push_back(characterEvent(c, false));
  return r;
}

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

std::pair<int, int> pointer(Display* d) {
  Window r, c;
  int x, y, wx, wy;
  unsigned m;
  XQueryPointer(d, DefaultRootWindow(d), &r, &c, &x, &y, &wx, &wy, &m);
  return {x, y};
}

TEST_F(X11Test, AbsoluteMovesLandOnThePixelsWindowsWould) {
  auto p = InputInjector::Create();
  Display* d = XOpenDisplay(nullptr);
  struct Case { int dx, dy, x, y; } cases[] = {
      {0, 0, 0, 0}, {65535, 65535, 1279, 799}, {32768, 32768, 640, 400}, {16384, 49152, 320, 600},
      {65535, 0, 1279, 0},
  };
  for (auto c : cases) {
    InputEvent r = moveTo(c.dx, c.dy);
    ASSERT_TRUE(p->inject({&r, 1}));
    EXPECT_EQ(pointer(d), std::make_pair(c.x, c.y)) << c.dx << "," << c.dy;
  }
  XCloseDisplay(d);
  EXPECT_TRUE(p->inject({}));
}

// Sets the screen size with xrandr (Xvfb shrinks its screen even though it reports the larger output
// as an error) and waits until the server has it.
void resizeScreen(Display* d, int width, int height) {
  std::string command = "xrandr -display " + std::string(DisplayString(d)) + " --fb " + std::to_string(width) + "x" + std::to_string(height) + " >/dev/null 2>&1";
  (void)std::system(command.c_str());
  XSync(d, False);
  XWindowAttributes a;
  XGetWindowAttributes(d, DefaultRootWindow(d), &a);
  ASSERT_EQ(std::make_pair(a.width, a.height), std::make_pair(width, height));
}

TEST_F(X11Test, AbsoluteMovesFollowAScreenResize) {
  // The injector keeps the screen size from the server's notifications instead of asking before each move.
  // On a server of its own: the shrunken screen loses its output, which would upset the other tests.
  std::string own = testing::startExtraXvfb(1280, 800);
  struct DisplayAside {
    std::string previous = std::getenv("DISPLAY");
    ~DisplayAside() { setenv("DISPLAY", previous.c_str(), 1); }
  } aside;
  setenv("DISPLAY", own.c_str(), 1);  // the injector connects at its first call
  auto p = InputInjector::Create();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  InputEvent r = moveTo(65535, 65535);
  ASSERT_TRUE(p->inject({&r, 1}));
  EXPECT_EQ(pointer(d), std::make_pair(1279, 799));
  resizeScreen(d, 1024, 768);
  struct Case { int dx, dy, x, y; } cases[] = {{65535, 65535, 1023, 767}, {32768, 32768, 512, 384}};
  for (auto c : cases) {
    r = moveTo(c.dx, c.dy);
    ASSERT_TRUE(p->inject({&r, 1}));
    EXPECT_EQ(pointer(d), std::make_pair(c.x, c.y)) << c.dx << "," << c.dy;
  }
  resizeScreen(d, 1280, 800);
  r = moveTo(65535, 65535);
  ASSERT_TRUE(p->inject({&r, 1}));
  EXPECT_EQ(pointer(d), std::make_pair(1279, 799));
  p.reset();
  XCloseDisplay(d);
}

TEST_F(X11Test, ButtonsAndWheelReachTheWindowUnderThePointer) {
  Client client;
  auto p = InputInjector::Create();
  std::vector<InputEvent> batch = {
      moveTo(32768, 32768), buttonEvent(0, true), buttonEvent(0, false),
      buttonEvent(2, true), buttonEvent(2, false), buttonEvent(1, true), buttonEvent(1, false),
      wheelEvent(240, 0),   // two notches up
      wheelEvent(-60, 0),   // half a notch down: kept
      wheelEvent(-60, 0),   // ... and now one notch down
      wheelEvent(0, -120),  // one notch left
      wheelEvent(0, 120),   // one notch right
  };
  ASSERT_TRUE(p->inject(batch));
  std::vector<std::pair<int, unsigned>> got;
  for (auto& e : client.events())
    if (e.type == ButtonPress) {
      got.emplace_back(e.type, e.xbutton.button);
      EXPECT_EQ(e.xbutton.x_root, 640);
      EXPECT_EQ(e.xbutton.y_root, 400);
    }
  std::vector<std::pair<int, unsigned>> want = {
      {ButtonPress, 1}, {ButtonPress, 3}, {ButtonPress, 2}, {ButtonPress, 4},
      {ButtonPress, 4}, {ButtonPress, 5}, {ButtonPress, 6}, {ButtonPress, 7},
  };
  EXPECT_EQ(got, want);
}

TEST_F(X11Test, KeyCodesBecomeTheMatchingKeys) {
  Client client;
  auto p = InputInjector::Create();
  struct Case { const char* code; KeySym sym; } cases[] = {
      {"KeyQ", XK_q},          {"Digit5", XK_5},            {"Enter", XK_Return},
      {"NumpadEnter", XK_KP_Enter}, {"ArrowLeft", XK_Left},  {"ShiftLeft", XK_Shift_L},
      {"ControlRight", XK_Control_R}, {"F12", XK_F12},       {"Semicolon", XK_semicolon},
      {"IntlBackslash", XK_less}, {"Delete", XK_Delete},     {"MetaLeft", XK_Super_L},
      {"NumpadDivide", XK_KP_Divide}, {"Numpad5", XK_KP_Begin},
      {"F13", XK_F13},  // no key of its own on this keyboard: typed on a borrowed spare keycode
  };
  for (auto c : cases) {
    InputEvent r[2] = {keyEvent(c.code, true), keyEvent(c.code, false)};
    ASSERT_TRUE(p->inject(r)) << c.code;
    auto events = client.events(100ms);
    ASSERT_EQ(events.size(), 2u) << c.code;
    EXPECT_EQ(events[0].type, KeyPress);
    EXPECT_EQ(events[1].type, KeyRelease);
    EXPECT_EQ(events[0].xkey.keycode, events[1].xkey.keycode);
    auto syms = client.takeKeysyms();
    // Numpad 5 without Num Lock is KP_Begin at level 0; every other key is its own keysym.
    EXPECT_EQ(syms.at(0), c.sym) << c.code;
  }
  // A key this keyboard has no equivalent for is skipped, not refused.
  InputEvent none = keyEvent("Lang1", true);
  EXPECT_TRUE(p->inject({&none, 1}));
  EXPECT_TRUE(client.events(100ms).empty());
}

// A key up that comes late (a slow network, a busy host) must not let the X server repeat the key: the
// viewer sends its own repeats. With a repeat delay far shorter than the time the key is held, each key
// is still pressed once, and keeps its own repeat setting afterwards.
TEST_F(X11Test, AKeyHeldDownIsNotRepeatedByTheServer) {
  Client client;
  Display* d = client.display();
  ASSERT_TRUE(XkbSetAutoRepeatRate(d, XkbUseCoreKbd, 20, 20));
  XSync(d, False);
  struct Restore {
    Display* d;
    ~Restore() { XkbSetAutoRepeatRate(d, XkbUseCoreKbd, 660, 40), XSync(d, False); }
  } restore{d};
  auto p = InputInjector::Create();
  struct Case { const char* what; InputEvent down, up; } cases[] = {
      {"key Q", keyEvent("KeyQ", true), keyEvent("KeyQ", false)},
      {"character 中", characterEvent(U'中', true), characterEvent(U'中', false)},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(p->inject({&c.down, 1})) << c.what;
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(p->inject({&c.up, 1})) << c.what;
    auto events = client.events(100ms);
    ASSERT_EQ(events.size(), 2u) << c.what;
    EXPECT_EQ(events[0].type, KeyPress) << c.what;
    EXPECT_EQ(events[1].type, KeyRelease) << c.what;
    unsigned kc = events[0].xkey.keycode;
    XKeyboardState ks;
    XGetKeyboardControl(d, &ks);
    if (c.down.kind == InputEvent::Kind::character) continue;  // a borrowed keycode: its own setting is not ours to judge
    EXPECT_TRUE(ks.auto_repeats[kc / 8] & (1 << (kc % 8))) << c.what << ": repeat left off for keycode " << kc;
  }
  // A key still down when the injector ends goes up, and only then repeats again.
  {
    x11::Injector injector;
    InputEvent down = keyEvent("KeyW", true);
    ASSERT_TRUE(injector.inject({&down, 1}));
    injector.restoreKeymap();
  }
  auto events = client.events(100ms);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].type, KeyRelease);
  unsigned kc = events[0].xkey.keycode;
  XKeyboardState ks;
  XGetKeyboardControl(d, &ks);
  EXPECT_TRUE(ks.auto_repeats[kc / 8] & (1 << (kc % 8)));
  client.takeKeysyms();
}

// Every key code a viewer can send names a key here: the core's key codes all map to keysyms, and the
// keysyms to distinct keys.
TEST(KeyCodes, EveryBrowserKeyCodeHasAKeysym) {
  std::vector<std::string> codes = {
      "Backspace", "Tab", "Enter", "NumpadEnter", "Escape", "Space", "CapsLock", "NumLock", "ScrollLock",
      "PageUp", "PageDown", "End", "Home", "ArrowLeft", "ArrowUp", "ArrowRight", "ArrowDown", "PrintScreen",
      "Insert", "Delete", "MetaLeft", "MetaRight", "ContextMenu", "ShiftLeft", "ShiftRight", "ControlLeft",
      "ControlRight", "AltLeft", "AltRight", "Semicolon", "Equal", "Comma", "Minus", "Period", "Slash",
      "Backquote", "BracketLeft", "Backslash", "BracketRight", "Quote", "IntlBackslash", "NumpadMultiply",
      "NumpadAdd", "NumpadSubtract", "NumpadDecimal", "NumpadDivide", "Pause"};
  char name[16];
  for (char c = 'A'; c <= 'Z'; ++c) std::snprintf(name, sizeof name, "Key%c", c), codes.push_back(name);
  for (char c = '0'; c <= '9'; ++c) {
    std::snprintf(name, sizeof name, "Digit%c", c), codes.push_back(name);
    std::snprintf(name, sizeof name, "Numpad%c", c), codes.push_back(name);
  }
  for (int f = 1; f <= 24; ++f) std::snprintf(name, sizeof name, "F%d", f), codes.push_back(name);
  std::set<unsigned long> seen;
  for (auto& code : codes) {
    ASSERT_EQ(keyCode(code), code) << code;
    unsigned long sym = x11::keysymForKeyCode(code);
    EXPECT_NE(sym, 0ul) << code;
    EXPECT_TRUE(seen.insert(sym).second) << code << " shares its keysym";
  }
}

// Keycodes without any keysym: the spares the injector borrows for characters.
int spareKeycodes(Display* d) {
  int minKc, maxKc, per;
  XDisplayKeycodes(d, &minKc, &maxKc);
  KeySym* s = XGetKeyboardMapping(d, minKc, maxKc - minKc + 1, &per);
  int n = 0;
  for (int k = 0; k <= maxKc - minKc; ++k) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty &= s[k * per + i] == NoSymbol;
    n += empty;
  }
  XFree(s);
  return n;
}

TEST_F(X11Test, UnicodeTextTypesEachCharacterAndGivesTheKeymapBack) {
  Client client;
  Display* d = client.display();
  auto emptyKeycodes = [&] { return spareKeycodes(d); };
  int before = emptyKeycodes();
  ASSERT_GT(before, 4);
  {
    x11::Injector injector;
    // a, é, €, A (shifted on this keyboard), an emoji and a control character (which types nothing).
    std::u32string text = U"a\u00e9\u20acA\U0001F600";
    text += char32_t(0x01);
    text += U"b";
    auto records = textEvents(text);
    ASSERT_TRUE(injector.inject(records));
    client.events();
    std::vector<KeySym> want = {XK_a, XK_eacute, 0x10020ac, XK_A, 0x101f600, XK_b};
    EXPECT_EQ(client.takeKeysyms(), want);
    EXPECT_LT(emptyKeycodes(), before);  // still borrowed for a moment
    // More distinct characters than spare keycodes: keycodes are reused, each after a settle time in
    // which a client that reads its events as they come has looked the old character up.
    std::u32string many;
    for (char32_t c = 0x4E00; c < char32_t(0x4E00 + before + 5); ++c) many += c;
    auto reader = std::async(std::launch::async, [&] { return client.events(500ms); });
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(injector.inject(textEvents(many)));
    reader.get();
    auto got = client.takeKeysyms();
    ASSERT_EQ(got.size(), many.size());
    for (std::size_t i = 0; i < many.size(); ++i) EXPECT_EQ(got[i], 0x1000000u + many[i]) << i;
    injector.restoreKeymap();
  }
  EXPECT_EQ(emptyKeycodes(), before);
}

// More distinct characters than spare keycodes make a long batch (each character remaps a keycode, and a
// reused keycode first waits to settle). A stop in its middle ends it between two characters: the batch is cut short, every character
// pressed is also released, and nothing of it reaches the server after the stop has returned.
TEST_F(X11Test, StopEndsALongTextBetweenCharacters) {
  Client client;
  Display* d = client.display();
  const int spare = spareKeycodes(d);

  struct OneMonitor : MachineState {
    int monitorCount() override { return 1; }
    bool unlockedDesktop() override { return true; }
  } machine;
  auto injector = InputInjector::Create();
  InputSession session(machine, *injector);
  const std::string id = "AAAAAAAAAAAAAAAAAAAAAA";
  ASSERT_TRUE(session.start(id, true, false));
  // As many distinct characters as one event may carry, eight events (the host page's batch).
  std::u16string many;
  for (char16_t c = 0x4E00; many.size() < InputSession::kMaxText / 3; ++c) many += c;
  Action text;
  text.kind = "text";
  for (char16_t c : many) {  // UTF-8 of one BMP character above U+07FF: three bytes
    text.text += char(0xE0 | (c >> 12));
    text.text += char(0x80 | ((c >> 6) & 0x3F));
    text.text += char(0x80 | (c & 0x3F));
  }
  ASSERT_LE(text.text.size(), InputSession::kMaxText);
  ASSERT_GT(many.size(), std::size_t(spare));
  std::atomic<bool> finished{false};
  std::string result;
  std::thread batch([&] {
    result = session.apply(id, std::vector<Action>(8, text));
    finished = true;
  });

  // Once the spare keycodes are used up and the settle waits begin, stop.
  std::vector<XEvent> before;
  while (before.size() < 2 * std::size_t(spare) + 20) {
    auto got = client.events(100ms, 2 * std::size_t(spare) + 20 - before.size());
    before.insert(before.end(), got.begin(), got.end());
    if (got.empty() && finished) break;
  }
  session.stop();
  // A click from this client marks where the stop returned.
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  batch.join();
  auto after = client.events();
  std::vector<XEvent> all = before;
  all.insert(all.end(), after.begin(), after.end());

  EXPECT_EQ(result, "input session inactive");
  std::size_t presses = 0, releases = 0, marker = all.size();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].type == ButtonPress && marker == all.size()) marker = i;
    if (all[i].type == KeyPress) {
      ++presses;
      EXPECT_LT(i, marker) << "a key press after the stop returned";
    }
    releases += all[i].type == KeyRelease;
  }
  EXPECT_NE(marker, all.size()) << "the marker click arrived";
  EXPECT_GT(presses, std::size_t(spare)) << "the stop came during the settle waits";
  EXPECT_LT(presses, 8 * many.size()) << "the batch was cut short";
  EXPECT_EQ(releases, presses) << "every character pressed was released";
}

std::vector<std::uint8_t> decode(const std::vector<std::uint8_t>& jpeg, int& w, int& h) {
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

void expectColour(const std::vector<std::uint8_t>& rgb, int w, int x, int y, int r, int g, int b) {
  const std::uint8_t* p = &rgb[(std::size_t(y) * w + x) * 3];
  EXPECT_NEAR(p[0], r, 6) << x << "," << y;
  EXPECT_NEAR(p[1], g, 6) << x << "," << y;
  EXPECT_NEAR(p[2], b, 6) << x << "," << y;
}

TEST_F(X11Test, CaptureGivesAJpegOfTheScreenFittedIntoTheBox) {
  Display* d = XOpenDisplay(nullptr);
  Window root = DefaultRootWindow(d);
  // Left half pure red, right half pure blue, a green band along the top.
  XSetWindowBackground(d, root, 0x0000ff);
  XClearWindow(d, root);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetForeground(d, gc, 0xff0000);
  XFillRectangle(d, root, gc, 0, 0, 640, 800);
  XSetForeground(d, gc, 0x00ff00);
  XFillRectangle(d, root, gc, 0, 0, 1280, 80);
  XSync(d, False);
  auto p = ScreenCapturer::Create();
  struct Case { int bw, bh, w, h; } cases[] = {
      {1920, 1080, 1280, 800}, {1280, 800, 1280, 800}, {640, 480, 640, 400}, {320, 240, 320, 200},
      {1000, 1000, 1000, 625}, {1920, 240, 384, 240},
  };
  for (auto c : cases) {
    CaptureResult r = p->captureJPEG(c.bw, c.bh);
    ASSERT_TRUE(r.ok()) << r.error;
    int w = 0, h = 0;
    auto rgb = decode(r.jpeg, w, h);
    ASSERT_FALSE(rgb.empty());
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    expectColour(rgb, w, w / 4, h * 3 / 4, 255, 0, 0);
    expectColour(rgb, w, w * 3 / 4, h * 3 / 4, 0, 0, 255);
    expectColour(rgb, w, w / 2, h / 40, 0, 255, 0);
  }
  for (auto [bw, bh] : {std::pair{1921, 1080}, {1920, 1081}, {319, 240}, {320, 239}, {-1, 0}}) {
    CaptureResult r = p->captureJPEG(bw, bh);
    EXPECT_EQ(r.error, "unsupported capture size") << bw << "x" << bh;
    EXPECT_TRUE(r.jpeg.empty());
  }
  XFreeGC(d, gc);
  XCloseDisplay(d);
}

TEST_F(X11Test, CaptureScalesALargeScreenDown) {
  // 2560x1600 into the largest box: width first (1920x1200), then height: 1728x1080.
  std::string big = testing::startExtraXvfb(2560, 1600);
  Display* d = XOpenDisplay(big.c_str());
  ASSERT_NE(d, nullptr);
  Window root = DefaultRootWindow(d);
  XSetWindowBackground(d, root, 0xff0000);
  XClearWindow(d, root);
  // A one-pixel checkerboard in the right quarter averages to grey.
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetForeground(d, gc, 0x000000);
  XFillRectangle(d, root, gc, 1920, 0, 640, 1600);
  XSetForeground(d, gc, 0xffffff);
  for (int y = 0; y < 1600; ++y)
    for (int x = 1920 + (y & 1); x < 2560; x += 2) XDrawPoint(d, root, gc, x, y);
  XSync(d, False);
  std::string saved = getenv("DISPLAY");
  setenv("DISPLAY", big.c_str(), 1);
  x11::Capturer capturer;
  CaptureResult r = capturer.capture(1920, 1080);
  setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_TRUE(r.ok()) << r.error;
  int w, h;
  auto rgb = decode(r.jpeg, w, h);
  ASSERT_FALSE(rgb.empty());
  EXPECT_EQ(w, 1728);
  EXPECT_EQ(h, 1080);
  expectColour(rgb, w, 300, 500, 255, 0, 0);
  expectColour(rgb, w, 1600, 500, 128, 128, 128);
  XFreeGC(d, gc);
  XCloseDisplay(d);
}

// The answer of captureChanges taken apart, each rectangle's JPEG decoded.
struct Changes {
  std::uint32_t sequence = 0;
  int width = 0, height = 0;
  struct Part {
    ChangeRect rect;
    int w = 0, h = 0;
    std::vector<std::uint8_t> rgb;
  };
  std::vector<Part> parts;
};

Changes readChanges(const std::vector<std::uint8_t>& b) {
  ChangesAnswer a;
  EXPECT_TRUE(readChangesAnswer(b, a)) << "the answer's layout";
  Changes c{a.sequence, a.width, a.height, {}};
  for (auto& [rect, jpeg] : a.parts) {
    Changes::Part p{rect, 0, 0, {}};
    p.rgb = decode(jpeg, p.w, p.h);
    c.parts.push_back(std::move(p));
  }
  return c;
}

TEST_F(X11Test, CaptureByChange) {
  for (bool scaled : {false, true}) {
    SCOPED_TRACE(scaled ? "a 2560x1600 screen scaled to 1728x1080" : "a 1280x800 screen as it is");
    std::string display = scaled ? testing::startExtraXvfb(2560, 1600) : getenv("DISPLAY");
    const int fw = scaled ? 1728 : 1280, fh = scaled ? 1080 : 800;
    Display* d = XOpenDisplay(display.c_str());
    ASSERT_NE(d, nullptr);
    Window root = DefaultRootWindow(d);
    XSetWindowBackground(d, root, 0x0000ff);
    XClearWindow(d, root);
    XSync(d, False);
    std::string saved = getenv("DISPLAY");
    setenv("DISPLAY", display.c_str(), 1);  // the capturer connects at its first capture
    struct Restore {
      std::string display;
      ~Restore() { setenv("DISPLAY", display.c_str(), 1); }
    } restore{saved};
    x11::Capturer capturer;

    ChangesResult first = capturer.captureChanges(1920, 1080, 0);
    ASSERT_TRUE(first.ok()) << first.error;
    Changes whole = readChanges(first.body);
    EXPECT_EQ(std::pair(whole.width, whole.height), std::pair(fw, fh));
    ASSERT_EQ(whole.parts.size(), 1u);
    EXPECT_EQ(whole.parts[0].rect, (ChangeRect{0, 0, fw, fh}));
    EXPECT_EQ(std::pair(whole.parts[0].w, whole.parts[0].h), std::pair(fw, fh));
    expectColour(whole.parts[0].rgb, fw, fw / 2, fh / 2, 0, 0, 255);

    EXPECT_TRUE(capturer.captureChanges(1920, 1080, whole.sequence).unchanged()) << "nothing drawn";

    // A green rectangle, asked for at once: the drawing's damage must already count.
    GC gc = XCreateGC(d, root, 0, nullptr);
    XSetForeground(d, gc, 0x00ff00);
    int sx = scaled ? 1000 : 500, sy = scaled ? 600 : 300;  // screen pixels; 200x100 frame pixels
    XFillRectangle(d, root, gc, sx, sy, scaled ? 296 : 200, scaled ? 148 : 100);
    XSync(d, False);
    ChangesResult next = capturer.captureChanges(1920, 1080, whole.sequence);
    ASSERT_TRUE(next.ok()) << next.error;
    ASSERT_FALSE(next.unchanged());
    Changes changed = readChanges(next.body);
    EXPECT_EQ(changed.sequence, whole.sequence + 1);
    EXPECT_EQ(std::pair(changed.width, changed.height), std::pair(fw, fh));
    ASSERT_EQ(changed.parts.size(), 1u);
    const Changes::Part& p = changed.parts[0];
    int fx = scaled ? 675 : 500, fy = scaled ? 405 : 300;  // the rectangle in frame pixels
    EXPECT_LE(p.rect.x, fx);
    EXPECT_LE(p.rect.y, fy);
    EXPECT_GE(p.rect.x + p.rect.width, fx + 200);
    EXPECT_GE(p.rect.y + p.rect.height, fy + 100);
    EXPECT_LT(p.rect.width * p.rect.height, fw * fh / 10) << "only about the rectangle";
    EXPECT_EQ(std::pair(p.w, p.h), std::pair(p.rect.width, p.rect.height));
    expectColour(p.rgb, p.w, fx + 100 - p.rect.x, fy + 50 - p.rect.y, 0, 255, 0);
    if (p.rect.x < fx - 8) expectColour(p.rgb, p.w, fx - 8 - p.rect.x, fy + 50 - p.rect.y, 0, 0, 255);

    EXPECT_TRUE(capturer.captureChanges(1920, 1080, changed.sequence).unchanged());
    // A page that missed that answer, and a box of another size, get the whole frame.
    Changes missed = readChanges(capturer.captureChanges(1920, 1080, whole.sequence).body);
    ASSERT_EQ(missed.parts.size(), 1u);
    EXPECT_EQ(missed.parts[0].rect, (ChangeRect{0, 0, fw, fh}));
    Changes smaller = readChanges(capturer.captureChanges(640, 480, missed.sequence).body);
    ASSERT_EQ(smaller.parts.size(), 1u);
    EXPECT_EQ(smaller.parts[0].rect, (ChangeRect{0, 0, 640, 640 * fh / fw}));
    expectColour(smaller.parts[0].rgb, 640, (fx + 100) * 640 / fw, (fy + 50) * 640 / fw, 0, 255, 0);
    EXPECT_EQ(capturer.captureChanges(319, 480, smaller.sequence).error, "unsupported capture size");
    XFreeGC(d, gc);
    XCloseDisplay(d);
  }
}

// The screen stream's source: the server's damage as rectangles, the grab of only those areas into its copy
// of the screen (fitted when the box is smaller), the cursor's image and the pointer.
TEST_F(X11Test, ScreenSourceDamageGrabCursorAndPointer) {
  for (bool scaled : {false, true}) {
    SCOPED_TRACE(scaled ? "a 2560x1600 screen fitted to 1280x800" : "a 1280x800 screen as it is");
    std::string display = scaled ? testing::startExtraXvfb(2560, 1600) : getenv("DISPLAY");
    const int sw = scaled ? 2560 : 1280, sh = scaled ? 1600 : 800, fw = 1280, fh = 800;
    Display* d = XOpenDisplay(display.c_str());
    ASSERT_NE(d, nullptr);
    Window root = DefaultRootWindow(d);
    XSetWindowBackground(d, root, 0x0000ff);
    XClearWindow(d, root);
    XSync(d, False);
    std::string saved = getenv("DISPLAY");
    setenv("DISPLAY", display.c_str(), 1);  // the source connects at its first call
    struct Restore {
      std::string display;
      ~Restore() { setenv("DISPLAY", display.c_str(), 1); }
    } restore{saved};
    auto source = ScreenSource::Create();
    int w = 0, h = 0;
    ASSERT_TRUE(source->available(w, h));
    EXPECT_EQ(std::pair(w, h), std::pair(sw, sh));
    auto pixel = [&](const ScreenFrame& f, int x, int y) {
      const std::uint8_t* p = f.pixels + std::size_t(y) * f.stride + std::size_t(x) * 4;
      return std::vector<int>{p[2], p[1], p[0]};
    };
    std::vector<ChangeRect> damage;
    EXPECT_TRUE(source->takeDamage(damage));
    ScreenFrame f;
    ASSERT_TRUE(source->grab({}, fw, fh, f)) << "the first grab reads the whole screen";
    EXPECT_EQ(std::pair(f.width, f.height), std::pair(fw, fh));
    EXPECT_EQ(pixel(f, fw / 2, fh / 2), (std::vector<int>{0, 0, 255}));

    // A green rectangle: reported as damage about it, and grabbed from there.
    GC gc = XCreateGC(d, root, 0, nullptr);
    XSetForeground(d, gc, 0x00ff00);
    const int x = sw / 4, y = sh / 4, rw = sw / 8, rh = sh / 8;
    XFillRectangle(d, root, gc, x, y, unsigned(rw), unsigned(rh));
    XSync(d, False);
    damage.clear();
    for (int i = 0; i < 50 && damage.empty(); ++i) {
      source->wait(std::chrono::milliseconds(100));
      ASSERT_TRUE(source->takeDamage(damage));
    }
    ASSERT_FALSE(damage.empty());
    ChangeRect box = damage[0];
    std::int64_t area = 0;
    for (const ChangeRect& r : damage) {
      area += std::int64_t{r.width} * r.height;
      const int x1 = std::max(box.x + box.width, r.x + r.width), y1 = std::max(box.y + box.height, r.y + r.height);
      box.x = std::min(box.x, r.x), box.y = std::min(box.y, r.y), box.width = x1 - box.x, box.height = y1 - box.y;
    }
    EXPECT_EQ(box, (ChangeRect{x, y, rw, rh}));
    EXPECT_EQ(area, std::int64_t{rw} * rh);
    // A red one the source is not asked to read stays out of its copy.
    XSetForeground(d, gc, 0xff0000);
    XFillRectangle(d, root, gc, sw * 5 / 8, sh * 5 / 8, unsigned(rw), unsigned(rh));
    XSync(d, False);
    ASSERT_TRUE(source->grab(damage, fw, fh, f));
    const int cx = (x + rw / 2) * fw / sw, cy = (y + rh / 2) * fh / sh;
    EXPECT_EQ(pixel(f, cx, cy), (std::vector<int>{0, 255, 0}));
    EXPECT_EQ(pixel(f, (sw * 5 / 8 + rw / 2) * fw / sw, (sh * 5 / 8 + rh / 2) * fh / sh), (std::vector<int>{0, 0, 255}))
        << "not read";
    EXPECT_EQ(pixel(f, fw / 8, fh / 8), (std::vector<int>{0, 0, 255}));

    // The cursor: an image at first, and again after a change; the pointer where it was warped to.
    CursorImage first, next;
    ASSERT_TRUE(source->cursorChanged(first));
    EXPECT_GT(first.width, 0);
    EXPECT_EQ(first.rgba.size(), std::size_t(first.width) * first.height * 4);
    EXPECT_FALSE(source->cursorChanged(next)) << "unchanged";
    Cursor hand = XCreateFontCursor(d, 60);  // hand2
    XDefineCursor(d, root, hand);
    XSync(d, False);
    bool changed = false;
    for (int i = 0; i < 50 && !changed; ++i) {
      source->wait(std::chrono::milliseconds(100));
      changed = source->cursorChanged(next);
    }
    ASSERT_TRUE(changed);
    EXPECT_NE(next, first);
    XWarpPointer(d, None, root, 0, 0, 0, 0, sw / 3, sh / 5);
    XSync(d, False);
    int px = -1, py = -1;
    for (int i = 0; i < 50 && !(px == sw / 3 && py == sh / 5); ++i) {
      source->wait(std::chrono::milliseconds(100));
      ASSERT_TRUE(source->pointer(px, py));
    }
    EXPECT_EQ(std::pair(px, py), std::pair(sw / 3, sh / 5)) << "a warp is read too";
    XUndefineCursor(d, root);
    XFreeCursor(d, hand);
    XFreeGC(d, gc);
    XCloseDisplay(d);
  }
}

// Sources come and go on several threads at once (one per screen channel): each opens its own connection
// with the XInput, XFixes and Damage extensions and closes it again, which those libraries' process-wide
// records must survive.
TEST_F(X11Test, ScreenSourcesOpenAndCloseOnManyThreadsAtOnce) {
  std::atomic<int> grabbed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto source = ScreenSource::Create();
        int w = 0, h = 0;
        ScreenFrame f;
        std::vector<ChangeRect> damage;
        CursorImage c;
        if (source->available(w, h) && source->takeDamage(damage) && source->grab({}, 640, 400, f)) ++grabbed;
        source->cursorChanged(c);
        source->wait(std::chrono::milliseconds(0));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(grabbed.load(), 6 * 25);
}

// An unchanged screen is answered once the server reports a drawing within the wait, or after it; the wait
// ends as soon as the answer is no longer wanted.
TEST_F(X11Test, AnUnchangedScreenWaitsForTheNextDrawing) {
  using std::chrono::milliseconds;
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window root = DefaultRootWindow(d);
  XSetWindowBackground(d, root, 0x0000ff);
  XClearWindow(d, root);
  XSync(d, False);
  x11::Capturer capturer;
  ChangesResult first = capturer.captureChanges(1920, 1080, 0);
  ASSERT_TRUE(first.ok()) << first.error;
  Changes whole = readChanges(first.body);
  // The background's own damage report may still be on its way; it costs one grab that finds nothing.
  capturer.captureChanges(1920, 1080, whole.sequence);

  int asked = 0;
  EXPECT_TRUE(capturer.captureChanges(1920, 1080, whole.sequence, {milliseconds(500), [&] { return ++asked, false; }})
                  .unchanged());
  EXPECT_EQ(asked, 1) << "no longer wanted: the wait ends at its first question";

  // The wait's first question draws a red square from another connection: the answer brings it.
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetForeground(d, gc, 0xff0000);
  ChangeWait drawing{milliseconds(500), [&] {
                       if (asked++ == 1) {
                         XFillRectangle(d, root, gc, 96, 96, 64, 64);
                         XSync(d, False);
                       }
                       return true;
                     }};
  ChangesResult next = capturer.captureChanges(1920, 1080, whole.sequence, drawing);
  ASSERT_TRUE(next.ok()) << next.error;
  ASSERT_FALSE(next.unchanged()) << "the drawing made during the wait";
  Changes changed = readChanges(next.body);
  ASSERT_EQ(changed.parts.size(), 1u);
  const Changes::Part& p = changed.parts[0];
  expectColour(p.rgb, p.w, 128 - p.rect.x, 128 - p.rect.y, 255, 0, 0);

  EXPECT_TRUE(capturer.captureChanges(1920, 1080, changed.sequence, {milliseconds(100), {}}).unchanged())
      << "nothing drawn during the whole wait";
  XFreeGC(d, gc);
  XCloseDisplay(d);
}

TEST(ScaleArea, AveragesTheSourcePixelsEachOutputCovers) {
  // 4x2 -> 2x1: each output pixel is the mean of a 2x2 block, every byte treated alike.
  std::uint8_t src[4 * 2 * 4] = {
      0, 0, 0, 0,   100, 100, 100, 100, 10, 20, 30, 40, 10, 20, 30, 40,
      200, 200, 200, 200, 100, 100, 100, 100, 10, 20, 30, 40, 50, 60, 70, 80,
  };
  std::uint8_t dst[2 * 4];
  x11::scaleArea(src, 4, 2, 16, dst, 2, 1, 8);
  std::uint8_t want[] = {100, 100, 100, 100, 20, 30, 40, 50};
  EXPECT_EQ(std::vector(dst, dst + 8), std::vector(want, want + 8));
  // A uniform image stays exactly uniform at any ratio.
  std::vector<std::uint8_t> flat(97 * 61 * 4);
  for (std::size_t i = 0; i < flat.size(); ++i) flat[i] = std::uint8_t(37 + (i % 4) * 50);
  std::vector<std::uint8_t> out(31 * 20 * 4);
  x11::scaleArea(flat.data(), 97, 61, 97 * 4, out.data(), 31, 20, 31 * 4);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 37 + (i % 4) * 50) << i;
}

// One encoder kept across frames, as the capturer keeps it: sizes going up and down, plain and scaled, and
// a frame of noise (the least compressible there is) at the largest size, each a whole JPEG of its own.
TEST(JpegEncoder, KeptAcrossFramesOfEverySizeEachComesOutWhole) {
  struct Frame {
    int sw, sh, dw, dh;  // source and output size; scaled when they differ
    std::uint8_t r, g, b;
    bool noise;
  } frames[] = {
      {320, 240, 320, 240, 200, 30, 30, false},    {1920, 1080, 1920, 1080, 30, 200, 30, false},
      {2560, 1600, 1728, 1080, 30, 30, 200, false}, {640, 480, 640, 480, 250, 250, 20, false},
      {1920, 1080, 1920, 1080, 0, 0, 0, true},      {2560, 1600, 1728, 1080, 0, 0, 0, true},
      {800, 600, 400, 300, 20, 250, 250, false},
  };
  x11::JpegEncoder encoder;
  std::uint32_t seed = 12345;
  for (const Frame& f : frames) {
    SCOPED_TRACE(std::to_string(f.sw) + "x" + std::to_string(f.sh) + (f.noise ? " noise" : ""));
    std::vector<std::uint8_t> bgrx(std::size_t(f.sw) * f.sh * 4);
    for (std::size_t i = 0; i < bgrx.size(); i += 4) {
      if (f.noise) {
        for (int c = 0; c < 3; ++c) bgrx[i + c] = std::uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
      } else {
        bgrx[i] = f.b, bgrx[i + 1] = f.g, bgrx[i + 2] = f.r;
      }
    }
    std::vector<std::uint8_t> jpeg;
    std::string error;
    bool ok = f.dw == f.sw ? encoder.encode(bgrx.data(), f.sw, f.sh, f.sw * 4, true, 80, jpeg, error)
                           : encoder.encodeScaled(bgrx.data(), f.sw, f.sh, f.sw * 4, f.dw, f.dh, true, 80, jpeg, error);
    ASSERT_TRUE(ok) << error;
    int w = 0, h = 0;
    auto rgb = decode(jpeg, w, h);
    ASSERT_FALSE(rgb.empty()) << "not a whole JPEG";
    EXPECT_EQ(w, f.dw);
    EXPECT_EQ(h, f.dh);
    if (!f.noise) expectColour(rgb, w, w / 2, h / 2, f.r, f.g, f.b);
  }
}

TEST_F(X11Test, OneMonitorAndTheScreenSaverCountsAsLocked) {
  auto p = MachineState::Create();
  auto capturer = ScreenCapturer::Create();
  EXPECT_EQ(p->monitorCount(), 1);
  EXPECT_TRUE(p->unlockedDesktop());
  EXPECT_TRUE(capturer->captureJPEG(640, 480).ok());
  Display* d = XOpenDisplay(nullptr);
  XForceScreenSaver(d, ScreenSaverActive);
  XSync(d, False);
  EXPECT_FALSE(p->unlockedDesktop());
  CaptureResult r = capturer->captureJPEG(640, 480);
  EXPECT_EQ(r.error, "desktop unavailable");
  XForceScreenSaver(d, ScreenSaverReset);
  XSync(d, False);
  EXPECT_TRUE(p->unlockedDesktop());
  r = capturer->captureJPEG(640, 480);
  EXPECT_TRUE(r.ok()) << r.error;
  XCloseDisplay(d);
}

TEST_F(X11Test, TheMonitorCountFollowsMonitorsAddedAndRemoved) {
  // The count is kept between calls; each change must still be seen by the very next call. (The screen's
  // own output stays a monitor beside the ones added.)
  auto p = MachineState::Create();
  auto capturer = ScreenCapturer::Create();  // captures only with one monitor
  Display* d = XOpenDisplay(nullptr);
  EXPECT_EQ(p->monitorCount(), 1);
  EXPECT_EQ(p->monitorCount(), 1);
  EXPECT_TRUE(capturer->captureJPEG(320, 240).ok());
  struct Step { const char* args; int count; } steps[] = {
      {"--setmonitor kv-left 640/169x800/212+0+0 none", 2}, {"--setmonitor kv-right 640/169x800/212+640+0 none", 3},
      {"--delmonitor kv-right", 2},                          {"--delmonitor kv-left", 1},
      {"--setmonitor kv-left 640/169x800/212+0+0 none", 2}, {"--delmonitor kv-left", 1},
  };
  for (const auto& step : steps) {
    ASSERT_EQ(std::system((std::string("xrandr ") + step.args + " >/dev/null 2>&1").c_str()), 0) << step.args;
    XSync(d, False);
    EXPECT_EQ(p->monitorCount(), step.count) << step.args;
    EXPECT_EQ(p->monitorCount(), step.count) << step.args;
    CaptureResult r = capturer->captureJPEG(320, 240);
    EXPECT_EQ(r.error, step.count == 1 ? "" : "desktop unavailable") << step.args;
  }
  XCloseDisplay(d);
}

TEST_F(X11Test, AFullScreenLockerHoldingTheKeyboardCountsAsLocked) {
  auto p = MachineState::Create();
  // The capturer refuses a locked screen by the same rule, whole frames and changes alike.
  auto capturer = ScreenCapturer::Create();
  auto captures = [&] {
    CaptureResult whole = capturer->captureJPEG(320, 240);
    ChangesResult changes = capturer->captureChanges(320, 240, 0);
    EXPECT_EQ(whole.ok(), changes.ok()) << whole.error << " / " << changes.error;
    return whole.ok() ? std::string() : whole.error;
  };
  ASSERT_EQ(captures(), "");
  Display* d = XOpenDisplay(nullptr);
  Window root = DefaultRootWindow(d);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  struct Case { int w, h; bool grab; bool unlocked; } cases[] = {
      {1280, 800, true, false},   // a locker
      {1280, 800, false, true},   // a full-screen overlay without a grab
      {200, 300, true, true},     // a menu: grabs, but covers little of the screen
  };
  for (auto c : cases) {
    Window w = XCreateWindow(d, root, 0, 0, c.w, c.h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect, &a);
    XMapRaised(d, w);
    XSync(d, False);
    if (c.grab) {
      ASSERT_EQ(XGrabKeyboard(d, w, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
    }
    XSync(d, False);
    EXPECT_EQ(p->unlockedDesktop(), c.unlocked) << c.w << "x" << c.h << " grab " << c.grab;
    EXPECT_EQ(captures(), c.unlocked ? "" : "desktop unavailable") << c.w << "x" << c.h << " grab " << c.grab;
    XUngrabKeyboard(d, CurrentTime);
    XDestroyWindow(d, w);
    XSync(d, False);
  }
  EXPECT_TRUE(p->unlockedDesktop());
  EXPECT_EQ(captures(), "");
  XCloseDisplay(d);
}

TEST_F(X11Test, TheLockCheckTakesNothingFromTheUser) {
  // A person types into a focused window while a full-screen overlay (no grab) is up, the case in which
  // the check asks about the keyboard. Any grab, however short, would move the focus away (FocusOut with
  // NotifyGrab) and could swallow a key.
  auto p = MachineState::Create();
  Display* d = XOpenDisplay(nullptr);
  Window root = DefaultRootWindow(d);
  Window typing = XCreateSimpleWindow(d, root, 10, 10, 300, 200, 0, 0, 0);
  XSelectInput(d, typing, FocusChangeMask | StructureNotifyMask);
  XMapRaised(d, typing);
  XEvent e;
  do XNextEvent(d, &e); while (e.type != MapNotify);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  Window overlay = XCreateWindow(d, root, 0, 0, 1280, 800, 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect, &a);
  XMapRaised(d, overlay);
  XSetInputFocus(d, typing, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  while (XPending(d)) XNextEvent(d, &e);  // the focus arriving

  for (int i = 0; i < 5; ++i) EXPECT_TRUE(p->unlockedDesktop());
  XSync(d, False);
  int grabbed = 0;
  while (XPending(d)) {
    XNextEvent(d, &e);
    if ((e.type == FocusOut || e.type == FocusIn) && (e.xfocus.mode == NotifyGrab || e.xfocus.mode == NotifyUngrab))
      ++grabbed;
  }
  EXPECT_EQ(grabbed, 0) << "the check grabbed the keyboard";
  Window focus;
  int revert;
  XGetInputFocus(d, &focus, &revert);
  EXPECT_EQ(focus, typing);

  // And it still tells a locker (the overlay holding the keyboard) from the overlay alone.
  ASSERT_EQ(XGrabKeyboard(d, overlay, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  XSync(d, False);
  EXPECT_FALSE(p->unlockedDesktop());
  XUngrabKeyboard(d, CurrentTime);
  XDestroyWindow(d, overlay);
  XDestroyWindow(d, typing);
  XCloseDisplay(d);
}

TEST_F(X11Test, HotkeyIsGrabbedOnceAndSeenWithAndWithoutLockModifiers) {
  auto p = HotkeyWatcher::Create();
  std::atomic<int> registered{-1}, presses{0};
  p->watch([&](bool ok) { registered = ok; }, [&] { ++presses; });
  for (int i = 0; i < 200 && registered < 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(registered, 1);

  Display* d = XOpenDisplay(nullptr);
  auto tap = [&](KeySym sym, bool down) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down, CurrentTime);
  };
  auto chord = [&](int f12Presses) {
    for (KeySym m : {XK_Control_L, XK_Alt_L, XK_Shift_L}) tap(m, true);
    for (int i = 0; i < f12Presses; ++i) tap(XK_F12, true);  // held: the server repeats presses
    tap(XK_F12, false);
    for (KeySym m : {XK_Shift_L, XK_Alt_L, XK_Control_L}) tap(m, false);
    XSync(d, False);
    std::this_thread::sleep_for(150ms);
  };
  auto wait = [&](int n) {
    for (int i = 0; i < 100 && presses < n; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
  };
  chord(1);
  wait(1);
  EXPECT_EQ(presses, 1);
  chord(3);  // one long press
  wait(2);
  EXPECT_EQ(presses, 2);
  tap(XK_Num_Lock, true), tap(XK_Num_Lock, false);
  tap(XK_Caps_Lock, true), tap(XK_Caps_Lock, false);
  chord(1);
  wait(3);
  EXPECT_EQ(presses, 3);
  tap(XK_Num_Lock, true), tap(XK_Num_Lock, false);
  tap(XK_Caps_Lock, true), tap(XK_Caps_Lock, false);
  // F12 with only two of the three modifiers is not the hotkey.
  tap(XK_Control_L, true), tap(XK_Alt_L, true), tap(XK_F12, true), tap(XK_F12, false);
  tap(XK_Alt_L, false), tap(XK_Control_L, false);
  XSync(d, False);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(presses, 3);

  // A second program cannot take the hotkey while the first holds it.
  auto second = HotkeyWatcher::Create();
  std::atomic<int> secondRegistered{-1};
  second->watch([&](bool ok) { secondRegistered = ok; }, [] {});
  for (int i = 0; i < 200 && secondRegistered < 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(secondRegistered, 0);

  // Whatever else is held or locked besides the three, the press still counts: remote input can hold any
  // key, and X matches a grab against the exact modifier state.
  struct Case {
    const char* name;
    std::vector<KeySym> held, locked;
  } cases[] = {
      {"Super_L", {XK_Super_L}, {}},
      {"Super_R", {XK_Super_R}, {}},
      {"Hyper_L", {XK_Hyper_L}, {}},
      {"ISO_Level3_Shift (AltGr)", {XK_ISO_Level3_Shift}, {}},
      {"Mode_switch", {XK_Mode_switch}, {}},
      {"Caps Lock", {}, {XK_Caps_Lock}},
      {"Num Lock", {}, {XK_Num_Lock}},
      {"Scroll Lock", {}, {XK_Scroll_Lock}},
      {"everything at once", {XK_Super_L, XK_Super_R, XK_ISO_Level3_Shift}, {XK_Caps_Lock, XK_Num_Lock}},
  };
  for (const auto& c : cases) {
    for (KeySym k : c.held) ASSERT_NE(XKeysymToKeycode(d, k), 0) << c.name << ": not in this keymap";
    for (KeySym k : c.locked) tap(k, true), tap(k, false);
    for (KeySym k : c.held) tap(k, true);
    int before = presses;
    chord(1);
    wait(before + 1);
    EXPECT_EQ(presses, before + 1) << c.name;
    // With one of the three missing it is still not the hotkey.
    tap(XK_Control_L, true), tap(XK_Alt_L, true), tap(XK_F12, true), tap(XK_F12, false);
    tap(XK_Alt_L, false), tap(XK_Control_L, false);
    XSync(d, False);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(presses, before + 1) << c.name << ", Ctrl+Alt+F12";
    for (KeySym k : c.held) tap(k, false);
    for (KeySym k : c.locked) tap(k, true), tap(k, false);
    XSync(d, False);
  }

  // The three modifiers are read from the server's modifier map, and followed when it changes: here Alt
  // moves from Mod1 to Mod3, and back.
  XModifierKeymap* original = XGetModifierMapping(d);
  XModifierKeymap* moved = XGetModifierMapping(d);
  for (KeySym k : {XK_Alt_L, XK_Alt_R, XK_Meta_L}) {
    KeyCode kc = XKeysymToKeycode(d, k);
    moved = XDeleteModifiermapEntry(moved, kc, Mod1MapIndex);
    moved = XInsertModifiermapEntry(moved, kc, Mod3MapIndex);
  }
  for (auto* map : {moved, original}) {
    ASSERT_EQ(XSetModifierMapping(d, map), MappingSuccess);
    XSync(d, False);
    std::this_thread::sleep_for(200ms);  // the watcher grabs anew
    int before = presses;
    chord(1);
    wait(before + 1);
    EXPECT_EQ(presses, before + 1) << (map == moved ? "Alt on Mod3" : "Alt back on Mod1");
  }
  XFreeModifiermap(moved);
  XFreeModifiermap(original);
  XCloseDisplay(d);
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
    fs::remove_all(dir_);
  }
  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

int mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

TEST_F(TempHome, DataFoldersFollowXdgWithHomeDefaults) {
  auto p = DataFolders::Create();
  EXPECT_EQ(p->folders().local, dir_ + "/.local/share");
  EXPECT_EQ(p->folders().roaming, dir_ + "/.config");
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  setenv("XDG_CONFIG_HOME", "relative/is/ignored", 1);
  EXPECT_EQ(p->folders().local, "/srv/data");
  EXPECT_EQ(p->folders().roaming, dir_ + "/.config");
  unsetenv("HOME");
  EXPECT_EQ(p->folders().local, "/srv/data");
  EXPECT_EQ(p->folders().roaming, "");
}

TEST_F(TempHome, ProtectionRoundTripsUnderAPrivateKeyFile) {
  auto p = SecretProtector::Create();
  std::string text = R"({"hostKey":"","hostOwner":""})";
  std::vector<std::uint8_t> plain(text.begin(), text.end()), sealed, opened;
  std::string error;
  ASSERT_TRUE(p->protect(plain, true, sealed, error)) << error;
  EXPECT_EQ(sealed.size(), plain.size() + 28);
  EXPECT_EQ(std::search(sealed.begin(), sealed.end(), plain.begin(), plain.begin() + 10), sealed.end());
  std::string keyDir = dir_ + "/.config/Korvelin", keyFile = keyDir + "/profile.key";
  EXPECT_EQ(mode(keyDir), 0700);
  EXPECT_EQ(mode(keyFile), 0600);
  EXPECT_EQ(fs::file_size(keyFile), 32u);
  ASSERT_TRUE(p->protect(sealed, false, opened, error)) << error;
  EXPECT_EQ(opened, plain);

  // Two seals of the same data differ (fresh nonce); both open.
  std::vector<std::uint8_t> again;
  ASSERT_TRUE(p->protect(plain, true, again, error));
  EXPECT_NE(again, sealed);

  // Any changed byte is refused.
  for (std::size_t i : {std::size_t{0}, std::size_t{20}, sealed.size() - 1}) {
    auto bad = sealed;
    bad[i] ^= 1;
    EXPECT_FALSE(p->protect(bad, false, opened, error)) << i;
  }
  std::vector<std::uint8_t> tiny(20, 0);
  EXPECT_FALSE(p->protect(tiny, false, opened, error));

  // A key file others can read is not trusted.
  chmod(keyFile.c_str(), 0644);
  EXPECT_FALSE(p->protect(sealed, false, opened, error));
  chmod(keyFile.c_str(), 0600);
  ASSERT_TRUE(p->protect(sealed, false, opened, error));

  // Another user's (another) key cannot open it.
  fs::remove(keyFile);
  EXPECT_FALSE(p->protect(sealed, false, opened, error));
}

TEST_F(TempHome, AnExistingLooseFolderIsMadePrivate) {
  fs::create_directories(dir_ + "/.config/Korvelin");
  chmod((dir_ + "/.config/Korvelin").c_str(), 0755);
  auto p = SecretProtector::Create();
  std::vector<std::uint8_t> plain{1, 2, 3}, sealed;
  std::string error;
  ASSERT_TRUE(p->protect(plain, true, sealed, error)) << error;
  EXPECT_EQ(mode(dir_ + "/.config/Korvelin"), 0700);
}

TEST_F(TempHome, ReplaceFileSwapsInTheNewContent) {
  std::ofstream(dir_ + "/a") << "new";
  std::ofstream(dir_ + "/b") << "old";
  std::string error;
  ASSERT_TRUE(DataFolders::Create()->replaceFile(dir_ + "/a", dir_ + "/b", error)) << error;
  std::ifstream in(dir_ + "/b");
  std::string s;
  in >> s;
  EXPECT_EQ(s, "new");
  EXPECT_FALSE(fs::exists(dir_ + "/a"));
  EXPECT_FALSE(DataFolders::Create()->replaceFile(dir_ + "/missing", dir_ + "/b", error));
}

// The browser of these tests: a script that records its arguments and the launch page it was given.
class BrowserWindow : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    script_ = dir_ + "/browser.sh";
    std::ofstream(script_) << "#!/bin/sh\n"
                              "out=\"$1\"; shift\n"
                              "printf '%s\\n' \"$@\" > \"$out.args\"\n"
                              "for a; do case \"$a\" in --app=file://*) page=\"${a#--app=file://}\";; esac; done\n"
                              "stat -c '%a' \"$page\" > \"$out.mode\"\n"
                              "stat -c '%a' \"$(dirname \"$page\")\" >> \"$out.mode\"\n"
                              "cat \"$page\" > \"$out.page\"\n"
                              "echo \"$page\" > \"$out.path\"\n"
                              "sleep 1\n"
                              "test -e \"$page\" && echo present > \"$out.after\" || echo gone > \"$out.after\"\n";
    chmod(script_.c_str(), 0755);
  }
  std::string read(const std::string& f) {
    std::ifstream in(f);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string script_;
};

TEST_F(BrowserWindow, BrowserGetsAPrivateLaunchPageThatIsDeletedAfterReading) {
  std::string out = dir_ + "/run";
  setenv("KORVELIN_BROWSER", (script_ + "  " + out).c_str(), 1);
  auto p = WindowHost::Create();
  std::string address = "http://127.0.0.1:4567/desktop/#AAAABBBBCCCCDDDDEEEEFFFFGGGGHHHHIIIIJJJJKKK";
  std::string profile = dir_ + "/.config/Korvelin/WebView2";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(p->run(address, profile), WindowFailure::none);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);  // returns when the browser has ended
  unsetenv("KORVELIN_BROWSER");

  std::string args = read(out + ".args");
  EXPECT_NE(args.find("--app=file:///"), std::string::npos);
  EXPECT_NE(args.find("--user-data-dir=" + dir_ + "/.config/Korvelin/browser\n"), std::string::npos);
  EXPECT_NE(args.find("--window-size=1130,890"), std::string::npos);
  EXPECT_EQ(args.find("AAAABBBB"), std::string::npos);  // the key is never on the command line
  EXPECT_EQ(read(out + ".mode"), "600\n700\n");
  EXPECT_NE(read(out + ".page").find("location.replace(\"" + address + "\")"), std::string::npos);
  EXPECT_EQ(read(out + ".after"), "gone\n");
  std::string page = read(out + ".path");
  page.pop_back();
  EXPECT_FALSE(fs::exists(page));
  EXPECT_FALSE(fs::exists(fs::path(page).parent_path()));
  EXPECT_EQ(mode(dir_ + "/.config/Korvelin/browser"), 0700);
}

TEST_F(BrowserWindow, AMissingBrowserIsAFailure) {
  setenv("KORVELIN_BROWSER", "/nonexistent/browser --flag", 1);
  auto p = WindowHost::Create();
  EXPECT_EQ(p->run("http://127.0.0.1:1/desktop/#x", dir_ + "/.config/Korvelin/WebView2"), WindowFailure::runtimeMissing);
  setenv("PATH", "/nonexistent", 1);
  unsetenv("KORVELIN_BROWSER");
  EXPECT_TRUE(x11::browserCommand().empty());
  setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
}

}  // namespace
}  // namespace kv::desktop
