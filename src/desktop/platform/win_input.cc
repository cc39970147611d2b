#include "desktop/platform/win_input.h"

#include <cmath>
#include <map>

#include "base/decimal.h"

namespace kv::desktop {
namespace {

// Browser key codes that the letter, digit, keypad and function-key rules do not cover.
const std::map<std::string_view, std::uint16_t, std::less<>>& keyTable() {
  static const std::map<std::string_view, std::uint16_t, std::less<>> table = {
      {"Backspace", 0x008},     {"Tab", 0x009},          {"Enter", 0x00D},         {"NumpadEnter", 0x10D},
      {"Escape", 0x01B},        {"Space", 0x020},        {"CapsLock", 0x014},      {"NumLock", 0x190},
      {"ScrollLock", 0x091},    {"PageUp", 0x121},       {"PageDown", 0x122},      {"End", 0x123},
      {"Home", 0x124},          {"ArrowLeft", 0x125},    {"ArrowUp", 0x126},       {"ArrowRight", 0x127},
      {"ArrowDown", 0x128},     {"PrintScreen", 0x12C},  {"Insert", 0x12D},        {"Delete", 0x12E},
      {"MetaLeft", 0x15B},      {"MetaRight", 0x15C},    {"ContextMenu", 0x15D},   {"ShiftLeft", 0x0A0},
      {"ShiftRight", 0x0A1},    {"ControlLeft", 0x0A2},  {"ControlRight", 0x1A3},  {"AltLeft", 0x0A4},
      {"AltRight", 0x1A5},      {"Semicolon", 0x0BA},    {"Equal", 0x0BB},         {"Comma", 0x0BC},
      {"Minus", 0x0BD},         {"Period", 0x0BE},       {"Slash", 0x0BF},         {"Backquote", 0x0C0},
      {"BracketLeft", 0x0DB},   {"Backslash", 0x0DC},    {"BracketRight", 0x0DD},  {"Quote", 0x0DE},
      {"IntlBackslash", 0x0E2}, {"NumpadMultiply", 0x06A}, {"NumpadAdd", 0x06B},   {"NumpadSubtract", 0x06D},
      {"NumpadDecimal", 0x06E}, {"NumpadDivide", 0x16F}, {"Pause", 0x013},
  };
  return table;
}

WinInput keyboard(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  WinInput r;
  r.kind = WinInput::keyboard;
  r.vk = vk;
  r.scan = scan;
  r.flags = flags;
  return r;
}

WinInput mouse(std::int32_t data, std::uint32_t flags) {
  WinInput r;
  r.kind = WinInput::mouse;
  r.mouseData = data;
  r.flags = flags;
  return r;
}

constexpr std::uint32_t kButtonDown[3] = {kMouseLeftDown, kMouseMiddleDown, kMouseRightDown};
constexpr std::uint32_t kButtonUp[3] = {kMouseLeftUp, kMouseMiddleUp, kMouseRightUp};

// A character is typed as its UTF-16 units, each pressed and released on its own. The press of a character
// beyond the 16-bit range types its first unit whole and presses the second; its release lets go of that.
void characterRecords(char32_t c, bool down, std::vector<WinInput>& out) {
  auto unit = [&](std::uint16_t u, bool up) { out.push_back(keyboard(0, u, kKeyUnicode | (up ? kKeyUp : 0))); };
  if (c < 0x10000) {
    unit(static_cast<std::uint16_t>(c), !down);
    return;
  }
  const char32_t v = c - 0x10000;
  const auto high = static_cast<std::uint16_t>(0xD800 + (v >> 10)), low = static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF));
  if (down) {
    unit(high, false);
    unit(high, true);
  }
  unit(low, !down);
}

}  // namespace

std::uint16_t virtualKey(std::string_view code) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (code.size() == 4 && code.starts_with("Key") && upper(code[3])) return static_cast<std::uint16_t>(code[3]);
  if (code.size() == 6 && code.starts_with("Digit") && digit(code[5])) return static_cast<std::uint16_t>(code[5]);
  if (code.size() == 7 && code.starts_with("Numpad") && digit(code[6]))
    return static_cast<std::uint16_t>(0x60 + (code[6] - '0'));
  if ((code.size() == 2 || code.size() == 3) && code[0] == 'F') {
    auto n = parseDecimal(code.substr(1));
    if (n && *n >= 1 && *n <= 24) return static_cast<std::uint16_t>(0x6F + *n);
  }
  auto it = keyTable().find(code);
  return it == keyTable().end() ? 0 : it->second;
}

WinInput keyRecord(std::uint16_t keyValue, bool up) {
  std::uint32_t flags = (keyValue & 0x100) ? kKeyExtended : 0;
  if (up) flags |= kKeyUp;
  return keyboard(static_cast<std::uint16_t>(keyValue & 0xFF), 0, flags);
}

WinInput buttonRecord(int index, bool up) { return mouse(0, up ? kButtonUp[index] : kButtonDown[index]); }

WinInput pointerRecord(double x, double y) {
  WinInput r = mouse(0, kMouseMove | kMouseVirtualDesk | kMouseAbsolute);
  r.dx = static_cast<std::int32_t>(std::round(x * 65535));
  r.dy = static_cast<std::int32_t>(std::round(y * 65535));
  return r;
}

std::vector<WinInput> winRecords(std::span<const InputEvent> events) {
  std::vector<WinInput> out;
  out.reserve(events.size());
  for (const InputEvent& e : events) {
    switch (e.kind) {
      case InputEvent::Kind::move: out.push_back(pointerRecord(e.x, e.y)); break;
      case InputEvent::Kind::button:
        if (e.button >= 0 && e.button <= 2) out.push_back(buttonRecord(e.button, !e.down));
        break;
      case InputEvent::Kind::wheel:
        if (e.wheel != 0) out.push_back(mouse(e.wheel, kMouseWheel));
        if (e.pan != 0) out.push_back(mouse(e.pan, kMouseHWheel));
        break;
      case InputEvent::Kind::key:
        if (std::uint16_t key = virtualKey(e.code)) out.push_back(keyRecord(key, !e.down));
        break;
      case InputEvent::Kind::character: characterRecords(e.character, e.down, out); break;
    }
  }
  return out;
}

}  // namespace kv::desktop
