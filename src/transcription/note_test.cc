/*
 * Pins down how notes turn into JSON and back, and the rules built on a note's status, id and
 * listing. Most tests start from a sample note, encode it, change one key of the resulting tree
 * and decode it again, so a failure points at that key. Encoding has two routes, a tree from
 * toJson and direct text from encodeNote, and several tests hold them against each other. The
 * remaining tests call the status, id and listing functions on notes in memory.
 */
#include "transcription/note.h"

#include <gtest/gtest.h>

#include "base/local_failure.h"
#include "platform/json/json_fields.h"
#include "platform/json/json_text.h"
#include "platform/json/testing/round_trip.h"

namespace vocanta {
namespace {

using nlohmann::json;

// One cue lacks "edited" and the other has it true, so both states pass through each test that
// uses this sample. The last cue ends at duration_ms, 4000, the figure the listing test expects.
Transcript sampleTranscript() {
  Transcript t;
  t.transcript_version_id = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  t.duration_ms = 4000;
  t.source_language = "zh";
  t.model = "openai_whisper-large-v3-v20240930_turbo_632MB";
  t.cues = {{1, 0, 1500, "你好", std::nullopt}, {2, 1500, 4000, "world", true}};
  return t;
}

// The fraction .25 is exact in binary, so created_at can be compared with == after a trip through
// text. Of the optionals only the transcript is set; tests that need the others add them.
LocalNote sampleNote() {
  LocalNote note;
  note.id = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  note.title = "Meeting";
  note.language = "auto";
  note.created_at = 1700000000.25;
  note.parts = 2;
  note.status = NoteStatus::succeeded;
  note.progress = 1;
  note.extensions = {{"0", "m4a"}, {"1", "wav"}};
  note.transcript = sampleTranscript();
  return note;
}

TEST(NoteJsonTest, AbsentOptionalsAreLeftOutAndRoundTrip) {
  LocalNote note = sampleNote();
  json encoded = json::parse(encodeNote(note));
  for (const char* key :
       {"error", "transcript_preview", "draft_text", "first_text_ms", "source_url", "episode_id"}) {
    EXPECT_FALSE(encoded.contains(key)) << key;
  }
  EXPECT_FALSE(encoded["transcript"]["cues"][0].contains("edited"));
  EXPECT_EQ(encoded["transcript"]["cues"][1]["edited"], true);
  EXPECT_EQ(encoded["extensions"], (json{{"0", "m4a"}, {"1", "wav"}}));
  // Searching the whole text works because no sample value contains the word "null"; a hit could
  // only be a written null.
  EXPECT_EQ(encodeNote(note).find("null"), std::string::npos);
  EXPECT_EQ(decodeNote(encodeNote(note)), note);

  // Sets the six optionals that were absent above, so the second comparison fails if one is
  // dropped or stored under another's key.
  note.error = "失败";
  note.transcript_preview = sampleTranscript();
  note.draft_text = "partial";
  note.first_text_ms = 1234;
  note.source_url = "https://example.org/a.mp3";
  note.episode_id = "ep-1";
  EXPECT_EQ(decodeNote(encodeNote(note)), note);
}

// Every optional present, texts that need escaping and numbers of each kind.
LocalNote fullNote() {
  LocalNote note = sampleNote();
  note.progress = 0.5;
  note.error = "失败\n\"x\"";
  note.transcript_preview = sampleTranscript();
  // One cue instead of two, and another segmentation version, make the preview differ from the
  // transcript; a mix-up of the two fields would otherwise go unnoticed.
  note.transcript_preview->cues.resize(1);
  note.transcript_preview->segmentation_version = "cue-v1";
  note.draft_text = "partial";
  // A negative value shows that the field travels as a signed number and that decoding sets no
  // lower limit.
  note.first_text_ms = -5;
  note.source_url = "https://example.org/a.mp3";
  note.episode_id = "ep-1";
  return note;
}

using testing::expectRoundTrip;

// Goes from the innermost record outwards, so a broken cue shows up on its own before it also
// fails the transcript and the note around it.
TEST(NoteJsonTest, EveryRecordRoundTripsAndBothEncodersAgree) {
  LocalNote full = fullNote();
  expectRoundTrip(full.transcript->cues[0], cueFromJson);
  expectRoundTrip(full.transcript->cues[1], cueFromJson);
  expectRoundTrip(*full.transcript, transcriptFromJson);
  expectRoundTrip(*full.transcript_preview, transcriptFromJson);
  expectRoundTrip(Transcript{}, transcriptFromJson);
  expectRoundTrip(full, noteFromJson);
  expectRoundTrip(sampleNote(), noteFromJson);
  // The default note has an empty id and still decodes: reading JSON checks keys and types, not
  // whether the id is a UUID. That check belongs to checkedID and to the callers that build paths.
  expectRoundTrip(LocalNote{}, noteFromJson);
}

// Stored files and answers carry these exact bytes: the text form in field order, the tree form
// with sorted keys; the invalid byte in the title is written as U+FFFD.
TEST(NoteJsonTest, EncodedBytesAreStable) {
  LocalNote note = fullNote();
  // The byte 0xFF cannot occur in valid UTF-8. The encoders must replace it, because a strict JSON
  // writer would throw and the note could not be saved. The length 5 counts "bad", the space and
  // that byte.
  note.title = std::string("bad \xff", 5);
  note.transcript->cues.resize(1);
  // With the preview gone, the text form must go straight from "transcript" to "draft_text", with
  // no empty entry or doubled comma between them.
  note.transcript_preview.reset();
  EXPECT_EQ(encodeNote(note),
            R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","title":"bad �","language":"auto",)"
            R"("created_at":1700000000.25,"parts":2,"status":"succeeded","progress":0.5,)"
            R"("error":"失败\n\"x\"","transcript":{"schema_version":1,)"
            R"("transcript_version_id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","duration_ms":4000,)"
            R"("source_language":"zh","provider":"whisperkit_local",)"
            R"("model":"openai_whisper-large-v3-v20240930_turbo_632MB",)"
            R"("segmentation_version":"silero-v6.2-pack30-v1","timing_granularity":"segment",)"
            R"("cues":[{"cue_id":1,"start_ms":0,"end_ms":1500,"text":"你好"}]},)"
            R"("draft_text":"partial","first_text_ms":-5,"extensions":{"0":"m4a","1":"wav"},)"
            R"("source_url":"https://example.org/a.mp3","episode_id":"ep-1"})");
  // The tree's objects keep their keys in a sorted map, so "created_at" leads here while "id"
  // leads in the text above. Neither literal can be derived from the other by reordering the
  // struct alone: moving a field changes the first and leaves this one as it is.
  EXPECT_EQ(json_fields::dump(toJson(note)),
            R"({"created_at":1700000000.25,"draft_text":"partial","episode_id":"ep-1",)"
            R"("error":"失败\n\"x\"","extensions":{"0":"m4a","1":"wav"},"first_text_ms":-5,)"
            R"("id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","language":"auto","parts":2,)"
            R"("progress":0.5,"source_url":"https://example.org/a.mp3","status":"succeeded",)"
            R"("title":"bad �","transcript":{"cues":[{"cue_id":1,"end_ms":1500,"start_ms":0,)"
            R"("text":"你好"}],"duration_ms":4000,)"
            R"("model":"openai_whisper-large-v3-v20240930_turbo_632MB",)"
            R"("provider":"whisperkit_local","schema_version":1,)"
            R"("segmentation_version":"silero-v6.2-pack30-v1","source_language":"zh",)"
            R"("timing_granularity":"segment",)"
            R"("transcript_version_id":"6F9619FF-8B86-D011-B42D-00C04FC964FF"}})");
}

// Each entry spoils one value of a valid note and gives the full message expected. Messages name
// the innermost key or record without a path, so "transcript" and "transcript_preview" share
// "transcript is not an object". The lambdas capture nothing, which lets them convert to the plain
// function pointer in Case.
TEST(NoteJsonTest, DecodeErrorsNameTheKeyAndTheProblem) {
  struct Case {
    void (*change)(json&);
    const char* message;
  } cases[] = {
      {[](json& n) { n.erase("id"); }, "\"id\" is missing"},
      {[](json& n) { n["title"] = nullptr; }, "\"title\" is not a text"},
      {[](json& n) { n["parts"] = "2"; }, "\"parts\" is not a whole number"},
      {[](json& n) { n["progress"] = true; }, "\"progress\" is not a number"},
      {[](json& n) { n["status"] = 1; }, "\"status\" is not a text"},
      {[](json& n) { n["extensions"]["0"] = 1; },
       "\"extensions\" holds a value that is not a text"},
      {[](json& n) { n["extensions"] = json::array(); }, "\"extensions\" is not an object"},
      {[](json& n) { n["error"] = 5; }, "\"error\" is not a text"},
      {[](json& n) { n["first_text_ms"] = 0.5; }, "\"first_text_ms\" is not a whole number"},
      {[](json& n) { n["transcript"] = "x"; }, "transcript is not an object"},
      {[](json& n) { n["transcript_preview"] = 1; }, "transcript is not an object"},
      {[](json& n) { n["transcript"]["cues"] = json::object(); }, "\"cues\" is not a list"},
      {[](json& n) { n["transcript"]["segmentation_version"] = 5; },
       "\"segmentation_version\" is not a text"},
      {[](json& n) { n["transcript"]["cues"][0] = 3; }, "cue is not an object"},
      {[](json& n) { n["transcript"]["cues"][1]["edited"] = 1; }, "\"edited\" is not a Boolean"},
      {[](json& n) { n = json::array(); }, "note is not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Encoded afresh for each case, so one case's damage cannot set off the error expected of the
    // next.
    json encoded = toJson(fullNote());
    c.change(encoded);
    try {
      noteFromJson(encoded);
      // Reached only when the decoder accepts the damaged note; without it such a case would pass
      // silently.
      ADD_FAILURE() << "accepted";
    } catch (const DecodeError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

// The fallback is for an absent key alone. A key that is present with a wrong type, such as the
// number 5 in the message table, is still an error.
TEST(NoteJsonTest, MissingSegmentationVersionReadsAsLegacy) {
  json encoded = toJson(sampleNote());
  encoded["transcript"].erase("segmentation_version");
  LocalNote note = noteFromJson(encoded);
  EXPECT_EQ(note.transcript->segmentation_version, "cue-v1");
}

// Reading is more lenient than writing here: the encoders leave an absent optional out, but a null
// is taken to mean the same. A required key gets no such treatment, and a null "title" is refused.
TEST(NoteJsonTest, NullOptionalsReadAsAbsent) {
  json encoded = toJson(sampleNote());
  encoded["error"] = nullptr;
  encoded["transcript_preview"] = nullptr;
  encoded["first_text_ms"] = nullptr;
  LocalNote note = noteFromJson(encoded);
  EXPECT_FALSE(note.error);
  EXPECT_FALSE(note.transcript_preview);
  EXPECT_FALSE(note.first_text_ms);
}

// Checks acceptance alone, across more keys than the message table. The value 18446744073709551615
// is 2^64 - 1, above the int64_t maximum of 9223372036854775807; a plain cast would turn it into
// -1 parts. Cue 0 has no "edited" in the sample, so that case adds the key before it is judged.
TEST(NoteJsonTest, RequiredKeysAndTypesAreEnforced) {
  struct Case {
    const char* name;
    void (*change)(json&);
  } cases[] = {
      {"missing id", [](json& n) { n.erase("id"); }},
      {"missing extensions", [](json& n) { n.erase("extensions"); }},
      {"null title", [](json& n) { n["title"] = nullptr; }},
      {"parts as text", [](json& n) { n["parts"] = "2"; }},
      {"parts with a fraction", [](json& n) { n["parts"] = 2.5; }},
      {"parts beyond 64 bits", [](json& n) { n["parts"] = 18446744073709551615ull; }},
      {"progress as Boolean", [](json& n) { n["progress"] = true; }},
      {"extension value not text", [](json& n) { n["extensions"]["0"] = 1; }},
      {"error not text", [](json& n) { n["error"] = 5; }},
      {"first_text_ms fraction", [](json& n) { n["first_text_ms"] = 1.5; }},
      {"transcript missing cues", [](json& n) { n["transcript"].erase("cues"); }},
      {"transcript missing provider", [](json& n) { n["transcript"].erase("provider"); }},
      {"transcript missing granularity",
       [](json& n) { n["transcript"].erase("timing_granularity"); }},
      {"cue edited as number", [](json& n) { n["transcript"]["cues"][0]["edited"] = 1; }},
      {"cue without text", [](json& n) { n["transcript"]["cues"][0].erase("text"); }},
      {"cue not an object", [](json& n) { n["transcript"]["cues"][0] = 3; }},
      {"transcript not an object", [](json& n) { n["transcript"] = "x"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json encoded = toJson(sampleNote());
    c.change(encoded);
    EXPECT_THROW(noteFromJson(encoded), DecodeError);
  }
  // The first text is not complete JSON, the second is valid JSON but no object. Both must surface
  // as DecodeError, the one decoding error readStoredNote catches; a parser exception getting
  // through would stop readBackNotes at a single damaged file.
  EXPECT_THROW(decodeNote("{\"id\":"), DecodeError);
  EXPECT_THROW(decodeNote("[]"), DecodeError);
}

// The value decides, not the spelling: 2.0 has no fraction and reads as 2, while 2.5 is refused in
// the test above.
TEST(NoteJsonTest, WholeNumbersWrittenWithAFractionPointStillRead) {
  json encoded = toJson(sampleNote());
  encoded["parts"] = 2.0;
  encoded["progress"] = 1;  // an integer where a double is expected
  LocalNote note = noteFromJson(encoded);
  EXPECT_EQ(note.parts, 2);
  EXPECT_EQ(note.progress, 1.0);
}

// Compares parsed trees, so key order and the spelling of a number (1 or 1.0) do not matter; the
// exact bytes are pinned in EncodedBytesAreStable. The version id "V" is no UUID, which shows that
// decoding does not check it.
TEST(NoteJsonTest, TextMatchesTheTreeForm) {
  LocalNote note;
  note.id = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  note.title = "标题 \"quoted\"";
  note.language = "auto";
  note.created_at = 1700000000.25;
  note.parts = 2;
  note.status = NoteStatus::succeeded;
  note.progress = 1;
  note.error = "e";
  note.first_text_ms = 17;
  note.extensions = {{"0", "m4a"}, {"1", "mov"}};
  Transcript t;
  t.transcript_version_id = "V";
  t.cues = {{1, 0, 5, "a", std::nullopt}, {2, 5, 9, "b", true}};
  note.transcript = t;
  note.transcript_preview = t;
  EXPECT_EQ(json::parse(encodeNote(note)), toJson(note));
  EXPECT_EQ(decodeNote(encodeNote(note)), note);
}

// Covers the enum in both directions. A new status needs an entry here and in the conversions,
// otherwise its text is read as unrecognised.
TEST(NoteJsonTest, StatusTextsReadAndWriteBack) {
  const std::pair<NoteStatus, const char*> known[] = {
      {NoteStatus::draft, "draft"},         {NoteStatus::importing, "importing"},
      {NoteStatus::queued, "queued"},       {NoteStatus::running, "running"},
      {NoteStatus::succeeded, "succeeded"}, {NoteStatus::failed, "failed"},
  };
  for (const auto& [status, text] : known) {
    SCOPED_TRACE(text);
    json encoded = toJson(sampleNote());
    encoded["status"] = text;
    LocalNote note = noteFromJson(encoded);
    EXPECT_EQ(note.status, status);
    EXPECT_EQ(statusText(status), text);
    // Compares the whole tree, so reading and writing a status must leave the other keys alone as
    // well.
    EXPECT_EQ(toJson(note), encoded);
  }
  // A text that names no status (written by something else) is kept as it is: the note reads,
  // lists and writes back unchanged, and no status rule treats it as one it knows.
  for (const char* text : {"done", "", "Running"}) {
    // "Running" differs from a known text by its capital alone, so matching is case-sensitive. If
    // it were read as running, isBusy would be true and a restart would mark the note failed.
    SCOPED_TRACE(text);
    json encoded = toJson(sampleNote());
    encoded["status"] = text;
    LocalNote note = decodeNote(encoded.dump());
    EXPECT_EQ(note.status, NoteStatus::unrecognised);
    EXPECT_EQ(statusText(note), text);
    EXPECT_EQ(json::parse(encodeNote(note)), encoded);
    EXPECT_EQ(noteSummary(note)["status"], text);
    EXPECT_FALSE(isBusy(note));
  }
}

// The result is lower case whatever the input, so ids that differ only in case become the same map
// key and folder name.
TEST(CheckedIDTest, AcceptsUUIDTextsInEitherCase) {
  EXPECT_EQ(checkedID("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
            "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  EXPECT_EQ(checkedID("6f9619ff-8b86-d011-b42d-00c04fc964ff"),
            "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  // Several of these have the right length and fail on one detail: a G among the digits, or
  // underscores where the hyphens belong. Others hold a valid UUID with something around it,
  // braces or a trailing space, so a search for a UUID inside the text would not do.
  for (const char* bad :
       {"abc", "6F9619FF8B86D011B42D00C04FC964FF", "", "6F9619FF-8B86-D011-B42D-00C04FC964FG",
        "{6F9619FF-8B86-D011-B42D-00C04FC964FF}", "6F9619FF-8B86-D011-B42D-00C04FC964FF ",
        "../../../../etc/passwd-0000000", "6F9619FF_8B86_D011_B42D_00C04FC964FF"}) {
    SCOPED_TRACE(bad);
    try {
      checkedID(bad);
      ADD_FAILURE() << "accepted";
    } catch (const LocalFailure& failure) {
      EXPECT_EQ(failure.status(), 400);
      EXPECT_EQ(failure.message(), "Invalid note identifier");
    }
  }
}

// Ties three functions to one idea of busy: in each row isBusy, the refusal to delete and the
// return value of markInterrupted must agree. The message after a restart depends on the old
// status: importing speaks of the media link, queued and running of the recording.
TEST(NoteStateTest, BusyNotesCannotBeDeletedAndAreFailedAfterARestart) {
  struct Case {
    const char* status;
    bool busy;
    const char* error;  // after markInterrupted; nullptr: unchanged
  } cases[] = {
      {"draft", false, nullptr},
      {"succeeded", false, nullptr},
      {"failed", false, nullptr},
      {"importing", true, "本地服务曾中断，媒体链接仍保留，可重新处理。"},
      {"queued", true, "本地服务曾中断，录音仍保留，可重新转录。"},
      {"running", true, "本地服务曾中断，录音仍保留，可重新转录。"},
      {"done", false, nullptr},  // a text no status has
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    LocalNote note = sampleNote();
    // Set from text, as a decoded file would be, because "done" has no enum value to assign.
    setStatusText(note, c.status);
    note.progress = 0.4;
    note.error.reset();
    EXPECT_EQ(isBusy(note), c.busy);
    if (c.busy) {
      try {
        requireDeletable(note);
        ADD_FAILURE();
      } catch (const LocalFailure& failure) {
        EXPECT_EQ(failure.status(), 409);
        EXPECT_EQ(failure.message(), "本地转录正在进行，请稍后操作。");
      }
    } else {
      EXPECT_NO_THROW(requireDeletable(note));
    }
    EXPECT_EQ(markInterrupted(note), c.busy);
    if (c.error) {
      EXPECT_EQ(note.status, NoteStatus::failed);
      EXPECT_EQ(note.error, c.error);
    } else {
      // Uses the overload that takes the note; the one for a bare status gives an empty text for
      // "done", as the wording is kept in the note.
      EXPECT_EQ(statusText(note), c.status);
      EXPECT_FALSE(note.error);
    }
    // Holds for both branches: 0.4 stays even when the note turns failed, so the point it had
    // reached is not lost.
    EXPECT_EQ(note.progress, 0.4);
  }
}

// The older note is passed first, so the expected order appears only if the listing sorts. Its
// video part is the second one, which shows that parts after the first count too.
TEST(NoteListingTest, NewestFirstWithVideoFlagAndDuration) {
  LocalNote older = sampleNote();
  older.created_at = 100;
  older.extensions = {{"0", "m4a"}, {"1", "mov"}};
  LocalNote newer = sampleNote();
  newer.id = "00000000-0000-0000-0000-000000000001";
  newer.created_at = 200;
  newer.transcript.reset();
  // Upper case on purpose: the extension is compared as stored, so "MP4" does not count as video
  // and has_video is expected to be false.
  newer.extensions = {{"0", "MP4"}};
  json listing = noteListing(std::vector<const LocalNote*>{&older, &newer});
  ASSERT_EQ(listing["items"].size(), 2u);
  // Comparing the whole item also rules out extra keys. Without a transcript the duration is given
  // as 0 rather than left out.
  EXPECT_EQ(listing["items"][0], (json{{"id", newer.id},
                                       {"title", "Meeting"},
                                       {"created_at", 200.0},
                                       {"status", "succeeded"},
                                       {"has_video", false},
                                       {"duration_ms", 0}}));
  EXPECT_EQ(listing["items"][1]["has_video"], true);
  EXPECT_EQ(listing["items"][1]["duration_ms"], 4000);
  // An empty listing must still carry an array, not null. This is also the one call here of the
  // overload that takes a map.
  EXPECT_EQ(noteListing(std::map<std::string, LocalNote>{}), (json{{"items", json::array()}}));
}

}  // namespace
}  // namespace vocanta
