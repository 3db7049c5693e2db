#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/api_state.h"
#include "core/core_environment.h"
#include "core/core_timer.h"
#include "core/model_state.h"
#include "core/network_waits.h"
#include "core/openai_fields.h"
#include "core/playback_state.h"
#include "core/playback_tickets.h"
#include "core/transcription_state.h"
#include "core/wait_list.h"
#include "http/credentials.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "library/library_store.h"
#include "transcription/note.h"

namespace vocanta {

namespace testing {
class CorePeer;
}

// Facts about the running program that the status document reports.
struct ServiceFacts {
  std::string componentVersion = "development";
  // Contents/Resources of the running application folder, when it runs from one: where the
  // voice-activity model and the downloader are found.
  std::optional<std::filesystem::path> resources;
};

// The one owner of all service state. Every field is touched only on `strand_`; handlers and
// jobs are coroutines on that strand and re-read state after every co_await. Blocking work
// (hashing, decoding, inference) goes to the worker pool through `offload` and resumes here.
class LocalCore : public RequestHandler, public std::enable_shared_from_this<LocalCore> {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;

  struct Options {
    std::filesystem::path root;
    std::chrono::seconds idleRetention{900};
    bool allowBrowserConnection = true;
    ServiceFacts facts;
    std::chrono::seconds keepaliveInterval{15};
    // Clock, timers, download retry waits, recognizer loading and the job observer.
    CoreEnvironment environment;
  };

  // Creation in order: model choice, library, note read-back with the sweep of interrupted
  // work, removal of leftover upload spools. Throws when the root cannot be listed or a swept
  // note cannot be written back. Runs on the calling thread before the core is shared.
  static std::shared_ptr<LocalCore> create(asio::io_context& context, asio::thread_pool& workers,
                                           Credentials& credentials, Options options);

  // RequestHandler: routes on the strand; `done` gets the answer or the error answer.
  void handle(LocalRequest request, std::function<void(LocalResponse)> done) override;

  // Releases a recognizer that is resident while the local mode is off (memory pressure, idle
  // timer). Thread-safe: posts to the strand.
  void releaseSuspendedModelAsync();

  Strand& strand() { return strand_; }

  // Every member below that says "On the strand" begins with this check; it aborts with a
  // message when it fails. It is a thread-id compare, so every build keeps it.
  void assertOnStrand() const {
    if (!strand_.running_in_this_thread()) strandViolation();
  }

  // ---- On the strand ----------------------------------------------------------------------
  asio::awaitable<LocalResponse> route(LocalRequest request);
  nlohmann::json status() const;
  const LocalNote& note(std::string_view id) const;

  // Stores a changed note ("note.json", atomically), replaces it in memory, counts the change
  // and announces it to the note's streams. Throws on file failures; then nothing changed.
  void persist(const LocalNote& note);
  // Sends the note to every open stream of it; never fails.
  void broadcast(const LocalNote& note);

  const std::map<std::string, LocalNote>& notes() const {
    assertOnStrand();
    return notes_;
  }
  int64_t libraryJobsRevision() const {
    assertOnStrand();
    return libraryJobsRevision_;
  }

  // Runs `work` in the worker pool and resumes on the strand with its result (or exception).
  // This is the one bridge to the pool.
  //
  // The one compiler rule of the coroutines here: GCC 12 destroys twice an object without a
  // user-provided constructor (a lambda with captures, a braced aggregate) that is made in the
  // full expression of a co_await and passed by value to the awaited coroutine; a named object,
  // an object with a constructor of its own (std::string, std::function) and reference
  // parameters are not affected. Callers therefore make such arguments, and with them the
  // awaitable, before the co_await: `auto running = offload(work); co_await std::move(running);`.
  template <typename F>
  auto offload(F work) -> asio::awaitable<decltype(work())>;

