// The common procedure of the blueprint session types (used by the DBT regulation and ACT
// flexibility types): the state is a flat record of text and rating fields, the person's answer is
// captured into the field of the current stage, a stage only advances once its gate is met, and
// every turn has a local answer so a session runs from the first stage to the recap without the
// model. A type supplies its fields, capture, gates and texts; this base does the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/json_fields.h"
#include "conversation/sessions/structured_engine.h"

namespace ivra {
class Services;
}

namespace ivra::conversation::sessions {

struct CommonFieldSpec {
  enum class Kind { Text, Rating };
  std::string name;
  Kind kind = Kind::Text;
  size_t limit = 0;  // UTF-16 units for texts; ratings are integers 0 to 10
};

// A failing gate: the prompt, and the chips to show (empty: the stage's chips).
struct CommonGateHold {
  std::string prompt;
  std::vector<std::string> chips;
};

class CommonStructuredSessionType : public StructuredSessionType {
 public:
  // `topic` selects the row of the engine's type table; `textRoot` is where the type's own texts
  // live ("ivra.thoughtChat.dbt"), `fallbackRoot` its local-turn texts.
  CommonStructuredSessionType(const std::string& topic, std::string textRoot, std::string fallbackRoot);

  const SessionTypeInfo& info() const override { return info_; }
  Json initialState(Services& services) const override;
  Json normalizeState(Services& services, const Json& raw) const override;
  std::vector<std::string> stageOrder(Services& services) const override;
  std::string stageLabel(Services& services, const std::string& stage) const override;
  // The blueprint's chips of the stage, else the type's default chips.
  std::vector<std::string> defaultChips(Services& services, const std::string& stage) const override;
  void runTurn(Services& services, const StructuredTurnInput& input, StructuredOutcomeDone done) const override;

  // The rules of one turn, exposed so they can be exercised without a cloud. `answer` is the
  // model's answer object, or null.
  StructuredTurnOutcome completeTurn(Services& services, const StructuredTurnInput& input, const Json& answer) const;
  Json parseTurn(Services& services, const Json& turn, const Json& state, const std::string& text) const;
  Json mergeTurn(Services& services, const Json& state, const Json& turn, const std::string& text, int64_t now) const;
  virtual Json localTurn(Services& services, const Json& state, const std::string& text) const;
  std::string systemPrompt(Services& services) const;
  std::string userContent(Services& services, const StructuredTurnInput& input) const;
  std::string stageExplanation(Services& services, const std::string& stage) const;

 protected:
  virtual const std::vector<CommonFieldSpec>& fields() const = 0;
  // The field that a meaningful first message seeds, and the length it must reach.
  virtual std::string mainField() const = 0;
  virtual size_t seedMinChars() const { return 10; }
  // Field updates read from the person's text at a stage.
  virtual Json capture(Services& services, const Json& state, const std::string& text, const std::string& stage) const = 0;
  // The gate of a stage on a candidate state; nothing when it passes.
  virtual std::optional<CommonGateHold> gate(Services& services, const std::string& stage, const Json& candidate) const = 0;
  // A model's value for a field before it is written (skill names, modes); default unchanged.
  virtual Json readModelUpdate(const std::string& field, const Json& value) const;
  // Runs after the field writes and the stage rule of every merge (derived fields).
  virtual Json afterMerge(Services& services, Json state, const std::string& text) const;
  // The updates a local turn carries from `stage` to `next`, and its reply text.
  virtual Json localUpdates(Services& services, const Json& state, const std::string& text, const std::string& stage) const;
  virtual std::string localText(Services& services, const Json& state, const std::string& text, const std::string& stage,
                                const std::string& next) const;
  virtual std::string schemaLine() const = 0;
  virtual std::string firstRule() const = 0;
  virtual std::vector<std::string> ownRules() const = 0;

  std::string text(Services& services, const std::string& key, const Json& options = Json::object()) const;
  std::vector<std::string> textList(Services& services, const std::string& key) const;
  Json writeFields(Json state, const Json& updates) const;

 private:
  Json blueprint(Services& services) const;
  Json stageEntry(Services& services, const std::string& stage) const;
  Json clearedForRestart(Services& services, const Json& state) const;

  SessionTypeInfo info_;
  std::string textRoot_;
  std::string fallbackRoot_;
};

// Small record helpers shared by the session types.
namespace session_record {
using ivra::str;
// Integer 0 to 10 (rounded, clamped) from a number or a numeric text; null otherwise.
Json rating(const Json& value);
std::string cut(std::string_view value, size_t limit);
std::string joinNonEmpty(const std::vector<std::string>& parts, const std::string& separator);
}  // namespace session_record

}  // namespace ivra::conversation::sessions
