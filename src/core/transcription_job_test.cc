// The transcription run through the running service: uploaded parts become a transcript on a
// small generated Whisper checkpoint, with the event stream, the plan file, the failures that
// keep every file, the single processing slot and a restart in the middle of a run.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/testing/core_peer.h"
#include "core/testing/in_process_service.h"
#include "core/testing/prepared_model.h"
#include "core/testing/test_recognizer.h"
#include "platform/av/asset.h"
#include "platform/av/testing/media_fixtures.h"
#include "platform/whisper/recognizer.h"
#include "platform/whisper/testing/synthetic.h"
#include "testing/speech_unit.h"
#include "testing/testing.h"
#include "transcription/chunk_plan.h"
#include "transcription/decode_preview.h"

namespace vocanta {
namespace {

using testing::errorMessage;
using testing::noteEvents;

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Client;
using testing::HttpResponse;
using testing::InProcessService;
using testing::speak;
using testing::TempDir;

constexpr const char* kNote = "0f5e2b1c-3d4a-4b6c-8d9e-0a1b2c3d4e5f";
constexpr const char* kOtherNote = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
constexpr const char* kNoSpeech = "没有识别到有效语音，原始录音已保留，可回放确认。";

double durationOf(const fs::path& path) { return av::probeAsset(path).duration; }

fs::file_time_type modified(const fs::path& path) { return fs::last_write_time(path); }

class TranscriptionJobTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* app = std::getenv("VOCANTA_TEST_APP_DIR");
    ASSERT_NE(app, nullptr);
    const fs::path model = fs::path(app) / "Contents" / "Resources" / "SileroVAD";
    ::setenv("QUENLO_SILERO_COREML_MODEL", model.c_str(), 1);

    media_ = new vocanta::testing::TempDir();
    recognizer_ = new std::shared_ptr<whisper::Recognizer>(
        vocanta::testing::loadEndlessTestRecognizer(*media_ / "checkpoint"));
    model_ = new vocanta::testing::ModelFolderOverride(*media_ / "checkpoint");

