#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>

namespace vocanta::os {

// Time passed since `start` on the steady clock, for durations that are reported.
inline int64_t millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}
inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// User and system CPU seconds of the whole process (all its threads) so far: on a shared
// machine, a difference of two divided by the thread count estimates the wall time the same work
// takes with the cores to itself.
inline double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace vocanta::os
