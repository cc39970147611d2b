#include "relay/relay.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/testing.h"

namespace kv::relay {
namespace {

using http::testing::header;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::string token(std::size_t n, unsigned char fill) { return base64Encode(std::string(n, static_cast<char>(fill))); }

const std::string kRoom = token(16, 1);
const std::string kKey = token(32, 2);
const std::string kClose = token(32, 3);
const std::string kOther = token(32, 4);
const std::string kTag = token(16, 5);
const std::string kTag2 = token(16, 6);
const std::string kMessage = token(28, 7);    // the smallest acceptable sealed message
const std::string kEnvelope = token(70, 8);

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override { make({}, ""); }

  void make(std::vector<std::string> origins, std::string createKey, Options options = {}) {
    clock = std::make_shared<ManualClock>();
    relay = Relay::New(origins, std::move(createKey), clock, options);
    router = http::Router();
    relay->Register(router);
  }

  http::Response call(std::string method, std::string target, Headers headers = {}, std::string body = {}) {
    if (std::none_of(headers.begin(), headers.end(), [](auto& h) { return h.first == "Host"; }))
      headers.emplace_back("Host", "relay.test");
    auto req = http::testing::makeRequest(std::move(method), std::move(target), std::move(headers), std::move(body));
    req->remoteAddress = peer;
    return http::testing::call(router.handler(), *req);
  }

  http::Response put(std::string query = "", Headers extra = {}, std::string room = kRoom) {
    Headers h = {{"X-Room-Key", kKey}, {"X-Close-Key", kClose}};
    h.insert(h.end(), extra.begin(), extra.end());
    return call("PUT", "/v1/rooms/" + room + query, h);
  }
  http::Response post(int role, std::string body = kMessage) {
    return call("POST", "/v1/rooms/" + kRoom + "?role=" + std::to_string(role), {{"X-Room-Key", kKey}}, body);
  }

  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<Relay> relay;
  http::Router router;
  std::string_view peer = "192.0.2.1";  // the TCP peer of the next requests
};

void expectError(const http::Response& res, unsigned status, const std::string& text) {
  EXPECT_EQ(res.result_int(), status);
  EXPECT_EQ(res.body(), text.empty() ? "" : text + "\n");
  if (!text.empty()) {
    EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(res, "X-Content-Type-Options"), "nosniff");
  }
}

