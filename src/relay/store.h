#pragma once
// Where the relay keeps rooms and pair tickets. The relay checks each request's shape and keys, asks its store
// for the one step that reads or changes state, and turns the outcome into an answer. Two siblings implement
// it: memory_store (one process, the default) and redis_store (several processes acting as one relay). Each
// step is atomic in its store: two requests never both take the last place or both append the same message.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/crypto.h"

namespace kv::relay {

enum class StoreResult {
  done,         // created, posted, published, removed
  exists,       // a live room holds the id; for tickets: another key or owner holds it
  busy,         // the relay-wide limit is reached
  clientLive,   // the client (or its address block) holds its share of live rooms or tickets
  clientRate,   // the client (or its address block) has created its share for now
  absent,       // no live room or ticket with this id and these keys
  full,         // the queue already holds its last message
  unavailable,  // the store did not answer in time or cannot be reached: nothing is known to be decided
};

// One count the per-client creation limits keep.
struct QuotaCount {
  std::string key;            // what it counts under; empty: not counted
  std::size_t live = 0;       // most live rooms (or tickets) under the key; 0: no limit
  std::size_t perMinute = 0;  // rooms and new tickets it may create per minute, and at once; 0: no limit
};

// The per-client creation limits that apply to one request.
struct ClientQuota {
  QuotaCount client;  // the client's address (IPv6: its /64)
  QuotaCount block;   // IPv6: the /48 around it, with a larger share; IPv4: none
};

struct StoreRead {
  StoreResult result = StoreResult::unavailable;
  std::vector<std::string> messages;  // from the cursor on, when result is done
  // How long the room still lives, when the store's watches do not fire at its expiry (the poll then wakes
  // itself); none when they do.
  std::optional<std::chrono::milliseconds> left;
};

struct StoreTicket {
  StoreResult result = StoreResult::unavailable;
  std::string envelope;
};

// A long poll's wake-up: fired when the room it watches changes (or whenever the store may have missed a
// change). The store registers it with the read that found nothing, so a change between that read and the
// wait still wakes it.
class StoreWatch {
 public:
  virtual ~StoreWatch() = default;
  virtual boost::asio::awaitable<void> wait() = 0;
};

class RoomStore {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  virtual ~RoomStore() = default;

  virtual boost::asio::awaitable<StoreResult> createRoom(const std::string& id, std::chrono::milliseconds lifetime,
                                                         const crypto::Digest& key, const crypto::Digest& closeKey,
                                                         std::size_t maxRooms, const ClientQuota& quota) = 0;
  virtual boost::asio::awaitable<StoreResult> removeRoom(const std::string& id, const crypto::Digest& key,
                                                         const crypto::Digest& closeKey) = 0;
  virtual boost::asio::awaitable<StoreResult> post(const std::string& id, int role, const crypto::Digest& key,
                                                   std::string message, std::size_t maxPosts) = 0;
  // The messages of queue from index after on; unavailable when the store has not answered by until. With
  // watch, a read of a live room that finds no message also sets *watch to the wake-up of the room's next
  // change, on the executor of the coroutine that reads.
  virtual boost::asio::awaitable<StoreRead> read(const std::string& id, int queue, const crypto::Digest& key,
                                                 std::size_t after, Deadline until,
                                                 std::unique_ptr<StoreWatch>* watch = nullptr) = 0;
  // Wakes every poll of this process (a stopping server lets them answer).
  virtual void wakeAll() = 0;
  // Once nothing runs on the program's executors any more: lets go of what waits on them (expiry and reconnect
  // timers) and of what it holds, waking the polls that still watch.
  virtual void close() {}

  virtual boost::asio::awaitable<StoreTicket> getTicket(const std::string& id, const crypto::Digest& key) = 0;
  virtual boost::asio::awaitable<StoreResult> putTicket(const std::string& id, const crypto::Digest& key,
                                                        const crypto::Digest& owner, std::string envelope,
                                                        const std::string& tag, std::chrono::milliseconds lifetime,
                                                        std::size_t maxTickets, const ClientQuota& quota) = 0;
  virtual boost::asio::awaitable<StoreResult> removeTicket(const std::string& id, const crypto::Digest& key,
                                                           const crypto::Digest& owner, const std::string& tag) = 0;

  // What this process can count of the rooms and tickets held; none when they are shared with other processes.
  virtual std::optional<std::size_t> roomCount() { return std::nullopt; }
  virtual std::optional<std::size_t> ticketCount() { return std::nullopt; }
};

}  // namespace kv::relay
