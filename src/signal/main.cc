// korvelin-signal: the stand-alone signalling relay and viewer page, plain HTTP behind a TLS proxy.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "base/log.h"
#include "http/listen.h"
#include "http/router.h"
#include "http/server.h"
#include "relay/relay.h"
#ifdef KV_REDIS
#include "relay/redis_store.h"
#endif
#include "signal/flags.h"
#include "signal/metrics.h"
#include "site/site.h"

namespace asio = boost::asio;

namespace {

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

// How long a stopping program lets the answers in flight finish before it cuts them off.
constexpr std::chrono::seconds kStopBound{5};

void printStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Every connection holds a descriptor: take all the operating system allows this process, so the
// connection limit, not the default soft descriptor limit, decides when clients wait.
void raiseDescriptorLimit() {
#ifndef _WIN32
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // The same bytes on every platform: lines end in a line feed, not in the C runtime's CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::string listen = "127.0.0.1:8787";
  std::string origins;
  bool attended = false;
  kv::FlagSet flags(argc > 0 ? argv[0] : "korvelin-signal");
  flags.stringFlag("listen", &listen, "HTTP listen address behind a TLS reverse proxy");
  flags.stringFlag("origins", &origins, "comma-separated allowed HTTPS origins, e.g. https://remote.example.com");
  flags.boolFlag("attended", &attended,
                 "also serve as the pages' public relay service: ?attended=1 creates a 5-minute room and "
                 "/v1/attended-pairs/{pair} serves pair tickets (off by default)");
  // Limits for a relay open to the public; the relay-wide ones default to the relay's standard sizes and
  // every per-client one is off until set.
  std::uint64_t maxRooms = 128, maxTickets = 128, maxPolls = 256, maxConnections = 0;
  std::uint64_t clientRooms = 0, clientTickets = 0, clientPolls = 0, clientCreateRate = 0;
  std::string trustedProxies, proxyHeader = "X-Forwarded-For";
  flags.uintFlag("max-rooms", &maxRooms, "most rooms the relay holds at once");
  flags.uintFlag("max-tickets", &maxTickets, "most pair tickets the relay holds at once");
  flags.uintFlag("max-polls", &maxPolls, "most long polls waiting at once");
  flags.uintFlag("max-connections", &maxConnections,
                 "most open connections; at the limit the longest idle kept-alive connection is closed for a new "
                 "one (0: no limit)");
  flags.uintFlag("client-rooms", &clientRooms, "most live rooms one client address may create (0: no limit)");
  flags.uintFlag("client-tickets", &clientTickets, "most live pair tickets one client address may publish (0: no limit)");
  flags.uintFlag("client-polls", &clientPolls, "most long polls one client address may have waiting (0: no limit)");
  flags.uintFlag("client-create-rate", &clientCreateRate,
                 "rooms and new pair tickets one client address may create per minute, and at once (0: no limit)");
  flags.stringFlag("trusted-proxies", &trustedProxies,
                   "comma-separated addresses or blocks (e.g. 127.0.0.1,10.0.0.0/8) of reverse proxies whose "
                   "-proxy-header names the client; other peers are the client themselves");
  flags.stringFlag("proxy-header", &proxyHeader,
                   "header the trusted proxies report the client address in: X-Forwarded-For or Forwarded");
  std::string metricsListen;
  flags.stringFlag("metrics-listen", &metricsListen,
                   "separate HTTP listen address serving Prometheus metrics at /metrics, never the -listen address "
                   "(off by default)");
  std::string redis;
  flags.stringFlag("redis", &redis,
                   "Redis server (host:port or redis://[user@]host[:port][/db]) holding the rooms and pair tickets "
                   "of several instances that act as one relay; its password comes from KORVELIN_REDIS_PASSWORD "
                   "(off by default)");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (flags.parse(args)) {
    case kv::FlagSet::Result::help:
      printStderr(flags.usage());
      return 0;
    case kv::FlagSet::Result::error:
      printStderr(flags.error() + "\n" + flags.usage());
      return 2;
    case kv::FlagSet::Result::ok:
      break;
  }
  kv::relay::Options relayOptions{.attended = attended};
  {
    std::string bad;
    auto networks = kv::relay::parseNetworks(trustedProxies, &bad);
    std::string error;
    if (!networks)
      error = "invalid value \"" + trustedProxies + "\" for flag -trusted-proxies: bad address \"" + bad + "\"";
    else if (boost::beast::iequals(proxyHeader, "X-Forwarded-For"))
      relayOptions.clients.header = kv::relay::ProxyHeader::xForwardedFor;
    else if (boost::beast::iequals(proxyHeader, "Forwarded"))
      relayOptions.clients.header = kv::relay::ProxyHeader::forwarded;
    else
      error = "invalid value \"" + proxyHeader + "\" for flag -proxy-header: not X-Forwarded-For or Forwarded";
    if (!error.empty()) {
      printStderr(error + "\n" + flags.usage());
      return 2;
    }
    relayOptions.clients.trustedProxies = std::move(*networks);
  }
  if (!metricsListen.empty() && kv::metrics::sameListenAddress(metricsListen, listen)) {
    printStderr("invalid value \"" + metricsListen + "\" for flag -metrics-listen: the -listen address\n" + flags.usage());
    return 2;
  }
  auto clampInt = [](std::uint64_t v) { return static_cast<int>(std::min<std::uint64_t>(v, INT_MAX)); };
  relayOptions.maxRooms = maxRooms;
  relayOptions.maxTickets = maxTickets;
  relayOptions.maxPolls = clampInt(maxPolls);
  relayOptions.clientRooms = clientRooms;
  relayOptions.clientTickets = clientTickets;
  relayOptions.clientPolls = clampInt(clientPolls);
  relayOptions.clientCreateRate = clientCreateRate;
#ifdef KV_REDIS
  std::optional<kv::relay::RedisAddress> redisAddress;
#endif
  if (!redis.empty()) {
    std::string error;
#ifdef KV_REDIS
    redisAddress = kv::relay::parseRedisAddress(redis, error);
#else
    error = "Redis is not available in this build";
#endif
    if (!error.empty()) {
      printStderr("invalid value \"" + redis + "\" for flag -redis: " + error + "\n" + flags.usage());
      return 2;
    }
  }
  raiseDescriptorLimit();

  kv::http::Router router;
  const char* env = std::getenv("KORVELIN_CREATE_KEY");
  std::string createKey = env ? env : "";
  if (!createKey.empty() && createKey.size() < 32) {
    kv::logLine("KORVELIN_CREATE_KEY must contain at least 32 characters");
    return 1;
  }

  // One context per thread: each connection stays on one thread, so requests need no cross-thread hand-off.
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned i = 0; i < threads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  asio::io_context& ioc = *contexts[0];
#ifdef KV_REDIS
  if (redisAddress) {
    const char* password = std::getenv("KORVELIN_REDIS_PASSWORD");
    relayOptions.store = kv::relay::openRedisStore(ioc.get_executor(), *redisAddress, password ? password : "",
                                                   [](std::string_view line) { kv::logLine(line); });
  }
#endif
  auto relay = kv::relay::Relay::New(splitComma(origins), createKey, kv::relay::systemClock(ioc.get_executor()),
                                     relayOptions);
  relay->Register(router);
  router.handle("GET /healthz", [](kv::http::Request&, kv::http::Response& res) -> asio::awaitable<void> {
    res.result(204);
    co_return;
  });
  router.handle("/", kv::Site());

  kv::http::ServerOptions options;  // 5 s header, 10 s request, 20 s write, 45 s idle, 16384-byte header
  options.maxConnections = maxConnections;
  options.logError = [](const std::string& line) { kv::logLine(line); };
  kv::metrics::RequestCounts requestCounts(router.patterns());
  if (!metricsListen.empty())
    options.onAnswer = [&requestCounts](const kv::http::Request& req, unsigned status) {
      requestCounts.count(req.route, status);
    };
  kv::http::Server server(ioc, router.handler(), options);
  std::vector<asio::io_context*> workers;
  for (auto& c : contexts) workers.push_back(c.get());
  server.spread(workers);

  kv::logLine("Korvelin signal listening on " + listen);
  boost::system::error_code served;
  std::unique_ptr<kv::metrics::Exporter> exporter;  // outlives the contexts, like the server
  bool stopping = false;  // touched only on the acceptor's context, run by this thread alone
  {
    asio::ip::tcp::acceptor acceptor(asio::make_strand(ioc));
    std::string error;
    if (!kv::http::listenTCP(acceptor, listen, error)) {
      kv::logLine(error);
      return 1;
    }
    if (!metricsListen.empty()) {
      exporter = std::make_unique<kv::metrics::Exporter>(ioc, relay, server, requestCounts);
      if (!exporter->start(metricsListen, error)) {
        kv::logLine(error);
        return 1;
      }
    }
    auto stopAll = [&] {
      for (auto& c : contexts) c->stop();
    };
    asio::co_spawn(acceptor.get_executor(), server.serve(acceptor),
                   [&](std::exception_ptr, boost::system::error_code ec) {
                     served = ec;
                     if (!stopping) stopAll();
                   });
    // SIGTERM or SIGINT: stop accepting, answer waiting long polls as at the end of their wait, let what is
    // in flight finish within the bound, and end with status 0. A second signal cuts everything off at once.
    asio::signal_set stopSignals(acceptor.get_executor(), SIGINT, SIGTERM);
    std::function<void(const boost::system::error_code&, int)> onSignal =
        [&](const boost::system::error_code& ec, int) {
          if (ec) return;
          if (stopping) {
            server.close();
            stopAll();
            return;
          }
          stopping = true;
          stopSignals.async_wait(onSignal);
          relay->drain();
          asio::co_spawn(acceptor.get_executor(), server.shutdown(kStopBound), [&](std::exception_ptr) { stopAll(); });
        };
    stopSignals.async_wait(onSignal);
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i)
      pool.emplace_back([&c = *contexts[i]] {
        auto work = asio::make_work_guard(c);
        c.run();
      });
    ioc.run();
    for (auto& t : pool) t.join();
    server.close();
  }  // the listener and the signal set go with their scope
  // Nothing runs any more. The relay lets go of its timers and rooms, then the contexts go, and with them
  // every coroutine and handler still queued there: those refer to the server, the router and the relay,
  // which all still exist until the end of main.
  if (exporter) exporter->close();
  relay->close();
  contexts.clear();
  if (stopping) return 0;
  kv::logLine("accept tcp " + listen + ": " + served.message());
  return 1;
}