// The room route's refusals, each case reaching its rule past the ones before it.
TEST_F(RelayTest, RoomRulesInOrder) {
  ASSERT_EQ(put().result_int(), 201u);
  struct Case {
    const char* what;
    std::string method, target;
    Headers headers;
    std::string body;
    unsigned status;
    std::string text;
  } cases[] = {
      {"foreign origin", "GET", "/v1/rooms/x", {{"Origin", "https://evil.example"}}, "", 403, "origin not allowed"},
      {"preflight before ids", "OPTIONS", "/v1/rooms/bad", {{"Origin", "http://localhost:3000"}}, "", 204, ""},
      {"short room id", "GET", "/v1/rooms/abc?role=0&after=0", {{"X-Room-Key", kKey}}, "", 404, "room unavailable"},
      {"44-char key", "GET", "/v1/rooms/" + kRoom + "?role=0&after=0", {{"X-Room-Key", kKey + "A"}}, "", 404,
       "room unavailable"},
      {"key with =", "GET", "/v1/rooms/" + kRoom, {{"X-Room-Key", kKey.substr(0, 42) + "="}}, "", 404, "room unavailable"},
      {"leftover bits", "GET", "/v1/rooms/" + kRoom, {{"X-Room-Key", token(32, 0).substr(0, 42) + "B"}}, "", 404,
       "room unavailable"},
      {"close key not a token", "PUT", "/v1/rooms/" + token(16, 9), {{"X-Room-Key", kKey}, {"X-Close-Key", "x"}}, "",
       400, ""},
      {"room exists", "PUT", "/v1/rooms/" + kRoom, {{"X-Room-Key", kOther}, {"X-Close-Key", kClose}}, "", 409,
       "room exists"},
      {"delete wrong close key", "DELETE", "/v1/rooms/" + kRoom, {{"X-Room-Key", kKey}, {"X-Close-Key", kOther}}, "",
       404, ""},
      {"delete wrong room key", "DELETE", "/v1/rooms/" + kRoom, {{"X-Room-Key", kOther}, {"X-Close-Key", kClose}}, "",
       404, ""},
      {"GET without role", "GET", "/v1/rooms/" + kRoom + "?after=0", {{"X-Room-Key", kKey}}, "", 400, "invalid role"},
      {"POST without role", "POST", "/v1/rooms/" + kRoom, {{"X-Room-Key", kKey}}, kMessage, 400, "invalid role"},
      {"HEAD without role", "HEAD", "/v1/rooms/" + kRoom, {{"X-Room-Key", kKey}}, "", 400, "invalid role"},
      {"PATCH without role", "PATCH", "/v1/rooms/" + kRoom, {{"X-Room-Key", kKey}}, "", 400, "invalid role"},
      {"role 2", "GET", "/v1/rooms/" + kRoom + "?role=2&after=0", {{"X-Room-Key", kKey}}, "", 400, "invalid role"},
      {"role x", "GET", "/v1/rooms/" + kRoom + "?role=x&after=0", {{"X-Room-Key", kKey}}, "", 400, "invalid role"},
      {"HEAD with role", "HEAD", "/v1/rooms/" + kRoom + "?role=0", {{"X-Room-Key", kKey}}, "", 405, ""},
      {"after missing", "GET", "/v1/rooms/" + kRoom + "?role=0", {{"X-Room-Key", kKey}}, "", 400, ""},
      {"after 5", "GET", "/v1/rooms/" + kRoom + "?role=0&after=5", {{"X-Room-Key", kKey}}, "", 400, ""},
      {"after -1", "GET", "/v1/rooms/" + kRoom + "?role=0&after=-1", {{"X-Room-Key", kKey}}, "", 400, ""},
      {"GET wrong key", "GET", "/v1/rooms/" + kRoom + "?role=0&after=0", {{"X-Room-Key", kOther}}, "", 404,
       "room unavailable"},
      {"body too large", "POST", "/v1/rooms/" + kRoom + "?role=0", {{"X-Room-Key", kKey}}, std::string(81921, 'A'),
       413, ""},
      {"27 bytes", "POST", "/v1/rooms/" + kRoom + "?role=0", {{"X-Room-Key", kKey}}, token(27, 1), 400, ""},
      {"padding", "POST", "/v1/rooms/" + kRoom + "?role=0", {{"X-Room-Key", kKey}}, kMessage + "=", 400, ""},
      {"bad character", "POST", "/v1/rooms/" + kRoom + "?role=0", {{"X-Room-Key", kKey}}, "+" + kMessage, 400, ""},
      {"POST wrong key", "POST", "/v1/rooms/" + kRoom + "?role=0", {{"X-Room-Key", kOther}}, kMessage, 404,
       "room unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectError(call(c.method, c.target, c.headers, c.body), c.status, c.text);
  }
  auto head = call("HEAD", "/v1/rooms/" + kRoom + "?role=%2B1", {{"X-Room-Key", kKey}});
  EXPECT_EQ(header(head, "Allow"), "GET, PUT, POST, DELETE, OPTIONS");
  // None of the refusals changed the room.
  EXPECT_EQ(relay->roomCount(), 1u);
  EXPECT_EQ(post(0).result_int(), 204u);
}

TEST_F(RelayTest, LifetimeFromTemporaryParameter) {
  struct Case {
    std::string query, lifetime;
  } cases[] = {{"?temporary=1", "300"},   {"", "7200"},           {"?temporary=true", "7200"},
               {"?temporary=01", "7200"}, {"?temporary=", "7200"}, {"?attended=1", "7200"},
               {"?temporary=1&temporary=0", "300"}, {"?temporary=0&temporary=1", "7200"}};
  unsigned char n = 10;
  for (const auto& c : cases) {
    auto res = put(c.query, {}, token(16, n++));
    EXPECT_EQ(res.result_int(), 201u) << c.query;
    EXPECT_EQ(header(res, "X-Invite-Lifetime"), c.lifetime) << c.query;
  }
}

TEST_F(RelayTest, AttendedOptionMakesShortRooms) {
  make({}, "", {.attended = true});
  EXPECT_EQ(header(put("?attended=1"), "X-Invite-Lifetime"), "300");
  EXPECT_EQ(header(put("", {}, token(16, 20)), "X-Invite-Lifetime"), "7200");
}

TEST_F(RelayTest, CreateKey) {
  make({}, std::string(32, 'k'));
  expectError(put(), 403, "creation access denied");
  expectError(put("", {{"X-Create-Key", std::string(31, 'k')}}), 403, "creation access denied");
  expectError(put("", {{"X-Create-Key", std::string(31, 'k') + "K"}}), 403, "creation access denied");
  // The create-key check comes before the close-key shape check.
  expectError(call("PUT", "/v1/rooms/" + kRoom, {{"X-Room-Key", kKey}}), 403, "creation access denied");
  EXPECT_EQ(put("", {{"X-Create-Key", std::string(32, 'k')}}).result_int(), 201u);
}

TEST_F(RelayTest, RoomsExpireAfterTheirLifetime) {
  ASSERT_EQ(put("?temporary=1").result_int(), 201u);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(post(0).result_int(), 204u);
  clock->advance(std::chrono::milliseconds(299999));
  expectError(post(0), 409, "message limit reached");  // still live
  clock->advance(std::chrono::milliseconds(1));
  expectError(post(0), 404, "room unavailable");
  EXPECT_EQ(relay->roomCount(), 0u);  // its timer removed it
  // The id can be created again; the new room starts with empty queues.
  ASSERT_EQ(put().result_int(), 201u);
  EXPECT_EQ(post(0).result_int(), 204u);
  clock->advance(std::chrono::seconds(7199));
  EXPECT_EQ(post(0).result_int(), 204u);
  clock->advance(std::chrono::seconds(1));
  expectError(post(0), 404, "room unavailable");
}

TEST_F(RelayTest, SweepRemovesExpiredRoomsBeforeLimits) {
  // A clock whose timers never fire: only the sweep can remove rooms.
  class FrozenTimers : public Clock {
   public:
    time_point now() override { return t; }
    std::shared_ptr<Timer> after(duration, std::function<void()>) override {
      struct Never : Timer {
        void stop() override {}
      };
      return std::make_shared<Never>();
    }
    time_point t{std::chrono::hours(5)};
  };
  auto frozen = std::make_shared<FrozenTimers>();
  relay = Relay::New({}, "", frozen);
  router = http::Router();
  relay->Register(router);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(put("?temporary=1", {}, token(16, static_cast<unsigned char>(i))).result_int(), 201u);
  expectError(put("", {}, token(16, 200)), 503, "relay busy");
  frozen->t += std::chrono::seconds(300);
  // Room 0 is expired but still in the map: the same id can be created again, and there is room for more.
  EXPECT_EQ(put("", {}, token(16, 0)).result_int(), 201u);
  EXPECT_EQ(relay->roomCount(), 1u);
  EXPECT_EQ(put("", {}, token(16, 200)).result_int(), 201u);
}

TEST_F(RelayTest, RoomLimitFreesWhenOneExpires) {
  for (int i = 0; i < 127; ++i) ASSERT_EQ(put("", {}, token(16, static_cast<unsigned char>(i))).result_int(), 201u);
  ASSERT_EQ(put("?temporary=1", {}, token(16, 127)).result_int(), 201u);
  expectError(put("", {}, token(16, 200)), 503, "relay busy");
  clock->advance(std::chrono::seconds(300));
  EXPECT_EQ(put("", {}, token(16, 200)).result_int(), 201u);
}

TEST_F(RelayTest, QueuesHoldFourMessagesPerRole) {
  ASSERT_EQ(put().result_int(), 201u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(post(0, token(28 + i, 1)).result_int(), 204u);
  expectError(post(0), 409, "message limit reached");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(post(1).result_int(), 204u);
  expectError(post(1), 409, "message limit reached");

  // Reading role 1 means reading queue 0, from the cursor to the end, as posted.
  auto res = call("GET", "/v1/rooms/" + kRoom + "?role=1&after=1", {{"X-Room-Key", kKey}});
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(header(res, "Content-Type"), "application/json");
  EXPECT_EQ(res.body(), "[\"" + token(29, 1) + "\",\"" + token(30, 1) + "\",\"" + token(31, 1) + "\"]\n");
}

TEST_F(RelayTest, LargestMessageAndStoredTextUnchanged) {
  ASSERT_EQ(put().result_int(), 201u);
  std::string largest(81920, 'A');  // decodes to 61440 bytes
  EXPECT_EQ(post(0, largest).result_int(), 204u);
  std::string wrapped = kMessage.substr(0, 20) + "\r\n" + kMessage.substr(20);  // line breaks are skipped
  EXPECT_EQ(post(0, wrapped).result_int(), 204u);
  auto res = call("GET", "/v1/rooms/" + kRoom + "?role=1&after=1", {{"X-Room-Key", kKey}});
  EXPECT_EQ(res.body(), "[\"" + kMessage.substr(0, 20) + "\\r\\n" + kMessage.substr(20) + "\"]\n");
}

TEST_F(RelayTest, DeleteNeedsBothKeys) {
  ASSERT_EQ(put().result_int(), 201u);
  EXPECT_EQ(call("DELETE", "/v1/rooms/" + kRoom, {{"X-Room-Key", kKey}, {"X-Close-Key", kOther}}).result_int(), 404u);
  EXPECT_EQ(post(0).result_int(), 204u);  // still live
  EXPECT_EQ(call("DELETE", "/v1/rooms/" + kRoom, {{"X-Room-Key", kKey}, {"X-Close-Key", kClose}}).result_int(), 204u);
  expectError(post(0), 404, "room unavailable");
  EXPECT_EQ(clock->pending(), 0u);  // its timer was stopped
}

// Long polls run for real on one io_context: several requests in flight at once.
class PollTest : public RelayTest {
 protected:
  struct Pending {
    std::unique_ptr<http::Request> req;
    http::Response res{boost::beast::http::status::ok, 11};
    bool done = false;
  };

  std::shared_ptr<Pending> startGet(int role, int after, std::function<boost::asio::awaitable<void>()> gone = nullptr) {
    auto p = std::make_shared<Pending>();
    p->req = http::testing::makeRequest("GET", "/v1/rooms/" + kRoom + "?role=" + std::to_string(role) +
                                                   "&after=" + std::to_string(after),
                                        {{"X-Room-Key", kKey}, {"Host", "relay.test"}});
    if (gone) p->req->goneWaiter = gone;
    p->req->remoteAddress = peer;
    boost::asio::co_spawn(
        ioc,
        [this, p]() -> boost::asio::awaitable<void> {
          co_await router.serve(*p->req, p->res);
          p->done = true;
        },
        boost::asio::detached);
    return p;
  }

  void runFor(std::chrono::milliseconds d) {
    ioc.restart();
    ioc.run_for(d);
  }
  // Runs until the condition holds, for at most 10 seconds (a slow machine, a sanitizer build).
  bool runUntil(const std::function<bool()>& condition) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition() && std::chrono::steady_clock::now() < until) runFor(std::chrono::milliseconds(10));
    return condition();
  }

  boost::asio::io_context ioc;
};

