#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/thread_annotations.h"

namespace vocanta {

// A std::mutex that knows its holder, so that code which requires it held can say so
// (`assertHeld`, checked in every build) and clang's analysis can follow it. Not recursive.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() {
    mutex_.lock();
    holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() RELEASE() {
    holder_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }
  // Aborts with a message unless the calling thread holds the mutex.
  void assertHeld() const ASSERT_CAPABILITY(this) {
    if (holder_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
      std::fputs("Mutex: a member that requires the lock ran without it\n", stderr);
      std::abort();
    }
  }

 private:
  std::mutex mutex_;
  // Only the holder writes its own id here, so reading it back is exact for the calling thread.
  std::atomic<std::thread::id> holder_{};
};

// Holds `mutex` from construction to destruction, or until `unlock` lets it go early.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    held_ = false;
    mutex_.unlock();
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

}  // namespace vocanta
