// The normal mode's desktop shell seen from outside: the service runs as a child on a virtual
// display with a private session bus, and the test reads its tray item over D-Bus as a desktop's
// tray host would, and finds its alerts on the display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "app/bundle_signature.h"
#include "app/desktop_shell.h"
#include "app/desktop_test_session.h"
#include "app/installation.h"
#include "app/quit_hooks.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace vocanta {
namespace {

namespace fs = std::filesystem;
using testing::DesktopSession;
using testing::ServiceProcess;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Runs the service from another application folder while alive.
class UsingApplication {
 public:
  explicit UsingApplication(const fs::path& folder) {
    const char* now = std::getenv("VOCANTA_TEST_APP_DIR");
    if (now) previous_ = now;
    ::setenv("VOCANTA_TEST_APP_DIR", folder.c_str(), 1);
  }
  ~UsingApplication() {
    if (previous_) {
      ::setenv("VOCANTA_TEST_APP_DIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("VOCANTA_TEST_APP_DIR");
    }
  }

 private:
  std::optional<std::string> previous_;
};

std::string text(GVariant* value) {
  return value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
             ? g_variant_get_string(value, nullptr)
             : "";
}

struct MenuLine {
  int32_t id = 0;
  std::string label;
  std::string type;
  bool enabled = true;
  bool visible = true;
  std::string shortcut;  // "Control+q"
};

std::vector<MenuLine> menuLines(GVariant* layout) {
  // (u(ia{sv}av)): revision, then the root with its children.
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<MenuLine> lines;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuLine line;
    GVariant* properties = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &line.id, &properties, nullptr);
    GVariant* value;
    if ((value = g_variant_lookup_value(properties, "label", G_VARIANT_TYPE_STRING))) {
      line.label = text(value);
      g_variant_unref(value);
    }
    if ((value = g_variant_lookup_value(properties, "type", G_VARIANT_TYPE_STRING))) {
      line.type = text(value);
      g_variant_unref(value);
    }
    if ((value = g_variant_lookup_value(properties, "enabled", G_VARIANT_TYPE_BOOLEAN))) {
      line.enabled = g_variant_get_boolean(value);
      g_variant_unref(value);
    }
    if ((value = g_variant_lookup_value(properties, "visible", G_VARIANT_TYPE_BOOLEAN))) {
      line.visible = g_variant_get_boolean(value);
      g_variant_unref(value);
    }
    if ((value = g_variant_lookup_value(properties, "shortcut", G_VARIANT_TYPE("aas")))) {
      GVariantIter outer;
      g_variant_iter_init(&outer, value);
      GVariant* keys;
      while ((keys = g_variant_iter_next_value(&outer))) {
        gsize n = 0;
        const gchar** parts = g_variant_get_strv(keys, &n);
        for (gsize k = 0; k < n; ++k) {
          if (k) line.shortcut += '+';
          line.shortcut += parts[k];
        }
        g_free(parts);
        g_variant_unref(keys);
      }
      g_variant_unref(value);
    }
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
    if (line.visible) lines.push_back(line);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return lines;
}

// A tray item's menu as a tray host reads it.
struct TrayMenu {
  std::string service;
  std::string path;
  std::vector<MenuLine> lines;
};

std::optional<TrayMenu> trayMenu(DesktopSession& session,
                                 const testing::TrayRegistration& registration,
                                 std::string& error) {
  GVariant* menu = session.call(
      registration.service, registration.path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), &error);
  if (!menu) return std::nullopt;
  GVariant* boxed = nullptr;
  g_variant_get(menu, "(v)", &boxed);
  TrayMenu out{registration.service, g_variant_get_string(boxed, nullptr), {}};
  g_variant_unref(boxed);
  g_variant_unref(menu);
  // The item may register before its menu object is exported: ask until it answers.
  GVariant* layout = nullptr;
  testing::waitUntil(
      [&] {
        layout = session.call(out.service, out.path, "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                              G_VARIANT_TYPE("(u(ia{sv}av))"), &error);
        return layout != nullptr;
      },
      std::chrono::seconds(10));
  if (!layout) return std::nullopt;
  out.lines = menuLines(layout);
  g_variant_unref(layout);
  return out;
}

// Chooses line `index` of `menu`, as a click in the tray host does.
bool clickMenuLine(DesktopSession& session, const TrayMenu& menu, size_t index,
                   std::string& error) {
  GVariant* done = session.call(
      menu.service, menu.path, "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", menu.lines.at(index).id, "clicked", g_variant_new_int32(0), 0u),
      nullptr, &error);
  if (!done) return false;
  g_variant_unref(done);
  return true;
}

// The stand-in service: the build's application folder copied with the quit probe as its
// executable. Its service line names the child that the quit hooks must end.
fs::path probeApplication(const fs::path& parent) {
  fs::path app = testing::copyApplication(parent, "en");
  fs::path executable = app / "Contents" / "MacOS" / "VocantaLocal";
  fs::remove(executable);
  fs::copy_file(
      fs::path(std::getenv("VOCANTA_TEST_BIN_DIR")).parent_path() / "tests" / "shell_quit_probe",
      executable);
  return app;
}

