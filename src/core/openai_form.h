#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/openai_fields.h"

namespace vocanta::openai {

// A transcription request's form as received: the "file" part moved out into a file of its
// own, every other part kept as text.
struct ReceivedForm {
  std::optional<std::filesystem::path> file;  // `staging`, when the form had a file part
  std::string filename;                       // as the sender named it; may be empty
  FormFields fields;
};

// The largest text field kept (a prompt, a model name).
inline constexpr size_t kMaxFieldBytes = 16384;

// Reads the multipart body spooled at `body` piece by piece and writes the content of its
// "file" part to `staging` (created 0600; it must not exist). Throws http::MultipartError for a
// malformed body, a second file part or a text field over kMaxFieldBytes, and file errors;
// `staging` is removed whenever it throws. Blocking: runs in the worker pool.
ReceivedForm readForm(const std::filesystem::path& body, const std::filesystem::path& staging,
                      const std::string& boundary);

}  // namespace vocanta::openai
