#include "relay/relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kv::relay {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using http::Request;
using http::Response;
using http::writeError;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A one-shot broadcast: firing wakes every poll registered on it. Rooms replace theirs after each post.
struct Relay::Signal {
  std::vector<std::shared_ptr<Channel>> waiters;
  bool fired = false;
  void fire() {
    fired = true;
    for (auto& w : waiters) w->try_send(boost::system::error_code{});
    waiters.clear();
  }
};

struct Relay::Room {
  crypto::Digest key;
  crypto::Digest closeKey;
  Clock::time_point expires;
  std::shared_ptr<Timer> timer;
  std::vector<std::string> posts[2];
  std::shared_ptr<Signal> changed = std::make_shared<Signal>();
  std::string client;  // who created it, when per-client limits are on
};

struct Relay::Ticket {
  crypto::Digest key;
  crypto::Digest owner;
  std::string envelope;
  Clock::time_point expires;
  std::string tag;
  std::shared_ptr<Timer> timer;
  std::string client;  // who first published it, when per-client limits are on
};


namespace {

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A decimal integer with an optional sign; leading zeros are fine. nullopt when absent or malformed.
std::optional<long long> parseInt(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view s = *text;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (std::numeric_limits<long long>::max() - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

bool digestEqual(const crypto::Digest& a, const crypto::Digest& b) { return constantTimeEqual(a, b); }

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// The room route's answers, the same whether state lives in memory or in a shared store.
void roomUnavailable(Response& res) { writeError(res, 404, "room unavailable"); }
void roomExists(Response& res) { writeError(res, 409, "room exists"); }
void relayBusy(Response& res) { writeError(res, 503, "relay busy"); }
void messageLimit(Response& res) { writeError(res, 409, "message limit reached"); }
void roomCreated(Response& res, Clock::duration lifetime) {
  res.set("X-Invite-Lifetime", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(lifetime).count()));
  res.result(201);
}
void writeMessages(Response& res, const std::vector<std::string>& messages) {
  std::string body = "[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) body += ',';
    appendJsonString(body, messages[i]);
  }
  body += "]\n";
  res.set(http::beast::http::field::content_type, "application/json");
  res.body() = std::move(body);
  res.result(200);
}
void pairMethodNotAllowed(Response& res) {
  res.set(http::beast::http::field::allow, "GET, PUT, DELETE, OPTIONS");
  res.result(405);
}
// A shared store that cannot be reached decides nothing: the request may be tried again.
void storeUnavailable(Response& res) { res.result(503); }

// Decrements the long-poll counter on every way out.
struct SlotGuard {
  std::atomic<int>& n;
  ~SlotGuard() { n.fetch_sub(1); }
};

}  // namespace

std::string_view refusalName(Refusal r) {
  switch (r) {
    case Refusal::forbiddenOrigin: return "forbidden_origin";
    case Refusal::badCreateKey: return "bad_create_key";
    case Refusal::roomsFull: return "rooms_full";
    case Refusal::ticketsFull: return "tickets_full";
    case Refusal::pollsFull: return "polls_full";
    case Refusal::clientRooms: return "client_rooms";
    case Refusal::clientTickets: return "client_tickets";
    case Refusal::clientPolls: return "client_polls";
    case Refusal::clientCreateRate: return "client_create_rate";
  }
  return "unknown";
}

std::shared_ptr<Relay> Relay::New(const std::vector<std::string>& origins, std::string createKey,
                                  std::shared_ptr<Clock> clock, Options options) {
  std::shared_ptr<Relay> r(new Relay(std::move(clock), options));
  for (const auto& o : origins) r->origins_.insert(trim(o));
  r->createKey_ = std::move(createKey);
  return r;
}

void Relay::Register(http::Router& router) {
  auto self = shared_from_this();
  // A body is read only where the answer depends on it, after every check that does not: an answer given
  // without it goes out at once, even to a client that sends its body slowly or never.
  const http::RouteOptions bodyLast{.answerBeforeBody = true};
  router.handle("/v1/rooms/{room}", [self](Request& q, Response& r) { return self->ServeHTTP(q, r); }, bodyLast);
  router.handle("/v1/pairs/{pair}", [self](Request& q, Response& r) { return self->Pair(q, r); }, bodyLast);
  if (options_.attended)
    router.handle("/v1/attended-pairs/{pair}", [self](Request& q, Response& r) { return self->Pair(q, r); },
                  bodyLast);
}