pid_t probeChild(ServiceProcess& probe) {
  const std::string& line = probe.standardOutput();
  auto at = line.find("with child ");
  return at == std::string::npos ? -1 : std::stoi(line.substr(at + 11));
}

// Whether `pid` has ended; kills it when it has not, so that no test leaves it behind.
bool ended(pid_t pid) {
  bool gone = ::kill(pid, 0) != 0 && errno == ESRCH;
  if (!gone) ::kill(pid, SIGKILL);
  return gone;
}

TEST(QuitTest, SignalsStopTheRegisteredProcessesAndEndWithStatusZero) {
  TempDir folder;
  UsingApplication probe(probeApplication(folder.path()));
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ServiceProcess shell(ServiceProcess::Options{
        folder.path() / "root", 0, {}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, true});
    pid_t child = probeChild(shell);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::kill(child, 0), 0);  // running while the service runs
    shell.kill(signal);
    EXPECT_EQ(shell.wait(), 0);
    EXPECT_TRUE(ended(child));
  }
}

// SIGTERM in the middle of a chunk: what was stored stays, and the next start resumes from it.
TEST(QuitTest, TerminationDuringAnUploadKeepsTheStoredPart) {
  TempDir root;
  const std::map<std::string, std::string> noDisplay{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
  const std::string id = "5b0e3a3c-9c1f-4c55-8a1e-2d7f6b1a9e40";
  std::string first(1000000, '\0'), second(1000000, '\0');
  for (size_t i = 0; i < first.size(); ++i) {
    first[i] = static_cast<char>(i * 7 + 1);
    second[i] = static_cast<char>(i * 13 + 5);
  }
  auto chunk = [&](uint16_t port, const std::string& token, const std::string& bytes,
                   int64_t offset, bool final) {
    std::map<std::string, std::string> headers{{"X-Audio-Extension", "wav"},
                                               {"X-Audio-Offset", std::to_string(offset)}};
    if (final) headers["X-Audio-Final"] = "1";
    return testing::pairedExchange(port, token, "PUT", "/v1/notes/" + id + "/audio/0", bytes,
                                   headers);
  };

  auto service = std::make_unique<ServiceProcess>(
      ServiceProcess::Options{root.path(), 0, {}, noDisplay, true});
  std::string token = service->pair();
  ASSERT_EQ(testing::pairedExchange(service->port(), token, "POST", "/v1/notes",
                                    R"({"id":")" + id + R"(","title":"t","parts":1})")
                .status,
            201);
  ASSERT_EQ(chunk(service->port(), token, first, 0, false).status, 200);

  testing::RequestOptions half;
  half.method = "PUT";
  half.path = "/v1/notes/" + id + "/audio/0";
  half.token = token;
  half.headers = {{"X-Audio-Extension", "wav"},
                  {"X-Audio-Offset", "1000000"},
                  {"X-Audio-Final", "1"},
                  {"Content-Length", "1000000"}};
  testing::Client client(service->port());
  client.send(testing::buildRequest(service->port(), half) + second.substr(0, 400000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  service->kill(SIGTERM);
  EXPECT_EQ(service->wait(), 0);
  EXPECT_EQ(service->standardError(),
            "Vocanta local service: no tray is available; running without a tray item.\n");
  client.close();

  std::ifstream stored(root.path() / id / "part-0.wav", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(stored)), {}), first);

  service = std::make_unique<ServiceProcess>(
      ServiceProcess::Options{root.path(), 0, {}, noDisplay, true});
  for (const auto& entry : fs::directory_iterator(root.path())) {
    EXPECT_NE(entry.path().filename().string().rfind("incoming-", 0), 0u) << entry.path();
  }
  auto resent = chunk(service->port(), token, first, 0, false);
  ASSERT_EQ(resent.status, 200) << resent.raw;
  EXPECT_EQ(nlohmann::json::parse(resent.body)["received_bytes"], 1000000);
  auto last = chunk(service->port(), token, second, 1000000, true);
  ASSERT_EQ(last.status, 200) << last.raw;
  EXPECT_EQ(nlohmann::json::parse(last.body)["received_bytes"], 2000000);
}

// Reads the first alert a program on the display shows, through the accessibility bus as a
// screen reader would, prints its title, texts and buttons one per line ("role<TAB>name"), then
// presses its only button.
constexpr const char* kAlertReader = R"(
import sys, time
import gi
gi.require_version('Atspi', '2.0')
from gi.repository import Atspi

def walk(node, roles, found):
    try:
        role = node.get_role_name()
    except Exception:
        return
    if role in roles:
        found.append((role, node.get_name(), node))
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            walk(child, roles, found)

deadline = time.time() + float(sys.argv[1])
while time.time() < deadline:
    desktop = Atspi.get_desktop(0)
    alerts = []
    for i in range(desktop.get_child_count()):
        application = desktop.get_child_at_index(i)
        if application is not None:
            walk(application, ('alert', 'dialog'), alerts)
    for role, name, alert in alerts:
        parts = []
        walk(alert, ('label', 'push button'), parts)
        buttons = [node for r, _, node in parts if r == 'push button']
        if not buttons or len(parts) < 3:
            continue  # still being built
        print(role + '\t' + name)
        for r, n, _ in parts:
            print(r + '\t' + n)
        sys.stdout.flush()
        if len(sys.argv) < 3 or sys.argv[2] != 'look':
            buttons[0].get_action_iface().do_action(0)
        sys.exit(0)
    time.sleep(0.2)
sys.exit(1)
)";

