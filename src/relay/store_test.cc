// The room-store contract: the same cases against the in-memory store and against the Redis store on a real
// redis-server (started here on a free loopback port), plus what only a stalled Redis shows.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>

#include "http/testing.h"
#include "relay/memory_store.h"
#include "relay/relay.h"
#ifdef KV_REDIS
#include "relay/redis_server_fixture.h"
#include "relay/redis_store.h"
#endif

namespace kv::relay {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using R = StoreResult;

std::string token(std::size_t n, unsigned char fill) { return base64Encode(std::string(n, static_cast<char>(fill))); }
crypto::Digest digest(unsigned char fill) { return crypto::sha256(std::string(43, static_cast<char>(fill))); }

const crypto::Digest kKey = digest(1), kClose = digest(2), kOther = digest(3), kOwner = digest(4);
const auto kLong = std::chrono::milliseconds(7200000);

std::string roomId(int n) { return token(16, static_cast<unsigned char>(n)); }
std::string message(int n) { return token(28 + n, static_cast<unsigned char>(n)); }

class StoreContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "memory") {
      store = openMemoryStore(systemClock(ioc.get_executor()));
      return;
    }
#ifdef KV_REDIS
    redis = RedisServerFixture::shared();
    if (!redis) GTEST_SKIP() << "redis-server is not installed: the Redis half of the contract does not run";
    ASSERT_TRUE(redis->command("FLUSHALL").starts_with("+OK"));
    store = openRedisStore(ioc.get_executor(), RedisAddress{.host = "127.0.0.1", .port = redis->port(), .user = {}, .db = 0}, "", [this](std::string_view line) {
      log += std::string(line) + "\n";
    }, limits);
#else
    GTEST_SKIP() << "this build has no Redis store";
#endif
  }
  void TearDown() override {
    if (store) store->close();
    // Let what the store handed to the context finish before the context goes.
    ioc.restart();
    ioc.run_for(20ms);
  }

  // Runs one store step to completion on the context; nullopt if it has not finished within bound.
  template <class T>
  std::optional<T> within(asio::awaitable<T> step, std::chrono::milliseconds bound) {
    auto f = asio::co_spawn(ioc, std::move(step), asio::use_future);
    const auto until = std::chrono::steady_clock::now() + bound;
    ioc.restart();
    while (f.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < until)
      ioc.run_for(5ms);
    if (f.wait_for(0s) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
  template <class T>
  T run(asio::awaitable<T> step) {
    auto r = within(std::move(step), 10000ms);
    if (!r) ADD_FAILURE() << "a store step did not finish within 10 s";
    return r.value_or(T{});
  }
  void pass(std::chrono::milliseconds d) {
    ioc.restart();
    ioc.run_for(d);
  }

  R create(int id, std::size_t maxRooms = 128, ClientQuota quota = {}, std::chrono::milliseconds life = kLong,
           const crypto::Digest& key = kKey) {
    return run(store->createRoom(roomId(id), life, key, kClose, maxRooms, quota));
  }
  R post(int id, int role, int n, const crypto::Digest& key = kKey) {
    return run(store->post(roomId(id), role, key, message(n), 4));
  }
  StoreRead read(int id, int queue, std::size_t after, const crypto::Digest& key = kKey) {
    return run(store->read(roomId(id), queue, key, after, std::chrono::steady_clock::now() + 5s));
  }
  R remove(int id, const crypto::Digest& key = kKey, const crypto::Digest& close = kClose) {
    return run(store->removeRoom(roomId(id), key, close));
  }
  R publish(int id, std::string envelope, std::string tag, const crypto::Digest& owner = kOwner,
            std::size_t maxTickets = 128, ClientQuota quota = {}, std::chrono::milliseconds life = 240000ms,
            const crypto::Digest& key = kKey) {
    return run(store->putTicket(roomId(id), key, owner, std::move(envelope), tag, life, maxTickets, quota));
  }
  StoreTicket ticket(int id, const crypto::Digest& key = kKey) { return run(store->getTicket(roomId(id), key)); }
  R withdraw(int id, std::string tag, const crypto::Digest& owner = kOwner) {
    return run(store->removeTicket(roomId(id), kKey, owner, tag));
  }

  asio::io_context ioc;
  std::shared_ptr<RoomStore> store;
  std::string log;
#ifdef KV_REDIS
  RedisLimits limits{.commandTimeout = 400ms, .maxInFlight = 8};
  std::shared_ptr<RedisServerFixture> redis;
#endif
};

struct Step {
  const char* what;
  std::function<R()> call;
  R want;
};

void runSteps(const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.call(), s.want);
  }
}

