// Cost of a room creation and removal in the in-memory store while it remembers many recent clients: the
// per-client bookkeeping runs under the store's one lock, so its work must not grow with the number of
// addresses seen in the last minute. Ours: 100000 idle clients remembered (each created a room and removed
// it within the minute its creation allowance takes to refill, so it is kept); baseline: none. Interleaved, RUNS times; medians.
// Prints: result relay_clients_create ours=NS baseline=NS ratio=R target=<=1.5
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "relay/memory_store.h"

namespace {

using namespace kv::relay;
namespace asio = boost::asio;

const auto kDigest = kv::crypto::sha256("k");

ClientQuota quotaFor(std::size_t n) {
  return ClientQuota{{"198.51." + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256) + "#" +
                          std::to_string(n / 65536),
                      8, 1 << 20},
                     {}};
}

std::string idOf(std::size_t n) {
  std::string bytes(16, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(n >> (8 * i));
  return kv::base64Encode(bytes);
}

template <class T>
T now(asio::io_context& ioc, asio::awaitable<T> a) {
  T out{};
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { out = co_await std::move(a); }, asio::detached);
  ioc.restart();
  ioc.run();
  return out;
}

// Nanoseconds per creation and removal by one client, with `remembered` other clients idle in the store.
double measure(std::size_t remembered, std::size_t rounds) {
  asio::io_context ioc;
  auto clock = std::make_shared<ManualClock>();
  auto store = openMemoryStore(clock);
  for (std::size_t i = 0; i < remembered; ++i) {
    auto id = idOf(i + 1000000);
    now(ioc, store->createRoom(id, std::chrono::minutes(5), kDigest, kDigest, 1 << 30, quotaFor(i + 1)));
    now(ioc, store->removeRoom(id, kDigest, kDigest));
  }
  const ClientQuota me = quotaFor(0);
  clock->advance(std::chrono::milliseconds(0));  // the manual clock lets go of the stopped timers first
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < rounds; ++i) {
    auto id = idOf(i);
    now(ioc, store->createRoom(id, std::chrono::minutes(5), kDigest, kDigest, 1 << 30, me));
    now(ioc, store->removeRoom(id, kDigest, kDigest));
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  store->close();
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
