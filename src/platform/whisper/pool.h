#pragma once

#include <algorithm>
#include <type_traits>
#include <utility>

namespace vocanta::whisper {

// The engine's compute threads. Matrix products run single-threaded inside OpenBLAS and are
// split across these threads by the kernels, so element-wise work and products share one set
// of threads and never compete with idle-spinning library threads.
class ThreadPool {
 public:
  // The process-wide pool; its size is fixed by the first call of resize() (blas::initialize).
  static ThreadPool& instance();
  void resize(int threads);
  int size() const { return threads_; }

  // Runs task(index, count) for index 0 .. count-1 (count = size()) on the pool and returns
  // when every index is done. Each index runs once, on whichever thread takes it first (the
  // caller included), so a task may rely on the index but not on the thread. A call from inside
  // a task runs all indices inline. Nothing is allocated: the task is passed by reference.
  template <typename Task>
  void run(Task&& task) {
    runIndices(threads_, std::forward<Task>(task));
  }

  // The same for `count` indices (1 .. 65535), handed out one at a time: with more indices
  // than threads, a thread that finishes early takes more of them.
  template <typename Task>
  void runIndices(int count, Task&& task) {
    using T = std::remove_reference_t<Task>;
    runErased(const_cast<void*>(static_cast<const void*>(&task)), count,
              [](void* t, int index, int count) { (*static_cast<T*>(t))(index, count); });
  }

 private:
  using Erased = void (*)(void* task, int index, int count);
  ThreadPool() = default;
  void runErased(void* task, int count, Erased call);
  int threads_ = 1;
};

// Splits [0, n) into one contiguous range per thread (boundaries multiples of `grain`) and
// runs body(begin, end) on each non-empty range.
template <typename Body>
void parallelFor(int n, int grain, Body&& body) {
  if (n <= 0) return;
  ThreadPool& pool = ThreadPool::instance();
  const int units = (n + grain - 1) / grain;
  if (pool.size() == 1 || units == 1) {
    body(0, n);
    return;
  }
  pool.run([&](int index, int count) {
    const int begin = std::min(n, units * index / count * grain);
    const int end = std::min(n, units * (index + 1) / count * grain);
    if (begin < end) body(begin, end);
  });
}

// Splits [0, n) into chunks of `grain` (the last may be shorter) and runs body(begin, end) on
// each, the threads taking chunks as they become free: for work whose speed differs between
// threads (memory-bound products on a shared machine), where equal shares would leave the
// faster threads waiting.
template <typename Body>
void parallelChunks(int n, int grain, Body&& body) {
  if (n <= 0) return;
  ThreadPool& pool = ThreadPool::instance();
  const int chunks = std::min((n + grain - 1) / grain, 0xffff);
  const int size = (n + chunks - 1) / chunks;
  if (pool.size() == 1 || chunks == 1) {
    body(0, n);
    return;
  }
  pool.runIndices(chunks, [&](int index, int) {
    const int begin = index * size;
    const int end = std::min(n, begin + size);
    if (begin < end) body(begin, end);
  });
}

}  // namespace vocanta::whisper
