#include "core/openai_form.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "http/multipart.h"
#include "platform/os/files.h"

namespace vocanta::openai {

namespace {

constexpr size_t kReadPiece = 262144;

class FormSink : public http::MultipartSink {
 public:
  FormSink(ReceivedForm& form, const std::filesystem::path& staging)
      : form_(form), staging_(staging) {}

  void begin(const http::MultipartPart& part) override {
    current_ = Current::ignored;
    if (part.name == "file") {
      if (form_.file) throw http::MultipartError("The form has more than one file");
      file_ = std::make_unique<os::UniqueFd>(
          ::open(staging_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (file_->get() < 0) throw os::systemError(errno, "create " + staging_.string());
      form_.file = staging_;
      form_.filename = part.filename.value_or("");
      current_ = Current::file;
    } else if (!part.filename) {
      // Uploads under other names are not used; their bytes are passed over.
      form_.fields[part.name].emplace_back();
      field_ = &form_.fields[part.name].back();
      current_ = Current::field;
    }
  }

  void data(std::string_view bytes) override {
    if (current_ == Current::file) {
      os::writeAll(file_->get(), bytes, "write " + staging_.string());
    } else if (current_ == Current::field) {
      if (field_->size() + bytes.size() > kMaxFieldBytes) {
        throw http::MultipartError("A form field is too large");
      }
      field_->append(bytes);
    }
  }

  void end() override {
    if (current_ == Current::file) {
      if (::fsync(file_->get()) != 0) throw os::systemError(errno, "sync " + staging_.string());
      file_->close();
      file_.reset();
    }
    current_ = Current::ignored;
  }

 private:
  enum class Current { ignored, file, field };
  ReceivedForm& form_;
  const std::filesystem::path& staging_;
  std::unique_ptr<os::UniqueFd> file_;
  Current current_ = Current::ignored;
  std::string* field_ = nullptr;
};

}  // namespace

ReceivedForm readForm(const std::filesystem::path& body, const std::filesystem::path& staging,
                      const std::string& boundary) {
  ReceivedForm form;
  try {
    os::UniqueFd in(::open(body.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throw os::systemError(errno, "open " + body.string());
    http::MultipartParser parser(boundary);
    FormSink sink(form, staging);
    std::unique_ptr<char[]> piece(new char[kReadPiece]);
    for (;;) {
      ssize_t n = ::read(in.get(), piece.get(), kReadPiece);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw os::systemError(errno, "read " + body.string());
      if (n == 0) break;
      parser.feed(std::string_view(piece.get(), static_cast<size_t>(n)), sink);
    }
    parser.finish();
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(staging, ignored);
    throw;
  }
  return form;
}

}  // namespace vocanta::openai
