/*
 * Runs a staged CBT-style thought session (agenda, capture, distortions, evidence, reframe,
 * experiment, commit, complete) on top of the shared guided-session base type, keeping all
 * progress in one JSON record that every helper reads and writes. Before the model is asked,
 * readInput runs a rule-based pattern analysis on the person's thought and lays it onto the state.
 * The base type then calls the overrides here (risk checks, guards, answer turns, gates, merge);
 * write_fields performs every field write and step_rule limits how far the stage may move. A
 * changed automatic thought clears everything built on the old one. One static instance registers
 * itself at start-up and backs the three free functions at the end.
 */
#include "conversation/sessions/cbt_session.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "conversation/conversation_text.h"
#include "conversation/sessions/guided_session_common.h"
#include "text/text_match.h"
#include "frame/i18n/i18n.h"
#include "runtime/services.h"
#include "runtime/text.h"
#include "runtime/json_fields.h"
#include "tools/distortions.h"

namespace ivra::conversation::sessions::cbt {

using text::fold_for_match;
using text::to_lower;
using text::collapse_blanks;
using text::Pattern;

namespace {

// Declared early because explanation_map, capture_of and write_fields call it before its
// definition further down.
std::string cbtPatternExplanation(Services& services, const std::string& slug, const std::string& thought);
// The evidence prompt (lead, question line, example suffix) of a state, counting against the
// number of answers held before.
std::string cbtEvidencePrompt(Services& services, const Json& state, size_t earlierAnswers = 0);

// ---- Texts ------------------------------------------------------------------------------------

const std::string kTexts = "ivra.thoughtChat.cbt.";

// The session's text at `key` under its section of the text table.
std::string say(Services& services, const std::string& key, const Json& options = Json::object()) {
  // The key is appended to the session's prefix, so every text lookup in this file stays inside
  // one section of the text table.
  return text(services, kTexts + key, options);
}

// Returns an empty list when the stored entry is missing or not an array, and skips non-string
// items, so chip lists only ever hold text.
std::vector<std::string> say_list(Services& services, const std::string& key) {
  std::vector<std::string> out;
  Json stored = text_object(services, kTexts + key);
  if (!stored.is_array()) return out;
  for (const auto& item : stored) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Parts of one reply joined by single blanks, empty parts left out.
std::string join_sentences(std::initializer_list<std::string> parts) {
  // Empty parts add no blank, so an absent lead or example leaves no double spaces; for example
  // {"", "Question 2 of 3", "For example: ..."} gives "Question 2 of 3 For example: ...".
  std::string out;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    out += (out.empty() ? "" : " ") + part;
  }
  return out;
}

// ---- Small helpers ----------------------------------------------------------------------------

std::string cut(std::string_view value, size_t limit) { return text::utf16_prefix(text::trim(value), limit); }
// Runs of blanks are collapsed before the prefix is taken, so limits such as 420 count UTF-16
// units of the collapsed text, not the raw input.
std::string collapsed_cut(std::string_view value, size_t limit) { return text::utf16_prefix(collapse_blanks(value), limit); }

// Default width 72; shorter widths such as 56, 90, 96 or 132 are passed where the clipped text
// sits inside a longer sentence.
std::string clip(std::string_view value, size_t limit = 72) { return tools::clipDistortionText(value, limit); }

std::string norm(std::string_view value) { return normalizeStructuredPhraseText(value); }
// Compares after the shared phrase normalization and trimming; write_fields and applyCbtAnalysis
// use this to decide whether a thought really changed, which is what triggers clear_later_fields.
bool same_text(std::string_view a, std::string_view b) { return text::trim(norm(a)) == text::trim(norm(b)); }

bool has_words(std::string_view input, const std::vector<std::string>& phrases) {
  return containsStructuredPhrase(input, phrases);
}

// Only ASCII a to z is raised; a first letter outside that range is left as it is.
std::string upper_first(std::string value) {
  if (!value.empty() && value[0] >= 'a' && value[0] <= 'z') value[0] = static_cast<char>(value[0] - 'a' + 'A');
  return value;
}

// Keeps the first of each case-insensitive duplicate after collapsing and cutting, drops empty
// lines and stops at max_count; for example ["Late again", "late  again", "Boss smiled"] gives
// ["Late again", "Boss smiled"].
std::vector<std::string> distinct_lines(const Json& value, size_t max_count, size_t limit) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& item : string_list(value)) {
    std::string line = collapsed_cut(item, limit);
    if (line.empty() || !seen.insert(to_lower(line)).second) continue;
    out.push_back(line);
    if (out.size() >= max_count) break;
  }
  return out;
}

// ---- The table ------------------------------------------------------------------------------

const std::vector<std::string>& stages() {
  // The position in this list is what step_rule compares and what cardDetails turns into a
  // progress percentage, so reordering changes both.
  static const std::vector<std::string> order = {"agenda", "capture", "distortions", "evidence",
                                                 "reframe", "experiment", "commit", "complete"};
  return order;
}

// The typed fields of the record. The pattern explanations (slug to reason) and the evidence
// questions are objects the session reads and writes itself.
const std::vector<guided::FieldSpec>& fields() {
  using guided::FieldKind;
  // Text fields carry a length limit; lists carry a limit per line and an item cap, which spec_of,
  // limit_of and write_fields read through limit and maxItems.
  static const std::vector<guided::FieldSpec> specs = {
      {"agenda", FieldKind::Text, 220},
      {"situation", FieldKind::Text, 420},
      {"automaticThought", FieldKind::Text, 420},
      {"analysisThought", FieldKind::Text, 420},
      {"emotion", FieldKind::Text, 120},
      {"intensity", FieldKind::Percent},
      {"distortions", FieldKind::List, 120, 4},
      {"evidenceResponses", FieldKind::List, 240, 6},
      {"evidenceFor", FieldKind::List, 180, 6},
      {"evidenceAgainst", FieldKind::List, 180, 6},
      {"balancedThought", FieldKind::Text, 420},
      {"reframeConfidence", FieldKind::Percent},
      {"experiment", FieldKind::Text, 420},
      {"commitment", FieldKind::Text, 240},
      {"inputHint", FieldKind::Text, 220},
  };
  return specs;
}

// Linear search over the small table; an unknown name throws, so every caller must pass a name
// that appears in fields().
const guided::FieldSpec& spec_of(const std::string& name) {
  for (const auto& spec : fields()) {
    if (spec.name == name) return spec;
  }
  throw std::logic_error("no such field: " + name);  // not-shown: a programming error
}
size_t limit_of(const std::string& name) { return spec_of(name).limit; }

// Reads a whole number in the 0 to 100 range with the shared reader; write_fields skips the field
// when this yields null.
Json percent_of(const Json& value) { return readStructuredWholeNumber(value, 0.0, 100.0); }

// ---- Pattern names ----------------------------------------------------------------------------

struct DisplayPattern {
  // Catalog key; explanation maps and message fields are keyed by it.
  std::string slug;
  // Display label, translated when a non-blank translation exists.
  std::string label;
  std::string description;
  // Extra names that also resolve to this pattern in slug_of_name and mentions.
  std::vector<std::string> aliases;
};

// Rebuilt on each call from the catalog with the current translations, so callers always see the
// active locale; the untranslated catalog label is appended to the aliases so it keeps matching
// after translation.
std::vector<DisplayPattern> display_patterns(Services& services) {
  std::vector<DisplayPattern> list;
  for (const auto& meta : tools::DISTORTION_CATALOG()) {
    DisplayPattern entry{meta.slug, meta.label, meta.description, meta.aliases};
    Json label = i18n::getTranslationObject(services, "distortions." + meta.slug + ".label", meta.label);
    Json description = i18n::getTranslationObject(services, "distortions." + meta.slug + ".description", meta.description);
    if (label.is_string() && !text::trim(label.get<std::string>()).empty()) entry.label = label.get<std::string>();
    if (description.is_string() && !text::trim(description.get<std::string>()).empty()) {
      entry.description = description.get<std::string>();
    }
    entry.aliases.push_back(meta.label);
    // The pattern step offers "Worst-case story" as a chip; tapping it names the pattern.
    if (meta.slug == "catastrophizing") {
      entry.aliases.push_back("worst-case story");
      entry.aliases.push_back("worst case story");
    }
    list.push_back(entry);
  }
  return list;
}

// Three passes: the catalog's own normalizer, then an exact match on slug, dashed form, label or
// alias, then a loose substring match both ways. For example "mind reading" becomes "mind-reading"
// and matches the slug exactly. Empty or blocked keys give no slug.
std::optional<std::string> slug_of_name(Services& services, const std::string& name) {
  if (auto slug = tools::normalizeDistortionSlug(name)) return slug;
  std::string key = to_lower(text::trim(name));
  if (key.empty() || tools::isBlockedDistortionKey(key)) return std::nullopt;
  auto patterns = display_patterns(services);
  std::string dashed = key;
  std::replace(dashed.begin(), dashed.end(), ' ', '-');
  for (const auto& entry : patterns) {
    if (entry.slug == key || entry.slug == dashed || to_lower(entry.label) == key) return entry.slug;
    for (const auto& alias : entry.aliases) {
      if (to_lower(alias) == key) return entry.slug;
    }
  }
  // Loose pass: the first catalog entry whose slug or label contains the key, or is contained in
  // it, wins, so catalog order decides ambiguous names.
  for (const auto& entry : patterns) {
    std::string label = to_lower(entry.label);
    if (entry.slug.find(key) != std::string::npos || key.find(entry.slug) != std::string::npos ||
        label.find(key) != std::string::npos || key.find(label) != std::string::npos) {
      return entry.slug;
    }
  }
  return std::nullopt;
}

// Falls back to the catalog helper's label when the slug is not in the displayed list.
std::string display_label(Services& services, const std::string& slug) {
  for (const auto& entry : display_patterns(services)) {
    if (entry.slug == slug) return entry.label;
  }
  return tools::getDistortionLabel(slug);
}

// Only the text before the first colon is resolved, so both "Catastrophizing" and
// "Catastrophizing: reason" work; order is kept and duplicate slugs are dropped.
std::vector<std::string> slugs_of_list(Services& services, const std::vector<std::string>& entries) {
  std::vector<std::string> slugs;
  for (const auto& entry : entries) {
    std::string name = entry.substr(0, entry.find(':'));
    auto slug = slug_of_name(services, name);
    if (slug && std::find(slugs.begin(), slugs.end(), *slug) == slugs.end()) slugs.push_back(*slug);
  }
  return slugs;
}

