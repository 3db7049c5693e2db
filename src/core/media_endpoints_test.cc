// Waveform, cover and playback endpoints through the running service, over real loopback
// sockets, on media that FFmpeg makes for each test.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <random>

#include "core/testing/in_process_service.h"
#include "platform/av/testing/media_fixtures.h"
#include "testing/testing.h"

namespace vocanta {
namespace {

using testing::errorMessage;

namespace fs = std::filesystem;
using nlohmann::json;
using testing::buildRequest;
using testing::HttpResponse;
using testing::InProcessService;
using testing::rawExchange;
using testing::RequestOptions;
using testing::TempDir;

// Default note of the helpers below. Its lower-case letters matter: LinksAndTickets sends the same
// id in upper case and expects a refusal, which an id made of digits alone could not show.
constexpr const char* kNote = "0f5e2b1c-3d4a-4b6c-8d9e-0a1b2c3d4e5f";
constexpr const char* kOtherNote = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

// Reads in binary mode, so the bytes compare exactly with a response body. A file that cannot be
// opened yields an empty string, which fails a comparison with a non-empty body instead of
// throwing.
std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test lays out notes and media under root, calls start(), and then talks to the service over
// HTTP alone, apart from looking at files on disk and at the ticket table.
class MediaEndpointsTest : public ::testing::Test {
 protected:
  // A note stored on disk before the service starts, with the given parts already present.
  void storeNote(const std::string& id, const std::string& status, int64_t parts,
                 const std::map<std::string, std::string>& extensions) {
    // "parts" is how many parts the note counts, while "extensions" maps a part's index to its
    // file extension. An index below "parts" without an extension is a part that is counted but
    // not stored, a gap that several tests use.
    json note = {{"id", id},        {"title", "Recording"},    {"language", "en"},
                 {"created_at", 2}, {"parts", parts},          {"status", status},
                 {"progress", 0},   {"extensions", extensions}};
    fs::create_directories(root.path() / id);
    // The temporary stream closes at the end of this statement, so the note is completely written
    // before start() can load it.
    std::ofstream(root.path() / id / "note.json") << note.dump();
  }
  // Must give the name the service itself derives for a stored part, such as part-0.wav in the
  // note's folder; the extension has to match the one given to storeNote.
  fs::path partPath(const std::string& id, int part, const std::string& extension) {
    return root.path() / id / ("part-" + std::to_string(part) + "." + extension);
  }
  // Call after the notes are stored and before any request: send() needs both the port and the
  // token that are set here.
  void start() {
    InProcessService::Options options;
    options.core.root = root.path();
    options.core.environment.now = [this] {
      return std::chrono::steady_clock::now() + std::chrono::seconds(clockAhead.load());
    };
    service = std::make_unique<InProcessService>(options);
    token = service->pair();
  }
  HttpResponse send(const std::string& method, const std::string& path,
                    const std::string& body = "") {
    // Sends as the paired client, with the token from start(); get() below goes without it.
    return testing::pairedExchange(service->port(), token, method, path, body);
  }
  // `kind` is the last segment of the path: "waveform", or "preview" for the cover.
  HttpResponse preview(const std::string& kind, const std::string& body,
                       const std::string& id = kNote) {
    return send("POST", "/v1/notes/" + id + "/" + kind, body);
  }
  // A play link as the browser's media element fetches it: no token, no local client header.
  HttpResponse get(const std::string& link, std::optional<std::string> range = std::nullopt) {
    std::string prefix = "http://127.0.0.1:" + std::to_string(service->port());
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // link begins with this service's address. The check is an EXPECT because ASSERT macros cannot
    // be used in a function that returns a value.
    EXPECT_EQ(link.rfind(prefix, 0), 0u) << link;
    RequestOptions o;
    o.path = link.substr(prefix.size());
    o.localHeader = false;
    if (range) o.headers["Range"] = *range;
    return rawExchange(service->port(), buildRequest(service->port(), o));
  }
  // Every call issues a new ticket. The list has one link per counted part, including parts that
  // are not stored.
  std::vector<std::string> links(const std::string& id = kNote) {
    HttpResponse response = send("POST", "/v1/notes/" + id + "/playback");
    EXPECT_EQ(response.status, 200) << response.raw;
    return json::parse(response.body).at("parts").get<std::vector<std::string>>();
  }
  // From now on the tickets' clock runs `by` ahead of the steady clock.
  void moveClock(std::chrono::seconds by) { clockAhead = by.count(); }

