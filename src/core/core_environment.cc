#include "core/core_environment.h"

#include "platform/whisper/recognizer.h"

namespace vocanta {

std::shared_ptr<whisper::Recognizer> loadRecognizerFromFolder(const std::filesystem::path& folder) {
  return std::shared_ptr<whisper::Recognizer>(whisper::Recognizer::load(folder, 0));
}

}  // namespace vocanta
