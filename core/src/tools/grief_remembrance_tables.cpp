// The fixed tables of grief remembrance: loss and card types, groups, lanes with their card
// priorities, the word lists that type version-1 records, and the word sets used for matching.
#include <algorithm>
#include <set>

#include "text/text_match.h"
#include "frame/i18n/i18n.h"
#include "tools/grief_remembrance.h"

namespace ivra::tools {

namespace {

// Prefix of every text key that text_at looks up; for example the key "groups.living_details"
// becomes "ivra.griefRemembrance.groups.living_details" before it is handed to i18n::t.
constexpr const char* kTexts = "ivra.griefRemembrance";

std::string text_at(Services& services, const std::string& key) { return i18n::t(services, std::string(kTexts) + "." + key); }

// One inference rule: when `pattern` matches, `result` is the type name that first_rule returns.
struct WordRule {
  const char* result;
  text::Pattern pattern;
};

// One case-insensitive pattern over whole words and phrases; single words also match a plain
// plural ("sundays", "voices").
text::Pattern words_pattern(const std::vector<std::string>& terms) {
  // Builds an alternation of escaped terms, so characters in a term are matched literally; for
  // example {"dog", "place we lived"} becomes "\b(?:dog(?:s|es)?|place we lived)\b", with the
  // plural suffix added only to terms without a space.
  std::string alternatives;
  for (const auto& term : terms) {
    if (!alternatives.empty()) alternatives += "|";
    alternatives += text::escape_pattern(term);
    if (term.find(' ') == std::string::npos) alternatives += "(?:s|es)?";
  }
  return text::Pattern("\\b(?:" + alternatives + ")\\b");
}

const std::vector<WordRule>& loss_type_rules() {
  // Built once on first call as a function-local static, so the compiled patterns are shared by
  // every later call. Order matters because first_rule stops at the first match: "bird" is in both
  // the pet and the animal rules, and the pet rule is checked first, so it always yields "pet";
  // "place we lived" also contains "place", but the home rule comes earlier.
  static const std::vector<WordRule> rules = [] {
    std::vector<WordRule> out;
    out.push_back({"pet", words_pattern({"dog", "cat", "puppy", "kitten", "pet", "horse", "bunny", "rabbit", "hamster", "bird"})});
    out.push_back({"home", words_pattern({"home", "house", "apartment", "condo", "room", "place we lived"})});
    out.push_back({"relationship", words_pattern({"ex", "breakup", "relationship", "friendship", "marriage", "partner"})});
    out.push_back({"pregnancy_loss", words_pattern({"pregnancy", "pregnant", "miscarriage", "stillbirth", "baby we lost"})});
    out.push_back({"place", words_pattern({"city", "country", "neighborhood", "town", "place"})});
    out.push_back({"life_version", words_pattern({"version of life", "future", "old self", "life i thought i would have", "chapter"})});
    out.push_back({"animal", words_pattern({"animal", "wildlife", "deer", "fox", "bird"})});
    return out;
  }();
  return rules;
}

const std::vector<WordRule>& extra_memory_rules() {
  // Checked in this order, so a line naming both a day and a place, such as "Sunday visits to the
  // grave", becomes "hard_date" and not "place" or "ritual".
  static const std::vector<WordRule> rules = [] {
    std::vector<WordRule> out;
    out.push_back({"hard_date", words_pattern({"date", "birthday", "anniversary", "holiday", "christmas", "october", "november",
                                               "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"})});
    out.push_back({"sensory_detail", words_pattern({"smell", "sound", "voice", "laugh", "air", "texture", "touch", "song"})});
    out.push_back({"place", words_pattern({"porch", "house", "home", "beach", "bench", "room", "street", "grave", "cemetery",
                                           "trail", "park"})});
    out.push_back({"ritual", words_pattern({"ritual", "light a candle", "visit", "wear", "carry", "keep", "listen", "make tea",
                                            "pray"})});
    out.push_back({"what_i_miss", words_pattern({"miss"})});
    return out;
  }();
  return rules;
}

// Returns the result of the first rule in vector order whose pattern matches the text after
// text::fold_for_match, or `fallback` when none matches (including empty text).
std::string first_rule(const std::vector<WordRule>& rules, const std::string& text, const char* fallback) {
  std::string folded = text::fold_for_match(text);
  for (const auto& rule : rules) {
    if (rule.pattern.matches(folded)) return rule.result;
  }
  return fallback;
}

// Checked after lower-casing, and only on words already at least three long, so two-letter entries
// here never change a result.
const std::set<std::string>& stop_words() {
  static const std::set<std::string> words = {
      "a",     "an",   "and",  "are",   "as",    "at",    "be",   "been", "being", "but",  "by",    "for",
      "from",  "had",  "has",  "have",  "he",    "her",   "hers", "him",  "his",   "how",  "i",     "if",
      "in",    "into", "is",   "it",    "its",   "just",  "me",   "my",   "of",    "on",   "or",    "our",
      "ours",  "she",  "so",   "than",  "that",  "the",   "their", "them", "there", "they", "this",  "to",
      "too",   "us",   "was",  "we",    "were",  "what",  "when", "where", "which", "who",  "why",   "will",
      "with",  "you",  "your", "yours"};
  return words;
}

}  // namespace

const std::vector<GriefLossType>& griefLossTypes() {
  // Display order; griefLossTypes and isGriefLossType read this list, and
  // getGriefRemembranceTables emits loss types in the same order.
  static const std::vector<GriefLossType> types = {
      {"person", "account-heart-outline"}, {"pet", "paw-outline"},
      {"animal", "cat"},                   {"home", "home-heart"},
      {"relationship", "heart-broken-outline"}, {"pregnancy_loss", "baby-face-outline"},
      {"place", "map-marker-outline"},     {"life_version", "timeline-clock-outline"},
      {"other", "shape-outline"}};
  return types;
}

const std::vector<GriefCardType>& griefCardTypes() {
  // The group of each card type must be one of the names in griefCardGroups, since cards are
  // grouped by that string.
  static const std::vector<GriefCardType> types = {
      {"story", "living_details", "book-open-variant"},
      {"trait", "living_details", "star-outline"},
      {"phrase", "living_details", "format-quote-open"},
      {"sensory_detail", "living_details", "flower-outline"},
      {"place", "living_details", "map-marker-outline"},
      {"what_i_miss", "living_details", "heart-outline"},
      {"ritual", "dates_and_support", "fire"},
      {"hard_date", "dates_and_support", "calendar-heart"},
      {"support_anchor", "dates_and_support", "anchor"},
      {"unfinished_words", "meaning_forward", "email-outline"},
      {"carry_forward", "meaning_forward", "sprout-outline"}};
  return types;
}

const std::vector<std::string>& griefCardGroups() {
  static const std::vector<std::string> groups = {"living_details", "dates_and_support", "meaning_forward"};
  return groups;
}

const std::vector<std::string>& griefContinuityCardOrder() {
  static const std::vector<std::string> order = {"story",    "what_i_miss", "phrase",         "trait",
                                                 "sensory_detail", "place", "ritual",         "hard_date",
                                                 "support_anchor", "unfinished_words", "carry_forward"};
  return order;
}

const std::vector<std::string>& griefRemembranceLanes() {
  static const std::vector<std::string> lanes = {"remembering", "acute_wave", "guilt_regret_unsaid", "living_forward"};
  return lanes;
}

// Any lane not named below, including an empty or unknown one, gets the remembering priorities.
// The lists are static, so the returned reference stays valid for the life of the program.
const std::vector<std::string>& griefLaneCardPriority(const std::string& lane) {
  static const std::vector<std::string> remembering = {"story", "trait", "phrase", "sensory_detail",
                                                       "place", "what_i_miss", "ritual"};
  static const std::vector<std::string> acute_wave = {"support_anchor", "ritual", "hard_date", "what_i_miss",
                                                      "carry_forward"};
  static const std::vector<std::string> guilt = {"unfinished_words", "what_i_miss", "story", "carry_forward", "phrase"};
  static const std::vector<std::string> living_forward = {"ritual", "carry_forward", "support_anchor",
                                                          "phrase", "trait",         "place"};
  if (lane == "acute_wave") return acute_wave;
  if (lane == "guilt_regret_unsaid") return guilt;
  if (lane == "living_forward") return living_forward;
  return remembering;
}

bool isGriefLossType(const std::string& value) {
  const auto& types = griefLossTypes();
  return std::any_of(types.begin(), types.end(), [&](const GriefLossType& type) { return value == type.value; });
}

// The pointer refers into the static table and so never dangles; nullptr tells the caller the type
// is unknown.
const GriefCardType* findGriefCardType(const std::string& type) {
  for (const auto& entry : griefCardTypes()) {
    if (type == entry.type) return &entry;
  }
  return nullptr;
}

std::string inferGriefLossType(const std::string& relationAndName) {
  return first_rule(loss_type_rules(), relationAndName, "person");
}

std::string inferGriefExtraMemoryCardType(const std::string& line) {
  return first_rule(extra_memory_rules(), line, "story");
}

// Words are runs of ASCII letters and digits; every other byte, including apostrophes and
// non-ASCII bytes, ends a word. For example "Mom's old PORCH, porch" gives "mom", drops "s" as too
// short, keeps "old" and "porch", and drops the second "porch" as a duplicate, yielding ["mom",
// "old", "porch"] in first-seen order.
std::vector<std::string> griefMatchWords(const std::string& text) {
  std::vector<std::string> words;
  std::set<std::string> seen;
  std::string current;
  // Adds the current word only when it is long enough, is not a stop word and has not been seen;
  // the buffer is cleared in every case.
  auto flush = [&] {
    if (current.size() >= 3 && !stop_words().count(current) && seen.insert(current).second) words.push_back(current);
    current.clear();
  };
  for (char c : text) {
    char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) {
      current.push_back(lower);
    } else {
      flush();
    }
  }
  // Flushes a word that runs to the end of the text, which the loop never closes on its own.
  flush();
  return words;
}

