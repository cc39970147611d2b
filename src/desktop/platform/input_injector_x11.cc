// Input records replayed through the XTEST extension.
//
// Pointer positions arrive as 0..65535 across the screen, buttons and wheel amounts as Windows mouse flags,
// keys as Windows virtual keys (mapped to keysyms, then to this keyboard's keycodes) and text as UTF-16
// units. A character without a key of its own is typed on a spare keycode (one with no symbols) that is
// mapped to the character's keysym for the press. Spare keycodes are given back once they have not been
// used for a while: putting the map back at once could let a client look the keycode up after the map
// has changed again and read the wrong character.
#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <xcb/xproto.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/platform/x11.h"

namespace kv::desktop::x11 {

unsigned long keysymForVirtualKey(unsigned vk, bool extended) {
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  // The navigation keys without the extended flag are the numeric keypad's, as on Windows.
  switch (vk) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0C: return XK_Clear;
    case 0x0D: return extended ? XK_KP_Enter : XK_Return;
    case 0x10: return XK_Shift_L;
    case 0x11: return extended ? XK_Control_R : XK_Control_L;
    case 0x12: return extended ? XK_Alt_R : XK_Alt_L;
    case 0x13: return XK_Pause;
    case 0x14: return XK_Caps_Lock;
    case 0x1B: return XK_Escape;
    case 0x20: return XK_space;
    case 0x21: return extended ? XK_Prior : XK_KP_Prior;
    case 0x22: return extended ? XK_Next : XK_KP_Next;
    case 0x23: return extended ? XK_End : XK_KP_End;
    case 0x24: return extended ? XK_Home : XK_KP_Home;
    case 0x25: return extended ? XK_Left : XK_KP_Left;
    case 0x26: return extended ? XK_Up : XK_KP_Up;
    case 0x27: return extended ? XK_Right : XK_KP_Right;
    case 0x28: return extended ? XK_Down : XK_KP_Down;
    case 0x2C: return XK_Print;
    case 0x2D: return extended ? XK_Insert : XK_KP_Insert;
    case 0x2E: return extended ? XK_Delete : XK_KP_Delete;
    case 0x5B: return XK_Super_L;
    case 0x5C: return XK_Super_R;
    case 0x5D: return XK_Menu;
    case 0x6A: return XK_KP_Multiply;
    case 0x6B: return XK_KP_Add;
    case 0x6C: return XK_KP_Separator;
    case 0x6D: return XK_KP_Subtract;
    case 0x6E: return XK_KP_Decimal;
    case 0x6F: return XK_KP_Divide;
    case 0x90: return XK_Num_Lock;
    case 0x91: return XK_Scroll_Lock;
    case 0xA0: return XK_Shift_L;
    case 0xA1: return XK_Shift_R;
    case 0xA2: return XK_Control_L;
    case 0xA3: return XK_Control_R;
    case 0xA4: return XK_Alt_L;
    case 0xA5: return XK_Alt_R;
    case 0xBA: return XK_semicolon;
    case 0xBB: return XK_equal;
    case 0xBC: return XK_comma;
    case 0xBD: return XK_minus;
    case 0xBE: return XK_period;
    case 0xBF: return XK_slash;
    case 0xC0: return XK_grave;
    case 0xDB: return XK_bracketleft;
    case 0xDC: return XK_backslash;
    case 0xDD: return XK_bracketright;
    case 0xDE: return XK_apostrophe;
    case 0xE2: return XK_less;
    default: return NoSymbol;
  }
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

  int wheelRest = 0, panRest = 0;     // wheel amounts below one notch, kept for the next record
  std::uint16_t pendingHigh = 0;      // a high surrogate waiting for its low half
  int textKeycode = 0;                // keycode pressed for the last combined character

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

