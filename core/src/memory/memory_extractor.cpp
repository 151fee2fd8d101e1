// The rule-based extractor: nine families of English phrasings, each row a pattern and the line
// it yields. Rows run in order; within a family the order of rows is the order of the lines.
#include <functional>
#include <map>
#include <set>

#include "text/text_match.h"
#include "memory/memory_extraction.h"
#include "memory/memory_text.h"
#include "runtime/text.h"
#include "safety/risk_detector.h"

namespace ivra::memory {

using text::Regex;
using text::RegexMatch;

namespace {

// Turns a free-text message into up to twelve memory candidates by running families of regular
// expressions over it. Each row pairs a pattern with the memory line it yields. Patterns are
// written with {NAME} placeholders, which expand() turns into alternations once, when each
// family's static table is first built. run_rows and the three hand-written families (people,
// events, dates) all feed one Collector, and extractIvraMemoryCandidates fixes the family order.
// Collector::take then drops lines whose line key repeats and stops at the cap, so a line from an
// earlier family or row wins over a later duplicate.
constexpr size_t kMaxCandidates = 12;

// Builds the shared placeholder alternations once, on first call. {DATE} takes a month name with a
// day and an optional year ("june 3rd, 2024"), a numeric form with an optional year ("6/3",
// "6-3-24"), or a bare four-digit year. {COUNT} covers 1 to 12 as digits or words, and 1[0-2] is
// tried before [1-9].
const std::map<std::string, std::string>& sub_patterns() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t;
    t["{RELATION}"] =
        "friend|best friend|partner|boyfriend|girlfriend|husband|wife|ex|mom|mother|dad|father|sister|brother|"
        "therapist|psychiatrist|doctor|boss|manager|coworker|co-worker|teacher|professor|roommate|daughter|son|child";
    t["{PRACTICE}"] =
        "walk(?:ing)?|journal(?:ing)?|breath(?:ing)?|music|prayer|stretch(?:ing)?|shower|tea|meditat(?:e|ion)|gym|"
        "run(?:ning)?|calling my (?:mom|dad|therapist|friend|partner|sister|brother)";
    t["{DATE}"] =
        "(?:(?:jan|january|feb|february|mar|march|apr|april|may|jun|june|jul|july|aug|august|sep|sept|september|"
        "oct|october|nov|november|dec|december)\\s+\\d{1,2}(?:st|nd|rd|th)?(?:,?\\s*\\d{4})?"
        "|\\d{1,2}[/-]\\d{1,2}(?:[/-]\\d{2,4})?|\\d{4})";
    t["{SEASON}"] = "(?:spring|summer|fall|autumn|winter)";
    t["{COUNT}"] = "(?:1[0-2]|[1-9]|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve)";
    t["{WEEKDAY}"] = "(?:monday|tuesday|wednesday|thursday|friday|saturday|sunday)";
    t["{DAYPART}"] = "(?:mornings?|afternoons?|evenings?|nights?)";
    return t;
  }();
  return table;
}

// Replaces the {NAME} sub-patterns (after expanding the composite ones).
std::string expand(std::string source) {
  // Each search resumes just past the inserted text, so a replacement that itself contains the
  // placeholder is not expanded again and the loop ends.
  auto replace_all = [](std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  };
  // The composite placeholders go first because their bodies contain {DATE}, {SEASON}, {COUNT},
  // {WEEKDAY} and {DAYPART}. If they were expanded after the table pass, those inner names would
  // stay in the pattern as literal text.
  replace_all(source, "{TIMING}",
              "(?:{DATE}|soon|(?:this|next)\\s+(?:month|year|{SEASON})|later\\s+this\\s+(?:month|year))");
  // {DURATION} reads like "three years" or "6 months".
  replace_all(source, "{DURATION}", "{COUNT}\\s+(?:years?|months?)");
  // {RHYTHM} reads like "every other weekend", "every tuesday evening", "every weekday" or "each
  // monday".
  replace_all(source, "{RHYTHM}",
              "(?:every\\s+other\\s+(?:weekend|{WEEKDAY}s?(?:\\s+{DAYPART})?)|every\\s+{WEEKDAY}s?(?:\\s+{DAYPART})?"
              "|every\\s+(?:weekends?|weekdays?|{DAYPART})|each\\s+{WEEKDAY}s?(?:\\s+{DAYPART})?)");
  // The table is walked in the map's key order. No body in it contains another placeholder, so
  // that order does not change the result.
  for (const auto& [name, body] : sub_patterns()) replace_all(source, name, body);
  return source;
}

// Replaces only the first occurrence of the placeholder; a template without it comes back
// unchanged.
std::string fill(std::string template_text, const std::string& value, const std::string& name = "{v}") {
  size_t at = template_text.find(name);
  if (at != std::string::npos) template_text.replace(at, name.size(), value);
  return template_text;
}

