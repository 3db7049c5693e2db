#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/language.h"

namespace vocanta {

// The tray item of the normal mode: a status-notifier item with the product name as its title,
// the waveform icon and a four-line menu (the running line, a separator, open the data folder,
// quit). Its menu lines call `openDataFolder` and `quit`. Lives until the process ends.
// REQUIRES: the main thread, GTK initialised.
class TrayItem {
 public:
  // Nothing when no tray can be shown: no session bus, or no status-notifier host on it.
  static std::unique_ptr<TrayItem> create(const ShellTexts& texts,
                                          const std::optional<std::filesystem::path>& resources,
                                          std::function<void()> openDataFolder,
                                          std::function<void()> quit);
  ~TrayItem();
  TrayItem(const TrayItem&) = delete;
  TrayItem& operator=(const TrayItem&) = delete;

 private:
  TrayItem() = default;
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace vocanta
