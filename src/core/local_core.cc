/*
 * Builds the service core from what is on disk, then answers requests by dispatching them on one
 * strand. `handle` spawns `route` there, and `route` sends library and API endpoints to their own
 * routers, answers service-wide endpoints directly and looks up the note before a note endpoint
 * runs. Failures travel as exceptions up to the completion handler in `handle`, which turns them
 * into error answers. State is loaded before the core is shared, so `loadState` runs without the
 * strand; the request paths after it assert that they are on it.
 */
#include "core/local_core.h"

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/data_root_files.h"
#include "base/local_failure.h"
#include "http/routes.h"
#include "library/library_store.h"
#include "models/model_files.h"
#include "platform/crypto/random.h"
#include "platform/os/files.h"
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

std::shared_ptr<LocalCore> LocalCore::create(asio::io_context& context, asio::thread_pool& workers,
                                             Credentials& credentials, Options options) {
  // The constructor is private, so `std::make_shared` cannot call it. Ownership by a shared_ptr
  // must exist before `handle` or `releaseSuspendedModelAsync` runs, as both call
  // `shared_from_this()`.
  std::shared_ptr<LocalCore> core(new LocalCore(context, workers, credentials, std::move(options)));
  core->loadState();
  return core;
}

// Aborts instead of throwing: an exception would be turned into an ordinary error answer by
// `handle`, and the service would go on with state touched off the strand.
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
  // Uses the non-throwing overloads: a listing error ends the sweep early and leaves the remaining
  // spools in place, without failing creation.
  for (std::filesystem::directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    if (data_root::isUploadSpool(it->path().filename().string())) {
      // Kept apart from `error`, which is the loop condition; one spool that cannot be removed
      // must not stop the sweep of the others.
      std::error_code ignored;
      std::filesystem::remove_all(it->path(), ignored);
    }
  }
}

void LocalCore::handle(LocalRequest request, std::function<void(LocalResponse)> done) {
  // Worked out before `request` is moved into the coroutine, because the completion handler needs
  // the shape when the request is gone.
  const ErrorShape shape = http::errorShape(*http::matchRoute(request.method, request.path).route);
  asio::co_spawn(
      strand_,
      [self = shared_from_this(), request = std::move(request)]() mutable
      -> asio::awaitable<LocalResponse> { co_return co_await self->route(std::move(request)); },
      [done = std::move(done), shape](std::exception_ptr error, LocalResponse response) {
        // When `error` is set, `response` is only a default-constructed placeholder and is
        // dropped.
        done(error ? errorResponse(error, shape) : std::move(response));
      });
}

void LocalCore::releaseSuspendedModelAsync() {
  // The captured `self` keeps the core alive until the posted release has run.
  asio::post(strand_, [self = shared_from_this()] { self->releaseSuspendedModel(std::nullopt); });
}

// The reference points into `notes_` and dangles once that entry is erased, so code that suspends
// should look the note up again. Throws a 404 failure for an id that has no note.
const LocalNote& LocalCore::note(std::string_view id) const {
  assertOnStrand();
  std::string checked = checkedID(id);
  auto it = notes_.find(checked);
  if (it == notes_.end()) throw LocalFailure(404, "Local note not found");
  return it->second;
}