  // Seconds added to the steady clock. The service reads this through its clock callback while the
  // test thread sets it, so it is atomic.
  std::atomic<std::chrono::seconds::rep> clockAhead{0};
  TempDir root;
  // Declared after root and clockAhead and therefore destroyed before them: the service uses the
  // folder and its clock callback reads the offset, so both have to outlive it.
  std::unique_ptr<InProcessService> service;
  std::string token;
};

// Random content makes a slice taken at a wrong offset differ from the expected one, which a
// uniform file would hide. The fixed seed gives the same bytes on every run.
TEST_F(MediaEndpointsTest, EveryRangeCaseOnAThousandBytePart) {
  storeNote(kNote, "succeeded", 1, {{"0", "wav"}});
  std::string bytes(1000, '\0');
  std::mt19937 random(3);
  for (char& c : bytes) c = static_cast<char>(random());
  av::testing::writeBytes(partPath(kNote, 0, "wav"), bytes);
  start();
  std::string link = links().at(0);

  struct Case {
    std::optional<std::string> range;
    int status;
    std::string contentRange;  // or the message of a refusal
    size_t start = 0;
    size_t length = 0;
  };
  // Both ends of a range are inclusive, so 10-19 is 10 bytes. The suffix form -100 starts at 1000
  // - 100 = 900, and an end of 5000 is cut to the last byte, 999. A start of 1000 is one past the
  // end and so out of bounds, while "-" and "-0" count as malformed.
  const Case cases[] = {
      {std::nullopt, 200, "", 0, 1000},
      {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=900-5000", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=10-19", 206, "bytes 10-19/1000", 10, 10},
      {"bytes=1000-", 416, "Audio range out of bounds"},
      {"bytes=5-3", 416, "Audio range out of bounds"},
      {"bytes=0-1,5-9", 416, "Invalid audio range"},
      {"items=0-1", 416, "Invalid audio range"},
      {"bytes=-", 416, "Invalid audio range"},
      {"bytes=-0", 416, "Invalid audio range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range.value_or("(no range)"));
    HttpResponse response = get(link, c.range);
    ASSERT_EQ(response.status, c.status) << response.raw;
    // A refusal carries an error message instead of media, so the header and body checks below do
    // not apply to it.
    if (c.status == 416) {
      EXPECT_EQ(errorMessage(response), c.contentRange);
      continue;
    }
    EXPECT_EQ(response.header("content-type"), "audio/wav");
    EXPECT_EQ(response.header("accept-ranges"), "bytes");
    EXPECT_EQ(response.header("content-length"), std::to_string(c.length));
    EXPECT_EQ(response.header("access-control-allow-origin"), "http://localhost:14000");
    if (c.status == 206) {
      EXPECT_EQ(response.header("content-range"), c.contentRange);
    } else {
      EXPECT_FALSE(response.header("content-range"));
    }
    // Compared inside EXPECT_TRUE so that a failure does not print up to 1,000 random bytes.
    EXPECT_TRUE(response.body == bytes.substr(c.start, c.length));
  }
}

// The steps build on each other: the expiry part counts the tickets issued so far, so another
// links() call before it would change the expected numbers.
TEST_F(MediaEndpointsTest, LinksAndTickets) {
  const std::map<std::string, std::string> kinds = {{"0", "wav"}, {"1", "mp3"}, {"2", "flac"},
                                                    {"3", "m4a"}, {"4", "mp4"}, {"5", "mov"}};
  // Seven parts are counted but only 0 to 5 are stored; part 6 is the gap behind the 404 case for
  // "006".
  storeNote(kNote, "succeeded", 7, kinds);
  storeNote(kOtherNote, "draft", 3, {{"0", "wav"}});
  for (const auto& [part, extension] : kinds) {
    av::testing::writeBytes(partPath(kNote, std::stoi(part), extension), "part " + part);
  }
  av::testing::writeBytes(partPath(kOtherNote, 0, "wav"), "other");
  start();

  std::vector<std::string> other = links(kOtherNote);
  ASSERT_EQ(other.size(), 3u);
  std::string prefix = "http://127.0.0.1:" + std::to_string(service->port()) + "/v1/play/";
  // A ticket is 72 characters long. The dashes checked at 8 and 44 sit at the same place in its
  // two halves of 36, since 36 + 8 = 44.
  std::string ticket = other[0].substr(prefix.size(), 72);
  for (size_t i = 0; i < other.size(); ++i) {
    // All links of one call share a single ticket and differ only in the part index at the end.
    EXPECT_EQ(other[i], prefix + ticket + "/" + kOtherNote + "/" + std::to_string(i));
  }
  EXPECT_EQ(ticket[8], '-');
  EXPECT_EQ(ticket[44], '-');
  EXPECT_EQ(ticket.find_first_of("abcdef"), std::string::npos);

  std::vector<std::string> mine = links();
  ASSERT_EQ(mine.size(), 7u);
  const std::string mineTicket = mine[0].substr(prefix.size(), 72);
  EXPECT_NE(mineTicket, ticket);
  const std::map<std::string, std::string> types = {
      {"wav", "audio/wav"}, {"mp3", "audio/mpeg"}, {"flac", "audio/flac"},
      {"m4a", "audio/mp4"}, {"mp4", "video/mp4"},  {"mov", "video/quicktime"}};
  for (const auto& [part, extension] : kinds) {
    SCOPED_TRACE(extension);
    HttpResponse response = get(mine[std::stoi(part)]);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("content-type"), types.at(extension));
    EXPECT_EQ(response.body, "part " + part);
  }

  const std::string base = prefix + mineTicket + "/";
  struct Case {
    std::string link;
    int status;
    std::string expected;  // message, or the body of a 200
  };
  // With a ticket that fits the note, an index that reads as an integer gets as far as the part
  // lookup: "+0" is part 0, "006" is part 6, and 7 and -1 are out of range, hence 404. Text that
  // is no integer or overflows is refused with 403, like an unknown ticket, a ticket of another
  // note or an id in different case.
  const Case cases[] = {
      {base + kNote + "/+0", 200, "part 0"},
      {base + kNote + "/006", 404, "Audio part not found"},  // counted but never stored
      {base + kNote + "/7", 404, "Audio part not found"},
      {base + kNote + "/-1", 404, "Audio part not found"},
      {base + kNote + "/x", 403, "Playback link expired; reopen the note"},
      {base + kNote + "/1.0", 403, "Playback link expired; reopen the note"},
      {base + kNote + "/99999999999999999999", 403, "Playback link expired; reopen the note"},
      {base + kOtherNote + "/0", 403, "Playback link expired; reopen the note"},
      {prefix + ticket + "/" + kNote + "/0", 403, "Playback link expired; reopen the note"},
      {prefix + std::string(72, 'A') + "/" + kNote + "/0", 403,
       "Playback link expired; reopen the note"},
      {base + "0F5E2B1C-3D4A-4B6C-8D9E-0A1B2C3D4E5F/0", 403,
       "Playback link expired; reopen the note"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    HttpResponse response = get(c.link);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(c.status == 200 ? response.body : errorMessage(response), c.expected);
  }

  // A play link still needs an allowed origin.
  RequestOptions foreign;
  // "/v1/play/" has 9 characters, so stepping back 9 from the end of the prefix leaves the path
  // without scheme, host and port.
  foreign.path = mine[0].substr(prefix.size() - 9);
  foreign.localHeader = false;
  foreign.origin = "http://evil.example";
  EXPECT_EQ(rawExchange(service->port(), buildRequest(service->port(), foreign)).status, 403);

  // One hour of validity, and no more.
  moveClock(std::chrono::seconds(3599));
  // Real time keeps running beneath the offset: at 3,599 seconds ahead, the steps since links()
  // have less than one second before the ticket passes the hour. Keep slow work out of that
  // stretch.
  EXPECT_EQ(get(mine[0]).status, 200);
  moveClock(std::chrono::seconds(3601));
  // moveClock replaces the offset instead of adding to it, so the clock is now 3,601 seconds
  // ahead, not 7,200.
  HttpResponse expired = get(mine[0]);
  EXPECT_EQ(expired.status, 403);
  EXPECT_EQ(errorMessage(expired), "Playback link expired; reopen the note");
  // Issuing new links drops the expired tickets.
  EXPECT_EQ(service->onCore([this] { return service->core().playbackState().tickets.size(); }), 2u);
  std::vector<std::string> fresh = links();
  EXPECT_EQ(get(fresh[1]).body, "part 1");
  // The refused request left both expired tickets in the table, one per note. Issuing links for
  // one note removed both and added its own: 2 - 2 + 1 = 1. The table is read through onCore
  // because it belongs to the core's strand.
  EXPECT_EQ(service->onCore([this] { return service->core().playbackState().tickets.size(); }), 1u);

  // A deleted note's links find no note.
  std::vector<std::string> beforeDeletion = links(kOtherNote);
  ASSERT_EQ(send("DELETE", std::string("/v1/notes/") + kOtherNote).status, 200);
  HttpResponse gone = get(beforeDeletion[0]);
  // The ticket was issued just before the deletion, so the request fails at the note lookup with
  // 404 and not with the 403 of an expired link.
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(errorMessage(gone), "Local note not found");
}

TEST_F(MediaEndpointsTest, WaveformIsComputedOnceAndCached) {
  storeNote(kNote, "succeeded", 2, {{"0", "wav"}});
  av::testing::makeAudio(partPath(kNote, 0, "wav"),
                         "sine=frequency=440:sample_rate=48000:duration=10");
  storeNote(kOtherNote, "draft", 1, {{"0", "wav"}});
  av::testing::makeAudio(partPath(kOtherNote, 0, "wav"), "sine=sample_rate=8000:duration=1");
  start();

  HttpResponse first = preview("waveform", R"({"part":0})");
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.header("content-type"), "application/json");
  json document = json::parse(first.body);
  EXPECT_EQ(document["duration_ms"], 10000);
  // 10 seconds at 48,000 Hz are 480,000 frames, and one pair for every 256 frames makes 1,875.
  ASSERT_EQ(document["peaks"].size(), 1875u);
  // FFmpeg's sine source has an amplitude of 1/8.
  EXPECT_NEAR(document["peaks"][100][0].get<double>(), -0.125, 0.001);
  // A pair holds the minimum, then the maximum. Pair 100 covers frames 25,600 to 25,855, more than
  // two periods of about 109 frames at 440 Hz, so it reaches both extremes.
  EXPECT_NEAR(document["peaks"][100][1].get<double>(), 0.125, 0.001);
  fs::path cache = root.path() / kNote / "part-0-waveform-v1.json";
  // The response and the cache file come from the same string, so they must match byte for byte.
  EXPECT_EQ(fileBytes(cache), first.body);
  EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(root.path() / kNote / "part-0.decoded.m4a"));

