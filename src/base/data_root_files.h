#pragma once

// Every file name of the data root, built and parsed here: a reader finds what lies on disk in
// one place. Names only; the modules that own the files decide what goes into them.
//
// <root>/
//   approved-connections.json        hashes of the paired browsers' tokens
//   api-keys.json                    the API keys of local programs, hashed, with their names
//   library.json                     the library document
//   library.previous.json            its copy before the last commit
//   library-damaged-<uuid>.json      a library document that could not be read, kept aside
//   whisper-model-selection.txt      the chosen model
//   whisperkit-1.0-model-path.txt    the last validated folder of "turbo" (models/model_catalog)
//   whisperkit-1.0-large-v3-path.txt the last validated folder of "large-v3"
//   models/                          downloaded models (models/model_files)
//     models/<owner>/<name>/         a downloaded repository (platform/hub)
//       .vocanta-download/<file>.part       a file being downloaded, resumed from its length
//       .vocanta-download/<file>.part.json  the file version the partial file belongs to
//       .vocanta-download/<file>.done       the file version that was downloaded whole
//     whisper/<variant>/             a variant folder: links to (or copies of) the files above
//   service.lock                     held by the running service
//   incoming-<uuid>                  the spool of an audio chunk being received
//   <note id>/                       one folder per note (a UUID in lower case)
//     note.json                      the note record
//     silero-vad-plan.json           the voice-activity plan of the last transcription
//     part-<n>.<extension>           recording part n, as uploaded or downloaded
//     part-<n>.decoded.m4a           its decoded copy, where the original cannot be read directly
//     part-<n>-preview-v1.json       cover image cache
//     part-<n>-waveform-v1.json      waveform peaks cache
//     media-import/                  the work folder of a link import, removed when it ends
//       source.partial               the download of the media under way
//       source.<extension>           the downloaded media before it becomes part 0
//       media.log                    the platform downloader's output
//
// Beside any file written through platform/os (in the root and in every note folder):
//   .<name>.tmp-<uuid>               the temporary of an atomic replacement of <name>; a start
//                                    removes those of the root
//   .<name>.append                   the record of an append to <name> under way; undone at the
//                                    next append or start

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vocanta::data_root {

inline constexpr const char* kApprovedConnections = "approved-connections.json";
inline constexpr const char* kApiKeys = "api-keys.json";
inline constexpr const char* kLibrary = "library.json";
inline constexpr const char* kPreviousLibrary = "library.previous.json";
inline constexpr const char* kModelSelection = "whisper-model-selection.txt";
inline constexpr const char* kModels = "models";
inline constexpr const char* kServiceLock = "service.lock";

// "incoming-<unique>", and whether a name is one (what a start removes).
std::string uploadSpool(std::string_view unique);
bool isUploadSpool(std::string_view name);

// "library-damaged-<unique>.json".
std::string damagedLibrary(std::string_view unique);

// In a note folder.
inline constexpr const char* kNoteRecord = "note.json";
inline constexpr const char* kVadPlan = "silero-vad-plan.json";

// REQUIRES: `index` >= 0 (else std::invalid_argument); for `part`, `extension` is a media
// extension (media_types::isMediaExtension; else std::invalid_argument).
std::string part(int64_t index, std::string_view extension);
std::string decodedPart(int64_t index);
std::string previewCache(int64_t index);
std::string waveformCache(int64_t index);

// The work folder of a link import, and its files.
inline constexpr const char* kImportWorkFolder = "media-import";
inline constexpr const char* kImportPartial = "source.partial";
inline constexpr const char* kDownloaderLog = "media.log";
// "source.<extension>".
std::string importedSource(std::string_view extension);

// Write safety beside `name`: ".<name>.tmp-<unique>" and ".<name>.append".
std::string atomicWriteTemporary(std::string_view name, std::string_view unique);
std::string appendMarker(std::string_view name);
// The <unique> of a name made by atomicWriteTemporary with a unique of 36 characters (a
// UUID's length; the caller checks its form); nothing for any other name.
std::optional<std::string_view> atomicWriteUnique(std::string_view name);
// The <name> of a name made by appendMarker (never empty); nothing for any other name.
std::optional<std::string_view> appendedName(std::string_view marker);

enum class NoteFileKind {
  record,
  vadPlan,
  recordingPart,
  decodedPart,
  previewCache,
  waveformCache,
  other
};

struct NoteFileName {
  NoteFileKind kind = NoteFileKind::other;
  int64_t part = -1;      // for the per-part kinds
  std::string extension;  // for a recording part
};

// What a name found in a note folder is. Exactly the names the builders above make are
// recognised ("part-007.wav", "part-1.txt" and "part-1.decoded.mp3" are `other`).
NoteFileName parseNoteFileName(std::string_view name);

}  // namespace vocanta::data_root