// Runs the alert reader against `session`'s display and bus; its output.
std::string readAndPressAlert(const DesktopSession& session, const fs::path& folder,
                              int waitSeconds = 20, bool press = true) {
  fs::path script = folder / "alert_reader.py";
  std::ofstream(script) << kAlertReader;
  return testing::capture("DISPLAY='" + session.display() + "' DBUS_SESSION_BUS_ADDRESS='" +
                          session.busAddress() + "' /usr/bin/python3 '" + script.string() + "' " +
                          std::to_string(waitSeconds) + (press ? "" : " look") + " 2>/dev/null");
}

// The shell runs from installed copies here: without arguments, on a display and with no
// terminal, a start is an open from the desktop, and a copy outside the install folders would
// install itself.
class ShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    copiesBefore = new std::set<fs::path>(systemCopies());
    session = new DesktopSession();
    installedHome = new TempDir();
    installed = new UsingApplication(testing::copyApplication(installedHome->path(), "zh-CN"));
  }
  static void TearDownTestSuite() {
    // No start of the suite installed anything into the system's install folder.
    EXPECT_EQ(systemCopies(), *copiesBefore);
    delete copiesBefore;
    delete installed;
    delete installedHome;
    delete session;
    session = nullptr;
  }
  // Options for the application folder in use, with HOME where it counts as installed.
  static ServiceProcess::Options options(const fs::path& root, std::vector<std::string> arguments,
                                         bool waitForStart = true, bool accessible = false) {
    auto environment = session->environment(accessible);
    fs::path app = testing::serviceExecutable().parent_path().parent_path().parent_path();
    environment["HOME"] = testing::homeOf(app).string();
    return ServiceProcess::Options{root, 0, std::move(arguments), std::move(environment),
                                   waitForStart};
  }
  static DesktopSession* session;
  static TempDir* installedHome;
  static UsingApplication* installed;
  static std::set<fs::path>* copiesBefore;

  static std::set<fs::path> systemCopies() {
    std::set<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it("/opt", ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (isKnownBundleName(name) || name.rfind(".quenlo-", 0) == 0) out.insert(it->path());
    }
    return out;
  }
};
std::set<fs::path>* ShellTest::copiesBefore = nullptr;
DesktopSession* ShellTest::session = nullptr;
TempDir* ShellTest::installedHome = nullptr;
UsingApplication* ShellTest::installed = nullptr;

