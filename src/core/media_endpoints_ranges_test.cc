// Range header arithmetic and the integer parse behind play links.
#include "core/media_endpoints_ranges.h"

#include <gtest/gtest.h>

#include "base/local_failure.h"
#include "testing/expect_failure.h"

namespace vocanta {
namespace {

// Bounds are inclusive, so the last byte of the 1000 is 999 and "0-0" is a single byte.
TEST(PlaybackRangeTest, RangesOfAThousandBytePart) {
  struct Case {
    std::optional<std::string> header;
    int status;
    int64_t start;
    int64_t end;
  };
  // Suffixes of 1000 and 5000 both reach the start of the file, and an end of 5000 is cut to 999.
  // The "+5-+9" case pins that the integer parse takes a leading plus sign.
  const Case cases[] = {
      {std::nullopt, 200, 0, 999},   {"bytes=0-", 206, 0, 999},
      {"bytes=-100", 206, 900, 999}, {"bytes=900-5000", 206, 900, 999},
      {"bytes=0-0", 206, 0, 0},      {"bytes=999-", 206, 999, 999},
      {"bytes=-1000", 206, 0, 999},  {"bytes=-5000", 206, 0, 999},
      {"bytes=+5-+9", 206, 5, 9},    {"bytes=10-20", 206, 10, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    PlaybackRange range = playbackRange(c.header, 1000);
    EXPECT_EQ(range.status, c.status);
    EXPECT_EQ(range.start, c.start);
    EXPECT_EQ(range.end, c.end);
  }
}

// Each refusal is checked by its message as well as its status, because both kinds of failure are
// a 416.
TEST(PlaybackRangeTest, Refusals) {
  struct Case {
    std::string header;
    int64_t size;
    const char* message;
  };
  // The first four values are well formed but select no byte: a start at the size, an end before
  // the start, and two forms on an empty file. The rest fail the syntax checks, among them a zero
  // suffix, a space, a capital in the unit, and a number too large for 64 bits.
  const Case cases[] = {
      {"bytes=1000-", 1000, "Audio range out of bounds"},
      {"bytes=5-3", 1000, "Audio range out of bounds"},
      {"bytes=0-", 0, "Audio range out of bounds"},
      {"bytes=-100", 0, "Audio range out of bounds"},
      {"bytes=0-1,5-9", 1000, "Invalid audio range"},
      {"items=0-1", 1000, "Invalid audio range"},
      {"bytes=-", 1000, "Invalid audio range"},
      {"bytes=-0", 1000, "Invalid audio range"},
      {"bytes=--5", 1000, "Invalid audio range"},
      {"bytes=1-2-3", 1000, "Invalid audio range"},
      {"bytes=5", 1000, "Invalid audio range"},
      {"bytes=", 1000, "Invalid audio range"},
      {"", 1000, "Invalid audio range"},
      {"bytes= 0-1", 1000, "Invalid audio range"},
      {"bytes=0x10-", 1000, "Invalid audio range"},
      {"bytes=a-b", 1000, "Invalid audio range"},
      {"Bytes=0-", 1000, "Invalid audio range"},
      {"bytes=99999999999999999999-", 1000, "Invalid audio range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    testing::expectFailure([&] { playbackRange(c.header, c.size); }, 416, c.message);
  }
}

}  // namespace
}  // namespace vocanta
