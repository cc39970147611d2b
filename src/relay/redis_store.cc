#include "relay/redis_store.h"

#include "base/hex.h"
#include "relay/wakes.h"

#include <boost/asio/this_coro.hpp>

#include <openssl/sha.h>


namespace kv::relay {

namespace asio = boost::asio;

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
std::string allowanceKey(const QuotaCount& c) { return kPrefix + "client-rate:" + c.key; }
std::string bytes(const crypto::Digest& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

// Every script takes the time from the server, so all processes share one clock. A room or ticket is live
// while now < x (its expiry in ms); the key itself expires at x too, so Redis drops what nobody removes.
// Fields of a room: k (key digest), c (close-key digest), x, n0 and n1 (queue lengths), m<role>.<i>.
// Fields of a ticket: k, o (owner digest), e (envelope), g (tag), x.
constexpr std::string_view kNow =
    "local t = redis.call('TIME')\n"
    "local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)\n";

// Per-client limits, when a request has a client: KEYS[3] holds the ids of the client's live rooms (or
// tickets) scored by expiry, KEYS[4] its creation allowance (a bucket of perMinute tokens refilling at
// perMinute per minute, shared by rooms and tickets); KEYS[5] and KEYS[6] the same for its address block.
// ARGV[n], ARGV[n+1], ARGV[n+2]: client, most live, per minute; ARGV[n+3] to ARGV[n+5] the same for the
// block (an empty name: not counted). clientMay answers 0 when both allow one more creation now, 3 when one
// holds its share of live ones, 4 when one has used its allowance; clientCharge records the creation.
constexpr std::string_view kClient = R"(
local function countMay(held, bucket, who, live, rate)
  if who == '' then return 0 end
  if live > 0 then
    redis.call('ZREMRANGEBYSCORE', held, '-inf', now)
    if redis.call('ZCARD', held) >= live then return 3 end
  end
  if rate > 0 then
    local b = redis.call('HMGET', bucket, 't', 'f')
    if b[1] and math.min(rate, tonumber(b[1]) + (now - tonumber(b[2])) / 60000 * rate) < 1 then return 4 end
  end
  return 0
end
local function countCharge(held, bucket, who, live, rate, id, expires, lifetime)
  if who == '' then return end
  if rate > 0 then
    local b = redis.call('HMGET', bucket, 't', 'f')
    local tokens = rate
    if b[1] then tokens = math.min(rate, tonumber(b[1]) + (now - tonumber(b[2])) / 60000 * rate) end
    redis.call('HSET', bucket, 't', tostring(tokens - 1), 'f', now)
    redis.call('PEXPIRE', bucket, 60000)
  end
  if live > 0 then
    redis.call('ZADD', held, expires, id)
    if redis.call('PTTL', held) < lifetime then redis.call('PEXPIRE', held, lifetime) end
  end
end
local function clientMay(n)
  local r = countMay(KEYS[3], KEYS[4], ARGV[n], tonumber(ARGV[n + 1]), tonumber(ARGV[n + 2]))
  if r ~= 0 then return r end
  return countMay(KEYS[5], KEYS[6], ARGV[n + 3], tonumber(ARGV[n + 4]), tonumber(ARGV[n + 5]))
end
local function clientCharge(n, id, expires, lifetime)
  countCharge(KEYS[3], KEYS[4], ARGV[n], tonumber(ARGV[n + 1]), tonumber(ARGV[n + 2]), id, expires, lifetime)
  countCharge(KEYS[5], KEYS[6], ARGV[n + 3], tonumber(ARGV[n + 4]), tonumber(ARGV[n + 5]), id, expires, lifetime)
end
-- A live room or ticket leaves the sets of the client and block that hold it.
local function clientRelease(prefix, client, block, id)
  if client and client ~= '' then redis.call('ZREM', prefix .. client, id) end
  if block and block ~= '' then redis.call('ZREM', prefix .. block, id) end
end
)";

// KEYS: room, rooms, then the client's and block's sets and allowances (above). ARGV: id, lifetime ms, key,
// close key, most rooms, then the client's and block's limits. 0 created, 1 exists, 2 busy, 3 or 4 refused by
// a per-client limit.
const std::string kCreate = std::string(kNow) + std::string(kClient) + R"(
local x = redis.call('HGET', KEYS[1], 'x')
if x and tonumber(x) > now then return 1 end
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now)
if redis.call('ZCARD', KEYS[2]) >= tonumber(ARGV[5]) then return 2 end
local may = clientMay(6)
if may ~= 0 then return may end
local lifetime = tonumber(ARGV[2])
local expires = now + lifetime
redis.call('DEL', KEYS[1])
redis.call('HSET', KEYS[1], 'k', ARGV[3], 'c', ARGV[4], 'x', expires, 'n0', 0, 'n1', 0, 'cl', ARGV[6],
           'bl', ARGV[9])
