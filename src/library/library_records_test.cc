#include "library/library_records.h"

#include <gtest/gtest.h>

#include "platform/json/json_fields.h"

namespace vocanta {
namespace {

using nlohmann::json;

LibraryEntry fullEntry() {
  LibraryEntry entry;
  entry.id = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  entry.summary = LibrarySummary{entry.id, "summary", 12.5, "draft", 3000.0, true};
  LocalNote document;
  document.id = entry.id;
  document.title = "doc";
  document.language = "zh";
  document.status = "succeeded";
  entry.document = document;
  entry.title = "mine";
  entry.favorite = true;
  entry.pinned = false;
  entry.folder_id = "00000000-0000-0000-0000-000000000001";
  Transcript edited;
  edited.transcript_version_id = "V";
  edited.cues = {{1, 0, 10, "x", true}};
  entry.edited = edited;
  entry.thumbnail = "data:image/jpeg;base64,";
  entry.mediaDuration = 1234.5;
  entry.waveforms = std::map<std::string, LibraryWaveform>{{"0", {1000, {{-0.5, 0.5}, {0.1}}}}};
  return entry;
}

TEST(LibraryRecordsTest, EntryRoundTripsWithCamelCaseMediaDuration) {
  LibraryEntry entry = fullEntry();
  json encoded = toJson(entry);
  EXPECT_EQ(encoded["mediaDuration"], 1234.5);
  EXPECT_FALSE(encoded.contains("media_duration"));
  EXPECT_FALSE(encoded.contains("deleted"));
  EXPECT_EQ(libraryEntryFromJson(encoded), entry);

  LibraryEntry tombstone;
  tombstone.id = entry.id;
  tombstone.deleted = true;
  EXPECT_EQ(toJson(tombstone), (json{{"id", entry.id}, {"deleted", true}}));
  EXPECT_TRUE(libraryEntryFromJson(toJson(tombstone)).isTombstone());
}

TEST(LibraryRecordsTest, LibraryRoundTripsAndRequiresItsKeys) {
  NoteLibrary library;
  library.id = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  library.revision = 7;
  library.entries[fullEntry().id] = fullEntry();
  library.folders["00000000-0000-0000-0000-000000000001"] = {"00000000-0000-0000-0000-000000000001",
                                                             "Work"};
  EXPECT_EQ(noteLibraryFromJson(json_fields::parse(encodeLibrary(library))), library);
  EXPECT_EQ(json_fields::parse(encodeLibrary(library)), toJson(library));
  EXPECT_EQ(json_fields::parse(encodeEntry(fullEntry())), toJson(fullEntry()));

  for (const char* key : {"schema_version", "id", "revision", "entries", "folders"}) {
    SCOPED_TRACE(key);
    json encoded = toJson(library);
    encoded.erase(key);
    EXPECT_THROW(noteLibraryFromJson(encoded), DecodeError);
  }
  struct Case {
    const char* name;
    void (*change)(json&);
  } cases[] = {
      {"entry without id", [](json& e) { e.erase("id"); }},
      {"favorite as number", [](json& e) { e["favorite"] = 1; }},
      {"mediaDuration as text", [](json& e) { e["mediaDuration"] = "1"; }},
      {"peak with a text", [](json& e) { e["waveforms"]["0"]["peaks"][0][0] = "a"; }},
      {"peak not a list", [](json& e) { e["waveforms"]["0"]["peaks"][0] = 0.5; }},
      {"waveform without duration", [](json& e) { e["waveforms"]["0"].erase("duration_ms"); }},
      {"summary without status", [](json& e) { e["summary"].erase("status"); }},
      {"document without parts", [](json& e) { e["document"].erase("parts"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json encoded = toJson(fullEntry());
    c.change(encoded);
    EXPECT_THROW(libraryEntryFromJson(encoded), DecodeError);
  }
}

}  // namespace
}  // namespace vocanta
