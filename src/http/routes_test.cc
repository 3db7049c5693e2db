#include "http/routes.h"

#include <gtest/gtest.h>

namespace vocanta::http {
namespace {

TEST(RoutesTest, EachRequestFindsItsEndpointAndRules) {
  const std::string id = "0f5e2b1c-3d4a-4b6c-8d9e-0a1b2c3d4e5f";
  struct Case {
    const char* method;
    std::string path;
    Endpoint endpoint;
    Access access;
    int64_t bodyLimit;
    bool spooled;
  };
  const Case cases[] = {
      {"OPTIONS", "/v1/notes", Endpoint::preflight, Access::open, 131072, false},
      {"OPTIONS", "/v1/library/sync", Endpoint::preflight, Access::open, 8388608, false},
      {"GET", "/v1/status", Endpoint::status, Access::localClient, 131072, false},
      {"POST", "/v1/status", Endpoint::unknown, Access::localClient, 131072, false},
      {"POST", "/v1/pair", Endpoint::pair, Access::localClient, 131072, false},
      {"GET", "/v1/status/", Endpoint::unknown, Access::token, 131072, false},
      {"POST", "/v1/notes", Endpoint::createNote, Access::token, 131072, false},
      {"PUT", "/v1/notes/x/audio/0", Endpoint::uploadPart, Access::token, 2097152, true},
      {"PUT", "/v1/notes/" + id + "/audio/12", Endpoint::uploadPart, Access::token, 2097152, true},
      {"POST", "/v1/notes/x/audio/0", Endpoint::noteUnknown, Access::token, 131072, false},
      {"PUT", "/v1/notes/x/audio/0/more", Endpoint::noteUnknown, Access::token, 131072, false},
      {"PUT", "/v1/notes/x/audio", Endpoint::noteUnknown, Access::token, 131072, false},
      // Only the upload route spools, whatever else holds "/audio/".
      {"PUT", "/v1/library/import/audio/x", Endpoint::libraryUnknown, Access::token, 8388608,
       false},
      {"PUT", "/audio/x", Endpoint::unknown, Access::token, 131072, false},
      {"GET", "/v1/notes/" + id + "/stream", Endpoint::noteStream, Access::token, 131072, false},
      {"DELETE", "/v1/notes/" + id, Endpoint::deleteNote, Access::token, 131072, false},
      {"POST", "/v1/notes/" + id, Endpoint::noteUnknown, Access::token, 131072, false},
      {"GET", "/v1/play/t/" + id + "/0", Endpoint::play, Access::open, 131072, false},
      {"GET", "/v1/play/t", Endpoint::unknown, Access::open, 131072, false},
      {"POST", "/v1/play/t/" + id + "/0", Endpoint::unknown, Access::token, 131072, false},
      {"POST", "/v1/library/sync", Endpoint::librarySync, Access::token, 8388608, false},
      {"POST", "/v1/library", Endpoint::libraryUnknown, Access::token, 131072, false},
      {"GET", "/v1/library/notes/" + id, Endpoint::libraryReadNote, Access::token, 8388608, false},
      {"POST", "/v1/library/notes/" + id, Endpoint::libraryNoteUnknown, Access::token, 8388608,
       false},
      {"POST", "/v1/library/folders", Endpoint::libraryCreateFolder, Access::token, 8388608, false},
      {"DELETE", "/v1/library/folders/f", Endpoint::libraryDeleteFolder, Access::token, 8388608,
       false},
      {"GET", "/v1/x", Endpoint::unknown, Access::token, 131072, false},
      {"GET", "/", Endpoint::unknown, Access::token, 131072, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    RouteMatch match = matchRoute(c.method, c.path);
    EXPECT_EQ(match.route->endpoint, c.endpoint);
    EXPECT_EQ(match.route->access, c.access);
    EXPECT_EQ(match.route->bodyLimit, c.bodyLimit);
    EXPECT_EQ(match.route->spooled, c.spooled);
  }
}

TEST(RoutesTest, ParametersAreTheVariableSegmentsInOrder) {
  RouteMatch match = matchRoute("GET", "/v1/play/ticket/note/3");
  EXPECT_EQ(match.parameters, (std::vector<std::string>{"ticket", "note", "3"}));
  // Empty segments are skipped, as the router always did.
  match = matchRoute("PUT", "/v1/notes//n/audio/1");
  EXPECT_EQ(match.route->endpoint, Endpoint::uploadPart);
  EXPECT_EQ(match.parameters, (std::vector<std::string>{"n", "1"}));
}

}  // namespace
}  // namespace vocanta::http