// Each entry is collapsed, deduplicated by its lowercase form, then resolved to a display label by
// exact match, else by substring match; an entry that matches nothing is kept as written. With a
// label "Catastrophizing", the inputs ["catastroph", "Catastrophizing"] give one label.
std::vector<std::string> normalize_labels(Services& services, const std::vector<std::string>& entries) {
  auto patterns = display_patterns(services);
  std::vector<std::string> labels;
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    std::string value = collapse_blanks(entry);
    if (value.empty() || !seen.insert(to_lower(value)).second) continue;
    std::string lowered = to_lower(value);
    std::string resolved = value;
    bool found = false;
    for (const auto& pattern : patterns) {
      if (to_lower(pattern.label) == lowered) {
        resolved = pattern.label;
        found = true;
        break;
      }
    }
    // The loop condition stops as soon as a label is found, so the first substring match in
    // catalog order is taken.
    for (size_t i = 0; !found && i < patterns.size(); ++i) {
      std::string label = to_lower(patterns[i].label);
      if (label.find(lowered) != std::string::npos || lowered.find(label) != std::string::npos) {
        resolved = patterns[i].label;
        found = true;
      }
    }
    if (std::find(labels.begin(), labels.end(), resolved) == labels.end()) labels.push_back(resolved);
    // Four matches the item cap of the distortions field.
    if (labels.size() >= 4) break;
  }
  return labels;
}

// Looks for slug, lowercased label or any alias as a substring of the folded input; at most three
// patterns, in catalog order.
std::vector<DisplayPattern> mentions(Services& services, const std::string& input) {
  std::string lowered = fold_for_match(input);
  std::vector<DisplayPattern> found;
  for (const auto& entry : display_patterns(services)) {
    bool hit = lowered.find(entry.slug) != std::string::npos || lowered.find(to_lower(entry.label)) != std::string::npos;
    for (const auto& alias : entry.aliases) hit = hit || lowered.find(to_lower(alias)) != std::string::npos;
    if (hit) found.push_back(entry);
    if (found.size() >= 3) break;
  }
  return found;
}

// A reason counts as generic when it only repeats the name (with or without a full stop), is
// shorter than 24 UTF-16 units, or contains a stock opening; the caller then writes a reason tied
// to the thought.
bool generic_reason(const std::string& reason, const std::string& name) {
  std::string value = to_lower(collapse_blanks(reason));
  std::string lowered_name = to_lower(collapse_blanks(name));
  if (value == lowered_name || value == lowered_name + ".") return true;
  if (text::utf16_length(value) < 24) return true;
  for (const char* phrase : {"this can show up as", "this is ", "this sounds like ", "this looks like "}) {
    if (value.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Returns the first listed field whose value is not blank, or an empty string.
std::string first_text_field(const Json& object, std::initializer_list<const char*> fields) {
  for (const char* field : fields) {
    std::string value = str(object, field);
    if (!text::trim(value).empty()) return value;
  }
  return "";
}

// Explanation map of lines "<name>: <reason>" (or objects) for a thought.
Json explanation_map(Services& services, const Json& lines, const std::string& thought) {
  Json map = Json::object();
  if (!lines.is_array()) return map;
  // String lines split at the first colon; a line with no colon is all name and gets an empty
  // reason, which is rebuilt below. Object lines take "label" and the first usable reason field; a
  // nested object yields its first text field or its dumped JSON.
  for (const auto& line : lines) {
    std::string name;
    std::string reason;
    if (line.is_string()) {
      std::string value = line.get<std::string>();
      size_t colon = value.find(':');
      name = value.substr(0, colon);
      reason = colon == std::string::npos ? "" : value.substr(colon + 1);
    } else if (line.is_object()) {
      name = str(line, "label");
      for (const char* field : {"reason", "text", "summary", "description"}) {
        if (!line.contains(field)) continue;
        const Json& value = line[field];
        if (value.is_string() && !text::trim(value.get<std::string>()).empty()) {
          reason = value.get<std::string>();
          break;
        }
        if (value.is_object()) {
          reason = first_text_field(value, {"text", "summary", "description", "reason"});
          if (reason.empty()) reason = value.dump();
          break;
        }
      }
    } else {
      continue;
    }
    // Lines whose name resolves to no catalog pattern are dropped.
    auto slug = slug_of_name(services, text::trim(name));
    if (!slug) continue;
    reason = collapse_blanks(reason);
    // Empty, stringified-object, JSON-looking or generic reasons are all replaced by the
    // rule-built explanation for this slug and thought.
    if (reason.empty() || reason == "[object Object]" || reason.front() == '{' || generic_reason(reason, name)) {
      reason = cbtPatternExplanation(services, *slug, thought);
    }
    // A later line for the same slug overwrites an earlier one.
    map[*slug] = reason;
  }
  return map;
}

// ---- Evidence questions -----------------------------------------------------------------------

Json normalize_questions(const Json& raw) {
  // Accepts plain strings or objects; keeps the collapsed question, non-blank example and message
  // fields and a numeric weight. Empty and case-insensitive duplicate questions are dropped, and
  // at most six are kept.
  Json out = Json::array();
  if (!raw.is_array()) return out;
  std::set<std::string> seen;
  for (const auto& item : raw) {
    Json question;
    if (item.is_string()) {
      question = {{"question", collapse_blanks(item.get<std::string>())}};
    } else if (item.is_object()) {
      question = {{"question", collapse_blanks(str(item, "question"))}};
      for (const char* field : {"example", "supportMessage", "challengeMessage"}) {
        std::string value = text::trim(str(item, field));
        if (!value.empty()) question[field] = value;
      }
      if (item.contains("weight") && item["weight"].is_number()) question["weight"] = item["weight"];
    } else {
      continue;
    }
    std::string key = to_lower(question["question"].get<std::string>());
    if (key.empty() || !seen.insert(key).second) continue;
    out.push_back(question);
    if (out.size() >= 6) break;
  }
  return out;
}

// Older questions come first so their positions stay fixed, which matters because open_question
// indexes by the count of answers; when the cap of six is reached, newer questions are the ones
// dropped.
Json merge_questions(const Json& older, const Json& newer) {
  Json all = Json::array();
  for (const auto* list : {&older, &newer}) {
    if (!list->is_array()) continue;
    for (const auto& item : *list) all.push_back(item);
  }
  return normalize_questions(all);
}

// The open question is the one at the index equal to the number of answers; with three questions
// and one answer it is the second. Null when there are no questions or all are answered.
Json open_question(const Json& state) {
  const Json& questions = state["evidenceOptions"];
  size_t answers = state["evidenceResponses"].size();
  if (!questions.is_array() || answers >= questions.size()) return nullptr;
  return questions[answers];
}

std::string question_line(Services& services, const Json& state) {
  // Shows the question as number answers + 1 of the total, e.g. "2 of 3" after one answer.
  Json question = open_question(state);
  if (question.is_null()) return "";
  return say(services, "evidence.questionLine",
             {{"number", std::to_string(state["evidenceResponses"].size() + 1)},
              {"total", std::to_string(state["evidenceOptions"].size())},
              {"question", cut(str(question, "question"), 180)}});
}

std::string example_sentence(Services& services, const Json& state) {
  Json question = open_question(state);
  // Empty when the open question has no non-blank example.
  std::string example = str(question, "example");
  if (text::trim(example).empty()) return "";
  return say(services, "evidence.example", {{"example", cut(example, 120)}});
}

// ---- Text tests -------------------------------------------------------------------------------

const std::vector<std::string>& pattern_requests() {
  // Requests to be shown a pattern; they keep a message from counting as a hot thought and, at the
  // pattern step, lead answerTurn to show_fitting_patterns_turn.
  static const std::vector<std::string> phrases = {
      "show me", "explain which one fits", "which pattern fits", "which distortion fits", "which one seems most likely",
      "name the likely distortion", "name the distortion", "go slower here", "go slower", "evidence for it is",
      "evidence against it is"};
  return phrases;
}

// Any question, clarification, meta question or frustration signal disqualifies a message as a hot
// thought.
bool is_question_like(const std::string& input) {
  return isStructuredQuestionMessage(input) || isStructuredClarifyQuestion(input) || isStructuredMetaQuestion(input) ||
         hasStructuredFrustrationSignal(input);
}

std::vector<std::string> risk_flags_of(const std::string& input) { return detectStructuredRiskFlags({input}); }

// True when any wanted flag is present.
bool has_flag(const std::vector<std::string>& flags, std::initializer_list<const char*> wanted) {
  for (const char* flag : wanted) {
    if (std::find(flags.begin(), flags.end(), flag) != flags.end()) return true;
  }
  return false;
}

bool is_late_stage(const std::string& stage) {
  // Safety and repair turns started from these stages move back to capture instead of keeping the
  // stage.
  return stage == "reframe" || stage == "experiment" || stage == "commit" || stage == "complete";
}

std::string intent_of(const std::string& input) {
  // Priority order: risk first, then clarification, then frustration, then meta; a message that is
  // both a clarify question and a complaint reads as "clarify".
  if (!risk_flags_of(input).empty()) return "high_intensity";
  if (isStructuredClarifyQuestion(input)) return "clarify";
  if (hasStructuredFrustrationSignal(input)) return "repair";
  if (isStructuredMetaQuestion(input) || isStructuredQuestionMessage(input)) return "meta";
  return "step_answer";
}

bool mode_captures(const Json& turn) {
  std::string mode = str(turn, "responseMode");
  // A missing mode counts as advance, the same rule mergeTurn uses.
  return mode.empty() || mode == "advance";
}

// Works on a copy and resets everything derived from the thought; agenda, situation, emotion,
// intensity and the thought itself are kept, and completedAt is removed so a redone thought is no
// longer marked finished.
Json clear_later_fields(Json state) {
  state["distortions"] = Json::array();
  state["distortionExplanations"] = Json::object();
  state["evidenceOptions"] = Json::array();
  state["evidenceResponses"] = Json::array();
  state["evidenceFor"] = Json::array();
  state["evidenceAgainst"] = Json::array();
  state["balancedThought"] = "";
  state["reframeConfidence"] = nullptr;
  state["experiment"] = "";
  state["commitment"] = "";
  state["recap"] = "";
  state.erase("completedAt");
  return state;
}

std::string cbtInputHint(Services& services, const std::string& stage, const Json& state) {
  // The capture hint names what is still missing: "none", "situationOnly", "thoughtOnly" or
  // "both", chosen from which of situation and thought are stored.
  if (stage == "capture") {
    bool situation = !str(state, "situation").empty();
    bool thought = !str(state, "automaticThought").empty();
    return say(services, std::string("inputHints.capture.") +
                             (!situation && !thought ? "none"
                              : !thought             ? "situationOnly"
                              : !situation           ? "thoughtOnly"
                                                     : "both"));
  }
  // The open evidence question wins; without one, only-for gives "forOnly", only-against gives
  // "againstOnly", and both or neither give "neither".
  if (stage == "evidence") {
    std::string line = question_line(services, state);
    if (!line.empty()) return line;
    bool has_for = !state["evidenceFor"].empty();
    bool has_against = !state["evidenceAgainst"].empty();
    return say(services, std::string("inputHints.evidence.") +
                             (has_for && !has_against   ? "forOnly"
                              : has_against && !has_for ? "againstOnly"
                                                        : "neither"));
  }
  return say(services, "stages." + stage + ".hint");
}

std::string cbtStageExplanation(Services& services, const std::string& stage, const Json& state) {
  // Asks first for the situation, then for the thought, then explains with both present.
  if (stage == "capture") {
    return say(services, str(state, "situation").empty()          ? "stageExplanations.captureSituation"
                         : str(state, "automaticThought").empty() ? "stageExplanations.captureThought"
                                                                  : "stageExplanations.captureBoth");
  }
  const auto& order = stages();
  bool known = std::find(order.begin(), order.end(), stage) != order.end();
  // An unknown stage falls back to the complete stage's explanation.
  return say(services, "stageExplanations." + (known ? stage : std::string("complete")));
}
// ---- Text tests -------------------------------------------------------------------------------

bool isCbtHotThought(Services& services, const std::string& input) {
  std::string value = collapsed_cut(input, 420);
  if (text::utf16_length(value) < 18) return false;
  if (is_question_like(value)) return false;
  if (!mentions(services, value).empty()) return false;
  if (has_words(value, pattern_requests())) return false;
  return has_words(value, {"i", "i'm", "i am", "my", "me", "mine"}) ||
         has_words(value, {"always", "never", "everyone", "no one", "nobody", "nothing", "everything", "totally",
                           "completely"});
}

bool isCbtExplicitThought(Services& services, const std::string& input) {
  // Stricter than a hot thought: it must also be fully quoted, or read as a thought and not as a
  // body or feeling report.
  if (!isCbtHotThought(services, input)) return false;
  std::string value = text::trim(input);
  if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') || (value.front() == '\'' && value.back() == '\''))) {
    return true;
  }
  static const Pattern kBody(
      "\\b(?:my body|my chest|my stomach|my throat|my shoulders|my hands|my heart|my head|i'm feeling|i am feeling)\\b|"
      "\\bi (?:feel|felt)\\b(?!\\s+like\\b)");
  static const Pattern kThought(
      "\\bi (?:should|shouldn't|should have|should've|must|have to|need to|needed to|am going to|was going to|can't|"
      "cannot|won't|will|fail|failed|messed up|ruined|screwed up|deserve|don't deserve|do not deserve)\\b|"
      "\\b(?:i'm|i am) (?:a|an|not|never|always|too)\\b|"
      "\\b(?:i feel like|it means|this means|that means|it's my fault|it is my fault|my fault|they hate me|"
      "they don't care|no one cares|everyone thinks|people think)\\b");
  std::string folded = fold_for_match(value);
  return !kBody.matches(folded) && kThought.matches(folded);
}