redis.call('PEXPIREAT', KEYS[1], expires)
redis.call('ZADD', KEYS[2], expires, ARGV[1])
clientCharge(6, ARGV[1], expires, lifetime)
return 0
)";

// KEYS: room, rooms. ARGV: id, key, close key, channel, prefix of the creator's room sets (whose names
// depend on what is stored, so they are made here: one Redis server, not a cluster). 1 removed, 0 no such
// room or keys.
const std::string kRemove = std::string(kNow) + std::string(kClient) + R"(
local r = redis.call('HMGET', KEYS[1], 'k', 'c', 'x', 'cl', 'bl')
if not r[1] or tonumber(r[3]) <= now or r[1] ~= ARGV[2] or r[2] ~= ARGV[3] then return 0 end
redis.call('DEL', KEYS[1])
redis.call('ZREM', KEYS[2], ARGV[1])
clientRelease(ARGV[5], r[4], r[5], ARGV[1])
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

// KEYS: ticket, tickets, then the client's and block's sets and allowances. ARGV: id, key, owner, envelope,
// tag, lifetime ms, most tickets, then the client's and block's limits, then the prefix of a ticket set.
// 0 published, 1 held by another key or owner, 2 busy, 3 or 4 refused by a per-client limit. A refresh stays
// counted for the client and block that first published the ticket and is not charged again.
const std::string kPutTicket = std::string(kNow) + std::string(kClient) + R"(
local r = redis.call('HMGET', KEYS[1], 'k', 'o', 'x', 'cl', 'bl')
local lifetime = tonumber(ARGV[6])
local expires = now + lifetime
local client, block = ARGV[8], ARGV[11]
if r[1] and tonumber(r[3]) > now then
  if r[1] ~= ARGV[2] or r[2] ~= ARGV[3] then return 1 end
  client, block = r[4] or '', r[5] or ''
  for _, who in ipairs({client, block}) do
    if who ~= '' then
      local held = ARGV[14] .. who
      redis.call('ZADD', held, 'XX', expires, ARGV[1])
      if redis.call('PTTL', held) < lifetime then redis.call('PEXPIRE', held, lifetime) end
    end
  end
else
  redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now)
  redis.call('ZREM', KEYS[2], ARGV[1])
  if redis.call('ZCARD', KEYS[2]) >= tonumber(ARGV[7]) then return 2 end
  local may = clientMay(8)
  if may ~= 0 then return may end
  clientCharge(8, ARGV[1], expires, lifetime)
end
redis.call('DEL', KEYS[1])
redis.call('HSET', KEYS[1], 'k', ARGV[2], 'o', ARGV[3], 'e', ARGV[4], 'g', ARGV[5], 'x', expires, 'cl', client,
           'bl', block)
redis.call('PEXPIREAT', KEYS[1], expires)
redis.call('ZADD', KEYS[2], expires, ARGV[1])
return 0
)";

// KEYS: ticket, tickets. ARGV: id, key, owner, tag, prefix of a client's ticket set. 1 withdrawn, 0 otherwise.
const std::string kRemoveTicket = std::string(kNow) + std::string(kClient) + R"(
local r = redis.call('HMGET', KEYS[1], 'k', 'o', 'g', 'x', 'cl', 'bl')
if not r[1] or tonumber(r[4]) <= now or r[1] ~= ARGV[2] or r[2] ~= ARGV[3] or r[3] ~= ARGV[4] then return 0 end
redis.call('DEL', KEYS[1])
redis.call('ZREM', KEYS[2], ARGV[1])
clientRelease(ARGV[5], r[5], r[6], ARGV[1])
return 1
)";

struct Script {
  const std::string& text;
  std::string sha1;
  explicit Script(const std::string& t) : text(t) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(t.data()), t.size(), d);
    sha1 = hexText(d);
  }
};

class RedisStore : public RoomStore {
 public:
  explicit RedisStore(std::shared_ptr<RedisClient> client) : client_(std::move(client)) {}

  asio::awaitable<StoreResult> createRoom(const std::string& id, std::chrono::milliseconds lifetime,
                                          const crypto::Digest& key, const crypto::Digest& closeKey,
                                          std::size_t maxRooms, const ClientQuota& quota) override {
    auto r = co_await run(create_, 6, roomKey(id), kRooms, kClientRooms + quota.client.key, allowanceKey(quota.client),
                          kClientRooms + quota.block.key, allowanceKey(quota.block), id,
                          std::to_string(lifetime.count()), bytes(key), bytes(closeKey), std::to_string(maxRooms),
                          quota.client.key, std::to_string(quota.client.live), std::to_string(quota.client.perMinute),
                          quota.block.key, std::to_string(quota.block.live), std::to_string(quota.block.perMinute));
    co_return creation(r);
  }

