// What every session type (the thought reframe, anxiety reset, overthinking breaker, inner critic
// reset, activation sprint, night wind-down, DBT, ACT, conflict repair) shares on top of the engine:
// a state made of typed fields, the common parser (safety stop, a type's own lead answers, guards,
// a type's own answer after the guards, stage gate, stage clamp), the common merge (capture of the
// person's answer, meaningful model updates, first-stage seeding, recap) and the turn around them.
// A type is a table (stages, fields, capture column, gates, recap lines, key line, model
// instructions; its texts by key under its text base) and replaces a rule only where the table
// cannot say it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversation/sessions/structured_engine.h"
#include "runtime/json_fields.h"

namespace ivra {
class Services;
}

namespace ivra::conversation::sessions::guided {

using Json = nlohmann::json;

// Text; a list of texts; a whole number 0 to 100; a whole number 0 to 10.
enum class FieldKind { Text, List, Percent, Rating };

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
  std::string stage;  // where the session waits; empty: the stage that was gated
};

// One gate of a stage: `field` must hold a meaningful line (a list: a meaningful item) of at least
// `minimum` UTF-16 units, or pass the gate's own test. A stage may have several gates; all of them
// must pass.
struct StageGate {
  std::string stage;
  std::string field;
  size_t minimum = 0;
  std::string text{};   // the hold text's key under the text base; empty: "gates.<stage>"
  std::string chips{};  // the key of the hold's chips under the text base; empty: the stage's own
  std::function<bool(const Json& candidate)> passes{};  // replaces the meaningful-line test
};

// What a type describes; the engine runs its stages from this table and the type adds only the
// rules that a table cannot say.
struct SessionTable {
  std::vector<std::string> order;  // the stages, "complete" last
  std::vector<FieldSpec> fields;
  std::string textBase;  // the type's texts in the text table, ending with "."
  // The field a meaningful first-stage answer seeds, and the length it needs.
  std::string seedField;
  size_t seedMinChars = 10;
  // The capture column: the field that the person's answer at a stage is written into (white
  // space collapsed and cut to `captureLimit`; a list field takes it as one item).
  std::vector<std::pair<std::string, std::string>> captureColumn;
  size_t captureLimit = 320;
  std::vector<StageGate> gates;  // a failing gate answers with the text "gates.<stage>"
  // New list items join the stored ones instead of replacing them.
  bool listsAccumulate = false;
  // A written text has its white space collapsed (otherwise it is only trimmed).
  bool collapseTexts = false;
  // The local recap: the label's text key and the field it shows (a list shows its first
  // `recapListItems` items). With `recapLineText` each line is that text with the label and value
  // filled in; otherwise the label runs straight into the value.
  std::vector<std::pair<std::string, std::string>> recapLines;
  size_t recapListItems = 2;
  std::string recapLineText;
  // The session card's key line: the text "card.keyLine" followed by this field, when it is set.
  std::string keyLineField;
  // For the model: the schema line, the first rule and the type's own rules.
  std::string schema;
  std::string firstRule;
  std::vector<std::string> ownRules;
  // The prompt's last rule, about the recap of a finished session.
  std::string recapRule = "When stage becomes complete, include a compact recap.";  // not-shown
  // The text key (under the text base) of the answer to a complaint that the session missed the point.
  std::string repairText = "repair";
  // Where the fallback texts of the stages live ("<base><stage>", "<base>start", "<base>restart");
  // empty: textBase + "fallback."; the key ends with `fallbackSuffix`.
  std::string fallbackBase;
  std::string fallbackSuffix;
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

// The hold reason and the intent of the last message, for the types that record them: null in a
// blank state; on read, only the known values are taken from the stored record.
void blankHoldAndIntent(Json& state);
void readHoldAndIntent(Json& state, const Json& raw);

// Whether the message is one of the chips the person was offered (compared without case,
// punctuation or extra blanks). Such a message is the person's answer, never a complaint.
bool isOfferedChipText(std::string_view text, const std::vector<std::string>& chips);
// The engine's guard reason, except that an offered chip is never read as frustration.
std::string guardReasonForAnswer(std::string_view text, const std::vector<std::string>& offeredChips);

// ---- The type -------------------------------------------------------------------------------

class GuidedSessionType : public StructuredSessionType {
 public:
  GuidedSessionType(const std::string& topicKey, SessionTable table);
  const SessionTypeInfo& info() const override { return info_; }
  const SessionTable& table() const { return table_; }
  const std::vector<std::string>& order() const { return table_.order; }
  const std::vector<FieldSpec>& fields() const { return table_.fields; }
  const std::string& textBase() const { return table_.textBase; }

