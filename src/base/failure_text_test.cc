/*
 * Checks the text made from an error for three kinds of exception under three wordings, as one
 * table run by one loop. A second test feeds in bytes that are not UTF-8, once behind a prefix and
 * once as a LocalFailure's whole message.
 */
#include "base/failure_text.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "base/local_failure.h"

namespace vocanta {
namespace {

TEST(FailureTextTest, EachWordingOfEachKindOfError) {
  using W = FailureWording;
  const std::exception_ptr local = std::make_exception_ptr(LocalFailure(409, "busy"));
  const std::exception_ptr other = std::make_exception_ptr(std::runtime_error("disk full"));
  // A thrown int has no what() to read, so only genericThenDescribed has words for it; the other
  // two wordings give the bare prefix.
  const std::exception_ptr unknown = std::make_exception_ptr(42);
  struct Case {
    std::exception_ptr error;
    W wording;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {local, W::messageOrGeneric, "busy"},
      {local, W::messageOrDescribed, "busy"},
      {local, W::genericThenDescribed, "Failed: busy"},
      {other, W::messageOrGeneric, "Failed: "},
      {other, W::messageOrDescribed, "Failed: disk full"},
      {other, W::genericThenDescribed, "Failed: disk full"},
      {unknown, W::messageOrGeneric, "Failed: "},
      {unknown, W::messageOrDescribed, "Failed: "},
      {unknown, W::genericThenDescribed, "Failed: unknown error"},
      {nullptr, W::genericThenDescribed, "Failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(failureText(c.error, "Failed: ", c.wording), c.expected);
  }
}

// A path or a server's words in the description may be any bytes; the text stays UTF-8.
TEST(FailureTextTest, BytesThatAreNotTextAreReplaced) {
  const std::exception_ptr error = std::make_exception_ptr(std::runtime_error("open /m\xff"));
  EXPECT_EQ(failureText(error, "失败：", FailureWording::messageOrDescribed),
            "失败：open /m\xef\xbf\xbd");
  // 0xFE can start no sequence, so it becomes one U+FFFD. The prefix "x" stays out, as a
  // LocalFailure's message stands alone when no wording is passed.
  EXPECT_EQ(failureText(std::make_exception_ptr(LocalFailure(400, "\xfe")), "x"), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace vocanta
