#include "signal/config.h"

#include <boost/beast/core/string.hpp>
#include <algorithm>
#include <climits>
#include <filesystem>

#include "base/decimal.h"
#include "signal/flags.h"
#include "signal/metrics.h"

namespace kv::signal {
namespace {

constexpr std::uint64_t kMaxThreads = 1024;

std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto comma = s.find(',', start);
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// The option values as declared, before they are checked and turned into the configuration.
struct Flags {
  std::string listen = "127.0.0.1:8787";
  std::string origins;
  bool attended = false;
  // Limits for a relay open to the public; the relay-wide ones default to the relay's standard sizes and
  // every per-client one is off until set.
  std::uint64_t maxRooms = 128, maxTickets = 128, maxPolls = 256, maxConnections = 0;
  std::uint64_t clientRooms = 0, clientTickets = 0, clientPolls = 0, clientCreateRate = 0, clientConnections = 0;
  std::string trustedProxies, proxyHeader = "X-Forwarded-For";
  std::string metricsListen;
  std::string redis;
  std::string turnUrls;
  std::uint64_t turnTtl = 3600;
  std::string downloads;
};

void declare(FlagSet& flags, Flags& v) {
  flags.stringFlag("listen", &v.listen, "HTTP listen address behind a TLS reverse proxy");
  flags.stringFlag("origins", &v.origins, "comma-separated allowed HTTPS origins, e.g. https://remote.example.com");
  flags.boolFlag("attended", &v.attended,
                 "also serve as the pages' public relay service: ?attended=1 creates a 5-minute room and "
                 "/v1/attended-pairs/{pair} serves pair tickets (off by default)");
  flags.uintFlag("max-rooms", &v.maxRooms, "most rooms the relay holds at once");
  flags.uintFlag("max-tickets", &v.maxTickets, "most pair tickets the relay holds at once");
  flags.uintFlag("max-polls", &v.maxPolls, "most long polls waiting at once");
  flags.uintFlag("max-connections", &v.maxConnections,
                 "most open connections (default: the descriptor limit less a reserve); at the limit the longest "
                 "idle kept-alive connection, else the one waiting longest for a request to arrive, is closed for "
                 "a new one (0: no limit)");
  flags.uintFlag("client-rooms", &v.clientRooms, "most live rooms one client address may create (0: no limit)");
  flags.uintFlag("client-tickets", &v.clientTickets,
                 "most live pair tickets one client address may publish (0: no limit)");
  flags.uintFlag("client-polls", &v.clientPolls, "most long polls one client address may have waiting (0: no limit)");
  flags.uintFlag("client-create-rate", &v.clientCreateRate,
                 "rooms and new pair tickets one client address may create per minute, and at once (0: no limit)");
  flags.uintFlag("client-connections", &v.clientConnections,
                 "most connections one client address may have with a request in flight (default, when another "
                 "-client- limit is set: -client-polls + 16, or 32; 0: no limit)");
  flags.stringFlag("trusted-proxies", &v.trustedProxies,
                   "comma-separated addresses or blocks (e.g. 127.0.0.1,10.0.0.0/8) of reverse proxies whose "
                   "-proxy-header names the client; other peers are the client themselves");
  flags.stringFlag("proxy-header", &v.proxyHeader,
                   "header the trusted proxies report the client address in: X-Forwarded-For or Forwarded");
  flags.stringFlag("metrics-listen", &v.metricsListen,
                   "separate HTTP listen address serving Prometheus metrics at /metrics, never the -listen address "
                   "(off by default)");
  flags.stringFlag("redis", &v.redis,
                   "Redis server (host:port or redis://[user@]host[:port][/db]) holding the rooms and pair tickets "
                   "of several instances that act as one relay; its password comes from KORVELIN_REDIS_PASSWORD "
                   "(off by default)");
  flags.stringFlag("turn-urls", &v.turnUrls,
                   "comma-separated TURN server addresses (turn: or turns:) to hand out with short-lived "
                   "credentials at /v1/ice-servers; the key shared with the TURN server comes from "
                   "KORVELIN_TURN_SECRET (off by default)");
  flags.uintFlag("turn-ttl", &v.turnTtl, "seconds the credentials from /v1/ice-servers stay valid");
  flags.stringFlag("downloads", &v.downloads,
                   "folder of Windows installers (Korvelin-x.y.z.msi) to list and serve at /windows/ (off by "
                   "default: /windows/ is then the site's like any other path)");
}

// The -turn-urls entries, trimmed; the first one that is no turn: or turns: address in bad.
std::vector<std::string> turnUrls(const std::string& text, std::string& bad) {
  std::vector<std::string> urls;
  for (auto& entry : splitComma(text)) {
    auto first = entry.find_first_not_of(" \t"), last = entry.find_last_not_of(" \t");
    std::string url = first == std::string::npos ? "" : entry.substr(first, last - first + 1);
    if (!relay::isTurnUrl(url)) {
      bad = url;
      return {};
    }
    urls.push_back(std::move(url));
  }
  return urls;
}

Startup endWith(int status, std::string stderrText, std::string logLine = {}) {
  Startup s;
  s.exitStatus = status;
  s.stderrText = std::move(stderrText);
  s.logLine = std::move(logLine);
  return s;
}

// The malformed-option ending: the message, then the summary, status 2.
Startup badOption(const FlagSet& flags, const std::string& message) {
  return endWith(2, message + "\n" + flags.usage());
}

}  // namespace

Startup parseConfig(const std::string& program, const std::vector<std::string>& args, const Environment& env) {
  FlagSet flags(program);
  Flags v;
  declare(flags, v);
  switch (flags.parse(args)) {
    case FlagSet::Result::help:
      return endWith(0, flags.usage());
    case FlagSet::Result::error:
      return badOption(flags, flags.error());
    case FlagSet::Result::ok:
      break;
  }
  Config c;
  c.relay.attended = v.attended;
  std::string bad;
  auto networks = relay::parseNetworks(v.trustedProxies, &bad);
  if (!networks)
    return badOption(flags, "invalid value \"" + v.trustedProxies + "\" for flag -trusted-proxies: bad address \"" +
                                bad + "\"");
  if (boost::beast::iequals(v.proxyHeader, "X-Forwarded-For"))
    c.relay.clients.header = relay::ProxyHeader::xForwardedFor;
  else if (boost::beast::iequals(v.proxyHeader, "Forwarded"))
    c.relay.clients.header = relay::ProxyHeader::forwarded;
  else
    return badOption(flags, "invalid value \"" + v.proxyHeader +
                                "\" for flag -proxy-header: not X-Forwarded-For or Forwarded");
  c.relay.clients.trustedProxies = std::move(*networks);
  if (!v.metricsListen.empty() && metrics::sameListenAddress(v.metricsListen, v.listen))
    return badOption(flags, "invalid value \"" + v.metricsListen + "\" for flag -metrics-listen: the -listen address");
  auto clampInt = [](std::uint64_t n) { return static_cast<int>(std::min<std::uint64_t>(n, INT_MAX)); };
  c.relay.maxRooms = v.maxRooms;
  c.relay.maxTickets = v.maxTickets;
  c.relay.maxPolls = clampInt(v.maxPolls);
  c.relay.clientRooms = v.clientRooms;
  c.relay.clientTickets = v.clientTickets;
  c.relay.clientPolls = clampInt(v.clientPolls);
  c.relay.clientCreateRate = v.clientCreateRate;
  if (!v.redis.empty()) {
    std::string error;
#ifdef KV_REDIS
    c.redis = relay::parseRedisAddress(v.redis, error);
#else
    error = "Redis is not available in this build";
#endif
    if (!error.empty()) return badOption(flags, "invalid value \"" + v.redis + "\" for flag -redis: " + error);
  }
  if (!v.turnUrls.empty()) {
    std::string bad;
    c.turn.urls = turnUrls(v.turnUrls, bad);
    if (c.turn.urls.empty())
      return badOption(flags, "invalid value \"" + v.turnUrls + "\" for flag -turn-urls: not a turn: or turns: "
                              "address \"" + bad + "\"");
  }
  if (v.turnTtl == 0 || v.turnTtl > INT_MAX)
    return badOption(flags, "invalid value \"" + std::to_string(v.turnTtl) + "\" for flag -turn-ttl: out of range");
  c.turn.ttl = std::chrono::seconds(v.turnTtl);
  if (!v.downloads.empty()) {
    // Resolved once: every file served is then looked up by its bare name in this one real folder.
    std::error_code ec;
    auto dir = std::filesystem::canonical(v.downloads, ec);
    if (ec || !std::filesystem::is_directory(dir, ec))
      return badOption(flags, "invalid value \"" + v.downloads + "\" for flag -downloads: not a folder");
    c.downloads = dir.string();
  }
  const char* key = env("KORVELIN_CREATE_KEY");
  c.createKey = key ? key : "";
  if (!c.createKey.empty() && c.createKey.size() < 32)
    return endWith(1, {}, "KORVELIN_CREATE_KEY must contain at least 32 characters");
  if (const char* threads = env("KORVELIN_SIGNAL_THREADS"); threads && *threads) {
    auto n = parseDigits(threads);
    if (!n || *n == 0 || *n > kMaxThreads) return endWith(1, {}, "KORVELIN_SIGNAL_THREADS must be a number from 1 to 1024");
    c.threads = static_cast<unsigned>(*n);
  }
#ifdef KV_REDIS
  const char* password = env("KORVELIN_REDIS_PASSWORD");
  c.redisPassword = password ? password : "";
#endif
  c.listen = std::move(v.listen);
  c.origins = splitComma(v.origins);
  if (flags.given("max-connections")) c.maxConnections = v.maxConnections;
  const bool perClient = v.clientRooms || v.clientTickets || v.clientPolls || v.clientCreateRate;
  if (flags.given("client-connections"))
    c.clientConnections = v.clientConnections;
  else if (perClient)
    c.clientConnections = v.clientPolls ? v.clientPolls + 16 : 32;
  c.metricsListen = std::move(v.metricsListen);
  if (!c.turn.urls.empty()) {
    const char* secret = env("KORVELIN_TURN_SECRET");
    if (!secret || !*secret) return endWith(1, {}, "KORVELIN_TURN_SECRET must be set with -turn-urls");
    c.turn.secret = secret;
    c.turn.clientRate = c.relay.clientCreateRate;
    c.turn.clients = c.relay.clients;
  }
  Startup s;
  s.config = std::move(c);
  return s;
}

}  // namespace kv::signal
