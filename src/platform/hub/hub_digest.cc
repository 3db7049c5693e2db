/*
 * Hashes files on disk and compares them with the digest the model hub announced. expectedDigest()
 * picks the value to hold a file to, digestFile() computes the actual ones, and
 * ExpectedDigest::mismatch() describes a difference. When a git blob id is expected, digestFile()
 * must be called with `withGitBlobId`, because an id left empty counts as a mismatch. Digests are
 * kept in lower case since they are compared as plain strings.
 */
#include "platform/hub/hub_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

#include "platform/crypto/sha1.h"
#include "platform/crypto/sha256.h"
#include "platform/hub/hub_error.h"
#include "platform/os/files.h"

namespace vocanta::hub {

namespace {

// `stop` is polled once per piece, so this also bounds how much is read after a cancellation.
constexpr size_t kReadSize = 1 << 20;

bool isLowerHex(std::string_view text, size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
         });
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// Upper-case digits pass as well, so whoever stores the text has to lower it first.
bool isSha256Hex(std::string_view text) { return isLowerHex(lower(std::string(text)), 64); }
bool isGitBlobIdHex(std::string_view text) { return isLowerHex(lower(std::string(text)), 40); }

FileDigests digestFile(const std::filesystem::path& path, std::stop_token stop,
                       bool withGitBlobId) {
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) throw os::systemError(errno, "open " + path.string());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw os::systemError(errno, "stat " + path.string());
  // Opening a directory read-only succeeds, so the type is checked separately.
  if (!S_ISREG(st.st_mode)) throw os::systemError(EINVAL, "read " + path.string());

  FileDigests digests;
  crypto::Sha256 sha256;
  crypto::Sha1 blob;
  // Git hashes this header before the contents: a file holding "abc" is hashed as "blob 3", a zero
  // byte, then "abc". The zero is added as a one-character string because appending the literal
  // "\0" would add nothing.
  const std::string header = "blob " + std::to_string(st.st_size) + std::string(1, '\0');
  if (withGitBlobId) blob.update(header);
  std::vector<char> buffer(kReadSize);
  while (true) {
    if (stop.stop_requested()) throw Cancelled();
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os::systemError(errno, "read " + path.string());
    }
    if (n == 0) break;
    sha256.update(buffer.data(), static_cast<size_t>(n));
    if (withGitBlobId) blob.update(buffer.data(), static_cast<size_t>(n));
    digests.size += static_cast<uint64_t>(n);
  }
  // The blob header already holds the size from fstat(), so a file that grew or shrank meanwhile
  // would get a wrong id.
  if (digests.size != static_cast<uint64_t>(st.st_size)) {
    throw os::systemError(EAGAIN, "the file changed while it was read: " + path.string());
  }
  digests.sha256 = crypto::hexLower(sha256.finish());
  if (withGitBlobId) digests.gitBlobId = blob.finishHex();
  return digests;
}

std::string ExpectedDigest::mismatch(const FileDigests& digests) const {
  if (sha256 && *sha256 != digests.sha256) {
    return "SHA-256 " + digests.sha256 + " instead of " + *sha256;
  }
  if (gitBlobId && *gitBlobId != digests.gitBlobId) {
    return "git blob id " + digests.gitBlobId + " instead of " + *gitBlobId;
  }
  return "";
}

ExpectedDigest expectedDigest(const HubFile& file, const std::optional<std::string>& linkedEtag,
                              const std::optional<std::string>& etag) {
  ExpectedDigest expected;
  if (file.oid && file.lfs && isSha256Hex(*file.oid)) {
    expected.sha256 = lower(*file.oid);
  } else if (file.oid && !file.lfs && isGitBlobIdHex(*file.oid)) {
    expected.gitBlobId = lower(*file.oid);
  } else if (file.oid && isSha256Hex(*file.oid)) {
    // Reached by entries without LFS information whose id still has 64 digits.
    expected.sha256 = lower(*file.oid);
  }
  if (expected.any()) return expected;
  // The listing said nothing usable: the hub's headers on the answer. Large files carry their
  // SHA-256 there, the others their git blob id.
  for (const auto& header : {linkedEtag, etag}) {
    if (header && isSha256Hex(*header)) {
      expected.sha256 = lower(*header);
      return expected;
    }
  }
  // Only the plain ETag may supply a blob id; a 40-digit linked one is ignored. If nothing fits,
  // the result stays empty and any() is false.
  if (etag && isGitBlobIdHex(*etag)) expected.gitBlobId = lower(*etag);
  return expected;
}

}  // namespace vocanta::hub
