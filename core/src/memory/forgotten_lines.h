// Lines the person told Ivra to forget, and the test of whether a text quotes one of them. A text
// quotes a line when it holds the line's words in order (or, for a long line, any run of five of
// them), or when it is itself a piece of the line of at least four words: summaries and notes cut
// lines short, so a shortened copy counts as well. Words are compared lower-cased, punctuation
// ignored.
#pragma once

#include <string>
#include <vector>

#include "memory/memory_extraction.h"

namespace ivra::memory {

class ForgottenLines {
 public:
  void add(const std::string& text);
  bool empty() const { return lines_.empty(); }
  bool quotedIn(const std::string& text) const;
  // The same test over a text's match words (see forgetMatchWords).
  bool quotedInWords(const std::vector<std::string>& words) const;
  // The match words of each line.
  const std::vector<std::vector<std::string>>& lines() const { return lines_; }
  // The text without the sentences that quote a forgotten line; "" when none is left.
  std::string withoutQuotingSentences(const std::string& text) const;

 private:
  std::vector<std::vector<std::string>> lines_;
};

// The lower-cased words of a text (letters and digits of any script; everything else separates).
std::vector<std::string> forgetMatchWords(const std::string& text);

// Every line the person forgot or rejected: the hidden records of the memory.
ForgottenLines forgottenLinesOf(const RecordMap& records);

}  // namespace ivra::memory
