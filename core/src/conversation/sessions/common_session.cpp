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

std::string cut(std::string_view value, size_t limit) { return text::utf16_prefix(text::trim(value), limit); }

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

namespace {

bool mode_captures(const Json& turn) {
  std::string mode = str(turn, "responseMode");
  return mode.empty() || mode == "advance";
}

Json make_turn(const std::string& stage, const std::string& mode, const std::string& reply,
               const std::vector<std::string>& chips) {
  return {{"assistantText", reply}, {"stage", stage},    {"responseMode", mode},
          {"chips", chips},         {"updates", Json::object()}, {"recap", ""}};
}

}  // namespace

// ---- The type ---------------------------------------------------------------------------------

CommonStructuredSessionType::CommonStructuredSessionType(const std::string& topic, std::string textRoot,
                                                         std::string fallbackRoot)
    : info_(*structuredSessionTypeForTopic(topic)), textRoot_(std::move(textRoot)), fallbackRoot_(std::move(fallbackRoot)) {}

std::string CommonStructuredSessionType::text(Services& services, const std::string& key, const Json& options) const {
  return conversation::text(services, key, options);
}

std::vector<std::string> CommonStructuredSessionType::textList(Services& services, const std::string& key) const {
  std::vector<std::string> out;
  Json value = text_object(services, key);
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

Json CommonStructuredSessionType::blueprint(Services& services) const {
  return getIvraGuidedSessionBlueprint(services, info_.blueprintId);
}

Json CommonStructuredSessionType::stageEntry(Services& services, const std::string& stage) const {
  for (const auto& entry : blueprint(services).value("stages", Json::array())) {
    if (str(entry, "key") == stage) return entry;
  }
  return Json::object();
}

std::vector<std::string> CommonStructuredSessionType::stageOrder(Services& services) const {
  std::vector<std::string> order;
  for (const auto& stage : blueprint(services).value("stageOrder", Json::array())) {
    if (stage.is_string()) order.push_back(stage.get<std::string>());
  }
  if (order.empty()) order = {"complete"};
  return order;
}

std::string CommonStructuredSessionType::stageLabel(Services& services, const std::string& stage) const {
  std::string label = str(stageEntry(services, stage), "label");
  return label.empty() ? stage : label;
}

std::vector<std::string> CommonStructuredSessionType::defaultChips(Services& services, const std::string& stage) const {
  auto chips = cleanStructuredChips(stageEntry(services, stage).value("chips", Json::array()));
  if (chips.empty()) chips = textList(services, textRoot_ + ".defaultChips");
  return chips;
}

Json CommonStructuredSessionType::initialState(Services& services) const {
  Json state = {{"version", 1}, {"stage", stageOrder(services).front()}};
  for (const auto& field : fields()) {
    state[field.name] = field.kind == CommonFieldSpec::Kind::Text ? Json("") : Json(nullptr);
  }
  state["recap"] = "";
  state["updatedAt"] = 0;
  return state;
}

Json CommonStructuredSessionType::normalizeState(Services& services, const Json& raw) const {
  Json state = initialState(services);
  if (!raw.is_object()) return state;
  auto order = stageOrder(services);
  std::string stage = str(raw, "stage");
  if (std::find(order.begin(), order.end(), stage) != order.end()) state["stage"] = stage;
  for (const auto& field : fields()) {
    if (field.kind == CommonFieldSpec::Kind::Text) {
      state[field.name] = cut(str(raw, field.name), field.limit);
    } else {
      state[field.name] = session_record::rating(raw.value(field.name, Json(nullptr)));
    }
  }
  state["recap"] = cut(str(raw, "recap"), 560);
  if (raw.contains("updatedAt") && raw["updatedAt"].is_number()) state["updatedAt"] = raw["updatedAt"].get<int64_t>();
  if (raw.contains("completedAt") && raw["completedAt"].is_number() && raw["completedAt"].get<double>() > 0) {
    state["completedAt"] = raw["completedAt"].get<int64_t>();
  }
  return state;
}

Json CommonStructuredSessionType::readModelUpdate(const std::string&, const Json& value) const { return value; }

Json CommonStructuredSessionType::afterMerge(Services&, Json state, const std::string&) const { return state; }

Json CommonStructuredSessionType::localUpdates(Services&, const Json&, const std::string&, const std::string&) const {
  return Json::object();
}

std::string CommonStructuredSessionType::localText(Services& services, const Json&, const std::string&,
                                                   const std::string& stage, const std::string& next) const {
  auto order = stageOrder(services);
  if (next == order.front()) return text(services, fallbackRoot_ + (stage == "complete" ? ".restart" : ".start"));
  return text(services, fallbackRoot_ + "." + next);
}

std::string CommonStructuredSessionType::stageExplanation(Services& services, const std::string& stage) const {
  std::string explanation = text(services, textRoot_ + ".stageExplanations." + stage);
  return explanation.empty() ? text(services, textRoot_ + ".stageExplanations.default") : explanation;
}

Json CommonStructuredSessionType::writeFields(Json state, const Json& updates) const {
  if (!updates.is_object()) return state;
  for (const auto& field : fields()) {
    if (!updates.contains(field.name)) continue;
    const Json& value = updates[field.name];
    if (field.kind == CommonFieldSpec::Kind::Text) {
      std::string written = value.is_string() ? cut(collapse_blanks(value.get<std::string>()), field.limit) : "";
      if (!written.empty()) state[field.name] = written;
    } else {
      Json written = session_record::rating(value);
      if (!written.is_null()) state[field.name] = written;
    }
  }
  return state;
}

Json CommonStructuredSessionType::clearedForRestart(Services& services, const Json& state) const {
  // A finished session that starts over begins from empty fields, so the new round's gates are
  // met by the new answers and its recap does not mix in the last one.
  Json fresh = initialState(services);
  fresh["updatedAt"] = state.value("updatedAt", Json(0));
  return fresh;
}

Json CommonStructuredSessionType::mergeTurn(Services& services, const Json& state, const Json& turn,
                                            const std::string& rawText, int64_t now) const {
  std::string input = text::trim(rawText);
  auto order = stageOrder(services);
  std::string previous = str(state, "stage");

  // Only an answer to the step is read into fields: a question, a push-back or a safety stop is not.
  bool answered = mode_captures(turn);
  Json captured = answered ? capture(services, state, input, previous) : Json::object();
  Json model_updates = Json::object();
  Json updates = turn.value("updates", Json::object());
  if (updates.is_object()) {
    for (auto it = updates.begin(); it != updates.end(); ++it) model_updates[it.key()] = readModelUpdate(it.key(), *it);
  }
  Json merged = writeFields(state, mergeStructuredTurnUpdates(captured, model_updates));
  const auto& main = mainField();
  if (answered && previous == order.front() && str(merged, main).empty() &&
      shouldSeedStructuredFallbackFromUserText(input, seedMinChars())) {
    for (const auto& field : fields()) {
      if (field.name == main) merged[main] = cut(collapse_blanks(input), field.limit);
    }
  }
  merged = afterMerge(services, merged, answered ? input : "");

  std::string stage = clampSequentialStructuredStage(previous, str(turn, "stage"), order);
  if (previous == "complete" && stage == order.front() && stage != previous) {
    merged = clearedForRestart(services, merged);
    merged["updatedAt"] = now;
    return merged;
  }
  merged["stage"] = stage;
  std::string recap = cut(str(turn, "recap"), 560);
  if (!recap.empty()) merged["recap"] = recap;
  if (stage == "complete") {
    if (previous != "complete" || !merged.contains("completedAt")) merged["completedAt"] = now;
    if (str(merged, "recap").empty()) merged["recap"] = localRecap(services, merged);
  } else {
    merged.erase("completedAt");
  }
  merged["updatedAt"] = now;
  return merged;
}

Json CommonStructuredSessionType::parseTurn(Services& services, const Json& turn, const Json& state,
                                            const std::string& rawText) const {
  std::string input = text::trim(rawText);
  if (input.empty()) return turn;
  std::string stage = str(state, "stage");
  // Self-harm, harm to another person and threats stop the exercise whatever the stage.
  if (auto stop = structuredRiskStopFor(services, input)) return make_turn(stage, "safety_pause", stop->text, stop->chips);
  std::string guard = getStructuredReplyGuardReason(input);
  if (guard == "resistance") {
    return make_turn(stage, "repair", text(services, textRoot_ + ".repair"), defaultChips(services, stage));
  }
  if (!guard.empty()) return make_turn(stage, "hold", stageExplanation(services, stage), defaultChips(services, stage));

  // The gate is tested on what the state would hold after this turn, on the current stage.
  Json candidate = mergeTurn(services, state, Json{{"stage", stage}, {"updates", turn.value("updates", Json::object())},
                                                   {"responseMode", turn.value("responseMode", Json(""))}},
                             input, 0);
  if (auto hold = gate(services, stage, candidate)) {
    return make_turn(stage, "hold", hold->prompt, hold->chips.empty() ? defaultChips(services, stage) : hold->chips);
  }
  Json passed = turn.is_object() ? turn : Json::object();
  passed["stage"] = clampSequentialStructuredStage(stage, str(turn, "stage"), stageOrder(services));
  passed["responseMode"] = "advance";
  if (!passed.contains("updates") || !passed["updates"].is_object()) passed["updates"] = Json::object();
  return passed;
}

Json CommonStructuredSessionType::localTurn(Services& services, const Json& state, const std::string& rawText) const {
  std::string input = text::trim(rawText);
  auto order = stageOrder(services);
  std::string current = str(state, "stage");
  auto at = std::find(order.begin(), order.end(), current);
  std::string next = current == "complete" || at == order.end() || at + 1 == order.end() ? order.front() : *(at + 1);
  Json updates = localUpdates(services, state, input, current);
  std::string recap;
  if (next == "complete") {
    Json with_answer = writeFields(state, mergeStructuredTurnUpdates(capture(services, state, input, current), updates));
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
  Json local = localTurn(services, input.state, input.text);
  Json turn = parseTurn(services, answer.is_object() ? answer : local, input.state, input.text);
  StructuredTurnOutcome outcome;
  outcome.state = mergeTurn(services, input.state, turn, input.text, services.clock().now_ms());
  outcome.chips = cleanStructuredChips(turn.value("chips", Json::array()));
  if (outcome.chips.empty()) outcome.chips = defaultChips(services, str(outcome.state, "stage"));
  std::string reply = cleanStructuredReplyText(str(turn, "assistantText"));
  if (reply.empty()) reply = cleanStructuredReplyText(str(local, "assistantText"));
  outcome.replyText = reply.empty() ? structuredTypeText(services, info_, "fixedSentence") : reply;
  return outcome;
}

// not-shown: begin (instructions for the model)
std::string CommonStructuredSessionType::systemPrompt(Services& services) const {
  auto order = stageOrder(services);
  std::string stages;
  for (const auto& stage : order) stages += (stages.empty() ? "" : ", ") + stage;
  std::vector<std::string> lines = {"You are Ivra running a structured " + info_.promptName + " session.",
                                    "Return strict JSON only.",
                                    "Schema:",
                                    schemaLine(),
                                    "Rules:",
                                    firstRule(),
                                    structuredCommonRule(),
                                    "Keep chips to 2 to 4 short first person options.",
                                    "Use only these stages in order: " + stages + "."};
  for (const auto& rule : ownRules()) lines.push_back(rule);
  lines.push_back("When stage becomes complete, include a compact recap.");
  return session_record::joinNonEmpty(lines, "\n");
}
std::string CommonStructuredSessionType::userContent(Services&, const StructuredTurnInput& input) const {
  std::string transcript = buildStructuredTranscript(input.messages);
  std::vector<std::string> lines = {"Locale: " + input.locale,
                                    "Tone: " + input.tone,
                                    "Current stage: " + str(input.state, "stage"),
                                    "Session state JSON: " + input.state.dump(),
                                    "Latest user message: " + input.text,
                                    "Recent transcript:\n" + (transcript.empty() ? std::string("none") : transcript)};
  std::string content;
  for (const auto& line : lines) content += (content.empty() ? "" : "\n") + line;
  return content;
}
// not-shown: end

void CommonStructuredSessionType::runTurn(Services& services, const StructuredTurnInput& input,
                                          StructuredOutcomeDone done) const {
  Json request = buildStructuredRequest(systemPrompt(services), userContent(services, input), info_.maxTokens);
  requestStructuredTurn(services, request,
                        [this, &services, input, done](Json answer) { done(completeTurn(services, input, answer)); });
}

}  // namespace ivra::conversation::sessions
