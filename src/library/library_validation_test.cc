#include "library/library_validation.h"

#include <gtest/gtest.h>

#include "library/library_test_support.h"

namespace vocanta {
namespace {

constexpr const char* kId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
const std::string kBadEntry = "旧笔记格式无效，浏览器中的原数据仍保留。";
const std::string kBadTranscript = "逐字稿格式无效，原内容仍保留。";

Transcript goodTranscript() {
  Transcript t;
  t.transcript_version_id = "11111111-2222-3333-4444-555555555555";
  t.duration_ms = 5000;
  t.cues = {{1, 0, 1000, "a", std::nullopt}, {3, 1000, 5000, "b", std::nullopt}};
  return t;
}

LocalNote goodDocument() {
  LocalNote note;
  note.id = kId;
  note.title = "title";
  note.language = "auto";
  note.status = NoteStatus::succeeded;
  note.progress = 1;
  note.transcript = goodTranscript();
  return note;
}

LibraryEntry goodEntry() {
  LibraryEntry entry;
  entry.id = kId;
  entry.document = goodDocument();
  entry.summary = LibrarySummary{kId, "summary", 1, "draft", std::nullopt, std::nullopt};
  entry.title = "mine";
  entry.folder_id = "00000000-0000-0000-0000-00000000000A";
  entry.edited = goodTranscript();
  entry.thumbnail = "data:image/jpeg;base64,/9j/4AAQ";
  entry.mediaDuration = 14'400'000;
  entry.waveforms = std::map<std::string, LibraryWaveform>{{"0", {1000, {{-1, 1}, {0, 0.5}}}}};
  return entry;
}

TEST(LibraryValidationTest, AcceptsAGoodEntry) {
  EXPECT_NO_THROW(validateEntry(goodEntry()));
  LibraryEntry bare;
  bare.id = kId;
  EXPECT_NO_THROW(validateEntry(bare));
}

TEST(LibraryValidationTest, RefusesEntriesWithTheFirstFailingRulesMessage) {
  std::map<std::string, LibraryWaveform> tooMany;
  for (int i = 0; i < 257; ++i) tooMany[std::to_string(i)] = LibraryWaveform{};
  std::vector<std::vector<double>> manyPeaks(2001, {0, 0});

  struct Case {
    const char* name;
    void (*change)(LibraryEntry&);
    int status;
    std::string message;
  } cases[] = {
      {"id not a UUID", [](LibraryEntry& e) { e.id = "abc"; }, 400, "Invalid note identifier"},
      {"id in upper case", [](LibraryEntry& e) { e.id = "6F9619FF-8B86-D011-B42D-00C04FC964FF"; },
       400, kBadEntry},
      {"summary of another note", [](LibraryEntry& e) { e.summary->id = std::string("x"); }, 400,
       kBadEntry},
      {"document of another note", [](LibraryEntry& e) { e.document->id = std::string("y"); }, 400,
       kBadEntry},
      {"title of only spaces", [](LibraryEntry& e) { e.title = "   "; }, 400, kBadEntry},
      {"title of 201 characters", [](LibraryEntry& e) { e.title = std::string(201, 'a'); }, 400,
       kBadEntry},
      {"summary title too long", [](LibraryEntry& e) { e.summary->title = std::string(201, 'a'); },
       400, kBadEntry},
      {"document title too long",
       [](LibraryEntry& e) { e.document->title = std::string(201, 'a'); }, 400, kBadEntry},
      {"folder id not a UUID", [](LibraryEntry& e) { e.folder_id = "inbox"; }, 400, kBadEntry},
      {"document status done", [](LibraryEntry& e) { setStatusText(*e.document, "done"); }, 400,
       "旧笔记状态无效。"},
      {"document without parts", [](LibraryEntry& e) { e.document->parts = 0; }, 400,
       "旧笔记状态无效。"},
      {"document with 257 parts", [](LibraryEntry& e) { e.document->parts = 257; }, 400,
       "旧笔记状态无效。"},
      {"progress above one", [](LibraryEntry& e) { e.document->progress = 1.5; }, 400,
       "旧笔记状态无效。"},
      {"document transcript with repeated cue ids",
       [](LibraryEntry& e) { e.document->transcript->cues[0].cue_id = 3; }, 400, kBadTranscript},
      {"edited cue beyond the duration", [](LibraryEntry& e) { e.edited->cues[1].end_ms = 5001; },
       400, kBadTranscript},
      {"edited cue ending before it starts",
       [](LibraryEntry& e) { e.edited->cues[0].start_ms = 1001; }, 400, kBadTranscript},
      {"edited cue id zero", [](LibraryEntry& e) { e.edited->cues[0].cue_id = 0; }, 400,
       kBadTranscript},
      {"edited negative start", [](LibraryEntry& e) { e.edited->cues[0].start_ms = -1; }, 400,
       kBadTranscript},
      {"edited over four hours", [](LibraryEntry& e) { e.edited->duration_ms = 14'400'001; }, 400,
       kBadTranscript},
      {"edited version id of 129 characters",
       [](LibraryEntry& e) { e.edited->transcript_version_id = std::string(129, 'v'); }, 400,
       kBadTranscript},
      {"edited cue text of 20001 characters",
       [](LibraryEntry& e) { e.edited->cues[0].text = std::string(20001, 't'); }, 400,
       kBadTranscript},
      {"PNG thumbnail", [](LibraryEntry& e) { e.thumbnail = "data:image/png;base64,iVBO"; }, 400,
       "封面格式无效。"},
      {"thumbnail with white space",
       [](LibraryEntry& e) { e.thumbnail = "data:image/jpeg;base64,/9j/ 4AAQ"; }, 400,
       "封面格式无效。"},
      {"thumbnail without padding",
       [](LibraryEntry& e) { e.thumbnail = "data:image/jpeg;base64,/9j"; }, 400, "封面格式无效。"},
      {"thumbnail with padding inside",
       [](LibraryEntry& e) { e.thumbnail = "data:image/jpeg;base64,/9==/9j/"; }, 400,
       "封面格式无效。"},
      {"thumbnail over 400000 bytes",
       [](LibraryEntry& e) {
         // Whole Base64 groups, 400,003 bytes in all.
         e.thumbnail = "data:image/jpeg;base64," + std::string(399'980, 'A');
       },
       400, "封面格式无效。"},
      {"negative media duration", [](LibraryEntry& e) { e.mediaDuration = -1; }, 400,
       "媒体时长无效。"},
      {"media duration over four hours", [](LibraryEntry& e) { e.mediaDuration = 14'400'000.5; },
       400, "媒体时长无效。"},
      {"peak of one number", [](LibraryEntry& e) { (*e.waveforms)["0"].peaks[0] = {0.5}; }, 400,
       "音频波形格式无效。"},
      {"peak beyond one",
       [](LibraryEntry& e) {
         (*e.waveforms)["0"].peaks[0] = {0.2, 1.5};
       },
       400, "音频波形格式无效。"},
      {"waveform duration negative", [](LibraryEntry& e) { (*e.waveforms)["0"].duration_ms = -1; },
       400, "音频波形格式无效。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryEntry entry = goodEntry();
    c.change(entry);
    EXPECT_LOCAL_FAILURE(validateEntry(entry), c.status, c.message);
  }

  LibraryEntry entry = goodEntry();
  entry.waveforms = tooMany;
  EXPECT_LOCAL_FAILURE(validateEntry(entry), 400, "音频分段过多。");
  entry.waveforms = std::map<std::string, LibraryWaveform>{{"0", {1, manyPeaks}}};
  EXPECT_LOCAL_FAILURE(validateEntry(entry), 400, "音频波形格式无效。");

  // The largest thumbnail under the limit passes (399,999 bytes; Base64 comes in groups of 4).
  entry = goodEntry();
  entry.thumbnail = "data:image/jpeg;base64," + std::string(399'976, 'A');
  EXPECT_NO_THROW(validateEntry(entry));
}

}  // namespace
}  // namespace vocanta
