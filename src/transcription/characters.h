#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vocanta {

// Number of user-perceived characters (extended grapheme clusters) in UTF-8 text, the unit of
// every length limit a user can see. A byte that is not valid UTF-8 counts as one character.
size_t characterCount(std::string_view text);

// True when `text` has more than `limit` user-perceived characters; stops counting early.
bool exceedsCharacters(std::string_view text, size_t limit);

// The first `limit` user-perceived characters of `text` (all of it when it has fewer).
std::string characterPrefix(std::string_view text, size_t limit);

// Whether a code point is white space or a line break: the Unicode separators (Zs, Zl, Zp),
// U+0009 to U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t codePoint);

// `text` without white space and line breaks at either end.
std::string trimmedText(std::string_view text);

// True when `text` is empty after trimming white space and line breaks.
bool isBlank(std::string_view text);

// `text` with every code point mapped to its lower-case form (simple Unicode case mapping);
// used to compare names without regard to letter case.
std::string lowerCased(std::string_view text);

}  // namespace vocanta
