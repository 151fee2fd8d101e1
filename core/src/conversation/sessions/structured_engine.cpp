/*
 * Shared machinery for the guided structured sessions: text checks that judge whether a reply line
 * says something, risk flag status and labels, the table that maps topics to session types,
 * per-thread storage of session records, and the turn loop. Each session type registers a
 * StructuredSessionType object under its type name, and a topic resolves through the type table to
 * that object. Opening a session reads state, chips and card settings inside one store group, and
 * writes start records only when the thread has no user message yet. A turn loads stored state (or
 * the type's initial state) and hands it to the type's runTurn. It then saves the reply, state,
 * chips, summary and thread entry in one group before signalling the change and calling done.
 */
#include "conversation/sessions/structured_engine.h"
#include "runtime/json_limits.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "conversation/conversation_text.h"
#include "text/text_match.h"
#include "threads/threads.h"
#include "conversation/topics.h"
#include "frame/boot.h"
#include "frame/i18n/i18n.h"
#include "frame/store/key_catalogue.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "runtime/text.h"
#include "runtime/json_fields.h"
#include "safety/risk_detector.h"
#include "services/ai_proxy/ai_proxy_client.h"

namespace ivra::conversation::sessions {

using text::fold_for_match;
using text::to_lower;
using text::collapse_blanks;
using text::Pattern;

namespace {

// Counts runs of characters that are not space, tab, newline or carriage return, so "  a b\n"
// gives 2. Other whitespace, such as a non-breaking space, counts as part of a word.
size_t word_count(std::string_view input) {
  size_t words = 0;
  bool in_word = false;
  for (char c : input) {
    bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (!blank && !in_word) ++words;
    in_word = !blank;
  }
  return words;
}

// Summaries shown in lists: quotes removed, at most `max_words` words and `max_chars` units.
std::string shorten_words(const std::string& input, size_t max_words, size_t max_chars) {
  std::string cleaned;
  for (char c : input) {
    // Quote characters are dropped rather than replaced by a space, so "don't" becomes "dont" and
    // stays one word.
    if (c == '"' || c == '\'' || c == '`') continue;
    cleaned.push_back(c == '\n' ? ' ' : c);
  }
  std::string collapsed = collapse_blanks(cleaned);
  std::string kept;
  size_t words = 0;
  size_t start = 0;
  // Splits on single spaces after collapse_blanks and keeps whole pieces until max_words is
  // reached. Text past that word limit is dropped silently, with no ellipsis.
  while (start < collapsed.size() && words < max_words) {
    size_t blank = collapsed.find(' ', start);
    if (blank == std::string::npos) blank = collapsed.size();
    if (!kept.empty()) kept += ' ';
    kept += collapsed.substr(start, blank - start);
    ++words;
    start = blank + 1;
  }
  // Length is measured in UTF-16 units. When the text is too long, it keeps max_chars - 1 units,
  // trims them and adds an ellipsis, so a 170-unit limit gives at most 169 units plus the
  // ellipsis.
  if (text::utf16_length(kept) > max_chars) kept = text::trim(text::utf16_prefix(kept, max_chars - 1)) + "\u2026";
  return kept;
}

// The whole folded message must be one of these fillers, with optional blanks and trailing
// punctuation, or a bare "what?". "ok, let's go" does not match because more text follows the
// filler.
const Pattern& weak_pattern() {
  static const Pattern pattern(
      "^\\s*(?:ok|okay|k+|sure|fine|yes|yeah|yep|no|nope|maybe|idk|i don't know|i dont know|dont know|not sure|"
      "unsure|help|help me|can you help me|please help|huh)\\s*[.!?,]*\\s*$|^\\s*what\\s*\\?+\\s*$");
  return pattern;
}

// The phrases are matched as whole words through containsStructuredPhrase, so "wtf" buried inside
// a longer word does not count.
const std::vector<std::string>& frustration_phrases() {
  static const std::vector<std::string> phrases = {
      "not helpful", "this is not helpful", "that is not helpful", "this does not help", "that does not help",
      "this doesn't help", "that doesn't help", "what are you talking about", "that missed the point",
      "this missed the point", "that is not the point", "this is not the point", "that is not what i mean",
      "this is not what i mean", "that makes no sense", "this makes no sense", "this is trash", "that is trash",
      "this is bad", "that is bad", "this is poor", "that is poor", "this is random", "that is random",
      "bus trash", "what the fuck", "wtf", "slow down", "start over", "you are not listening",
      "you're not listening"};
  return phrases;
}

// Pairs a session flag name with the fallback label used when no localized label is looked up.
struct RiskLabel {
  const char* flag;
  const char* label;
};

// How each session flag is shown; the patterns live in the one risk detector.
const std::vector<RiskLabel>& risk_rules() {
  // The order of this table only affects lookup. Formatted output follows the order of the flags
  // passed in.
  static const std::vector<RiskLabel> labels = {
      {"self_harm", "self-harm"},   {"harm_to_other", "harm to other"},
      {"violence", "violence"},     {"threat", "threat"},
      {"coercion", "coercion"},     {"cannot_speak_freely", "cannot speak freely"},
      {"fear", "fear"},
  };
  return labels;
}

// The map is created on first use and never destroyed, so lookups keep working even while static
// objects are being torn down.
std::map<std::string, std::shared_ptr<const StructuredSessionType>>& registry() {
  static auto* types = new std::map<std::string, std::shared_ptr<const StructuredSessionType>>();
  return *types;
}

// The cut keeps limit - 1 units and adds three dots, so the result can reach limit + 2 units; a
// 60-unit limit allows 59 + 3 = 62.
std::string cut_card(const std::string& value, size_t limit) {
  std::string trimmed = text::trim(value);
  if (text::utf16_length(trimmed) <= limit) return trimmed;
  return text::utf16_prefix(trimmed, limit - 1) + "...";
}

}  // namespace

// ---- Shared helpers ------------------------------------------------------------------------

bool hasMeaningfulStructuredUpdateValue(const Json& value) {
  // Recurses through arrays: an array counts only if some item counts, so ["", "  "] does not
  // while [0] does. A non-empty object counts without its contents being inspected. Numbers and
  // booleans always count, including 0 and false.
  if (value.is_null()) return false;
  if (value.is_string()) return !text::trim(value.get<std::string>()).empty();
  if (value.is_array()) {
    return std::any_of(value.begin(), value.end(), [](const Json& item) { return hasMeaningfulStructuredUpdateValue(item); });
  }
  if (value.is_number() || value.is_boolean()) return true;
  if (value.is_object()) return !value.empty();
  return false;
}

std::string normalizeStructuredLine(std::string_view input, size_t limit) {
  // Blanks are collapsed first and the result is then cut to limit UTF-16 units.
  return text::utf16_prefix(collapse_blanks(input), limit);
}

bool isStructuredQuestionMessage(std::string_view input) {
  // Only a final '?' after trimming marks a question, so "why? because it hurts" is not one.
  std::string trimmed = text::trim(input);
  return !trimmed.empty() && trimmed.back() == '?';
}

bool hasStructuredWeakReplySignal(std::string_view input) { return weak_pattern().matches(fold_for_match(input)); }

std::string normalizeStructuredPhraseText(std::string_view input) {
  // After folding, every character other than an ASCII letter, digit or apostrophe becomes a
  // space. The result is padded with one space on each side so that a plain find matches only
  // whole words; "This is BAD!" becomes " this is bad ".
  std::string lowered = fold_for_match(input);
  std::string out;
  for (char c : lowered) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'';
    out.push_back(keep ? c : ' ');
  }
  out = collapse_blanks(out);
  return " " + out + " ";
}