  // The cache answers from now on, whatever it holds.
  av::testing::writeBytes(cache, R"({"duration_ms":1,"peaks":[[0,0]]})");
  // A body without "part" means part 0. The planted bytes come back unchanged, which shows that
  // nothing was computed again or reformatted.
  EXPECT_EQ(preview("waveform", "{}").body, R"({"duration_ms":1,"peaks":[[0,0]]})");

  // Not transcribed yet: refused unless a cache file is there already.
  HttpResponse early = preview("waveform", "{}", kOtherNote);
  // The draft's part is stored and readable, so the refusal comes from the note's status alone.
  EXPECT_EQ(early.status, 412);
  EXPECT_EQ(errorMessage(early), "转录完成后显示完整音频波形。");
  EXPECT_FALSE(fs::exists(root.path() / kOtherNote / "part-0-waveform-v1.json"));
  av::testing::writeBytes(root.path() / kOtherNote / "part-0-waveform-v1.json", "{\"x\":1}");
  // previewTarget reads the cache before it looks at the status, so a planted file is served even
  // for a draft.
  EXPECT_EQ(preview("waveform", "{}", kOtherNote).body, "{\"x\":1}");

  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // Part 2 equals the count and is the first index out of range. 18446744073709551615 does not fit
  // a signed 64-bit integer and is clamped to its maximum instead of wrapping to -1. The two 200
  // rows fall back to part 0 and are answered from the cache file planted above.
  const Case cases[] = {
      {R"({"part":1})", 404, "本机媒体尚未准备完成。"},  // counted, not stored
      {R"({"part":2})", 404, "本机媒体尚未准备完成。"},
      {R"({"part":-1})", 404, "本机媒体尚未准备完成。"},
      {R"({"part":18446744073709551615})", 404, "本机媒体尚未准备完成。"},
      {R"({"part":"1"})", 200, ""},  // not an integer: part 0
      {R"({"part":1.5})", 200, ""},
      {"[1]", 400, "Invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpResponse response = preview("waveform", c.body);
    EXPECT_EQ(response.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(errorMessage(response), c.message);
    }
  }
  HttpResponse unknown = preview("waveform", "{}", "2a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(errorMessage(unknown), "Local note not found");
}

TEST_F(MediaEndpointsTest, PeaksOfKnownSignalsThroughTheService) {
  storeNote(kNote, "succeeded", 2, {{"0", "wav"}, {"1", "wav"}});
  // A full-scale square wave of 50 Hz as floats, and two seconds of silence.
  av::testing::makeAudio(partPath(kNote, 0, "wav"),
                         "aevalsrc='if(lt(mod(t*50,1),0.5),1,-1)':s=8000:d=2",
                         {"-c:a", "pcm_f32le"});
  av::testing::makeAudio(partPath(kNote, 1, "wav"), "anullsrc=r=8000:cl=mono", {"-t", "2"});
  start();
  json square = json::parse(preview("waveform", R"({"part":0})").body);
  // 16,000 / 256 is 62.5; the last 128 frames do not fill a group and yield no pair.
  ASSERT_EQ(square["peaks"].size(), 62u);  // 16,000 frames / 256
  // One period of the square wave is 8,000 / 50 = 160 frames, so every group of 256 contains both
  // levels. The JSON comparison is numeric, so -1 also equals -1.0.
  for (const auto& pair : square["peaks"]) EXPECT_EQ(pair, json::array({-1, 1}));
  json silence = json::parse(preview("waveform", R"({"part":1})").body);
  ASSERT_EQ(silence["peaks"].size(), 62u);
  for (const auto& pair : silence["peaks"]) EXPECT_EQ(pair, json::array({0, 0}));
}

TEST_F(MediaEndpointsTest, VideoPartsGetADecodedCopyAndACover) {
  storeNote(kNote, "succeeded", 2, {{"0", "mp4"}, {"1", "m4a"}});
  av::testing::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=4", "-f",
                       "lavfi", "-i", "sine=sample_rate=44100:duration=4", "-c:v", "mpeg4", "-c:a",
                       "aac", "-shortest", partPath(kNote, 0, "mp4").string()});
  av::testing::makeAudio(partPath(kNote, 1, "m4a"), "sine=duration=2", {"-c:a", "aac"});
  start();

