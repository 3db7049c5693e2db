#include "media/link_import_rules.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/local_failure.h"

namespace vocanta {
namespace {

TEST(LinkImportRulesTest, TitlesKeepWholeCharacters) {
  EXPECT_EQ(link_import::titlePrefix("short"), "short");
  EXPECT_EQ(link_import::titlePrefix(std::string(250, 'a')), std::string(200, 'a'));
  // "é" written as e + combining accent is one character.
  std::string accented;
  for (int i = 0; i < 201; ++i) accented += "e\xCC\x81";
  EXPECT_EQ(link_import::titlePrefix(accented), accented.substr(0, 200 * 3));
  std::string chinese;
  for (int i = 0; i < 210; ++i) chinese += "播";
  EXPECT_EQ(link_import::titlePrefix(chinese).size(), 200u * 3);
}

TEST(LinkImportRulesTest, DurationsAndEpisodes) {
  for (double ok : {0.1, 7200.0}) EXPECT_NO_THROW(link_import::checkDuration(ok));
  for (double bad : {0.0, -1.0, 7200.5, double(NAN), double(INFINITY)}) {
    EXPECT_THROW(link_import::checkDuration(bad), LocalFailure);
  }
  MediaSource source;
  source.episodes.push_back(MediaEpisode{"aa", "A", "", {}});
  EXPECT_EQ(link_import::chosenEpisode(source, std::string("aa")).title, "A");
  EXPECT_THROW(link_import::chosenEpisode(source, std::string("bb")), LocalFailure);
  EXPECT_THROW(link_import::chosenEpisode(source, std::nullopt), LocalFailure);
}

}  // namespace
}  // namespace vocanta