  // The rules a type may replace; each default reads the table.
  // Updates that the person's text gives at the state's stage: the capture column.
  virtual Json capture(Services& services, const Json& state, const std::string& input) const;
  // The gate of the state's stage on a candidate state; nullopt when it passes.
  virtual std::optional<GateHold> gate(Services& services, const Json& candidate, const std::string& input) const;
  // The answer without the model: one stage on with the stage's fallback text; at the first stage
  // the seed field keeps what it holds (or takes the answer), and the last step carries the recap.
  virtual Json localTurn(Services& services, const Json& state, const std::string& input) const;
  virtual std::string systemPrompt(Services& services, const std::string& topicKey) const;
  // Lines of the request between the tone and the current stage.
  virtual std::vector<std::string> extraUserLines(Services& services, const StructuredTurnInput& input) const;
  // The safety turn for the message, or null. Default: the crisis stop at the current stage.
  virtual Json safetyTurn(Services& services, const Json& state, const std::string& input) const;
  // A type's own answer to the message, ahead of the guards and the gate (null: none).
  virtual Json leadTurn(Services& services, const Json& state, const std::string& input) const;
  // The turn's input with the type's own reading of the message, before the request: a type may
  // set `reading` and lay it onto the state the turn works on. Default unchanged.
  virtual StructuredTurnInput readInput(Services& services, StructuredTurnInput input) const;
  // "resistance", another non-empty reason that holds the stage, or "" for an answer to the stage.
  virtual std::string guardReason(const std::string& input, const std::vector<std::string>& offeredChips) const;
  // The answer to a complaint: the repair text at the current stage.
  virtual Json repairTurn(Services& services, const Json& state, const std::string& input) const;
  // The answer to a guarded message that is no answer to the stage: the stage explained.
  virtual Json explainTurn(Services& services, const Json& state, const std::string& input) const;
  // A type's own answer to a message that passed the guards, ahead of the gate (null: none).
  virtual Json answerTurn(Services& services, const Json& turn, const Json& state, const std::string& input) const;
  // The model's answer (or the local turn) read against the whole conversation before it is parsed;
  // default unchanged.
  virtual Json screenTurn(Services& services, const StructuredTurnInput& input, Json turn) const;
  // Whether the turn's fields take the person's answer: not for a turn the client made for a guard
  // or a safety stop.
  virtual bool capturesAnswer(const Json& turn) const;
  // A model's value for a field before it is written; default unchanged.
  virtual Json readModelUpdate(const std::string& field, const Json& value) const;
  // The state the stage's gate is tested on: the state with the turn's field writes.
  virtual Json gateCandidate(Services& services, const Json& state, const Json& turn, const std::string& input) const;
  // The turn that holds a stage whose gate failed on `candidate`: the hold's prompt and chips with
  // the model's updates, so the answer is captured when the turn is merged.
  virtual Json heldTurn(Services& services, const Json& turn, const Json& candidate, const std::string& stage,
                        const GateHold& hold) const;
  // A turn that passed the gate on `candidate`: the model's stage proposal, clamped.
  virtual Json passedTurn(Services& services, const Json& turn, const Json& candidate, const std::string& current) const;
  // The type's last word on a finished turn (its state, reply and message fields); default none.
  virtual void finishOutcome(Services& services, const StructuredTurnInput& input, const Json& turn,
                             StructuredTurnOutcome& outcome) const;
  // The common parser: safety stop, guards, stage gate, stage clamp.
  virtual Json parseTurn(Services& services, const Json& turn, const Json& state, const std::string& input,
                         const std::vector<std::string>& offeredChips) const;
  std::string localRecap(Services& services, const Json& state) const override;
  Json cardDetails(Services& services, const Json& state) const override;

  // The texts of a list in the text table (an array, or an object keyed "0", "1", ...).
  std::vector<std::string> textList(Services& services, const std::string& key) const;
  // The table's row of a field, or null.
  const FieldSpec* fieldSpec(const std::string& name) const;
  // The type's text at textBase() + key in the text table.
  std::string say(Services& services, const std::string& key, const Json& options = Json::object()) const;
  // The fallback text of a stage (or "start", "restart").
  virtual std::string fallbackText(Services& services, const std::string& stage) const;
  virtual std::string stageExplanation(Services& services, const std::string& stage) const;
  std::vector<std::string> stageChips(Services& services, const std::string& stage) const;

  // Shared procedures.
  // The initial record: version, first stage, every field empty.
  virtual Json blankState() const;
  // A stored record read onto the blank state: known stages, typed fields, recap and times.
  virtual Json normalizeRecord(const Json& raw) const;
  Json initialState(Services&) const override { return blankState(); }
  Json normalizeState(Services&, const Json& raw) const override { return normalizeRecord(raw); }
  std::vector<std::string> stageOrder(Services&) const override { return order(); }
  std::string stageLabel(Services& services, const std::string& stage) const override;
  std::vector<std::string> defaultChips(Services& services, const std::string& stage) const override;
  void runTurn(Services& services, const StructuredTurnInput& input, StructuredOutcomeDone done) const override;

  // The state with the turn's field writes (capture unless the turn is one the client made for a
  // guard or a safety stop, then the meaningful updates), the stage untouched.
  Json applyFields(Services& services, const Json& state, const Json& turn, const std::string& input) const;
  // The common merge: fields, clamped stage, first-stage seeding, recap, completedAt, updatedAt.
  virtual Json mergeTurn(Services& services, const Json& state, const Json& turn, const std::string& input,
                         int64_t now) const;
  // The end of every merge: the stage, the model's recap, completedAt (a local recap when the
  // session completes without one) and updatedAt.
  Json finishMerge(Services& services, Json merged, const std::string& previous, const std::string& stage,
                   const Json& turn, int64_t now) const;
  virtual std::string buildUserContent(Services& services, const StructuredTurnInput& input) const;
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
  SessionTable table_;
};

}  // namespace ivra::conversation::sessions::guided
