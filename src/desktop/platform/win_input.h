#pragma once
// Windows' own terms for input: records shaped like the INPUT structure that SendInput takes, virtual keys
// and the absolute pointer scale. Plain C++ without Windows headers, so that the tables are tested on every
// platform; input_injector_win.cc hands the records to the system.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "desktop/platform/input_injector.h"

namespace kv::desktop {

// One input record. Every record starts as all zeros; mouse records set dx, dy, mouseData and flags,
// keyboard records set vk, scan and flags.
struct WinInput {
  enum Kind : std::uint32_t { mouse = 0, keyboard = 1 };
  std::uint32_t kind = mouse;
  std::int32_t dx = 0;         // mouse: absolute position 0..65535 across the virtual desktop
  std::int32_t dy = 0;
  std::int32_t mouseData = 0;  // mouse: signed wheel amount (120 per notch)
  std::uint16_t vk = 0;        // keyboard: virtual-key code
  std::uint16_t scan = 0;      // keyboard: scan code, or the UTF-16 unit for a Unicode record
  std::uint32_t flags = 0;     // keyboard or mouse flags, below

  friend bool operator==(const WinInput&, const WinInput&) = default;
};

// Keyboard record flags.
inline constexpr std::uint32_t kKeyExtended = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyUnicode = 0x0004;
// Mouse record flags.
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHWheel = 0x1000;
inline constexpr std::uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;

// Key value of a browser key code: a virtual-key code, bit 8 set for keys sent with the extended flag;
// 0 when unknown. Letters, digits, keypad digits and F1–F24 by rule, the other keys from a table.
std::uint16_t virtualKey(std::string_view code);

WinInput keyRecord(std::uint16_t keyValue, bool up);
WinInput buttonRecord(int index, bool up);
// The absolute pointer record for fractions x, y (0..1) of the monitor: round(x × 65535), halves away
// from zero, on each axis; 0..65535 spans the whole virtual desktop, which a control session's one
// monitor is.
WinInput pointerRecord(double x, double y);

// The records of the events, in order, as one SendInput call takes them.
std::vector<WinInput> winRecords(std::span<const InputEvent> events);

}  // namespace kv::desktop