  // Two requests at once for the same part: one decoding, the same answer for both.
  auto waveform = [this] { return preview("waveform", R"({"part":0})"); };
  // std::launch::async gives each request its own thread; a deferred call would run only inside
  // get(), one after the other. If the two still do not overlap, the later one is answered from
  // the cache, so the equality below holds either way.
  auto a = std::async(std::launch::async, waveform);
  auto b = std::async(std::launch::async, waveform);
  HttpResponse first = a.get();
  HttpResponse second = b.get();
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(second.body, first.body);
  // AAC stores sound in frames of 1,024 samples, about 23 ms at 44,100 Hz, so the decoded length
  // need not be exactly 4,000 ms.
  EXPECT_NEAR(json::parse(first.body)["duration_ms"].get<double>(), 4000, 50);
  EXPECT_TRUE(fs::exists(root.path() / kNote / "part-0.decoded.m4a"));

  HttpResponse cover = preview("preview", R"({"part":0})");
  ASSERT_EQ(cover.status, 200) << cover.raw;
  json still = json::parse(cover.body);
  EXPECT_EQ(still["duration_ms"], 4000);
  // The expected prefix runs past the header of the data URL into the encoded image, so the start
  // of the payload is checked as well.
  EXPECT_EQ(still["thumbnail"].get<std::string>().rfind("data:image/jpeg;base64,/9j/", 0), 0u);
  EXPECT_EQ(fileBytes(root.path() / kNote / "part-0-preview-v1.json"), cover.body);
  EXPECT_EQ(preview("preview", R"({"part":0})").body, cover.body);

