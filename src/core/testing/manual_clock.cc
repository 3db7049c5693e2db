#include "core/testing/manual_clock.h"

#include <asio/basic_waitable_timer.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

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

// Every wait that has not ended yet, with the time it falls due. A wait ends when its handler
// is gone: run (after it returned), or dropped with its io_context.
std::mutex waitsLock;
std::condition_variable waitsChanged;
std::map<uint64_t, ManualClock::time_point> waits;  // guarded by waitsLock
uint64_t lastWait = 0;                              // guarded by waitsLock

class WaitRecord {
 public:
  explicit WaitRecord(ManualClock::time_point due) {
    std::lock_guard guard(waitsLock);
    number_ = ++lastWait;
    waits[number_] = due;
  }
  ~WaitRecord() {
    std::lock_guard guard(waitsLock);
    waits.erase(number_);
    waitsChanged.notify_all();
  }
  WaitRecord(const WaitRecord&) = delete;
  WaitRecord& operator=(const WaitRecord&) = delete;

 private:
  uint64_t number_ = 0;
};

// An Asio timer on the manual clock whose waits are on the record above.
class ManualCoreTimer final : public CoreTimer {
 public:
  explicit ManualCoreTimer(const asio::any_io_executor& executor) : timer_(executor) {}

  void wait(std::chrono::steady_clock::duration delay,
            std::function<void(std::error_code)> done) override {
    auto record = std::make_shared<WaitRecord>(ManualClock::now() + delay);
    timer_.wait(delay, [done = std::move(done), record](std::error_code error) { done(error); });
  }
  void cancel() override { timer_.cancel(); }

 private:
  WaitableCoreTimer<ManualTimer> timer_;
};

}  // namespace

ManualClock::time_point ManualClock::now() { return time_point(duration(ticks.load())); }

size_t ManualClock::advance(duration by) {
  std::unique_lock hold(waitsLock);
  ticks.fetch_add(by.count());
  std::vector<uint64_t> due;
  for (const auto& [number, when] : waits) {
    if (when <= now()) due.push_back(number);
  }
  waitsChanged.wait_for(hold, std::chrono::seconds(30), [&] {
    for (uint64_t number : due) {
      if (waits.count(number) > 0) return false;
    }
    return true;
  });
  return due.size();
}

CoreTimers ManualClock::timers() {
  return [](const asio::any_io_executor& executor) -> std::shared_ptr<CoreTimer> {
    return std::make_shared<ManualCoreTimer>(executor);
  };
}

}  // namespace vocanta::testing
