// The emergency-stop hotkey, Ctrl+Alt+Shift+F12, grabbed on the root window by a thread of its own with a
// connection of its own. The grab is made once for every combination of Caps Lock and Num Lock, since X
// matches the modifier state exactly.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>

#include <thread>

#include "desktop/platform/x11.h"

namespace kv::desktop::x11 {
namespace {

unsigned numLockMask(Display* d) {
  unsigned mask = 0;
  KeyCode nl = XKeysymToKeycode(d, XK_Num_Lock);
  XModifierKeymap* m = XGetModifierMapping(d);
  if (!m) return 0;
  for (int mod = 0; mod < 8 && nl; ++mod)
    for (int k = 0; k < m->max_keypermod; ++k)
      if (m->modifiermap[mod * m->max_keypermod + k] == nl) mask = 1u << mod;
  XFreeModifiermap(m);
  return mask;
}

void watch(std::function<void(bool)> registered, std::function<void()> pressed) {
  DisplayPtr d = openDisplay();
  if (!d) {
    registered(false);
    return;
  }
  Display* dp = d.get();
  Window root = DefaultRootWindow(dp);
  KeyCode f12 = XKeysymToKeycode(dp, XK_F12);
  const unsigned base = ControlMask | Mod1Mask | ShiftMask;
  const unsigned nl = numLockMask(dp);
  const unsigned extras[] = {0, LockMask, nl, LockMask | nl};
  bool ok = f12 != 0;
  if (ok) {
    takeError(dp);
    for (unsigned e : extras) XGrabKey(dp, f12, base | e, root, False, GrabModeAsync, GrabModeAsync);
    XSync(dp, False);
    ok = takeError(dp) == 0;  // BadAccess: another client holds the combination
    if (!ok) {
      for (unsigned e : extras) XUngrabKey(dp, f12, base | e, root);
      XSync(dp, False);
      takeError(dp);
    }
  }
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
      if (e.type == KeyPress && e.xkey.keycode == f12) {
        if (!down) pressed();
        down = true;
      } else if (e.type == KeyRelease && e.xkey.keycode == f12) {
        down = false;
      }
    }
    if (displayLost()) return;  // the connection is left unclosed (see DisplayCloser)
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
