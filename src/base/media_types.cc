#include "base/media_types.h"

namespace vocanta::media_types {

namespace {

const MediaType* find(std::string_view extension) {
  for (const MediaType& type : kMediaTypes) {
    if (type.extension == extension) return &type;
  }
  return nullptr;
}

}  // namespace

bool isMediaExtension(std::string_view extension) { return find(extension) != nullptr; }

bool isVideoExtension(std::string_view extension) {
  const MediaType* type = find(extension);
  return type && type->video;
}

std::string_view mimeTypeOf(std::string_view extension) {
  const MediaType* type = find(extension);
  return type ? type->mimeType : "application/octet-stream";
}

std::optional<std::string_view> extensionOf(std::string_view mimeType) {
  for (const MediaType& type : kMediaTypes) {
    if (type.mimeType == mimeType ||
        (!type.otherMimeType.empty() && type.otherMimeType == mimeType)) {
      return type.extension;
    }
  }
  return std::nullopt;
}

}  // namespace vocanta::media_types
