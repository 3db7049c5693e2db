#include "core/testing/manual_clock.h"

#include <asio/basic_waitable_timer.hpp>
#include <atomic>

#include "core/waitable_core_timer.h"

namespace vocanta::testing {
namespace {

std::atomic<ManualClock::rep> ticks{0};

// Asio sleeps until a timer's expiry as the clock reckons it; this clock does not move by
// itself, so the reactor looks again every millisecond instead.
struct PollEveryMillisecond {
  static ManualClock::duration to_wait_duration(const ManualClock::duration& left) {
    return std::min<ManualClock::duration>(left, std::chrono::milliseconds(1));
  }
  static ManualClock::duration to_wait_duration(const ManualClock::time_point& expiry) {
    return to_wait_duration(expiry - ManualClock::now());
  }
};

using ManualTimer = asio::basic_waitable_timer<ManualClock, PollEveryMillisecond>;

}  // namespace

ManualClock::time_point ManualClock::now() { return time_point(duration(ticks.load())); }

void ManualClock::advance(duration by) { ticks.fetch_add(by.count()); }

CoreTimers ManualClock::timers() {
  return [](const asio::any_io_executor& executor) -> std::shared_ptr<CoreTimer> {
    return std::make_shared<WaitableCoreTimer<ManualTimer>>(executor);
  };
}

}  // namespace vocanta::testing
