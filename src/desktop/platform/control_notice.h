#pragma once
// A small notice on the host's screen, above every other window, while someone controls this computer
// remotely, with a 停止 button that ends the session as the emergency-stop hotkey does. It never takes the
// keyboard focus: the person at the machine may be typing elsewhere. Each platform defines Create() in its
// control_notice_<platform>.cc.
#include <functional>
#include <memory>

namespace kv::desktop {

class ControlNotice {
 public:
  virtual ~ControlNotice() = default;
  static std::unique_ptr<ControlNotice> Create();

  // Starts the notice's own thread. stop runs on that thread when the person presses 停止.
  virtual void start(std::function<void()> stop) = 0;
  // Shows or hides the notice; cheap, for the program's tick loop.
  virtual void show(bool shown) = 0;
  // Takes the notice away for good, ends its thread and lets go of what it holds; the program calls it once
  // on its way out.
  virtual void close() {}
};

}  // namespace kv::desktop