bool Relay::canCreate(const Request& req) const {
  if (createKey_.empty()) return true;
  return constantTimeEqual(req.header("X-Create-Key"), createKey_);
}

std::shared_ptr<Relay::Room> Relay::lookupLocked(const std::string& id, const crypto::Digest& key,
                                                 Clock::time_point now) {
  auto it = rooms_.find(id);
  if (it == rooms_.end() || !(now < it->second->expires)) return nullptr;
  if (!digestEqual(it->second->key, key)) return nullptr;
  return it->second;
}

void Relay::removeRoomLocked(const std::string& id) {
  auto it = rooms_.find(id);
  if (it == rooms_.end()) return;
  auto room = it->second;
  rooms_.erase(it);
  releaseLocked(room->client, true);
  if (room->timer) room->timer->stop();
  room->changed->fire();
}

asio::awaitable<void> Relay::ServeHTTP(Request& req, Response& res) {
  if (!cors(req, res)) co_return;
  std::string id(req.pathValue("room"));
  std::string_view roomKey = req.header("X-Room-Key");
  if (!isToken(id, 16) || !isToken(roomKey, 32)) {
    roomUnavailable(res);
    co_return;
  }
  const auto keyDigest = crypto::sha256(roomKey);
  std::string_view closeKey = req.header("X-Close-Key");

  if (req.method == "PUT") {
    if (!canCreate(req)) {
      refused(Refusal::badCreateKey);
      writeError(res, 403, "creation access denied");
      co_return;
    }
    if (!isToken(closeKey, 32)) {
      res.result(400);
      co_return;
    }
    auto temporary = req.query("temporary");
    bool shortLived = temporary && *temporary == "1";
    if (options_.attended) {
      auto attended = req.query("attended");
      shortLived = shortLived || (attended && *attended == "1");
    }
    const auto lifetime = shortLived ? Clock::duration(kTemporaryLifetime) : Clock::duration(kRoomLifetime);
    if (options_.store) {
      auto result = co_await options_.store->createRoom(
          id, std::chrono::duration_cast<std::chrono::milliseconds>(lifetime), keyDigest, crypto::sha256(closeKey),
          options_.maxRooms, quotaOf(req, true));
      if (result == StoreResult::done) roomCreated(res, lifetime);
      else if (result == StoreResult::exists) roomExists(res);
      else if (result == StoreResult::busy) relayBusy(res);
      else storeUnavailable(res);
      co_return;
    }
    create(res, id, lifetime, keyDigest, crypto::sha256(closeKey), clientOf(req));
    co_return;
  }
  if (req.method == "DELETE") {
    const auto closeDigest = crypto::sha256(closeKey);
    if (options_.store) {
      auto result = co_await options_.store->removeRoom(id, keyDigest, closeDigest);
      if (result == StoreResult::unavailable) storeUnavailable(res);
      else res.result(result == StoreResult::done ? 204 : 404);
      co_return;
    }
    std::lock_guard lock(mu_);
    auto room = lookupLocked(id, keyDigest, clock_->now());
    if (room && digestEqual(room->closeKey, closeDigest)) {
      removeRoomLocked(id);
      res.result(204);
    } else {
      res.result(404);
    }
    co_return;
  }
  auto role = parseInt(req.query("role"));
  if (!role || (*role != 0 && *role != 1)) {
    writeError(res, 400, "invalid role");
    co_return;
  }
  if (req.method == "GET") {
    co_await poll(req, res, id, 1 - static_cast<int>(*role), keyDigest);
  } else if (req.method == "POST") {
    co_await post(req, res, id, static_cast<int>(*role), keyDigest);
  } else {
    res.set(http::beast::http::field::allow, "GET, PUT, POST, DELETE, OPTIONS");
    res.result(405);
  }
}

void Relay::create(Response& res, const std::string& id, Clock::duration lifetime, const crypto::Digest& key,
                   const crypto::Digest& closeKey, const std::string& client) {
  std::lock_guard lock(mu_);
  const auto now = clock_->now();
  for (auto it = rooms_.begin(); it != rooms_.end();) {
    auto next = std::next(it);
    if (!(now < it->second->expires)) removeRoomLocked(it->first);
    it = next;
  }
  if (rooms_.count(id)) {
    roomExists(res);
    return;
  }
  Refusal why = Refusal::roomsFull;
  if (rooms_.size() >= options_.maxRooms || !clientMayCreateLocked(client, true, now, &why)) {
    refused(why);
    relayBusy(res);
    return;
  }
  auto room = std::make_shared<Room>();
  room->key = key;
  room->closeKey = closeKey;
  room->expires = now + lifetime;
  room->client = client;
  rooms_[id] = room;
  chargeCreationLocked(client, true, now);
  std::weak_ptr<Relay> weakSelf = weak_from_this();
  std::weak_ptr<Room> weakRoom = room;
  room->timer = clock_->after(lifetime, [weakSelf, weakRoom, id] {
    auto self = weakSelf.lock();
    auto room = weakRoom.lock();
    if (!self || !room) return;
    std::lock_guard lock(self->mu_);
    auto it = self->rooms_.find(id);
    if (it != self->rooms_.end() && it->second == room) self->removeRoomLocked(id);
  });
  roomCreated(res, lifetime);
}

