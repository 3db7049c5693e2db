// The service's messages in the user's language.
#include "client/user_language.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vocanta::client {
namespace {

TEST(UserLanguageTest, TheLocaleChoosesAndUnknownTextsPassThrough) {
  const std::string refusal = "请使用公开的媒体来源，本地网络地址不作为媒体链接。";
  const std::string english =
      "Use a public media source; addresses of the local network are not media links.";
  struct Row {
    const char* all;
    const char* messages;
    const char* lang;
    bool chinese;
  };
  const Row rows[] = {
      {"", "", "zh_CN.UTF-8", true},
      {"", "", "zh_TW.UTF-8", true},
      {"", "", "en_US.UTF-8", false},
      {"", "", "", false},
      {"C", "", "zh_CN.UTF-8", false},
      {"", "zh_CN.UTF-8", "en_GB.UTF-8", true},
      {"zh_CN.UTF-8", "de_DE.UTF-8", "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.all) + "/" + row.messages + "/" + row.lang);
    ::setenv("LC_ALL", row.all, 1);
    ::setenv("LC_MESSAGES", row.messages, 1);
    ::setenv("LANG", row.lang, 1);
    EXPECT_EQ(chineseLocale(), row.chinese);
    EXPECT_EQ(forUser(refusal), row.chinese ? refusal : english);
    EXPECT_EQ(forUser("Local note not found"), "Local note not found");
    EXPECT_EQ(forUser("一个新的消息。"), "一个新的消息。");
  }
  EXPECT_EQ(englishOf("QUENLO_MODEL_DIGESTS 指定的模型校验文件无法使用：/x.json"),
            "The model digest file named by QUENLO_MODEL_DIGESTS cannot be used: /x.json");
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::unsetenv("LANG");
}

}  // namespace
}  // namespace vocanta::client
