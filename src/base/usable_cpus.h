#pragma once
// How many processors this process may actually keep busy: the CPUs its affinity mask allows, lowered to a
// CPU quota of its control group where one is set. A container on a 64-core host limited to two CPUs, or a
// program started under taskset, sees its own share, not the machine.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kv {

// At least 1.
unsigned usableCpus();

// The CPUs a quota allows, rounded up: the text of a cgroup v2 "cpu.max" file ("max 100000" or "150000
// 100000"), or of cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us ("-1" for none). nullopt for no quota
// or text that is not one.
std::optional<unsigned> quotaCpus(std::string_view cpuMax);
std::optional<unsigned> quotaCpus(std::string_view quotaUs, std::string_view periodUs);

}  // namespace kv
