#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.h"

namespace vocanta::http {

// A multipart form as received: the content of its "file" part in a file of its own, every
// other part without a file name kept as text.
struct ReceivedForm {
  std::optional<std::filesystem::path> file;               // when the form had a file part
  std::string filename;                                    // as the sender named it; may be empty
  std::map<std::string, std::vector<std::string>> fields;  // every value of each name, in order
};

// The largest text field kept (a prompt, a model name).
inline constexpr size_t kMaxFormFieldBytes = 16384;

// Takes a multipart form in as its body arrives, in pieces of any size: the content of the
// "file" part goes straight to `file` (created 0600 when that part begins; it must not exist),
// text fields are kept, uploads under other names are passed over. Holds no more than the
// parser does besides the text fields. Removing `file` is left to its owner.
class FormIntake {
 public:
  FormIntake(std::string boundary, std::filesystem::path file);
  ~FormIntake();
  FormIntake(const FormIntake&) = delete;
  FormIntake& operator=(const FormIntake&) = delete;

  // Throws MultipartError for malformed framing, a second file part or a text field over
  // kMaxFormFieldBytes, and a system error when the file cannot be written.
  void feed(std::string_view bytes);
  // The body is over: throws MultipartError unless its closing boundary was seen. The file is
  // closed, not synced.
  ReceivedForm finish();

 private:
  class Sink;
  MultipartParser parser_;
  std::unique_ptr<Sink> sink_;
};

}  // namespace vocanta::http