// At the pattern step a new hot thought replaces the stored one only when it reads as a thought
// ("I am going to fail"), not as a feeling or body report ("I feel anxious, about 8"): those answer
// the step's questions and must not overwrite the thought being tested.
bool replaces_thought_at_patterns(Services& services, const Json& state, const std::string& input) {
  std::string stored = str(state, "automaticThought");
  // The working state may already hold this very input as the thought (the turn's analysis put it
  // there); that is not a replacement.
  if (stored.empty() || collapsed_cut(stored, 420) == collapsed_cut(input, 420)) return isCbtHotThought(services, input);
  // Replacing a different stored thought needs the stricter explicit-thought test.
  return isCbtExplicitThought(services, input);
}

bool passesCbtFairerReadTest(const std::string& balancedThought, const std::string& thought) {
  // A fairer read must be non-empty and differ from the thought after normalization.
  std::string fairer = text::trim(norm(balancedThought));
  if (fairer.empty() || fairer == text::trim(norm(thought))) return false;
  // Long enough (at least 36 UTF-16 units) or softened by a hedge word.
  bool long_or_soft = text::utf16_length(text::trim(balancedThought)) >= 36 ||
                      has_words(balancedThought, {"but", "and", "while", "even though", "can", "may", "might",
                                                  "does not mean", "right now"});
  if (!long_or_soft) return false;
  bool absolute = has_words(balancedThought, {"always", "never", "worthless", "failure", "fucked up", "completely", "totally"});
  bool qualified = has_words(balancedThought, {"not always", "does not mean", "one moment", "right now"});
  return !absolute || qualified;
}

bool passes_experiment(const std::string& value) {
  // At least 12 UTF-16 units and none of the refusal phrases.
  return text::utf16_length(text::trim(value)) >= 12 && !has_words(value, {"i don't know", "idk", "nothing", "none"});
}
bool passes_commitment(const std::string& value) {
  // At least 12 UTF-16 units and a time word, so "Text her tomorrow" passes and "Text her soon"
  // does not.
  return text::utf16_length(text::trim(value)) >= 12 && hasCbtTimeWord(value);
}
// ---- Explanations -----------------------------------------------------------------------------

std::string cbtPatternExplanation(Services& services, const std::string& slug, const std::string& rawThought) {
  // With no thought, the translated description is used, or the label when there is none.
  std::string thought = collapse_blanks(rawThought);
  if (thought.empty()) {
    Json description = i18n::getTranslationObject(services, "distortions." + slug + ".description");
    if (description.is_string() && !text::trim(description.get<std::string>()).empty()) return description.get<std::string>();
    return display_label(services, slug);
  }
  // Compiles the pattern on each call and returns the first matching text of the collapsed
  // thought, or an empty string.
  auto first_match = [&](const char* source) -> std::string {
    Pattern pattern(source);
    size_t begin = 0;
    size_t end = 0;
    std::string folded_quotes = thought;
    if (!pattern.find(folded_quotes, 0, begin, end)) return "";
    return folded_quotes.substr(begin, end - begin);
  };
  static const char* kAbsolute = "\\b(?:always|never|everyone|no one|nothing|everything|completely|totally)\\b";
  if (slug == "should-statements") {
    std::string word = first_match("\\b(?:should have|should|must|have to|supposed to|ought to)\\b");
    return word.empty() ? say(services, "patternReasons.should")
                        : say(services, "patternReasons.shouldWord", {{"word", word}});
  }
  if (slug == "all-or-nothing") {
    static const Pattern kOr("\\s+or\\s+");
    size_t begin = 0;
    size_t end = 0;
    if (kOr.find(thought, 0, begin, end)) {
      std::string first = text::trim(thought.substr(0, begin));
      size_t next_begin = 0;
      size_t next_end = 0;
      std::string rest = thought.substr(end);
      std::string second = text::trim(kOr.find(rest, 0, next_begin, next_end) ? rest.substr(0, next_begin) : rest);
      if (!first.empty() && !second.empty()) {
        return say(services, "patternReasons.twoOptions", {{"first", clip(first, 56)}, {"second", clip(second, 56)}});
      }
    }
    std::string word = first_match(kAbsolute);
    return word.empty() ? say(services, "patternReasons.extremes")
                        : say(services, "patternReasons.extremeWord", {{"word", word}});
  }
  if (slug == "overgeneralization") {
    std::string word = first_match(kAbsolute);
    return word.empty() ? say(services, "patternReasons.broadRule")
                        : say(services, "patternReasons.broadRuleWord", {{"word", word}});
  }
  // A non-empty fixed text for the slug wins; the personal branch below is reached only when the
  // table has none.
  if (std::string fixed = say(services, "patternReasons.slugs." + slug); !fixed.empty()) return fixed;
  if (slug == "self-blame" || slug == "personalization") {
    std::string lowered = fold_for_match(thought);
    // The I-form is chosen when the folded thought starts with "i " or has " i " inside.
    if (lowered.rfind("i ", 0) == 0 || lowered.find(" i ") != std::string::npos) {
      return say(services, "patternReasons.personalI");
    }
    return say(services, "patternReasons.personal");
  }
  return say(services, "patternReasons.default", {{"thought", clip(thought, 96)}});
}

// ---- Evidence prompt --------------------------------------------------------------------------

std::string cbtEvidencePrompt(Services& services, const Json& state, size_t earlierAnswers) {
  // Empty when no question is open.
  std::string line = question_line(services, state);
  if (line.empty()) return "";
  size_t answers = state["evidenceResponses"].size();
  // First question gets the opening lead; a grown answer count since earlierAnswers gets thanks;
  // otherwise no lead. With earlierAnswers 1 and two answers now, the reply thanks and asks
  // question 3.
  std::string lead = answers == 0               ? say(services, "evidence.leadFirst")
                     : answers > earlierAnswers ? say(services, "evidence.leadThanks")
                                                : "";
  return join_sentences({lead, line, example_sentence(services, state)});
}

