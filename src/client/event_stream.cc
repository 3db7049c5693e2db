#include "client/event_stream.h"

#include <stdexcept>

namespace vocanta::client {

std::vector<ServerEvent> EventStreamReader::feed(std::string_view bytes) {
  std::vector<ServerEvent> out;
  partial_.append(bytes);
  size_t start = 0;
  for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view text(partial_.data() + start, end - start);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    line(text, out);
  }
  partial_.erase(0, start);
  if (partial_.size() + data_.size() > kMaxPendingBytes) {
    throw std::length_error("an event of the stream is too long");
  }
  return out;
}

void EventStreamReader::line(std::string_view text, std::vector<ServerEvent>& out) {
  if (text.empty()) {
    if (hasData_) out.push_back({name_.empty() ? "message" : name_, data_});
    name_.clear();
    data_.clear();
    hasData_ = false;
    return;
  }
  if (text.front() == ':') return;
  size_t colon = text.find(':');
  std::string_view field = text.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? "" : text.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "event") {
    name_ = value;
  } else if (field == "data") {
    if (hasData_) data_ += '\n';
    data_ += value;
    hasData_ = true;
  }
}

}  // namespace vocanta::client
