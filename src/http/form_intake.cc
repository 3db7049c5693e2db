#include "http/form_intake.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/os/files.h"

namespace vocanta::http {

namespace {

// The file part's bytes are handed to the disk in steps of this many while they arrive, so
// that syncing the file once it is complete waits for little more than the last step.
constexpr int64_t kWriteBackStep = 8 << 20;

}  // namespace

class FormIntake::Sink : public MultipartSink {
 public:
  explicit Sink(std::filesystem::path file) : path_(std::move(file)) {}

  void begin(const MultipartPart& part) override {
    current_ = Current::ignored;
    if (part.name == "file") {
      if (form.file) throw MultipartError("The form has more than one file");
      file_ = std::make_unique<os::UniqueFd>(
          ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (file_->get() < 0) throw os::systemError(errno, "create " + path_.string());
      form.file = path_;
      form.filename = part.filename.value_or("");
      current_ = Current::file;
    } else if (!part.filename) {
      std::vector<std::string>& values = form.fields[part.name];
      values.emplace_back();
      field_ = &values.back();
      current_ = Current::field;
    }
  }

  void data(std::string_view bytes) override {
    if (current_ == Current::file) {
      os::writeAll(file_->get(), bytes, "write " + path_.string());
      written_ += static_cast<int64_t>(bytes.size());
      if (written_ - handedOver_ >= kWriteBackStep) {
        // Only starts the writing; a failure shows when the file is synced.
        ::sync_file_range(file_->get(), handedOver_, written_ - handedOver_, SYNC_FILE_RANGE_WRITE);
        handedOver_ = written_;
      }
    } else if (current_ == Current::field) {
      if (field_->size() + bytes.size() > kMaxFormFieldBytes) {
        throw MultipartError("A form field is too large");
      }
      field_->append(bytes);
    }
  }

  void end() override {
    if (current_ == Current::file) {
      file_->close();
      file_.reset();
    }
    current_ = Current::ignored;
  }

  ReceivedForm form;

 private:
  enum class Current { ignored, file, field };
  const std::filesystem::path path_;
  std::unique_ptr<os::UniqueFd> file_;
  int64_t written_ = 0;     // bytes of the file part written so far
  int64_t handedOver_ = 0;  // of which the writing to the disk was started
  Current current_ = Current::ignored;
  std::string* field_ = nullptr;
};

FormIntake::FormIntake(std::string boundary, std::filesystem::path file)
    : parser_(std::move(boundary)), sink_(std::make_unique<Sink>(std::move(file))) {}

FormIntake::~FormIntake() = default;

void FormIntake::feed(std::string_view bytes) { parser_.feed(bytes, *sink_); }

ReceivedForm FormIntake::finish() {
  parser_.finish();
  return std::move(sink_->form);
}

}  // namespace vocanta::http