// Field updates read from the person's text at the moment, the pattern step or the reality check.
Json capture_of(Services& services, const Json& state, const std::string& input, const std::string& stage) {
  // Empty input gives no updates at any stage.
  std::string x = collapsed_cut(input, 420);
  Json updates = Json::object();
  if (x.empty()) return updates;
  if (stage == "capture") {
    static const Pattern kPhrase(
        "(?:my exact thought was|the exact thought was|my thought was|the thought was|the thought is|i thought)"
        "\\s*[:,\\-]?\\s*");
    std::string situation = str(state, "situation");
    std::string thought = str(state, "automaticThought");
    size_t begin = 0;
    size_t end = 0;
    std::string folded = x;
    if (kPhrase.find(folded, 0, begin, end)) {
      std::string rest = text::trim(x.substr(end));
      if (!rest.empty()) updates["automaticThought"] = rest;
      std::string before = text::trim(x.substr(0, begin));
      // Trailing comma, colon, semicolon or dash before the phrase is removed one character at a
      // time, trimming between removals.
      while (!before.empty() && std::string(",:;-").find(before.back()) != std::string::npos) {
        before.pop_back();
        before = text::trim(before);
      }
      if (situation.empty() && !before.empty()) updates["situation"] = before;
    } else if (situation.empty() && thought.empty()) {
      updates[isCbtExplicitThought(services, x) ? "automaticThought" : "situation"] = x;
    } else if (thought.empty()) {
      updates["automaticThought"] = x;
    } else if (situation.empty()) {
      updates["situation"] = x;
    }
  } else if (stage == "distortions") {
    auto found = mentions(services, x);
    if (!found.empty()) {
      Json labels = Json::array();
      for (const auto& entry : found) labels.push_back(entry.label);
      updates["distortions"] = labels;
    } else if (replaces_thought_at_patterns(services, state, x)) {
      auto detection = tools::detectThoughtDistortionsByRules("ivra", x, "");
      Json labels = Json::array();
      Json lines = Json::array();
      for (const auto& candidate : detection.candidates) {
        std::string label = display_label(services, candidate.slug);
        std::string reason = text::trim(candidate.rationale).empty() ? cbtPatternExplanation(services, candidate.slug, x)
                                                                     : candidate.rationale;
        labels.push_back(label);
        lines.push_back(label + ": " + clip(reason, 132));
      }
      updates["automaticThought"] = x;
      if (!labels.empty()) {
        updates["distortions"] = labels;
        updates["distortionExplanations"] = lines;
      }
    }
  } else if (stage == "evidence") {
    // With evidence questions the whole message is the answer to the open one.
    if (!state["evidenceOptions"].empty()) {
      updates["evidenceResponses"] = Json::array({x});
    } else {
      std::string lowered = fold_for_match(x);
      size_t for_at = lowered.find("evidence for");
      size_t against_at = lowered.find("evidence against");
      // Cuts from just after the phrase to the other phrase (or the end) and skips leading colons,
      // blanks and dashes; 12 and 16 are the lengths of "evidence for" and "evidence against".
      auto take = [&](size_t from, size_t phrase_length, size_t until) {
        std::string part = x.substr(from + phrase_length, until == std::string::npos ? std::string::npos : until - from - phrase_length);
        size_t start = part.find_first_not_of(": -");
        return start == std::string::npos ? std::string() : text::trim(part.substr(start));
      };
      // "evidence for he left evidence against he texted" gives for "he left" and against "he
      // texted", in whichever order the two phrases appear.
      if (for_at != std::string::npos && against_at != std::string::npos) {
        std::string for_text = take(for_at, 12, against_at > for_at ? against_at : std::string::npos);
        std::string against_text = take(against_at, 16, for_at > against_at ? for_at : std::string::npos);
        if (!for_text.empty()) updates["evidenceFor"] = Json::array({for_text});
        if (!against_text.empty()) updates["evidenceAgainst"] = Json::array({against_text});
      } else if (for_at != std::string::npos) {
        std::string value = take(for_at, 12, std::string::npos);
        if (!value.empty()) updates["evidenceFor"] = Json::array({value});
      } else if (against_at != std::string::npos) {
        std::string value = take(against_at, 16, std::string::npos);
        if (!value.empty()) updates["evidenceAgainst"] = Json::array({value});
      } else if (!state["evidenceFor"].empty() && state["evidenceAgainst"].empty()) {
        updates["evidenceAgainst"] = Json::array({x});
      } else {
        updates["evidenceFor"] = Json::array({x});
      }
    }
  }
  return updates;
}

// Every field write of a turn, the stage unchanged: the answer's capture (only for advancing
// turns) under the model's updates. A new thought clears what was built on the old one, the
// patterns are read against the catalog, and the reality-check lists grow.
Json write_fields(Services& services, const guided::GuidedSessionType& type, Json state, const Json& turn,
                  const std::string& input) {
  // The stage read here is the stored one; write_fields never changes it.
  std::string stage = str(state, "stage");
  Json capture = Json::object();
  if (mode_captures(turn)) {
    // A model that keeps a finished session finished still takes the answer as its commitment.
    if (stage != "complete") {
      capture = type.capture(services, state, input);
    } else if (str(turn, "stage") == "complete") {
      Json at_commit = state;
      at_commit["stage"] = "commit";
      capture = type.capture(services, at_commit, input);
    }
  }
  // The capture and the model's updates are combined by the shared merge; analysisThought is
  // dropped so only applyCbtAnalysis writes it.
  Json updates = mergeStructuredTurnUpdates(capture, turn.value("updates", Json::object()));
  updates.erase("analysisThought");

  auto write_text = [&](const char* field) {
    std::string value = cut(str(updates, field), limit_of(field));
    if (!value.empty()) state[field] = value;
  };
  write_text("agenda");
  write_text("situation");
  // A thought that differs from the stored one clears all later fields before it is stored.
  std::string thought = cut(str(updates, "automaticThought"), limit_of("automaticThought"));
  if (!thought.empty()) {
    if (!same_text(thought, str(state, "automaticThought"))) state = clear_later_fields(state);
    state["automaticThought"] = thought;
  }
  write_text("emotion");
  for (const char* field : {"intensity", "reframeConfidence"}) {
    // Percent fields are written only when they read as a number in range.
    if (updates.contains(field) && !percent_of(updates[field]).is_null()) state[field] = percent_of(updates[field]);
  }
  if (updates.contains("distortions") && updates["distortions"].is_array()) {
    state["distortions"] = normalize_labels(services, string_list(updates["distortions"]));
  }
  // Pattern reasons are built against the stored thought, or against the message when there is
  // none.
  std::string basis = str(state, "automaticThought").empty() ? input : str(state, "automaticThought");
  Json lines = updates.value("distortionExplanations", Json(nullptr));
  // Explanations in the updates win; the turn's top-level explanations are used when the updates
  // have none.
  if (!lines.is_array() || lines.empty()) lines = turn.value("distortionExplanations", Json(nullptr));
  Json map = state["distortionExplanations"];
  Json laid = explanation_map(services, lines, basis);
  // New explanations overwrite the stored ones for the same slug; then every named pattern still
  // without a reason gets a rule-built one.
  for (auto it = laid.begin(); it != laid.end(); ++it) map[it.key()] = *it;
  for (const auto& slug : slugs_of_list(services, string_list(state["distortions"]))) {
    if (!map.contains(slug)) map[slug] = cbtPatternExplanation(services, slug, basis);
  }
  state["distortionExplanations"] = map;
  if (updates.contains("evidenceOptions") && updates["evidenceOptions"].is_array()) {
    // Questions are merged so the already-asked order stays fixed.
    state["evidenceOptions"] = merge_questions(state["evidenceOptions"], updates["evidenceOptions"]);
  }
  for (const char* field : {"evidenceResponses", "evidenceFor", "evidenceAgainst"}) {
    if (!updates.contains(field) || !updates[field].is_array()) continue;
    const auto& spec = spec_of(field);
    Json all = state[field];
    // New lines are appended, then the whole list is deduplicated and capped again, so once a list
    // holds its maximum further lines are dropped.
    for (const auto& line : distinct_lines(updates[field], spec.maxItems, spec.limit)) all.push_back(line);
    state[field] = distinct_lines(all, spec.maxItems, spec.limit);
  }
  write_text("balancedThought");
  write_text("experiment");
  write_text("commitment");
  std::string hint = cut(str(turn, "inputHint"), limit_of("inputHint"));
  if (!hint.empty()) state["inputHint"] = hint;
  // The first step always keeps a goal: the answer itself when nothing else gave one.
  const std::string& seed = type.table().seedField;
  // At the first stage the seed field is set from the message itself when nothing else filled it.
  if (stage == type.order().front() && str(state, seed.c_str()).empty()) {
    state[seed] = cut(input, limit_of(seed));
  }
  return state;
}

Json base_updates(const Json& state) {
  // Only the three base text fields; the turns built from it change nothing further.
  return {{"agenda", str(state, "agenda")},
          {"situation", str(state, "situation")},
          {"automaticThought", str(state, "automaticThought")}};
}

Json make_turn(Services& services, const std::string& stage, const std::string& mode, const std::string& reply,
               const std::vector<std::string>& chips, const Json& updates, const Json& hintState) {
  // The input hint is built from hintState, which callers pass as the state the next step will
  // see.
  return {{"assistantText", reply},
          {"stage", stage},
          {"responseMode", mode},
          {"chips", chips},
          {"updates", updates},
          {"inputHint", cbtInputHint(services, stage, hintState)},
          {"recap", ""}};
}

std::string sentence_join(Services& services, const std::vector<std::string>& labels) {
  // Three labels A, B, C give items "A, B" and last "C" for the "many" text.
  if (labels.empty()) return "";
  if (labels.size() == 1) return labels[0];
  if (labels.size() == 2) return say(services, "lists.two", {{"first", labels[0]}, {"second", labels[1]}});
  std::string out;
  for (size_t i = 0; i + 1 < labels.size(); ++i) out += (i ? ", " : "") + labels[i];
  return say(services, "lists.many", {{"items", out}, {"last", labels.back()}});
}

Json safety_turn(Services& services, const Json& state, const std::string& input, bool crisis) {
  // Late stages return to capture; the three base fields still empty take the message, cut to 420.
  std::string stage = is_late_stage(str(state, "stage")) ? "capture" : str(state, "stage");
  Json updates = base_updates(state);
  for (const char* field : {"agenda", "situation", "automaticThought"}) {
    if (str(updates, field).empty()) updates[field] = collapsed_cut(input, 420);
  }
  if (crisis) {
    // Self-harm or harm to another uses the shared crisis stop; other risks use the conflict pause
    // text.
    RiskStop stop = structuredRiskStop(services);
    return make_turn(services, stage, "safety_pause", stop.text, stop.chips, updates, state);
  }
  return make_turn(services, stage, "safety_pause", say(services, "safety.conflictText"),
                   say_list(services, "safety.conflictChips"), updates, state);
}

