#include "desktop/key_codes.h"

#include <algorithm>
#include <array>

#include "base/decimal.h"

namespace kv::desktop {
namespace {

// The named keys: the codes that the letter, digit, keypad and function-key families do not cover.
constexpr std::array<std::string_view, 47> kNamedKeys = {
    "Backspace",    "Tab",          "Enter",          "NumpadEnter",   "Escape",        "Space",
    "CapsLock",     "NumLock",      "ScrollLock",     "PageUp",        "PageDown",      "End",
    "Home",         "ArrowLeft",    "ArrowUp",        "ArrowRight",    "ArrowDown",     "PrintScreen",
    "Insert",       "Delete",       "MetaLeft",       "MetaRight",     "ContextMenu",   "ShiftLeft",
    "ShiftRight",   "ControlLeft",  "ControlRight",   "AltLeft",       "AltRight",      "Semicolon",
    "Equal",        "Comma",        "Minus",          "Period",        "Slash",         "Backquote",
    "BracketLeft",  "Backslash",    "BracketRight",   "Quote",         "IntlBackslash", "NumpadMultiply",
    "NumpadAdd",    "NumpadSubtract", "NumpadDecimal", "NumpadDivide", "Pause",
};

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string keyCode(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key") && isUpper(code[3])) return std::string(code);
  if (code.size() == 6 && code.starts_with("Digit") && isDigit(code[5])) return std::string(code);
  if (code.size() == 7 && code.starts_with("Numpad") && isDigit(code[6])) return std::string(code);
  if ((code.size() == 2 || code.size() == 3) && code[0] == 'F') {
    auto n = parseDecimal(code.substr(1));
    if (n && *n >= 1 && *n <= 24) return "F" + std::to_string(*n);
  }
  if (std::find(kNamedKeys.begin(), kNamedKeys.end(), code) != kNamedKeys.end()) return std::string(code);
  return {};
}

}  // namespace kv::desktop
