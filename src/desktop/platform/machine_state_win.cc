// Monitors and the input desktop, from user32; text helpers shared by the Windows files.
#include <memory>

#include "desktop/platform/machine_state.h"
#include "desktop/platform/win.h"

namespace kv::desktop {
namespace win {

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string errorText(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0)
    n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring w = n ? std::wstring(text, n) : std::wstring();
  if (text) LocalFree(text);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.')) w.pop_back();
  std::string out = narrow(w);
  if (out.empty()) out = "system error " + std::to_string(code);
  return out;
}

bool unlockedDesktop() {
  HDESK desk = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
  if (!desk) return false;
  wchar_t name[64] = {};  // 128 bytes
  DWORD needed = 0;
  BOOL ok = GetUserObjectInformationW(desk, UOI_NAME, name, sizeof name, &needed);
  CloseDesktop(desk);
  if (!ok) return false;
  name[63] = L'\0';
  return std::wstring_view(name) == L"Default";
}

}  // namespace win

namespace {

class MachineStateWin final : public MachineState {
 public:
  int monitorCount() override { return GetSystemMetrics(SM_CMONITORS); }
  bool unlockedDesktop() override { return win::unlockedDesktop(); }
};

}  // namespace

std::unique_ptr<MachineState> MachineState::Create() { return std::make_unique<MachineStateWin>(); }

}  // namespace kv::desktop
