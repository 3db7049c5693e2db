#include "models/model_download.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "base/stop_wait.h"
#include "models/model_files.h"
#include "platform/hub/hub_client.h"
#include "platform/hub/hub_error.h"
#include "platform/os/files.h"

namespace vocanta::models {

namespace fs = std::filesystem;

namespace {

// The files a variant folder receives: the checkpoint files, then the tokenizer files.
std::vector<std::string> placedFiles() {
  std::vector<std::string> names = modelFilePatterns();
  for (const std::string& name : tokenizerFiles()) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

void placeFile(const fs::path& source, const fs::path& target, const std::string& name) {
  std::error_code error;
  if (!fs::is_regular_file(source, error)) {
    throw hub::HubError("the model repository has no " + name + " at the pinned revision");
  }
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    throw os::systemError(errno, "remove " + target.string());
  }
  if (::link(source.c_str(), target.c_str()) == 0) return;
  // Another file system, or one without hard links: copy.
  fs::copy_file(source, target, fs::copy_options::none);
}

}  // namespace

fs::path downloadModel(LocalTranscriptionModel model, const ModelDownloadOptions& options) {
  const std::stop_token& stop = options.stop;
  auto check = [&stop] {
    if (stop.stop_requested()) throw hub::Cancelled();
  };
  hub::HubClient client(modelsDirectory(options.root), options.hub, stop);
  const std::string repository(tokenizerRepository(model));
  const std::string revision(tokenizerRevision(model));

  double reported = 0;
  auto report = [&](double value) {
    if (!options.progress || value < reported) return;
    reported = value;
    options.progress(value);
  };

  // Nothing to retry: the settings forbid every request.
  if (options.hub.offline) {
    throw hub::HubError("HF_HUB_OFFLINE is set: the model hub is not contacted");
  }
  for (int attempt = 0;; ++attempt) {
    check();
    try {
      fs::path repositoryFolder =
          client.snapshot(repository, revision, modelFilePatterns(),
                          [&](double f) { report(f * kModelFilesProgressShare); });
      client.snapshot(repository, revision, tokenizerFiles(), [&](double f) {
        report(kModelFilesProgressShare + f * (1 - kModelFilesProgressShare));
      });
      fs::path variant = defaultVariantFolder(options.root, model);
      os::createPrivateDirectories(variant);
      for (const std::string& name : placedFiles()) {
        check();
        placeFile(repositoryFolder / name, variant / name, name);
      }
      return variant;
    } catch (const hub::Cancelled&) {
      throw;
    } catch (...) {
      check();
      if (attempt + 1 >= kDownloadAttempts) throw;
    }
    const std::chrono::seconds wait((attempt + 1) * 2);
    if (options.waitBeforeRetry) {
      options.waitBeforeRetry(wait);
    } else {
      sleepUnlessStopped(wait, stop);
    }
    check();
  }
}

}  // namespace vocanta::models
