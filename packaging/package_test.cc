// The Debian package installed, used and purged for real, without touching the machine: the test
// runs again as the first process of a mount and process namespace of its own, where /usr, /opt,
// /etc and /var are overlays whose writes land in a scratch tmpfs (dpkg's database included).
// Also lintian on the package. The package comes from `make package` (make test builds it).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/files.h"
#include "testing/testing.h"

namespace fs = std::filesystem;
using vocanta::testing::CommandResult;
using vocanta::testing::runCapturing;
using vocanta::testing::shellQuote;
using vocanta::testing::TempDir;

namespace {

constexpr const char* kInsideVariable = "VOCANTA_PACKAGE_TEST_NAMESPACE";
const std::vector<std::string> kSystemFolders = {"/usr", "/opt", "/etc", "/var"};
const fs::path kFolder = VOCANTA_PACKAGE_FOLDER;
const fs::path kUnit = "/usr/lib/systemd/user/vocanta-local.service";
const fs::path kDesktopEntry = "/usr/share/applications/com.quenlo.local-transcription.desktop";

fs::path packageFile() {
  const char* path = std::getenv("VOCANTA_TEST_PACKAGE");
  return path != nullptr ? fs::path(path) : fs::path();
}

fs::path binFolder() {
  const char* path = std::getenv("VOCANTA_TEST_BIN_DIR");
  return path != nullptr ? fs::path(path) : fs::path();
}

bool insideNamespace() { return std::getenv(kInsideVariable) != nullptr && ::getpid() == 1; }

// Why the tests cannot run here, or empty.
std::string unavailable() {
  if (!insideNamespace()) return "installing needs root for a mount and process namespace";
  if (!fs::exists(packageFile())) {
    return "no package at " + packageFile().string() + ": build it with make package";
  }
  return "";
}

// Every path under the system folders, links not followed.
std::set<std::string> systemFiles() {
  std::set<std::string> files;
  for (const auto& folder : kSystemFolders) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             folder, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      files.insert(it->path().string());
    }
  }
  return files;
}

// What the package managers themselves keep, the caches dpkg's triggers rebuild, and the
// machine's own scratch and logs (written through the overlay by processes outside the test):
// none of them are files of the package.
bool bookkeeping(const std::string& path) {
  for (const char* prefix :
       {"/var/lib/dpkg/", "/var/lib/apt/", "/var/log/", "/var/cache/", "/var/tmp/"}) {
    if (path.rfind(prefix, 0) == 0) return true;
  }
  return path == "/usr/share/icons/hicolor/icon-theme.cache" ||
         path == "/usr/share/applications/mimeinfo.cache";
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

std::vector<std::string> difference(const std::set<std::string>& a,
                                    const std::set<std::string>& b) {
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  out.erase(std::remove_if(out.begin(), out.end(), bookkeeping), out.end());
  return out;
}

// The words of a unit's command line: separated by spaces, double-quoted words taken whole
// with backslash escapes.
std::vector<std::string> commandWords(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) break;
    std::string word;
    if (line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        word += line[i];
      }
      ++i;
    } else {
      while (i < line.size() && line[i] != ' ') word += line[i++];
    }
    words.push_back(word);
  }
  return words;
}

// The value of the first line of `text` that starts with `key` + "=".
std::string keyValue(const std::string& text, const std::string& key) {
  size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return text.substr(at, text.find('\n', at) - at);
}

