/*
 * Checks how request text is read, from the head through number values to the nesting limit of
 * JSON bodies. The cases are tables of input and expected outcome, run in a loop with a trace so
 * that a failure shows which row broke. Refusals are compared by status and message, since both
 * reach the client.
 */
#include "http/request_parser.h"

#include <gtest/gtest.h>

#include "base/limits.h"
#include "base/local_failure.h"
#include "http/request.h"
#include "testing/expect_failure.h"

namespace vocanta::http {
namespace {

struct HeadCase {
  const char* name;
  std::string block;
  int status;           // 0: accepted
  const char* message;  // expected failure message
};

// Blocks are written as parseHeaderBlock expects them, without the closing blank line. The message
// tells which check refused the block: the UTF-8 check runs over the whole block first, then the
// request line, then each header in turn.
TEST(RequestParserTest, HeaderBlockCases) {
  const HeadCase cases[] = {
      {"plain", "GET /v1/status HTTP/1.1\r\nHost: x", 0, ""},
      {"several spaces", "GET   /v1/status    HTTP/1.1\r\nHost: x", 0, ""},
      {"http 1.0", "GET /v1/status HTTP/1.0\r\nHost: x", 400, "Invalid request"},
      {"query", "GET /v1/status?a=1 HTTP/1.1", 400, "Invalid request"},
      {"percent", "GET /v1/%41 HTTP/1.1", 400, "Invalid request"},
      {"two pieces", "GET HTTP/1.1", 400, "Invalid request"},
      {"four pieces", "GET / x HTTP/1.1", 400, "Invalid request"},
      {"no colon", "GET / HTTP/1.1\r\nHost", 400, "Invalid header"},
      {"duplicate by case", "GET / HTTP/1.1\r\nHost: a\r\nHOST: b", 400, "Duplicate header"},
      {"not utf8", "GET / HTTP/1.1\r\nX: \xff\xfe", 400, "Invalid headers"},
      {"overlong utf8", "GET / HTTP/1.1\r\nX: \xc0\xaf", 400, "Invalid headers"},
      {"utf8 value", "GET / HTTP/1.1\r\nX: \xe4\xb8\xad", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status == 0) {
      EXPECT_NO_THROW(parseHeaderBlock(c.block));
      continue;
    }
    testing::expectFailure([&] { parseHeaderBlock(c.block); }, c.status, c.message);
  }
}

TEST(RequestParserTest, HeadersAreLowerCasedAndTrimmed) {
  // "Empty:" ends right at its colon, so the value starts at the end of the line and must come out
  // as an empty string, not as an error.
  RequestHead head = parseHeaderBlock("PUT /a HTTP/1.1\r\nX-Audio-Offset: \t 12 \t\r\nEmpty:");
  EXPECT_EQ(head.method, "PUT");
  EXPECT_EQ(head.path, "/a");
  EXPECT_EQ(head.headers.at("x-audio-offset"), "12");
  EXPECT_EQ(head.headers.at("empty"), "");
}

TEST(RequestParserTest, ContentLengthReading) {
  // "-1" gives -1 by its value and "abc" gives -1 as unreadable; callers refuse both alike. The
  // row of twenty nines is beyond the range of int64_t and must read as -1, not wrap round.
  const std::pair<const char*, int64_t> cases[] = {
      {"5", 5},    {"+5", 5},
      {"-1", -1},  {"-0", 0},
      {"abc", -1}, {"", -1},
      {"+", -1},   {" 5", -1},
      {"5x", -1},  {"99999999999999999999", -1},
      {"0", 0},    {"2097152", 2097152},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseContentLength(text), expected);
  }
}

TEST(RequestJsonTest, BodiesNestingDeeperThanTheLimitAreUnparsable) {
  // The object counts as the first level, so depth - 1 arrays go inside it: nested(3) is
  // {"a":[[]]}.
  auto nested = [](int depth) {
    return "{\"a\":" + std::string(static_cast<size_t>(depth - 1), '[') +
           std::string(static_cast<size_t>(depth - 1), ']') + "}";
  };
  LocalRequest request;
  request.body = nested(limits::kMaxJSONDepth);
  EXPECT_TRUE(request.json().contains("a"));
  request.body = nested(limits::kMaxJSONDepth + 1);
  EXPECT_THROW(request.json(), nlohmann::json::parse_error);
  // Megabytes of "[" are refused at the first bracket past the limit, before the end is read.
  request.body = std::string(8 << 20, '[');
  EXPECT_THROW(request.json(), nlohmann::json::parse_error);
}

}  // namespace
}  // namespace vocanta::http
