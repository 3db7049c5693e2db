#include "app/desktop_test_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "app/bundle_signature.h"
#include "base/app_folder.h"

namespace vocanta::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Reads one line from `fd` (closed afterwards), waiting at most `timeout`.
std::string readLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = Clock::now() + timeout;
  while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (auto end = line.find('\n'); end != std::string::npos) line.resize(end);
  return line;
}

constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

constexpr const char* kNotificationsXml = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

}  // namespace

Child::Child(const std::vector<std::string>& argv, int keepFd,
             std::vector<std::string> environment) {
  pid_t parent = ::getpid();
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    if (keepFd >= 0) ::fcntl(keepFd, F_SETFD, 0);
    if (environment.empty()) {
      ::execvp(args[0], args.data());
    } else {
      ::execvpe(args[0], args.data(), envp.data());
    }
    ::_exit(127);
  }
}

Child::~Child() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

DesktopSession::DesktopSession(bool withWatcher, bool withNotifications) {
  std::filesystem::path config = folder_.path() / "session.conf";
  std::ofstream(config) << "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>unix:dir="
                        << folder_.path().string()
                        << "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <standard_session_servicedirs/>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n";
  // The services the bus starts (the accessibility bus, the settings store) write their files
  // under this session's folder, not the home folder.
  const std::vector<std::string> servicesEnvironment =
      environmentWith(privateHomeVariables(folder_.path() / "services"));
  int busPipe[2];
  if (::pipe2(busPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  bus_ = std::make_unique<Child>(
      std::vector<std::string>{"dbus-daemon", "--nofork", "--config-file=" + config.string(),
                               "--print-address=" + std::to_string(busPipe[1])},
      busPipe[1], servicesEnvironment);
  ::close(busPipe[1]);
  busAddress_ = readLine(busPipe[0], std::chrono::seconds(10));
  if (busAddress_.empty()) throw std::runtime_error("dbus-daemon gave no address");

  int xPipe[2];
  if (::pipe2(xPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  xvfb_ = std::make_unique<Child>(
      // Only the abstract socket, which leaves no /tmp/.X11-unix behind.
      std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(xPipe[1]), "-nolisten", "tcp",
                               "-nolisten", "unix", "-screen", "0", "800x600x24"},
      xPipe[1]);
  ::close(xPipe[1]);
  std::string number = readLine(xPipe[0], std::chrono::seconds(20));
  if (number.empty()) throw std::runtime_error("Xvfb gave no display");
  display_ = ":" + number;

  GError* error = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      busAddress_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection_) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot connect to the test bus: " + message);
  }
  observer_ = g_dbus_connection_new_for_address_sync(
      busAddress_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (observer_) {
    g_dbus_connection_add_filter(
        observer_,
        +[](GDBusConnection*, GDBusMessage* message, gboolean incoming,
            gpointer data) -> GDBusMessage* {
          auto* self = static_cast<DesktopSession*>(data);
          if (incoming &&
              g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
              g_strcmp0(g_dbus_message_get_interface(message), "org.gtk.Application") == 0) {
            const char* destination = g_dbus_message_get_destination(message);
            const char* member = g_dbus_message_get_member(message);
            std::lock_guard guard(self->lock_);
            self->applicationCalls_.push_back(std::string(destination ? destination : "") + " " +
                                              (member ? member : ""));
            // A copy of someone else's call: left to itself, this connection would answer it
            // with "no such object" and race the real answer.
            g_object_unref(message);
            return nullptr;
          }
          return message;
        },
        this, nullptr);
    GVariant* added = g_dbus_connection_call_sync(
        observer_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "AddMatch",
        g_variant_new("(s)", "type='method_call',interface='org.gtk.Application',eavesdrop='true'"),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (added) g_variant_unref(added);
  }
  if (!withWatcher && !withNotifications) return;
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  watcherThread_ = std::thread([=, this] { runServices(withWatcher, withNotifications); });
  const int names = int{withWatcher} + int{withNotifications};
  std::unique_lock guard(lock_);
  if (!changed_.wait_for(guard, std::chrono::seconds(10), [&] { return namesOwned_ == names; })) {
    throw std::runtime_error("the desktop's services did not get their names");
  }
}

void DesktopSession::runServices(bool withWatcher, bool withNotifications) {
  g_main_context_push_thread_default(context_);
  auto owned = +[](GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<DesktopSession*>(data);
    {
      std::lock_guard guard(self->lock_);
      ++self->namesOwned_;
    }
    self->changed_.notify_all();
  };
  if (withWatcher) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        // method calls
        +[](GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
            const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
            gpointer data) {
          auto* self = static_cast<DesktopSession*>(data);
          if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* argument = nullptr;
            g_variant_get(parameters, "(&s)", &argument);
            TrayRegistration registration;
            if (argument[0] == '/') {
              registration = {sender, argument};
            } else {
              registration = {argument, "/StatusNotifierItem"};
            }
            g_dbus_connection_emit_signal(
                connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                "StatusNotifierItemRegistered",
                g_variant_new("(s)", (registration.service + registration.path).c_str()), nullptr);
            {
              std::lock_guard guard(self->lock_);
              self->registrations_.push_back(registration);
            }
            self->changed_.notify_all();
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        // properties
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
            GError**, gpointer) -> GVariant* {
          if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) {
            return g_variant_new_boolean(TRUE);
          }
          if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    g_bus_own_name_on_connection(connection_, "org.kde.StatusNotifierWatcher",
                                 G_BUS_NAME_OWNER_FLAGS_NONE, owned, nullptr, this, nullptr);
  }
  if (withNotifications) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<DesktopSession*>(data);
          if (g_strcmp0(method, "Notify") == 0) {
            const gchar *application, *icon, *title, *text;
            guint32 replaces = 0;
            gint32 timeout = 0;
            GVariant* hints = nullptr;
            g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &application, &replaces, &icon,
                          &title, &text, nullptr, &hints, &timeout);
            DesktopNotification notification{application, icon, title, text, ""};
            const gchar* entry = nullptr;
            if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) {
              notification.desktopEntry = entry;
            }
            g_variant_unref(hints);
            guint32 id = 0;
            {
              std::lock_guard guard(self->lock_);
              self->notifications_.push_back(notification);
              id = static_cast<guint32>(self->notifications_.size());
            }
            self->changed_.notify_all();
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
          } else if (g_strcmp0(method, "GetCapabilities") == 0) {
            const gchar* capabilities[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(^as)", const_cast<gchar**>(capabilities)));
          } else if (g_strcmp0(method, "GetServerInformation") == 0) {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(ssss)", "test", "vocanta", "1", "1.2"));
          } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
          }
        },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                      node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    g_bus_own_name_on_connection(connection_, "org.freedesktop.Notifications",
                                 G_BUS_NAME_OWNER_FLAGS_NONE, owned, nullptr, this, nullptr);
  }
  g_main_loop_run(loop_);
  g_main_context_pop_thread_default(context_);
}