  HttpResponse audioOnly = preview("preview", R"({"part":1})");
  EXPECT_EQ(audioOnly.status, 422);
  EXPECT_EQ(errorMessage(audioOnly), "此媒体没有可用的视频画面。");
  // The cache is written only after the computation has succeeded, so a refused cover leaves no
  // file behind.
  EXPECT_FALSE(fs::exists(root.path() / kNote / "part-1-preview-v1.json"));
}

TEST_F(MediaEndpointsTest, DamagedMediaFailsWithoutACacheAndTheServiceGoesOn) {
  storeNote(kNote, "succeeded", 4, {{"0", "wav"}, {"1", "mp4"}, {"2", "mp3"}, {"3", "wav"}});
  std::string garbage(4096, '\0');
  std::mt19937 random(11);
  for (char& c : garbage) c = static_cast<char>(random());
  av::testing::writeBytes(partPath(kNote, 0, "wav"), garbage);
  av::testing::writeBytes(partPath(kNote, 1, "mp4"), garbage);
  // A compressed file cut in the middle, and an empty one.
  fs::path whole = root.path() / "whole.mp3";
  fs::create_directories(root.path() / kNote);
  av::testing::makeAudio(whole, "sine=duration=4", {"-c:a", "libmp3lame"});
  std::string mp3 = fileBytes(whole);
  // Half the bytes of a four-second file hold roughly two seconds of sound, which is where the
  // 2,000 ms with a wide tolerance at the end of this test comes from.
  av::testing::writeBytes(partPath(kNote, 2, "mp3"), mp3.substr(0, mp3.size() / 2));
  av::testing::writeBytes(partPath(kNote, 3, "wav"), "");
  start();

  struct Case {
    std::string kind;
    int part;
    int status;
    std::string message;
  };
  // The same broken files fail differently by kind: a waveform reports unreadable media with 422,
  // a cover gives the general 500. Part 2 is missing here because its waveform succeeds, as
  // checked after the loop.
  const Case cases[] = {
      {"waveform", 0, 422, "Mac 无法读取此文件，请改用 WAV、MP3 或 M4A。"},
      {"waveform", 1, 422, "Mac 无法读取此文件，请改用 WAV、MP3 或 M4A。"},
      {"waveform", 3, 422, "Mac 无法读取此文件，请改用 WAV、MP3 或 M4A。"},
      {"preview", 0, 500, "Local operation failed; your recording is retained"},
      {"preview", 1, 500, "Local operation failed; your recording is retained"},
      {"preview", 3, 500, "Local operation failed; your recording is retained"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.part));
    HttpResponse response = preview(c.kind, json{{"part", c.part}}.dump());
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(errorMessage(response), c.message);
    std::string cacheName = "part-" + std::to_string(c.part) +
                            (c.kind == "waveform" ? "-waveform-v1.json" : "-preview-v1.json");
    // A cache file left by a failure would be served as the answer from then on, since a readable
    // cache is returned without looking at the media.
    EXPECT_FALSE(fs::exists(root.path() / kNote / cacheName));
  }
  // The truncated MP3 still decodes as far as it goes.
  HttpResponse truncated = preview("waveform", R"({"part":2})");
  ASSERT_EQ(truncated.status, 200) << truncated.raw;
  EXPECT_NEAR(json::parse(truncated.body)["duration_ms"].get<double>(), 2000, 300);

  // An unrelated request must still be answered after all the failed computations.
  EXPECT_EQ(send("GET", "/v1/status").status, 200);
}

}  // namespace
}  // namespace vocanta
