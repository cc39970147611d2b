// Monitors (RandR) and the unlocked-desktop check on a connection of their own.
#include <mutex>

#include "desktop/platform/x11.h"

namespace kv::desktop {
namespace {

class MachineStateX11 final : public MachineState {
 public:
  int monitorCount() override {
    std::lock_guard lock(mu_);
    Display* d = display();
    return d ? x11::monitorCount(d) : 0;
  }

  bool unlockedDesktop() override {
    std::lock_guard lock(mu_);
    Display* d = display();
    return d && x11::unlockedDesktop(d);
  }

 private:
  Display* display() {
    if (!display_) display_ = x11::openDisplay();
    return display_.get();
  }

  std::mutex mu_;
  x11::DisplayPtr display_;
};

}  // namespace

std::unique_ptr<MachineState> MachineState::Create() {
  x11::initXlib();
  return std::make_unique<MachineStateX11>();
}

}  // namespace kv::desktop
