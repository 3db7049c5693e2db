#include "core/testing/test_recognizer.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/whisper/synthetic.h"

namespace vocanta::testing {

std::shared_ptr<whisper::Recognizer> loadEndlessTestRecognizer(
    const std::filesystem::path& folder) {
  whisper::synthetic::writeCheckpoint(folder, whisper::synthetic::tinyConfig(),
                                      whisper::DType::kF16, 5);
  nlohmann::json generation =
      nlohmann::json::parse(std::ifstream(folder / "generation_config.json"));
  generation["suppress_tokens"].push_back(generation["eos_token_id"]);
  std::ofstream(folder / "generation_config.json") << generation.dump();
  return std::shared_ptr<whisper::Recognizer>(whisper::Recognizer::load(folder, 2));
}

}  // namespace vocanta::testing
