#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Small pieces of text handling that several parsers share.
namespace vocanta::text {

// The length of the well-formed UTF-8 sequence at the start of `bytes` (1 to 4), or 0 when it
// is ill-formed (an overlong form, a surrogate, a value past U+10FFFF, a cut sequence) or
// `bytes` is empty.
size_t utf8SequenceLength(std::string_view bytes);

// Whether all of `bytes` is well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

// `bytes` as UTF-8 text, every byte that does not start a well-formed sequence replaced by
// U+FFFD (one replacement per such byte).
std::string repairedUtf8(std::string_view bytes);

// The code point of the well-formed sequence of `length` bytes (as utf8SequenceLength gave it)
// at the start of `bytes`.
uint32_t decodedCodePoint(std::string_view bytes, size_t length);

// Characters that steer a terminal or the direction of text instead of showing: C0 controls
// (tab and line feed included), DEL, C1 controls (U+0080 to U+009F), and the bidirectional
// marks, embeddings, overrides and isolates (U+061C, U+200E, U+200F, U+202A to U+202E,
// U+2066 to U+2069).
bool isControlCodePoint(uint32_t codePoint);

// Whether `bytes` holds a control character as isControlCodePoint counts them.
bool hasControlCharacters(std::string_view bytes);

// `bytes` as text that is safe to print on a terminal: ill-formed UTF-8 repaired as by
// repairedUtf8, and every control character replaced by U+FFFD, so that text from elsewhere
// can neither send escape sequences nor reorder what is printed around it.
std::string printable(std::string_view bytes);

// `bytes` without C0 controls other than tab and line feed (which become spaces), DEL and C1
// controls: what a recognizer's text keeps before it is stored as cue text.
std::string withoutControls(std::string_view bytes);

// `text` with A-Z turned into a-z; every other byte as it is.
std::string asciiLower(std::string_view text);

// A decimal integer with an optional leading "+" or "-" and nothing else; nothing when the
// text is empty, holds any other character, or does not fit in 64 bits.
std::optional<int64_t> decimalInteger(std::string_view text);

// The same without a sign: decimal digits only (leading zeros allowed), as a part index or a
// port is written in a path or a header.
std::optional<int64_t> decimalDigits(std::string_view text);

}  // namespace vocanta::text
