// Waveform and cover previews of stored parts; playback through ticketed links is in
// playback_tickets.cc.
#include <sys/stat.h>

#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <limits>

#include "base/local_failure.h"
#include "base/media_types.h"
#include "base/text.h"
#include "core/local_core.h"
#include "core/media_endpoints_ranges.h"
#include "media/previews.h"
#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"
#include "platform/os/files.h"
#include "transcription/audio_decoding.h"
#include "transcription/note_files.h"

namespace vocanta {

namespace {

namespace fs = std::filesystem;

const char kMediaNotReady[] = "本机媒体尚未准备完成。";
const char kWaveformAfterTranscription[] = "转录完成后显示完整音频波形。";
enum class PreviewKind { cover, waveform };

// The "part" of a preview request body: its integer value, else 0. An integer too large for
// 64 bits is out of range of every note.
int64_t requestedPart(const LocalRequest& request) {
  nlohmann::json body = request.json();
  auto part = body.find("part");
  if (part == body.end()) return 0;
  if (part->is_number_unsigned()) {
    uint64_t value = part->get<uint64_t>();
    return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(value);
  }
  if (part->is_number_integer()) return part->get<int64_t>();
  return 0;
}

LocalResponse jsonBytes(std::string bytes) {
  LocalResponse response;
  response.body = std::move(bytes);
  response.contentType = "application/json";
  return response;
}

// What previews use of the core. On the core's strand only.
struct PreviewContext {
  WaitList<fs::path>& computing;  // cache files being computed
  const fs::path& root;
  asio::any_io_executor strand;
  // The note of an id; throws LocalFailure 404 when there is none.
  std::function<const LocalNote&(std::string_view id)> note;
  // Runs the work in the worker pool and resumes on the strand.
  std::function<asio::awaitable<std::string>(std::function<std::string()>)> offload;
};

PreviewContext previewContext(LocalCore& core, const fs::path& root) {
  return {core.playbackState().computing, root, core.strand(),
          [&core](std::string_view id) -> const LocalNote& { return core.note(id); },
          [&core](std::function<std::string()> work) { return core.offload(std::move(work)); }};
}

// Where the preview of one part lives, read from the note as it is now.
struct PreviewTarget {
  fs::path partFile;
  fs::path cache;
  std::optional<std::string> cached;  // the cache file's bytes when it can be read
};

// The checks before any computation: the note (404 when gone), the part (404 when out of
// range or not stored), the cache, and for a waveform without a cache the finished
// transcription (412).
PreviewTarget previewTarget(const PreviewContext& context, const std::string& id, int64_t part,
                            PreviewKind kind) {
  const LocalNote& note = context.note(id);
  auto extension = note.extensions.end();
  if (part >= 0 && part < note.parts) extension = note.extensions.find(std::to_string(part));
  if (extension == note.extensions.end()) throw LocalFailure(404, kMediaNotReady);
  NotePaths paths(context.root, id);
  PreviewTarget target;
  target.partFile = paths.part(part, extension->second);
  target.cache = kind == PreviewKind::cover ? paths.previewCache(part) : paths.waveformCache(part);
  target.cached = os::readSmallFile(target.cache);
  if (!target.cached && kind == PreviewKind::waveform && note.status != NoteStatus::succeeded) {
    throw LocalFailure(412, kWaveformAfterTranscription);
  }
  return target;
}

// Preview and waveform requests share every step but the computation. `context` outlives the
// request.
asio::awaitable<LocalResponse> previewDocument(const PreviewContext& context, std::string id,
                                               int64_t part, PreviewKind kind) {
  PreviewTarget target = previewTarget(context, id, part, kind);
  // Another request computing the same file: wait for it, then look again (the note may have
  // changed or gone meanwhile, and the cache is most likely there now).
  while (!target.cached && context.computing.running(target.cache)) {
    co_await context.computing.waitFor(target.cache, context.strand);
    target = previewTarget(context, id, part, kind);
  }
  if (target.cached) co_return jsonBytes(std::move(*target.cached));

  WaitList<fs::path>::Running running(context.computing, target.cache);
  // The work holds only a pointer into this frame, which outlives the computation.
  const fs::path* partFile = &target.partFile;
  std::function<std::string()> compute = [kind, partFile] {
    if (kind == PreviewKind::cover) return MediaPreviews::cover(*partFile);
    return MediaPreviews::waveform(readableAudio(*partFile));
  };
  asio::awaitable<std::string> computation = context.offload(std::move(compute));
  std::string document = co_await std::move(computation);
  // A note deleted meanwhile has lost its folder: nothing is written for it.
  context.note(id);
  os::writeFileAtomically(target.cache, document, 0600);
  co_return jsonBytes(std::move(document));
}

}  // namespace

asio::awaitable<LocalResponse> LocalCore::previewRequest(const LocalNote& note,
                                                         const LocalRequest& request) {
  assertOnStrand();
  const PreviewContext context = previewContext(*this, options_.root);
  asio::awaitable<LocalResponse> work =
      previewDocument(context, note.id, requestedPart(request), PreviewKind::cover);
  co_return co_await std::move(work);
}

asio::awaitable<LocalResponse> LocalCore::waveformRequest(const LocalNote& note,
                                                          const LocalRequest& request) {
  assertOnStrand();
  const PreviewContext context = previewContext(*this, options_.root);
  asio::awaitable<LocalResponse> work =
      previewDocument(context, note.id, requestedPart(request), PreviewKind::waveform);
  co_return co_await std::move(work);
}

LocalResponse LocalCore::playbackRequest(const LocalNote& note, const LocalRequest& request) {
  assertOnStrand();
  PlaybackContext context = playbackContext();
  return playbackLinks(context, note, request);
}

LocalResponse LocalCore::play(const std::string& ticket, const std::string& noteId,
                              const std::string& part, const LocalRequest& request) {
  assertOnStrand();
  PlaybackContext context = playbackContext();
  return playPart(context, ticket, noteId, part, request);
}

PlaybackContext LocalCore::playbackContext() {
  return {playback_, options_.root,
          [this](std::string_view id) -> const LocalNote& { return note(id); },
          options_.environment.now};
}

}  // namespace vocanta
