// The transcription job writes a Chinese note in the script its language asks for, wherever
// recognized text lands: the partial texts and cues of the live preview, and the transcript.
// The recognizer is a small random checkpoint whose vocabulary is made of Chinese characters of
// both scripts, so that every window writes both, as Whisper does.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/testing/in_process_service.h"
#include "core/testing/prepared_model.h"
#include "platform/whisper/recognizer.h"
#include "platform/whisper/testing/synthetic.h"
#include "testing/speech_unit.h"
#include "testing/temp_dir.h"
#include "testing/testing.h"

namespace vocanta {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::InProcessService;
using testing::TempDir;

// Characters with one form in each script (們/们 …), in the same order.
const std::vector<std::string> kTraditional = {"們", "這", "說", "網", "絡", "視",
                                               "頻", "來", "頭", "髮", "軟"};
const std::vector<std::string> kSimplified = {"们", "这", "说", "网", "络", "视",
                                              "频", "来", "头", "发", "软"};

// A random checkpoint that never ends a window early and whose pieces are one or two of the
// characters above.
std::shared_ptr<whisper::Recognizer> chineseRecognizer(const fs::path& folder) {
  whisper::synthetic::writeEndlessCheckpoint(folder);

  std::vector<std::string> characters = kTraditional;
  characters.insert(characters.end(), kSimplified.begin(), kSimplified.end());
  std::vector<std::string> words = characters;
  for (const std::string& first : characters) {
    for (const std::string& second : characters) words.push_back(first + second);
  }
  json tokenizer = json::parse(std::ifstream(folder / "tokenizer.json"));
  json vocab = json::object();
  size_t next = 0;
  // Every piece becomes a word, the 256 byte pieces too: each text token then writes
  // characters of one script or the other, never a broken byte.
  for (const auto& [piece, id] : tokenizer["model"]["vocab"].items()) {
    vocab[whisper::byteLevel(words.at(next++))] = id;
  }
  tokenizer["model"]["vocab"] = vocab;
  tokenizer["model"]["merges"] = json::array();
  std::ofstream(folder / "tokenizer.json") << tokenizer.dump();
  return std::shared_ptr<whisper::Recognizer>(whisper::Recognizer::load(folder, 2));
}

// Which characters of `alphabet` occur in `text`.
std::string occurring(const std::string& text, const std::vector<std::string>& alphabet) {
  std::string found;
  for (const std::string& character : alphabet) {
    if (text.find(character) != std::string::npos) found += character;
  }
  return found;
}

TEST(ChineseNoteJobTest, RecognizedTextIsWrittenInTheNoteScriptEverywhere) {
  const char* app = std::getenv("VOCANTA_TEST_APP_DIR");
  ASSERT_NE(app, nullptr) << "run through ctest";
  ::setenv("QUENLO_SILERO_COREML_MODEL",
           (fs::path(app) / "Contents" / "Resources" / "SileroVAD").c_str(), 1);
  TempDir media;
  std::shared_ptr<whisper::Recognizer> recognizer = chineseRecognizer(media / "checkpoint");
  const testing::ModelFolderOverride model(media / "checkpoint");
  // Speech for most of a window, so that each note's one chunk carries many words.
  testing::speak(media / "voice.wav",
                 "The river runs along the old town and past the mill. In spring the water rises "
                 "and the meadows turn green. Children walk to school over the stone bridge every "
                 "morning, and the baker opens his shop before the sun comes up. Later in the day "
                 "the market fills with people who sell fruit, bread, cheese and flowers. In the "
                 "evening the lights of the houses shine on the water.");
  std::ifstream in(media / "voice.wav", std::ios::binary);
  const std::string audio(std::istreambuf_iterator<char>(in), {});

  TempDir root;
  InProcessService::Options options;
  options.core.root = root.path();
  options.core.environment.loadRecognizer = testing::handOut(recognizer);
  InProcessService service(options);
  const std::string token = service.pair();
  ASSERT_EQ(testing::prepareModel(service.port(), token)["phase"], "ready");

  // Every text of one note as "zh-TW", "zh-CN" or "zh": the partial texts and cues of every
  // preview its event stream carried, then the transcript's cues.
  int made = 0;
  const auto texts = [&](const std::string& language) {
    char id[37];
    std::snprintf(id, sizeof id, "0f5e2b1c-3d4a-4b6c-8d9e-%012d", ++made);
    const std::string path = std::string("/v1/notes/") + id;
    EXPECT_EQ(testing::pairedExchange(
                  service.port(), token, "POST", "/v1/notes",
                  json{{"id", id}, {"title", "t"}, {"parts", 1}, {"language", language}}.dump())
                  .status,
              201);
    EXPECT_EQ(testing::pairedExchange(
                  service.port(), token, "PUT", path + "/audio/0", audio,
                  {{"X-Audio-Extension", "wav"}, {"X-Audio-Offset", "0"}, {"X-Audio-Final", "1"}})
                  .status,
              200);
    auto stream = testing::openNoteStream(service.port(), token, id);
    EXPECT_EQ(testing::pairedExchange(service.port(), token, "POST", path + "/transcribe").status,
              202);
    testing::waitUntil(
        [&] {
          stream->readUntil("\x01", std::chrono::milliseconds(200));  // whatever came
          const std::string& received = stream->received();
          return received.find(R"("status":"succeeded")") != std::string::npos ||
                 received.find(R"("status":"failed")") != std::string::npos;
        },
        std::chrono::seconds(120));
    struct Seen {
      std::string preview;
      std::string transcript;
    } seen;
    for (const json& note : testing::noteEvents(stream->received())) {
      seen.preview += note.value("draft_text", "");
      if (note.contains("transcript_preview")) {
        for (const json& cue : note["transcript_preview"]["cues"]) seen.preview += cue["text"];
      }
      if (note.value("status", "") == "succeeded") {
        for (const json& cue : note["transcript"]["cues"]) seen.transcript += cue["text"];
      }
    }
    const std::vector<json> events = testing::noteEvents(stream->received());
    EXPECT_NE(seen.transcript, "")
        << language
        << ": the note did not succeed: " << (events.empty() ? json() : events.back()).dump();
    return seen;
  };

  const auto asRecognized = texts("zh");
  // As recognized, the texts hold characters of both scripts; the checks below have teeth.
  const std::string everything = asRecognized.preview + asRecognized.transcript;
  EXPECT_NE(occurring(everything, kSimplified), "") << everything;
  EXPECT_NE(occurring(everything, kTraditional), "") << everything;

  const auto traditional = texts("zh-TW");
  EXPECT_NE(traditional.preview, "");
  EXPECT_EQ(occurring(traditional.preview, kSimplified), "") << traditional.preview;
  EXPECT_EQ(occurring(traditional.transcript, kSimplified), "") << traditional.transcript;

  const auto simplified = texts("zh-CN");
  EXPECT_NE(simplified.preview, "");
  EXPECT_EQ(occurring(simplified.preview, kTraditional), "") << simplified.preview;
  EXPECT_EQ(occurring(simplified.transcript, kTraditional), "") << simplified.transcript;
}

}  // namespace
}  // namespace vocanta