  asio::awaitable<StoreResult> removeRoom(const std::string& id, const crypto::Digest& key,
                                          const crypto::Digest& closeKey) override {
    auto r = co_await run(remove_, 2, roomKey(id), kRooms, id, bytes(key), bytes(closeKey), kWake, kClientRooms);
    if (r.type != RedisReply::integer) co_return StoreResult::unavailable;
    co_return r.number == 1 ? StoreResult::done : StoreResult::absent;
  }

  asio::awaitable<StoreResult> post(const std::string& id, int role, const crypto::Digest& key, std::string message,
                                    std::size_t maxPosts) override {
    auto r = co_await run(post_, 1, roomKey(id), id, bytes(key), std::to_string(role), std::move(message),
                          std::to_string(maxPosts), kWake);
    if (r.type != RedisReply::integer) co_return StoreResult::unavailable;
    co_return r.number == 1 ? StoreResult::done : r.number == 0 ? StoreResult::absent : StoreResult::full;
  }

  asio::awaitable<StoreRead> read(const std::string& id, int queue, const crypto::Digest& key,
                                  std::size_t after, Deadline until, std::unique_ptr<StoreWatch>* watch) override {
    // Registered before the read is sent: a change published while the read is on its way still wakes it.
    std::unique_ptr<StoreWatch> registered;
    if (watch) registered = std::make_unique<WakeWatch>(wakes_, id, co_await asio::this_coro::executor);
    auto r = co_await runUntil(until, read_, 1, roomKey(id), bytes(key), std::to_string(queue), std::to_string(after));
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
    if (watch && out.result == StoreResult::done && out.messages.empty()) *watch = std::move(registered);
    co_return out;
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
                                         std::string envelope, const std::string& tag,
                                         std::chrono::milliseconds lifetime, std::size_t maxTickets,
                                         const ClientQuota& quota) override {
    auto r = co_await run(putTicket_, 6, ticketKey(id), kTickets, kClientTickets + quota.client.key,
                          allowanceKey(quota.client), kClientTickets + quota.block.key, allowanceKey(quota.block), id,
                          bytes(key), bytes(owner), std::move(envelope), tag, std::to_string(lifetime.count()),
                          std::to_string(maxTickets), quota.client.key, std::to_string(quota.client.live),
                          std::to_string(quota.client.perMinute), quota.block.key, std::to_string(quota.block.live),
                          std::to_string(quota.block.perMinute), kClientTickets);
    co_return creation(r);
  }

  asio::awaitable<StoreResult> removeTicket(const std::string& id, const crypto::Digest& key,
                                            const crypto::Digest& owner, const std::string& tag) override {
    auto r = co_await run(removeTicket_, 2, ticketKey(id), kTickets, id, bytes(key), bytes(owner), tag, kClientTickets);
    if (r.type != RedisReply::integer) co_return StoreResult::unavailable;
    co_return r.number == 1 ? StoreResult::done : StoreResult::absent;
  }

  std::shared_ptr<Wakes> wakes() const { return wakes_; }

 private:
  // The outcome of a creation script.
  static StoreResult creation(const RedisReply& r) {
    if (r.type != RedisReply::integer) return StoreResult::unavailable;
    switch (r.number) {
      case 0: return StoreResult::done;
      case 1: return StoreResult::exists;
      case 2: return StoreResult::busy;
      case 3: return StoreResult::clientLive;
      case 4: return StoreResult::clientRate;
      default: return StoreResult::unavailable;
    }
  }

  template <class... Args>
  asio::awaitable<RedisReply> run(const Script& s, std::size_t keyCount, Args&&... values) {
    return runUntil(std::nullopt, s, keyCount, std::forward<Args>(values)...);
  }
  // Not a coroutine: the argument lists are built here, before the caller suspends. A reply that has not
  // come by until (besides the client's own deadline for every command) counts as none.
  template <class... Args>
  asio::awaitable<RedisReply> runUntil(std::optional<Deadline> until, const Script& s, std::size_t keyCount,
                                       Args&&... values) {
    std::vector<std::string> all;
    (all.emplace_back(std::forward<Args>(values)), ...);
    std::vector<std::string> keys(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keyCount));
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keyCount));
    return client_->eval(s.text, s.sha1, std::move(keys), std::move(all), until);
  }

  std::shared_ptr<RedisClient> client_;
  std::shared_ptr<Wakes> wakes_ = std::make_shared<Wakes>();
  Script create_{kCreate}, remove_{kRemove}, post_{kPost}, read_{kRead};
  Script getTicket_{kGetTicket}, putTicket_{kPutTicket}, removeTicket_{kRemoveTicket};
};

}  // namespace

std::shared_ptr<RoomStore> openRedisStore(asio::any_io_executor executor, RedisAddress address, std::string password,
                                          std::function<void(std::string_view)> log, RedisLimits limits) {
  auto client = RedisClient::create(executor, std::move(address), std::move(password), std::move(log), limits);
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
