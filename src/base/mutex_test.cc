#include "base/mutex.h"

#include <gtest/gtest.h>

#include <thread>

namespace vocanta {
namespace {

TEST(MutexDeathTest, AssertHeldAbortsUnlessTheCallingThreadHoldsTheLock) {
  Mutex mutex;
  EXPECT_DEATH(mutex.assertHeld(), "without it");
  {
    MutexLock lock(mutex);
    mutex.assertHeld();
    EXPECT_DEATH(std::thread([&] { mutex.assertHeld(); }).join(), "without it");
    lock.unlock();
    EXPECT_DEATH(mutex.assertHeld(), "without it");
  }
  MutexLock again(mutex);  // the early unlock left it free
  mutex.assertHeld();
}

}  // namespace
}  // namespace vocanta
