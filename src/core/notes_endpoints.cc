// Note creation, part upload and note editing: the endpoints that change notes on request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "base/data_root_files.h"
#include "base/limits.h"
#include "base/local_failure.h"
#include "base/media_types.h"
#include "base/text.h"
#include "core/local_core.h"
#include "http/request_parser.h"
#include "platform/crypto/sha256.h"
#include "platform/os/file_reads.h"
#include "platform/os/files.h"
#include "transcription/characters.h"
#include "transcription/note_files.h"
#include "transcription/transcript_edit.h"

namespace vocanta {

namespace {

constexpr const char* kUploadRefused = "此本地版本支持 WAV、MP3、FLAC、M4A、MP4 和 MOV。";
constexpr const char* kTooLarge = "本地文件上限为 1 GB。";
constexpr size_t kVerifyPiece = 128 << 10;

using os::UniqueFd;

int64_t fileSize(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_size;
}

// SHA-256 of up to `size` bytes of `path` from `offset`, read in pieces so the range is never
// held whole. `read` is set to the number of bytes that were there.
crypto::Digest rangeDigest(const std::filesystem::path& path, int64_t offset, int64_t size,
                           int64_t& read) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw os::systemError(errno, "open " + path.string());
  // One buffer per thread, kept: fresh pages for every chunk cost more than the hashing.
  thread_local std::unique_ptr<char[]> piece(new char[kVerifyPiece]);
  const os::RangeDigest digest =
      os::digestRange(fd.get(), offset, size, {piece.get(), kVerifyPiece}, "read");
  read = digest.length;
  return digest.digest;
}

// Whether the stored bytes at [offset, offset + size) of `stored` equal the chunk file, compared
// by their SHA-256 digests. Blocking: runs in the worker pool.
bool sameBytes(const std::filesystem::path& stored, int64_t offset,
               const std::filesystem::path& chunk, int64_t size) {
  int64_t readChunk = 0;
  crypto::Digest chunkDigest = rangeDigest(chunk, 0, size, readChunk);
  int64_t readStored = 0;
  crypto::Digest storedDigest = rangeDigest(stored, offset, size, readStored);
  return readStored > 0 && storedDigest == chunkDigest;
}

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

asio::awaitable<void> LocalCore::waitForAppends(std::string id) {
  assertOnStrand();
  while (appending_.running(id)) co_await appending_.waitFor(id, strand_);
}

LocalResponse LocalCore::createNote(const LocalRequest& request) {
  assertOnStrand();
  nlohmann::json body = request.json();
  auto id = body.find("id");
  auto title = body.find("title");
  auto parts = body.find("parts");
  if (id == body.end() || !id->is_string() || title == body.end() || !title->is_string() ||
      parts == body.end() || !parts->is_number_integer()) {
    throw LocalFailure(400, "Invalid local note");
  }
  int64_t partCount = parts->get<int64_t>();
  std::string titleText = title->get<std::string>();
  // A title is shown in lists and terminals: no control or direction-changing character.
  if (partCount < 1 || partCount > limits::kMaxParts || titleText.empty() ||
      exceedsCharacters(titleText, limits::kMaxTitleCharacters) ||
      text::hasControlCharacters(titleText)) {
    throw LocalFailure(400, "Invalid local note");
  }
  std::string noteId = checkedID(id->get<std::string>());
  std::string language = requestedLanguage(body);
  if (auto existing = notes_.find(noteId); existing != notes_.end()) {
    LocalNote note = existing->second;
    if (note.parts != partCount) {
      throw LocalFailure(409, "本地草稿的分段数量已改变，请保留原始录音。");
    }
    if (note.status == NoteStatus::draft || note.status == NoteStatus::failed) {
      note.title = titleText;
      note.language = language;
      persist(note);
    }
    return LocalResponse::json(toJson(note), 200);
  }
  LocalNote note;
  note.id = noteId;
  note.title = titleText;
  note.language = language;
  note.created_at = now();
  note.parts = partCount;
  note.status = NoteStatus::draft;
  note.progress = 0;
  persist(note);
  return LocalResponse::json(toJson(note), 201);
}

asio::awaitable<LocalResponse> LocalCore::uploadPart(std::string id, std::string partText,
                                                     const LocalRequest& request) {
  assertOnStrand();
  // Nothing below may run beside an append to the same note: it would roll that append back.
  co_await waitForAppends(id);
  LocalNote note = this->note(id);
  std::optional<int64_t> index = text::decimalDigits(partText);
  int64_t part = index.value_or(-1);
  std::string extension = request.header("x-audio-extension");
  if (isBusy(note) || note.status == NoteStatus::succeeded || !index || part < 0 ||
      part >= note.parts || !request.temporaryFile || !media_types::isMediaExtension(extension)) {
    throw LocalFailure(400, kUploadRefused);
  }
  NotePaths paths(options_.root, note.id);
  std::filesystem::path destination = paths.part(part, extension);

  struct stat st;
  if (::stat(request.temporaryFile->c_str(), &st) != 0) {
    throw os::systemError(errno, "stat " + request.temporaryFile->string());
  }
  int64_t chunk = st.st_size;
  auto offsetHeader = request.headers.find("x-audio-offset");
  int64_t offset =
      http::parseContentLength(offsetHeader == request.headers.end() ? "0" : offsetHeader->second);
  if (offset < 0 || chunk > limits::kMaxChunkBytes) throw LocalFailure(400, "Invalid local chunk");
  if (chunk < 1 || offset > limits::kMaxRecordingBytes - chunk) throw LocalFailure(413, kTooLarge);

  // An append that a kill cut short is undone at start; one whose roll-back failed, here.
  os::rollBackInterruptedAppend(destination);
  int64_t existing = fileSize(destination);
  int64_t end = offset + chunk;
  int64_t projected = std::max(existing, end);
  // The other recording parts count; caches and decoded copies beside them do not.
  if (std::filesystem::exists(paths.folder())) {
    for (const auto& entry : std::filesystem::directory_iterator(paths.folder())) {
      std::string name = entry.path().filename().string();
      if (data_root::parseNoteFileName(name).kind != data_root::NoteFileKind::recordingPart ||
          name == destination.filename().string()) {
        continue;
      }
      projected += static_cast<int64_t>(std::filesystem::file_size(entry.path()));
    }
  }
  if (projected > limits::kMaxRecordingBytes) throw LocalFailure(413, kTooLarge);

  if (offset == existing) {
    os::createPrivateDirectories(paths.folder());
    // From the checks above to here nothing waited, so no other append of the note runs.
    std::exception_ptr failure;
    {
      WaitList<std::string>::Running running(appending_, id);
      auto appending = offload([destination, spool = *request.temporaryFile] {
        return os::appendWholeFile(destination, spool);
      });
      try {
        co_await std::move(appending);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
    // Deletion and transcription waited for the append; a rename may have happened.
    note = this->note(id);
  } else if (existing >= end) {
    auto comparing = offload([destination, offset, spool = *request.temporaryFile, chunk] {
      return sameBytes(destination, offset, spool, chunk);
    });
    std::exception_ptr failure;
    bool same = false;
    try {
      same = co_await std::move(comparing);
    } catch (...) {
      failure = std::current_exception();
    }
    // The note may have changed or gone while the pool compared.
    note = this->note(id);
    if (isBusy(note) || note.status == NoteStatus::succeeded) {
      throw LocalFailure(400, kUploadRefused);
    }
    if (failure) std::rethrow_exception(failure);
    if (!same) throw LocalFailure(409, "Local audio chunk checksum differs; recording retained");
  } else {
    throw LocalFailure(409, "Local audio chunk offset differs; recording retained");
  }

  if (request.header("x-audio-final") == "1") {
    note.extensions[std::to_string(part)] = extension;
    persist(note);
  }
  co_return LocalResponse::json({{"received_bytes", end}});
}

LocalResponse LocalCore::patchNote(const LocalNote& found, const LocalRequest& request) {
  assertOnStrand();
  nlohmann::json body = request.json();
  LocalNote note = patchedNote(found, body);
  persist(note);
  return LocalResponse::json(toJson(note));
}

}  // namespace vocanta
