// Chinese notes end to end with a real checkpoint: the service runs as a child process with
// Whisper tiny from the model hub (fetched by model-fetch), the client transcribes the Mandarin
// recordings of the shared speech set as "zh", "zh-TW" and "zh-CN" notes and exports them, and
// the texts are checked against OpenCC's own conversions.
#include <gtest/gtest.h>

#include <SimpleConverter.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/testing.h"

namespace vocanta {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ServiceProcess;
using testing::shellQuote;
using testing::TempDir;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const opencc::SimpleConverter& openccConversion(const std::string& name) {
  static std::map<std::string, std::unique_ptr<opencc::SimpleConverter>> loaded;
  auto& conversion = loaded[name];
  if (!conversion) {
    conversion = std::make_unique<opencc::SimpleConverter>("/usr/share/opencc/" + name + ".json");
  }
  return *conversion;
}
std::string converted(const std::string& text, const std::string& name) {
  return openccConversion(name).Convert(text);
}

std::u32string codePoints(const std::string& text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t point = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (size_t k = 1; k < length && i + k < text.size(); ++k) {
      point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back(point);
    i += length;
  }
  return out;
}

// What is scored: Chinese characters and Latin letters and digits (lower case); punctuation and
// white space of either width are dropped.
std::u32string scored(const std::string& text) {
  std::u32string out;
  for (char32_t c : codePoints(text)) {
    if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) {
      out.push_back(c);
    } else if (c >= U'A' && c <= U'Z') {
      out.push_back(c - U'A' + U'a');
    } else if ((c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || c >= 0x20000) {
      out.push_back(c);
    }
  }
  return out;
}

// Character errors (substitutions, insertions, deletions) of `hypothesis` against `reference`.
size_t characterErrors(const std::u32string& reference, const std::u32string& hypothesis) {
  std::vector<size_t> row(hypothesis.size() + 1);
  for (size_t j = 0; j < row.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= reference.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= hypothesis.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min(
          {row[j] + 1, row[j - 1] + 1, diagonal + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[hypothesis.size()];
}

std::string utf8(char32_t c) {
  std::string one;
  if (c < 0x80) {
    one += static_cast<char>(c);
  } else if (c < 0x800) {
    one += static_cast<char>(0xC0 | (c >> 6));
    one += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    one += static_cast<char>(0xE0 | (c >> 12));
    one += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    one += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    one += static_cast<char>(0xF0 | (c >> 18));
    one += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    one += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    one += static_cast<char>(0x80 | (c & 0x3F));
  }
  return one;
}

// The characters of `text` that the conversion `name` would still change, with what it makes of
// them ("" when there are none). For s2t, Taiwan's standard forms do not count: s2t writes some
// characters in another traditional form (峰 as 峯) that s2tw, Taiwan's standard, keeps as
// they are.
std::string stillChanged(const std::string& text, const std::string& name) {
  std::string changed;
  for (char32_t c : codePoints(text)) {
    const std::string one = utf8(c);
    const std::string result = converted(one, name);
    if (result == one) continue;
    if (name == "s2t" && converted(one, "s2tw") == one) continue;
    changed += one + "→" + result + " ";
  }
  return changed;
}

struct Recording {
  std::string id;
  fs::path file;
  std::string reference;
};

// The texts of a transcript's cues, one line each.
std::string cueTexts(const json& transcript) {
  std::string text;
  for (const json& cue : transcript.at("cues")) text += cue.at("text").get<std::string>() + "\n";
  return text;
}

class ChineseNotesRealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("VOCANTA_TEST_BIN_DIR");
    ASSERT_NE(bin, nullptr) << "VOCANTA_TEST_BIN_DIR is not set";
    binDir_ = bin;
    const fs::path fetch = binDir_ / "model-fetch";
    if (!fs::exists(fetch)) {
      GTEST_SKIP() << "model-fetch is not built (" << fetch << "): the real checkpoint is missing";
    }
    const char* speech = std::getenv("VOCANTA_SPEECH_DIR");
    speech_ = speech ? fs::path(speech) : fs::path();
    if (speech_.empty() || !fs::exists(speech_ / "manifest.json")) {
      GTEST_SKIP() << "the shared speech recordings are not there (VOCANTA_SPEECH_DIR=" << speech_
                   << ")";
    }
    for (const json& item : json::parse(readFile(speech_ / "manifest.json"))) {
      if (item.at("language") != "zh") continue;
      recordings_.push_back(
          {item.at("id"), speech_ / item.at("file").get<std::string>(), item.at("transcript")});
    }
    ASSERT_FALSE(recordings_.empty()) << "no Mandarin recording in the manifest";

    std::map<std::string, std::string> environment;
    try {
      environment = testing::fetchCheckpoint(fetch, "openai/whisper-tiny", work_.path());
    } catch (const std::exception& error) {
      FAIL() << error.what();
    }
    service_ = std::make_unique<ServiceProcess>(
        ServiceProcess::Options{root_.path(), 0, {}, environment, true});
  }

  // Runs the client on every recording as notes in `language`; returns the folder it wrote the
  // transcripts to (one of each format per recording, named after the recording).
  fs::path transcribeAll(const std::string& language) {
    const fs::path inputs = work_ / ("in-" + language);
    const fs::path out = work_ / ("out-" + language);
    fs::create_directories(inputs);
    fs::create_directories(out);
    std::string command = "QUENLO_LOCAL_PORT=" + std::to_string(service_->port()) +
                          " XDG_CONFIG_HOME=" + shellQuote((work_ / "config").string()) +
                          " XDG_STATE_HOME=" + shellQuote((work_ / "state").string()) +
                          " VOCANTA_LOCAL_ROOT=" + shellQuote(root_.path().string()) + " " +
                          shellQuote((binDir_ / "vocanta").string()) +
                          " --no-start transcribe --model turbo --language " + language +
                          " -f json -f srt -f vtt -f txt --output " + shellQuote(out.string());
    for (const Recording& recording : recordings_) {
      // A copy of its own, so that each language makes a note of its own.
      const fs::path copy = inputs / (recording.id + recording.file.extension().string());
      fs::copy_file(recording.file, copy);
      command += " " + shellQuote(copy.string());
    }
    const auto run = testing::runCapturing(command);
    EXPECT_EQ(run.status, 0) << run.output;
    return out;
  }

  TempDir root_;
  TempDir work_;
  fs::path binDir_;
  fs::path speech_;
  std::vector<Recording> recordings_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(ChineseNotesRealTest, MandarinNotesAreWrittenInTheScriptTheyAskFor) {
  const fs::path asRecognized = transcribeAll("zh");
  const fs::path traditional = transcribeAll("zh-TW");
  const fs::path simplified = transcribeAll("zh-CN");

  size_t referenceLength = 0;
  std::map<std::string, size_t> errors;  // summed over the recordings, per way of scoring
  for (const Recording& recording : recordings_) {
    SCOPED_TRACE(recording.id);
    const auto transcript = [&](const fs::path& folder) {
      return json::parse(readFile(folder / (recording.id + ".json")));
    };
    const std::string raw = cueTexts(transcript(asRecognized));
    const std::string tw = cueTexts(transcript(traditional));
    const std::string cn = cueTexts(transcript(simplified));
    std::cout << recording.id << "\n  zh:    " << raw << "  zh-TW: " << tw << "  zh-CN: " << cn;

    EXPECT_EQ(stillChanged(tw, "s2t"), "") << tw;
    EXPECT_EQ(stillChanged(cn, "t2s"), "") << cn;

    // The exports of the traditional note carry the same traditional text throughout.
    for (const char* format : {".srt", ".vtt", ".txt"}) {
      const std::string exported = readFile(traditional / (recording.id + format));
      EXPECT_NE(exported, "") << format;
      EXPECT_EQ(stillChanged(exported, "s2t"), "") << format << ":\n" << exported;
    }
    EXPECT_EQ(readFile(traditional / (recording.id + ".txt")), tw);

    // Scored in the note's own script, the converted note makes exactly the errors the text as
    // recognized makes: the conversion changes the script, not what was heard.
    const std::u32string referenceTw = scored(converted(recording.reference, "s2twp"));
    const std::u32string referenceCn = scored(converted(recording.reference, "t2s"));
    const size_t rawTw = characterErrors(referenceTw, scored(converted(raw, "s2twp")));
    const size_t rawCn = characterErrors(referenceCn, scored(converted(raw, "t2s")));
    EXPECT_EQ(characterErrors(referenceTw, scored(tw)), rawTw);
    EXPECT_EQ(characterErrors(referenceCn, scored(cn)), rawCn);
    referenceLength += referenceCn.size();
    errors["zh, in simplified"] += rawCn;
    errors["zh-CN"] += characterErrors(referenceCn, scored(cn));
    errors["zh-TW, in simplified"] += characterErrors(referenceCn, scored(converted(tw, "t2s")));
    errors["zh, in traditional"] += rawTw;
    errors["zh-TW"] += characterErrors(referenceTw, scored(tw));
  }
  for (const auto& [name, count] : errors) {
    std::cout << "character error rate, " << name << ": " << count << "/" << referenceLength
              << " = " << static_cast<double>(count) / static_cast<double>(referenceLength) << "\n";
  }
}

// The live preview of a traditional note, watched on its event stream: every partial text and
// every preview cue is traditional, where the same recordings as "zh" notes show simplified
// characters on the way.
TEST_F(ChineseNotesRealTest, LivePreviewIsWrittenInTheNoteScript) {
  const uint16_t port = service_->port();
  const std::string token = service_->pair();
  ASSERT_EQ(testing::pairedExchange(port, token, "POST", "/v1/prepare", R"({"model_id":"turbo"})")
                    .status /
                100,
            2);
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        const json status =
            json::parse(testing::pairedExchange(port, token, "GET", "/v1/status").body);
        return status.value("phase", "") == "ready";
      },
      std::chrono::seconds(120)));