asio::awaitable<void> Relay::post(Request& req, Response& res, const std::string& id, int role,
                                  const crypto::Digest& key) {
  auto body = co_await req.readBody(kMaxMessage);
  if (body.status == http::BodyResult::tooLarge) {
    res.result(413);
    co_return;
  }
  if (body.status != http::BodyResult::ok) {
    res.result(400);
    co_return;
  }
  auto decoded = base64Decode(body.body, Base64Mode::lenient);
  if (!decoded || decoded->size() < kMinSealed) {
    res.result(400);
    co_return;
  }
  if (options_.store) {
    auto result = co_await options_.store->post(id, role, key, body.body, kMaxPosts);
    if (result == StoreResult::done) res.result(204);
    else if (result == StoreResult::absent) roomUnavailable(res);
    else if (result == StoreResult::full) messageLimit(res);
    else storeUnavailable(res);
    co_return;
  }
  std::lock_guard lock(mu_);
  auto room = lookupLocked(id, key, clock_->now());
  if (!room) {
    roomUnavailable(res);
    co_return;
  }
  auto& queue = room->posts[role];
  if (queue.size() >= kMaxPosts) {
    messageLimit(res);
    co_return;
  }
  queue.push_back(std::move(body.body));
  room->changed->fire();
  room->changed = std::make_shared<Signal>();
  res.result(204);
}

bool Relay::takeSlot() {
  int n = waiters_.load();
  while (n < options_.maxPolls)
    if (waiters_.compare_exchange_weak(n, n + 1)) return true;
  return false;
}

bool Relay::takeClientSlot(const std::string& client) {
  if (client.empty() || options_.clientPolls <= 0) return true;
  std::lock_guard lock(pollMu_);
  int& n = pollsByClient_[client];
  if (n >= options_.clientPolls) return false;
  ++n;
  return true;
}

void Relay::releaseClientSlot(const std::string& client) {
  if (client.empty() || options_.clientPolls <= 0) return;
  std::lock_guard lock(pollMu_);
  auto it = pollsByClient_.find(client);
  if (it != pollsByClient_.end() && --it->second <= 0) pollsByClient_.erase(it);
}

std::string Relay::clientOf(const Request& req) const {
  if (!options_.clientRooms && !options_.clientTickets && options_.clientPolls <= 0 && !options_.clientCreateRate)
    return {};
  auto key = clientKey(clientAddress(req, options_.clients));
  return key.empty() ? std::string("?") : key;
}

bool Relay::clientMayCreateLocked(const std::string& client, bool rooms, Clock::time_point now, Refusal* why) {
  if (client.empty()) return true;
  auto it = clients_.find(client);
  if (it == clients_.end()) return true;  // holds nothing and has its whole allowance
  const auto& use = it->second;
  const std::size_t limit = rooms ? options_.clientRooms : options_.clientTickets;
  if (limit && (rooms ? use.rooms : use.tickets) >= limit) {
    if (why) *why = rooms ? Refusal::clientRooms : Refusal::clientTickets;
    return false;
  }
  if (options_.clientCreateRate) {
    const double rate = static_cast<double>(options_.clientCreateRate);
    const double minutes = std::chrono::duration<double>(now - use.filled).count() / 60.0;
    if (std::min(rate, use.tokens + minutes * rate) < 1.0) {
      if (why) *why = Refusal::clientCreateRate;
      return false;
    }
  }
  return true;
}

void Relay::chargeCreationLocked(const std::string& client, bool rooms, Clock::time_point now) {
  if (client.empty()) return;
  dropStaleClientsLocked(now);
  auto [it, fresh] = clients_.try_emplace(client);
  auto& use = it->second;
  if (options_.clientCreateRate) {
    const double rate = static_cast<double>(options_.clientCreateRate);
    if (fresh) {
      use.tokens = rate;
    } else {
      const double minutes = std::chrono::duration<double>(now - use.filled).count() / 60.0;
      use.tokens = std::min(rate, use.tokens + minutes * rate);
    }
    use.filled = now;
    use.tokens -= 1.0;
  }
  ++(rooms ? use.rooms : use.tickets);
}