TEST_F(ShellTest, TrayItemInTheInterfaceLanguageAndQuitFromItsMenu) {
  struct Case {
    const char* name;
    std::optional<std::string> locale;
    std::string product, running, open, quit;
    bool withIcon = true;  // false: the icon file is unreadable
  };
  const Case cases[] = {
      {"en", "en", "Vocanta Local Transcription", "Vocanta · Local transcription is running",
       "Open local data folder", "Quit Vocanta"},
      {"zh-TW", "zh-TW", "Vocanta 本地轉錄", "Vocanta · 本地轉錄服務已啟動", "打開本地資料夾",
       "結束本地服務"},
      {"zh-CN", "zh-CN", "Vocanta 本地转录", "Vocanta · 本地转录服务已启动", "打开本地数据文件夹",
       "退出本地服务"},
      {"fr", "fr", "Vocanta 本地转录", "Vocanta · 本地转录服务已启动", "打开本地数据文件夹",
       "退出本地服务"},
      {"no key, unreadable icon", std::nullopt, "Vocanta 本地转录", "Vocanta · 本地转录服务已启动",
       "打开本地数据文件夹", "退出本地服务", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    fs::path app = testing::copyApplication(folder.path(), c.locale);
    fs::path icon = app / "Contents" / "Resources" / "vocanta-menu.png";
    ASSERT_TRUE(fs::exists(icon));  // the build drew it
    if (!c.withIcon) std::ofstream(icon, std::ios::trunc) << "not an image";
    UsingApplication using_(app);
    // The desktop's default handler of folders, as a file manager would be registered.
    fs::create_directories(folder.path() / "config");
    fs::create_directories(folder.path() / "data" / "applications");
    fs::path opener = folder.path() / "opener.sh";
    fs::path opened = folder.path() / "opened";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << "'\n";
    fs::permissions(opener, fs::perms::owner_all);
    std::ofstream(folder.path() / "data" / "applications" / "test-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Opener\nExec=" << opener.string()
        << " %u\nMimeType=inode/directory;\n";
    std::ofstream(folder.path() / "config" / "mimeapps.list")
        << "[Default Applications]\ninode/directory=test-opener.desktop\n";

    session->clearRegistrations();
    ServiceProcess::Options start = options(folder.path() / "root", {});
    start.environment["XDG_CONFIG_HOME"] = (folder.path() / "config").string();
    start.environment["XDG_DATA_HOME"] = (folder.path() / "data").string();
    ServiceProcess service(start);

    auto registration = session->waitForRegistration(std::chrono::seconds(20));
    ASSERT_TRUE(registration) << service.standardError();
    std::string error;
    GVariant* all = session->call(
        registration->service, registration->path, "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"), &error);
    ASSERT_TRUE(all) << error;
    GVariant* properties = g_variant_get_child_value(all, 0);
    auto property = [&](const char* name) {
      GVariant* value = g_variant_lookup_value(properties, name, nullptr);
      std::string out;
      if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
        out = g_variant_get_string(value, nullptr);
      } else {
        out = text(value);
      }
      if (value) g_variant_unref(value);
      return out;
    };
    EXPECT_EQ(property("Title"), c.product);
    EXPECT_EQ(property("IconAccessibleDesc"), c.product);
    if (c.withIcon) {
      EXPECT_EQ(property("IconName"), "vocanta-menu");
      EXPECT_EQ(property("IconThemePath"), (app / "Contents" / "Resources").string());
    } else {
      EXPECT_EQ(property("IconName"), "audio-input-microphone-symbolic");
    }
    EXPECT_EQ(property("Status"), "Active");
    std::string menuPath = property("Menu");
    g_variant_unref(properties);
    g_variant_unref(all);
    ASSERT_FALSE(menuPath.empty());

    // The item may register before its menu object is exported: ask until it answers.
    GVariant* layout = nullptr;
    testing::waitUntil(
        [&] {
          layout =
              session->call(registration->service, menuPath, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                            G_VARIANT_TYPE("(u(ia{sv}av))"), &error);
          return layout != nullptr;
        },
        std::chrono::seconds(10));
    ASSERT_TRUE(layout) << error;
    std::vector<MenuLine> lines = menuLines(layout);
    g_variant_unref(layout);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].label, c.running);
    EXPECT_FALSE(lines[0].enabled);
    EXPECT_EQ(lines[1].type, "separator");
    EXPECT_EQ(lines[2].label, c.open);
    EXPECT_TRUE(lines[2].enabled);
    EXPECT_EQ(lines[2].shortcut, "");
    EXPECT_EQ(lines[3].label, c.quit);
    EXPECT_TRUE(lines[3].enabled);
    EXPECT_EQ(lines[3].shortcut, "Control+q");

    // The desktop knows this copy now.
    std::ifstream entry(folder.path() / "data" / "applications" /
                        "com.quenlo.local-transcription.desktop");
    std::string entryText((std::istreambuf_iterator<char>(entry)), {});
    EXPECT_NE(entryText.find("\nName=" + c.product + "\n"), std::string::npos) << entryText;
    EXPECT_NE(entryText.find("\nExec=\"" + (app / "Contents" / "MacOS" / "VocantaLocal").string() +
                             "\"\n"),
              std::string::npos)
        << entryText;

    GVariant* clicked =
        session->call(registration->service, menuPath, "com.canonical.dbusmenu", "Event",
                      g_variant_new("(isvu)", lines[2].id, "clicked", g_variant_new_int32(0), 0u),
                      nullptr, &error);
    ASSERT_TRUE(clicked) << error;
    g_variant_unref(clicked);
    for (auto until = Clock::now() + std::chrono::seconds(10);
         !fs::exists(opened) && Clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream openedURI(opened);
    // The handler gets the folder as a path (it accepts URIs, and a local one arrives as a path).
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(openedURI)), {}),
              (folder.path() / "root").string());

    GVariant* done =
        session->call(registration->service, menuPath, "com.canonical.dbusmenu", "Event",
                      g_variant_new("(isvu)", lines[3].id, "clicked", g_variant_new_int32(0), 0u),
                      nullptr, &error);
    ASSERT_TRUE(done) << error;
    g_variant_unref(done);
    EXPECT_EQ(service.wait(std::chrono::seconds(20)), 0);
    EXPECT_EQ(service.standardError(), "");
  }
}

