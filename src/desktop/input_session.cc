#include "desktop/input_session.h"

namespace kv::desktop {

InputSession::InputSession(MachineState& machine, InputInjector& input, std::function<Clock::time_point()> now)
    : machine_(machine), input_(input), now_(std::move(now)) {}

bool InputSession::eligibleLocked() {
  // The desktop is asked only when the monitor check has passed.
  return machine_.monitorCount() == 1 && machine_.unlockedDesktop();
}

bool InputSession::start(const std::string& id, bool control, bool capture) {
  std::lock_guard lock(mu_);
  if (!id_.empty()) return false;
  if (control && machine_.monitorCount() != 1) return false;
  if (capture && !(armed_ && machine_.monitorCount() == 1 && machine_.unlockedDesktop())) return false;
  id_ = id;
  started_ = last_ = now_();
  control_ = control;
  capture_ = capture;
  keys_.clear();
  return true;
}

bool InputSession::renew(const std::string& id) {
  std::lock_guard lock(mu_);
  expireLocked();
  if (id.empty() || id != id_) return false;
  last_ = now_();
  return true;
}

void InputSession::stop() {
  std::lock_guard lock(mu_);
  releaseLocked();
  id_.clear();
  armed_ = false;
}

void InputSession::stopSession(const std::string& id) {
  std::lock_guard lock(mu_);
  if (id.empty() || id != id_) return;
  releaseLocked();
  id_.clear();
}

bool InputSession::arm() {
  std::lock_guard lock(mu_);
  if (!id_.empty()) {
    armed_ = false;
    return false;
  }
  armed_ = eligibleLocked();
  return armed_;
}

bool InputSession::isArmed() {
  std::lock_guard lock(mu_);
  expireLocked();
  return armed_;
}

bool InputSession::captureActive(const std::string& id) {
  std::lock_guard lock(mu_);
  expireLocked();
  return !id.empty() && id == id_ && capture_;
}

void InputSession::tick() {
  std::lock_guard lock(mu_);
  expireLocked();
}

void InputSession::expireLocked() {
  if (armed_ && !eligibleLocked()) armed_ = false;
  if (id_.empty()) return;
  auto now = now_();
  bool end = now - last_ > kRenewal || now - started_ > kMaxLength ||
             (control_ && machine_.monitorCount() != 1) || (capture_ && !armed_);
  if (!end) return;
  releaseLocked();
  id_.clear();
}

void InputSession::releaseLocked() {
  std::vector<WinInput> records;
  for (auto key : keys_) records.push_back(keyRecord(key, true));
  for (int i = 0; i < 3; ++i)
    if (buttons_[i]) records.push_back(buttonRecord(i, true));
  if (!records.empty()) input_.inject(records);  // a failed release is not retried
  keys_.clear();
  buttons_ = {};
}

std::string InputSession::currentId() {
  std::lock_guard lock(mu_);
  return id_;
}

std::set<std::uint16_t> InputSession::heldKeys() {
  std::lock_guard lock(mu_);
  return keys_;
}

std::array<bool, 3> InputSession::heldButtons() {
  std::lock_guard lock(mu_);
  return buttons_;
}

}  // namespace kv::desktop
