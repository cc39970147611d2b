#pragma once
// GET /v1/ice-servers: short-lived TURN credentials for the pages, in the time-limited scheme a TURN server
// sharing the secret checks without asking anyone (coturn's use-auth-secret): the user name is the expiry
// time in Unix seconds, a colon and a random id; the password is the Base64 of HMAC-SHA-1 over the user name
// keyed with the shared secret. The route stands behind the relay's origin rule, its create key and the
// per-client creation rate, so that a TURN server behind a public relay is no more open than the relay.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "http/router.h"
#include "relay/client.h"
#include "relay/client_ledger.h"
#include "relay/relay.h"

namespace kv::relay {

struct TurnOptions {
  std::vector<std::string> urls;  // turn: and turns: addresses, handed out as they are
  std::string secret;             // shared with the TURN server; never logged, never answered
  std::chrono::seconds ttl{3600};
  std::size_t clientRate = 0;  // credentials one client may fetch per minute, and at once; 0: no limit
  ClientPolicy clients{};
};

struct TurnCredential {
  std::string username;
  std::string credential;
};

// The credential for username: standard Base64 (with "+", "/" and "=" padding) of HMAC-SHA-1(secret, username).
std::string turnPassword(std::string_view secret, std::string_view username);
// A credential valid until expiry (Unix seconds) under the random id.
TurnCredential turnCredential(std::string_view secret, std::int64_t expiry, std::string_view id);

// True when url is a turn: or turns: address that goes into JSON as it is (printable ASCII, no quote,
// backslash or space).
bool isTurnUrl(std::string_view url);

class IceServers : public std::enable_shared_from_this<IceServers> {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // relay: whose origin rule, CORS and create key the route shares.
  IceServers(std::shared_ptr<const Relay> relay, TurnOptions options, WallClock now = {});

  // Registers "/v1/ice-servers" (every method: the relay's CORS answers OPTIONS).
  void Register(http::Router& router);
  boost::asio::awaitable<void> ServeHTTP(http::Request& req, http::Response& res);

  // Credentials issued since start.
  std::uint64_t issued() const { return issued_.load(std::memory_order_relaxed); }

 private:
  bool takeAllowance(const http::Request& req);

  std::shared_ptr<const Relay> relay_;
  TurnOptions options_;
  WallClock now_;
  std::atomic<std::uint64_t> issued_{0};
  std::mutex mu_;  // guards ledger_
  ClientLedger ledger_;
};

}  // namespace kv::relay
