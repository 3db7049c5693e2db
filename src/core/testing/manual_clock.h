#pragma once

#include <chrono>

#include "core/core_timer.h"

namespace vocanta::testing {

// A clock that stands still until the test moves it, and core timers on it: a test gives the
// core `ManualClock::timers()` and then waits out the idle retention or a keepalive interval with
// `advance`, in no time. One clock for the whole test program; it only ever moves forward.
class ManualClock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ManualClock>;
  static constexpr bool is_steady = true;

  static time_point now();
  // Moves the clock forward; timers that become due fire within a millisecond or two.
  static void advance(duration by);

  static CoreTimers timers();
};

}  // namespace vocanta::testing
