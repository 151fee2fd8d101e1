// Text steps of the memory rules: cleaning, clipping a captured value, sentence and ellipsis cuts.
// Lengths and cuts are in UTF-16 code units and never split a character.
#pragma once

#include <string>
#include <string_view>

namespace ivra::memory {

// Curly quotes (’ ‘ “ ”) become straight ones; nothing else changes.
std::string straighten_quotes(std::string_view text);
// Line breaks and runs of blanks become one space, straight quotes at both ends go, trimmed.
std::string clean_memory_text(std::string_view text);
// Cleans, cuts at the first joining word ("and", "but", "because", "so", "that", "which",
// "while", "when") and strips trailing punctuation: "Maya and I argued" -> "Maya".
std::string clip_memory_value(std::string_view text);
// The first sentence when it has at most `limit` units, else the text cut with "…"; a short text
// without final punctuation gets a period.
std::string sentence_cut(std::string_view text, size_t limit = 170);
// Unicode upper case of the first letter of each word, lower case for the rest.
std::string title_case_words(std::string_view text);

}  // namespace ivra::memory