    const fs::path& m = media_->path();
    // Part 0 (WAV, stereo): a tone, a pause, about 24 s of speech, a long pause. With part 1's
    // speech that is more than 30 s: two chunks, cut in the long pause between the parts.
    speak(m / "long.wav",
          "The river runs along the old town and past the mill. In spring the water rises "
          "and the meadows turn green. Children walk to school over the stone bridge every "
          "morning, and the baker opens his shop before the sun comes up. Later in the day "
          "the market fills with people who sell fruit, bread, cheese and flowers. In the evening "
          "the lights of the houses shine on the water, and the town grows quiet again. Then "
          "the night comes.");
    av::testing::ffmpeg({"-f",
                         "lavfi",
                         "-i",
                         "sine=frequency=440:sample_rate=22050:duration=1",
                         "-f",
                         "lavfi",
                         "-i",
                         "anullsrc=r=22050:cl=mono:d=1",
                         "-i",
                         (m / "long.wav").string(),
                         "-f",
                         "lavfi",
                         "-i",
                         "anullsrc=r=22050:cl=mono:d=2.5",
                         "-filter_complex",
                         "[0][1][2][3]concat=n=4:v=0:a=1",
                         "-ac",
                         "2",
                         "-ar",
                         "44100",
                         "-c:a",
                         "pcm_s16le",
                         (m / "part-0.wav").string()});
    // Part 1 (MP4): video, and audio that starts 1.0 s late: speech, a pause, a tone.
    speak(m / "short.wav",
          "We were all alone in a long dream, and I really loved moving in. Our line ran along "
          "the river in a long arc.");
    av::testing::ffmpeg({"-i", (m / "short.wav").string(), "-f", "lavfi", "-i",
                         "anullsrc=r=22050:cl=mono:d=0.5", "-f", "lavfi", "-i",
                         "sine=frequency=300:sample_rate=22050:duration=1", "-filter_complex",
                         "[0][1][2]concat=n=3:v=0:a=1", (m / "voice-1.wav").string()});
    const double audio = durationOf(m / "voice-1.wav");
    av::testing::ffmpeg({"-f", "lavfi", "-i",
                         "testsrc=s=64x48:r=10:d=" + std::to_string(audio + 1.0), "-itsoffset",
                         "1.0", "-i", (m / "voice-1.wav").string(), "-map", "0:v", "-map", "1:a",
                         "-c:v", "mpeg4", "-c:a", "aac", (m / "part-1.mp4").string()});
    // No speech: silence and a tone.
    av::testing::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono:d=1.5", "-f", "lavfi", "-i",
                         "sine=frequency=500:sample_rate=16000:duration=1.5", "-filter_complex",
                         "[0][1]concat=n=2:v=0:a=1", (m / "silent.wav").string()});
    // Long silent parts, small as FLAC: 3600 s + 3600 s + 0.5 s is over two hours.
    av::testing::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono:d=3600", "-c:a", "flac",
                         (m / "hour.flac").string()});
    av::testing::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono:d=0.5", "-c:a", "flac",
                         (m / "half.flac").string()});
  }
  static void TearDownTestSuite() {
    delete model_;
    delete recognizer_;
    delete media_;
  }

  void startService() {
    InProcessService::Options options;
    options.core.root = root.path();
    options.core.environment.loadRecognizer = testing::handOut(*recognizer_);
    options.core.environment.transcriptionObserver = observer;
    service = std::make_unique<InProcessService>(options);
    token = service->pair();
    prepareModel();
  }
  // The model ready through the service's own preparation, with the suite's recognizer.
  void prepareModel() {
    ASSERT_EQ(testing::prepareModel(service->port(), token)["phase"], "ready");
  }

  HttpResponse send(std::string method, std::string path, std::string body = "",
                    std::map<std::string, std::string> headers = {}) {
    return testing::pairedExchange(service->port(), token, std::move(method), std::move(path),
                                   std::move(body), std::move(headers));
  }
  void createNote(const std::string& id, int parts) {
    HttpResponse created =
        send("POST", "/v1/notes", json{{"id", id}, {"title", "Walk"}, {"parts", parts}}.dump());
    ASSERT_EQ(created.status, 201) << created.raw;
  }
  // Uploads a media file as part `part` in chunks of 2 MiB.
  void upload(const std::string& id, int part, const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    const std::string extension = file.extension().string().substr(1);
    constexpr size_t kChunk = 2 << 20;
    for (size_t offset = 0; offset < bytes.size(); offset += kChunk) {
      std::map<std::string, std::string> headers{{"X-Audio-Extension", extension},
                                                 {"X-Audio-Offset", std::to_string(offset)}};
      if (offset + kChunk >= bytes.size()) headers["X-Audio-Final"] = "1";
      HttpResponse put = send("PUT", "/v1/notes/" + id + "/audio/" + std::to_string(part),
                              bytes.substr(offset, kChunk), headers);
      ASSERT_EQ(put.status, 200) << put.raw;
    }
  }
  std::unique_ptr<Client> openStream(const std::string& id) {
    auto client = testing::openNoteStream(service->port(), token, id);
    client->readUntil("event: note");
    return client;
  }
  HttpResponse transcribe(const std::string& id) {
    return send("POST", "/v1/notes/" + id + "/transcribe");
  }
  // Reads the stream until the note reaches `status`; returns every event so far.
  std::vector<json> waitFor(Client& stream, const std::string& status) {
    stream.readUntil("\"status\":\"" + status + "\"", std::chrono::seconds(120));
    stream.readUntil("\n\n", std::chrono::seconds(5));
    return noteEvents(stream.received());
  }
  json stored(const std::string& id) {
    return json::parse(std::ifstream(root.path() / id / "note.json"));
  }

  static vocanta::testing::TempDir* media_;
  static std::shared_ptr<whisper::Recognizer>* recognizer_;
  static vocanta::testing::ModelFolderOverride* model_;
  TranscriptionObserver observer;  // the next service's
  TempDir root;
  std::unique_ptr<InProcessService> service;
  std::string token;
};
vocanta::testing::TempDir* TranscriptionJobTest::media_ = nullptr;
std::shared_ptr<whisper::Recognizer>* TranscriptionJobTest::recognizer_ = nullptr;
vocanta::testing::ModelFolderOverride* TranscriptionJobTest::model_ = nullptr;