bool containsStructuredPhrase(std::string_view input, const std::vector<std::string>& phrases) {
  std::string haystack = normalizeStructuredPhraseText(input);
  for (const auto& phrase : phrases) {
    std::string needle = normalizeStructuredPhraseText(phrase);
    // An empty phrase normalizes to two spaces and is skipped, so it cannot match every input. A
    // single-letter phrase such as " a " (3 chars) is still searched.
    if (needle.size() > 2 && haystack.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool hasStructuredFrustrationSignal(std::string_view input) {
  return containsStructuredPhrase(input, frustration_phrases());
}

bool isStructuredClarifyQuestion(std::string_view input) {
  // Covers only questions about the word distortion, or about "that" asked in the same defining
  // sense.
  static const Pattern pattern(
      "\\bwhat is a distortion\\b|\\bwhat do you mean by distortion|\\bwhat does (?:that|distortion) mean\\b|"
      "\\bcan you explain (?:that|distortion)\\b|\\bdefine (?:distortion|that)\\b|\\bwhy is (?:that|this) a distortion\\b");
  return pattern.matches(fold_for_match(input));
}

bool isStructuredMetaQuestion(std::string_view input) {
  static const Pattern pattern(
      "\\bwhat do you mean\\b|\\bwhat am i supposed to\\b|\\bhow do i answer\\b|\\bcan you give me an example\\b|"
      "\\bwhat should i say\\b|\\bwhat does that mean\\b|\\bwhat are you asking\\b");
  // Clarify questions take priority. "what does that mean" matches the clarify pattern and never
  // counts as meta, even though the meta pattern lists it as well.
  return !isStructuredClarifyQuestion(input) && pattern.matches(fold_for_match(input));
}

std::string getStructuredReplyGuardReason(std::string_view input) {
  // The order of the checks sets precedence. "this makes no sense?" is "resistance", not
  // "question", and "help?" is "weak" before it can become "question". An empty string means no
  // guard applies.
  if (hasStructuredFrustrationSignal(input)) return "resistance";
  if (hasStructuredWeakReplySignal(input)) return "weak";
  if (isStructuredClarifyQuestion(input)) return "clarify";
  if (isStructuredMetaQuestion(input)) return "meta";
  if (isStructuredQuestionMessage(input)) return "question";
  return "";
}

bool isMeaningfulStructuredLine(std::string_view input, size_t minChars) {
  std::string line = normalizeStructuredLine(input);
  if (line.empty()) return false;
  std::string reason = getStructuredReplyGuardReason(line);
  // "resistance" is not rejected here, so a frustrated but long line can still count as content. A
  // plain question is handled by the word-count rule below.
  if (reason == "weak" || reason == "clarify" || reason == "meta") return false;
  // A question of up to 10 words is never taken as an answer. A longer line ending in '?' can
  // still count if it meets the length.
  if (isStructuredQuestionMessage(line) && word_count(line) <= 10) return false;
  // With minChars 8, "work sux" (8 units) passes and "tired" (5 units) fails.
  return text::utf16_length(line) >= minChars;
}

bool hasMeaningfulStructuredList(const Json& list, size_t minChars) {
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(), [minChars](const Json& item) {
    // Items that are not strings are ignored rather than rejected.
    return item.is_string() && isMeaningfulStructuredLine(item.get<std::string>(), minChars);
  });
}

bool shouldSeedStructuredFallbackFromUserText(std::string_view input, size_t minChars) {
  // The person's own message seeds a missing field under exactly the rules for a meaningful line.
  return isMeaningfulStructuredLine(input, minChars);
}

std::string clampSequentialStructuredStage(const std::string& current, const std::string& proposed,
                                           const std::vector<std::string>& order) {
  // Moves forward by at most one stage and backward freely. With order [a,b,c,d] and current b,
  // proposing d gives c, proposing b gives b and proposing a gives a. An unknown current or
  // proposed stage keeps the current one.
  auto current_at = std::find(order.begin(), order.end(), current);
  auto proposed_at = std::find(order.begin(), order.end(), proposed);
  if (current_at == order.end() || proposed_at == order.end()) return current;
  if (proposed_at <= current_at + 1) return proposed;
  return *(current_at + 1);
}

Json readStructuredWholeNumber(const Json& value, double low, double high) {
  double number = 0;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    std::string trimmed = text::trim(value.get<std::string>());
    char* end = nullptr;
    // The whole trimmed string must parse, so "7" works while "7 points" and "" give null. strtod
    // also accepts forms such as "1e1".
    number = std::strtod(trimmed.c_str(), &end);
    if (trimmed.empty() || !end || *end != '\0') return nullptr;
  } else {
    return nullptr;
  }
  // Infinity and NaN, from numbers or strings such as "inf", give null instead of being clamped.
  if (!std::isfinite(number)) return nullptr;
  // Rounds half up, then clamps: with bounds 0..10, "6.5" becomes 7 and 14 becomes 10.
  return static_cast<int>(std::clamp(text::round_half_up(number), low, high));
}

Json mergeStructuredTurnUpdates(const Json& base, const Json& updates) {
  // A base that is not an object is replaced by an empty object, so the updates start from
  // nothing.
  Json merged = base.is_object() ? base : Json::object();
  if (!updates.is_object()) return merged;
  for (auto it = updates.begin(); it != updates.end(); ++it) {
    // Only meaningful values overwrite. An update of "", null or [] leaves the earlier value in
    // place, while false and 0 do overwrite it.
    if (hasMeaningfulStructuredUpdateValue(*it)) merged[it.key()] = *it;
  }
  return merged;
}

std::string cleanStructuredReplyText(std::string_view input) {
  // A dash between words reads as a pause, which a comma carries; a hyphen inside a word stays.
  static const Pattern kDashes("\\s*[\\x{2014}\\x{2013}]\\s*|\\s+-\\s*|\\s*-\\s+");
  static const Pattern kBullets("[\\x{2022}\\x{25AA}\\x{00B7}]");
  static const Pattern kDoubleBlanks("[ \\t]{2,}");
  static const Pattern kCommaRuns(",\\s*,");
  // The order matters. Dashes become ", " first, which can leave ", ," next to an existing comma,
  // so comma runs are merged afterwards and double blanks last. "tired — really" becomes "tired,
  // really", and "well-being" keeps its hyphen.
  std::string out = kDashes.replace(input, ", ", true);
  out = kBullets.replace(out, "", true);
  out = kCommaRuns.replace(out, ",", true);
  out = kDoubleBlanks.replace(out, " ", true);
  return text::trim(out);
}

std::vector<std::string> cleanStructuredChips(const Json& chips) {
  std::vector<std::string> cleaned;
  if (!chips.is_array()) return cleaned;
  std::set<std::string> seen;
  for (const auto& chip : chips) {
    if (!chip.is_string()) continue;
    std::string value = collapse_blanks(chip.get<std::string>());
    if (value.empty()) continue;
    // A chip longer than 56 units keeps 55 units plus an ellipsis.
    if (text::utf16_length(value) > 56) value = text::utf16_prefix(value, 55) + "\u2026";
    // Duplicates are found case-insensitively after truncation, and the first spelling wins.
    if (!seen.insert(to_lower(value)).second) continue;
    cleaned.push_back(value);
    // At most four chips survive, taken in their stored order.
    if (cleaned.size() >= 4) break;
  }
  return cleaned;
}

// ---- Risk -----------------------------------------------------------------------------------

// One detector serves every text a person writes; the sessions read its session vocabulary.
std::vector<std::string> detectStructuredRiskFlags(const std::vector<std::string>& texts) {
  return safety::detectConversationRiskFlags(texts);
}

std::string getStructuredRiskFlagLabel(const std::string& flag) {
  for (const auto& rule : risk_rules()) {
    if (flag == rule.flag) return rule.label;
  }
  // A flag missing from the table is shown under its raw name.
  return flag;
}

std::string getStructuredRiskStatus(const std::vector<std::string>& flags) {
  if (flags.empty()) return "clear";
  // Only a list made entirely of "fear" gives "caution". Any other flag, alone or together with
  // fear, gives "pause", so ["fear","threat"] pauses.
  bool only_fear = std::all_of(flags.begin(), flags.end(), [](const std::string& flag) { return flag == "fear"; });
  return only_fear ? "caution" : "pause";
}

std::string formatStructuredRiskFlags(const std::vector<std::string>& flags) {
  std::string joined;
  for (const auto& flag : flags) joined += (joined.empty() ? "" : ", ") + getStructuredRiskFlagLabel(flag);
  return joined;
}

std::string formatStructuredRiskFlagLabels(Services& services, const std::vector<std::string>& flags) {
  std::string joined;
  for (const auto& flag : flags) {
    // A missing localized entry falls back to the raw flag name, not to the English label in
    // risk_rules.
    std::string label = conversation::text(services, "ivra.thoughtChat.session.riskFlags." + flag);
    joined += (joined.empty() ? "" : ", ") + (label.empty() ? flag : label);
  }
  return joined;
}

// ---- Session types --------------------------------------------------------------------------

// The names in the fourth column name the exercise to the model; the person's texts of a type
// live in the text table under its type key.
const std::vector<SessionTypeInfo>& structuredSessionTypes() {
  // not-shown: begin (names for the model)
  static const std::vector<SessionTypeInfo> types = {
      {"cbt", {"cbt"}, "", 380, "CBT", true, ""},
      {"anxietyReset", {"anxiety"}, "anxiety_reset", 360, "Anxiety Spiral Reset", false, ""},
      {"overthinking", {"stress"}, "overthinking_breaker", 360, "Overthinking Breaker", false, ""},
      {"conflictRepair", {"relationships"}, "conflict_repair", 420, "Conflict Repair", false, ""},
      {"selfWorth", {"self_worth"}, "inner_critic_reset", 360, "Inner Critic Reset", false, ""},
      {"motivation", {"motivation", "school_stress", "focus"}, "activation_sprint", 340, "Activation Sprint", false, ""},
      {"dbt", {"dbt"}, "dbt_regulation_reset", 440, "DBT regulation", true, ""},
      {"act", {"act"}, "act_flexibility_reset", 360, "ACT flexibility", true, ""},
      {"sleep", {"sleep"}, "night_winddown_reset", 340, "Night Wind-down Reset", false, ""},
  };
  // not-shown: end
  return types;
}

std::optional<SessionTypeInfo> structuredSessionTypeForTopic(const std::string& topicKey) {
  // Each entry is copied, so the per-topic overrides below never change the shared table.
  for (auto info : structuredSessionTypes()) {
    if (std::find(info.topics.begin(), info.topics.end(), topicKey) == info.topics.end()) continue;
    // The motivation type serves three topics. school_stress and focus get their own text topic
    // and model-facing name, while motivation keeps the type's own.
    if (topicKey == "school_stress") {
      info.textTopic = topicKey;
      info.promptName = "School Stress Reset";  // not-shown: a name for the model
    } else if (topicKey == "focus") {
      info.textTopic = topicKey;
      info.promptName = "Focus Reset";  // not-shown: a name for the model
    }
    return info;
  }
  return std::nullopt;
}

std::string structuredTypeText(Services& services, const SessionTypeInfo& info, const std::string& field) {
  const std::string root = "ivra.thoughtChat.sessionTypes.";
  if (!info.textTopic.empty()) {
    // Topic texts override type texts field by field, and an empty topic text falls back to the
    // type key.
    std::string own = conversation::text(services, root + "topics." + info.textTopic + "." + field);
    if (!own.empty()) return own;
  }
  return conversation::text(services, root + info.type + "." + field);
}

std::string structuredTypeText(Services& services, const std::string& type, const std::string& field) {
  // With only the type set, the lookup goes straight to the type's keys.
  SessionTypeInfo info;
  info.type = type;
  return structuredTypeText(services, info, field);
}

// ---- The risk stop ----------------------------------------------------------------------------

bool isStoppingStructuredRisk(const std::vector<std::string>& flags) {
  // Only these three flags stop a session. Fear, violence, coercion and cannot_speak_freely let it
  // go on.
  return std::any_of(flags.begin(), flags.end(), [](const std::string& flag) {
    return flag == "self_harm" || flag == "harm_to_other" || flag == "threat";
  });
}

RiskStop structuredRiskStop(Services& services) {
  RiskStop stop;
  // Every session type uses the crisis text and chips stored under the CBT safety keys.
  stop.text = conversation::text(services, "ivra.thoughtChat.cbt.safety.crisisText");
  Json chips = conversation::text_object(services, "ivra.thoughtChat.cbt.safety.crisisChips");
  // A value that is not an array gives no chips, and array items that are not strings are skipped.
  if (chips.is_array()) {
    for (const auto& chip : chips) {
      if (chip.is_string()) stop.chips.push_back(chip.get<std::string>());
    }
  }
  return stop;
}

std::optional<RiskStop> structuredRiskStopFor(Services& services, std::string_view message) {
  // Only this one message is scanned; earlier messages in the thread are not.
  if (!isStoppingStructuredRisk(detectStructuredRiskFlags({std::string(message)}))) return std::nullopt;
  return structuredRiskStop(services);
}

std::string structuredSessionKey(const std::string& threadId, const SessionTypeInfo& info) {
  // Keys depend on the thread and the type name, not the topic. Topics that share a type, such as
  // motivation, school_stress and focus, therefore share one record within a thread.
  return keys::thread_key(threadId, info.type + "Session");
}
std::string structuredChipsKey(const std::string& threadId, const SessionTypeInfo& info) {
  return keys::thread_key(threadId, info.type + "Chips");
}
std::string structuredCardPrefsKey(const std::string& threadId, const SessionTypeInfo& info) {
  // A type with sessionCardPrefsKey set stores under "SessionCardPrefs", and every other type
  // under "CardPrefs".
  return keys::thread_key(threadId, info.type + (info.sessionCardPrefsKey ? "SessionCardPrefs" : "CardPrefs"));
}

Json getIvraGuidedSessionBlueprints(Services& services) {
  // The English blueprints serve both as the fallback and as the set of ids each language must
  // cover.
  Json english = i18n::translate_in("en", "ivra.guidedSessionBlueprints", {{"returnObjects", true}});
  Json current = i18n::getTranslationObject(services, "ivra.guidedSessionBlueprints", english);
  // If the current language gives no object, English is returned, or an empty object when English
  // is missing too.
  if (!current.is_object()) return english.is_object() ? english : Json::object();
  // A language whose blueprint lacks stages keeps the English one.
  for (auto it = english.begin(); english.is_object() && it != english.end(); ++it) {
    // An English blueprint that is missing in the current language, is not an object there, or
    // lacks "stages" there is replaced whole by the English one. Ids found only in the current
    // language stay.
    if (!current.contains(it.key()) || !current[it.key()].is_object() || !current[it.key()].contains("stages")) {
      current[it.key()] = *it;
    }
  }
  return current;
}

Json getIvraGuidedSessionBlueprint(Services& services, const std::string& id) {
  Json all = getIvraGuidedSessionBlueprints(services);
  // An unknown id gives null.
  return all.contains(id) ? all[id] : Json(nullptr);
}

Json buildStructuredRecapCard(const std::string& title, const std::string& summary, const std::string& insight,
                              const std::string& nextStep, const std::string& rememberLine) {
  std::vector<std::pair<const char*, std::string>> sections = {{"summary", cut_card(summary, 220)},
                                                                {"insight", cut_card(insight, 180)},
                                                                {"nextStep", cut_card(nextStep, 180)},
                                                                {"rememberLine", cut_card(rememberLine, 180)}};
  std::vector<std::string> seen;
  bool any = false;
  Json card = {{"title", cut_card(title, 60)}};
  for (auto& [field, value] : sections) {
    // Sections are compared by the lowercased first 260 units of their cut text. A section equal
    // to an earlier one is blanked, so an insight that repeats the summary shows as "".
    std::string probe = text::utf16_prefix(to_lower(value), 260);
    if (!value.empty() && std::find(seen.begin(), seen.end(), probe) != seen.end()) value.clear();
    if (!value.empty()) {
      seen.push_back(probe);
      any = true;
    }
    card[field] = value;
  }
  // A card whose four sections are all empty is null, even when it has a title.
  return any ? card : Json(nullptr);
}

void registerStructuredSessionType(std::shared_ptr<const StructuredSessionType> type) {
  // Registering the same type name again replaces the earlier object.
  registry()[type->info().type] = std::move(type);
}

const StructuredSessionType* findStructuredSessionType(Services&, const std::string& topicKey) {
  // An unknown topic, or a known topic whose type was never registered, gives nullptr.
  auto info = structuredSessionTypeForTopic(topicKey);
  if (!info) return nullptr;
  auto it = registry().find(info->type);
  return it == registry().end() ? nullptr : it->second.get();
}

// not-shown: begin (instructions for the model)
std::string buildStructuredTranscript(const Json& messages) {
  std::vector<std::string> lines;
  if (messages.is_array()) {
    // Walks from the newest message backwards and stops after 10 user or assistant lines; other
    // roles are skipped without counting. The lines are then reversed into chronological order.
    for (auto it = messages.rbegin(); it != messages.rend() && lines.size() < 10; ++it) {
      std::string role = str(*it, "role");
      if (role != "user" && role != "assistant") continue;
      lines.push_back((role == "user" ? "User: " : "Ivra: ") + collapse_blanks(str(*it, "text")));
    }
  }
  std::reverse(lines.begin(), lines.end());
  std::string transcript;
  for (const auto& line : lines) transcript += (transcript.empty() ? "" : "\n") + line;
  return transcript;
}
// not-shown: end

Json buildStructuredRequest(const std::string& systemPrompt, const std::string& userContent, int maxTokens) {
  return {{"messages", Json::array({{{"role", "system"}, {"content", systemPrompt}},
                                    {{"role", "user"}, {"content", userContent}}})},
          {"temperature", 0.35},
          {"maxTokens", maxTokens}};
}

Json readStructuredJsonAnswer(const Json& answer) {
  std::string raw = text::trim(str(answer, "text"));
  if (raw.empty()) return nullptr;
  Json parsed = parse_json_bounded(raw);
  // If the whole text is not JSON, the span from the first '{' to the last '}' is tried, which
  // recovers an object wrapped in prose or code fences.
  if (parsed.is_discarded()) {
    size_t open = raw.find('{');
    size_t close = raw.rfind('}');
    if (open != std::string::npos && close != std::string::npos && close > open) {
      parsed = parse_json_bounded(raw.substr(open, close - open + 1));
    }
  }
  // Only an object is accepted; an array or scalar answer gives null, just like unparseable text.
  return !parsed.is_discarded() && parsed.is_object() ? parsed : Json(nullptr);
}

void requestStructuredTurn(Services& services, const Json& request, std::function<void(Json)> done) {
  // A missing answer and an unreadable one both reach done as null.
  ai_proxy::generateIvraMainChatReplyViaProxy(services, request, [done](std::optional<Json> answer) {
    done(answer ? readStructuredJsonAnswer(*answer) : Json(nullptr));
  });
}

// not-shown: begin (instructions for the model)
std::string structuredCommonRule() {
  return buildIvraStructuredAssistantTextLengthRule(getIvraStructuredReplyPolicy(), "assistantText", false, true) +
         " End assistantText with a clear next prompt unless the stage is complete or safety_pause: one focused "
         "question, one 2-3 option choice, or one tiny step the user can react to. Avoid vague endings like \"keep "
         "this in mind as we move forward\", \"we can continue\", or \"when you are ready\" unless you name exactly "
         "what the user can answer next.";
}
// not-shown: end

// ---- Records --------------------------------------------------------------------------------

namespace {

struct Resolved {
  const StructuredSessionType* type = nullptr;
  SessionTypeInfo info;
};

Result<Resolved> resolve(Services& services, const std::string& topicKey) {
  auto info = structuredSessionTypeForTopic(topicKey);
  const auto* type = findStructuredSessionType(services, topicKey);
  // Both lookups must succeed, so a topic listed in the type table whose type is not registered is
  // rejected too.
  if (!info || !type) return Status::InvalidArgument("Not a structured session topic: " + topicKey);  // not-shown
  return Resolved{type, *info};
}

}  // namespace

StructuredCardPrefs StructuredCardPrefs::from_stored(const Json& value) {
  StructuredCardPrefs prefs;
  if (!value.is_object()) return prefs;
  // A field that is missing or not a boolean keeps the struct's default.
  auto flag = [&](const char* field, bool& out) {
    auto found = value.find(field);
    if (found != value.end() && found->is_boolean()) out = found->get<bool>();
  };
  flag("collapsed", prefs.collapsed);
  flag("manual", prefs.manual);
  flag("autoExpandedOnce", prefs.autoExpandedOnce);
  return prefs;
}

Json StructuredCardPrefs::to_json() const {
  return Json{{"collapsed", collapsed}, {"manual", manual}, {"autoExpandedOnce", autoExpandedOnce}};
}

Json StructuredSessionCard::to_json() const {
  return Json{{"title", title},
              {"methodBadge", methodBadge ? Json(*methodBadge) : Json(nullptr)},
              {"stage", stage},
              {"stageLabel", stageLabel},
              {"position", position},
              {"total", total},
              {"headerRight", headerRight},
              {"chipRowHeading", chipRowHeading},
              {"details", details},
              {"recapCard", recapCard}};
}

Json StructuredSessionView::to_json() const {
  return Json{{"state", state},
              {"chips", chips},
              {"cardPrefs", cardPrefs.to_json()},
              {"expanded", expanded},
              {"card", card ? card->to_json() : Json(nullptr)}};
}

namespace {

// A stored record that must be an object: nullopt when absent, Corruption when it cannot be read.
Result<std::optional<Json>> read_record(Services& services, const std::string& key, const char* what) {
  auto stored = readJsonKey(services, key);
  // A read error and a stored value that is not an object both become Corruption. An absent key
  // passes as nullopt.
  if (!stored.ok() || (stored.value() && !stored.value()->is_object())) {
    return Status::Corruption(std::string("The session's ") + what + " cannot be read.");  // not-shown
  }
  return stored.value();
}

Result<StructuredCardPrefs> read_prefs(Services& services, const std::string& key) {
  auto stored = read_record(services, key, "card settings");
  if (!stored.ok()) return stored.status();
  // Absent settings give default prefs.
  return stored.value() ? StructuredCardPrefs::from_stored(*stored.value()) : StructuredCardPrefs{};
}

Result<std::optional<Json>> load_state(Services& services, const Resolved& resolved, const std::string& threadId) {
  auto stored = read_record(services, structuredSessionKey(threadId, resolved.info), "progress");
  // Errors and absent state pass through unchanged. Present state is normalized by the type before
  // use.
  if (!stored.ok() || !stored.value()) return stored;
  return std::optional<Json>(resolved.type->normalizeState(services, *stored.value()));
}

StructuredSessionCard card_of(Services& services, const Resolved& resolved, const std::string& topicKey,
                              const Json& state) {
  const auto& [type, info] = resolved;
  auto order = type->stageOrder(services);
  std::string stage = state.value("stage", "");
  // A stage missing from the order gives index == order.size(), so the position becomes total + 1.
  size_t index = std::find(order.begin(), order.end(), stage) - order.begin();
  StructuredSessionCard card;
  card.details = type->cardDetailsForTopic(services, state, topicKey);
  std::string label = type->stageLabel(services, stage);
  std::string hold = card.details.value("holdWord", "");
  std::string badge = structuredTypeText(services, info, "methodBadge");
  card.title = structuredTypeText(services, info, "cardTitle");
  if (!badge.empty()) card.methodBadge = badge;
  card.stage = stage;
  card.stageLabel = label;
  card.position = static_cast<int64_t>(index + 1);
  card.total = static_cast<int64_t>(order.size());
  // With a hold word the header reads "label · hold"; otherwise it reads the stage position, such
  // as "Facts 2/5".
  card.headerRight = hold.empty() ? label + " " + std::to_string(index + 1) + "/" + std::to_string(order.size())
                                  : label + " \u00B7 " + hold;
  card.chipRowHeading = structuredTypeText(services, info, "chipRowPrefix") + " " + label;
  // The recap card is built only at the "complete" stage and otherwise keeps its default.
  if (stage == "complete") card.recapCard = type->recapCard(services, state);
  return card;
}

}  // namespace

Json readStructuredSessionState(Services& services, const std::string& threadId, const std::string& topicKey) {
  auto state = loadStructuredSessionState(services, threadId, topicKey);
  // An error and absent progress both give null, so callers cannot tell them apart here.
  return state.ok() && state.value() ? *state.value() : Json(nullptr);
}

Result<std::optional<Json>> loadStructuredSessionState(Services& services, const std::string& threadId,
                                                       const std::string& topicKey) {
  auto resolved = resolve(services, topicKey);
  if (!resolved.ok()) return resolved.status();
  return load_state(services, resolved.value(), threadId);
}

std::vector<std::string> readStructuredChips(Services& services, const std::string& threadId,
                                             const std::string& topicKey) {
  auto resolved = resolve(services, topicKey);
  if (!resolved.ok()) return {};
  auto stored = readJsonKey(services, structuredChipsKey(threadId, resolved.value().info));
  if (!stored.ok() || !stored.value()) return {};
  return cleanStructuredChips(*stored.value());
}

Result<StructuredSessionView> openIvraStructuredSession(Services& services, const std::string& threadId,
                                                        const std::string& topicKey) {
  if (!isSafeThreadId(threadId)) return Status::InvalidArgument("Not a usable chat id.");  // not-shown
  auto resolved = resolve(services, topicKey);
  if (!resolved.ok()) return resolved.status();
  const auto& [type, info] = resolved.value();
  // What is read decides what the first opening writes: both in one transaction.
  KvStore::Group group(services.store());
  auto stored = load_state(services, resolved.value(), threadId);
  if (!stored.ok()) return stored.status();
  auto prefs = read_prefs(services, structuredCardPrefsKey(threadId, info));
  if (!prefs.ok()) return prefs.status();
  StructuredSessionView view;
  view.cardPrefs = prefs.value();
  // No stored progress yet: the initial state and the default chips for its stage are shown.
  if (!stored.value()) {
    view.state = type->initialState(services);
    view.chips = type->defaultChips(services, view.state.value("stage", ""));
    auto messages = loadThreadMessages(services, threadId);
    if (!messages.ok()) return messages.status();
    bool has_user_message = false;
    for (const auto& message : messages.value()) has_user_message |= str(message, "role") == "user";
    // If the thread already has a user message, nothing is written and no card is built. The view
    // then carries only the initial state and default chips.
    if (!has_user_message) {
      // The first opening shows the card expanded once and stores the start records.
      view.expanded = !view.cardPrefs.manual && !view.cardPrefs.autoExpandedOnce;
      // The stored settings say collapsed and autoExpandedOnce, so later openings start collapsed
      // unless the person toggles the card.
      view.cardPrefs = StructuredCardPrefs{.collapsed = true, .manual = false, .autoExpandedOnce = true};
      IVRA_TRY_STATUS(services.store().multiSet({{structuredSessionKey(threadId, info), view.state.dump()},
                                                 {structuredChipsKey(threadId, info), Json(view.chips).dump()},
                                                 {structuredCardPrefsKey(threadId, info), view.cardPrefs.to_json().dump()}}));
      // The card shows the state as it is now stored.
      view.card = card_of(services, resolved.value(), topicKey, type->normalizeState(services, view.state));
    }
  } else {
    view.state = std::move(*stored.value());
    view.chips = readStructuredChips(services, threadId, topicKey);
    // Empty stored chips fall back to the stage's default chips. This fallback is not written
    // back.
    if (view.chips.empty()) view.chips = type->defaultChips(services, view.state.value("stage", ""));
    view.card = card_of(services, resolved.value(), topicKey, view.state);
  }
  // After a manual toggle, the stored choice decides: the card is expanded exactly when it is not
  // collapsed.
  if (view.cardPrefs.manual) view.expanded = !view.cardPrefs.collapsed;
  // Every early return above leaves the group uncommitted, so no start records are kept from a
  // failed opening.
  IVRA_TRY_STATUS(group.commit());
  return view;
}

Result<StructuredCardPrefs> toggleIvraStructuredSessionCard(Services& services, const std::string& threadId,
                                                            const std::string& topicKey, bool collapsed) {
  if (!isSafeThreadId(threadId)) return Status::InvalidArgument("Not a usable chat id.");  // not-shown
  auto resolved = resolve(services, topicKey);
  if (!resolved.ok()) return resolved.status();
  std::string key = structuredCardPrefsKey(threadId, resolved.value().info);
  KvStore::Group group(services.store());
  auto prefs = read_prefs(services, key);
  if (!prefs.ok()) return prefs.status();
  StructuredCardPrefs next = prefs.value();
  next.collapsed = collapsed;
  // Marking the prefs as manual makes later openings follow this choice instead of auto-expanding.
  next.manual = true;
  IVRA_TRY_STATUS(services.store().setItem(key, next.to_json().dump()));
  IVRA_TRY_STATUS(group.commit());
  return next;
}

std::optional<StructuredSessionCard> buildIvraStructuredSessionCard(Services& services, const std::string& threadId,
                                                                    const std::string& topicKey) {
  auto resolved = resolve(services, topicKey);
  if (!resolved.ok()) return std::nullopt;
  auto state = load_state(services, resolved.value(), threadId);
  // An unknown topic, unreadable progress or absent progress all give no card.
  if (!state.ok() || !state.value()) return std::nullopt;
  return card_of(services, resolved.value(), topicKey, *state.value());
}

// ---- The turn -------------------------------------------------------------------------------

void runIvraStructuredTurn(Services& services, const Json& turn, ReplyHooks::TurnDone done) {
  std::string threadId = str(turn, "threadId");
  // The topic key is normalized together with the title before the type lookup.
  std::string topicKey = normalizeStarterTopicKey(str(turn, "topicKey"), str(turn, "topicTitle"));
  const StructuredSessionType* type = findStructuredSessionType(services, topicKey);
  auto info = structuredSessionTypeForTopic(topicKey);
  if (!type || !info) {
    // A topic that is not structured ends the turn with nullopt rather than an error Status.
    done(std::nullopt);
    return;
  }
  StructuredTurnInput input;
  input.threadId = threadId;
  input.topicKey = topicKey;
  input.text = text::trim(str(turn, "text"));
  input.messages = turn.contains("messages") && turn["messages"].is_array() ? turn["messages"] : Json::array();
  // Progress that cannot be read is never answered from the start and written over.
  auto stored = loadStructuredSessionState(services, threadId, topicKey);
  if (!stored.ok()) {
    done(stored.status());
    return;
  }
  // Absent progress starts from the type's initial state; unreadable progress already returned
  // above.
  input.state = stored.value() ? std::move(*stored.value()) : type->initialState(services);
  input.locale = i18n::resolveGPTLanguage(services);
  input.tone = "gentle";
  // A stored tone is used only if it is one of the four known values; anything else keeps
  // "gentle".
  if (auto tone = services.store().getItem(std::string(keys::CHAT_TONE_KEY)); tone.ok() && tone.value()) {
    std::string value = text::trim(*tone.value());
    if (value == "gentle" || value == "calm" || value == "proud" || value == "energizing") input.tone = value;
  }
  // The stage is captured before the turn so the first arrival at "complete" can be detected
  // afterwards.
  std::string previousStage = input.state.value("stage", "");
  Json messages = input.messages;
  // The patch keeps the topic key the caller sent, and uses the normalized key only when that was
  // empty.
  Json topicPatch = {{"topicKey", str(turn, "topicKey").empty() ? topicKey : str(turn, "topicKey")}};
  if (!str(turn, "topicTitle").empty()) topicPatch["topicTitle"] = str(turn, "topicTitle");

  // services is captured by reference, so it must outlive the asynchronous callback. Everything
  // else is captured by value.
  type->runTurn(services, input, [&services, type, info = *info, threadId, messages, topicPatch, previousStage,
                                  done](StructuredTurnOutcome outcome) mutable {
    // An empty model reply falls back to the type's fixedSentence text.
    std::string reply = outcome.replyText.empty() ? structuredTypeText(services, info, "fixedSentence") : outcome.replyText;
    Json assistant = {{"id", makeIvraMessageId(services, "a")},
                      {"role", "assistant"},
                      {"text", reply},
                      {"ts", services.clock().now_ms()}};
    // Fields from the outcome are copied last, so they can overwrite id, role, text or ts.
    for (auto it = outcome.messageFields.begin(); it != outcome.messageFields.end(); ++it) assistant[it.key()] = *it;
    messages.push_back(assistant);
    // The reply and the session's progress are kept together, or neither is: a write that fails
    // leaves the group without commit, so it rolls back before `done` hears of it.
    Status saved = [&]() -> Status {
      KvStore::Group group(services.store());
      IVRA_TRY_STATUS(saveThreadMessages(services, threadId, messages, topicPatch));
      IVRA_TRY_STATUS(services.store().multiSet({{structuredSessionKey(threadId, info), outcome.state.dump()},
                                                 {structuredChipsKey(threadId, info), Json(outcome.chips).dump()}}));
      // The recap comes from the state, or else from the type's localRecap. Its save Status is
      // discarded, so a failed summary save does not block the commit.
      std::string recap = text::trim(outcome.state.value("recap", ""));
      if (recap.empty()) recap = text::trim(type->localRecap(services, outcome.state));
      if (!recap.empty()) (void)saveThreadSummary(services, threadId, recap, messages, topicPatch);
      Json patch = topicPatch;
      patch["recapKind"] = "structured";
      patch["recapCard"] = type->recapCard(services, outcome.state);
      // The list summary uses the recap, or else the reply, shortened to 22 words and 170 units.
      patch["summary"] = shorten_words(recap.empty() ? reply : recap, 22, 170);
      patch["updatedAt"] = services.clock().now_ms();
      (void)upsertThreadEntry(services, threadId, patch);
      return group.commit();
    }();
    if (!saved.ok()) {
      done(saved);
      return;
    }

    std::string stage = outcome.state.value("stage", "");
    // The save is registered and a review request considered only on the turn that first reaches
    // "complete", not on later turns that stay there.
    if (stage == "complete" && previousStage != "complete") {
      frame::registerSave(services.store());
      (void)frame::maybeAskForReview(services.store(), services.clock(), "save");
    }
    auto& hooks = replyHooks();
    if (hooks.recordReminderActivity) {
      hooks.recordReminderActivity(services, "reply", Json{{"threadId", threadId}, {"topicKey", topicPatch["topicKey"]}});
    }
    services.emit("conversation.structuredSessionChanged", Json{{"threadId", threadId}, {"stage", stage}});
    // done receives the reply text only after the save has committed and the change event has been
    // emitted.
    done(reply);
  });
}

}  // namespace ivra::conversation::sessions
