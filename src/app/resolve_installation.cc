/*
 * Works out the install folders and runs the installer in a loop until it hands over, succeeds or
 * the launch is given up. Each pass builds a fresh AppInstallation, and a failure becomes the text
 * of an alert that offers another pass.
 */
#include "app/resolve_installation.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "app/alert.h"
#include "app/bundle.h"
#include "app/installation.h"
#include "app/language.h"

namespace vocanta {

namespace fs = std::filesystem;

namespace {

// An unset or empty HOME falls back to the password entry of the real user, and then to "/".
fs::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

}  // namespace

std::vector<fs::path> installDirectories(const std::vector<std::string>& arguments) {
  fs::path personal = homeFolder() / "Applications";
  for (const auto& argument : arguments) {
    if (argument == "--install-user") return {personal};
  }
  return {"/opt", personal};
}

bool resolveInstallation(bool onScreen, const std::vector<std::string>& arguments,
                         bool installRequested, const std::optional<fs::path>& installedTarget,
                         std::optional<fs::path>& installedBundle) {
  const fs::path running = AppBundle::running().path().value_or(fs::path());
  const ShellTexts& texts = shellTexts(currentLanguage());
  while (true) {
    AppInstallation installation;
    installation.directories = installDirectories(arguments);
    std::string failure;
    try {
      // The sense flips here: true from relocate means that this process must end, which the
      // caller learns as false.
      if (installation.relocate(running, installRequested, installedTarget)) return false;
      installedBundle = installedTarget ? *installedTarget : running;
      return true;
    } catch (const AppInstallationError& error) {
      if (error.which() == AppInstallationError::Case::installing) return false;
      failure = error.what();
    } catch (const std::exception&) {
      failure = std::string(texts.installationFailureText);
    }
    size_t choice =
        showChoice(onScreen, std::string(texts.installationFailureTitle), failure,
                   {std::string(texts.retryButton), std::string(texts.startFailureButton)});
    // Index 0 is the retry button, the first in the list above; any other result ends the launch.
    if (choice != 0) return false;
  }
}

}  // namespace vocanta