TEST_F(TranscriptionJobTest, TwoPartsBecomeOneTranscriptOnTheRecordingTimeline) {
  startService();
  createNote(kNote, 2);
  upload(kNote, 0, *media_ / "part-0.wav");
  upload(kNote, 1, *media_ / "part-1.mp4");
  createNote(kOtherNote, 1);
  auto stream = openStream(kNote);

  HttpResponse queued = transcribe(kNote);
  ASSERT_EQ(queued.status, 202) << queued.raw;
  EXPECT_EQ(json::parse(queued.body)["status"], "queued");

  // The single slot, and a note at work that cannot be deleted or queued twice.
  HttpResponse busy = transcribe(kOtherNote);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(errorMessage(busy), "已有本地转录正在进行，请稍后重试。");
  HttpResponse deleting = send("DELETE", std::string("/v1/notes/") + kNote);
  EXPECT_EQ(deleting.status, 409);
  EXPECT_EQ(errorMessage(deleting), "本地转录正在进行，请稍后操作。");
  HttpResponse again = transcribe(kNote);
  EXPECT_EQ(again.status, 200);
  // The core keeps serving while the job works.
  HttpResponse status = send("GET", "/v1/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(json::parse(status.body)["busy"], true);

  // What the stream promises: the note as it is first, then its states in order, the newest
  // last. A reader that falls behind may miss states in between, so none is counted on.
  const std::vector<json> events = waitFor(*stream, "succeeded");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["status"], "draft");
  EXPECT_EQ(events.back()["status"], "succeeded");
  const std::vector<std::string> order = {"draft", "queued", "running", "succeeded"};
  size_t rank = 0;
  size_t previews = 0, partials = 0;
  double progress = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    const json& e = events[i];
    const auto at = std::find(order.begin(), order.end(), e["status"].get<std::string>());
    ASSERT_NE(at, order.end());
    EXPECT_GE(static_cast<size_t>(at - order.begin()), rank) << "states never go back";
    rank = static_cast<size_t>(at - order.begin());
    if (e["status"] != "running") continue;
    // Previews raise progress to their last cue's end; chunk ends set it to the chunk's end on
    // the sample timeline, which may differ from the millisecond one by a few samples.
    EXPECT_GE(e["progress"].get<double>(), progress - 1e-3) << "progress never goes back";
    EXPECT_LE(e["progress"].get<double>(), 0.99);
    progress = e["progress"];
    if (e.contains("transcript_preview")) {
      ++previews;
      EXPECT_EQ(e["transcript_preview"]["provider"], "whisperkit_local");
    }
    if (e.contains("draft_text") && !e["draft_text"].get<std::string>().empty()) ++partials;
  }
  // This reader keeps up with events of a few hundred bytes, so the live text reaches it.
  EXPECT_GT(previews, 0u);
  EXPECT_GT(partials, 0u);
  EXPECT_GT(progress, 0.5);

  const double first = durationOf(root.path() / kNote / "part-0.wav");
  const double second = durationOf(root.path() / kNote / "part-1.mp4");
  json note = json::parse(send("GET", std::string("/v1/notes/") + kNote).body);
  EXPECT_EQ(note, stored(kNote));
  EXPECT_EQ(note, events.back());
  EXPECT_EQ(note["progress"], 1.0);
  EXPECT_FALSE(note.contains("transcript_preview"));
  EXPECT_FALSE(note.contains("draft_text"));
  EXPECT_FALSE(note.contains("error"));
  EXPECT_TRUE(note.contains("first_text_ms"));
  const json& transcript = note["transcript"];
  EXPECT_EQ(transcript["duration_ms"], std::llround((first + second) * 1000));
  EXPECT_EQ(transcript["provider"], "whisperkit_local");
  EXPECT_EQ(transcript["model"], "openai_whisper-large-v3-v20240930_turbo_632MB");
  EXPECT_EQ(transcript["segmentation_version"], "silero-v6.2-pack30-v1");
  EXPECT_EQ(transcript["timing_granularity"], "segment");
  EXPECT_EQ(transcript["schema_version"], 1);
  EXPECT_EQ(transcript["transcript_version_id"].get<std::string>().size(), 36u);
  const json& cues = transcript["cues"];
  ASSERT_FALSE(cues.empty());
  bool fromSecondPart = false;
  for (size_t i = 0; i < cues.size(); ++i) {
    EXPECT_EQ(cues[i]["cue_id"], i + 1);
    EXPECT_LT(cues[i]["start_ms"], cues[i]["end_ms"]);
    EXPECT_LE(cues[i]["end_ms"], transcript["duration_ms"]);
    if (cues[i]["start_ms"].get<double>() > first * 1000) fromSecondPart = true;
  }
  EXPECT_TRUE(fromSecondPart) << cues.dump();

  // The plan: at least two chunks (about 30 s of speech), each contiguous, on the timeline.
  const fs::path plan = root.path() / kNote / "silero-vad-plan.json";
  struct stat st;
  ASSERT_EQ(::stat(plan.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const std::vector<VADChunk> chunks = readChunkPlan(plan);
  ASSERT_GE(chunks.size(), 2u);
  for (const VADChunk& chunk : chunks) {
    EXPECT_LE(chunk.sample_count, 480000);
    EXPECT_EQ(chunk.timeline.front().packed_start, 0);
    EXPECT_EQ(chunk.timeline.back().packed_end, chunk.sample_count);
  }
  EXPECT_GE(chunks.back().timeline.front().source_start, std::llround((first + 1.0) * 16000) - 8000)
      << "the last chunk holds the second part's speech, which starts a second late";
  EXPECT_TRUE(fs::exists(root.path() / kNote / "part-1.decoded.m4a"));
  EXPECT_FALSE(fs::exists(root.path() / kNote / "part-0.decoded.m4a"));
  EXPECT_EQ(json::parse(send("GET", "/v1/status").body)["busy"], false);

  // A finished note is answered as it is.
  HttpResponse done = transcribe(kNote);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(json::parse(done.body), note);
}

TEST_F(TranscriptionJobTest, RequestChecks) {
  startService();
  createNote(kNote, 2);
  upload(kNote, 0, *media_ / "silent.wav");
  HttpResponse incomplete = transcribe(kNote);
  EXPECT_EQ(incomplete.status, 400);
  EXPECT_EQ(errorMessage(incomplete), "录音分段尚未传输完成，原始内容仍在浏览器中。");
  EXPECT_EQ(stored(kNote)["status"], "draft");

  ASSERT_EQ(send("POST", "/v1/suspend").status, 200);
  upload(kNote, 1, *media_ / "silent.wav");
  HttpResponse unprepared = transcribe(kNote);
  EXPECT_EQ(unprepared.status, 412);
  EXPECT_EQ(errorMessage(unprepared), "本地模型尚未就绪，请先开启本地模式并完成准备。");
  EXPECT_EQ(stored(kNote)["status"], "draft");
  EXPECT_EQ(transcribe("not-a-note").status, 400);
  EXPECT_EQ(transcribe(kOtherNote).status, 404);
}

// The checks and effects of one preview update, applied on the core directly.
TEST_F(TranscriptionJobTest, PreviewUpdatesFollowTheRunAndTheirOrder) {
  startService();
  createNote(kNote, 1);
  LocalCore& core = service->core();
  const std::string run = "6A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  auto cueEndingAt = [](int64_t end) { return std::vector<Cue>{{1, 0, end, "words", {}}}; };
  auto apply = [&](const std::string& forRun, int64_t sequence, std::vector<Cue> cues,
                   std::string text, bool confirmed) {
    service->onCore([&] {
      core.receivePreview(kNote, forRun, DecodePreview{sequence, cues, text, confirmed}, 60000,
                          "en");
    });
  };
  auto current = [&] { return service->onCore([&] { return core.note(kNote); }); };
  auto revision = [&] { return service->onCore([&] { return core.libraryJobsRevision(); }); };

  // Nothing applies before the note runs and the run is the current one.
  service->onCore([&] { testing::CorePeer::transcription(core).previewRun = run; });
  apply(run, 1, cueEndingAt(30000), "early", false);
  EXPECT_FALSE(current().draft_text);
  service->onCore([&] {
    LocalNote note = core.note(kNote);
    note.status = NoteStatus::running;
    core.persist(note);
  });
  apply("00000000-0000-4000-8000-000000000000", 1, cueEndingAt(30000), "stray", false);
  EXPECT_FALSE(current().draft_text) << "an update of another chunk";

  // A partial text: shown, not written.
  const int64_t before = revision();
  apply(run, 3, cueEndingAt(30000), "partial", false);
  LocalNote note = current();
  EXPECT_EQ(note.draft_text, "partial");
  EXPECT_DOUBLE_EQ(note.progress, 0.5);
  ASSERT_TRUE(note.transcript_preview);
  EXPECT_EQ(note.transcript_preview->transcript_version_id, run);
  EXPECT_EQ(note.transcript_preview->duration_ms, 60000);
  EXPECT_EQ(note.transcript_preview->source_language, "en");
  EXPECT_EQ(note.transcript_preview->cues, cueEndingAt(30000));
  ASSERT_TRUE(note.first_text_ms);
  const int64_t firstText = *note.first_text_ms;
  EXPECT_EQ(revision(), before);
  EXPECT_FALSE(stored(kNote).contains("draft_text")) << "partial text is never written";

  // An older update is dropped.
  apply(run, 2, cueEndingAt(40000), "older", false);
  EXPECT_EQ(current().draft_text, "partial");

  // A confirmation: written, counted, announced; the partial text is cleared.
  apply(run, 4, cueEndingAt(45000), "", true);
  note = current();
  EXPECT_EQ(note.draft_text, "");
  EXPECT_DOUBLE_EQ(note.progress, 0.75);
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ(stored(kNote)["draft_text"], "");
  EXPECT_EQ(stored(kNote)["transcript_preview"]["cues"][0]["end_ms"], 45000);

  // Progress never falls, and stays below 1 until the transcript is final.
  apply(run, 5, cueEndingAt(6000), "back", false);
  EXPECT_DOUBLE_EQ(current().progress, 0.75);
  apply(run, 6, cueEndingAt(60000), "end", false);
  EXPECT_DOUBLE_EQ(current().progress, 0.99);
  EXPECT_EQ(current().first_text_ms, firstText) << "set once, by the first text";

  // Once the chunk has left the recognizer, its late updates change nothing.
  service->onCore([&] { testing::CorePeer::transcription(core).previewRun.reset(); });
  apply(run, 7, cueEndingAt(1000), "late", false);
  EXPECT_EQ(current().draft_text, "end");
}

// Every failure of the job leaves the note "failed" with its message, and every file in place.
TEST_F(TranscriptionJobTest, FailuresKeepEveryFile) {
  startService();
  struct Case {
    const char* name;
    std::vector<fs::path> parts;
    std::function<void(const std::string& id)> before;  // between the upload and the request
    const char* error;
  };
  const std::vector<Case> cases = {
      {"silence", {*media_ / "silent.wav"}, nullptr, kNoSpeech},
      {"over two hours",
       {*media_ / "hour.flac", *media_ / "hour.flac", *media_ / "half.flac"},
       nullptr,
       "本地音频最长 2 小时，请分段后重试。"},
      {"missing part",
       {*media_ / "silent.wav", *media_ / "silent.wav"},
       [this](const std::string& id) { fs::remove(root.path() / id / "part-1.wav"); },
       "Missing audio part"},
      {"recognizer released before the job",
       {*media_ / "silent.wav"},
       nullptr,
       "Local model disconnected"},
  };
  const char* ids[] = {
      "00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000002",
      "00000000-0000-4000-8000-000000000003", "00000000-0000-4000-8000-000000000004"};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = ids[i];
    createNote(id, static_cast<int>(c.parts.size()));
    for (size_t p = 0; p < c.parts.size(); ++p) upload(id, static_cast<int>(p), c.parts[p]);
    if (c.before) c.before(id);
    std::set<fs::path> files;
    for (const auto& entry : fs::directory_iterator(root.path() / id)) files.insert(entry.path());
    auto stream = openStream(id);

    if (std::string(c.name) == "recognizer released before the job") {
      // The request is accepted; the recognizer goes away before the job's first step.
      service->onCore([&] {
        LocalCore& core = service->core();
        asio::co_spawn(core.strand(), core.transcribeRequest(core.note(id)), asio::detached);
        ModelState& model = testing::CorePeer::model(core);
        model.engine.reset();
        model.phase = ModelPhase::idle;
      });
    } else {
      ASSERT_EQ(transcribe(id).status, 202);
    }
    const std::vector<json> events = waitFor(*stream, "failed");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["status"], "failed");
    EXPECT_EQ(events.back()["error"], c.error);
    EXPECT_EQ(stored(id)["error"], c.error);
    for (const fs::path& file : files) EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(json::parse(send("GET", "/v1/status").body)["busy"], false);
    prepareModel();
  }
}

