#include "desktop/input_session.h"

#include <thread>

namespace kv::desktop {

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
