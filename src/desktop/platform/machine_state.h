#pragma once
// The two machine checks a remote-control session depends on.
#include <memory>

namespace kv::desktop {

class MachineState {
 public:
  virtual ~MachineState() = default;
  static std::unique_ptr<MachineState> Create();

  // Number of display monitors attached (GetSystemMetrics(SM_CMONITORS) on Windows). 0 when unknown.
  virtual int monitorCount() = 0;
  // True only when the desktop that receives input is the user's ordinary, unlocked desktop.
  virtual bool unlockedDesktop() = 0;
  // The name of the system the pages should use where they speak of this computer ("Linux"); empty where
  // the pages' own words already name it (Windows).
  virtual const char* platformName() const { return ""; }
};

}  // namespace kv::desktop