Json repair_turn(Services& services, const Json& state, const std::string& input) {
  // Same stage and field rules as safety_turn, with the repair text and three fixed chips.
  std::string stage = is_late_stage(str(state, "stage")) ? "capture" : str(state, "stage");
  Json updates = base_updates(state);
  for (const char* field : {"agenda", "situation", "automaticThought"}) {
    if (str(updates, field).empty()) updates[field] = collapsed_cut(input, 420);
  }
  return make_turn(services, stage, "repair", say(services, "resistanceRepair.assistantText"),
                   {say(services, "resistanceRepair.feltMostTrue"), say(services, "resistanceRepair.feltWrong"),
                    say(services, "resistanceRepair.realIssue")},
                   updates, state);
}

Json patterns_found_turn(Services& services, const Json& state, const std::string& thought,
                        const tools::DistortionDetection& detection, const std::string& opening, Json updates);

// At the pattern step, "show me which pattern fits" names the patterns the rules find in the
// stored thought (or the moment) and moves on to the reality check. When they find none, the
// closest common patterns become the chips, so one tap names a pattern: the step never asks the
// same question again without a way forward.
Json show_fitting_patterns_turn(Services& services, const Json& state) {
  // The rules run on the thought first and on the situation only when the thought yields nothing.
  std::string basis = str(state, "automaticThought");
  auto detection = tools::detectThoughtDistortionsByRules("ivra", basis, "");
  if (detection.candidates.empty() && !str(state, "situation").empty()) {
    basis = str(state, "situation");
    detection = tools::detectThoughtDistortionsByRules("ivra", basis, "");
  }
  if (!detection.candidates.empty()) {
    return patterns_found_turn(services, state, basis, detection, "", base_updates(state));
  }
  std::vector<std::string> chips;
  // No pattern found: three common patterns become the chips.
  for (const char* slug : {"catastrophizing", "mind-reading", "all-or-nothing"}) chips.push_back(display_label(services, slug));
  return make_turn(services, "distortions", "hold",
                   say(services, "patternChoice"), chips, base_updates(state), state);
}

Json pattern_explanation_turn(Services& services, const Json& state, const std::string& input) {
  std::string current = str(state, "stage");
  // Agenda and capture keep their stage; anything later is held at the pattern step.
  std::string stage = current == "agenda" || current == "capture" ? current : "distortions";
  // The question itself never becomes the thought under test.
  Json updates = base_updates(state);
  auto found = mentions(services, input);
  bool has_basis = !str(state, "automaticThought").empty() || !str(state, "situation").empty();
  // A general question at the pattern step with a thought or moment to read shows the fitting
  // patterns instead.
  if (found.empty() && current == "distortions" && has_basis) return show_fitting_patterns_turn(services, state);
  if (found.empty()) {
    return make_turn(services, stage, "hold", say(services, "patternExplanation.general"),
                     say_list(services, "patternExplanation.generalChips"), updates, state);
  }
  const auto& pattern = found.front();
  std::string reply =
      say(services, "patternExplanation.means", {{"label", pattern.label}, {"description", pattern.description}});
  std::string basis = str(state, "automaticThought").empty() ? str(state, "situation") : str(state, "automaticThought");
  if (!basis.empty()) {
    std::string explanation = cbtPatternExplanation(services, pattern.slug, basis);
    // A trailing full stop is removed before the reason is placed inside the fitsBecause text.
    if (!explanation.empty() && explanation.back() == '.') explanation.pop_back();
    reply = join_sentences({reply, say(services, "patternExplanation.fitsBecause", {{"reason", explanation}})});
  }
  return make_turn(services, stage, "hold", reply, say_list(services, "patternExplanation.chips"), updates, state);
}

Json hot_thought_turn(Services& services, const Json& state, const std::string& input) {
  std::string x = collapse_blanks(input);
  auto detection = tools::detectThoughtDistortionsByRules("ivra", x, "");
  // The echoed thought is at most 120 UTF-16 units with trailing full stops, question and
  // exclamation marks removed.
  std::string quoted = text::utf16_prefix(x, 120);
  while (!quoted.empty() && std::string(".?!").find(quoted.back()) != std::string::npos) quoted.pop_back();
  Json updates = base_updates(state);
  updates["automaticThought"] = collapsed_cut(x, 420);
  std::string opening = say(services, "hotThought.opening", {{"thought", quoted}});
  // No rule match holds at the pattern step with its own chips; otherwise the patterns are named
  // and the session moves to evidence.
  if (detection.candidates.empty()) {
    return make_turn(services, "distortions", "hold", join_sentences({opening, say(services, "hotThought.noPattern")}),
                     say_list(services, "hotThought.chips"), updates, state);
  }
  return patterns_found_turn(services, state, x, detection, opening, updates);
}

// The patterns the rules found in `thought` become the session's patterns with their reasons, and
// the session moves on to the reality check.
Json patterns_found_turn(Services& services, const Json& state, const std::string& thought,
                        const tools::DistortionDetection& detection, const std::string& opening, Json updates) {
  const std::string& x = thought;
  std::vector<std::string> labels;
  Json lines = Json::array();
  std::string first_reason;
  for (const auto& candidate : detection.candidates) {
    std::string label = display_label(services, candidate.slug);
    // Reasons come from the rules' rationale when present, else from the explanation builder,
    // clipped to 132.
    std::string reason = clip(text::trim(candidate.rationale).empty() ? cbtPatternExplanation(services, candidate.slug, x)
                                                                      : candidate.rationale,
                              132);
    if (first_reason.empty()) first_reason = reason;
    labels.push_back(label);
    lines.push_back(label + ": " + reason);
  }
  updates["distortions"] = labels;
  updates["distortionExplanations"] = lines;
  std::string reply = join_sentences({opening, say(services, "patternsFound.named", {{"labels", sentence_join(services, labels)}}),
                                      first_reason, say(services, "patternsFound.askEvidence"),
                                      example_sentence(services, state)});
  // The hint is built from a cleared copy, since the new thought starts the reality check with no
  // answers.
  Json hint_state = clear_later_fields(state);
  return make_turn(services, "evidence", "advance", reply, say_list(services, "stages.evidence.chips"), updates, hint_state);
}

// The gates of the moment and the reality check, which hold with a text that names what is
// missing; the other stages' gates are rows of the table.
std::optional<guided::GateHold> own_gate(Services& services, const Json& candidate) {
  // Capture passes only with both situation and thought; the hold key names what is missing.
  std::string stage = str(candidate, "stage");
  if (stage == "capture") {
    bool situation = !str(candidate, "situation").empty();
    bool thought = !str(candidate, "automaticThought").empty();
    if (situation && thought) return std::nullopt;
    return guided::GateHold{say(services, std::string("gates.capture.") + (!situation && !thought ? "none"
                                                                           : !situation          ? "noSituation"
                                                                                                 : "noThought")),
                            say_list(services, "stages.capture.chips"), ""};
  }
  const Json& questions = candidate["evidenceOptions"];
  bool has_for = !candidate["evidenceFor"].empty();
  bool has_against = !candidate["evidenceAgainst"].empty();
  // With questions, every question must be answered; without, both a for and an against line are
  // needed. Three questions and two answers hold with question 3.
  if (!questions.empty() ? candidate["evidenceResponses"].size() >= questions.size() : has_for && has_against) {
    return std::nullopt;
  }
  if (!open_question(candidate).is_null()) {
    return guided::GateHold{cbtEvidencePrompt(services, candidate), say_list(services, "gates.evidence.questionChips"), ""};
  }
  std::string prompt =
      say(services, std::string("gates.evidence.") + (has_for && !has_against   ? "forOnly"
                                                      : has_against && !has_for ? "againstOnly"
                                                                                : "neither"));
  // With nothing collected yet the prompt also gets the open question's example, if any.
  if (!has_for && !has_against) prompt = join_sentences({prompt, example_sentence(services, candidate)});
  return guided::GateHold{prompt, say_list(services, "gates.evidence.chips"), ""};
}

// A held step names back what it is working on: the goal at the first step, then the thought (or
// the moment, or the message itself).
std::string framed_hold_prompt(Services& services, const Json& candidate, const std::string& input,
                               const std::string& prompt) {
  // The goal step frames the agenda (140 units) or the message; later steps frame the thought with
  // forThought, else the situation or message (160 units).
  std::string basis;
  std::string frame = "gates.stayingWith";
  if (str(candidate, "stage") == "agenda") {
    std::string agenda = collapse_blanks(str(candidate, "agenda"));
    basis = !agenda.empty() ? text::utf16_prefix(agenda, 140) : text::utf16_prefix(collapse_blanks(input), 160);
  } else if (!str(candidate, "automaticThought").empty()) {
    basis = text::utf16_prefix(collapse_blanks(str(candidate, "automaticThought")), 160);
    frame = "gates.forThought";
  } else if (!str(candidate, "situation").empty()) {
    basis = text::utf16_prefix(collapse_blanks(str(candidate, "situation")), 160);
  } else {
    basis = text::utf16_prefix(collapse_blanks(input), 160);
  }
  // With an empty basis the plain prompt is used.
  return upper_first(basis.empty() ? prompt : say(services, frame, {{"value", basis}, {"prompt", prompt}}));
}
Json build_recap_card(Services& services, const Json& state) {
  // Summary falls back from recap to situation to thought.
  std::string summary = str(state, "recap");
  if (summary.empty()) summary = str(state, "situation");
  if (summary.empty()) summary = str(state, "automaticThought");
  std::string insight;
  std::vector<std::string> labels = string_list(state.value("distortions", Json::array()));
  if (!labels.empty()) {
    // At most the first two patterns are named, each clipped to 90.
    std::string joined = labels.size() > 1 ? sentence_join(services, {clip(labels[0], 90), clip(labels[1], 90)})
                                           : clip(labels[0], 90);
    insight = say(services, "recapCard.pullingToward", {{"labels", joined}});
  } else if (!str(state, "emotion").empty()) {
    insight = say(services, "recapCard.strongestEmotion", {{"emotion", clip(str(state, "emotion"), 80)}});
  }
  // Next step prefers the experiment; remember prefers the fairer thought; both fall back to the
  // commitment.
  std::string next = str(state, "experiment").empty() ? str(state, "commitment") : str(state, "experiment");
  std::string remember = str(state, "balancedThought").empty() ? str(state, "commitment") : str(state, "balancedThought");
  return buildStructuredRecapCard(structuredTypeText(services, std::string("cbt"), "recapTitle"), summary, insight, next,
                                  remember);
}

