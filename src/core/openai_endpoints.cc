// The OpenAI-compatible paths: POST /v1/audio/transcriptions turns one multipart upload into a
// note of the library, transcribed by the same job as every other note (queued behind a
// running one), and answers with its transcript in the format asked, or streams the text as
// it is confirmed; GET /v1/models lists the catalogue. A client that goes away leaves its note
// to finish.
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>

#include "base/api_failure.h"
#include "base/data_root_files.h"
#include "base/limits.h"
#include "base/media_types.h"
#include "base/text.h"
#include "core/local_core.h"
#include "core/openai_form.h"
#include "http/multipart.h"
#include "platform/av/asset.h"
#include "platform/av/input.h"
#include "platform/crypto/random.h"
#include "platform/os/files.h"
#include "transcription/characters.h"
#include "transcription/note_files.h"

namespace vocanta {

namespace {

namespace fs = std::filesystem;

constexpr auto kModelPoll = std::chrono::milliseconds(100);
constexpr const char* kUntitled = "audio";

bool ended(NoteStatus status) {
  return status == NoteStatus::succeeded || status == NoteStatus::failed;
}

// The uploaded file until it becomes the note's part: removed unless kept.
struct StagedFile {
  fs::path path;
  bool kept = false;
  ~StagedFile() {
    if (kept) return;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

// The note's title: the file's own name, without any folder a sender put before it, as text
// (bytes that are not UTF-8 replaced) without the control and direction characters that titles
// never hold.
std::string titleOf(const std::string& filename) {
  const std::string name = text::repairedUtf8(filename.substr(filename.find_last_of("/\\") + 1));
  std::string clean;
  for (std::string_view rest = name; !rest.empty();) {
    const size_t length = std::max<size_t>(text::utf8SequenceLength(rest), 1);
    if (!text::isControlCodePoint(text::decodedCodePoint(rest, length))) {
      clean.append(rest.substr(0, length));
    }
    rest.remove_prefix(length);
  }
  clean = trimmedText(clean);
  if (clean.empty()) return kUntitled;
  return characterPrefix(clean, limits::kMaxTitleCharacters);
}

// What the uploaded file holds, and the extension its part is stored with.
struct CheckedUpload {
  av::AssetFacts facts;
  std::string extension;
};

// The extension for a container: the file name's when it names that container, else the
// container's own (a file sent without its name, or misnamed, is stored as what it is).
std::string partExtension(const std::string& filename, std::string_view container, bool video) {
  std::string named;
  if (size_t dot = filename.find_last_of('.'); dot != std::string::npos) {
    named = filename.substr(dot + 1);
    for (char& c : named) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (container == "wav" || container == "mp3" || container == "flac")
    return std::string(container);
  // The MP4 family: M4A, MP4 or MOV as named, else by whether it holds pictures.
  if (named == "m4a" || named == "mp4" || named == "mov") return named;
  return video ? "mp4" : "m4a";
}

// Refuses anything but a recording the service can transcribe. Blocking.
CheckedUpload checkedUpload(const fs::path& file, const std::string& filename) {
  const char* kNotMedia =
      "The file is not audio or video that the service can read (WAV, MP3, FLAC, M4A, MP4, MOV)";
  std::error_code error;
  if (fs::file_size(file, error) > static_cast<uintmax_t>(limits::kMaxRecordingBytes)) {
    throw ApiFailure(413, "The file is larger than 1 GB", "file", "file_too_large");
  }
  CheckedUpload checked;
  try {
    av::InputContextPtr input = av::openInput(file);
    checked.facts = av::probeAsset(file);
    checked.extension =
        partExtension(filename, input->iformat->name, checked.facts.videoTracks > 0);
  } catch (const std::exception&) {
    throw ApiFailure(400, kNotMedia, "file", "invalid_file");
  }
  const av::AssetFacts& facts = checked.facts;
  if (facts.audioTracks == 0 || !std::isfinite(facts.duration) || facts.duration <= 0) {
    throw ApiFailure(400, kNotMedia, "file", "invalid_file");
  }
  if (facts.duration > limits::kMaxRecordingSeconds) {
    throw ApiFailure(400, "The recording is longer than two hours", "file", "file_too_long");
  }
  return checked;
}

// A comment line now and then while nothing else is sent, so that a client's read timeout
// does not end a stream whose recognizer is busy with a long stretch. Added to what is pending,
// never in place of a delta.
void keepStreamAlive(std::shared_ptr<CoreTimer> timer, std::weak_ptr<EventChannel> channel,
                     std::chrono::seconds interval) {
  timer->wait(interval, [timer, channel, interval](std::error_code error) {
    if (error) return;
    auto sink = channel.lock();
    if (!sink || sink->ended()) return;
    sink->append(": keepalive\n\n");
    keepStreamAlive(timer, channel, interval);
  });
}

LocalResponse rendered(openai::Rendered answer) {
  LocalResponse response;
  response.status = 200;
  response.body = std::move(answer.body);
  response.contentType = std::move(answer.contentType);
  return response;
}

}  // namespace

asio::awaitable<LocalResponse> LocalCore::apiRoute(http::Endpoint endpoint, LocalRequest request,
                                                   std::vector<std::string> parameters) {
  assertOnStrand();
  switch (endpoint) {
    case http::Endpoint::apiModels:
      co_return LocalResponse::json(openai::modelList());
    case http::Endpoint::apiModel: {
      std::optional<nlohmann::json> entry = openai::modelEntry(parameters[0]);
      if (!entry) throw ApiFailure(404, "The model does not exist", "model", "model_not_found");
      co_return LocalResponse::json(*entry);
    }
    case http::Endpoint::apiTranscription: {
      auto transcribing = apiTranscribe(std::move(request));
      co_return co_await std::move(transcribing);
    }
    default:
      throw ApiFailure(404, "Unknown endpoint", std::nullopt, "unknown_url");
  }
}

asio::awaitable<LocalResponse> LocalCore::apiTranscribe(LocalRequest request) {
  assertOnStrand();
  std::optional<std::string> boundary = http::multipartBoundary(request.header("content-type"));
  const bool streamedIn = request.form || request.formError;
  if (!boundary || (!streamedIn && !request.temporaryFile)) {
    throw ApiFailure(400, "Send the request as multipart/form-data with a file field", std::nullopt,
                     "invalid_multipart");
  }
  // A form that came over a connection was read as it arrived: its file part is the
  // connection's spool file, which the connection removes unless it is moved away. A body
  // spooled whole (a request made without a connection) is read here.
  StagedFile staged{options_.root / data_root::uploadSpool(crypto::randomUUID())};
  openai::ReceivedForm form;
  std::optional<std::string> malformed = request.formError;
  if (request.form) {
    form = std::move(*request.form);
    staged.kept = true;  // nothing is staged here
  } else if (!streamedIn) {
    auto reading = offload([body = *request.temporaryFile, staging = staged.path, boundary] {
      return openai::readForm(body, staging, *boundary);
    });
    try {
      form = co_await std::move(reading);
    } catch (const http::MultipartError& error) {
      malformed = error.what();
    }
  }
  if (malformed) {
    throw ApiFailure(400, "Malformed multipart body: " + *malformed, std::nullopt,
                     "invalid_multipart");
  }
  const openai::TranscriptionFields fields = openai::readTranscriptionFields(form.fields);
  if (!form.file) throw ApiFailure(400, "The file field is required", "file");
  const fs::path upload = *form.file;
  // The file goes to the disk before it becomes the note's part; a form read from a spooled
  // body was synced as it was read.
  auto probing = offload([file = upload, name = form.filename, sync = streamedIn] {
    if (sync) openai::syncFile(file);
    return checkedUpload(file, name);
  });
  const CheckedUpload checked = co_await std::move(probing);

  auto readying = apiModelReady(fields.model, request.clientGone);
  co_await std::move(readying);

  LocalNote note;
  note.id = checkedID(crypto::randomUUID());
  note.title = titleOf(form.filename);
  note.language = fields.language;
  note.created_at =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  note.parts = 1;
  note.status = NoteStatus::queued;
  note.progress = 0;
  const std::string& extension = checked.extension;
  note.extensions["0"] = extension;
  const NotePaths paths(options_.root, note.id);
  try {
    os::createPrivateDirectories(paths.folder());
    fs::rename(upload, paths.part(0, extension));
    staged.kept = true;
    persist(note);
  } catch (...) {
    removeNoteFolder(options_.root, note.id);
    throw;
  }

  switch (jobSlot()) {
    case JobSlot::free:
      startJob(note.id, &LocalCore::transcribe);
      break;
    case JobSlot::taken:
      api_.waiting.push_back(note.id);
      break;
    case JobSlot::modelNotReady:
      failJob(note.id, "The local model was released before the transcription could start");
      throw ApiFailure(503, "The local model was released; send the request again", std::nullopt,
                       "model_not_ready");
  }
  if (fields.stream) co_return apiStream(note.id);
  auto answering = apiAnswer(note.id, fields.format, request.clientGone);
  co_return co_await std::move(answering);
}

asio::awaitable<void> LocalCore::apiModelReady(std::optional<LocalTranscriptionModel> model,
                                               std::stop_token clientGone) {
  assertOnStrand();
  auto selected = [this] { return model_.selectedModel.value_or(LocalTranscriptionModel::turbo); };
  auto ready = [&] {
    return model_.engine && model_.phase == ModelPhase::ready && (!model || *model == selected());
  };
  if (ready()) co_return;
  if (model && *model != selected() && (transcription_.processing || !api_.waiting.empty())) {
    throw ApiFailure(409, "Another model is transcribing now; ask for whisper-1 or try again later",
                     "model", "model_busy");
  }
  // The request switches the local mode on, with the model it names, as the page would.
  LocalRequest preparing;
  preparing.method = "POST";
  preparing.path = "/v1/prepare";
  if (model) preparing.body = nlohmann::json{{"model_id", models::rawValue(*model)}}.dump();
  std::optional<LocalFailure> refused;
  try {
    auto starting = prepare(preparing);
    co_await std::move(starting);
  } catch (const LocalFailure& failure) {
    refused = failure;
  }
  if (refused) {
    throw ApiFailure(refused->status() >= 500 ? 503 : refused->status(),
                     "The model could not be prepared: " + refused->message(), "model",
                     "model_not_ready");
  }
  asio::steady_timer poll(strand_);
  for (;;) {
    if (ready()) co_return;
    if (model_.phase == ModelPhase::error ||
        (model_.phase == ModelPhase::idle && !model_.preparation)) {
      throw ApiFailure(503,
                       "The model could not be prepared" +
                           (model_.message ? ": " + *model_.message : std::string()),
                       "model", "model_not_ready");
    }
    if (clientGone.stop_requested()) {
      throw ApiFailure(400, "The client went away", std::nullopt, "client_gone");
    }
    poll.expires_after(kModelPoll);
    std::error_code ignored;
    co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

asio::awaitable<LocalResponse> LocalCore::apiAnswer(std::string id, openai::ResponseFormat format,
                                                    std::stop_token clientGone) {
  assertOnStrand();
  auto wake = std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
  const uint64_t watch = watchNote(id, [wake](const LocalNote& note) {
    if (ended(note.status)) wake->cancel();
  });
  struct Unwatch {
    LocalCore* core;
    std::string id;
    uint64_t watch;
    ~Unwatch() { core->unwatchNote(id, watch); }
  } unwatch{this, id, watch};
  // The client's going away wakes the wait; the note goes on without it.
  std::stop_callback gone(clientGone, [strand = strand_, wake]() mutable {
    asio::post(strand, [wake] { wake->cancel(); });
  });
  for (;;) {
    auto it = notes_.find(id);
    if (it == notes_.end()) {
      throw ApiFailure(404, "The note was deleted before its transcription ended", std::nullopt,
                       "note_deleted");
    }
    const LocalNote& note = it->second;
    if (note.status == NoteStatus::succeeded && note.transcript) {
      co_return rendered(openai::renderTranscript(format, *note.transcript));
    }
    if (note.status == NoteStatus::failed) {
      throw ApiFailure(422, note.error.value_or("The transcription failed"), std::nullopt,
                       "transcription_failed");
    }
    // Nobody reads the answer any more.
    if (clientGone.stop_requested()) co_return LocalResponse::json(nlohmann::json::object());
    std::error_code woken;  // a cancel is the wake-up
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, woken));
    wake->expires_at(asio::steady_timer::time_point::max());
  }
}

LocalResponse LocalCore::apiStream(const std::string& id) {
  assertOnStrand();
  auto channel = std::make_shared<EventChannel>();
  struct Followed {
    std::string sent;  // the text sent so far
    uint64_t watch = 0;
    bool over = false;
  };
  auto followed = std::make_shared<Followed>();
  std::weak_ptr<LocalCore> weak = weak_from_this();
  auto onNote = [channel, followed, weak, id](const LocalNote& note) {
    if (followed->over) return;
    try {
      const std::vector<Cue>* cues = nullptr;
      if (note.status == NoteStatus::succeeded && note.transcript) {
        cues = &note.transcript->cues;
      } else if (note.transcript_preview) {
        cues = &note.transcript_preview->cues;
      }
      std::string text = cues ? openai::transcriptText(*cues) : followed->sent;
      // Confirmed text only grows; a preview that rewrote what was sent waits for the end.
      if (text.size() > followed->sent.size() && text.starts_with(followed->sent)) {
        channel->append(openai::streamEvent(
            {{"type", "transcript.text.delta"}, {"delta", text.substr(followed->sent.size())}}));
        followed->sent = text;
      }
      if (note.status == NoteStatus::succeeded) {
        channel->append(openai::streamEvent({{"type", "transcript.text.done"}, {"text", text}}));
        followed->over = true;
      } else if (note.status == NoteStatus::failed) {
        ApiFailure failure(422, note.error.value_or("The transcription failed"), std::nullopt,
                           "transcription_failed");
        channel->append(
            "data: " + errorResponse(std::make_exception_ptr(failure), ErrorShape::openai).body +
            "\n\n");
        followed->over = true;
      }
    } catch (const std::exception&) {
      followed->over = true;
    }
    if (followed->over) channel->finish();
  };
  std::shared_ptr<CoreTimer> keepalive = options_.environment.timers(strand_);
  channel->setOnTermination([weak, id, followed, keepalive] {
    if (auto core = weak.lock()) {
      asio::post(core->strand_, [core, id, followed, keepalive] {
        keepalive->cancel();
        core->unwatchNote(id, followed->watch);
      });
    }
  });
  followed->watch = watchNote(id, onNote);
  keepStreamAlive(keepalive, channel, options_.keepaliveInterval);

  LocalResponse response;
  response.status = 200;
  response.contentType = "text/event-stream";
  response.events = channel;
  return response;
}

void LocalCore::startWaitingJob() {
  assertOnStrand();
  while (!api_.waiting.empty() && !transcription_.processing) {
    const std::string id = api_.waiting.front();
    api_.waiting.pop_front();
    auto it = notes_.find(id);
    if (it == notes_.end() || it->second.status != NoteStatus::queued) continue;
    if (jobSlot() == JobSlot::modelNotReady) {
      failJob(id, "The local model was released before the transcription could start");
      continue;
    }
    startJob(id, &LocalCore::transcribe);
  }
}

uint64_t LocalCore::watchNote(const std::string& id, ApiState::Watcher watcher) {
  assertOnStrand();
  const uint64_t watch = ++api_.nextWatch;
  api_.watchers[id].emplace(watch, std::move(watcher));
  return watch;
}

void LocalCore::unwatchNote(const std::string& id, uint64_t watch) {
  assertOnStrand();
  auto it = api_.watchers.find(id);
  if (it == api_.watchers.end()) return;
  it->second.erase(watch);
  if (it->second.empty()) api_.watchers.erase(it);
}

}  // namespace vocanta
