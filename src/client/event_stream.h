#pragma once

#include <string>
#include <string_view>
#include <vector>

// Server-sent events read from a byte stream as it arrives, in pieces of any size.
namespace vocanta::client {

struct ServerEvent {
  std::string name;  // "message" when the event names none
  std::string data;  // the data lines joined by "\n"
};

class EventStreamReader {
 public:
  // Feeds the next bytes; returns the events they complete, in order. Comment lines
  // (keepalives) and fields other than "event" and "data" are skipped. A reader never holds
  // more than `kMaxPendingBytes` of an unfinished event; past that it throws
  // std::length_error.
  std::vector<ServerEvent> feed(std::string_view bytes);

  static constexpr size_t kMaxPendingBytes = 64 * 1024 * 1024;

 private:
  void line(std::string_view text, std::vector<ServerEvent>& out);

  std::string partial_;  // bytes of a line not yet ended
  std::string name_;
  std::string data_;
  bool hasData_ = false;
};

}  // namespace vocanta::client