// ---- Request ----------------------------------------------------------------------------------

// not-shown: begin (instructions for the model)
std::string build_system_prompt(Services& services, const guided::SessionTable& table) {
  // The catalog line lists every display label, comma-separated, so the model can use the
  // translated names.
  std::string catalog;
  for (const auto& entry : display_patterns(services)) catalog += (catalog.empty() ? "" : ", ") + entry.label;
  std::vector<std::string> lines = {
      "You are Ivra running a structured CBT session.",
      "Return strict JSON only.",
      "Schema:",
      table.schema,
      "Rules:",
      table.firstRule,
      "Use responseMode=advance only when the current step is actually complete.",
      "Use responseMode=hold if the user needs clarification, asks a question, or the step still needs missing information.",
      "Use responseMode=repair if the user says the step missed the point or rejects the frame.",
      "Use responseMode=safety_pause if the latest message includes violence, threat, coercion, fear, retaliation, or feeling unsafe.",
      "You may keep the same stage if the user is confused, rejecting the frame, too activated, or needs clarification before moving on.",
      structuredCommonRule(),
      "Make this feel like Ivra helping the user untangle a thought, not a clinical worksheet.",
      "Use user-facing words like pattern, fairer read, reality-check, and next step. Avoid making the user study CBT terms.",
      "Include inputHint on capture, evidence, reframe, experiment, and commit. Keep it to one line and make it sound like a concrete answer template.",
      "Keep chips to 2 to 4 short first person options.",
      "Distortions are still the internal CBT engine, but on screen call them patterns Ivra noticed.",
      "Use distortion names only from catalog when possible, and pair them with plain-language phrasing.",
      "Distortion catalog: " + catalog,
      "If shared Quillon analysis is provided, prefer its distortion labels and evidence questions unless the latest user message clearly changes the thought.",
      "If evidenceOptions exist, ask or answer only one evidence question at a time and wait for the user answer before moving to the next one.",
      "If shared Quillon analysis is provided on capture, use it to reflect the likely emotion or meaning in the thought before asking for the missing step input.",
      "If the automaticThought is already clear, do not ask the user to repeat the exact thought. Ask only for the missing moment or trigger.",
      "Avoid generic filler like \"Good direction\" once the user has already given a concrete hot thought.",
      "When stage is distortions or evidence and distortions exist, include distortionExplanations as short lines formatted \"Distortion: reason\", but assistantText should call them patterns.",
      "Each reason must be specific to the user automaticThought text, not a generic textbook definition.",
      "Do not skip evidence before reframe.",
      "If the user asks what a distortion means, answer plainly, explain that Ivra shows them as patterns, and keep the session on the pattern step instead of advancing.",
      "If the user asks what you mean, what they are supposed to write, or asks for an example, answer the question plainly and keep the current stage.",
      "If the user says the step missed the point, sounds confused, or pushes back on the frame, acknowledge that plainly and repair the step before advancing.",
      "If the latest message includes violence, threat, coercion, fear, retaliation, or feeling unsafe, do not force a neat reframe, behavior test, or completion. Slow down, keep stage unchanged or move back to capture, and focus on concrete facts, immediate safety, boundary, or what needs protection.",
      "Do not present the session as complete unless the user has clearly landed on a believable fairer thought plus a next step they accept.",
      table.recapRule};
  // Lines are joined by newlines; the table supplies the schema, first rule and recap rule.
  std::string prompt;
  for (const auto& line : lines) prompt += (prompt.empty() ? "" : "\n") + line;
  return prompt;
}
// The request's user content: the state the turn works on and the turn's own analysis.
std::string build_user_content(const StructuredTurnInput& input) {
  // The state is the working state with the analysis already laid on by readInput.
  const Json& workingState = input.state;
  const Json& analysis = input.reading;
  std::vector<std::string> recent_user;
  if (input.messages.is_array()) {
    // Collects up to four user messages, newest first.
    for (auto it = input.messages.rbegin(); it != input.messages.rend() && recent_user.size() < 4; ++it) {
      if (str(*it, "role") == "user") recent_user.push_back(str(*it, "text"));
    }
  }
  // The current text is put first when the transcript does not already end with it, so risk flags
  // always include the latest message.
  if (recent_user.empty() || recent_user.front() != input.text) recent_user.insert(recent_user.begin(), input.text);
  auto flags = detectStructuredRiskFlags(recent_user);
  std::string transcript = buildStructuredTranscript(input.messages);
  auto yes_no = [](bool value) { return std::string(value ? "yes" : "no"); };
  std::vector<std::string> lines = {
      "Locale: " + input.locale,
      "Tone: " + input.tone,
      "Current stage: " + str(workingState, "stage"),
      "Detected risk flags: " + (flags.empty() ? std::string("none") : formatStructuredRiskFlags(flags)),
      "Latest user asked a clarification question about distortion language: " + yes_no(isStructuredClarifyQuestion(input.text)),
      "Latest user asked a meta question about the current step: " +
          yes_no(isStructuredMetaQuestion(input.text) || isStructuredQuestionMessage(input.text)),
      "Latest user is rejecting or confused by the current step: " + yes_no(hasStructuredFrustrationSignal(input.text)),
      "Shared Quillon analysis JSON: " + (analysis.is_object() ? analysis.dump() : std::string("none")),
      "Session state JSON: " + workingState.dump(),
      "Latest user message: " + input.text,
      "Recent transcript:\n" + (transcript.empty() ? std::string("none") : transcript)};
  std::string content;
  for (const auto& line : lines) content += (content.empty() ? "" : "\n") + line;
  return content;
}
// not-shown: end
}  // namespace

// Accepts time words, "by" or "at" followed by a digit, or an hour such as "7pm" or "9 am".
bool hasCbtTimeWord(const std::string& input) {
  static const Pattern kTime(
      "\\b(?:today|tonight|tomorrow|morning|afternoon|evening|later|after|before|check in|check-in)\\b|"
      "\\b(?:by|at)\\s+\\d|\\b\\d{1,2}\\s?(?:am|pm)\\b");
  return kTime.matches(fold_for_match(input));
}

// ---- Analysis ---------------------------------------------------------------------------------

Json buildCbtSharedAnalysis(Services& services, const Json& state, const std::string& input) {
  // Reads the thought the turn will have: from the capture reading at capture, from a replacing
  // message at the pattern step, else the stored one.
  std::string stage = str(state, "stage");
  std::string thought = str(state, "automaticThought");
  std::string situation = str(state, "situation");
  bool capture_gave_thought = false;
  if (stage == "capture") {
    Json capture = capture_of(services, state, input, "capture");
    capture_gave_thought = !str(capture, "automaticThought").empty();
    if (capture_gave_thought) thought = str(capture, "automaticThought");
    if (!str(capture, "situation").empty()) situation = str(capture, "situation");
  } else if (stage == "distortions" && replaces_thought_at_patterns(services, state, input)) {
    thought = collapsed_cut(input, 420);
  }
  thought = collapsed_cut(thought, 420);
  situation = collapsed_cut(situation, 420);
  // No thought, no analysis.
  if (thought.empty()) return nullptr;
  // Runs only when capture just gave a thought, at the pattern step, or at evidence before any
  // questions exist.
  bool runs = (stage == "capture" && capture_gave_thought) || stage == "distortions" ||
              (stage == "evidence" && state["evidenceOptions"].empty());
  if (!runs) return nullptr;
  auto combined = [](const std::string& t, const std::string& s) {
    // Thought and situation are compared together; either alone is used as it is.
    if (!t.empty() && !s.empty()) return "Situation: " + s + "\nAutomatic thought: " + t;  // not-shown: a comparison key
    return t.empty() ? s : t;
  };
  bool has_work = !state["distortions"].empty() || !state["evidenceOptions"].empty() || !str(state, "emotion").empty();
  std::string stored_situation = situation.empty() ? str(state, "situation") : situation;
  // With patterns, questions or an emotion already stored, an unchanged thought and situation
  // since the last analysis skip the rerun.
  if (has_work && same_text(combined(thought, situation), combined(str(state, "analysisThought"), stored_situation))) {
    return nullptr;
  }
  // Returns empty evidence questions and no emotions; applyCbtAnalysis merges what is given.
  auto detection = tools::detectThoughtDistortionsByRules("ivra", thought, situation);
  Json labels = Json::array();
  for (const auto& slug : detection.detectedSlugs) labels.push_back(display_label(services, slug));
  return {{"thought", thought},
          {"distortions", labels},
          {"distortionExplanations", tools::buildDistortionExplanationLines(detection.candidates)},
          {"evidenceOptions", Json::array()},
          {"primaryEmotions", Json::array()},
          {"insight", ""},
          {"alternative", ""},
          {"experimentSummary", ""}};
}

Json applyCbtAnalysis(Services& services, const Json& input_state, const Json& analysis) {
  // A null or failed analysis leaves the state untouched.
  if (!analysis.is_object()) return input_state;
  Json state = input_state;
  std::string thought = cut(str(analysis, "thought"), 420);
  if (thought.empty()) return state;
  // A changed thought clears all later fields; analysisThought records what was analysed for the
  // skip test in buildCbtSharedAnalysis.
  if (!same_text(thought, str(state, "automaticThought"))) state = clear_later_fields(state);
  state["automaticThought"] = thought;
  state["analysisThought"] = thought;
  std::vector<std::string> named = string_list(analysis.value("distortions", Json::array()));
  if (!named.empty()) {
    // New names are appended after stored ones, so with the cap of four the stored patterns are
    // kept first.
    std::vector<std::string> all = string_list(state["distortions"]);
    all.insert(all.end(), named.begin(), named.end());
    state["distortions"] = normalize_labels(services, all);
  }
  Json laid = explanation_map(services, analysis.value("distortionExplanations", Json::array()), thought);
  // Each analysed explanation overwrites the stored one for its slug.
  for (auto it = laid.begin(); it != laid.end(); ++it) state["distortionExplanations"][it.key()] = *it;
  state["evidenceOptions"] = merge_questions(state["evidenceOptions"], analysis.value("evidenceOptions", Json::array()));
  // At evidence an empty hint is filled from the now-merged questions.
  if (str(state, "stage") == "evidence" && str(state, "inputHint").empty()) {
    state["inputHint"] = cbtInputHint(services, "evidence", state);
  }
  return state;
}