TEST_F(PollTest, PostWakesWaitingPoll) {
  make({}, "", {.pollTimeout = std::chrono::seconds(30)});
  ASSERT_EQ(put().result_int(), 201u);
  auto p = startGet(1, 0);
  ASSERT_TRUE(runUntil([&] { return relay->waiting() == 1; }));
  EXPECT_FALSE(p->done);
  EXPECT_EQ(post(1).result_int(), 204u);  // the other queue: only repeats the loop
  runFor(std::chrono::milliseconds(50));
  EXPECT_FALSE(p->done);
  EXPECT_EQ(post(0).result_int(), 204u);
  ASSERT_TRUE(runUntil([&] { return p->done; }));
  EXPECT_EQ(p->res.result_int(), 200u);
  EXPECT_EQ(p->res.body(), "[\"" + kMessage + "\"]\n");
  EXPECT_EQ(relay->waiting(), 0);
}

TEST_F(PollTest, RemovalAndExpiryAnswerAtOnce) {
  make({}, "", {.pollTimeout = std::chrono::seconds(30)});
  ASSERT_EQ(put("?temporary=1").result_int(), 201u);
  auto p = startGet(0, 0);
  ASSERT_TRUE(runUntil([&] { return relay->waiting() == 1; }));
  clock->advance(std::chrono::seconds(300));
  ASSERT_TRUE(runUntil([&] { return p->done; }));
  expectError(p->res, 404, "room unavailable");

  ASSERT_EQ(put().result_int(), 201u);
  auto q = startGet(0, 0);
  ASSERT_TRUE(runUntil([&] { return relay->waiting() == 1; }));
  ASSERT_EQ(call("DELETE", "/v1/rooms/" + kRoom, {{"X-Room-Key", kKey}, {"X-Close-Key", kClose}}).result_int(), 204u);
  ASSERT_TRUE(runUntil([&] { return q->done; }));
  expectError(q->res, 404, "room unavailable");
}

