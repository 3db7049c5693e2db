#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "models/model_catalog.h"
#include "platform/crypto/sha256.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

// Small helpers shared by this folder's tests.
namespace vocanta::models::testing {

using TempDir = vocanta::testing::TempDir;

using vocanta::testing::readFile;
using vocanta::testing::writeFile;

inline std::string sha256Hex(const std::string& content) {
  return crypto::hexLower(crypto::sha256(content));
}

// Pseudo-random bytes, different per seed.
inline std::string noise(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Writes a complete variant folder: every required file, the weights with `weights` as
// content. Returns the digest table that matches it.
inline DigestTable writeCompleteFolder(const std::filesystem::path& folder,
                                       const std::string& weights) {
  writeFile(folder / "model.safetensors", weights);
  for (const std::string& name : commonRequiredFiles()) writeFile(folder / name, "{}");
  return DigestTable{{"model.safetensors", sha256Hex(weights)}};
}

}  // namespace vocanta::models::testing
