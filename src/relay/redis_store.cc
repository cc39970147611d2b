#include "relay/redis_store.h"

#include <openssl/sha.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

namespace kv::relay {

namespace asio = boost::asio;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

namespace {

const std::string kPrefix = "korvelin:";
const std::string kRooms = kPrefix + "rooms";      // sorted set: room id scored by its expiry (ms)
const std::string kTickets = kPrefix + "tickets";  // sorted set: ticket id scored by its expiry (ms)
const std::string kWake = kPrefix + "wake";        // channel: the id of a room that changed

std::string roomKey(const std::string& id) { return kPrefix + "room:" + id; }
std::string ticketKey(const std::string& id) { return kPrefix + "ticket:" + id; }
std::string bytes(const crypto::Digest& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

// Every script takes the time from the server, so all processes share one clock. A room or ticket is live
// while now < x (its expiry in ms); the key itself expires at x too, so Redis drops what nobody removes.
// Fields of a room: k (key digest), c (close-key digest), x, n0 and n1 (queue lengths), m<role>.<i>.
// Fields of a ticket: k, o (owner digest), e (envelope), g (tag), x.
constexpr std::string_view kNow =
    "local t = redis.call('TIME')\n"
    "local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)\n";

// KEYS: room, rooms. ARGV: id, lifetime ms, key, close key, most rooms.
// 0 created, 1 exists, 2 busy.
const std::string kCreate = std::string(kNow) + R"(
local x = redis.call('HGET', KEYS[1], 'x')
if x and tonumber(x) > now then return 1 end
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now)
if redis.call('ZCARD', KEYS[2]) >= tonumber(ARGV[5]) then return 2 end
local expires = now + tonumber(ARGV[2])
redis.call('DEL', KEYS[1])
redis.call('HSET', KEYS[1], 'k', ARGV[3], 'c', ARGV[4], 'x', expires, 'n0', 0, 'n1', 0)
redis.call('PEXPIREAT', KEYS[1], expires)
redis.call('ZADD', KEYS[2], expires, ARGV[1])
return 0
)";

// KEYS: room, rooms. ARGV: id, key, close key, channel. 1 removed, 0 no such room or keys.
const std::string kRemove = std::string(kNow) + R"(
local r = redis.call('HMGET', KEYS[1], 'k', 'c', 'x')
if not r[1] or tonumber(r[3]) <= now or r[1] ~= ARGV[2] or r[2] ~= ARGV[3] then return 0 end
redis.call('DEL', KEYS[1])
redis.call('ZREM', KEYS[2], ARGV[1])
redis.call('PUBLISH', ARGV[4], ARGV[1])
return 1
)";

// KEYS: room. ARGV: id, key, role, message, most posts, channel. 1 appended, 0 no room, -1 queue full.
const std::string kPost = std::string(kNow) + R"(
local n = 'n' .. ARGV[3]
local r = redis.call('HMGET', KEYS[1], 'k', 'x', n)
if not r[1] or tonumber(r[2]) <= now or r[1] ~= ARGV[2] then return 0 end
local count = tonumber(r[3])
if count >= tonumber(ARGV[5]) then return -1 end
redis.call('HSET', KEYS[1], 'm' .. ARGV[3] .. '.' .. count, ARGV[4], n, count + 1)
redis.call('PUBLISH', ARGV[6], ARGV[1])
return 1
)";

// KEYS: room. ARGV: key, queue, cursor. nil when there is no such room; otherwise the ms the room still
// lives, then the messages of the queue from the cursor on.
const std::string kRead = std::string(kNow) + R"(
local r = redis.call('HMGET', KEYS[1], 'k', 'x', 'n' .. ARGV[2])
if not r[1] or tonumber(r[2]) <= now or r[1] ~= ARGV[1] then return false end
local out = { tonumber(r[2]) - now }
local count = tonumber(r[3])
local after = tonumber(ARGV[3])
if count > after then
  local fields = {}
  for i = after, count - 1 do fields[#fields + 1] = 'm' .. ARGV[2] .. '.' .. i end
  local m = redis.call('HMGET', KEYS[1], unpack(fields))
  for i = 1, #m do out[#out + 1] = m[i] end
end
return out
)";

// KEYS: ticket. ARGV: key. nil unless live with this key; otherwise the envelope.
const std::string kGetTicket = std::string(kNow) + R"(
local r = redis.call('HMGET', KEYS[1], 'k', 'x', 'e')
if not r[1] or tonumber(r[2]) <= now or r[1] ~= ARGV[1] then return false end
return r[3]
)";

