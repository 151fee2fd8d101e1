/*
 * Word-level helpers for memory text. cleanMemoryLine is the first step of the word cut, the line
 * list and the token estimate, and memoryContentWords feeds mostFrequentContentWords.
 * memoryLineList removes duplicates by ivraContinuityMemoryLineKey and caps each line with
 * ellipsisCut, then memoryTextBlock joins its lines. The stop-word set is a function-local static
 * built on first use.
 */
#include "memory/memory_words.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "text/text_match.h"
#include "memory/memory_extraction.h"
#include "runtime/text.h"

namespace ivra::memory {

namespace {

bool ends_with(std::string_view word, std::string_view suffix) {
  return word.size() >= suffix.size() && word.compare(word.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool isMemoryStopWord(std::string_view word) {
  static const std::unordered_set<std::string_view> kStopWords = {
      "a",    "an",    "and",  "are",   "as",    "at",   "be",   "been", "being", "but",  "by",   "for",  "from",
      "had",  "has",   "have", "he",    "her",   "hers", "him",  "his",  "how",   "i",    "if",   "in",   "into",
      "is",   "it",    "its",  "just",  "me",    "my",   "of",   "on",   "or",    "our",  "ours", "she",  "so",
      "than", "that",  "the",  "their", "them",  "there", "they", "this", "to",   "too",  "us",   "was",  "we",
      "were", "what",  "when", "where", "which", "who",  "why",  "will", "with",  "you",  "your", "yours"};
  // Matching is exact, so a word must already be lower case; memoryContentWords lowers the text
  // before it asks.
  return kStopWords.count(word) > 0;
}

std::string cleanMemoryLine(std::string_view text) {
  std::string without_nul;
  without_nul.reserve(text.size());
  for (char c : text) {
    if (c != '\0') without_nul.push_back(c);
  }
  return text::collapse_blanks(without_nul);
}

std::vector<std::string> memoryContentWords(std::string_view text) {
  // Only a-z and 0-9 survive the split, so an ASCII text needs no Unicode case mapping; other
  // texts are lower-cased with Unicode rules first (a few capitals map onto ASCII letters).
  std::string lowered;
  if (is_ascii(text)) {
    lowered.assign(text);
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  } else {
    lowered = text::to_lower(text);
  }
  std::vector<std::string> words;
  std::string current;
  auto flush = [&] {
    if (current.size() >= 3 && !isMemoryStopWord(current)) words.push_back(current);
    current.clear();
  };
  for (char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      current.push_back(c);
    } else {
      flush();
    }
  }
  flush();
  return words;
}

std::string memoryStem(std::string_view word, StemRules rules) {
  std::string w(word);
  const size_t n = w.size();
  // The rules are tried in order, the first that applies wins, and each has its own length test.
  // stories gives story, walked gives walk and books gives book, while doing (5 letters) stays as
  // it is. flies (5 letters) misses the ies and es rules and ends as flie. Under kRecall, quickly
  // gives quick and movement gives move; kRecallWithoutSuffixes keeps only the ly rule of the two,
  // and kPlanner stops after the s rule.
  if (n <= 4) return w;
  if (ends_with(w, "ies") && n > 5) return w.substr(0, n - 3) + "y";
  if (ends_with(w, "ing") && n > 6) return w.substr(0, n - 3);
  if ((ends_with(w, "ed") || ends_with(w, "es")) && n > 5) return w.substr(0, n - 2);
  if (ends_with(w, "s") && n > 4) return w.substr(0, n - 1);
  if (rules == StemRules::kPlanner) return w;
  if (ends_with(w, "ly") && n > 5) return w.substr(0, n - 2);
  if (rules == StemRules::kRecall && (ends_with(w, "ment") || ends_with(w, "tion")) && n > 7) return w.substr(0, n - 4);
  return w;
}

std::vector<std::string> memoryStems(const std::vector<std::string>& words, StemRules rules) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& word : words) out.push_back(memoryStem(word, rules));
  return out;
}

double memoryOverlap(const std::vector<std::string>& words, const std::unordered_set<std::string>& set) {
  if (words.empty() || set.empty()) return 0;
  size_t found = 0;
  // Each repeat in words counts again: [cat, cat, dog] against {cat} gives 2/3.
  for (const auto& word : words) found += set.count(word);
  return static_cast<double>(found) / static_cast<double>(words.size());
}

std::string memoryWordCut(std::string_view text, size_t max_words, size_t max_chars) {
  std::string cleaned = cleanMemoryLine(text);
  // Both limits are raised to their floors, so a cut asked for 3 words still keeps 6.
  size_t words_allowed = std::max<size_t>(6, max_words);
  size_t chars_allowed = std::max<size_t>(40, max_chars);
  std::string kept;
  size_t words = 0, position = 0;
  while (position < cleaned.size() && words < words_allowed) {
    size_t space = cleaned.find(' ', position);
    std::string word = cleaned.substr(position, space == std::string::npos ? std::string::npos : space - position);
    kept += (words ? " " : "") + word;
    ++words;
    if (space == std::string::npos) break;
    position = space + 1;
  }
  if (text::utf16_length(kept) > chars_allowed) {
    // The cut to chars_allowed - 1 units leaves room for the ellipsis, so the result stays within
    // chars_allowed units.
    kept = text::trim(text::utf16_prefix(kept, chars_allowed - 1)) + "\u2026";
  }
  return kept;
}

std::vector<std::string> memoryLineList(const std::vector<std::string>& lines, size_t limit, size_t min_length) {
  return memoryLineList({&lines}, limit, min_length);
}

std::vector<std::string> memoryLineList(std::initializer_list<const std::vector<std::string>*> lists, size_t limit,
                                        size_t min_length) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto* list : lists) {
    for (const auto& raw : *list) {
      // The limit is checked before each line, so a limit of 0 gives an empty list, and the walk
      // stops as soon as the list is full.
      if (out.size() >= limit) return out;
      std::string line = cleanMemoryLine(raw);
      if (line.empty() || text::utf16_length(line) < min_length) continue;
      std::string key = ivraContinuityMemoryLineKey(line);
      // A line whose key is empty is skipped. The first line with a given key wins, so earlier
      // lists take precedence over later ones.
      if (key.empty() || !seen.insert(key).second) continue;
      // The 220-unit cut comes after the length test and the key, so both are judged on the whole
      // cleaned line.
      out.push_back(ellipsisCut(line, 220));
    }
  }
  return out;
}

