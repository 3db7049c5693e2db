#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/app_folder.h"

namespace vocanta {

// Where the downloader lives in the application folder's resources, and what its presence
// makes available.
namespace MediaLinks {

// The downloader program and its JavaScript runtime in the application folder's resources.
using app_folder::downloaderProgram;
using app_folder::downloaderRuntime;
// Whether the downloader program is there and executable.
bool available(const std::optional<std::filesystem::path>& resources);
// The "media_sources" list of the status document.
nlohmann::json mediaSources(const std::optional<std::filesystem::path>& resources);

}  // namespace MediaLinks

}  // namespace vocanta
