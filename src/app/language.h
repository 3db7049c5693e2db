#pragma once

#include <string_view>

#include "app/bundle.h"

namespace vocanta {

// The interface language, fixed by the build's "VocantaLocale" key; the user's system language
// plays no part.
enum class CompanionLanguage { simplified, traditional, english };

// "zh-CN", "zh-TW" or "en".
std::string_view rawValue(CompanionLanguage language);

// "zh-TW" gives traditional Chinese and "en" English; anything else (another text, a value that
// is not text, no key, no information dictionary) gives simplified Chinese.
CompanionLanguage companionLanguage(const AppBundle& bundle);

// The language of the running program, read from its application folder once per process.
CompanionLanguage currentLanguage();

// Every text of the desktop shell in one language.
struct ShellTexts {
  std::string_view productName;  // the tray item's title and accessible description
  std::string_view runningLine;  // first menu line, disabled
  std::string_view openDataFolder;
  std::string_view quit;
  std::string_view installCompleteTitle;
  std::string_view installCompleteText;
  std::string_view installCompleteButton;
  std::string_view installerFailureTitle;
  std::string_view installerFailureButton;
  std::string_view startFailureTitle;
  std::string_view startFailureButton;  // also the quit button of the installation alert
  std::string_view installationFailureTitle;
  std::string_view installationFailureText;  // for failures that are not the installer's own
  std::string_view retryButton;
  // Opened from the desktop where no tray shows the item: the notice that the service runs.
  std::string_view noTrayTitle;
  std::string_view noTrayText;
  std::string_view noTrayButton;
  // The data folder could not be opened: the title, and the text that the folder's path follows
  // on a line of its own.
  std::string_view openFolderFailureTitle;
  std::string_view openFolderFailureText;
  std::string_view openFolderFailureButton;
};

const ShellTexts& shellTexts(CompanionLanguage language);

}  // namespace vocanta