// KEYS: ticket, tickets. ARGV: id, key, owner, envelope, tag, lifetime ms, most tickets.
// 0 published, 1 held by another key or owner, 2 busy.
const std::string kPutTicket = std::string(kNow) + R"(
local r = redis.call('HMGET', KEYS[1], 'k', 'o', 'x')
if r[1] and tonumber(r[3]) > now then
  if r[1] ~= ARGV[2] or r[2] ~= ARGV[3] then return 1 end
else
  redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now)
  redis.call('ZREM', KEYS[2], ARGV[1])
  if redis.call('ZCARD', KEYS[2]) >= tonumber(ARGV[7]) then return 2 end
end
local expires = now + tonumber(ARGV[6])
redis.call('DEL', KEYS[1])
redis.call('HSET', KEYS[1], 'k', ARGV[2], 'o', ARGV[3], 'e', ARGV[4], 'g', ARGV[5], 'x', expires)
redis.call('PEXPIREAT', KEYS[1], expires)
redis.call('ZADD', KEYS[2], expires, ARGV[1])
return 0
)";

// KEYS: ticket, tickets. ARGV: id, key, owner, tag. 1 withdrawn, 0 otherwise.
const std::string kRemoveTicket = std::string(kNow) + R"(
local r = redis.call('HMGET', KEYS[1], 'k', 'o', 'g', 'x')
if not r[1] or tonumber(r[4]) <= now or r[1] ~= ARGV[2] or r[2] ~= ARGV[3] or r[3] ~= ARGV[4] then return 0 end
redis.call('DEL', KEYS[1])
redis.call('ZREM', KEYS[2], ARGV[1])
return 1
)";

struct Script {
  const std::string& text;
  std::string sha1;
  explicit Script(const std::string& t) : text(t) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(t.data()), t.size(), d);
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char b : d) {
      sha1 += kHex[b >> 4];
      sha1 += kHex[b & 15];
    }
  }
};

// The long polls of this process, by room id.
class Wakes {
 public:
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
    auto [first, last] = waiters_.equal_range(std::string(id));
    for (auto it = first; it != last; ++it) it->second->try_send(boost::system::error_code{});
  }
  void fireAll() {
    std::lock_guard lock(mu_);
    for (auto& [id, c] : waiters_) c->try_send(boost::system::error_code{});
  }

 private:
  std::mutex mu_;
  std::multimap<std::string, std::shared_ptr<Channel>> waiters_;
};

class RedisWatch : public StoreWatch {
 public:
  RedisWatch(std::shared_ptr<Wakes> wakes, std::string id, asio::any_io_executor ex)
      : wakes_(std::move(wakes)), id_(std::move(id)), channel_(std::make_shared<Channel>(ex, 1)) {
    wakes_->add(id_, channel_);
  }
  ~RedisWatch() override { wakes_->remove(id_, channel_); }
  asio::awaitable<void> wait() override { co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable)); }

 private:
  std::shared_ptr<Wakes> wakes_;
  std::string id_;
  std::shared_ptr<Channel> channel_;
};

class RedisStore : public RoomStore {
 public:
  explicit RedisStore(std::shared_ptr<RedisClient> client) : client_(std::move(client)) {}

  asio::awaitable<StoreResult> createRoom(const std::string& id, std::chrono::milliseconds lifetime,
                                          const crypto::Digest& key, const crypto::Digest& closeKey,
                                          std::size_t maxRooms) override {
    auto r = co_await run(create_, 2, roomKey(id), kRooms, id, std::to_string(lifetime.count()), bytes(key),
                          bytes(closeKey), std::to_string(maxRooms));
    if (r.type != RedisReply::integer) co_return StoreResult::unavailable;
    co_return r.number == 0 ? StoreResult::done : r.number == 1 ? StoreResult::exists : StoreResult::busy;
  }

  asio::awaitable<StoreResult> removeRoom(const std::string& id, const crypto::Digest& key,
                                          const crypto::Digest& closeKey) override {
    auto r = co_await run(remove_, 2, roomKey(id), kRooms, id, bytes(key), bytes(closeKey), kWake);
    if (r.type != RedisReply::integer) co_return StoreResult::unavailable;
    co_return r.number == 1 ? StoreResult::done : StoreResult::absent;
  }

  asio::awaitable<StoreResult> post(const std::string& id, int role, const crypto::Digest& key,
                                    const std::string& message, std::size_t maxPosts) override {
    auto r = co_await run(post_, 1, roomKey(id), id, bytes(key), std::to_string(role), message,
                          std::to_string(maxPosts), kWake);
    if (r.type != RedisReply::integer) co_return StoreResult::unavailable;
    co_return r.number == 1 ? StoreResult::done : r.number == 0 ? StoreResult::absent : StoreResult::full;
  }

