#pragma once
// The one remote-control session of the program, the armed state of unattended waiting, and the keys and
// buttons remote input holds down. One lock guards it all and is held across every injection. It is the
// innermost lock of the program.
//
// A batch of input holds the lock from its first event to its last, but gives way between events to every
// other operation that waits for the lock: a long text (each character can take a keyboard remap and a
// settle wait) never keeps a stop, an expiry check or a renewal waiting. When the session has ended while
// the batch gave way, the batch ends there: no record of it reaches the system after the session's end.
// Two batches never interleave. A batch that finds the screen locked, at its start or between two events,
// ends there too.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "desktop/key_codes.h"
#include "desktop/platform/input_injector.h"
#include "desktop/platform/machine_state.h"

namespace kv::desktop {

// One remote input event, as the viewer sends it. Members a kind does not use are ignored.
struct Action {
  std::string kind;
  double x = 0;
  double y = 0;
  std::int64_t button = 0;
  bool down = false;
  std::string code;
  std::int64_t wheel = 0;
  std::int64_t pan = 0;
  std::string text;
};

class InputSession {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kRenewal = std::chrono::seconds(5);
  static constexpr auto kMaxLength = std::chrono::seconds(7200);
  static constexpr std::size_t kMaxText = 4096;

  // now: the monotonic clock (tests pass their own).
  InputSession(MachineState& machine, InputInjector& input, std::function<Clock::time_point()> now = Clock::now);

  bool start(const std::string& id, bool control, bool capture);
  bool renew(const std::string& id);
  // Ends any session, releases held input and clears armed.
  void stop();
  // Ends the session only when id names it: releases held input, leaves armed as it is. Runs no expiry.
  void stopSession(const std::string& id);
  bool arm();
  bool isArmed();
  bool captureActive(const std::string& id);
  // True while id names the current attended session and it was started with control.
  bool controlActive(const std::string& id);
  // While id names the current session of any kind (after the expiry check): the generation it holds, which
  // generation() keeps answering until that session ends. 0 otherwise.
  std::uint64_t activeGeneration(const std::string& id);
  // Changes whenever a session begins or ends; read without the lock.
  std::uint64_t generation() const { return generation_.load(); }
  // True while any session runs with control, attended or unattended: what the on-screen notice shows.
  bool controlling();
  void tick();
  // Called with the id of every session that ends (stopped, expired), under the session's lock: it must not
  // call back into the session, and should only hand the news on.
  void onEnd(std::function<void(const std::string&)> ended);

  // Input injection. Returns an empty text on success, else "input session inactive" or "input rejected".
  std::string apply(const std::string& id, const std::vector<Action>& events);

  // Test views.
  std::string currentId();
  std::set<std::string> heldKeys();  // key codes
  std::array<bool, 3> heldButtons();

 private:
  // Takes mu_ for any operation but a batch; a running batch sees that someone waits and gives way.
  std::unique_lock<std::mutex> lock();
  bool eligibleLocked();
  void expireLocked();
  void releaseLocked();
  // Ends the current session: releases held input, clears the id and tells onEnd_.
  void endLocked();
  bool applyOne(const Action& event);
  // Sends the input of one action. Inside a batch it gives way between events to whoever waits for mu_;
  // false when the system refused events, when the screen was locked between two events or, with
  // batchEnded_ set, when the session ended meanwhile.
  bool sendLocked(std::span<const InputEvent> events);

  MachineState& machine_;
  InputInjector& input_;
  std::function<Clock::time_point()> now_;
  std::mutex batchMu_;           // one batch at a time; taken before mu_
  std::mutex mu_;
  std::atomic<int> waiting_{0};  // operations waiting for mu_
  std::unique_lock<std::mutex>* batch_ = nullptr;  // the running batch's hold on mu_; under mu_
  bool batchEnded_ = false;                         // the running batch's session ended; under mu_
  std::atomic<std::uint64_t> generation_{1};  // changes whenever a session begins or ends; written under mu_
  std::string id_;
  std::function<void(const std::string&)> onEnd_;
  Clock::time_point started_{};
  Clock::time_point last_{};
  bool control_ = false;
  bool armed_ = false;
  bool capture_ = false;
  std::set<std::string> keys_;  // key codes held down
  std::array<bool, 3> buttons_{};
};

}  // namespace kv::desktop
