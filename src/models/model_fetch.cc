#include "models/model_fetch.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "models/model_catalog.h"
#include "platform/hub/hub_client.h"
#include "platform/hub/hub_digest.h"
#include "platform/hub/hub_error.h"
#include "platform/hub/hub_paths.h"
#include "platform/json/json_fields.h"
#include "platform/os/files.h"

namespace vocanta::models {

namespace fs = std::filesystem;

namespace {

bool isRevisionChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
         c == '/';
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string shortCommit(const std::string& commit) { return commit.substr(0, 12); }

// Holds an exclusive advisory lock on a file for as long as it lives.
class RepositoryLock {
 public:
  RepositoryLock(const fs::path& path, const std::function<void(const std::string&)>& say)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (fd_.get() < 0) throw os::systemError(errno, "open " + path.string());
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return;
    if (errno != EWOULDBLOCK) throw os::systemError(errno, "lock " + path.string());
    if (say) say("waiting for another model-fetch of the same repository");
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) throw os::systemError(errno, "lock " + path.string());
    }
  }

 private:
  os::UniqueFd fd_;
};

// The recorded digests, when the file is there and well formed.
std::optional<DigestTable> readRecordedDigests(const fs::path& path) {
  auto text = os::readSmallFile(path);
  if (!text) return std::nullopt;
  auto value = json_fields::parseOrDiscarded(*text);
  if (!value.is_object()) return std::nullopt;
  DigestTable table;
  for (const auto& [name, digest] : value.items()) {
    if (!digest.is_string() || !hub::isSha256Hex(digest.get<std::string>())) return std::nullopt;
    table[name] = digest.get<std::string>();
  }
  return table;
}

// Whether the folder holds every required file and every recorded file hashes as recorded.
// Names the first file that does not, through `say`.
bool cachedCopyHolds(const fs::path& folder, const DigestTable& recorded,
                     const std::function<void(const std::string&)>& say) {
  for (const std::string& name : requiredCheckpointFiles()) {
    if (!recorded.count(name)) return false;
  }
  for (const auto& [name, digest] : recorded) {
    std::string now;
    try {
      now = hub::digestFile(folder / hub::checkedRelativePath(name)).sha256;
    } catch (const std::exception&) {
      if (say) say(name + " is missing from the cached copy");
      return false;
    }
    if (now != digest) {
      if (say) say(name + " in the cached copy has changed");
      return false;
    }
  }
  return true;
}

std::string digestJson(const DigestTable& table) {
  nlohmann::json value = nlohmann::json::object();
  for (const auto& [name, digest] : table) value[name] = digest;
  return value.dump(2) + "\n";
}

// Progress as lines: one at every tenth of the whole.
std::function<void(double)> progressLines(const std::function<void(const std::string&)>& say,
                                          const std::string& what) {
  if (!say) return nullptr;
  auto last = std::make_shared<int>(-1);
  return [say, what, last](double fraction) {
    int step = static_cast<int>(std::floor(fraction * 10 + 1e-9));
    if (step <= *last) return;
    *last = step;
    say(what + ": " + std::to_string(step * 10) + "%");
  };
}

}  // namespace

FetchRequest parseFetchRequest(std::string_view text) {
  FetchRequest request;
  size_t at = text.find('@');
  std::string_view repository = text.substr(0, at);
  if (at != std::string_view::npos) {
    std::string_view revision = text.substr(at + 1);
    if (revision.empty() || revision.size() > 255 || revision.front() == '/' ||
        revision.back() == '/' || revision.find("..") != std::string_view::npos ||
        revision.find("//") != std::string_view::npos ||
        !std::all_of(revision.begin(), revision.end(), isRevisionChar)) {
      throw FetchUsageError("invalid revision \"" + std::string(revision) + "\"");
    }
    request.revision = std::string(revision);
  }
  if (repository.find('/') == std::string_view::npos) {
    throw FetchUsageError("the repository must be given as OWNER/NAME, not \"" +
                          std::string(repository) + "\"");
  }
  try {
    request.repository = hub::checkedRepositoryId(repository);
  } catch (const hub::HubError& error) {
    throw FetchUsageError(error.what());
  }
  return request;
}

const std::vector<std::string>& checkpointFiles() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> names = modelFilePatterns();
    for (const std::string& name : tokenizerFiles()) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
  }();
  return files;
}

