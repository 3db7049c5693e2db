#include "platform/whisper/tokenizer.h"

#include <gtest/gtest.h>

#include "platform/whisper/testing/synthetic.h"
#include "testing/temp_dir.h"

namespace vocanta::whisper {
namespace {

Tokenizer smallTokenizer() {
  std::unordered_map<std::string, int> vocab;
  for (int b = 0; b < 256; ++b) vocab[byteLevel(std::string(1, char(b)))] = b;
  vocab[byteLevel(" hello")] = 256;
  vocab[byteLevel("\xC3\xA9")] = 257;  // "é" as one piece
  return Tokenizer::fromTables(vocab, {{258, "<|endoftext|>", true}, {259, "<|0.00|>", false}});
}

// A timestamp between the byte tokens of one character (Chinese characters are often two or
// three byte tokens) used to leave a broken character at the end of one segment and at the
// start of the next.
TEST(TokenizerTest, CharacterSplitBetweenSegmentsGoesWholeToTheLater) {
  const Tokenizer t = smallTokenizer();
  // "你" is E4 BD A0, "好" E5 A5 BD.
  const auto texts =
      t.decodeRuns({{'a', 0xE4, 0xBD}, {0xA0, 0xE5}, {0xA5, 0xBD, 'b'}, {0xE4}}, true);
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "a");
  EXPECT_EQ(texts[1], "\xE4\xBD\xA0");
  EXPECT_EQ(texts[2],
            "\xE5\xA5\xBD"
            "b");
  EXPECT_EQ(texts[3], "");  // unfinished at the very end: dropped
  // Whole characters and plain text pass as decode() gives them; special tokens are skipped.
  EXPECT_EQ(t.decodeRuns({{256, 258}, {257}}, true),
            (std::vector<std::string>{" hello", "\xC3\xA9"}));
  // Bytes that can never be a character still show as the replacement character.
  EXPECT_EQ(t.decodeRuns({{0xFF, 'x'}}, true), (std::vector<std::string>{"\xEF\xBF\xBDx"}));
}

TEST(TokenizerTest, DecodesByteLevelPiecesAndAddedTokens) {
  const Tokenizer t = smallTokenizer();
  EXPECT_EQ(t.decode(std::vector<int>{256, 'x'}, true), " hellox");
  EXPECT_EQ(t.decode(std::vector<int>{256, 258, 257}, true), " hello\xC3\xA9");
  EXPECT_EQ(t.decode(std::vector<int>{256, 258}, false), " hello<|endoftext|>");
  EXPECT_EQ(t.decode(std::vector<int>{259}, true), "<|0.00|>");  // not special
  // A character split over two byte tokens joins up; bytes 0..32 map to shifted code points.
  EXPECT_EQ(t.decode(std::vector<int>{0xC3, 0xA9, '\n'}, true), "\xC3\xA9\n");
  EXPECT_EQ(t.find(byteLevel(" hello")), 256);
  EXPECT_EQ(t.find("<|endoftext|>"), 258);
  EXPECT_TRUE(t.isSpecial(258));
  EXPECT_FALSE(t.isSpecial(259));
}

TEST(TokenizerTest, RepairsBrokenUtf8) {
  const Tokenizer t = smallTokenizer();
  // A lone lead byte at the end of partial text is held back; elsewhere it is replaced.
  EXPECT_EQ(t.decode(std::vector<int>{'a', 0xE4, 0xB8}, true, true), "a");
  EXPECT_EQ(t.decode(std::vector<int>{'a', 0xE4, 0xB8}, true, false), "a\xEF\xBF\xBD");
  EXPECT_EQ(t.decode(std::vector<int>{0xE4, 'b'}, true, true),
            "\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(validUtf8("\xFF"
                      "a\xC0\x80",
                      false),
            "\xEF\xBF\xBD"
            "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(validUtf8("\xED\xA0\x80", false).substr(0, 3), "\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(validUtf8("\xF0\x9F\x98\x80", false), "\xF0\x9F\x98\x80");
}

TEST(TokenizerTest, FindsSpecialTokensFromTheCheckpointFiles) {
  const vocanta::testing::TempDir temp;
  const std::filesystem::path dir = temp.path();
  synthetic::writeCheckpoint(dir, synthetic::tinyConfig(2000), DType::kF16, 1, 3);
  const Tokenizer t = Tokenizer::load(dir, 2000);
  const GenerationConfig g =
      parseGenerationConfig(readJsonFile(dir / "generation_config.json", kConfigJsonLimits), "g");
  const SpecialTokens s = findSpecialTokens(t, g, 2000);
  // Layout: base pieces, then eot, sot, 3 languages, translate, transcribe, startoflm,
  // startofprev, nocaptions, notimestamps, 1501 timestamps.
  const int eot = 2000 - 1501 - 11;
  EXPECT_EQ(s.eot, eot);
  EXPECT_EQ(s.sot, eot + 1);
  ASSERT_EQ(s.languages.size(), 3u);
  EXPECT_EQ(s.languages[0], (std::pair<std::string, int>{"en", eot + 2}));
  EXPECT_EQ(s.languageToken("de"), eot + 4);
  EXPECT_EQ(s.languageCode(eot + 3), "zh");
  EXPECT_EQ(s.translate, eot + 5);
  EXPECT_EQ(s.transcribe, eot + 6);
  EXPECT_EQ(s.noSpeech, eot + 9);
  EXPECT_EQ(s.noTimestamps, eot + 10);
  EXPECT_EQ(s.timestampBegin, eot + 11);
  EXPECT_EQ(t.decode(std::vector<int>{s.timestampBegin + 1500}, false), "<|30.00|>");

  // The vocab.json + added_tokens.json pair gives the same table.
  std::filesystem::remove(dir / "tokenizer.json");
  const Tokenizer fromVocab = Tokenizer::load(dir, 2000);
  EXPECT_EQ(fromVocab.size(), t.size());
  EXPECT_EQ(fromVocab.find("<|notimestamps|>"), s.noTimestamps);
  EXPECT_TRUE(fromVocab.isSpecial(s.eot));
  EXPECT_FALSE(fromVocab.isSpecial(s.timestampBegin));

  // Without the no-timestamps token anywhere the files are unusable.
  GenerationConfig bare;
  const Tokenizer empty = Tokenizer::fromTables({{"a", 0}}, {});
  EXPECT_THROW(findSpecialTokens(empty, bare, 10), std::runtime_error);
}

}  // namespace
}  // namespace vocanta::whisper
