#pragma once

// Every endpoint of the service in one table: its method and path, what answers it, who may
// call it, how large its body may be and whether the body goes to disk. The credential check
// and the request intake read the rules of a request's row as soon as its head is in; the
// core's router and the library's dispatch on the row's endpoint. Start reading here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/limits.h"
#include "http/error_shape.h"

namespace vocanta::http {

// Who may call an endpoint. Every request must come from an allowed origin to the service's
// own host name; beyond that:
enum class Access {
  open,         // nothing more (CORS preflights; playback links, which carry a ticket instead)
  localClient,  // the local client header ("X-Quenlo-Local: 1")
  token,        // the header and the token of a paired browser
  // Local programs on the OpenAI-compatible paths: no origin at all (a web page always sends
  // one), no local client header, an API key as the bearer token. Errors in OpenAI's shape.
  apiKey,
};

inline constexpr int64_t kMaxAudioBody = limits::kMaxChunkBytes;
inline constexpr int64_t kMaxLibraryBody = 8388608;  // a library document or import
inline constexpr int64_t kMaxOtherBody = 131072;
// A whole recording in one multipart body, with room for its framing and the small fields.
inline constexpr int64_t kMaxApiUploadBody = limits::kMaxRecordingBytes + 1048576;

// What answers a request. Rows named `...Unknown` answer 404 after the checks of their path
// (a note or library note that must exist), so that an unknown action on a missing note still
// says the note is missing.
enum class Endpoint {
  preflight,
  status,
  pair,
  resolveSource,
  createLink,
  prepare,
  suspend,
  listNotes,
  createNote,
  play,
  readNote,
  deleteNote,
  patchNote,
  noteStream,
  notePreview,
  noteWaveform,
  transcribe,
  playback,
  uploadPart,
  noteUnknown,
  librarySync,
  libraryImportFolders,
  libraryImportNote,
  libraryReadNote,
  libraryChangeNote,
  libraryDeleteNote,
  libraryNoteUnknown,
  libraryCreateFolder,
  libraryRenameFolder,
  libraryDeleteFolder,
  libraryUnknown,
  apiTranscription,
  apiModels,
  apiModel,
  apiUnknown,
  createApiKey,
  listApiKeys,
  revokeApiKey,
  unknown,
};

// Whether an endpoint is answered by the library (the core hands those over whole).
bool isLibraryEndpoint(Endpoint endpoint);
// Whether an endpoint belongs to the OpenAI-compatible paths (the core hands those over whole).
bool isApiEndpoint(Endpoint endpoint);

struct Route {
  // A request method, or "" for any.
  std::string_view method;
  // A path without parameters matches the path text exactly. One with parameters is matched
  // segment by segment, empty segments skipped: "{name}" takes one segment, a final "**" any
  // number (none too); the other segments must be equal.
  std::string_view pattern;
  Endpoint endpoint;
  Access access;
  int64_t bodyLimit;
  bool spooled;  // the body is written to an "incoming-" file, not kept in memory
};

// Whether a route's body is a multipart form read as it arrives: the spooled body of the
// OpenAI-compatible transcription, whose file part alone goes to disk.
inline bool takesForm(const Route& route) {
  return route.spooled && route.access == Access::apiKey;
}

// How the errors of a route's requests are written.
inline ErrorShape errorShape(const Route& route) {
  return route.access == Access::apiKey ? ErrorShape::openai : ErrorShape::local;
}

// The routes in the order they are tried; the last one matches every request.
extern const std::vector<Route> kRoutes;

struct RouteMatch {
  const Route* route;
  std::vector<std::string> parameters;  // the "{name}" segments in order
};

// The first route of kRoutes that `method` and `path` match (the last always does).
RouteMatch matchRoute(std::string_view method, std::string_view path);

}  // namespace vocanta::http
