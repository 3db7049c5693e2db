#pragma once

#include <filesystem>
#include <memory>

#include "platform/whisper/recognizer.h"

namespace vocanta::testing {

// Writes a tiny random checkpoint into `folder` whose generation config suppresses the end of
// text and every timestamp after 2 s, and loads it. Every window then decodes its full sample
// length, so random weights always produce timestamped text inside any chunk of speech: the words
// are noise; times, protocol and states are what the tests check.
std::shared_ptr<whisper::Recognizer> loadEndlessTestRecognizer(const std::filesystem::path& folder);

}  // namespace vocanta::testing
