/*
 * Checks the folder layout from both sides: paths built from a folder are compared with literal
 * strings, and executables' paths are traced back to their folder. The literals are spelled out
 * rather than taken from the constants, so a changed constant fails here. The "/opt" paths need
 * not exist, as only the last test reads the file system.
 */
#include "base/app_folder.h"

#include <gtest/gtest.h>

#include <optional>

namespace vocanta::app_folder {
namespace {

namespace fs = std::filesystem;

TEST(AppFolderTest, RecognisesOnlyAProgramInContentsMacOSOfADotAppFolder) {
  struct Case {
    fs::path executable;
    std::optional<fs::path> folder;
  };
  // The refused paths each break one condition: no ".app", a lower-case "contents", "Resources" in
  // place of "MacOS", or an extra level, where the parent is "sub". Relative paths and spaces in
  // the name are accepted.
  const Case cases[] = {
      {"/opt/X.app/Contents/MacOS/VocantaLocal", fs::path("/opt/X.app")},
      {"/opt/X.app/Contents/MacOS/vocanta", fs::path("/opt/X.app")},
      {"rel/Y Z.app/Contents/MacOS/a", fs::path("rel/Y Z.app")},
      {"/opt/X/Contents/MacOS/VocantaLocal", std::nullopt},
      {"/opt/X.app/contents/MacOS/VocantaLocal", std::nullopt},
      {"/opt/X.app/Contents/Resources/VocantaLocal", std::nullopt},
      {"/opt/X.app/Contents/MacOS/sub/VocantaLocal", std::nullopt},
      {"/build/bin/vocanta", std::nullopt},
      {"VocantaLocal", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    EXPECT_EQ(folderOf(c.executable), c.folder);
  }
}

// The build places the files at these paths; a change here must be one there too.
TEST(AppFolderTest, BuildsThePathsTheBuildPlacesFilesAt) {
  const fs::path app = "/opt/X.app";
  EXPECT_EQ(information(app), "/opt/X.app/Contents/Info.plist");
  EXPECT_EQ(program(app, kServiceExecutable), "/opt/X.app/Contents/MacOS/VocantaLocal");
  EXPECT_EQ(contents(app), "/opt/X.app/Contents");
  const fs::path folder = resources(app);
  EXPECT_EQ(folder, "/opt/X.app/Contents/Resources");
  EXPECT_EQ(vadModel(folder), "/opt/X.app/Contents/Resources/SileroVAD");
  EXPECT_EQ(menuIcon(folder), "/opt/X.app/Contents/Resources/vocanta-menu.png");
  EXPECT_EQ(downloaderProgram(folder), "/opt/X.app/Contents/Resources/media/yt-dlp_linux");
  EXPECT_EQ(downloaderRuntime(folder), "/opt/X.app/Contents/Resources/media/qjs");
  // The round trip: what program() builds, folderOf takes apart again.
  EXPECT_EQ(folderOf(program(app, "vocanta")), app);
  EXPECT_EQ(folderName("Vocanta Local Transcription"), "Vocanta Local Transcription.app");
  EXPECT_TRUE(hasFolderName("/opt/Y.app"));
  EXPECT_FALSE(hasFolderName("/opt/Y.APP"));
}

TEST(AppFolderTest, TheRunningExecutableIsThisTestOutsideAnyApplicationFolder) {
  std::optional<fs::path> self = runningExecutable();
  ASSERT_TRUE(self);
  // A regular file shows that the link was resolved to the test binary itself. The next check
  // holds only while the build puts that binary outside a Contents/MacOS folder.
  EXPECT_TRUE(fs::is_regular_file(*self));
  EXPECT_EQ(folderOf(*self), std::nullopt);
}

}  // namespace
}  // namespace vocanta::app_folder