  bool keyboard(const WinInput& r) {
    bool up = r.flags & kKeyUp;
    if (r.flags & kKeyUnicode) {
      std::uint16_t u = r.scan;
      if (u >= 0xD800 && u <= 0xDBFF) {  // the high half: wait for the low one
        if (!up) pendingHigh = u;
        return true;
      }
      std::uint32_t cp = u;
      if (u >= 0xDC00 && u <= 0xDFFF) {
        if (!pendingHigh) return true;  // a lone low half types nothing
        cp = 0x10000 + ((std::uint32_t(pendingHigh) - 0xD800) << 10) + (u - 0xDC00);
        if (up) pendingHigh = 0;
      } else {
        pendingHigh = 0;
      }
      if (cp < 0x20) return true;
      if (!up) {
        KeySym sym = keysymForCodePoint(cp);
        textKeycode = findKeycode(sym, true);
        if (!textKeycode) textKeycode = borrow(sym);
        if (!textKeycode) return false;
        return fakeKey(textKeycode, true);
      }
      if (!textKeycode) return true;
      int kc = textKeycode;
      textKeycode = 0;
      return fakeKey(kc, false);
    }
    if (r.vk == 0) return true;
    KeySym sym = keysymForVirtualKey(r.vk & 0xFF, r.flags & kKeyExtended);
    if (sym == NoSymbol) return true;  // a key this platform has no equivalent for
    return key(sym, !up, false);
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

  bool mouse(const WinInput& r) {
    bool ok = true;
    if (r.flags & kMouseMove) {
      if (r.flags & kMouseAbsolute) {
        const unsigned w = width, h = height;
        if (w == 0 || h == 0) return false;
        // The same mapping as Windows: 0..65535 spans the screen, 65535 lands on the last pixel.
        long x = std::clamp<long>(long(r.dx) * long(w) / 65536, 0, long(w) - 1);
        long y = std::clamp<long>(long(r.dy) * long(h) / 65536, 0, long(h) - 1);
        ok &= XTestFakeMotionEvent(d.get(), DefaultScreen(d.get()), int(x), int(y), CurrentTime) != 0;
      } else {
        ok &= XTestFakeRelativeMotionEvent(d.get(), r.dx, r.dy, CurrentTime) != 0;
      }
    }
    static constexpr struct { std::uint32_t flag; unsigned button; bool down; } kButtons[] = {
        {kMouseLeftDown, 1, true},  {kMouseLeftUp, 1, false},   {kMouseRightDown, 3, true},
        {kMouseRightUp, 3, false},  {kMouseMiddleDown, 2, true}, {kMouseMiddleUp, 2, false},
    };
    for (auto& b : kButtons)
      if (r.flags & b.flag) ok &= XTestFakeButtonEvent(d.get(), b.button, b.down, CurrentTime) != 0;
    // Positive wheel amounts scroll up (button 4), positive pan amounts scroll right (button 7).
    if (r.flags & kMouseWheel) ok &= wheel(wheelRest, r.mouseData, 4, 5);
    if (r.flags & kMouseHWheel) ok &= wheel(panRest, r.mouseData, 7, 6);
    return ok;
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

bool Injector::inject(std::span<const WinInput> records) { return injectUntil(records, nullptr).ok; }

InputInjector::Progress Injector::injectUntil(std::span<const WinInput> records,
                                              const std::function<bool()>& pause) {
  if (records.empty()) return {0, true};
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
  for (; sent < records.size(); ++sent) {
    const WinInput& r = records[sent];
    s.pause = atRest && pause ? &pause : nullptr;
    if (s.pause && pause()) break;
    bool done = false;
    if (r.kind == WinInput::keyboard)
      done = s.keyboard(r);
    else if (r.kind == WinInput::mouse)
      done = s.mouse(r);
    if (s.interrupted) break;  // gave way before this record reached the server
    ok &= done;
    atRest = !(r.kind == WinInput::keyboard && !(r.flags & kKeyUp)) && s.pendingHigh == 0;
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
  bool inject(std::span<const WinInput> records) override {
    std::lock_guard lock(mu_);
    return injector_.inject(records);
  }
  void finish() override {
    std::lock_guard lock(mu_);
    injector_.restoreKeymap();
  }
  Progress injectUntil(std::span<const WinInput> records, const std::function<bool()>& pause) override {
    std::lock_guard lock(mu_);
    return injector_.injectUntil(records, pause);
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