TEST_P(StoreContract, RoomsAndQueues) {
  runSteps({
      {"create", [&] { return create(1, 3); }, R::done},
      {"the id is held, whatever the key", [&] { return create(1, 3, {}, kLong, kOther); }, R::exists},
      {"remove with a wrong close key", [&] { return remove(1, kKey, kOther); }, R::absent},
      {"remove with a wrong key", [&] { return remove(1, kOther, kClose); }, R::absent},
      {"post with a wrong key", [&] { return post(1, 0, 0, kOther); }, R::absent},
      {"post to an unknown room", [&] { return post(9, 0, 0); }, R::absent},
      {"post 1", [&] { return post(1, 0, 1); }, R::done},
      {"post 2", [&] { return post(1, 0, 2); }, R::done},
      {"post 3", [&] { return post(1, 0, 3); }, R::done},
      {"post 4", [&] { return post(1, 0, 4); }, R::done},
      {"a fifth post", [&] { return post(1, 0, 5); }, R::full},
      {"the other role has its own queue", [&] { return post(1, 1, 6); }, R::done},
      {"second room", [&] { return create(2, 3); }, R::done},
      {"third room", [&] { return create(3, 3); }, R::done},
      {"the limit", [&] { return create(4, 3); }, R::busy},
  });
  auto got = read(1, 0, 1);
  EXPECT_EQ(got.result, R::done);
  EXPECT_EQ(got.messages, (std::vector<std::string>{message(2), message(3), message(4)}));
  EXPECT_EQ(read(1, 1, 0).messages, std::vector<std::string>{message(6)});
  got = read(1, 0, 4);
  EXPECT_EQ(got.result, R::done);
  EXPECT_TRUE(got.messages.empty());
  EXPECT_EQ(read(1, 0, 0, kOther).result, R::absent);
  EXPECT_EQ(read(9, 0, 0).result, R::absent);
  runSteps({
      {"remove", [&] { return remove(1); }, R::done},
      {"removed once", [&] { return remove(1); }, R::absent},
      {"no posts after removal", [&] { return post(1, 1, 1); }, R::absent},
      {"a place is free again", [&] { return create(4, 3); }, R::done},
      {"the id is free again", [&] { return create(1, 4); }, R::done},
  });
  EXPECT_TRUE(read(1, 0, 0).messages.empty());  // a new room starts with empty queues
}

TEST_P(StoreContract, Tickets) {
  const std::string first = token(70, 1), second = token(70, 2);
  const std::string tag1 = token(16, 1), tag2 = token(16, 2);
  runSteps({
      {"publish", [&] { return publish(1, first, tag1, kOwner, 2); }, R::done},
      {"another owner", [&] { return publish(1, first, tag1, kOther, 2); }, R::exists},
      {"another key", [&] { return publish(1, first, tag1, kOwner, 2, {}, 240000ms, kOther); }, R::exists},
      {"the owner refreshes", [&] { return publish(1, second, tag2, kOwner, 2); }, R::done},
      {"second ticket", [&] { return publish(2, first, tag1, kOwner, 2); }, R::done},
      {"the limit", [&] { return publish(3, first, tag1, kOwner, 2); }, R::busy},
      {"a refresh at the limit", [&] { return publish(2, second, tag2, kOwner, 2); }, R::done},
  });
  auto got = ticket(1);
  EXPECT_EQ(got.result, R::done);
  EXPECT_EQ(got.envelope, second);
  EXPECT_EQ(ticket(1, kOther).result, R::absent);
  EXPECT_EQ(ticket(3).result, R::absent);
  runSteps({
      {"withdraw with the first tag", [&] { return withdraw(1, tag1); }, R::absent},
      {"withdraw as another owner", [&] { return withdraw(1, tag2, kOther); }, R::absent},
      {"withdraw", [&] { return withdraw(1, tag2); }, R::done},
      {"withdrawn once", [&] { return withdraw(1, tag2); }, R::absent},
      {"a place is free again", [&] { return publish(3, first, tag1, kOwner, 2); }, R::done},
  });
  EXPECT_EQ(ticket(1).result, R::absent);
}

TEST_P(StoreContract, LifetimesEnd) {
  const std::string tag = token(16, 1);
  ASSERT_EQ(create(1, 128, {}, 300ms), R::done);
  ASSERT_EQ(post(1, 0, 1), R::done);
  ASSERT_EQ(publish(1, token(70, 1), tag, kOwner, 128, {}, 300ms), R::done);
  pass(450ms);
  EXPECT_EQ(read(1, 0, 0).result, R::absent);
  EXPECT_EQ(post(1, 0, 2), R::absent);
  EXPECT_EQ(ticket(1).result, R::absent);
  EXPECT_EQ(publish(1, token(70, 1), tag, kOther), R::done);  // anyone may take the id now
  ASSERT_EQ(create(1), R::done);
  EXPECT_TRUE(read(1, 0, 0).messages.empty());
}

