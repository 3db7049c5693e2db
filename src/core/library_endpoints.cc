// The note library under /v1/library: the committed document and the live notes merged.
#include "core/local_core.h"
#include "library/library_route.h"
#include "library/library_view.h"

namespace vocanta {

namespace {

// Library bodies may be megabytes of JSON, which takes the parser seconds. Large ones are parsed
// in the worker pool instead of on the core's strand, so that the core keeps answering
// (GET /v1/status) meanwhile.
constexpr size_t kParseAsideFrom = 64 << 10;

}  // namespace

asio::awaitable<LocalResponse> LocalCore::libraryRoute(const LocalRequest& request) {
  assertOnStrand();
  std::optional<ParsedLibraryBody> parsed;
  if (request.body.size() >= kParseAsideFrom) {
    auto parsing = offload([&body = request.body] { return parseLibraryBody(body); });
    parsed = co_await std::move(parsing);
  }
  LiveNotesMap<std::map<std::string, LocalNote>> live(notes_);
  LibraryContext context{*library_, live, librarySession_, libraryJobsRevision_};
  LocalResponse response;
  response.status = 200;
  response.contentType = "application/json";
  response.body = vocanta::libraryRoute(
      context, {request.method, request.path, request.body, parsed ? &*parsed : nullptr,
                request.route ? &*request.route : nullptr});
  co_return response;
}

}  // namespace vocanta
