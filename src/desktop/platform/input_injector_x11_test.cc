// Input injection through XTest against a real X server (a private Xvfb).
#include <gtest/gtest.h>
// Xlib's macros (None, Bool, ...) must come after GoogleTest.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <thread>

#include "desktop/input_session.h"
#include "desktop/key_codes.h"
#include "desktop/platform/platform.h"
#include "desktop/platform/x11.h"

#include "support/x11_platform_test.h"

namespace kv::desktop {
namespace {

using namespace std::chrono_literals;
using x11test::Client;
using x11test::X11Test;
using x11test::pointer;

// A move to the position Windows' scale gives as dx, dy (0..65535).
InputEvent moveTo(int dx, int dy) { return moveEvent(dx / 65535.0, dy / 65535.0); }

// Typing a text the way input injection does: each character down and up.
std::vector<InputEvent> textEvents(const std::u32string& text) {
  std::vector<InputEvent> r;
  for (char32_t c : text) r.push_back(characterEvent(c, true)), r.push_back(characterEvent(c, false));
  return r;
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

}  // namespace
}  // namespace kv::desktop
