#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/mutex.h"

namespace vocanta {

// The byte-chunk sequence of one event-stream response. Producers (the core, a keepalive timer)
// `yield` chunks; the response writer takes them one at a time with `next`. At most one chunk
// waits untaken: a newer chunk replaces it, so a slow reader skips to the newest state and the
// memory per stream stays bounded. Thread-safe.
class EventChannel {
 public:
  using Handler = std::function<void(std::optional<std::string>)>;

  // Offers a chunk; replaces an untaken one. Ignored once the channel has ended.
  void yield(std::string chunk);
  // Offers a chunk that must not be lost: it is added to an untaken one instead (a stream of
  // increments, each of which the reader needs). Ignored once the channel has ended.
  void append(std::string chunk);

  // Ends the sequence from the producer side: the writer sends what is pending, then closes.
  void finish();

  // Ends the sequence from the consumer side (the connection went away or a write failed).
  void cancel();

  // Asks for the next chunk. `handler` gets it (or nullopt once the sequence is over), either
  // at once on the calling thread or later on a producer's thread; the caller re-posts it to
  // its own executor. One request at a time.
  void next(Handler handler);

  // Runs exactly once, when the sequence ends for either reason; set it before handing out.
  void setOnTermination(std::function<void()> onTermination);

  bool ended() const;

 private:
  // What ending the sequence leaves to run once the lock is let go: handlers never run under it.
  struct Termination {
    Handler waiting;
    std::function<void()> onTermination;
    void run();
  };
  Termination takeTermination() REQUIRES(mutex_);
  void offer(std::string chunk, bool keepUntaken);

  mutable Mutex mutex_;
  std::optional<std::string> pending_ GUARDED_BY(mutex_);
  Handler waiting_ GUARDED_BY(mutex_);
  bool finished_ GUARDED_BY(mutex_) = false;
  bool cancelled_ GUARDED_BY(mutex_) = false;
  std::function<void()> onTermination_ GUARDED_BY(mutex_);
};

}  // namespace vocanta
