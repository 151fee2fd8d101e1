// Matching helpers for the conversation rules: Unicode lower-casing with curly quotes folded to
// straight ones, and JavaScript-style regular expressions (PCRE2 with JIT and a match limit, where
// `\b` is the ASCII word boundary).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ivra::conversation {

// Lower-cases with Unicode rules and folds ’ ‘ to ' and “ ” to ". For matching only, never for
// what is stored or shown.
std::string fold_for_match(std::string_view text);
// Unicode lower case, nothing else.
std::string to_lower(std::string_view text);
// Runs of white space become one blank; the ends are trimmed.
std::string collapse_blanks(std::string_view text);

// A compiled case-insensitive pattern. Patterns are compiled once per process and shared; a
// pattern that does not compile never matches (and is a programming error caught by the tests).
class Pattern {
 public:
  explicit Pattern(std::string source);
  bool matches(std::string_view subject) const;
  // Byte offsets of the first match at or after `start`, or false.
  bool find(std::string_view subject, size_t start, size_t& match_begin, size_t& match_end) const;
  // Replaces the first match (or every match) with `replacement` taken literally.
  std::string replace(std::string_view subject, std::string_view replacement, bool all = false) const;
  const std::string& source() const { return source_; }
  bool valid() const { return code_ != nullptr; }

 private:
  std::string source_;
  void* code_ = nullptr;  // pcre2_code_8, owned by the process-wide cache
};

// True when any of the patterns matches.
bool any_matches(const std::vector<Pattern>& patterns, std::string_view subject);

// Escapes a literal for use inside a pattern.
std::string escape_pattern(std::string_view literal);

}  // namespace ivra::conversation