// Clips and lower-cases the value, then maps a number word to its digits. "Three" gives "3", while
// "7" or any other word comes back lower-cased as it is.
std::string number_word(std::string_view raw) {
  static const std::map<std::string, std::string> kWords = {
      {"one", "1"}, {"two", "2"},   {"three", "3"}, {"four", "4"},  {"five", "5"},    {"six", "6"},
      {"seven", "7"}, {"eight", "8"}, {"nine", "9"}, {"ten", "10"}, {"eleven", "11"}, {"twelve", "12"}};
  std::string value = text::to_lower(clip_memory_value(raw));
  auto found = kWords.find(value);
  return found == kWords.end() ? value : found->second;
}

// Converts only the first word. "three years" splits at the first blank into "three" and "years"
// and becomes "3 years"; a single word goes through number_word alone.
std::string duration_value(std::string_view raw) {
  std::string value = text::to_lower(clip_memory_value(raw));
  size_t space = value.find(' ');
  if (space == std::string::npos) return clip_memory_value(number_word(value));
  return clip_memory_value(number_word(value.substr(0, space)) + " " + value.substr(space + 1));
}

std::string timing_value(std::string_view raw) {
  // Strips one leading in, on, around or for together with its blank, so a captured "in june 5"
  // becomes "june 5".
  static const Regex kLead("^(?:in|on|around|for) ");
  return kLead.replace(clip_memory_value(raw), "", false);
}

// Says how a captured value becomes the text put in a line. kWhole is used with group 0, the whole
// match, and otherwise clips just like kClip.
enum class Transform { kClip, kTiming, kDuration, kNumber, kTitle, kWhole };

// kClip and kWhole share the plain clip; the trailing return covers a value outside the enum.
std::string transform(Transform kind, const std::string& raw) {
  switch (kind) {
    case Transform::kTiming: return timing_value(raw);
    case Transform::kDuration: return duration_value(raw);
    case Transform::kNumber: return number_word(raw);
    case Transform::kTitle: return title_case_words(raw);
    case Transform::kClip:
    case Transform::kWhole: return clip_memory_value(raw);
  }
  return clip_memory_value(raw);
}

// The value check of the open likes and favourites: a real thing, not a pronoun, a one-off or a
// remark about the conversation itself.
bool passes_value_check(const std::string& value) {
  static const Regex kPronounStart(
      "^(?:it|this|that|these|those|you|him|her|them|us|me|myself|yourself|ourselves|when|how|why|what|because|if|to)\\b");
  // Has no word boundaries, so these time words reject the value wherever they appear in it, even
  // inside a longer word.
  static const Regex kOneOff("today|tonight|tomorrow|this weekend|next week|later today");
  static const Regex kAboutChat("\\b(?:reply|response|responses|question|questions|advice|chat|conversation)\\b");
  std::string lower = text::to_lower(value);
  if (lower.empty() || kPronounStart.test(lower) || kOneOff.test(lower) || kAboutChat.test(lower)) return false;
  // Counts runs of non-blank characters, and a value of more than six words is rejected. "hiking
  // with my dog" (4 words) passes; "long walks on the beach at sunset" (7 words) does not.
  size_t words = 0;
  bool in_word = false;
  for (char c : lower) {
    bool blank = std::isspace(static_cast<unsigned char>(c)) != 0;
    if (!blank && !in_word) ++words;
    in_word = !blank;
  }
  return words <= 6;
}

// One row: a pattern and the line it yields. A template without "{v}" is a fixed line.
struct Row {
  Regex pattern;
  std::string line;
  // The record type given to the candidate, such as "identity" or "support_plan".
  std::string type;
  double confidence;
  // The capture group that feeds {v}; 0 takes the whole match.
  size_t group = 1;
  Transform kind = Transform::kClip;
  // When set, the transformed value must also pass passes_value_check.
  bool value_check = false;
  // Marks the candidate sensitive regardless of the line's prefix.
  bool sensitive = false;
};

// Builds a row and expands the pattern's placeholders. The families call it inside static
// initializers, so each pattern is built on the family's first use and then reused.
Row row(const char* pattern, const char* line, const char* type, double confidence, size_t group = 1,
        Transform kind = Transform::kClip, bool value_check = false, bool sensitive = false) {
  return Row{Regex(expand(pattern)), line, type, confidence, group, kind, value_check, sensitive};
}

// Gathers candidates in the order they are added, and take() is the only way to read them out;
// that order decides which duplicate survives.
class Collector {
 public:
  // The candidate of a formatted line: its sentence cut; nothing when that is empty.
  void add(const std::string& line, const std::string& type, double confidence, bool sensitive = false,
           std::optional<std::string> canonical_key = std::nullopt) {
    std::string cut = sentence_cut(line);
    if (cut.empty()) return;
    add_text(cut, type, confidence, sensitive, std::move(canonical_key));
  }
  // Called directly for life events, whose text is already cut piece by piece and which carry a
  // canonical key. Every candidate is marked stable, and sensitivity is set only when flagged and
  // left at its default otherwise.
  void add_text(const std::string& text, const std::string& type, double confidence, bool sensitive,
                std::optional<std::string> canonical_key) {
    MemoryCandidate candidate;
    candidate.text = text;
    candidate.recordType = type;
    candidate.confidence = confidence;
    candidate.stable = true;
    candidate.canonicalKey = std::move(canonical_key);
    if (sensitive) candidate.sensitivity = "sensitive";
    candidates_.push_back(std::move(candidate));
  }
  // Keeps the first candidate for each line key, drops later ones and stops once kMaxCandidates
  // are kept. The limit counts after duplicates are removed, so twelve distinct lines can come
  // from more than twelve additions.
  std::vector<MemoryCandidate> take() {
    std::vector<MemoryCandidate> out;
    std::set<std::string> seen;
    for (auto& candidate : candidates_) {
      std::string key = ivraContinuityMemoryLineKey(candidate.text);
      if (!seen.insert(key).second) continue;
      // Moves each kept candidate out of the collector, so one collector serves a single take.
      out.push_back(std::move(candidate));
      if (out.size() == kMaxCandidates) break;
    }
    return out;
  }

