#include "client/episodes.h"

#include <gtest/gtest.h>

namespace vocanta::client {
namespace {

using nlohmann::json;

const std::string kFirst(64, 'a');
const std::string kSecond(64, 'b');
const std::string kThird(64, 'c');

// Listed oldest first, with an episode whose date cannot be read.
json feed() {
  return {{"kind", "podcast"},
          {"title", "River Show"},
          {"episodes",
           {{{"id", kFirst}, {"title", "Spring"}, {"published", "Mon, 02 Jun 2025 10:00:00 GMT"}},
            {{"id", kSecond}, {"title", "Summer\x1b[31m"}, {"published", "2025-07-01T08:00:00Z"}},
            {{"id", kThird}, {"title", "Undated"}, {"published", "sometime"}}}}};
}

TEST(EpisodesTest, SelectorsNameOneEpisode) {
  const std::pair<const char*, std::string> cases[] = {
      {"1", kFirst},
      {"3", kThird},
      {"latest", kSecond},  // the newest date, not the first or last listed
      {"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", kSecond},
  };
  for (const auto& [selector, id] : cases) {
    SCOPED_TRACE(selector);
    EXPECT_TRUE(validEpisodeSelector(selector));
    EXPECT_EQ(chooseEpisode(feed(), "http://x.example/feed", std::string(selector)), id);
  }
  // Without a readable date anywhere, the latest is the first listed.
  json undated = feed();
  for (auto& episode : undated["episodes"]) episode["published"] = "";
  EXPECT_EQ(chooseEpisode(undated, "http://x.example/feed", std::string("latest")), kFirst);
}

TEST(EpisodesTest, AMissingOrWrongChoiceListsTheEpisodes) {
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, "is a podcast feed (\"River Show\", 3 episodes)"},
      {"4", "the feed has 3 episodes, so there is no episode 4"},
      {std::string(64, 'd'), "no episode with the id dddd"},
  };
  for (const auto& [selector, reason] : cases) {
    SCOPED_TRACE(reason);
    try {
      chooseEpisode(feed(), "http://x.example/feed", selector);
      ADD_FAILURE() << "chosen";
    } catch (const EpisodeChoiceError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find(reason), std::string::npos) << message;
      EXPECT_NE(message.find("--episode NUMBER"), std::string::npos) << message;
      EXPECT_NE(message.find("\n  1  Spring (Mon, 02 Jun 2025 10:00:00 GMT)  id " + kFirst),
                std::string::npos)
          << message;
      // Feed text reaches the terminal without its control characters.
      EXPECT_NE(message.find("\n  2  Summer\xEF\xBF\xBD[31m (2025-07-01T08:00:00Z)"),
                std::string::npos)
          << message;
      EXPECT_EQ(message.find('\x1b'), std::string::npos);
    }
  }
  for (const char* selector : {"0", "-1", "01", "newest", "", "abc", "1.5"}) {
    EXPECT_FALSE(validEpisodeSelector(selector)) << selector;
  }
}

TEST(EpisodesTest, FeedDatesOfRssAndAtom) {
  const int64_t june2 = 1748858400;  // 2025-06-02T10:00:00Z
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"Mon, 02 Jun 2025 10:00:00 +0000", june2},
      {"Mon, 02 Jun 2025 10:00:00 GMT", june2},
      {"2 Jun 2025 12:00 +0200", june2},
      {"Mon, 02 Jun 2025 06:00:00 EDT", june2},
      {"  Mon, 02 June 2025 10:00:00 UT\n", june2},
      {"2025-06-02T10:00:00Z", june2},
      {"2025-06-02T11:30:00.250+01:30", june2},
      {"2025-06-02", june2 - 10 * 3600},
      {"Thu, 29 Feb 2024 00:00:00 +0000", 1709164800},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"Mon, 02 Foo 2025 10:00:00 GMT", std::nullopt},
      {"2025-13-02", std::nullopt},
      {"Mon, 02 Jun 2025 10:00:00 XYZ", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(feedDateSeconds(text), seconds);
  }
}

}  // namespace
}  // namespace vocanta::client
