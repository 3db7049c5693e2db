// Media links through the running service, inside a private test network: a fake media host
// on a public-looking address serves MP3s and feeds, a stand-in downloader program serves the
// video platforms, and imported media is transcribed on a small generated Whisper checkpoint.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/testing/in_process_service.h"
#include "core/testing/prepared_model.h"
#include "core/testing/test_recognizer.h"
#include "media/downloader_files.h"
#include "media/platform_media.h"
#include "media/testing/fake_media_host.h"
#include "media/testing/net_namespace.h"
#include "platform/av/testing/media_fixtures.h"
#include "platform/whisper/recognizer.h"
#include "platform/whisper/testing/synthetic.h"
#include "testing/speech_unit.h"
#include "testing/temp_dir.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace vocanta {
namespace {

namespace fs = std::filesystem;
using media::testing::FakeMediaHost;
using nlohmann::json;
using testing::Client;
using testing::errorMessage;
using testing::HttpResponse;
using testing::InProcessService;
using testing::noteEvents;
using testing::RequestOptions;
using testing::TempDir;

// Note ids double as folder names: `files` lists `root/<id>`. Most steps reuse this one id, so a
// note has to be deleted before the next import into it can be answered with 202.
constexpr const char* kNote = "0f5e2b1c-3d4a-4b6c-8d9e-0a1b2c3d4e5f";
constexpr const char* kOtherNote = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
constexpr const char* kHost = "http://media.vocanta-test.net";

// The stand-in downloader: copies the prepared M4A (for "notitle" links without a title, once
// the test has made the file "go"), or sleeps until it is stopped.
std::string standIn(const fs::path& media) {
  // The first loop leaves the last argument, the link, in `$last`; the second takes the argument
  // after `--output`, whose folder receives `source.m4a`. The branches are tried in order, so a
  // link containing both "sleep" and "notitle" would sleep. `$$` is the pid of the script's own
  // shell, which the quitting test reads back from `downloader.pid`.
  return "#!/bin/sh\n"
         "for last; do :; done\n"
         "prev=\"\"\n"
         "for a; do if [ \"$prev\" = \"--output\" ]; then out=\"$a\"; fi; prev=\"$a\"; done\n"
         "dir=$(dirname \"$out\")\n"
         "case \"$last\" in\n"
         "  *sleep*) echo $$ > \"" +
         media.string() +
         "/downloader.pid\"; sleep 600;;\n"
         "  *notitle*) while [ ! -e '" +
         (media / "go").string() +
         "' ]; do sleep 0.05; done; echo 'QUENLO:50:100';\n"
         "     cp '" +
         (media / "voice.m4a").string() +
         "' \"$dir/source.m4a\"; exit 0;;\n"
         "  *) echo 'QUENLO_TITLE: Platform Talk '; echo 'QUENLO:10:100';\n"
         "     cp '" +
         (media / "voice.m4a").string() +
         "' \"$dir/source.m4a\"; echo 'QUENLO:100:100'; exit 0;;\n"
         "esac\n";
}

// Speech, checkpoint and recognizer are made once for the suite and shared; each test gets its own
// data root, resources folder, fake host and service. A test first requires the test network, then
// sets up what the host or downloader serves, then starts the service. Files a test leaves in
// `media_` are still there for the next one.
class LinkImportTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from this function at once and leaves the pointers not yet assigned
  // null. The order matters: the compressed fixtures are all encoded from `voice.wav`, which has
  // to be spoken first.
  static void SetUpTestSuite() {
    const char* app = std::getenv("VOCANTA_TEST_APP_DIR");
    ASSERT_NE(app, nullptr);
    // With `VOCANTA_TEST_APP_DIR=/x` this is `/x/Contents/Resources/SileroVAD`. The variable is
    // set, replacing any earlier value, before this suite starts a service, since changing the
    // environment while other threads read it is not allowed.
    const fs::path model = fs::path(app) / "Contents" / "Resources" / "SileroVAD";
    ::setenv("QUENLO_SILERO_COREML_MODEL", model.c_str(), 1);
    media_ = new testing::TempDir();
    // Held through a pointer to a `shared_ptr`, so that tear-down decides when the suite's own
    // reference is dropped. `startService` hands this same recognizer to each service instead of
    // having one loaded per test.
    recognizer_ = new std::shared_ptr<whisper::Recognizer>(
        testing::loadEndlessTestRecognizer(*media_ / "checkpoint"));
    // Points at the same checkpoint folder the recognizer was just loaded from, and stays in force
    // for the whole suite.
    model_ = new testing::ModelFolderOverride(*media_ / "checkpoint");
    const fs::path& m = media_->path();
    testing::speak(
        m / "voice.wav",
        "The river runs along the old town and past the mill. In spring the water rises and "
        "the meadows turn green. Children walk to school over the stone bridge every morning, "
        "and the baker opens his shop before the sun comes up. Later in the day the market "
        "fills with people who sell fruit, bread, cheese and flowers. In the evening the "
        "lights of the houses shine on the water, and the town grows quiet again.");
    av::testing::ffmpeg({"-i", (m / "voice.wav").string(), "-c:a", "libmp3lame", "-b:a", "32k",
                         (m / "voice.mp3").string()});
    av::testing::ffmpeg(
        {"-i", (m / "voice.wav").string(), "-c:a", "aac", (m / "voice.m4a").string()});
    // Three hours of silence, small as FLAC.
    av::testing::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono:d=10800", "-c:a", "flac",
                         (m / "long.flac").string()});
  }
  // Runs in reverse order of creation: the override and the recognizer refer to a checkpoint
  // inside `media_`, so the folder goes last. Deleting a null pointer does nothing, which covers a
  // set-up that stopped early.
  static void TearDownTestSuite() {
    delete model_;
    delete recognizer_;
    delete media_;
  }

  void SetUp() override {
    // Without the test network `host` stays null, which is why each test begins with
    // REQUIRE_TEST_NETWORK before it touches the host.
    if (!media::testing::testNetworkProblem().empty()) return;
    host = std::make_unique<FakeMediaHost>();
    serveFile("/talk.mp3", *media_ / "voice.mp3", "audio/mpeg");
    fs::create_directories(resources.path() / "media");
  }
  // Reads the whole file into the reply. Serving a path a second time replaces its earlier reply;
  // tests use this to slow a file down or to bring back one that answered 404.
  void serveFile(const std::string& path, const fs::path& file, const std::string& type,
                 std::chrono::milliseconds delay = {}) {
    std::ifstream in(file, std::ios::binary);
    FakeMediaHost::Reply reply;
    reply.delay = delay;
    reply.body.assign(std::istreambuf_iterator<char>(in), {});
    reply.headers = {{"Content-Type", type}};
    host->set(path, reply);
  }
  void installDownloader() {
    const fs::path program = MediaLinks::downloaderProgram(resources.path());
    // The temporary stream is closed at the end of this statement, so the script is completely
    // written before it is made executable. A program still open for writing could not be started.
    std::ofstream(program) << standIn(media_->path());
    fs::permissions(program, fs::perms::owner_all);
  }
  // Pass false to keep the model unprepared; a new link is then refused with 412 instead of
  // starting a job. The downloader, where a test wants it, is installed before this call.
  void startService(bool ready = true) {
    InProcessService::Options options;
    options.core.root = root.path();
    options.core.facts.resources = resources.path();
    options.core.environment.loadRecognizer = testing::handOut(*recognizer_);
    service = std::make_unique<InProcessService>(options);
    token = service->pair();
    if (ready) prepareModel();
  }
  void prepareModel() {
    // A failed ASSERT leaves just this helper, not the calling test, which then goes on with a
    // model that is not ready.
    ASSERT_EQ(testing::prepareModel(service->port(), token)["phase"], "ready");
  }
  HttpResponse send(std::string method, std::string path, std::string body = "") {
    return testing::pairedExchange(service->port(), token, std::move(method), std::move(path),
                                   std::move(body));
  }
  // The episode is sent only when there is one. The endpoint compares link and episode with the
  // stored note, so a repeated request has to leave it out in the same cases as the first.
  HttpResponse link(const std::string& id, const std::string& url,
                    std::optional<std::string> episode = std::nullopt) {
    json body{{"id", id}, {"url", url}};
    if (episode) body["episode_id"] = *episode;
    return send("POST", "/v1/links", body.dump());
  }
  std::unique_ptr<Client> openStream(const std::string& id) {
    auto client = std::make_unique<Client>(service->port());
    RequestOptions o;
    o.path = "/v1/notes/" + id + "/stream";
    o.token = token;
    client->send(testing::buildRequest(service->port(), o));
    // Returns after the first note event has begun to arrive, so the subscription is in place and
    // what the test triggers next shows up on this stream.
    client->readUntil("event: note");
    return client;
  }
  // Reads the stream until the note reaches `status`; returns every event so far.
  std::vector<json> waitFor(Client& stream, const std::string& status) {
    // The status text sits in the middle of an event. Reading on to the blank line completes that
    // event, so that its JSON can be parsed. The long limit leaves time for a transcription, the
    // short one just for the rest of one event.
    stream.readUntil("\"status\":\"" + status + "\"", std::chrono::seconds(120));
    stream.readUntil("\n\n", std::chrono::seconds(5));
    return noteEvents(stream.received());
  }
  json current(const std::string& id) { return json::parse(send("GET", "/v1/notes/" + id).body); }
  // The files of the note's folder, by name.
  std::set<std::string> files(const std::string& id) {
    std::set<std::string> names;
    // Throws if the note has no folder, so this is for notes that exist, not for deleted ones.
    for (const auto& entry : fs::directory_iterator(root.path() / id)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  // Imports `url` into a new note and waits for it to fail; returns the failed note.
  json importFailure(const std::string& url, std::optional<std::string> episode = std::nullopt) {
    // Uses `kNote` each time, so the caller deletes the failed note before importing again: a
    // leftover note would be answered with 200 for the same link and episode or 409 for others,
    // not 202.
    HttpResponse created = link(kNote, url, episode);
    EXPECT_EQ(created.status, 202) << created.raw;
    auto stream = openStream(kNote);
    std::vector<json> events = waitFor(*stream, "failed");
    json note = current(kNote);
    EXPECT_EQ(note["status"], "failed");
    // No waiting is needed here: `importLink` removes the work folder and an unrecorded part
    // before `failJob` announces the failure, so the folder is already down to `note.json` when
    // "failed" reaches the stream.
    EXPECT_EQ(files(kNote), (std::set<std::string>{"note.json"})) << "nothing partial is left";
    return note;
  }

  // Shared by all tests of the suite; created in SetUpTestSuite and deleted by hand in
  // TearDownTestSuite.
  static testing::TempDir* media_;
  static std::shared_ptr<whisper::Recognizer>* recognizer_;
  static testing::ModelFolderOverride* model_;
  // Members are destroyed from the bottom up, so the service stops first, then the fake host, and
  // the folders it works in are removed last. Keep `service` declared below them.
  TempDir root;
  TempDir resources;
  std::unique_ptr<FakeMediaHost> host;
  std::unique_ptr<InProcessService> service;
  std::string token;
};
testing::TempDir* LinkImportTest::media_ = nullptr;
std::shared_ptr<whisper::Recognizer>* LinkImportTest::recognizer_ = nullptr;
testing::ModelFolderOverride* LinkImportTest::model_ = nullptr;

// Follows one direct link from resolving to a finished transcript. While the slowed download holds
// the processing slot, the test also checks what repeated and competing requests are told.
TEST_F(LinkImportTest, Mp3LinkIsImportedAndTranscribed) {
  REQUIRE_TEST_NETWORK();
  startService();
  HttpResponse resolved = send("POST", "/v1/sources/resolve",
                               json{{"url", "http://media.vocanta-test.net/talk.mp3"}}.dump());
  // A slow server: the stream is open before the first body bytes arrive.
  serveFile("/talk.mp3", *media_ / "voice.mp3", "audio/mpeg", std::chrono::milliseconds(1500));
  ASSERT_EQ(resolved.status, 200) << resolved.raw;
  // The title comes from the link's file name: `/talk.mp3` gives "talk". The note below still
  // starts with the initial title, because the job resolves the link again and sets the title
  // after the download.
  EXPECT_EQ(json::parse(resolved.body),
            (json{{"kind", "direct_media"}, {"title", "talk"}, {"episodes", json::array()}}));

  const std::string url = std::string(kHost) + "/talk.mp3";
  HttpResponse created = link(kNote, url);
  ASSERT_EQ(created.status, 202) << created.raw;
  json note = json::parse(created.body);
  EXPECT_EQ(note["status"], "importing");
  EXPECT_EQ(note["title"], "媒体笔记");
  EXPECT_EQ(note["source_url"], url);
  EXPECT_EQ(note["parts"], 1);
  auto stream = openStream(kNote);
  // The same request again is answered with the note as it is.
  HttpResponse again = link(kNote, url);
  // The endpoint looks for an existing note before it looks at the processing slot, so repeating
  // the request gives 200 rather than "slot taken" although the import is still running.
  EXPECT_EQ(again.status, 200);
  // Another link, or an episode, for the same note is refused; so is a second import.
  EXPECT_EQ(errorMessage(link(kNote, url + "?x=1")), "此笔记已关联其他媒体链接。");
  EXPECT_EQ(errorMessage(link(kNote, url, std::string("abc"))), "此笔记已关联其他媒体链接。");
  // This id has no note yet, so the request gets as far as the slot check and is refused there.
  HttpResponse busy = link(kOtherNote, url);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(errorMessage(busy), "本机已有内容正在处理，请稍后再试。");

  std::vector<json> events = waitFor(*stream, "succeeded");
  std::vector<std::string> statuses;
  // Runs of the same status collapse into one entry: importing, importing, running, succeeded
  // becomes three entries.
  for (const json& event : events) {
    if (statuses.empty() || statuses.back() != event["status"]) statuses.push_back(event["status"]);
  }
  // The stream promises the note as it is first, then its states in order, the newest last; a
  // reader that falls behind may miss the short "queued" between the import and the job.
  const std::vector<std::string> order = {"importing", "queued", "running", "succeeded"};
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), "importing");
  EXPECT_EQ(statuses.back(), "succeeded") << events.back().dump();
  // Each search starts at the previous hit, so states may be skipped but not go back. "importing,
  // running, succeeded" moves from index 0 to 2 to 3; a "queued" after "running" would not be
  // found and would fail the test.
  auto next = order.begin();
  for (const std::string& status : statuses) {
    next = std::find(next, order.end(), status);
    ASSERT_NE(next, order.end()) << status << " out of order in the note's stream";
  }
  bool downloadProgress = false;
  for (const json& event : events) {
    // Progress above zero has to be seen while still importing, because the job resets it to 0
    // when it queues the note for transcription.
    if (event["status"] == "importing" && event["progress"].get<double>() > 0) {
      downloadProgress = true;
    }
  }
  EXPECT_TRUE(downloadProgress) << "the download reports progress on the stream";
  note = current(kNote);
  EXPECT_EQ(note["title"], "talk");
  EXPECT_EQ(note["extensions"], (json{{"0", "mp3"}}));
  EXPECT_TRUE(note.contains("transcript"));
  std::set<std::string> stored = files(kNote);
  EXPECT_TRUE(stored.count("part-0.mp3"));
  // The download was renamed out of the work folder to become `part-0.mp3`; the folder itself is
  // removed after the transcription run returns.
  EXPECT_FALSE(stored.count("media-import"));
  EXPECT_EQ(link(kNote, url).status, 200);
  EXPECT_FALSE(host->contacted(media::testing::kPrivateAddress));
}

