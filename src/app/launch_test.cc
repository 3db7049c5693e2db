#include "app/launch.h"

#include <gtest/gtest.h>

namespace vocanta {
namespace {

TEST(LaunchTest, URLArgumentsHaveAScheme) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/a", true},
      {"vocanta:open", true},
      {"x-scheme+1.2:rest", true},
      {"/home/user/file.mp3", false},
      {"--install", false},
      {"--quenlo-installed-path=/opt/a.app", false},
      {"1http://x", false},
      {":nothing", false},
      {"C:", true},  // a one-letter scheme is still a scheme
      {"white space:x", false},
      {"", false},
  };
  for (const auto& [argument, expected] : cases) {
    SCOPED_TRACE(argument);
    EXPECT_EQ(isURL(argument), expected);
  }
}

TEST(LaunchTest, DirectOpenOnlyFromTheDesktopAndNeverThroughAURL) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool display;
    bool terminal;
    bool directOpen;
    bool openedByURL;
    bool inPlace = false;
    bool fromDesktop = false;
  };
  const Case cases[] = {
      {"desktop", {}, true, false, true, false, false, true},
      {"from a shell", {}, true, true, false, false},
      {"no display", {}, false, false, false, false},
      // Started by the desktop all the same (the installer starts its copy so): not a direct open.
      {"with arguments", {"--install"}, true, false, false, false, false, true},
      {"through a URL", {"vocanta://open"}, true, false, false, true, false, true},
      {"URL from a shell", {"--x", "https://a"}, true, true, false, true},
      // A program that starts the service detached: a display, no terminal, but in place.
      {"started in place", {"--in-place"}, true, false, false, false, true},
      {"in place with a URL", {"--in-place", "vocanta://open"}, true, false, false, true, true},
      {"a look-alike", {"--in-place=1"}, true, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchKind kind = launchKind(c.arguments, c.display, c.terminal);
    EXPECT_EQ(kind.directOpen, c.directOpen);
    EXPECT_EQ(kind.openedByURL, c.openedByURL);
    EXPECT_EQ(kind.inPlace, c.inPlace);
    EXPECT_EQ(kind.fromDesktop, c.fromDesktop);
  }
}

}  // namespace
}  // namespace vocanta
