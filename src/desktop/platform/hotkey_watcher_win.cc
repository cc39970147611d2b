// Ctrl+Alt+Shift+F12, registered for a thread of its own (no window) and read from that thread's queue.
//
// A hotkey matches the exact set of Alt, Ctrl, Shift and Win that is down (Caps, Num and Scroll Lock do not
// count; AltGr is Ctrl+Alt). Remote input can hold a Win key, which would hide the hotkey, so the same key is
// registered a second time with Win added.
#include <memory>
#include <thread>

#include "desktop/platform/hotkey_watcher.h"
#include "desktop/platform/win.h"

namespace kv::desktop {
namespace {

constexpr int kHotkeyId = 1;
constexpr int kHotkeyWithWinId = 2;
constexpr UINT kModifiers = MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT;  // 0x4007
static_assert(kModifiers == 0x4007);

// Both registrations or neither: a stop that a held key can hide is no stop.
bool registerHotkeys() {
  if (!RegisterHotKey(nullptr, kHotkeyId, kModifiers, VK_F12)) return false;
  if (RegisterHotKey(nullptr, kHotkeyWithWinId, kModifiers | MOD_WIN, VK_F12)) return true;
  UnregisterHotKey(nullptr, kHotkeyId);
  return false;
}

class HotkeyWatcherWin final : public HotkeyWatcher {
 public:
  void watch(std::function<void(bool)> registered, std::function<void()> pressed) override {
    // A thread hotkey reaches the queue of the thread that registered it, so the thread registers it itself.
    std::thread([registered = std::move(registered), pressed = std::move(pressed)] {
      bool ok = registerHotkeys();
      registered(ok);
      if (!ok) return;
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        if (msg.message == WM_HOTKEY) pressed();
      UnregisterHotKey(nullptr, kHotkeyWithWinId);
      UnregisterHotKey(nullptr, kHotkeyId);
    }).detach();
  }
};

}  // namespace

std::unique_ptr<HotkeyWatcher> HotkeyWatcher::Create() { return std::make_unique<HotkeyWatcherWin>(); }

}  // namespace kv::desktop