// A read that finds nothing registers a watch that wakes on the next post and on removal; at expiry it
// either wakes or the read told the poll how long to wait.
TEST_P(StoreContract, WatchesWake) {
  ASSERT_EQ(create(1, 128, {}, 400ms), R::done);
  auto watched = [&](int id, int queue, std::size_t after) {
    std::unique_ptr<StoreWatch> watch;
    auto got = run(store->read(roomId(id), queue, kKey, after, std::chrono::steady_clock::now() + 5s, &watch));
    return std::make_pair(std::move(got), std::move(watch));
  };
  auto woken = [&](StoreWatch& w, std::chrono::milliseconds bound) {
    return within([&]() -> asio::awaitable<bool> {
             asio::steady_timer t(co_await asio::this_coro::executor, bound);
             auto r = co_await (w.wait() || t.async_wait(asio::use_awaitable));
             co_return r.index() == 0;
           }(),
                  bound + 2000ms)
        .value_or(false);
  };
  auto [idle, w0] = watched(1, 1, 0);
  ASSERT_EQ(idle.result, R::done);
  ASSERT_TRUE(w0);
  EXPECT_FALSE(woken(*w0, 50ms));
  auto [before, w] = watched(1, 1, 0);
  ASSERT_TRUE(w);
  ASSERT_EQ(post(1, 0, 1), R::done);  // the other queue: a change all the same
  EXPECT_TRUE(woken(*w, 2000ms));
  auto [found, none] = watched(1, 0, 0);
  EXPECT_EQ(found.messages, std::vector<std::string>{message(1)});
  EXPECT_FALSE(none);  // nothing to wait for

  auto [empty, w2] = watched(1, 1, 0);
  ASSERT_EQ(empty.result, R::done);
  ASSERT_TRUE(w2);
  if (empty.left) {
    EXPECT_LE(*empty.left, 400ms);
    EXPECT_GT(*empty.left, 0ms);
  } else {
    EXPECT_TRUE(woken(*w2, 2000ms));  // the expiry itself wakes
  }
  pass(450ms);
  EXPECT_EQ(read(1, 0, 0).result, R::absent);

  ASSERT_EQ(create(2), R::done);
  auto [fresh, w3] = watched(2, 0, 0);
  ASSERT_TRUE(w3);
  ASSERT_EQ(remove(2), R::done);
  EXPECT_TRUE(woken(*w3, 2000ms));
}

QuotaCount count(std::string key, std::size_t live, std::size_t perMinute = 0) {
  return QuotaCount{std::move(key), live, perMinute};
}

// The per-client limits: live rooms and tickets per key, the creation allowance, and the second count of an
// address block, each with its own share.
TEST_P(StoreContract, ClientQuotas) {
  const ClientQuota a{count("2001:db8:0:1::/64", 2), count("2001:db8::/48", 3)};
  const ClientQuota b{count("2001:db8:0:2::/64", 2), count("2001:db8::/48", 3)};
  const ClientQuota c{count("2001:db8:1:1::/64", 2), count("2001:db8:1::/48", 3)};
  const ClientQuota four{count("192.0.2.1", 0, 2), {}};
  const std::string tag = token(16, 1);
  runSteps({
      {"a: first", [&] { return create(1, 128, a); }, R::done},
      {"a: second", [&] { return create(2, 128, a); }, R::done},
      {"a: its own share is used", [&] { return create(3, 128, a); }, R::clientLive},
      {"b: same /48, first", [&] { return create(4, 128, b); }, R::done},
      {"b: the /48's share is used", [&] { return create(5, 128, b); }, R::clientLive},
      {"c: another /48", [&] { return create(6, 128, c); }, R::done},
      {"a gives one back", [&] { return remove(1); }, R::done},
      {"b: the /48 has room again", [&] { return create(5, 128, b); }, R::done},
      {"tickets count apart from rooms", [&] { return publish(1, token(70, 1), tag, kOwner, 128, a); }, R::done},
      {"rate: first", [&] { return create(11, 128, four); }, R::done},
      {"rate: a ticket shares the allowance", [&] { return publish(11, token(70, 1), tag, kOwner, 128, four); },
       R::done},
      {"rate: used up", [&] { return create(12, 128, four); }, R::clientRate},
      {"rate: a refresh is not a creation", [&] { return publish(11, token(70, 2), tag, kOwner, 128, four); },
       R::done},
      {"rate: removing gives nothing back", [&] { return remove(11); }, R::done},
      {"rate: still used up", [&] { return create(12, 128, four); }, R::clientRate},
  });
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreContract, ::testing::Values("memory", "redis"),
                         [](const auto& info) { return info.param; });

