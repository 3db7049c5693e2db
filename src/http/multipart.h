#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vocanta::http {

// A multipart/form-data body that does not follow its framing (a missing boundary, a part
// without a name, a body that ends inside a part).
class MultipartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The boundary of a "multipart/form-data; boundary=..." content type (quoted or not), or
// nothing for any other type or a boundary outside 1 to 70 characters.
std::optional<std::string> multipartBoundary(std::string_view contentType);

// What the Content-Disposition and Content-Type headers of one part say.
struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;
  std::string contentType;  // lower case; empty when absent
};

// Receives a body's parts in order: each part's head, then its bytes in pieces (possibly none),
// then its end. A sink may throw to stop the parse; the exception passes through `feed`.
class MultipartSink {
 public:
  virtual ~MultipartSink() = default;
  virtual void begin(const MultipartPart& part) = 0;
  virtual void data(std::string_view bytes) = 0;
  virtual void end() = 0;
};

// An incremental multipart/form-data parser: a pure function of the bytes fed, in any
// pieces; it holds at most one part head and one boundary's length of bytes, never a part's
// content. Throws MultipartError for malformed framing.
class MultipartParser {
 public:
  static constexpr size_t kMaxPartHeadBytes = 16384;
  static constexpr size_t kMaxParts = 64;

  explicit MultipartParser(std::string boundary);

  void feed(std::string_view bytes, MultipartSink& sink);
  // The body is over: throws MultipartError unless its closing boundary was seen.
  void finish() const;

 private:
  enum class State { preamble, afterBoundary, head, content, epilogue };

  // Each returns false when it needs more bytes.
  bool findFirstBoundary();
  bool readAfterBoundary(MultipartSink& sink);
  bool readHead(MultipartSink& sink);
  bool readContent(MultipartSink& sink);

  const std::string delimiter_;  // CR LF "--" boundary
  State state_ = State::preamble;
  std::string pending_;  // bytes not yet consumed
  size_t parts_ = 0;
};

// The parts of a head block (the lines between the boundary and the blank line), for tests and
// the fuzzer. Throws MultipartError.
MultipartPart parsePartHead(std::string_view block);

}  // namespace vocanta::http
