#include <asio/post.hpp>

#include "base/local_failure.h"
#include "core/local_core.h"
#include "platform/crypto/random.h"
#include "transcription/note_files.h"

namespace vocanta {

namespace {

constexpr size_t kMaxStreams = 32;
constexpr const char* kKeepalive = ": keepalive\n\n";

void keepAlive(std::shared_ptr<CoreTimer> timer, std::weak_ptr<EventChannel> channel,
               std::chrono::seconds interval) {
  timer->wait(interval, [timer, channel, interval](std::error_code ec) {
    if (ec) return;
    auto sink = channel.lock();
    if (!sink || sink->ended()) return;
    sink->yield(kKeepalive);
    keepAlive(timer, channel, interval);
  });
}

}  // namespace

LocalResponse LocalCore::eventStream(const LocalNote& note) {
  assertOnStrand();
  size_t open = 0;
  for (const auto& [id, streams] : subscribers_) open += streams.size();
  if (open >= kMaxStreams) throw LocalFailure(429, "本地连接过多，请关闭重复页面。");

  std::string noteId = note.id;
  std::string subscriberId = crypto::randomUUID();
  auto channel = std::make_shared<EventChannel>();
  // The keepalive timer runs outside the core (on the I/O context) and only feeds its own sink.
  std::shared_ptr<CoreTimer> keepalive = options_.environment.timers(context_.get_executor());
  std::weak_ptr<LocalCore> weak = weak_from_this();
  // The connection ends a stream on the HTTP thread. An Asio timer is not thread-safe, so the
  // cancel goes to the timer's own executor; without a core that context may be gone, and the
  // next tick finds the channel ended and stops by itself.
  channel->setOnTermination([keepalive, weak, noteId, subscriberId] {
    if (auto core = weak.lock()) {
      asio::post(core->context_, [keepalive] { keepalive->cancel(); });
      asio::post(core->strand_,
                 [core, noteId, subscriberId] { core->removeSubscriber(noteId, subscriberId); });
    }
  });
  subscribers_[noteId].emplace(subscriberId, Subscriber{channel, keepalive});
  keepAlive(keepalive, channel, options_.keepaliveInterval);
  broadcast(note);

  LocalResponse response;
  response.status = 200;
  response.contentType = "text/event-stream";
  response.events = channel;
  return response;
}

void LocalCore::removeSubscriber(const std::string& noteId, const std::string& subscriberId) {
  assertOnStrand();
  auto it = subscribers_.find(noteId);
  if (it == subscribers_.end()) return;
  it->second.erase(subscriberId);
  if (it->second.empty()) subscribers_.erase(it);
}

void LocalCore::broadcast(const LocalNote& note) {
  assertOnStrand();
  if (auto watched = api_.watchers.find(note.id); watched != api_.watchers.end()) {
    // A watcher may end its own watch (or another's) while it runs.
    auto watchers = watched->second;
    for (auto& [watch, watcher] : watchers) watcher(note);
  }
  auto it = subscribers_.find(note.id);
  if (it == subscribers_.end()) return;
  std::string chunk;
  try {
    chunk = "event: note\ndata: " + encodeNote(note) + "\n\n";
  } catch (const std::exception&) {
    return;
  }
  for (auto& [id, subscriber] : it->second) subscriber.channel->yield(chunk);
}

void LocalCore::persist(const LocalNote& note) {
  assertOnStrand();
  writeNoteFile(options_.root, note);
  unsavedNotes_.erase(note.id);
  notes_.insert_or_assign(note.id, note);
  ++libraryJobsRevision_;
  broadcast(note);
}

}  // namespace vocanta
