// The self-installer against real application folders in a temporary home: real copies, real
// signatures, and, where a test says so, real processes of the built executable. The install
// folders are injected ("system" stands in for /opt); the hand-over and the launch are
// observed by recorders except in the tests that run whole installations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "app/bundle.h"
#include "app/bundle_signature.h"
#include "app/installation.h"
#include "base/text.h"
#include "platform/crypto/random.h"
#include "platform/os/files.h"
#include "testing/expect_failure.h"
#include "testing/temp_dir.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

// Tests the installer at three depths: rules on plain strings, relocate with injected folders and
// recorded hand-overs, and installations with live processes. makeBundle copies the built
// application, edits its Info.plist and signs it last; the tests then damage, install or replace
// the result. The fixture gives a test its temporary home, points the runtime and data folders
// there and ends the instances started below it, while a Janitor process does so if the test
// program dies. The live tests share one port and look at the user's instances as a whole, so
// those that would stop instances are skipped while a foreign one runs.
extern char** environ;

namespace vocanta {
namespace {

namespace fs = std::filesystem;
using Case = AppInstallationError::Case;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ServiceProcess;
using testing::TempDir;

constexpr const char* kChinese = "Vocanta 本地转录.app";
constexpr const char* kEnglish = "Vocanta Local Transcription.app";
constexpr const char* kOrigin = "http://localhost:14000";

// The service port of this whole program: the installer asks the running service on the port
// of its own setting, which is read once.
const uint16_t kPort = [] {
  // This runs during static initialization, so the variable is set before the tests start and
  // child processes inherit the same port.
  uint16_t port = testing::freePort();
  ::setenv("QUENLO_LOCAL_PORT", std::to_string(port).c_str(), 1);
  return port;
}();

// The executable lies in X.app/Contents/MacOS, so three steps up lead from the file to X.app.
fs::path builtApplication() {
  return testing::serviceExecutable().parent_path().parent_path().parent_path();
}

// A file that cannot be opened reads as an empty string.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Sets a string value in the plist text, or adds the key before "</dict>" when it is absent.
// `value` goes in as raw XML, which some damage cases use to insert whole elements. The key must
// hold no characters that are special in a regular expression, and the value no "$", which the
// replacement format would interpret.
std::string replaceValue(std::string plist, const std::string& key, const std::string& value) {
  std::regex entry("(<key>" + key + "</key>\\s*<string>)[^<]*(</string>)");
  if (!std::regex_search(plist, entry)) {
    return std::regex_replace(
        plist, std::regex("</dict>"),
        "\t<key>" + key + "</key>\n\t<string>" + value + "</string>\n</dict>");
  }
  // Group 1 is written with two digits because the value follows directly: with "$1" and the value
  // "1.10" the text would be "$11.10", which names group 11.
  return std::regex_replace(plist, entry, "$01" + value + "$02");
}

// Callers name only the fields that differ from the defaults; GCC 12 warns about the others
// although they have initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct BundleVariant {
  std::string build = "1";
  std::string locale = "zh-CN";
  std::optional<fs::path> key;         // nothing: ad hoc
  std::optional<fs::path> executable;  // replaces the service's executable
};

// A copy of the built application folder at `at`, with the variant's build, language and key,
// allowing the development origin.
fs::path makeBundle(const fs::path& at, const BundleVariant& variant = {}) {
  fs::create_directories(at.parent_path());
  // The quotes keep names with spaces in one argument, so neither path may hold a single quote. -a
  // keeps modes and links as built.
  if (std::system(("cp -a '" + builtApplication().string() + "' '" + at.string() + "'").c_str()) !=
      0) {
    throw std::runtime_error("copy failed");
  }
  fs::path plist = at / "Contents" / "Info.plist";
  std::string text = readText(plist);
  text = replaceValue(text, "CFBundleVersion", variant.build);
  text = replaceValue(text, "VocantaLocale", variant.locale);
  // The old list is taken out before the new one is added, so the key does not appear twice. The
  // lazy match stops at the first "</array>" instead of running on to a later one.
  text = std::regex_replace(
      text, std::regex("\\s*<key>QuenloAllowedOrigins</key>\\s*<array>[\\s\\S]*?</array>"), "");
  text =
      std::regex_replace(text, std::regex("</dict>"),
                         std::string("\t<key>QuenloAllowedOrigins</key>\n\t<array>\n\t\t<string>") +
                             kOrigin + "</string>\n\t</array>\n</dict>");
  writeText(plist, text);
  if (variant.executable) {
    // copy_file without an overwrite option fails on an existing file, so the service's executable
    // has to go first. The mode is then set so that the replacement can be executed, which
    // manifest demands.
    fs::path program = at / "Contents" / "MacOS" / "VocantaLocal";
    fs::remove(program);
    fs::copy_file(*variant.executable, program);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  // Signing comes last because the signature covers the contents and modes changed above; an edit
  // after this line makes the bundle fail to verify.
  signature::sign(at, variant.key);
  return at;
}

// Goes through manifest, so it throws for a folder that is not a valid bundle instead of returning
// an empty build.
std::string buildOf(const fs::path& bundle) { return AppInstallation::manifest(bundle).build; }

// Names in `folder`, sorted; backups and staging folders by their prefix only.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that is missing ends the loop at once through the error code, so it lists as empty,
  // just like an empty folder.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    for (const char* prefix : {".quenlo-previous-", ".quenlo-install-"}) {
      // The random part of these names cannot be predicted, so it is cut off for comparison. Two
      // backups still show as two equal entries.
      if (name.rfind(prefix, 0) == 0) name = prefix;
    }
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The order of a directory is unspecified, so with several matches it is open which one is
// returned. The callers expect one at most.
std::optional<fs::path> firstWithPrefix(const fs::path& folder, const std::string& prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) return it->path();
  }
  return std::nullopt;
}

// A process of its own that, once this test program ends for any reason, kills every process
// running from under `folder` and removes the folder.
class Janitor {
 public:
  // The child waits in cat on the read end of a pipe. It goes on when the write end closes, which
  // happens in the destructor or when the kernel closes the descriptors of a dead test program,
  // even after SIGKILL.
  explicit Janitor(const fs::path& folder) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
    // The folder is passed as "$1" and not pasted into the script, so its name needs no escaping
    // there. "${p#/proc/}" turns "/proc/123" into the pid 123. The processes are killed before the
    // folder is removed, so they cannot write new files into it.
    std::string script =
        "cat >/dev/null; for p in /proc/[0-9]*; do case \"$(readlink $p/exe 2>/dev/null)\" in "
        "\"$1\"/*) kill -9 \"${p#/proc/}\" 2>/dev/null;; esac; done; rm -rf \"$1\"";
    std::vector<std::string> args{"/bin/sh", "-c", script, "janitor", folder.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], 0);
    // If the shell kept this write end, its own cat would wait on a pipe that it holds open
    // itself.
    posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // In a session of its own the janitor is outside the terminal's foreground group, so a Ctrl-C
    // that ends the tests does not end it as well.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    ::posix_spawn(&pid_, "/bin/sh", &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeEnds[0]);
    ::fcntl(pipeEnds[1], F_SETFD, FD_CLOEXEC);
    // Close-on-exec was set just above so that services started later do not inherit this end. One
    // that outlived the tests would hold the pipe open, and the janitor would not wake up.
    writeEnd_ = pipeEnds[1];
  }
  // Closing the pipe starts the cleanup, and waiting for the child means that the script has
  // finished before the fixture's TempDir is destroyed.
  ~Janitor() {
    ::close(writeEnd_);
    int status;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int writeEnd_ = -1;
};

