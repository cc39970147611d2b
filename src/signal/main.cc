// korvelin-signal: the stand-alone signalling relay and viewer page, plain HTTP behind a TLS proxy.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
#include "base/usable_cpus.h"
#include "http/listen.h"
#include "http/router.h"
#include "http/server.h"
#include "http/service.h"
#include "relay/relay.h"
#ifdef KV_REDIS
#include "relay/redis_store.h"
#endif
#include "signal/config.h"
#include "signal/metrics.h"
#include "site/downloads.h"
#include "site/site.h"

namespace asio = boost::asio;

namespace {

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

// Descriptors the program may still open besides client connections once it serves: the Redis and metrics
// connections, a connection being accepted, files the site reads.
constexpr std::uint64_t kDescriptorReserve = 32;

// The soft descriptor limit; 0 where none applies (Windows, or unlimited).
std::uint64_t descriptorLimit() {
#ifdef _WIN32
  return 0;
#else
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
#endif
}

// One context per CPU the process may use (its affinity mask and control group quota, not the machine's
// core count: a relay in a two-CPU container on a 64-core host runs two). Each context holds an epoll, an
// eventfd and a timerfd, so under a low descriptor limit the pool keeps to a quarter of it and the rest
// stays for connections.
unsigned workerThreads(const kv::signal::Config& config) {
  if (config.threads) return *config.threads;
  unsigned threads = std::max(2u, kv::usableCpus());
  if (std::uint64_t limit = descriptorLimit())
    threads = static_cast<unsigned>(std::min<std::uint64_t>(threads, std::max<std::uint64_t>(2, limit / 12)));
  return threads;
}

// Without -max-connections: the descriptor limit less what the program holds once every context and
// listener exists and a reserve for what it opens later, so that at the limit an idle connection is closed
// for a new client instead of accept running out of descriptors. None where no such limit applies (Windows).
std::uint64_t defaultConnectionLimit() {
#ifdef _WIN32
  return 0;
#else
  const std::uint64_t limit = descriptorLimit();
  if (limit == 0) return 0;
  std::error_code ec;
  std::uint64_t open = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++open;
  if (ec || open == 0) open = 64;  // no /proc: a generous guess
  const std::uint64_t reserve = open + kDescriptorReserve, fewest = 8;
  return limit > reserve + fewest ? limit - reserve : fewest;
#endif
}

void routeAll(kv::http::Router& router, kv::relay::Relay& relay, kv::relay::IceServers* iceServers,
              const std::string& downloads) {
  relay.Register(router);
  if (iceServers) iceServers->Register(router);
  router.handle("GET /healthz", [](kv::http::Request&, kv::http::Response& res) -> asio::awaitable<void> {
    res.result(204);
    co_return;
  });
  if (!downloads.empty()) router.handle("GET /windows/", kv::Downloads(downloads));
  router.handle("/", kv::Site());
}

kv::http::ServerOptions serverOptions(const kv::signal::Config& config, kv::metrics::RequestCounts& counts) {
  kv::http::ServerOptions options;  // 5 s header, 10 s request, 20 s write, 45 s idle, 16384-byte header
  // Without -max-connections the cap is set once everything the program holds exists (see serve).
  options.maxConnections = config.maxConnections.value_or(0);
  if (config.clientConnections) {
    options.maxClientRequests = config.clientConnections;
    options.clientOf = [policy = config.relay.clients](const kv::http::Request& req) {
      auto key = kv::relay::clientKey(kv::relay::clientAddress(req, policy));
      return key.empty() ? std::string("?") : key;
    };
  }
  options.logError = [](const std::string& line) { kv::logLine(line); };
  if (!config.metricsListen.empty())
    options.onAnswer = [&counts](const kv::http::Request& req, unsigned status) { counts.count(req.route, status); };
  return options;
}

// Serves until the listener fails (status 1) or a stop signal has been handled (status 0).
int serve(kv::signal::Config config) {
  // One context per thread: each connection stays on one thread, so requests need no cross-thread hand-off.
  kv::http::Service service(workerThreads(config));
  asio::io_context& ioc = service.context();
#ifdef KV_REDIS
  if (config.redis)
    config.relay.store = kv::relay::openRedisStore(ioc.get_executor(), *config.redis, config.redisPassword,
                                                   [](std::string_view line) { kv::logLine(line); });
#endif
  auto relay = kv::relay::Relay::New(config.origins, config.createKey, kv::relay::systemClock(ioc.get_executor()),
                                     config.relay);
  std::shared_ptr<kv::relay::IceServers> iceServers;
  if (!config.turn.urls.empty()) iceServers = std::make_shared<kv::relay::IceServers>(relay, config.turn);
  kv::http::Router router;
  routeAll(router, *relay, iceServers.get(), config.downloads);
  kv::metrics::RequestCounts requestCounts(router.patterns());

  kv::logLine("Korvelin signal listening on " + config.listen);
  std::string error;
  kv::http::Listener* listener = service.listen(config.listen, error);
  if (!listener) {
    kv::logLine(error);
    return 1;
  }
  boost::system::error_code served;
  bool stopping = false;  // touched only on the first context, run by this thread alone
  kv::http::Server& server =
      listener->serve(router.handler(), serverOptions(config, requestCounts), true, [&](boost::system::error_code ec) {
        served = ec;
        if (!stopping) service.stop();
      });
  std::unique_ptr<kv::metrics::Exporter> exporter;  // kept until the service is closed, like the router
  if (!config.metricsListen.empty()) {
    exporter = std::make_unique<kv::metrics::Exporter>(relay, server, requestCounts, iceServers);
    if (!exporter->start(service, config.metricsListen, error)) {
      kv::logLine(error);
      return 1;
    }
  }
  {
    // SIGTERM or SIGINT: stop accepting, answer waiting long polls as at the end of their wait, let what is
    // in flight finish within the bound, and end with status 0. A second signal cuts everything off at once.
    // On the listener's strand, where the server's drain runs: from there it starts at once, right after the
    // relay's, rather than after a hand-off.
    asio::signal_set stopSignals(listener->executor(), SIGINT, SIGTERM);
    std::function<void(const boost::system::error_code&, int)> onSignal =
        [&](const boost::system::error_code& ec, int) {
          if (ec) return;
          if (stopping) {
            server.close();
            service.stop();
            return;
          }
          stopping = true;
          stopSignals.async_wait(onSignal);
          relay->drain();
          listener->drain(kStopBound, [&] { service.stop(); });
        };
    stopSignals.async_wait(onSignal);
    if (!config.maxConnections) server.limitConnections(defaultConnectionLimit());
    service.run();
  }  // the signal set goes with its scope
  // Nothing runs any more. The relay lets go of its timers and rooms, then the contexts go, and with them
  // every coroutine and handler still queued there: those refer to the servers, the router and the relay,
  // which all still exist until the end of this function.
  service.close([&] { relay->close(); });
  if (stopping) return 0;
  kv::logLine("accept tcp " + config.listen + ": " + served.message());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // The same bytes on every platform: lines end in a line feed, not in the C runtime's CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto startup = kv::signal::parseConfig(argc > 0 ? argv[0] : "korvelin-signal", args,
                                         [](const char* name) { return std::getenv(name); });
  if (!startup.config) {
    if (!startup.stderrText.empty()) printStderr(startup.stderrText);
    if (!startup.logLine.empty()) kv::logLine(startup.logLine);
    return startup.exitStatus;
  }
  raiseDescriptorLimit();
  return serve(std::move(*startup.config));
}
