#include "transcription/transcript_edit.h"

#include <gtest/gtest.h>

#include "base/local_failure.h"
#include "testing/expect_failure.h"

namespace vocanta {
namespace {

using nlohmann::json;

constexpr const char* kVersion = "11111111-2222-3333-4444-555555555555";

Transcript threeCues() {
  Transcript t;
  t.transcript_version_id = kVersion;
  t.duration_ms = 9000;
  t.source_language = "en";
  t.model = "openai_whisper-large-v3_947MB";
  t.segmentation_version = "cue-v1";
  t.timing_granularity = "word";
  t.cues = {{1, 0, 3000, "one", std::nullopt},
            {2, 3000, 6000, "two", std::nullopt},
            {3, 6000, 9000, "three", std::nullopt}};
  return t;
}

LocalNote succeededNote() {
  LocalNote note;
  note.id = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  note.title = "old";
  note.language = "en";
  note.status = NoteStatus::succeeded;
  note.progress = 1;
  note.transcript = threeCues();
  return note;
}

void expectFailure(const json& body, int status, const std::string& message,
                   const Transcript& transcript = threeCues()) {
  SCOPED_TRACE(body.dump());
  testing::expectFailure([&] { TranscriptEdit::apply(body, transcript); }, status, message);
}

TEST(TranscriptEditTest, SingleEditTrimsKeepsEditedFlagAndIssuesANewVersion) {
  Transcript before = threeCues();
  Transcript after = TranscriptEdit::apply(
      {{"transcript_version_id", kVersion}, {"cue_id", 2}, {"text", "  fixed \n"}}, before);
  EXPECT_EQ(after.cues[1].text, "fixed");
  EXPECT_FALSE(after.cues[1].edited);
  EXPECT_NE(after.transcript_version_id, kVersion);
  EXPECT_EQ(after.transcript_version_id.size(), 36u);
  EXPECT_EQ(after.transcript_version_id.find_first_of("abcdef"), std::string::npos);
  EXPECT_EQ(after.timing_granularity, "segment");
  // Everything else is kept, times and ids included.
  EXPECT_EQ(after.segmentation_version, "cue-v1");
  EXPECT_EQ(after.model, before.model);
  EXPECT_EQ(after.duration_ms, 9000);
  EXPECT_EQ(after.cues[1].start_ms, 3000);
  EXPECT_EQ(after.cues[0], before.cues[0]);

  // The same edit again on the new version changes nothing, not even the version.
  json again = {
      {"transcript_version_id", after.transcript_version_id}, {"cue_id", 2}, {"text", "fixed"}};
  EXPECT_EQ(TranscriptEdit::apply(again, after), after);

  // The old version id is stale now.
  json stale = {{"transcript_version_id", kVersion}, {"cue_id", 1}, {"text", "x"}};
  expectFailure(stale, 409, "逐字稿已更新，请重新打开后编辑。", after);
}

TEST(TranscriptEditTest, BatchSetsTextsAsSentAndMarksCuesEdited) {
  Transcript after = TranscriptEdit::apply(
      {{"transcript_version_id", kVersion},
       {"edits", {{{"cue_id", 3}, {"text", " drei "}}, {{"cue_id", 1.0}, {"text", ""}}}}},
      threeCues());
  EXPECT_EQ(after.cues[0].text, "");
  EXPECT_EQ(after.cues[0].edited, true);
  EXPECT_EQ(after.cues[2].text, " drei ");
  EXPECT_EQ(after.cues[2].edited, true);
  EXPECT_FALSE(after.cues[1].edited);
  EXPECT_NE(after.transcript_version_id, kVersion);
}

TEST(TranscriptEditTest, BatchWithoutARealChangeReturnsTheTranscriptUnchanged) {
  Transcript before = threeCues();
  Transcript after = TranscriptEdit::apply(
      {{"transcript_version_id", kVersion}, {"edits", {{{"cue_id", 2}, {"text", "two"}}}}}, before);
  EXPECT_EQ(after, before);
  EXPECT_FALSE(after.cues[1].edited);
}

TEST(TranscriptEditTest, RefusesBadRequestsWithTheirMessages) {
  const std::string badEdit = "请输入有效的逐字稿内容。";
  const std::string badForm = "逐字稿修改格式无效。";
  const std::string badContent = "逐字稿内容为空或超过长度上限。";
  const std::string stale = "逐字稿已更新，请重新打开后编辑。";
  json manyEdits = json::array();
  for (int i = 0; i < 1025; ++i) manyEdits.push_back({{"cue_id", 1}, {"text", "x"}});
  std::string tooLong(20001, 'a');
  std::string longest;
  for (int i = 0; i < 20000; ++i) longest += "\u00E9";  // two bytes, one character

  struct Case {
    const char* name;
    json body;
    int status;
    std::string message;
  } cases[] = {
      {"no version", {{"cue_id", 1}, {"text", "x"}}, 409, stale},
      {"version not text",
       {{"transcript_version_id", 1}, {"cue_id", 1}, {"text", "x"}},
       409,
       stale},
      {"version in other case",
       {{"transcript_version_id", "11111111-2222-3333-4444-55555555555a"},
        {"cue_id", 1},
        {"text", "x"}},
       409,
       stale},
      {"fractional id",
       {{"transcript_version_id", kVersion}, {"cue_id", 2.5}, {"text", "x"}},
       400,
       badEdit},
      {"Boolean id",
       {{"transcript_version_id", kVersion}, {"cue_id", true}, {"text", "x"}},
       400,
       badEdit},
      {"text id",
       {{"transcript_version_id", kVersion}, {"cue_id", "2"}, {"text", "x"}},
       400,
       badEdit},
      {"unknown id",
       {{"transcript_version_id", kVersion}, {"cue_id", 9}, {"text", "x"}},
       400,
       badEdit},
      {"text missing", {{"transcript_version_id", kVersion}, {"cue_id", 1}}, 400, badEdit},
      {"id missing", {{"transcript_version_id", kVersion}, {"text", "x"}}, 400, badEdit},
      {"text not text",
       {{"transcript_version_id", kVersion}, {"cue_id", 1}, {"text", 5}},
       400,
       badEdit},
      {"blank single text",
       {{"transcript_version_id", kVersion}, {"cue_id", 1}, {"text", " \u3000\n"}},
       400,
       badEdit},
      {"text over 20000 characters",
       {{"transcript_version_id", kVersion}, {"cue_id", 1}, {"text", tooLong}},
       400,
       badEdit},
      {"same id twice in a batch",
       {{"transcript_version_id", kVersion},
        {"edits", {{{"cue_id", 2}, {"text", "a"}}, {{"cue_id", 2}, {"text", "b"}}}}},
       400,
       badEdit},
      {"edits with cue_id",
       {{"transcript_version_id", kVersion},
        {"cue_id", 1},
        {"edits", {{{"cue_id", 2}, {"text", "a"}}}}},
       400,
       badForm},
      {"edits with text",
       {{"transcript_version_id", kVersion},
        {"text", "x"},
        {"edits", {{{"cue_id", 2}, {"text", "a"}}}}},
       400,
       badForm},
      {"empty edits",
       {{"transcript_version_id", kVersion}, {"edits", json::array()}},
       400,
       badForm},
      {"edits not a list",
       {{"transcript_version_id", kVersion}, {"edits", json::object()}},
       400,
       badForm},
      {"edits null", {{"transcript_version_id", kVersion}, {"edits", nullptr}}, 400, badForm},
      {"edit not an object", {{"transcript_version_id", kVersion}, {"edits", {1}}}, 400, badForm},
      {"1025 edits", {{"transcript_version_id", kVersion}, {"edits", manyEdits}}, 400, badForm},
      {"batch empties every cue",
       {{"transcript_version_id", kVersion},
        {"edits",
         {{{"cue_id", 1}, {"text", ""}},
          {{"cue_id", 2}, {"text", " "}},
          {{"cue_id", 3}, {"text", "\n"}}}}},
       400,
       badContent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectFailure(c.body, c.status, c.message);
  }

  // A text of exactly 20,000 characters passes although it has 40,000 bytes.
  EXPECT_NO_THROW(TranscriptEdit::apply(
      {{"transcript_version_id", kVersion}, {"cue_id", 1}, {"text", longest}}, threeCues()));
}

TEST(TranscriptEditTest, RefusesAResultOverFiveMillionCharacters) {
  Transcript big = threeCues();
  big.cues.clear();
  for (int i = 1; i <= 250; ++i) big.cues.push_back({i, 0, 1, std::string(20000, 'a'), {}});
  // 250 × 20,000 = 5,000,000 exactly: one more character is too many.
  json body = {
      {"transcript_version_id", kVersion}, {"cue_id", 1}, {"text", std::string(20000, 'b')}};
  EXPECT_NO_THROW(TranscriptEdit::apply(body, big));
  big.cues.push_back({251, 0, 1, "c", {}});
  expectFailure(body, 400, "逐字稿内容为空或超过长度上限。", big);
}

TEST(PatchedNoteTest, TitlesAndEditStates) {
  LocalNote note = succeededNote();
  EXPECT_EQ(patchedNote(note, {{"title", " new "}}).title, " new ");
  EXPECT_EQ(patchedNote(note, {{"title", 5}}).title, "old");  // not a text: ignored

  for (const json& title : {json("   "), json(std::string(201, 'x')), json("\n")}) {
    SCOPED_TRACE(title.dump());
    testing::expectFailure([&] { patchedNote(note, {{"title", title}}); }, 400, "请输入笔记名称。");
  }

  LocalNote running = succeededNote();
  running.status = NoteStatus::running;
  EXPECT_EQ(patchedNote(running, {{"title", "renamed"}}).title, "renamed");
  json edit = {{"transcript_version_id", kVersion}, {"cue_id", 1}, {"text", "x"}};
  LocalNote noTranscript = succeededNote();
  noTranscript.transcript.reset();
  for (const LocalNote* refused : {&running, &noTranscript}) {
    testing::expectFailure([&] { patchedNote(*refused, edit); }, 409, "转录完成后可编辑。");
  }

  json both = edit;
  both["title"] = "with edit";
  LocalNote changed = patchedNote(note, both);
  EXPECT_EQ(changed.title, "with edit");
  EXPECT_EQ(changed.transcript->cues[0].text, "x");
  EXPECT_EQ(note.title, "old");  // the input is left alone
}

}  // namespace
}  // namespace vocanta
