#include "base/usable_cpus.h"

#include <gtest/gtest.h>

#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

namespace kv {
namespace {

TEST(UsableCpus, QuotaTexts) {
  struct Case {
    std::string_view max;
    std::optional<unsigned> cpus;
  } v2[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2u}, {"150000 100000", 2u}, {"50000 100000\n", 1u},
      {"100000 100000", 1u},          {"", std::nullopt},      {"0 100000", std::nullopt}, {"-1 100000", std::nullopt},
      {"100000", std::nullopt},       {"100000 0", std::nullopt},
  };
  for (auto& c : v2) EXPECT_EQ(quotaCpus(c.max), c.cpus) << c.max;
  struct CaseV1 {
    std::string_view quota, period;
    std::optional<unsigned> cpus;
  } v1[] = {
      {"-1\n", "100000\n", std::nullopt}, {"400000\n", "100000\n", 4u}, {"1\n", "100000\n", 1u},
      {"250000", "100000", 3u},           {"x", "100000", std::nullopt},
  };
  for (auto& c : v1) EXPECT_EQ(quotaCpus(c.quota, c.period), c.cpus) << c.quota << "/" << c.period;
}

#ifdef __linux__
TEST(UsableCpus, FollowsTheAffinityMask) {
  // On a thread of its own, so the test runner's mask stays as it was.
  unsigned all = 0, one = 0, two = 0;
  std::thread([&] {
    all = usableCpus();
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    int picked = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && picked < 2; ++cpu)
      if (CPU_ISSET(cpu, &mask)) {
        CPU_SET(cpu, &fewer);
        if (++picked == 1) {
          ASSERT_EQ(sched_setaffinity(0, sizeof fewer, &fewer), 0);
          one = usableCpus();
        }
      }
    ASSERT_EQ(sched_setaffinity(0, sizeof fewer, &fewer), 0);
    two = usableCpus();
  }).join();
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(one, 1u);
  EXPECT_EQ(two, std::min(all, 2u));
}
#endif

}  // namespace
}  // namespace kv
