// korvelin-desktop: the host program. Everything but the platform layer lives in the portable core.
#include "desktop/app.h"

int main() {
  // The platform stays alive until the process ends: the hotkey watcher's thread is never stopped.
  auto* system = new kv::desktop::SystemPlatform;
  return kv::desktop::runDesktop(system->platform());
}
