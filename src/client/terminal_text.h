#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// Text from the service or the network on its way to a terminal. Everything the client prints
// goes through one of these, so that a note title, an error message or a cue cannot carry an
// escape sequence (a clipboard write, a cleared screen) or a bidirectional override.
namespace vocanta::client {

// `text` line by line through text::printable: the line feeds stay, a tab becomes a space,
// every other control character becomes U+FFFD.
std::string printableLines(std::string_view text);

// `value` as JSON text (`indent` as nlohmann::json::dump takes it) whose strings carry DEL, C1
// and bidirectional controls as \u escapes (the C0 ones are escaped anyway), and ill-formed
// UTF-8 as U+FFFD: the same value to a JSON reader, harmless on a terminal.
std::string terminalJson(const nlohmann::json& value, int indent);

}  // namespace vocanta::client
