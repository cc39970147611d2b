// Monitors (RandR) and the unlocked-desktop check on a connection of their own.
//
// Every input batch asks for the monitor count and whether the desktop is unlocked, and a long batch asks
// again between its records; a question to the X server waits for its answer, which on a busy server is
// milliseconds before the input can go out. So both are kept, and followed through what the server tells
// this connection: RandR notifications and the root window's ConfigureNotify (which the server sends for
// monitor changes too) for the count; the root's children coming, going, mapping and moving, and the screen
// saver's notifications, for the lock. Only while a window covers the whole screen is the server asked
// whether someone holds the keyboard, as nothing tells of a grab. Events are read without waiting, so a
// change the server made before the call is seen by it.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>

#include <map>
#include <mutex>

#include "desktop/platform/x11.h"

namespace kv::desktop {
namespace x11 {

// The probes behind the cached answers below (and the capture's own checks): each asks the server.
int monitorCount(Display* d) {
  if (!d) return 0;
  Window root = DefaultRootWindow(d);
  int ev, er, major = 0, minor = 0;
  if (!XRRQueryExtension(d, &ev, &er) || !XRRQueryVersion(d, &major, &minor)) return ScreenCount(d);
  if (major > 1 || (major == 1 && minor >= 5)) {
    int n = 0;
    XRRMonitorInfo* m = XRRGetMonitors(d, root, True, &n);
    if (m) XRRFreeMonitors(m);
    return n;
  }
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
  if (!res) return 0;
  int n = 0;
  for (int i = 0; i < res->ncrtc; ++i) {
    XRRCrtcInfo* c = XRRGetCrtcInfo(d, res, res->crtcs[i]);
    if (c && c->mode != None && c->noutput > 0) ++n;
    if (c) XRRFreeCrtcInfo(c);
  }
  XRRFreeScreenResources(res);
  return n;
}

bool unlockedDesktop(Display* d) {
  if (!d) return false;
  Window root = DefaultRootWindow(d);
  int ev, er;
  if (XScreenSaverQueryExtension(d, &ev, &er)) {
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    bool on = false;
    if (info && XScreenSaverQueryInfo(d, root, info)) on = info->state == ScreenSaverOn;
    if (info) XFree(info);
    if (on) return false;
  }
  // Lockers (xscreensaver, i3lock, slock, xsecurelock, ...) cover the screen with an override-redirect
  // window and hold the keyboard grabbed. Menus grab too but do not cover the screen, so the grab is
  // asked about only while such a window is showing.
  Window rr, parent, *children = nullptr;
  unsigned n = 0;
  XWindowAttributes ra;
  if (!XGetWindowAttributes(d, root, &ra) || !XQueryTree(d, root, &rr, &parent, &children, &n)) return false;
  bool cover = false;
  for (unsigned i = n; i-- > 0 && !cover;) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a)) continue;
    cover = a.map_state == IsViewable && a.override_redirect &&
            coversScreen(a.x, a.y, a.width, a.height, ra.width, ra.height);
  }
  if (children) XFree(children);
  takeError(d);  // a window may vanish between the two calls
  return !cover || !keyboardHeldByAnother(d);
}

bool keyboardHeldByAnother(Display* d) {
  // A grab asked for on a window that is not mapped can never succeed, so it takes nothing from the user
  // (no focus change, no lost key). The server still answers AlreadyGrabbed (or GrabFrozen) first while
  // another client holds the keyboard, and GrabNotViewable otherwise.
  XSetWindowAttributes none{};
  Window probe = XCreateWindow(d, DefaultRootWindow(d), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, &none);
  int g = XGrabKeyboard(d, probe, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (g == GrabSuccess) XUngrabKeyboard(d, CurrentTime);  // not expected; never keep it
  XDestroyWindow(d, probe);
  XSync(d, False);
  takeError(d);
  return g == AlreadyGrabbed || g == GrabFrozen;
}

}  // namespace x11

namespace {

class MachineStateX11 final : public MachineState {
 public:
  const char* platformName() const override { return "Linux"; }
  int monitorCount() override {
    std::lock_guard lock(mu_);
    Display* d = display();
    if (!d) return 0;
    bool changed = readEvents(d);
    // A connection whose server has gone reads no events: ask, which fails at once and counts none.
    if (changed || count_ < 0 || !watching_ || x11::displayLost()) count_ = x11::monitorCount(d);
    return count_;
  }

  bool unlockedDesktop() override {
    std::lock_guard lock(mu_);
    Display* d = display();
    if (!d) return false;
    readEvents(d);
    if (!tracking_ || x11::displayLost()) return x11::unlockedDesktop(d);
    if (saverOn_) return false;
    // Lockers cover the screen with an override-redirect window and hold the keyboard grabbed; menus grab
    // too but do not cover the screen (the rule of x11::unlockedDesktop).
    return !coverShowing() || !x11::keyboardHeldByAnother(d);
  }

 private:
  // A child of the root window as far as the lock check cares.
  struct TopWindow {
    int x = 0, y = 0, width = 0, height = 0;
    bool overrideRedirect = false;
    bool mapped = false;  // a mapped child of the root is viewable
  };

  Display* display() {
    if (!display_) {
      display_ = x11::openDisplay();
      count_ = -1;
      watching_ = tracking_ = saverOn_ = false;
      windows_.clear();
      if (display_) watch(display_.get());
    }
    return display_.get();
  }

