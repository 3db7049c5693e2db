// The transcript formats on their own: a table of cues against the exact bytes expected.
#include "client/subtitles.h"

#include <gtest/gtest.h>

namespace vocanta::client {
namespace {

using nlohmann::json;

json transcriptOf(const std::vector<Cue>& cues) {
  json list = json::array();
  int id = 0;
  for (const Cue& cue : cues) {
    list.push_back(
        {{"cue_id", ++id}, {"start_ms", cue.startMs}, {"end_ms", cue.endMs}, {"text", cue.text}});
  }
  return {{"schema_version", 1}, {"duration_ms", 7300000}, {"cues", list}};
}

TEST(SubtitlesTest, CueTable) {
  struct Row {
    const char* what;
    int64_t startMs;
    int64_t endMs;
    const char* text;
    std::string srt;  // the cue's block, numbered 1
    std::string vtt;
    std::string txt;
  };
  const std::vector<Row> rows = {
      {"zero length", 1000, 1000, "tick", "1\n00:00:01,000 --> 00:00:01,000\ntick\n\n",
       "1\n00:00:01.000 --> 00:00:01.000\ntick\n\n", "tick\n"},
      {"over an hour", 3725042, 3726001, "late", "1\n01:02:05,042 --> 01:02:06,001\nlate\n\n",
       "1\n01:02:05.042 --> 01:02:06.001\nlate\n\n", "late\n"},
      {"a cue of a later part, on the joined timeline", 7199999, 7300000, "end",
       "1\n01:59:59,999 --> 02:01:40,000\nend\n\n", "1\n01:59:59.999 --> 02:01:40.000\nend\n\n",
       "end\n"},
      {"arrow in the text", 0, 1, "a --> b", "1\n00:00:00,000 --> 00:00:00,001\na -> b\n\n",
       "1\n00:00:00.000 --> 00:00:00.001\na --&gt; b\n\n", "a --> b\n"},
      {"markup characters", 10, 20, "<i>x</i> & y",
       "1\n00:00:00,010 --> 00:00:00,020\n<i>x</i> & y\n\n",
       "1\n00:00:00.010 --> 00:00:00.020\n&lt;i&gt;x&lt;/i&gt; &amp; y\n\n", "<i>x</i> & y\n"},
      {"blank lines inside", 0, 500, "one\n\n \ntwo",
       "1\n00:00:00,000 --> 00:00:00,500\none\ntwo\n\n",
       "1\n00:00:00.000 --> 00:00:00.500\none\ntwo\n\n", "one\n\n \ntwo\n"},
      {"right to left", 0, 900, "שלום עולם", "1\n00:00:00,000 --> 00:00:00,900\nשלום עולם\n\n",
       "1\n00:00:00.000 --> 00:00:00.900\nשלום עולם\n\n", "שלום עולם\n"},
      {"CJK", 59999, 60000, "你好，世界。", "1\n00:00:59,999 --> 00:01:00,000\n你好，世界。\n\n",
       "1\n00:00:59.999 --> 00:01:00.000\n你好，世界。\n\n", "你好，世界。\n"},
      // One pass of replacing "-->" by "->" would leave "-->" here.
      {"longer arrows", 0, 1, "a ---> b ----> c -->> d",
       "1\n00:00:00,000 --> 00:00:00,001\na -> b -> c ->> d\n\n",
       "1\n00:00:00.000 --> 00:00:00.001\na ---&gt; b ----&gt; c --&gt;&gt; d\n\n",
       "a ---> b ----> c -->> d\n"},
      {"control characters", 0, 1, "a\x1B[2Jb\xC2\x9B\tc",
       "1\n00:00:00,000 --> 00:00:00,001\na\xEF\xBF\xBD[2Jb\xEF\xBF\xBD c\n\n",
       "1\n00:00:00.000 --> 00:00:00.001\na\xEF\xBF\xBD[2Jb\xEF\xBF\xBD c\n\n",
       "a\xEF\xBF\xBD[2Jb\xEF\xBF\xBD c\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    json transcript = transcriptOf({{row.startMs, row.endMs, row.text}});
    EXPECT_EQ(render(Format::kSrt, transcript), row.srt);
    EXPECT_EQ(render(Format::kVtt, transcript), "WEBVTT\n\n" + row.vtt);
    EXPECT_EQ(render(Format::kTxt, transcript), row.txt);
  }
}

TEST(SubtitlesTest, CuesAreNumberedInOrderAndJsonIsTheTranscriptItself) {
  json transcript =
      transcriptOf({{0, 1500, "first"}, {1500, 3000, "second"}, {2900, 4000, "third"}});
  EXPECT_EQ(render(Format::kSrt, transcript),
            "1\n00:00:00,000 --> 00:00:01,500\nfirst\n\n"
            "2\n00:00:01,500 --> 00:00:03,000\nsecond\n\n"
            "3\n00:00:02,900 --> 00:00:04,000\nthird\n\n");
  EXPECT_EQ(render(Format::kTxt, transcript), "first\nsecond\nthird\n");
  EXPECT_EQ(json::parse(render(Format::kJson, transcript)), transcript);
  EXPECT_EQ(render(Format::kSrt, transcriptOf({})), "");
  EXPECT_EQ(render(Format::kVtt, transcriptOf({})), "WEBVTT\n\n");
}

TEST(SubtitlesTest, UnreadableTranscriptsAndFormatNames) {
  EXPECT_THROW(transcriptCues(json::object()), std::invalid_argument);
  EXPECT_THROW(transcriptCues(json{{"cues", {{{"start_ms", "0"}}}}}), std::invalid_argument);
  for (const char* name : {"srt", "vtt", "txt", "json"}) {
    ASSERT_TRUE(formatNamed(name)) << name;
    EXPECT_STREQ(formatName(*formatNamed(name)), name);
  }
  EXPECT_FALSE(formatNamed("SRT"));
  EXPECT_FALSE(formatNamed("ass"));
}

}  // namespace
}  // namespace vocanta::client
