#include "core/testing/manual_clock.h"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace vocanta::testing {
namespace {

std::atomic<ManualClock::rep> ticks{0};

// An armed wait: when it is due, where its handler runs, and the handler.
struct Armed {
  ManualClock::time_point due;
  asio::any_io_executor executor;
  std::function<void(std::error_code)> done;
};

std::mutex registryLock;
std::map<uint64_t, Armed> armed;  // by timer number; guarded by registryLock
uint64_t lastNumber = 0;          // guarded by registryLock

// A core timer whose waits only end when the test moves the clock (or they are cancelled).
// Like an Asio timer: arming again or destroying it cancels the pending wait, whose handler
// then runs with operation_aborted.
class ManualCoreTimer final : public CoreTimer {
 public:
  explicit ManualCoreTimer(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  ~ManualCoreTimer() override { cancel(); }

  void wait(std::chrono::steady_clock::duration delay,
            std::function<void(std::error_code)> done) override {
    cancel();
    std::lock_guard guard(registryLock);
    number_ = ++lastNumber;
    armed[number_] = {ManualClock::now() + delay, executor_, std::move(done)};
  }

  void cancel() override {
    std::function<void(std::error_code)> done;
    {
      std::lock_guard guard(registryLock);
      auto found = armed.find(number_);
      if (found == armed.end()) return;
      done = std::move(found->second.done);
      armed.erase(found);
    }
    asio::post(executor_, [done = std::move(done)] { done(asio::error::operation_aborted); });
  }

 private:
  asio::any_io_executor executor_;
  uint64_t number_ = 0;
};

}  // namespace

ManualClock::time_point ManualClock::now() { return time_point(duration(ticks.load())); }

size_t ManualClock::advance(duration by) {
  std::vector<Armed> due;
  {
    std::lock_guard guard(registryLock);
    ticks.fetch_add(by.count());
    for (auto it = armed.begin(); it != armed.end();) {
      if (it->second.due <= now()) {
        due.push_back(std::move(it->second));
        it = armed.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::stable_sort(due.begin(), due.end(),
                   [](const Armed& a, const Armed& b) { return a.due < b.due; });
  // Each handler runs on its own executor; the clock waits until all of them have returned.
  struct Count {
    std::mutex lock;
    std::condition_variable changed;
    size_t left;
  };
  auto count = std::make_shared<Count>();
  count->left = due.size();
  for (Armed& timer : due) {
    asio::post(timer.executor, [done = std::move(timer.done), count] {
      done({});
      std::lock_guard guard(count->lock);
      --count->left;
      count->changed.notify_all();
    });
  }
  std::unique_lock hold(count->lock);
  count->changed.wait_for(hold, std::chrono::seconds(30), [&] { return count->left == 0; });
  return due.size();
}

CoreTimers ManualClock::timers() {
  return [](const asio::any_io_executor& executor) -> std::shared_ptr<CoreTimer> {
    return std::make_shared<ManualCoreTimer>(executor);
  };
}

}  // namespace vocanta::testing
