/*
 * Checks the evidence a person gives for a program step and pulls it out of conversation text.
 * Each step carries evidenceRequirements with a key, label, type and minimums. Text values go
 * through clip and isIvraProgramTextArtifactValid, which rejects bare yes/no answers, launch
 * requests, and lines that mostly repeat the step's prompt, summary or label.
 * sanitizeIvraProgramArtifacts and doesIvraProgramRequirementPass apply these rules per
 * requirement type, and the missing count caps the completion confidence.
 * inferIvraProgramFallbackArtifacts reads the messages: it matches each user reply to the
 * requirements the preceding assistant turn asked about, coerces or extracts values with
 * key-specific heuristics, merges and sanitizes them, then fills gaps from the latest text.
 */
#include "programs/program_evidence.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>

#include "text/text_match.h"
#include "programs/program_catalogue.h"
#include "runtime/text.h"

namespace ivra::programs {

using text::Pattern;

namespace {

// Words ignored when comparing content; both ivraProgramContentWords and matcher_words use this
// set.
const std::set<std::string>& stop_words() {
  static const std::set<std::string> words = {"a",    "an",   "and",   "are",  "but",  "can",  "for",  "from",
                                              "got",  "have", "help",  "into", "just", "let",  "like", "make",
                                              "more", "name", "need",  "that", "the",  "their", "them", "then",
                                              "they", "this", "today", "want", "what", "when", "with", "your"};
  return words;
}

// Whitespace collapsed, quotes straightened, at most the evidence limit.
std::string clip(const std::string& text) {
  // Every check works on this clipped form, so text past kEvidenceTextLimit units never affects a
  // comparison.
  return text::utf16_prefix(text::collapse_blanks(text::straighten_quotes(text)), kEvidenceTextLimit);
}

// Trailing periods and exclamation marks are stripped before the lookup, so "ok!" is looked up as
// "ok".
bool is_bare_answer(const std::string& text) {
  static const std::set<std::string> bare = {"yes",  "yeah", "yep",  "no",  "nope",    "ok",
                                             "okay", "sure", "maybe", "fine", "correct", "that's right"};
  std::string folded = text::fold_for_match(text::trim(text));
  while (!folded.empty() && (folded.back() == '.' || folded.back() == '!')) folded.pop_back();
  return bare.count(folded) > 0;
}

// Returns a static empty array when the step has no requirement list, so callers' loops simply run
// zero times.
const Json& requirements_of(const Json& step) {
  static const Json empty = Json::array();
  if (!step.is_object() || !step.contains("evidenceRequirements") || !step["evidenceRequirements"].is_array()) {
    return empty;
  }
  return step["evidenceRequirements"];
}

// Requirement keys whose text minimum is 4 units instead of their minLength; see
// ivraProgramTextMinimum.
const std::set<std::string>& lowered_to_four() {
  static const std::set<std::string> keys = {
      "calmingAction", "breathingAnchor", "defusionLine", "pauseCue", "exposureAction", "nextExposure",
      "nonReactiveResponse", "safetyDrop", "smallExposure", "quickAction", "replacementAction", "returnAction",
      "resetRoutine", "fallbackRoutine", "reuseCue", "routineStep", "screenBoundary", "skillLane", "supportOption",
      "supportPerson", "bodySignalZone", "orientingCue", "groundingAction", "resetChosen", "sequenceStepOne",
      "sequenceStepTwo", "reminderLine", "selfSupportLine", "loopTrigger", "intrusiveThought", "ritual",
      "preventionRule", "ritualDelayAction", "reboundThought", "nonReassuranceLine", "delayPhrase", "taskName",
      "deadline", "startBlocker", "twoMinuteStart", "firstVisibleCue", "enoughForNow", "distractionRule",
      "environmentChange", "supportStructure", "restartPhrase", "driftPlan", "taskCue"};
  return keys;
}

double number_field(const Json& record, const char* field, double fallback) {
  if (!record.is_object() || !record.contains(field) || !record[field].is_number()) return fallback;
  return record[field].get<double>();
}

// Numbers must be finite. Strings must parse completely after trimming, so " 7.5 " gives 7.5,
// while "7 of 10" and "" give nothing.
std::optional<double> as_number(const Json& value) {
  if (value.is_number()) {
    double number = value.get<double>();
    if (std::isfinite(number)) return number;
    return std::nullopt;
  }
  if (value.is_string()) {
    std::string trimmed = text::trim(value.get<std::string>());
    if (trimmed.empty()) return std::nullopt;
    char* end = nullptr;
    double number = std::strtod(trimmed.c_str(), &end);
    if (end && *end == '\0' && std::isfinite(number)) return number;
  }
  return std::nullopt;
}

// Empty pieces are kept here: "a,,b" gives "a", "", "b", and valid_list drops the empty one.
// Semicolons split only when asked; coerceIvraProgramValue asks, sanitize does not.
std::vector<std::string> split_list(const std::string& text, bool semicolons) {
  std::vector<std::string> items;
  std::string current;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == ',' || (semicolons && c == ';')) {
      items.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  items.push_back(current);
  return items;
}

// Each item is checked as a list item, with a minimum of 3 units. Invalid items are skipped
// without counting toward kMaxListItems, and the loop stops once that many valid items are kept.
Json valid_list(const Json& step, const Json& requirement, const std::vector<std::string>& raw_items) {
  Json items = Json::array();
  for (const auto& raw : raw_items) {
    std::string item = text::collapse_blanks(raw);
    if (item.empty() || !isIvraProgramTextArtifactValid(step, requirement, item, true)) continue;
    if (items.size() >= kMaxListItems) break;
    items.push_back(item);
  }
  return items;
}

}  // namespace

// Clamped to 0..10, then rounded to one decimal: 7.26 gives 7.3 and 12 gives 10.
double clampEvidenceNumber(double value) {
  value = std::clamp(value, 0.0, 10.0);
  return text::round_half_up(value * 10.0) / 10.0;
}

std::vector<std::string> ivraProgramContentWords(const std::string& text) {
  std::string lowered = text::to_lower(clip(text));
  std::vector<std::string> words;
  std::string current;
  auto flush = [&] {
    if (current.size() >= 3 && !stop_words().count(current)) words.push_back(current);
    current.clear();
  };
  for (char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      current += c;
    } else {
      flush();
    }
  }
  flush();
  return words;
}