 private:
  std::vector<MemoryCandidate> candidates_;
};

// A row whose captured value is empty after its steps yields nothing ("Sister: ." is no memory).
void run_rows(const std::vector<Row>& rows, const std::string& text, Collector& out) {
  // Each row is searched once against the whole text, so a row yields at most one line even if its
  // phrase appears several times.
  for (const auto& r : rows) {
    auto match = r.pattern.search(text);
    if (!match) continue;
    std::string line = r.line;
    // Only a template with {v} reads a group; a fixed line such as "Prefers short replies." is
    // added on a bare match.
    if (line.find("{v}") != std::string::npos) {
      std::string value = transform(r.kind, match->group(r.group));
      if (value.empty()) continue;
      if (r.value_check && !passes_value_check(value)) continue;
      line = fill(line, value);
    }
    // rfind at position 0 is a starts-with test. Lines that open with these three prefixes are
    // flagged sensitive whatever the row says; for example, "Due date: may 4." is flagged.
    bool sensitive = r.sensitive || line.rfind("Due date:", 0) == 0 || line.rfind("Sobriety date:", 0) == 0 ||
                     line.rfind("Custody schedule:", 0) == 0;
    out.add(line, r.type, r.confidence, sensitive);
  }
}

// Rows for names, pronouns, birthdays, age and language. The three naming phrasings share one
// template, so when they give the same line key only the first survives take().
const std::vector<Row>& family_identity() {
  static const std::vector<Row> rows = {
      row("\\bmy name is\\s+([a-z][a-z\\s'-]{1,40})", "Prefers to be called {v}.", "identity", 0.92),
      row("\\bcall me\\s+([a-z][a-z\\s'-]{1,40})", "Prefers to be called {v}.", "identity", 0.92),
      row("\\bi go by\\s+([a-z][a-z\\s'-]{1,40})", "Prefers to be called {v}.", "identity", 0.92),
      row("\\bmy nickname is\\s+([a-z][a-z\\s'-]{1,40})", "Nickname: {v}.", "identity", 0.92),
      row("\\bmy pronouns are\\s+([a-z/ -]{3,24})", "Pronouns: {v}.", "identity", 0.92),
      row("\\bmy birthday is\\s+({DATE})", "Birthday: {v}.", "identity", 0.92),
      row("\\bi was born on\\s+({DATE})", "Birthday: {v}.", "identity", 0.92),
      row("\\bi(?:'m| am)\\s+(\\d{1,2})\\s+years old\\b", "Age: {v}.", "identity", 0.92),
      row("\\bmy first language is\\s+([a-z][a-z\\s-]{2,24})", "Language: {v}.", "identity", 0.92),
      row("\\bi prefer speaking\\s+([a-z][a-z\\s-]{2,24})\\b", "Language: {v}.", "identity", 0.92),
  };
  return rows;
}

// Splits at blanks after ".", "!" or "?" that precede an upper-case letter, except after a title.
std::vector<std::string> people_sentences(const std::string& text) {
  static const Regex kTitle("\\b(?:dr|mr|mrs|ms)\\.$");
  std::vector<std::string> out;
  size_t start = 0;
  // Starts at index 1 so text[i - 1] always exists.
  for (size_t i = 1; i < text.size(); ++i) {
    if (!std::isspace(static_cast<unsigned char>(text[i]))) continue;
    char before = text[i - 1];
    if (before != '.' && before != '!' && before != '?') continue;
    size_t next = i;
    while (next < text.size() && std::isspace(static_cast<unsigned char>(text[next]))) ++next;
    if (next >= text.size() || !std::isupper(static_cast<unsigned char>(text[next]))) continue;
    // The piece built so far is tested for a trailing title, so no split is made right after one
    // of the titles kTitle lists.
    if (kTitle.test(std::string_view(text).substr(start, i - start))) continue;
    out.push_back(text.substr(start, i - start));
    start = next;
    // i jumps to the next sentence's first letter, and the loop's ++i then moves past it.
    i = next;
  }
  // The remainder is always pushed, so the result has at least one piece even when the text has no
  // split.
  out.push_back(text.substr(start));
  return out;
}

