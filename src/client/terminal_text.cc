#include "client/terminal_text.h"

#include <algorithm>
#include <cstdio>

#include "base/text.h"

namespace vocanta::client {

std::string printableLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (true) {
    const size_t end = text.find('\n');
    std::string line(text.substr(0, end));
    for (char& c : line) {
      if (c == '\t') c = ' ';
    }
    out += text::printable(line);
    if (end == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string terminalJson(const nlohmann::json& value, int indent) {
  const std::string dumped =
      value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(dumped.size());
  std::string_view rest(dumped);
  while (!rest.empty()) {
    // The dump is well-formed UTF-8 and escapes C0 controls in its strings; the other
    // controls can only stand inside its strings, the line feeds of indenting outside.
    const size_t length = std::max<size_t>(text::utf8SequenceLength(rest), 1);
    const std::string_view character = rest.substr(0, length);
    if (character == "\n" || text::printable(character) == character) {
      out.append(character);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x",
                    static_cast<unsigned>(text::decodedCodePoint(character, length)));
      out += escape;
    }
    rest.remove_prefix(length);
  }
  return out;
}

}  // namespace vocanta::client