  // Runs `work(stop)` on a thread of its own, off the compute pool, for waits on the network
  // (look-ups, feeds, downloads, the downloader); resumes on the strand with its result. `stop`
  // fires when `cancel` fires, when the service quits or when the core stops its waits. Callers
  // name the awaitable first, as with `offload`.
  template <typename F>
  auto offloadWait(F work, std::stop_token cancel)
      -> asio::awaitable<decltype(work(std::stop_token{}))>;
  // Stops every network wait and joins its thread (service teardown, after the strand stopped).
  void stopNetworkWaits() { network_.stopAndJoin(); }

  // ---- Model preparation, suspension and release (model_lifecycle.cc) ---------------------
  asio::awaitable<LocalResponse> prepare(const LocalRequest& request);
  asio::awaitable<LocalResponse> suspend(const LocalRequest& request);
  // Releases a recognizer resident while the local mode is off; with a generation, only when
  // it still matches (the idle timer), without one always (memory pressure).
  void releaseSuspendedModel(std::optional<std::string> generation);

  // ---- Jobs of the processing slot (job_runner.cc) -----------------------------------------
  // A job's body: never throws; a failure goes through failJob. It ends with finishJob.
  using Job = asio::awaitable<void> (LocalCore::*)(std::string id);
  // Takes the slot for `id` and runs `job` as a task of its own, after the current answer.
  void startJob(const std::string& id, Job job);
  // Marks the note "failed" with `message` and announces it. When the disk refuses that state
  // the note is failed in memory all the same, and the state is written again until it fits.
  void failJob(const std::string& id, const std::string& message);
  // Frees the slot and the preview run when `id` holds them.
  void finishJob(const std::string& id);

  // ---- Transcription (transcription_job.cc) ------------------------------------------------
  asio::awaitable<LocalResponse> transcribeRequest(const LocalNote& note);
  // Whether a job (a transcription, or a link import that ends in one) may start now: the
  // recognizer ready and the one processing slot free. The link endpoint refuses with its own
  // texts; requireJobSlot with the transcription's (412, 409), also for an import's restart.
  enum class JobSlot { free, modelNotReady, taken };
  JobSlot jobSlot() const;
  void requireJobSlot() const;
  // The job: parts to transcript. REQUIRES: `processing` holds `id`. Never throws; a failure
  // marks the note "failed". Ends with the processing slot and the preview run cleared.
  asio::awaitable<void> transcribe(std::string id);
  // Applies one live preview update of the chunk `run` (late, stale and stray ones are dropped).
  void receivePreview(const std::string& id, const std::string& run, const DecodePreview& update,
                      int64_t durationMs, const std::string& language);

  // ---- OpenAI-compatible paths (openai_endpoints.cc) and API keys (api_key_endpoints.cc) ----
  asio::awaitable<LocalResponse> apiRoute(http::Endpoint endpoint, LocalRequest request,
                                          std::vector<std::string> parameters);
  // Starts the first note queued by a transcription request while the slot was taken, once
  // it is free; called whenever a job ends.
  void startWaitingJob();
  // Calls `watcher` with the note after every change of it, until unwatchNote.
  uint64_t watchNote(const std::string& id, ApiState::Watcher watcher);
  void unwatchNote(const std::string& id, uint64_t watch);

  // ---- Library (library_endpoints.cc) ------------------------------------------------------
  asio::awaitable<LocalResponse> libraryRoute(const LocalRequest& request);

  // ---- Media previews and playback (media_endpoints.cc) ------------------------------------
  asio::awaitable<LocalResponse> previewRequest(const LocalNote& note, const LocalRequest& request);
  asio::awaitable<LocalResponse> waveformRequest(const LocalNote& note,
                                                 const LocalRequest& request);
  // The links carry the service port, read from the request's validated "host" header.
  LocalResponse playbackRequest(const LocalNote& note, const LocalRequest& request);
  LocalResponse play(const std::string& ticket, const std::string& noteId, const std::string& part,
                     const LocalRequest& request);
  // Tickets and preview computations in flight; on the strand only.
  PlaybackState& playbackState() {
    assertOnStrand();
    return playback_;
  }

