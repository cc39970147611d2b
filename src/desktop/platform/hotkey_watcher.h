#pragma once
// The emergency-stop hotkey, Ctrl+Alt+Shift+F12, watched on its own OS thread.
#include <functional>
#include <memory>

namespace kv::desktop {

class HotkeyWatcher {
 public:
  virtual ~HotkeyWatcher() = default;
  static std::unique_ptr<HotkeyWatcher> Create();

  // Starts the watcher on its own OS thread. It registers the hotkey, calls registered(true or false)
  // exactly once from its thread, and when registration succeeded calls pressed() on every press (held
  // keys do not repeat) until the process ends. Both callbacks must stay valid for the life of the
  // process, and so must the watcher.
  virtual void watch(std::function<void(bool registered)> registered, std::function<void()> pressed) = 0;
};

}  // namespace kv::desktop
