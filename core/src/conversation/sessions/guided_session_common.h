// What the blueprint session types (anxiety reset, overthinking breaker, inner critic reset,
// activation sprint, night wind-down) share on top of the engine: a state made of typed fields, the
// common parser (safety stop, guards, stage gate, stage clamp), the common merge (capture of the
// person's answer, meaningful model updates, first-stage seeding, recap) and the turn around them.
// A type describes its fields and answers a handful of questions about its stages.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversation/sessions/structured_engine.h"

namespace ivra {
class Services;
}

namespace ivra::conversation::sessions::guided {

using Json = nlohmann::json;

enum class FieldKind { Text, List, Percent };

struct FieldSpec {
  std::string name;
  FieldKind kind = FieldKind::Text;
  size_t limit = 240;   // UTF-16 units of a text, or of each list item
  size_t maxItems = 0;  // lists only
};

// A failing stage gate: the prompt answered at the stage, and its chips (empty: the stage's own).
struct GateHold {
  std::string prompt;
  std::vector<std::string> chips;
};

// ---- Small text helpers shared by the types -------------------------------------------------

std::string fieldText(const Json& state, const char* field);
std::vector<std::string> fieldList(const Json& state, const char* field);
// White space collapsed and cut to `limit` UTF-16 units.
std::string collapsedCut(std::string_view text, size_t limit);
// The value, or its first limit - 1 units plus "..." when it is longer than `limit`.
std::string cutWithDots(const std::string& value, size_t limit);
// A value placed inside a card sentence: trailing ".", "!" and "?" dropped, then cut with dots.
std::string insertedValue(const std::string& value, size_t limit);
std::string firstNonEmpty(std::initializer_list<std::string> values);
std::string joinNonEmpty(const std::vector<std::string>& parts, const std::string& separator);
// "Label: value" parts whose value is non-empty, joined by blanks and cut to 560.
std::string buildLabelledRecap(const std::vector<std::pair<std::string, std::string>>& parts);
// The first `count` items joined by ", ".
std::string firstItems(const std::vector<std::string>& items, size_t count);
std::string upperFirst(std::string value);

// Whether the message is one of the chips the person was offered (compared without case,
// punctuation or extra blanks). Such a message is the person's answer, never a complaint.
bool isOfferedChipText(std::string_view text, const std::vector<std::string>& chips);
// The engine's guard reason, except that an offered chip is never read as frustration.
std::string guardReasonForAnswer(std::string_view text, const std::vector<std::string>& offeredChips);

// ---- The type -------------------------------------------------------------------------------

class GuidedSessionType : public StructuredSessionType {
 public:
  explicit GuidedSessionType(const std::string& topicKey);
  const SessionTypeInfo& info() const override { return info_; }

  // What each type describes.
  virtual const std::vector<std::string>& order() const = 0;
  virtual const std::vector<FieldSpec>& fields() const = 0;
  virtual std::string textBase() const = 0;  // i18n key prefix, ending with "."
  // The field a first-stage answer seeds, and the length it needs.
  virtual std::string seedField() const = 0;
  virtual size_t seedMinChars() const = 0;
  // Updates that the person's text gives at the state's stage.
  virtual Json capture(Services& services, const Json& state, const std::string& input) const = 0;
  // The gate of the state's stage on a candidate state; nullopt when it passes.
  virtual std::optional<GateHold> gate(Services& services, const Json& candidate, const std::string& input) const = 0;
  virtual Json localTurn(Services& services, const Json& state, const std::string& input) const = 0;
  virtual std::string systemPrompt(Services& services, const std::string& topicKey) const = 0;
  // Lines of the request between the tone and the current stage.
  virtual std::vector<std::string> extraUserLines(Services& services, const StructuredTurnInput& input) const;
  // The safety turn for the message, or null. Default: the crisis stop at the current stage.
  virtual Json safetyTurn(Services& services, const Json& state, const std::string& input) const;
  // The common parser; the overthinking breaker has its own.
  virtual Json parseTurn(Services& services, const Json& turn, const Json& state, const std::string& input,
                         const std::vector<std::string>& offeredChips) const;
  // How a list update lands on the stored list: replaced (default) or accumulated.
  virtual std::vector<std::string> writeList(const FieldSpec& spec, const std::vector<std::string>& stored,
                                             const std::vector<std::string>& incoming) const;

  // The type's text at textBase() + key in the text table.
  std::string say(Services& services, const std::string& key) const;
  std::string stageExplanation(Services& services, const std::string& stage) const;
  std::vector<std::string> stageChips(Services& services, const std::string& stage) const;

  // Shared procedures.
  Json initialState(Services& services) const override;
  Json normalizeState(Services& services, const Json& raw) const override;
  std::vector<std::string> stageOrder(Services&) const override { return order(); }
  std::string stageLabel(Services& services, const std::string& stage) const override;
  std::vector<std::string> defaultChips(Services& services, const std::string& stage) const override;
  void runTurn(Services& services, const StructuredTurnInput& input, StructuredOutcomeDone done) const override;

  // The state with the turn's field writes (capture unless the turn is one the client made for a
  // guard or a safety stop, then the meaningful updates), the stage untouched.
  Json applyFields(Services& services, const Json& state, const Json& turn, const std::string& input) const;
  // The common merge: fields, clamped stage, first-stage seeding, recap, completedAt, updatedAt.
  Json mergeTurn(Services& services, const Json& state, const Json& turn, const std::string& input, int64_t now) const;
  std::string buildUserContent(Services& services, const StructuredTurnInput& input) const;
  // Steps 4 to 8 of a turn for a given model answer (null: none); `offeredChips` are the chips the
  // person was shown before this message.
  StructuredTurnOutcome completeTurn(Services& services, const StructuredTurnInput& input, const Json& answer,
                                     const std::vector<std::string>& offeredChips) const;

  // A turn made by the client: the reply, the stage, the chips and updates; `captures` false marks
  // a guard or safety turn whose message is not an answer to the stage.
  static Json clientTurn(const std::string& text, const std::string& stage, const std::vector<std::string>& chips,
                         const Json& updates = Json::object(), bool captures = true);
  // The system prompt frame around a type's schema line and rules.
  std::string promptFrame(const std::string& name, const std::string& schema, const std::string& firstRule,
                          const std::vector<std::string>& ownRules,
                          const std::vector<std::string>& trailingLines = {}) const;
  // The local turn that advances one stage with the fallback text of the stage reached
  // ("fallback.<stage>"), "fallback.restart" after complete and "fallback.start" otherwise.
  Json advancingLocalTurn(Services& services, const Json& state, const Json& updates) const;
  const std::string& firstStage() const { return order().front(); }

 protected:
  SessionTypeInfo info_;
};

}  // namespace ivra::conversation::sessions::guided