// The checks follow the order in which the endpoint decides: body fields, link, existing note,
// model and slot, language. An earlier refusal hides the later ones, so the model is prepared
// midway to reach the language check.
TEST_F(LinkImportTest, EndpointRefusals) {
  REQUIRE_TEST_NETWORK();
  startService(false);
  const std::string url = std::string(kHost) + "/talk.mp3";
  EXPECT_EQ(errorMessage(send("POST", "/v1/sources/resolve", "{}")), "请输入媒体链接。");
  EXPECT_EQ(errorMessage(send("POST", "/v1/links", json{{"url", url}}.dump())), "请输入媒体链接。");
  // The link's form is checked before the model's state, so this message appears even though no
  // model is ready.
  EXPECT_EQ(errorMessage(link(kNote, "http://localhost/a.mp3")),
            "请输入公开的音视频链接或播客 RSS。");
  HttpResponse resolvePrivate = send("POST", "/v1/sources/resolve",
                                     json{{"url", "http://private.vocanta-test.net/a"}}.dump());
  // Resolving needs no prepared model, so the refusal of the private address comes through here
  // instead of a 412.
  EXPECT_EQ(resolvePrivate.status, 422);
  EXPECT_EQ(errorMessage(resolvePrivate), "请使用公开的媒体来源，本地网络地址不作为媒体链接。");
  HttpResponse notReady = link(kNote, url);
  EXPECT_EQ(notReady.status, 412);
  EXPECT_EQ(errorMessage(notReady), "请先完成本机模型准备，再导入媒体链接。");
  // A recording's note is not a link note.
  ASSERT_EQ(
      send("POST", "/v1/notes", json{{"id", kOtherNote}, {"title", "Walk"}, {"parts", 1}}.dump())
          .status,
      201);
  // A recording's note has no source link, so it cannot match the requested one. This too is
  // decided before the model is looked at, hence not the 412 seen above.
  EXPECT_EQ(errorMessage(link(kOtherNote, url)), "此笔记已关联其他媒体链接。");
  prepareModel();
  // Needs the prepared model: before that, the same request would end in 412. The refusal comes
  // before the note is stored, so `kNote` is not created.
  HttpResponse language =
      send("POST", "/v1/links", json{{"id", kNote}, {"url", url}, {"language", "fr"}}.dump());
  EXPECT_EQ(language.status, 400);
  EXPECT_EQ(errorMessage(language), "请选择自动、中文或英文识别。");
  json status = json::parse(send("GET", "/v1/status").body);
  // No downloader is installed in this test, so the video platforms are absent from the list; the
  // downloader test expects them in front of these two.
  EXPECT_EQ(status["media_sources"], (json{"direct_media", "podcast"}));
  EXPECT_FALSE(host->contacted(media::testing::kPrivateAddress));
}

