// Test helper: commits to the library of a data root in an endless loop so that a test can
// kill it at random moments. Reports on standard output, one line each:
//   "L <revision>" after loading, "B <revision>" before committing that revision and
//   "C <revision>" once the commit has returned.
// Every committed library holds an entry titled "r<revision>" under kMarkerID, so a reader
// can tell a document that matches its revision number from a damaged one.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "library/library_store.h"
#include "testing/tool_help.h"

namespace {

constexpr const char* kMarkerID = "00000000-0000-4000-8000-000000000001";

void report(char kind, int64_t revision) {
  std::string line = std::string(1, kind) + " " + std::to_string(revision) + "\n";
  // One write per line: the reader sees whole lines even when this process is killed.
  if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) _exit(3);
}

}  // namespace

constexpr const char* kUsage =
    "usage: library_commit_loop DATA_ROOT\n"
    "\n"
    "Test helper of library_crash_test: loads the library of DATA_ROOT and commits to it in an\n"
    "endless loop until it is killed, reporting \"L\", \"B\" and \"C\" lines with revisions on\n"
    "standard output.\n";

int main(int argc, char** argv) {
  if (vocanta::testing::answerHelp(argc, argv, kUsage)) return 0;
  if (argc != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    vocanta::LibraryStore store = vocanta::LibraryStore::load(argv[1]);
    report('L', store.library().revision);
    std::string padding(3000, 'x');
    for (;;) {
      vocanta::NoteLibrary next = store.library();
      int64_t revision = next.revision + 1;
      vocanta::LibraryEntry marker;
      marker.id = kMarkerID;
      marker.title = "r" + std::to_string(revision);
      next.entries[kMarkerID] = marker;
      // Some bulk, so that a kill often lands in the middle of a write.
      for (int i = 0; i < 40; ++i) {
        vocanta::LibraryEntry filler;
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", 100 + i);
        filler.id = id;
        filler.title = padding + std::to_string(revision);
        next.entries[id] = filler;
      }
      report('B', revision);
      store.commit(std::move(next));
      report('C', store.library().revision);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "library_commit_loop: %s\n", error.what());
    return 1;
  }
}