// The share of a's words found in b, counting a's repeats, so the measure is not symmetric. For
// example, a "call sam call" against b "call mom" gives 2/3, while swapping them gives 1/2.
double ivraProgramOverlap(const std::string& a, const std::string& b) {
  auto words_a = ivraProgramContentWords(a);
  auto words_b = ivraProgramContentWords(b);
  if (words_a.empty() || words_b.empty()) return 0;
  std::set<std::string> in_b(words_b.begin(), words_b.end());
  size_t shared = 0;
  for (const auto& word : words_a) shared += in_b.count(word);
  return static_cast<double>(shared) / static_cast<double>(words_a.size());
}

// A reply counts as a launch echo in three cases: it opens like a request to start or continue, it
// shares at least 72% of its content words with the step prompt, or it names a program together
// with an asking phrase.
bool isIvraProgramLaunchEcho(const Json& step, const std::string& raw) {
  static const Pattern opening(R"(^(?:i want to start my|continue my|help me|today i (?:want|need))\b)");
  static const Pattern names(
      R"(\b(?:anxiety reset|adhd focus reset|ocd loop reset|mindfulness for stress|social anxiety exposure builder|social anxiety exposure|grief \+ remembrance guide|grief and remembrance guide|heartbreak rebuild|sleep reset|self-worth reset|self worth reset|cbt thought reset|dbt skills reset)(?:\b|(?=\s|$)))");
  static const Pattern asks(R"(\b(?:start|continue|help me|today i (?:want|need))\b)");
  std::string text = text::fold_for_match(clip(raw));
  if (opening.matches(text)) return true;
  if (ivraProgramOverlap(text, str(step, "prompt")) >= 0.72) return true;
  return names.matches(text) && asks.matches(text);
}

// delayWindow and sprintLength need 3 units and the keys in lowered_to_four need 4. Every other
// key needs its minLength (12 when absent), but never less than 6, so minLength 4 gives 6.
size_t ivraProgramTextMinimum(const Json& requirement) {
  std::string key = str(requirement, "key");
  if (key == "delayWindow" || key == "sprintLength") return 3;
  if (lowered_to_four().count(key)) return 4;
  double given = number_field(requirement, "minLength", 12);
  return static_cast<size_t>(std::max(6.0, given));
}

