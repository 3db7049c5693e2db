#include "http/routes.h"

namespace vocanta::http {

namespace {

using enum Endpoint;
using enum Access;

constexpr int64_t kOther = kMaxOtherBody;
constexpr int64_t kLibrary = kMaxLibraryBody;
constexpr int64_t kApiUpload = kMaxApiUploadBody;

// Cuts a path at its slashes and drops empty segments, so "/v1//notes/7/" gives "v1", "notes",
// "7". The results are views into the argument and must not outlive its text.
std::vector<std::string_view> segmentsOf(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t at = 0;
  // The bound includes path.size() so that a path ending in a slash, or an empty one, takes one
  // last pass that adds nothing; the step past the end then stops the loop.
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > at) segments.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return segments;
}

bool matches(std::string_view pattern, std::string_view path, std::vector<std::string>& out) {
  // An earlier row may have stored parameters before it failed. GET /v1/notes/7/stream first tries
  // "/v1/notes/{id}", which stores "7" and then fails on length; without the clear, the stream row
  // would return "7" twice.
  out.clear();
  if (pattern.find_first_of("{*") == std::string_view::npos) return pattern == path;
  std::vector<std::string_view> want = segmentsOf(pattern);
  std::vector<std::string_view> have = segmentsOf(path);
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "**") return true;
    if (i >= have.size()) return false;
    // front() needs a non-empty segment, which segmentsOf guarantees. The name inside the braces
    // is not used; handlers get parameters by position, as copies that do not depend on the path's
    // text, and with no check of their content.
    if (want[i].front() == '{') {
      out.emplace_back(have[i]);
    } else if (want[i] != have[i]) {
      return false;
    }
  }
  // Every wanted segment has matched by now; this refuses a path with segments left over, such as
  // "/v1/notes/7/stream" against "/v1/notes/{id}".
  return want.size() == have.size();
}

}  // namespace