// The processes of this namespace whose program is `executable`.
std::vector<pid_t> processesOf(const fs::path& executable) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe == executable) found.push_back(std::stoi(entry.path().filename().string()));
  }
  return found;
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    // The services started here must not find a display or a session bus of the machine.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
      ::unsetenv(name);
    }
    layers_ = scratch_.path() / "layers";
    fs::create_directories(layers_);
    ASSERT_EQ(::mount("tmpfs", layers_.c_str(), "tmpfs", 0, "mode=0700"), 0) << strerror(errno);
    for (const auto& folder : kSystemFolders) {
      fs::path upper = layers_ / folder.substr(1) / "upper";
      fs::path work = layers_ / folder.substr(1) / "work";
      fs::create_directories(upper);
      fs::create_directories(work);
      std::string options =
          "lowerdir=" + folder + ",upperdir=" + upper.string() + ",workdir=" + work.string();
      ASSERT_EQ(::mount("overlay", folder.c_str(), "overlay", 0, options.c_str()), 0)
          << folder << ": " << strerror(errno);
      mounted_.push_back(folder);
    }
    home_ = scratch_.path() / "home";
    fs::create_directories(home_);
    fs::create_directories(scratch_.path() / "run");
    fs::permissions(scratch_.path() / "run", fs::perms::owner_all);
  }

  void TearDown() override {
    endOtherProcesses();
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it)
      ::umount2(it->c_str(), MNT_DETACH);
    if (!layers_.empty()) ::umount2(layers_.c_str(), MNT_DETACH);
  }

  // This test is the first process of its namespace: every other one is its own, including
  // copies of the service started in a session of their own.
  static void endOtherProcesses() {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = std::stoi(name);
      if (pid != 1) ::kill(pid, SIGKILL);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(-1, nullptr, WNOHANG) >= 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  static CommandResult dpkg(const std::string& arguments) {
    return runCapturing("dpkg " + arguments);
  }

  void install() {
    CommandResult installed = dpkg("-i " + shellQuote(packageFile().string()));
    ASSERT_EQ(installed.status, 0) << installed.output;
  }

  // The environment of a user's session without a desktop: its own home and runtime folders.
  std::map<std::string, std::string> userEnvironment(uint16_t port) const {
    return {{"HOME", home_.string()},
            {"XDG_DATA_HOME", (home_ / ".local" / "share").string()},
            {"XDG_CONFIG_HOME", (home_ / ".config").string()},
            {"XDG_RUNTIME_DIR", (scratch_.path() / "run").string()},
            {"VOCANTA_LOCAL_ROOT", (scratch_.path() / ("root-" + std::to_string(port))).string()},
            {"QUENLO_LOCAL_PORT", std::to_string(port)}};
  }

  static bool serves(uint16_t port) {
    try {
      vocanta::testing::RequestOptions status;
      auto response =
          vocanta::testing::rawExchange(port, vocanta::testing::buildRequest(port, status));
      return response.status == 200 &&
             nlohmann::json::parse(response.body).value("service", "") == "quenlo-local";
    } catch (const std::exception&) {
      return false;
    }
  }

  TempDir scratch_;
  fs::path layers_;
  fs::path home_;
  std::vector<std::string> mounted_;
};