// Ends the processes of this application that run from under `folder`.
void endProcessesUnder(const fs::path& folder) {
  // A killed process can still be listed for a moment, and an installer can start another instance
  // between two looks, so the search repeats until a round finds none. With 50 rounds of 100 ms it
  // gives up after about five seconds.
  for (int round = 0; round < 50; ++round) {
    bool any = false;
    for (const auto& instance : AppInstallation::runningInstances()) {
      if (instance.bundle.string().rfind(folder.string(), 0) == 0) {
        ::kill(instance.pid, SIGKILL);
        any = true;
      }
    }
    if (!any) return;
    std::this_thread::sleep_for(milliseconds(100));
  }
}

// Whether `pid` has ended (a process nobody has reaped yet has ended too).
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // If the process disappears after the check above, the text is empty, no ')' is found and it
  // counts as ended. Otherwise the state letter stands two characters after the last ')', and 'Z'
  // marks a process not yet reaped.
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// Sets an environment variable for the life of the object, then puts the earlier value back, or
// removes the variable if there was none. The name is kept as a pointer and must outlive the
// object; the callers pass literals. Objects for the same name must end in reverse order of their
// creation.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* now = std::getenv(name)) previous_ = now;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// Fixture around one temporary tree: "system" and "home/Applications" are the two install folders,
// "downloads" holds the source copies, "run" takes the installer's lock file and "data" the
// desktop entry.
class InstallerTest : public ::testing::Test {
 protected:
  InstallerTest()
      : janitor_(folder_.path()),
        runtime_("XDG_RUNTIME_DIR", (folder_.path() / "run").string()),
        data_("XDG_DATA_HOME", (folder_.path() / "data").string()) {
    fs::create_directories(folder_.path() / "run");
    fs::create_directories(home() / "Applications");
    fs::create_directories(system());
  }
  // Runs before the members are destroyed: runningInstances identifies a process by the Info.plist
  // of its folder, so the folder must still exist here.
  ~InstallerTest() override { endProcessesUnder(folder_.path()); }

  fs::path home() const { return folder_.path() / "home"; }
  fs::path system() const { return folder_.path() / "system"; }
  fs::path downloads() const { return folder_.path() / "downloads"; }

  // The installer with the injected folders and recorders for the hand-over and the launch.
  AppInstallation recorded() {
    // `verify` and `copy` keep the product's own functions, so files and signatures are real. The
    // two steps that deal with processes are replaced.
    AppInstallation installation;
    // "system" comes first, so a fresh install goes there as long as it is writable.
    installation.directories = {system(), home() / "Applications"};
    installation.handoff = [this](const fs::path& target, const AppInstallation::Team& team,
                                  bool afterInstall) {
      handoffs.push_back(target.string() + (afterInstall ? " after install" : ""));
    };
    installation.launch = [this](const fs::path& target, bool didInstall) {
      launches.push_back(target.string() + (didInstall ? " installed" : ""));
      // The hook runs while relocate is still in its launch step, which lets a test see the folder
      // before the installer cleans up.
      if (onLaunch) onLaunch(target);
    };
    return installation;
  }

  // The environment of the service processes of a test.
  std::map<std::string, std::string> environment() const {
    // The empty display settings keep the service away from the developer's desktop; its alerts
    // then go to standard error, where a test can read them.
    return {{"HOME", home().string()},
            {"XDG_RUNTIME_DIR", (folder_.path() / "run").string()},
            {"XDG_DATA_HOME", (folder_.path() / "data").string()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}};
  }

  // Runs the executable of `bundle` with `arguments` as the service would be run.
  std::unique_ptr<ServiceProcess> run(const fs::path& bundle, std::vector<std::string> arguments,
                                      const std::map<std::string, std::string>& extra = {}) {
    // Names the bundle to ServiceProcess while it is constructed; the earlier value is back when
    // this returns.
    ScopedVariable app("VOCANTA_TEST_APP_DIR", bundle.string());
    std::map<std::string, std::string> variables = environment();
    // map::insert leaves existing entries alone, so `extra` can add variables but not change those
    // of environment().
    variables.insert(extra.begin(), extra.end());
    return std::make_unique<ServiceProcess>(ServiceProcess::Options{
        folder_.path() / "root", kPort, std::move(arguments), variables, false});
  }

