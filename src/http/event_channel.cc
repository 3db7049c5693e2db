#include "http/event_channel.h"

namespace vocanta {

void EventChannel::yield(std::string chunk) { offer(std::move(chunk), false); }

void EventChannel::append(std::string chunk) { offer(std::move(chunk), true); }

void EventChannel::offer(std::string chunk, bool keepUntaken) {
  Handler handler;
  {
    MutexLock lock(mutex_);
    if (finished_ || cancelled_) return;
    if (!waiting_) {
      if (keepUntaken && pending_) {
        pending_->append(chunk);
      } else {
        pending_ = std::move(chunk);
      }
      return;
    }
    handler = std::move(waiting_);
    waiting_ = nullptr;
  }
  handler(std::move(chunk));
}

EventChannel::Termination EventChannel::takeTermination() {
  mutex_.assertHeld();
  Termination termination;
  termination.onTermination = std::move(onTermination_);
  onTermination_ = nullptr;
  if (cancelled_ || !pending_) {
    termination.waiting = std::move(waiting_);
    waiting_ = nullptr;
  }
  return termination;
}

void EventChannel::Termination::run() {
  if (waiting) waiting(std::nullopt);
  if (onTermination) onTermination();
}

void EventChannel::finish() {
  Termination termination;
  {
    MutexLock lock(mutex_);
    if (finished_ || cancelled_) return;
    finished_ = true;
    termination = takeTermination();
  }
  termination.run();
}

void EventChannel::cancel() {
  Termination termination;
  {
    MutexLock lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    pending_.reset();
    termination = takeTermination();
  }
  termination.run();
}

void EventChannel::next(Handler handler) {
  std::optional<std::string> chunk;
  {
    MutexLock lock(mutex_);
    if (pending_ && !cancelled_) {
      chunk = std::move(pending_);
      pending_.reset();
    } else if (!finished_ && !cancelled_) {
      waiting_ = std::move(handler);
      return;
    }
  }
  handler(std::move(chunk));
}

void EventChannel::setOnTermination(std::function<void()> onTermination) {
  MutexLock lock(mutex_);
  onTermination_ = std::move(onTermination);
}

bool EventChannel::ended() const {
  MutexLock lock(mutex_);
  return finished_ || cancelled_;
}

}  // namespace vocanta
