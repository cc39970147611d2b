// Monitors and the lock as the X11 machine state sees them, against a real X server (a private Xvfb).
#include <gtest/gtest.h>
// Xlib's macros (None, Bool, ...) must come after GoogleTest.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "desktop/platform/platform.h"
#include "desktop/platform/x11.h"

#include "support/x11_platform_test.h"

namespace kv::desktop {
namespace {

using namespace std::chrono_literals;
using x11test::Client;
using x11test::X11Test;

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

}  // namespace
}  // namespace kv::desktop
