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
using Kind = CommonFieldSpec::Kind;

const char* kTextRoot = "ivra.thoughtChat.act";

class ActSessionType final : public CommonStructuredSessionType {
 public:
  ActSessionType() : CommonStructuredSessionType("act", kTextRoot, "ivra.thoughtChat.guidedFallbacks.act") {}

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
  const std::vector<CommonFieldSpec>& fields() const override {
    static const std::vector<CommonFieldSpec> list = {
        {"struggleThought", Kind::Text, 320}, {"difficultFeeling", Kind::Text, 140}, {"controlAgenda", Kind::Text, 280},
        {"acceptanceStep", Kind::Text, 240},  {"defusionLine", Kind::Text, 260},     {"valueDirection", Kind::Text, 240},
        {"committedAction", Kind::Text, 240}, {"obstaclePlan", Kind::Text, 220},
    };
    return list;
  }
  std::string mainField() const override { return "struggleThought"; }

  Json capture(Services&, const Json&, const std::string& rawText, const std::string& stage) const override {
    std::string input = cut(collapse_blanks(rawText), 360);
    Json updates = Json::object();
    if (input.empty()) return updates;
    if (stage == "checkin" || stage == "fusion_spot") updates["struggleThought"] = input;
    if (stage == "acceptance_step") updates["acceptanceStep"] = input;
    if (stage == "defusion_line") updates["defusionLine"] = input;
    if (stage == "values_target") updates["valueDirection"] = input;
    if (stage == "committed_action" || stage == "complete") updates["committedAction"] = input;
    return updates;
  }

  std::optional<CommonGateHold> gate(Services& services, const std::string& stage, const Json& candidate) const override {
    bool passes = true;
    if (stage == "checkin" || stage == "fusion_spot") {
      passes = isMeaningfulStructuredLine(str(candidate, "struggleThought"), 10);
    } else if (stage == "acceptance_step") {
      std::string feeling = str(candidate, "difficultFeeling");
      passes = isMeaningfulStructuredLine(feeling.empty() ? str(candidate, "acceptanceStep") : feeling, 6);
    } else if (stage == "defusion_line") {
      passes = isMeaningfulStructuredLine(str(candidate, "defusionLine"), 8);
    } else if (stage == "values_target") {
      passes = isMeaningfulStructuredLine(str(candidate, "valueDirection"), 6);
    } else if (stage == "committed_action") {
      passes = isMeaningfulStructuredLine(str(candidate, "committedAction"), 6);
    }
    if (passes) return std::nullopt;
    return CommonGateHold{text(services, std::string(kTextRoot) + ".gates." + stage), {}};
  }

  Json localUpdates(Services&, const Json&, const std::string& input, const std::string& stage) const override {
    Json updates = Json::object();
    if (stage == "checkin" && !input.empty()) updates["struggleThought"] = cut(collapse_blanks(input), 320);
    return updates;
  }

  // not-shown: begin (instructions for the model)
  std::string schemaLine() const override {
    return R"({"assistantText":"...","stage":"checkin|fusion_spot|acceptance_step|defusion_line|values_target|committed_action|complete","chips":["..."],"updates":{"struggleThought":"","difficultFeeling":"","controlAgenda":"","acceptanceStep":"","defusionLine":"","valueDirection":"","committedAction":"","obstaclePlan":""},"recap":"..."})";
  }
  std::string firstRule() const override { return "Move exactly one stage at a time, unless complete."; }
  std::vector<std::string> ownRules() const override {
    return {"Use plain language and avoid heavy clinical jargon.",
            "Help user unhook from thoughts, allow feelings, and choose one value-based action."};
  }
  // not-shown: end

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