  // Every text of the previews of one note (partial texts and preview cues), in the order the
  // note's event stream carried them.
  int made = 0;
  const auto previewTexts = [&](const Recording& recording, const std::string& language) {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++made);
    const std::string notePath = std::string("/v1/notes/") + id;
    EXPECT_EQ(testing::pairedExchange(
                  port, token, "POST", "/v1/notes",
                  json{{"id", id}, {"title", "t"}, {"parts", 1}, {"language", language}}.dump())
                  .status,
              201);
    const std::string bytes = readFile(recording.file);
    const std::string extension = recording.file.extension().string().substr(1);
    constexpr size_t kChunk = 2 * 1024 * 1024;
    for (size_t offset = 0; offset < bytes.size(); offset += kChunk) {
      std::map<std::string, std::string> headers{{"X-Audio-Extension", extension},
                                                 {"X-Audio-Offset", std::to_string(offset)}};
      if (offset + kChunk >= bytes.size()) headers["X-Audio-Final"] = "1";
      EXPECT_EQ(testing::pairedExchange(port, token, "PUT", notePath + "/audio/0",
                                        bytes.substr(offset, kChunk), headers)
                    .status,
                200);
    }
    auto stream = testing::openNoteStream(port, token, id);
    EXPECT_EQ(testing::pairedExchange(port, token, "POST", notePath + "/transcribe").status, 202);
    stream->readUntil(R"("status":"succeeded")", std::chrono::seconds(120));
    std::vector<std::string> texts;
    for (const json& note : testing::noteEvents(stream->received())) {
      if (note.contains("draft_text")) texts.push_back(note["draft_text"]);
      if (note.contains("transcript_preview"))
        texts.push_back(cueTexts(note["transcript_preview"]));
    }
    return texts;
  };

  size_t traditionalTexts = 0;
  std::string simplifiedOnTheWay;
  for (const Recording& recording : recordings_) {
    SCOPED_TRACE(recording.id);
    for (const std::string& text : previewTexts(recording, "zh-TW")) {
      if (text.empty()) continue;
      ++traditionalTexts;
      EXPECT_EQ(stillChanged(text, "s2t"), "") << text;
    }
    for (const std::string& text : previewTexts(recording, "zh")) {
      simplifiedOnTheWay += stillChanged(text, "s2t");
    }
  }
  EXPECT_GT(traditionalTexts, 0u) << "no preview text arrived";
  EXPECT_NE(simplifiedOnTheWay, "") << "the recordings never showed simplified characters: "
                                       "the check above proves nothing";
  std::cout << "preview texts of the zh-TW notes: " << traditionalTexts
            << "; converted away (zh notes): " << simplifiedOnTheWay << "\n";
}

}  // namespace
}  // namespace vocanta
