#include "desktop/input_session.h"

#include <string_view>
#include <thread>
#include <vector>

namespace kv::desktop {

// Turning remote input actions into input events.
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

InputSession::InputSession(MachineState& machine, InputInjector& input, std::function<Clock::time_point()> now)
    : machine_(machine), input_(input), now_(std::move(now)) {}

std::unique_lock<std::mutex> InputSession::lock() {
  waiting_.fetch_add(1);
  std::unique_lock held(mu_);
  waiting_.fetch_sub(1);
  return held;
}

bool InputSession::sendLocked(std::span<const InputEvent> events) {
  if (!batch_) return input_.inject(events);
  // Asked between events: give way to whoever waits, or stop when the screen has been locked meanwhile.
  bool locked = false;
  const auto pause = [&] {
    if (waiting_.load() > 0) return true;
    locked = !machine_.unlockedDesktop();
    return locked;
  };
  for (;;) {
    auto [sent, ok] = input_.injectUntil(events, pause);
    if (!ok || locked) return false;
    if (sent >= events.size()) return true;
    events = events.subspan(sent);
    const auto generation = generation_.load();
    batch_->unlock();
    // Everyone waiting now gets the lock before the batch has it back.
    while (waiting_.load() > 0) std::this_thread::yield();
    batch_->lock();
    if (generation_ != generation) {
      batchEnded_ = true;
      return false;
    }
  }
}

// A batch: its actions turned into input events under the session's lock, which sendLocked lends out
// between events to anyone waiting for it.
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

bool InputSession::eligibleLocked() {
  // The desktop is asked only when the monitor check has passed.
  return machine_.monitorCount() == 1 && machine_.unlockedDesktop();
}

bool InputSession::start(const std::string& id, bool control, bool capture) {
  auto held = lock();
  if (!id_.empty()) return false;
  if (control && machine_.monitorCount() != 1) return false;
  if (capture && !(armed_ && machine_.monitorCount() == 1 && machine_.unlockedDesktop())) return false;
  id_ = id;
  ++generation_;
  started_ = last_ = now_();
  control_ = control;
  capture_ = capture;
  keys_.clear();
  return true;
}

bool InputSession::renew(const std::string& id) {
  auto held = lock();
  expireLocked();
  if (id.empty() || id != id_) return false;
  last_ = now_();
  return true;
}

void InputSession::onEnd(std::function<void(const std::string&)> ended) {
  auto held = lock();
  onEnd_ = std::move(ended);
}

void InputSession::endLocked() {
  releaseLocked();
  std::string ended = std::move(id_);
  id_.clear();
  ++generation_;
  if (onEnd_ && !ended.empty()) onEnd_(ended);
}

void InputSession::stop() {
  auto held = lock();
  endLocked();
  armed_ = false;
}

void InputSession::stopSession(const std::string& id) {
  auto held = lock();
  if (id.empty() || id != id_) return;
  endLocked();
}

bool InputSession::arm() {
  auto held = lock();
  if (!id_.empty()) {
    armed_ = false;
    return false;
  }
  armed_ = eligibleLocked();
  return armed_;
}

bool InputSession::isArmed() {
  auto held = lock();
  expireLocked();
  return armed_;
}

bool InputSession::captureActive(const std::string& id) {
  auto held = lock();
  expireLocked();
  return !id.empty() && id == id_ && capture_;
}

bool InputSession::controlActive(const std::string& id) {
  auto held = lock();
  expireLocked();
  return !id.empty() && id == id_ && control_ && !capture_;
}

std::uint64_t InputSession::activeGeneration(const std::string& id) {
  auto held = lock();
  expireLocked();
  return !id.empty() && id == id_ ? generation_.load() : 0;
}

bool InputSession::controlling() {
  auto held = lock();
  return !id_.empty() && control_;
}

void InputSession::tick() {
  auto held = lock();
  expireLocked();
}

void InputSession::expireLocked() {
  if (armed_ && !eligibleLocked()) armed_ = false;
  if (id_.empty()) return;
  auto now = now_();
  bool end = now - last_ > kRenewal || now - started_ > kMaxLength ||
             (control_ && machine_.monitorCount() != 1) || (capture_ && !armed_);
  if (!end) return;
  endLocked();
}

void InputSession::releaseLocked() {
  std::vector<InputEvent> events;
  for (const auto& key : keys_) events.push_back(keyEvent(key, false));
  for (int i = 0; i < 3; ++i)
    if (buttons_[i]) events.push_back(buttonEvent(i, false));
  if (!events.empty()) input_.inject(events);  // a failed release is not retried
  keys_.clear();
  buttons_ = {};
}

std::string InputSession::currentId() {
  auto held = lock();
  return id_;
}

std::set<std::string> InputSession::heldKeys() {
  auto held = lock();
  return keys_;
}

std::array<bool, 3> InputSession::heldButtons() {
  auto held = lock();
  return buttons_;
}

}  // namespace kv::desktop