// The observer that the benchmarks measure through: one adjustment of the options per job that
// reaches recognition, which every chunk then uses, and one report per job, failed ones too.
TEST_F(TranscriptionJobTest, TheJobObserverAdjustsTheRecognitionAndSeesEveryJobEnd) {
  int adjusted = 0;
  std::vector<std::pair<std::string, TranscriptionTimings>> ended;  // on the core's strand
  observer.adjustRecognition = [&](whisper::DecodingOptions& options) {
    ++adjusted;
    options.language = "de";  // the note asks for detection
    options.detectLanguage = false;
  };
  observer.jobEnded = [&](const std::string& id, const TranscriptionTimings& timings) {
    ended.emplace_back(id, timings);
  };
  startService();
  createNote(kNote, 1);
  upload(kNote, 0, *media_ / "part-1.mp4");
  createNote(kOtherNote, 1);
  upload(kOtherNote, 0, *media_ / "silent.wav");
  for (const char* id : {kNote, kOtherNote}) {
    auto stream = openStream(id);
    ASSERT_EQ(transcribe(id).status, 202);
    waitFor(*stream, id == kNote ? "succeeded" : "failed");
  }
  const auto seen = service->onCore([&] { return std::make_pair(adjusted, ended); });
  EXPECT_EQ(seen.first, 1) << "the silent note never reaches recognition";
  EXPECT_EQ(stored(kNote)["transcript"]["source_language"], "de");
  ASSERT_EQ(seen.second.size(), 2u);
  EXPECT_EQ(seen.second[0].first, kNote);
  EXPECT_EQ(seen.second[1].first, kOtherNote);
  const TranscriptionTimings& spoken = seen.second[0].second;
  EXPECT_EQ(spoken.chunks, static_cast<int64_t>(
                               readChunkPlan(root.path() / kNote / "silero-vad-plan.json").size()));
  EXPECT_GT(spoken.recognition, 0);
  EXPECT_GE(spoken.total, spoken.decode + spoken.detection + spoken.recognition);
  EXPECT_EQ(seen.second[1].second.chunks, 0);
}

