// The stand-in for the session types whose own rules are not written yet: it walks the
// blueprint's stages with the shared guards, stage clamp and merge, answers with the type's fixed
// sentence when the model gives nothing, and stops for self-harm, harm to another or a threat.
// A type registered later under the same name replaces it.
#include <algorithm>
#include <memory>

#include "conversation/sessions/structured_engine.h"
#include "text/text_match.h"
#include "runtime/services.h"
#include "runtime/text.h"
#include "runtime/json_fields.h"

namespace ivra::conversation::sessions {

namespace {

class BlueprintSessionType final : public StructuredSessionType {
 public:
  explicit BlueprintSessionType(SessionTypeInfo info) : info_(std::move(info)) {}
  const SessionTypeInfo& info() const override { return info_; }

  Json blueprint(Services& services) const { return getIvraGuidedSessionBlueprint(services, info_.blueprintId); }

  std::vector<std::string> stageOrder(Services& services) const override {
    std::vector<std::string> order;
    Json stages = blueprint(services).value("stageOrder", Json::array());
    for (const auto& stage : stages) {
      if (stage.is_string()) order.push_back(stage.get<std::string>());
    }
    if (order.empty()) order = {"complete"};
    return order;
  }
  Json stage_entry(Services& services, const std::string& stage) const {
    for (const auto& entry : blueprint(services).value("stages", Json::array())) {
      if (str(entry, "key") == stage) return entry;
    }
    return Json::object();
  }
  std::string stageLabel(Services& services, const std::string& stage) const override {
    std::string label = str(stage_entry(services, stage), "label");
    return label.empty() ? stage : label;
  }
  std::vector<std::string> defaultChips(Services& services, const std::string& stage) const override {
    return cleanStructuredChips(stage_entry(services, stage).value("chips", Json::array()));
  }
  Json initialState(Services& services) const override {
    return {{"version", 1}, {"stage", stageOrder(services).front()}, {"recap", ""}, {"updatedAt", 0}};
  }
  Json normalizeState(Services& services, const Json& raw) const override {
    Json state = raw.is_object() ? raw : Json::object();
    auto order = stageOrder(services);
    if (std::find(order.begin(), order.end(), str(state, "stage")) == order.end()) state["stage"] = order.front();
    state["version"] = 1;
    state["recap"] = text::utf16_prefix(text::trim(str(state, "recap")), 560);
    return state;
  }
  std::string localRecap(Services&, const Json& state) const override { return str(state, "recap"); }
  Json recapCard(Services& services, const Json& state) const override {
    return buildStructuredRecapCard(structuredTypeText(services, info_, "recapTitle"), str(state, "recap"), "", "", "");
  }
  Json cardDetails(Services&, const Json&) const override { return Json::object(); }

  void runTurn(Services& services, const StructuredTurnInput& input, StructuredOutcomeDone done) const override {
    // not-shown: begin (instructions for the model)
    std::string system = "You are Ivra running a structured " + info_.promptName + " session.\nReturn strict JSON only.\n" +
                         "Schema:\n" + blueprint(services).value("responseSchemaExample", Json::object()).dump() +
                         "\nRules:\n" + structuredCommonRule() +
                         "\nKeep chips to 2 to 4 short first person options.\nUse only these stages in order: ";
    auto order = stageOrder(services);
    for (size_t i = 0; i < order.size(); ++i) system += (i ? ", " : "") + order[i];
    system += ".\nWhen stage becomes complete, include a compact recap.";
    std::string transcript = buildStructuredTranscript(input.messages);
    std::string user = "Locale: " + input.locale + "\nTone: " + input.tone + "\nCurrent stage: " + str(input.state, "stage") +
                       "\nSession state JSON: " + input.state.dump() + "\nLatest user message: " + input.text +
                       "\nRecent transcript:\n" + (transcript.empty() ? std::string("none") : transcript);
    // not-shown: end
    requestStructuredTurn(services, buildStructuredRequest(system, user, info_.maxTokens),
                          [this, &services, input, done](Json answer) { done(complete(services, input, answer)); });
  }

  StructuredTurnOutcome complete(Services& services, const StructuredTurnInput& input, const Json& answer) const {
    auto order = stageOrder(services);
    Json state = input.state;
    std::string current = str(state, "stage");
    auto at = std::find(order.begin(), order.end(), current);
    std::string next = current == "complete" || at == order.end() || at + 1 == order.end() ? order.front() : *(at + 1);
    StructuredTurnOutcome outcome;
    std::string stage = next;
    std::string reply;
    Json chips = Json::array();
    auto stop = structuredRiskStopFor(services, input.text);
    std::string guard = getStructuredReplyGuardReason(input.text);
    if (stop) {
      stage = current;
      reply = stop->text;
      chips = stop->chips;
    } else if (!guard.empty() && !input.text.empty()) {
      stage = current;
      reply = structuredTypeText(services, info_, "fixedSentence");
    } else if (answer.is_object()) {
      stage = clampSequentialStructuredStage(current, str(answer, "stage"), order);
      reply = str(answer, "assistantText");
      chips = answer.value("chips", Json::array());
      std::string recap = text::trim(str(answer, "recap"));
      if (!recap.empty()) state["recap"] = text::utf16_prefix(recap, 560);
      state = mergeStructuredTurnUpdates(state, answer.value("updates", Json::object()));
    }
    if (current == "complete" && stage == order.front()) state = initialState(services);
    state["stage"] = stage;
    if (stage == "complete" && current != "complete") state["completedAt"] = services.clock().now_ms();
    state["updatedAt"] = services.clock().now_ms();
    outcome.state = normalizeState(services, state);
    outcome.chips = cleanStructuredChips(chips);
    if (outcome.chips.empty()) outcome.chips = defaultChips(services, stage);
    outcome.replyText = cleanStructuredReplyText(reply);
    if (outcome.replyText.empty()) outcome.replyText = structuredTypeText(services, info_, "fixedSentence");
    return outcome;
  }

 private:
  SessionTypeInfo info_;
};

struct RegisterBlueprintTypes {
  RegisterBlueprintTypes() {
    for (const auto& info : structuredSessionTypes()) {
      if (info.blueprintId.empty()) continue;
      registerStructuredSessionTypeIfAbsent(std::make_shared<BlueprintSessionType>(info));
    }
  }
} register_blueprint_types;

}  // namespace

}  // namespace ivra::conversation::sessions
