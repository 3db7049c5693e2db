#pragma once

#include <optional>
#include <string>

namespace vocanta::cpu {

// How many CPUs this process may keep busy: the CPUs of its affinity mask, lowered to the
// cgroup's CPU quota where one is set (cgroup v2 "cpu.max", else v1 "cpu.cfs_quota_us" over
// "cpu.cfs_period_us"), rounded up; at least 1. A process pinned to 2 of 15 cores, or in a
// container allowed 2 CPUs' time, gets 2, where the machine's count would start 15 threads.
int usableCpus();

// The quota part, from the text of a cgroup v2 "cpu.max" file ("max 100000" or
// "200000 100000"): CPUs' worth of time, rounded up; nullopt when there is no limit or the text
// is not one.
std::optional<int> cpusFromCpuMax(const std::string& text);

}  // namespace vocanta::cpu