// An uploaded part is read as the media file it claims to be and nothing else: a playlist or a
// compressed body fails the note instead of transcribing a local file or inflating in memory.
TEST_F(TranscriptionJobTest, UploadedPartsOpenNoOtherFile) {
  startService();
  // Speech in a local file that must never be read (MPEG-TS, which playlists may name).
  TempDir made;
  const fs::path secret = made / "secret.ts";
  av::testing::ffmpeg(
      {"-i", (*media_ / "short.wav").string(), "-c:a", "aac", "-f", "mpegts", secret.string()});
  const std::string playlistHead =
      "#EXTM3U\n#EXT-X-TARGETDURATION:30\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:10.0,\n";
  struct Case {
    const char* name;
    std::string extension;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"playlist with a path", "mp3",
       [&](const fs::path& p) {
         av::testing::writeBytes(p, playlistHead + secret.string() + "\n#EXT-X-ENDLIST\n");
       }},
      {"playlist with a file URI", "m4a",
       [&](const fs::path& p) {
         av::testing::writeBytes(p,
                                 playlistHead + "file:" + secret.string() + "\n#EXT-X-ENDLIST\n");
       }},
      {"gzip body", "mp3",
       [&](const fs::path& p) {
         ASSERT_EQ(
             std::system(("head -c 50000000 /dev/zero | gzip -c > '" + p.string() + "'").c_str()),
             0);
       }},
  };
  const char* ids[] = {"00000000-0000-4000-8000-000000000011",
                       "00000000-0000-4000-8000-000000000012",
                       "00000000-0000-4000-8000-000000000013"};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path file = made / ("part." + c.extension);
    c.make(file);
    createNote(ids[i], 1);
    upload(ids[i], 0, file);
    auto stream = openStream(ids[i]);
    ASSERT_EQ(transcribe(ids[i]).status, 202);
    stream->readUntil("\"status\":\"failed\"", std::chrono::seconds(60));
    std::vector<json> events = noteEvents(stream->received());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["status"], "failed") << events.back().dump();
    EXPECT_FALSE(events.back().contains("transcript"));
  }
}

