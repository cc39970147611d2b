#include "relay/clock.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace kv::relay {
namespace {

namespace asio = boost::asio;

class AsioTimer : public Timer, public std::enable_shared_from_this<AsioTimer> {
 public:
  explicit AsioTimer(asio::any_io_executor ex) : strand_(asio::make_strand(ex)), timer_(strand_) {}

  void start(Clock::duration d, std::function<void()> action) {
    asio::post(strand_, [self = shared_from_this(), d, action = std::move(action)]() mutable {
      self->timer_.expires_after(d);
      self->timer_.async_wait([self, action = std::move(action)](boost::system::error_code ec) {
        if (!ec && !self->stopped_) action();
      });
    });
  }

  void stop() override {
    stopped_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  std::atomic<bool> stopped_{false};
};

class SystemClock : public Clock {
 public:
  explicit SystemClock(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  time_point now() override { return std::chrono::steady_clock::now(); }
  std::shared_ptr<Timer> after(duration d, std::function<void()> action) override {
    auto t = std::make_shared<AsioTimer>(ex_);
    t->start(d, std::move(action));
    return t;
  }

 private:
  asio::any_io_executor ex_;
};

}  // namespace

std::shared_ptr<Clock> systemClock(asio::any_io_executor executor) {
  return std::make_shared<SystemClock>(std::move(executor));
}

struct ManualClock::Entry : Timer {
  time_point due;
  std::function<void()> action;
  std::atomic<bool> stopped{false};
  void stop() override { stopped = true; }
};

Clock::time_point ManualClock::now() {
  std::lock_guard lock(mu_);
  return now_;
}

std::shared_ptr<Timer> ManualClock::after(duration d, std::function<void()> action) {
  auto e = std::make_shared<Entry>();
  std::lock_guard lock(mu_);
  e->due = now_ + d;
  e->action = std::move(action);
  entries_.push_back(e);
  return e;
}

void ManualClock::advance(duration d) {
  time_point target;
  {
    std::lock_guard lock(mu_);
    target = now_ + d;
  }
  for (;;) {
    std::shared_ptr<Entry> next;
    {
      std::lock_guard lock(mu_);
      std::erase_if(entries_, [](auto& e) { return e->stopped.load(); });
      for (auto& e : entries_)
        if (e->due <= target && (!next || e->due < next->due)) next = e;
      if (!next) {
        now_ = target;
        return;
      }
      now_ = std::max(now_, next->due);
      std::erase(entries_, next);
    }
    if (!next->stopped) next->action();
  }
}

std::size_t ManualClock::pending() {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [](auto& e) { return e->stopped.load(); });
  return entries_.size();
}

}  // namespace kv::relay
