#include "core/testing/test_recognizer.h"

#include "platform/whisper/testing/synthetic.h"

namespace vocanta::testing {

std::shared_ptr<whisper::Recognizer> loadEndlessTestRecognizer(
    const std::filesystem::path& folder) {
  whisper::synthetic::writeEndlessCheckpoint(folder);
  return std::shared_ptr<whisper::Recognizer>(whisper::Recognizer::load(folder, 2));
}

}  // namespace vocanta::testing