  void watch(Display* d) {
    Window root = DefaultRootWindow(d);
    int ev, er, major = 0, minor = 0;
    // Selected before the windows are read, so no change falls between: a change already read is only
    // told again, and the events end at the same state.
    XSelectInput(d, root, StructureNotifyMask | SubstructureNotifyMask);
    if (XRRQueryExtension(d, &ev, &er) && XRRQueryVersion(d, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 2))) {
      XRRSelectInput(d, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
      watching_ = true;
    }
    saverEvent_ = -1;
    if (XScreenSaverQueryExtension(d, &ev, &er)) {
      XScreenSaverSelectInput(d, root, ScreenSaverNotifyMask);
      saverEvent_ = ev + ScreenSaverNotify;
      if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
        if (XScreenSaverQueryInfo(d, root, info)) saverOn_ = info->state == ScreenSaverOn;
        XFree(info);
      }
    }
    tracking_ = readWindows(d);
  }

  bool readWindows(Display* d) {
    Window root = DefaultRootWindow(d), rr, parent, *children = nullptr;
    unsigned n = 0;
    XWindowAttributes ra;
    if (!XGetWindowAttributes(d, root, &ra) || !XQueryTree(d, root, &rr, &parent, &children, &n)) return false;
    rootWidth_ = ra.width;
    rootHeight_ = ra.height;
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, children[i], &a)) continue;  // gone meanwhile; its DestroyNotify follows
      windows_[children[i]] = {a.x, a.y, a.width, a.height, a.override_redirect != 0, a.map_state != IsUnmapped};
    }
    if (children) XFree(children);
    x11::takeError(d);
    return true;
  }

  // Takes every queued event; true when one of them may have changed the monitors.
  bool readEvents(Display* d) {
    bool changed = false;
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (followWindow(e, DefaultRootWindow(d))) continue;
      if (e.type == saverEvent_) {
        saverOn_ = reinterpret_cast<XScreenSaverNotifyEvent&>(e).state != ScreenSaverOff;  // on or cycling
        continue;
      }
      if (e.type == ConfigureNotify) rootWidth_ = e.xconfigure.width, rootHeight_ = e.xconfigure.height;
      XRRUpdateConfiguration(&e);
      changed = true;
    }
    return changed;
  }

  // Applies an event about a child of the root; false for any other event.
  bool followWindow(const XEvent& e, Window root) {
    switch (e.type) {
      case CreateNotify:
        if (e.xcreatewindow.parent != root) return false;
        windows_[e.xcreatewindow.window] = {e.xcreatewindow.x, e.xcreatewindow.y, e.xcreatewindow.width,
                                            e.xcreatewindow.height, e.xcreatewindow.override_redirect != 0, false};
        return true;
      case DestroyNotify:
        if (e.xdestroywindow.event != root) return false;
        windows_.erase(e.xdestroywindow.window);
        return true;
      case MapNotify:
        if (e.xmap.event != root) return false;
        windows_[e.xmap.window].mapped = true;
        windows_[e.xmap.window].overrideRedirect = e.xmap.override_redirect != 0;
        return true;
      case UnmapNotify:
        if (e.xunmap.event != root) return false;
        windows_[e.xunmap.window].mapped = false;
        return true;
      case ConfigureNotify: {
        if (e.xconfigure.window == root) return false;  // the screen itself
        auto& w = windows_[e.xconfigure.window];
        w.x = e.xconfigure.x, w.y = e.xconfigure.y, w.width = e.xconfigure.width, w.height = e.xconfigure.height;
        w.overrideRedirect = e.xconfigure.override_redirect != 0;
        return true;
      }
      case GravityNotify:
        if (e.xgravity.event != root) return false;
        windows_[e.xgravity.window].x = e.xgravity.x, windows_[e.xgravity.window].y = e.xgravity.y;
        return true;
      case ReparentNotify:
        if (e.xreparent.event != root) return false;
        if (e.xreparent.parent == root) {
          windows_[e.xreparent.window] = {e.xreparent.x, e.xreparent.y, 0, 0, e.xreparent.override_redirect != 0,
                                          false};
          readSize(e.xreparent.window);
        } else {
          windows_.erase(e.xreparent.window);  // no longer a child of the root
        }
        return true;
      case CirculateNotify:
        return e.xcirculate.event == root;  // stacking does not matter here
      default:
        return false;
    }
  }

  // A window reparented to the root is told without its size (nor whether it is mapped; it is not yet).
  void readSize(Window w) {
    XWindowAttributes a;
    if (XGetWindowAttributes(display_.get(), w, &a)) {
      auto& t = windows_[w];
      t.width = a.width, t.height = a.height, t.mapped = a.map_state != IsUnmapped;
    }
    x11::takeError(display_.get());
  }

  bool coverShowing() const {
    for (const auto& [id, w] : windows_)
      if (w.mapped && w.overrideRedirect && x11::coversScreen(w.x, w.y, w.width, w.height, rootWidth_, rootHeight_))
        return true;
    return false;
  }

  std::mutex mu_;
  x11::DisplayPtr display_;
  int count_ = -1;         // the monitor count as last asked, -1 before the first question
  bool watching_ = false;  // RandR tells this connection of changes
  bool tracking_ = false;  // the root's children are followed in windows_
  bool saverOn_ = false;
  int saverEvent_ = -1;
  int rootWidth_ = 0, rootHeight_ = 0;
  std::map<Window, TopWindow> windows_;
};

}  // namespace

std::unique_ptr<MachineState> MachineState::Create() {
  x11::initXlib();
  return std::make_unique<MachineStateX11>();
}

}  // namespace kv::desktop
