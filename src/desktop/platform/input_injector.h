#pragma once
// Synthetic input: records shaped like the Windows INPUT structure, sent in one uninterrupted call.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace kv::desktop {

// One synthetic input record, shaped like the Windows INPUT structure that SendInput takes. Every record
// starts as all zeros; mouse records set dx, dy, mouseData and flags, keyboard records set vk, scan and
// flags. Other platforms translate these records into their own input calls.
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

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  static std::unique_ptr<InputInjector> Create();

  // Sends the records in one uninterrupted call. True when the system took all of them; a partial
  // insertion is a failure and is not undone. An empty list returns true without calling the system.
  // Callers hold the input session's lock, so there is never more than one call in flight.
  virtual bool inject(std::span<const WinInput> records) = 0;

  // Gives back what injection borrowed from the system to type characters (on X11, spare keycodes
  // remapped to them), at the end of the program once the input session has stopped. Windows borrows
  // nothing.
  virtual void finish() {}

  // How far injectUntil got.
  struct Progress {
    std::size_t sent = 0;  // records handed to the system, from the front of the list
    bool ok = true;        // inject's result for those
  };
  // inject that gives way: `pause` is asked before each record at which nothing this call pressed is still
  // down (and during any wait of the injector's own); when it says yes, the call ends there and the records
  // from `sent` on are not sent. One uninterrupted system call is asked about once, before it starts.
  virtual Progress injectUntil(std::span<const WinInput> records, const std::function<bool()>& pause) {
    if (pause()) return {0, true};
    return {records.size(), inject(records)};
  }
};

}  // namespace kv::desktop
