// The library endpoints through the running service: the merged view of live notes, the
// version that follows commits, note saves and restarts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/testing.h"

namespace vocanta {
namespace {

using nlohmann::json;
using testing::HttpResponse;
using testing::ServiceProcess;

constexpr const char* kNote = "0f5e2b1c-3d4a-4b6c-8d9e-0a1b2c3d4e5f";

class LibraryEndpointsTest : public ::testing::Test {
 protected:
  void start() {
    service = std::make_unique<ServiceProcess>(ServiceProcess::Options{root.path()});
    token = service->pair();
  }
  HttpResponse send(std::string method, std::string path, std::string body = "") {
    return testing::pairedExchange(service->port(), token, std::move(method), std::move(path),
                                   std::move(body));
  }
  json sync(std::optional<std::string> version = std::nullopt) {
    json body = json::object();
    if (version) body["version"] = *version;
    HttpResponse response = send("POST", "/v1/library/sync", body.dump());
    EXPECT_EQ(response.status, 200) << response.raw;
    return json::parse(response.body);
  }
  testing::TempDir root;
  std::unique_ptr<ServiceProcess> service;
  std::string token;
};

TEST_F(LibraryEndpointsTest, SnapshotFollowsNotesCommitsAndRestarts) {
  start();
  json first = sync();
  EXPECT_TRUE(first["entries"].empty());
  std::string version = first["version"];
  // The version is session:revision:jobs revision; the session is an upper-case UUID.
  EXPECT_EQ(version.size(), 36u + 4u);
  EXPECT_EQ(version.substr(36), ":0:0");
  EXPECT_EQ(sync(version), json({{"id", first["id"]}, {"unchanged", true}, {"version", version}}));

  // A note save changes the version and the note appears in the merged view.
  ASSERT_EQ(
      send("POST", "/v1/notes", json{{"id", kNote}, {"title", "Talk"}, {"parts", 1}}.dump()).status,
      201);
  json withNote = sync(version);
  EXPECT_NE(withNote["version"], version);
  ASSERT_EQ(withNote["entries"].size(), 1u);
  EXPECT_EQ(withNote["entries"][0]["id"], kNote);
  EXPECT_EQ(withNote["entries"][0]["summary"]["title"], "Talk");
  EXPECT_EQ(withNote["entries"][0]["document"]["status"], "draft");

  // A library change commits (revision + 1) and is kept across a restart, where the session,
  // and with it the version, is new.
  HttpResponse marked =
      send("PATCH", std::string("/v1/library/notes/") + kNote, json{{"favorite", true}}.dump());
  ASSERT_EQ(marked.status, 200) << marked.raw;
  EXPECT_EQ(json::parse(marked.body)["favorite"], true);
  std::string beforeRestart = sync()["version"];
  service.reset();
  start();
  json after = sync(beforeRestart);
  EXPECT_FALSE(after.contains("unchanged"));
  EXPECT_NE(after["version"], beforeRestart);
  EXPECT_EQ(after["id"], first["id"]);
  ASSERT_EQ(after["entries"].size(), 1u);
  EXPECT_EQ(after["entries"][0]["favorite"], true);

  EXPECT_EQ(send("GET", "/v1/library/nothing").status, 404);
}

}  // namespace
}  // namespace vocanta
