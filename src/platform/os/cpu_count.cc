/*
 * Works out a CPU count from the scheduler's affinity mask and the quotas of the process's control
 * groups. usableCpus() counts the mask first and then lowers it by cgroupCpus(), which finds the
 * group through /proc/self/cgroup and keeps the smallest limit it meets. Quota files that are
 * missing or do not parse count as no limit.
 */
#include "platform/os/cpu_count.h"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace vocanta::cpu {
namespace {

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  return text;
}

// Adding period - 1 before dividing rounds up: 150000 over 100000 gives 249999 / 100000 = 2. A
// quota of zero or less, such as the -1 that cgroup v1 uses for unlimited, means no limit.
std::optional<int> quotaCpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<int>(std::max(1LL, (quota + period - 1) / period));
}

// The cgroup this process belongs to, from /proc/self/cgroup: the v2 path ("0::/path"), or
// the v1 path of the "cpu" controller.
std::optional<std::string> cgroupPath(bool v2) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (v2 && line.starts_with("0::")) return path;
    if (!v2) {
      std::stringstream list(controllers);
      std::string name;
      while (std::getline(list, name, ',')) {
        // Whole names are compared, so "cpu,cpuacct" matches and "cpuset" does not.
        if (name == "cpu") return path;
      }
    }
  }
  return std::nullopt;
}

std::optional<int> cgroupCpus() {
  // cgroup v2: every level up to the root may set a limit; the tightest counts. Inside a
  // container the process's own path may not exist under its mount, so the mount's root is
  // read too.
  std::optional<int> tightest;
  auto consider = [&](std::optional<int> cpus) {
    if (cpus && (!tightest || *cpus < *tightest)) tightest = cpus;
  };
  if (auto path = cgroupPath(true)) {
    std::string folder = *path;
    while (true) {
      if (auto text = readSmallFile("/sys/fs/cgroup" + folder + "/cpu.max")) {
        consider(cpusFromCpuMax(*text));
      }
      if (folder.empty() || folder == "/") break;
      // Climbs one level: "/a/b" becomes "/a", then an empty string, which reads the mount's root
      // and ends the loop.
      folder = folder.substr(0, folder.find_last_of('/'));
    }
  }
  if (auto path = cgroupPath(false)) {
    for (const std::string& folder :
         {"/sys/fs/cgroup/cpu" + *path, std::string("/sys/fs/cgroup/cpu")}) {
      auto quota = readSmallFile(folder + "/cpu.cfs_quota_us");
      auto period = readSmallFile(folder + "/cpu.cfs_period_us");
      if (quota && period) {
        try {
          consider(quotaCpus(std::stoll(*quota), std::stoll(*period)));
        } catch (const std::exception&) {
        }
      }
    }
  }
  return tightest;
}

}  // namespace

std::optional<int> cpusFromCpuMax(const std::string& text) {
  std::stringstream in(text);
  std::string quota;
  long long period = 0;
  if (!(in >> quota >> period) || quota == "max") return std::nullopt;
  try {
    size_t used = 0;
    const long long value = std::stoll(quota, &used);
    // stoll stops at the first character that is not a digit, so "12x" would pass as 12 without
    // this check.
    if (used != quota.size()) return std::nullopt;
    return quotaCpus(value, period);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int usableCpus() {
  int cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = CPU_COUNT(&set);
  // hardware_concurrency() may itself return 0, which the final max turns into 1.
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  if (auto quota = cgroupCpus()) cpus = std::min(cpus, *quota);
  return std::max(1, cpus);
}

}  // namespace vocanta::cpu
