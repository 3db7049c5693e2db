#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vocanta {

// The argument that runs the application folder where it is, in the normal mode: a program
// that starts the service (the command-line client) passes it so that its start is never taken
// for an open from the desktop, which would install the folder first.
inline constexpr std::string_view kInPlaceArgument = "--in-place";

// What a launch of the normal mode says about how it was started.
struct LaunchKind {
  // Opened from the desktop: no arguments, a display, and no standard stream on a terminal. A
  // start from a shell or a test never is, nor one with kInPlaceArgument.
  bool directOpen = false;
  // Started by the desktop, with or without arguments: a display, no standard stream on a
  // terminal, and not in place. Nobody reads standard error then: what the person must know is
  // shown on the display.
  bool fromDesktop = false;
  // Started with kInPlaceArgument.
  bool inPlace = false;
  // An argument is a URL (it has a scheme), as when the desktop opens a link with this program.
  bool openedByURL = false;
};

// True for "scheme:rest" where the scheme is a letter followed by letters, digits, "+", "-" or
// "."; a path or an option is not a URL.
bool isURL(std::string_view argument);

// `arguments` excludes the program name.
LaunchKind launchKind(const std::vector<std::string>& arguments, bool hasDisplay,
                      bool anyStreamIsTerminal);

}  // namespace vocanta
