// The HTTP request path of the signal program: raw bytes sent over a loopback connection to the real
// server, which parses them and routes them through the program's routes (relay, health check, pages).
// Each input gets a fresh relay on a manual clock. The answers must be well-formed HTTP and never a 500,
// which would mean a handler threw.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "fuzz_check.h"
#include "http/router.h"
#include "http/server.h"
#include "relay/relay.h"
#include "site/site.h"

namespace {

namespace asio = boost::asio;
namespace http = kv::http;
using asio::ip::tcp;

struct Harness {
  asio::io_context ioc{1};
  std::shared_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
  tcp::acceptor acceptor{ioc};
  tcp::endpoint endpoint;

  Harness() {
    http::ServerOptions options;
    options.logError = [](const std::string& line) {
      std::fprintf(stderr, "%s\n", line.c_str());
      FUZZ_CHECK(!"a handler threw");
    };
    // Each request runs on the router of the input that sent it, which it keeps alive until it is done.
    server = std::make_unique<http::Server>(
        ioc,
        [this](http::Request& req, http::Response& res) -> asio::awaitable<void> {
          auto current = router;
          co_await current->serve(req, res);
        },
        options);
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor.listen();
    endpoint = acceptor.local_endpoint();
    asio::co_spawn(ioc, server->serve(acceptor), asio::detached);
  }

  void freshRoutes() {
    auto r = std::make_shared<http::Router>();
    auto relay = kv::relay::Relay::New({"https://remote.example.com"}, "", std::make_shared<kv::relay::ManualClock>());
    relay->Register(*r);
    r->handle("GET /healthz", [](http::Request&, http::Response& res) -> asio::awaitable<void> {
      res.result(204);
      co_return;
    });
    r->handle("/", kv::Site());
    router = std::move(r);
  }
};

// Sends the bytes, ends the sending side, and reads everything the server answers until it closes.
asio::awaitable<void> exchange(tcp::endpoint to, std::string_view bytes, std::string& answer, bool& done) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(to, asio::use_awaitable);
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(tcp::socket::shutdown_send, ec);
  char buf[16384];
  for (;;) {
    std::size_t n = co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    answer.append(buf, n);
    if (ec) break;
  }
  socket.close(ec);
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  h.freshRoutes();
  std::string answer;
  bool done = false;
  asio::co_spawn(h.ioc, exchange(h.endpoint, {reinterpret_cast<const char*>(data), size}, answer, done),
                 [](std::exception_ptr e) { FUZZ_CHECK(!e); });
  while (!done) h.ioc.run_one();
  while (h.ioc.poll()) {
  }
  // The answers, one after another: each a status line and header that parse, never a 500.
  std::string_view rest = answer;
  while (!rest.empty()) {
    FUZZ_CHECK(rest.starts_with("HTTP/1.1 ") && rest.size() >= 12);
    FUZZ_CHECK(rest.substr(9, 3) != "500");
    auto end = rest.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string_view::npos);
    boost::beast::http::response_parser<boost::beast::http::empty_body> parser;
    // A redirect's Location is the request's path cleaned and escaped: up to three times the 16384 bytes of a
    // request header, past the parser's default limit of 8 KiB yet well-formed.
    parser.header_limit(4 * 16384);
    boost::system::error_code ec;
    parser.put(asio::buffer(rest.data(), end + 4), ec);
    FUZZ_CHECK(!ec && parser.is_header_done());
    rest.remove_prefix(end + 4);
    // The body that follows by its declared length; a HEAD answer declares one and sends none.
    std::size_t length = parser.content_length() ? static_cast<std::size_t>(*parser.content_length()) : 0;
    auto nextAnswer = [](std::string_view s) { return s.empty() || s.starts_with("HTTP/1.1 "); };
    if (length <= rest.size() && nextAnswer(rest.substr(length))) rest.remove_prefix(length);
    else FUZZ_CHECK(nextAnswer(rest));
  }
  return 0;
}
