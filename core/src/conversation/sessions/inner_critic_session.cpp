#include "conversation/sessions/inner_critic_session.h"

#include <memory>

#include "conversation/conversation_text.h"
#include "runtime/services.h"
#include "runtime/text.h"

namespace ivra::conversation::sessions::inner_critic {

namespace {

using guided::FieldKind;
using guided::FieldSpec;
using guided::GateHold;

struct Requirement {
  const char* stage;
  const char* field;
  size_t minimum;
};
const std::vector<Requirement> kGates = {{"critic_quote", "criticQuote", 10},
                                         {"distortion_tag", "distortionLabel", 6},
                                         {"compassionate_reframe", "compassionateReframe", 10},
                                         {"lived_evidence", "livedEvidence", 6},
                                         {"support_action", "supportAction", 6},
                                         {"commit", "commitment", 10}};

class InnerCriticSessionType final : public guided::GuidedSessionType {
 public:
  InnerCriticSessionType() : GuidedSessionType("self_worth") {}

  const std::vector<std::string>& order() const override {
    static const std::vector<std::string> stages = {"critic_quote",   "distortion_tag", "compassionate_reframe",
                                                    "lived_evidence", "support_action", "commit",
                                                    "complete"};
    return stages;
  }
  const std::vector<FieldSpec>& fields() const override {
    static const std::vector<FieldSpec> specs = {{"criticQuote", FieldKind::Text, 280},
                                                 {"distortionLabel", FieldKind::Text, 120},
                                                 {"compassionateReframe", FieldKind::Text, 360},
                                                 {"livedEvidence", FieldKind::List, 180, 5},
                                                 {"supportAction", FieldKind::Text, 240},
                                                 {"commitment", FieldKind::Text, 220}};
    return specs;
  }
  std::string textBase() const override { return "ivra.thoughtChat.selfWorth."; }
  std::string seedField() const override { return "criticQuote"; }
  size_t seedMinChars() const override { return 10; }

  Json capture(Services&, const Json& state, const std::string& input) const override {
    std::string x = guided::collapsedCut(input, 420);
    if (x.empty()) return Json::object();
    std::string stage = state.value("stage", "");
    if (stage == "critic_quote") return {{"criticQuote", x}};
    if (stage == "distortion_tag") return {{"distortionLabel", x}};
    if (stage == "compassionate_reframe") return {{"compassionateReframe", x}};
    if (stage == "lived_evidence") return {{"livedEvidence", Json::array({x})}};
    if (stage == "support_action") return {{"supportAction", x}};
    if (stage == "commit" || stage == "complete") return {{"commitment", x}};
    return Json::object();
  }

  std::optional<GateHold> gate(Services& services, const Json& c, const std::string&) const override {
    std::string stage = c.value("stage", "");
    for (const auto& requirement : kGates) {
      if (stage != requirement.stage) continue;
      bool passes = std::string(requirement.field) == "livedEvidence"
                        ? hasMeaningfulStructuredList(c.value("livedEvidence", Json::array()), requirement.minimum)
                        : isMeaningfulStructuredLine(guided::fieldText(c, requirement.field), requirement.minimum);
      if (!passes) return GateHold{say(services, "gates." + stage), {}};
    }
    return std::nullopt;
  }

  Json localTurn(Services& services, const Json& state, const std::string& input) const override {
    std::string stage = state.value("stage", "");
    std::string x = guided::collapsedCut(input, 420);
    Json updates = Json::object();
    if (stage == "critic_quote") {
      std::string quote = guided::fieldText(state, "criticQuote");
      if (!quote.empty() || !x.empty()) updates["criticQuote"] = quote.empty() ? x : quote;
    }
    if (stage == "commit" && guided::fieldText(state, "commitment").empty() && !x.empty()) updates["commitment"] = x;
    Json turn = advancingLocalTurn(services, state, updates);
    if (stage == "commit") turn["recap"] = localRecap(services, applyFields(services, state, turn, input));
    return turn;
  }

  std::string localRecap(Services& services, const Json& s) const override {
    return guided::buildLabelledRecap(
        {{say(services, "recap.critic"), guided::fieldText(s, "criticQuote")},
         {say(services, "recap.reframe"), guided::fieldText(s, "compassionateReframe")},
         {say(services, "recap.supportAction"), guided::fieldText(s, "supportAction")},
         {say(services, "recap.plan"), guided::fieldText(s, "commitment")}});
  }

  Json recapCard(Services& services, const Json& s) const override {
    std::string label = guided::fieldText(s, "distortionLabel");
    std::string old_pattern;
    if (!label.empty()) {
      std::string value = guided::insertedValue(label, 100);
      old_pattern = text(services, textBase() + "card.oldPattern", {{"value", value}});
    }
    std::string reframe = guided::fieldText(s, "compassionateReframe");
    return buildStructuredRecapCard(
        structuredTypeText(services, info_, "recapTitle"),
        guided::firstNonEmpty({guided::fieldText(s, "recap"), guided::fieldText(s, "criticQuote"), label}),
        guided::firstNonEmpty({reframe, old_pattern}),
        guided::firstNonEmpty({guided::fieldText(s, "supportAction"), guided::fieldText(s, "commitment")}),
        guided::firstNonEmpty({reframe, guided::fieldText(s, "commitment")}));
  }

  Json cardDetails(Services& services, const Json& s) const override {
    Json details = {{"holdWord", ""}};
    if (!guided::fieldText(s, "criticQuote").empty()) {
      details["keyLine"] = say(services, "card.keyLine") + guided::fieldText(s, "criticQuote");
    }
    return details;
  }

  // not-shown: begin (instructions for the model)
  std::string systemPrompt(Services&, const std::string&) const override {
    return promptFrame(
        info_.promptName,
        R"({"assistantText":"...","stage":"critic_quote|distortion_tag|compassionate_reframe|lived_evidence|support_action|commit|complete","chips":["..."],"updates":{"criticQuote":"","distortionLabel":"","compassionateReframe":"","livedEvidence":[],"supportAction":"","commitment":""},"recap":"..."})",
        "Move exactly one stage at a time, unless complete.",
        {"Avoid fake-positive statements, keep reframes believable and specific.",
         "Use lived evidence from user history whenever possible.",
         "Always end by choosing one concrete self-support action."});
  }
  // not-shown: end
};

std::shared_ptr<const InnerCriticSessionType> instance() {
  static const auto type = std::make_shared<const InnerCriticSessionType>();
  return type;
}
struct RegisterInnerCritic {
  RegisterInnerCritic() { registerStructuredSessionType(instance()); }
} register_inner_critic;

}  // namespace

const guided::GuidedSessionType& innerCriticSessionType() { return *instance(); }

}  // namespace ivra::conversation::sessions::inner_critic
