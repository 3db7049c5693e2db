// The installer's decisions: which copy runs, where a copy goes, and the transaction that puts
// it there. The operations that start, stop and look at processes are in
// installation_platform.cc.
#include "app/installation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <tuple>

#include "app/bundle.h"
#include "app/bundle_signature.h"
#include "app/desktop_entry.h"
#include "base/app_folder.h"
#include "base/product.h"
#include "base/text.h"
#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"
#include "platform/json/json_fields.h"
#include "platform/os/files.h"

namespace vocanta {

namespace fs = std::filesystem;
using Case = AppInstallationError::Case;

namespace {

constexpr const char* kInstallingPrefix = ".quenlo-install-";
constexpr const char* kPreviousPrefix = ".quenlo-previous-";
constexpr const char* kLockName = "com.quenlo.install.lock";

struct Texts {
  std::string_view simplified, traditional, english;
};

// A switch, so that the compiler names any failure without its texts.
Texts textsOf(Case which) {
  switch (which) {
    case Case::invalidBundle:
      return {"安装包不完整，请重新下载并解压后再打开。",
              "安裝套件不完整，請重新下載並解壓後再開啟。",
              "The app is incomplete. Download and unzip it again."};
    case Case::signature:
      return {"应用验证失败，请重新下载官方组件。", "App 驗證失敗，請重新下載官方元件。",
              "The app could not be verified. Download it again from Vocanta."};
    case Case::conflict:
      return {"应用程序文件夹中存在无法验证的同名应用，请先检查该应用。",
              "應用程式資料夾中有無法驗證的同名 App，請先檢查該 App。",
              "An app with the same name in Applications could not be verified. Check it before "
              "retrying."};
    case Case::permission:
      return {"无法写入应用程序文件夹，请检查权限后重试。",
              "無法寫入應用程式資料夾，請檢查權限後再試。",
              "Cannot write to Applications. Check folder permissions and try again."};
    case Case::copy:
      return {"无法复制应用，请检查可用磁盘空间和文件夹权限后重试。",
              "無法複製 App，請檢查磁碟空間和資料夾權限後再試。",
              "Could not copy the app. Check disk space and folder permissions and try again."};
    case Case::busy:
      return {"本地组件正在处理内容或准备模型，请等待完成后重新打开安装包。",
              "本地元件正在處理內容或準備模型，請等待完成後重新開啟安裝套件。",
              "Vocanta is processing media or preparing a model. Wait until it finishes, then "
              "reopen the downloaded app."};
    case Case::running:
      return {"无法安全退出本地组件，请从菜单栏退出组件后重试。",
              "無法安全結束本地元件，請從選單列結束元件後再試。",
              "Vocanta could not quit safely. Quit it from the menu bar, then try again."};
    case Case::installing:
      return {"另一份组件正在安装，请稍后重试。", "另一份元件正在安裝，請稍後再試。",
              "Another Vocanta installation is in progress. Try again shortly."};
    case Case::launch:
      return {"已安装的组件无法打开，请检查系统提示后重试。",
              "已安裝的元件無法開啟，請檢查系統提示後再試。",
              "The installed app could not open. Check any macOS messages and try again."};
    case Case::rollback:
      return {"安装未完成，旧版本备份保留在应用程序文件夹中。",
              "安裝未完成，舊版備份保留在應用程式資料夾中。",
              "Installation did not complete. The previous app backup is still in Applications."};
  }
  return textsOf(Case::invalidBundle);
}

std::string_view pick(const Texts& texts, CompanionLanguage language) {
  switch (language) {
    case CompanionLanguage::traditional:
      return texts.traditional;
    case CompanionLanguage::english:
      return texts.english;
    case CompanionLanguage::simplified:
      break;
  }
  return texts.simplified;
}

// The path with links resolved and "." and ".." gone, without a trailing separator; the parts
// that do not exist are only standardised.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) out = fs::absolute(path, ec).lexically_normal();
  if (out.filename().empty() && out.has_parent_path() && out != out.root_path()) {
    out = out.parent_path();
  }
  return out;
}

bool isInside(const fs::path& path, const fs::path& folder) {
  std::string inner = resolved(path).string();
  std::string outer = resolved(folder).string();
  if (outer != "/") outer += "/";
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0;
}

bool writable(const fs::path& folder) { return ::access(folder.c_str(), W_OK) == 0; }

std::string executableDigest(const fs::path& bundle, const AppInstallation::Manifest& manifest) {
  fs::path executable = app_folder::program(bundle, manifest.executable);
  auto bytes = os::readSmallFile(executable, os::Links::kFollow);
  if (!bytes) throw os::systemError(errno, "cannot read " + executable.string());
  return crypto::hexLower(crypto::sha256(*bytes));
}

// A folder for the lock that no other account can write: `base` itself when this account owns
// it and nobody else may write there (a runtime folder), else a folder of this account's own
// inside it (a shared /tmp, where another account could create or hold the lock).
fs::path privateLockFolder(const fs::path& base) {
  const uid_t me = ::geteuid();
  struct stat info;
  if (::stat(base.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == me &&
      !(info.st_mode & (S_IWGRP | S_IWOTH))) {
    return base;
  }
  const fs::path own = base / ("com.quenlo.install-" + std::to_string(me));
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) {
    throw AppInstallationError(Case::permission);
  }
  if (::lstat(own.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != me ||
      (info.st_mode & 077)) {
    throw AppInstallationError(Case::permission);
  }
  return own;
}

// Digits in groups separated by single dots ("1", "1.10", "2.0.3"), read in one pass however
// long the text is.
bool isBuildNumber(std::string_view text) {
  bool digitBefore = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digitBefore = true;
    } else if (c == '.' && digitBefore) {
      digitBefore = false;
    } else {
      return false;
    }
  }
  return digitBefore;
}

