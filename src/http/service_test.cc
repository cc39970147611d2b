// The serving frame over real loopback sockets: listeners, threads, the drain and the close order.
#include "http/service.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "http/testing.h"

namespace kv::http {
namespace {

const std::string kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

Handler answering(unsigned status) {
  return [status](Request&, Response& res) -> asio::awaitable<void> {
    res.result(status);
    co_return;
  };
}

TEST(Service, ABadAddressIsRefusedWithTheListenersErrorText) {
  Service service;
  std::string error;
  EXPECT_EQ(service.listen("127.0.0.1", error), nullptr);
  EXPECT_EQ(error, "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

// Two listeners on three contexts, one spread over them: each answers with its own handler, and closing
// lets the program go before the contexts do, once, with nothing running; the sockets are gone afterwards.
TEST(Service, ServesEachListenerThenClosesInOrder) {
  Service service(3);
  std::string error;
  Listener* spread = service.listen("127.0.0.1:0", error);
  Listener* single = service.listen("127.0.0.1:0", error);
  ASSERT_TRUE(spread && single) << error;
  ASSERT_NE(spread->port(), 0);
  ASSERT_NE(spread->port(), single->port());
  spread->serve(answering(204), {}, true);
  single->serve(answering(404), {});
  service.start();
  for (int i = 0; i < 6; ++i)  // more than one connection per context
    EXPECT_EQ(testing::exchange(spread->port(), kRequest).substr(0, 13), "HTTP/1.1 204 ");
  EXPECT_EQ(testing::exchange(single->port(), kRequest).substr(0, 13), "HTTP/1.1 404 ");

  const unsigned short port = spread->port();
  int calls = 0;
  bool stoppedThen = false;
  service.close([&] {
    ++calls;
    stoppedThen = service.context().stopped();
  });
  service.close([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(stoppedThen);
  asio::io_context client;
  asio::ip::tcp::socket s(client);
  boost::system::error_code ec;
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

// The drain lets a request in flight be answered, closes its kept-alive connection after it (the exchange
// ends only when the server closes), then tells the program, which stops the service; run() returns once
// every thread has ended.
TEST(Service, DrainFinishesTheRequestInFlightThenRunEnds) {
  Service service(2);
  std::string error;
  Listener* listener = service.listen("127.0.0.1:0", error);
  ASSERT_TRUE(listener) << error;
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  listener->serve(
      [&](Request&, Response& res) -> asio::awaitable<void> {
        entered.set_value();
        released.wait();  // holds its thread: the drain must wait for this answer
        res.result(204);
        co_return;
      },
      {}, true);
  std::atomic<bool> drained{false};
  std::thread runner([&] { service.run(); });
  auto answer = std::async(std::launch::async, [&] {
    return testing::exchange(listener->port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  });
  entered.get_future().wait();
  asio::post(listener->executor(), [&] {
    listener->drain(std::chrono::seconds(30), [&] {
      drained = true;
      service.stop();
    });
  });
  release.set_value();
  const std::string got = answer.get();
  EXPECT_EQ(got.substr(0, 13), "HTTP/1.1 204 ");
  runner.join();
  EXPECT_TRUE(drained);
  service.close();
}

}  // namespace
}  // namespace kv::http
