/*
 * Runs libraryRoute against a real store in a temporary directory and a plain map of live notes,
 * then checks the JSON answers, the committed library and the archive files. Requests go through
 * the fixture's call helpers, which build a fresh context from the fixture's state, so a test can
 * alter notes, session or jobs revision between two requests. Many expectations depend on the
 * order of calls: the store starts at revision 0 and a commit raises it by one, so an added
 * request can shift later version numbers.
 */
#include "library/library_route.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "library/library_test_support.h"
#include "platform/json/json_fields.h"
#include "platform/os/files.h"
#include "testing/temp_dir.h"

namespace vocanta {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sorts after kOther, which the snapshot order test depends on.
constexpr const char* kNote = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
constexpr const char* kOther = "00000000-0000-4000-8000-0000000000b1";
// Upper case on purpose: the archive directory is expected under the lower-case form.
constexpr const char* kClient = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
constexpr const char* kVersion = "11111111-2222-3333-4444-555555555555";

// The mask keeps the setuid, setgid and sticky bits, so a comparison with 0700 fails if one of
// them is set.
mode_t permissions(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Only a succeeded note gets a transcript, so other states have no duration and nothing to edit.
// The "mov" extension is what makes has_video true in the summary.
LocalNote liveNote(const std::string& id, NoteStatus status) {
  LocalNote note;
  note.id = id;
  note.title = std::string("live title");
  note.language = std::string("zh");
  note.created_at = 1700000000.5;
  note.status = status;
  note.extensions = {{"0", "mov"}};
  if (status == NoteStatus::succeeded) {
    Transcript t;
    t.transcript_version_id = kVersion;
    t.duration_ms = 6000;
    t.source_language = "zh";
    t.model = "m";
    t.cues = {{1, 0, 3000, "一", std::nullopt}, {2, 3000, 6000, "二", std::nullopt}};
    note.transcript = t;
  }
  return note;
}

// Holds everything a request depends on. Tests reach into store_ and notes_ directly to set up
// state or to see what was really stored.
class LibraryRouteTest : public ::testing::Test {
 protected:
  LibraryRouteTest() : store_(LibraryStore::load(root_.path())) {}

  // The default body is an empty object, since sync requires a JSON object even when the client
  // has no version to send.
  json call(std::string_view method, std::string_view path, const json& body = json::object()) {
    return callRaw(method, path, body.dump());
  }
  // Takes raw text so that broken JSON can be sent. It leaves parsed and match unset, so the route
  // parses the body and matches the path itself, and it parses the answer, which fails the test if
  // that is not JSON.
  json callRaw(std::string_view method, std::string_view path, const std::string& body) {
    LiveNotesMap<std::map<std::string, LocalNote>> live(notes_);
    LibraryContext context{store_, live, session_, jobsRevision_};
    return json_fields::parse(libraryRoute(context, LibraryRequest{method, path, body}));
  }
  // Checks the error and also that the revision has not moved, which is how the tests prove that a
  // refused request committed nothing.
  void expectFailure(std::string_view method, std::string_view path, const json& body, int status,
                     const std::string& message) {
    SCOPED_TRACE(std::string(method) + " " + std::string(path) + " " + body.dump());
    int64_t revision = store_.library().revision;
    EXPECT_LOCAL_FAILURE(call(method, path, body), status, message);
    EXPECT_EQ(store_.library().revision, revision) << "a failed request committed";
  }
  std::string notePath(const std::string& id) { return "/v1/library/notes/" + id; }
  // Reloads the store from disk under a new session name. Live notes and the jobs revision stay,
  // so a difference afterwards comes from the store or the session.
  void restart() {
    store_ = LibraryStore::load(root_.path());
    session_ = "SESSION-2";
  }

  // Must be declared before store_: members are initialised in declaration order, and the store
  // loads from this path.
  vocanta::testing::TempDir root_;
  LibraryStore store_;
  std::map<std::string, LocalNote> notes_;
  std::string session_ = "SESSION-1";
  // Not tied to notes_; a test that changes a live note must raise it by hand to imitate a save.
  int64_t jobsRevision_ = 0;
};

TEST_F(LibraryRouteTest, SyncAnswersUnchangedUntilANoteSaveOrARestart) {
  notes_[kNote] = liveNote(kNote, NoteStatus::running);
  json first = call("POST", "/v1/library/sync");
  // Session, library revision and jobs revision, the last two still 0 because nothing has been
  // committed or saved.
  EXPECT_EQ(first["version"], "SESSION-1:0:0");
  EXPECT_EQ(first["id"], store_.library().id);
  ASSERT_EQ(first["entries"].size(), 1u);
  // A live note that was never imported: a summary from the note, no stored fields.
  EXPECT_EQ(first["entries"][0]["summary"], (json{{"id", kNote},
                                                  {"title", "live title"},
                                                  {"created_at", 1700000000.5},
                                                  {"status", "running"},
                                                  {"duration_ms", 0.0},
                                                  {"has_video", true}}));
  // The live title shows in the summary only; a title on the entry itself would mean the user had
  // set one.
  EXPECT_FALSE(first["entries"][0].contains("title"));
  EXPECT_EQ(first["folders"], json::array());

  json again = call("POST", "/v1/library/sync", {{"version", first["version"]}});
  EXPECT_EQ(again,
            (json{{"id", store_.library().id}, {"unchanged", true}, {"version", "SESSION-1:0:0"}}));
  // A version that is not a text always gives the snapshot.
  EXPECT_TRUE(call("POST", "/v1/library/sync", {{"version", 5}}).contains("entries"));

  // A note save changes the version without a commit.
  notes_[kNote].status = NoteStatus::succeeded;
  // Imitates the note save: the jobs part goes from 0 to 1 while the library revision stays 0.
  ++jobsRevision_;
  json afterSave = call("POST", "/v1/library/sync", {{"version", first["version"]}});
  EXPECT_EQ(afterSave["version"], "SESSION-1:0:1");
  EXPECT_EQ(afterSave["entries"][0]["summary"]["status"], "succeeded");

  // The jobs revision is kept, so the new session name alone has to make the old version stale.
  restart();
  EXPECT_NE(call("POST", "/v1/library/sync", {{"version", afterSave["version"]}})["version"],
            afterSave["version"]);
}

TEST_F(LibraryRouteTest, SnapshotOrdersEntriesAndMergesStoredFields) {
  notes_[kNote] = liveNote(kNote, NoteStatus::succeeded);
  // The surrounding spaces are trimmed before the title is stored, hence "mine" below.
  call("PATCH", notePath(kNote), {{"title", "  mine  "}, {"favorite", true}});
  call("PATCH", notePath(kOther), {{"mediaDuration", 12.5}});
  json snapshot = call("POST", "/v1/library/sync");
  ASSERT_EQ(snapshot["entries"].size(), 2u);
  EXPECT_EQ(snapshot["entries"][0]["id"], kOther);  // "0000…" sorts first
  // Whole-object equality also proves that a note with no live record gets neither summary nor
  // document.
  EXPECT_EQ(snapshot["entries"][0], (json{{"id", kOther}, {"mediaDuration", 12.5}}));
  const json& merged = snapshot["entries"][1];
  EXPECT_EQ(merged["title"], "mine");
  EXPECT_EQ(merged["favorite"], true);
  // The stored title replaces "live title" in the merged document and in the summary too.
  EXPECT_EQ(merged["document"]["title"], "mine");
  EXPECT_EQ(merged["summary"]["title"], "mine");
  // Taken from the transcript's 6000 ms, as the entry itself has no media duration.
  EXPECT_EQ(merged["summary"]["duration_ms"], 6000.0);
  // The merged fields are recomputed on reads, never stored.
  const LibraryEntry& stored = store_.library().entries.at(kNote);
  EXPECT_FALSE(stored.document);
  EXPECT_FALSE(stored.summary);
  // Revision 2 comes from the two PATCH calls; the sync in between reads without committing.
  EXPECT_EQ(snapshot["version"], "SESSION-1:2:0");
}

TEST_F(LibraryRouteTest, ImportsNeverOverwriteAndKeepTheFirstArchive) {
  // The folder has to exist before the import, or its id would be dropped from the entry.
  call("POST", "/v1/library/folders", {{"name", "Work"}});
  std::string folderID = store_.library().folders.begin()->first;
  json entry = {{"id", kNote}, {"title", "first"}, {"folder_id", folderID}};
  json body = {{"client_id", kClient}, {"entry", entry}};
  EXPECT_EQ(call("PUT", std::string("/v1/library/import/") + kNote, body),
            (json{{"imported", true}}));
  fs::path archive = root_.path() / "legacy-imports" / "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee" /
                     (std::string(kNote) + ".json");
  // Byte equality with the request text shows that the archive keeps the raw body and not a
  // re-encoded entry.
  EXPECT_EQ(os::readSmallFile(archive), body.dump());
  // The file is for its owner alone, and so are both directories above it.
  EXPECT_EQ(permissions(archive), 0600u);
  EXPECT_EQ(permissions(archive.parent_path()), 0700u);
  EXPECT_EQ(permissions(root_.path() / "legacy-imports"), 0700u);
  int64_t revision = store_.library().revision;

  json second = {{"client_id", kClient}, {"entry", {{"id", kNote}, {"title", "second"}}}};
  EXPECT_EQ(call("PUT", std::string("/v1/library/import/") + kNote, second),
            (json{{"imported", true}}));
  // The second import answers success but commits nothing, because the note already has an entry.
  EXPECT_EQ(store_.library().revision, revision);
  EXPECT_EQ(store_.library().entries.at(kNote).title, "first");
  EXPECT_EQ(store_.library().entries.at(kNote).folder_id, folderID);
  // The archive also keeps the first request; the second body has not replaced it.
  EXPECT_EQ(os::readSmallFile(archive), body.dump());

  // An unknown folder is dropped on import.
  json orphan = {
      {"client_id", kClient},
      {"entry", {{"id", kOther}, {"folder_id", "00000000-0000-4000-8000-00000000ffff"}}}};
  // The note is imported all the same, without the folder.
  call("PUT", std::string("/v1/library/import/") + kOther, orphan);
  EXPECT_FALSE(store_.library().entries.at(kOther).folder_id);
}

TEST_F(LibraryRouteTest, ImportFailures) {
  std::string path = std::string("/v1/library/import/") + kNote;
  // A missing client_id and an entry that is not an object share one message.
  expectFailure("PUT", path, {{"entry", {{"id", kNote}}}}, 400, "旧笔记格式无效。");
  expectFailure("PUT", path, {{"client_id", kClient}, {"entry", "x"}}, 400, "旧笔记格式无效。");
  expectFailure("PUT", path, {{"client_id", kClient}, {"entry", {{"id", kOther}}}}, 400,
                "笔记编号不一致。");
  // Shape and id are right here, so the refusal comes from a later check with a longer message of
  // its own.
  expectFailure("PUT", path, {{"client_id", kClient}, {"entry", {{"id", kNote}, {"title", " "}}}},
                400, "旧笔记格式无效，浏览器中的原数据仍保留。");
  // The entry is valid, so the error comes from the archive step, which refuses a client_id that
  // is a path. It runs before the commit, so the revision stays put.
  expectFailure("PUT", path, {{"client_id", "../../x"}, {"entry", {{"id", kNote}}}}, 400,
                "Invalid note identifier");
  // The body lacks an entry too, but the id in the path is checked first and decides the message.
  expectFailure("PUT", "/v1/library/import/not-a-uuid", {{"client_id", kClient}}, 400,
                "Invalid note identifier");
  // A document whose status text names no status reads, and validation refuses it.
  json document = {
      {"id", kNote}, {"title", "t"},     {"language", "zh"}, {"created_at", 1.5},
      {"parts", 1},  {"status", "done"}, {"progress", 0},    {"extensions", json::object()}};
  expectFailure("PUT", path,
                {{"client_id", kClient}, {"entry", {{"id", kNote}, {"document", document}}}}, 400,
                "旧笔记状态无效。");
  EXPECT_FALSE(fs::exists(root_.path() / "legacy-imports" / ".." / ".." / "x"));
  // JSON that is not an object, and text that is not JSON.
  EXPECT_LOCAL_FAILURE(callRaw("PUT", path, "[1]"), 400, "Invalid JSON");
  // Text cut off in the middle gives the parser's DecodeError, not the 400 that valid JSON of the
  // wrong kind gets.
  EXPECT_THROW(callRaw("PUT", path, "{\"client_id\":"), DecodeError);
  // The entry is an object and so passes the shape check, then fails to decode for want of an id.
  EXPECT_THROW(call("PUT", path, {{"client_id", kClient}, {"entry", {{"title", "no id"}}}}),
               DecodeError);
}

TEST_F(LibraryRouteTest, FolderImportSkipsKnownIdsAndRefusesBadFolders) {
  std::string a = "00000000-0000-4000-8000-00000000000a";
  std::string b = "00000000-0000-4000-8000-00000000000b";
  // Two items share the id a, to show which one is kept within a single request.
  json body = {{"client_id", kClient},
               {"folders",
                {{{"id", a}, {"name", " Work "}},
                 {{"id", a}, {"name", "Later"}},
                 {{"id", b}, {"name", "Home"}}}}};
  EXPECT_EQ(call("POST", "/v1/library/import-folders", body), (json{{"imported", true}}));
  // Imported names keep their spaces, unlike names given to the create and rename endpoints.
  EXPECT_EQ(store_.library().folders.at(a).name, " Work ");  // as sent, first wins
  EXPECT_EQ(store_.library().folders.size(), 2u);
  // Three items make one commit, so the revision is 1 and not 3.
  EXPECT_EQ(store_.library().revision, 1);
  // Committed even when nothing is new.
  call("POST", "/v1/library/import-folders",
       {{"client_id", kClient}, {"folders", {{{"id", a}, {"name", "Renamed"}}}}});
  EXPECT_EQ(store_.library().revision, 2);
  EXPECT_EQ(store_.library().folders.at(a).name, " Work ");
  fs::path archive =
      root_.path() / "legacy-imports" / "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee" / "folders.json";
  // Still the first request's text, although a second folder import has succeeded since.
  EXPECT_EQ(os::readSmallFile(archive), body.dump());

  const std::string bad = "旧笔记目录格式无效。";
  json tooMany = json::array();
  // All 5001 items have the same id, so they would make one folder; the limit is on the length of
  // the list.
  for (int i = 0; i < 5001; ++i) tooMany.push_back({{"id", a}, {"name", "x"}});
  // The cases share status 400 and differ in message: an id that is no UUID is refused by
  // checkedID itself, while an upper-case one passes it and fails the comparison.
  struct Case {
    const char* name;
    json body;
    std::string message;
  } cases[] = {
      {"no client", {{"folders", json::array()}}, bad},
      {"client not text", {{"client_id", 1}, {"folders", json::array()}}, bad},
      {"folders not a list", {{"client_id", kClient}, {"folders", "x"}}, bad},
      {"folder not an object", {{"client_id", kClient}, {"folders", {1}}}, bad},
      {"5001 folders", {{"client_id", kClient}, {"folders", tooMany}}, bad},
      {"upper-case id",
       {{"client_id", kClient},
        {"folders", {{{"id", "00000000-0000-4000-8000-00000000000C"}, {"name", "x"}}}}},
       bad},
      {"blank name", {{"client_id", kClient}, {"folders", {{{"id", b}, {"name", " \n"}}}}}, bad},
      {"81 characters",
       {{"client_id", kClient}, {"folders", {{{"id", b}, {"name", std::string(81, 'n')}}}}},
       bad},
      {"id not a UUID",
       {{"client_id", kClient}, {"folders", {{{"id", "x"}, {"name", "x"}}}}},
       "Invalid note identifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectFailure("POST", "/v1/library/import-folders", c.body, 400, c.message);
  }
  // A folder object without its name does not decode: the generic failure, nothing stored.
  EXPECT_THROW(call("POST", "/v1/library/import-folders",
                    {{"client_id", kClient}, {"folders", {{{"id", b}}}}}),
               DecodeError);
  // Still the two commits from the start of the test, so none of the refused lists was stored.
  EXPECT_EQ(store_.library().revision, 2);
}

TEST_F(LibraryRouteTest, TombstonesHideNotesAndBlockChanges) {
  // The note has neither an entry nor a live record, yet the delete succeeds and leaves a
  // tombstone.
  json tombstone = call("DELETE", notePath(kNote));
  EXPECT_EQ(tombstone, (json{{"id", kNote}, {"deleted", true}}));
  expectFailure("GET", notePath(kNote), json::object(), 404, "这份笔记已删除。");
  expectFailure("PATCH", notePath(kNote), {{"favorite", true}}, 404, "这份笔记已删除。");
  // POST has no action on a note, but the tombstone check comes first, so the answer is "deleted"
  // and not "unknown endpoint".
  expectFailure("POST", notePath(kNote), json::object(), 404, "这份笔记已删除。");
  // Answers success like any repeated import, while the tombstone below stays in place.
  call("PUT", std::string("/v1/library/import/") + kNote,
       {{"client_id", kClient}, {"entry", {{"id", kNote}, {"title", "back"}}}});
  EXPECT_TRUE(store_.library().entries.at(kNote).isTombstone());
  // A tombstone hides a live note too, and stays in snapshots.
  notes_[kNote] = liveNote(kNote, NoteStatus::draft);
  json snapshot = call("POST", "/v1/library/sync");
  ASSERT_EQ(snapshot["entries"].size(), 1u);
  // Equal to the bare tombstone, so nothing of the live note, not even a summary, shows through.
  EXPECT_EQ(snapshot["entries"][0], tombstone);
  expectFailure("GET", notePath(kOther), json::object(), 404, "找不到这份笔记。");
  // The malformed id is refused before any lookup, hence 400 rather than 404.
  expectFailure("GET", "/v1/library/notes/bad", json::object(), 400, "Invalid note identifier");
}

TEST_F(LibraryRouteTest, NoteChanges) {
  // The note must be known, otherwise most of the changes below would stop at the 404 before their
  // values are checked.
  notes_[kNote] = liveNote(kNote, NoteStatus::succeeded);
  std::string path = notePath(kNote);
  expectFailure("PATCH", path, json::object(), 400, "不支持此笔记操作。");
  // The valid favorite does not help; one unknown key refuses the request.
  expectFailure("PATCH", path, {{"favorite", true}, {"color", "red"}}, 400, "不支持此笔记操作。");
  expectFailure("PATCH", path, {{"favorite", 1}}, 400, "笔记标记无效。");
  expectFailure("PATCH", path, {{"pinned", nullptr}}, 400, "笔记标记无效。");
  expectFailure("PATCH", path, {{"title", 3}}, 400, "笔记名称无效。");
  // Control characters are refused rather than stripped from the title.
  expectFailure("PATCH", path, {{"title", "a\x1B]52;c;eA==\x07"}}, 400, "笔记名称无效。");
  // The check reaches past ASCII: the refused characters here are multi-byte UTF-8 sequences.
  expectFailure("PATCH", path, {{"title", "a\xC2\x85\xE2\x81\xA6"}}, 400, "笔记名称无效。");
  expectFailure("PATCH", path, {{"folder_id", "00000000-0000-4000-8000-00000000000f"}}, 404,
                "找不到这个文件夹。");
  // A number gets the same 404 as an unknown folder id.
  expectFailure("PATCH", path, {{"folder_id", 3}}, 404, "找不到这个文件夹。");
  // Null is no way to clear a thumbnail, although it clears folder_id.
  expectFailure("PATCH", path, {{"thumbnail", nullptr}}, 400, "封面无效。");
  // A string passes the type check, so this comes from entry validation, which has its own
  // message.
  expectFailure("PATCH", path, {{"thumbnail", "data:image/png;base64,"}}, 400, "封面格式无效。");
  expectFailure("PATCH", path, {{"mediaDuration", "1"}}, 400, "媒体时长无效。");
  // The same message from a different place: the string above fails the type check, -1 fails entry
  // validation.
  expectFailure("PATCH", path, {{"mediaDuration", -1}}, 400, "媒体时长无效。");
  // A change that fails at a later key stores none of the earlier ones.
  expectFailure("PATCH", path, {{"favorite", true}, {"mediaDuration", false}}, 400,
                "媒体时长无效。");
  // The live note still has no stored entry after all these refusals.
  EXPECT_EQ(store_.library().entries.count(kNote), 0u);

  json folder = call("POST", "/v1/library/folders", {{"name", "Work"}});
  json changed = call("PATCH", path, {{"favorite", true}, {"folder_id", folder["id"]}});
  EXPECT_EQ(changed["favorite"], true);
  EXPECT_EQ(changed["folder_id"], folder["id"]);
  // Null removes the folder, and favorite survives because a change starts from the stored entry.
  changed = call("PATCH", path, {{"folder_id", nullptr}});
  EXPECT_FALSE(changed.contains("folder_id"));
  EXPECT_EQ(changed["favorite"], true);

  // An unknown note accepts only a thumbnail or a media duration.
  std::string unknown = notePath(kOther);
  expectFailure("PATCH", unknown, {{"favorite", true}}, 404, "找不到这份笔记。");
  // The allowed thumbnail does not carry the title along; the request is refused as a whole.
  expectFailure("PATCH", unknown, {{"thumbnail", "data:image/jpeg;base64,"}, {"title", "x"}}, 404,
                "找不到这份笔记。");
  // The answer holds just the id and the thumbnail, as there is no live note to merge in.
  EXPECT_EQ(call("PATCH", unknown, {{"thumbnail", "data:image/jpeg;base64,/9j/"}}),
            (json{{"id", kOther}, {"thumbnail", "data:image/jpeg;base64,/9j/"}}));
}

TEST_F(LibraryRouteTest, TranscriptEditsBuildOnOneAnother) {
  notes_[kNote] = liveNote(kNote, NoteStatus::succeeded);
  std::string path = notePath(kNote);
  // The short form changes one cue with cue_id and text; the second request below uses the edits
  // list instead.
  json first =
      call("PATCH", path, {{"transcript_version_id", kVersion}, {"cue_id", 1}, {"text", " 壹 "}});
  std::string version = first["edited"]["transcript_version_id"];
  // An edit gives the transcript a new version id, which the next edit has to quote.
  EXPECT_NE(version, kVersion);
  // The edited text is trimmed and already appears in the merged document.
  EXPECT_EQ(first["document"]["transcript"]["cues"][0]["text"], "壹");
  json second =
      call("PATCH", path,
           {{"transcript_version_id", version}, {"edits", {{{"cue_id", 2}, {"text", "贰"}}}}});
  // The first edit is still there because the second was applied to the merged transcript, not to
  // the live one.
  EXPECT_EQ(second["edited"]["cues"][0]["text"], "壹");
  EXPECT_EQ(second["edited"]["cues"][1]["text"], "贰");
  EXPECT_EQ(second["edited"]["cues"][1]["edited"], true);
  // The live note itself is not changed.
  EXPECT_EQ(notes_[kNote].transcript->cues[0].text, "一");
  // This version was current for the second edit, which replaced it, so quoting it again is a
  // conflict.
  expectFailure("PATCH", path, {{"transcript_version_id", version}, {"cue_id", 1}, {"text", "x"}},
                409, "逐字稿已更新，请重新打开后编辑。");

  // The note is still running and has no transcript, so the edit is refused before the version
  // matters.
  notes_[kOther] = liveNote(kOther, NoteStatus::running);
  expectFailure("PATCH", notePath(kOther),
                {{"transcript_version_id", kVersion}, {"cue_id", 1}, {"text", "x"}}, 409,
                "转录完成后可编辑。");
}

TEST_F(LibraryRouteTest, Folders) {
  json a = call("POST", "/v1/library/folders", {{"name", "  Work "}});
  EXPECT_EQ(a["name"], "Work");
  EXPECT_TRUE(isUUIDText(a["id"].get<std::string>()));
  // The id comes back unchanged from checkedID, so it can be used in a path as it stands.
  EXPECT_EQ(checkedID(a["id"].get<std::string>()), a["id"]);
  json b = call("POST", "/v1/library/folders", {{"name", "Home"}});
  // Names are compared without regard to case, so "work" clashes with "Work".
  expectFailure("POST", "/v1/library/folders", {{"name", "work"}}, 409, "已存在同名文件夹。");
  std::string pathA = "/v1/library/folders/" + a["id"].get<std::string>();
  expectFailure("PATCH", pathA, {{"name", "HOME"}}, 409, "已存在同名文件夹。");
  // A folder does not clash with itself, so a change of case alone is allowed.
  EXPECT_EQ(call("PATCH", pathA, {{"name", "WORK"}}), (json{{"id", a["id"]}, {"name", "WORK"}}));

  const std::string badName = "请输入不超过 80 字的文件夹名称。";
  // 79 letters and two spaces make 81 characters; trimming first would have let the name through.
  expectFailure("POST", "/v1/library/folders", {{"name", " " + std::string(79, 'n') + " "}}, 400,
                badName);
  expectFailure("POST", "/v1/library/folders", {{"name", "  "}}, 400, badName);
  expectFailure("POST", "/v1/library/folders", json::object(), 400, badName);
  // The name is fine, so the 404 is about the folder.
  expectFailure("PATCH", "/v1/library/folders/00000000-0000-4000-8000-00000000000f",
                {{"name", "x"}}, 404, "找不到这个文件夹。");
  // Exactly 80 characters is the longest name accepted.
  EXPECT_NO_THROW(call("POST", "/v1/library/folders", {{"name", std::string(80, 'n')}}));

  // Deleting a folder clears it from every entry filed in it.
  call("PATCH", notePath(kNote), {{"mediaDuration", 1}});
  // The note has no live record, so the media duration stored just before is what makes it known;
  // folder_id alone would have been a 404.
  call("PATCH", notePath(kNote), {{"folder_id", a["id"]}});
  EXPECT_EQ(call("DELETE", pathA), (json{{"deleted", true}}));
  EXPECT_FALSE(store_.library().entries.at(kNote).folder_id);
  EXPECT_EQ(store_.library().folders.count(a["id"].get<std::string>()), 0u);
  // A second delete of the same folder gives the same answer.
  EXPECT_EQ(call("DELETE", pathA), (json{{"deleted", true}}));
  expectFailure("DELETE", "/v1/library/folders/nope", json::object(), 400,
                "Invalid note identifier");
}

TEST_F(LibraryRouteTest, UnknownEndpoints) {
  // Wrong methods, a missing action and an extra segment all end in one answer. The POST on a note
  // gets this far because that note is not deleted. The sync path has to match exactly, so its
  // trailing slash is refused.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/library/sync"},
           {"POST", "/v1/library/sync/"},
           {"GET", "/v1/library"},
           {"PUT", "/v1/library/notes/" + std::string(kNote) + "/x"},
           {"POST", "/v1/library/notes/" + std::string(kNote)},
           {"GET", "/v1/library/folders"},
           {"GET", "/v1/library/import/" + std::string(kNote)}}) {
    expectFailure(method, path, json::object(), 404, "Unknown local library endpoint");
  }
  // Segment paths tolerate empty segments.
  call("PATCH", "//v1/library//notes/" + std::string(kOther) + "/", {{"mediaDuration", 5}});
  // The entry sits under the plain id, so the extra slashes did not end up in the parameter.
  EXPECT_EQ(store_.library().entries.at(kOther).mediaDuration, 5.0);
}

}  // namespace
}  // namespace vocanta
