/*
 * Keeps one process-wide list of callbacks, which runAll empties and then calls in order.
 */
#include "app/quit_hooks.h"

#include <vector>

#include "base/mutex.h"

namespace vocanta::quit_hooks {

namespace {

struct Hooks {
  Mutex mutex;
  std::vector<std::function<void()>> list GUARDED_BY(mutex);
};

Hooks& hooks() {
  static Hooks hooks;
  return hooks;
}

}  // namespace

void add(std::function<void()> hook) {
  Hooks& all = hooks();
  MutexLock lock(all.mutex);
  all.list.push_back(std::move(hook));
}

void runAll() {
  Hooks& all = hooks();
  std::vector<std::function<void()>> taken;
  {
    // Taking the list under the lock but calling outside it lets a hook call add without deadlock.
    MutexLock lock(all.mutex);
    taken.swap(all.list);
  }
  for (auto& hook : taken) hook();
}

}  // namespace vocanta::quit_hooks