TEST_F(LinkImportTest, FailedImportsLeaveAFailedNoteAndNoFiles) {
  REQUIRE_TEST_NETWORK();
  startService();
  serveFile("/long.flac", *media_ / "long.flac", "audio/flac");
  // 10800 seconds are three hours, above the two-hour limit. The file downloads completely and
  // fails at the duration probe, before it is moved into place as the note's part, so title and
  // extensions keep their initial values.
  json note = importFailure(std::string(kHost) + "/long.flac");
  EXPECT_EQ(note["error"], "媒体无有效音轨或超过 2 小时上限。");
  EXPECT_EQ(note["title"], "媒体笔记");
  EXPECT_EQ(note["extensions"], json::object());
  ASSERT_EQ(send("DELETE", std::string("/v1/notes/") + kNote).status, 200);

  FakeMediaHost::Reply binary;
  binary.headers = {{"Content-Type", "application/octet-stream"}};
  binary.body = "not media";
  host->set("/download", binary);
  host->redirect("/download-page", "/download");
  // HEAD finds no media type and the body is no feed: the job's resolution refuses it.
  note = importFailure(std::string(kHost) + "/download-page");
  EXPECT_EQ(note["error"], "这不是可读取的音视频或播客 RSS 链接。");
  ASSERT_EQ(send("DELETE", std::string("/v1/notes/") + kNote).status, 200);

  // Named like media, but what arrives has no media name or type.
  host->redirect("/named.mp3", "/download");
  // The extension is chosen from the address and type of the final response. After the redirect
  // these are `/download` and `application/octet-stream`, so the `.mp3` in the original link no
  // longer counts.
  note = importFailure(std::string(kHost) + "/named.mp3");
  EXPECT_EQ(note["error"], "此来源没有支持的音轨，请改用 MP3、WAV、M4A、FLAC、MP4 或 MOV 文件。");
  ASSERT_EQ(send("DELETE", std::string("/v1/notes/") + kNote).status, 200);

  // A name with a private address among its answers: refused before any request.
  note = importFailure("http://mixed.vocanta-test.net/talk.mp3");
  EXPECT_EQ(note["error"], "请使用公开的媒体来源，本地网络地址不作为媒体链接。");
  EXPECT_FALSE(host->contacted(media::testing::kPrivateAddress));
  // One public answer is not enough: the name is refused as a whole, so the public address sees no
  // request either.
  EXPECT_FALSE(host->contacted(media::testing::kMixedPublicAddress));
}

