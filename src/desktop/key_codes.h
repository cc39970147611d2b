#pragma once
// The keys remote input can press, named by the browser's physical key codes (KeyboardEvent code values).
#include <string>
#include <string_view>

namespace kv::desktop {

// The code in the one spelling the injectors' tables use, or empty when no key has that name. Known:
// "KeyA"–"KeyZ", "Digit0"–"Digit9", "Numpad0"–"Numpad9", "F1"–"F24" and the named keys (Backspace, Tab,
// Enter, arrows, modifiers, punctuation…). Matching is exact and case-sensitive, except that the number of a
// function key is read as a standard decimal integer: "F01" and "F+1" are "F1".
std::string keyCode(std::string_view code);

// The key of the emergency-stop hotkey. Remote input never leaves it held: a press of a key that is already
// down is only a repeat, which the hotkey passes over, so a held F12 would hide the stop.
inline constexpr std::string_view kStopKey = "F12";

}  // namespace kv::desktop
