#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

// Where the service lives and how the client starts it when none answers.
namespace vocanta::client {

// The application folder whose service this client belongs to: the one holding the client
// itself (X.app/Contents/MacOS/vocanta), else, for the client of a build (build/bin/vocanta),
// that build's application folder. Nothing when neither exists.
std::optional<std::filesystem::path> applicationFolder();

// The website origin the client speaks as: the first of the application folder's allowed
// origins, else the development origin the service allows without that list.
std::string pageOrigin(const std::optional<std::filesystem::path>& folder);

// The folder's service executable (its information dictionary names it).
std::filesystem::path serviceProgram(const std::filesystem::path& folder);

// Starts the folder's service executable in the normal mode, in place (never installing the
// folder), detached: a session of its own, standard streams on /dev/null, not waited for. Returns
// its process id; throws std::runtime_error when it cannot be started.
pid_t startService(const std::filesystem::path& folder);

}  // namespace vocanta::client
