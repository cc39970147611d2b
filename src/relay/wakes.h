#pragma once
// The long polls of this process, by room id, for both room stores: a store fires an id when that room
// changes (a post, its removal or expiry), and every poll watching it reads again.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "relay/store.h"

namespace kv::relay {

class Wakes {
 public:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  using Entry = std::multimap<std::string, std::shared_ptr<Channel>, std::less<>>::iterator;

  Entry add(const std::string& id, std::shared_ptr<Channel> c) {
    std::lock_guard lock(mu_);
    return waiters_.emplace(id, std::move(c));
  }
  void remove(Entry e) {
    std::lock_guard lock(mu_);
    waiters_.erase(e);
  }
  void fire(std::string_view id) {
    std::lock_guard lock(mu_);
    auto [first, last] = waiters_.equal_range(id);
    for (auto it = first; it != last; ++it) it->second->try_send(boost::system::error_code{});
  }
  void fireAll() {
    std::lock_guard lock(mu_);
    for (auto& [id, c] : waiters_) c->try_send(boost::system::error_code{});
  }

 private:
  std::mutex mu_;
  std::multimap<std::string, std::shared_ptr<Channel>, std::less<>> waiters_;
};

// One poll's registration, from its read until it stops waiting. A wait that was given up is not waited
// on again: each turn of a poll registers afresh.
class WakeWatch : public StoreWatch {
 public:
  WakeWatch(std::shared_ptr<Wakes> wakes, const std::string& id, boost::asio::any_io_executor ex)
      : wakes_(std::move(wakes)), channel_(std::make_shared<Wakes::Channel>(ex, 1)), entry_(wakes_->add(id, channel_)) {}
  ~WakeWatch() override { wakes_->remove(entry_); }
  boost::asio::awaitable<void> wait() override {
    co_await channel_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  std::shared_ptr<Wakes> wakes_;
  std::shared_ptr<Wakes::Channel> channel_;
  Wakes::Entry entry_;
};

}  // namespace kv::relay
