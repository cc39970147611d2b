// Input events replayed through the XTEST extension.
//
// Pointer positions land on the pixel Windows picks for the same event (the position on its 0..65535 scale,
// that scaled to the screen), so a viewer's click hits the same pixel on either host. Keys go from the
// browser's key code to a keysym, then to this keyboard's keycode; characters to their keysyms. A character
// without a key of its own is typed on a spare keycode (one with no symbols) that is mapped to the
// character's keysym for the press. Spare keycodes are given back once they have not been used for a while:
// putting the map back at once could let a client look the keycode up after the map has changed again and
// read the wrong character.
#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <xcb/xproto.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "base/decimal.h"
#include "desktop/platform/x11.h"

namespace kv::desktop::x11 {

unsigned long keysymForKeyCode(std::string_view code) {
  auto digit = [&](std::size_t at) { return code.size() == at + 1 && code[at] >= '0' && code[at] <= '9'; };
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') return XK_a + (code[3] - 'A');
  if (code.starts_with("Digit") && digit(5)) return XK_0 + (code[5] - '0');
  if (code.starts_with("Numpad") && digit(6)) return XK_KP_0 + (code[6] - '0');
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F' && code[1] != '0') {
    auto n = parseDigits(code.substr(1));
    if (n && *n >= 1 && *n <= 24) return XK_F1 + (*n - 1);
  }
  static const std::map<std::string_view, unsigned long, std::less<>> named = {
      {"Backspace", XK_BackSpace},   {"Tab", XK_Tab},                {"Enter", XK_Return},
      {"NumpadEnter", XK_KP_Enter},  {"Escape", XK_Escape},          {"Space", XK_space},
      {"CapsLock", XK_Caps_Lock},    {"NumLock", XK_Num_Lock},       {"ScrollLock", XK_Scroll_Lock},
      {"PageUp", XK_Prior},          {"PageDown", XK_Next},          {"End", XK_End},
      {"Home", XK_Home},             {"ArrowLeft", XK_Left},         {"ArrowUp", XK_Up},
      {"ArrowRight", XK_Right},      {"ArrowDown", XK_Down},         {"PrintScreen", XK_Print},
      {"Insert", XK_Insert},         {"Delete", XK_Delete},          {"MetaLeft", XK_Super_L},
      {"MetaRight", XK_Super_R},     {"ContextMenu", XK_Menu},       {"ShiftLeft", XK_Shift_L},
      {"ShiftRight", XK_Shift_R},    {"ControlLeft", XK_Control_L},  {"ControlRight", XK_Control_R},
      {"AltLeft", XK_Alt_L},         {"AltRight", XK_Alt_R},         {"Semicolon", XK_semicolon},
      {"Equal", XK_equal},           {"Comma", XK_comma},            {"Minus", XK_minus},
      {"Period", XK_period},         {"Slash", XK_slash},            {"Backquote", XK_grave},
      {"BracketLeft", XK_bracketleft}, {"Backslash", XK_backslash},  {"BracketRight", XK_bracketright},
      {"Quote", XK_apostrophe},      {"IntlBackslash", XK_less},     {"NumpadMultiply", XK_KP_Multiply},
      {"NumpadAdd", XK_KP_Add},      {"NumpadSubtract", XK_KP_Subtract}, {"NumpadDecimal", XK_KP_Decimal},
      {"NumpadDivide", XK_KP_Divide}, {"Pause", XK_Pause},
  };
  auto it = named.find(code);
  return it == named.end() ? NoSymbol : it->second;
}

namespace {

using Clock = std::chrono::steady_clock;
// How long a borrowed keycode keeps its character before it may be given back or reused.
constexpr auto kKeycodeSettle = std::chrono::milliseconds(50);
constexpr auto kKeycodeKeep = std::chrono::seconds(2);

KeySym keysymForCodePoint(std::uint32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;  // Latin-1 keysyms are the code
  return 0x1000000 + cp;
}

}  // namespace

struct Injector::State {
  DisplayPtr d;
  bool xtest = false;
  int minKeycode = 8, maxKeycode = 255, perKeycode = 0;
  unsigned width = 0, height = 0;  // of the screen (the root window)
  std::vector<KeySym> map;  // (maxKeycode - minKeycode + 1) * perKeycode
  bool mapStale = true;