DesktopSession::~DesktopSession() {
  if (loop_) {
    g_main_context_invoke(
        context_,
        +[](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    watcherThread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  if (observer_) {
    g_dbus_connection_close_sync(observer_, nullptr, nullptr);
    g_object_unref(observer_);
  }
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  xvfb_.reset();
  bus_.reset();
}

std::map<std::string, std::string> DesktopSession::environment(bool accessible) const {
  return {{"DISPLAY", display_},
          {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
          {"NO_AT_BRIDGE", accessible ? "0" : "1"},
          {"XDG_RUNTIME_DIR", folder_.path().string()},
          {"XDG_DATA_HOME", (folder_.path() / "data").string()}};
}

std::optional<DesktopNotification> DesktopSession::waitForNotification(
    std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  if (!changed_.wait_for(guard, timeout, [this] { return !notifications_.empty(); })) {
    return std::nullopt;
  }
  DesktopNotification next = notifications_.front();
  notifications_.erase(notifications_.begin());
  return next;
}

std::vector<std::string> DesktopSession::applicationCalls() {
  std::lock_guard guard(lock_);
  return applicationCalls_;
}

void DesktopSession::clearRegistrations() {
  std::lock_guard guard(lock_);
  registrations_.clear();
}

std::optional<TrayRegistration> DesktopSession::waitForRegistration(
    std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  if (!changed_.wait_for(guard, timeout, [this] { return !registrations_.empty(); })) {
    return std::nullopt;
  }
  return registrations_.front();
}

GVariant* DesktopSession::call(const std::string& service, const std::string& path,
                               const std::string& interface, const std::string& method,
                               GVariant* parameters, const GVariantType* replyType,
                               std::string* error) {
  GError* failure = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, service.c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters,
      replyType, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &failure);
  if (!reply && failure) {
    if (error) *error = failure->message;
    g_error_free(failure);
  }
  return reply;
}

std::filesystem::path copyApplication(const std::filesystem::path& parent,
                                      const std::optional<std::string>& locale) {
  std::filesystem::path source = serviceExecutable().parent_path().parent_path().parent_path();
  std::filesystem::create_directories(parent / "Applications");
  std::filesystem::path copy = parent / "Applications" / source.filename();
  std::filesystem::copy(
      source, copy,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  std::filesystem::path plist = app_folder::information(copy);
  std::ifstream in(plist);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::regex entry(R"(\s*<key>VocantaLocale</key>\s*<string>[^<]*</string>)");
  std::string replacement =
      locale ? "\n\t<key>VocantaLocale</key>\n\t<string>" + *locale + "</string>" : "";
  text = std::regex_replace(text, entry, replacement);
  std::ofstream(plist, std::ios::trunc) << text;
  signature::sign(copy, std::nullopt);
  return copy;
}

std::filesystem::path homeOf(const std::filesystem::path& app) {
  return app.parent_path().parent_path();
}

std::string capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

}  // namespace vocanta::testing