bool isIvraProgramTextArtifactValid(const Json& step, const Json& requirement, const std::string& raw,
                                    bool listItem) {
  std::string text = clip(raw);
  // Empty text and bare answers are rejected first, before any overlap is computed.
  if (text.empty() || is_bare_answer(text)) return false;
  if (isIvraProgramLaunchEcho(step, text)) return false;
  // List items only need 3 units; the requirement's own minimum applies to whole text values.
  size_t minimum = listItem ? 3 : ivraProgramTextMinimum(requirement);
  if (text::utf16_length(text) < minimum) return false;
  // Rejects a reply when at least 72% of its content words come from the step prompt, i.e. the
  // prompt read back.
  if (ivraProgramOverlap(text, str(step, "prompt")) >= 0.72) return false;
  size_t words = ivraProgramContentWords(text).size();
  // Restating the step summary is rejected only for short replies of at most 8 content words;
  // longer replies that reuse its words pass.
  if (ivraProgramOverlap(text, str(step, "summary")) >= 0.82 && words <= 8) return false;
  std::string label = str(requirement, "label");
  size_t label_words = ivraProgramContentWords(label).size();
  // For the label "Calming action" (2 content words) the word limit is max(3, 2 + 1) = 3, so
  // "calming action" on its own fails, while a longer line using those words passes.
  if (ivraProgramOverlap(text, label) >= 0.9 && words <= std::max<size_t>(3, label_words + 1)) return false;
  return true;
}

// Only keys named by the step's requirements are kept, and only values that hold for their type. A
// boolean is kept only when true, and a text requirement needs a string value.
Json sanitizeIvraProgramArtifacts(const Json& step, const Json& raw) {
  Json out = Json::object();
  if (!raw.is_object()) return out;
  for (const auto& requirement : requirements_of(step)) {
    std::string key = str(requirement, "key");
    if (key.empty() || !raw.contains(key)) continue;
    const Json& value = raw[key];
    std::string type = str(requirement, "type");
    if (type == "list") {
      std::vector<std::string> items;
      if (value.is_array()) {
        for (const auto& item : value) {
          if (item.is_string()) items.push_back(item.get<std::string>());
        }
      } else if (value.is_string()) {
        // A string list splits at newlines and commas only, so "walk; call mom" stays one item
        // here.
        items = split_list(value.get<std::string>(), false);
      }
      Json list = valid_list(step, requirement, items);
      if (!list.empty()) out[key] = list;
    } else if (type == "number") {
      if (auto number = as_number(value)) out[key] = clampEvidenceNumber(*number);
    } else if (type == "boolean") {
      if (value.is_boolean() && value.get<bool>()) out[key] = true;
    } else if (value.is_string()) {
      std::string text = text::collapse_blanks(value.get<std::string>());
      if (isIvraProgramTextArtifactValid(step, requirement, text)) out[key] = text;
    }
  }
  return out;
}

// A list passes with at least max(1, minItems) valid string items. A number must be finite and at
// least minValue (0 by default), with no upper bound checked here. A boolean passes only when
// true. Anything else must be valid text of at least the text minimum.
bool doesIvraProgramRequirementPass(const Json& requirement, const Json& step, const Json& value) {
  std::string type = str(requirement, "type");
  if (type == "list") {
    if (!value.is_array()) return false;
    size_t valid = 0;
    for (const auto& item : value) {
      if (item.is_string() && isIvraProgramTextArtifactValid(step, requirement, item.get<std::string>(), true)) ++valid;
    }
    return valid >= static_cast<size_t>(std::max(1.0, number_field(requirement, "minItems", 1)));
  }
  if (type == "number") {
    return value.is_number() && std::isfinite(value.get<double>()) &&
           value.get<double>() >= number_field(requirement, "minValue", 0);
  }
  if (type == "boolean") return value.is_boolean() && value.get<bool>();
  if (!value.is_string()) return false;
  std::string text = text::collapse_blanks(value.get<std::string>());
  return isIvraProgramTextArtifactValid(step, requirement, text) &&
         text::utf16_length(text) >= ivraProgramTextMinimum(requirement);
}

// Returns the labels of failing requirements, in requirement order. An absent key is tested as
// null, which fails every type.
std::vector<std::string> deriveIvraProgramMissingEvidence(const Json& step, const Json& artifacts) {
  std::vector<std::string> missing;
  for (const auto& requirement : requirements_of(step)) {
    std::string key = str(requirement, "key");
    Json value = artifacts.is_object() && artifacts.contains(key) ? artifacts[key] : Json(nullptr);
    if (!doesIvraProgramRequirementPass(requirement, step, value)) missing.push_back(str(requirement, "label"));
  }
  return missing;
}

// The share of requirements met: 4 requirements with 1 missing gives 0.75. A step without
// requirements counts as one requirement, giving 1 when nothing is missing.
double computeIvraProgramEvidenceConfidenceCeiling(const Json& step, size_t missingCount) {
  double total = std::max<double>(1, static_cast<double>(requirements_of(step).size()));
  return std::max(0.0, std::min(1.0, (total - static_cast<double>(missingCount)) / total));
}

