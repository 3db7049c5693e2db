#include "models/model_catalog.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "base/local_failure.h"
#include "platform/json/json_fields.h"
#include "platform/os/files.h"

namespace vocanta::models {

namespace {

struct Facts {
  std::string_view raw;
  std::string_view variant;
  std::string_view pathFile;
  std::string_view repository;
  std::string_view revision;
  std::string_view weightsDigest;
};

const Facts& facts(LocalTranscriptionModel model) {
  static const Facts turbo{"turbo",
                           "openai_whisper-large-v3-v20240930_turbo_632MB",
                           "whisperkit-1.0-model-path.txt",
                           "openai/whisper-large-v3-turbo",
                           "41f01f3fe87f28c78e2fbf8b568835947dd65ed9",
                           "542566a422ae4f3fd23f1ba11add198fca01bbf82e66e6a2857b3f608b1eb9d1"};
  static const Facts largeV3{"large-v3",
                             "openai_whisper-large-v3_947MB",
                             "whisperkit-1.0-large-v3-path.txt",
                             "openai/whisper-large-v3",
                             "06f233fe06e710322aca913c1bc4249a0d71fce1",
                             "a8e94b85976e5864ba3e9525c7e6c83b2a1eca42d4b797a0c7c24d778e40fd95"};
  return model == LocalTranscriptionModel::turbo ? turbo : largeV3;
}

constexpr const char* kDigestFileProblem = "QUENLO_MODEL_DIGESTS 指定的模型校验文件无法使用：";

bool isPlainRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

std::string_view rawValue(LocalTranscriptionModel model) { return facts(model).raw; }

std::optional<LocalTranscriptionModel> modelFromRawValue(std::string_view text) {
  for (LocalTranscriptionModel model : kAllModels) {
    if (facts(model).raw == text) return model;
  }
  return std::nullopt;
}

std::string_view variantFolderName(LocalTranscriptionModel model) { return facts(model).variant; }
std::string_view pathFileName(LocalTranscriptionModel model) { return facts(model).pathFile; }
std::string_view tokenizerRepository(LocalTranscriptionModel model) {
  return facts(model).repository;
}
std::string_view tokenizerRevision(LocalTranscriptionModel model) { return facts(model).revision; }

const std::vector<std::string>& modelFilePatterns() {
  static const std::vector<std::string> patterns = {
      "model.safetensors", "config.json", "generation_config.json", "preprocessor_config.json"};
  return patterns;
}

const std::vector<std::string>& tokenizerFiles() {
  static const std::vector<std::string> files = {
      "added_tokens.json",       "config.json",
      "generation_config.json",  "merges.txt",
      "normalizer.json",         "preprocessor_config.json",
      "special_tokens_map.json", "tokenizer.json",
      "tokenizer_config.json",   "vocab.json"};
  return files;
}

const std::vector<std::string>& commonRequiredFiles() {
  static const std::vector<std::string> files = {"config.json", "generation_config.json",
                                                 "preprocessor_config.json", "tokenizer.json"};
  return files;
}

DigestTable builtInDigests(LocalTranscriptionModel model) {
  return {{"model.safetensors", std::string(facts(model).weightsDigest)}};
}

std::vector<std::string> requiredFiles(const DigestTable& digests) {
  std::vector<std::string> files;
  for (const auto& [path, digest] : digests) files.push_back(path);
  for (const std::string& path : commonRequiredFiles()) {
    if (!digests.count(path)) files.push_back(path);
  }
  return files;
}

DigestTable readDigestFile(const std::filesystem::path& path) {
  auto problem = [&](const std::string& what) {
    return LocalFailure(422, kDigestFileProblem + what);
  };
  auto text = os::readSmallFile(path, os::Links::kFollow);  // named by the user
  if (!text) throw problem("cannot read " + path.string());
  auto value = json_fields::parseOrDiscarded(*text);
  if (!value.is_object() || value.empty()) {
    throw problem(path.string() + " is not an object of file names and SHA-256 digests");
  }
  DigestTable digests;
  for (const auto& [name, digest] : value.items()) {
    if (!isPlainRelativePath(name)) throw problem("unusable file name \"" + name + "\"");
    std::string lower = digest.is_string() ? digest.get<std::string>() : std::string();
    if (lower.size() != 64 || !std::all_of(lower.begin(), lower.end(),
                                           [](unsigned char c) { return std::isxdigit(c); })) {
      throw problem("the digest of \"" + name + "\" is not 64 hexadecimal characters");
    }
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    digests[name] = lower;
  }
  return digests;
}

}  // namespace vocanta::models
