// Turning remote input events into platform input records, under the session's lock (which a batch lends
// out between records to anyone waiting for it).
#include <cmath>
#include <map>

#include "base/decimal.h"
#include "desktop/input_session.h"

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

// UTF-8 to UTF-16 code units; a malformed sequence becomes U+FFFD.
std::vector<std::uint16_t> utf16Units(std::string_view s) {
  std::vector<std::uint16_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF && cont(1)) {
      cp = ((b & 0x1Fu) << 6) | at(1);
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
      std::uint32_t c = ((b & 0x0Fu) << 12) | (at(1) << 6) | at(2);
      if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
        cp = c;
        len = 3;
      }
    } else if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      std::uint32_t c = ((b & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
      if (c >= 0x10000 && c <= 0x10FFFF) {
        cp = c;
        len = 4;
      }
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  return out;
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

bool pointerRecord(double x, double y, WinInput& out) {
  // NaN fails every comparison, so it is refused too.
  if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return false;
  out = mouse(0, kMouseMove | kMouseVirtualDesk | kMouseAbsolute);
  out.dx = static_cast<std::int32_t>(std::round(x * 65535));
  out.dy = static_cast<std::int32_t>(std::round(y * 65535));
  return true;
}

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
    std::uint16_t key = virtualKey(e.code);
    if (key == 0) return true;
    if (key == kStopKey) {  // pressed and released at once; its key up has nothing left to do
      if (!e.down) return true;
      const WinInput tap[2] = {keyRecord(key, false), keyRecord(key, true)};
      return sendLocked(tap);
    }
    if (e.down)
      keys_.insert(key);
    else
      keys_.erase(key);
    WinInput r = keyRecord(key, !e.down);
    return sendLocked({&r, 1});
  }
  if (e.kind == "move") {
    WinInput r;
    if (!pointerRecord(e.x, e.y, r)) return false;
    return sendLocked({&r, 1});
  }
  if (e.kind == "button") {
    WinInput records[2];
    if (!pointerRecord(e.x, e.y, records[0])) return false;
    if (e.button < 0 || e.button > 2) return false;
    int index = static_cast<int>(e.button);
    records[1] = buttonRecord(index, !e.down);
    buttons_[index] = e.down;
    return sendLocked(records);
  }
  if (e.kind == "wheel") {
    std::vector<WinInput> records(1);
    if (!pointerRecord(e.x, e.y, records[0])) return false;
    if (e.wheel < -960 || e.wheel > 960 || e.pan < -960 || e.pan > 960) return false;
    if (e.wheel != 0) records.push_back(mouse(static_cast<std::int32_t>(e.wheel), kMouseWheel));
    if (e.pan != 0) records.push_back(mouse(static_cast<std::int32_t>(e.pan), kMouseHWheel));
    return sendLocked(records);
  }
  if (e.kind == "text") {
    if (e.text.size() > kMaxText) return false;
    std::vector<WinInput> records;
    for (std::uint16_t unit : utf16Units(e.text)) {
      if (unit == 0x09 || unit == 0x0A) {
        std::uint16_t vk = unit == 0x09 ? 0x09 : 0x0D;
        records.push_back(keyboard(vk, 0, 0));
        records.push_back(keyboard(vk, 0, kKeyUp));
      } else if (unit >= 0x20) {
        records.push_back(keyboard(0, unit, kKeyUnicode));
        records.push_back(keyboard(0, unit, kKeyUnicode | kKeyUp));
      }
    }
    return records.empty() || sendLocked(records);
  }
  if (e.kind == "release") {
    releaseLocked();
    return true;
  }
  return false;
}

}  // namespace kv::desktop
