// Monitors (RandR) and the unlocked-desktop check on a connection of their own.
//
// Every input batch asks for the monitor count, and a question to the X server waits for its answer: on a
// busy server that is milliseconds before the input can go out. So the count is kept, and asked again only
// when the server has told this connection that the screen or its monitors changed (RandR notifications and
// the root window's ConfigureNotify, which the server sends for monitor changes too). Events are read without
// waiting, so a change the server made before the call is seen by it.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <mutex>

#include "desktop/platform/x11.h"

namespace kv::desktop {
namespace {

class MachineStateX11 final : public MachineState {
 public:
  int monitorCount() override {
    std::lock_guard lock(mu_);
    Display* d = display();
    if (!d) return 0;
    bool changed = false;
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      XRRUpdateConfiguration(&e);
      changed = true;  // only the events selected below arrive here
    }
    // A connection whose server has gone reads no events: ask, which fails at once and counts none.
    if (changed || count_ < 0 || !watching_ || x11::displayLost()) count_ = x11::monitorCount(d);
    return count_;
  }

  bool unlockedDesktop() override {
    std::lock_guard lock(mu_);
    Display* d = display();
    return d && x11::unlockedDesktop(d);
  }

 private:
  Display* display() {
    if (!display_) {
      display_ = x11::openDisplay();
      count_ = -1;
      watching_ = false;
      if (display_) {
        Display* d = display_.get();
        Window root = DefaultRootWindow(d);
        int ev, er, major = 0, minor = 0;
        XSelectInput(d, root, StructureNotifyMask);
        if (XRRQueryExtension(d, &ev, &er) && XRRQueryVersion(d, &major, &minor) &&
            (major > 1 || (major == 1 && minor >= 2))) {
          XRRSelectInput(d, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
          watching_ = true;
        }
      }
    }
    return display_.get();
  }

  std::mutex mu_;
  x11::DisplayPtr display_;
  int count_ = -1;         // the monitor count as last asked, -1 before the first question
  bool watching_ = false;  // RandR tells this connection of changes
};

}  // namespace

std::unique_ptr<MachineState> MachineState::Create() {
  x11::initXlib();
  return std::make_unique<MachineStateX11>();
}

}  // namespace kv::desktop
