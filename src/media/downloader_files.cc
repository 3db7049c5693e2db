#include "media/downloader_files.h"

#include <unistd.h>

#include <system_error>

namespace vocanta {

namespace MediaLinks {

bool available(const std::optional<std::filesystem::path>& resources) {
  if (!resources) return false;
  const std::filesystem::path program = downloaderProgram(*resources);
  std::error_code error;
  return std::filesystem::is_regular_file(program, error) && ::access(program.c_str(), X_OK) == 0;
}

nlohmann::json mediaSources(const std::optional<std::filesystem::path>& resources) {
  return available(resources) ? nlohmann::json{"youtube", "ted", "loom", "direct_media", "podcast"}
                              : nlohmann::json{"direct_media", "podcast"};
}

}  // namespace MediaLinks

}  // namespace vocanta