// Refuses a captured name that opens with one of these state or motion words, or that contains a
// trip word anywhere.
bool passes_name_check(const std::string& name) {
  static const Regex kVerbStart(
      "^(?:is|are|am|was|were|be|been|being|on|in|at|away|going|coming|visiting|travel|traveling|travelling|working|"
      "studying|living|moving|pregnant|engaged|married)\\b");
  static const Regex kTrip("\\b(?:trip|vacation|holiday|flight|hotel|airbnb)\\b");
  std::string lower = text::to_lower(name);
  return !kVerbStart.test(lower) && !kTrip.test(lower);
}

// Upper-cases only the first byte and leaves the rest as it is.
std::string upper_first(const std::string& text) {
  if (text.empty()) return text;
  std::string out = text;
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Relations and pets are matched sentence by sentence, so each sentence can give its own line;
// run_rows takes only the first match in the whole text. The count rows go through run_rows.
void family_people(const std::string& text, Collector& out) {
  // Captures the relation and up to three name words, optionally after "dr.". The lookahead
  // refuses a name that starts with a verb or a time word, so "my sister is visiting" gives
  // nothing, while "my sister is maya" gives "Sister: maya.".
  static const Regex kRelation(expand(
      "\\bmy ({RELATION})(?:'s name)?\\s+(?:is\\s+)?((?!(?:is|are|am|was|were|every|each|on|in|at|this|next|tomorrow|"
      "tonight|weekend|weekends|away|going|coming|visiting|travel(?:ing|ling))\\b)(?:dr\\.\\s+)?[a-z][a-z'.-]{1,20}"
      "(?:\\s+[a-z][a-z'.-]{1,20}){0,2})\\b"));
  static const Regex kPetNamed("\\bmy (dog|cat|pet)\\s+(?:is named|named|is)\\s+([a-z][a-z\\s'-]{1,30})");
  static const Regex kPetHave("\\bi have a (dog|cat|pet)\\s+named\\s+([a-z][a-z\\s'-]{1,30})");
  // "i have three kids" gives "Parent of 3 children." through kNumber.
  static const std::vector<Row> counts = {
      row("\\bi have\\s+({COUNT})\\s+(?:kids|children|sons|daughters)\\b", "Parent of {v} children.", "person", 0.82, 1,
          Transform::kNumber),
      row("\\bi have\\s+({COUNT})\\s+(?:dogs|cats|pets)\\b", "Has {v} pets.", "person", 0.82, 1, Transform::kNumber),
  };
  const auto sentences = people_sentences(text);
  for (const auto& sentence : sentences) {
    auto match = kRelation.search(sentence);
    if (!match) continue;
    std::string relation = clip_memory_value(match->group(1));
    std::string name = clip_memory_value(match->group(2));
    // A name that passes the regex can still be a state, as in "my sister is pregnant";
    // passes_name_check refuses it.
    if (relation.empty() || name.empty() || !passes_name_check(name)) continue;
    out.add(upper_first(relation) + ": " + name + ".", "person", 0.86);
  }
  // Both pet phrasings are tried on every sentence, so "my dog is named rex" gives "Pet: rex the
  // dog.".
  for (const Regex* pet : {&kPetNamed, &kPetHave}) {
    for (const auto& sentence : sentences) {
      auto match = pet->search(sentence);
      if (!match) continue;
      std::string kind = clip_memory_value(match->group(1));
      std::string name = clip_memory_value(match->group(2));
      if (kind.empty() || name.empty()) continue;
      out.add("Pet: " + name + " the " + kind + ".", "person", 0.84);
    }
  }
  run_rows(counts, text, out);
}

// Rows for location, work, study, role, living situation and work schedule. Several night-shift
// phrasings yield the same line and collapse to one in take(); "i'm a nurse" gives "Role: nurse.".
const std::vector<Row>& family_places() {
  static const std::vector<Row> rows = {
      row("\\bi live in\\s+([a-z][a-z0-9\\s'.-]{1,60})", "Lives in {v}.", "identity", 0.74),
      row("\\bi(?:'m| am) from\\s+([a-z][a-z0-9\\s'.-]{1,60})", "Is from {v}.", "identity", 0.74),
      row("\\bi work at\\s+([a-z][a-z0-9\\s'.-]{1,60})", "Works at {v}.", "identity", 0.74),
      row("\\bi study at\\s+([a-z][a-z0-9\\s'.-]{1,60})", "Studies at {v}.", "identity", 0.74),
      row("\\bi(?:'m| am)\\s+(?:a|an)\\s+([a-z][a-z\\s-]{1,40})", "Role: {v}.", "identity", 0.74),
      row("\\bi(?:'m| am)\\s+in\\s+([a-z0-9\\s-]{2,50}\\s+(?:school|program|degree|year))", "Current program: {v}.",
          "identity", 0.74),
      row("\\bi(?:'m| am)?\\s*(?:living|live)\\s+alone\\b", "Living situation: lives alone.", "identity", 0.82),
      row("\\bi live with my\\s+(parents?|mom|mother|dad|father|partner|husband|wife|boyfriend|girlfriend|kids?|"
          "children)\\b",
          "Living situation: with my {v}.", "identity", 0.82),
      row("\\bi live with roommates?\\b", "Living situation: with roommates.", "identity", 0.82),
      row("\\bi work(?: the)? night shift\\b", "Work schedule: night shifts.", "support_plan", 0.78),
      row("\\bi(?:'m| am) on the night shift\\b", "Work schedule: night shifts.", "support_plan", 0.78),
      row("\\bi work night shifts?\\b", "Work schedule: night shifts.", "support_plan", 0.78),
      row("\\bi work overnight(?:s)?\\b", "Work schedule: overnights.", "support_plan", 0.78),
      row("\\bi work weekends?\\b", "Work schedule: weekends.", "support_plan", 0.78),
      row("\\bi work evenings?\\b", "Work schedule: evenings.", "support_plan", 0.78),
  };
  return rows;
}

// Free-form goals capture up to the next ".", "!", "?" or newline. "i want to" needs at least
// eight such characters, so "i want to sleep" (5) gives nothing.
const std::vector<Row>& family_goals() {
  static const std::vector<Row> rows = {
      row("\\bmy goal is to\\s+([^.!?\\n]{6,120})", "Goal: {v}.", "goal", 0.72),
      row("\\bi(?:'m| am)\\s+(?:trying|working)\\s+to\\s+([^.!?\\n]{6,120})", "Goal: {v}.", "goal", 0.72),
      row("\\bi want to\\s+([^.!?\\n]{8,120})", "Goal: {v}.", "goal", 0.72),
      row("\\bi(?:'m| am)\\s+training for\\s+([^.!?\\n]{4,80})", "Goal: {v}.", "goal", 0.72),
  };
  return rows;
}

const std::vector<Row>& family_preferences() {
  // Fixed-line rows come first, then the open likes, loves, hates, avoids and favourites, all
  // checked by passes_value_check. For "my favorite band is the cure", group 2 gives "Favorite:
  // the cure."; the reversed phrasing reads group 1 instead.
  static const std::vector<Row> rows = {
      row("\\bkeep (?:your|the) replies short\\b", "Prefers short replies.", "preference", 0.9),
      row("\\bplease keep (?:your|the) replies short\\b", "Prefers short replies.", "preference", 0.9),
      row("\\bi prefer short replies\\b", "Prefers short replies.", "preference", 0.9),
      row("\\b(be|being) direct with me\\b", "Prefers direct responses.", "preference", 0.9),
      row("\\bi prefer direct responses\\b", "Prefers direct responses.", "preference", 0.9),
      row("\\bask fewer questions\\b", "Prefers fewer questions.", "preference", 0.9),
      row("\\bgo easy on the questions\\b", "Prefers fewer questions.", "preference", 0.9),
      row("\\bbe gentle with me\\b", "Prefers gentle responses.", "preference", 0.9),
      row("\\bi prefer texts? over calls?\\b", "Prefers texting over calling.", "preference", 0.9),
      row("\\bi hate phone calls\\b", "Prefers texting over calling.", "preference", 0.9),
      row("\\bcheck in with me in the morning\\b", "Prefers morning check-ins.", "preference", 0.9),
      row("\\bi(?:\\s+(?:really|mostly|usually|kind of|kinda))?\\s+like(?:d)?\\s+([^.!?\\n]{2,60})", "Likes {v}.",
          "preference", 0.76, 1, Transform::kClip, true),
      row("\\bi(?:\\s+(?:really|mostly|usually|kind of|kinda))?\\s+love(?:d)?\\s+([^.!?\\n]{2,60})", "Loves {v}.",
          "preference", 0.78, 1, Transform::kClip, true),
      row("\\bi(?:\\s+(?:really|mostly|usually))?\\s+hate(?:d)?\\s+([^.!?\\n]{2,60})", "Dislikes {v}.", "preference",
          0.78, 1, Transform::kClip, true),
      row("\\bi(?:\\s+(?:really|mostly|usually))?\\s+avoid\\s+([^.!?\\n]{2,60})", "Avoids {v}.", "preference", 0.8, 1,
          Transform::kClip, true),
      row("\\bmy favorite\\s+([a-z][a-z\\s-]{1,18})\\s+is\\s+([^.!?\\n]{2,60})", "Favorite: {v}.", "preference", 0.82,
          2, Transform::kClip, true),
      row("\\b([^.!?\\n]{2,60})\\s+is\\s+my favorite\\s+([a-z][a-z\\s-]{1,18})\\b", "Favorite: {v}.", "preference",
          0.82, 1, Transform::kClip, true),
  };
  return rows;
}

// "sunday nights are the hardest" gives "Support rhythm: hard time around sunday nights.", the
// weekday with its optional day part captured whole.
const std::vector<Row>& family_triggers() {
  static const std::vector<Row> rows = {
      row("\\bi spiral when\\s+([^.!?\\n]{4,120})", "Trigger: {v}.", "trigger", 0.78),
      row("\\bi panic when\\s+([^.!?\\n]{4,120})", "Trigger: {v}.", "trigger", 0.78),
      row("\\bi get overwhelmed when\\s+([^.!?\\n]{4,120})", "Trigger: {v}.", "trigger", 0.78),
      row("\\b([^.!?\\n]{4,90})\\s+triggers me\\b", "Trigger: {v}.", "trigger", 0.78),
      row("\\bbeing ([^.!?\\n]{3,60}) makes me spiral\\b", "Trigger: {v}.", "trigger", 0.78),
      row("\\b((?:{WEEKDAY})(?:s)?(?:\\s+{DAYPART})?|{DAYPART})\\s+(?:is|are)\\s+(?:the\\s+)?(?:hardest|roughest|worst|"
          "loneliest)\\b",
          "Support rhythm: hard time around {v}.", "support_plan", 0.8),
      row("\\bi get\\s+(?:sad|lonely|anxious|overwhelmed|panicky)\\s+on\\s+((?:{WEEKDAY})(?:s)?(?:\\s+{DAYPART})?|"
          "{DAYPART})\\b",
          "Support rhythm: hard time around {v}.", "support_plan", 0.8),
  };
  return rows;
}

// "journal helps me sleep" gives "Calming practice: journal.". The fixed phrasings use group 0
// with kWhole, so the whole matched phrase becomes the value. The two medication rows set the
// sensitive flag.
const std::vector<Row>& family_practices() {
  static const std::vector<Row> rows = {
      row("\\b({PRACTICE})\\s+helps me\\s+(?:calm down|reset|regulate|feel better|sleep|cope)", "Calming practice: {v}.",
          "support_plan", 0.76),
      row("\\b({PRACTICE})\\s+helps(?: me)?\\s+when\\s+i\\s+(?:spiral|panic)", "Calming practice: {v}.", "support_plan",
          0.76),
      row("\\b({PRACTICE})\\s+helps(?: me)?\\s+when\\s+i(?:\\s+feel|\\s+get|\\s+am)?\\s+(?:overwhelmed|anxious|panicky|"
          "stressed|spiraling|spiralling)",
          "Calming practice: {v}.", "support_plan", 0.76),
      row("\\bi journal at night\\b", "Calming practice: {v}.", "support_plan", 0.76, 0, Transform::kWhole),
      row("\\bi go to the gym every (?:morning|night|day)\\b", "Calming practice: {v}.", "support_plan", 0.76, 0,
          Transform::kWhole),
      row("\\bi usually walk when i feel overwhelmed\\b", "Calming practice: {v}.", "support_plan", 0.76, 0,
          Transform::kWhole),
      row("\\bdeep breathing helps me\\b", "Calming practice: {v}.", "support_plan", 0.76, 0, Transform::kWhole),
      row("\\bi(?:'m| am)\\s+on\\s+([a-z][a-z0-9-]{2,30}\\s+\\d+(?:\\.\\d+)?\\s*(?:mg|mcg|ml))\\b", "Medication: {v}.",
          "support_plan", 0.84, 1, Transform::kClip, false, true),
      row("\\bi take\\s+([a-z][a-z0-9-]{2,30}\\s+\\d+(?:\\.\\d+)?\\s*(?:mg|mcg|ml))\\b", "Medication: {v}.",
          "support_plan", 0.84, 1, Transform::kClip, false, true),
  };
  return rows;
}

// A life event: a headline, optional detail lines from captured groups, one canonical key.
// A detail with this group is a fixed line, present whenever its row matches.
constexpr size_t kFixedDetail = static_cast<size_t>(-1);
// Describes one detail line of a life event. group names the capture that kind transforms, and
// skip_soon drops a value equal to "soon", which the "Moving soon." headline already states.
struct Detail {
  size_t group;
  std::string line;
  Transform kind;
  bool skip_soon = false;
};
// Describes one life event. engaged turns on the partner handling in family_events, and
// canonical_key goes with the candidate so every row of one event shares it.
struct EventRow {
  std::vector<Regex> patterns;  // the first that matches is used
  std::string headline;
  std::string canonical_key;
  double confidence;
  std::vector<Detail> details;
  bool sensitive = false;
  bool engaged = false;
};

// Expands and compiles every alternative pattern, keeping their order, since family_events uses
// the first that matches.
EventRow event(std::vector<const char*> patterns, const char* headline, const char* key, double confidence,
               std::vector<Detail> details = {}, bool sensitive = false, bool engaged = false) {
  EventRow r{{}, headline, key, confidence, std::move(details), sensitive, engaged};
  for (const char* p : patterns) r.patterns.emplace_back(expand(p));
  return r;
}

const std::vector<EventRow>& family_life_events() {
  // "i'm getting married on june 5" gives one candidate, "Getting married soon. Wedding timing:
  // june 5.". The detail is left out when its group gives an empty value.
  static const std::vector<EventRow> rows = {
      event({"\\bi(?:'m| am)\\s+(?:getting|going to get|gonna get)\\s+married(?:\\s+(?:on|in)\\s+({TIMING}))?(?:\\s+soon)?"
             "\\b"},
            "Getting married soon.", "life_event:marriage", 0.94, {{1, "Wedding timing: {v}.", Transform::kTiming}}),
      event({"\\b(?:my|our|the)\\s+wedding\\s+(?:is|will be)?\\s*(?:on|in|for)?\\s*({TIMING})\\b"},
            "Getting married soon.", "life_event:marriage", 0.92, {{1, "Wedding timing: {v}.", Transform::kTiming}}),
      event({"\\bwe(?:'re| are)\\s+(?:planning|starting to plan)\\s+(?:our|the)\\s+wedding(?:\\s+(?:for|in|on)\\s+"
             "({TIMING}))?\\b"},
            "Getting married soon.", "life_event:marriage", 0.9, {{1, "Wedding timing: {v}.", Transform::kTiming}}),
      event({"\\b(?:i(?:'m| am)|we(?:'re| are)|i(?: just)? got|we(?: just)? got)\\s+engaged(?:\\s+to\\s+([a-z][a-z\\s'-]"
             "{1,40}))?\\b"},
            "Engaged.", "life_event:marriage", 0.9, {}, false, true),
      event({"\\bi(?:'m| am)\\s+moving(?:\\s+(?:to|into)\\s+([a-z][a-z0-9\\s'.-]{1,60}))?(?:\\s+(?:on|in|around)\\s+"
             "({TIMING}))?(?:\\s+soon)?\\b"},
            "Moving soon.", "life_event:move", 0.88,
            {{1, "Moving to {v}.", Transform::kClip}, {2, "Move timing: {v}.", Transform::kTiming, true}}),
      event({"\\bi(?:'m| am)\\s+moving out\\b"}, "Moving soon.", "life_event:move", 0.86,
            {{kFixedDetail, "Moving out.", Transform::kClip}}),
      event({"\\bi(?:'m| am)\\s+relocating\\b"}, "Moving soon.", "life_event:move", 0.86),
      event({"\\bi(?:'m| am)\\s+pregnant\\b"}, "Pregnant.", "life_event:pregnancy", 0.9, {}, true),
      event({"\\bi(?:'m| am)\\s+expecting(?:\\s+(?:a|our)\\s+baby)?(?:\\s+(?:in|around)\\s+({TIMING}))?\\b"},
            "Expecting a baby.", "life_event:pregnancy", 0.9, {{1, "Baby timing: {v}.", Transform::kTiming}}, true),
      event({"\\bi(?: just)? gave birth\\b", "\\bwe(?: just)? had a baby\\b"}, "Became a parent.",
            "life_event:parenthood", 0.9, {}, true),
      event({"\\bi(?:'m| am)\\s+(?:starting|beginning)\\s+(?:a\\s+)?new job(?:\\s+at\\s+([a-z][a-z0-9&\\s'.-]{1,60}))?"
             "(?:\\s+(?:on|in)\\s+({TIMING}))?\\b",
             "\\bi(?:'ve| have)\\s+(?:got|gotten)\\s+(?:a\\s+)?new job(?:\\s+at\\s+([a-z][a-z0-9&\\s'.-]{1,60}))?\\b"},
            "Starting a new job.", "life_event:new_job", 0.88,
            {{1, "Job company: {v}.", Transform::kClip}, {2, "Job timing: {v}.", Transform::kTiming}}),
      event({"\\bi(?:'ve| have)\\s+been laid off\\b", "\\bi lost my job\\b", "\\bi got fired\\b"},
            "Went through a job loss.", "life_event:job_loss", 0.9),
      event({"\\b(?:i(?:'m| am)\\s+graduating|i graduate)\\b(?:\\s+(?:on|in)\\s+({TIMING}))?"}, "Graduating soon.",
            "life_event:graduation", 0.88, {{1, "Graduation timing: {v}.", Transform::kTiming}}),
      event({"\\b(?:i(?:'m| am)|we(?:'re| are))\\s+buying a (?:house|home)\\b"}, "Buying a home.",
            "life_event:home_purchase", 0.86),
      event({"\\b(?:i(?:'ve| have)|we(?:'ve| have))\\s+bought a (?:house|home)\\b"}, "Bought a home.",
            "life_event:home_purchase", 0.88),
  };
  return rows;
}

// Each event row uses the first of its patterns that matches. A row gives at most one candidate,
// whose text joins the headline and its details with blanks.
void family_events(const std::string& text, Collector& out) {
  for (const auto& r : family_life_events()) {
    std::optional<RegexMatch> match;
    for (const auto& pattern : r.patterns) {
      match = pattern.search(text);
      if (match) break;
    }
    if (!match) continue;
    std::string headline = r.headline;
    std::optional<std::string> partner;
    // "we got engaged to sam" gives "Engaged to sam." plus a separate person candidate, "Partner:
    // sam."; with no name, only "Engaged." is added.
    if (r.engaged) {
      std::string name = clip_memory_value(match->group(1));
      if (!name.empty()) {
        headline = "Engaged to " + name + ".";
        partner = name;
      }
    }
    std::string text_out = sentence_cut(headline);
    for (const auto& detail : r.details) {
      // A fixed detail is appended whenever the row matches, giving "Moving soon. Moving out.".
      if (detail.group == kFixedDetail) {
        text_out += " " + sentence_cut(detail.line);
        continue;
      }
      std::string value = transform(detail.kind, match->group(detail.group));
      if (value.empty()) continue;
      // The comparison is case-blind, so "Soon" is skipped too.
      if (detail.skip_soon && text::to_lower(value) == "soon") continue;
      std::string cut = sentence_cut(fill(detail.line, value));
      if (!cut.empty()) text_out += " " + cut;
    }
    if (text_out.empty()) continue;
    // Uses add_text because the pieces are already cut, and passes the canonical key along.
    out.add_text(text_out, "life_event", r.confidence, r.sensitive, r.canonical_key);
    if (partner) out.add("Partner: " + *partner + ".", "person", 0.8);
  }
}

// Rows for partner history, anniversaries, durations and dated events. "we've been together for
// three years" gives "Relationship context: together for 3 years.". The due-date and sobriety
// lines are flagged sensitive by their prefix.
const std::vector<Row>& family_relationships() {
  static const std::vector<Row> rows = {
      row("\\bi(?:'m| am) in a long[- ]distance relationship\\b", "Relationship context: long-distance relationship.",
          "relationship_context", 0.84),
      row("\\bi broke up with\\s+([a-z][a-z\\s'-]{1,40})", "Went through a breakup with {v}.", "life_event", 0.88),
      row("\\bmy ex(?:[- ]partner)?\\s+(?:is\\s+)?([a-z][a-z\\s'-]{1,40})", "Ex-partner: {v}.", "relationship_context",
          0.84),
      row("\\bi(?:'m| am) dating\\s+([a-z][a-z\\s'-]{1,40})", "Dating {v}.", "relationship_context", 0.82),
      row("\\bour anniversary is\\s+({DATE})", "Anniversary: {v}.", "relationship_context", 0.84),
      row("\\bwe(?:'ve| have) been together for\\s+({DURATION})", "Relationship context: together for {v}.",
          "relationship_context", 0.82, 1, Transform::kDuration),
      row("\\bi(?:'ve| have) been married for\\s+({DURATION})", "Relationship context: married for {v}.",
          "relationship_context", 0.82, 1, Transform::kDuration),
      row("\\bwe(?:'ve| have) been together since\\s+(\\d{4})\\b", "Relationship context: together since {v}.",
          "relationship_context", 0.8),
      row("\\bmy due date is\\s+({DATE})", "Due date: {v}.", "life_event", 0.88),
      row("\\b(?:my sobriety date is|i(?:'ve| have) been sober since)\\s+({DATE})", "Sobriety date: {v}.",
          "life_event", 0.86),
  };
  return rows;
}

// "i have therapy every other tuesday" gives "Therapy rhythm: every other tuesday."; the custody
// line is flagged sensitive by its prefix in run_rows.
const std::vector<Row>& family_schedules() {
  static const std::vector<Row> rows = {
      row("\\b(?:i see my therapist|i have therapy|therapy is)\\s+({RHYTHM})", "Therapy rhythm: {v}.", "support_plan",
          0.82),
      row("\\b(?:i have my kids|my kids are with me|the kids are with me)\\s+({RHYTHM})", "Parenting schedule: {v}.",
          "relationship_context", 0.82),
      row("\\b(?:my custody schedule is|custody handoff is)\\s+({RHYTHM})", "Custody schedule: {v}.",
          "relationship_context", 0.84),
  };
  return rows;
}

// Runs the relationship rows, then the two loss patterns, then the schedule rows, and that order
// is the order of their lines for take().
void family_dates(const std::string& text, Collector& out) {
  static const Regex kAnniversary(expand("\\b(?:the )?anniversary of my ({RELATION}|pet|dog|cat)'?s death is\\s+({DATE})"));
  static const Regex kDiedOn(expand("\\bmy ({RELATION}|pet|dog|cat) died on\\s+({DATE})"));
  run_rows(family_relationships(), text, out);
  for (auto [pattern, confidence] : {std::pair{&kAnniversary, 0.88}, std::pair{&kDiedOn, 0.86}}) {
    auto match = pattern->search(text);
    if (!match) continue;
    // "my dad died on march 3" yields "Loss anniversary: march 3 for " followed by the relation as
    // title_case_words returns it; an empty relation or date adds nothing.
    std::string who = title_case_words(match->group(1));
    std::string date = clip_memory_value(match->group(2));
    if (who.empty() || date.empty()) continue;
    out.add("Loss anniversary: " + date + " for " + who + ".", "life_event", confidence);
  }
  run_rows(family_schedules(), text, out);
}

}  // namespace

std::vector<MemoryCandidate> extractIvraMemoryCandidates(std::string_view input) {
  // Curly quotes are folded first so that "I’m" reads as "I'm" for every pattern.
  std::string text = clean_memory_text(straighten_quotes(input));
  // A text that carries a risk flag is never turned into memory.
  if (text.empty() || safety::isIvraRiskFlaggedText(input)) return {};
  // The risk check above reads the raw input rather than the cleaned text. Past it, the family
  // order below decides which duplicate line survives and which lines fill the twelve slots first.
  Collector out;
  run_rows(family_identity(), text, out);
  family_people(text, out);
  run_rows(family_places(), text, out);
  run_rows(family_goals(), text, out);
  run_rows(family_preferences(), text, out);
  run_rows(family_triggers(), text, out);
  run_rows(family_practices(), text, out);
  family_events(text, out);
  family_dates(text, out);
  return out.take();
}

}  // namespace ivra::memory
