#include "relay/relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <climits>

#include "base/decimal.h"
#include "base/hex.h"
#include "relay/memory_store.h"

namespace kv::relay {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using http::Request;
using http::Response;
using http::writeError;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A decimal integer with an optional sign; leading zeros are fine. nullopt when absent or malformed.
std::optional<long long> parseInt(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parseDecimal(*text);
}

void appendJsonString(std::string& out, std::string_view s) {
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
          appendHex(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// The room route's answers.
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
// A store that did not answer: the request may be tried again.
void storeUnavailable(Response& res) { res.result(503); }

std::chrono::milliseconds inMilliseconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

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
  auto store = options.store ? options.store : openMemoryStore(std::move(clock));
  std::shared_ptr<Relay> r(new Relay(std::move(store), options));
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
    co_await create(req, res, id, keyDigest, closeKey);
    co_return;
  }
  if (req.method == "DELETE") {
    auto result = co_await store_->removeRoom(id, keyDigest, crypto::sha256(closeKey));
    if (result == StoreResult::unavailable) storeUnavailable(res);
    else res.result(result == StoreResult::done ? 204 : 404);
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

asio::awaitable<void> Relay::create(Request& req, Response& res, const std::string& id, const crypto::Digest& key,
                                    std::string_view closeKey) {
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
  auto result = co_await store_->createRoom(id, inMilliseconds(lifetime), key, crypto::sha256(closeKey),
                                            options_.maxRooms, quotaOf(req, true));
  if (result == StoreResult::done) roomCreated(res, lifetime);
  else if (result == StoreResult::exists) roomExists(res);
  else if (refusedCreation(result, true)) relayBusy(res);
  else storeUnavailable(res);
}

bool Relay::refusedCreation(StoreResult result, bool rooms) const {
  switch (result) {
    case StoreResult::busy: refused(rooms ? Refusal::roomsFull : Refusal::ticketsFull); return true;
    case StoreResult::clientLive: refused(rooms ? Refusal::clientRooms : Refusal::clientTickets); return true;
    case StoreResult::clientRate: refused(Refusal::clientCreateRate); return true;
    default: return false;
  }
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
  auto result = co_await store_->post(id, role, key, std::move(body.body), kMaxPosts);
  if (result == StoreResult::done) res.result(204);
  else if (result == StoreResult::absent) roomUnavailable(res);
  else if (result == StoreResult::full) messageLimit(res);
  else storeUnavailable(res);
}

bool Relay::takeSlot() {
  int n = waiters_.load();
  while (n < options_.maxPolls)
    if (waiters_.compare_exchange_weak(n, n + 1)) return true;
  return false;
}

// A client's polls count under its own key and, for IPv6, under its /48 too, which may hold kBlockShare times
// as many.
bool Relay::takeClientSlot(const ClientKeys& client) {
  if (client.client.empty() || options_.clientPolls <= 0) return true;
  std::lock_guard lock(pollMu_);
  const int blockLimit = static_cast<int>(std::min<long long>(
      static_cast<long long>(options_.clientPolls) * static_cast<long long>(kBlockShare), INT_MAX));
  auto own = pollsByClient_.find(client.client);
  if (own != pollsByClient_.end() && own->second >= options_.clientPolls) return false;
  if (!client.block.empty()) {
    auto block = pollsByClient_.find(client.block);
    if (block != pollsByClient_.end() && block->second >= blockLimit) return false;
    ++pollsByClient_[client.block];
  }
  ++pollsByClient_[client.client];
  return true;
}

void Relay::releaseClientSlot(const ClientKeys& client) {
  if (client.client.empty() || options_.clientPolls <= 0) return;
  std::lock_guard lock(pollMu_);
  for (const auto* key : {&client.client, &client.block}) {
    if (key->empty()) continue;
    auto it = pollsByClient_.find(*key);
    if (it != pollsByClient_.end() && --it->second <= 0) pollsByClient_.erase(it);
  }
}

Relay::ClientKeys Relay::clientOf(const Request& req) const {
  if (!options_.clientRooms && !options_.clientTickets && options_.clientPolls <= 0 && !options_.clientCreateRate)
    return {};
  auto address = clientAddress(req, options_.clients);
  auto key = clientKey(address);
  if (key.empty()) return {"?", {}};
  return {std::move(key), clientBlock(address)};
}

ClientQuota Relay::quotaOf(const Request& req, bool rooms) const {
  ClientQuota quota;
  const std::size_t live = rooms ? options_.clientRooms : options_.clientTickets;
  const std::size_t perMinute = options_.clientCreateRate;
  if (!live && !perMinute) return quota;
  auto keys = clientOf(req);
  quota.client = {std::move(keys.client), live, perMinute};
  if (!keys.block.empty()) quota.block = {std::move(keys.block), live * kBlockShare, perMinute * kBlockShare};
  return quota;
}

// A long-poll slot of one client, given back on every way out.
class Relay::PollSlot {
 public:
  PollSlot(Relay& relay, ClientKeys client) : relay_(relay), client_(std::move(client)) {}
  ~PollSlot() { relay_.releaseClientSlot(client_); }

 private:
  Relay& relay_;
  ClientKeys client_;
};

void Relay::drain() {
  draining_ = true;
  store_->wakeAll();
}

void Relay::close() {
  draining_ = true;
  store_->close();
}

// The long poll. A read that finds nothing comes with a watch registered by the store, so a change after the
// read still wakes it. A store whose watches do not fire at a room's expiry reports how long the room still
// lives, and a timer stands in. The read gets the poll's own deadline: at its end the poll answers 204 when
// the store answered and found nothing, 503 when it did not answer.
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
  ClientKeys client = clientOf(req);
  if (!takeClientSlot(client)) {
    refused(Refusal::clientPolls);
    res.result(503);
    co_return;
  }
  PollSlot clientSlot(*this, std::move(client));
  const auto cursor = static_cast<std::size_t>(*after);
  auto executor = co_await asio::this_coro::executor;
  const auto until = std::chrono::steady_clock::now() + options_.pollTimeout;
  asio::steady_timer deadline(executor, until);
  std::optional<asio::steady_timer> expiry;
  for (;;) {
    std::unique_ptr<StoreWatch> watch;
    auto got = co_await store_->read(id, queue, key, cursor, until, &watch);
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
    if (draining_) {
      res.result(204);
      co_return;
    }
    bool timeUp = false, gone = false;
    if (got.left) {
      if (!expiry) expiry.emplace(executor);
      expiry->expires_after(*got.left + std::chrono::milliseconds(1));
      auto outcome = co_await (watch->wait() || deadline.async_wait(kTuple) || expiry->async_wait(kTuple) ||
                               req.clientGone());
      timeUp = outcome.index() == 1;
      gone = outcome.index() == 3;
    } else {
      auto outcome = co_await (watch->wait() || deadline.async_wait(kTuple) || req.clientGone());
      timeUp = outcome.index() == 1;
      gone = outcome.index() == 2;
    }
    if (timeUp) {
      res.result(204);
      co_return;
    }
    if (gone) {
      req.abandon();
      co_return;
    }
  }
}

asio::awaitable<void> Relay::pair(Request& req, Response& res, const std::string& id, const crypto::Digest& key,
                                  const crypto::Digest& owner, const std::string& tag, std::string envelope) {
  if (req.method == "GET") {
    auto got = co_await store_->getTicket(id, key);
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
    auto result = co_await store_->putTicket(id, key, owner, std::move(envelope), tag, inMilliseconds(kTicketLifetime),
                                             options_.maxTickets, quotaOf(req, false));
    if (result == StoreResult::done) res.result(201);
    else if (result == StoreResult::exists) res.result(409);
    else if (refusedCreation(result, false)) res.result(503);
    else storeUnavailable(res);
  } else if (req.method == "DELETE") {
    auto result = co_await store_->removeTicket(id, key, owner, tag);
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
  co_await pair(req, res, id, keyDigest, ownerDigest, tag, std::move(envelope));
}

bool Relay::cors(const Request& req, Response& res) const {
  res.set("Cache-Control", "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Vary", "Origin");
  std::string_view origin = req.header("Origin");
  if (!origin.empty()) {
    std::string host(req.host());
    bool accepted = allowed(origin) || origin == "https://" + host || origin == "http://" + host;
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

std::size_t Relay::roomCount() { return store_->roomCount().value_or(0); }

std::size_t Relay::pairCount() { return store_->ticketCount().value_or(0); }

}  // namespace kv::relay
