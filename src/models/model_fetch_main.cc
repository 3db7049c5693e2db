// model-fetch REPO[@REVISION]: a Whisper checkpoint from the model hub into the local cache,
// checked, with the two settings that make the service run it.
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "models/model_fetch.h"
#include "testing/tool_help.h"

namespace {

// Serves both the help, printed on standard output with status 0, and usage errors, printed on
// standard error after the problem. The exit statuses in its last line must stay in step with the
// returns below.
constexpr const char* kUsage =
    "usage: model-fetch [--json] REPO[@REVISION]\n"
    "\n"
    "Downloads a Whisper checkpoint in the transformers layout (model.safetensors, config.json,\n"
    "generation_config.json, preprocessor_config.json and the tokenizer files) from the model\n"
    "hub through the service's own hub client into a cache folder that later calls reuse,\n"
    "checks every file against the hub's digests, and prints on standard output\n"
    "    QUENLO_MODEL_FOLDER=<the model folder>\n"
    "    QUENLO_MODEL_DIGESTS=<a JSON file {relative path: SHA-256} of its files>\n"
    "Set both in the service's environment to run that checkpoint whatever model is chosen.\n"
    "\n"
    "  REPO        a repository of the hub, OWNER/NAME (e.g. openai/whisper-tiny)\n"
    "  REVISION    a branch, a tag or a commit (default main); the folder is named by the\n"
    "              commit it resolves to\n"
    "  --json      print one JSON object instead: {\"folder\", \"digests\", \"repository\",\n"
    "              \"revision\"} (the revision is the commit)\n"
    "\n"
    "Cache: $XDG_CACHE_HOME/vocanta/models (default ~/.cache/vocanta/models). A copy that is\n"
    "complete and checked is used without contacting the hub; a file that changed is fetched\n"
    "again. Concurrent calls for one repository wait for each other.\n"
    "Hub settings from the environment, as the hub's Python client reads them: HF_ENDPOINT,\n"
    "HF_HUB_DOWNLOAD_TIMEOUT, HF_HUB_ETAG_TIMEOUT, HF_HUB_OFFLINE, the proxy variables\n"
    "(https_proxy, http_proxy, all_proxy, no_proxy) and the certificate variables\n"
    "(SSL_CERT_FILE, REQUESTS_CA_BUNDLE, CURL_CA_BUNDLE, SSL_CERT_DIR). No token is sent.\n"
    "\n"
    "Progress and messages go to standard error. Exit status: 0 done, 1 failure, 2 usage.\n";

// Returns the exit status 2, so main can return this call directly and callers can tell a bad
// command line from a failed fetch, which is 1.
int usageError(const std::string& problem) {
  std::fprintf(stderr, "model-fetch: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (vocanta::testing::answerHelp(argc, argv, kUsage)) return 0;
  bool json = false;
  std::vector<std::string> words;
  // Options and the repository may come in either order, so "REPO --json" works like "--json
  // REPO".
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--json") {
      json = true;
    } else if (word == "--help" || word == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!word.empty() && word[0] == '-') {
      // A lone "-" ends here too, while an empty argument falls through and counts as a word.
      return usageError("unknown option " + word);
    } else {
      words.push_back(word);
    }
  }
  if (words.size() != 1) return usageError("give exactly one REPO[@REVISION]");

  // Declared outside both try blocks because the last handler names the repository and revision in
  // its message.
  vocanta::models::FetchRequest request;
  try {
    request = vocanta::models::parseFetchRequest(words[0]);
  } catch (const vocanta::models::FetchUsageError& error) {
    return usageError(error.what());
  }

  try {
    // Built inside the try because its default members work out the cache folder and read the hub
    // settings; an exception from either is then reported with status 1.
    vocanta::models::FetchOptions options;
    // Progress goes to standard error, so standard output holds only the result and can be read by
    // another program.
    options.say = [](const std::string& line) {
      std::fprintf(stderr, "model-fetch: %s\n", line.c_str());
    };
    vocanta::models::FetchedCheckpoint fetched = vocanta::models::fetchCheckpoint(request, options);
    if (json) {
      // Going through the JSON library escapes quotes and backslashes in paths; dump() without an
      // indent keeps the object on one line.
      nlohmann::json out = {{"folder", fetched.folder.string()},
                            {"digests", fetched.digestFile.string()},
                            {"repository", fetched.repository},
                            {"revision", fetched.commit}};
      std::cout << out.dump() << "\n";
    } else {
      std::cout << "QUENLO_MODEL_FOLDER=" << fetched.folder.string() << "\n"
                << "QUENLO_MODEL_DIGESTS=" << fetched.digestFile.string() << "\n";
    }
    // Buffered output may fail only when written, on a full disk for example, so the flush must
    // come before the stream is tested for the exit status.
    std::cout.flush();
    return std::cout ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "model-fetch: %s@%s: %s\n", request.repository.c_str(),
                 request.revision.c_str(), error.what());
    return 1;
  }
}