namespace {

// ---- Turns ------------------------------------------------------------------------------------

// Takes a proposal at most one step ahead (or any step back); a proposal outside the stages moves
// one step on; a finished session stays finished unless the proposal goes back.
std::string step_rule(const std::string& current, const std::string& proposed) {
  // From capture a proposal of reframe gives distortions, and agenda gives agenda; an unknown
  // current stage restarts at agenda; at complete an unknown proposal stays complete.
  const auto& order = stages();
  auto current_at = std::find(order.begin(), order.end(), current);
  if (current_at == order.end()) return order.front();
  auto next = current_at + 1 == order.end() ? current_at : current_at + 1;
  auto proposed_at = std::find(order.begin(), order.end(), proposed);
  if (proposed_at == order.end()) return *next;
  if (proposed_at <= current_at + 1) return proposed;
  return *next;
}

// The meta hold: the current step explained, with its chips.
Json explained_step_turn(Services& services, const Json& state) {
  // Holds at the current stage with its explanation and chips.
  std::string stage = str(state, "stage");
  return make_turn(services, stage, "hold", cbtStageExplanation(services, stage, state),
                   say_list(services, "stages." + stage + ".chips"), base_updates(state), state);
}

// Builds the static table the base type runs on.
guided::SessionTable cbt_table() {
  guided::SessionTable table;
  table.order = stages();
  table.fields = fields();
  table.textBase = kTexts;
  table.seedField = "agenda";
  // The moment, the pattern step and the reality check read the answer with rules of their own.
  table.captureColumn = {
      {"agenda", "agenda"}, {"reframe", "balancedThought"}, {"experiment", "experiment"}, {"commit", "commitment"}};
  table.captureLimit = 420;
  // Text keys are derived from the stage name, e.g. "gates.reframe.prompt" and
  // "gates.reframe.chips".
  auto gate = [](const char* stage, const char* field, size_t minimum, std::function<bool(const Json&)> passes) {
    return guided::StageGate{stage, field, minimum, std::string("gates.") + stage + ".prompt",
                             std::string("gates.") + stage + ".chips", std::move(passes)};
  };
  // No rows for capture and evidence, which own_gate handles.
  table.gates = {
      gate("agenda", "agenda", 1, [](const Json& c) { return !str(c, "agenda").empty(); }),
      gate("distortions", "distortions", 1,
           [](const Json& c) {
             // Either patterns or explanations satisfy the pattern step.
             return !c.value("distortions", Json::array()).empty() ||
                    !c.value("distortionExplanations", Json::object()).empty();
           }),
      gate("reframe", "balancedThought", 1,
           [](const Json& c) { return passesCbtFairerReadTest(str(c, "balancedThought"), str(c, "automaticThought")); }),
      gate("experiment", "experiment", 12, [](const Json& c) { return passes_experiment(str(c, "experiment")); }),
      gate("commit", "commitment", 12, [](const Json& c) { return passes_commitment(str(c, "commitment")); }),
  };
  // Recap lines pair a text key with a state field; lists show at most three items.
  table.recapLines = {{"recapLabels.thought", "automaticThought"},
                      {"recapLabels.distortions", "distortions"},
                      {"recapLabels.reframe", "balancedThought"},
                      {"recapLabels.experiment", "experiment"},
                      {"recapLabels.commitment", "commitment"}};
  table.recapListItems = 3;
  table.recapLineText = "recapLabels.line";
  table.repairText = "resistanceRepair.assistantText";
  table.fallbackBase = kTexts + "stages.";
  table.fallbackSuffix = ".fallback";
  // not-shown: begin (instructions for the model)
  table.schema =
      R"({"assistantText":"...","stage":"agenda|capture|distortions|evidence|reframe|experiment|commit|complete","responseMode":"advance|hold|repair|safety_pause","inputHint":"...","chips":["..."],"updates":{"agenda":"","situation":"","automaticThought":"","emotion":"","intensity":0,"distortions":[],"distortionExplanations":["Distortion: short reason"],"evidenceOptions":[{"question":"","example":""}],"evidenceResponses":[],"evidenceFor":[],"evidenceAgainst":[],"balancedThought":"","reframeConfidence":0,"experiment":"","commitment":""},"recap":"..."})";
  table.firstRule = "Move at most one stage at a time, unless complete.";
  // not-shown: end
  return table;
}

class CbtSessionType final : public guided::GuidedSessionType {
 public:
  // Registers under the type name "cbt" with the table built above.
  CbtSessionType() : GuidedSessionType("cbt", cbt_table()) {}

  // ---- The record ----

  Json blankState() const override {
    // Adds the explanation map, question list and hold and intent fields to the base record.
    Json state = GuidedSessionType::blankState();
    state["distortionExplanations"] = Json::object();
    state["evidenceOptions"] = Json::array();
    guided::blankHoldAndIntent(state);
    return state;
  }
  // The typed fields as the table reads them; the patterns resolved against the catalog, their
  // explanations keyed by pattern, the evidence questions and the hold reason checked.
  Json normalizeState(Services& services, const Json& raw) const override {
    // A non-object input gives the base record only.
    Json state = normalizeRecord(raw);
    if (!raw.is_object()) return state;
    state["distortions"] = normalize_labels(services, string_list(raw.value("distortions", Json::array())));
    Json explanations = raw.value("distortionExplanations", Json(nullptr));
    if (explanations.is_object()) {
      // Explanation keys are resolved to slugs; unknown names and non-string or blank reasons are
      // dropped.
      for (auto it = explanations.begin(); it != explanations.end(); ++it) {
        auto slug = slug_of_name(services, it.key());
        std::string reason = it->is_string() ? text::trim(it->get<std::string>()) : "";
        if (slug && !reason.empty()) state["distortionExplanations"][*slug] = reason;
      }
    }
    state["evidenceOptions"] = normalize_questions(raw.value("evidenceOptions", Json::array()));
    guided::readHoldAndIntent(state, raw);
    return state;
  }

  // ---- Texts ----

  // A new round opens with the goal step's own text.
  std::string fallbackText(Services& services, const std::string& stage) const override {
    // "start" and "restart" use the first stage's fallback text.
    return GuidedSessionType::fallbackText(services, stage == "start" || stage == "restart" ? firstStage() : stage);
  }
  std::string stageExplanation(Services& services, const std::string& stage) const override {
    // Uses a blank state, so capture explains the situation step first.
    return cbtStageExplanation(services, stage, blankState());
  }

  // ---- Reading the answer ----

  Json capture(Services& services, const Json& state, const std::string& input) const override {
    // The three stages with their own reading rules go to capture_of; all others use the base
    // capture with captureColumn.
    std::string stage = str(state, "stage");
    if (stage == "capture" || stage == "distortions" || stage == "evidence") {
      return capture_of(services, state, input, stage);
    }
    return GuidedSessionType::capture(services, state, input);
  }

  // The pattern analysis of the thought runs before the request, and the turn works on the state
  // with its reading laid on.
  StructuredTurnInput readInput(Services& services, StructuredTurnInput input) const override {
    // A failing analysis is swallowed; applyCbtAnalysis then leaves the state as it is.
    try {
      input.reading = buildCbtSharedAnalysis(services, input.state, input.text);
    } catch (const std::exception&) {
      input.reading = nullptr;  // the session goes on without its own analysis
    }
    input.state = applyCbtAnalysis(services, input.state, input.reading);
    return input;
  }

  // ---- The parser's steps ----

  // The session's one risk stop: self-harm or harm to another person answers with the crisis
  // stop; a threat with the pause for a conflict or safety situation. Both go back to the moment
  // from the late steps.
  Json safetyTurn(Services& services, const Json& state, const std::string& input) const override {
    // Null when no stopping risk is found.
    auto flags = detectStructuredRiskFlags({input});
    if (!isStoppingStructuredRisk(flags)) return nullptr;
    return safety_turn(services, state, input, has_flag(flags, {"self_harm", "harm_to_other"}));
  }
  // A question about the patterns comes first, then a complaint, then any other question.
  std::string guardReason(const std::string& input, const std::vector<std::string>&) const override {
    // Clarify questions come before complaints, complaints before other questions; empty means no
    // guard.
    if (isStructuredClarifyQuestion(input)) return "clarify";
    if (hasStructuredFrustrationSignal(input)) return "resistance";
    if (isStructuredMetaQuestion(input) || isStructuredQuestionMessage(input)) return "meta";
    return "";
  }
  Json repairTurn(Services& services, const Json& state, const std::string& input) const override {
    return repair_turn(services, state, input);
  }
  Json explainTurn(Services& services, const Json& state, const std::string& input) const override {
    // A clarify question explains a pattern; any other explain request explains the step.
    if (isStructuredClarifyQuestion(input)) return pattern_explanation_turn(services, state, input);
    return explained_step_turn(services, state);
  }
  // Any risk flag at the late steps pauses the reframe; at the pattern step a request to be shown
  // the pattern, or a new hot thought, is answered with the patterns.
  Json answerTurn(Services& services, const Json& turn, const Json& state, const std::string& input) const override {
    // Any risk flag, stopping or not, pauses when the stored or proposed stage is late.
    if (!detectStructuredRiskFlags({input}).empty() &&
        (is_late_stage(str(state, "stage")) || is_late_stage(str(turn, "stage")))) {
      return safety_turn(services, state, input, false);
    }
    // Returns null when it has no turn of its own, which is every stage but the pattern step.
    if (str(state, "stage") != "distortions") return nullptr;
    Json candidate = write_fields(services, *this, state, turn, input);
    // No pattern written, a request to be shown one and no named pattern in the message: show the
    // fitting patterns.
    if (candidate["distortions"].empty() && has_words(input, pattern_requests()) && mentions(services, input).empty()) {
      return show_fitting_patterns_turn(services, state);
    }
    if (replaces_thought_at_patterns(services, state, input)) return hot_thought_turn(services, state, input);
    return nullptr;
  }