TEST_F(LinkImportTest, PodcastEpisodesAndTheRestartOfAFailedImport) {
  REQUIRE_TEST_NETWORK();
  startService();
  FakeMediaHost::Reply feed;
  feed.headers = {{"Content-Type", "application/rss+xml"}};
  // The enclosure address is relative to the feed: `episodes/one.mp3` under `/feed` means
  // `/episodes/one.mp3`, the path served below.
  feed.body =
      "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>River Show</title>"
      "<item><title>Episode One</title><pubDate>Mon, 02 Jun 2025</pubDate>"
      "<enclosure url=\"episodes/one.mp3\" type=\"audio/mpeg\"/></item></channel></rss>";
  host->set("/feed", feed);
  serveFile("/episodes/one.mp3", *media_ / "voice.mp3", "audio/mpeg");
  const std::string feedUrl = std::string(kHost) + "/feed";
  HttpResponse resolved = send("POST", "/v1/sources/resolve", json{{"url", feedUrl}}.dump());
  ASSERT_EQ(resolved.status, 200) << resolved.raw;
  json source = json::parse(resolved.body);
  EXPECT_EQ(source["kind"], "podcast");
  EXPECT_EQ(source["title"], "River Show");
  ASSERT_EQ(source["episodes"].size(), 1u);
  // The episode's media address is not part of the answer. A client sends back the id, and the job
  // reads the feed again to find the address for it.
  EXPECT_EQ(source["episodes"][0].size(), 3u) << "id, title and published only";
  const std::string episode = source["episodes"][0]["id"];

  // An episode that is not (or no longer) in the feed.
  json gone = importFailure(feedUrl, std::string(64, 'a'));
  EXPECT_EQ(gone["error"], "请选择一个播客单集。");
  EXPECT_EQ(gone["title"], "媒体笔记");
  ASSERT_EQ(send("DELETE", std::string("/v1/notes/") + kNote).status, 200);

  // The chosen episode fails while its file is missing; the transcription request restarts
  // the import once the file is there.
  FakeMediaHost::Reply missing;
  missing.status = 404;
  host->set("/episodes/one.mp3", missing);
  json failed = importFailure(feedUrl, episode);
  EXPECT_EQ(failed["error"], "媒体来源拒绝访问或链接已失效。");
  serveFile("/episodes/one.mp3", *media_ / "voice.mp3", "audio/mpeg");
  // Opened on the failed note, so its first event is "failed" and the restarted import follows on
  // the same stream.
  auto stream = openStream(kNote);
  HttpResponse restarted = send("POST", std::string("/v1/notes/") + kNote + "/transcribe");
  // The restart answers with the note already reset: importing again, progress 0 and the old error
  // removed. Link and episode are kept from the first request, so the client does not repeat them.
  ASSERT_EQ(restarted.status, 202) << restarted.raw;
  EXPECT_EQ(json::parse(restarted.body)["status"], "importing");
  EXPECT_FALSE(json::parse(restarted.body).contains("error"));
  waitFor(*stream, "succeeded");
  json note = current(kNote);
  EXPECT_EQ(note["status"], "succeeded");
  EXPECT_EQ(note["title"], "Episode One");
  EXPECT_EQ(note["episode_id"], episode);
  EXPECT_EQ(note["extensions"], (json{{"0", "mp3"}}));
  // A note that has its media is transcribed, not imported, and a finished one stays as is.
  EXPECT_EQ(send("POST", std::string("/v1/notes/") + kNote + "/transcribe").status, 200);
}

