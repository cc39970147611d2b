// The server over a real loopback socket.
#include "http/server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "http/listen.h"
#include "http/testing.h"

namespace kv::http {
namespace {

using asio::ip::tcp;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(ServerOptions{}); }
  void start(ServerOptions options) {
    options.logError = [this](const std::string& line) {
      std::lock_guard lock(mu);
      log.push_back(line);
    };
    server = std::make_unique<Server>(ioc, [](Request& req, Response& res) -> asio::awaitable<void> {
      if (req.path == "/boom") throw std::runtime_error("broken handler");
      if (req.path == "/slow") {
        // Longer than every time-out of the short-deadline tests: a handler at work is never cut off.
        asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(900));
        co_await wait.async_wait(asio::use_awaitable);
      }
      if (req.path == "/takeover") {
        // Another protocol answers in its own bytes; the server's answer must not be written.
        req.takeOver([](tcp::socket& socket, const Request& r) -> asio::awaitable<void> {
          std::string said = "taken over " + r.target + "\n";
          co_await asio::async_write(socket, asio::buffer(said), asio::use_awaitable);
        });
        res.result(500);
        co_return;
      }
      res.result(204);
      co_return;
    }, options);
    std::string error;
    ASSERT_TRUE(listenTCP(acceptor, "127.0.0.1:0", error)) << error;
    port = acceptor.local_endpoint().port();
    asio::co_spawn(ioc, server->serve(acceptor), asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }
  void TearDown() override {
    asio::post(ioc, [this] { server->close(); });
    thread.join();
  }

  std::string exchange(const std::string& request) { return testing::exchange(port, request); }

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<Server> server;
  std::thread thread;
  unsigned short port = 0;
  std::mutex mu;
  std::vector<std::string> log;
};

// A handler that throws answers 500 (never a silent close), is logged once, and ends the connection even when
// the client asked to keep it.
TEST_F(ServerTest, ThrowingHandlerAnswers500AndIsLoggedOnce) {
  auto answer = exchange("GET /boom HTTP/1.1\r\nHost: a\r\n\r\nGET /fine HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nInternal Server Error\n")) << answer;
  std::lock_guard lock(mu);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "http: handler failed on GET /boom: broken handler");
}

TEST_F(ServerTest, HostHeaderMustBeSingle) {
  EXPECT_TRUE(exchange("GET /fine HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").starts_with("HTTP/1.1 204 "));
  auto twice = exchange("GET /fine HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n");
  EXPECT_TRUE(twice.starts_with("HTTP/1.1 400 Bad Request\r\n")) << twice;
  EXPECT_TRUE(twice.ends_with("\r\n\r\n400 Bad Request: too many Host headers")) << twice;
}

// Short time-outs: a stalled client is cut off at each stage without an answer, an idle kept-alive connection
// is closed after its one answer, and a handler that takes longer than all of them still gets its answer out.
class ServerDeadlineTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.readHeaderTimeout = std::chrono::milliseconds(150);
    options.readTimeout = std::chrono::milliseconds(200);
    options.writeTimeout = std::chrono::milliseconds(250);
    options.idleTimeout = std::chrono::milliseconds(300);
    start(options);
  }
};

TEST_F(ServerDeadlineTest, StalledClientsAreClosedAndWorkingHandlersAreNot) {
  const std::string fine = "GET /fine HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
    int answers;  // complete 204 answers expected before the close
  } cases[] = {
      {"header never finished", "GET /fine HTTP/1.1\r\nHost: a\r\n", 0},
      {"nothing sent", "", 0},
      {"idle after one request", fine, 1},
      {"idle after two pipelined requests", fine + fine, 2},
      {"unread body never finished", "POST /fine HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc", 0},
      {"slow handler, then idle", "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n", 1},
      {"slow handler, then a stalled header", "GET /slow HTTP/1.1\r\nHost: a\r\n\r\nGET /fine HTTP/1.1\r\n", 1},
  };
  for (const auto& c : cases) {
    auto answer = exchange(c.request);
    int answers = 0;
    for (auto at = answer.find("HTTP/1.1 204 No Content\r\n"); at != std::string::npos;
         at = answer.find("HTTP/1.1 204 No Content\r\n", at + 1))
      ++answers;
    EXPECT_EQ(answers, c.answers) << c.what << ": " << answer;
    EXPECT_EQ(answer.find("HTTP/1.1 400"), std::string::npos) << c.what << ": " << answer;
  }
  std::lock_guard lock(mu);
  EXPECT_TRUE(log.empty());
}

// The server writes the head itself: it must be the bytes Beast's serializer would have written.
TEST(ResponseHead, MatchesBeastSerializer) {
  std::vector<Response> cases;
  cases.emplace_back(beast::http::status::no_content, 11);
  {
    Response r{beast::http::status::ok, 11};
    r.set(beast::http::field::content_type, "application/json");
    r.set("X-Invite-Lifetime", "300");
    r.body() = "[\"abc\"]\n";
    r.content_length(r.body().size());
    r.keep_alive(true);
    cases.push_back(r);
  }
  {
    Response r{beast::http::status::not_found, 11};
    writeError(r, 404, "room unavailable");
    r.content_length(r.body().size());
    r.keep_alive(false);
    cases.push_back(r);
  }
  {
    Response r{static_cast<beast::http::status>(431), 10};  // custom reason, HTTP/1.0
    r.reason("Request Header Fields Too Large");
    r.set(beast::http::field::connection, "close");
    cases.push_back(r);
  }
  cases.emplace_back(static_cast<beast::http::status>(599), 11);  // no standard reason
  for (const auto& res : cases) {
    std::ostringstream beastBytes;
    beastBytes << res;
    EXPECT_EQ(responseHead(res) + res.body(), beastBytes.str());
  }
}

// A handler that hands the connection to another protocol (a WebSocket upgrade) gets the socket after it
// returns: what goes out is that protocol's bytes alone, and the connection ends with it.
TEST_F(ServerTest, TakeoverWritesNoAnswerOfItsOwn) {
  EXPECT_EQ(exchange("GET /takeover?x HTTP/1.1\r\nHost: a\r\n\r\n"), "taken over /takeover?x\n");
  // Bytes sent before the other protocol's handshake is answered are not its to read: the connection ends.
  EXPECT_EQ(exchange("GET /takeover HTTP/1.1\r\nHost: a\r\n\r\nearly"), "");
}

}  // namespace
}  // namespace kv::http
