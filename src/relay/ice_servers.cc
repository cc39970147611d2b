#include "relay/ice_servers.h"

#include <array>

#include "base/base64.h"
#include "crypto/crypto.h"

namespace kv::relay {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace

std::string turnPassword(std::string_view secret, std::string_view username) {
  const auto mac = crypto::hmacSha1(bytesOf(secret), bytesOf(username));
  return standardBase64Encode(mac);  // TURN servers read the standard alphabet
}

TurnCredential turnCredential(std::string_view secret, std::int64_t expiry, std::string_view id) {
  TurnCredential c;
  c.username = std::to_string(expiry) + ":" + std::string(id);
  c.credential = turnPassword(secret, c.username);
  return c;
}

bool isTurnUrl(std::string_view url) {
  if (!url.starts_with("turn:") && !url.starts_with("turns:")) return false;
  if (url.size() <= (url.starts_with("turns:") ? 6u : 5u)) return false;
  for (char c : url)
    if (c <= ' ' || c > '~' || c == '"' || c == '\\') return false;
  return true;
}

IceServers::IceServers(std::shared_ptr<const Relay> relay, TurnOptions options, WallClock now)
    : relay_(std::move(relay)), options_(std::move(options)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

void IceServers::Register(http::Router& router) {
  auto self = shared_from_this();
  router.handle("/v1/ice-servers", [self](Request& q, Response& r) { return self->ServeHTTP(q, r); });
}

// One allowance per client (and per IPv6 /48) in this process, of the same size as the creation rate of
// rooms and tickets, but counted apart: fetching credentials takes nothing from a client's rooms.
bool IceServers::takeAllowance(const Request& req) {
  if (!options_.clientRate) return true;
  auto address = clientAddress(req, options_.clients);
  ClientQuota quota;
  auto key = clientKey(address);
  quota.client = {key.empty() ? std::string(1, '?') : std::move(key), 0, options_.clientRate};
  if (auto block = clientBlock(address); !block.empty()) quota.block = {block, 0, options_.clientRate * kBlockShare};
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  if (ledger_.may(quota, ClientLedger::Kind::rooms, now) != StoreResult::done) return false;
  // Only the allowance counts: what is charged as held is given back at once, so the key is forgotten once
  // its allowance has refilled.
  ledger_.charge(quota, ClientLedger::Kind::rooms, now);
  ledger_.release(quota, ClientLedger::Kind::rooms, now);
  return true;
}

asio::awaitable<void> IceServers::ServeHTTP(Request& req, Response& res) {
  if (!relay_->cors(req, res)) co_return;
  if (req.method != "GET" && req.method != "HEAD") {
    res.set(http::beast::http::field::allow, "GET, HEAD, OPTIONS");
    res.result(405);
    co_return;
  }
  if (!relay_->canCreate(req)) {
    relay_->refused(Refusal::badCreateKey);
    http::writeError(res, 403, "creation access denied");
    co_return;
  }
  if (!takeAllowance(req)) {
    relay_->refused(Refusal::clientCreateRate);
    http::writeError(res, 503, "relay busy");
    co_return;
  }
  std::array<std::uint8_t, 16> id{};
  if (!crypto::randomBytes(id)) {
    res.result(503);
    co_return;
  }
  const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()) + options_.ttl;
  const auto c = turnCredential(options_.secret, expiry.count(), base64Encode(id));
  // Every part is a checked URL, digits, a colon or Base64: nothing to escape.
  std::string body = "{\"iceServers\":[{\"urls\":[";
  for (std::size_t i = 0; i < options_.urls.size(); ++i) {
    if (i) body += ',';
    body += '"' + options_.urls[i] + '"';
  }
  body += "],\"username\":\"" + c.username + "\",\"credential\":\"" + c.credential + "\"}],\"ttl\":" +
          std::to_string(options_.ttl.count()) + "}\n";
  issued_.fetch_add(1, std::memory_order_relaxed);
  res.set(http::beast::http::field::content_type, "application/json");
  res.body() = std::move(body);
  res.result(200);
}

}  // namespace kv::relay