void Relay::releaseLocked(const std::string& client, bool rooms) {
  if (client.empty()) return;
  auto it = clients_.find(client);
  if (it == clients_.end()) return;
  auto& count = rooms ? it->second.rooms : it->second.tickets;
  if (count) --count;
  if (!options_.clientCreateRate && !it->second.rooms && !it->second.tickets) clients_.erase(it);
}

// Forgets clients that hold nothing and whose allowance has refilled, so the table stays as small as the
// set of recent creators.
void Relay::dropStaleClientsLocked(Clock::time_point now) {
  for (auto it = clients_.begin(); it != clients_.end();) {
    const auto& use = it->second;
    bool refilled = !options_.clientCreateRate || now - use.filled >= std::chrono::minutes(1);
    it = (!use.rooms && !use.tickets && refilled) ? clients_.erase(it) : std::next(it);
  }
}

// A long-poll slot of one client, given back on every way out.
class Relay::PollSlot {
 public:
  PollSlot(Relay& relay, std::string client) : relay_(relay), client_(std::move(client)) {}
  ~PollSlot() { relay_.releaseClientSlot(client_); }

 private:
  Relay& relay_;
  std::string client_;
};

void Relay::drain() {
  std::lock_guard lock(mu_);
  draining_ = true;
  for (auto& [id, room] : rooms_) {
    room->changed->fire();
    room->changed = std::make_shared<Signal>();
  }
  if (options_.store) options_.store->wakeAll();
}

ClientQuota Relay::quotaOf(const Request& req, bool rooms) const {
  ClientQuota quota;
  quota.live = rooms ? options_.clientRooms : options_.clientTickets;
  quota.perMinute = options_.clientCreateRate;
  if (quota.live || quota.perMinute) quota.client = clientOf(req);
  return quota;
}

bool Relay::draining() {
  std::lock_guard lock(mu_);
  return draining_;
}

void Relay::close() {
  std::map<std::string, std::shared_ptr<Room>> rooms;
  std::map<std::string, std::shared_ptr<Ticket>> pairs;
  {
    std::lock_guard lock(mu_);
    draining_ = true;
    rooms.swap(rooms_);
    pairs.swap(pairs_);
    clients_.clear();
    for (auto& [id, room] : rooms) {
      if (room->timer) room->timer->stop();
      room->changed->fire();
    }
    for (auto& [id, ticket] : pairs)
      if (ticket->timer) ticket->timer->stop();
  }
  if (options_.store) options_.store->close();
  // The rooms and tickets, with their timers and signals, go here, outside the lock.
}

asio::awaitable<void> Relay::poll(Request& req, Response& res, const std::string& id, int queue,
                                  const crypto::Digest& key) {
  auto after = parseInt(req.query("after"));
  if (!after || *after < 0 || *after > static_cast<long long>(kMaxPosts)) {
    res.result(400);
    co_return;
  }
  if (!takeSlot()) {
    refused(Refusal::pollsFull);
    res.result(503);
    co_return;
  }
  SlotGuard slot{waiters_};
  std::string client = clientOf(req);
  if (!takeClientSlot(client)) {
    refused(Refusal::clientPolls);
    res.result(503);
    co_return;
  }
  PollSlot clientSlot(*this, std::move(client));
  const auto cursor = static_cast<std::size_t>(*after);
  if (options_.store) {
    co_await pollStore(req, res, id, queue, key, cursor);
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, options_.pollTimeout);
  for (;;) {
    auto wake = std::make_shared<Channel>(executor, 1);
    std::shared_ptr<Signal> signal;
    {
      std::unique_lock lock(mu_);
      auto room = lookupLocked(id, key, clock_->now());
      if (!room) {
        lock.unlock();
        roomUnavailable(res);
        co_return;
      }
      const auto& posts = room->posts[queue];
      if (posts.size() > cursor) {
        std::vector<std::string> copy(posts.begin() + static_cast<std::ptrdiff_t>(cursor), posts.end());
        lock.unlock();
        writeMessages(res, copy);
        co_return;
      }
      if (draining_) {
        lock.unlock();
        res.result(204);
        co_return;
      }
      signal = room->changed;
      signal->waiters.push_back(wake);
    }
    auto outcome = co_await (wake->async_receive(kTuple) || deadline.async_wait(kTuple) || req.clientGone());
    if (outcome.index() != 0) {
      std::lock_guard lock(mu_);
      std::erase(signal->waiters, wake);
    }
    if (outcome.index() == 1) {
      res.result(204);
      co_return;
    }
    if (outcome.index() == 2) {
      req.abandon();
      co_return;
    }
  }
}

