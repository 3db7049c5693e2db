#include "app/language.h"

#include <optional>
#include <string>

namespace vocanta {

namespace {

constexpr ShellTexts kSimplified{
    .productName = "Vocanta 本地转录",
    .runningLine = "Vocanta · 本地转录服务已启动",
    .openDataFolder = "打开本地数据文件夹",
    .quit = "退出本地服务",
    .installCompleteTitle = "Vocanta 安装完成",
    .installCompleteText = "本地组件已启动。回到网页，开启本地模式即可使用。",
    .installCompleteButton = "完成",
    .installerFailureTitle = "无法打开安装程序",
    .installerFailureButton = "好",
    .startFailureTitle = "无法启动 Vocanta 本地转录",
    .startFailureButton = "退出",
    .installationFailureTitle = "无法安装 Vocanta 本地转录",
    .installationFailureText = "安装没有完成，请检查应用程序文件夹权限后重试。",
    .retryButton = "重试",
    .noTrayTitle = "Vocanta 本地转录正在后台运行",
    .noTrayText = "此桌面不显示托盘图标，因此没有 Vocanta 菜单。回到网页，开启本地模式即可使用。",
    .noTrayButton = "好",
    .openFolderFailureTitle = "无法打开本地数据文件夹",
    .openFolderFailureText = "没有可以打开文件夹的应用。本地数据保存在：",
    .openFolderFailureButton = "好",
};

constexpr ShellTexts kTraditional{
    .productName = "Vocanta 本地轉錄",
    .runningLine = "Vocanta · 本地轉錄服務已啟動",
    .openDataFolder = "打開本地資料夾",
    .quit = "結束本地服務",
    .installCompleteTitle = "Vocanta 安裝完成",
    .installCompleteText = "本地元件已啟動。回到網頁，開啟本地模式即可使用。",
    .installCompleteButton = "完成",
    .installerFailureTitle = "無法開啟安裝程式",
    .installerFailureButton = "好",
    .startFailureTitle = "無法啟動 Vocanta 本地轉錄",
    .startFailureButton = "結束",
    .installationFailureTitle = "無法安裝 Vocanta 本地轉錄",
    .installationFailureText = "安裝未完成，請檢查應用程式資料夾權限後再試。",
    .retryButton = "重試",
    .noTrayTitle = "Vocanta 本地轉錄正在背景執行",
    .noTrayText = "此桌面不顯示系統匣圖示，因此沒有 Vocanta 選單。回到網頁，開啟本地模式即可使用。",
    .noTrayButton = "好",
    .openFolderFailureTitle = "無法打開本地資料夾",
    .openFolderFailureText = "沒有可以開啟資料夾的應用程式。本地資料儲存在：",
    .openFolderFailureButton = "好",
};

constexpr ShellTexts kEnglish{
    .productName = "Vocanta Local Transcription",
    .runningLine = "Vocanta · Local transcription is running",
    .openDataFolder = "Open local data folder",
    .quit = "Quit Vocanta",
    .installCompleteTitle = "Vocanta is installed",
    .installCompleteText = "Vocanta is running. Return to the website and turn on Local mode.",
    .installCompleteButton = "Done",
    .installerFailureTitle = "Could not open the installer",
    .installerFailureButton = "OK",
    .startFailureTitle = "Could not start Vocanta Local Transcription",
    .startFailureButton = "Quit",
    .installationFailureTitle = "Could not install Vocanta Local Transcription",
    .installationFailureText =
        "Installation did not complete. Check Applications folder permissions and try again.",
    .retryButton = "Retry",
    .noTrayTitle = "Vocanta is running in the background",
    .noTrayText =
        "This desktop shows no tray icons, so Vocanta has no menu here. Return to the "
        "website and turn on Local mode.",
    .noTrayButton = "OK",
    .openFolderFailureTitle = "Could not open the local data folder",
    .openFolderFailureText =
        "No application could open the folder. Vocanta keeps its local data in:",
    .openFolderFailureButton = "OK",
};

}  // namespace

std::string_view rawValue(CompanionLanguage language) {
  switch (language) {
    case CompanionLanguage::traditional:
      return "zh-TW";
    case CompanionLanguage::english:
      return "en";
    case CompanionLanguage::simplified:
      break;
  }
  return "zh-CN";
}

CompanionLanguage companionLanguage(const AppBundle& bundle) {
  auto locale = bundle.string("VocantaLocale");
  if (locale == std::optional<std::string>("zh-TW")) return CompanionLanguage::traditional;
  if (locale == std::optional<std::string>("en")) return CompanionLanguage::english;
  return CompanionLanguage::simplified;
}

CompanionLanguage currentLanguage() {
  static const CompanionLanguage language = companionLanguage(AppBundle::running());
  return language;
}

const ShellTexts& shellTexts(CompanionLanguage language) {
  switch (language) {
    case CompanionLanguage::traditional:
      return kTraditional;
    case CompanionLanguage::english:
      return kEnglish;
    case CompanionLanguage::simplified:
      break;
  }
  return kSimplified;
}

}  // namespace vocanta