TEST_F(LinkImportTest, PlatformLinksGoThroughTheDownloader) {
  REQUIRE_TEST_NETWORK();
  installDownloader();
  startService();
  json status = json::parse(send("GET", "/v1/status").body);
  EXPECT_EQ(status["media_sources"], (json{"youtube", "ted", "loom", "direct_media", "podcast"}));
  HttpResponse created = link(kNote, "https://www.youtube.com/watch?v=abc");
  ASSERT_EQ(created.status, 202) << created.raw;
  auto stream = openStream(kNote);
  waitFor(*stream, "succeeded");
  json note = current(kNote);
  EXPECT_EQ(note["status"], "succeeded");
  EXPECT_EQ(note["title"], "Platform Talk");
  EXPECT_EQ(note["extensions"], (json{{"0", "m4a"}}));
  EXPECT_EQ(files(kNote).count("media-import"), 0u);
  EXPECT_EQ(host->connections(), 0u) << "platform pages are never fetched by the service";
}

TEST_F(LinkImportTest, QuittingStopsTheDownloaderAndFailsTheImport) {
  REQUIRE_TEST_NETWORK();
  installDownloader();
  startService();
  const fs::path pidFile = *media_ / "downloader.pid";
  // `media_` outlives single tests, so an old pid file would end the wait below before this
  // downloader has started.
  fs::remove(pidFile);
  HttpResponse created = link(kNote, "https://youtu.be/sleep");
  ASSERT_EQ(created.status, 202) << created.raw;
  // Waits at most 500 × 20 ms, ten seconds, for the downloader to be running; stopping earlier
  // would not exercise a download in progress.
  for (int i = 0; i < 500 && !fs::exists(pidFile); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(pidFile));
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  // The service runs inside the test process, so this stops the same shared set of processes the
  // import uses, while the service stays up to report the failure.
  MediaProcesses::shared().stop();
  auto stream = openStream(kNote);
  waitFor(*stream, "failed");
  // Quitting cancels the run (or ends the process under it): either way the import failed.
  const std::string error = current(kNote)["error"];
  EXPECT_TRUE(
      error == "媒体准备未完成，请检查链接后重试。" ||
      error == "暂时无法读取这个公开影片。来源可能需要登录、已失效或限制访问，请改用音视频文件。")
      << error;
  // Signal 0 delivers nothing and just tests whether the process exists. An exited child that has
  // not been reaped still counts as existing, so this also requires that it was waited for.
  EXPECT_NE(::kill(pid, 0), 0) << "the downloader is gone";
  EXPECT_EQ(files(kNote), (std::set<std::string>{"note.json"}));
}