TEST_F(ShellTest, StartFailureAlertInTheInterfaceLanguageEndsThePressOfItsButton) {
  // A file where the data folder belongs: the data directory cannot be used.
  TempDir home;
  std::ofstream(home.path() / "VocantaLocal") << "not a folder";
  ServiceProcess::Options failing = options("", {}, false, true);
  failing.environment["XDG_DATA_HOME"] = home.path().string();
  ServiceProcess service(failing);
  std::string alert = readAndPressAlert(*session, home.path());
  EXPECT_EQ(alert,
            "alert\t无法启动 Vocanta 本地转录\n"
            "label\t无法启动 Vocanta 本地转录\n"
            "label\t发现两套本地数据或无法安全迁移的目录。请先备份现有数据，再联系支持。\n"
            "push button\t退出\n");
  EXPECT_EQ(service.wait(std::chrono::seconds(20)), 2);
  EXPECT_EQ(service.standardOutput(), "");
  EXPECT_TRUE(fs::is_regular_file(home.path() / "VocantaLocal"));

  // Without a display the same texts, in the build's language, go to standard error.
  TempDir folder;
  UsingApplication english(testing::copyApplication(folder.path(), "en"));
  ServiceProcess::Options headless{"", 0, {}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, false};
  headless.environment["XDG_DATA_HOME"] = home.path().string();
  ServiceProcess withoutDisplay(headless);
  EXPECT_EQ(withoutDisplay.wait(std::chrono::seconds(20)), 2);
  EXPECT_EQ(withoutDisplay.standardError(),
            "Could not start Vocanta Local Transcription: Vocanta found conflicting local data "
            "locations. Back up your local data and contact support.\n");
}

TEST_F(ShellTest, QuitFromTheMenuStopsTheRegisteredProcesses) {
  TempDir folder;
  UsingApplication probe(probeApplication(folder.path()));
  session->clearRegistrations();
  ServiceProcess shell(options(folder.path() / "root", {}));
  pid_t child = probeChild(shell);
  ASSERT_GT(child, 0);
  auto registration = session->waitForRegistration(std::chrono::seconds(20));
  ASSERT_TRUE(registration);
  std::string error;
  GVariant* menu = session->call(
      registration->service, registration->path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), &error);
  ASSERT_TRUE(menu) << error;
  GVariant* boxed = nullptr;
  g_variant_get(menu, "(v)", &boxed);
  std::string menuPath = g_variant_get_string(boxed, nullptr);
  g_variant_unref(boxed);
  g_variant_unref(menu);
  GVariant* layout =
      session->call(registration->service, menuPath, "com.canonical.dbusmenu", "GetLayout",
                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                    G_VARIANT_TYPE("(u(ia{sv}av))"), &error);
  ASSERT_TRUE(layout) << error;
  std::vector<MenuLine> lines = menuLines(layout);
  g_variant_unref(layout);
  ASSERT_EQ(lines.size(), 4u);
  ASSERT_EQ(lines[3].label, "Quit Vocanta");
  ASSERT_EQ(::kill(child, 0), 0);

  GVariant* done = session->call(
      registration->service, menuPath, "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", lines[3].id, "clicked", g_variant_new_int32(0), 0u), nullptr, &error);
  ASSERT_TRUE(done) << error;
  g_variant_unref(done);
  EXPECT_EQ(shell.wait(), 0);
  EXPECT_TRUE(ended(child));
}

TEST_F(ShellTest, InstallCompleteAlertOnlyWhenTheInstallerAsksForIt) {
  TempDir folder;
  fs::path app = testing::copyApplication(folder.path(), "en");
  UsingApplication english(app);
  ServiceProcess installed(options(
      folder.path() / "root",
      {"--quenlo-installed-path=" + app.string(), "--quenlo-install-complete"}, true, true));
  EXPECT_EQ(readAndPressAlert(*session, folder.path()),
            "alert\tVocanta is installed\n"
            "label\tVocanta is installed\n"
            "label\tVocanta is running. Return to the website and turn on Local mode.\n"
            "push button\tDone\n");
  // The service goes on after the alert.
  testing::RequestOptions status;
  EXPECT_EQ(testing::rawExchange(installed.port(), testing::buildRequest(installed.port(), status))
                .status,
            200);
  installed.kill(SIGTERM);
  EXPECT_EQ(installed.wait(), 0);

  // SIGTERM while the alert waits for its button: the process still ends in order.
  ServiceProcess waiting(options(
      folder.path() / "root",
      {"--quenlo-installed-path=" + app.string(), "--quenlo-install-complete"}, true, true));
  EXPECT_NE(readAndPressAlert(*session, folder.path(), 20, false), "");
  waiting.kill(SIGTERM);
  EXPECT_EQ(waiting.wait(), 0);

  // The completion argument without an installed path shows nothing.
  ServiceProcess plain(options(folder.path() / "root", {"--quenlo-install-complete"}, true, true));
  EXPECT_EQ(readAndPressAlert(*session, folder.path(), 3), "");
  plain.kill(SIGTERM);
  EXPECT_EQ(plain.wait(), 0);
}

// A desktop of its own for an installation into /opt: a mount and process namespace with an
// empty /opt, so that nothing of the machine's is touched and no other instance of the service
// is in sight. Its first process runs `script` (standard output into a file) and then keeps the
// namespace for the installed copy until the object goes away.
class InstallNamespace {
 public:
  static bool available() {
    return ::geteuid() == 0 &&
           std::system("unshare --mount --pid --fork --propagation private true 2>/dev/null") == 0;
  }

