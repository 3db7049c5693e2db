#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vocanta {

// Runs the service's start sequence on the main thread. Returns the data root when the service
// started (its own threads already running) and nothing when another instance holds the data
// directory; throws when the service cannot start.
using StartService = std::function<std::optional<std::filesystem::path>()>;

// The normal mode: the start sequence, then the tray item, on the GLib main loop of the main
// thread, until the quit item, SIGTERM or SIGINT ends it. With a display the program holds the
// single-instance name "com.quenlo.local-transcription": a later launch is handed to the running
// one as a reopen and ends at once. Without a display, a session bus or a tray host, the service
// runs without a tray item and one line on standard error says so; started by the desktop, where
// nobody reads standard error, a desktop notification says so too (an alert where the desktop
// shows no notifications).
// Ends the process: status 0 after a quit or when another instance serves, 2 after a start
// failure (its alert shown), 1 when the listener fails.
[[noreturn]] void runDesktopShell(const std::vector<std::string>& arguments,
                                  StartService startService);

}  // namespace vocanta
