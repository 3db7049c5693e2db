#include "platform/hub/hub_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/hub/hub_digest.h"
#include "platform/hub/hub_error.h"
#include "platform/hub/hub_paths.h"
#include "platform/json/json_fields.h"
#include "platform/os/files.h"

namespace vocanta::hub {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxListingPages = 1000;
// Progress is reported in steps of at least this fraction (and at every file's end).
constexpr double kProgressStep = 0.001;

std::optional<uint64_t> regularFileSize(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

bool isSha256(const std::optional<std::string>& text) {
  return text && text->size() == 64 &&
         std::all_of(text->begin(), text->end(), [](char c) { return std::isxdigit(c); });
}

// What the client remembers about a file it downloaded (or is downloading): the revision it
// came from, its announced size and digest.
struct FileRecord {
  std::string revision;
  std::optional<uint64_t> size;
  std::optional<std::string> oid;
  std::optional<std::string> sha256;  // of the completed file, as it was verified

  std::string json() const {
    nlohmann::json value = {{"revision", revision}};
    if (size) value["size"] = *size;
    if (oid) value["oid"] = *oid;
    if (sha256) value["sha256"] = *sha256;
    return value.dump();
  }

  static std::optional<FileRecord> read(const fs::path& path) {
    auto text = os::readSmallFile(path);
    if (!text) return std::nullopt;
    auto value = json_fields::parseOrDiscarded(*text);
    if (!value.is_object() || !value.contains("revision") || !value["revision"].is_string()) {
      return std::nullopt;
    }
    FileRecord record{value["revision"].get<std::string>(), std::nullopt, std::nullopt,
                      std::nullopt};
    if (value.contains("size") && value["size"].is_number_unsigned()) {
      record.size = value["size"].get<uint64_t>();
    }
    if (value.contains("oid") && value["oid"].is_string()) {
      record.oid = value["oid"].get<std::string>();
    }
    if (value.contains("sha256") && value["sha256"].is_string() &&
        isSha256Hex(value["sha256"].get<std::string>())) {
      record.sha256 = value["sha256"].get<std::string>();
    }
    return record;
  }

  // Whether a record describes the file the listing names now. What the listing does not
  // say is not compared.
  bool matches(std::string_view otherRevision, const HubFile& file) const {
    return revision == otherRevision && (!file.size || size == file.size) &&
           (!file.oid || oid == file.oid);
  }
};

// Thrown inside a transfer when the server's answer to a range request cannot continue the
// partial file; the download then starts again from the first byte.
struct RestartFromZero {};

}  // namespace

struct HubClient::Meter {
  Progress progress;
  bool byBytes = true;
  double total = 0;
  double done = 0;  // weight of completed files
  double reported = -1;

  void report(double fraction, bool force) {
    if (!progress) return;
    fraction = std::clamp(fraction, 0.0, 1.0);
    if (fraction <= reported) return;
    if (!force && fraction - reported < kProgressStep && fraction < 1.0) return;
    reported = fraction;
    progress(fraction);
  }
  double weight(const HubFile& file) const { return byBytes ? double(*file.size) : 1.0; }
  void during(uint64_t have, std::optional<uint64_t> announced) {
    if (total <= 0) return;
    double current = byBytes                       ? double(have)
                     : announced && *announced > 0 ? std::min(1.0, double(have) / *announced)
                                                   : 0.0;
    report((done + current) / total, false);
  }
  void finished(const HubFile& file) {
    done += weight(file);
    report(total > 0 ? done / total : 1.0, true);
  }
};

namespace {

// Writes the body of one file's answer into its partial file.
class PartialFileReceiver : public BodyReceiver {
 public:
  PartialFileReceiver(const fs::path& part, uint64_t offset, const HubFile& file,
                      const std::function<void(uint64_t, std::optional<uint64_t>)>& onBytes)
      : part_(part), offset_(offset), file_(file), onBytes_(onBytes) {}

