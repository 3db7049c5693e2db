/*
 * Splits a multipart/form-data body into parts while it arrives and hands them to a sink as begin,
 * data and end calls. multipartBoundary takes the boundary from the content type. The parser then
 * goes from preamble to boundary line, head and content, and back to the boundary line for each
 * further part, until a boundary followed by "--" ends the body. Unread bytes stay in pending_; a
 * step returns true when it has changed the state and false when it needs more input. finish must
 * follow the last feed, since it is what reports a body that stops early.
 */
#include "http/multipart.h"

#include <algorithm>
#include <cctype>

namespace vocanta::http {

namespace {

constexpr size_t kMaxBoundary = 70;
// Spaces or tabs a sender may put after a boundary before its line break.
constexpr size_t kMaxPadding = 64;

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Reads `name=value; name="value"` parameters after the first item of a header value. A
// quoted value takes backslash escapes. Returns nothing for text that does not follow that.
std::optional<std::vector<std::pair<std::string, std::string>>> parameters(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  while (at < text.size()) {
    // Separators are skipped in any number, so an empty parameter or a trailing semicolon is no
    // error.
    if (text[at] == ' ' || text[at] == '\t' || text[at] == ';') {
      ++at;
      continue;
    }
    size_t equals = text.find('=', at);
    if (equals == std::string_view::npos) return std::nullopt;
    std::string name = lower(trim(text.substr(at, equals - at)));
    if (name.empty()) return std::nullopt;
    at = equals + 1;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    std::string value;
    if (at < text.size() && text[at] == '"') {
      ++at;
      bool closed = false;
      while (at < text.size()) {
        char c = text[at++];
        // A backslash makes the next byte literal, so an escaped quote does not close the value.
        // As the very last byte it is kept as it is, and the value is then refused as unclosed.
        if (c == '\\' && at < text.size()) {
          value.push_back(text[at++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return std::nullopt;
    } else {
      size_t stop = text.find(';', at);
      if (stop == std::string_view::npos) stop = text.size();
      value = std::string(trim(text.substr(at, stop - at)));
      at = stop;
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

}  // namespace

std::optional<std::string> multipartBoundary(std::string_view contentType) {
  size_t semicolon = contentType.find(';');
  // Without a semicolon substr takes the whole text, so the type is compared before missing
  // parameters are noticed.
  if (lower(trim(contentType.substr(0, semicolon))) != "multipart/form-data") return std::nullopt;
  if (semicolon == std::string_view::npos) return std::nullopt;
  auto parsed = parameters(contentType.substr(semicolon + 1));
  if (!parsed) return std::nullopt;
  for (const auto& [name, value] : *parsed) {
    // The first boundary parameter decides; a later one is not tried when the first is unusable.
    if (name != "boundary") continue;
    if (value.empty() || value.size() > kMaxBoundary) return std::nullopt;
    // A boundary that could hold a line break would never be found again.
    if (value.find_first_of("\r\n") != std::string::npos) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

MultipartPart parsePartHead(std::string_view block) {
  MultipartPart part;
  bool disposition = false;
  size_t at = 0;
  while (at < block.size()) {
    size_t stop = block.find("\r\n", at);
    if (stop == std::string_view::npos) stop = block.size();
    std::string_view line = block.substr(at, stop - at);
    // After the last line this points past the end, which stops the loop.
    at = stop + 2;
    size_t colon = line.find(':');
    // A line that starts with a blank would continue the header before it; such folded headers are
    // refused.
    if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' ||
        line.front() == '\t') {
      throw MultipartError("Invalid multipart part header");
    }
    std::string name = lower(trim(line.substr(0, colon)));
    std::string_view value = trim(line.substr(colon + 1));
    if (name == "content-disposition") {
      if (disposition) throw MultipartError("Duplicate multipart Content-Disposition");
      disposition = true;
      size_t semicolon = value.find(';');
      if (lower(trim(value.substr(0, semicolon))) != "form-data") {
        throw MultipartError("A multipart part is not form-data");
      }
      auto parsed = parameters(semicolon == std::string_view::npos ? std::string_view()
                                                                   : value.substr(semicolon + 1));
      if (!parsed) throw MultipartError("Invalid multipart Content-Disposition");
      std::optional<std::string> fieldName;
      for (auto& [key, text] : *parsed) {
        // The first name and the first filename win. Keys are compared whole, so "filename*" is
        // passed over.
        if (key == "name" && !fieldName) fieldName = std::move(text);
        if (key == "filename" && !part.filename) part.filename = std::move(text);
      }
      if (!fieldName || fieldName->empty()) throw MultipartError("A multipart part has no name");
      part.name = std::move(*fieldName);
    } else if (name == "content-type") {
      part.contentType = lower(value);
    }
  }
  // An empty block skips the loop and ends up here, so a part without headers is refused.
  if (!disposition) throw MultipartError("A multipart part has no Content-Disposition");
  return part;
}

// The delimiter includes the line break before the boundary. pending_ starts with one so that a
// boundary at the very start of the body matches too.
MultipartParser::MultipartParser(std::string boundary)
    : delimiter_("\r\n--" + boundary), pending_("\r\n") {}

void MultipartParser::feed(std::string_view bytes, MultipartSink& sink) {
  if (state_ == State::epilogue) return;
  pending_.append(bytes);
  // One piece may hold several parts, so steps run until one of them needs more bytes.
  for (;;) {
    bool progressed = false;
    switch (state_) {
      case State::preamble:
        progressed = findFirstBoundary();
        break;
      case State::afterBoundary:
        progressed = readAfterBoundary(sink);
        break;
      case State::head:
        progressed = readHead(sink);
        break;
      case State::content:
        progressed = readContent(sink);
        break;
      case State::epilogue:
        pending_.clear();
        return;
    }
    if (!progressed) return;
  }
}

void MultipartParser::finish() const {
  if (state_ != State::epilogue) throw MultipartError("The multipart body ends early");
}

bool MultipartParser::findFirstBoundary() {
  size_t found = pending_.find(delimiter_);
  if (found == std::string::npos) {
    // The preamble is dropped; only what may begin the boundary is kept.
    size_t keep = std::min(pending_.size(), delimiter_.size() - 1);
    pending_.erase(0, pending_.size() - keep);
    return false;
  }
  pending_.erase(0, found + delimiter_.size());
  state_ = State::afterBoundary;
  return true;
}

bool MultipartParser::readAfterBoundary(MultipartSink&) {
  // Two bytes are needed to tell the closing "--" from the rest of an ordinary boundary line.
  if (pending_.size() < 2) return false;
  if (pending_.compare(0, 2, "--") == 0) {
    state_ = State::epilogue;
    pending_.clear();
    return true;
  }
  size_t at = 0;
  while (at < pending_.size() && (pending_[at] == ' ' || pending_[at] == '\t')) ++at;
  // Checked before waiting for the line break, so endless padding is refused instead of being
  // buffered.
  if (at > kMaxPadding) throw MultipartError("Invalid multipart boundary line");
  if (pending_.size() < at + 2) return false;
  if (pending_.compare(at, 2, "\r\n") != 0) throw MultipartError("Invalid multipart boundary line");
  // Counted before the comparison, so a form with exactly kMaxParts parts still passes.
  if (++parts_ > kMaxParts) throw MultipartError("Too many multipart parts");
  pending_.erase(0, at + 2);
  state_ = State::head;
  return true;
}

bool MultipartParser::readHead(MultipartSink& sink) {
  size_t blockEnd;
  size_t skip;
  // Tested first because the search below would otherwise run on into the content and take it for
  // headers.
  if (pending_.size() >= 2 && pending_.compare(0, 2, "\r\n") == 0) {
    blockEnd = 0;  // a part without headers
    skip = 2;
  } else {
    size_t found = pending_.find("\r\n\r\n");
    if (found == std::string::npos) {
      // Bounds pending_ while the end of the head has not arrived; the same check below catches a
      // long head that arrives complete.
      if (pending_.size() > kMaxPartHeadBytes)
        throw MultipartError("Multipart part head too large");
      return false;
    }
    if (found > kMaxPartHeadBytes) throw MultipartError("Multipart part head too large");
    blockEnd = found;
    skip = found + 4;
  }
  // The view points into pending_, so the head must be parsed before the erase.
  MultipartPart part = parsePartHead(std::string_view(pending_).substr(0, blockEnd));
  pending_.erase(0, skip);
  state_ = State::content;
  sink.begin(part);
  return true;
}

bool MultipartParser::readContent(MultipartSink& sink) {
  size_t found = pending_.find(delimiter_);
  if (found == std::string::npos) {
    // The last bytes may be the start of a delimiter and are held back. With boundary XyZ the
    // delimiter has 7 bytes, so of 100 pending bytes 94 go to the sink and 6 stay.
    size_t keep = std::min(pending_.size(), delimiter_.size() - 1);
    size_t ready = pending_.size() - keep;
    if (ready > 0) {
      sink.data(std::string_view(pending_).substr(0, ready));
      pending_.erase(0, ready);
    }
    return false;
  }
  // Nothing is passed on when the delimiter comes first, as in an empty part, so the sink gets
  // begin and end without data.
  if (found > 0) sink.data(std::string_view(pending_).substr(0, found));
  // The line break before the boundary is erased with the delimiter and never counts as content.
  pending_.erase(0, found + delimiter_.size());
  state_ = State::afterBoundary;
  sink.end();
  return true;
}

}  // namespace vocanta::http
