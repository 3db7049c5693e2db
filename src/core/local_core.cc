#include "core/local_core.h"

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "http/local_failure.h"
#include "platform/crypto/random.h"
#include "platform/os/files.h"
#include "library/library_store.h"
#include "models/model_files.h"
#include "transcription/note_files.h"

namespace vocanta {

LocalCore::LocalCore(asio::io_context& context, asio::thread_pool& workers,
                     Credentials& credentials, Options options)
    : context_(context),
      strand_(asio::make_strand(context)),
      workers_(workers),
      credentials_(credentials),
      options_(std::move(options)),
      librarySession_(crypto::randomUUID()) {}

std::shared_ptr<LocalCore> LocalCore::create(asio::io_context& context,
                                             asio::thread_pool& workers,
                                             Credentials& credentials, Options options) {
  std::shared_ptr<LocalCore> core(new LocalCore(context, workers, credentials, std::move(options)));
  core->loadState();
  return core;
}

void LocalCore::strandViolation() {
  std::fputs("LocalCore: a strand-only member ran outside the core's strand\n", stderr);
  std::abort();
}

void LocalCore::loadState() {
  const std::filesystem::path& root = options_.root;
  model_.generation = crypto::randomUUID();
  model_.selectedModel = models::readSelection(root);
  library_.emplace(LibraryStore::load(root));
  notes_ = readBackNotes(root);
  // Upload spools and temporaries of atomic writes of an earlier process.
  os::removeAtomicWriteTemporaries(root);
  std::error_code error;
  for (std::filesystem::directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().rfind("incoming-", 0) == 0) {
      std::error_code ignored;
      std::filesystem::remove_all(it->path(), ignored);
    }
  }
}

void LocalCore::handle(LocalRequest request, std::function<void(LocalResponse)> done) {
  asio::co_spawn(
      strand_,
      [self = shared_from_this(), request = std::move(request)]() mutable
      -> asio::awaitable<LocalResponse> { co_return co_await self->route(std::move(request)); },
      [done = std::move(done)](std::exception_ptr error, LocalResponse response) {
        done(error ? errorResponse(error) : std::move(response));
      });
}

void LocalCore::releaseSuspendedModelAsync() {
  asio::post(strand_, [self = shared_from_this()] { self->releaseSuspendedModel(std::nullopt); });
}

const LocalNote& LocalCore::note(std::string_view id) const {
  assertOnStrand();
  std::string checked = checkedID(id);
  auto it = notes_.find(checked);
  if (it == notes_.end()) throw LocalFailure(404, "Local note not found");
  return it->second;
}

asio::awaitable<LocalResponse> LocalCore::route(LocalRequest request) {
  assertOnStrand();
  const std::string& method = request.method;
  const std::string& path = request.path;
  std::vector<std::string> segments;
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) segments.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  auto unknown = [] { return LocalFailure(404, "Unknown local endpoint"); };

  if (method == "OPTIONS") co_return LocalResponse::json(nlohmann::json::object());
  if (segments.size() >= 2 && segments[0] == "v1" && segments[1] == "library") {
    co_return co_await libraryRoute(request);
  }
  if (method == "GET" && path == "/v1/status") co_return LocalResponse::json(status());
  if (method == "POST" && path == "/v1/pair") co_return pairBrowser(request);
  if (method == "POST" && path == "/v1/sources/resolve") co_return co_await resolveSource(request);
  if (method == "POST" && path == "/v1/links") co_return linkRequest(request);
  if (method == "POST" && path == "/v1/prepare") co_return co_await prepare(request);
  if (method == "POST" && path == "/v1/suspend") co_return co_await suspend(request);
  if (method == "GET" && path == "/v1/notes") co_return LocalResponse::json(noteListing(notes_));
  if (method == "POST" && path == "/v1/notes") co_return createNote(request);

  if (segments.size() == 5 && segments[0] == "v1" && segments[1] == "play" && method == "GET") {
    co_return play(segments[2], segments[3], segments[4], request);
  }
  if (segments.size() < 3 || segments[0] != "v1" || segments[1] != "notes") throw unknown();
  const LocalNote& found = note(segments[2]);
  std::string id = found.id;

  if (segments.size() == 3) {
    if (method == "GET") co_return LocalResponse::json(toJson(found));
    if (method == "DELETE") co_return deleteNote(id);
    if (method == "PATCH") co_return patchNote(found, request);
    throw unknown();
  }
  if (segments.size() == 4) {
    const std::string& action = segments[3];
    if (method == "GET" && action == "stream") co_return eventStream(found);
    if (method == "POST" && action == "preview") co_return co_await previewRequest(found, request);
    if (method == "POST" && action == "waveform") {
      co_return co_await waveformRequest(found, request);
    }
    if (method == "POST" && action == "transcribe") co_return co_await transcribeRequest(found);
    if (method == "POST" && action == "playback") co_return playbackRequest(found, request);
    throw unknown();
  }
  if (segments.size() == 5 && segments[3] == "audio" && method == "PUT") {
    co_return uploadPart(found, segments[4], request);
  }
  throw unknown();
}

LocalResponse LocalCore::pairBrowser(const LocalRequest& request) {
  assertOnStrand();
  auto authorization = request.headers.find("authorization");
  std::optional<std::string> header;
  if (authorization != request.headers.end()) header = authorization->second;
  if (auto token = credentials_.approvedToken(request.origin, header)) {
    return LocalResponse::json({{"token", *token}});
  }
  nlohmann::json body = request.json();
  auto connect = body.find("connect");
  if (connect == body.end() || !connect->is_boolean() || !connect->get<bool>()) {
    throw LocalFailure(428, "请在 Vocanta 网页开启本地模式以连接此浏览器。");
  }
  if (!options_.allowBrowserConnection) {
    throw LocalFailure(403, "请打开 Vocanta 本地组件后重新连接。");
  }
  return LocalResponse::json({{"token", credentials_.issueApprovedToken(request.origin)}});
}

LocalResponse LocalCore::deleteNote(const std::string& id) {
  assertOnStrand();
  requireDeletable(note(id));
  if (auto it = subscribers_.find(id); it != subscribers_.end()) {
    auto streams = std::move(it->second);
    subscribers_.erase(it);
    for (auto& [subscriberId, subscriber] : streams) {
      subscriber.keepalive->cancel();
      subscriber.channel->finish();
    }
  }
  removeNoteFolder(options_.root, id);
  notes_.erase(id);
  return LocalResponse::json({{"deleted", true}});
}

}  // namespace vocanta
