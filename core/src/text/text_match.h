// Text matching for every rule of the core: Unicode lower-casing with curly quotes folded to
// straight ones, and JavaScript-style regular expressions (PCRE2 with JIT and a match limit,
// case-insensitive unless asked otherwise, `\b`, `\s` and `\w` ASCII as in JavaScript). Patterns
// are compiled once per process and shared; a pattern that does not compile never matches (a
// programming error: invalid_pattern_count() lets the tests catch it).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ivra::text {

// Lower-cases with Unicode rules and folds ’ ‘ to ' and “ ” to ". For matching only, never for
// what is stored or shown.
std::string fold_for_match(std::string_view text);
// Unicode lower case, nothing else.
std::string to_lower(std::string_view text);
// Runs of white space become one blank; the ends are trimmed.
std::string collapse_blanks(std::string_view text);

struct RegexMatch {
  size_t begin = 0;
  size_t end = 0;
  // Group 0 is the whole match; an unmatched group is nullopt.
  std::vector<std::optional<std::string>> groups;

  // The text of group `index`, "" when it did not take part in the match.
  std::string group(size_t index) const;
  bool has(size_t index) const { return index < groups.size() && groups[index].has_value(); }
};

// A compiled pattern; copying it is cheap (the compiled code is shared by the process).
class Pattern {
 public:
  // `caseless` false makes the pattern case-sensitive.
  explicit Pattern(std::string source, bool caseless = true);

  bool matches(std::string_view subject) const;
  // The first match at or after byte offset `start`, with its groups.
  std::optional<RegexMatch> search(std::string_view subject, size_t start = 0) const;
  // Byte offsets of the first match at or after `start`, or false.
  bool find(std::string_view subject, size_t start, size_t& match_begin, size_t& match_end) const;
  // Replaces the first match (or every match) with `replacement` taken literally. An empty match
  // keeps the whole character after it and moves on.
  std::string replace(std::string_view subject, std::string_view replacement, bool all = false) const;
  const std::string& source() const { return source_; }
  bool valid() const { return code_ != nullptr; }

 private:
  std::string source_;
  void* code_ = nullptr;  // pcre2_code_8, owned by the process-wide cache
};

// The same patterns with JavaScript's names, as the memory rules were written: test() for a
// match, and replace() of every match unless told otherwise (a pattern with the g flag).
class Regex : public Pattern {
 public:
  using Pattern::Pattern;
  bool test(std::string_view subject) const { return matches(subject); }
  std::string replace(std::string_view subject, std::string_view replacement, bool all = true) const {
    return Pattern::replace(subject, replacement, all);
  }
};

// True when any of the patterns matches.
bool any_matches(const std::vector<Pattern>& patterns, std::string_view subject);

// Escapes a literal for use inside a pattern.
std::string escape_pattern(std::string_view literal);

// How many patterns compiled so far failed to compile (each such pattern never matches). The
// tests run every rule and expect none.
size_t invalid_pattern_count();

}  // namespace ivra::text