  explicit InstallNamespace(const DesktopSession& session) {
    // A downloaded build names the website's origins: the installer asks a running copy for
    // its status as that website.
    fs::path downloaded = testing::copyApplication(folder_.path(), "zh-CN");
    fs::path plist = downloaded / "Contents" / "Info.plist";
    std::ifstream in(plist);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    text.replace(text.rfind("</dict>"), 7,
                 "\t<key>QuenloAllowedOrigins</key>\n\t<array>\n\t\t<string>"
                 "http://localhost:14000</string>\n\t</array>\n</dict>");
    std::ofstream(plist, std::ios::trunc) << text;
    signature::sign(downloaded, std::nullopt);
    environment_ = session.environment(true);
    environment_["HOME"] = emptyHome_.path().string();  // the copy is not in ~/Applications
    environment_["QUENLO_LOCAL_PORT"] = std::to_string(port_);
    environment_["VOCANTA_LOCAL_ROOT"] = (folder_.path() / "root").string();
    environment_["VOCANTA_OPENED"] = (downloaded / "Contents" / "MacOS" / "VocantaLocal").string();
    environment_["VOCANTA_GO"] = (folder_.path() / "go").string();
  }
  ~InstallNamespace() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);  // ends the namespace and everything in it
      int raw = 0;
      ::waitpid(pid_, &raw, 0);
    }
  }

  // "$VOCANTA_OPENED" is the downloaded copy's executable; "$VOCANTA_GO" a file `go` makes.
  void run(const std::string& script) {
    const std::string whole = "mount -t tmpfs none /opt || exit 97; " + script + "; exec sleep 600";
    output_ = folder_.path() / "namespace.out";
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& [name, value] : environment_) ::setenv(name.c_str(), value.c_str(), 1);
      int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::execl("/usr/bin/unshare", "unshare", "--mount", "--pid", "--kill-child", "--mount-proc",
              "--propagation", "private", "/bin/sh", "-c", whole.c_str(), nullptr);
      ::_exit(127);
    }
  }
  void go() { std::ofstream(folder_.path() / "go") << ""; }

  uint16_t port() const { return port_; }
  const fs::path& folder() const { return folder_.path(); }
  std::string output() const {
    std::ifstream in(output_);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  bool serving() const {
    try {
      testing::RequestOptions status;
      return testing::rawExchange(port_, testing::buildRequest(port_, status)).status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }
  // Whether the installer's copy in /opt runs, started with the install-complete argument.
  static bool installedCopyRuns() {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream in(entry.path() / "cmdline");
      std::string arguments((std::istreambuf_iterator<char>(in)), {});
      if (arguments.find("--quenlo-installed-path=/opt/Vocanta 本地转录.app") !=
              std::string::npos &&
          arguments.find("--quenlo-install-complete") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  TempDir folder_, emptyHome_;
  uint16_t port_ = testing::freePort();
  std::map<std::string, std::string> environment_;
  fs::path output_;
  pid_t pid_ = -1;
};

constexpr const char* kInstallCompleteAlert =
    "alert\tVocanta 安装完成\n"
    "label\tVocanta 安装完成\n"
    "label\t本地组件已启动。回到网页，开启本地模式即可使用。\n"
    "push button\t完成\n";

// Opened from the desktop while it lies outside the install folders, the application folder
// installs itself into /opt, and the installed copy serves and says so.
TEST_F(ShellTest, DirectOpenInstallsIntoOptAndTheInstalledCopyAnnouncesIt) {
  if (!InstallNamespace::available()) GTEST_SKIP() << "mount and process namespaces need root";
  InstallNamespace space(*session);
  space.run("\"$VOCANTA_OPENED\" </dev/null >/dev/null 2>&1; echo opened $?");
  EXPECT_EQ(readAndPressAlert(*session, space.folder(), 60), kInstallCompleteAlert);
  EXPECT_TRUE(space.serving());
  EXPECT_EQ(space.output(), "opened 0\n");
  EXPECT_TRUE(InstallNamespace::installedCopyRuns());
}

// A copy that runs in place (started through a link) and is opened again from the desktop
// starts an installer of itself; the installer stops it, as it is idle, and the installed copy
// takes over.
TEST_F(ShellTest, ReopenFromTheDesktopInstallsTheRunningCopy) {
  if (!InstallNamespace::available()) GTEST_SKIP() << "mount and process namespaces need root";
  InstallNamespace space(*session);
  space.run(
      "\"$VOCANTA_OPENED\" https://example.com/open </dev/null >/dev/null 2>&1 & "
      "while [ ! -e \"$VOCANTA_GO\" ]; do sleep 0.1; done; "
      "\"$VOCANTA_OPENED\" </dev/null >/dev/null 2>&1; echo reopened $?; wait; echo ended $?");
  ASSERT_TRUE(testing::waitUntil([&] { return space.serving(); }, std::chrono::seconds(30)));
  EXPECT_FALSE(InstallNamespace::installedCopyRuns());
  space.go();
  EXPECT_EQ(readAndPressAlert(*session, space.folder(), 60), kInstallCompleteAlert);
  EXPECT_TRUE(space.serving());
  EXPECT_TRUE(InstallNamespace::installedCopyRuns());
  // The reopen handed itself over at once; the copy that ran in place ended in order.
  EXPECT_EQ(space.output(), "reopened 0\nended 0\n");
}

// Opened from the desktop, a service without a tray item would run unseen: the desktop's
// notifications say that it runs, in the interface language.
TEST_F(ShellTest, FromTheDesktopWithoutATrayANotificationSaysTheServiceRuns) {
  DesktopSession desktop(false, true);
  struct Case {
    const char* locale;
    std::string product, title, text;
  };
  const Case cases[] = {
      {"en", "Vocanta Local Transcription", "Vocanta is running in the background",
       "This desktop shows no tray icons, so Vocanta has no menu here. Return to the website and "
       "turn on Local mode."},
      {"zh-TW", "Vocanta 本地轉錄", "Vocanta 本地轉錄正在背景執行",
       "此桌面不顯示系統匣圖示，因此沒有 Vocanta 選單。回到網頁，開啟本地模式即可使用。"},
      {"zh-CN", "Vocanta 本地转录", "Vocanta 本地转录正在后台运行",
       "此桌面不显示托盘图标，因此没有 Vocanta 菜单。回到网页，开启本地模式即可使用。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    TempDir folder;
    fs::path app = testing::copyApplication(folder.path(), c.locale);
    UsingApplication using_(app);
    auto environment = desktop.environment();
    environment["HOME"] = testing::homeOf(app).string();
    ServiceProcess service(ServiceProcess::Options{folder.path() / "root", 0, {}, environment});
    auto notification = desktop.waitForNotification(std::chrono::seconds(20));
    ASSERT_TRUE(notification) << service.standardError();
    EXPECT_EQ(notification->applicationName, c.product);
    EXPECT_EQ(notification->title, c.title);
    EXPECT_EQ(notification->text, c.text);
    EXPECT_EQ(notification->desktopEntry, "com.quenlo.local-transcription");
    gchar* icon = g_filename_from_uri(notification->icon.c_str(), nullptr, nullptr);
    EXPECT_EQ(icon ? std::string(icon) : notification->icon,
              (app / "Contents" / "Resources" / "vocanta-menu.png").string());
    g_free(icon);
    // Standard error says so as well, and the service serves.
    EXPECT_EQ(service.standardError(),
              "Vocanta local service: no tray is available; running without a tray item.\n");
    testing::RequestOptions status;
    EXPECT_EQ(
        testing::rawExchange(service.port(), testing::buildRequest(service.port(), status)).status,
        200);
    service.kill(SIGTERM);
    EXPECT_EQ(service.wait(), 0);
  }

  // A program that starts the service in place reads its standard error itself.
  TempDir folder;
  auto environment = desktop.environment();
  environment["HOME"] = installedHome->path().string();
  ServiceProcess inPlace(
      ServiceProcess::Options{folder.path() / "root", 0, {"--in-place"}, environment});
  EXPECT_FALSE(desktop.waitForNotification(std::chrono::seconds(3)));
  inPlace.kill(SIGTERM);
  EXPECT_EQ(inPlace.wait(), 0);
}

// Nothing is shown for a second launch, which the running copy takes as a reopen, nor for a
// port already taken, which ends the start with status 1: not even where the desktop has no tray.
TEST_F(ShellTest, WithoutATraySecondLaunchAndTakenPortShowNothing) {
  DesktopSession desktop(false, true);
  TempDir first, second, third;
  auto environment = desktop.environment();
  environment["HOME"] = installedHome->path().string();
  ServiceProcess running(ServiceProcess::Options{first.path(), 0, {}, environment});
  ASSERT_TRUE(desktop.waitForNotification(std::chrono::seconds(20))) << running.standardError();

  ServiceProcess again(ServiceProcess::Options{second.path() / "root", 0, {}, environment, false});
  EXPECT_EQ(again.wait(std::chrono::seconds(20)), 0);
  EXPECT_EQ(again.standardError(), "");
  EXPECT_FALSE(fs::exists(second.path() / "root"));  // handed over, not started
  EXPECT_FALSE(desktop.waitForNotification(std::chrono::seconds(3)));
  running.kill(SIGTERM);
  EXPECT_EQ(running.wait(), 0);

  ServiceProcess holder(options(first.path(), {"--headless"}));
  ServiceProcess::Options taken{third.path(), holder.port(), {}, environment, false};
  ServiceProcess blocked(taken);
  EXPECT_EQ(blocked.wait(std::chrono::seconds(20)), 1);
  EXPECT_EQ(blocked.standardError().rfind("Local service could not listen: ", 0), 0u)
      << blocked.standardError();
  EXPECT_FALSE(desktop.waitForNotification(std::chrono::seconds(1)));
}

// Where the desktop shows neither tray items nor notifications, an alert says that the service
// runs; the service goes on after its button.
TEST_F(ShellTest, WithoutATrayOrNotificationsAnAlertSaysTheServiceRuns) {
  DesktopSession bare(false);
  TempDir root, scratch;
  auto environment = bare.environment(true);
  environment["HOME"] = installedHome->path().string();
  ServiceProcess service(ServiceProcess::Options{root.path(), 0, {}, environment, true});
  EXPECT_EQ(readAndPressAlert(bare, scratch.path()),
            "alert\tVocanta 本地转录正在后台运行\n"
            "label\tVocanta 本地转录正在后台运行\n"
            "label\t此桌面不显示托盘图标，因此没有 Vocanta 菜单。回到网页，开启本地模式即可使用。\n"
            "push button\t好\n");
  EXPECT_EQ(service.standardError(),
            "Vocanta local service: no tray is available; running without a tray item.\n");
  testing::RequestOptions status;
  EXPECT_EQ(
      testing::rawExchange(service.port(), testing::buildRequest(service.port(), status)).status,
      200);
  service.kill(SIGINT);
  EXPECT_EQ(service.wait(), 0);
}

// A desktop without a handler of folders: the open-data-folder line says where the folder is,
// each time it is chosen, and the service goes on.
TEST_F(ShellTest, OpeningTheDataFolderWithoutAFileManagerSaysWhereItIs) {
  struct Case {
    const char* locale;
    std::string title, text, button, quit;
  };
  const Case cases[] = {
      {"en", "Could not open the local data folder",
       "No application could open the folder. Vocanta keeps its local data in:", "OK",
       "Quit Vocanta"},
      {"zh-TW", "無法打開本地資料夾", "沒有可以開啟資料夾的應用程式。本地資料儲存在：", "好",
       "結束本地服務"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    TempDir folder;
    UsingApplication using_(testing::copyApplication(folder.path(), c.locale));
    for (const char* name : {"config", "data", "shared"})
      fs::create_directories(folder.path() / name);
    ServiceProcess::Options start = options(folder.path() / "root", {}, true, true);
    start.environment["XDG_CONFIG_HOME"] = (folder.path() / "config").string();
    start.environment["XDG_DATA_HOME"] = (folder.path() / "data").string();
    start.environment["XDG_DATA_DIRS"] = (folder.path() / "shared").string();
    session->clearRegistrations();
    ServiceProcess service(start);
    auto registration = session->waitForRegistration(std::chrono::seconds(20));
    ASSERT_TRUE(registration) << service.standardError();
    std::string error;
    auto menu = trayMenu(*session, *registration, error);
    ASSERT_TRUE(menu) << error;
    ASSERT_EQ(menu->lines.size(), 4u);
    ASSERT_EQ(menu->lines[3].label, c.quit);

    const std::string alert = "alert\t" + c.title + "\nlabel\t" + c.title + "\nlabel\t" + c.text +
                              "\n" + (folder.path() / "root").string() + "\npush button\t" +
                              c.button + "\n";
    for (int time = 1; time <= 2; ++time) {
      SCOPED_TRACE(time);
      ASSERT_TRUE(clickMenuLine(*session, *menu, 2, error)) << error;
      EXPECT_EQ(readAndPressAlert(*session, folder.path()), alert);
    }
    ASSERT_TRUE(clickMenuLine(*session, *menu, 3, error)) << error;
    EXPECT_EQ(service.wait(std::chrono::seconds(20)), 0);
    EXPECT_EQ(service.standardError(), "");
  }
}

TEST_F(ShellTest, TakenPortEndsWithStatusOneAndNoAlert) {
  TempDir first, second;
  ServiceProcess service(options(first.path(), {"--headless"}));
  ServiceProcess::Options taken = options(second.path(), {}, false);
  taken.port = service.port();
  ServiceProcess blocked(taken);
  EXPECT_EQ(blocked.wait(std::chrono::seconds(20)), 1);  // no alert waits for a press
  EXPECT_EQ(blocked.standardError().rfind("Local service could not listen: ", 0), 0u)
      << blocked.standardError();
}

TEST_F(ShellTest, SecondLaunchIsHandedToTheRunningOne) {
  TempDir first, second;
  session->clearRegistrations();
  ServiceProcess running(options(first.path(), {}));
  auto registration = session->waitForRegistration(std::chrono::seconds(20));
  ASSERT_TRUE(registration);

  // Another data root and another port: only the hand-over stops it from starting a service.
  auto start = Clock::now();
  ServiceProcess again(options(second.path() / "root", {"https://example.com/open"}, false));
  EXPECT_EQ(again.wait(std::chrono::seconds(20)), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(again.standardOutput(), "");
  EXPECT_EQ(again.standardError(), "");
  EXPECT_FALSE(fs::exists(second.path() / "root"));
  auto calls = session->applicationCalls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "com.quenlo.local-transcription CommandLine"),
            calls.end())
      << ::testing::PrintToString(calls);

  // The running one goes on serving, and SIGTERM ends it in order.
  testing::RequestOptions status;
  EXPECT_EQ(
      testing::rawExchange(running.port(), testing::buildRequest(running.port(), status)).status,
      200);
  running.kill(SIGTERM);
  EXPECT_EQ(running.wait(), 0);
}

}  // namespace
}  // namespace vocanta