  // The gate reads the state with every write of the turn; what the answer itself gave rides
  // along, so a held reality check keeps it.
  Json gateCandidate(Services& services, const Json& state, const Json& turn, const std::string& input) const override {
    // _captured carries only what the message gave, separate from the model's updates.
    Json candidate = write_fields(services, *this, state, turn, input);
    candidate["_captured"] = mode_captures(turn) ? capture(services, state, input) : Json::object();
    return candidate;
  }
  std::optional<guided::GateHold> gate(Services& services, const Json& candidate,
                                       const std::string& input) const override {
    std::string stage = str(candidate, "stage");
    // Capture and evidence use own_gate; other stages use the table's gates; every hold is then
    // framed.
    auto hold = stage == "capture" || stage == "evidence" ? own_gate(services, candidate)
                                                          : GuidedSessionType::gate(services, candidate, input);
    if (hold) hold->prompt = framed_hold_prompt(services, candidate, input, hold->prompt);
    return hold;
  }
  Json heldTurn(Services& services, const Json&, const Json& candidate, const std::string& stage,
                const guided::GateHold& hold) const override {
    // A held reality check keeps the answer it captured, so it is stored even though the stage
    // does not pass.
    Json updates = base_updates(candidate);
    Json captured = candidate.value("_captured", Json::object());
    if (stage == "evidence") {
      for (const char* field : {"evidenceResponses", "evidenceFor", "evidenceAgainst"}) {
        if (captured.contains(field)) updates[field] = captured[field];
      }
    }
    Json hint_state = candidate;
    // The internal field is removed before building the hint.
    hint_state.erase("_captured");
    return make_turn(services, stage, "hold", hold.prompt, hold.chips.empty() ? defaultChips(services, stage) : hold.chips,
                     updates, hint_state);
  }
  Json passedTurn(Services& services, const Json& turn, const Json& candidate, const std::string& current) const override {
    // The stage follows step_rule; the model's hint is kept when present, else built for the new
    // stage; updates are forced to an object.
    Json passed = turn;
    std::string stage = step_rule(current, str(turn, "stage"));
    passed["stage"] = stage;
    passed["responseMode"] = "advance";
    std::string hint = cut(str(turn, "inputHint"), limit_of("inputHint"));
    passed["inputHint"] = hint.empty() ? cbtInputHint(services, stage, candidate) : hint;
    if (!passed.contains("updates") || !passed["updates"].is_object()) passed["updates"] = Json::object();
    return passed;
  }

  // ---- Without the model ----

  // One stage on with the stage's own text; the first step keeps a goal, the moment reads the
  // answer, the pattern step adds the first question's example and the last step its recap.
  Json localTurn(Services& services, const Json& state, const std::string& input) const override {
    // Only the goal step and the moment read the message here.
    std::string current = str(state, "stage");
    std::string x = collapsed_cut(input, 420);
    Json updates = Json::object();
    if (current == "agenda") {
      // An empty message keeps the stored agenda.
      updates["agenda"] = x.empty() ? str(state, "agenda") : cut(x, limit_of("agenda"));
    } else if (current == "capture") {
      updates = capture_of(services, state, input, "capture");
    }
    // The base helper advances one stage; mode and hint are set afterwards for the new stage.
    Json turn = advancingLocalTurn(services, state, updates);
    std::string next = str(turn, "stage");
    turn["responseMode"] = "advance";
    turn["inputHint"] = cbtInputHint(services, next, state);
    // Leaving the pattern step appends the first question's example.
    if (current == "distortions") {
      turn["assistantText"] = join_sentences({str(turn, "assistantText"), example_sentence(services, state)});
    } else if (current == "commit") {
      // The recap uses a copy with the message as commitment when none is stored.
      Json with_commitment = state;
      if (str(with_commitment, "commitment").empty()) with_commitment["commitment"] = cut(x, limit_of("commitment"));
      turn["recap"] = localRecap(services, with_commitment);
    }
    return turn;
  }

  // ---- The merge ----

  // The field writes, then the stage: an advancing turn follows the step rule; a held, repair or
  // safety turn takes its stage and records why it held and what the person meant.
  Json mergeTurn(Services& services, const Json& state, const Json& turn, const std::string& input,
                 int64_t now) const override {
    // Field writes run on the trimmed message.
    Json merged = write_fields(services, *this, state, turn, text::trim(input));
    std::string mode = str(turn, "responseMode");
    bool advance = mode.empty() || mode == "advance";
    std::string proposed = str(turn, "stage");
    std::string previous = str(state, "stage");
    if (advance) {
      merged["stage"] = step_rule(previous, proposed);
      merged["holdReason"] = nullptr;
      merged["lastUserIntent"] = "step_answer";
    } else {
      std::string intent = intent_of(text::trim(input));
      merged["lastUserIntent"] = intent;
      // A held turn's stage is taken only when it is a known stage; otherwise stage and hold
      // reason stay as stored.
      if (std::find(order().begin(), order().end(), proposed) != order().end()) {
        merged["stage"] = proposed;
        merged["holdReason"] = mode == "repair"         ? "missed_point"
                               : mode == "safety_pause" ? "high_intensity"
                               : intent == "clarify"    ? "clarification"
                                                        : "meta_question";
      }
    }
    std::string recap = cut(str(turn, "recap"), 560);
    if (!recap.empty()) merged["recap"] = recap;
    std::string hint = cut(str(turn, "inputHint"), limit_of("inputHint"));
    merged["inputHint"] = hint.empty() ? cbtInputHint(services, str(merged, "stage"), merged) : hint;
    // Completion is stamped only on the advancing turn that reaches complete, with a local recap
    // when none was given.
    if (advance && merged["stage"] == "complete" && previous != "complete") {
      merged["completedAt"] = now;
      if (str(merged, "recap").empty()) merged["recap"] = localRecap(services, merged);
    } else if (!advance) {
      // Any held turn removes the completion time.
      merged.erase("completedAt");
    }
    merged["updatedAt"] = now;
    return merged;
  }

  // The turn's reading is laid on the merged state again; an advancing turn at the reality check
  // asks the next open question; a turn at the patterns carries them for the chat screen.
  void finishOutcome(Services& services, const StructuredTurnInput& input, const Json& turn,
                     StructuredTurnOutcome& outcome) const override {
    // The analysis is laid on again so it survives whatever the model wrote.
    Json& state = outcome.state;
    state = applyCbtAnalysis(services, state, input.reading);
    // Only a turn that moves the session on asks the next evidence question; a safety or repair
    // turn at this stage keeps its own words.
    if (str(state, "stage") == "evidence" && !state["evidenceOptions"].empty() &&
        str(turn, "responseMode") == "advance") {
      // Counting answers against the input state lets the prompt thank for a new answer.
      std::string prompt = cbtEvidencePrompt(services, state, input.state["evidenceResponses"].size());
      if (!prompt.empty()) outcome.replyText = prompt;
    }
    auto slugs = slugs_of_list(services, string_list(state["distortions"]));
    std::string before = str(input.state, "stage");
    std::string after = str(state, "stage");
    // Patterns go to the message fields when the turn started or ended at the pattern step or the
    // reality check.
    if (!slugs.empty() &&
        (before == "distortions" || before == "evidence" || after == "distortions" || after == "evidence")) {
      outcome.messageFields["cbtDistortionSlugs"] = slugs;
      outcome.messageFields["cbtDistortionExplanations"] = state["distortionExplanations"];
    }
  }

  // ---- The model's request ----

  std::string systemPrompt(Services& services, const std::string&) const override {
    // Built from this type's table.
    return build_system_prompt(services, table());
  }
  std::string buildUserContent(Services& services, const StructuredTurnInput& input) const override {
    // Delegates to the request builder above.
    return build_user_content(input);
  }

  // ---- The card ----

  Json recapCard(Services& services, const Json& state) const override { return build_recap_card(services, state); }

  Json cardDetails(Services& services, const Json& state) const override {
    std::string stage = str(state, "stage");
    // The stage's position; e.g. evidence is index 3, giving 4 × 100 / 8 = 50, and the result is
    // never below 8.
    size_t index = std::find(order().begin(), order().end(), stage) - order().begin();
    std::string hold = str(state, "holdReason");
    // Both clarification and meta holds show the clarifying word.
    std::string hold_word = hold == "clarification" || hold == "meta_question" ? say(services, "card.holdWords.clarifying")
                            : hold == "missed_point"   ? say(services, "card.holdWords.repairing")
                            : hold == "high_intensity" ? say(services, "card.holdWords.safetyPause")
                                                       : "";
    Json details = {{"progressPercent", std::max(8.0, text::round_half_up((index + 1) * 100.0 / order().size()))},
                    {"holdWord", hold_word},
                    {"expandLabel", say(services, "card.expand")},
                    {"collapseLabel", say(services, "card.collapse")}};
    if (!str(state, "automaticThought").empty()) {
      details["keyLine"] = say(services, "card.thought", {{"value", str(state, "automaticThought")}});
    }
    auto slugs = slugs_of_list(services, string_list(state["distortions"]));
    if (!slugs.empty()) {
      details["patternsHeading"] = say(services, "card.patternsHeading");
      details["patternCards"] = tools::buildDistortionCardList(
          services, {{"slugs", slugs}, {"suggestedSlugs", slugs}, {"explanationsBySlug", state["distortionExplanations"]}});
    }
    // Finished sessions show no hint.
    if (stage != "complete") {
      std::string hint = str(state, "inputHint");
      details["inputHint"] = hint.empty() ? cbtInputHint(services, stage, state) : hint;
    }
    return details;
  }
};

// One shared instance, built on first use.
std::shared_ptr<const CbtSessionType> instance() {
  static const auto type = std::make_shared<const CbtSessionType>();
  return type;
}
struct RegisterCbt {
  // A global object whose constructor registers the type during static initialization.
  RegisterCbt() { registerStructuredSessionType(instance()); }
} register_cbt;

}  // namespace

// A blank record from the shared instance.
Json initialCbtState() { return instance()->blankState(); }

// Normalizes a stored record through the shared instance.
Json normalizeCbtState(Services& services, const Json& raw) { return instance()->normalizeState(services, raw); }

StructuredTurnOutcome completeCbtTurn(Services& services, const StructuredTurnInput& input, const Json& workingState,
                                      const Json& analysis, const Json& answer) {
  // Completes a turn on the given working state and analysis, not on the input's own.
  StructuredTurnInput working = input;
  working.state = workingState;
  working.reading = analysis;
  return instance()->completeTurn(services, working, answer, {});
}

}  // namespace ivra::conversation::sessions::cbt