std::string memoryTextBlock(const std::vector<std::string>& lines, size_t max_lines, size_t max_chars,
                            size_t min_length) {
  max_lines = std::max<size_t>(1, max_lines);
  max_chars = std::max<size_t>(120, max_chars);
  min_length = std::max<size_t>(2, min_length);
  std::string block;
  size_t taken = 0, length = 0;
  // Twice the line limit is asked for, so lines skipped for length can be made up by later ones.
  for (const auto& line : memoryLineList(lines, 2 * max_lines, min_length)) {
    if (taken >= max_lines) break;
    size_t units = text::utf16_length(line);
    size_t next = taken ? length + 1 + units : units;
    // A line that would overflow is skipped rather than ending the walk, so a shorter later line
    // can still fit. The first line is taken at any length up to the 220-unit cap, even when that
    // is above a max_chars of 120.
    if (taken && next > max_chars) continue;
    block += (taken ? "\n" : "") + line;
    length = next;
    ++taken;
  }
  return block;
}

std::vector<std::string> mostFrequentContentWords(const std::vector<std::string>& texts, size_t count) {
  std::unordered_map<std::string, std::pair<size_t, size_t>> seen;  // word -> (occurrences, first position)
  size_t position = 0;
  for (const auto& text : texts) {
    for (auto& word : memoryContentWords(text)) {
      // try_emplace leaves an entry alone when the word is already there, so position keeps the
      // first appearance across all texts. For example, gym class gym and work rank gym (2), then
      // class (1, first at 1), then work (1, at 3).
      auto [it, inserted] = seen.try_emplace(word, 0, position);
      it->second.first += 1;
      ++position;
    }
  }
  std::vector<std::pair<std::string, std::pair<size_t, size_t>>> ranked(seen.begin(), seen.end());
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second.first != b.second.first) return a.second.first > b.second.first;
    return a.second.second < b.second.second;
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < ranked.size() && i < count; ++i) out.push_back(ranked[i].first);
  return out;
}

int memoryTokenEstimate(std::string_view text) {
  size_t units = text::utf16_length(cleanMemoryLine(text));
  // (units + 3) / 4 rounds up, so 10 units give 3, and an empty text still counts as 1.
  return std::max<int>(1, static_cast<int>((units + 3) / 4));
}

double clampUnit(double value) {
  // A NaN fails value > 0 and so becomes 0, as do zero and negative values.
  if (!(value > 0)) return 0;
  return value > 1 ? 1 : value;
}

}  // namespace ivra::memory
