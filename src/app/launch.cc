#include "app/launch.h"

namespace vocanta {

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool isURL(std::string_view argument) {
  size_t colon = argument.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAsciiLetter(argument[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = argument[i];
    if (!isAsciiLetter(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

LaunchKind launchKind(const std::vector<std::string>& arguments, bool hasDisplay,
                      bool anyStreamIsTerminal) {
  LaunchKind kind;
  for (const auto& argument : arguments) {
    kind.openedByURL |= isURL(argument);
    kind.inPlace |= argument == kInPlaceArgument;
  }
  kind.fromDesktop = !kind.inPlace && hasDisplay && !anyStreamIsTerminal;
  kind.directOpen = kind.fromDesktop && arguments.empty();
  return kind;
}

}  // namespace vocanta
