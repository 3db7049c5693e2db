// Feed reading: the declaration gate, RSS and Atom enclosures, relative links, titles, dates,
// the 200-episode stop and the text cap.
#include "media/podcast_feed.h"

#include <gtest/gtest.h>

#include "platform/crypto/sha256.h"
#include "testing/testing.h"

namespace vocanta {
namespace {

PodcastFeed reader() {
  return PodcastFeed(MediaLinks::url("https://feeds.example.com/shows/rss.xml"));
}

std::string item(const std::string& inner) { return "<item>" + inner + "</item>"; }
std::string rss(const std::string& items, const std::string& channelTitle = "Show") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel><title>" +
         channelTitle + "</title>" + items + "</channel></rss>";
}

TEST(PodcastFeedTest, DeclarationsAreRefusedUnread) {
  const std::string valid = rss(item("<enclosure url=\"https://cdn.example.com/a.mp3\"/>"));
  EXPECT_TRUE(reader().parse(valid));
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
      "<!ENTITY lol9 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">]>"
      "<rss><channel><title>&lol9;</title><item><title>&lol9;</title>"
      "<enclosure url=\"https://cdn.example.com/a.mp3\"/></item></channel></rss>";
  for (const std::string& text :
       {laughs, "<!doctype rss>" + valid.substr(valid.find("<rss")),
        "<?xml version=\"1.0\"?><!EnTiTy x \"y\">" + valid.substr(valid.find("<rss")),
        std::string("<rss><channel><title>Caf\xE9</title>") +
            item("<enclosure url=\"https://cdn.example.com/a.mp3\"/>") + "</channel></rss>"}) {
    SCOPED_TRACE(text.substr(0, 40));
    PodcastFeed feed = reader();
    EXPECT_FALSE(feed.parse(text));
    EXPECT_TRUE(feed.episodes().empty());
    EXPECT_TRUE(feed.title().empty());
  }
}

TEST(PodcastFeedTest, EpisodesOfRssAndAtom) {
  PodcastFeed feed = reader();
  ASSERT_TRUE(feed.parse(
      rss(item("<title> First </title><pubDate>Tue, 10 Jun 2025</pubDate>"
               "<enclosure url=\"ep%201.mp3\"/>") +
              item("<enclosure url=\"https://cdn.example.com/untitled.m4a\"/>") +
              item("<title>No media</title>") +
              item("<title>Local</title><enclosure url=\"http://box.local/a.mp3\"/>") +
              item("<title>File</title><enclosure url=\"file:///etc/passwd\"/>") +
              item("<title>Last wins</title><enclosure url=\"https://cdn.example.com/ok.mp3\"/>"
                   "<enclosure url=\"http://localhost/a.mp3\"/>") +
              item("<itunes:title>Prefixed</itunes:title><title><![CDATA[Cdata & more]]></title>"
                   "<enclosure url=\"https://cdn.example.com/c.mp3\"/>"),
          "  ")));
  EXPECT_EQ(feed.title(), "");
  ASSERT_EQ(feed.episodes().size(), 3u);
  const MediaEpisode& first = feed.episodes()[0];
  EXPECT_EQ(first.url.absolute, "https://feeds.example.com/shows/ep%201.mp3");
  EXPECT_EQ(first.id,
            crypto::hexLower(crypto::sha256("https://feeds.example.com/shows/ep%201.mp3")));
  EXPECT_EQ(first.title, "First");
  EXPECT_EQ(first.published, "Tue, 10 Jun 2025");
  EXPECT_EQ(feed.episodes()[1].title, "播客单集");
  EXPECT_EQ(feed.episodes()[1].published, "");
  EXPECT_EQ(feed.episodes()[2].title, "Cdata & more");

  PodcastFeed atom = reader();
  ASSERT_TRUE(atom.parse(
      "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Atom show</title>"
      "<entry><title>A</title><published>2025-06-10T00:00:00Z</published>"
      "<link rel=\"enclosure\" href=\"https://cdn.example.com/a.mp3\"/></entry>"
      "<entry><title>B</title><link href=\"https://cdn.example.com/b.mp3\"/>"
      "<link rel=\"alternate\" href=\"https://cdn.example.com/b.html\"/></entry></feed>"));
  EXPECT_EQ(atom.title(), "Atom show");
  ASSERT_EQ(atom.episodes().size(), 1u);
  EXPECT_EQ(atom.episodes()[0].published, "2025-06-10T00:00:00Z");
}

