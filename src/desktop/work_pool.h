#pragma once
// Threads of the desktop program's own for work that blocks: screen capture and JPEG encoding, input
// injection, and the profile's encryption, signing and file writes with their flushes to disk. The HTTP
// server's few I/O threads hand such work over and wait for it without being held, so one slow capture
// or disk never stops other requests. Each kind of work has a lane: work of one lane runs one piece at a
// time in the order it came, and lanes never wait for one another.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace kv::desktop {

class WorkPool {
 public:
  using Lane = boost::asio::strand<boost::asio::io_context::executor_type>;

  // One thread per lane the program uses keeps the lanes independent. The threads are ours (std::thread)
  // rather than Asio's thread_pool, whose Windows threads end badly under Wine when the pool stops.
  explicit WorkPool(std::size_t threads) : idle_(boost::asio::make_work_guard(ioc_)) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~WorkPool() { stop(); }
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  Lane lane() { return boost::asio::make_strand(ioc_); }

  // Runs work() on the lane; the caller resumes on its own executor once it is done. An exception of
  // work() is rethrown to the caller.
  template <class Work>
  static boost::asio::awaitable<void> run(const Lane& lane, Work work) {
    co_await boost::asio::co_spawn(
        lane, [work = std::move(work)]() mutable -> boost::asio::awaitable<void> {
          work();
          co_return;
        },
        boost::asio::use_awaitable);
  }

  // Takes no more work and waits for the work that is running; work not yet started is dropped. The
  // objects that work refers to must outlive this call.
  void stop() {
    idle_.reset();
    ioc_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> idle_;
  std::vector<std::thread> threads_;
};

}  // namespace kv::desktop