// A non-number or non-finite proposal takes the ceiling. Otherwise the proposal, clamped to 0..1,
// is capped by the ceiling only while something is missing: 0.9 with one of four missing gives
// 0.75, and 0.9 with none missing stays 0.9.
double resolveIvraProgramCompletionConfidence(const Json& step, size_t missingCount, const Json& proposed) {
  double ceiling = computeIvraProgramEvidenceConfidenceCeiling(step, missingCount);
  if (!proposed.is_number() || !std::isfinite(proposed.get<double>())) return ceiling;
  double value = std::clamp(proposed.get<double>(), 0.0, 1.0);
  return missingCount > 0 ? std::min(value, ceiling) : value;
}

// The fallback is used only when the proposal has no non-blank strings. Chips are trimmed, exact
// duplicates after trimming are dropped, and at most 4 are kept.
std::vector<std::string> resolveIvraProgramTurnChips(const Json& proposed, const std::vector<std::string>& fallback) {
  std::vector<std::string> source;
  if (proposed.is_array()) {
    for (const auto& chip : proposed) {
      if (chip.is_string() && !text::trim(chip.get<std::string>()).empty()) source.push_back(chip.get<std::string>());
    }
  }
  if (source.empty()) source = fallback;
  std::vector<std::string> chips;
  for (const auto& chip : source) {
    std::string trimmed = text::trim(chip);
    if (trimmed.empty() || std::find(chips.begin(), chips.end(), trimmed) != chips.end()) continue;
    chips.push_back(trimmed);
    if (chips.size() == 4) break;
  }
  return chips;
}

// Follows the evidence number rules: numbers or fully numeric strings, clamped and rounded. Keys
// without a definition are dropped.
Json sanitizeIvraProgramMetrics(const Json& metricDefinitions, const Json& raw) {
  Json out = Json::object();
  if (!raw.is_object() || !metricDefinitions.is_array()) return out;
  for (const auto& metric : metricDefinitions) {
    std::string key = str(metric, "key");
    if (key.empty() || !raw.contains(key)) continue;
    if (auto number = as_number(raw[key])) out[key] = clampEvidenceNumber(*number);
  }
  return out;
}

// ---- Reading the conversation ----------------------------------------------------------------

namespace {

// Words of at least four letters, split at lower-to-upper case changes for keys.
std::vector<std::string> matcher_words(const std::string& text, bool split_camel) {
  std::vector<std::string> words;
  std::string current;
  auto flush = [&] {
    std::string lowered = text::to_lower(current);
    if (lowered.size() >= 4 && !stop_words().count(lowered)) words.push_back(lowered);
    current.clear();
  };
  char previous = 0;
  for (char c : text) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter) {
      flush();
    } else {
      if (split_camel && c >= 'A' && c <= 'Z' && previous >= 'a' && previous <= 'z') flush();
      current += c;
    }
    previous = c;
  }
  flush();
  return words;
}

// Built once per key-and-label pair and then cached. The alternation joins the key's evidence
// phrases (escaped) with the label words and key words. With no parts the pattern is "(?!)", which
// never matches, so such a requirement is never seen as asked.
const Pattern& matcher_for(const Json& requirement) {
  static std::map<std::string, std::unique_ptr<Pattern>> cache;
  std::string cache_key = str(requirement, "key") + "\n" + str(requirement, "label");
  auto it = cache.find(cache_key);
  if (it != cache.end()) return *it->second;
  std::vector<std::string> parts;
  for (const auto& phrase : ivraProgramEvidencePhrases(str(requirement, "key"))) {
    parts.push_back(text::escape_pattern(phrase));
  }
  for (const auto& word : matcher_words(str(requirement, "label"), false)) parts.push_back(word);
  for (const auto& word : matcher_words(str(requirement, "key"), true)) parts.push_back(word);
  std::string source = "(?!)";
  if (!parts.empty()) {
    source.clear();
    for (const auto& part : parts) source += (source.empty() ? "" : "|") + part;
    // Whole words only, so "day" never claims "today" and a short word never claims a longer one.
    source = "(?<![a-z0-9])(?:" + source + ")(?![a-z0-9])";
  }
  auto [inserted, _] = cache.emplace(cache_key, std::make_unique<Pattern>(source));
  return *inserted->second;
}

std::string cut_units(const std::string& text, size_t units) { return text::trim(text::utf16_prefix(text, units)); }

// The part of `text` after the first match of `pattern`, or "".
std::string after(const Pattern& pattern, const std::string& text) {
  size_t begin = 0, end = 0;
  if (!pattern.find(text, 0, begin, end)) return "";
  return text::trim(text.substr(end));
}

// The part of `text` before the first match of `pattern`, or the whole text.
std::string before(const Pattern& pattern, const std::string& text) {
  size_t begin = 0, end = 0;
  if (!pattern.find(text, 0, begin, end)) return text;
  return text::trim(text.substr(0, begin));
}