// Takes the exclusive lock of one installation; the descriptor holds it until closed.
int takeInstallLock() {
  fs::path base = "/tmp";
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      base = value;
      break;
    }
  }
  const fs::path folder = privateLockFolder(base);
  os::UniqueFd lock(
      ::open((folder / kLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) throw AppInstallationError(Case::permission);
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    throw AppInstallationError(errno == EWOULDBLOCK ? Case::installing : Case::permission);
  }
  return lock.release();
}

struct InstalledCopy {
  fs::path bundle;
  AppInstallation::Manifest manifest;
};

// True when `x` sorts before `y` for a source in `language`.
bool sortsBefore(const InstalledCopy& x, const InstalledCopy& y, CompanionLanguage language) {
  int order = compareBuilds(x.manifest.build, y.manifest.build);
  if (order != 0) return order < 0;
  return x.manifest.language != language && y.manifest.language == language;
}

void removeQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Makes a restored copy known to the desktop again; the restore stands even when this fails.
void registerQuietly(const fs::path& bundle, CompanionLanguage language) {
  try {
    registerDesktopEntry(bundle, shellTexts(language).productName);
  } catch (const std::exception&) {
  }
}

using VerifyOperation = std::function<AppInstallation::Team(const fs::path&)>;

// What earlier installers left in one install folder, and the copies installed there.
struct Leftovers {
  std::vector<fs::path> staging;    // staging folders
  std::vector<fs::path> backups;    // backups of replaced copies
  std::vector<fs::path> installed;  // entries under a known application name
};

