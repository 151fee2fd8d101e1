/*
 * Decides, word by word, whether a text quotes any forgotten line, and strips quoting sentences
 * from summaries. Text is folded by fold_for_match and split into words of the bytes a-z, 0-9 and
 * any byte from 0x80 up. A line of at most five words is quoted only when it appears whole and in
 * order. A longer line is quoted by any run of five of its consecutive words. A text of four or
 * more words that appears whole inside a line also counts, so short fragments of a line match too.
 */
#include "memory/forgotten_lines.h"

#include <algorithm>

#include "text/text_match.h"
#include "runtime/text.h"

namespace ivra::memory {

namespace {

constexpr size_t kRunWords = 5;       // a long line is quoted by any run of this many of its words
constexpr size_t kPieceWords = 4;     // a shorter text counts as a piece of a line from this many words

// Looks for the needle's words [from, from+length) as one contiguous run in the haystack. Callers
// keep from+length within the needle.
bool contains_run(const std::vector<std::string>& haystack, const std::vector<std::string>& needle, size_t from,
                  size_t length) {
  if (length == 0 || haystack.size() < length) return false;
  auto first = needle.begin() + static_cast<long>(from);
  return std::search(haystack.begin(), haystack.end(), first, first + static_cast<long>(length)) != haystack.end();
}

// For a seven-word line, the windows starting at words 0, 1 and 2 are each tried. A three-word
// text never matches a longer line in either direction, since the reverse test needs four words.
bool quotes(const std::vector<std::string>& text, const std::vector<std::string>& line) {
  if (text.empty() || line.empty()) return false;
  if (line.size() <= kRunWords) {
    if (contains_run(text, line, 0, line.size())) return true;
  } else {
    for (size_t start = 0; start + kRunWords <= line.size(); ++start) {
      if (contains_run(text, line, start, kRunWords)) return true;
    }
  }
  return text.size() >= kPieceWords && contains_run(line, text, 0, text.size());
}

}  // namespace

std::vector<std::string> forgetMatchWords(const std::string& text) {
  std::string folded = text::fold_for_match(text);
  std::vector<std::string> words;
  std::string word;
  for (char c : folded) {
    unsigned char u = static_cast<unsigned char>(c);
    bool part = (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u >= 0x80;
    if (part) {
      word.push_back(c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// A text with no words is ignored, and the same word sequence is stored only once.
void ForgottenLines::add(const std::string& text) {
  auto words = forgetMatchWords(text);
  if (words.empty()) return;
  if (std::find(lines_.begin(), lines_.end(), words) == lines_.end()) lines_.push_back(std::move(words));
}

bool ForgottenLines::quotedIn(const std::string& text) const {
  if (lines_.empty()) return false;
  auto words = forgetMatchWords(text);
  return std::any_of(lines_.begin(), lines_.end(), [&](const auto& line) { return quotes(words, line); });
}

bool ForgottenLines::quotedInWords(const std::vector<std::string>& words) const {
  return std::any_of(lines_.begin(), lines_.end(), [&](const auto& line) { return quotes(words, line); });
}

// Returns the text untouched when nothing quotes. Otherwise, kept sentences are trimmed and joined
// with single spaces, so the original spacing and line breaks are lost, and the result is empty
// when every sentence quotes.
std::string ForgottenLines::withoutQuotingSentences(const std::string& text) const {
  if (!quotedIn(text)) return text;
  // Sentences end at ".", "!", "?" or a line break followed by a blank or the end.
  std::vector<std::string> sentences;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    current.push_back(text[i]);
    char c = text[i];
    bool end_mark = c == '.' || c == '!' || c == '?' || c == '\n';
    // A mark only ends a sentence before a space, a line break or the end of the text, so "3.5"
    // stays in one piece. Trailing text without a mark still forms the last sentence.
    bool boundary = i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n';
    if (end_mark && boundary) {
      sentences.push_back(current);
      current.clear();
    }
  }
  if (!current.empty()) sentences.push_back(current);
  std::string kept;
  for (const auto& sentence : sentences) {
    if (quotedIn(sentence)) continue;
    std::string trimmed = text::trim(sentence);
    if (trimmed.empty()) continue;
    kept += (kept.empty() ? "" : " ") + trimmed;
  }
  return kept;
}

// Only records marked hidden add their text to the set.
ForgottenLines forgottenLinesOf(const RecordMap& records) {
  ForgottenLines out;
  for (const auto& record : records.records()) {
    if (record.hidden) out.add(record.text);
  }
  return out;
}

}  // namespace ivra::memory
