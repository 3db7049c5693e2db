/*
 * Streams a spooled multipart body through http::FormIntake in fixed-size pieces, so the body is
 * never held whole in this buffer, then syncs the extracted file.
 */
#include "core/openai_form.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/os/files.h"

namespace vocanta::openai {

namespace {

constexpr size_t kReadPiece = 262144;

}  // namespace

ReceivedForm readForm(const std::filesystem::path& body, const std::filesystem::path& staging,
                      const std::string& boundary) {
  ReceivedForm form;
  try {
    os::UniqueFd in(::open(body.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throw os::systemError(errno, "open " + body.string());
    http::FormIntake intake(boundary, staging);
    std::unique_ptr<char[]> piece(new char[kReadPiece]);
    for (;;) {
      ssize_t n = ::read(in.get(), piece.get(), kReadPiece);
      // A signal that interrupts the read is no failure, so the same read is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw os::systemError(errno, "read " + body.string());
      if (n == 0) break;
      intake.feed(std::string_view(piece.get(), static_cast<size_t>(n)));
    }
    form = intake.finish();
    if (form.file) syncFile(*form.file);
  } catch (...) {
    // The error_code overload keeps a failed removal from replacing the exception that is rethrown
    // below.
    std::error_code ignored;
    std::filesystem::remove(staging, ignored);
    throw;
  }
  return form;
}

void syncFile(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last component of the path is a symbolic link.
  os::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (file.get() < 0) throw os::systemError(errno, "open " + path.string());
  if (::fsync(file.get()) != 0) throw os::systemError(errno, "sync " + path.string());
}

}  // namespace vocanta::openai
