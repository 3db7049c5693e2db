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

// `text` as the scorer compares it: the units it is scored by, joined by single spaces. The
// rules are asr-bench's (src/asr_bench/scoring.py), so that the tests and the benchmark count
// alike:
//  - compatibility forms are folded (NFKC: full-width letters and punctuation) and case is folded;
//  - Chinese and Cantonese in traditional characters are folded to simplified ones (OpenCC t2s);
//  - an apostrophe between two letters or digits goes ("culprit's" is "culprits"), every other
//    punctuation mark, symbol, separator or control separates units;
//  - each digit is its own unit: an English digit name ("1,000" is "one zero zero zero"), or for
//    the character-scored languages the character 〇 一 … 九; English "oh" is "zero";
//  - for the character-scored languages every remaining character is a unit of its own.
std::string normalizedForScoring(std::string_view text, std::string_view language);

// The word error rate of `hypothesis` against `reference` (the character error rate for the
// character-scored languages): substitutions, deletions and insertions over the reference's
// token count, after both went through normalizedForScoring. An empty reference scores 0 when
// the hypothesis is empty too, else 1.
double errorRate(std::string_view reference, std::string_view hypothesis,
                 std::string_view language);

}  // namespace vocanta::testing
