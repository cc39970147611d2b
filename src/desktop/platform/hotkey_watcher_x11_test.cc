// The X11 hotkey watcher against a real X server (a private Xvfb).
#include <gtest/gtest.h>
// Xlib's macros (None, Bool, ...) must come after GoogleTest.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "desktop/platform/platform.h"
#include "desktop/platform/x11.h"

#include "support/x11_platform_test.h"

namespace kv::desktop {
namespace {

using namespace std::chrono_literals;
using x11test::Client;
using x11test::X11Test;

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

}  // namespace
}  // namespace kv::desktop
