#pragma once
// Private helpers of the Windows platform.
#include <windows.h>

#include <string>
#include <string_view>

namespace kv::desktop::win {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's text for an error code (GetLastError), in English where the system has it.
std::string errorText(DWORD code);

// True only when the desktop that receives input is the ordinary user desktop named "Default".
bool unlockedDesktop();

}  // namespace kv::desktop::win
