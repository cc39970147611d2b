// The emergency-stop hotkey, Ctrl+Alt+Shift+F12, grabbed on the root window by a thread of its own with a
// connection of its own.
//
// X matches a passive grab against the exact modifier state, so a modifier held or locked besides the three
// (Caps Lock, Num Lock, a Super key, AltGr, ...) would hide a single grab, and remote input can hold any of
// them. So the three modifier bits the hotkey needs are read from the server's modifier map, and the key is
// grabbed once for every combination of the other five bits.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>

#include <iterator>
#include <thread>
#include <vector>

#include "desktop/platform/x11.h"

namespace kv::desktop::x11 {
namespace {

// The modifier bits that the first of syms found in the server's modifier map sets, or fallback when none is.
// Only the left-hand keys count: the other hand's key may sit on another bit (right Alt as AltGr), and a
// bit that one of the two keys does not set must not be required.
unsigned modifierBits(XModifierKeymap* m, Display* d, std::initializer_list<KeySym> syms, unsigned fallback) {
  for (KeySym sym : syms) {
    unsigned mask = 0;
    KeyCode kc = XKeysymToKeycode(d, sym);
    for (int mod = 0; mod < 8 && kc; ++mod)
      for (int k = 0; k < m->max_keypermod; ++k)
        if (m->modifiermap[mod * m->max_keypermod + k] == kc) mask |= 1u << mod;
    if (mask) return mask;
  }
  return fallback;
}

constexpr KeySym kHotkeySyms[] = {XK_F12, XK_Control_L, XK_Shift_L, XK_Alt_L, XK_Meta_L};

// What to grab: the key and the modifier bits that must be down.
struct Hotkey {
  KeyCode key = 0;
  unsigned required = 0;
  KeyCode from[std::size(kHotkeySyms)] = {};  // where the keysyms it was worked out from were found
  bool sameGrab(const Hotkey& o) const { return key == o.key && required == o.required; }
  // Whether a keyboard map change covers one of those keycodes.
  bool touchedBy(const XMappingEvent& e) const {
    for (KeyCode kc : from)
      if (kc != 0 && kc >= e.first_keycode && kc < e.first_keycode + e.count) return true;
    return false;
  }
};

Hotkey currentHotkey(Display* d) {
  Hotkey h;
  for (std::size_t i = 0; i < std::size(kHotkeySyms); ++i) h.from[i] = XKeysymToKeycode(d, kHotkeySyms[i]);
  h.key = h.from[0];
  XModifierKeymap* m = XGetModifierMapping(d);
  if (!m) return {};
  h.required = modifierBits(m, d, {XK_Control_L}, ControlMask) | modifierBits(m, d, {XK_Shift_L}, ShiftMask) |
               modifierBits(m, d, {XK_Alt_L, XK_Meta_L}, Mod1Mask);
  XFreeModifiermap(m);
  return h;
}

// Every modifier state that contains the required bits: the required bits with each subset of the others.
std::vector<unsigned> grabStates(unsigned required) {
  const unsigned others = 0xFFu & ~required;
  std::vector<unsigned> states;
  for (unsigned sub = others;; sub = (sub - 1) & others) {
    states.push_back(required | sub);
    if (sub == 0) break;
  }
  return states;
}

void ungrab(Display* d, const Hotkey& h) {
  Window root = DefaultRootWindow(d);
  for (unsigned state : grabStates(h.required)) XUngrabKey(d, h.key, state, root);
  XSync(d, False);
  takeError(d);
}

// Grabs every state of h; all or nothing (BadAccess: another client holds one of the combinations).
bool grab(Display* d, const Hotkey& h) {
  if (h.key == 0 || h.required == 0) return false;
  Window root = DefaultRootWindow(d);
  takeError(d);
  for (unsigned state : grabStates(h.required)) XGrabKey(d, h.key, state, root, False, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  if (takeError(d) == 0) return true;
  ungrab(d, h);
  return false;
}

void watch(std::function<void(bool)> registered, std::function<void()> pressed) {
  DisplayPtr d = openDisplay();
  if (!d) {
    registered(false);
    return;
  }
  Display* dp = d.get();
  Hotkey hotkey = currentHotkey(dp);
  bool ok = grab(dp, hotkey);
  registered(ok);
  if (!ok) return;
  // Without detectable auto-repeat a held key sends release/press pairs; with it only presses repeat,
  // and a press counts only after the key was released.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(dp, True, &supported);
  bool down = false;
  // Events are taken only once they are queued: a blocking XNextEvent cannot come back from a lost server.
  for (;;) {
    for (int queued = XPending(dp); queued > 0; --queued) {
      XEvent e;
      XNextEvent(dp, &e);
      if (e.type == MappingNotify && e.xmapping.request != MappingPointer) {
        // A new keyboard or modifier map can move F12 or the three modifiers: grab where they are now. Input
        // injection remaps spare keycodes for each character it types; those changes are passed over.
        XRefreshKeyboardMapping(&e.xmapping);
        if (e.xmapping.request == MappingKeyboard && !hotkey.touchedBy(e.xmapping)) continue;
        Hotkey now = currentHotkey(dp);
        if (now.sameGrab(hotkey)) {
          hotkey = now;
        } else if (now.key != 0 && now.required != 0) {
          ungrab(dp, hotkey);
          if (grab(dp, now)) hotkey = now;
          else grab(dp, hotkey);  // keep the old place rather than none
        }
      } else if (e.type == KeyPress && e.xkey.keycode == hotkey.key) {
        if (!down) pressed();
        down = true;
      } else if (e.type == KeyRelease && e.xkey.keycode == hotkey.key) {
        down = false;
      }
    }
    if (displayLost()) return;  // the connection is left unclosed (see DisplayCloser)
    // The round trips above (a new grab, the keyboard map) can bring events into Xlib's queue that the
    // connection's descriptor no longer announces; a hotkey press among them must not wait for the next one.
    if (XQLength(dp) > 0) continue;
    pollfd p{ConnectionNumber(dp), POLLIN, 0};
    poll(&p, 1, -1);
  }
}

}  // namespace

void watchHotkey(std::function<void(bool)> registered, std::function<void()> pressed) {
  initXlib();
  std::thread(watch, std::move(registered), std::move(pressed)).detach();
}

}  // namespace kv::desktop::x11

namespace kv::desktop {
namespace {

class HotkeyWatcherX11 final : public HotkeyWatcher {
 public:
  void watch(std::function<void(bool)> registered, std::function<void()> pressed) override {
    x11::watchHotkey(std::move(registered), std::move(pressed));
  }
};

}  // namespace

std::unique_ptr<HotkeyWatcher> HotkeyWatcher::Create() {
  x11::initXlib();
  return std::make_unique<HotkeyWatcherX11>();
}

}  // namespace kv::desktop
