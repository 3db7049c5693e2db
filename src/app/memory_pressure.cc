#include "app/memory_pressure.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace vocanta {

namespace {

// Some task stalled on memory for 150 ms within a 2 s window (2 s is the smallest window an
// unprivileged process may use).
constexpr const char* kTrigger = "some 150000 2000000";

}  // namespace

struct MemoryPressureWatcher::State {
  int pressure = -1;
  int stop = -1;
  std::thread thread;
};

MemoryPressureWatcher::MemoryPressureWatcher(std::function<void()> onPressure)
    : state_(std::make_unique<State>()) {
  int fd = ::open("/proc/pressure/memory", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  if (::write(fd, kTrigger, std::strlen(kTrigger) + 1) < 0) {
    ::close(fd);
    return;
  }
  state_->pressure = fd;
  state_->stop = ::eventfd(0, EFD_CLOEXEC);
  // The thread uses this raw pointer, which stays valid because the destructor joins before state_
  // is destroyed.
  State* state = state_.get();
  state_->thread = std::thread([state, onPressure = std::move(onPressure)] {
    while (true) {
      pollfd fds[2] = {{state->pressure, POLLPRI, 0}, {state->stop, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop is tested first, so a pressure event arriving together with it no longer calls
      // onPressure.
      if (fds[1].revents) return;
      if (fds[0].revents & POLLERR) return;
      if (fds[0].revents & POLLPRI) onPressure();
    }
  });
}

MemoryPressureWatcher::~MemoryPressureWatcher() {
  if (state_->thread.joinable()) {
    uint64_t one = 1;
    // An eventfd write of 1 cannot fail short; should it fail, join still returns once the
    // watcher next wakes.
    if (::write(state_->stop, &one, sizeof one) < 0) {
    }
    state_->thread.join();
  }
  if (state_->pressure >= 0) ::close(state_->pressure);
  if (state_->stop >= 0) ::close(state_->stop);
}

}  // namespace vocanta
