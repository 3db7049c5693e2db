#include "base/media_types.h"

#include <gtest/gtest.h>

#include <iterator>
#include <utility>

namespace vocanta::media_types {
namespace {

TEST(MediaTypesTest, EveryExtensionAndTypeReadsBackInBothDirections) {
  for (const MediaType& type : kMediaTypes) {
    SCOPED_TRACE(type.extension);
    EXPECT_TRUE(isMediaExtension(type.extension));
    EXPECT_EQ(mimeTypeOf(type.extension), type.mimeType);
    EXPECT_EQ(extensionOf(type.mimeType), type.extension);
    if (!type.otherMimeType.empty()) EXPECT_EQ(extensionOf(type.otherMimeType), type.extension);
  }
  EXPECT_TRUE(isVideoExtension("mp4"));
  EXPECT_TRUE(isVideoExtension("mov"));
  EXPECT_FALSE(isVideoExtension("m4a"));
}

TEST(MediaTypesTest, ExactLowerCaseExtensionsWithTheirServedTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"wav", "audio/wav"}, {"mp3", "audio/mpeg"}, {"flac", "audio/flac"},
      {"m4a", "audio/mp4"}, {"mp4", "video/mp4"},  {"mov", "video/quicktime"},
  };
  for (const auto& [extension, type] : cases) {
    SCOPED_TRACE(extension);
    EXPECT_TRUE(isMediaExtension(extension));
    EXPECT_EQ(mimeTypeOf(extension), type);
  }
  EXPECT_EQ(std::size(kMediaTypes), std::size(cases));
}

TEST(MediaTypesTest, OtherNamesAreNotMedia) {
  for (const char* extension : {"", "txt", "WAV", ".wav", "ogg", "m4a ", "../wav"}) {
    SCOPED_TRACE(extension);
    EXPECT_FALSE(isMediaExtension(extension));
    EXPECT_EQ(mimeTypeOf(extension), "application/octet-stream");
  }
  EXPECT_EQ(extensionOf(""), std::nullopt);
  EXPECT_EQ(extensionOf("audio/ogg"), std::nullopt);
}

}  // namespace
}  // namespace vocanta::media_types
