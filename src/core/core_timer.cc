/*
 * Supplies a timer factory: each call makes a new, separately owned steady-clock timer on the
 * given executor.
 */
#include "core/core_timer.h"

#include <asio/steady_timer.hpp>

#include "core/waitable_core_timer.h"

namespace vocanta {

CoreTimers steadyTimers() {
  return [](const asio::any_io_executor& executor) -> std::shared_ptr<CoreTimer> {
    return std::make_shared<WaitableCoreTimer<asio::steady_timer>>(executor);
  };
}

}  // namespace vocanta
