// Cost of a room creation and removal on the relay while it remembers many recent clients: the per-client
// bookkeeping runs under the store's one lock, so its work must not grow with the number of addresses seen
// in the last minute. Ours: 100000 clients remembered (each created a room and removed it within the minute
// its creation allowance takes to refill, so it is kept); baseline: none. Interleaved, RUNS times; medians.
// Prints: result relay_clients_create ours=NS baseline=NS ratio=R target=<=1.5
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "http/testing.h"
#include "relay/relay.h"

namespace {

using namespace kv::relay;

std::string idOf(std::size_t n) {
  std::string bytes(16, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(n >> (8 * i));
  return kv::base64Encode(bytes);
}

std::string addressOf(std::size_t n) {
  return "10." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) + "." + std::to_string(n & 255);
}

const std::string kKey = kv::base64Encode(std::string(32, 'k'));

unsigned call(const kv::http::Router& router, std::string method, const std::string& id, const std::string& peer) {
  auto req = kv::http::testing::makeRequest(std::move(method), "/v1/rooms/" + id,
                                            {{"Host", "relay.test"}, {"X-Room-Key", kKey}, {"X-Close-Key", kKey}});
  req->remoteAddress = peer;
  return kv::http::testing::call(router.handler(), *req).result_int();
}

// Nanoseconds per creation and removal by one client, with `remembered` other clients known to the relay.
double measure(std::size_t remembered, std::size_t rounds) {
  auto clock = std::make_shared<ManualClock>();
  auto relay = Relay::New({}, "", clock, {.maxRooms = 1 << 30, .clientRooms = 8, .clientCreateRate = 1 << 20});
  kv::http::Router router;
  relay->Register(router);
  for (std::size_t i = 0; i < remembered; ++i) {
    auto id = idOf(i + 1000000);
    auto peer = addressOf(i + 1);
    if (call(router, "PUT", id, peer) != 201 || call(router, "DELETE", id, peer) != 204) std::abort();
  }
  clock->advance(std::chrono::milliseconds(0));  // the manual clock lets go of the stopped timers first
  const std::string me = "192.0.2.1";
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < rounds; ++i) {
    auto id = idOf(i);
    if (call(router, "PUT", id, me) != 201 || call(router, "DELETE", id, me) != 204) std::abort();
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  relay->close();
  return ns / static_cast<double>(rounds);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const int runs = std::getenv("RUNS") ? std::atoi(std::getenv("RUNS")) : 5;
  const std::size_t clients = std::getenv("CLIENTS") ? std::strtoul(std::getenv("CLIENTS"), nullptr, 10) : 100000;
  std::ifstream loadavg("/proc/loadavg");
  std::string load;
  std::getline(loadavg, load);
  std::printf("conditions: load average %s; %d interleaved runs; %zu remembered clients\n", load.c_str(), runs,
              clients);
  std::vector<double> ours, base;
  for (int r = 0; r < runs; ++r) {
    if (r % 2) {
      ours.push_back(measure(clients, 2000));
      base.push_back(measure(0, 2000));
    } else {
      base.push_back(measure(0, 2000));
      ours.push_back(measure(clients, 2000));
    }
    std::printf("run %d: ours %.0f ns, baseline %.0f ns\n", r + 1, ours.back(), base.back());
  }
  const double o = median(ours), b = median(base);
  std::printf("result relay_clients_create ours=%.0f baseline=%.0f ratio=%.2f target=<=1.5\n", o, b, o / b);
}
