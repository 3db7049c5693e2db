#pragma once

#include <filesystem>
#include <string>

#include "http/form_intake.h"

namespace vocanta::openai {

// A transcription request's form as received: the "file" part moved out into a file of its
// own, every other part kept as text.
using ReceivedForm = http::ReceivedForm;

// Reads the multipart body spooled at `body` piece by piece and writes the content of its
// "file" part to `staging` (created 0600; it must not exist), synced. Throws
// http::MultipartError for a malformed body, a second file part or a text field over
// http::kMaxFormFieldBytes, and file errors; `staging` is removed whenever it throws. Blocking:
// runs in the worker pool. (A request that came over a connection was read this way as it arrived.)
ReceivedForm readForm(const std::filesystem::path& body, const std::filesystem::path& staging,
                      const std::string& boundary);

// Writes the file at `path` through to the disk. Throws a system error. Blocking.
void syncFile(const std::filesystem::path& path);

}  // namespace vocanta::openai
