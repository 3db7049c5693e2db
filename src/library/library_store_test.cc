/*
 * Exercises loading, recovery and commits against real files in a temporary root made afresh for
 * each case. Most tests plant a current file, a previous copy or both, run loadLibrary or a
 * LibraryStore, then compare the returned library and the bytes left on disk. Error cases also
 * check which files must stay unchanged, since keeping the user's data is part of the contract.
 */
#include "library/library_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "library/library_test_support.h"
#include "platform/os/files.h"
#include "testing/temp_dir.h"

namespace vocanta {
namespace {

namespace fs = std::filesystem;
using vocanta::testing::TempDir;

// Both messages are spelled out again because the originals sit in an unnamed namespace in
// library_store.cc; a change of wording there must be repeated here.
const std::string kUnreadable = "本机笔记库无法读取。原文件已保留，请勿清理本机数据。";
const std::string kIncompatible = "笔记库版本不兼容，请保留本机文件。";

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with
// 0600 also proves those are clear.
mode_t permissions(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// EXPECT_TRUE does not stop the test, so value_or avoids reading an empty optional when the file
// is missing.
std::string readAll(const fs::path& path) {
  std::optional<std::string> bytes = os::readSmallFile(path);
  EXPECT_TRUE(bytes) << path;
  return bytes.value_or("");
}

std::vector<fs::path> damagedCopies(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& item : fs::directory_iterator(root)) {
    std::string name = item.path().filename().string();
    if (name.starts_with("library-damaged-")) found.push_back(item.path());
  }
  return found;
}

// Equal revisions give equal libraries, so a test can rebuild the expected value instead of
// keeping it. The title carries the revision too, so two samples differ in content as well as in
// the counter.
NoteLibrary sampleLibrary(int64_t revision) {
  NoteLibrary library;
  library.id = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  library.revision = revision;
  LibraryEntry entry;
  entry.id = "00000000-0000-0000-0000-000000000001";
  entry.title = "revision " + std::to_string(revision);
  library.entries[entry.id] = entry;
  library.folders["00000000-0000-0000-0000-000000000002"] = {"00000000-0000-0000-0000-000000000002",
                                                             "Work"};
  return library;
}

TEST(LibraryStoreTest, FreshRootCreatesAnEmptyLibrary) {
  TempDir root;
  NoteLibrary library = loadLibrary(root.path());
  EXPECT_EQ(library.schema_version, 1);
  EXPECT_EQ(library.revision, 0);
  EXPECT_TRUE(library.entries.empty());
  EXPECT_TRUE(library.folders.empty());
  EXPECT_TRUE(isUUIDText(library.id));
  // An id that checkedID returns unchanged is already in the form that function gives.
  EXPECT_EQ(checkedID(library.id), library.id);
  EXPECT_EQ(permissions(root.path() / "library.json"), 0600u);
  EXPECT_EQ(decodeLibrary(readAll(root.path() / "library.json")), library);
  EXPECT_FALSE(fs::exists(root.path() / "library.previous.json"));
  // The next start reads the same library back.
  EXPECT_EQ(loadLibrary(root.path()), library);
}

TEST(LibraryStoreTest, TruncatedLibraryIsSetAsideAndThePreviousCopyRestored) {
  TempDir root;
  std::string full = encodeLibrary(sampleLibrary(4));
  // Half of the text lacks the closing brace of the outer object, so it cannot parse.
  std::string truncated = full.substr(0, full.size() / 2);
  writeLibrary(sampleLibrary(3), root.path() / "library.previous.json");
  os::writeFileAtomically(root.path() / "library.json", truncated);

  // Revision 3 can only have come from the previous copy, as the cut file was made from revision
  // 4.
  EXPECT_EQ(loadLibrary(root.path()), sampleLibrary(3));
  std::vector<fs::path> damaged = damagedCopies(root.path());
  ASSERT_EQ(damaged.size(), 1u);
  std::string name = damaged[0].filename().string();
  // The prefix has 16 characters, the UUID 36 and ".json" 5, 57 in all; the same numbers place the
  // substr below.
  EXPECT_EQ(name.size(), std::string("library-damaged-").size() + 36 + 5);
  std::string uuid = name.substr(16, 36);
  EXPECT_TRUE(isUUIDText(uuid));
  EXPECT_EQ(uuid.find_first_of("abcdef"), std::string::npos) << "upper-case UUID";
  EXPECT_TRUE(name.ends_with(".json"));
  EXPECT_EQ(readAll(damaged[0]), truncated);
  EXPECT_EQ(permissions(damaged[0]), 0600u);
  EXPECT_EQ(decodeLibrary(readAll(root.path() / "library.json")), sampleLibrary(3));
  EXPECT_EQ(permissions(root.path() / "library.json"), 0600u);
}

TEST(LibraryStoreTest, DocumentsThatDoNotDecodeAreRecoveredToo) {
  // Covers empty text, objects with missing fields, a wrong top-level type and bytes that are not
  // UTF-8. The object holding only schema_version 1 shows that a matching version does not help
  // when the other fields are absent.
  for (const char* current : {"", "{}", "[1,2]", "{\"schema_version\":1}", "\xff\xfe"}) {
    SCOPED_TRACE(current);
    TempDir root;
    writeLibrary(sampleLibrary(1), root.path() / "library.previous.json");
    os::writeFileAtomically(root.path() / "library.json", current);
    EXPECT_EQ(loadLibrary(root.path()), sampleLibrary(1));
    EXPECT_EQ(damagedCopies(root.path()).size(), 1u);
  }
}

TEST(LibraryStoreTest, IncompatibleVersionFailsAndTouchesNothing) {
  // Each change leaves the rest of the document well formed, so only the check in decodeLibrary
  // rejects it. A valid previous copy lies beside it to prove that a 409 does not start recovery.
  for (const char* change : {"schema", "id"}) {
    SCOPED_TRACE(change);
    TempDir root;
    nlohmann::json document = toJson(sampleLibrary(2));
    if (std::string(change) == "schema") {
      document["schema_version"] = 2;
    } else {
      document["id"] = "not-a-uuid";
    }
    std::string current = document.dump();
    std::string previous = encodeLibrary(sampleLibrary(1));
    os::writeFileAtomically(root.path() / "library.json", current);
    os::writeFileAtomically(root.path() / "library.previous.json", previous);
    EXPECT_LOCAL_FAILURE(loadLibrary(root.path()), 409, kIncompatible);
    EXPECT_EQ(readAll(root.path() / "library.json"), current);
    EXPECT_EQ(readAll(root.path() / "library.previous.json"), previous);
    EXPECT_TRUE(damagedCopies(root.path()).empty());
  }
}

// With no current file, recoverLibrary has no bytes to set aside and only writes the restored
// document.
TEST(LibraryStoreTest, OnlyThePreviousCopyPresentIsRecoveredWithoutADamagedCopy) {
  TempDir root;
  writeLibrary(sampleLibrary(8), root.path() / "library.previous.json");
  EXPECT_EQ(loadLibrary(root.path()), sampleLibrary(8));
  EXPECT_TRUE(damagedCopies(root.path()).empty());
  EXPECT_EQ(decodeLibrary(readAll(root.path() / "library.json")), sampleLibrary(8));
}

TEST(LibraryStoreTest, UnrecoverableLibraryFailsAndKeepsTheFiles) {
  // The last previous copy would give a 409 if decoded by itself; inside recoverLibrary it is
  // reported as the same 500 as a missing or damaged one.
  struct Case {
    const char* name;
    const char* previous;  // nullptr: no previous copy
  } cases[] = {
      {"no previous copy", nullptr},
      {"damaged previous copy", "{\"schema"},
      {"previous copy of another version",
       "{\"schema_version\":2,\"id\":\"6f9619ff-8b86-d011-b42d-00c04fc964ff\",\"revision\":1,"
       "\"entries\":{},\"folders\":{}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    os::writeFileAtomically(root.path() / "library.json", "{\"trunc");
    if (c.previous) os::writeFileAtomically(root.path() / "library.previous.json", c.previous);
    EXPECT_LOCAL_FAILURE(loadLibrary(root.path()), 500, kUnreadable);
    // The broken file is still in place because recovery fails before its first write.
    EXPECT_EQ(readAll(root.path() / "library.json"), "{\"trunc");
    if (c.previous) {
      EXPECT_EQ(readAll(root.path() / "library.previous.json"), c.previous);
    }
  }
}

TEST(LibraryStoreTest, CommitKeepsThePreviousCopyAndCountsRevisions) {
  TempDir root;
  writeLibrary(sampleLibrary(5), root.path() / "library.json");
  LibraryStore store = LibraryStore::load(root.path());
  // The 99 must be ignored: commit counts from the loaded revision 5 and gives 6. Clearing the
  // folders makes the new document differ from the old one in more than its revision.
  NoteLibrary next = sampleLibrary(99);
  next.folders.clear();
  const NoteLibrary& committed = store.commit(next);
  EXPECT_EQ(committed.revision, 6);
  EXPECT_TRUE(committed.folders.empty());
  EXPECT_EQ(decodeLibrary(readAll(root.path() / "library.previous.json")), sampleLibrary(5));
  EXPECT_EQ(decodeLibrary(readAll(root.path() / "library.json")), store.library());
  EXPECT_EQ(permissions(root.path() / "library.previous.json"), 0600u);
  EXPECT_EQ(LibraryStore::load(root.path()).library(), store.library());
}

TEST(LibraryStoreTest, FailedCommitLeavesMemoryAsItWas) {
  TempDir root;
  writeLibrary(sampleLibrary(5), root.path() / "library.json");
  LibraryStore store = LibraryStore::load(root.path());

  // The previous copy cannot be written: nothing changes.
  fs::create_directories(root.path() / "library.previous.json" / "blocker");
  // A file cannot be renamed over a directory, so the first of the two writes fails and
  // library.json is never reached.
  EXPECT_THROW(store.commit(sampleLibrary(0)), std::system_error);
  EXPECT_EQ(store.library(), sampleLibrary(5));
  EXPECT_EQ(decodeLibrary(readAll(root.path() / "library.json")), sampleLibrary(5));
  fs::remove_all(root.path() / "library.previous.json");

  // The current document cannot be replaced: the previous copy already equals memory.
  fs::remove(root.path() / "library.json");
  fs::create_directories(root.path() / "library.json" / "blocker");
  // Here the first write succeeds and stores revision 5 as the previous copy; only the second one
  // fails, before memory is updated.
  EXPECT_THROW(store.commit(sampleLibrary(0)), std::system_error);
  EXPECT_EQ(store.library(), sampleLibrary(5));
  EXPECT_EQ(decodeLibrary(readAll(root.path() / "library.previous.json")), sampleLibrary(5));
  fs::remove_all(root.path() / "library.json");
  // The two failed attempts used up no number, so the same store goes from 5 to 6 once the
  // obstacle is gone.
  EXPECT_EQ(store.commit(sampleLibrary(0)).revision, 6);
}

TEST(LibraryStoreTest, RevisionAtTheLargestIntegerIsRefusedNotWrapped) {
  TempDir root;
  writeLibrary(sampleLibrary(INT64_MAX), root.path() / "library.json");
  LibraryStore store = LibraryStore::load(root.path());
  EXPECT_THROW(store.commit(sampleLibrary(0)), std::overflow_error);
  EXPECT_EQ(store.library().revision, INT64_MAX);
  // The limit is tested before either write, so a refused commit does not even create the previous
  // copy.
  EXPECT_FALSE(fs::exists(root.path() / "library.previous.json"));
}

}  // namespace
}  // namespace vocanta
