/*
 * Runs the note storage functions against real files in temporary directories. The tests write
 * records through writeNoteFile, then look at the disk directly for modes, names and leftovers, or
 * damage it and check what the readers make of it. Both failure styles are covered: readNoteFile
 * throws, while readStoredNote returns nothing for a record it cannot use. The last test plays a
 * restart, with busy notes and stray entries in one root.
 */
#include "transcription/note_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/local_failure.h"
#include "platform/os/files.h"
#include "testing/temp_dir.h"

namespace vocanta {
namespace {

namespace fs = std::filesystem;
using vocanta::testing::TempDir;

constexpr const char* kId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

// Keeps the set-id and sticky bits as well as the nine access bits. A failed stat is recorded but
// not fatal; the zeroed struct then yields 0, which fails the caller's comparison too.
mode_t permissions(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

LocalNote draftNote(std::string id = kId) {
  LocalNote note;
  note.id = std::move(id);
  note.title = std::string("t");
  note.language = std::string("auto");
  note.created_at = 1.5;
  note.status = NoteStatus::draft;
  return note;
}

TEST(NoteFilesTest, WritesPrivateFolderAndFileAndReadsThemBack) {
  TempDir root;
  LocalNote note = draftNote();
  writeNoteFile(root.path(), note);
  EXPECT_EQ(permissions(root.path() / kId), 0700u);
  EXPECT_EQ(permissions(root.path() / kId / "note.json"), 0600u);
  EXPECT_EQ(readNoteFile(root.path() / kId / "note.json"), note);

  // The second write lands on an existing file, so it covers replacement and a folder that is
  // already there.
  note.status = NoteStatus::queued;
  writeNoteFile(root.path(), note);
  EXPECT_EQ(readStoredNote(root.path(), kId), note);
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path() / kId), fs::directory_iterator()), 1);

  removeNoteFolder(root.path(), kId);
  EXPECT_FALSE(fs::exists(root.path() / kId));
}

TEST(NoteFilesTest, PathsNeverLeaveTheNoteFolder) {
  TempDir root;
  // The upper-case id must give the lower-case folder, or one note could own two folders on a
  // case-sensitive disk.
  NotePaths paths(root.path(), "6F9619FF-8B86-D011-B42D-00C04FC964FF");
  EXPECT_EQ(paths.folder(), root.path() / kId);
  EXPECT_EQ(paths.part(3, "m4a"), root.path() / kId / "part-3.m4a");
  EXPECT_EQ(paths.decodedPart(0), root.path() / kId / "part-0.decoded.m4a");
  EXPECT_EQ(paths.previewCache(1), root.path() / kId / "part-1-preview-v1.json");
  EXPECT_EQ(paths.waveformCache(1), root.path() / kId / "part-1-waveform-v1.json");
  EXPECT_EQ(paths.vadPlan(), root.path() / kId / "silero-vad-plan.json");

  for (const char* id : {"..", "../6f9619ff-8b86-d011-b42d-00c04fc964ff", "/etc", ""}) {
    SCOPED_TRACE(id);
    EXPECT_THROW(NotePaths(root.path(), id), LocalFailure);
  }
  EXPECT_THROW(paths.part(-1, "wav"), std::invalid_argument);
  EXPECT_THROW(paths.part(0, "../../x"), std::invalid_argument);
  // Starts with an accepted extension, so a check of the prefix alone would let it through.
  EXPECT_THROW(paths.part(0, "wav/../../x"), std::invalid_argument);
  EXPECT_THROW(paths.decodedPart(-2), std::invalid_argument);

  // The id is a plain field until it reaches NotePaths; the second check shows that the throw came
  // before a directory was made.
  LocalNote escaping = draftNote("../escape");
  EXPECT_THROW(writeNoteFile(root.path(), escaping), LocalFailure);
  EXPECT_FALSE(fs::exists(root.path().parent_path() / "escape"));
}

TEST(NoteFilesTest, StoredNotesThatDoNotBelongToTheirFolderAreSkipped) {
  TempDir root;
  const std::string other = "00000000-0000-0000-0000-00000000000a";
  writeNoteFile(root.path(), draftNote(other));
  // A note file that names another folder than its own.
  os::createPrivateDirectories(root.path() / kId);
  // The copy decodes well but holds the other id. Accepting it under kId would send the next write
  // to the other note's folder.
  fs::copy_file(root.path() / other / "note.json", root.path() / kId / "note.json");
  EXPECT_FALSE(readStoredNote(root.path(), kId));
  EXPECT_TRUE(readStoredNote(root.path(), other));

  // Missing, damaged and non-UUID folders.
  EXPECT_FALSE(readStoredNote(root.path(), "00000000-0000-0000-0000-00000000000b"));
  os::writeFileAtomically(root.path() / other / "note.json", "{\"id\":");
  EXPECT_FALSE(readStoredNote(root.path(), other));
  EXPECT_FALSE(readStoredNote(root.path(), "incoming-x"));
  EXPECT_THROW(readNoteFile(root.path() / "nothing" / "note.json"), std::system_error);
}

TEST(NoteFilesTest, ReadBackFailsInterruptedNotesAndKeepsTheirFiles) {
  TempDir root;
  const std::string running = "00000000-0000-4000-8000-000000000001";
  const std::string importing = "00000000-0000-4000-8000-000000000002";
  const std::string done = "00000000-0000-4000-8000-000000000003";
  for (const auto& [id, status] :
       std::vector<std::pair<std::string, NoteStatus>>{{running, NoteStatus::running},
                                                       {importing, NoteStatus::importing},
                                                       {done, NoteStatus::succeeded}}) {
    LocalNote note = draftNote(id);
    note.status = status;
    note.progress = 0.5;
    writeNoteFile(root.path(), note);
    os::writeFileAtomically(NotePaths(root.path(), id).part(0, "wav"), "RIFF");
  }
  // Neither entry has a UUID name: one is a folder, the other a file, and both must be passed over
  // without an error.
  os::createPrivateDirectories(root.path() / "not-a-note");
  os::writeFileAtomically(root.path() / "incoming-123", "spool");

  std::map<std::string, LocalNote> notes = readBackNotes(root.path());
  // Fatal on a mismatch, since operator[] below would insert an empty note for a missing key and
  // blur the cause.
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[running].status, NoteStatus::failed);
  EXPECT_EQ(notes[running].error, "本地服务曾中断，录音仍保留，可重新转录。");
  EXPECT_EQ(notes[running].progress, 0.5);
  EXPECT_EQ(notes[importing].error, "本地服务曾中断，媒体链接仍保留，可重新处理。");
  EXPECT_EQ(notes[done].status, NoteStatus::succeeded);
  EXPECT_FALSE(notes[done].error);
  // Written back, and nothing else touched.
  EXPECT_EQ(readNoteFile(root.path() / running / "note.json"), notes[running]);
  for (const std::string& id : {running, importing, done}) {
    EXPECT_EQ(os::readSmallFile(NotePaths(root.path(), id).part(0, "wav")), "RIFF");
  }
  EXPECT_TRUE(fs::exists(root.path() / "incoming-123"));
  // An absent root is an error, not an empty map.
  EXPECT_THROW(readBackNotes(root.path() / "missing"), std::system_error);
}

}  // namespace
}  // namespace vocanta
