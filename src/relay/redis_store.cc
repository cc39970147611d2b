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
// What one client holds and may still create, for the per-client limits.
const std::string kClientRooms = kPrefix + "client-rooms:";
const std::string kClientTickets = kPrefix + "client-tickets:";
std::string allowanceKey(const ClientQuota& q) { return kPrefix + "client-rate:" + q.client; }
std::string bytes(const crypto::Digest& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

// Every script takes the time from the server, so all processes share one clock. A room or ticket is live
// while now < x (its expiry in ms); the key itself expires at x too, so Redis drops what nobody removes.
// Fields of a room: k (key digest), c (close-key digest), x, n0 and n1 (queue lengths), m<role>.<i>.
// Fields of a ticket: k, o (owner digest), e (envelope), g (tag), x.
constexpr std::string_view kNow =
    "local t = redis.call('TIME')\n"
    "local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)\n";

// Per-client limits, when a request has a client: KEYS[3] holds the ids of its live rooms (or tickets)
// scored by expiry, KEYS[4] its creation allowance (a bucket of perMinute tokens refilling at perMinute per
// minute, shared by rooms and tickets). ARGV[n], ARGV[n+1], ARGV[n+2]: client, most live, per minute.
// clientMay answers whether the client may create one more now; clientCharge records the creation.
constexpr std::string_view kClient = R"(
local function clientMay(n)
  if ARGV[n] == '' then return true end
  local live, rate = tonumber(ARGV[n + 1]), tonumber(ARGV[n + 2])
  if live > 0 then
    redis.call('ZREMRANGEBYSCORE', KEYS[3], '-inf', now)
    if redis.call('ZCARD', KEYS[3]) >= live then return false end
  end
  if rate > 0 then
    local b = redis.call('HMGET', KEYS[4], 't', 'f')
    if b[1] and math.min(rate, tonumber(b[1]) + (now - tonumber(b[2])) / 60000 * rate) < 1 then return false end
  end
  return true
end
local function clientCharge(n, id, expires, lifetime)
  if ARGV[n] == '' then return end
  local live, rate = tonumber(ARGV[n + 1]), tonumber(ARGV[n + 2])
  if rate > 0 then
    local b = redis.call('HMGET', KEYS[4], 't', 'f')
    local tokens = rate
    if b[1] then tokens = math.min(rate, tonumber(b[1]) + (now - tonumber(b[2])) / 60000 * rate) end
    redis.call('HSET', KEYS[4], 't', tostring(tokens - 1), 'f', now)
    redis.call('PEXPIRE', KEYS[4], 60000)
  end
  if live > 0 then
    redis.call('ZADD', KEYS[3], expires, id)
    if redis.call('PTTL', KEYS[3]) < lifetime then redis.call('PEXPIRE', KEYS[3], lifetime) end
  end
end
)";

// KEYS: room, rooms, client's rooms, client's allowance. ARGV: id, lifetime ms, key, close key, most rooms,
// then the client's limits (above). 0 created, 1 exists, 2 busy.
const std::string kCreate = std::string(kNow) + std::string(kClient) + R"(
local x = redis.call('HGET', KEYS[1], 'x')
if x and tonumber(x) > now then return 1 end
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now)
if redis.call('ZCARD', KEYS[2]) >= tonumber(ARGV[5]) or not clientMay(6) then return 2 end
local lifetime = tonumber(ARGV[2])
local expires = now + lifetime
redis.call('DEL', KEYS[1])
redis.call('HSET', KEYS[1], 'k', ARGV[3], 'c', ARGV[4], 'x', expires, 'n0', 0, 'n1', 0, 'cl', ARGV[6])
redis.call('PEXPIREAT', KEYS[1], expires)
redis.call('ZADD', KEYS[2], expires, ARGV[1])
clientCharge(6, ARGV[1], expires, lifetime)
return 0
)";

// KEYS: room, rooms. ARGV: id, key, close key, channel, prefix of the creator's room set (whose name
// depends on what is stored, so it is made here: one Redis server, not a cluster). 1 removed, 0 no such
// room or keys.
const std::string kRemove = std::string(kNow) + R"(
local r = redis.call('HMGET', KEYS[1], 'k', 'c', 'x', 'cl')
if not r[1] or tonumber(r[3]) <= now or r[1] ~= ARGV[2] or r[2] ~= ARGV[3] then return 0 end
redis.call('DEL', KEYS[1])
redis.call('ZREM', KEYS[2], ARGV[1])
if r[4] and r[4] ~= '' then redis.call('ZREM', ARGV[5] .. r[4], ARGV[1]) end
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

