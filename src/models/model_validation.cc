#include "models/model_validation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>

#include "base/local_failure.h"
#include "models/model_messages.h"
#include "platform/crypto/sha256.h"
#include "platform/os/file_reads.h"
#include "platform/os/files.h"

namespace vocanta::models {

namespace fs = std::filesystem;

namespace {

fs::path resolvedPath(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), std::free);
  // An unresolvable path is stamped as it is, which reports the file system's error.
  return real ? fs::path(real.get()) : path;
}

class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw os::systemError(errno, "open " + path.string());
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  ~ReadOnlyFile() { ::close(fd_); }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string hashFile(const FileCheck& file, char* buffer, const HashReadObserver& observer) {
  ReadOnlyFile in(file.resolvedPath);
  std::function<void(uint64_t)> progress;
  if (observer) progress = [&](uint64_t hashed) { observer(file, hashed); };
  const os::RangeDigest digest = os::digestRange(in.fd(), 0, -1, {buffer, kHashReadSize},
                                                 "read " + file.resolvedPath.string(), progress);
  return crypto::hexLower(digest.digest);
}

}  // namespace

StampedModel stampModelFiles(const fs::path& folder, const DigestTable& digests) {
  StampedModel stamped;
  for (const auto& [relative, digest] : digests) {
    FileCheck check{relative, resolvedPath(folder / relative), digest};
    stamped.stamps[check.resolvedPath.string()] = modelStamp(check.resolvedPath);
    stamped.files.push_back(std::move(check));
  }
  return stamped;
}

bool isValidatedAlready(const ValidatedFiles& cache, LocalTranscriptionModel model,
                        const StampMap& stamps) {
  auto entry = cache.find(model);
  return entry != cache.end() && entry->second == stamps;
}

void hashModelFiles(const StampedModel& stamped, const HashReadObserver& observer) {
  std::unique_ptr<char[]> buffer(new char[kHashReadSize]);
  for (const FileCheck& file : stamped.files) {
    if (hashFile(file, buffer.get(), observer) != file.expectedDigest) {
      throw LocalFailure(422, kDigestMismatch);
    }
    ModelStamp after = modelStamp(file.resolvedPath);
    auto before = stamped.stamps.find(file.resolvedPath.string());
    if (before == stamped.stamps.end() || !(before->second == after)) {
      throw LocalFailure(409, kFilesChanging);
    }
  }
}

void rememberValidated(ValidatedFiles& cache, LocalTranscriptionModel model, StampMap stamps) {
  cache[model] = std::move(stamps);
}

bool validateModel(const fs::path& folder, LocalTranscriptionModel model,
                   const DigestTable& digests, ValidatedFiles& cache) {
  StampedModel stamped = stampModelFiles(folder, digests);
  if (isValidatedAlready(cache, model, stamped.stamps)) return true;
  hashModelFiles(stamped);
  rememberValidated(cache, model, std::move(stamped.stamps));
  return false;
}

}  // namespace vocanta::models