TEST_F(PollTest, BoundAnswers204AndFullQueueNeverWakes) {
  make({}, "", {.pollTimeout = std::chrono::milliseconds(200)});
  ASSERT_EQ(put().result_int(), 201u);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(post(0).result_int(), 204u);
  auto p = startGet(1, 4);
  runFor(std::chrono::milliseconds(100));
  EXPECT_FALSE(p->done);
  ASSERT_TRUE(runUntil([&] { return p->done; }));
  EXPECT_EQ(p->res.result_int(), 204u);
  EXPECT_EQ(p->res.body(), "");
}

TEST_F(PollTest, ClientGoneWritesNothingAndFreesSlot) {
  make({}, "", {.pollTimeout = std::chrono::seconds(30)});
  ASSERT_EQ(put().result_int(), 201u);
  auto goneTimer = std::make_shared<boost::asio::steady_timer>(ioc, std::chrono::milliseconds(50));
  auto p = startGet(1, 0, [goneTimer]() -> boost::asio::awaitable<void> {
    co_await goneTimer->async_wait(boost::asio::use_awaitable);
  });
  ASSERT_TRUE(runUntil([&] { return p->done; }));
  EXPECT_TRUE(p->req->abandoned());
  EXPECT_EQ(relay->waiting(), 0);
}

TEST_F(PollTest, SlotsAreLimited) {
  make({}, "", {.pollTimeout = std::chrono::seconds(30)});
  ASSERT_EQ(put().result_int(), 201u);
  std::vector<std::shared_ptr<Pending>> polls;
  for (int i = 0; i < 256; ++i) polls.push_back(startGet(1, 0));
  ASSERT_TRUE(runUntil([&] { return relay->waiting() == 256; }));
  auto extra = startGet(1, 0);
  ASSERT_TRUE(runUntil([&] { return extra->done; }));
  EXPECT_EQ(extra->res.result_int(), 503u);
  EXPECT_EQ(extra->res.body(), "");
  EXPECT_EQ(post(0).result_int(), 204u);
  ASSERT_TRUE(runUntil([&] { return std::all_of(polls.begin(), polls.end(), [](auto& p) { return p->done; }); }));
  for (auto& p : polls) {
    ASSERT_TRUE(p->done);
    EXPECT_EQ(p->res.result_int(), 200u);
  }
  EXPECT_EQ(relay->waiting(), 0);
}

// Pair tickets.
class PairTest : public RelayTest {
 protected:
  http::Response publish(std::string body = kEnvelope, std::string tag = kTag, std::string owner = kClose,
                         std::string key = kKey, std::string id = kRoom) {
    return call("PUT", "/v1/pairs/" + id, {{"X-Room-Key", key}, {"X-Close-Key", owner}, {"X-Ticket-Tag", tag}}, body);
  }
  http::Response read(std::string key = kKey) { return call("GET", "/v1/pairs/" + kRoom, {{"X-Room-Key", key}}); }
  http::Response withdraw(std::string tag, std::string owner = kClose) {
    return call("DELETE", "/v1/pairs/" + kRoom, {{"X-Room-Key", kKey}, {"X-Close-Key", owner}, {"X-Ticket-Tag", tag}});
  }
};

TEST_F(PairTest, RulesInOrder) {
  std::string leftover = token(29, 0).substr(0, 38) + "B";  // decodes, but a leftover bit is set
  struct Case {
    const char* what;
    std::string method, id;
    Headers headers;
    std::string body;
    unsigned status;
  } cases[] = {
      {"bad id", "GET", "abc", {{"X-Room-Key", kKey}}, "", 404},
      {"bad key", "GET", kRoom, {{"X-Room-Key", "x"}}, "", 404},
      {"bad id before method", "POST", "abc", {{"X-Room-Key", kKey}}, "", 404},
      {"no tag", "PUT", kRoom, {{"X-Room-Key", kKey}, {"X-Close-Key", kClose}}, kEnvelope, 403},
      {"43-char tag", "PUT", kRoom, {{"X-Room-Key", kKey}, {"X-Close-Key", kClose}, {"X-Ticket-Tag", kKey}}, kEnvelope,
       403},
      {"bad owner", "PUT", kRoom, {{"X-Room-Key", kKey}, {"X-Close-Key", "o"}, {"X-Ticket-Tag", kTag}}, kEnvelope, 403},
      {"769 bytes", "PUT", kRoom, {{"X-Room-Key", kKey}, {"X-Close-Key", kClose}, {"X-Ticket-Tag", kTag}},
       std::string(769, 'A'), 400},
      {"leftover bits", "PUT", kRoom, {{"X-Room-Key", kKey}, {"X-Close-Key", kClose}, {"X-Ticket-Tag", kTag}}, leftover,
       400},
      {"27 bytes", "PUT", kRoom, {{"X-Room-Key", kKey}, {"X-Close-Key", kClose}, {"X-Ticket-Tag", kTag}}, token(27, 1),
       400},
      {"unknown", "GET", kRoom, {{"X-Room-Key", kKey}}, "", 404},
      {"HEAD", "HEAD", kRoom, {{"X-Room-Key", kKey}}, "", 405},
      {"POST", "POST", kRoom, {{"X-Room-Key", kKey}}, "", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = call(c.method, "/v1/pairs/" + c.id, c.headers, c.body);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), "");
    EXPECT_EQ(header(res, "Cache-Control"), "no-store");
    if (c.status == 405) {
      EXPECT_EQ(header(res, "Allow"), "GET, PUT, DELETE, OPTIONS");
    }
  }
  EXPECT_EQ(relay->pairCount(), 0u);
  EXPECT_EQ(publish(std::string(768, 'A')).result_int(), 201u);  // the largest envelope
}

