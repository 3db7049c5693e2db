// Notes through the running service: creation, resumable upload, event streams, editing and
// deletion, over real loopback sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "testing/testing.h"

namespace vocanta {
namespace {

using testing::errorMessage;
using testing::noteEvents;

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Client;
using testing::HttpResponse;
using testing::ServiceProcess;
using testing::TempDir;

constexpr const char* kNote = "0f5e2b1c-3d4a-4b6c-8d9e-0a1b2c3d4e5f";
constexpr const char* kOtherNote = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

class NotesTest : public ::testing::Test {
 protected:
  void start() {
    service = std::make_unique<ServiceProcess>(ServiceProcess::Options{root.path()});
    token = service->pair();
  }
  HttpResponse send(std::string method, std::string path, std::string body = "",
                    std::map<std::string, std::string> headers = {}) {
    return testing::pairedExchange(service->port(), token, std::move(method), std::move(path),
                                   std::move(body), std::move(headers));
  }
  HttpResponse createNote(const std::string& id, int parts = 1, std::string title = "Lecture") {
    return send("POST", "/v1/notes", json{{"id", id}, {"title", title}, {"parts", parts}}.dump());
  }
  HttpResponse put(const std::string& id, int part, const std::string& bytes, int64_t offset,
                   std::string extension = "wav", bool final = false) {
    std::map<std::string, std::string> headers{{"X-Audio-Extension", extension},
                                               {"X-Audio-Offset", std::to_string(offset)}};
    if (final) headers["X-Audio-Final"] = "1";
    return send("PUT", "/v1/notes/" + id + "/audio/" + std::to_string(part), bytes, headers);
  }
  std::unique_ptr<Client> openStream(const std::string& id) {
    return testing::openNoteStream(service->port(), token, id);
  }
  std::string partBytes(const std::string& id, const std::string& name) {
    std::ifstream in(root.path() / id / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A succeeded note with a transcript, stored before the service starts.
  void storeSucceededNote(const std::string& id, size_t cueTextSize = 5) {
    json cues = json::array();
    for (int i = 1; i <= 3; ++i) {
      cues.push_back({{"cue_id", i},
                      {"start_ms", i * 1000},
                      {"end_ms", i * 1000 + 900},
                      {"text", std::string(cueTextSize, static_cast<char>('a' + i))}});
    }
    json transcript = {{"schema_version", 1},
                       {"transcript_version_id", "A0A0A0A0-B1B1-4C2C-8D3D-E4E4E4E4E4E4"},
                       {"duration_ms", 4000},
                       {"source_language", "en"},
                       {"provider", "whisperkit_local"},
                       {"model", "openai_whisper-large-v3-v20240930_turbo_632MB"},
                       {"segmentation_version", "silero-v6.2-pack30-v1"},
                       {"timing_granularity", "segment"},
                       {"cues", cues}};
    json note = {{"id", id},
                 {"title", "Done"},
                 {"language", "en"},
                 {"created_at", 2},
                 {"parts", 1},
                 {"status", "succeeded"},
                 {"progress", 1},
                 {"extensions", {{"0", "wav"}}},
                 {"transcript", transcript}};
    fs::create_directories(root.path() / id);
    std::ofstream(root.path() / id / "note.json") << note.dump();
  }

  TempDir root;
  std::unique_ptr<ServiceProcess> service;
  std::string token;
};

TEST_F(NotesTest, CreationRules) {
  start();
  HttpResponse first = createNote(kNote, 2);
  EXPECT_EQ(first.status, 201);
  json note = json::parse(first.body);
  EXPECT_EQ(note["status"], "draft");
  EXPECT_EQ(note["language"], "auto");
  EXPECT_EQ(note["extensions"], json::object());
  EXPECT_FALSE(note.contains("error"));
  EXPECT_FALSE(note.contains("transcript"));
  EXPECT_EQ(fs::status(root.path() / kNote).permissions() & fs::perms::all, fs::perms::owner_all);

  HttpResponse again = createNote(kNote, 2, "Renamed");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(json::parse(again.body)["title"], "Renamed");

  const std::pair<json, std::pair<int, const char*>> refusals[] = {
      {{{"id", kOtherNote}, {"title", "t"}, {"parts", 0}}, {400, "Invalid local note"}},
      {{{"id", kOtherNote}, {"title", "t"}, {"parts", 257}}, {400, "Invalid local note"}},
      {{{"id", kOtherNote}, {"title", ""}, {"parts", 1}}, {400, "Invalid local note"}},
      {{{"id", kOtherNote}, {"title", std::string(201, 'x')}, {"parts", 1}},
       {400, "Invalid local note"}},
      {{{"id", kOtherNote}, {"title", "t"}, {"parts", "1"}}, {400, "Invalid local note"}},
      // Control characters would reach the terminals and lists that show titles.
      {{{"id", kOtherNote}, {"title", "a\x1B]52;c;eA==\x07"}, {"parts", 1}},
       {400, "Invalid local note"}},
      {{{"id", kOtherNote},
        {"title",
         "a\xC2\x9B"
         "2J"},
        {"parts", 1}},
       {400, "Invalid local note"}},
      {{{"id", kOtherNote}, {"title", "a\xE2\x80\xAE"}, {"parts", 1}}, {400, "Invalid local note"}},
      {{{"id", "../../etc"}, {"title", "t"}, {"parts", 1}}, {400, "Invalid note identifier"}},
      {{{"id", kOtherNote}, {"title", "t"}, {"parts", 1}, {"language", "fr"}},
       {400, "请选择自动、中文或英文识别。"}},
      {{{"id", kNote}, {"title", "t"}, {"parts", 3}},
       {409, "本地草稿的分段数量已改变，请保留原始录音。"}},
  };
  for (const auto& [body, expected] : refusals) {
    SCOPED_TRACE(body.dump());
    HttpResponse response = send("POST", "/v1/notes", body.dump());
    EXPECT_EQ(response.status, expected.first);
    EXPECT_EQ(errorMessage(response), expected.second);
  }
  // 200 user-perceived characters is the limit, not 200 bytes.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xe7\xac\x94";  // 笔
  EXPECT_EQ(createNote(kOtherNote, 1, wide).status, 201);
}

TEST_F(NotesTest, ResumableUploadEdgeCases) {
  start();
  ASSERT_EQ(createNote(kNote, 2).status, 201);
  std::mt19937 random(7);
  std::string data(3000000, '\0');
  for (char& c : data) c = static_cast<char>(random());
  auto chunk = [&](int i) { return data.substr(static_cast<size_t>(i) * 1000000, 1000000); };

  for (int i = 0; i < 3; ++i) {
    HttpResponse response = put(kNote, 0, chunk(i), i * 1000000);
    ASSERT_EQ(response.status, 200) << response.raw;
    EXPECT_EQ(json::parse(response.body)["received_bytes"], (i + 1) * 1000000);
  }
  std::string changed = chunk(1);
  changed[500] ^= 1;
  std::string upper = chunk(0);
  struct Case {
    const char* name;
    std::function<HttpResponse()> request;
    int status;
    std::string expected;  // message, or received_bytes for 200
  };
  const Case cases[] = {
      {"resent chunk", [&] { return put(kNote, 0, chunk(1), 1000000); }, 200, "2000000"},
      {"changed resent chunk", [&] { return put(kNote, 0, changed, 1000000); }, 409,
       "Local audio chunk checksum differs; recording retained"},
      {"gap", [&] { return put(kNote, 0, "abc", 3000005); }, 409,
       "Local audio chunk offset differs; recording retained"},
      {"partial overlap", [&] { return put(kNote, 0, std::string(10, 'x'), 2999995); }, 409,
       "Local audio chunk offset differs; recording retained"},
      {"gap on an empty part", [&] { return put(kNote, 1, "abc", 5); }, 409,
       "Local audio chunk offset differs; recording retained"},
      {"empty chunk", [&] { return put(kNote, 0, "", 3000000); }, 413, "本地文件上限为 1 GB。"},
      {"negative offset", [&] { return put(kNote, 0, "abc", -3); }, 400, "Invalid local chunk"},
      {"offset past 1 GiB", [&] { return put(kNote, 0, "abc", 1073741823); }, 413,
       "本地文件上限为 1 GB。"},
      {"upper-case extension", [&] { return put(kNote, 0, chunk(0), 0, "WAV"); }, 400,
       "此本地版本支持 WAV、MP3、FLAC、M4A、MP4 和 MOV。"},
      {"unknown extension", [&] { return put(kNote, 0, chunk(0), 0, "exe"); }, 400,
       "此本地版本支持 WAV、MP3、FLAC、M4A、MP4 和 MOV。"},
      {"part out of range", [&] { return put(kNote, 2, "abc", 0); }, 400,
       "此本地版本支持 WAV、MP3、FLAC、M4A、MP4 和 MOV。"},
      {"part not decimal",
       [&] {
         return send("PUT", std::string("/v1/notes/") + kNote + "/audio/0x1", "abc",
                     {{"X-Audio-Extension", "wav"}});
       },
       400, "此本地版本支持 WAV、MP3、FLAC、M4A、MP4 和 MOV。"},
      {"part climbing out",
       [&] {
         return send("PUT", std::string("/v1/notes/") + kNote + "/audio/..", "abc",
                     {{"X-Audio-Extension", "wav"}});
       },
       400, "此本地版本支持 WAV、MP3、FLAC、M4A、MP4 和 MOV。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse response = c.request();
    EXPECT_EQ(response.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(json::parse(response.body)["received_bytes"].dump(), c.expected);
    } else {
      EXPECT_EQ(errorMessage(response), c.expected);
    }
    EXPECT_EQ(partBytes(kNote, "part-0.wav"), data);
    EXPECT_FALSE(fs::exists(root.path() / kNote / "part-1.wav"));
  }

  // The final chunk (here a verified resend) marks the part; the stream sees it.
  auto stream = openStream(kNote);
  stream->readUntil("\n\n", std::chrono::seconds(5));
  HttpResponse final = put(kNote, 0, chunk(2), 2000000, "wav", true);
  EXPECT_EQ(final.status, 200);
  std::string got = stream->readUntil("\"extensions\":{\"0\":\"wav\"}");
  EXPECT_NE(got.find("\"extensions\":{\"0\":\"wav\"}"), std::string::npos);
  auto stored = json::parse(std::ifstream(root.path() / kNote / "note.json"));
  EXPECT_EQ(stored["extensions"], json({{"0", "wav"}}));
  EXPECT_EQ(fs::status(root.path() / kNote / "part-0.wav").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// The 1 GiB limit is on the recording: the other parts' bytes count, the caches beside them
// (cover, waveform, a decoded copy) do not. Sparse files give the sizes without the disk.
// Chunk appends run beside the core's other work. A resend of the chunk being appended, and a
// deletion of its note, wait for the append: the part holds each chunk once, and a deleted note
// leaves nothing behind.
TEST_F(NotesTest, ResendsAndDeletionsDuringAnAppendWaitForIt) {
  start();
  std::mt19937 random(11);
  std::string chunk(2 << 20, '\0');
  for (char& c : chunk) c = static_cast<char>(random());
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const bool deleting = round % 2 == 1;
    ASSERT_EQ(createNote(kNote, 1).status, 201);
    HttpResponse first, resend, deleted;
    std::thread a([&] { first = put(kNote, 0, chunk, 0, "wav", true); });
    std::thread b([&] { resend = put(kNote, 0, chunk, 0, "wav", true); });
    std::thread c([&] {
      if (deleting) deleted = send("DELETE", std::string("/v1/notes/") + kNote);
    });
    a.join();
    b.join();
    c.join();
    for (const HttpResponse* answer : {&first, &resend}) {
      if (deleting && answer->status == 404) continue;
      ASSERT_EQ(answer->status, 200) << answer->raw;
      EXPECT_EQ(json::parse(answer->body)["received_bytes"], chunk.size());
    }
    if (deleting) {
      ASSERT_EQ(deleted.status, 200) << deleted.raw;
      EXPECT_FALSE(fs::exists(root.path() / kNote));
    } else {
      const std::string stored = partBytes(kNote, "part-0.wav");
      EXPECT_EQ(stored.size(), chunk.size());
      EXPECT_TRUE(stored == chunk) << "the part does not hold the chunk once";
      EXPECT_EQ(json::parse(send("GET", std::string("/v1/notes/") + kNote).body)["extensions"],
                (json{{"0", "wav"}}));
    }
    HttpResponse gone = send("DELETE", std::string("/v1/notes/") + kNote);
    EXPECT_TRUE(gone.status == 200 || gone.status == 404) << gone.raw;
    EXPECT_FALSE(fs::exists(root.path() / kNote));
  }
}

TEST_F(NotesTest, UploadLimitCountsRecordingPartsOnlyNotTheirCaches) {
  start();
  ASSERT_EQ(createNote(kNote, 2).status, 201);
  ASSERT_EQ(put(kNote, 0, "abc", 0).status, 200);
  struct Case {
    const char* file;
    int status;
  };
  const Case cases[] = {
      {"part-0-waveform-v1.json", 200},
      {"part-0-preview-v1.json", 200},
      {"part-0.decoded.m4a", 200},
      {"part-0.mp3", 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path file = root.path() / kNote / c.file;
    std::ofstream(file).close();
    fs::resize_file(file, 1073741824 - 100);
    HttpResponse response = put(kNote, 1, std::string(200, 'a'), 0);
    EXPECT_EQ(response.status, c.status) << response.raw;
    fs::remove(file);
    fs::remove(root.path() / kNote / "part-1.wav");
  }
}

TEST_F(NotesTest, UploadToASucceededNoteIsRefused) {
  storeSucceededNote(kNote);
  start();
  HttpResponse response = put(kNote, 0, "abc", 0);
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(errorMessage(response), "此本地版本支持 WAV、MP3、FLAC、M4A、MP4 和 MOV。");
}

TEST_F(NotesTest, StreamsReceiveTheirNotesChangesOnly) {
  start();
  ASSERT_EQ(createNote(kNote).status, 201);
  ASSERT_EQ(createNote(kOtherNote).status, 201);
  auto a = openStream(kNote);
  auto b = openStream(kNote);
  auto other = openStream(kOtherNote);
  for (auto* s : {a.get(), b.get(), other.get()}) s->readUntil("\n\n", std::chrono::seconds(5));
  HttpResponse head = testing::parseResponse(a->received());
  EXPECT_EQ(head.status, 200);
  EXPECT_FALSE(head.header("Content-Length"));
  EXPECT_EQ(head.header("Content-Type"), "text/event-stream");

  for (std::string title : {"one", "two", "three"}) {
    ASSERT_EQ(
        send("PATCH", std::string("/v1/notes/") + kNote, json{{"title", title}}.dump()).status,
        200);
    for (auto* s : {a.get(), b.get()}) s->readUntil("\"title\":\"" + title + "\"");
  }
  other->readUntil("never", std::chrono::milliseconds(300));
  // Each new stream announces the current note to all streams of that note, so the first
  // stream may see the opening state twice.
  for (auto* s : {a.get(), b.get()}) {
    std::vector<std::string> titles;
    for (const auto& e : noteEvents(s->received())) {
      if (titles.empty() || titles.back() != e["title"]) titles.push_back(e["title"]);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Lecture", "one", "two", "three"}));
  }
  auto otherEvents = noteEvents(other->received());
  ASSERT_EQ(otherEvents.size(), 1u);  // only its own current state
  EXPECT_EQ(otherEvents[0]["id"], kOtherNote);
}

TEST_F(NotesTest, SlowReaderReceivesOnlyTheNewestChunk) {
  storeSucceededNote(kNote, 200000);  // each event is about 600 KB
  start();
  // The reader reads nothing until all changes are made: 40 events of 600 KB are more than
  // the socket buffers on both sides hold, so the writer has to skip.
  std::unique_ptr<Client> stream = openStream(kNote);
  Client& slow = *stream;
  const int changes = 40;
  for (int i = 0; i < changes; ++i) {
    ASSERT_EQ(send("PATCH", std::string("/v1/notes/") + kNote,
                   json{{"title", "title " + std::to_string(i)}}.dump())
                  .status,
              200);
  }
  std::string last = "\"title\":\"title " + std::to_string(changes - 1) + "\"";
  slow.readUntil(last, std::chrono::seconds(30));
  // The title comes before the transcript in the event: read the rest of that event too.
  for (int i = 0; i < 100 && slow.received().size() >= 2 &&
                  slow.received().compare(slow.received().size() - 2, 2, "\n\n") != 0;
       ++i) {
    slow.readUntil(std::string(1, '\0'), std::chrono::milliseconds(50));
  }
  auto events = noteEvents(slow.received());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["title"], "title " + std::to_string(changes - 1));
  EXPECT_LT(events.size(), static_cast<size_t>(changes));
}

TEST_F(NotesTest, StreamLimitAndDeletion) {
  start();
  ASSERT_EQ(createNote(kNote).status, 201);
  std::vector<std::unique_ptr<Client>> streams;
  for (int i = 0; i < 32; ++i) {
    streams.push_back(openStream(kNote));
    streams.back()->readUntil("\n\n", std::chrono::seconds(5));
  }
  auto refused = testing::parseResponse(openStream(kNote)->readAll(std::chrono::seconds(5)));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(errorMessage(refused), "本地连接过多，请关闭重复页面。");

  streams.pop_back();  // one browser leaves
  // The core learns of the closed stream a moment later.
  std::unique_ptr<Client> next;
  const bool accepted = testing::waitUntil([&] {
    next = openStream(kNote);
    std::string head = next->readUntil("\r\n\r\n", std::chrono::seconds(5));
    return head.rfind("HTTP/1.1 200", 0) == 0;
  });
  EXPECT_TRUE(accepted);
  if (accepted) streams.push_back(std::move(next));

  // Deleting the note ends every stream; the files are gone.
  HttpResponse deleted = send("DELETE", std::string("/v1/notes/") + kNote);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(json::parse(deleted.body), json({{"deleted", true}}));
  for (auto& s : streams) {
    s->readAll(std::chrono::seconds(5));  // returns when the service closes the connection
  }
  EXPECT_FALSE(fs::exists(root.path() / kNote));
  EXPECT_EQ(send("GET", std::string("/v1/notes/") + kNote).status, 404);
  // All 32 places are free again.
  auto fresh = openStream(kNote);
  EXPECT_EQ(testing::parseResponse(fresh->readAll(std::chrono::seconds(5))).status, 404);
}

TEST_F(NotesTest, ListingAndDeletionOfAStoredNote) {
  storeSucceededNote(kNote);
  start();
  HttpResponse listing = send("GET", "/v1/notes");
  ASSERT_EQ(listing.status, 200);
  auto items = json::parse(listing.body)["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], kNote);
  EXPECT_EQ(items[0]["duration_ms"], 4000);
  EXPECT_EQ(items[0]["has_video"], false);
  EXPECT_EQ(send("DELETE", std::string("/v1/notes/") + kNote).status, 200);
}

TEST_F(NotesTest, TranscriptEditing) {
  storeSucceededNote(kNote);
  start();
  std::string path = std::string("/v1/notes/") + kNote;
  std::string version = "A0A0A0A0-B1B1-4C2C-8D3D-E4E4E4E4E4E4";

  HttpResponse edited =
      send("PATCH", path,
           json{{"transcript_version_id", version}, {"cue_id", 2}, {"text", "  new  "}}.dump());
  ASSERT_EQ(edited.status, 200) << edited.raw;
  json note = json::parse(edited.body);
  std::string newVersion = note["transcript"]["transcript_version_id"];
  EXPECT_NE(newVersion, version);
  EXPECT_EQ(note["transcript"]["cues"][1]["text"], "new");

  // The same edit again with the new version changes nothing.
  HttpResponse same =
      send("PATCH", path,
           json{{"transcript_version_id", newVersion}, {"cue_id", 2}, {"text", "new"}}.dump());
  EXPECT_EQ(json::parse(same.body)["transcript"]["transcript_version_id"], newVersion);

  struct Case {
    const char* name;
    json body;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"stale version",
       {{"transcript_version_id", version}, {"cue_id", 1}, {"text", "x"}},
       409,
       "逐字稿已更新，请重新打开后编辑。"},
      {"batch empties every cue",
       {{"transcript_version_id", newVersion},
        {"edits",
         {{{"cue_id", 1}, {"text", ""}},
          {{"cue_id", 2}, {"text", " "}},
          {{"cue_id", 3}, {"text", ""}}}}},
       400,
       "逐字稿内容为空或超过长度上限。"},
      {"fractional cue id",
       {{"transcript_version_id", newVersion}, {"cue_id", 2.5}, {"text", "x"}},
       400,
       "请输入有效的逐字稿内容。"},
      {"boolean cue id",
       {{"transcript_version_id", newVersion}, {"cue_id", true}, {"text", "x"}},
       400,
       "请输入有效的逐字稿内容。"},
      {"same id twice",
       {{"transcript_version_id", newVersion},
        {"edits", {{{"cue_id", 1}, {"text", "a"}}, {{"cue_id", 1}, {"text", "b"}}}}},
       400,
       "请输入有效的逐字稿内容。"},
      {"blank title", {{"title", "   "}}, 400, "请输入笔记名称。"},
      {"escape in the title", {{"title", "x\x1B[2J"}}, 400, "请输入笔记名称。"},
      {"override in the title", {{"title", "x\xE2\x80\xAEy"}}, 400, "请输入笔记名称。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse response = send("PATCH", path, c.body.dump());
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(errorMessage(response), c.message);
  }
  auto stored = json::parse(std::ifstream(root.path() / kNote / "note.json"));
  EXPECT_EQ(stored["transcript"]["transcript_version_id"], newVersion);
  EXPECT_EQ(stored["transcript"]["cues"][1]["text"], "new");
}

}  // namespace
}  // namespace vocanta