asio::awaitable<LocalResponse> LocalCore::route(LocalRequest request) {
  assertOnStrand();
  using http::Endpoint;
  if (!request.route) request.route = http::matchRoute(request.method, request.path);
  // `match` and `parameters` refer into `request`, which is a by-value parameter and so lives in
  // the coroutine frame across suspensions.
  const http::RouteMatch& match = *request.route;
  const std::vector<std::string>& parameters = match.parameters;
  const Endpoint endpoint = match.route->endpoint;
  auto unknown = [] { return LocalFailure(404, "Unknown local endpoint"); };
  if (http::isLibraryEndpoint(endpoint)) co_return co_await libraryRoute(request);
  if (http::isApiEndpoint(endpoint)) {
    auto answering = apiRoute(endpoint, std::move(request), parameters);
    co_return co_await std::move(answering);
  }

  switch (endpoint) {
    case Endpoint::preflight:
      co_return LocalResponse::json(nlohmann::json::object());
    case Endpoint::status:
      co_return LocalResponse::json(status());
    case Endpoint::pair:
      co_return pairBrowser(request);
    case Endpoint::resolveSource:
      co_return co_await resolveSource(request);
    case Endpoint::createLink:
      co_return linkRequest(request);
    case Endpoint::prepare:
      co_return co_await prepare(request);
    case Endpoint::suspend:
      co_return co_await suspend(request);
    case Endpoint::listNotes:
      co_return LocalResponse::json(noteListing(notes_));
    case Endpoint::createNote:
      co_return createNote(request);
    case Endpoint::play:
      co_return play(parameters[0], parameters[1], parameters[2], request);
    case Endpoint::createApiKey:
      co_return createApiKey(request);
    case Endpoint::listApiKeys:
      co_return listApiKeys();
    case Endpoint::revokeApiKey:
      co_return revokeApiKey(parameters[0]);
    default:
      break;
  }
  // Must precede the note lookup: an unmatched path need not have a `parameters[0]`, and it should
  // be answered as an unknown endpoint, not as a missing note.
  if (endpoint == Endpoint::unknown) throw unknown();

  // The routes under /v1/notes/{id}: the note must exist before anything else is looked at.
  const LocalNote& found = note(parameters[0]);
  std::string id = found.id;
  switch (endpoint) {
    case Endpoint::readNote:
      co_return LocalResponse::json(toJson(found));
    case Endpoint::deleteNote: {
      auto deleting = deleteNote(id);
      co_return co_await std::move(deleting);
    }
    case Endpoint::patchNote:
      co_return patchNote(found, request);
    case Endpoint::noteStream:
      co_return eventStream(found);
    case Endpoint::notePreview:
      co_return co_await previewRequest(found, request);
    case Endpoint::noteWaveform:
      co_return co_await waveformRequest(found, request);
    case Endpoint::transcribe:
      co_return co_await transcribeRequest(found);
    case Endpoint::playback:
      co_return playbackRequest(found, request);
    case Endpoint::uploadPart: {
      auto uploading = uploadPart(id, parameters[1], request);
      co_return co_await std::move(uploading);
    }
    default:
      throw unknown();
  }
}

LocalResponse LocalCore::pairBrowser(const LocalRequest& request) {
  assertOnStrand();
  auto authorization = request.headers.find("authorization");
  std::optional<std::string> header;
  if (authorization != request.headers.end()) header = authorization->second;
  // A browser that already holds an approved token gets it back before the body is read, so
  // neither `connect` nor `allowBrowserConnection` matters to it.
  if (auto token = credentials_.approvedToken(request.origin, header)) {
    return LocalResponse::json({{"token", *token}});
  }
  nlohmann::json body = request.json();
  auto connect = body.find("connect");
  // Only the JSON boolean true counts as consent: `{"connect": 1}`, `{"connect": "true"}` and a
  // missing key all end in 428.
  if (connect == body.end() || !connect->is_boolean() || !connect->get<bool>()) {
    throw LocalFailure(428, "请在 Vocanta 网页开启本地模式以连接此浏览器。");
  }
  if (!options_.allowBrowserConnection) {
    throw LocalFailure(403, "请打开 Vocanta 本地组件后重新连接。");
  }
  return LocalResponse::json({{"token", credentials_.issueApprovedToken(request.origin)}});
}

asio::awaitable<LocalResponse> LocalCore::deleteNote(std::string id) {
  assertOnStrand();
  co_await waitForAppends(id);
  // Looked up only after the wait, since another request may have deleted the note meanwhile; that
  // case ends in 404. Nothing below suspends, so the rest of the deletion runs as one step on the
  // strand.
  requireDeletable(note(id));
  if (auto it = subscribers_.find(id); it != subscribers_.end()) {
    // The streams leave the map before they are closed, so a change to `subscribers_` set off by
    // closing one cannot disturb this loop.
    auto streams = std::move(it->second);
    subscribers_.erase(it);
    for (auto& [subscriberId, subscriber] : streams) {
      subscriber.keepalive->cancel();
      subscriber.channel->finish();
    }
  }
  // The folder goes first: if its removal throws, the note stays in `notes_` and deletion can be
  // requested again, though its streams are already closed.
  removeNoteFolder(options_.root, id);
  notes_.erase(id);
  co_return LocalResponse::json({{"deleted", true}});
}

}  // namespace vocanta
