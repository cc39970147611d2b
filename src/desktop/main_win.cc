// Korvelin.exe: the Windows entry. The Windows-only start-up calls come first, then the portable start-up.
// The program takes no options, so the command line is not read.
#include <windows.h>

#include "desktop/app.h"
#include "desktop/platform/platform.h"

namespace {

// Every later DLL load searches System32 only, so no DLL planted beside the program or in the current
// folder is ever loaded. Looked up at run time: a system without the call cannot start the program safely.
bool restrictDllSearch() {
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  auto set = reinterpret_cast<SetDefaultDllDirectoriesFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
  return set && set(LOAD_LIBRARY_SEARCH_SYSTEM32) != 0;
}

// Per-monitor DPI awareness, version 2 (context -4). The result is ignored: older systems lack the call.
void setDpiAware() {
  using SetProcessDpiAwarenessContextFn = BOOL(WINAPI*)(HANDLE);
  auto set = reinterpret_cast<SetProcessDpiAwarenessContextFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
  if (set) set(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)));
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  if (!restrictDllSearch()) {
    kv::desktop::ErrorBox::Create()->show(kv::desktop::kDllSearchFailed);
    return 0;
  }
  setDpiAware();
  // The platform lives until the process ends: the hotkey watcher's thread is never stopped.
  auto* platform = new kv::desktop::SystemPlatform;
  return kv::desktop::runDesktop(platform->platform());
}
