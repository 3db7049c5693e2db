#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

namespace vocanta {

// Where the downloader lives in the application folder's resources, and what its presence
// makes available.
namespace MediaLinks {

// The downloader program and its JavaScript runtime in the application folder's resources.
std::filesystem::path downloaderProgram(const std::filesystem::path& resources);
std::filesystem::path downloaderRuntime(const std::filesystem::path& resources);
// Whether the downloader program is there and executable.
bool available(const std::optional<std::filesystem::path>& resources);
// The "media_sources" list of the status document.
nlohmann::json mediaSources(const std::optional<std::filesystem::path>& resources);

}  // namespace MediaLinks

}  // namespace vocanta
