#pragma once

// Test support for the desktop shell: a private session bus, a virtual X display, a small
// status-notifier watcher on that bus that records which tray items register, as a desktop's
// tray host would see them, and where asked a notification server that records what it is asked
// to show. Every child ends with the session, and also when the test process is killed.

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/testing.h"

namespace vocanta::testing {

// A child process that is killed when the test process dies, and at destruction.
class Child {
 public:
  // `keepFd` stays open in the child (for -displayfd and --print-address); `environment`
  // ("NAME=value" entries) replaces this process's when given.
  Child(const std::vector<std::string>& argv, int keepFd = -1,
        std::vector<std::string> environment = {});
  ~Child();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

struct TrayRegistration {
  std::string service;  // bus name of the item
  std::string path;     // its object path
};

// One org.freedesktop.Notifications "Notify" call.
struct DesktopNotification {
  std::string applicationName;
  std::string icon;
  std::string title;
  std::string text;
  std::string desktopEntry;  // the "desktop-entry" hint
};

class DesktopSession {
 public:
  // `withWatcher`: whether the status-notifier watcher runs (a tray host is present);
  // `withNotifications`: whether a notification server runs.
  explicit DesktopSession(bool withWatcher = true, bool withNotifications = false);
  ~DesktopSession();

  const std::string& busAddress() const { return busAddress_; }
  const std::string& display() const { return display_; }
  // The environment a service needs to find this session. Accessibility stays off unless
  // `accessible`: then the service's windows can be read through the accessibility bus.
  std::map<std::string, std::string> environment(bool accessible = false) const;

  // Forgets the items registered so far.
  void clearRegistrations();
  // Waits for the next tray item to register.
  std::optional<TrayRegistration> waitForRegistration(std::chrono::milliseconds timeout);

  // Waits for the next notification the server is asked to show.
  std::optional<DesktopNotification> waitForNotification(std::chrono::milliseconds timeout);

  // "destination member" of every org.gtk.Application method call seen on the bus so far: how
  // one launch of a single-instance program hands itself to another.
  std::vector<std::string> applicationCalls();

  // A synchronous method call on the session bus; nullptr (and `error` set) on failure.
  GVariant* call(const std::string& service, const std::string& path, const std::string& interface,
                 const std::string& method, GVariant* parameters, const GVariantType* replyType,
                 std::string* error = nullptr);

 private:
  void runServices(bool withWatcher, bool withNotifications);
  TempDir folder_;
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> xvfb_;
  std::string busAddress_;
  std::string display_;
  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread watcherThread_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<TrayRegistration> registrations_;
  int namesOwned_ = 0;
  std::vector<DesktopNotification> notifications_;
  GDBusConnection* observer_ = nullptr;
  std::vector<std::string> applicationCalls_;
};

// Copies the build's application folder into `parent`/Applications with "VocantaLocale" set to
// `locale`, or without the key, signed again; returns the copy's path. Run with HOME set to
// `parent`, the copy counts as installed (see homeOf).
std::filesystem::path copyApplication(const std::filesystem::path& parent,
                                      const std::optional<std::string>& locale);

// The home folder whose Applications holds the application folder `app`. A copy run with that
// HOME is an installed copy: a launch that looks like an open from the desktop starts the
// service in place and installs nothing.
std::filesystem::path homeOf(const std::filesystem::path& app);

// Runs `command` through the shell and returns its standard output.
std::string capture(const std::string& command);

}  // namespace vocanta::testing
