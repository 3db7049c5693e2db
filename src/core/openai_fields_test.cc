/*
 * Checks field reading and answer rendering on values built in memory, without a server, a model
 * or audio. The field tests cover accepted forms and then refusals, by status and field name. The
 * rendering tests build small transcripts with a shared helper and compare the joined text and
 * each format's output. The last test pins the published model list.
 */
#include "core/openai_fields.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/api_failure.h"

namespace vocanta::openai {
namespace {

TEST(OpenAIFieldsTest, AcceptedFieldsAndTheirMeaning) {
  // Only the required field is sent, so the checks below pin the defaults of all the others.
  TranscriptionFields fields = readTranscriptionFields({{"model", {"whisper-1"}}});
  EXPECT_EQ(fields.model, std::nullopt);
  EXPECT_EQ(fields.language, "auto");
  EXPECT_EQ(fields.format, ResponseFormat::json);
  EXPECT_FALSE(fields.stream);

  // `prompt` has no counterpart in the result; it is here to show that sending it causes no
  // refusal.
  fields = readTranscriptionFields({{"model", {"large-v3"}},
                                    {"language", {"zh"}},
                                    {"response_format", {"verbose_json"}},
                                    {"temperature", {"0.4"}},
                                    {"prompt", {"names: Ada, Grace"}},
                                    {"timestamp_granularities[]", {"segment"}},
                                    {"stream", {"true"}}});
  EXPECT_EQ(fields.model, LocalTranscriptionModel::largeV3);
  EXPECT_EQ(fields.language, "zh");
  EXPECT_EQ(fields.format, ResponseFormat::verboseJson);
  EXPECT_TRUE(fields.stream);
  EXPECT_EQ(readTranscriptionFields({{"model", {"turbo"}}}).model, LocalTranscriptionModel::turbo);
}

TEST(OpenAIFieldsTest, RefusalsNameTheirField) {
  struct Case {
    FormFields fields;
    int status;
    std::string param;
  };
  // Some rows sit just past a rule: "Turbo" differs from a real model only in case, "0.5x" starts
  // with a valid number, and "segment" before "word" shows that later values are checked too.
  // Unknown models expect 404, while a missing or empty one expects 400.
  const Case cases[] = {
      {{}, 400, "model"},
      {{{"model", {""}}}, 400, "model"},
      {{{"model", {"gpt-4o-transcribe"}}}, 404, "model"},
      {{{"model", {"Turbo"}}}, 404, "model"},
      {{{"model", {"whisper-1"}}, {"language", {"fr"}}}, 400, "language"},
      {{{"model", {"whisper-1"}}, {"language", {"english"}}}, 400, "language"},
      {{{"model", {"whisper-1"}}, {"response_format", {"xml"}}}, 400, "response_format"},
      {{{"model", {"whisper-1"}}, {"temperature", {"hot"}}}, 400, "temperature"},
      {{{"model", {"whisper-1"}}, {"temperature", {"1.5"}}}, 400, "temperature"},
      {{{"model", {"whisper-1"}}, {"temperature", {"0.5x"}}}, 400, "temperature"},
      {{{"model", {"whisper-1"}}, {"timestamp_granularities[]", {"segment", "word"}}},
       400,
       "timestamp_granularities"},
      {{{"model", {"whisper-1"}}, {"timestamp_granularities", {"char"}}},
       400,
       "timestamp_granularities"},
      {{{"model", {"whisper-1"}}, {"stream", {"yes"}}}, 400, "stream"},
  };
  for (const Case& c : cases) {
    // Prints the form with any failure inside the loop, which tells the rows apart.
    SCOPED_TRACE(nlohmann::json(c.fields).dump());
    try {
      readTranscriptionFields(c.fields);
      // Records the failure without leaving the loop, so the remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const ApiFailure& failure) {
      EXPECT_EQ(failure.status(), c.status);
      EXPECT_EQ(failure.param(), c.param);
    }
  }
}

Transcript transcriptOf(std::vector<std::tuple<int64_t, int64_t, std::string>> cues,
                        int64_t durationMs = 10000) {
  Transcript transcript;
  transcript.duration_ms = durationMs;
  transcript.source_language = "en";
  int64_t id = 1;
  // Cue ids start at 1 here, while rendered segments are numbered from 0, so the two cannot be
  // confused in a check.
  for (auto& [start, end, text] : cues) transcript.cues.push_back({id++, start, end, text, {}});
  return transcript;
}

TEST(OpenAIFieldsTest, TextJoinsCuesWithSpacesExceptBetweenWordsWithoutThem) {
  EXPECT_EQ(transcriptText(transcriptOf({{0, 1000, "Hello there."}, {1000, 2000, "Bye."}}).cues),
            "Hello there. Bye.");
  // The ideographic full stop falls in the same ranges as the characters around it, so no space
  // follows it.
  EXPECT_EQ(transcriptText(transcriptOf({{0, 1000, "你好。"}, {1000, 2000, "再见。"}}).cues),
            "你好。再见。");
  // Only the left side is written without spaces, so the space stays.
  EXPECT_EQ(transcriptText(transcriptOf({{0, 1000, "我们用"}, {1000, 2000, "Whisper"}}).cues),
            "我们用 Whisper");
}

TEST(OpenAIFieldsTest, EveryFormatCarriesTheCues) {
  // The second cue exercises every time field: 3723456 ms is 1 h (3600000), 2 min (120000), 3 s
  // (3000) and 456 ms.
  const Transcript transcript =
      transcriptOf({{0, 1500, "First line."}, {61000, 3723456, "Second <line>."}}, 3724000);
  EXPECT_EQ(renderTranscript(ResponseFormat::json, transcript).body,
            R"({"text":"First line. Second <line>."})");
  EXPECT_EQ(renderTranscript(ResponseFormat::text, transcript).body,
            "First line. Second <line>.\n");
  // SRT puts a comma before the milliseconds and keeps the angle brackets as they are.
  EXPECT_EQ(renderTranscript(ResponseFormat::srt, transcript).body,
            "1\n00:00:00,000 --> 00:00:01,500\nFirst line.\n\n"
            "2\n00:01:01,000 --> 01:02:03,456\nSecond <line>.\n\n");
  const std::string vtt = renderTranscript(ResponseFormat::vtt, transcript).body;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(vtt.rfind("WEBVTT", 0), 0u);
  // WebVTT uses a dot before the milliseconds, and the angle brackets are escaped because cue text
  // there may hold tags.
  EXPECT_NE(vtt.find("00:01:01.000 --> 01:02:03.456\nSecond &lt;line&gt;."), std::string::npos);

  const Rendered verbose = renderTranscript(ResponseFormat::verboseJson, transcript);
  EXPECT_EQ(verbose.contentType, "application/json");
  // Parsed before comparing, so the order of keys does not matter.
  nlohmann::json body = nlohmann::json::parse(verbose.body);
  EXPECT_EQ(body["language"], "en");
  EXPECT_DOUBLE_EQ(body["duration"].get<double>(), 3724.0);
  EXPECT_EQ(body["text"], "First line. Second <line>.");
  ASSERT_EQ(body["segments"].size(), 2u);
  // The second segment has id 1, although its cue was built with id 2.
  EXPECT_EQ(body["segments"][1]["id"], 1);
  EXPECT_DOUBLE_EQ(body["segments"][1]["start"].get<double>(), 61.0);
  EXPECT_DOUBLE_EQ(body["segments"][1]["end"].get<double>(), 3723.456);
  EXPECT_EQ(body["segments"][1]["text"], "Second <line>.");
}

TEST(OpenAIFieldsTest, ModelsListTheAliasFirstThenTheCatalogue) {
  nlohmann::json list = modelList();
  EXPECT_EQ(list["object"], "list");
  std::vector<std::string> ids;
  for (const auto& model : list["data"]) ids.push_back(model["id"]);
  // Compares order and length as well as names, so a change to the catalogue has to be made here
  // too.
  EXPECT_EQ(ids, (std::vector<std::string>{"whisper-1", "turbo", "large-v3"}));
  EXPECT_TRUE(modelEntry("large-v3"));
  EXPECT_FALSE(modelEntry("whisper-2"));
}

}  // namespace
}  // namespace vocanta::openai