// KEYS: ticket, tickets, client's tickets, client's allowance. ARGV: id, key, owner, envelope, tag,
// lifetime ms, most tickets, then the client's limits, then the prefix of a client's ticket set.
// 0 published, 1 held by another key or owner, 2 busy. A refresh stays counted for the client that first
// published the ticket and is not charged again.
const std::string kPutTicket = std::string(kNow) + std::string(kClient) + R"(
local r = redis.call('HMGET', KEYS[1], 'k', 'o', 'x', 'cl')
local lifetime = tonumber(ARGV[6])
local expires = now + lifetime
local client = ARGV[8]
if r[1] and tonumber(r[3]) > now then
  if r[1] ~= ARGV[2] or r[2] ~= ARGV[3] then return 1 end
  client = r[4] or ''
  if client ~= '' then
    local held = ARGV[11] .. client
    redis.call('ZADD', held, 'XX', expires, ARGV[1])
    if redis.call('PTTL', held) < lifetime then redis.call('PEXPIRE', held, lifetime) end
  end
else
  redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now)
  redis.call('ZREM', KEYS[2], ARGV[1])
  if redis.call('ZCARD', KEYS[2]) >= tonumber(ARGV[7]) or not clientMay(8) then return 2 end
  clientCharge(8, ARGV[1], expires, lifetime)
end
redis.call('DEL', KEYS[1])
redis.call('HSET', KEYS[1], 'k', ARGV[2], 'o', ARGV[3], 'e', ARGV[4], 'g', ARGV[5], 'x', expires, 'cl', client)
redis.call('PEXPIREAT', KEYS[1], expires)
redis.call('ZADD', KEYS[2], expires, ARGV[1])
return 0
)";

// KEYS: ticket, tickets. ARGV: id, key, owner, tag, prefix of a client's ticket set. 1 withdrawn, 0 otherwise.
const std::string kRemoveTicket = std::string(kNow) + R"(
local r = redis.call('HMGET', KEYS[1], 'k', 'o', 'g', 'x', 'cl')
if not r[1] or tonumber(r[4]) <= now or r[1] ~= ARGV[2] or r[2] ~= ARGV[3] or r[3] ~= ARGV[4] then return 0 end
redis.call('DEL', KEYS[1])
redis.call('ZREM', KEYS[2], ARGV[1])
if r[5] and r[5] ~= '' then redis.call('ZREM', ARGV[5] .. r[5], ARGV[1]) end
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
                                          std::size_t maxRooms, const ClientQuota& quota) override {
    auto r = co_await run(create_, 4, roomKey(id), kRooms, kClientRooms + quota.client, allowanceKey(quota), id,
                          std::to_string(lifetime.count()), bytes(key), bytes(closeKey), std::to_string(maxRooms),
                          quota.client, std::to_string(quota.live), std::to_string(quota.perMinute));
    if (r.type != RedisReply::integer) co_return StoreResult::unavailable;
    co_return r.number == 0 ? StoreResult::done : r.number == 1 ? StoreResult::exists : StoreResult::busy;
  }

  asio::awaitable<StoreResult> removeRoom(const std::string& id, const crypto::Digest& key,
                                          const crypto::Digest& closeKey) override {
    auto r = co_await run(remove_, 2, roomKey(id), kRooms, id, bytes(key), bytes(closeKey), kWake, kClientRooms);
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
  void close() override { client_->close(); }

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
                                         std::chrono::milliseconds lifetime, std::size_t maxTickets,
                                         const ClientQuota& quota) override {
    auto r = co_await run(putTicket_, 4, ticketKey(id), kTickets, kClientTickets + quota.client, allowanceKey(quota),
                          id, bytes(key), bytes(owner), envelope, tag, std::to_string(lifetime.count()),
                          std::to_string(maxTickets), quota.client, std::to_string(quota.live),
                          std::to_string(quota.perMinute), kClientTickets);
    if (r.type != RedisReply::integer) co_return StoreResult::unavailable;
    co_return r.number == 0 ? StoreResult::done : r.number == 1 ? StoreResult::exists : StoreResult::busy;
  }

  asio::awaitable<StoreResult> removeTicket(const std::string& id, const crypto::Digest& key,
                                            const crypto::Digest& owner, const std::string& tag) override {
    auto r = co_await run(removeTicket_, 2, ticketKey(id), kTickets, id, bytes(key), bytes(owner), tag, kClientTickets);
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