  // ---- Media links (link_import.cc) --------------------------------------------------------
  asio::awaitable<LocalResponse> resolveSource(const LocalRequest& request);
  LocalResponse linkRequest(const LocalRequest& request);
  // The transcription request of a link note without its media: imports it again.
  LocalResponse restartImport(const LocalNote& note);
  // The import job. REQUIRES: `processing` holds `id`. Never throws; a failure marks the note
  // "failed" and frees the slot; on success the transcription run takes the note over.
  asio::awaitable<void> importLink(std::string id);
  // Download progress of the import of `id`, while it is "importing"; not written to disk.
  void mediaProgress(const std::string& id, double value);

 private:
  LocalCore(asio::io_context& context, asio::thread_pool& workers, Credentials& credentials,
            Options options);
  void loadState();
  [[noreturn]] static void strandViolation();

  LocalResponse pairBrowser(const LocalRequest& request);
  LocalResponse createApiKey(const LocalRequest& request);
  LocalResponse listApiKeys();
  LocalResponse revokeApiKey(const std::string& id);
  asio::awaitable<LocalResponse> apiTranscribe(LocalRequest request);
  // Makes the model a request names (none: the selected one) ready, preparing it when needed,
  // and waits for it. Throws ApiFailure when it cannot be or the client went away.
  asio::awaitable<void> apiModelReady(std::optional<LocalTranscriptionModel> model,
                                      std::stop_token clientGone);
  LocalResponse apiStream(const std::string& id);
  asio::awaitable<LocalResponse> apiAnswer(std::string id, openai::ResponseFormat format,
                                           std::stop_token clientGone);
  LocalResponse eventStream(const LocalNote& note);
  // Waits for the note's chunk appends in flight, then deletes it.
  asio::awaitable<LocalResponse> deleteNote(std::string id);
  LocalResponse createNote(const LocalRequest& request);
  // A chunk is appended to its part, and a resent chunk compared with the stored bytes, in
  // the worker pool; the note is read again after that.
  asio::awaitable<LocalResponse> uploadPart(std::string id, std::string part,
                                            const LocalRequest& request);
  // Returns once no chunk of note `id` is being appended (at once when none is). Whatever
  // changes a note's parts or reads them whole (another chunk, deletion, transcription) waits
  // here first, and reads the note again afterwards.
  asio::awaitable<void> waitForAppends(std::string id);
  LocalResponse patchNote(const LocalNote& note, const LocalRequest& request);
  void removeSubscriber(const std::string& noteId, const std::string& subscriberId);
  PlaybackContext playbackContext();
  // Whether a complete local copy of the model ("turbo" or "large-v3") exists.
  bool modelCached(const std::string& model) const;
  void startPreparation();
  asio::awaitable<void> runPreparation(std::string generation, std::stop_token cancellation);
  asio::awaitable<void> acceptPreparedModel(std::shared_ptr<whisper::Recognizer> current,
                                            nlohmann::json metrics, std::string generation,
                                            std::stop_token cancellation);
  void scheduleModelRelease();
  void scheduleUnsavedWrite();
  void writeUnsavedNotes();
  friend class testing::CorePeer;

  asio::io_context& context_;
  Strand strand_;
  asio::thread_pool& workers_;
  Credentials& credentials_;
  Options options_;
  // Pieces may keep their own private state here: see the *_state.h headers.

  ModelState model_;
  TranscriptionState transcription_;
  ApiState api_;
  PlaybackState playback_;
  std::optional<LibraryStore> library_;  // loaded at creation
  std::map<std::string, LocalNote> notes_;
  NetworkWaits network_;

  struct Subscriber {
    std::shared_ptr<EventChannel> channel;
    std::shared_ptr<CoreTimer> keepalive;
  };
  std::map<std::string, std::map<std::string, Subscriber>> subscribers_;
  int64_t libraryJobsRevision_ = 0;
  // Notes with a chunk append running in the worker pool, and the requests waiting for it.
  WaitList<std::string> appending_;
  // Notes whose state in memory the disk refused; written again by `unsavedWrite_`.
  std::set<std::string> unsavedNotes_;
  std::shared_ptr<CoreTimer> unsavedWrite_;
  std::string librarySession_;
};

}  // namespace vocanta

#include "core/local_core_inl.h"
