#include "transcription/chinese_script.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vocanta {
namespace {

struct Case {
  const char* language;
  std::string input;
  std::string expected;
};

TEST(ChineseScript, WritesTheScriptTheNoteAsksFor) {
  const std::vector<Case> cases = {
      // Phrases that Taiwan writes with other words, not only other characters.
      {"zh-TW", "软件和硬件的信息", "軟體和硬體的資訊"},
      {"zh-TW", "鼠标、打印机、内存", "滑鼠、印表機、記憶體"},
      {"zh-TW", "我们在网络上下载视频", "我們在網路上下載影片"},
      {"zh-TW", "计算机程序出了问题", "計算機程式出了問題"},
      // Taiwan's standard forms.
      {"zh-TW", "里面的人，这里那里", "裡面的人，這裡那裡"},
      // Both scripts within one line, as Whisper writes them.
      {"zh-TW", "後来他说：「我们在網絡上」", "後來他說：「我們在網路上」"},
      {"zh-CN", "後来他说：「我们在網絡上」", "后来他说：「我们在网络上」"},
      {"zh-CN", "頭髮很乾淨，乾隆皇帝的後宮", "头发很干净，乾隆皇帝的后宫"},
      // Latin text, digits and punctuation of either width pass through.
      {"zh-TW", "Whisper v3 的准确率是 95.5%！(OK?)", "Whisper v3 的準確率是 95.5%！(OK?)"},
      {"zh-CN", "Whisper v3 的準確率是 95.5%！(OK?)", "Whisper v3 的准确率是 95.5%！(OK?)"},
      {"zh-TW", "  Hello, world. 1, 2, 3 -- \"quoted\"\n",
       "  Hello, world. 1, 2, 3 -- \"quoted\"\n"},
      // Text already in the target script stays as it is.
      {"zh-TW", "我們在網路上下載影片，頭髮很乾淨。", "我們在網路上下載影片，頭髮很乾淨。"},
      {"zh-CN", "一二线城市虽然也处于调整中，乾隆皇帝。", "一二线城市虽然也处于调整中，乾隆皇帝。"},
      // Other languages are left as recognized, Cantonese characters included.
      {"zh", "後来他说", "後来他说"},
      {"auto", "香港嘅消費市場从此不一样，佢哋喺度冇咗", "香港嘅消費市場从此不一样，佢哋喺度冇咗"},
      {"en", "软件 software", "软件 software"},
      {"zh-tw", "软件", "软件"},
      {"", "软件", "软件"},
      {"zh-TW", "", ""},
      // Bytes that are not UTF-8 are kept where they are; the text around them is converted.
      {"zh-TW", "软件\xE8\xBD", "軟體\xE8\xBD"},
      {"zh-TW", "\xFF软件\x80信息", "\xFF軟體\x80資訊"},
      {"zh-CN", "軟體\xED\xA0\x80後", "软体\xED\xA0\x80后"},
      {"zh-TW", "😀软件", "😀軟體"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + ": " + c.input);
    EXPECT_EQ(inNoteScript(c.input, c.language), c.expected);
  }
}

TEST(ChineseScript, ConcurrentConversionsAgree) {
  // The recognizer's callbacks and the job convert at the same time, the first of them while the
  // dictionaries are still being loaded.
  const std::string input = "後来他说：我们在網絡上下载了软件和视频。";
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        results[t] = inNoteScript(input, t % 2 == 0 ? "zh-TW" : "zh-CN");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < results.size(); ++t) {
    EXPECT_EQ(results[t], t % 2 == 0 ? "後來他說：我們在網路上下載了軟體和影片。"
                                     : "后来他说：我们在网络上下载了软件和视频。");
  }
}

}  // namespace
}  // namespace vocanta
