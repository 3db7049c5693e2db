#include "core/network_waits.h"

#include <vector>

#include "media/platform_media.h"

namespace vocanta {

NetworkWaits::Combined::Combined(std::stop_token cancel, std::stop_token stopping) {
  byCaller_.emplace(std::move(cancel), Forward{&source_});
  byService_.emplace(std::move(stopping), Forward{&source_});
  byQuit_.emplace(MediaProcesses::shared().quitting(), Forward{&source_});
}

void NetworkWaits::finished(Running& running) {
  MutexLock guard(mutex_);
  running.finished = true;
}

void NetworkWaits::joinFinished() {
  std::vector<std::thread> done;
  {
    MutexLock guard(mutex_);
    for (auto it = running_.begin(); it != running_.end();) {
      if ((*it)->finished) {
        done.push_back(std::move((*it)->thread));
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (std::thread& thread : done) thread.join();
}

void NetworkWaits::stopAndJoin() {
  std::list<std::shared_ptr<Running>> all;
  {
    MutexLock guard(mutex_);
    stopping_.request_stop();
    all.swap(running_);
  }
  for (auto& running : all) {
    if (running->thread.joinable()) running->thread.join();
  }
}

}  // namespace vocanta
