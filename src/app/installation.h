#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/language.h"

namespace vocanta {

// The installer's own failures; the text is that of the interface language.
class AppInstallationError : public std::runtime_error {
 public:
  enum class Case {
    invalidBundle,
    signature,
    conflict,
    permission,
    copy,
    busy,
    running,
    installing,
    launch,
    rollback,
  };
  explicit AppInstallationError(Case which);
  AppInstallationError(Case which, CompanionLanguage language);
  Case which() const { return which_; }

  static std::string_view text(Case which, CompanionLanguage language);

 private:
  Case which_;
};

// Copies an application folder into an application directory, replacing older copies as one
// transaction, and hands over to the installed copy. The four operations are the product's
// (below) unless a test replaces them.
struct AppInstallation {
  using Path = std::filesystem::path;
  using Team = std::optional<std::string>;

  // What the installer reads from an application folder's Contents/Info.plist.
  struct Manifest {
    std::string build;                 // CFBundleVersion
    std::vector<std::string> origins;  // QuenloAllowedOrigins
    CompanionLanguage language = CompanionLanguage::simplified;
    std::string executable;  // CFBundleExecutable
  };

  // Install folders in order of preference.
  std::vector<Path> directories;
  // The signing team of a folder, nothing for an ad hoc signature; throws when it does not
  // verify.
  std::function<Team(const Path& bundle)> verify = signingTeam;
  std::function<void(const Path& source, const Path& destination)> copy = copyBundle;
  // Stops the running instances before `target` takes over.
  std::function<void(const Path& target, const Team& team, bool afterInstall)> handoff =
      prepareHandoff;
  std::function<void(const Path& target, bool didInstall)> launch = launchInstalled;

  // True when this process has handed over to another copy and must end; false when this copy
  // keeps running. Throws AppInstallationError or the system's error.
  bool relocate(const Path& runningBundle, bool installRequested,
                const std::optional<Path>& installedTarget) const;

  // Whether an open of `bundle` should install it.
  bool shouldInstallOnOpen(const Path& bundle, bool directOpen,
                           const std::optional<Path>& installedTarget) const;

  bool isInstalled(const Path& bundle) const;

  // The first of `directories` that exists (created if missing) and is a writable folder;
  // throws `permission` when none is.
  Path destinationDirectory() const;

  // Reads and checks an application folder's Info.plist; throws `invalidBundle` when it is not
  // one of this application's folders.
  static Manifest manifest(const Path& bundle);
  static Team signingTeam(const Path& bundle);
  static bool sameLocation(const std::optional<Path>& a, const Path& b);
  static bool sameVerifiedBundle(const Path& a, const Path& b,
                                 const std::function<Team(const Path&)>& team);

  // The product's operations: `cp -a`; SIGTERM to idle running instances; starting the
  // installed copy in a session of its own.
  static void copyBundle(const Path& source, const Path& destination);
  static void prepareHandoff(const Path& target, const Team& team, bool afterInstall);
  static void launchInstalled(const Path& target, bool didInstall);

  // Starts Contents/MacOS/<executable> of `bundle` with `arguments`, in a session of its own
  // with its standard streams on /dev/null, without waiting for it. Throws `launch`.
  static void startBundle(const Path& bundle, const std::vector<std::string>& arguments);

  // The other processes of this user that run this application (the executable that
  // CFBundleExecutable names in X.app/Contents/MacOS/, whose Info.plist names this
  // application), alive. Other programs in that folder (the command-line client) are not.
  struct RunningInstance {
    int pid = 0;
    Path bundle;
  };
  static std::vector<RunningInstance> runningInstances();

  // Throws `busy` unless the status document says the service is idle.
  static void checkIdle(std::string_view statusBody);

  // Runs `program` with `arguments`, standard output and error joined, and returns the output.
  // A non-zero exit fails with `launch`; a program that cannot start with the system's error.
  static std::string command(const Path& program, const std::vector<std::string>& arguments);
};

// The folder name of an installed copy in `language`, with ".app".
std::string applicationName(CompanionLanguage language);

// Whether a folder name is one an installed copy of this application may have (any case).
bool isKnownBundleName(std::string_view name);

// Orders builds by their runs of digits as numbers ("1.10" after "1.9"); <0, 0 or >0.
int compareBuilds(std::string_view a, std::string_view b);

}  // namespace vocanta
