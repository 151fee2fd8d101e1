// JavaScript-style patterns with capture groups for the memory rules: PCRE2 with JIT and a match
// limit, case-insensitive, `\b` the ASCII word boundary. Patterns are compiled once per process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ivra::memory {

struct RegexMatch {
  size_t begin = 0;
  size_t end = 0;
  // Group 0 is the whole match; an unmatched group is nullopt.
  std::vector<std::optional<std::string>> groups;

  // The text of group `index`, "" when it did not take part in the match.
  std::string group(size_t index) const;
  bool has(size_t index) const { return index < groups.size() && groups[index].has_value(); }
};

class Regex {
 public:
  // `caseless` false makes the pattern case-sensitive (the people-sentence splitter needs that).
  explicit Regex(std::string source, bool caseless = true);

  std::optional<RegexMatch> search(std::string_view subject, size_t start = 0) const;
  bool test(std::string_view subject) const { return search(subject).has_value(); }
  // Replaces every match (or the first) with `replacement` taken literally.
  std::string replace(std::string_view subject, std::string_view replacement, bool all = true) const;
  bool valid() const { return code_ != nullptr; }
  const std::string& source() const { return source_; }

 private:
  std::string source_;
  void* code_ = nullptr;  // pcre2_code_8, owned by the process-wide cache
};

// How many patterns compiled so far failed to compile (each such pattern never matches). The
// tests run every rule and expect none.
size_t invalid_memory_pattern_count();

}  // namespace ivra::memory
