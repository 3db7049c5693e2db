// libFuzzer entry: the multipart parser must never crash, whatever bytes arrive and however
// they are cut; a body cut in pieces gives the same parts as the body whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/multipart.h"

namespace {

class Recorder : public vocanta::http::MultipartSink {
 public:
  void begin(const vocanta::http::MultipartPart& part) override { log += "[" + part.name + "]"; }
  void data(std::string_view bytes) override { log.append(bytes); }
  void end() override { log += "[end]"; }
  std::string log;
};

// The parts of `body` fed in pieces of `piece` bytes; "!" when the parser refused it.
std::string parse(std::string_view body, size_t piece) {
  vocanta::http::MultipartParser parser("b");
  Recorder recorder;
  try {
    for (size_t at = 0; at < body.size(); at += piece)
      parser.feed(body.substr(at, piece), recorder);
    parser.finish();
  } catch (const vocanta::http::MultipartError&) {
    return "!";
  }
  return recorder.log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 16;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  vocanta::http::multipartBoundary(body);
  if (parse(body, body.size() + 1) != parse(body, piece)) std::abort();
  return 0;
}
