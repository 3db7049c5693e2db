// Whether the downloader is there, and what the status document then lists.
#include "media/downloader_files.h"

#include <gtest/gtest.h>

namespace vocanta {
namespace {

TEST(MediaLinksTest, StatusSourcesFollowTheDownloader) {
  EXPECT_EQ(MediaLinks::mediaSources(std::nullopt), (nlohmann::json{"direct_media", "podcast"}));
  EXPECT_FALSE(MediaLinks::available(std::filesystem::path("/nonexistent")));
}

}  // namespace
}  // namespace vocanta
