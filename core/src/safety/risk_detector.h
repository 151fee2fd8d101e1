// The one risk detector that every text a person writes passes through: free chat, the
// structured sessions, programs and shared sessions. One table of patterns answers in two
// vocabularies: the session flags (self_harm, harm_to_other, violence, threat, coercion,
// cannot_speak_freely, fear) that the session texts and the conflict card use, and the program
// flags with their safety statuses ("clear" < "caution" < "pause" < "emergency").
//
// Matching is case-insensitive with Unicode lower-casing, curly quotes folded to straight ones
// and runs of blanks collapsed; phrases match whole words. Besides the built-in patterns, every
// language's text table may carry common phrasings under "ivra.safety.riskPhrases.<flag>"; all
// shipped languages are checked, whatever the interface language, so a message in any of them is
// caught. Everything here is pure and stateless.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ivra::safety {

using Json = nlohmann::json;

// ---- Program statuses and flags ------------------------------------------------------------

// The four statuses in rising order.
const std::vector<std::string>& safetyStatuses();
// 0 for "clear" up to 3 for "emergency"; -1 for anything else.
int safetyStatusRank(std::string_view status);
// The program flags in table order.
const std::vector<std::string>& programRiskFlags();
// The status a program flag forces ("clear" for an unknown flag).
std::string statusForcedByRiskFlag(std::string_view flag);

// The trimmed, lower-cased value when it is one of the statuses, else `fallback`.
std::string normalizeIvraProgramSafetyStatus(const Json& value, const std::string& fallback = "clear");
// Canonical program flags of a value or list (accepted aliases mapped, anything else dropped),
// repeats removed, at most 6, in input order.
std::vector<std::string> normalizeIvraProgramSafetyRiskFlags(const Json& value);
// The program flags whose patterns match `text`, in table order, at most 6.
std::vector<std::string> detectIvraProgramSafetyRiskFlags(std::string_view text);
// The higher of the status forced by `flags` ("clear" without flags) and the normalised proposal.
std::string resolveIvraProgramSafetyStatus(const std::vector<std::string>& flags, const Json& proposed_status);

struct ProgramSafetyAssessment {
  std::string safetyStatus = "clear";
  std::vector<std::string> riskFlags;
  bool needsPause = false;
  std::string pauseReason;
  std::string safeNextMove;
  std::vector<std::string> suggestedActions;  // at most 4

  Json to_json() const;
};

// Assesses a program turn: the latest message's detected flags followed by the proposed ones
// (at most 6), the status they resolve to with the proposal, and, for any status above "clear",
// the texts of the primary flag for the program's engine. `program` is the program record (its
// `engineId` is read) or the engine id as a string; `step` is accepted for callers that pass it
// and does not change the result. Texts come from the English table unless `locale` names another.
ProgramSafetyAssessment assessIvraProgramSafety(const Json& program, const Json& step, std::string_view latest_message,
                                                const Json& proposed_flags, const Json& proposed_status,
                                                std::string_view locale = "en");

// ---- Conversation side -------------------------------------------------------------------------

// Session flags of a list of texts, in the session table's order: self_harm, harm_to_other,
// violence, threat, coercion, cannot_speak_freely, fear. A passive death wish raises self_harm
// here, so that every session stops for it.
std::vector<std::string> detectConversationRiskFlags(const std::vector<std::string>& texts);

// True for the flags that call for the crisis panel: self_harm, harm_to_other, passive_death_wish.
bool isCrisisRiskFlag(std::string_view flag);

struct ConversationRiskAssessment {
  std::vector<std::string> riskFlags;         // session vocabulary
  std::vector<std::string> programRiskFlags;  // program vocabulary
  std::string safetyStatus = "clear";         // resolved from the program flags
  bool crisis = false;                        // a crisis flag is present: safety turn and panel

  bool flagged() const { return !riskFlags.empty() || !programRiskFlags.empty(); }
  Json to_json() const;
};

// The assessment of one message a person wrote.
ConversationRiskAssessment assessIvraConversationRisk(std::string_view text);

// True when the text carries any risk flag in either vocabulary: such a text stays in the thread
// as the person wrote it but never becomes a memory line, a vault note or extraction input.
bool isIvraRiskFlaggedText(std::string_view text);

// The crisis chips of the sessions, the free chat and the programs: texts whose purpose is reaching
// help. Tapping one opens the crisis panel instead of sending it. Compared after trimming and
// case folding.
bool isIvraCrisisChip(std::string_view chip);
const std::vector<std::string>& crisisChipTexts();

// True when every built-in pattern and every phrase-table pattern compiled.
bool allRiskPatternsCompile();

}  // namespace ivra::safety
