#include "app/language.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/testing.h"

namespace vocanta {
namespace {

namespace fs = std::filesystem;

// An application folder whose Info.plist holds `entries` (raw XML inside the dictionary).
AppBundle bundleWith(const fs::path& parent, const std::string& entries) {
  fs::path contents = parent / "Test.app" / "Contents";
  fs::create_directories(contents / "MacOS");
  std::ofstream(contents / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      << entries << "</dict>\n</plist>\n";
  return AppBundle::forExecutable(contents / "MacOS" / "VocantaLocal");
}

TEST(CompanionLanguageTest, ChosenByTheLocaleKeyWithEveryFallback) {
  struct Case {
    const char* name;
    std::string entries;
    CompanionLanguage expected;
  };
  const Case cases[] = {
      {"en", "<key>VocantaLocale</key><string>en</string>", CompanionLanguage::english},
      {"zh-TW", "<key>VocantaLocale</key><string>zh-TW</string>", CompanionLanguage::traditional},
      {"zh-CN", "<key>VocantaLocale</key><string>zh-CN</string>", CompanionLanguage::simplified},
      {"fr", "<key>VocantaLocale</key><string>fr</string>", CompanionLanguage::simplified},
      {"upper case EN", "<key>VocantaLocale</key><string>EN</string>",
       CompanionLanguage::simplified},
      {"not text", "<key>VocantaLocale</key><integer>1</integer>", CompanionLanguage::simplified},
      {"array of en", "<key>VocantaLocale</key><array><string>en</string></array>",
       CompanionLanguage::simplified},
      {"no key", "<key>CFBundleName</key><string>x</string>", CompanionLanguage::simplified},
      {"a NUL in the value", std::string("<key>VocantaLocale</key><string>en\0</string>", 44),
       CompanionLanguage::simplified},
      {"a NUL elsewhere",
       "<key>VocantaLocale</key><string>en</string><key>X</key><array><string>&#0;</string>"
       "</array>",
       CompanionLanguage::simplified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir folder;
    EXPECT_EQ(companionLanguage(bundleWith(folder.path(), c.entries)), c.expected);
  }
  // Outside an application folder there is no information dictionary.
  testing::TempDir loose;
  EXPECT_EQ(companionLanguage(AppBundle::forExecutable(loose.path() / "VocantaLocal")),
            CompanionLanguage::simplified);
}

TEST(CompanionLanguageTest, RawValuesAndTheStartFailureTexts) {
  EXPECT_EQ(rawValue(CompanionLanguage::simplified), "zh-CN");
  EXPECT_EQ(rawValue(CompanionLanguage::traditional), "zh-TW");
  EXPECT_EQ(rawValue(CompanionLanguage::english), "en");
  EXPECT_EQ(shellTexts(CompanionLanguage::simplified).startFailureTitle,
            "无法启动 Vocanta 本地转录");
  EXPECT_EQ(shellTexts(CompanionLanguage::simplified).startFailureButton, "退出");
  EXPECT_EQ(shellTexts(CompanionLanguage::traditional).startFailureTitle,
            "無法啟動 Vocanta 本地轉錄");
  EXPECT_EQ(shellTexts(CompanionLanguage::traditional).startFailureButton, "結束");
  EXPECT_EQ(shellTexts(CompanionLanguage::english).startFailureTitle,
            "Could not start Vocanta Local Transcription");
  EXPECT_EQ(shellTexts(CompanionLanguage::english).startFailureButton, "Quit");
}

// A text added to the shell and forgotten in one language would show as an empty line or title.
TEST(CompanionLanguageTest, EveryShellTextExistsInEveryLanguage) {
  using Field = std::string_view ShellTexts::*;
  const std::pair<const char*, Field> fields[] = {
      {"productName", &ShellTexts::productName},
      {"runningLine", &ShellTexts::runningLine},
      {"openDataFolder", &ShellTexts::openDataFolder},
      {"quit", &ShellTexts::quit},
      {"installCompleteTitle", &ShellTexts::installCompleteTitle},
      {"installCompleteText", &ShellTexts::installCompleteText},
      {"installCompleteButton", &ShellTexts::installCompleteButton},
      {"installerFailureTitle", &ShellTexts::installerFailureTitle},
      {"installerFailureButton", &ShellTexts::installerFailureButton},
      {"startFailureTitle", &ShellTexts::startFailureTitle},
      {"startFailureButton", &ShellTexts::startFailureButton},
      {"installationFailureTitle", &ShellTexts::installationFailureTitle},
      {"installationFailureText", &ShellTexts::installationFailureText},
      {"retryButton", &ShellTexts::retryButton},
      {"noTrayTitle", &ShellTexts::noTrayTitle},
      {"noTrayText", &ShellTexts::noTrayText},
      {"noTrayButton", &ShellTexts::noTrayButton},
      {"openFolderFailureTitle", &ShellTexts::openFolderFailureTitle},
      {"openFolderFailureText", &ShellTexts::openFolderFailureText},
      {"openFolderFailureButton", &ShellTexts::openFolderFailureButton},
  };
  static_assert(sizeof(ShellTexts) == std::size(fields) * sizeof(std::string_view),
                "a text of ShellTexts is missing from this list");
  for (CompanionLanguage language : {CompanionLanguage::simplified, CompanionLanguage::traditional,
                                     CompanionLanguage::english}) {
    for (const auto& [name, field] : fields) {
      SCOPED_TRACE(std::string(rawValue(language)) + " " + name);
      EXPECT_FALSE((shellTexts(language).*field).empty());
    }
  }
}

}  // namespace
}  // namespace vocanta
