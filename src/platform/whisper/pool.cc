#include "platform/whisper/pool.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace vocanta::whisper {
namespace {

thread_local bool insideTask = false;

// One region's claim state in one word, so that a claim can never take an index of another
// region: the region's number (high 32 bits), the next index to hand out and the index count
// (16 bits each).
constexpr uint64_t region(uint64_t word) { return word >> 32; }
constexpr int nextIndex(uint64_t word) { return static_cast<int>((word >> 16) & 0xffff); }
constexpr int indexCount(uint64_t word) { return static_cast<int>(word & 0xffff); }
constexpr uint64_t claimWord(uint64_t number, int next, int count) {
  return number << 32 | static_cast<uint64_t>(next) << 16 | static_cast<uint64_t>(count);
}

// Shared state of the workers; lives for the whole process (workers are detached).
struct Shared {
  std::atomic<uint64_t> claims{0};
  std::atomic<int> done{0};
  void* task = nullptr;
  void (*call)(void*, int, int) = nullptr;
};

Shared& shared() {
  static Shared* s = new Shared;
  return *s;
}

// Takes and runs indices of the region in `word` until none is left or another region has
// begun. Returns the word last seen. A worker that finishes a region's last index wakes the
// caller in case it sleeps.
uint64_t work(Shared& s, uint64_t word, bool isWorker) {
  const uint64_t number = region(word);
  while (region(word) == number && nextIndex(word) < indexCount(word)) {
    if (!s.claims.compare_exchange_weak(word, word + (uint64_t{1} << 16), std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      continue;  // `word` now holds the current value
    }
    // The claim succeeded on the region's own word: the task is that region's, and the
    // region cannot end before this index is counted done.
    const int count = indexCount(word);
    s.call(s.task, nextIndex(word), count);
    if (s.done.fetch_add(1, std::memory_order_acq_rel) + 1 == count && isWorker) {
      s.done.notify_one();
    }
    word = s.claims.load(std::memory_order_acquire);
  }
  return word;
}

void worker() {
  insideTask = true;
  Shared& s = shared();
  uint64_t seen = 0;  // the last region this worker found nothing more to do in
  for (;;) {
    // Spin briefly (the next region usually follows within microseconds), then sleep.
    uint64_t word = s.claims.load(std::memory_order_acquire);
    for (int spin = 0; region(word) == seen && spin < 2000; ++spin) {
      __builtin_ia32_pause();
      word = s.claims.load(std::memory_order_acquire);
    }
    while (region(word) == seen) {
      s.claims.wait(word, std::memory_order_acquire);
      word = s.claims.load(std::memory_order_acquire);
    }
    word = work(s, word, true);
    // Done with that region (or a newer one began, which the next pass takes).
    if (nextIndex(word) >= indexCount(word)) seen = region(word);
  }
}

std::mutex runLock;  // one parallel region at a time in the process
uint64_t regions = 0;

}  // namespace

ThreadPool& ThreadPool::instance() {
  static ThreadPool pool;
  return pool;
}

void ThreadPool::resize(int threads) {
  static std::once_flag once;
  std::call_once(once, [this, threads] {
    threads_ = threads > 0 ? std::min(threads, 0xffff) : 1;
    for (int i = 1; i < threads_; ++i) std::thread(worker).detach();
  });
}

// Indices are handed out one at a time to whichever thread asks first, the caller included: a
// worker the system has not scheduled leaves its share to the others instead of holding the
// whole region up (the machine is often shared with other busy processes).
void ThreadPool::runErased(void* task, int count, Erased call) {
  if (threads_ == 1 || insideTask) {
    for (int i = 0; i < count; ++i) call(task, i, count);
    return;
  }
  std::lock_guard guard(runLock);
  Shared& s = shared();
  s.task = task;
  s.call = call;
  s.done.store(0, std::memory_order_relaxed);
  regions = regions == 0xffffffffu ? 1 : regions + 1;  // 0 is "none yet" to the workers
  s.claims.store(claimWord(regions, 0, count), std::memory_order_release);
  s.claims.notify_all();
  insideTask = true;
  work(s, s.claims.load(std::memory_order_acquire), false);
  insideTask = false;
  int finished = s.done.load(std::memory_order_acquire);
  for (int spin = 0; finished != count && spin < 4000; ++spin) {
    __builtin_ia32_pause();
    finished = s.done.load(std::memory_order_acquire);
  }
  while (finished != count) {
    s.done.wait(finished, std::memory_order_acquire);
    finished = s.done.load(std::memory_order_acquire);
  }
}

}  // namespace vocanta::whisper
