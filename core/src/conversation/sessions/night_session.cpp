#include "conversation/sessions/night_session.h"

#include <memory>

#include "conversation/conversation_text.h"
#include "runtime/services.h"
#include "runtime/text.h"

namespace ivra::conversation::sessions::night {

namespace {

using guided::FieldKind;
using guided::FieldSpec;
using guided::GateHold;

struct Requirement {
  const char* stage;
  const char* field;
  size_t minimum;
};
const std::vector<Requirement> kGates = {{"mind_dump", "mindDump", 5},
                                         {"calm_shift", "calmAction", 6},
                                         {"shutdown_ritual", "shutdownRitual", 8},
                                         {"commit", "commitment", 8}};

class NightSessionType final : public guided::GuidedSessionType {
 public:
  NightSessionType() : GuidedSessionType("sleep") {}

  const std::vector<std::string>& order() const override {
    static const std::vector<std::string> stages = {"mind_dump", "calm_shift", "shutdown_ritual", "commit", "complete"};
    return stages;
  }
  const std::vector<FieldSpec>& fields() const override {
    static const std::vector<FieldSpec> specs = {{"mindDump", FieldKind::List, 180, 6},
                                                 {"calmAction", FieldKind::Text, 220},
                                                 {"shutdownRitual", FieldKind::Text, 260},
                                                 {"commitment", FieldKind::Text, 220},
                                                 {"screenBoundary", FieldKind::Text, 180}};
    return specs;
  }
  std::string textBase() const override { return "ivra.thoughtChat.sleep."; }
  std::string seedField() const override { return "mindDump"; }
  size_t seedMinChars() const override { return 8; }

  Json capture(Services&, const Json& state, const std::string& input) const override {
    std::string x = guided::collapsedCut(input, 320);
    if (x.empty()) return Json::object();
    std::string stage = state.value("stage", "");
    if (stage == "mind_dump") return {{"mindDump", Json::array({x})}};
    if (stage == "calm_shift") return {{"calmAction", x}};
    if (stage == "shutdown_ritual") return {{"shutdownRitual", x}};
    if (stage == "commit" || stage == "complete") return {{"commitment", x}};
    return Json::object();
  }

  std::optional<GateHold> gate(Services& services, const Json& c, const std::string&) const override {
    std::string stage = c.value("stage", "");
    for (const auto& requirement : kGates) {
      if (stage != requirement.stage) continue;
      bool passes = std::string(requirement.field) == "mindDump"
                        ? hasMeaningfulStructuredList(c.value("mindDump", Json::array()), requirement.minimum)
                        : isMeaningfulStructuredLine(guided::fieldText(c, requirement.field), requirement.minimum);
      if (!passes) return GateHold{say(services, "gates." + stage), {}};
    }
    return std::nullopt;
  }

  Json localTurn(Services& services, const Json& state, const std::string& input) const override {
    std::string stage = state.value("stage", "");
    std::string x = guided::collapsedCut(input, 320);
    Json updates = Json::object();
    if (stage == "mind_dump" && guided::fieldList(state, "mindDump").empty() && !x.empty()) {
      updates["mindDump"] = Json::array({x});
    }
    Json turn = advancingLocalTurn(services, state, updates);
    if (stage == "commit") turn["recap"] = localRecap(services, applyFields(services, state, turn, input));
    return turn;
  }

  std::string localRecap(Services& services, const Json& s) const override {
    return guided::buildLabelledRecap(
        {{say(services, "recap.mindDump"), guided::firstItems(guided::fieldList(s, "mindDump"), 2)},
         {say(services, "recap.calmAction"), guided::fieldText(s, "calmAction")},
         {say(services, "recap.ritual"), guided::fieldText(s, "shutdownRitual")},
         {say(services, "recap.commitment"), guided::fieldText(s, "commitment")}});
  }

  Json recapCard(Services& services, const Json& s) const override {
    auto dump = guided::fieldList(s, "mindDump");
    std::string calm = guided::fieldText(s, "calmAction");
    std::string boundary = guided::fieldText(s, "screenBoundary");
    std::string insight = boundary;
    if (!calm.empty()) {
      std::string value = guided::insertedValue(calm, 110);
      insight = text(services, textBase() + "card.downshift", {{"value", value}});
    }
    std::string ritual = guided::fieldText(s, "shutdownRitual");
    return buildStructuredRecapCard(
        structuredTypeText(services, info_, "recapTitle"),
        guided::firstNonEmpty({guided::fieldText(s, "recap"), dump.empty() ? std::string() : dump.front(), boundary}),
        insight, guided::firstNonEmpty({ritual, guided::fieldText(s, "commitment")}),
        guided::firstNonEmpty({ritual, calm}));
  }

  Json cardDetails(Services& services, const Json& s) const override {
    Json details = {{"holdWord", ""}};
    if (!guided::fieldText(s, "shutdownRitual").empty()) {
      details["keyLine"] = say(services, "card.keyLine") + guided::fieldText(s, "shutdownRitual");
    }
    return details;
  }

  // not-shown: begin (instructions for the model)
  std::string systemPrompt(Services&, const std::string&) const override {
    return promptFrame(
        info_.promptName,
        R"({"assistantText":"...","stage":"mind_dump|calm_shift|shutdown_ritual|commit|complete","chips":["..."],"updates":{"mindDump":[],"calmAction":"","shutdownRitual":"","commitment":"","screenBoundary":""},"recap":"..."})",
        "Move exactly one stage at a time, unless complete.",
        {"Start with a mind dump before advice.", "Guide one calm-down action before routine planning.",
         "Finish with a shut-down ritual and sleep commitment."});
  }
  // not-shown: end
};

std::shared_ptr<const NightSessionType> instance() {
  static const auto type = std::make_shared<const NightSessionType>();
  return type;
}
struct RegisterNight {
  RegisterNight() { registerStructuredSessionType(instance()); }
} register_night;

}  // namespace

const guided::GuidedSessionType& nightWindDownSessionType() { return *instance(); }

}  // namespace ivra::conversation::sessions::night