// The rest of the line after the longest name that occurs in the text, up to a semicolon.
std::optional<std::string> labelled_value(const std::string& text, std::vector<std::string> names) {
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& name : names) {
    if (text::trim(name).empty()) continue;
    Pattern pattern("(?<![a-z0-9])" + text::escape_pattern(text::trim(name)) +
                    R"((?![a-z0-9])\s*(?:is\b|=|:|-)?\s*)");
    size_t begin = 0, end = 0;
    if (!pattern.find(text, 0, begin, end)) continue;
    std::string rest = text.substr(end);
    size_t stop = rest.find_first_of(";\n");
    if (stop != std::string::npos) rest = rest.substr(0, stop);
    rest = cut_units(rest, 240);
    if (!rest.empty()) return rest;
  }
  return std::nullopt;
}

// Takes the first double-quoted run of at least 6 non-quote characters and returns it without its
// quotes. Shorter quotes are ignored.
std::string quoted_part(const std::string& text) {
  static const Pattern quote(R"re("([^"]{6,})")re");
  size_t begin = 0, end = 0;
  if (!quote.find(text, 0, begin, end)) return "";
  return text::trim(text.substr(begin + 1, end - begin - 2));
}

// Cuts at the thought phrase first, then at the feeling phrase, then at "because". For example,
// "my boss emailed me and i felt sick because" gives "my boss emailed me".
std::string situation_candidate(const std::string& text) {
  static const Pattern thought(R"(\b(?:i thought|my thought was|the thought was|the thought is)\b)");
  static const Pattern feeling(R"(\b(?:and i felt|and felt|i felt|feeling|emotions?|which made me feel)\b)");
  static const Pattern because(R"(\bbecause\b)");
  return cut_units(before(because, before(feeling, before(thought, text))), 240);
}

// Tries the text after a thought lead, then a quoted part, then the whole text if it sounds
// certain ("will", "never", "should") and has no feeling or timing words; otherwise returns
// nothing.
std::string thought_candidate(const std::string& text) {
  static const Pattern lead(
      R"(\b(?:my exact thought was|the exact thought was|my thought was|the thought was|the thought is|i thought)\b\s*[:,\-]?\s*)");
  static const Pattern certain(R"(\b(?:will|won't|going to|means|must|always|never|can't|cannot|should)\b)");
  static const Pattern feeling(R"(\b(?:felt|feeling|emotions?|when|after|during|because)\b)");
  std::string part = after(lead, text);
  if (!part.empty()) return part;
  std::string quoted = quoted_part(text);
  if (!quoted.empty()) return quoted;
  if (certain.matches(text) && !feeling.matches(text)) return text;
  return "";
}

// Emotion words found after the lead are listed in the order they appear and joined with " and ":
// "i felt tense and ashamed" gives "tense and ashamed". Without a lead the result is empty even
// when emotion words appear.
std::string emotion_candidate(const std::string& text) {
  static const Pattern lead(R"(\b(?:i felt|felt|feeling|emotions?)\b(?:\s+it triggered)?(?:\s+(?:was|were))?|\bi was\b)");
  static const std::vector<std::string> words = {
      "anxious",    "anxiety",    "afraid", "scared", "ashamed", "embarrassed", "sad",      "angry",
      "frustrated", "overwhelmed", "guilty", "lonely", "hurt",    "panicked",    "tense",    "stressed",
      "numb",       "hopeless",   "resentful", "disappointed", "jealous", "rejected"};
  std::string part = after(lead, text);
  if (part.empty()) return "";
  std::string lowered = text::fold_for_match(part);
  std::vector<std::pair<size_t, std::string>> found;
  for (const auto& word : words) {
    Pattern pattern("\\b" + word + "\\b");
    size_t begin = 0, end = 0;
    if (pattern.find(lowered, 0, begin, end)) found.emplace_back(begin, word);
  }
  std::sort(found.begin(), found.end());
  std::string joined;
  for (const auto& [_, word] : found) joined += (joined.empty() ? "" : " and ") + word;
  return joined;
}

// An "n/10" or "n out of 10" mention wins. Failing that, it takes the last number within about 16
// characters after "intensity", "distress" or "level", so "distress about 6" gives "6". Otherwise
// it accepts a reply that is only a number.
std::string intensity_candidate(const std::string& text) {
  static const Pattern scale(R"(\b\d{1,2}(?:\.\d)?\s*(?:/\s*10|out of 10)\b)");
  static const Pattern named(R"(\b(?:intensity|distress|level)\b.{0,16}?\b\d{1,2}(?:\.\d)?\b)");
  static const Pattern only(R"(^\s*(?:10|\d)(?:\.\d)?\s*$)");
  static const Pattern number(R"(\d{1,2}(?:\.\d)?)");
  size_t begin = 0, end = 0;
  if (scale.find(text, 0, begin, end)) return text.substr(begin, end - begin);
  if (named.find(text, 0, begin, end)) {
    std::string part = text.substr(begin, end - begin);
    size_t b = 0, e = 0, last_b = 0, last_e = 0;
    size_t from = 0;
    while (number.find(part, from, b, e)) {
      last_b = b;
      last_e = e;
      from = e;
    }
    if (last_e > last_b) return part.substr(last_b, last_e - last_b);
  }
  if (only.matches(text)) return text::trim(text);
  return "";
}

// Strips intensity mentions so only the moment remains: "about 7/10" is removed from "my chest
// tightened before the call, about 7/10". Commas, semicolons and dashes left at the end are then
// trimmed.
std::string hot_moment_candidate(const std::string& text) {
  static const Pattern mention(
      R"((?:\b(?:it is|it's|about|around|like|at)\s+)?\b\d{1,2}(?:\.\d)?\s*(?:/\s*10|out of 10)\b|\b(?:intensity|distress|level)\b\s*(?:is|of|at|:)?\s*\d{1,2}(?:\.\d)?\b|\b(?:it is|it's)\s+about\s+\d{1,2}(?:\.\d)?\b)");
  std::string cleaned = mention.replace(text, "", true);
  cleaned = text::collapse_blanks(cleaned);
  while (!cleaned.empty() && (cleaned.back() == ',' || cleaned.back() == ';' || cleaned.back() == '-')) {
    cleaned.pop_back();
    cleaned = text::trim(cleaned);
  }
  return cleaned;
}

// Cuts at "because" or a stated fear, then strips a leading opener. For example, "i'm dreading the
// team lunch because it's loud" gives "the team lunch".
std::string feared_situation_candidate(const std::string& text) {
  static const Pattern stops(
      R"(\bbecause\b|\band (?:i|i'm|i am) (?:scared|afraid|worried|anxious)\b|\bi fear\b|\bi worry\b|\bwhat i fear will happen\b)");
  static const Pattern leading(
      R"(^(?:the social situation is|the situation is|social situation|situation)\b\s*[:\-]?\s*|^(?:i|i'm|i am)\s+(?:dreading|scared of|afraid of|worried about|anxious about)\s+)");
  std::string part = before(stops, text);
  return text::trim(leading.replace(part, ""));
}

// Returns the words after a fear lead, skipping a following "that". Failing that, it returns
// everything from "they will", "people will", "everyone will" and similar phrases to the end.
std::string fear_prediction_candidate(const std::string& text) {
  static const Pattern lead(
      R"(\b(?:(?:i|i'm|i am)\s+(?:scared|afraid|worried|anxious)|i fear|i worry)\b(?:\s+that\b)?\s*)");
  static const Pattern others(R"(\b(?:they|people|everyone|others)\s+(?:will|are going to)\b)");
  std::string part = after(lead, text);
  if (!part.empty()) return part;
  size_t begin = 0, end = 0;
  if (others.find(text, 0, begin, end)) return text::trim(text.substr(begin));
  return "";
}

// Checked in a fixed order and the first group wins, so text naming both "opposite action" and
// "urge surfing" gives "Emotion regulation". Single words such as "stop" or "please" also select a
// group.
std::string skill_lane_candidate(const std::string& text) {
  static const Pattern interpersonal(R"(\b(?:interpersonal effectiveness|dear man|give|fast)\b)");
  static const Pattern regulation(R"(\b(?:emotion regulation|check the facts|opposite action|please)\b)");
  static const Pattern tolerance(R"(\b(?:distress tolerance|tipp|stop|self-soothe|urge surfing)\b)");
  static const Pattern mindfulness(
      R"(\b(?:mindfulness|wise mind|observe|describe|participate|one-mindfully|non-judgmentally)\b)");
  if (interpersonal.matches(text)) return "Interpersonal effectiveness";
  if (regulation.matches(text)) return "Emotion regulation";
  if (tolerance.matches(text)) return "Distress tolerance";
  if (mindfulness.matches(text)) return "Mindfulness";
  return "";
}

// Returns the text before the first body word, with a dangling "and", "with" or "plus" and
// trailing commas removed. For example, "when my manager called, my chest got tight" gives "when
// my manager called". Without a body word it falls back to situation_candidate.
std::string trigger_candidate(const std::string& text) {
  static const Pattern body(
      R"(\b(?:my chest|my heart|my stomach|my hands|my body|my breathing|chest|heart|stomach|hands|breathing|shaky|sweaty|nausea|nauseous|tight|tense|racing|fluttery)\b)");
  static const Pattern trailing(R"(\s*\b(?:and|with|plus)\s*$)");
  size_t begin = 0, end = 0;
  if (!body.find(text, 0, begin, end)) return situation_candidate(text);
  std::string part = text::trim(text.substr(0, begin));
  part = text::trim(trailing.replace(part, ""));
  while (!part.empty() && (part.back() == ',' || part.back() == ';')) part.pop_back();
  return text::trim(part);
}

// The names labelled_value looks for: the label, the key, then the key's evidence phrases.
std::vector<std::string> names_of(const Json& requirement) {
  std::vector<std::string> names = {str(requirement, "label"), str(requirement, "key")};
  for (const auto& phrase : ivraProgramEvidencePhrases(str(requirement, "key"))) names.push_back(phrase);
  return names;
}

}  // namespace

// The assistant text is folded before matching, and the label and key words in the pattern are
// lowercase.
bool doesIvraProgramQuestionAsk(const Json& requirement, const std::string& assistantText) {
  return matcher_for(requirement).matches(text::fold_for_match(assistantText));
}

// Coerces a whole reply by type. For numbers, the first standalone one- or two-digit number in
// 0..10 is taken, so "around 15, maybe 7.5" skips 15 and gives 7.5. Booleans accept only "yes" or
// "true".
std::optional<Json> coerceIvraProgramValue(const Json& step, const Json& requirement, const std::string& raw) {
  std::string text = clip(raw);
  if (text.empty()) return std::nullopt;
  std::string type = str(requirement, "type");
  if (type == "number") {
    static const Pattern number(R"((?<![\d.])\d{1,2}(?:\.\d+)?)");
    size_t from = 0, begin = 0, end = 0;
    while (number.find(text, from, begin, end)) {
      double value = std::strtod(text.substr(begin, end - begin).c_str(), nullptr);
      if (value >= 0 && value <= 10) return Json(clampEvidenceNumber(value));
      from = end;
    }
    return std::nullopt;
  }
  if (type == "boolean") {
    std::string folded = text::fold_for_match(text);
    if (folded == "yes" || folded == "true") return Json(true);
    return std::nullopt;
  }
  // Lists also split at semicolons here, so "walk; call mom" gives two items.
  if (type == "list") {
    Json items = valid_list(step, requirement, split_list(text, true));
    if (items.empty()) return std::nullopt;
    return items;
  }
  // For automaticThought only the thought part is kept. If none is found, the empty text fails the
  // length check below.
  if (str(requirement, "key") == "automaticThought") text = clip(thought_candidate(text));
  // Every text value needs at least 8 units here, even when the requirement's own minimum is 3 or
  // 4.
  if (text::utf16_length(text) < 8 || is_bare_answer(text)) return std::nullopt;
  if (!isIvraProgramTextArtifactValid(step, requirement, text)) return std::nullopt;
  return Json(text);
}

// A labelled value such as "trigger: ..." is tried first. If it does not coerce, a key-specific
// heuristic picks a candidate from the whole text.
std::optional<Json> extractIvraProgramValue(const Json& step, const Json& requirement, const std::string& raw) {
  std::string text = clip(raw);
  if (text.empty()) return std::nullopt;
  std::string key = str(requirement, "key");
  auto labelled = labelled_value(text, names_of(requirement));
  if (labelled) {
    if (auto value = coerceIvraProgramValue(step, requirement, *labelled)) return value;
  }
  std::string candidate;
  bool known = true;
  if (key == "trigger" || key == "waveTrigger") {
    candidate = trigger_candidate(text);
  } else if (key == "situation") {
    candidate = situation_candidate(text);
  } else if (key == "automaticThought") {
    candidate = thought_candidate(text);
  } else if (key == "emotion") {
    candidate = emotion_candidate(text);
  } else if (key == "hotMoment") {
    candidate = hot_moment_candidate(text);
  } else if (key == "intensity") {
    candidate = intensity_candidate(text);
  } else if (key == "fearedSituation") {
    candidate = feared_situation_candidate(text);
  } else if (key == "fearPrediction") {
    candidate = fear_prediction_candidate(text);
  } else if (key == "skillLane") {
    candidate = skill_lane_candidate(text);
  } else if (key == "whyFit") {
    static const Pattern lead(R"(\b(?:because|since|so that)\b\s*)");
    candidate = after(lead, text);
  } else if (key == "scriptLine") {
    candidate = quoted_part(text);
    if (candidate.empty()) candidate = labelled_value(text, {"script", "script line", "say"}).value_or("");
  } else if (key == "quickAction") {
    candidate = labelled_value(text, {"action", "quick action", "two-minute action", "two minute action", "do this"})
                    .value_or("");
    if (candidate.empty()) {
      static const Pattern lead(R"(\b(?:then|next)\b\s*)");
      candidate = after(lead, text);
    }
  } else if (key == "skillPlan") {
    candidate = labelled_value(text, {"plan", "skill plan", "reusable skill plan"}).value_or("");
  } else if (key == "reuseCue") {
    candidate = labelled_value(text, {"cue", "reuse cue", "when to use it"}).value_or("");
    if (candidate.empty()) {
      static const Pattern lead(R"(\bwhen\b\s*)");
      candidate = after(lead, text);
    }
  } else {
    known = false;
  }
  // Keys without a heuristic rely only on the labelled value.
  if (!known) return std::nullopt;  // the labelled value was the only way, and it did not hold
  // For these three keys an empty heuristic result means nothing was found, so the raw labelled
  // text is not used instead. For other keys it is used.
  bool keep_empty = key == "hotMoment" || key == "intensity" || key == "skillLane";
  if (text::trim(candidate).empty() && !keep_empty && labelled) candidate = *labelled;
  if (text::trim(candidate).empty()) return std::nullopt;
  return coerceIvraProgramValue(step, requirement, candidate);
}

namespace {

// The first value for a key is kept, with two exceptions: two lists are merged (new distinct items
// appended up to kMaxListItems) and two strings resolve to the longer one. A string and a list
// never replace each other.
void merge_value(Json& collected, const std::string& key, const Json& value) {
  if (!collected.contains(key)) {
    collected[key] = value;
    return;
  }
  Json& existing = collected[key];
  if (existing.is_array() && value.is_array()) {
    for (const auto& item : value) {
      if (existing.size() >= kMaxListItems) break;
      if (std::find(existing.begin(), existing.end(), item) == existing.end()) existing.push_back(item);
    }
  } else if (existing.is_string() && value.is_string()) {
    if (text::utf16_length(value.get<std::string>()) > text::utf16_length(existing.get<std::string>())) existing = value;
  }
}

}  // namespace

// Walks the messages in order. System turns are skipped, and each assistant turn serves as the
// question for every user reply after it, until the next assistant turn.
Json inferIvraProgramFallbackArtifacts(const Json& program, const Json& step, const Json& messages,
                                       const std::string& latest) {
  (void)program;
  Json collected = Json::object();
  const Json& requirements = requirements_of(step);
  std::string prompt = text::fold_for_match(clip(str(step, "prompt")));
  std::string last_assistant;
  if (messages.is_array()) {
    for (const auto& message : messages) {
      std::string role = str(message, "role");
      if (role == "system") continue;
      std::string text = clip(str(message, "text"));
      if (role == "assistant") {
        last_assistant = text;
        continue;
      }
      // A user message that repeats the step prompt is the launch, not evidence.
      if (role != "user" || text::fold_for_match(text) == prompt) continue;
      std::vector<const Json*> asked;
      if (!last_assistant.empty()) {
        for (const auto& requirement : requirements) {
          if (doesIvraProgramQuestionAsk(requirement, last_assistant)) asked.push_back(&requirement);
        }
      }
      // With exactly one asked requirement, the whole reply is coerced to it. With several, each
      // is extracted by its own heuristic. With none, the reply is not used.
      if (asked.size() == 1) {
        if (auto value = coerceIvraProgramValue(step, *asked[0], text)) merge_value(collected, str(*asked[0], "key"), *value);
      } else {
        for (const Json* requirement : asked) {
          if (auto value = extractIvraProgramValue(step, *requirement, text)) {
            merge_value(collected, str(*requirement, "key"), *value);
          }
        }
      }
    }
  }
  // Sanitized so that merged values meet the same type and text rules as any other artifacts.
  Json artifacts = sanitizeIvraProgramArtifacts(step, collected);
  // The latest text only fills requirements that are still absent, and it tries every requirement,
  // not only those asked about. The result is sanitized again.
  if (!text::trim(latest).empty() && text::fold_for_match(clip(latest)) != prompt) {
    for (const auto& requirement : requirements) {
      std::string key = str(requirement, "key");
      if (artifacts.contains(key)) continue;
      if (auto value = extractIvraProgramValue(step, requirement, latest)) artifacts[key] = *value;
    }
    artifacts = sanitizeIvraProgramArtifacts(step, artifacts);
  }
  return artifacts;
}

}  // namespace ivra::programs
