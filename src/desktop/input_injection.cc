// Turning remote input actions into input events, under the session's lock (which a batch lends out between
// events to anyone waiting for it).
#include <string_view>
#include <vector>

#include "desktop/input_session.h"

namespace kv::desktop {
namespace {

// UTF-8 to Unicode scalar values; a malformed sequence becomes U+FFFD.
std::vector<char32_t> characters(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    auto at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF && cont(1)) {
      cp = ((b & 0x1Fu) << 6) | at(1);
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
      char32_t c = ((b & 0x0Fu) << 12) | (at(1) << 6) | at(2);
      if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
        cp = c;
        len = 3;
      }
    } else if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      char32_t c = ((b & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
      if (c >= 0x10000 && c <= 0x10FFFF) {
        cp = c;
        len = 4;
      }
    }
    i += len;
    out.push_back(cp);
  }
  return out;
}

// A pointer position on the monitor; false when either fraction lies outside 0..1 (NaN fails every
// comparison, so it is refused too).
bool onMonitor(double x, double y) { return x >= 0 && x <= 1 && y >= 0 && y <= 1; }

// A key pressed and released.
void tap(std::vector<InputEvent>& events, const std::string& code) {
  events.push_back(keyEvent(code, true));
  events.push_back(keyEvent(code, false));
}

// The events that type a text: every character pressed and released; a line feed is Enter, a tab is Tab,
// other control characters (the carriage return of a line break among them) type nothing.
std::vector<InputEvent> typing(std::string_view text) {
  std::vector<InputEvent> events;
  for (char32_t c : characters(text)) {
    if (c == U'\t') {
      tap(events, "Tab");
    } else if (c == U'\n') {
      tap(events, "Enter");
    } else if (c >= 0x20) {
      events.push_back(characterEvent(c, true));
      events.push_back(characterEvent(c, false));
    }
  }
  return events;
}

}  // namespace

std::string InputSession::apply(const std::string& id, const std::vector<Action>& events) {
  std::lock_guard oneBatch(batchMu_);
  std::unique_lock held(mu_);
  expireLocked();
  if (id.empty() || id != id_ || !control_) return "input session inactive";
  // A locked screen (a screen locker, the secure desktop) takes no remote input: its password field is
  // the local user's. On Windows the system refuses it too; the check makes every platform refuse it alike.
  if (!machine_.unlockedDesktop()) return "input rejected";
  batch_ = &held;
  batchEnded_ = false;
  struct Done {
    InputSession& s;
    ~Done() { s.batch_ = nullptr; }  // still under mu_
  } done{*this};
  for (const auto& event : events)
    if (!applyOne(event)) return batchEnded_ ? "input session inactive" : "input rejected";
  return {};
}

bool InputSession::applyOne(const Action& e) {
  if (e.kind == "key") {
    std::string code = keyCode(e.code);
    if (code.empty()) return true;
    if (code == kStopKey) {  // pressed and released at once; its key up has nothing left to do
      if (!e.down) return true;
      std::vector<InputEvent> press;
      tap(press, code);
      return sendLocked(press);
    }
    if (e.down)
      keys_.insert(code);
    else
      keys_.erase(code);
    InputEvent key = keyEvent(code, e.down);
    return sendLocked({&key, 1});
  }
  if (e.kind == "move") {
    if (!onMonitor(e.x, e.y)) return false;
    InputEvent move = moveEvent(e.x, e.y);
    return sendLocked({&move, 1});
  }
  if (e.kind == "button") {
    if (!onMonitor(e.x, e.y)) return false;
    if (e.button < 0 || e.button > 2) return false;
    int index = static_cast<int>(e.button);
    buttons_[index] = e.down;
    const InputEvent click[2] = {moveEvent(e.x, e.y), buttonEvent(index, e.down)};
    return sendLocked(click);
  }
  if (e.kind == "wheel") {
    if (!onMonitor(e.x, e.y)) return false;
    if (e.wheel < -960 || e.wheel > 960 || e.pan < -960 || e.pan > 960) return false;
    std::vector<InputEvent> scroll = {moveEvent(e.x, e.y)};
    if (e.wheel != 0 || e.pan != 0) scroll.push_back(wheelEvent(static_cast<int>(e.wheel), static_cast<int>(e.pan)));
    return sendLocked(scroll);
  }
  if (e.kind == "text") {
    if (e.text.size() > kMaxText) return false;
    std::vector<InputEvent> events = typing(e.text);
    return events.empty() || sendLocked(events);
  }
  if (e.kind == "release") {
    releaseLocked();
    return true;
  }
  return false;
}

}  // namespace kv::desktop
