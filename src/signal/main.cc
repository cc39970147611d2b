// korvelin-signal: the stand-alone signalling relay and viewer page, plain HTTP behind a TLS proxy.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "base/log.h"
#include "http/listen.h"
#include "http/router.h"
#include "http/server.h"
#include "relay/relay.h"
#include "signal/flags.h"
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

void printStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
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
  auto relay = kv::relay::Relay::New(splitComma(origins), createKey, kv::relay::systemClock(ioc.get_executor()),
                                     {.attended = attended});
  relay->Register(router);
  router.handle("GET /healthz", [](kv::http::Request&, kv::http::Response& res) -> asio::awaitable<void> {
    res.result(204);
    co_return;
  });
  router.handle("/", kv::Site());

  kv::http::ServerOptions options;  // 5 s header, 10 s request, 20 s write, 45 s idle, 16384-byte header
  kv::http::Server server(ioc, router.handler(), options);
  std::vector<asio::io_context*> workers;
  for (auto& c : contexts) workers.push_back(c.get());
  server.spread(workers);

  kv::logLine("Korvelin signal listening on " + listen);
  asio::ip::tcp::acceptor acceptor(asio::make_strand(ioc));
  std::string error;
  if (!kv::http::listenTCP(acceptor, listen, error)) {
    kv::logLine(error);
    return 1;
  }
  boost::system::error_code served;
  asio::co_spawn(acceptor.get_executor(), server.serve(acceptor),
                 [&](std::exception_ptr, boost::system::error_code ec) {
                   served = ec;
                   for (auto& c : contexts) c->stop();
                 });
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i)
    pool.emplace_back([&c = *contexts[i]] {
      auto work = asio::make_work_guard(c);
      c.run();
    });
  ioc.run();
  for (auto& t : pool) t.join();
  kv::logLine("accept tcp " + listen + ": " + served.message());
  return 1;
}