  // Whether something accepts connections on the program's port.
  static bool listening() {
    // Sends no request, so it also holds for the status stub in its "silent" mode, which accepts
    // connections without answering.
    try {
      testing::Client client(kPort);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Whether the service answers on the program's port.
  bool serving() {
    // Asks more than listening() does: the service must answer the request with 200. A refused
    // connection or a broken answer counts as not serving.
    try {
      testing::RequestOptions status;
      return testing::rawExchange(kPort, testing::buildRequest(kPort, status)).status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }

  // The one running instance from under this test's folder, once there is exactly one that
  // serves.
  std::optional<AppInstallation::RunningInstance> servingInstance(seconds timeout = seconds(30)) {
    std::optional<AppInstallation::RunningInstance> found;
    testing::waitUntil(
        [&] {
          std::vector<AppInstallation::RunningInstance> mine;
          for (const auto& instance : AppInstallation::runningInstances()) {
            if (instance.bundle.string().rfind(folder_.path().string(), 0) == 0) {
              mine.push_back(instance);
            }
          }
          // Both conditions are needed. During a hand-over two instances may run at once, and a
          // single one may be in /proc before it answers on the port.
          if (mine.size() != 1 || !serving()) return false;
          found = mine.front();
          return true;
        },
        timeout);
    // Empty when the time ran out, so callers have to check it before they use the pid.
    return found;
  }

  // Runs `bundle` with --install-user to its end, then finds the installed copy serving; its
  // build must be `build`.
  std::optional<AppInstallation::RunningInstance> installServing(const fs::path& bundle,
                                                                 const std::string& build) {
    // The started process is only the installer and must end with 0. The installed copy runs on in
    // a session of its own, not as a child of this test, so it is looked up through /proc.
    auto installer = run(bundle, {"--install-user"});
    EXPECT_EQ(installer->wait(seconds(30)), 0) << installer->standardError();
    auto instance = servingInstance();
    // The callers pass bundles with the default locale zh-CN, so the installed folder has the
    // Chinese name whatever the download was called.
    const fs::path installed = home() / "Applications" / kChinese;
    if (instance) {
      EXPECT_EQ(instance->bundle, installed);
    }
    EXPECT_EQ(buildOf(installed), build) << installer->standardError();
    return instance;
  }

  // The desktop entry starts the executable of `bundle`.
  void expectDesktopEntryNames(const fs::path& bundle) {
    std::string entry = readText(folder_.path() / "data" / "applications" /
                                 "com.quenlo.local-transcription.desktop");
    EXPECT_NE(entry.find((bundle / "Contents" / "MacOS" / "VocantaLocal").string()),
              std::string::npos)
        << entry;
  }

  // Real-process tests stop every instance of this user: none may run but the test's own.
  bool othersRun() {
    for (const auto& instance : AppInstallation::runningInstances()) {
      if (instance.bundle.string().rfind(folder_.path().string(), 0) != 0) return true;
    }
    return false;
  }

  // The order of these members matters. The folder must exist before the janitor and the variables
  // that name it; on destruction the variables go back first, then the janitor clears the folder,
  // and TempDir comes last.
  TempDir folder_;
  Janitor janitor_;
  ScopedVariable runtime_;
  ScopedVariable data_;
  // Target paths in the order of the calls, with " after install" added when the hand-over was
  // made for a new copy.
  std::vector<std::string> handoffs;
  // Target paths likewise, with " installed" added when didInstall was true. A bare path thus
  // means that an existing copy was started.
  std::vector<std::string> launches;
  std::function<void(const fs::path&)> onLaunch;
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function the
// test itself would carry on.
#define SKIP_WHEN_OTHERS_RUN()                                                     \
  if (othersRun()) {                                                               \
    GTEST_SKIP() << "another instance of the service runs for this user; a whole " \
                    "installation would stop it";                                  \
  }

// Passes when `action` throws AppInstallationError with the expected case. No exception is a
// failure, and an exception of another type is not caught here and fails the test through
// GoogleTest.
void expectCase(Case expected, const std::function<void()>& action) {
  try {
    action();
    ADD_FAILURE() << "no failure";
  } catch (const AppInstallationError& error) {
    EXPECT_EQ(static_cast<int>(error.which()), static_cast<int>(expected)) << error.what();
  }
}

TEST(InstallerRules, BuildsCompareByTheirRunsOfDigits) {
  // In "1.10" and "1.9" the second runs compare as 10 and 9, although the plain text sorts the
  // other way round. "1.0" comes after "1" because it has one more run, and "01" equals "1"
  // because leading zeros do not count.
  struct Row {
    const char* a;
    const char* b;
    int order;
  } cases[] = {{"1.10", "1.9", 1}, {"1.9", "1.10", -1}, {"2", "2", 0},       {"1.0", "1", 1},
               {"10", "9", 1},     {"01", "1", 0},      {"1.2.3", "1.2", 1}, {"3", "12", -1}};
  // The rows demand exactly -1, 0 or 1, which is narrower than the sign that the declaration
  // promises.
  for (const auto& c : cases) EXPECT_EQ(compareBuilds(c.a, c.b), c.order) << c.a << " " << c.b;
}

TEST(InstallerRules, OnlyAnIdleServiceMayBeStopped) {
  // Idle takes a `busy` that is the boolean false and one of the phases idle, ready or error.
  // `preparation_running` blocks just as the boolean true, so the text "yes" does not.
  const char* idle[] = {
      R"({"service":"quenlo-local","busy":false,"phase":"idle"})",
      R"({"service":"quenlo-local","busy":false,"phase":"ready","preparation_running":false})",
      R"({"service":"quenlo-local","busy":false,"phase":"error","preparation_running":"yes"})",
  };
  // Doubt counts as busy: a missing field, "false" as a text, another service's name, an array and
  // a body that is not JSON are refused like a real busy state, because stopping the service could
  // cut off its work.
  const char* busy[] = {
      R"({"service":"quenlo-local","busy":true,"phase":"idle"})",
      R"({"service":"quenlo-local","busy":false,"phase":"preparing"})",
      R"({"service":"quenlo-local","busy":false})",
      R"({"service":"quenlo-local","busy":false,"phase":"ready","preparation_running":true})",
      R"({"service":"quenlo-local","busy":"false","phase":"idle"})",
      R"({"service":"quenlo-local","phase":"idle"})",
      R"({"service":"other","busy":false,"phase":"idle"})",
      R"([])",
      "not json",
  };
  for (const char* body : idle) EXPECT_NO_THROW(AppInstallation::checkIdle(body)) << body;
  for (const char* body : busy) {
    SCOPED_TRACE(body);
    expectCase(Case::busy, [&] { AppInstallation::checkIdle(body); });
  }
}

TEST(InstallerRules, ErrorTextsFollowTheLanguage) {
  EXPECT_EQ(AppInstallationError::text(Case::installing, CompanionLanguage::english),
            "Another Vocanta installation is in progress. Try again shortly.");
  EXPECT_EQ(AppInstallationError::text(Case::rollback, CompanionLanguage::traditional),
            "安裝未完成，舊版備份保留在應用程式資料夾中。");
  EXPECT_EQ(AppInstallationError::text(Case::invalidBundle, CompanionLanguage::simplified),
            "安装包不完整，请重新下载并解压后再打开。");
  // Letter case is ignored, but the name has to match as a whole: a shortened "Vocanta.app" is not
  // a known copy.
  EXPECT_TRUE(isKnownBundleName("VOCANTA LOCAL TRANSCRIPTION.APP"));
  EXPECT_TRUE(isKnownBundleName("Quenlo 本地转录.app"));
  EXPECT_TRUE(isKnownBundleName("Vocanta 本地轉錄.app"));
  EXPECT_FALSE(isKnownBundleName("Vocanta.app"));
}

TEST_F(InstallerTest, ManifestReadsTheBundleAndRefusesWhatIsNotOne) {
  // The undamaged bundle comes first to show that makeBundle's result passes, so the refusals
  // below are due to the damage.
  fs::path good = makeBundle(downloads() / "good.app", {.build = "1.10", .locale = "en"});
  auto manifest = AppInstallation::manifest(good);
  EXPECT_EQ(manifest.build, "1.10");
  EXPECT_EQ(manifest.language, CompanionLanguage::english);
  EXPECT_EQ(manifest.executable, "VocantaLocal");
  EXPECT_EQ(manifest.origins, std::vector<std::string>{kOrigin});

  // Builds a damage step that sets one plist value. Key and value are captured by copy because the
  // step runs long after this call has returned. The bundle is not signed again, since manifest is
  // called here on its own.
  auto setting = [](std::string key, std::string value) {
    return [key, value](const fs::path& b) {
      auto plist = b / "Contents" / "Info.plist";
      writeText(plist, replaceValue(readText(plist), key, value));
    };
  };
  struct Broken {
    const char* name;
    std::function<void(const fs::path&)> damage;
  } broken[] = {
      {"build 1.2.beta", setting("CFBundleVersion", "1.2.beta")},
      {"empty build", setting("CFBundleVersion", "")},
      {"build of 200,001 characters", setting("CFBundleVersion",
                                              [] {
                                                // Appending "1." 100,000 times gives 200,000
                                                // characters, and the final "." makes 200,001.
                                                std::string build;
                                                while (build.size() < 200'000) build += "1.";
                                                return build + ".";
                                              }())},
      {"Info.plist of 2 GiB",
       [](const fs::path& b) {
         // 2 << 30 is 2,147,483,648, which does not fit a 32-bit int, hence the wide type.
         // Extending the file leaves a hole, so on a file system with sparse files it takes hardly
         // any space.
         fs::resize_file(b / "Contents" / "Info.plist", uintmax_t{2} << 30);  // sparse
       }},
      {"200,000 nested arrays",
       [](const fs::path& b) {
         auto plist = b / "Contents" / "Info.plist";
         std::string deep;
         for (int i = 0; i < 200'000; ++i) deep += "<array>";
         for (int i = 0; i < 200'000; ++i) deep += "</array>";
         // The value closes the <string> it is put into and opens another at its end, so the text
         // around the arrays stays well-formed. A parser that recurses for each level could run
         // out of stack here, so the depth has to be refused first.
         writeText(plist,
                   replaceValue(readText(plist), "QuenloDeep",
                                "x</string><key>Deep</key>" + deep + "<key>End</key><string>x"));
       }},
      {"version shown that is not UTF-8", setting("CFBundleShortVersionString", "1.0\xff\xfe")},
      // The parser hands out no text with a NUL in it: it aborts the process instead.
      {"a NUL byte in a text", setting("CFBundleShortVersionString", std::string("1.\0"
                                                                                 "0",
                                                                                 4))},
      {"a NUL character reference in a text", setting("CFBundleShortVersionString", "1.&#0;0")},
      {"another identifier", setting("CFBundleIdentifier", "com.example.other")},
      {"another executable name", setting("CFBundleExecutable", "Other")},
      {"executable not executable",
       [](const fs::path& b) {
         // Leaves the file present and readable, so the missing execute permission is what gets
         // refused.
         fs::permissions(b / "Contents" / "MacOS" / "VocantaLocal", fs::perms::owner_read);
       }},
      {"executable missing",
       [](const fs::path& b) { fs::remove(b / "Contents" / "MacOS" / "VocantaLocal"); }},
      {"not a dictionary",
       [](const fs::path& b) {
         writeText(b / "Contents" / "Info.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
       }},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.name);
    // A fresh bundle for each row keeps one kind of damage from hiding another. The bundles stay
    // on disk because the loop below reads four of them again by name.
    fs::path bundle = makeBundle(downloads() / (std::string(b.name) + ".app"));
    b.damage(bundle);
    expectCase(Case::invalidBundle, [&] { AppInstallation::manifest(bundle); });
  }
  // The look for running instances reads the same file of any program's folder: one too large
  // or too deep reads as no dictionary there too.
  for (const char* name : {"Info.plist of 2 GiB", "200,000 nested arrays", "a NUL byte in a text",
                           "a NUL character reference in a text"}) {
    fs::path executable =
        downloads() / (std::string(name) + ".app") / "Contents" / "MacOS" / "VocantaLocal";
    EXPECT_FALSE(AppBundle::forExecutable(executable).hasInformationDictionary()) << name;
  }
  EXPECT_THROW(AppInstallation::manifest(downloads() / "missing.app"), AppInstallationError);
  // A folder without an Info.plist gives the system's own error, unlike a path that does not
  // exist, which gives an AppInstallationError. Callers of manifest have to expect both types.
  fs::create_directories(downloads() / "empty.app");
  EXPECT_THROW(AppInstallation::manifest(downloads() / "empty.app"), std::system_error);
}

TEST_F(InstallerTest, SignatureCoversEveryFileAndNamesTheTeamOfItsKey) {
  const fs::path key = folder_.path() / "key.pem";
  signature::generateKey(key);
  fs::path adHoc = makeBundle(downloads() / "adhoc.app");
  fs::path keyed = makeBundle(downloads() / "keyed.app", {.key = key});
  // Another build means other signed content, so the equal team below can come only from the
  // shared key.
  fs::path keyedToo = makeBundle(downloads() / "keyed-too.app", {.build = "2", .key = key});
  EXPECT_EQ(AppInstallation::signingTeam(adHoc), std::nullopt);
  auto team = AppInstallation::signingTeam(keyed);
  // An ASSERT, because the next line dereferences the team.
  ASSERT_TRUE(team);
  EXPECT_TRUE(std::regex_match(*team, std::regex("[0-9A-F]{10}"))) << *team;
  EXPECT_EQ(AppInstallation::signingTeam(keyedToo), team);

  struct Tamper {
    const char* name;
    std::function<void(const fs::path&)> change;
  } tampers[] = {
      {"one byte of the executable",
       [](const fs::path& b) {
         fs::path program = b / "Contents" / "MacOS" / "VocantaLocal";
         std::string bytes = readText(program);
         // Flips one bit in the middle of the file. Its size stays the same, so the change shows
         // only in the content.
         bytes[bytes.size() / 2] ^= 1;
         writeText(program, bytes);
       }},
      {"a file added",
       [](const fs::path& b) { writeText(b / "Contents" / "Resources" / "x", "x"); }},
      {"a file removed",
       [](const fs::path& b) { fs::remove(b / "Contents" / "Resources" / "vocanta-menu.png"); }},
      {"a mode changed",
       [](const fs::path& b) {
         // Adds one permission bit and keeps the others. The content is untouched, so the mode
         // itself has to be part of what is signed.
         fs::permissions(b / "Contents" / "Info.plist", fs::perms::others_write,
                         fs::perm_options::add);
       }},
      {"a link added",
       [](const fs::path& b) {
         fs::create_symlink("/etc/passwd", b / "Contents" / "Resources" / "link");
       }},
      {"no signature", [](const fs::path& b) { fs::remove(b / signature::kSignatureFile); }},
      {"the list edited to match a change",
       [](const fs::path& b) {
         // Here the file list is made to agree with the added file, so comparing files with the
         // list finds nothing wrong. The refusal must come from the signature over the list, which
         // this edit does not renew.
         writeText(b / "Contents" / "Resources" / "x", "x");
         fs::path file = b / signature::kSignatureFile;
         std::string text = readText(file);
         auto doc = nlohmann::json::parse(text);
         doc["files"]["Resources/x"] = {
             {"mode", 0644},
             {"sha256", "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881"}};
         writeText(file, doc.dump());
       }},
  };
  for (const auto& t : tampers) {
    SCOPED_TRACE(t.name);
    fs::path bundle = makeBundle(downloads() / (std::string(t.name) + ".app"), {.key = key});
    // Checked before the change, so that the refusal afterwards is due to this change alone.
    ASSERT_EQ(AppInstallation::signingTeam(bundle), team);
    t.change(bundle);
    expectCase(Case::signature, [&] { AppInstallation::signingTeam(bundle); });
  }
}

TEST_F(InstallerTest, SignaturesRefuseLinksThatLeaveContents) {
  const fs::path key = folder_.path() / "key.pem";
  signature::generateKey(key);
  const fs::path outside = folder_.path() / "outside";
  fs::create_directories(outside);
  struct Link {
    const char* name;
    std::function<void(const fs::path&)> add;
  } links[] = {
      {"absolute target",
       [](const fs::path& b) {
         // Signing and verifying must judge where the link points, not whether its target can be
         // read.
         fs::create_symlink("/etc/shadow", b / "Contents" / "Resources" / "x");
       }},
      {"relative target above Contents",
       [](const fs::path& b) {
         // Seen from Contents/Resources, the three steps up lead past Contents and the bundle into
         // "downloads". Nothing named "outside" exists there, so a link that leads nowhere must be
         // refused as well.
         fs::create_symlink("../../../outside", b / "Contents" / "Resources" / "x");
       }},
      {"through a link to Contents itself",
       [](const fs::path& b) {
         // Read as text, "../here/.." ends in Contents. Followed on disk, "here" is Contents
         // itself and the last ".." leads on to the bundle folder, one level too high. A check
         // that only shortens the text would accept this link.
         fs::create_symlink(".", b / "Contents" / "here");
         fs::create_symlink("../here/..", b / "Contents" / "Resources" / "x");
       }},
      {"program folder linked outside",
       [&](const fs::path& b) {
         // The folder is moved out and linked back, so the program still opens at its usual path
         // although its files now lie outside the bundle.
         fs::rename(b / "Contents" / "MacOS", outside / "MacOS");
         fs::create_symlink(outside / "MacOS", b / "Contents" / "MacOS");
       }},
  };
  for (const auto& l : links) {
    SCOPED_TRACE(l.name);
    fs::path bundle = makeBundle(downloads() / (std::string(l.name) + ".app"), {.key = key});
    l.add(bundle);
    // Signing refuses the same links as verifying, so no bundle is signed that could not pass
    // afterwards.
    EXPECT_THROW(signature::sign(bundle, key), signature::SignatureError);
    expectCase(Case::signature, [&] { AppInstallation::signingTeam(bundle); });
    // Clears what the last row moved out; for the other rows there is nothing to remove and the
    // call does nothing.
    fs::remove_all(outside / "MacOS");
  }
  // A link that stays inside is signed and verifies.
  fs::path bundle = makeBundle(downloads() / "inner.app", {.key = key});
  // The relative target lies in the same folder. Adding the link changes the signed content, so
  // the bundle is signed again before it is verified.
  fs::create_symlink("vocanta-menu.png", bundle / "Contents" / "Resources" / "alias.png");
  signature::sign(bundle, key);
  EXPECT_TRUE(AppInstallation::signingTeam(bundle));
}

TEST_F(InstallerTest, InstallOnOpenOnlyForADirectOpenOfACopyOutsideTheFolders) {
  AppInstallation installation = recorded();
  fs::path outside = makeBundle(downloads() / kChinese);
  fs::path inside = makeBundle(home() / "Applications" / kChinese);
  EXPECT_TRUE(installation.shouldInstallOnOpen(outside, true, std::nullopt));
  // The same copy as above, but not opened directly.
  EXPECT_FALSE(installation.shouldInstallOnOpen(outside, false, std::nullopt));
  EXPECT_FALSE(installation.shouldInstallOnOpen(inside, true, std::nullopt));
  // Naming an installed target is enough to prevent an install, although the other arguments equal
  // those of the first check.
  EXPECT_FALSE(installation.shouldInstallOnOpen(outside, true, inside));
  EXPECT_FALSE(installation.shouldInstallOnOpen(downloads() / "folder", true, std::nullopt));
  // The path need not exist and may lie deeper than one level below an install folder.
  EXPECT_TRUE(installation.isInstalled(system() / "x" / kChinese));
  // "system-other" begins with the text of "system" but is another folder, so a plain comparison
  // of string prefixes would give the wrong answer.
  EXPECT_FALSE(installation.isInstalled(folder_.path() / "system-other" / kChinese));

  // Already installed: nothing happens, whether asked to install or not.
  EXPECT_FALSE(installation.relocate(inside, true, std::nullopt));
  EXPECT_FALSE(installation.relocate(outside, false, std::nullopt));
  EXPECT_TRUE(handoffs.empty());
  EXPECT_TRUE(launches.empty());
  EXPECT_EQ(listing(home() / "Applications"), std::vector<std::string>{kChinese});
  // The preferred folder stays empty too, so neither call left a staging folder behind.
  EXPECT_TRUE(listing(system()).empty());
}

TEST_F(InstallerTest, WhichCopyRunsAfterAnInstall) {
  struct Row {
    const char* name;
    std::string installedBuild, installedLocale, sourceBuild, sourceLocale;
    // True when the installed copy stays and is started, false when the source replaces it.
    bool handsOver;
  } cases[] = {
      {"equal build, same language", "1", "zh-CN", "1", "zh-CN", true},
      {"newer installed", "2", "zh-CN", "1", "zh-CN", true},
      {"equal build, another language", "1", "en", "1", "zh-CN", false},
      {"older installed", "1.9", "zh-CN", "1.10", "zh-CN", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handoffs.clear();
    launches.clear();
    // Both folders are emptied for each row, since a copy left by the row before would be found as
    // installed.
    fs::remove_all(home() / "Applications");
    fs::remove_all(downloads());
    const char* installedName = c.installedLocale == "en" ? kEnglish : kChinese;
    fs::path installed = makeBundle(home() / "Applications" / installedName,
                                    {.build = c.installedBuild, .locale = c.installedLocale});
    fs::path source =
        makeBundle(downloads() / kChinese, {.build = c.sourceBuild, .locale = c.sourceLocale});
    EXPECT_TRUE(recorded().relocate(source, true, std::nullopt));
    // A new copy is named by its own language. In the third row the folder with the English name
    // therefore gives way to one with the Chinese name.
    fs::path final = home() / "Applications" / kChinese;
    if (c.handsOver) {
      // Without the suffixes, hand-over and launch are for the existing copy: a newer build stays,
      // and so does an equal build in the same language.
      EXPECT_EQ(handoffs, std::vector<std::string>{installed.string()});
      EXPECT_EQ(launches, std::vector<std::string>{installed.string()});
      EXPECT_EQ(listing(home() / "Applications"), std::vector<std::string>{installedName});
      EXPECT_EQ(buildOf(installed), c.installedBuild);
    } else {
      // The hand-over names the copy that is being replaced. In the third row this is still the
      // English path, while the launch below gets the Chinese one.
      EXPECT_EQ(handoffs, std::vector<std::string>{installed.string() + " after install"});
      EXPECT_EQ(launches, std::vector<std::string>{final.string() + " installed"});
      EXPECT_EQ(listing(home() / "Applications"), std::vector<std::string>{kChinese});
      EXPECT_EQ(buildOf(final), c.sourceBuild);
      EXPECT_EQ(AppInstallation::manifest(final).language, CompanionLanguage::simplified);
      EXPECT_NO_THROW(AppInstallation::signingTeam(final));
    }
    // "system" is first in the order of preference, yet the install stays in the folder where a
    // copy was found.
    EXPECT_TRUE(listing(system()).empty());
  }
}

TEST_F(InstallerTest, UpgradeKeepsTheOldCopyAsABackupUntilTheNewOneLaunched) {
  fs::path installed = makeBundle(system() / kChinese, {.build = "1.9"});
  fs::path source = makeBundle(downloads() / kChinese, {.build = "1.10"});
  std::vector<std::string> duringLaunch;
  std::string backupBuild;
  // Called from the recorded launch, when the new copy is in place but relocate has not returned.
  onLaunch = [&](const fs::path& target) {
    duringLaunch = listing(system());
    // Without a backup backupBuild stays empty, and the comparison with "1.9" below fails.
    if (auto backup = firstWithPrefix(system(), ".quenlo-previous-"))
      backupBuild = buildOf(*backup);
  };
  EXPECT_TRUE(recorded().relocate(source, true, std::nullopt));
  // "." sorts before letters, so the two hidden folders come first. Staging folder and backup must
  // both still exist at this point, as a failed launch has to be undone from the backup.
  EXPECT_EQ(duringLaunch,
            (std::vector<std::string>{".quenlo-install-", ".quenlo-previous-", kChinese}));
  EXPECT_EQ(backupBuild, "1.9");
  // Once the launch has succeeded, staging folder and backup are gone.
  EXPECT_EQ(listing(system()), std::vector<std::string>{kChinese});
  EXPECT_EQ(buildOf(installed), "1.10");
  EXPECT_EQ(launches, std::vector<std::string>{installed.string() + " installed"});
  // The downloaded copy is left as it was.
  EXPECT_EQ(buildOf(source), "1.10");
  EXPECT_NO_THROW(AppInstallation::signingTeam(source));
}

TEST_F(InstallerTest, FreshInstallGoesToTheFirstWritableFolder) {
  // The download's folder name plays no part: the installed copy is named by the locale "en", not
  // "Download.app".
  fs::path source = makeBundle(downloads() / "Download.app", {.locale = "en"});
  // Removes the preferred folder itself, so the install has to create it instead of falling back
  // to the second one.
  fs::remove_all(system());
  EXPECT_TRUE(recorded().relocate(source, true, std::nullopt));
  EXPECT_EQ(listing(system()), std::vector<std::string>{kEnglish});  // created
  EXPECT_EQ(handoffs, std::vector<std::string>{(system() / kEnglish).string() + " after install"});
}

TEST_F(InstallerTest, CopySignedByAnotherKeyIsAConflictBeforeAnythingIsCopied) {
  const fs::path key = folder_.path() / "other.pem";
  signature::generateKey(key);
  // The installed copy has a key and the source is ad hoc. The source's higher build would
  // otherwise replace it, so the differing teams are what stops the install.
  makeBundle(home() / "Applications" / kEnglish, {.build = "1", .key = key});
  fs::path source = makeBundle(downloads() / kChinese, {.build = "2"});
  bool copied = false;
  AppInstallation installation = recorded();
  // Only notes the call. Had the installer gone past the conflict check, `copied` would show it.
  installation.copy = [&](const fs::path&, const fs::path&) { copied = true; };
  expectCase(Case::conflict, [&] { installation.relocate(source, true, std::nullopt); });
  EXPECT_FALSE(copied);
  EXPECT_EQ(listing(home() / "Applications"), std::vector<std::string>{kEnglish});
  EXPECT_TRUE(listing(system()).empty());
  EXPECT_TRUE(handoffs.empty());

  // An unreadable copy under a known name is a conflict as well.
  fs::remove_all(home() / "Applications" / kEnglish);
  // An empty folder whose name differs from kChinese in letter case. It has no manifest to read,
  // but the known name alone keeps the installer from working around it.
  fs::create_directories(home() / "Applications" / "vocanta 本地转录.APP");
  expectCase(Case::conflict, [&] { installation.relocate(source, true, std::nullopt); });
}

TEST_F(InstallerTest, LaunchFailureAfterTheMoveRestoresThePreviousCopy) {
  fs::path old = makeBundle(system() / kEnglish, {.build = "1.9", .locale = "en"});
  fs::path source = makeBundle(downloads() / kChinese, {.build = "1.10"});
  AppInstallation installation = recorded();
  // Fails at the last step, when the old copy has already been moved aside and the new one is in
  // its place.
  installation.launch = [](const fs::path&, bool) { throw AppInstallationError(Case::launch); };
  expectCase(Case::launch, [&] { installation.relocate(source, true, std::nullopt); });
  // The old copy is back under its English name, and the new one with the Chinese name is gone, as
  // are the backup and the staging folder.
  EXPECT_EQ(listing(system()), std::vector<std::string>{kEnglish});
  EXPECT_EQ(buildOf(old), "1.9");
  EXPECT_NO_THROW(AppInstallation::signingTeam(old));
  // The restored copy is the one the desktop knows again.
  expectDesktopEntryNames(old);

  // A copy that fails its check after the copy is not moved into place.
  handoffs.clear();
  // Brings back the recorder for the launch, which the part above had replaced with a failure.
  installation = recorded();
  installation.copy = [](const fs::path& from, const fs::path& to) {
    AppInstallation::copyBundle(from, to);
    // The change is made in the finished copy while the source still verifies, so the refusal must
    // come from the check made after copying.
    writeText(to / "Contents" / "Resources" / "extra", "x");
  };
  expectCase(Case::signature, [&] { installation.relocate(source, true, std::nullopt); });
  EXPECT_EQ(listing(system()), std::vector<std::string>{kEnglish});
  // The check comes before the hand-over, so a bad copy does not cost the user a running service.
  EXPECT_TRUE(handoffs.empty());
}

TEST_F(InstallerTest, ASecondInstallerEndsSilently) {
  fs::path source = makeBundle(downloads() / kChinese);
  os::UniqueFd lock(
      ::open((folder_.path() / "run" / "com.quenlo.install.lock").c_str(), O_RDWR | O_CREAT, 0600));
  // flock belongs to the open file and not to the process, so the installer's own open of this
  // file conflicts with the lock even inside the same test program.
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  expectCase(Case::installing, [&] { recorded().relocate(source, true, std::nullopt); });

  // The separate process finds the same lock through XDG_RUNTIME_DIR. It treats `installing` as no
  // error: exit 0 and no output on either stream.
  auto second = run(source, {"--install-user"});
  EXPECT_EQ(second->wait(seconds(20)), 0);
  EXPECT_EQ(second->standardOutput(), "");
  EXPECT_EQ(second->standardError(), "");
  EXPECT_TRUE(listing(home() / "Applications").empty());
}

TEST_F(InstallerTest, ALockInASharedFolderIsNotHeldByOthers) {
  // No runtime folder: the lock's folder is a shared one that every account may write.
  ::unsetenv("XDG_RUNTIME_DIR");
  // The variable removed above comes back through the fixture's runtime_ when the test ends.
  const fs::path shared = folder_.path() / "shared-tmp";
  fs::create_directories(shared);
  // Writable for everyone with the sticky bit, as /tmp usually is.
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  ScopedVariable tmp("TMPDIR", shared.string());
  // Another account's process holds a lock file of that name there.
  os::UniqueFd held(::open((shared / "com.quenlo.install.lock").c_str(), O_RDWR | O_CREAT, 0600));
  // An installer that used this file name directly in the shared folder would fail with
  // `installing`.
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  fs::path source = makeBundle(downloads() / kChinese);
  EXPECT_TRUE(recorded().relocate(source, true, std::nullopt));
  EXPECT_EQ(launches.size(), 1u);
  // The folder carries the effective user id in its name and must have mode 0700, so other
  // accounts cannot open a lock inside it.
  const fs::path own = shared / ("com.quenlo.install-" + std::to_string(::geteuid()));
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(InstallerTest, ARunningInstanceIsStoppedOnlyWhenIdle) {
  SKIP_WHEN_OTHERS_RUN();
  const fs::path stub = fs::path(std::getenv("VOCANTA_TEST_BIN_DIR")).parent_path() / "tests" /
                        "installer_status_stub";
  // The stub is signed into the bundle under the service's executable name. runningInstances
  // therefore finds it like the service, while its status can be chosen for each row.
  fs::path running = makeBundle(system() / kChinese, {.executable = stub});
  // Nothing is installed there; prepareHandoff takes the target merely as a path to compare.
  fs::path target = home() / "Applications" / kChinese;
  struct Row {
    const char* status;
    // Nothing means that the hand-over must succeed and end the instance.
    std::optional<AppInstallationError::Case> failure;
  } cases[] = {
      {R"({"service":"quenlo-local","busy":true,"phase":"idle"})", Case::busy},
      {R"({"service":"quenlo-local","busy":false,"phase":"preparing"})", Case::busy},
      {R"({"service":"quenlo-local","busy":false,"phase":"ready","preparation_running":true})",
       Case::busy},
      {"silent", Case::running},
      {R"({"service":"quenlo-local","busy":false,"phase":"idle"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ScopedVariable status("VOCANTA_STUB_STATUS", c.status);
    auto instance = run(running, {});
    // Before the stub listens, a status request would be refused and give `running` instead of the
    // row's own case.
    ASSERT_TRUE(testing::waitUntil([&] { return listening(); }, seconds(10)));
    if (c.failure) {
      // The team is empty because the running bundle is signed ad hoc. In the "silent" row the
      // request runs into its time limit, which gives `running`.
      expectCase(*c.failure, [&] { AppInstallation::prepareHandoff(target, std::nullopt, true); });
      EXPECT_FALSE(AppInstallation::runningInstances().empty());  // left running
      // Frees the port, which the stub of the next row has to bind.
      instance->kill(SIGKILL);
      instance->wait();
    } else {
      // The stub is a child of this program and may stay a zombie until it is waited for.
      // prepareHandoff has to count that as ended, or it would fail at its deadline.
      EXPECT_NO_THROW(AppInstallation::prepareHandoff(target, std::nullopt, true));
      // The stub does not handle SIGTERM, so the signal ends it, and wait reports 128 + 15 = 143.
      EXPECT_EQ(instance->wait(seconds(5)), 128 + SIGTERM);
    }
  }
  // Not after an install, an instance of the target itself is left alone.
  ScopedVariable status("VOCANTA_STUB_STATUS", "silent");
  auto instance = run(running, {});
  ASSERT_TRUE(testing::waitUntil([&] { return listening(); }, seconds(10)));
  // The silent service would make a status request fail, so a return without an exception shows
  // that none was made. In the conflict below the team is compared before the status is asked for.
  EXPECT_NO_THROW(AppInstallation::prepareHandoff(running, std::nullopt, false));
  // Signed by another key than the installer's: a conflict.
  expectCase(Case::conflict, [&] { AppInstallation::prepareHandoff(target, "0123456789", true); });
}

TEST_F(InstallerTest, TamperedInstalledCopyIsRefusedAtStart) {
  fs::path source = makeBundle(downloads() / kChinese);
  fs::path installed = makeBundle(home() / "Applications" / kChinese);
  // Added after signing, so the manifest stays valid and only the signature check can notice it.
  writeText(installed / "Contents" / "Resources" / "added", "x");
  // The copy the installer names does not verify: the start ends with the failure alert (on
  // standard error without a display; its Quit is taken).
  for (const fs::path& runner : {source, installed}) {
    // Either copy may be the one that is started: the path in the argument is what has to verify,
    // so the intact source fails as well.
    auto start = run(runner, {"--quenlo-installed-path=" + installed.string()});
    EXPECT_EQ(start->wait(seconds(20)), 0);
    EXPECT_EQ(start->standardOutput(), "");
    EXPECT_EQ(start->standardError(),
              "无法安装 Vocanta 本地转录: 应用验证失败，请重新下载官方组件。\n");
  }
  // A copy outside the install folders never passes as installed.
  auto outside = run(source, {"--quenlo-installed-path=" + source.string()});
  // This copy is intact; what sets it apart from the runs above is its place in "downloads".
  EXPECT_EQ(outside->wait(seconds(20)), 0);
  EXPECT_EQ(outside->standardOutput(), "");
}

TEST_F(InstallerTest, WholeInstallAndUpgradeWithRealProcesses) {
  SKIP_WHEN_OTHERS_RUN();
  fs::remove_all(home() / "Applications");  // created by the install
  // Separate folders let both downloads have the same name, so the two installs differ only in
  // their build.
  fs::path a = makeBundle(downloads() / "a" / kChinese, {.build = "1.9"});
  fs::path b = makeBundle(downloads() / "b" / kChinese, {.build = "1.10"});
  const fs::path installed = home() / "Applications" / kChinese;

  // A installs itself and hands over to its installed copy.
  auto first = installServing(a, "1.9");
  // An ASSERT, because the pid of this instance is needed below.
  ASSERT_TRUE(first);

  // B replaces it: A (idle) is asked to end, B moves into place and serves.
  auto second = installServing(b, "1.10");
  // The first installed copy is no child of this test, so its end is read from /proc instead of
  // being waited for.
  EXPECT_TRUE(ended(first->pid));
  ASSERT_TRUE(second);
  EXPECT_NE(second->pid, first->pid);
  EXPECT_EQ(listing(home() / "Applications"), std::vector<std::string>{kChinese});
  expectDesktopEntryNames(installed);
  // The arguments in cmdline are separated by NUL bytes. The string keeps them, and find searches
  // across them.
  std::string arguments = readText("/proc/" + std::to_string(second->pid) + "/cmdline");
  EXPECT_NE(arguments.find(std::string("--quenlo-installed-path=") + installed.string()),
            std::string::npos);
  ::kill(second->pid, SIGTERM);
  EXPECT_TRUE(testing::waitUntil(
      [&] { return AppInstallation::runningInstances().empty() || !serving(); }, seconds(10)));
}

TEST_F(InstallerTest, WhatKilledInstallersLeftIsSweptAndNothingElse) {
  const fs::path applications = home() / "Applications";
  fs::path installed = makeBundle(applications / kChinese, {.build = "2"});
  // A leftover backup beside a complete installed copy is no longer needed, so it must be swept.
  makeBundle(applications / (".quenlo-previous-" + crypto::randomUUID()), {.build = "1"});
  fs::create_directories(applications / (".quenlo-install-" + crypto::randomUUID()) / kChinese /
                         "Contents");  // a copy cut short
  // The sweep covers the other install folder too, although no copy is installed there.
  fs::create_directories(system() / (".quenlo-install-" + crypto::randomUUID()));
  // Names an installer never makes, a link and a file under names it does make: all kept, and
  // what the link leads to as well.
  const std::string uuid = crypto::randomUUID();
  // Each of these misses the pattern of prefix and UUID in one point: lower-case letters, an extra
  // "x", no UUID at all, a word in its place, or no leading dot.
  std::vector<std::string> foreign = {".quenlo-install-" + text::asciiLower(uuid),
                                      ".quenlo-previous-" + uuid + "x", ".quenlo-previous-",
                                      ".quenlo-install-copy", "quenlo-previous-" + uuid};
  // The subfolder shows later that the contents survived and not just the name.
  for (const auto& name : foreign) fs::create_directories(applications / name / "kept");
  const fs::path outside = folder_.path() / "outside";
  fs::create_directories(outside / "kept");
  foreign.push_back(".quenlo-previous-" + crypto::randomUUID());
  // The name is one an installer makes, but it is a link. The sweep must neither remove it nor
  // delete through it what lies in `outside`.
  fs::create_directory_symlink(outside, applications / foreign.back());
  foreign.push_back(".quenlo-install-" + crypto::randomUUID());
  writeText(applications / foreign.back(), "a file");

  // The equal build means that nothing is installed, so the changes in the folder come from the
  // sweep alone.
  fs::path source = makeBundle(downloads() / kChinese, {.build = "2"});
  EXPECT_TRUE(recorded().relocate(source, true, std::nullopt));
  EXPECT_EQ(launches, std::vector<std::string>{installed.string()});  // the equal copy runs

  std::vector<std::string> expected = foreign;
  expected.push_back(kChinese);
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> names;
  // Reads the full names, since listing() would cut them to the prefix and hide which entry was
  // kept.
  for (const auto& entry : fs::directory_iterator(applications)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, expected);
  for (const auto& name : foreign) {
    // The one plain file has nothing inside to check. For the link the path leads through to
    // outside/kept.
    if (!fs::is_regular_file(applications / name)) {
      EXPECT_TRUE(fs::exists(applications / name / "kept")) << name;
    }
  }
  EXPECT_TRUE(listing(system()).empty());
  EXPECT_EQ(buildOf(installed), "2");
}

TEST_F(InstallerTest, AMissingInstalledCopyGetsItsNewestVerifyingBackupBack) {
  const fs::path applications = home() / "Applications";
  const fs::path place = applications / kChinese;
  // Adds a backup under a random name as an installer leaves it; nothing in the name tells its
  // build.
  auto backup = [&](const std::string& build) {
    return makeBundle(applications / (".quenlo-previous-" + crypto::randomUUID()),
                      {.build = build});
  };
  backup("1");
  // The highest build is made unusable, so of 1, 2 and 3 the choice has to fall on 2.
  writeText(backup("3") / "Contents" / "Resources" / "added", "x");  // does not verify
  backup("2");
  fs::create_directories(applications / (".quenlo-install-" + crypto::randomUUID()));

  // Put back, the build-2 copy equals the download: it is the one that runs, nothing is copied.
  fs::path source = makeBundle(downloads() / kChinese, {.build = "2"});
  EXPECT_TRUE(recorded().relocate(source, true, std::nullopt));
  // Without the " installed" suffix: the copy put back was started as an existing one.
  EXPECT_EQ(launches, std::vector<std::string>{place.string()});
  // With a copy in place again, the remaining backups are swept, including the one that did not
  // verify, and so is the staging folder.
  EXPECT_EQ(listing(applications), std::vector<std::string>{kChinese});
  EXPECT_EQ(buildOf(place), "2");
  EXPECT_NO_THROW(AppInstallation::signingTeam(place));
  // The desktop knows the copy that is back.
  expectDesktopEntryNames(place);

  // A backup that does not verify is neither put back nor removed: the download installs
  // beside it.
  fs::remove_all(place);
  // This time the only backup is damaged and lies in the preferred folder, so no copy can be put
  // back.
  const fs::path damaged =
      makeBundle(system() / (".quenlo-previous-" + crypto::randomUUID()), {.build = "1"});
  writeText(damaged / "Contents" / "Resources" / "added", "x");
  launches.clear();
  EXPECT_TRUE(recorded().relocate(source, true, std::nullopt));
  EXPECT_EQ(launches, std::vector<std::string>{(system() / kChinese).string() + " installed"});
  // Unlike above, there was no copy to restore. The damaged backup stays because it may be the
  // last trace of the user's old copy.
  EXPECT_EQ(listing(system()), (std::vector<std::string>{".quenlo-previous-", kChinese}));
  EXPECT_TRUE(fs::exists(damaged / "Contents" / "Resources" / "added"));
}

// The state of a process from /proc: 'T' when stopped, 0 when it has ended.
char processState(pid_t pid) {
  // A process that has ended but is not yet reaped gives 0 as well, not 'Z'.
  if (ended(pid)) return 0;
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  // The process may have ended since the check above; the text is then empty and the result is 0
  // again.
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST_F(InstallerTest, AKilledInstallerLeavesACompleteCopyAndTheNextOneSweepsUp) {
  SKIP_WHEN_OTHERS_RUN();
  const fs::path applications = home() / "Applications";
  const fs::path installed = applications / kChinese;
  // Both downloads are built once and kept outside the install folder, which is set up anew for
  // each row.
  fs::path oldCopy = makeBundle(downloads() / "old" / kChinese, {.build = "1"});
  fs::path newCopy = makeBundle(downloads() / "new" / kChinese, {.build = "2"});
  // The installer is stopped at one of its steps on the folder, looked at, and killed there.
  struct Row {
    // The rows follow the installer's steps: make the staging folder, copy into it, rename the
    // installed copy to a backup, rename the new copy into place. An installed copy is missing
    // only between the two renames, and there the backup is complete.
    const char* step;
    // In the stop shim's format: the call, the moment, and the beginning of the last part of the
    // new path.
    const char* stopAt;
    std::vector<std::string> folder;
    std::optional<std::string> installedBuild;  // nothing: no installed copy
    std::optional<std::string> backupBuild;     // nothing: no backup
  } cases[] = {
      {"before the staging folder", "mkdir before .quenlo-install-", {kChinese}, "1", {}},
      {"with an empty staging folder",
       "mkdir after .quenlo-install-",
       {".quenlo-install-", kChinese},
       "1",
       {}},
      {"with the new copy staged",
       "rename before .quenlo-previous-",
       {".quenlo-install-", kChinese},
       "1",
       {}},
      {"with only the backup",
       "rename after .quenlo-previous-",
       {".quenlo-install-", ".quenlo-previous-"},
       {},
       "1"},
      {"with the new copy beside the backup",
       "rename after Vocanta 本地转录.app",
       {".quenlo-install-", ".quenlo-previous-", kChinese},
       "2",
       "1"},
  };
  // AddressSanitizer refuses to start when another library is preloaded ahead of its runtime, so
  // its order check is turned off below. Options that are already set are kept in front.
  std::string asanOptions = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("killed ") + c.step);
    // The row before ends with a serving instance. It must be gone before its folder is removed
    // and the port is needed again.
    endProcessesUnder(applications);
    fs::remove_all(applications);
    ASSERT_EQ(std::system(("mkdir -p '" + applications.string() + "' && cp -a '" +
                           oldCopy.string() + "' '" + installed.string() + "'")
                              .c_str()),
              0);
    auto installer = run(newCopy, {"--install-user"},
                         {{"LD_PRELOAD", VOCANTA_STOP_SHIM},
                          {"VOCANTA_STOP_AT", c.stopAt},
                          {"ASAN_OPTIONS", asanOptions + ":verify_asan_link_order=0"}});
    testing::waitUntil(
        [&] {
          char state = processState(installer->pid());
          // Also ends the wait when the installer is gone, so the assertion below reports it at
          // once instead of after 60 seconds.
          return state == 'T' || state == 0;
        },
        seconds(60));
    ASSERT_EQ(processState(installer->pid()), 'T')
        << "the installer did not reach the step: " << installer->standardError();

    // What the folder holds at that step.
    EXPECT_EQ(listing(applications), c.folder);
    if (c.installedBuild) {
      // A signature that verifies covers the whole bundle, so this also shows that the copy is
      // complete.
      EXPECT_NO_THROW(AppInstallation::signingTeam(installed));
      EXPECT_EQ(buildOf(installed), *c.installedBuild);
    }
    if (c.backupBuild) {
      auto backup = firstWithPrefix(applications, ".quenlo-previous-");
      // An ASSERT, because the path is dereferenced next.
      ASSERT_TRUE(backup);
      EXPECT_NO_THROW(AppInstallation::signingTeam(*backup));
      EXPECT_EQ(buildOf(*backup), *c.backupBuild);
    }
    // SIGKILL also ends a stopped process and leaves it no chance to roll back. The kernel
    // releases its lock, so the next installer is not held up.
    installer->kill(SIGKILL);
    EXPECT_EQ(installer->wait(), 128 + SIGKILL);

    // The next installer ends with the new copy installed and serving, and nothing of the
    // killed one left behind.
    ASSERT_TRUE(installServing(newCopy, "2"));
    EXPECT_EQ(listing(applications), std::vector<std::string>{kChinese});
    EXPECT_NO_THROW(AppInstallation::signingTeam(installed));
  }
  // Ends the instance that the last row left serving.
  endProcessesUnder(applications);
}

}  // namespace
}  // namespace vocanta
