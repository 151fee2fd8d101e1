// The DBT regulation and ACT flexibility types run on the session engine's table with a merge of
// their own: only an answer to the step is read into fields (a held gate keeps the answer out), the
// first stage seeds its main field from the first message, a type may derive fields after every
// merge, and a finished session that starts over begins from empty fields. Their local turns read
// the type's fallback texts, so a session runs from the first stage to the recap without the model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/json_fields.h"
#include "conversation/sessions/guided_session_common.h"

namespace ivra {
class Services;
}

namespace ivra::conversation::sessions {

class CommonStructuredSessionType : public guided::GuidedSessionType {
 public:
  // `topic` selects the row of the engine's type table; `fallbackRoot` is where the local turn's
  // texts live ("ivra.thoughtChat.guidedFallbacks.dbt").
  CommonStructuredSessionType(const std::string& topic, guided::SessionTable table, std::string fallbackRoot);

  // The rules of one turn, exposed so they can be exercised without a cloud. `answer` is the
  // model's answer object, or null.
  StructuredTurnOutcome completeTurn(Services& services, const StructuredTurnInput& input, const Json& answer) const;
  Json mergeTurn(Services& services, const Json& state, const Json& turn, const std::string& text,
                 int64_t now) const override;
  Json localTurn(Services& services, const Json& state, const std::string& text) const override;

 protected:
  bool capturesAnswer(const Json& turn) const override;
  Json gateCandidate(Services& services, const Json& state, const Json& turn, const std::string& input) const override;
  Json heldTurn(Services& services, const Json& turn, const Json& candidate, const std::string& stage,
                const guided::GateHold& hold) const override;
  Json passedTurn(Services& services, const Json& turn, const Json& candidate, const std::string& current) const override;
  // Runs after the field writes and the stage rule of every merge (derived fields).
  virtual Json afterMerge(Services& services, Json state, const std::string& text) const;
  // The updates a local turn carries from `stage` to `next`, and its reply text.
  virtual Json localUpdates(Services& services, const Json& state, const std::string& text, const std::string& stage) const;
  virtual std::string localText(Services& services, const Json& state, const std::string& text, const std::string& stage,
                                const std::string& next) const;

  // The text at a full key of the text table, with its placeholders filled.
  std::string text(Services& services, const std::string& key, const Json& options = Json::object()) const;
  const std::string& fallbackRoot() const { return fallbackRoot_; }

 private:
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