// The long poll over a shared store. The watch is registered before each read, so a post that lands in
// between still wakes it; a room's expiry wakes it through a timer set to the lifetime the read reports.
asio::awaitable<void> Relay::pollStore(Request& req, Response& res, const std::string& id, int queue,
                                       const crypto::Digest& key, std::size_t cursor) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, options_.pollTimeout);
  asio::steady_timer expiry(executor);
  for (;;) {
    auto watch = options_.store->watch(id, executor);
    auto got = co_await options_.store->read(id, queue, key, cursor);
    if (got.result == StoreResult::absent) {
      roomUnavailable(res);
      co_return;
    }
    if (got.result != StoreResult::done) {
      storeUnavailable(res);
      co_return;
    }
    if (!got.messages.empty()) {
      writeMessages(res, got.messages);
      co_return;
    }
    if (draining()) {
      res.result(204);
      co_return;
    }
    expiry.expires_after(got.left + std::chrono::milliseconds(1));
    auto outcome = co_await (watch->wait() || deadline.async_wait(kTuple) || expiry.async_wait(kTuple) ||
                             req.clientGone());
    if (outcome.index() == 1) {
      res.result(204);
      co_return;
    }
    if (outcome.index() == 3) {
      req.abandon();
      co_return;
    }
  }
}

asio::awaitable<void> Relay::pairStore(Request& req, Response& res, const std::string& id, const crypto::Digest& key,
                                       const crypto::Digest& owner, const std::string& tag,
                                       const std::string& envelope) {
  auto& store = *options_.store;
  if (req.method == "GET") {
    auto got = co_await store.getTicket(id, key);
    if (got.result == StoreResult::done) {
      res.set(http::beast::http::field::content_type, "text/plain; charset=utf-8");
      res.body() = std::move(got.envelope);
      res.result(200);
    } else if (got.result == StoreResult::absent) {
      res.result(404);
    } else {
      storeUnavailable(res);
    }
  } else if (req.method == "PUT") {
    auto result = co_await store.putTicket(id, key, owner, envelope, tag,
                                           std::chrono::duration_cast<std::chrono::milliseconds>(kTicketLifetime),
                                           options_.maxTickets, quotaOf(req, false));
    if (result == StoreResult::done) res.result(201);
    else if (result == StoreResult::exists) res.result(409);
    else if (result == StoreResult::busy) res.result(503);
    else storeUnavailable(res);
  } else if (req.method == "DELETE") {
    auto result = co_await store.removeTicket(id, key, owner, tag);
    if (result == StoreResult::unavailable) storeUnavailable(res);
    else res.result(result == StoreResult::done ? 204 : 404);
  } else {
    pairMethodNotAllowed(res);
  }
}

