// Ctrl+Alt+Shift+F12, registered for a thread of its own (no window) and read from that thread's queue.
#include <memory>
#include <thread>

#include "desktop/platform/hotkey_watcher.h"
#include "desktop/platform/win.h"

namespace kv::desktop {
namespace {

constexpr int kHotkeyId = 1;
constexpr UINT kModifiers = MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT;  // 0x4007
static_assert(kModifiers == 0x4007);

class HotkeyWatcherWin final : public HotkeyWatcher {
 public:
  void watch(std::function<void(bool)> registered, std::function<void()> pressed) override {
    // A thread hotkey reaches the queue of the thread that registered it, so the thread registers it itself.
    std::thread([registered = std::move(registered), pressed = std::move(pressed)] {
      bool ok = RegisterHotKey(nullptr, kHotkeyId, kModifiers, VK_F12) != 0;
      registered(ok);
      if (!ok) return;
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        if (msg.message == WM_HOTKEY) pressed();
      UnregisterHotKey(nullptr, kHotkeyId);
    }).detach();
  }
};

}  // namespace

std::unique_ptr<HotkeyWatcher> HotkeyWatcher::Create() { return std::make_unique<HotkeyWatcherWin>(); }

}  // namespace kv::desktop
