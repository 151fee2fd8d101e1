#include "conversation/sessions/act_session.h"

#include <memory>

#include "text/text_match.h"
#include "runtime/services.h"
#include "runtime/text.h"

namespace ivra::conversation::sessions::act {

using text::collapse_blanks;

namespace {

using session_record::cut;
using session_record::str;
using guided::FieldKind;

const char* kTextRoot = "ivra.thoughtChat.act";

guided::SessionTable session_table() {
  guided::SessionTable t;
  t.order = {"checkin",       "fusion_spot",      "acceptance_step", "defusion_line",
             "values_target", "committed_action", "complete"};
  t.fields = {{"struggleThought", FieldKind::Text, 320}, {"difficultFeeling", FieldKind::Text, 140},
              {"controlAgenda", FieldKind::Text, 280},   {"acceptanceStep", FieldKind::Text, 240},
              {"defusionLine", FieldKind::Text, 260},    {"valueDirection", FieldKind::Text, 240},
              {"committedAction", FieldKind::Text, 240}, {"obstaclePlan", FieldKind::Text, 220}};
  t.textBase = std::string(kTextRoot) + ".";
  t.seedField = "struggleThought";
  t.captureColumn = {{"checkin", "struggleThought"},        {"fusion_spot", "struggleThought"},
                     {"acceptance_step", "acceptanceStep"}, {"defusion_line", "defusionLine"},
                     {"values_target", "valueDirection"},   {"committed_action", "committedAction"},
                     {"complete", "committedAction"}};
  t.captureLimit = 360;
  t.collapseTexts = true;
  // The acceptance step's gate reads the difficult feeling first, in gate().
  t.gates = {{"checkin", "struggleThought", 10},
             {"fusion_spot", "struggleThought", 10},
             {"defusion_line", "defusionLine", 8},
             {"values_target", "valueDirection", 6},
             {"committed_action", "committedAction", 6}};
  // not-shown: begin (instructions for the model)
  t.schema =
      R"({"assistantText":"...","stage":"checkin|fusion_spot|acceptance_step|defusion_line|values_target|committed_action|complete","chips":["..."],"updates":{"struggleThought":"","difficultFeeling":"","controlAgenda":"","acceptanceStep":"","defusionLine":"","valueDirection":"","committedAction":"","obstaclePlan":""},"recap":"..."})";
  t.firstRule = "Move exactly one stage at a time, unless complete.";
  t.ownRules = {"Use plain language and avoid heavy clinical jargon.",
                "Help user unhook from thoughts, allow feelings, and choose one value-based action."};
  // not-shown: end
  return t;
}

class ActSessionType final : public CommonStructuredSessionType {
 public:
  ActSessionType() : CommonStructuredSessionType("act", session_table(), "ivra.thoughtChat.guidedFallbacks.act") {}

  std::string localRecap(Services& services, const Json& state) const override {
    std::vector<std::string> parts;
    for (const char* field : {"struggleThought", "defusionLine", "valueDirection", "committedAction"}) {
      std::string value = text::trim(str(state, field));
      if (!value.empty()) parts.push_back(label(services, field) + ": " + value);
    }
    return text::utf16_prefix(session_record::joinNonEmpty(parts, " "), 560);
  }

  Json recapCard(Services& services, const Json& state) const override {
    auto first = [](std::initializer_list<std::string> values) {
      for (const auto& value : values) {
        if (!text::trim(value).empty()) return value;
      }
      return std::string();
    };
    std::string value = str(state, "valueDirection");
    std::string insight =
        value.empty() ? "" : cut(text(services, std::string(kTextRoot) + ".recapCard.value", {{"value", value}}), 110);
    return buildStructuredRecapCard(structuredTypeText(services, info(), "recapTitle"),
                                    first({str(state, "recap"), str(state, "struggleThought"), str(state, "difficultFeeling")}),
                                    first({insight, str(state, "acceptanceStep")}),
                                    first({str(state, "committedAction"), str(state, "obstaclePlan")}),
                                    first({str(state, "defusionLine"), value}));
  }

  Json cardDetails(Services& services, const Json& state) const override {
    Json lines = Json::array();
    if (!str(state, "committedAction").empty()) {
      lines.push_back(text(services, std::string(kTextRoot) + ".card.action", {{"value", str(state, "committedAction")}}));
    }
    if (!str(state, "valueDirection").empty()) {
      lines.push_back(text(services, std::string(kTextRoot) + ".card.value", {{"value", str(state, "valueDirection")}}));
    }
    return {{"keyLines", lines}, {"holdWord", ""}};
  }

 protected:
  std::optional<guided::GateHold> gate(Services& services, const Json& candidate, const std::string& input) const override {
    std::string stage = str(candidate, "stage");
    if (stage != "acceptance_step") return GuidedSessionType::gate(services, candidate, input);
    std::string feeling = str(candidate, "difficultFeeling");
    if (isMeaningfulStructuredLine(feeling.empty() ? str(candidate, "acceptanceStep") : feeling, 6)) return std::nullopt;
    return guided::GateHold{say(services, "gates." + stage), {}, ""};
  }

  Json localUpdates(Services&, const Json&, const std::string& input, const std::string& stage) const override {
    Json updates = Json::object();
    if (stage == "checkin" && !input.empty()) updates["struggleThought"] = cut(collapse_blanks(input), 320);
    return updates;
  }

 private:
  std::string label(Services& services, const std::string& field) const {
    return text(services, std::string(kTextRoot) + ".recapLabels." + field);
  }
};

std::shared_ptr<ActSessionType>& instance() {
  static auto type = std::make_shared<ActSessionType>();
  return type;
}

struct RegisterAct {
  RegisterAct() { registerStructuredSessionType(instance()); }
} register_act;

}  // namespace

const CommonStructuredSessionType& actSessionType() { return *instance(); }

}  // namespace ivra::conversation::sessions::act
