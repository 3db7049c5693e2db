// The jobs of the single processing slot (a transcription, a link import): how one starts,
// fails and ends. Every job goes through here, so that each of them leaves the slot free and
// its note in a state the user can act on, whatever went wrong.
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "core/local_core.h"
#include "transcription/note_files.h"

namespace vocanta {

namespace {

// How often a failed state that could not be stored is written again.
constexpr std::chrono::seconds kUnsavedRetry{2};

}  // namespace

void LocalCore::startJob(const std::string& id, Job job) {
  assertOnStrand();
  transcription_.processing = id;
  auto self = shared_from_this();
  asio::co_spawn(
      strand_,
      [self, id, job]() -> asio::awaitable<void> {
        // The job starts after the answer that started it.
        co_await asio::post(self->strand_, asio::use_awaitable);
        auto running = ((*self).*job)(id);
        co_await std::move(running);
      },
      asio::bind_executor(strand_, [self, id](std::exception_ptr error) {
        // A job records its own failures; this only guards the slot.
        if (error) self->finishJob(id);
      }));
}

void LocalCore::failJob(const std::string& id, const std::string& message) {
  assertOnStrand();
  auto it = notes_.find(id);
  if (it == notes_.end()) return;
  // The note as it stands now; preview, progress and every file stay as they are.
  LocalNote failed = it->second;
  failed.status = NoteStatus::failed;
  failed.error = message;
  try {
    persist(failed);
  } catch (...) {
    // The disk refuses the failed state (it is full, say). The note is failed all the same:
    // it can be deleted or started again at once, and the state is written once there is room.
    it->second = std::move(failed);
    ++libraryJobsRevision_;
    broadcast(it->second);
    unsavedNotes_.insert(id);
    scheduleUnsavedWrite();
  }
}

void LocalCore::finishJob(const std::string& id) {
  assertOnStrand();
  if (transcription_.processing != id) return;
  transcription_.processing.reset();
  // Late preview updates of the job's last chunk are dropped.
  transcription_.previewRun.reset();
  startWaitingJob();
}

void LocalCore::scheduleUnsavedWrite() {
  assertOnStrand();
  if (unsavedWrite_) return;
  unsavedWrite_ = options_.environment.timers(strand_);
  unsavedWrite_->wait(kUnsavedRetry, [weak = weak_from_this()](const std::error_code& error) {
    auto self = weak.lock();
    if (error || !self) return;
    self->unsavedWrite_.reset();
    self->writeUnsavedNotes();
  });
}

void LocalCore::writeUnsavedNotes() {
  assertOnStrand();
  for (auto it = unsavedNotes_.begin(); it != unsavedNotes_.end();) {
    auto note = notes_.find(*it);
    try {
      // A note deleted meanwhile has nothing left to write.
      if (note != notes_.end()) writeNoteFile(options_.root, note->second);
      it = unsavedNotes_.erase(it);
    } catch (...) {
      ++it;
    }
  }
  if (!unsavedNotes_.empty()) scheduleUnsavedWrite();
}

}  // namespace vocanta
