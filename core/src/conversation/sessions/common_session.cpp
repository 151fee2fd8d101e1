/*
 * Builds a session type on the guided engine for topics that run on a table plus a merge of their
 * own, together with small record helpers. A turn's gate is tested on the state this turn would
 * produce. `mergeTurn` writes fields only for an advancing answer, seeds the main field on the
 * first stage, runs the `afterMerge` hook, clamps the stage to sequential steps and resets to a
 * blank state when a finished session restarts. `localTurn` walks the stage order one step at a
 * time, using fallback texts keyed by stage. Subtypes plug in through `afterMerge`, `localUpdates`
 * and `localText`.
 */
#include "conversation/sessions/common_session.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "conversation/conversation_text.h"
#include "text/text_match.h"
#include "runtime/services.h"
#include "runtime/text.h"
#include "runtime/json_fields.h"

namespace ivra::conversation::sessions {

using text::collapse_blanks;

// ---- Record helpers ---------------------------------------------------------------------------

namespace session_record {

Json rating(const Json& value) { return readStructuredWholeNumber(value, 0.0, 10.0); }

// Trims first, then keeps a prefix measured in UTF-16 units rather than bytes, so `limit` matches
// the field limits of the session tables.
std::string cut(std::string_view value, size_t limit) { return text::utf16_prefix(text::trim(value), limit); }

// Skips parts that are blank after trimming and trims the parts it keeps, so the separator appears
// only between kept parts: {"Text", " ", " at 7"} with ", " gives "Text, at 7". An empty list
// gives "".
std::string joinNonEmpty(const std::vector<std::string>& parts, const std::string& separator) {
  std::string joined;
  for (const auto& part : parts) {
    if (text::trim(part).empty()) continue;
    joined += (joined.empty() ? "" : separator) + text::trim(part);
  }
  return joined;
}

}  // namespace session_record

using session_record::cut;
using session_record::str;

// ---- The type ---------------------------------------------------------------------------------

namespace {
// Fills the fallback base only when the table names none, and adds the trailing dot, so fallback
// keys can be appended to it directly.
guided::SessionTable with_fallback_base(guided::SessionTable table, const std::string& root) {
  if (table.fallbackBase.empty()) table.fallbackBase = root + ".";
  return table;
}
}  // namespace

// The base initializer runs before the member initializer, so `fallbackRoot` is still whole when
// the table's fallback base is built from it, and is moved into the member only afterwards.
CommonStructuredSessionType::CommonStructuredSessionType(const std::string& topic, guided::SessionTable table,
                                                         std::string fallbackRoot)
    : GuidedSessionType(topic, with_fallback_base(std::move(table), fallbackRoot)),
      fallbackRoot_(std::move(fallbackRoot)) {}

// Unlike the session's own short keys, `key` is passed through as a full key, with no root added
// in front.
std::string CommonStructuredSessionType::text(Services& services, const std::string& key, const Json& options) const {
  return conversation::text(services, key, options);
}

// Only an answer to the step is read into fields: a question, a push-back, a held gate or a
// safety stop is not; nor is a model turn in any mode but "advance".
bool CommonStructuredSessionType::capturesAnswer(const Json& turn) const {
  // An empty response mode is treated the same as "advance".
  std::string mode = str(turn, "responseMode");
  return GuidedSessionType::capturesAnswer(turn) && (mode.empty() || mode == "advance");
}

// The gate is tested on what the state would hold after this turn, on the current stage.
Json CommonStructuredSessionType::gateCandidate(Services& services, const Json& state, const Json& turn,
                                                const std::string& input) const {
  // The stage is taken from the state rather than from the turn, so the candidate stays on the
  // current stage and the gate checks that stage's requirements. `now` is 0 because the candidate
  // is never stored.
  return mergeTurn(services, state,
                   Json{{"stage", str(state, "stage")},
                        {"updates", turn.value("updates", Json::object())},
                        {"responseMode", turn.value("responseMode", Json(""))}},
                   input, 0);
}

Json CommonStructuredSessionType::heldTurn(Services& services, const Json&, const Json&, const std::string& stage,
                                           const guided::GateHold& hold) const {
  // Uses the default chips of the held stage when the gate supplies none.
  return clientTurn(hold.prompt, stage, hold.chips.empty() ? defaultChips(services, stage) : hold.chips,
                    Json::object(), false);
}

Json CommonStructuredSessionType::passedTurn(Services& services, const Json& turn, const Json& candidate,
                                             const std::string& current) const {
  // The passed turn is forced to "advance" so that `capturesAnswer` reads its answer during the
  // merge. An updates object is guaranteed for later field writes.
  Json passed = GuidedSessionType::passedTurn(services, turn, candidate, current);
  passed["responseMode"] = "advance";
  if (!passed.contains("updates") || !passed["updates"].is_object()) passed["updates"] = Json::object();
  return passed;
}

// By default no fields are derived. Subtypes override this to compute fields from the merged
// state.
Json CommonStructuredSessionType::afterMerge(Services&, Json state, const std::string&) const { return state; }

// By default a local turn carries no field updates, so it only moves the stage and replies.
Json CommonStructuredSessionType::localUpdates(Services&, const Json&, const std::string&, const std::string&) const {
  return Json::object();
}

std::string CommonStructuredSessionType::localText(Services& services, const Json&, const std::string&,
                                                   const std::string& stage, const std::string& next) const {
  // Going back to the first stage gives the "restart" text when coming from "complete" and the
  // "start" text otherwise. Any other step uses the text keyed by the stage being entered.
  if (next == firstStage()) return fallbackText(services, stage == "complete" ? "restart" : "start");
  return fallbackText(services, next);
}

Json CommonStructuredSessionType::mergeTurn(Services& services, const Json& state, const Json& turn,
                                            const std::string& rawText, int64_t now) const {
  std::string input = text::trim(rawText);
  std::string previous = str(state, "stage");
  // Decided on the incoming turn before any field is written, so the seed, the `afterMerge` text
  // and the field writes all agree on whether this was an answer.
  bool answered = capturesAnswer(turn);
  Json merged = applyFields(services, state, turn, input);
  const std::string& main = table_.seedField;
  const guided::FieldSpec* main_spec = fieldSpec(main);
  // The seed applies only to an answer given on the first stage, only when the main field is still
  // empty after the model's updates, and only when the text is long enough for `seedMinChars`.
  if (answered && main_spec && previous == firstStage() && str(merged, main).empty() &&
      shouldSeedStructuredFallbackFromUserText(input, table_.seedMinChars)) {
    // Blanks are collapsed and the text is cut to the main field's own limit, so the seeded value
    // fits the same bound as a model-written one.
    merged[main] = cut(collapse_blanks(input), main_spec->limit);
  }
  // `afterMerge` receives the input only for an answer, so fields derived from text never read a
  // question or a push-back.
  merged = afterMerge(services, merged, answered ? input : "");

  // Stage moves are limited to sequential steps from the previous stage whatever the turn
  // proposes.
  std::string stage = clampSequentialStructuredStage(previous, str(turn, "stage"), order());
  if (previous == "complete" && stage == firstStage() && stage != previous) {
    // A finished session that starts over begins from empty fields, so the new round's gates are
    // met by the new answers and its recap does not mix in the last one.
    Json fresh = initialState(services);
    fresh["updatedAt"] = now;
    return fresh;
  }
  return finishMerge(services, merged, previous, stage, turn, now);
}

Json CommonStructuredSessionType::localTurn(Services& services, const Json& state, const std::string& rawText) const {
  std::string input = text::trim(rawText);
  std::string current = str(state, "stage");
  // The next stage is one step along the order. "complete", an unknown stage and the last stage
  // all wrap to the first. With order a, b, complete: at b the next is complete, and at complete
  // it is a.
  auto at = std::find(order().begin(), order().end(), current);
  std::string next =
      current == "complete" || at == order().end() || at + 1 == order().end() ? firstStage() : *(at + 1);
  Json updates = localUpdates(services, state, input, current);
  std::string recap;
  // The recap is built only when entering "complete", on the state with this turn's local updates
  // applied and derived fields run, so the final answer is part of the recap.
  if (next == "complete") {
    Json with_answer = applyFields(services, state, Json{{"updates", updates}}, input);
    recap = localRecap(services, afterMerge(services, with_answer, input));
  }
  return {{"assistantText", localText(services, state, input, current, next)},
          {"stage", next},
          {"chips", defaultChips(services, next)},
          {"updates", updates},
          {"recap", recap}};
}

StructuredTurnOutcome CommonStructuredSessionType::completeTurn(Services& services, const StructuredTurnInput& input,
                                                                const Json& answer) const {
  // Passes an empty fourth argument, so the base rules run with nothing added by this type.
  return GuidedSessionType::completeTurn(services, input, answer, {});
}

}  // namespace ivra::conversation::sessions
