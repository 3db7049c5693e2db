#pragma once

#include <functional>
#include <memory>

namespace vocanta {

// Watches the kernel's memory pressure-stall information (/proc/pressure/memory) with a
// trigger and calls `onPressure` on its own thread whenever the trigger fires. Where the kernel
// offers no such triggers, it does nothing.
class MemoryPressureWatcher {
 public:
  explicit MemoryPressureWatcher(std::function<void()> onPressure);
  ~MemoryPressureWatcher();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vocanta
