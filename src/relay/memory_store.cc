#include "relay/memory_store.h"

#include <map>
#include <mutex>

#include "relay/client_ledger.h"
#include "relay/wakes.h"

#include <boost/asio/this_coro.hpp>

namespace kv::relay {

namespace asio = boost::asio;

namespace {

bool digestEqual(const crypto::Digest& a, const crypto::Digest& b) { return constantTimeEqual(a, b); }

struct Room {
  crypto::Digest key;
  crypto::Digest closeKey;
  Clock::time_point expires;
  std::shared_ptr<Timer> timer;
  std::vector<std::string> posts[2];
  ClientQuota holder;  // who created it, when per-client limits are on
};

struct Ticket {
  crypto::Digest key;
  crypto::Digest owner;
  std::string envelope;
  Clock::time_point expires;
  std::string tag;
  std::shared_ptr<Timer> timer;
  ClientQuota holder;  // who first published it, when per-client limits are on
};

using Kind = ClientLedger::Kind;

class MemoryStore : public RoomStore, public std::enable_shared_from_this<MemoryStore> {
 public:
  explicit MemoryStore(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  asio::awaitable<StoreResult> createRoom(const std::string& id, std::chrono::milliseconds lifetime,
                                          const crypto::Digest& key, const crypto::Digest& closeKey,
                                          std::size_t maxRooms, const ClientQuota& quota) override {
    co_return createRoomNow(id, lifetime, key, closeKey, maxRooms, quota);
  }

  asio::awaitable<StoreResult> removeRoom(const std::string& id, const crypto::Digest& key,
                                          const crypto::Digest& closeKey) override {
    std::lock_guard lock(mu_);
    auto room = lookupLocked(id, key, clock_->now());
    if (!room || !digestEqual(room->closeKey, closeKey)) co_return StoreResult::absent;
    removeRoomLocked(id);
    co_return StoreResult::done;
  }

  asio::awaitable<StoreResult> post(const std::string& id, int role, const crypto::Digest& key, std::string message,
                                    std::size_t maxPosts) override {
    std::lock_guard lock(mu_);
    auto room = lookupLocked(id, key, clock_->now());
    if (!room) co_return StoreResult::absent;
    auto& queue = room->posts[role];
    if (queue.size() >= maxPosts) co_return StoreResult::full;
    queue.push_back(std::move(message));
    wakes_->fire(id);
    co_return StoreResult::done;
  }

  asio::awaitable<StoreRead> read(const std::string& id, int queue, const crypto::Digest& key, std::size_t after,
                                  Deadline, std::unique_ptr<StoreWatch>* watch) override {
    StoreRead out;
    // Not a conditional expression: GCC 12 destroys the executor a co_await inside ?: yields twice, which
    // releases the connection's strand once too often.
    asio::any_io_executor executor;
    if (watch) executor = co_await asio::this_coro::executor;
    std::lock_guard lock(mu_);
    auto room = lookupLocked(id, key, clock_->now());
    if (!room) {
      out.result = StoreResult::absent;
      co_return out;
    }
    out.result = StoreResult::done;
    const auto& posts = room->posts[queue];
    if (posts.size() > after) out.messages.assign(posts.begin() + static_cast<std::ptrdiff_t>(after), posts.end());
    else if (watch) *watch = std::make_unique<WakeWatch>(wakes_, id, executor);  // under the lock every change takes
    co_return out;
  }

  void wakeAll() override { wakes_->fireAll(); }

  void close() override {
    std::map<std::string, std::shared_ptr<Room>> rooms;
    std::map<std::string, std::shared_ptr<Ticket>> pairs;
    {
      std::lock_guard lock(mu_);
      rooms.swap(rooms_);
      pairs.swap(pairs_);
      ledger_.clear();
      for (auto& [id, room] : rooms)
        if (room->timer) room->timer->stop();
      for (auto& [id, ticket] : pairs)
        if (ticket->timer) ticket->timer->stop();
    }
    wakes_->fireAll();
    // The rooms and tickets, with their timers, go here, outside the lock.
  }

  asio::awaitable<StoreTicket> getTicket(const std::string& id, const crypto::Digest& key) override {
    StoreTicket out;
    std::lock_guard lock(mu_);
    auto ticket = liveTicketLocked(id, clock_->now());
    if (!ticket || !digestEqual(ticket->key, key)) {
      out.result = StoreResult::absent;
      co_return out;
    }
    out.result = StoreResult::done;
    out.envelope = ticket->envelope;
    co_return out;
  }

  asio::awaitable<StoreResult> putTicket(const std::string& id, const crypto::Digest& key, const crypto::Digest& owner,
                                         std::string envelope, const std::string& tag,
                                         std::chrono::milliseconds lifetime, std::size_t maxTickets,
                                         const ClientQuota& quota) override {
    co_return putTicketNow(id, key, owner, std::move(envelope), tag, lifetime, maxTickets, quota);
  }

  asio::awaitable<StoreResult> removeTicket(const std::string& id, const crypto::Digest& key,
                                            const crypto::Digest& owner, const std::string& tag) override {
    std::lock_guard lock(mu_);
    const auto now = clock_->now();
    auto ticket = liveTicketLocked(id, now);
    if (!ticket) co_return StoreResult::absent;
    bool sameKey = digestEqual(ticket->key, key);
    bool sameOwner = digestEqual(ticket->owner, owner);
    if (!(sameKey & sameOwner & (tag == ticket->tag))) co_return StoreResult::absent;
    removeTicketLocked(id);
    co_return StoreResult::done;
  }

  std::optional<std::size_t> roomCount() override {
    std::lock_guard lock(mu_);
    return rooms_.size();
  }
  std::optional<std::size_t> ticketCount() override {
    std::lock_guard lock(mu_);
    return pairs_.size();
  }

 private:
  StoreResult createRoomNow(const std::string& id, std::chrono::milliseconds lifetime, const crypto::Digest& key,
                            const crypto::Digest& closeKey, std::size_t maxRooms, const ClientQuota& quota) {
    std::lock_guard lock(mu_);
    const auto now = clock_->now();
    // Rooms whose time is up but whose timers have not run yet leave first.
    for (auto it = rooms_.begin(); it != rooms_.end();) {
      auto next = std::next(it);
      if (!(now < it->second->expires)) removeRoomLocked(std::string(it->first));  // a copy: the key goes with the entry
      it = next;
    }
    if (rooms_.count(id)) return StoreResult::exists;
    if (rooms_.size() >= maxRooms) return StoreResult::busy;
    if (auto may = ledger_.may(quota, Kind::rooms, now); may != StoreResult::done) return may;
    auto room = std::make_shared<Room>();
    room->key = key;
    room->closeKey = closeKey;
    room->expires = now + lifetime;
    room->holder = quota;
    rooms_[id] = room;
    ledger_.charge(quota, Kind::rooms, now);
    room->timer = expireLater(&MemoryStore::rooms_, &MemoryStore::removeRoomLocked, id, room, lifetime);
    return StoreResult::done;
  }

  StoreResult putTicketNow(const std::string& id, const crypto::Digest& key, const crypto::Digest& owner,
                           std::string envelope, const std::string& tag, std::chrono::milliseconds lifetime,
                           std::size_t maxTickets, const ClientQuota& quota) {
    std::lock_guard lock(mu_);
    const auto now = clock_->now();
    auto ticket = liveTicketLocked(id, now);
    if (ticket) {
      bool sameKey = digestEqual(ticket->key, key);
      bool sameOwner = digestEqual(ticket->owner, owner);
      if (!(sameKey & sameOwner)) return StoreResult::exists;
      ticket->timer->stop();
    } else {
      if (pairs_.size() >= maxTickets) return StoreResult::busy;
      if (auto may = ledger_.may(quota, Kind::tickets, now); may != StoreResult::done) return may;
    }
    auto fresh = std::make_shared<Ticket>();
    if (ticket) {
      fresh->holder = std::move(ticket->holder);  // a refresh keeps its place; it creates nothing new
    } else {
      fresh->holder = quota;
      ledger_.charge(quota, Kind::tickets, now);
    }
    fresh->key = key;
    fresh->owner = owner;
    fresh->envelope = std::move(envelope);
    fresh->expires = now + lifetime;
    fresh->tag = tag;
    pairs_[id] = fresh;
    fresh->timer = expireLater(&MemoryStore::pairs_, &MemoryStore::removeTicketLocked, id, fresh, lifetime);
    return StoreResult::done;
  }

  // The room under id, if it is live and its key digest equals key.
  std::shared_ptr<Room> lookupLocked(const std::string& id, const crypto::Digest& key, Clock::time_point now) {
    auto it = rooms_.find(id);
    if (it == rooms_.end() || !(now < it->second->expires)) return nullptr;
    if (!digestEqual(it->second->key, key)) return nullptr;
    return it->second;
  }

  void removeRoomLocked(const std::string& id) {
    auto it = rooms_.find(id);
    if (it == rooms_.end()) return;
    auto room = it->second;
    rooms_.erase(it);
    ledger_.release(room->holder, Kind::rooms, clock_->now());
    if (room->timer) room->timer->stop();
    wakes_->fire(id);
  }

  void removeTicketLocked(const std::string& id) {
    auto it = pairs_.find(id);
    if (it == pairs_.end()) return;
    if (it->second->timer) it->second->timer->stop();
    ledger_.release(it->second->holder, Kind::tickets, clock_->now());
    pairs_.erase(it);
  }

  // The ticket under id, dropping it first when its time is up; only the addressed ticket is dropped this
  // way, other stale tickets wait for their own timers.
  std::shared_ptr<Ticket> liveTicketLocked(const std::string& id, Clock::time_point now) {
    auto it = pairs_.find(id);
    if (it == pairs_.end()) return nullptr;
    if (now < it->second->expires) return it->second;
    removeTicketLocked(id);
    return nullptr;
  }

  // The timer that removes entry at the end of its life, if the map still holds that very entry under id
  // (not a later one that reused the id).
  template <class Entry>
  std::shared_ptr<Timer> expireLater(std::map<std::string, std::shared_ptr<Entry>> MemoryStore::*map,
                                     void (MemoryStore::*remove)(const std::string&), const std::string& id,
                                     const std::shared_ptr<Entry>& entry, std::chrono::milliseconds lifetime) {
    std::weak_ptr<MemoryStore> weakSelf = weak_from_this();
    std::weak_ptr<Entry> weakEntry = entry;
    return clock_->after(lifetime, [weakSelf, weakEntry, id, map, remove] {
      auto self = weakSelf.lock();
      auto entry = weakEntry.lock();
      if (!self || !entry) return;
      std::lock_guard lock(self->mu_);
      auto& held = (*self).*map;
      auto it = held.find(id);
      if (it != held.end() && it->second == entry) ((*self).*remove)(id);
    });
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Room>> rooms_;
  std::map<std::string, std::shared_ptr<Ticket>> pairs_;
  ClientLedger ledger_;
  std::shared_ptr<Wakes> wakes_ = std::make_shared<Wakes>();
  std::shared_ptr<Clock> clock_;
};

}  // namespace

std::shared_ptr<RoomStore> openMemoryStore(std::shared_ptr<Clock> clock) {
  return std::make_shared<MemoryStore>(std::move(clock));
}

}  // namespace kv::relay
