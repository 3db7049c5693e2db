#include "app/desktop_shell.h"

#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/alert.h"
#include "app/bundle.h"
#include "app/desktop_entry.h"
#include "app/desktop_notification.h"
#include "app/installation.h"
#include "app/language.h"
#include "app/launch.h"
#include "app/quit_hooks.h"
#include "app/resolve_installation.h"
#include "app/tray_item.h"
#include "base/app_folder.h"
#include "base/product.h"

namespace vocanta {

namespace {

constexpr int kStartFailureStatus = 2;

// The shell's state; one per process, alive until exit. Touched only on the main thread.
struct Shell {
  StartService startService;
  CompanionLanguage language = CompanionLanguage::simplified;
  bool onScreen = false;
  bool fromDesktop = false;  // started by the desktop: nobody reads standard error
  bool openedByURL = false;  // only ever turns true
  bool showInstallComplete = false;
  // The copy the desktop should know: the installed one this process was started as, or the
  // running folder.
  std::optional<std::filesystem::path> installedBundle;
  std::optional<std::filesystem::path> dataDirectory;  // set once the service runs
  std::unique_ptr<TrayItem> item;
  GApplication* application = nullptr;  // with a display
  GMainLoop* loop = nullptr;            // without one
  bool quitting = false;
};

[[noreturn]] void exitNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

bool displayNamed() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

bool hasArgument(const std::vector<std::string>& arguments, const std::string& wanted) {
  for (const auto& a : arguments) {
    if (a == wanted) return true;
  }
  return false;
}

std::optional<std::filesystem::path> installedPathArgument(
    const std::vector<std::string>& arguments) {
  constexpr std::string_view kPrefix = "--quenlo-installed-path=";
  for (const auto& a : arguments) {
    if (a.rfind(kPrefix, 0) == 0) return std::filesystem::path(a.substr(kPrefix.size()));
  }
  return std::nullopt;
}

// Whether an open of `bundle` should install it, the installed copy being `installed`.
bool installOnOpen(const std::filesystem::path& bundle, bool directOpen,
                   const std::optional<std::filesystem::path>& installed) {
  AppInstallation candidates;
  candidates.directories = installDirectories({});
  return candidates.shouldInstallOnOpen(bundle, directOpen, installed);
}

// The one way out after a successful start: stop what must not outlive the process, then end
// the loop. The menu's quit item, SIGTERM and SIGINT all come here.
void orderlyQuit(Shell& shell) {
  if (shell.quitting) return;
  shell.quitting = true;
  quit_hooks::runAll();
  if (shell.onScreen) dismissAlert();
  if (shell.application) g_application_quit(shell.application);
  if (shell.loop) g_main_loop_quit(shell.loop);
}

gboolean onQuitSignal(gpointer data) {
  orderlyQuit(*static_cast<Shell*>(data));
  return G_SOURCE_CONTINUE;
}

// The menu's open-data-folder line: the desktop's handler of folders (a file manager) opens the
// data root. Without one the person learns where the folder is instead.
void openDataFolder(const Shell& shell) {
  if (!shell.dataDirectory) return;
  gchar* uri = g_filename_to_uri(shell.dataDirectory->c_str(), nullptr, nullptr);
  bool opened = uri && g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  g_free(uri);
  if (opened) return;
  const ShellTexts& texts = shellTexts(shell.language);
  showMessage(std::string(texts.openFolderFailureTitle),
              std::string(texts.openFolderFailureText) + "\n" + shell.dataDirectory->string(),
              std::string(texts.openFolderFailureButton));
}

// Opened from the desktop, a service without a tray item would run unseen: a notification says
// that it runs, or an alert where the desktop shows no notifications.
void announceWithoutTray(const Shell& shell, const AppBundle& bundle) {
  const ShellTexts& texts = shellTexts(shell.language);
  std::string icon = "audio-input-microphone-symbolic";
  if (auto resources = bundle.resources()) {
    std::filesystem::path image = app_folder::menuIcon(*resources);
    std::error_code missing;
    if (std::filesystem::is_regular_file(image, missing)) {
      if (gchar* uri = g_filename_to_uri(image.c_str(), nullptr, nullptr)) {
        icon = uri;
        g_free(uri);
      }
    }
  }
  const std::string title(texts.noTrayTitle), text(texts.noTrayText);
  if (!showDesktopNotification(std::string(texts.productName), icon, title, text)) {
    showMessage(title, text, std::string(texts.noTrayButton));
  }
}

// The start sequence, then the tray item and the install-complete alert.
void finishLaunching(Shell& shell) {
  const ShellTexts& texts = shellTexts(shell.language);
  try {
    shell.dataDirectory = shell.startService();
  } catch (const std::exception& error) {
    showAlert(shell.onScreen, std::string(texts.startFailureTitle), error.what(),
              std::string(texts.startFailureButton));
    exitNow(kStartFailureStatus);
  }
  if (!shell.dataDirectory) exitNow(0);  // another instance serves

  // Make the desktop know this copy (menus, launchers). A copy run without a desktop session
  // leaves the user's entries alone.
  AppBundle bundle = AppBundle::running();
  if (shell.onScreen && bundle.isBundle()) {
    registerDesktopEntry(shell.installedBundle.value_or(*bundle.path()), texts.productName);
  }

  if (shell.onScreen) {
    shell.item = TrayItem::create(
        texts, bundle.resources(), [&shell] { openDataFolder(shell); },
        [&shell] { orderlyQuit(shell); });
  }
  if (!shell.item) {
    std::fputs("Vocanta local service: no tray is available; running without a tray item.\n",
               stderr);
    std::fflush(stderr);
  }
  if (shell.showInstallComplete) {
    showAlert(shell.onScreen, std::string(texts.installCompleteTitle),
              std::string(texts.installCompleteText), std::string(texts.installCompleteButton));
  }
  if (!shell.item && shell.onScreen && shell.fromDesktop) announceWithoutTray(shell, bundle);
}

// Another launch of this program while this one runs.
void reopen(Shell& shell, GApplicationCommandLine* commandLine) {
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(commandLine, &argc);
  std::vector<std::string> arguments;
  for (gint i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  g_strfreev(argv);

  bool stdinIsTerminal = false;
  if (GInputStream* in = g_application_command_line_get_stdin(commandLine)) {
    if (G_IS_UNIX_INPUT_STREAM(in)) {
      stdinIsTerminal = ::isatty(g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(in)));
    }
    g_object_unref(in);
  }
  const char* display = g_application_command_line_getenv(commandLine, "DISPLAY");
  const char* wayland = g_application_command_line_getenv(commandLine, "WAYLAND_DISPLAY");
  bool hasDisplay = (display && *display) || (wayland && *wayland);
  LaunchKind kind = launchKind(arguments, hasDisplay, stdinIsTerminal);
  shell.openedByURL |= kind.openedByURL;

  if (!shell.dataDirectory) return;  // the service never started
  AppBundle bundle = AppBundle::running();
  if (!bundle.isBundle() ||
      !installOnOpen(*bundle.path(), kind.directOpen && !kind.openedByURL, shell.installedBundle)) {
    return;
  }
  // A new instance of this folder that asks to be installed; this one keeps serving until
  // that installer stops it.
  try {
    AppInstallation::startBundle(*bundle.path(), {"--install"});
  } catch (const std::exception& error) {
    const ShellTexts& texts = shellTexts(shell.language);
    showAlert(shell.onScreen, std::string(texts.installerFailureTitle), error.what(),
              std::string(texts.installerFailureButton));
  }
}

gint onCommandLine(GApplication* application, GApplicationCommandLine* commandLine, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (g_application_command_line_get_is_remote(commandLine)) {
    reopen(shell, commandLine);
    return 0;
  }
  g_application_hold(application);
  finishLaunching(shell);
  return 0;
}

}  // namespace

void runDesktopShell(const std::vector<std::string>& arguments, StartService startService) {
  static Shell shell;
  shell.startService = std::move(startService);
  shell.language = currentLanguage();
  bool anyTerminal = ::isatty(0) || ::isatty(1) || ::isatty(2);
  LaunchKind launch = launchKind(arguments, displayNamed(), anyTerminal);
  shell.openedByURL = launch.openedByURL;
  shell.fromDesktop = launch.fromDesktop;

  g_unix_signal_add(SIGTERM, onQuitSignal, &shell);
  g_unix_signal_add(SIGINT, onQuitSignal, &shell);

  shell.onScreen = displayNamed() && gtk_init_check(nullptr, nullptr);

  // The installer comes before the single-instance name: a copy that hands over to another
  // must not be the one later launches are handed to.
  if (AppBundle bundle = AppBundle::running(); bundle.isBundle()) {
    bool installRequested =
        hasArgument(arguments, "--install") || hasArgument(arguments, "--install-user");
    std::optional<std::filesystem::path> installedTarget = installedPathArgument(arguments);
    if (!resolveInstallation(shell.onScreen, arguments, installRequested, installedTarget,
                             shell.installedBundle)) {
      exitNow(0);
    }
    shell.showInstallComplete =
        installedTarget && hasArgument(arguments, "--quenlo-install-complete");
    if (installOnOpen(*bundle.path(), launch.directOpen && !launch.openedByURL,
                      shell.installedBundle) &&
        !resolveInstallation(shell.onScreen, arguments, true, std::nullopt,
                             shell.installedBundle)) {
      exitNow(0);
    }
  }
  if (!shell.onScreen) {
    finishLaunching(shell);
    shell.loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(shell.loop);
    exitNow(0);
  }

  shell.application =
      g_application_new(product::kBundleIdentifier,
                        static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                       G_APPLICATION_SEND_ENVIRONMENT));
  g_signal_connect(shell.application, "command-line", G_CALLBACK(onCommandLine), &shell);
  std::string program = "VocantaLocal";
  std::vector<char*> argv{program.data()};
  std::vector<std::string> copies = arguments;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = g_application_run(shell.application, static_cast<int>(argv.size() - 1), argv.data());
  exitNow(status);
}

}  // namespace vocanta
