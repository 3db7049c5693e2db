#pragma once

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/routes.h"
#include "library/library_store.h"
#include "library/library_view.h"

namespace vocanta {

// A request body parsed ahead of the route, away from the core's context: the JSON value, or
// the parse failure the route throws when it reads the body.
struct ParsedLibraryBody {
  std::optional<nlohmann::json> value;
  std::exception_ptr failure;
};
// Never throws. Thread-safe.
ParsedLibraryBody parseLibraryBody(std::string_view body);

// One request under /v1/library as the router hands it over.
struct LibraryRequest {
  std::string_view method;
  std::string_view path;  // without the query
  std::string_view body;  // raw bytes; also what import archives keep
  // `body` already parsed, taken by the route; when null the route parses `body` itself.
  ParsedLibraryBody* parsed = nullptr;
  // The route the connection matched; when null the route matches `method` and `path` itself.
  const http::RouteMatch* match = nullptr;
};

// What the library endpoints use of the core. Runs on the core's serialized context only.
struct LibraryContext {
  LibraryStore& store;     // the committed library; changes go through store.commit
  const LiveNotes& notes;  // the live note records
  std::string session;     // librarySession of this process
  int64_t jobsRevision;    // libraryJobsRevision
};

// Answers every request whose path begins with the segments "v1", "library": sync, folder
// and note imports, note read/change/delete, folder create/rename/delete. Returns the body
// of the 200 answer as compact JSON text (content type "application/json"). Throws LocalFailure
// with the endpoint's status and message; DecodeError (a body that is not JSON, or an object that
// is not a record) and file-system errors are thrown as they are and take the generic failure
// answer.
std::string libraryRoute(LibraryContext& context, const LibraryRequest& request);

}  // namespace vocanta
