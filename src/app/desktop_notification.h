#pragma once

#include <string>

namespace vocanta {

// Asks the desktop's notification server (org.freedesktop.Notifications on the session bus) to
// show `title` and `text` for this application, named `applicationName`, with `icon` (an icon
// theme's name or a file's URI). Returns whether a server took the notification: false without
// a session bus or a server, or when the server refused it.
// REQUIRES: the main thread; it waits a few seconds at most for the server's answer.
bool showDesktopNotification(const std::string& applicationName, const std::string& icon,
                             const std::string& title, const std::string& text);

}  // namespace vocanta