// clang-format off
const std::vector<Route> kRoutes = {
    // method    path                                     endpoint              access       body limit     spooled
    {"POST",    "/v1/audio/transcriptions",              apiTranscription,     apiKey,      kApiUpload,    true},
    {"",        "/v1/audio/**",                          apiUnknown,           apiKey,      kOther,        false},
    {"GET",     "/v1/models",                            apiModels,            apiKey,      kOther,        false},
    {"GET",     "/v1/models/{model}",                    apiModel,             apiKey,      kOther,        false},
    {"",        "/v1/models",                            apiUnknown,           apiKey,      kOther,        false},
    {"",        "/v1/models/**",                         apiUnknown,           apiKey,      kOther,        false},

    {"OPTIONS", "/v1/library",                           preflight,            open,        kOther,        false},
    {"OPTIONS", "/v1/library/**",                        preflight,            open,        kLibrary,      false},
    {"OPTIONS", "/**",                                   preflight,            open,        kOther,        false},
    {"GET",     "/v1/status",                            status,               localClient, kOther,        false},
    {"",        "/v1/status",                            unknown,              localClient, kOther,        false},
    {"POST",    "/v1/pair",                              pair,                 localClient, kOther,        false},
    {"",        "/v1/pair",                              unknown,              localClient, kOther,        false},

    {"",        "/v1/library",                           libraryUnknown,       token,       kOther,        false},
    {"POST",    "/v1/library/sync",                      librarySync,          token,       kLibrary,      false},
    {"POST",    "/v1/library/import-folders",            libraryImportFolders, token,       kLibrary,      false},
    {"PUT",     "/v1/library/import/{id}",               libraryImportNote,    token,       kLibrary,      false},
    {"GET",     "/v1/library/notes/{id}",                libraryReadNote,      token,       kLibrary,      false},
    {"PATCH",   "/v1/library/notes/{id}",                libraryChangeNote,    token,       kLibrary,      false},
    {"DELETE",  "/v1/library/notes/{id}",                libraryDeleteNote,    token,       kLibrary,      false},
    {"",        "/v1/library/notes/{id}",                libraryNoteUnknown,   token,       kLibrary,      false},
    {"POST",    "/v1/library/folders",                   libraryCreateFolder,  token,       kLibrary,      false},
    {"PATCH",   "/v1/library/folders/{id}",              libraryRenameFolder,  token,       kLibrary,      false},
    {"DELETE",  "/v1/library/folders/{id}",              libraryDeleteFolder,  token,       kLibrary,      false},
    {"",        "/v1/library/**",                        libraryUnknown,       token,       kLibrary,      false},

    {"POST",    "/v1/api-keys",                          createApiKey,         token,       kOther,        false},
    {"GET",     "/v1/api-keys",                          listApiKeys,          token,       kOther,        false},
    {"DELETE",  "/v1/api-keys/{id}",                     revokeApiKey,         token,       kOther,        false},

    {"POST",    "/v1/sources/resolve",                   resolveSource,        token,       kOther,        false},
    {"POST",    "/v1/links",                             createLink,           token,       kOther,        false},
    {"POST",    "/v1/prepare",                           prepare,              token,       kOther,        false},
    {"POST",    "/v1/suspend",                           suspend,              token,       kOther,        false},
    {"GET",     "/v1/notes",                             listNotes,            token,       kOther,        false},
    {"POST",    "/v1/notes",                             createNote,           token,       kOther,        false},
    {"GET",     "/v1/play/{ticket}/{note}/{part}",       play,                 open,        kOther,        false},
    {"GET",     "/v1/play/**",                           unknown,              open,        kOther,        false},

    {"GET",     "/v1/notes/{id}",                        readNote,             token,       kOther,        false},
    {"DELETE",  "/v1/notes/{id}",                        deleteNote,           token,       kOther,        false},
    {"PATCH",   "/v1/notes/{id}",                        patchNote,            token,       kOther,        false},
    {"GET",     "/v1/notes/{id}/stream",                 noteStream,           token,       kOther,        false},
    {"POST",    "/v1/notes/{id}/preview",                notePreview,          token,       kOther,        false},
    {"POST",    "/v1/notes/{id}/waveform",               noteWaveform,         token,       kOther,        false},
    {"POST",    "/v1/notes/{id}/transcribe",             transcribe,           token,       kOther,        false},
    {"POST",    "/v1/notes/{id}/playback",               playback,             token,       kOther,        false},
    {"PUT",     "/v1/notes/{id}/audio/{part}",           uploadPart,           token,       kMaxAudioBody, true},
    {"",        "/v1/notes/{id}/**",                     noteUnknown,          token,       kOther,        false},

    {"",        "/**",                                   unknown,              token,       kOther,        false},
};
// clang-format on

bool isLibraryEndpoint(Endpoint endpoint) {
  // The default branch means a new library endpoint left out of this list compiles quietly and
  // counts as not belonging to the library. preflight is absent on purpose of the table: its rows
  // under /v1/library share one endpoint with those of other paths.
  switch (endpoint) {
    case librarySync:
    case libraryImportFolders:
    case libraryImportNote:
    case libraryReadNote:
    case libraryChangeNote:
    case libraryDeleteNote:
    case libraryNoteUnknown:
    case libraryCreateFolder:
    case libraryRenameFolder:
    case libraryDeleteFolder:
    case libraryUnknown:
      return true;
    default:
      return false;
  }
}

bool isApiEndpoint(Endpoint endpoint) {
  // createApiKey, listApiKeys and revokeApiKey do not belong here: their rows ask for the token of
  // a paired browser and write errors in the local shape.
  switch (endpoint) {
    case apiTranscription:
    case apiModels:
    case apiModel:
    case apiUnknown:
      return true;
    default:
      return false;
  }
}

RouteMatch matchRoute(std::string_view method, std::string_view path) {
  std::vector<std::string> parameters;
  for (const Route& route : kRoutes) {
    // Methods are compared exactly, case included, so "get /v1/status" passes over the GET row and
    // lands on the any-method row below it, which answers as unknown.
    if (!route.method.empty() && route.method != method) continue;
    // The pointer refers to an element of kRoutes, which is const and lives as long as the
    // program, so a request can keep it while it is being handled.
    if (matches(route.pattern, path, parameters)) return {&route, std::move(parameters)};
  }
  return {&kRoutes.back(), {}};  // not reached: the last route matches every path
}

}  // namespace vocanta::http