  struct Borrowed {
    KeySym sym = NoSymbol;
    int held = 0;
    Clock::time_point used{};
  };
  std::vector<int> spares;            // keycodes that had no symbols when first seen
  std::map<int, Borrowed> borrowed;   // spare keycode -> what it types now

  int wheelRest = 0, panRest = 0;     // wheel amounts below one notch, kept for the next event
  int textKeycode = 0;                // keycode pressed for the last character

  // While injectUntil runs at a point where it may give way: what to ask. Set when a wait gave way.
  const std::function<bool()>* pause = nullptr;
  bool interrupted = false;

  bool connect() {
    if (d) return xtest;
    d = openDisplay();
    if (!d) return false;
    int ev, er, maj, min;
    xtest = XTestQueryExtension(d.get(), &ev, &er, &maj, &min);
    XDisplayKeycodes(d.get(), &minKeycode, &maxKeycode);
    mapStale = true;
    // The screen size scales absolute moves. It is asked once and then followed through the root window's
    // ConfigureNotify, so that a move need not wait for an answer from the server before it goes out.
    Window root = DefaultRootWindow(d.get());
    XSelectInput(d.get(), root, StructureNotifyMask);
    Window rr;
    int x0, y0;
    unsigned bw, depth;
    if (!XGetGeometry(d.get(), root, &rr, &x0, &y0, &width, &height, &bw, &depth)) width = height = 0;
    return xtest;
  }

  void refreshMap() {
    // Any MappingNotify (our own changes included) makes the copy stale.
    while (XPending(d.get())) {
      XEvent e;
      XNextEvent(d.get(), &e);
      if (e.type == MappingNotify) {
        XRefreshKeyboardMapping(&e.xmapping);
        mapStale = true;
      } else if (e.type == ConfigureNotify && e.xconfigure.window == DefaultRootWindow(d.get())) {
        width = static_cast<unsigned>(e.xconfigure.width);
        height = static_cast<unsigned>(e.xconfigure.height);
      }
    }
    if (!mapStale) return;
    int count = maxKeycode - minKeycode + 1;
    KeySym* syms = XGetKeyboardMapping(d.get(), minKeycode, count, &perKeycode);
    if (!syms) return;
    map.assign(syms, syms + count * perKeycode);
    XFree(syms);
    mapStale = false;
    bool first = spares.empty();
    for (int kc = minKeycode; kc <= maxKeycode; ++kc) {
      bool empty = true;
      for (int i = 0; i < perKeycode; ++i)
        if (map[(kc - minKeycode) * perKeycode + i] != NoSymbol) empty = false;
      if (empty && (first || std::find(spares.begin(), spares.end(), kc) == spares.end()) &&
          !borrowed.count(kc))
        spares.push_back(kc);
    }
  }

  // A keycode that types sym without modifiers (index 0 first), else one that has it anywhere.
  int findKeycode(KeySym sym, bool unshiftedOnly) {
    for (int pass = 0; pass < (unshiftedOnly ? 1 : 2); ++pass)
      for (int kc = minKeycode; kc <= maxKeycode; ++kc) {
        const KeySym* row = &map[(kc - minKeycode) * perKeycode];
        if (pass == 0 ? (perKeycode > 0 && row[0] == sym)
                      : std::find(row, row + perKeycode, sym) != row + perKeycode)
          return kc;
      }
    return 0;
  }

  void setKeycode(int kc, KeySym sym) {
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(d.get(), kc, sym == NoSymbol ? 1 : 2, syms, 1);
  }

  // A spare keycode mapped to sym, borrowing (or reusing) one when needed. 0 when none is free.
  int borrow(KeySym sym) {
    auto now = Clock::now();
    for (auto& [kc, b] : borrowed)
      if (b.sym == sym) {
        b.used = now;
        return kc;
      }
    int pick = 0;
    for (int kc : spares)
      if (!borrowed.count(kc)) {
        pick = kc;
        break;
      }
    if (!pick) {
      // Reuse the keycode used longest ago that nobody holds.
      Clock::time_point oldest = Clock::time_point::max();
      for (auto& [kc, b] : borrowed)
        if (b.held == 0 && b.used < oldest) oldest = b.used, pick = kc;
      if (!pick) return 0;
      if (now - oldest < kKeycodeSettle) {
        XSync(d.get(), False);
        if (!settle(oldest + kKeycodeSettle)) return 0;
        now = Clock::now();
      }
    }
    setKeycode(pick, sym);
    borrowed[pick] = Borrowed{sym, 0, now};
    return pick;
  }

