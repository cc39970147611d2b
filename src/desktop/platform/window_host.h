#pragma once
// The program's window: opens the page of this run and runs the window's message loop on the calling
// thread until the user closes it. Each platform defines Create() in its window_host_<platform>.cc.
#include <memory>
#include <string>

namespace kv::desktop {

// Why a window could not be shown. Nothing was shown in any of these cases.
enum class WindowFailure {
  none,            // the window was shown and the user closed it
  runtimeMissing,  // no browser runtime is installed (or it cannot be loaded)
  windowFailed,    // the system refused the window itself
  browserFailed,   // the window exists but its browser control could not be created or navigated
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  static std::unique_ptr<WindowHost> Create();

  // Shows the window on address and runs its message loop until it is closed. userDataFolder (UTF-8) is
  // where the embedded browser keeps its profile.
  virtual WindowFailure run(const std::string& address, const std::string& userDataFolder) = 0;

  // Asks for the attention of the person at the machine while on (a flashing taskbar entry, the window
  // manager's urgency hint), and stops asking when off. Callable from any thread; the window does the work
  // on its own. Does nothing where the platform has no such thing.
  virtual void attention(bool /*on*/) {}
};

}  // namespace kv::desktop