// The score is not symmetric: only `a` sets the denominator. For example a = {porch, tea, rain}
// and b = {tea, porch} give 2 / 3 ≈ 0.667, while swapping them gives 1.0. A word repeated in `a`
// counts each time, so callers pass griefMatchWords output, which is de-duplicated.
double griefWordOverlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty()) return 0;
  std::set<std::string> in_b(b.begin(), b.end());
  size_t found = 0;
  for (const auto& word : a) found += in_b.count(word);
  return static_cast<double>(found) / static_cast<double>(a.size());
}

// Builds the JSON that describes every table. Each label, description, prompt and placeholder is
// looked up per call, so it follows the current language, while values, icons, groups and
// priorities come straight from the static tables.
Json getGriefRemembranceTables(Services& services) {
  Json loss_types = Json::array();
  for (const auto& type : griefLossTypes()) {
    std::string base = std::string("lossTypes.") + type.value;
    loss_types.push_back({{"value", type.value},
                          {"label", text_at(services, base + ".label")},
                          {"description", text_at(services, base + ".description")},
                          {"icon", type.icon}});
  }
  Json card_types = Json::array();
  for (const auto& type : griefCardTypes()) {
    std::string base = std::string("cardTypes.") + type.type;
    card_types.push_back({{"type", type.type},
                          {"label", text_at(services, base + ".label")},
                          {"shortLabel", text_at(services, base + ".shortLabel")},
                          {"group", type.group},
                          {"prompt", text_at(services, base + ".prompt")},
                          {"placeholder", text_at(services, base + ".placeholder")},
                          {"description", text_at(services, base + ".description")},
                          {"icon", type.icon}});
  }
  Json groups = Json::array();
  for (const auto& group : griefCardGroups()) {
    groups.push_back({{"key", group}, {"label", text_at(services, "groups." + group)}});
  }
  Json lanes = Json::array();
  for (const auto& lane : griefRemembranceLanes()) {
    lanes.push_back({{"key", lane},
                     {"label", text_at(services, "lanes." + lane)},
                     {"previewLabel", text_at(services, "previewLanes." + lane)},
                     {"cardPriority", griefLaneCardPriority(lane)}});
  }
  // continuityCardOrder is emitted as a plain array of type names, in the same order in which
  // cards become continuity lines.
  return {{"lossTypes", loss_types},
          {"cardTypes", card_types},
          {"groups", groups},
          {"lanes", lanes},
          {"continuityCardOrder", griefContinuityCardOrder()}};
}

}  // namespace ivra::tools