  // Waits until `until`, asking `pause` every millisecond; false (and interrupted) when it said to give way.
  bool settle(Clock::time_point until) {
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
      if (pause && (*pause)()) {
        interrupted = true;
        return false;
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(1)));
    }
    return true;
  }

  void giveBack(bool all) {
    if (!d) return;
    if (all)  // a key still held at the end goes up first, or its repeat given back would run away
      for (auto [kc, repeats] : std::exchange(pressed, {})) {
        XTestFakeKeyEvent(d.get(), kc, False, CurrentTime);
        if (repeats) setRepeat(kc, true);
      }
    auto now = Clock::now();
    for (auto it = borrowed.begin(); it != borrowed.end();) {
      if (it->second.held == 0 && (all || now - it->second.used > kKeycodeKeep)) {
        setKeycode(it->first, NoSymbol);
        it = borrowed.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The X server repeats a key that stays down past its repeat delay, but the viewer sends its own
  // repeats: a key up that comes late (a slow network, a busy host) would type the character again and
  // again. So repeat is off for each key while it is held here, and given back as it was on the key up.
  std::map<int, bool> pressed;  // keycode pressed here -> whether the server repeated it before

  void setRepeat(int kc, bool on) {
    XKeyboardControl c{};
    c.key = kc;
    c.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
    XChangeKeyboardControl(d.get(), KBKey | KBAutoRepeatMode, &c);
  }

  bool fakeKey(int kc, bool down) {
    if (down && !pressed.count(kc)) {
      // Repeat must be off before the press (a repeat the server has begun does not stop when it is turned
      // off later), but waiting for the answer to "does this key repeat?" would hold every press back by a
      // round trip. So the question, repeat off and the press go out together, in this order: the server
      // answers with the setting as it was, and the press goes out without waiting for that answer.
      xcb_connection_t* c = XGetXCBConnection(d.get());
      auto asked = xcb_get_keyboard_control(c);  // Xlib hands over its queued requests first
      setRepeat(kc, false);
      bool ok = XTestFakeKeyEvent(d.get(), kc, True, CurrentTime);
      XFlush(d.get());
      xcb_get_keyboard_control_reply_t* answer = xcb_get_keyboard_control_reply(c, asked, nullptr);
      bool repeats = answer && (answer->auto_repeats[kc / 8] & (1 << (kc % 8)));
      std::free(answer);
      pressed[kc] = repeats;
      return ok;
    }
    if (!down) {
      if (auto it = pressed.find(kc); it != pressed.end()) {
        if (it->second) setRepeat(kc, true);
        pressed.erase(it);
      }
    }
    return XTestFakeKeyEvent(d.get(), kc, down, CurrentTime);
  }

  bool key(KeySym sym, bool down, bool unshiftedOnly) {
    int kc = findKeycode(sym, unshiftedOnly);
    bool spare = false;
    if (!kc) {
      auto it = std::find_if(borrowed.begin(), borrowed.end(), [&](auto& p) { return p.second.sym == sym; });
      kc = it != borrowed.end() ? it->first : (down ? borrow(sym) : 0);
      spare = kc != 0;
    }
    if (!kc) return !down;  // releasing a key that was never pressed is harmless
    if (spare) {
      auto& b = borrowed[kc];
      b.used = Clock::now();
      b.held = std::max(0, b.held + (down ? 1 : -1));
    }
    return fakeKey(kc, down);
  }

  bool character(const InputEvent& e) {
    if (e.character < 0x20) return true;  // control characters type nothing
    if (e.down) {
      KeySym sym = keysymForCodePoint(e.character);
      textKeycode = findKeycode(sym, true);
      if (!textKeycode) textKeycode = borrow(sym);
      if (!textKeycode) return false;
      return fakeKey(textKeycode, true);
    }
    if (!textKeycode) return true;
    return fakeKey(std::exchange(textKeycode, 0), false);
  }

  bool keyboard(const InputEvent& e) {
    KeySym sym = keysymForKeyCode(e.code);
    if (sym == NoSymbol) return true;  // a key this platform has no equivalent for
    return key(sym, e.down, false);
  }

  bool wheel(int& rest, int amount, unsigned plus, unsigned minus) {
    rest += amount;
    while (rest >= 120 || rest <= -120) {
      unsigned b = rest > 0 ? plus : minus;
      rest += rest > 0 ? -120 : 120;
      if (!XTestFakeButtonEvent(d.get(), b, True, CurrentTime) ||
          !XTestFakeButtonEvent(d.get(), b, False, CurrentTime))
        return false;
    }
    return true;
  }

  bool movePointer(const InputEvent& e) {
    const unsigned w = width, h = height;
    if (w == 0 || h == 0) return false;
    // Windows' scale: 0..65535 spans the screen, 65535 lands on the last pixel.
    auto pixel = [](double fraction, unsigned size) {
      long scaled = std::lround(fraction * 65535);
      return static_cast<int>(std::clamp<long>(scaled * long(size) / 65536, 0, long(size) - 1));
    };
    return XTestFakeMotionEvent(d.get(), DefaultScreen(d.get()), pixel(e.x, w), pixel(e.y, h), CurrentTime) != 0;
  }

  bool pressButton(const InputEvent& e) {
    static constexpr unsigned kButtons[3] = {1, 2, 3};  // left, middle, right
    if (e.button < 0 || e.button > 2) return false;
    return XTestFakeButtonEvent(d.get(), kButtons[e.button], e.down, CurrentTime) != 0;
  }

  // Positive wheel amounts scroll up (button 4), positive pan amounts scroll right (button 7).
  bool scroll(const InputEvent& e) {
    bool ok = true;
    if (e.wheel != 0) ok &= wheel(wheelRest, e.wheel, 4, 5);
    if (e.pan != 0) ok &= wheel(panRest, e.pan, 7, 6);
    return ok;
  }

  bool send(const InputEvent& e) {
    switch (e.kind) {
      case InputEvent::Kind::move: return movePointer(e);
      case InputEvent::Kind::button: return pressButton(e);
      case InputEvent::Kind::wheel: return scroll(e);
      case InputEvent::Kind::key: return keyboard(e);
      case InputEvent::Kind::character: return character(e);
    }
    return false;
  }
};

Injector::Injector() : s_(std::make_unique<State>()) {}

Injector::~Injector() {
  if (s_->d && !displayLost()) {
    s_->giveBack(true);
    XSync(s_->d.get(), False);
  }
}

void Injector::restoreKeymap() {
  if (!s_->d || displayLost()) return;
  s_->giveBack(true);
  XSync(s_->d.get(), False);
}

bool Injector::inject(std::span<const InputEvent> events) { return injectUntil(events, nullptr).ok; }

InputInjector::Progress Injector::injectUntil(std::span<const InputEvent> events,
                                              const std::function<bool()>& pause) {
  if (events.empty()) return {0, true};
  if (displayLost()) return {0, false};  // nothing reaches a server that has gone, whatever the calls say
  State& s = *s_;
  if (!s.connect()) {
    s.d.reset();  // try a fresh connection next time
    return {0, false};
  }
  s.refreshMap();
  if (s.map.empty()) return {0, false};
  s.giveBack(false);
  bool ok = true;
  bool atRest = true;  // nothing this call pressed is still down
  std::size_t sent = 0;
  for (; sent < events.size(); ++sent) {
    const InputEvent& e = events[sent];
    s.pause = atRest && pause ? &pause : nullptr;
    if (s.pause && pause()) break;
    bool done = s.send(e);
    if (s.interrupted) break;  // gave way before this event reached the server
    ok &= done;
    atRest = !((e.kind == InputEvent::Kind::key || e.kind == InputEvent::Kind::character) && e.down);
  }
  s.pause = nullptr;
  s.interrupted = false;
  XSync(s.d.get(), False);
  if (takeError(s.d.get())) ok = false;
  return {sent, ok};
}

}  // namespace kv::desktop::x11

namespace kv::desktop {
namespace {

class InputInjectorX11 final : public InputInjector {
 public:
  bool inject(std::span<const InputEvent> events) override {
    std::lock_guard lock(mu_);
    return injector_.inject(events);
  }
  void finish() override {
    std::lock_guard lock(mu_);
    injector_.restoreKeymap();
  }
  Progress injectUntil(std::span<const InputEvent> events, const std::function<bool()>& pause) override {
    std::lock_guard lock(mu_);
    return injector_.injectUntil(events, pause);
  }

 private:
  std::mutex mu_;
  x11::Injector injector_;
};

}  // namespace

std::unique_ptr<InputInjector> InputInjector::Create() {
  x11::initXlib();
  return std::make_unique<InputInjectorX11>();
}

}  // namespace kv::desktop