// A restart in the middle of a run marks the note failed; the next run starts again from the
// stored parts and reuses the decoded copy of the video part.
TEST_F(TranscriptionJobTest, RestartDuringARunFailsTheNoteAndTheNextRunReusesDecodedCopies) {
  startService();
  createNote(kNote, 2);
  upload(kNote, 0, *media_ / "part-0.wav");
  upload(kNote, 1, *media_ / "part-1.mp4");
  {
    auto stream = openStream(kNote);
    ASSERT_EQ(transcribe(kNote).status, 202);
    stream->readUntil("\"draft_text\"", std::chrono::seconds(120));
    ASSERT_NE(stream->received().find("\"draft_text\""), std::string::npos);
    stream->close();
  }
  service.reset();
  EXPECT_EQ(stored(kNote)["status"], "running");
  const fs::path decoded = root.path() / kNote / "part-1.decoded.m4a";
  ASSERT_TRUE(fs::exists(decoded));
  const auto decodedAt = modified(decoded);

  startService();
  json note = json::parse(send("GET", std::string("/v1/notes/") + kNote).body);
  EXPECT_EQ(note["status"], "failed");
  EXPECT_EQ(note["error"], "本地服务曾中断，录音仍保留，可重新转录。");

  auto stream = openStream(kNote);
  ASSERT_EQ(transcribe(kNote).status, 202);
  const std::vector<json> events = waitFor(*stream, "succeeded");
  EXPECT_EQ(events.back()["status"], "succeeded");
  EXPECT_FALSE(events.back()["transcript"]["cues"].empty());
  EXPECT_EQ(modified(decoded), decodedAt) << "the decoded copy was made again";
}

