// Every text a person reads in a structured session comes from the text table. The sessions'
// sources are scanned for string literals that read like English sentences; model instructions,
// phrase lists for matching and stored identifiers are not shown as they stand and are marked
// "not-shown" (one line) or enclosed in "not-shown: begin" / "not-shown: end" comments.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "conversation/conversation_text.h"
#include "test_support.h"

namespace {

struct ShownLiteral {
  int line = 0;
  std::string text;
};

// Whether a literal reads like a sentence or a label of words: at least two words with blanks
// between them, no pattern syntax, and it starts with a capital letter or ends with sentence
// punctuation. Two words are enough: a chip or a card value such as "In person" is read too.
bool reads_like_prose(const std::string& literal) {
  if (literal.find(' ') == std::string::npos) return false;  // a key or an identifier
  if (literal.find("(?") != std::string::npos || literal.find('\\') != std::string::npos) return false;  // a pattern
  static const std::regex word("[A-Za-z][A-Za-z']*");
  auto words = std::distance(std::sregex_iterator(literal.begin(), literal.end(), word), std::sregex_iterator());
  if (words < 2) return false;
  size_t first = literal.find_first_not_of(' ');
  size_t last = literal.find_last_not_of(' ');
  if (first == std::string::npos) return false;
  bool capital = literal[first] >= 'A' && literal[first] <= 'Z';
  bool punctuated = std::string(".?!:,").find(literal[last]) != std::string::npos;
  return capital || punctuated;
}

// The prose literals of a C++ source outside comments, raw strings and not-shown regions.
std::vector<ShownLiteral> find_prose_literals(const std::string& source) {
  std::vector<ShownLiteral> found;
  bool region = false;
  bool in_block_comment = false;
  bool in_raw = false;
  std::istringstream lines(source);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (line.find("not-shown: begin") != std::string::npos) region = true;
    if (line.find("not-shown: end") != std::string::npos) {
      region = false;
      continue;
    }
    bool line_marked = line.find("// not-shown") != std::string::npos;
    size_t i = 0;
    while (i < line.size()) {
      if (in_block_comment) {
        size_t end = line.find("*/", i);
        if (end == std::string::npos) break;
        in_block_comment = false;
        i = end + 2;
        continue;
      }
      if (in_raw) {
        size_t end = line.find(")\"", i);
        if (end == std::string::npos) break;
        in_raw = false;
        i = end + 2;
        continue;
      }
      if (line.compare(i, 2, "//") == 0) break;
      if (line.compare(i, 2, "/*") == 0) {
        in_block_comment = true;
        i += 2;
        continue;
      }
      if (line.compare(i, 3, "R\"(") == 0) {
        in_raw = true;
        i += 3;
        continue;
      }
      if (line[i] == '\'') {  // a character literal such as '"'
        size_t end = line.find('\'', i + (line[i + 1] == '\\' ? 3 : 2));
        i = end == std::string::npos ? line.size() : end + 1;
        continue;
      }
      if (line[i] != '"') {
        ++i;
        continue;
      }
      std::string literal;
      size_t j = i + 1;
      while (j < line.size() && line[j] != '"') {
        if (line[j] == '\\' && j + 1 < line.size()) {
          literal += line[j + 1];
          j += 2;
          continue;
        }
        literal += line[j++];
      }
      if (!region && !line_marked && reads_like_prose(literal)) found.push_back({number, literal});
      i = j + 1;
    }
  }
  return found;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

TEST(SessionTexts, TheScanFindsSentencesAndLeavesKeysPhrasesAndMarkedInstructionsAlone) {
  const std::string fixture = R"SRC(
std::string gate(Services& services) {
  if (done) return say(services, "gates.commit.prompt");
  static const std::vector<std::string> phrases = {"i don't know", "not sure", "what do you mean"};
  return "Turn this into one if-then plan you can actually follow today.";
}
Json chips() { return {"Keep going", "Slow it down", "One step at a time"}; }
std::string label() { return std::string("Question ") + n + " of " + total; }
// "Comments may hold whole sentences like this one."
/* "And block comments too, over
   two lines." */
std::string prompt() {
  // not-shown: begin
  return "You are Ivra running a structured session.";
  // not-shown: end
}
Status bad() { return Status::InvalidArgument("Not a usable chat id."); }  // not-shown
std::string schema() { return R"({"assistantText":"Some words here."})"; }
char quote() { return '"'; }
const std::string kRoot = "ivra.thoughtChat.cbt.";
static const Pattern kThought("(?:the thought was|i thought)\\s*[:,]?\\s*");
std::string after() { return "keep it to one sentence, please?"; }
)SRC";
  auto found = find_prose_literals(fixture);
  std::vector<std::string> texts;
  for (const auto& item : found) texts.push_back(item.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Turn this into one if-then plan you can actually follow today.",
                                             "Keep going", "Slow it down", "One step at a time",
                                             "keep it to one sentence, please?"}));
  ASSERT_EQ(found.size(), 5u);
  EXPECT_EQ(found[0].line, 5);
}

TEST(SessionTexts, NoSessionSourceShowsALiteralSentence) {
  std::filesystem::path folder = std::filesystem::path(IVRA_SOURCE_DIR) / "core/src/conversation/sessions";
  size_t scanned = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    auto extension = entry.path().extension();
    if (extension != ".cpp" && extension != ".h") continue;
    ++scanned;
    for (const auto& item : find_prose_literals(read_file(entry.path()))) {
      ADD_FAILURE() << entry.path().filename().string() << ":" << item.line << " shows \"" << item.text
                    << "\"; read it from the text table instead";
    }
  }
  EXPECT_GE(scanned, 10u);
}

}  // namespace

// A person's words put into a sentence are never read as a placeholder themselves.
TEST(SessionTexts, PlaceholdersAreFilledOnceSoAPersonsWordsStayAsWritten) {
  ivra::testing::InMemoryServices fixture;
  EXPECT_EQ(ivra::conversation::text(fixture.services, "ivra.thoughtChat.cbt.lists.two",
                                     {{"first", "I said %{second}"}, {"second", "then left"}}),
            "I said %{second} and then left");
}
