/*
 * Checks that library records survive encoding and decoding, that the tree encoder and the text
 * encoder describe the same JSON, and that malformed documents are refused. Most tests start from
 * one richly filled entry; the larger ones wrap it in a library that also holds a tombstone and a
 * folder. The refusal tests encode a good record, damage one spot and decode it, so a failing case
 * points to a single rule. Exact bytes and exact error texts are pinned too, so a renamed key, a
 * changed default or a reworded message shows up here.
 */
#include "library/library_records.h"

#include <gtest/gtest.h>

#include "platform/json/json_fields.h"
#include "platform/json/json_text.h"
#include "platform/json/testing/round_trip.h"

namespace vocanta {
namespace {

using nlohmann::json;

// Must equal the id that fullEntry sets. The error cases index the encoded entries with it, and
// operator[] on a mutable json object inserts a null member for an unknown key, so a different id
// would damage a new member instead of the real entry.
constexpr const char* kEntry = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

// Fills every optional field except `deleted`, so a field dropped by an encoder or decoder breaks
// the equality checks. The same values are spelled out in the expected bytes further down; change
// both together.
LibraryEntry fullEntry() {
  LibraryEntry entry;
  entry.id = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  entry.summary = LibrarySummary{entry.id, "summary", 12.5, "draft", 3000.0, true};
  LocalNote document;
  document.id = entry.id;
  document.title = "doc";
  document.language = "zh";
  document.status = NoteStatus::succeeded;
  entry.document = document;
  entry.title = "mine";
  entry.favorite = true;
  // A present false differs from an absent value: it has to be written as "pinned":false and come
  // back as a filled optional.
  entry.pinned = false;
  entry.folder_id = "00000000-0000-0000-0000-000000000001";
  Transcript edited;
  edited.transcript_version_id = "V";
  edited.cues = {{1, 0, 10, "x", true}};
  entry.edited = edited;
  entry.thumbnail = "data:image/jpeg;base64,";
  entry.mediaDuration = 1234.5;
  // The second peak holds a single number on purpose. Decoding accepts lists of any length, so
  // {0.1} has to round trip although it is not a pair.
  entry.waveforms = std::map<std::string, LibraryWaveform>{{"0", {1000, {{-0.5, 0.5}, {0.1}}}}};
  return entry;
}

TEST(LibraryRecordsTest, EntryRoundTripsWithCamelCaseMediaDuration) {
  LibraryEntry entry = fullEntry();
  json encoded = toJson(entry);
  EXPECT_EQ(encoded["mediaDuration"], 1234.5);
  EXPECT_FALSE(encoded.contains("media_duration"));
  // An unset optional leaves no key behind, neither false nor null.
  EXPECT_FALSE(encoded.contains("deleted"));
  EXPECT_EQ(libraryEntryFromJson(encoded), entry);

  LibraryEntry tombstone;
  tombstone.id = entry.id;
  tombstone.deleted = true;
  // Comparing the whole object proves that a tombstone carries exactly two keys and no trace of
  // the unset fields.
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
  // First the decoded records are compared, then the JSON trees. Tree comparison ignores the order
  // of keys, so the text form may keep its field order and still equal the sorted tree.
  EXPECT_EQ(noteLibraryFromJson(json_fields::parse(encodeLibrary(library))), library);
  EXPECT_EQ(json_fields::parse(encodeLibrary(library)), toJson(library));
  EXPECT_EQ(json_fields::parse(encodeEntry(fullEntry())), toJson(fullEntry()));

  // Removes one top-level key at a time. Keys whose members have defaults, such as schema_version
  // with 1 and revision with 0, are required as well; decoding does not fill them in.
  for (const char* key : {"schema_version", "id", "revision", "entries", "folders"}) {
    SCOPED_TRACE(key);
    json encoded = toJson(library);
    encoded.erase(key);
    EXPECT_THROW(noteLibraryFromJson(encoded), DecodeError);
  }
  // Each change receives one encoded entry and breaks one rule. The lambdas capture nothing, which
  // lets them convert to plain function pointers.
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
    // A fresh encoding for each case keeps the damage of earlier cases from causing the exception.
    json encoded = toJson(fullEntry());
    c.change(encoded);
    EXPECT_THROW(libraryEntryFromJson(encoded), DecodeError);
  }
}

// Adds a tombstone and a folder to the full entry, so one document covers both kinds of entry. The
// folder id is the one fullEntry files its note under.
NoteLibrary fullLibrary() {
  NoteLibrary library;
  library.id = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  library.revision = 7;
  library.entries[fullEntry().id] = fullEntry();
  LibraryEntry tombstone;
  tombstone.id = "00000000-0000-0000-0000-000000000002";
  tombstone.deleted = true;
  library.entries[tombstone.id] = tombstone;
  library.folders["00000000-0000-0000-0000-000000000001"] = {"00000000-0000-0000-0000-000000000001",
                                                             "Work"};
  return library;
}

using testing::expectRoundTrip;

TEST(LibraryRecordsTest, EveryRecordRoundTripsAndBothEncodersAgree) {
  LibraryEntry entry = fullEntry();
  expectRoundTrip(*entry.summary, librarySummaryFromJson);
  // Default-constructed records are passed next to filled ones, which covers zero numbers, empty
  // texts and absent optionals.
  expectRoundTrip(LibrarySummary{}, librarySummaryFromJson);
  expectRoundTrip(entry.waveforms->at("0"), libraryWaveformFromJson);
  expectRoundTrip(LibraryWaveform{}, libraryWaveformFromJson);
  expectRoundTrip(LibraryFolder{"00000000-0000-0000-0000-000000000001", "Work"},
                  libraryFolderFromJson);
  expectRoundTrip(entry, libraryEntryFromJson);
  setStatusText(*entry.document, "done");  // kept as it is until validation refuses it
  expectRoundTrip(entry, libraryEntryFromJson);
  // An empty waveform map is still a present value. It has to come back as an empty map and not as
  // an absent optional, which operator== tells apart.
  entry.waveforms->clear();
  expectRoundTrip(entry, libraryEntryFromJson);
  expectRoundTrip(LibraryEntry{}, libraryEntryFromJson);
  expectRoundTrip(fullLibrary(), noteLibraryFromJson);
  expectRoundTrip(NoteLibrary{}, noteLibraryFromJson);
}

// The stored library and its answers carry these exact bytes: the text form in field order, the
// tree form with sorted keys.
TEST(LibraryRecordsTest, EncodedBytesAreStable) {
  NoteLibrary library = fullLibrary();
  library.entries.begin()->second.document->transcript.reset();
  // Number types are part of these bytes: a double with a whole value keeps its fraction, as in
  // 3000.0, while integers such as revision 7 have none. Turning a field from one type into the
  // other would alter the stored text.
  EXPECT_EQ(
      encodeLibrary(library),
      R"({"schema_version":1,"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","revision":7,)"
      R"("entries":{"00000000-0000-0000-0000-000000000002":{"id":"00000000-0000-0000-0000-000000000002",)"
      R"("deleted":true},)"
      R"("6f9619ff-8b86-d011-b42d-00c04fc964ff":{"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff",)"
      R"("summary":{"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","title":"summary",)"
      R"("created_at":12.5,"status":"draft","duration_ms":3000.0,"has_video":true},)"
      R"("document":{"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","title":"doc",)"
      R"("language":"zh","created_at":0.0,"parts":1,"status":"succeeded","progress":0.0,)"
      R"("extensions":{}},"title":"mine","favorite":true,"pinned":false,)"
      R"("folder_id":"00000000-0000-0000-0000-000000000001","edited":{"schema_version":1,)"
      R"("transcript_version_id":"V","duration_ms":0,"source_language":"",)"
      R"("provider":"whisperkit_local","model":"",)"
      R"("segmentation_version":"silero-v6.2-pack30-v1","timing_granularity":"segment",)"
      R"("cues":[{"cue_id":1,"start_ms":0,"end_ms":10,"text":"x","edited":true}]},)"
      R"("thumbnail":"data:image/jpeg;base64,","mediaDuration":1234.5,)"
      R"("waveforms":{"0":{"duration_ms":1000.0,"peaks":[[-0.5,0.5],[0.1]]}}}},)"
      R"("folders":{"00000000-0000-0000-0000-000000000001":{"id":"00000000-0000-0000-0000-000000000001",)"
      R"("name":"Work"}}})");
  // The values are the same as in the text form, and only the order of keys differs: the tombstone
  // here starts with "deleted" instead of "id".
  EXPECT_EQ(
      json_fields::dump(toJson(library)),
      R"({"entries":{"00000000-0000-0000-0000-000000000002":{"deleted":true,)"
      R"("id":"00000000-0000-0000-0000-000000000002"},)"
      R"("6f9619ff-8b86-d011-b42d-00c04fc964ff":{"document":{"created_at":0.0,)"
      R"("extensions":{},"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","language":"zh",)"
      R"("parts":1,"progress":0.0,"status":"succeeded","title":"doc"},)"
      R"("edited":{"cues":[{"cue_id":1,"edited":true,"end_ms":10,"start_ms":0,"text":"x"}],)"
      R"("duration_ms":0,"model":"","provider":"whisperkit_local","schema_version":1,)"
      R"("segmentation_version":"silero-v6.2-pack30-v1","source_language":"",)"
      R"("timing_granularity":"segment","transcript_version_id":"V"},"favorite":true,)"
      R"("folder_id":"00000000-0000-0000-0000-000000000001",)"
      R"("id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","mediaDuration":1234.5,"pinned":false,)"
      R"("summary":{"created_at":12.5,"duration_ms":3000.0,"has_video":true,)"
      R"("id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","status":"draft","title":"summary"},)"
      R"("thumbnail":"data:image/jpeg;base64,","title":"mine",)"
      R"("waveforms":{"0":{"duration_ms":1000.0,"peaks":[[-0.5,0.5],[0.1]]}}}},)"
      R"("folders":{"00000000-0000-0000-0000-000000000001":{"id":"00000000-0000-0000-0000-000000000001",)"
      R"("name":"Work"}},"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","revision":7,)"
      R"("schema_version":1})");
}

// Messages name either the bad key or the kind of record, without a path to it. A bad `document`
// therefore reports "note is not an object" and a bad `edited` reports "transcript is not an
// object", because the nested record's decoder words the failure.
TEST(LibraryRecordsTest, DecodeErrorsNameTheKeyAndTheProblem) {
  // Unlike the earlier case table, each change here receives the whole encoded library. front() on
  // a json object gives its first member's value, which is the only folder.
  struct Case {
    void (*change)(json&);
    const char* message;
  } cases[] = {
      {[](json& l) { l = json::array(); }, "library is not an object"},
      {[](json& l) { l.erase("revision"); }, "\"revision\" is missing"},
      {[](json& l) { l["entries"] = json::array(); }, "\"entries\" is not an object"},
      {[](json& l) { l["folders"] = 1; }, "\"folders\" is not an object"},
      {[](json& l) { l["folders"].front() = 1; }, "folder is not an object"},
      {[](json& l) { l["folders"].front().erase("name"); }, "\"name\" is missing"},
      {[](json& l) { l["entries"][kEntry] = "x"; }, "entry is not an object"},
      {[](json& l) { l["entries"][kEntry]["summary"] = 1; }, "summary is not an object"},
      {[](json& l) { l["entries"][kEntry]["summary"]["has_video"] = 1; },
       "\"has_video\" is not a Boolean"},
      {[](json& l) { l["entries"][kEntry]["document"] = 1; }, "note is not an object"},
      {[](json& l) { l["entries"][kEntry]["edited"] = 1; }, "transcript is not an object"},
      {[](json& l) { l["entries"][kEntry]["mediaDuration"] = "1"; },
       "\"mediaDuration\" is not a number"},
      {[](json& l) { l["entries"][kEntry]["waveforms"] = json::array(); },
       "waveforms is not an object"},
      {[](json& l) { l["entries"][kEntry]["waveforms"]["0"] = 1; }, "waveform is not an object"},
      {[](json& l) { l["entries"][kEntry]["waveforms"]["0"]["peaks"] = 1; },
       "\"peaks\" is not a list"},
      {[](json& l) { l["entries"][kEntry]["waveforms"]["0"]["peaks"][0] = 1; },
       "waveform peak is not a list"},
      {[](json& l) { l["entries"][kEntry]["waveforms"]["0"]["peaks"][0][0] = true; },
       "waveform peak holds a value that is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    json encoded = toJson(fullLibrary());
    c.change(encoded);
    try {
      noteLibraryFromJson(encoded);
      // Reached only when decoding returned normally. An exception of another type passes the
      // catch below and fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const DecodeError& error) {
      // Compares the characters of the complete message, so extra context added to an error would
      // fail here.
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace vocanta
