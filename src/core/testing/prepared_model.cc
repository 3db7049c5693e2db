/*
 * Redirects model lookup to a test folder through two environment variables, and drives a
 * preparation over HTTP until it settles.
 */
#include "core/testing/prepared_model.h"

#include <stdlib.h>

#include <fstream>

#include "platform/crypto/sha256.h"
#include "testing/files.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace vocanta::testing {

ModelFolderOverride::ModelFolderOverride(const std::filesystem::path& folder,
                                         const std::string& checked)
    : digests_(folder.parent_path() / (folder.filename().string() + ".digests.json")) {
  // The digest is taken from the file as it is now, so the file must exist before the override is
  // built and stay unchanged while it is in use.
  const std::string digest = crypto::hexLower(crypto::sha256(readFile(folder / checked)));
  writeFile(digests_, nlohmann::json{{checked, digest}}.dump());
  ::setenv("QUENLO_MODEL_FOLDER", folder.c_str(), 1);
  ::setenv("QUENLO_MODEL_DIGESTS", digests_.c_str(), 1);
}

ModelFolderOverride::~ModelFolderOverride() {
  ::unsetenv("QUENLO_MODEL_FOLDER");
  ::unsetenv("QUENLO_MODEL_DIGESTS");
  // A failed removal is ignored, since a destructor must not throw.
  std::error_code ignored;
  std::filesystem::remove(digests_, ignored);
}

RecognizerLoader handOut(std::shared_ptr<whisper::Recognizer> recognizer) {
  return [recognizer](const std::filesystem::path&) { return recognizer; };
}

nlohmann::json prepareModel(uint16_t port, const std::string& token,
                            std::chrono::milliseconds timeout) {
  pairedExchange(port, token, "POST", "/v1/prepare");
  nlohmann::json status;
  waitUntil(
      [&] {
        // Parsing without exceptions turns an unreadable body into a non-object, and the polling
        // goes on.
        status = nlohmann::json::parse(pairedExchange(port, token, "GET", "/v1/status").body,
                                       nullptr, false);
        return status.is_object() && (status["phase"] == "ready" || status["phase"] == "error");
      },
      timeout);
  // After a timeout this is the last answer in whatever phase it shows, so callers must check it.
  return status;
}

}  // namespace vocanta::testing
