#pragma once
// Synthetic input: events in no platform's terms, sent in one uninterrupted call. Each platform's injector
// owns the tables that turn them into its own input (Windows: virtual keys and INPUT records; X11: keysyms,
// keycodes and XTest calls).
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace kv::desktop {

// One step of remote input as the system should see it.
struct InputEvent {
  enum class Kind : std::uint8_t { move, button, wheel, key, character };
  Kind kind = Kind::move;
  double x = 0;            // move: where the pointer goes, as fractions 0..1 of the monitor's width and
  double y = 0;            //   height; (1, 1) is its bottom-right pixel
  int button = 0;          // button: 0 left, 1 middle, 2 right (the browser's numbering)
  bool down = false;       // button, key, character: pressed (true) or released
  int wheel = 0;           // wheel: vertical amount in 120ths of a notch, positive away from the user
  int pan = 0;             // wheel: horizontal amount, positive to the right
  std::string code;        // key: the browser's physical key code, spelled as keyCode gives it ("KeyA")
  char32_t character = 0;  // character: a Unicode scalar value, typed whatever the keyboard layout

  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

inline InputEvent moveEvent(double x, double y) {
  InputEvent e;
  e.kind = InputEvent::Kind::move;
  e.x = x;
  e.y = y;
  return e;
}
inline InputEvent buttonEvent(int button, bool down) {
  InputEvent e;
  e.kind = InputEvent::Kind::button;
  e.button = button;
  e.down = down;
  return e;
}
inline InputEvent wheelEvent(int wheel, int pan) {
  InputEvent e;
  e.kind = InputEvent::Kind::wheel;
  e.wheel = wheel;
  e.pan = pan;
  return e;
}
inline InputEvent keyEvent(std::string code, bool down) {
  InputEvent e;
  e.kind = InputEvent::Kind::key;
  e.code = std::move(code);
  e.down = down;
  return e;
}
inline InputEvent characterEvent(char32_t c, bool down) {
  InputEvent e;
  e.kind = InputEvent::Kind::character;
  e.character = c;
  e.down = down;
  return e;
}

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  static std::unique_ptr<InputInjector> Create();

  // Sends the events in one uninterrupted call. True when the system took all of them; a partial
  // insertion is a failure and is not undone. An empty list returns true without calling the system.
  // A key this platform has no key for is skipped, not refused. Callers hold the input session's lock, so
  // there is never more than one call in flight.
  virtual bool inject(std::span<const InputEvent> events) = 0;

  // Gives back what injection borrowed from the system to type characters (on X11, spare keycodes
  // remapped to them), at the end of the program once the input session has stopped. Windows borrows
  // nothing.
  virtual void finish() {}

  // How far injectUntil got.
  struct Progress {
    std::size_t sent = 0;  // events handed to the system, from the front of the list
    bool ok = true;        // inject's result for those
  };
  // inject that gives way: `pause` is asked before each event at which nothing this call pressed is still
  // down (and during any wait of the injector's own); when it says yes, the call ends there and the events
  // from `sent` on are not sent. One uninterrupted system call is asked about once, before it starts.
  virtual Progress injectUntil(std::span<const InputEvent> events, const std::function<bool()>& pause) {
    if (pause()) return {0, true};
    return {events.size(), inject(events)};
  }
};

}  // namespace kv::desktop