const std::vector<std::string>& requiredCheckpointFiles() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> names = modelFilePatterns();
    for (const std::string& name : commonRequiredFiles()) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
  }();
  return files;
}

fs::path defaultFetchCache() {
  fs::path base;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    base = fs::path(home) / ".cache";
  } else if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir) {
    base = fs::path(user->pw_dir) / ".cache";
  } else {
    throw std::runtime_error("no cache folder: neither XDG_CACHE_HOME nor HOME is set");
  }
  return base / "vocanta" / "models";
}

namespace {

// The service reads the checkpoint as Whisper's; anything else would fail only when loaded.
void requireWhisperConfig(const fs::path& folder, const std::string& what) {
  auto config = json_fields::parseOrDiscarded(
      os::readSmallFile(folder / "config.json").value_or(std::string()));
  auto type = config.is_object() ? config.find("model_type") : config.end();
  if (type == config.end() || !type->is_string() || *type != "whisper") {
    throw std::runtime_error(what +
                             " is not a Whisper checkpoint: its config.json has no model_type "
                             "\"whisper\"");
  }
}

}  // namespace

FetchedCheckpoint fetchCheckpoint(const FetchRequest& request, const FetchOptions& options) {
  const auto& say = options.say;
  const std::string repository = hub::checkedRepositoryId(request.repository);
  const fs::path repositoryFolder = options.cacheFolder / hub::checkedRelativePath(repository);
  os::createPrivateDirectories(repositoryFolder);
  RepositoryLock lock(repositoryFolder / ".lock", say);

  hub::HubClient client(options.cacheFolder, options.hub);
  const bool offline = options.hub.offline;
  const fs::path refFile =
      repositoryFolder / "refs" / hub::percentEncode(request.revision, /*keepSlash=*/false);

  // The commit: as given, or what the branch or tag names now.
  std::string commit;
  if (hub::isGitBlobIdHex(request.revision)) {
    commit = lower(request.revision);
  } else if (offline) {
    auto recorded = os::readSmallFile(refFile);
    if (!recorded || !hub::isGitBlobIdHex(*recorded)) {
      throw std::runtime_error("HF_HUB_OFFLINE is set and " + repository + "@" + request.revision +
                               " was never fetched into " + options.cacheFolder.string());
    }
    commit = *recorded;
  } else {
    commit = client.resolveCommit(repository, request.revision);
    os::createPrivateDirectories(refFile.parent_path());
    os::writeFileAtomically(refFile, commit);
  }

  FetchedCheckpoint result;
  result.repository = repository;
  result.commit = commit;
  result.folder = repositoryFolder / commit;
  result.digestFile = repositoryFolder / (commit + ".digests.json");
  const std::string what = repository + "@" + shortCommit(commit);

  // A complete copy is checked on the disk alone.
  if (auto recorded = readRecordedDigests(result.digestFile);
      recorded && cachedCopyHolds(result.folder, *recorded, say)) {
    if (say) say(what + " is in the cache and checked");
    return result;
  }
  if (offline) {
    throw std::runtime_error("HF_HUB_OFFLINE is set and " + what + " is not complete in the cache");
  }

  // Whatever the digest file said is void until the folder holds the hub's files again.
  if (::unlink(result.digestFile.c_str()) != 0 && errno != ENOENT) {
    throw os::systemError(errno, "remove " + result.digestFile.string());
  }
  if (say) say("fetching " + what + " into " + result.folder.string());
  // config.json first: a repository that is not Whisper's is refused before its weights come.
  client.fetchInto(result.folder, repository, commit, {"config.json"}, progressLines(say, what),
                   hub::HubClient::Reuse::verifyContent);
  requireWhisperConfig(result.folder, repository + "@" + commit);
  auto files = client.fetchInto(result.folder, repository, commit, checkpointFiles(),
                                progressLines(say, what), hub::HubClient::Reuse::verifyContent);

  DigestTable digests;
  for (const auto& file : files) {
    digests[file.path] = file.sha256;
    result.downloaded = result.downloaded || file.downloaded;
  }
  for (const std::string& name : requiredCheckpointFiles()) {
    if (!digests.count(name)) {
      throw std::runtime_error(repository + "@" + commit + " has no " + name +
                               ": it is not a Whisper checkpoint in the transformers layout");
    }
  }
  os::writeFileAtomically(result.digestFile, digestJson(digests));
  if (say) say(what + " is complete and checked");
  return result;
}

}  // namespace vocanta::models
