#include "platform/curl/response_head.h"

#include <gtest/gtest.h>

#include <vector>

namespace vocanta::curl {
namespace {

// Lines as libcurl passes them, with their line ends.
TEST(ResponseHeadTest, LinesOfAHead) {
  using Kind = HeadLine::Kind;
  struct Case {
    std::string line;
    Kind kind;
    long status;
    std::string name;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 206 Partial Content\r\n", Kind::status, 206, "", ""},
      {"HTTP/2 302\r\n", Kind::status, 302, "", ""},
      {"HTTP/1.1\r\n", Kind::status, 0, "", ""},
      {"Content-Length:  1234 \r\n", Kind::field, 0, "content-length", "1234"},
      {"X-Linked-ETag:\t\"abc\"\r\n", Kind::field, 0, "x-linked-etag", "\"abc\""},
      {"Location: /a?b=c:d\r\n", Kind::field, 0, "location", "/a?b=c:d"},
      {"\r\n", Kind::end, 0, "", ""},
      {"\n", Kind::end, 0, "", ""},
      {"no colon here\r\n", Kind::other, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    HeadLine line = parseHeadLine(c.line);
    EXPECT_EQ(line.kind, c.kind);
    EXPECT_EQ(line.status, c.status);
    EXPECT_EQ(line.name, c.name);
    EXPECT_EQ(line.value, c.value);
  }
}

TEST(ResponseHeadTest, ByteCounts) {
  const std::pair<std::string, std::optional<uint64_t>> cases[] = {
      {"0", 0},
      {" 42\r\n", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1 2", std::nullopt},
      {"", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseByteCount(text), expected);
  }
}

}  // namespace
}  // namespace vocanta::curl
