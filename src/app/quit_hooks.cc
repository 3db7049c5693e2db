#include "app/quit_hooks.h"

#include <mutex>
#include <vector>

namespace vocanta::quit_hooks {

namespace {

std::mutex& hooksLock() {
  static std::mutex lock;
  return lock;
}

std::vector<std::function<void()>>& hooks() {
  static std::vector<std::function<void()>> list;
  return list;
}

}  // namespace

void add(std::function<void()> hook) {
  std::lock_guard guard(hooksLock());
  hooks().push_back(std::move(hook));
}

void runAll() {
  std::vector<std::function<void()>> taken;
  {
    std::lock_guard guard(hooksLock());
    taken.swap(hooks());
  }
  for (auto& hook : taken) hook();
}

}  // namespace vocanta::quit_hooks
