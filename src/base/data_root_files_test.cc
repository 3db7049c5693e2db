#include "base/data_root_files.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <utility>

namespace vocanta::data_root {
namespace {

TEST(DataRootFilesTest, EveryBuiltNoteFileNameParsesBackAsItsKind) {
  struct Case {
    std::string name;
    NoteFileKind kind;
    int64_t part;
    std::string extension;
  };
  const Case cases[] = {
      {kNoteRecord, NoteFileKind::record, -1, ""},
      {kVadPlan, NoteFileKind::vadPlan, -1, ""},
      {part(0, "wav"), NoteFileKind::recordingPart, 0, "wav"},
      {part(255, "mov"), NoteFileKind::recordingPart, 255, "mov"},
      {decodedPart(3), NoteFileKind::decodedPart, 3, ""},
      {previewCache(12), NoteFileKind::previewCache, 12, ""},
      {waveformCache(7), NoteFileKind::waveformCache, 7, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoteFileName parsed = parseNoteFileName(c.name);
    EXPECT_EQ(parsed.kind, c.kind);
    EXPECT_EQ(parsed.part, c.part);
    EXPECT_EQ(parsed.extension, c.extension);
  }
  EXPECT_EQ(part(2, "m4a"), "part-2.m4a");
  EXPECT_EQ(decodedPart(2), "part-2.decoded.m4a");
  EXPECT_EQ(previewCache(2), "part-2-preview-v1.json");
  EXPECT_EQ(waveformCache(2), "part-2-waveform-v1.json");
}

TEST(DataRootFilesTest, NamesNoBuilderMakesAreOther) {
  for (const char* name : {"part-", "part-.wav", "part-007.wav", "part--1.wav", "part-1.txt",
                           "part-1.decoded.mp3", "part-1-preview-v2.json", "part-1.WAV", "part-1",
                           "note.json.tmp", "xpart-1.wav", "part-1.wav.1"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parseNoteFileName(name).kind, NoteFileKind::other);
  }
}

TEST(DataRootFilesTest, BuildersRefuseWhatCouldNotBeParsedBack) {
  EXPECT_THROW(part(-1, "wav"), std::invalid_argument);
  EXPECT_THROW(part(0, "txt"), std::invalid_argument);
  EXPECT_THROW(part(0, "../x"), std::invalid_argument);
  EXPECT_THROW(waveformCache(-2), std::invalid_argument);
}

TEST(DataRootFilesTest, UploadSpoolsAreKnownByTheirPrefix) {
  EXPECT_EQ(uploadSpool("abc"), "incoming-abc");
  EXPECT_TRUE(isUploadSpool(uploadSpool("abc")));
  EXPECT_FALSE(isUploadSpool("incoming"));
  EXPECT_FALSE(isUploadSpool(kLibrary));
  EXPECT_EQ(damagedLibrary("u"), "library-damaged-u.json");
}

// The write-safety names are found again only in the form they are made in.
TEST(DataRootFilesTest, WriteSafetyNames) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(atomicWriteTemporary("note.json", uuid), ".note.json.tmp-" + uuid);
  EXPECT_EQ(appendMarker("part-0.wav"), ".part-0.wav.append");
  EXPECT_EQ(importedSource("m4a"), "source.m4a");
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {atomicWriteTemporary("note.json", uuid), uuid},
      {atomicWriteTemporary("a", uuid), uuid},
      {".tmp-" + uuid, std::nullopt},
      {"note.json.tmp-" + uuid, std::nullopt},
      {".note.json.tmp-" + uuid.substr(1), std::nullopt},
      {".note.json.tmp_" + uuid, std::nullopt},
      {appendMarker("part-0.wav"), std::nullopt},
  };
  for (const auto& [name, unique] : cases) {
    SCOPED_TRACE(name);
    const std::optional<std::string_view> found = atomicWriteUnique(name);
    EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, unique);
  }
  EXPECT_EQ(appendedName(appendMarker("part-0.wav")), "part-0.wav");
  for (const char* other : {".append", "..append", "part-0.wav.append", ".part-0.wav.appended"}) {
    EXPECT_EQ(appendedName(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace vocanta::data_root
