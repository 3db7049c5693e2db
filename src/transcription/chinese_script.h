#pragma once

#include <string>
#include <string_view>

namespace vocanta {

// Recognized text written in the script a note's language asks for. Whisper writes Chinese in
// either script, often both within one recording, whatever language it is told; a note in
// "zh-CN" gets simplified characters (OpenCC's t2s), a note in "zh-TW" traditional characters
// with Taiwan's standard forms and phrases (s2twp). Any other language ("zh", "auto", "en", …)
// gets the text back as recognized, so Cantonese recognized under "auto" keeps its characters.
//
// Latin text, digits, punctuation and white space pass through unchanged, and so does any byte
// sequence that is not valid UTF-8. The dictionaries are loaded on the first conversion and kept
// for the life of the process; safe to call from any thread. Throws std::runtime_error when the
// conversion's data cannot be loaded.
std::string inNoteScript(std::string_view text, std::string_view noteLanguage);

}  // namespace vocanta
