// libFuzzer entry: the header block parser, the length reader and the route match must never
// crash, whatever bytes arrive.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/local_failure.h"
#include "http/request_parser.h"
#include "http/routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto end = vocanta::http::findHeaderEnd(bytes);
  std::string_view block = end ? bytes.substr(0, *end) : bytes;
  try {
    auto head = vocanta::http::parseHeaderBlock(block);
    auto it = head.headers.find("content-length");
    if (it != head.headers.end()) vocanta::http::parseContentLength(it->second);
    vocanta::http::matchRoute(head.method, head.path);
  } catch (const vocanta::LocalFailure&) {
  }
  return 0;
}
