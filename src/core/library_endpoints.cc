// The note library under /v1/library: the committed document and the live notes merged.
#include "core/local_core.h"
#include "library/library_route.h"
#include "library/library_view.h"

namespace vocanta {

asio::awaitable<LocalResponse> LocalCore::libraryRoute(const LocalRequest& request) {
  assertOnStrand();
  LiveNotesMap<std::map<std::string, LocalNote>> live(notes_);
  LibraryContext context{*library_, live, librarySession_, libraryJobsRevision_};
  LocalResponse response;
  response.status = 200;
  response.contentType = "application/json";
  response.body = vocanta::libraryRoute(context, {request.method, request.path, request.body});
  co_return response;
}

}  // namespace vocanta
