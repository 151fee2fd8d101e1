// Word-level text steps shared by archives, recall and the reply memory planner: content words
// and stems, overlaps, the word cut, the line list and block builders, and the token estimate.
// Lengths are UTF-16 code units; cuts never split a character.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ivra::memory {

// The 64 stop words that never count as content.
bool isMemoryStopWord(std::string_view word);

// White space collapsed to single blanks, NUL characters removed, trimmed.
std::string cleanMemoryLine(std::string_view text);

// The text lower-cased and split at every character other than a-z and 0-9, keeping words of at
// least 3 characters that are not stop words (repeats kept, in order).
std::vector<std::string> memoryContentWords(std::string_view text);

// Stem variants. Recall uses every rule; its repetition test leaves out "ment"/"tion"; the reply
// planner knows only the plural and tense endings.
enum class StemRules { kRecall, kRecallWithoutSuffixes, kPlanner };
std::string memoryStem(std::string_view word, StemRules rules = StemRules::kRecall);
std::vector<std::string> memoryStems(const std::vector<std::string>& words, StemRules rules = StemRules::kRecall);

// Share of `words` found in `set`; 0 when either is empty.
double memoryOverlap(const std::vector<std::string>& words, const std::unordered_set<std::string>& set);

// Keeps the first max(6, W) words and, when longer than max(40, C) units, the first C-1 units
// trimmed with "…" appended.
std::string memoryWordCut(std::string_view text, size_t max_words, size_t max_chars);

// Cleaned lines of at least `min_length` units, one per line key, each cut to 220 units with the
// ellipsis cut, at most `limit`.
std::vector<std::string> memoryLineList(const std::vector<std::string>& lines, size_t limit, size_t min_length);
// The same over several lists one after the other, without joining them first (a walk that
// usually stops long before the end of the last list).
std::vector<std::string> memoryLineList(std::initializer_list<const std::vector<std::string>*> lists, size_t limit,
                                        size_t min_length);

// Lines (from the line list of twice the line limit) joined by newlines while the block stays
// within `max_chars`; the first line is always taken.
std::string memoryTextBlock(const std::vector<std::string>& lines, size_t max_lines = 12, size_t max_chars = 1400,
                            size_t min_length = 4);

// The `count` content words that occur most often in the texts, ties in order of first appearance.
std::vector<std::string> mostFrequentContentWords(const std::vector<std::string>& texts, size_t count);

// max(1, ceil(cleaned length / 4)).
int memoryTokenEstimate(std::string_view text);

double clampUnit(double value);

}  // namespace ivra::memory