// Installed, the package puts every piece in place and its folder verifies; purged, it leaves
// no file behind and removes none of the machine's.
TEST_F(PackageTest, InstallsEveryPieceAndPurgeLeavesNoTrace) {
  std::set<std::string> before = systemFiles();
  install();
  std::set<std::string> installed = systemFiles();

  // The signed folder under the installer's name, exactly as signed.
  CommandResult verified = runCapturing(shellQuote((binFolder() / "bundle-sign").string()) +
                                        " verify " + shellQuote(kFolder.string()));
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_TRUE(fs::is_regular_file(kFolder / "Contents" / "MacOS" / "VocantaLocal"));
  EXPECT_TRUE(
      fs::is_regular_file(kFolder / "Contents" / "Resources" / "SileroVAD" / "silero_vad.onnx"));

  // The client on PATH, a link into the folder, with its manual page.
  if (VOCANTA_PACKAGE_WITH_CLIENT) {
    EXPECT_EQ(fs::read_symlink("/usr/bin/vocanta"), kFolder / "Contents" / "MacOS" / "vocanta");
    CommandResult help = runCapturing("env PATH=/usr/bin:/bin vocanta --help");
    EXPECT_EQ(help.status, 0) << help.output;
    EXPECT_NE(help.output.find("vocanta"), std::string::npos) << help.output;
    CommandResult manual = runCapturing("zcat /usr/share/man/man1/vocanta.1.gz");
    EXPECT_NE(manual.output.find(".TH VOCANTA \"1\""), std::string::npos) << manual.output;
  } else {
    // This build has no client: neither the link nor its target may be shipped.
    EXPECT_FALSE(fs::exists(fs::symlink_status("/usr/bin/vocanta")));
    EXPECT_FALSE(fs::exists(kFolder / "Contents" / "MacOS" / "vocanta"));
  }

  // The desktop entry is valid and starts the installed executable; its icon is in the theme.
  CommandResult valid = runCapturing("desktop-file-validate " + shellQuote(kDesktopEntry.string()));
  EXPECT_EQ(valid.status, 0) << valid.output;
  EXPECT_EQ(valid.output, "");
  std::string entry = vocanta::testing::readFile(kDesktopEntry);
  EXPECT_EQ(commandWords(keyValue(entry, "Exec")),
            std::vector<std::string>{(kFolder / "Contents" / "MacOS" / "VocantaLocal").string()});
  EXPECT_EQ(keyValue(entry, "Icon"), "com.quenlo.local-transcription");
  EXPECT_TRUE(fs::is_regular_file(
      "/usr/share/icons/hicolor/scalable/apps/com.quenlo.local-transcription.svg"));

  // The user unit is installed and enabled for nobody.
  EXPECT_TRUE(fs::is_regular_file(kUnit));
  for (const auto& path : installed) {
    EXPECT_EQ(path.find(".wants/vocanta-local.service"), std::string::npos) << path;
  }

  // Documentation: the copyright names the model's licence; the changelog's newest entry is
  // this version.
  std::string copyright = vocanta::testing::readFile("/usr/share/doc/vocanta-local/copyright");
  EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/"
                            "copyright-format/1.0/\n",
                            0),
            0u);
  EXPECT_NE(copyright.find("SileroVAD/silero_vad.onnx\nCopyright: 2020-present Silero Team\n"
                           "License: MIT\n"),
            std::string::npos);
  EXPECT_NE(copyright.find("PyPI package\n silero-vad 6.2.0"), std::string::npos);
  CommandResult version = dpkg("-f " + shellQuote(packageFile().string()) + " Version");
  CommandResult changelog = runCapturing("zcat /usr/share/doc/vocanta-local/changelog.Debian.gz");
  EXPECT_EQ(changelog.output.rfind(
                "vocanta-local (" + version.output.substr(0, version.output.find('\n')) + ")", 0),
            0u)
      << changelog.output;

  // Nothing runs as root at installation or removal: no maintainer scripts.
  CommandResult control =
      runCapturing("dpkg-deb --ctrl-tarfile " + shellQuote(packageFile().string()) +
                   " | tar -t | sed 's|^\\./||' | grep . | sort");
  EXPECT_EQ(control.output, "control\nmd5sums\n");

  CommandResult purged = dpkg("--purge vocanta-local");
  ASSERT_EQ(purged.status, 0) << purged.output;
  std::set<std::string> after = systemFiles();
  EXPECT_EQ(joined(difference(after, before)), "") << "left behind by the package";
  EXPECT_EQ(joined(difference(before, after)), "") << "removed by the package";
  EXPECT_GT(difference(installed, before).size(), 10u) << "the installation added no files";
  EXPECT_FALSE(fs::exists("/var/lib/dpkg/info/vocanta-local.list"));
}

