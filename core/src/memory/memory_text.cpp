/*
 * Text steps that turn captured memory text into stored values. clean_memory_text is the first
 * step of clip_memory_value, ellipsisCut and sentence_cut, and title_case_words starts from
 * clip_memory_value. Each Regex is a function-local static, built on first use and reused after
 * that.
 */
#include "memory/memory_text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "text/text_match.h"
#include "memory/memory_extraction.h"
#include "runtime/text.h"

namespace ivra::memory {

using text::Regex;

std::string straighten_quotes(std::string_view text) { return text::straighten_quotes(text); }

std::string clean_memory_text(std::string_view text) {
  static const Regex kLineBreaks("[\\r\\n]+");
  static const Regex kBlankRuns("\\s{2,}");
  static const Regex kEndQuotes("^[\"']+|[\"']+$");
  std::string out = kLineBreaks.replace(text, " ");
  out = kBlankRuns.replace(out, " ");
  out = text::trim(out);
  // Quotes are stripped after the first trim so that a quote behind blanks sits at an end; the
  // second trim takes the blanks that were inside the quotes, so ' Maya ' becomes Maya.
  out = kEndQuotes.replace(out, "");
  return text::trim(out);
}

std::string clip_memory_value(std::string_view text) {
  // Only the first match is replaced and the pattern runs to the end, so the joining word and
  // everything after it go. The word boundaries keep a word like sober whole, and a value that
  // starts with a joining word clips to empty.
  static const Regex kJoiningWord("\\b(?:and|but|because|so|that|which|while|when)\\b[\\s\\S]*$");
  static const Regex kTrailingPunctuation("[.,!?;:]+$");
  std::string out = kJoiningWord.replace(clean_memory_text(text), "", false);
  // Trimmed before and after, so "Maya, and I" leaves "Maya" rather than "Maya,".
  out = kTrailingPunctuation.replace(text::trim(out), "", false);
  return text::trim(out);
}

std::string ellipsisCut(std::string_view raw, size_t limit) {
  std::string text = clean_memory_text(raw);
  if (text::utf16_length(text) <= limit || limit == 0) return text;
  // One unit is kept back for the ellipsis; a limit of 0 has already returned above. Example,
  // limit 12 on call my sister tonight: the prefix call my sis ends mid-word because the next
  // character is t, so it is cut back to the last blank. That keeps 7 units, at least the floor of
  // 6, and the result is call my…
  std::string kept = text::utf16_prefix(text, limit - 1);
  auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  char first_dropped = kept.size() < text.size() ? text[kept.size()] : ' ';
  // Trailing blanks of the kept part are trimmed before the word test, as the kept text is.
  while (!kept.empty() && kept.back() == ' ') kept.pop_back();
  if (!kept.empty() && is_word(kept.back()) && is_word(first_dropped)) {
    size_t edge = kept.find_last_of(" ,;:-/");
    size_t floor_units = static_cast<size_t>(0.6 * static_cast<double>(limit - 1));
    if (edge != std::string::npos && text::utf16_length(std::string_view(kept).substr(0, edge)) >= floor_units) {
      kept.resize(edge);
    }
  }
  while (!kept.empty() && std::string_view(" ,;:!?/-").find(kept.back()) != std::string_view::npos) kept.pop_back();
  return kept + "…";
}

std::string sentence_cut(std::string_view raw, size_t limit) {
  std::string text = clean_memory_text(raw);
  if (text.empty()) return text;
  static const Regex kTitle("\\b(?:dr|mr|mrs|ms)$");
  // Only the first sentence end is tried: a period, ! or ? that ends the text or is followed by
  // white space. A period after Dr, Mr, Mrs or Ms is skipped, and so is one inside a number such
  // as 3.5. A first sentence over the limit stops the search.
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '.' && c != '!' && c != '?') continue;
    bool at_end = i + 1 == text.size();
    if (!at_end && !std::isspace(static_cast<unsigned char>(text[i + 1]))) continue;
    if (c == '.' && kTitle.test(std::string_view(text).substr(0, i))) continue;
    std::string sentence = text.substr(0, i + 1);
    if (text::utf16_length(sentence) <= limit) return sentence;
    break;
  }
  if (text::utf16_length(text) > limit) return ellipsisCut(text, limit);
  char last = text.back();
  if (last != '.' && last != '!' && last != '?') text.push_back('.');
  return text;
}

std::string title_case_words(std::string_view raw) {
  std::string clipped = clip_memory_value(raw);
  std::string out;
  size_t position = 0;
  while (position < clipped.size()) {
    size_t end = clipped.find(' ', position);
    if (end == std::string::npos) end = clipped.size();
    icu::UnicodeString word = icu::UnicodeString::fromUTF8(clipped.substr(position, end - position));
    word.toLower(icu::Locale::getRoot());
    if (!word.isEmpty()) {
      // U16_LENGTH is 2 for a character outside the BMP, so the upper-cased head is the whole
      // first character, never half of a surrogate pair.
      int32_t first_length = U16_LENGTH(word.char32At(0));
      icu::UnicodeString head(word, 0, first_length);
      head.toUpper(icu::Locale::getRoot());
      word.replace(0, first_length, head);
      if (!out.empty()) out.push_back(' ');
      word.toUTF8String(out);
    }
    position = end + 1;
  }
  return out;
}

}  // namespace ivra::memory