// The data root's file system fills up while a run recognizes: the run fails, and the note is
// "failed" at once even though that state cannot be written yet. It reaches the disk once there
// is room again, and the note can be deleted without a restart.
TEST_F(TranscriptionJobTest, AFullDiskDuringARunFailsTheNoteAndFreesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  // The test process moves to a mount namespace of its own, so the small file system is gone
  // with it however the test ends. Threads made from here on share the namespace.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", root.path().c_str(), "tmpfs", 0, "size=64m,mode=0700") != 0) {
    GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{root.path()};

  startService();
  createNote(kNote, 2);
  upload(kNote, 0, *media_ / "part-0.wav");
  upload(kNote, 1, *media_ / "part-1.mp4");
  auto stream = openStream(kNote);
  ASSERT_EQ(transcribe(kNote).status, 202);
  stream->readUntil("\"draft_text\"", std::chrono::seconds(120));
  ASSERT_NE(stream->received().find("\"draft_text\""), std::string::npos);

  // Inside the first chunk's recognition: every free page of the file system goes to a filler.
  const fs::path filler = root.path() / "filler";
  {
    std::FILE* out = std::fopen(filler.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), out) == block.size() &&
           std::fflush(out) == 0) {
    }
    std::fclose(out);
  }

  const std::vector<json> events = waitFor(*stream, "failed");
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["status"], "failed") << events.back().dump();
  const std::string error = events.back().value("error", "");
  EXPECT_EQ(error.rfind("本地转录失败，原始内容已保留。", 0), 0u) << error;
  json note = json::parse(send("GET", std::string("/v1/notes/") + kNote).body);
  EXPECT_EQ(note["status"], "failed");
  EXPECT_EQ(note["error"], error);
  EXPECT_EQ(json::parse(send("GET", "/v1/status").body)["busy"], false);
  EXPECT_EQ(stored(kNote)["status"], "running");

  fs::remove(filler);
  EXPECT_TRUE(testing::waitUntil([&] { return stored(kNote)["status"] == "failed"; }))
      << stored(kNote).dump();
  EXPECT_EQ(stored(kNote)["error"], error);
  EXPECT_EQ(send("DELETE", std::string("/v1/notes/") + kNote).status, 200);
  EXPECT_FALSE(fs::exists(root.path() / kNote));
  service.reset();
}

}  // namespace
}  // namespace vocanta