// The unit's command starts a service that answers; the packaged folder counts as the installed
// copy for the self-installer: started with --install it runs in place, and a downloaded copy of
// the same build hands over to it instead of installing itself.
TEST_F(PackageTest, TheUnitServesAndTheInstallerTakesThePackagedCopyAsInstalled) {
  install();
  std::string unit = vocanta::testing::readFile(kUnit);
  std::vector<std::string> command = commandWords(keyValue(unit, "ExecStart"));
  ASSERT_FALSE(command.empty()) << unit;
  const fs::path executable = kFolder / "Contents" / "MacOS" / "VocantaLocal";
  EXPECT_EQ(fs::path(command.front()), executable);
  {
    vocanta::testing::ServiceProcess::Options options;
    options.port = vocanta::testing::freePort();
    options.executable = command.front();
    options.arguments.assign(command.begin() + 1, command.end());
    options.environment = userEnvironment(options.port);
    vocanta::testing::ServiceProcess service(options);
    EXPECT_TRUE(serves(service.port())) << service.standardError();
    service.kill(SIGTERM);
    EXPECT_EQ(service.wait(), 0) << service.standardError();
  }
  {
    vocanta::testing::ServiceProcess::Options options;
    options.port = vocanta::testing::freePort();
    options.executable = executable;
    options.arguments = {"--install"};
    options.environment = userEnvironment(options.port);
    vocanta::testing::ServiceProcess inPlace(options);
    EXPECT_TRUE(serves(inPlace.port())) << inPlace.standardError();
    EXPECT_EQ(processesOf(executable), std::vector<pid_t>{inPlace.pid()});
    inPlace.kill(SIGTERM);
    EXPECT_EQ(inPlace.wait(), 0) << inPlace.standardError();
  }
  // The build's own folder stands for a downloaded copy of the same build.
  vocanta::testing::ServiceProcess::Options options;
  options.port = vocanta::testing::freePort();
  options.arguments = {"--install"};
  options.environment = userEnvironment(options.port);
  options.waitForStart = false;
  vocanta::testing::ServiceProcess downloaded(options);
  EXPECT_EQ(downloaded.wait(std::chrono::seconds(30)), 0) << downloaded.standardError();
  EXPECT_TRUE(
      vocanta::testing::waitUntil([&] { return serves(options.port); }, std::chrono::seconds(30)));
  EXPECT_EQ(processesOf(executable).size(), 1u);
  std::vector<std::string> optEntries;
  for (const auto& entry : fs::directory_iterator("/opt")) {
    optEntries.push_back(entry.path().string());
  }
  EXPECT_EQ(std::count(optEntries.begin(), optEntries.end(), kFolder.string()), 1);
  for (const auto& path : optEntries) {
    EXPECT_EQ(path.find(".quenlo-"), std::string::npos) << path;
  }
  EXPECT_FALSE(fs::exists(home_ / "Applications"));
  CommandResult verified = runCapturing(shellQuote((binFolder() / "bundle-sign").string()) +
                                        " verify " + shellQuote(kFolder.string()));
  EXPECT_EQ(verified.status, 0) << verified.output;

  endOtherProcesses();
  CommandResult purged = dpkg("--purge vocanta-local");
  EXPECT_EQ(purged.status, 0) << purged.output;
}

// lintian finds no error in the package, and no program built without Debian's hardening;
// what else it says is printed for the log.
TEST(PackageLintian, FindsNoErrors) {
  if (!fs::exists(packageFile())) {
    GTEST_FAIL() << "no package at " << packageFile() << ": build it with make package";
  }
  // lintian leaves index files in its temporary folder: it gets one that the test removes.
  TempDir temporary;
  CommandResult lintian =
      runCapturing("TMPDIR=" + shellQuote(temporary.path().string()) +
                   " lintian --display-info --fail-on error " + shellQuote(packageFile().string()));
  std::cout << lintian.output;
  EXPECT_EQ(lintian.status, 0) << lintian.output;
  EXPECT_EQ(lintian.output.find("\nE: "), std::string::npos);
  EXPECT_NE(lintian.output.rfind("E: ", 0), 0u);
  for (const char* tag :
       {"hardening-no-relro", "hardening-no-bindnow", "hardening-no-fortify", "hardening-no-pie"}) {
    EXPECT_EQ(lintian.output.find(tag), std::string::npos) << tag;
  }
}

}  // namespace

// Runs the tests again as the first process of a mount and process namespace of their own when
// that can be made (as root); the namespace and everything in it end with that process.
int main(int argc, char** argv) {
  if (std::getenv(kInsideVariable) == nullptr && ::geteuid() == 0 &&
      std::system("unshare --mount --pid --fork --propagation private true 2>/dev/null") == 0) {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      ::setenv(kInsideVariable, "1", 1);
      std::vector<std::string> words = {"unshare",       "--mount",      "--pid",
                                        "--fork",        "--kill-child", "--mount-proc",
                                        "--propagation", "private",      self.string()};
      for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
      std::vector<char*> arguments;
      for (auto& word : words) arguments.push_back(word.data());
      arguments.push_back(nullptr);
      ::execvp("unshare", arguments.data());
      ::unsetenv(kInsideVariable);
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
