#pragma once

#include <chrono>
#include <cstddef>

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
  // Moves the clock forward and waits until every wait that fell due has ended (its handler
  // ran on its timer's executor and returned), at most 30 s; returns how many fell due. So "no
  // timer fell due" is a fact the test can assert, not a pause it waits out. A wait cancelled
  // before it falls due is not counted. Call it from the test's thread, never from a timer's
  // executor.
  static size_t advance(duration by);

  static CoreTimers timers();
};

}  // namespace vocanta::testing
