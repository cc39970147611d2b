#pragma once
// Where the relay keeps rooms and pair tickets when several relay processes act as one: a shared store
// that makes each step atomic across processes and wakes long polls parked in any of them. The relay's
// own in-memory state is the default; with a store, the relay's handlers check the request as always and
// ask the store only for the steps that read or change shared state, then answer from the outcome.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto.h"

namespace kv::relay {

enum class StoreResult {
  done,         // created, posted, published, removed
  exists,       // a live room holds the id; for tickets: another key or owner holds it
  busy,         // the relay-wide limit is reached
  absent,       // no live room or ticket with this id and these keys
  full,         // the queue already holds its last message
  unavailable,  // the store cannot be reached: nothing was decided
};

// The per-client creation limits that apply to one request; none when client is empty.
struct ClientQuota {
  std::string client;         // the key the client counts under
  std::size_t live = 0;       // most live rooms (or tickets) it may hold; 0: no limit
  std::size_t perMinute = 0;  // rooms and new tickets it may create per minute, and at once; 0: no limit
};

struct StoreRead {
  StoreResult result = StoreResult::unavailable;
  std::vector<std::string> messages;     // from the cursor on, when result is done
  std::chrono::milliseconds left{0};     // how long the room still lives
};

struct StoreTicket {
  StoreResult result = StoreResult::unavailable;
  std::string envelope;
};

// A long poll's wake-up: fired when the room it watches changes (or whenever the store may have missed a
// change). Registered before the poll reads, so a change between the read and the wait still wakes it.
class StoreWatch {
 public:
  virtual ~StoreWatch() = default;
  virtual boost::asio::awaitable<void> wait() = 0;
};

class RoomStore {
 public:
  virtual ~RoomStore() = default;

  virtual boost::asio::awaitable<StoreResult> createRoom(const std::string& id, std::chrono::milliseconds lifetime,
                                                         const crypto::Digest& key, const crypto::Digest& closeKey,
                                                         std::size_t maxRooms, const ClientQuota& quota) = 0;
  virtual boost::asio::awaitable<StoreResult> removeRoom(const std::string& id, const crypto::Digest& key,
                                                         const crypto::Digest& closeKey) = 0;
  virtual boost::asio::awaitable<StoreResult> post(const std::string& id, int role, const crypto::Digest& key,
                                                   const std::string& message, std::size_t maxPosts) = 0;
  virtual boost::asio::awaitable<StoreRead> read(const std::string& id, int queue, const crypto::Digest& key,
                                                 std::size_t after) = 0;
  virtual std::unique_ptr<StoreWatch> watch(const std::string& id, boost::asio::any_io_executor executor) = 0;
  // Wakes every poll of this process (a stopping server lets them answer).
  virtual void wakeAll() = 0;
  // Once nothing runs on the executor any more: lets go of what waits on it (reconnect timers), which must go
  // before the executor's context does.
  virtual void close() {}

  virtual boost::asio::awaitable<StoreTicket> getTicket(const std::string& id, const crypto::Digest& key) = 0;
  virtual boost::asio::awaitable<StoreResult> putTicket(const std::string& id, const crypto::Digest& key,
                                                        const crypto::Digest& owner, const std::string& envelope,
                                                        const std::string& tag, std::chrono::milliseconds lifetime,
                                                        std::size_t maxTickets, const ClientQuota& quota) = 0;
  virtual boost::asio::awaitable<StoreResult> removeTicket(const std::string& id, const crypto::Digest& key,
                                                           const crypto::Digest& owner, const std::string& tag) = 0;
};

}  // namespace kv::relay
