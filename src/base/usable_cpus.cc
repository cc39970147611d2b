#include "base/usable_cpus.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/decimal.h"

#ifdef __linux__
#include <sched.h>
#endif

namespace kv {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

std::optional<unsigned> ratio(std::uint64_t quota, std::uint64_t period) {
  if (quota == 0 || period == 0) return std::nullopt;
  std::uint64_t cpus = (quota + period - 1) / period;
  return static_cast<unsigned>(std::clamp<std::uint64_t>(cpus, 1, 1u << 16));
}

#ifdef __linux__
std::optional<std::string> fileText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The smallest quota on the way from the process's own group up to the root: a parent's limit binds its
// children too. Groups are read through /proc/self/cgroup, v2 ("0::/path") and v1 ("N:cpu,cpuacct:/path").
std::optional<unsigned> cgroupCpus() {
  auto groups = fileText("/proc/self/cgroup");
  if (!groups) return std::nullopt;
  std::optional<unsigned> least;
  auto consider = [&](std::optional<unsigned> cpus) {
    if (cpus && (!least || *cpus < *least)) least = cpus;
  };
  auto eachLevel = [](std::string path, const auto& visit) {
    for (;;) {
      visit(path);
      if (path.empty() || path == "/") return;
      auto slash = path.find_last_of('/');
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
  };
  std::string_view rest = *groups;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    auto first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string path(line.substr(second + 1));
    if (controllers.empty()) {
      eachLevel(path, [&](const std::string& p) {
        if (auto max = fileText("/sys/fs/cgroup" + (p == "/" ? std::string() : p) + "/cpu.max")) consider(quotaCpus(*max));
      });
      continue;
    }
    bool cpu = false;
    for (std::string_view c = controllers; !c.empty();) {
      auto comma = c.find(',');
      cpu = cpu || c.substr(0, comma) == "cpu";
      c = comma == std::string_view::npos ? std::string_view{} : c.substr(comma + 1);
    }
    if (!cpu) continue;
    // Inside a container the group's own folder is usually mounted as the hierarchy's root.
    for (std::string mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpuacct,cpu"}) {
      eachLevel(path, [&](const std::string& p) {
        std::string folder = mount + (p == "/" ? std::string() : p);
        auto quota = fileText(folder + "/cpu.cfs_quota_us"), period = fileText(folder + "/cpu.cfs_period_us");
        if (quota && period) consider(quotaCpus(*quota, *period));
      });
    }
  }
  return least;
}
#endif

}  // namespace

std::optional<unsigned> quotaCpus(std::string_view cpuMax) {
  cpuMax = trimmed(cpuMax);
  auto space = cpuMax.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto quota = parseDigits(cpuMax.substr(0, space)), period = parseDigits(trimmed(cpuMax.substr(space + 1)));
  if (!quota || !period) return std::nullopt;  // "max": no quota
  return ratio(*quota, *period);
}

std::optional<unsigned> quotaCpus(std::string_view quotaUs, std::string_view periodUs) {
  auto quota = parseDigits(trimmed(quotaUs)), period = parseDigits(trimmed(periodUs));
  if (!quota || !period) return std::nullopt;  // "-1": no quota
  return ratio(*quota, *period);
}

unsigned usableCpus() {
  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = std::max(1, CPU_COUNT(&set));
  if (auto quota = cgroupCpus()) cpus = std::min(cpus, *quota);
#endif
  return cpus;
}

}  // namespace kv