// Whether `entry` is a folder that an installer of this account made under `prefix`: the name
// is exactly the prefix and a UUID as the installer writes it, and it is a folder itself, not
// a link to one.
bool madeByAnInstaller(const fs::path& entry, std::string_view prefix) {
  const std::string name = entry.filename().string();
  if (!name.starts_with(prefix) ||
      !crypto::isUUIDText(std::string_view(name).substr(prefix.size()))) {
    return false;
  }
  struct stat info;
  return ::lstat(entry.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

Leftovers leftoversIn(const fs::path& folder) {
  Leftovers out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    if (madeByAnInstaller(entry, kInstallingPrefix)) {
      out.staging.push_back(entry);
    } else if (madeByAnInstaller(entry, kPreviousPrefix)) {
      out.backups.push_back(entry);
    } else if (isKnownBundleName(entry.filename().string())) {
      out.installed.push_back(entry);
    }
  }
  return out;
}

// The manifest of a copy that reads and verifies, else nothing.
std::optional<AppInstallation::Manifest> verifiedManifest(const fs::path& bundle,
                                                          const VerifyOperation& verify) {
  try {
    AppInstallation::Manifest found = AppInstallation::manifest(bundle);
    verify(bundle);
    return found;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Moves the newest of `backups` that verifies (highest build; of equal builds the one moved
// last) back into `folder` under its application name; returns where it now lies, or nothing
// when none verifies or the move fails.
std::optional<fs::path> restoreNewestBackup(const fs::path& folder,
                                            const std::vector<fs::path>& backups,
                                            const VerifyOperation& verify) {
  struct Candidate {
    fs::path backup;
    AppInstallation::Manifest manifest;
    struct timespec changed;
  };
  std::optional<Candidate> newest;
  for (const auto& backup : backups) {
    auto found = verifiedManifest(backup, verify);
    struct stat info;
    if (!found || ::lstat(backup.c_str(), &info) != 0) continue;
    Candidate candidate{backup, *found, info.st_ctim};
    if (newest) {
      int order = compareBuilds(candidate.manifest.build, newest->manifest.build);
      bool later = std::tie(candidate.changed.tv_sec, candidate.changed.tv_nsec) >
                   std::tie(newest->changed.tv_sec, newest->changed.tv_nsec);
      if (order < 0 || (order == 0 && !later)) continue;
    }
    newest = std::move(candidate);
  }
  if (!newest) return std::nullopt;
  const fs::path place = folder / applicationName(newest->manifest.language);
  // Never over anything that took the name since the folder was listed.
  if (::renameat2(AT_FDCWD, newest->backup.c_str(), AT_FDCWD, place.c_str(), RENAME_NOREPLACE) !=
      0) {
    return std::nullopt;
  }
  registerQuietly(place, newest->manifest.language);
  return place;
}

// Clears what killed installers left in the install folders. Staging folders go; a folder
// whose installed copy is missing first gets the newest verifying backup back; backups go
// once the folder's installed copy is in place and verifies. A backup is never removed while
// it may be the only copy left. REQUIRES: the install lock is held.
void sweepEarlierRuns(const std::vector<fs::path>& directories, const VerifyOperation& verify) {
  for (const auto& folder : directories) {
    Leftovers found = leftoversIn(folder);
    for (const auto& staging : found.staging) removeQuietly(staging);
    if (found.backups.empty()) continue;
    bool inPlace = false;
    if (found.installed.empty()) {
      inPlace = restoreNewestBackup(folder, found.backups, verify).has_value();
    } else {
      inPlace = std::any_of(found.installed.begin(), found.installed.end(),
                            [&](const fs::path& copy) { return verifiedManifest(copy, verify); });
    }
    if (!inPlace) continue;
    for (const auto& backup : found.backups) {
      if (madeByAnInstaller(backup, kPreviousPrefix)) removeQuietly(backup);
    }
  }
}

}  // namespace

AppInstallationError::AppInstallationError(Case which)
    : AppInstallationError(which, currentLanguage()) {}

AppInstallationError::AppInstallationError(Case which, CompanionLanguage language)
    : std::runtime_error(std::string(text(which, language))), which_(which) {}

std::string_view AppInstallationError::text(Case which, CompanionLanguage language) {
  return pick(textsOf(which), language);
}

std::string applicationName(CompanionLanguage language) {
  return app_folder::folderName(shellTexts(language).productName);
}

bool isKnownBundleName(std::string_view name) {
  std::string wanted = text::asciiLower(name);
  for (auto language : {CompanionLanguage::simplified, CompanionLanguage::traditional,
                        CompanionLanguage::english}) {
    if (wanted == text::asciiLower(applicationName(language))) return true;
  }
  return wanted == text::asciiLower("Quenlo 本地转录.app");
}

int compareBuilds(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    bool digitA = std::isdigit(static_cast<unsigned char>(a[i]));
    bool digitB = std::isdigit(static_cast<unsigned char>(b[j]));
    if (digitA && digitB) {
      size_t endA = i, endB = j;
      while (endA < a.size() && std::isdigit(static_cast<unsigned char>(a[endA]))) ++endA;
      while (endB < b.size() && std::isdigit(static_cast<unsigned char>(b[endB]))) ++endB;
      std::string_view runA = a.substr(i, endA - i), runB = b.substr(j, endB - j);
      runA.remove_prefix(std::min(runA.find_first_not_of('0'), runA.size()));
      runB.remove_prefix(std::min(runB.find_first_not_of('0'), runB.size()));
      if (runA.size() != runB.size()) return runA.size() < runB.size() ? -1 : 1;
      if (int order = runA.compare(runB)) return order < 0 ? -1 : 1;
      i = endA;
      j = endB;
    } else {
      if (a[i] != b[j])
        return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
      ++i;
      ++j;
    }
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

AppInstallation::Manifest AppInstallation::manifest(const Path& bundle) {
  if (!fs::is_directory(fs::status(bundle))) throw AppInstallationError(Case::invalidBundle);
  // Read once, never past the size the parser is given, and parsed once (a list too large or
  // too deep to parse has no dictionary).
  fs::path plist = app_folder::information(bundle);
  auto text = os::readSmallFile(plist, os::Links::kFollow, AppBundle::kMaxInformationBytes);
  if (!text && errno == EFBIG) throw AppInstallationError(Case::invalidBundle);
  if (!text) throw os::systemError(errno, "cannot read " + plist.string());
  const AppBundle info = AppBundle::withInformation(bundle, *text);
  if (!info.hasInformationDictionary()) throw AppInstallationError(Case::invalidBundle);

  if (info.string("CFBundleIdentifier") != product::kBundleIdentifier) {
    throw AppInstallationError(Case::invalidBundle);
  }
  auto executable = info.string("CFBundleExecutable");
  if (executable != "VocantaLocal" && executable != "QuenloLocal") {
    throw AppInstallationError(Case::invalidBundle);
  }
  auto build = info.string("CFBundleVersion");
  if (!build || !isBuildNumber(*build)) throw AppInstallationError(Case::invalidBundle);
  // The version the status shows travels in JSON: it must be text.
  if (auto shown = info.string("CFBundleShortVersionString"); shown && !text::isValidUtf8(*shown)) {
    throw AppInstallationError(Case::invalidBundle);
  }
  fs::path program = app_folder::program(bundle, *executable);
  std::error_code ec;
  if (!fs::is_regular_file(program, ec) || ::access(program.c_str(), X_OK) != 0) {
    throw AppInstallationError(Case::invalidBundle);
  }

  Manifest out;
  out.build = *build;
  out.origins = info.stringArray("QuenloAllowedOrigins").value_or(std::vector<std::string>{});
  out.language = companionLanguage(info);
  out.executable = *executable;
  return out;
}

AppInstallation::Team AppInstallation::signingTeam(const Path& bundle) {
  try {
    return signature::verify(bundle);
  } catch (const std::exception&) {
    throw AppInstallationError(Case::signature);
  }
}

bool AppInstallation::sameLocation(const std::optional<Path>& a, const Path& b) {
  return a && resolved(*a) == resolved(b);
}

bool AppInstallation::sameVerifiedBundle(const Path& a, const Path& b,
                                         const std::function<Team(const Path&)>& team) {
  Manifest first = manifest(a);
  Manifest second = manifest(b);
  if (first.build != second.build || first.language != second.language) return false;
  if (team(a) != team(b)) return false;
  return executableDigest(a, first) == executableDigest(b, second);
}

bool AppInstallation::isInstalled(const Path& bundle) const {
  for (const auto& directory : directories) {
    if (isInside(bundle, directory)) return true;
  }
  return false;
}

bool AppInstallation::shouldInstallOnOpen(const Path& bundle, bool directOpen,
                                          const std::optional<Path>& installedTarget) const {
  if (!directOpen || !app_folder::hasFolderName(bundle)) return false;
  return !isInstalled(installedTarget ? *installedTarget : bundle);
}

AppInstallation::Path AppInstallation::destinationDirectory() const {
  for (const auto& directory : directories) {
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (fs::is_directory(directory, ec) && writable(directory)) return directory;
  }
  throw AppInstallationError(Case::permission);
}

bool AppInstallation::relocate(const Path& runningBundle, bool installRequested,
                               const std::optional<Path>& installedTarget) const {
  const fs::path source = resolved(runningBundle);
  if (!app_folder::hasFolderName(source)) return false;

  // Started by an installer: this must be the installed copy it meant.
  if (installedTarget) {
    fs::path target = resolved(*installedTarget);
    bool inDirectory = std::any_of(directories.begin(), directories.end(),
                                   [&](const Path& d) { return isInside(target, d); });
    if (inDirectory && sameVerifiedBundle(source, target, verify)) return false;
    throw AppInstallationError(Case::signature);
  }
  if (!installRequested || isInstalled(source)) return false;

  os::UniqueFd lock(takeInstallLock());
  sweepEarlierRuns(directories, verify);
  const Manifest sourceManifest = manifest(source);
  const Team sourceTeam = verify(source);

  std::vector<InstalledCopy> installed;
  for (const auto& directory : directories) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
      if (isKnownBundleName(it->path().filename().string())) entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
      Manifest found;
      try {
        found = manifest(entry);
        if (verify(entry) != sourceTeam) throw AppInstallationError(Case::conflict);
      } catch (const std::exception&) {
        throw AppInstallationError(Case::conflict);
      }
      installed.push_back({entry, found});
    }
  }

  const InstalledCopy* best = nullptr;
  for (const auto& copy : installed) {
    if (!best || sortsBefore(*best, copy, sourceManifest.language)) best = &copy;
  }
  if (best) {
    int order = compareBuilds(best->manifest.build, sourceManifest.build);
    if (order > 0 || (order == 0 && best->manifest.language == sourceManifest.language)) {
      handoff(best->bundle, sourceTeam, false);
      launch(best->bundle, false);
      return true;
    }
  }

  const fs::path folder = best ? best->bundle.parent_path() : destinationDirectory();
  const fs::path finalPath = folder / applicationName(sourceManifest.language);
  if (!writable(folder)) throw AppInstallationError(Case::permission);
  for (const auto& copy : installed) {
    if (!writable(copy.bundle.parent_path())) throw AppInstallationError(Case::permission);
  }

  const fs::path staging = folder / (kInstallingPrefix + crypto::randomUUID());
  fs::create_directory(staging);
  bool keepStaging = false;
  struct StagingGuard {
    const fs::path& staging;
    const bool& keep;
    ~StagingGuard() {
      if (!keep) removeQuietly(staging);
    }
  } guard{staging, keepStaging};

  const fs::path staged = staging / finalPath.filename();
  try {
    copy(source, staged);
  } catch (const std::exception&) {
    throw AppInstallationError(Case::copy);
  }
  {
    Manifest check = manifest(staged);
    if (check.build != sourceManifest.build || check.language != sourceManifest.language ||
        verify(staged) != sourceTeam) {
      throw AppInstallationError(Case::signature);
    }
  }

  handoff(best ? best->bundle : finalPath, sourceTeam, true);

  // From here on a failure puts the moved copies back.
  struct Backup {
    fs::path place, backup;
    CompanionLanguage language;
  };
  std::vector<Backup> backups;
  auto rollBack = [&](std::exception_ptr cause) {
    for (auto it = backups.rbegin(); it != backups.rend(); ++it) {
      std::error_code ec;
      fs::rename(it->backup, it->place, ec);
      if (ec) {
        keepStaging = true;
        throw AppInstallationError(Case::rollback);
      }
      registerQuietly(it->place, it->language);
    }
    std::rethrow_exception(cause);
  };

  try {
    for (const auto& copy : installed) {
      try {
        Manifest again = manifest(copy.bundle);
        if (verify(copy.bundle) != sourceTeam || again.build != copy.manifest.build ||
            again.language != copy.manifest.language) {
          throw AppInstallationError(Case::conflict);
        }
      } catch (const std::exception&) {
        throw AppInstallationError(Case::conflict);
      }
      fs::path backup = copy.bundle.parent_path() / (kPreviousPrefix + crypto::randomUUID());
      fs::rename(copy.bundle, backup);
      backups.push_back({copy.bundle, backup, copy.manifest.language});
    }
    fs::rename(staged, finalPath);
    // What is launched is what verified: checked again where it now lies. A copy that fails
    // goes back to the staging folder, out of the place its predecessor returns to.
    bool verified = false;
    try {
      verified = verify(finalPath) == sourceTeam;
    } catch (const std::exception&) {
    }
    if (!verified) {
      fs::rename(finalPath, staged);
      throw AppInstallationError(Case::signature);
    }
  } catch (...) {
    rollBack(std::current_exception());
  }

  try {
    launch(finalPath, true);
  } catch (...) {
    std::exception_ptr cause = std::current_exception();
    std::error_code ec;
    fs::remove_all(finalPath, ec);
    if (ec) {
      keepStaging = true;
      throw AppInstallationError(Case::rollback);
    }
    rollBack(cause);
  }

  for (const auto& moved : backups) removeQuietly(moved.backup);
  return true;
}

void AppInstallation::checkIdle(std::string_view statusBody) {
  const nlohmann::json status = json_fields::parseOrDiscarded(statusBody);
  auto idle = [&] {
    if (!status.is_object()) return false;
    auto service = status.find("service");
    if (service == status.end() || *service != "quenlo-local") return false;
    auto busy = status.find("busy");
    if (busy == status.end() || !busy->is_boolean() || busy->get<bool>()) return false;
    auto phase = status.find("phase");
    std::string text = phase != status.end() && phase->is_string() ? phase->get<std::string>() : "";
    if (text != "idle" && text != "ready" && text != "error") return false;
    auto preparing = status.find("preparation_running");
    return preparing == status.end() || !preparing->is_boolean() || !preparing->get<bool>();
  };
  if (!idle()) throw AppInstallationError(Case::busy);
}

}  // namespace vocanta