TEST_F(LinkImportTest, ARenameWhileImportingIsKept) {
  REQUIRE_TEST_NETWORK();
  installDownloader();
  startService();
  fs::remove(*media_ / "go");
  HttpResponse created = link(kNote, "https://www.youtube.com/watch?v=notitle");
  ASSERT_EQ(created.status, 202) << created.raw;
  auto stream = openStream(kNote);
  HttpResponse renamed =
      send("PATCH", std::string("/v1/notes/") + kNote, json{{"title", "River walk"}}.dump());
  ASSERT_EQ(renamed.status, 200) << renamed.raw;
  std::ofstream(*media_ / "go") << "go";
  waitFor(*stream, "succeeded");
  fs::remove(*media_ / "go");
  json note = current(kNote);
  EXPECT_EQ(note["title"], "River walk");
  EXPECT_EQ(note["extensions"], (json{{"0", "m4a"}}));
}

// A downloaded body is opened as the media it claims to be and nothing else: a playlist naming
// a local file, or a compressed body, fails the import.
TEST_F(LinkImportTest, DownloadedPlaylistsAndCompressedBodiesFailTheImport) {
  REQUIRE_TEST_NETWORK();
  startService();
  // Speech in a local file that must never be read (MPEG-TS, which playlists may name).
  TempDir made;
  const fs::path secret = made / "secret.ts";
  // The same speech as the other fixtures, in a form a playlist can name: if the playlist were
  // followed, the import would have real audio to work with and would not fail.
  av::testing::ffmpeg(
      {"-i", (*media_ / "voice.wav").string(), "-c:a", "aac", "-f", "mpegts", secret.string()});
  const std::string head =
      "#EXTM3U\n#EXT-X-TARGETDURATION:30\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:20.0,\n";
  // Fifty million zero bytes compress to roughly 50 kB, so the body is small to send and large
  // only once unpacked.
  ASSERT_EQ(std::system(
                ("head -c 50000000 /dev/zero | gzip -c > '" + (made / "z").string() + "'").c_str()),
            0);
  std::ifstream gzip(made / "z", std::ios::binary);
  struct Case {
    const char* path;
    std::string body;
  };
  // The two playlists name the same local file, once as a plain path and once as a `file:`
  // address. All bodies are sent as `audio/mpeg`, so name and type both pass and the failure has
  // to come from opening the content.
  const std::vector<Case> cases = {
      {"/list-path.mp3", head + secret.string() + "\n#EXT-X-ENDLIST\n"},
      {"/list-uri.m4a", head + "file:" + secret.string() + "\n#EXT-X-ENDLIST\n"},
      {"/bomb.mp3", std::string(std::istreambuf_iterator<char>(gzip), {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FakeMediaHost::Reply reply;
    reply.headers = {{"Content-Type", "audio/mpeg"}};
    reply.body = c.body;
    host->set(c.path, reply);
    json note = importFailure(std::string(kHost) + c.path);
    EXPECT_EQ(note["error"], "媒体准备未完成，请检查链接后重试。");
    EXPECT_FALSE(note.contains("transcript"));
    // Frees the id, and with it the 202 answer `importFailure` expects, for the next case.
    ASSERT_EQ(send("DELETE", std::string("/v1/notes/") + kNote).status, 200);
  }
}

// The data folder on a small file system of its own, unmounted when the test ends.
struct SmallDisk {
  explicit SmallDisk(const fs::path& at) : path(at) {
    // Mounted over the existing folder, so paths below it stay the same but hold at most 1 MiB.
    // Mounting needs the matching privilege; the result is kept so that the test can report a
    // refusal.
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
  }
  ~SmallDisk() {
    // A lazy unmount: the folder is detached at once even if something still holds a file open in
    // it, so the temporary directory underneath can be removed.
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  fs::path path;
  bool mounted = false;
};

TEST_F(LinkImportTest, AFullDiskFailsTheImportAndRemovesItsFolder) {
  REQUIRE_TEST_NETWORK();
  // Has to come before the service starts, so that everything the service stores lands on the
  // small disk.
  SmallDisk disk(root.path());
  ASSERT_TRUE(disk.mounted) << std::strerror(errno);
  startService();
  FakeMediaHost::Reply big;
  big.headers = {{"Content-Type", "audio/mpeg"}};
  // 4 << 20 is 4 MiB, four times what the disk holds, so writing the download runs out of space
  // partway.
  big.generatedBytes = 4 << 20;
  host->set("/big.mp3", big);
  ASSERT_EQ(link(kNote, std::string(kHost) + "/big.mp3").status, 202);
  json note;
  EXPECT_TRUE(testing::waitUntil([&] {
    note = current(kNote);
    return note["status"] != "importing";
  })) << note.dump();
  EXPECT_EQ(note["status"], "failed");
  EXPECT_EQ(note["error"], "媒体准备未完成，请检查链接后重试。");
  // The partial download is deleted before the failed state is written; that gives back the room
  // `note.json` needs.
  EXPECT_EQ(files(kNote), (std::set<std::string>{"note.json"}));
  EXPECT_EQ(send("DELETE", std::string("/v1/notes/") + kNote).status, 200);
  // `disk` is a local and is unmounted when the test body ends, before the fixture's members are
  // destroyed. Stopping the service here keeps its data folder mounted for as long as it runs.
  service.reset();
}

// Resolutions of a host that drips its feed end when their clients leave, and they never hold
// the workers that other requests need.
TEST_F(LinkImportTest, DrippingResolvesDoNotDelayOthers) {
  REQUIRE_TEST_NETWORK();
  startService();
  FakeMediaHost::Reply drip;
  drip.headers = {{"Content-Type", "text/plain"}};
  drip.generatedBytes = 3 << 20;
  drip.pace = std::chrono::seconds(2);
  host->set("/drip", drip);
  std::vector<std::unique_ptr<Client>> leaving;
  for (int i = 0; i < 4; ++i) {
    leaving.push_back(std::make_unique<Client>(service->port()));
    leaving.back()->send(testing::buildRequest(
        service->port(),
        testing::pairedRequest(token, "POST", "/v1/sources/resolve",
                               json{{"url", std::string(kHost) + "/drip"}}.dump())));
  }
  // HEAD requests are not counted: four GETs mean that all four resolutions have gone on to fetch
  // the dripping body, so they are truly under way when their clients leave.
  EXPECT_TRUE(testing::waitUntil([&] {
    size_t gets = 0;
    for (const auto& request : host->requests()) gets += request.method == "GET";
    return gets == 4;
  }));
  for (auto& client : leaving) client->close();
  // The ten-second limit is the point of the test: a resolve that had to queue behind the dripping
  // ones would not be answered in time.
  HttpResponse plain = testing::pairedExchange(
      service->port(), token, "POST", "/v1/sources/resolve",
      json{{"url", std::string(kHost) + "/talk.mp3"}}.dump(), {}, std::chrono::seconds(10));
  ASSERT_EQ(plain.status, 200) << plain.raw;
  EXPECT_EQ(json::parse(plain.body)["kind"], "direct_media");
}

// A client that closes its sending side after its request (a half-close) still reads: it gets
// the resolve's answer or none at all, never a failure the service made up because the work
// stopped early.
TEST_F(LinkImportTest, AHalfClosedResolveIsAnsweredNormallyOrNotAtAll) {
  REQUIRE_TEST_NETWORK();
  startService();
  FakeMediaHost::Reply drip;
  drip.headers = {{"Content-Type", "text/plain"}};
  drip.generatedBytes = 1 << 20;
  drip.pace = std::chrono::seconds(1);
  host->set("/drip", drip);
  Client client(service->port());
  client.send(testing::buildRequest(
      service->port(), testing::pairedRequest(token, "POST", "/v1/sources/resolve",
                                              json{{"url", std::string(kHost) + "/drip"}}.dump())));
  // Makes sure the resolve has reached the host, so the half-close below falls into the middle of
  // the work.
  ASSERT_TRUE(testing::waitUntil([&] { return !host->requests().empty(); }));
  // Closes the sending direction alone. To the service this looks like the end of the client's
  // input, while the client can still receive an answer.
  ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
  const std::string answer = client.readAll(std::chrono::seconds(20));
  // An empty answer is accepted. Anything else has to start with a 200 status line, since `rfind`
  // with position 0 matches at the very beginning or not at all.
  if (!answer.empty()) {
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  }
  EXPECT_EQ(answer.find("500"), std::string::npos) << answer;
  // The service goes on serving.
  EXPECT_EQ(send("GET", "/v1/status").status, 200);
}

}  // namespace
}  // namespace vocanta
