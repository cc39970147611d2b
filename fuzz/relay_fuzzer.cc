// The relay handlers: sequences of requests (method, route, query, headers, body), clock steps and clients
// leaving, against one relay with a manual clock, its long polls left waiting between steps. Checked: every
// status is one the relay gives, the relay never holds more than its limits, every poll slot comes back, and
// once every lifetime has passed no room, ticket or timer is left.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "fuzz_check.h"
#include "http/router.h"
#include "http/testing.h"
#include "relay/relay.h"

namespace {

namespace asio = boost::asio;
namespace http = kv::http;
using kv::relay::Relay;

std::string token(std::size_t n, int fill) { return kv::base64Encode(std::string(n, static_cast<char>(fill))); }

// Small pools, so requests meet the rooms and tickets earlier requests made.
const std::string kIds[] = {token(16, 1), token(16, 2), token(16, 3)};
const std::string kKeys[] = {token(32, 4), token(32, 5), token(32, 6)};
const std::string kTags[] = {token(16, 7), token(16, 8)};
const std::string kBodies[] = {token(28, 9), token(70, 10), token(600, 11), std::string(1100, 'A')};
const std::string kPeers[] = {"192.0.2.1", "192.0.2.2", "2001:db8::1", "10.0.0.1"};
const std::string kCreateKey(32, 'c');
const std::set<unsigned> kStatuses = {200, 201, 204, 301, 400, 403, 404, 405, 409, 413, 503};

template <class T, std::size_t N>
const T& pick(FuzzedDataProvider& in, const T (&pool)[N]) {
  return pool[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

// A pool entry, a fuzzed text, or nothing.
std::optional<std::string> value(FuzzedDataProvider& in, const std::string& pooled) {
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: return std::nullopt;
    case 1: return in.ConsumeRandomLengthString(60);
    default: return pooled;
  }
}

struct Exchange {
  std::unique_ptr<http::Request> req;
  http::Response res{boost::beast::http::status::ok, 11};
  std::shared_ptr<asio::steady_timer> gone;
  bool done = false;
};

void checkAnswer(const Exchange& x) {
  if (x.req->abandoned()) return;  // the client left: nothing is written
  const unsigned status = x.res.result_int();
  FUZZ_CHECK(kStatuses.count(status));
  if (status == 200 && x.req->method == "GET" && x.req->path.starts_with("/v1/rooms/")) {
    // A JSON array of the stored Base64 texts (line breaks, which Base64 readers skip, escaped).
    const std::string& body = x.res.body();
    FUZZ_CHECK(body.starts_with("[\"") && body.ends_with("\"]\n"));
    for (char c : body.substr(1, body.size() - 3))
      FUZZ_CHECK(c == '"' || c == ',' || c == '\n' || c == '\\' || std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  kv::relay::Options options;
  options.attended = in.ConsumeBool();
  options.maxRooms = in.ConsumeIntegralInRange<std::size_t>(1, 4);
  options.maxTickets = in.ConsumeIntegralInRange<std::size_t>(1, 4);
  options.maxPolls = in.ConsumeIntegralInRange(1, 4);
  options.pollTimeout = std::chrono::hours(1);  // polls end by an answer, a client leaving, or the drain
  if (in.ConsumeBool()) {
    options.clientRooms = in.ConsumeIntegralInRange<std::size_t>(0, 2);
    options.clientTickets = in.ConsumeIntegralInRange<std::size_t>(0, 2);
    options.clientPolls = in.ConsumeIntegralInRange(0, 2);
    options.clientCreateRate = in.ConsumeIntegralInRange<std::size_t>(0, 3);
    if (in.ConsumeBool()) options.clients.trustedProxies = *kv::relay::parseNetworks("10.0.0.0/8");
    options.clients.header = in.ConsumeBool() ? kv::relay::ProxyHeader::forwarded : kv::relay::ProxyHeader::xForwardedFor;
  }
  const bool keyed = in.ConsumeBool();
  auto clock = std::make_shared<kv::relay::ManualClock>();
  auto relay = Relay::New({"https://remote.example.com"}, keyed ? kCreateKey : "", clock, options);
  http::Router router;
  relay->Register(router);
  const auto handler = router.handler();

  asio::io_context ioc;
  std::vector<std::unique_ptr<Exchange>> exchanges;
  for (int step = 0; step < 40 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange(0, 9)) {
      case 0:
        clock->advance(std::chrono::seconds(in.ConsumeIntegralInRange(0, 300)));
        break;
      case 1:
        if (!exchanges.empty()) {
          auto& x = exchanges[in.ConsumeIntegralInRange<std::size_t>(0, exchanges.size() - 1)];
          x->gone->cancel();  // that client hangs up
        }
        break;
      default: {
        static const char* kMethods[] = {"GET", "PUT", "POST", "DELETE", "OPTIONS", "HEAD", "PATCH"};
        std::string method = in.ConsumeBool() ? pick(in, kMethods) : in.ConsumeRandomLengthString(8);
        static const char* kRoutes[] = {"/v1/rooms/", "/v1/pairs/", "/v1/attended-pairs/"};
        std::string target = std::string(pick(in, kRoutes)) + value(in, pick(in, kIds)).value_or("");
        static const char* kQueries[] = {"", "?role=0", "?role=1", "?role=1&after=0", "?role=0&after=1",
                                         "?role=1&after=4", "?temporary=1", "?attended=1", "?after=2&role=0"};
        target += in.ConsumeBool() ? std::string(pick(in, kQueries)) : in.ConsumeRandomLengthString(20);
        std::vector<std::pair<std::string, std::string>> headers = {{"Host", "relay.test"}};
        auto add = [&](const char* name, std::optional<std::string> v) {
          if (v) headers.emplace_back(name, *v);
        };
        add("X-Room-Key", value(in, pick(in, kKeys)));
        add("X-Close-Key", value(in, pick(in, kKeys)));
        add("X-Ticket-Tag", value(in, pick(in, kTags)));
        if (keyed) add("X-Create-Key", value(in, kCreateKey));
        if (in.ConsumeBool()) add("Origin", value(in, "https://remote.example.com"));
        if (in.ConsumeBool()) add("X-Forwarded-For", value(in, pick(in, kPeers)));
        std::string body = value(in, pick(in, kBodies)).value_or("");
        auto x = std::make_unique<Exchange>();
        x->req = http::testing::makeRequest(method, target, headers, body);
        x->req->remoteAddress = pick(in, kPeers);
        x->gone = std::make_shared<asio::steady_timer>(ioc, asio::steady_timer::time_point::max());
        x->req->goneWaiter = [gone = x->gone]() -> asio::awaitable<void> {
          boost::system::error_code ec;
          co_await gone->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        };
        auto* raw = x.get();
        asio::co_spawn(ioc, handler(*raw->req, raw->res), [raw](std::exception_ptr e) {
          FUZZ_CHECK(!e);
          raw->done = true;
        });
        exchanges.push_back(std::move(x));
      }
    }
    ioc.restart();
    ioc.poll();
    FUZZ_CHECK(relay->roomCount() <= options.maxRooms);
    FUZZ_CHECK(relay->pairCount() <= options.maxTickets);
    FUZZ_CHECK(relay->waiting() >= 0 && relay->waiting() <= options.maxPolls);
    for (auto& x : exchanges)
      if (x->done) checkAnswer(*x);
  }
  // A stopping server: every waiting poll answers, and every slot comes back.
  relay->drain();
  ioc.restart();
  ioc.poll();
  for (auto& x : exchanges) {
    FUZZ_CHECK(x->done);
    checkAnswer(*x);
  }
  FUZZ_CHECK(relay->waiting() == 0);
  // Every room and ticket ends with its lifetime, and takes its timer with it.
  clock->advance(Relay::kRoomLifetime + std::chrono::seconds(1));
  FUZZ_CHECK(relay->roomCount() == 0 && relay->pairCount() == 0);
  FUZZ_CHECK(clock->pending() == 0);
  for (auto& x : exchanges) x->gone->cancel();
  ioc.restart();
  ioc.poll();
  return 0;
}
