#pragma once

#include <string>
#include <string_view>

// Scoring of recognized text against a reference text, the same way for every recording and
// every recognizer: both sides normalised alike, then an edit distance over words, or over
// characters for the languages written without spaces.
namespace vocanta::testing {

// Whether `language` (an ISO 639 code such as "en", "zh", "yue", "ja") is scored by
// characters rather than words.
bool scoredByCharacters(std::string_view language);

// `text` as the scorer compares it: the tokens it is scored by, joined by single spaces.
//  - Chinese in traditional characters is folded to simplified characters;
//  - compatibility forms are folded (full-width letters and punctuation) and case is folded;
//  - apostrophes inside words are dropped ("culprit's" is "culprits"), every other punctuation
//    mark or symbol separates tokens;
//  - numbers: a thousands separator between digits goes away; in English a run of digits
//    becomes its number in words ("3" is "three", "1,000" is "one thousand"); in Chinese and
//    Japanese the numeral characters 〇 零 一 … 九 become digits;
//  - for the character-scored languages every remaining character is a token of its own.
std::string normalizedForScoring(std::string_view text, std::string_view language);

// The word error rate of `hypothesis` against `reference` (the character error rate for the
// character-scored languages): substitutions, deletions and insertions over the reference's
// token count, after both went through normalizedForScoring. An empty reference scores 0 when
// the hypothesis is empty too, else 1.
double errorRate(std::string_view reference, std::string_view hypothesis,
                 std::string_view language);

}  // namespace vocanta::testing
