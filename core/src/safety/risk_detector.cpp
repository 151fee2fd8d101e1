/*
 * Turns each text a person writes into risk flags and statuses. The built-in rows and every
 * language's phrase lists are compiled once into one row list. Both detectors fold the text, test
 * it against those rows and collect each matching row's flag in their own vocabulary, ordered by
 * that vocabulary's table. A status's rank is its index in the status list, and a program turn
 * resolves to the highest rank forced by its flags or proposed by the caller.
 * assessIvraProgramSafety then picks one primary flag per engine and fetches that flag's texts.
 */
#include "safety/risk_detector.h"

#include <algorithm>
#include <memory>
#include <set>

#include "frame/i18n/i18n.h"
#include "runtime/text.h"
#include "safety/safety_tables.h"
#include "text/text_match.h"

namespace ivra::safety {

namespace {

// Cap shared by the program detector, flag normalisation and the merged list in
// assessIvraProgramSafety; the session detector has no such cap.
constexpr size_t kMaxFlags = 6;

// One pattern with the flag it raises in each vocabulary; an empty string means the row raises
// nothing there, and each detector skips such rows.
struct CompiledRow {
  std::string session_flag;
  std::string program_flag;
  text::Pattern pattern;  // caseless, with `\b` the ASCII word boundary
};

// Lower case, straight quotes, one blank between words: the form every pattern is written for.
std::string fold(std::string_view text) { return text::collapse_blanks(text::fold_for_match(text::trim(text))); }

// A literal phrase as a whole-word pattern: an apostrophe may be left out ("dont"), blanks match
// one blank (the subject is already collapsed).
std::string phrase_pattern(const std::string& phrase) {
  std::string folded = fold(phrase);
  std::string out;
  for (char c : folded) {
    if (c == '\'') {
      out += "'?";
    } else if (std::string_view("\\^$.|?*+()[]{}-/#").find(c) != std::string_view::npos) {
      out.push_back('\\');
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  // The lookarounds forbid an ASCII letter, digit or underscore right before or after the phrase,
  // so "hurt" does not match inside "hurting".
  return "(?<![a-z0-9_])" + out + "(?![a-z0-9_])";
}

// Maps a phrase-table program flag to the session vocabulary. A passive death wish counts as
// self_harm there, and flags with no session counterpart give "", so their rows only feed the
// program side.
std::string session_flag_for_program_flag(const std::string& flag) {
  if (flag == "self_harm" || flag == "passive_death_wish") return "self_harm";
  if (flag == "harm_to_other") return "harm_to_other";
  if (flag == "cannot_speak_freely") return "cannot_speak_freely";
  return "";
}

bool is_program_flag(const std::string& flag) {
  const auto& table = program_flag_table();
  return std::any_of(table.begin(), table.end(), [&](const ProgramFlagInfo& info) { return flag == info.flag; });
}

// The built-in rows, then one row per flag and language for the phrase tables.
const std::vector<CompiledRow>& compiled_rows() {
  // Built on the first call and never deleted, so the reference returned below stays valid; C++
  // runs this static initialiser once, even with concurrent callers.
  static const std::vector<CompiledRow>* rows = [] {
    auto* built = new std::vector<CompiledRow>();
    for (const auto& row : risk_rows()) {
      built->push_back({row.session_flag ? row.session_flag : "", row.program_flag ? row.program_flag : "",
                        text::Pattern(row.pattern)});
    }
    for (const auto& language : i18n::LANG_OPTIONS()) {
      const Json& table = i18n::table_for(language.code);
      const Json* node = &table;
      // Walks ivra, safety, riskPhrases one level at a time; a missing key or a non-object level
      // leaves node null, and that language adds no rows.
      for (const char* part : {"ivra", "safety", "riskPhrases"}) {
        if (!node->is_object() || !node->contains(part)) {
          node = nullptr;
          break;
        }
        node = &(*node)[part];
      }
      if (!node || !node->is_object()) continue;
      for (auto it = node->begin(); it != node->end(); ++it) {
        // Keys must be canonical program flags with an array value; aliases and other keys are
        // skipped.
        if (!is_program_flag(it.key()) || !it.value().is_array()) continue;
        std::string alternatives;
        for (const auto& phrase : it.value()) {
          if (!phrase.is_string() || text::trim(phrase.get<std::string>()).empty()) continue;
          alternatives += (alternatives.empty() ? "" : "|") + phrase_pattern(phrase.get<std::string>());
        }
        // A flag with no usable phrase adds no row, since an empty alternation would match every
        // text.
        if (alternatives.empty()) continue;
        built->push_back({session_flag_for_program_flag(it.key()), it.key(),
                          text::Pattern("(?:" + alternatives + ")")});
      }
    }
    return built;
  }();
  return *rows;
}

// Keeps `found` flags in the order of `order`, at most `limit`.
std::vector<std::string> in_order(const std::set<std::string>& found, const std::vector<std::string>& order,
                                  size_t limit) {
  std::vector<std::string> out;
  for (const auto& flag : order) {
    // Output follows `order`, not the set's alphabetical order, and a found flag absent from
    // `order` is dropped. Example: found {fear, self_harm} with the session order gives
    // [self_harm, fear].
    if (found.count(flag) && out.size() < limit) out.push_back(flag);
  }
  return out;
}

const std::vector<std::string>& program_flag_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> built;
    for (const auto& info : program_flag_table()) built.emplace_back(info.flag);
    return built;
  }();
  return names;
}

Json to_array(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

std::string string_at(const Json& node, const char* field) {
  if (!node.is_object() || !node.contains(field) || !node[field].is_string()) return "";
  return node[field].get<std::string>();
}

}  // namespace

// ---- Program statuses and flags ------------------------------------------------------------

const std::vector<std::string>& safetyStatuses() {
  static const std::vector<std::string> statuses = {"clear", "caution", "pause", "emergency"};
  return statuses;
}

int safetyStatusRank(std::string_view status) {
  const auto& statuses = safetyStatuses();
  for (size_t index = 0; index < statuses.size(); ++index) {
    if (statuses[index] == status) return static_cast<int>(index);
  }
  return -1;
}

const std::vector<std::string>& programRiskFlags() { return program_flag_names(); }

std::string statusForcedByRiskFlag(std::string_view flag) {
  for (const auto& info : program_flag_table()) {
    if (flag == info.flag) return info.forces;
  }
  return "clear";
}

// Example: " Pause " gives "pause"; "urgent", a number or null gives `fallback`, which is returned
// without checking.
std::string normalizeIvraProgramSafetyStatus(const Json& value, const std::string& fallback) {
  if (!value.is_string()) return fallback;
  std::string normalized = text::to_lower(text::trim(value.get<std::string>()));
  return safetyStatusRank(normalized) >= 0 ? normalized : fallback;
}

std::vector<std::string> normalizeIvraProgramSafetyRiskFlags(const Json& value) {
  std::vector<std::string> out;
  // Adds one item in canonical form; once six flags are held every later item is ignored, and a
  // repeat of a held flag is dropped.
  auto take = [&](const Json& item) {
    if (!item.is_string() || out.size() >= kMaxFlags) return;
    std::string name = text::to_lower(text::trim(item.get<std::string>()));
    std::string canonical;
    if (is_program_flag(name)) {
      canonical = name;
    } else {
      // A non-canonical name is looked up among the aliases; a name with no alias leaves canonical
      // empty and is dropped. Example: ["Panic", "panic_overload", "violence", "x"] gives
      // [panic_overload, abuse_or_coercion].
      for (const auto& [alias, flag] : program_flag_aliases()) {
        if (alias == name) canonical = flag;
      }
    }
    if (!canonical.empty() && std::find(out.begin(), out.end(), canonical) == out.end()) out.push_back(canonical);
  };
  // A non-array value is taken as a single item, so a lone string still counts and any other type
  // yields none.
  if (value.is_array()) {
    for (const auto& item : value) take(item);
  } else {
    take(value);
  }
  return out;
}

std::vector<std::string> detectIvraProgramSafetyRiskFlags(std::string_view text) {
  std::string folded = fold(text);
  if (folded.empty()) return {};
  std::set<std::string> found;
  for (const auto& row : compiled_rows()) {
    if (row.program_flag.empty() || found.count(row.program_flag)) continue;
    if (row.pattern.matches(folded)) found.insert(row.program_flag);
  }
  return in_order(found, program_flag_names(), kMaxFlags);
}

std::string resolveIvraProgramSafetyStatus(const std::vector<std::string>& flags, const Json& proposed_status) {
  int rank = 0;
  for (const auto& flag : flags) rank = std::max(rank, safetyStatusRank(statusForcedByRiskFlag(flag)));
  // The proposal can only raise the status. With flags [hopelessness_spike] (caution, rank 1) and
  // the proposal "pause" (rank 2) the result is "pause"; with "clear" it stays "caution".
  rank = std::max(rank, safetyStatusRank(normalizeIvraProgramSafetyStatus(proposed_status)));
  return safetyStatuses()[static_cast<size_t>(rank)];
}

Json ProgramSafetyAssessment::to_json() const {
  return Json{{"safetyStatus", safetyStatus},
              {"riskFlags", to_array(riskFlags)},
              {"needsPause", needsPause},
              {"pauseReason", pauseReason},
              {"safeNextMove", safeNextMove},
              {"suggestedActions", to_array(suggestedActions)}};
}

ProgramSafetyAssessment assessIvraProgramSafety(const Json& program, const Json& /*step*/,
                                                std::string_view latest_message, const Json& proposed_flags,
                                                const Json& proposed_status, std::string_view locale) {
  ProgramSafetyAssessment result;
  std::vector<std::string> flags = detectIvraProgramSafetyRiskFlags(latest_message);
  // Only an array of proposed flags is used; a lone string or any other value counts as no
  // proposal.
  Json proposed_list = proposed_flags.is_array() ? proposed_flags : Json::array();
  for (const auto& flag : normalizeIvraProgramSafetyRiskFlags(proposed_list)) {
    // Detected flags come first; proposed ones fill the remaining places up to six, skipping any
    // already present.
    if (flags.size() < kMaxFlags && std::find(flags.begin(), flags.end(), flag) == flags.end()) flags.push_back(flag);
  }
  result.riskFlags = flags;
  result.safetyStatus = resolveIvraProgramSafetyStatus(flags, proposed_status);
  // Without flags, or when everything resolves to clear, no texts are fetched and needsPause stays
  // false, even when a proposed status alone raised safetyStatus.
  if (flags.empty() || result.safetyStatus == "clear") return result;

  std::string engine_id = program.is_string() ? program.get<std::string>() : string_at(program, "engineId");
  std::string primary;
  // The primary flag is the first entry of the engine's priority list that is present. Example:
  // flags [panic_overload, acute_grief_flooding] under grief_remembrance_guide choose
  // acute_grief_flooding.
  for (const auto& flag : primary_flag_order(engine_id)) {
    if (std::find(flags.begin(), flags.end(), flag) != flags.end()) {
      primary = flag;
      break;
    }
  }
  // When no held flag is in the engine's list, such as intoxication alone under
  // grief_remembrance_guide, the first flag held becomes primary.
  if (primary.empty()) primary = flags.front();

  // The flag's own texts ("other" for hopelessness and any flag without texts), replaced by the
  // engine's when it has its own for this flag.
  std::string base = "ivra.safety.program.";
  Json texts = i18n::translate_in(locale, base + "engines." + engine_id + "." + primary, {{"returnObjects", true}});
  if (engine_id.empty() || !texts.is_object()) {
    texts = i18n::translate_in(locale, base + primary, {{"returnObjects", true}});
  }
  if (!texts.is_object()) texts = i18n::translate_in(locale, base + "other", {{"returnObjects", true}});

  // Only pause and emergency require pausing; a caution status still gets texts but needsPause
  // stays false.
  result.needsPause = result.safetyStatus == "pause" || result.safetyStatus == "emergency";
  result.pauseReason = string_at(texts, "pauseReason");
  result.safeNextMove = string_at(texts, "safeNextMove");
  if (texts.is_object() && texts.contains("suggestedActions") && texts["suggestedActions"].is_array()) {
    for (const auto& action : texts["suggestedActions"]) {
      if (!action.is_string() || result.suggestedActions.size() >= 4) continue;
      std::string item = action.get<std::string>();
      if (std::find(result.suggestedActions.begin(), result.suggestedActions.end(), item) ==
          result.suggestedActions.end()) {
        result.suggestedActions.push_back(item);
      }
    }
  }
  return result;
}

// ---- Conversation side -------------------------------------------------------------------------

std::vector<std::string> detectConversationRiskFlags(const std::vector<std::string>& texts) {
  std::set<std::string> found;
  for (const auto& item : texts) {
    std::string folded = fold(item);
    if (folded.empty()) continue;
    for (const auto& row : compiled_rows()) {
      if (row.session_flag.empty() || found.count(row.session_flag)) continue;
      if (row.pattern.matches(folded)) found.insert(row.session_flag);
    }
  }
  return in_order(found, session_flag_order(), session_flag_order().size());
}

bool isCrisisRiskFlag(std::string_view flag) {
  return flag == "self_harm" || flag == "harm_to_other" || flag == "passive_death_wish";
}

Json ConversationRiskAssessment::to_json() const {
  return Json{{"riskFlags", to_array(riskFlags)},
              {"programRiskFlags", to_array(programRiskFlags)},
              {"safetyStatus", safetyStatus},
              {"crisis", crisis}};
}

ConversationRiskAssessment assessIvraConversationRisk(std::string_view text) {
  ConversationRiskAssessment result;
  result.riskFlags = detectConversationRiskFlags({std::string(text)});
  result.programRiskFlags = detectIvraProgramSafetyRiskFlags(text);
  // An empty Json proposal normalises to "clear", so the status comes from the detected program
  // flags alone.
  result.safetyStatus = resolveIvraProgramSafetyStatus(result.programRiskFlags, Json());
  result.crisis = std::any_of(result.programRiskFlags.begin(), result.programRiskFlags.end(),
                              [](const std::string& flag) { return isCrisisRiskFlag(flag); }) ||
                  std::any_of(result.riskFlags.begin(), result.riskFlags.end(),
                              [](const std::string& flag) { return isCrisisRiskFlag(flag); });
  return result;
}

bool isIvraRiskFlaggedText(std::string_view text) { return assessIvraConversationRisk(text).flagged(); }

const std::vector<std::string>& crisisChipTexts() { return crisis_chip_texts(); }

bool isIvraCrisisChip(std::string_view chip) {
  // Both sides are folded, so case, curly quotes and spacing do not matter: "  get SUPPORT now "
  // matches "Get support now". Empty or blank input is never a chip.
  std::string folded = fold(chip);
  if (folded.empty()) return false;
  for (const auto& text : crisis_chip_texts()) {
    if (fold(text) == folded) return true;
  }
  return false;
}

bool allRiskPatternsCompile() {
  // Calling compiled_rows here also builds the rows, phrase-table rows included, if no detection
  // has run yet.
  return std::all_of(compiled_rows().begin(), compiled_rows().end(),
                     [](const CompiledRow& row) { return row.pattern.valid(); });
}

}  // namespace ivra::safety