  asio::awaitable<StoreRead> read(const std::string& id, int queue, const crypto::Digest& key,
                                  std::size_t after) override {
    auto r = co_await run(read_, 1, roomKey(id), bytes(key), std::to_string(queue), std::to_string(after));
    StoreRead out;
    if (r.type == RedisReply::nil) {
      out.result = StoreResult::absent;
    } else if (r.type == RedisReply::array && !r.elements.empty() && r.elements[0].type == RedisReply::integer) {
      out.result = StoreResult::done;
      out.left = std::chrono::milliseconds(r.elements[0].number);
      for (std::size_t i = 1; i < r.elements.size(); ++i) {
        if (r.elements[i].type != RedisReply::string) {
          out = StoreRead{};  // a damaged room is not answered as if it were whole
          break;
        }
        out.messages.push_back(std::move(r.elements[i].str));
      }
    }
    co_return out;
  }

  std::unique_ptr<StoreWatch> watch(const std::string& id, asio::any_io_executor executor) override {
    return std::make_unique<RedisWatch>(wakes_, id, std::move(executor));
  }

  void wakeAll() override { wakes_->fireAll(); }

  asio::awaitable<StoreTicket> getTicket(const std::string& id, const crypto::Digest& key) override {
    auto r = co_await run(getTicket_, 1, ticketKey(id), bytes(key));
    StoreTicket out;
    if (r.type == RedisReply::nil) {
      out.result = StoreResult::absent;
    } else if (r.type == RedisReply::string) {
      out.result = StoreResult::done;
      out.envelope = std::move(r.str);
    }
    co_return out;
  }

  asio::awaitable<StoreResult> putTicket(const std::string& id, const crypto::Digest& key, const crypto::Digest& owner,
                                         const std::string& envelope, const std::string& tag,
                                         std::chrono::milliseconds lifetime, std::size_t maxTickets) override {
    auto r = co_await run(putTicket_, 2, ticketKey(id), kTickets, id, bytes(key), bytes(owner), envelope, tag,
                          std::to_string(lifetime.count()), std::to_string(maxTickets));
    if (r.type != RedisReply::integer) co_return StoreResult::unavailable;
    co_return r.number == 0 ? StoreResult::done : r.number == 1 ? StoreResult::exists : StoreResult::busy;
  }

  asio::awaitable<StoreResult> removeTicket(const std::string& id, const crypto::Digest& key,
                                            const crypto::Digest& owner, const std::string& tag) override {
    auto r = co_await run(removeTicket_, 2, ticketKey(id), kTickets, id, bytes(key), bytes(owner), tag);
    if (r.type != RedisReply::integer) co_return StoreResult::unavailable;
    co_return r.number == 1 ? StoreResult::done : StoreResult::absent;
  }

  std::shared_ptr<Wakes> wakes() const { return wakes_; }

 private:
  // Not a coroutine: the argument lists are built here, before the caller suspends.
  template <class... Args>
  asio::awaitable<RedisReply> run(const Script& s, std::size_t keyCount, Args&&... values) {
    std::vector<std::string> all;
    (all.emplace_back(std::forward<Args>(values)), ...);
    std::vector<std::string> keys(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keyCount));
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keyCount));
    return client_->eval(s.text, s.sha1, std::move(keys), std::move(all));
  }

  std::shared_ptr<RedisClient> client_;
  std::shared_ptr<Wakes> wakes_ = std::make_shared<Wakes>();
  Script create_{kCreate}, remove_{kRemove}, post_{kPost}, read_{kRead};
  Script getTicket_{kGetTicket}, putTicket_{kPutTicket}, removeTicket_{kRemoveTicket};
};

}  // namespace

std::shared_ptr<RoomStore> openRedisStore(asio::any_io_executor executor, RedisAddress address, std::string password,
                                          std::function<void(std::string_view)> log) {
  auto client = RedisClient::create(executor, std::move(address), std::move(password), std::move(log));
  auto store = std::make_shared<RedisStore>(client);
  std::weak_ptr<Wakes> wakes = store->wakes();
  client->subscribe(
      kWake, [wakes](std::string_view id) { if (auto w = wakes.lock()) w->fire(id); },
      // Changes published while the subscription was down were missed: every poll looks again.
      [wakes] { if (auto w = wakes.lock()) w->fireAll(); });
  client->start();
  return store;
}

}  // namespace kv::relay