  void begin(const ResponseHead& head) override {
    announced_ = file_.size;
    auto headerSize = head.linkedSize;
    if (head.status == 206) {
      if (!head.contentRange || head.contentRange->first != offset_) throw RestartFromZero{};
      if (!headerSize) headerSize = head.contentRange->total;
      std::optional<std::string> etag = head.linkedEtag ? head.linkedEtag : head.etag;
      if (isSha256(file_.oid) && isSha256(etag) && *etag != *file_.oid) throw RestartFromZero{};
    } else {
      offset_ = 0;  // a full answer replaces whatever was there
      if (!headerSize) headerSize = head.contentLength;
    }
    if (announced_ && headerSize && *headerSize != *announced_) {
      throw HubError("the model hub announced two sizes for " + file_.path);
    }
    if (!announced_) announced_ = headerSize;
    fd_ = std::make_unique<os::UniqueFd>(
        ::open(part_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd_->get() < 0) throw os::systemError(errno, "open " + part_.string());
    if (::ftruncate(fd_->get(), static_cast<off_t>(offset_)) != 0 ||
        ::lseek(fd_->get(), static_cast<off_t>(offset_), SEEK_SET) < 0) {
      throw os::systemError(errno, "prepare " + part_.string());
    }
    have_ = offset_;
    onBytes_(have_, announced_);
  }

  void write(std::string_view bytes) override {
    if (announced_ && have_ + bytes.size() > *announced_) {
      throw HubError("the model hub sent more data than announced for " + file_.path);
    }
    os::writeAll(fd_->get(), bytes, "write " + part_.string());
    have_ += bytes.size();
    onBytes_(have_, announced_);
  }

  // Flushes the file to stable storage; returns its size.
  uint64_t finish() {
    if (!fd_) return have_;
    if (::fdatasync(fd_->get()) != 0) throw os::systemError(errno, "sync " + part_.string());
    return have_;
  }

  bool begun() const { return fd_ != nullptr; }
  std::optional<uint64_t> announced() const { return announced_; }

 private:
  fs::path part_;
  uint64_t offset_;
  const HubFile& file_;
  const std::function<void(uint64_t, std::optional<uint64_t>)>& onBytes_;
  std::unique_ptr<os::UniqueFd> fd_;
  std::optional<uint64_t> announced_;
  uint64_t have_ = 0;
};

void removeIfPresent(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw os::systemError(errno, "remove " + path.string());
  }
}

}  // namespace

HubClient::HubClient(fs::path downloadBase, HubSettings settings, std::stop_token stop)
    : downloadBase_(std::move(downloadBase)),
      stop_(stop),
      http_(std::move(settings), std::move(stop)) {}

fs::path HubClient::repositoryFolder(std::string_view repository) const {
  return downloadBase_ / "models" / checkedRepositoryId(repository);
}

std::string HubClient::resolveUrl(std::string_view repository, std::string_view revision,
                                  std::string_view path) const {
  return http_.settings().endpoint + "/" + std::string(repository) + "/resolve/" +
         percentEncode(revision, false) + "/" + percentEncode(path, true);
}

std::vector<HubFile> HubClient::listFiles(std::string_view repository, std::string_view revision) {
  std::string repo = checkedRepositoryId(repository);
  if (revision.empty()) throw HubError("no model revision given");
  const std::string base = http_.settings().endpoint + "/api/models/" + repo;
  const auto origin = urlOrigin(http_.settings().endpoint);

  std::vector<HubFile> files;
  std::string url = base + "/tree/" + percentEncode(revision, false) + "?recursive=true";
  try {
    for (int page = 0;; ++page) {
      ResponseHead head;
      auto entries = parseTreePage(http_.getText(url, &head));
      files.insert(files.end(), entries.begin(), entries.end());
      if (!head.nextPage) break;
      // Pages must stay on the hub itself.
      if (urlOrigin(*head.nextPage) != origin || page + 1 >= kMaxListingPages) {
        throw HubError("the model hub's file list continues somewhere refused");
      }
      url = *head.nextPage;
    }
    return files;
  } catch (const HubError& error) {
    if (error.httpStatus() != 404 && error.httpStatus() != 400) throw;
  }
  // A hub without the tree listing: the revision document names the files.
  return parseRevisionInfo(http_.getText(base + "/revision/" + percentEncode(revision, false)));
}

std::string HubClient::resolveCommit(std::string_view repository, std::string_view revision) {
  std::string repo = checkedRepositoryId(repository);
  if (revision.empty()) throw HubError("no model revision given");
  const std::string url = http_.settings().endpoint + "/api/models/" + repo + "/revision/" +
                          percentEncode(revision, false);
  auto info = json_fields::parseOrDiscarded(http_.getText(url));
  auto sha = info.is_object() ? info.find("sha") : info.end();
  if (sha == info.end() || !sha->is_string() || !isGitBlobIdHex(sha->get<std::string>())) {
    throw HubError("the model hub did not name the commit of " + repo + "@" +
                   std::string(revision));
  }
  std::string commit = sha->get<std::string>();
  std::transform(commit.begin(), commit.end(), commit.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return commit;
}

fs::path HubClient::snapshot(std::string_view repository, std::string_view revision,
                             const std::vector<std::string>& patterns, const Progress& progress) {
  fs::path folder = repositoryFolder(repository);
  fetchInto(folder, repository, revision, patterns, progress, Reuse::trustRecords);
  return folder;
}

std::vector<HubClient::FetchedFile> HubClient::fetchInto(const fs::path& folder,
                                                         std::string_view repository,
                                                         std::string_view revision,
                                                         const std::vector<std::string>& patterns,
                                                         const Progress& progress, Reuse reuse) {
  std::vector<HubFile> wanted;
  for (HubFile& file : listFiles(repository, revision)) {
    checkedRelativePath(file.path);
    if (matchesAnyPattern(file.path, patterns)) wanted.push_back(std::move(file));
  }

  Meter meter;
  meter.progress = progress;
  meter.byBytes =
      std::all_of(wanted.begin(), wanted.end(), [](const HubFile& f) { return f.size; });
  for (const HubFile& file : wanted) meter.total += meter.byBytes ? double(*file.size) : 1.0;
  meter.report(0, true);

  os::createPrivateDirectories(folder);
  std::vector<FetchedFile> fetched;
  for (const HubFile& file : wanted) {
    if (stop_.stop_requested()) throw Cancelled();
    fetched.push_back(downloadFile(folder, resolveUrl(repository, revision, file.path), revision,
                                   file, meter, reuse));
    meter.finished(file);
  }
  meter.report(1, true);
  return fetched;
}

HubClient::FetchedFile HubClient::downloadFile(const fs::path& folder, const std::string& url,
                                               std::string_view revision, const HubFile& file,
                                               Meter& meter, Reuse reuse) {
  const fs::path relative = checkedRelativePath(file.path);
  const fs::path target = folder / relative;
  const fs::path book = folder / std::string(kBookkeepingFolder) / relative;
  const fs::path doneRecord = book.string() + ".done";
  const fs::path part = book.string() + ".part";
  const fs::path partRecord = book.string() + ".part.json";

  // Already completed at this revision?
  if (auto record = FileRecord::read(doneRecord); record && record->matches(revision, file)) {
    auto size = regularFileSize(target);
    if (size && (!record->size || *size == *record->size)) {
      if (reuse == Reuse::trustRecords) {
        return FetchedFile{file.path, *size, record->sha256.value_or(""), false};
      }
      ExpectedDigest expected = expectedDigest(file, std::nullopt, std::nullopt);
      if (!expected.sha256 && record->sha256) expected.sha256 = record->sha256;
      FileDigests now = digestFile(target, stop_, expected.gitBlobId.has_value());
      if (expected.any() && expected.mismatch(now).empty()) {
        return FetchedFile{file.path, now.size, now.sha256, false};
      }
      // Changed since it was completed (or never verifiable): it goes, and is fetched again.
      removeIfPresent(target);
    }
  }

  os::createPrivateDirectories(book.parent_path());
  os::createPrivateDirectories(target.parent_path());
  removeIfPresent(doneRecord);

  // Resume only a partial file of the very same file version.
  FileRecord wanted{std::string(revision), file.size, file.oid, std::nullopt};
  uint64_t offset = 0;
  auto partRecordNow = FileRecord::read(partRecord);
  auto partSize = regularFileSize(part);
  if (partRecordNow && partSize && partRecordNow->matches(revision, file) &&
      (!file.size || *partSize <= *file.size)) {
    offset = *partSize;
  } else {
    removeIfPresent(part);
    os::writeFileAtomically(partRecord, wanted.json());
  }

  std::function<void(uint64_t, std::optional<uint64_t>)> bytesCallback =
      [&](uint64_t have, std::optional<uint64_t> announced) { meter.during(have, announced); };

  uint64_t received = 0;
  std::optional<uint64_t> announced = file.size;
  ResponseHead finalHead;
  for (int round = 0;; ++round) {
    PartialFileReceiver receiver(part, offset, file, bytesCallback);
    ResponseHead head;
    try {
      head = http_.get(url, offset, receiver);
    } catch (const RestartFromZero&) {
      if (round > 0) throw HubError("the model hub cannot continue the download of " + file.path);
      offset = 0;
      continue;
    }
    if (head.status == 416 && offset > 0 && round == 0) {
      if (file.size && offset == *file.size) {
        received = offset;
        break;
      }
      offset = 0;
      continue;
    }
    if (head.status < 200 || head.status >= 300) {
      std::string said = head.errorText.empty() ? "" : " (\"" + head.errorText + "\")";
      throw HubError(
          "the model hub answered HTTP " + std::to_string(head.status) + said + " for " + file.path,
          head.status);
    }
    received = receiver.finish();
    if (receiver.announced()) announced = receiver.announced();
    finalHead = head;
    break;
  }

  if (announced && received != *announced) {
    if (received > *announced) removeIfPresent(part);
    throw HubError("incomplete download of " + file.path + ": " + std::to_string(received) +
                   " of " + std::to_string(*announced) + " bytes");
  }
  // The contents must be what the hub named; a file that is not is never kept.
  ExpectedDigest expected = expectedDigest(file, finalHead.linkedEtag, finalHead.etag);
  FileDigests digests = digestFile(part, stop_, expected.gitBlobId.has_value());
  if (std::string mismatch = expected.mismatch(digests); !mismatch.empty()) {
    removeIfPresent(part);
    removeIfPresent(partRecord);
    throw HubError("the downloaded " + file.path + " is not the file the model hub named (" +
                   mismatch + ")");
  }
  if (::rename(part.c_str(), target.c_str()) != 0) {
    throw os::systemError(errno, "move " + part.string());
  }
  os::syncDirectory(target.parent_path());
  FileRecord done{std::string(revision), announced, file.oid, digests.sha256};
  os::writeFileAtomically(doneRecord, done.json());
  removeIfPresent(partRecord);
  return FetchedFile{file.path, digests.size, digests.sha256, true};
}

}  // namespace vocanta::hub