asio::awaitable<void> Relay::Pair(Request& req, Response& res) {
  if (!cors(req, res)) co_return;
  std::string id(req.pathValue("pair"));
  std::string_view ticketKey = req.header("X-Room-Key");
  if (!isToken(id, 16) || !isToken(ticketKey, 32)) {
    res.result(404);
    co_return;
  }
  const auto keyDigest = crypto::sha256(ticketKey);
  std::string_view ownerKey = req.header("X-Close-Key");
  const auto ownerDigest = crypto::sha256(ownerKey);
  std::string tag(req.header("X-Ticket-Tag"));
  std::string envelope;
  if (req.method == "PUT") {
    const bool mayCreate = canCreate(req);
    if (!mayCreate) refused(Refusal::badCreateKey);
    if (!mayCreate || !isToken(ownerKey, 32) || !isToken(tag, 16)) {
      res.result(403);
      co_return;
    }
    auto body = co_await req.readBody(kMaxEnvelope);
    if (body.status != http::BodyResult::ok) {
      res.result(400);
      co_return;
    }
    auto decoded = base64Decode(body.body, Base64Mode::strict);
    if (!decoded || decoded->size() < kMinSealed) {
      res.result(400);
      co_return;
    }
    envelope = std::move(body.body);
  }
  if (options_.store) {
    co_await pairStore(req, res, id, keyDigest, ownerDigest, tag, envelope);
    co_return;
  }
  const std::string client = req.method == "PUT" ? clientOf(req) : std::string();

  std::lock_guard lock(mu_);
  const auto now = clock_->now();
  std::shared_ptr<Ticket> ticket;
  if (auto it = pairs_.find(id); it != pairs_.end()) {
    if (now < it->second->expires) {
      ticket = it->second;
    } else {
      it->second->timer->stop();
      releaseLocked(it->second->client, false);
      pairs_.erase(it);
    }
  }
  if (req.method == "GET") {
    if (!ticket || !digestEqual(ticket->key, keyDigest)) {
      res.result(404);
      co_return;
    }
    res.set(http::beast::http::field::content_type, "text/plain; charset=utf-8");
    res.body() = ticket->envelope;
    res.result(200);
  } else if (req.method == "PUT") {
    if (ticket) {
      bool sameKey = digestEqual(ticket->key, keyDigest);
      bool sameOwner = digestEqual(ticket->owner, ownerDigest);
      if (!(sameKey & sameOwner)) {
        res.result(409);
        co_return;
      }
      ticket->timer->stop();
    } else if (Refusal why = Refusal::ticketsFull;
               pairs_.size() >= options_.maxTickets || !clientMayCreateLocked(client, false, now, &why)) {
      refused(why);
      res.result(503);
      co_return;
    }
    auto fresh = std::make_shared<Ticket>();
    if (ticket) {
      fresh->client = ticket->client;  // a refresh keeps its place; it creates nothing new
    } else {
      fresh->client = client;
      chargeCreationLocked(client, false, now);
    }
    fresh->key = keyDigest;
    fresh->owner = ownerDigest;
    fresh->envelope = std::move(envelope);
    fresh->expires = now + kTicketLifetime;
    fresh->tag = std::move(tag);
    pairs_[id] = fresh;
    std::weak_ptr<Relay> weakSelf = weak_from_this();
    std::weak_ptr<Ticket> weakTicket = fresh;
    fresh->timer = clock_->after(kTicketLifetime, [weakSelf, weakTicket, id] {
      auto self = weakSelf.lock();
      auto ticket = weakTicket.lock();
      if (!self || !ticket) return;
      std::lock_guard lock(self->mu_);
      auto it = self->pairs_.find(id);
      if (it != self->pairs_.end() && it->second == ticket) {
        self->releaseLocked(ticket->client, false);
        self->pairs_.erase(it);
      }
    });
    res.result(201);
  } else if (req.method == "DELETE") {
    if (ticket) {
      bool sameKey = digestEqual(ticket->key, keyDigest);
      bool sameOwner = digestEqual(ticket->owner, ownerDigest);
      if (sameKey & sameOwner & (tag == ticket->tag)) {
        ticket->timer->stop();
        releaseLocked(ticket->client, false);
        pairs_.erase(id);
        res.result(204);
        co_return;
      }
    }
    res.result(404);
  } else {
    pairMethodNotAllowed(res);
  }
}

bool Relay::cors(const Request& req, Response& res) const {
  res.set("Cache-Control", "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Vary", "Origin");
  std::string_view origin = req.header("Origin");
  if (!origin.empty()) {
    std::string host(req.host());
    bool accepted = allowed(origin) || origin == "https://" + host || (!req.tls && origin == "http://" + host);
    if (!accepted) {
      refused(Refusal::forbiddenOrigin);
      writeError(res, 403, "origin not allowed");
      return false;
    }
    res.set("Access-Control-Allow-Origin", origin);
    res.set("Access-Control-Expose-Headers", "X-Invite-Lifetime");
  }
  if (req.method == "OPTIONS") {
    res.set("Access-Control-Allow-Methods", "GET, PUT, POST, DELETE, OPTIONS");
    res.set("Access-Control-Allow-Headers", "Content-Type, X-Room-Key, X-Create-Key, X-Close-Key, X-Ticket-Tag");
    res.set("Access-Control-Max-Age", "600");
    res.result(204);
    return false;
  }
  return true;
}

bool Relay::allowed(std::string_view origin) const {
  if (origins_.count(std::string(origin))) return true;
  return isLoopbackOrigin(origin);
}

std::size_t Relay::roomCount() {
  std::lock_guard lock(mu_);
  return rooms_.size();
}

std::size_t Relay::pairCount() {
  std::lock_guard lock(mu_);
  return pairs_.size();
}

}  // namespace kv::relay
