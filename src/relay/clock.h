#pragma once
// Time as the relay sees it: a monotonic now() and one-shot timers. The real clock runs on the program's
// io_context; tests drive a manual clock.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kv::relay {

class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the action from running, if it has not started yet.
  virtual void stop() = 0;
};

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  // Runs action once, d from now, on a thread of the clock's choosing.
  virtual std::shared_ptr<Timer> after(duration d, std::function<void()> action) = 0;
};

// The monotonic system clock with Asio timers on the given executor.
std::shared_ptr<Clock> systemClock(boost::asio::any_io_executor executor);

// A clock that stands still until advance() is called; due timers run inside advance().
class ManualClock : public Clock {
 public:
  time_point now() override;
  std::shared_ptr<Timer> after(duration d, std::function<void()> action) override;
  void advance(duration d);
  // Number of timers that have neither run nor been stopped.
  std::size_t pending();

 private:
  struct Entry;
  std::mutex mu_;
  time_point now_{std::chrono::hours(1000)};
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace kv::relay