TEST_F(PairTest, PublishReadReplaceWithdraw) {
  ASSERT_EQ(publish().result_int(), 201u);
  auto got = read();
  EXPECT_EQ(got.result_int(), 200u);
  EXPECT_EQ(got.body(), kEnvelope);  // no line feed
  EXPECT_EQ(header(got, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(read(kOther).result_int(), 404u);
  EXPECT_EQ(read(kOther).body(), "");

  clock->advance(std::chrono::seconds(200));
  std::string second = token(71, 9);
  ASSERT_EQ(publish(second, kTag2).result_int(), 201u);
  EXPECT_EQ(read().body(), second);
  EXPECT_EQ(withdraw(kTag).result_int(), 404u);  // the first tag no longer withdraws it
  clock->advance(std::chrono::seconds(200));     // 400 s after the first publication, 200 after the second
  EXPECT_EQ(read().result_int(), 200u);
  EXPECT_EQ(withdraw(kTag2, kOther).result_int(), 404u);
  EXPECT_EQ(withdraw(kTag2).result_int(), 204u);
  EXPECT_EQ(read().result_int(), 404u);
  EXPECT_EQ(clock->pending(), 0u);
}

TEST_F(PairTest, OtherOwnerWaitsForExpiry) {
  ASSERT_EQ(publish().result_int(), 201u);
  EXPECT_EQ(publish(kEnvelope, kTag, kOther).result_int(), 409u);
  EXPECT_EQ(publish(kEnvelope, kTag, kClose, kOther).result_int(), 409u);
  clock->advance(std::chrono::seconds(239));
  EXPECT_EQ(publish(kEnvelope, kTag, kOther).result_int(), 409u);
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(read().result_int(), 404u);
  EXPECT_EQ(publish(kEnvelope, kTag, kOther).result_int(), 201u);
}

TEST_F(PairTest, TicketLimit) {
  for (int i = 0; i < 128; ++i)
    ASSERT_EQ(publish(kEnvelope, kTag, kClose, kKey, token(16, static_cast<unsigned char>(i))).result_int(), 201u);
  EXPECT_EQ(publish(kEnvelope, kTag, kClose, kKey, token(16, 200)).result_int(), 503u);
  EXPECT_EQ(publish(kEnvelope, kTag2, kClose, kKey, token(16, 5)).result_int(), 201u);  // a replacement
}

TEST_F(PairTest, CreateKeyGuardsPublication) {
  make({}, std::string(40, 'c'));
  EXPECT_EQ(publish().result_int(), 403u);
  auto res = call("PUT", "/v1/pairs/" + kRoom,
                  {{"X-Room-Key", kKey}, {"X-Close-Key", kClose}, {"X-Ticket-Tag", kTag}, {"X-Create-Key", std::string(40, 'c')}},
                  kEnvelope);
  EXPECT_EQ(res.result_int(), 201u);
  EXPECT_EQ(read().result_int(), 200u);  // reading needs no create key
}

TEST_F(PairTest, AttendedRouteOnlyWithOption) {
  auto res = call("GET", "/v1/attended-pairs/" + kRoom, {{"X-Room-Key", kKey}});
  EXPECT_EQ(res.result_int(), 404u);
  EXPECT_EQ(res.body(), "404 page not found\n");  // nothing of the extension exists by default
  make({}, "", {.attended = true});
  EXPECT_EQ(call("PUT", "/v1/attended-pairs/" + kRoom,
                 {{"X-Room-Key", kKey}, {"X-Close-Key", kClose}, {"X-Ticket-Tag", kTag}}, kEnvelope)
                .result_int(),
            201u);
  EXPECT_EQ(call("GET", "/v1/attended-pairs/" + kRoom, {{"X-Room-Key", kKey}}).body(), kEnvelope);
}

// Origin policy.
TEST_F(RelayTest, OriginDecisions) {
  make({" https://viewer.example ", "null2", ""}, "");
  struct Case {
    std::string origin, host;
    bool accepted;
  } cases[] = {
      {"https://viewer.example", "relay.test", true},  // listed, trimmed
      {"https://Viewer.example", "relay.test", false},
      {"https://viewer.example/", "relay.test", false},
      {"http://localhost", "relay.test", true},
      {"http://localhost:5173", "relay.test", true},
      {"http://127.0.0.1:8787", "relay.test", true},
      {"http://127.9.8.7", "relay.test", true},
      {"http://[::1]:3000", "relay.test", true},
      {"http://[::ffff:127.0.0.1]", "relay.test", true},
      {"HTTP://localhost", "relay.test", true},  // the scheme is case-insensitive
      {"https://localhost", "relay.test", false},
      {"http://localhost/", "relay.test", false},
      {"http://user@localhost", "relay.test", false},
      {"http://LOCALHOST", "relay.test", false},
      {"http://127.0.0.01", "relay.test", false},
      {"http://128.0.0.1", "relay.test", false},
      {"http://[::2]", "relay.test", false},
      {"http://localhost.evil.example", "relay.test", false},
      {"null", "relay.test", false},
      {"https://relay.test", "relay.test", true},  // the relay's own host
      {"http://relay.test", "relay.test", true},
      {"https://relay.test:8443", "relay.test:8443", true},
      {"https://relay.test", "relay.test:8443", false},
  };
  for (const auto& c : cases) {
    auto res = call("GET", "/v1/rooms/x", {{"Origin", c.origin}, {"Host", c.host}});
    SCOPED_TRACE(c.origin + " @ " + c.host);
    EXPECT_EQ(header(res, "Cache-Control"), "no-store");
    EXPECT_EQ(header(res, "Vary"), "Origin");
    EXPECT_EQ(header(res, "X-Content-Type-Options"), "nosniff");
    if (c.accepted) {
      expectError(res, 404, "room unavailable");
      EXPECT_EQ(header(res, "Access-Control-Allow-Origin"), c.origin);
      EXPECT_EQ(header(res, "Access-Control-Expose-Headers"), "X-Invite-Lifetime");
    } else {
      expectError(res, 403, "origin not allowed");
      EXPECT_EQ(header(res, "Access-Control-Allow-Origin"), "");
    }
  }
}

TEST_F(RelayTest, PreflightAndNoOrigin) {
  auto pre = call("OPTIONS", "/v1/pairs/bad", {{"Origin", "http://localhost:1"}});
  EXPECT_EQ(pre.result_int(), 204u);
  EXPECT_EQ(header(pre, "Access-Control-Allow-Origin"), "http://localhost:1");
  EXPECT_EQ(header(pre, "Access-Control-Allow-Methods"), "GET, PUT, POST, DELETE, OPTIONS");
  EXPECT_EQ(header(pre, "Access-Control-Allow-Headers"),
            "Content-Type, X-Room-Key, X-Create-Key, X-Close-Key, X-Ticket-Tag");
  EXPECT_EQ(header(pre, "Access-Control-Max-Age"), "600");
  EXPECT_EQ(header(pre, "Access-Control-Allow-Credentials"), "");
  expectError(call("OPTIONS", "/v1/rooms/x", {{"Origin", "https://evil.example"}}), 403, "origin not allowed");

  auto plain = call("OPTIONS", "/v1/rooms/x");  // no Origin: still a preflight answer, without CORS origin
  EXPECT_EQ(plain.result_int(), 204u);
  EXPECT_EQ(header(plain, "Access-Control-Allow-Origin"), "");
  auto noOrigin = put();
  EXPECT_EQ(noOrigin.result_int(), 201u);
  EXPECT_EQ(header(noOrigin, "Access-Control-Allow-Origin"), "");
  EXPECT_EQ(header(noOrigin, "Access-Control-Expose-Headers"), "");
}

// Per-client limits of a public relay.

TEST_F(RelayTest, RelayWideLimitsAreOptions) {
  make({}, "", {.maxRooms = 2, .maxTickets = 1});
  EXPECT_EQ(put("", {}, token(16, 1)).result_int(), 201u);
  EXPECT_EQ(put("", {}, token(16, 2)).result_int(), 201u);
  expectError(put("", {}, token(16, 3)), 503, "relay busy");
  auto ticket = [&](unsigned char id) {
    return call("PUT", "/v1/pairs/" + token(16, id), {{"X-Room-Key", kKey}, {"X-Close-Key", kClose}, {"X-Ticket-Tag", kTag}},
                kEnvelope);
  };
  EXPECT_EQ(ticket(1).result_int(), 201u);
  expectError(ticket(2), 503, "");
}

TEST_F(RelayTest, ClientRoomQuota) {
  make({}, "", {.clientRooms = 2});
  peer = "192.0.2.1";
  EXPECT_EQ(put("", {}, token(16, 1)).result_int(), 201u);
  EXPECT_EQ(put("", {}, token(16, 2)).result_int(), 201u);
  expectError(put("", {}, token(16, 3)), 503, "relay busy");
  // Another client is not held back; the same client by an IPv4-mapped IPv6 peer address still is.
  peer = "::ffff:192.0.2.1";
  expectError(put("", {}, token(16, 3)), 503, "relay busy");
  peer = "192.0.2.2";
  EXPECT_EQ(put("", {}, token(16, 4)).result_int(), 201u);
  // Deleting or expiring a room gives its place back.
  peer = "192.0.2.1";
  ASSERT_EQ(call("DELETE", "/v1/rooms/" + token(16, 1), {{"X-Room-Key", kKey}, {"X-Close-Key", kClose}}).result_int(), 204u);
  EXPECT_EQ(put("?temporary=1", {}, token(16, 5)).result_int(), 201u);
  expectError(put("", {}, token(16, 6)), 503, "relay busy");
  clock->advance(std::chrono::seconds(300));
  EXPECT_EQ(put("", {}, token(16, 6)).result_int(), 201u);
  // IPv6 clients count by their /64.
  peer = "2001:db8:1:2::1";
  EXPECT_EQ(put("", {}, token(16, 7)).result_int(), 201u);
  peer = "2001:db8:1:2:ffff::9";
  EXPECT_EQ(put("", {}, token(16, 8)).result_int(), 201u);
  expectError(put("", {}, token(16, 9)), 503, "relay busy");
}

// One IPv6 host holds a /48 or a /56 and can pick a fresh /64 for every request: its /48 counts too, with
// kBlockShare times a client's share.
TEST_F(RelayTest, ClientBlockQuota) {
  make({}, "", {.clientRooms = 1, .clientCreateRate = 2});
  std::vector<std::string> peers;
  for (int i = 0; i < 6; ++i) peers.push_back("2001:db8:0:" + std::to_string(i + 1) + "::1");
  for (std::size_t i = 0; i < kBlockShare; ++i) {
    peer = peers[i];
    EXPECT_EQ(put("", {}, token(16, static_cast<unsigned char>(i))).result_int(), 201u) << peer;
  }
  peer = peers[kBlockShare];
  expectError(put("", {}, token(16, 100)), 503, "relay busy");
  EXPECT_EQ(relay->refusals(Refusal::clientRooms), 1u);
  peer = "2001:db8:1:1::1";  // another /48
  EXPECT_EQ(put("", {}, token(16, 101)).result_int(), 201u);
  // The /48's creation allowance is kBlockShare times a client's as well: spent after 8 creations, though each
  // /64 has used only its own.
  peer = peers[0];
  ASSERT_EQ(call("DELETE", "/v1/rooms/" + token(16, 0), {{"X-Room-Key", kKey}, {"X-Close-Key", kClose}}).result_int(), 204u);
  auto ticket = [&](unsigned char id) {
    return call("PUT", "/v1/pairs/" + token(16, id), {{"X-Room-Key", kKey}, {"X-Close-Key", kClose}, {"X-Ticket-Tag", kTag}},
                kEnvelope);
  };
  for (std::size_t i = 0; i < kBlockShare; ++i) {
    peer = peers[i];
    EXPECT_EQ(ticket(static_cast<unsigned char>(i)).result_int(), 201u) << peer;
  }
  peer = peers[kBlockShare + 1];
  expectError(ticket(50), 503, "");
  EXPECT_EQ(relay->refusals(Refusal::clientCreateRate), 1u);
}

TEST_F(RelayTest, ClientCreateRate) {
  make({}, "", {.clientCreateRate = 2});
  auto ticket = [&](unsigned char id) {
    return call("PUT", "/v1/pairs/" + token(16, id), {{"X-Room-Key", kKey}, {"X-Close-Key", kClose}, {"X-Ticket-Tag", kTag}},
                kEnvelope);
  };
  EXPECT_EQ(put("", {}, token(16, 1)).result_int(), 201u);
  EXPECT_EQ(ticket(1).result_int(), 201u);
  expectError(put("", {}, token(16, 2)), 503, "relay busy");
  expectError(ticket(2), 503, "");
  // Refreshing a live ticket creates nothing and is not charged.
  EXPECT_EQ(ticket(1).result_int(), 201u);
  // Deleting does not give the allowance back; time does, at 2 per minute.
  ASSERT_EQ(call("DELETE", "/v1/rooms/" + token(16, 1), {{"X-Room-Key", kKey}, {"X-Close-Key", kClose}}).result_int(), 204u);
  expectError(put("", {}, token(16, 2)), 503, "relay busy");
  clock->advance(std::chrono::seconds(30));
  EXPECT_EQ(put("", {}, token(16, 2)).result_int(), 201u);
  expectError(put("", {}, token(16, 3)), 503, "relay busy");
  peer = "192.0.2.99";
  EXPECT_EQ(put("", {}, token(16, 3)).result_int(), 201u);
}

TEST_F(RelayTest, ClientTicketQuota) {
  make({}, "", {.clientTickets = 1});
  auto ticket = [&](unsigned char id, std::string tag = kTag) {
    return call("PUT", "/v1/pairs/" + token(16, id), {{"X-Room-Key", kKey}, {"X-Close-Key", kClose}, {"X-Ticket-Tag", tag}},
                kEnvelope);
  };
  EXPECT_EQ(ticket(1).result_int(), 201u);
  expectError(ticket(2), 503, "");
  EXPECT_EQ(ticket(1, kTag2).result_int(), 201u);  // a refresh of the one it holds
  ASSERT_EQ(call("DELETE", "/v1/pairs/" + token(16, 1), {{"X-Room-Key", kKey}, {"X-Close-Key", kClose}, {"X-Ticket-Tag", kTag2}})
                .result_int(), 204u);
  EXPECT_EQ(ticket(2).result_int(), 201u);
  clock->advance(std::chrono::seconds(240));  // expiry gives the place back too
  EXPECT_EQ(ticket(3).result_int(), 201u);
}

TEST(ClientAddress, PeerOrWhatTrustedProxiesReport) {
  struct Case {
    const char* what;
    std::string peer, trusted, header;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string client;
  } cases[] = {
      {"no trusted proxies: the peer", "198.51.100.7", "", "X-Forwarded-For", {{"X-Forwarded-For", "203.0.113.5"}}, "198.51.100.7"},
      {"untrusted peer: its header is ignored", "198.51.100.7", "10.0.0.0/8", "X-Forwarded-For",
       {{"X-Forwarded-For", "203.0.113.5"}}, "198.51.100.7"},
      {"trusted proxy", "10.1.2.3", "10.0.0.0/8", "X-Forwarded-For", {{"X-Forwarded-For", "203.0.113.5"}}, "203.0.113.5"},
      {"spoofed entries on the left are passed over", "10.1.2.3", "10.0.0.0/8", "X-Forwarded-For",
       {{"X-Forwarded-For", "6.6.6.6, 203.0.113.5"}}, "203.0.113.5"},
      {"a chain of trusted proxies", "10.1.2.3", "10.0.0.0/8", "X-Forwarded-For",
       {{"X-Forwarded-For", "203.0.113.5"}, {"X-Forwarded-For", "10.9.9.9"}}, "203.0.113.5"},
      {"garbage stops at the proxy", "10.1.2.3", "10.0.0.0/8", "X-Forwarded-For", {{"X-Forwarded-For", "6.6.6.6, nonsense"}},
       "10.1.2.3"},
      {"no header: the proxy", "127.0.0.1", "127.0.0.1", "X-Forwarded-For", {}, "127.0.0.1"},
      {"X-Forwarded-For not read when Forwarded is chosen", "127.0.0.1", "127.0.0.1", "Forwarded",
       {{"X-Forwarded-For", "203.0.113.5"}}, "127.0.0.1"},
      {"Forwarded with a bracketed IPv6 node", "127.0.0.1", "127.0.0.1", "Forwarded",
       {{"Forwarded", "for=6.6.6.6, For=\"[2001:db8::7]:4711\";proto=https"}}, "2001:db8::7"},
      {"Forwarded with an IPv4 node and port", "::1", "::1", "Forwarded", {{"Forwarded", "proto=http;for=\"203.0.113.5:99\""}},
       "203.0.113.5"},
      {"Forwarded obfuscated node", "::1", "::1", "Forwarded", {{"Forwarded", "for=_hidden"}}, "::1"},
      {"IPv4-mapped peer", "::ffff:10.1.2.3", "10.0.0.0/8", "X-Forwarded-For", {{"X-Forwarded-For", "203.0.113.5"}},
       "203.0.113.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientPolicy policy;
    auto networks = parseNetworks(c.trusted);
    ASSERT_TRUE(networks);
    policy.trustedProxies = *networks;
    policy.header = c.header == "Forwarded" ? ProxyHeader::forwarded : ProxyHeader::xForwardedFor;
    auto req = http::testing::makeRequest("GET", "/", c.headers);
    req->remoteAddress = c.peer;
    EXPECT_EQ(clientAddress(*req, policy), c.client);
  }
  std::string bad;
  EXPECT_FALSE(parseNetworks("10.0.0.0/8, 10.0.0.0/33", &bad));
  EXPECT_EQ(bad, "10.0.0.0/33");
  EXPECT_FALSE(parseNetworks("proxy.example", &bad));
  EXPECT_TRUE(parseNetworks(" 10.0.0.0/8 , ::1,,fd00::/8 "));
  EXPECT_EQ(clientKey("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(clientKey("::ffff:192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(clientBlock("2001:db8:1:2:3:4:5:6"), "2001:db8:1::/48");
  EXPECT_EQ(clientBlock("::ffff:192.0.2.1"), "");
  EXPECT_EQ(clientBlock("192.0.2.1"), "");
}

TEST_F(PollTest, ClientPollQuota) {
  make({}, "", {.pollTimeout = std::chrono::seconds(30), .clientPolls = 2});
  ASSERT_EQ(put().result_int(), 201u);
  auto a = startGet(1, 0), b = startGet(0, 0);
  ASSERT_TRUE(runUntil([&] { return relay->waiting() == 2; }));
  auto c = startGet(1, 0);
  ASSERT_TRUE(runUntil([&] { return c->done; }));
  EXPECT_EQ(c->res.result_int(), 503u);
  EXPECT_EQ(c->res.body(), "");
  peer = "192.0.2.50";
  auto d = startGet(1, 0);
  ASSERT_TRUE(runUntil([&] { return relay->waiting() == 3; }));
  EXPECT_FALSE(d->done);
  // Answered polls give their places back.
  peer = "192.0.2.1";
  EXPECT_EQ(post(0).result_int(), 204u);
  ASSERT_TRUE(runUntil([&] { return a->done && d->done; }));
  auto e = startGet(1, 1);
  ASSERT_TRUE(runUntil([&] { return relay->waiting() == 2; }));
  EXPECT_FALSE(e->done);
  EXPECT_EQ(post(1).result_int(), 204u);
  EXPECT_EQ(post(0).result_int(), 204u);
  ASSERT_TRUE(runUntil([&] { return b->done && e->done; }));
  EXPECT_EQ(relay->waiting(), 0);
}

TEST_F(PollTest, ClientPollQuotaPerBlock) {
  make({}, "", {.pollTimeout = std::chrono::seconds(30), .clientPolls = 1});
  ASSERT_EQ(put().result_int(), 201u);
  std::vector<std::string> peers;
  for (std::size_t i = 0; i <= kBlockShare; ++i) peers.push_back("2001:db8:0:" + std::to_string(i + 1) + "::1");
  std::vector<std::shared_ptr<Pending>> polls;
  for (std::size_t i = 0; i < kBlockShare; ++i) {
    peer = peers[i];
    polls.push_back(startGet(1, 0));
  }
  ASSERT_TRUE(runUntil([&] { return relay->waiting() == static_cast<int>(kBlockShare); }));
  peer = peers[kBlockShare];
  auto refused = startGet(1, 0);
  ASSERT_TRUE(runUntil([&] { return refused->done; }));
  EXPECT_EQ(refused->res.result_int(), 503u);
  peer = "2001:db8:1::1";
  auto other = startGet(1, 0);
  ASSERT_TRUE(runUntil([&] { return relay->waiting() == static_cast<int>(kBlockShare) + 1; }));
  EXPECT_FALSE(other->done);
  EXPECT_EQ(post(0).result_int(), 204u);
  ASSERT_TRUE(runUntil([&] { return relay->waiting() == 0; }));
  // Every place was given back: the same /48 may wait again.
  peer = peers[kBlockShare];
  auto again = startGet(1, 1);
  ASSERT_TRUE(runUntil([&] { return relay->waiting() == 1; }));
  EXPECT_FALSE(again->done);
  EXPECT_EQ(post(0).result_int(), 204u);
  ASSERT_TRUE(runUntil([&] { return again->done; }));
}

}  // namespace
}  // namespace kv::relay
