#include "platform/os/file_reads.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "platform/os/files.h"
#include "testing/temp_dir.h"

namespace vocanta::os {
namespace {

// Ranges inside, across and past the end of a file, hashed through a buffer smaller than the
// range, give the digest of exactly the bytes that are there, with progress after each piece.
TEST(DigestRangeTest, RangesAndTheirProgress) {
  testing::TempDir folder;
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 7));
  const std::filesystem::path path = folder / "data";
  std::ofstream(path, std::ios::binary) << bytes;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);

  struct Case {
    int64_t offset;
    int64_t size;
    std::string expected;
    std::vector<uint64_t> progress;
  };
  const std::vector<Case> cases = {
      {0, 1000, bytes, {300, 600, 900, 1000}},
      {100, 250, bytes.substr(100, 250), {250}},
      {900, 300, bytes.substr(900), {100}},
      {0, -1, bytes, {300, 600, 900, 1000}},
      {1000, 10, "", {}},
      {2000, -1, "", {}},
      {5, 0, "", {}},
  };
  char buffer[300];
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
    std::vector<uint64_t> seen;
    RangeDigest digest = digestRange(fd.get(), c.offset, c.size, buffer, "read",
                                     [&](uint64_t hashed) { seen.push_back(hashed); });
    EXPECT_EQ(digest.digest, crypto::sha256(c.expected));
    EXPECT_EQ(digest.length, static_cast<int64_t>(c.expected.size()));
    EXPECT_EQ(seen, c.progress);
  }
  std::string out(400, '\0');
  EXPECT_EQ(readAt(fd.get(), out.data(), out.size(), 700, "read"), 300u);
  EXPECT_EQ(out.substr(0, 300), bytes.substr(700));
  EXPECT_THROW(readAt(-1, out.data(), 1, 0, "read"), std::system_error);
}

}  // namespace
}  // namespace vocanta::os
