#pragma once
// The long polls of this process, by room id, for both room stores: a store fires an id when that room
// changes (a post, its removal or expiry), and every poll watching it reads again.
#include <boost/asio/as_tuple.hpp>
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

  void add(const std::string& id, const std::shared_ptr<Channel>& c) {
    std::lock_guard lock(mu_);
    waiters_.emplace(id, c);
  }
  void remove(const std::string& id, const std::shared_ptr<Channel>& c) {
    std::lock_guard lock(mu_);
    auto [first, last] = waiters_.equal_range(id);
    for (auto it = first; it != last; ++it)
      if (it->second == c) {
        waiters_.erase(it);
        return;
      }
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

// One poll's registration, from before its read until it stops waiting.
class WakeWatch : public StoreWatch {
 public:
  WakeWatch(std::shared_ptr<Wakes> wakes, std::string id, boost::asio::any_io_executor ex)
      : wakes_(std::move(wakes)), id_(std::move(id)), channel_(std::make_shared<Wakes::Channel>(ex, 1)) {
    wakes_->add(id_, channel_);
  }
  ~WakeWatch() override { wakes_->remove(id_, channel_); }
  boost::asio::awaitable<void> wait() override {
    co_await channel_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  std::shared_ptr<Wakes> wakes_;
  std::string id_;
  std::shared_ptr<Wakes::Channel> channel_;
};

}  // namespace kv::relay