#ifdef KV_REDIS
// Redis stops answering while its connection stays up (CLIENT PAUSE): every step fails within the command
// time-out instead of waiting for ever, what piles up is capped, and the store recovers once Redis answers.
class StalledRedis : public StoreContract {};

TEST_P(StalledRedis, StepsFailInTimeAndRecover) {
  ASSERT_EQ(create(1), R::done);
  ASSERT_TRUE(redis->command("CLIENT PAUSE 2500 ALL").starts_with("+OK"));
  const auto start = std::chrono::steady_clock::now();
  auto created = within(store->createRoom(roomId(2), kLong, kKey, kClose, 128, {}), 2000ms);
  ASSERT_TRUE(created) << "a step waited on a paused Redis";
  EXPECT_EQ(*created, R::unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_NE(log.find("redis: no answer within 400 ms; reconnecting"), std::string::npos) << log;

  // A read with an earlier deadline of its own fails by then.
  const auto readStart = std::chrono::steady_clock::now();
  auto got = within(store->read(roomId(1), 0, kKey, 0, readStart + 100ms), 2000ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->result, R::unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - readStart, 350ms);

  // Beyond the cap of commands in flight, steps fail at once.
  std::vector<std::future<R>> posts;
  const std::string room = roomId(1);  // outlives the steps, which run after this statement
  for (int i = 0; i < 12; ++i)
    posts.push_back(asio::co_spawn(ioc, store->post(room, 0, kKey, message(1), 4), asio::use_future));
  pass(100ms);
  int answered = 0;
  for (auto& f : posts)
    if (f.wait_for(0s) == std::future_status::ready) {
      EXPECT_EQ(f.get(), R::unavailable);
      ++answered;
    }
  EXPECT_GE(answered, 4);
  pass(2600ms);  // the pause ends; the store reconnects
  for (int i = 0; i < 100 && post(1, 1, 1) != R::done; ++i) pass(50ms);
  EXPECT_EQ(read(1, 1, 0).result, R::done);
}

// Through the relay: with Redis paused, a long poll ends by its bound with 503, never later; a room PUT
// answers 503 too.
TEST_P(StalledRedis, LongPollEndsByItsBound) {
  auto relay = Relay::New({}, "", systemClock(ioc.get_executor()),
                          {.pollTimeout = 600ms, .store = store});
  http::Router router;
  relay->Register(router);
  const std::string id = roomId(1), key = token(32, 7), close = token(32, 8);
  auto call = [&](std::string method, std::string target, std::vector<std::pair<std::string, std::string>> h) {
    h.emplace_back("Host", "relay.test");
    auto req = http::testing::makeRequest(std::move(method), std::move(target), std::move(h));
    auto res = std::make_shared<http::Response>(boost::beast::http::status::ok, 11);
    const auto start = std::chrono::steady_clock::now();
    auto done = within([&]() -> asio::awaitable<int> {
                         co_await router.serve(*req, *res);
                         co_return 0;
                       }(),
                       3000ms);
    return std::make_tuple(done.has_value(), res->result_int(), std::chrono::steady_clock::now() - start);
  };
  auto [created, status, took] = call("PUT", "/v1/rooms/" + id, {{"X-Room-Key", key}, {"X-Close-Key", close}});
  ASSERT_TRUE(created);
  ASSERT_EQ(status, 201u);
  auto [polled, idle, idleTook] = call("GET", "/v1/rooms/" + id + "?role=0&after=0", {{"X-Room-Key", key}});
  EXPECT_TRUE(polled);
  EXPECT_EQ(idle, 204u);  // Redis answered and nothing came

  ASSERT_TRUE(redis->command("CLIENT PAUSE 2000 ALL").starts_with("+OK"));
  auto [stalledDone, stalled, stalledTook] = call("GET", "/v1/rooms/" + id + "?role=0&after=0", {{"X-Room-Key", key}});
  EXPECT_TRUE(stalledDone) << "the long poll outlived its bound";
  EXPECT_EQ(stalled, 503u);
  EXPECT_LT(stalledTook, 600ms + 300ms);
  auto [putDone, put, putTook] = call("PUT", "/v1/rooms/" + roomId(2), {{"X-Room-Key", key}, {"X-Close-Key", close}});
  EXPECT_TRUE(putDone);
  EXPECT_EQ(put, 503u);
  pass(2100ms);
  relay->close();
}

INSTANTIATE_TEST_SUITE_P(Stores, StalledRedis, ::testing::Values("redis"), [](const auto& info) { return info.param; });
#endif

}  // namespace
}  // namespace kv::relay
