#include "client/event_stream.h"

#include <gtest/gtest.h>

namespace vocanta::client {
namespace {

TEST(EventStreamReaderTest, EventsSplitAnywhereKeepalivesSkipped) {
  const std::string stream =
      "event: note\ndata: {\"a\":1}\n\n: keepalive\n\nevent: note\r\ndata: x\r\ndata:y\r\n\r\n"
      "data: plain\n\n";
  for (size_t piece : {size_t{1}, size_t{3}, stream.size()}) {
    SCOPED_TRACE(piece);
    EventStreamReader reader;
    std::vector<ServerEvent> events;
    for (size_t at = 0; at < stream.size(); at += piece) {
      for (auto& e : reader.feed(std::string_view(stream).substr(at, piece))) events.push_back(e);
    }
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "note");
    EXPECT_EQ(events[0].data, "{\"a\":1}");
    EXPECT_EQ(events[1].data, "x\ny");
    EXPECT_EQ(events[2].name, "message");
    EXPECT_EQ(events[2].data, "plain");
  }
}

TEST(EventStreamReaderTest, AnUnfinishedEventIsHeldUntilItsBlankLine) {
  EventStreamReader reader;
  EXPECT_TRUE(reader.feed("event: note\ndata: {}").empty());
  EXPECT_TRUE(reader.feed("\n").empty());
  EXPECT_EQ(reader.feed("\n").size(), 1u);
}

}  // namespace
}  // namespace vocanta::client