TEST(PodcastFeedTest, FeedTitleIsTheFirstNonEmptyTitleOutsideItems) {
  PodcastFeed feed = reader();
  ASSERT_TRUE(feed.parse(rss("<image><title>Logo</title></image><title>Later</title>" +
                                 item("<enclosure url=\"https://cdn.example.com/a.mp3\"/>"),
                             " \n ")));
  EXPECT_EQ(feed.title(), "Logo");
}

TEST(PodcastFeedTest, StopsAfterTwoHundredEpisodes) {
  std::string items;
  for (int i = 0; i < 201; ++i) {
    items +=
        item("<title>E" + std::to_string(i) + "</title><enclosure url=\"https://cdn.example.com/" +
             std::to_string(i) + ".mp3\"/>");
  }
  PodcastFeed feed = reader();
  ASSERT_TRUE(feed.parse(rss(items) + "<broken"));
  ASSERT_EQ(feed.episodes().size(), 200u);
  EXPECT_EQ(feed.episodes().back().title, "E199");
  // Broken XML before 200 episodes is a failure.
  EXPECT_FALSE(reader().parse(
      rss(item("<enclosure url=\"https://cdn.example.com/a.mp3\"/>")).substr(0, 120) + "<<"));
}

TEST(PodcastFeedTest, TextIsCapped) {
  // Entities split the text into many pieces: the cap applies between them.
  std::string longTitle;
  for (int i = 0; i < 2000; ++i) longTitle += "xxxxxxxxx&amp;";
  PodcastFeed feed = reader();
  ASSERT_TRUE(feed.parse(rss(
      item("<title>" + longTitle + "</title><enclosure url=\"https://cdn.example.com/a.mp3\"/>"))));
  EXPECT_GE(feed.episodes()[0].title.size(), PodcastFeed::kTextCap);
  EXPECT_LT(feed.episodes()[0].title.size(), PodcastFeed::kTextCap + 16);
}

// UTF-16 without a byte-order mark: every character followed (little-endian) or preceded
// (big-endian) by a zero byte.
std::string utf16(const std::string& ascii, bool bigEndian) {
  std::string out;
  for (char c : ascii) {
    if (bigEndian) out.push_back('\0');
    out.push_back(c);
    if (!bigEndian) out.push_back('\0');
  }
  return out;
}

TEST(PodcastFeedTest, DeclarationsInAnotherEncodingAreRefused) {
  const std::string document =
      "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY t \"Expanded\">]>"
      "<rss><channel><title>&t;</title><item><title>&t;</title>"
      "<enclosure url=\"https://cdn.example.com/a.mp3\"/></item></channel></rss>";
  const std::string plain =
      "<rss><channel><title>Show</title><item><title>A</title>"
      "<enclosure url=\"https://cdn.example.com/a.mp3\"/></item></channel></rss>";
  struct Case {
    const char* name;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{{"UTF-16LE entity", utf16(document, false)},
                                         {"UTF-16BE entity", utf16(document, true)},
                                         {"UTF-16LE plain", utf16(plain, false)}}) {
    SCOPED_TRACE(c.name);
    PodcastFeed feed = reader();
    EXPECT_FALSE(feed.parse(c.body));
    EXPECT_TRUE(feed.episodes().empty());
  }
}

TEST(PodcastFeedTest, DeepNestingIsRefusedWithoutGrowingMemory) {
  // 3.9 MB of unclosed elements, the shape that cost 190 MB each.
  std::string deep = "<rss><channel>";
  while (deep.size() < 3'900'000) deep += "<a>";
  long growth = testing::childPeakGrowthKiB([&] {
    PodcastFeed feed = reader();
    if (feed.parse(deep)) std::abort();
  });
  ASSERT_GE(growth, 0);
  EXPECT_LT(growth, 32 * 1024);

  // Deep but closed, with an episode past the limit: refused as well.
  std::string nested = rss(item("<enclosure url=\"https://cdn.example.com/a.mp3\"/>"));
  std::string open, close;
  for (int i = 0; i < PodcastFeed::kMaxDepth; ++i) {
    open += "<x>";
    close += "</x>";
  }
  PodcastFeed feed = reader();
  EXPECT_FALSE(feed.parse("<wrap>" + open + nested + close + "</wrap>"));
  PodcastFeed shallow = reader();
  EXPECT_TRUE(shallow.parse(nested));
}

}  // namespace
}  // namespace vocanta
