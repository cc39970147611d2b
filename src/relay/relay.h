#pragma once
// The signalling relay's HTTP side: rooms (two small queues of sealed messages per one-time invitation) and
// long-term pair tickets, with origin policy and CORS in front of both routes. It checks the shape and size
// of each request, asks its room store (in memory, or shared) for the one step that reads or changes state,
// and answers from the outcome; long-poll slots are its own, per process. Access keys reach the store only as
// SHA-256 digests.
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "http/http.h"
#include "http/router.h"
#include "relay/client.h"
#include "relay/clock.h"
#include "relay/store.h"

namespace kv::relay {

struct Options {
  // Stand in for the public relay service: "?attended=1" makes a short-lived room and
  // "/v1/attended-pairs/{pair}" is served like the pair route.
  bool attended = false;
  // The bound of one long poll, counted from the start of its request.
  std::chrono::milliseconds pollTimeout{12000};
  // Relay-wide limits.
  std::size_t maxRooms = 128;
  std::size_t maxTickets = 128;
  int maxPolls = 256;
  // Per-client limits for public relays; 0 turns each off. Clients are told apart by clientAddress().
  std::size_t clientRooms = 0;      // live rooms created by one client
  std::size_t clientTickets = 0;    // live pair tickets published by one client
  int clientPolls = 0;              // long polls one client has waiting
  std::size_t clientCreateRate = 0; // rooms and new tickets one client may create per minute (and at once)
  ClientPolicy clients{};
  // When set, rooms, tickets, their expiry and the relay-wide room and ticket limits live in this shared
  // store (several processes then act as one relay), and so do the per-client room, ticket and creation-rate
  // limits; long-poll slots, also per client, stay per process. Unset: a store in this process's memory.
  std::shared_ptr<RoomStore> store = nullptr;
};

// Why the relay refused a request, for the operator's counts.
enum class Refusal {
  forbiddenOrigin,   // an Origin the relay does not accept
  badCreateKey,      // creating a room or publishing a ticket without the configured create key
  roomsFull,         // every room place taken
  ticketsFull,       // every ticket place taken
  pollsFull,         // every long-poll slot taken
  clientRooms,       // the client holds its share of rooms
  clientTickets,     // the client holds its share of tickets
  clientPolls,       // the client has its share of long polls waiting
  clientCreateRate,  // the client created too many rooms or tickets too quickly
};
constexpr std::size_t kRefusalKinds = 9;
// A short snake_case name for each kind ("forbidden_origin", ...).
std::string_view refusalName(Refusal r);

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  static constexpr std::size_t kMaxPosts = 4;
  static constexpr std::size_t kMaxMessage = 81920;
  static constexpr std::size_t kMaxEnvelope = 768;
  static constexpr std::size_t kMinSealed = 28;  // 12-byte nonce + 16-byte tag
  static constexpr auto kRoomLifetime = std::chrono::seconds(7200);
  static constexpr auto kTemporaryLifetime = std::chrono::seconds(300);
  static constexpr auto kTicketLifetime = std::chrono::seconds(240);

  // origins: entries are trimmed of surrounding white space (an empty entry never matches).
  // createKey: when not empty, the X-Create-Key that creating rooms and publishing tickets requires.
  static std::shared_ptr<Relay> New(const std::vector<std::string>& origins, std::string createKey,
                                    std::shared_ptr<Clock> clock, Options options = {});

  // Registers "/v1/rooms/{room}" and "/v1/pairs/{pair}" (and the attended pair route when enabled).
  void Register(http::Router& router);

  boost::asio::awaitable<void> ServeHTTP(http::Request& req, http::Response& res);
  boost::asio::awaitable<void> Pair(http::Request& req, http::Response& res);

  // Common headers and the origin decision; false when the request has been answered.
  bool cors(const http::Request& req, http::Response& res) const;
  bool allowed(std::string_view origin) const;
  // Whether the request may create: true without a create key, else when it carries the key.
  bool canCreate(const http::Request& req) const;
  // Counts a refusal, also one given by a route beside the relay's own.
  void refused(Refusal r) const { refusals_[static_cast<std::size_t>(r)].fetch_add(1, std::memory_order_relaxed); }

  // For a stopping server: every long poll that finds nothing to return answers 204 at once, as at the end of
  // its wait, from now on; those already waiting are woken.
  void drain();

  // For a program that is ending, once nothing serves the relay any more: the store stops every expiry timer
  // and drops every room and ticket (waking the polls that wait on a room), so that nothing the relay holds
  // still refers to the program's io_context. Coroutines left on the context may then be destroyed with it
  // while the relay still exists.
  void close();

  // Introspection for tests.
  std::size_t roomCount();
  std::size_t pairCount();
  int waiting() const { return waiters_.load(); }
  bool sharedStore() const { return options_.store != nullptr; }
  // Requests refused for this reason since start.
  std::uint64_t refusals(Refusal r) const { return refusals_[static_cast<std::size_t>(r)].load(std::memory_order_relaxed); }

 private:
  class PollSlot;
  // The keys one request's per-client limits count under: its address (IPv6: the /64) and, for IPv6, the /48
  // around it; empty when no per-client limit is set.
  struct ClientKeys {
    std::string client;
    std::string block;
  };

  Relay(std::shared_ptr<RoomStore> store, Options options) : store_(std::move(store)), options_(options) {}

  ClientKeys clientOf(const http::Request& req) const;
  // Counts the refusal a store's answer to a creation stands for; false when it is not a refusal by a limit.
  bool refusedCreation(StoreResult result, bool rooms) const;
  boost::asio::awaitable<void> create(http::Request& req, http::Response& res, const std::string& id,
                                      const crypto::Digest& key, std::string_view closeKey);
  boost::asio::awaitable<void> post(http::Request& req, http::Response& res, const std::string& id, int role,
                                    const crypto::Digest& key);
  boost::asio::awaitable<void> poll(http::Request& req, http::Response& res, const std::string& id, int queue,
                                    const crypto::Digest& key);
  boost::asio::awaitable<void> pair(http::Request& req, http::Response& res, const std::string& id,
                                    const crypto::Digest& key, const crypto::Digest& owner, const std::string& tag,
                                    std::string envelope);
  ClientQuota quotaOf(const http::Request& req, bool rooms) const;
  bool takeSlot();
  bool takeClientSlot(const ClientKeys& client);
  void releaseClientSlot(const ClientKeys& client);

  std::shared_ptr<RoomStore> store_;
  std::set<std::string> origins_;
  std::atomic<int> waiters_{0};
  mutable std::array<std::atomic<std::uint64_t>, kRefusalKinds> refusals_{};
  std::mutex pollMu_;  // guards pollsByClient_ alone
  std::map<std::string, int, std::less<>> pollsByClient_;
  std::atomic<bool> draining_{false};
  std::string createKey_;
  Options options_;
};

// True for "http://" origins whose host is localhost or a loopback address literal, with no user
// information, path, query or fragment.
bool isLoopbackOrigin(std::string_view origin);

}  // namespace kv::relay
