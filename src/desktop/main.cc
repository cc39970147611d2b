// korvelin-desktop: the host program. Everything but the platform layer lives in the portable core.
#include "desktop/app.h"

int main() {
  // The platform stays alive until the process ends (the hotkey watcher's thread is never stopped), so it is
  // never destroyed.
  static auto* const system = new kv::desktop::SystemPlatform;
  int status = kv::desktop::runDesktop(system->platform());
  system->platform().input.finish();  // spare keycodes borrowed for typing go back to the keyboard map
  return status;
}
