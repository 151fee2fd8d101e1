#include "conversation/sessions/activation_session.h"

#include <memory>

#include "conversation/conversation_text.h"
#include "conversation/topics.h"
#include "runtime/services.h"
#include "runtime/text.h"

namespace ivra::conversation::sessions::activation {

namespace {

using guided::FieldKind;
using guided::FieldSpec;
using guided::GateHold;
using guided::TextEntry;

const std::vector<TextEntry> kTexts = {
    {"fallback.tiny_start", "Clear. What is the smallest step you could do in two minutes?"},
    {"fallback.activation_step", "Great shrink. What exact first action will you do right now?"},
    {"fallback.commit", "Nice. Lock in a commitment line, and your fallback if resistance shows up."},
    {"fallback.complete", "Strong start. Here is your activation sprint recap."},
    {"fallback.restart", "Want to run another quick activation sprint?"},
    {"fallback.start", "What friction is making this hard to start right now?"},
    {"gates.friction_map", "Tell me what friction is making this hard to start."},
    {"gates.tiny_start", "Shrink it to one tiny start you could do in two minutes."},
    {"gates.activation_step", "Choose the exact first action you will do."},
    {"gates.commit", "Turn that into one commitment sentence and add the fallback if you get stuck."},
    {"stageExplanations.friction_map", "At this step, name what friction is making this hard to start."},
    {"stageExplanations.tiny_start", "At this step, shrink it to the smallest step you could do in two minutes."},
    {"stageExplanations.activation_step", "At this step, choose the exact first action you will do now."},
    {"stageExplanations.commit",
     "At this step, lock in one commitment line and your fallback if resistance shows up."},
    {"stageExplanations.default", "Let us keep this step concrete before moving on."},
    {"repair", "The last step missed the point. Tell me what is actually blocking the start."},
    {"defaultChips.0", "Shrink the step"},
    {"defaultChips.1", "Start tiny"},
    {"defaultChips.2", "Commit now"},
    {"recap.friction", "Friction: "},
    {"recap.tinyStart", "Tiny start: "},
    {"recap.activationStep", "Activation step: "},
    {"recap.commitment", "Commitment: "},
    {"card.momentum", "Momentum gets easier when you start with %{value}."},
    {"card.tinyStartLabel", "Tiny start: "},
    {"card.title", "Activation Sprint"},
    {"card.expand", "Expand activation sprint details"},
    {"card.collapse", "Collapse activation sprint details"},
};

struct Requirement {
  const char* stage;
  const char* field;
  size_t minimum;
};
const std::vector<Requirement> kGates = {{"friction_map", "friction", 8},
                                         {"tiny_start", "tinyStart", 6},
                                         {"activation_step", "activationStep", 6},
                                         {"commit", "commitment", 10}};

std::string str(const Json& object, const char* field) {
  if (!object.is_object() || !object.contains(field) || !object[field].is_string()) return "";
  return object[field].get<std::string>();
}

class ActivationSessionType final : public guided::GuidedSessionType {
 public:
  ActivationSessionType() : GuidedSessionType("motivation") {}

  const std::vector<std::string>& order() const override {
    static const std::vector<std::string> stages = {"friction_map", "tiny_start", "activation_step", "commit",
                                                    "complete"};
    return stages;
  }
  const std::vector<FieldSpec>& fields() const override {
    static const std::vector<FieldSpec> specs = {{"friction", FieldKind::Text, 260},
                                                 {"tinyStart", FieldKind::Text, 220},
                                                 {"activationStep", FieldKind::Text, 240},
                                                 {"commitment", FieldKind::Text, 220},
                                                 {"barrierPlan", FieldKind::Text, 220}};
    return specs;
  }
  const std::vector<TextEntry>& texts() const override { return kTexts; }
  std::string textBase() const override { return "ivra.thoughtChat.motivation."; }
  std::string seedField() const override { return "friction"; }
  size_t seedMinChars() const override { return 8; }

  Json capture(Services&, const Json& state, const std::string& input) const override {
    std::string x = guided::collapsedCut(input, 320);
    if (x.empty()) return Json::object();
    std::string stage = state.value("stage", "");
    if (stage == "friction_map") return {{"friction", x}};
    if (stage == "tiny_start") return {{"tinyStart", x}};
    if (stage == "activation_step") return {{"activationStep", x}};
    if (stage == "commit" || stage == "complete") return {{"commitment", x}};
    return Json::object();
  }

  std::optional<GateHold> gate(Services& services, const Json& c, const std::string&) const override {
    std::string stage = c.value("stage", "");
    for (const auto& requirement : kGates) {
      if (stage == requirement.stage &&
          !isMeaningfulStructuredLine(guided::fieldText(c, requirement.field), requirement.minimum)) {
        return GateHold{say(services, "gates." + stage), {}};
      }
    }
    return std::nullopt;
  }

  Json localTurn(Services& services, const Json& state, const std::string& input) const override {
    std::string stage = state.value("stage", "");
    std::string x = guided::collapsedCut(input, 320);
    Json updates = Json::object();
    if (stage == "friction_map") {
      std::string friction = guided::fieldText(state, "friction");
      if (!friction.empty() || !x.empty()) updates["friction"] = friction.empty() ? x : friction;
    }
    Json turn = advancingLocalTurn(services, state, updates);
    if (stage == "commit") turn["recap"] = localRecap(services, applyFields(services, state, turn, input));
    return turn;
  }

  std::string localRecap(Services& services, const Json& s) const override {
    return guided::buildLabelledRecap(
        {{say(services, "recap.friction"), guided::fieldText(s, "friction")},
         {say(services, "recap.tinyStart"), guided::fieldText(s, "tinyStart")},
         {say(services, "recap.activationStep"), guided::fieldText(s, "activationStep")},
         {say(services, "recap.commitment"), guided::fieldText(s, "commitment")}});
  }

  Json recapCard(Services& services, const Json& s) const override {
    std::string tiny = guided::fieldText(s, "tinyStart");
    std::string insight = guided::fieldText(s, "barrierPlan");
    if (!tiny.empty()) {
      std::string value = guided::insertedValue(tiny, 100);
      insight = text(services, textBase() + "card.momentum", {{"value", value}});
      if (insight.empty()) insight = "Momentum gets easier when you start with " + value + ".";
    }
    return buildStructuredRecapCard(
        info_.recapTitle, guided::firstNonEmpty({guided::fieldText(s, "recap"), guided::fieldText(s, "friction"), tiny}),
        insight,
        guided::firstNonEmpty({guided::fieldText(s, "activationStep"), guided::fieldText(s, "commitment")}),
        guided::firstNonEmpty({guided::fieldText(s, "commitment"), tiny}));
  }

  Json cardDetails(Services& services, const Json& s) const override {
    return cardDetailsForTopic(services, s, "motivation");
  }
  Json cardDetailsForTopic(Services& services, const Json& s, const std::string& topicKey) const override {
    // School stress and focus read their card from the topic's activation copy.
    Json copy = getIvraActivationSessionCopyForTopic(services, topicKey);
    bool own_copy = copy.is_object() && (topicKey == "school_stress" || topicKey == "focus");
    auto pick = [&](const char* field, const char* key) {
      std::string value = own_copy ? str(copy, field) : "";
      return value.empty() ? say(services, key) : value;
    };
    Json details = {{"holdWord", ""},
                    {"title", pick("title", "card.title")},
                    {"expandLabel", pick("expand", "card.expand")},
                    {"collapseLabel", pick("collapse", "card.collapse")}};
    if (!guided::fieldText(s, "tinyStart").empty()) {
      details["keyLine"] = pick("tinyStartLabel", "card.tinyStartLabel") + guided::fieldText(s, "tinyStart");
    }
    return details;
  }

  std::vector<std::string> extraUserLines(Services& services, const StructuredTurnInput& input) const override {
    std::string title = str(getIvraTopicByKey(services, input.topicKey), "title");
    if (text::trim(title).empty()) title = session_name(input.topicKey);
    return {"Topic key: " + input.topicKey, "Topic title: " + title};
  }

  static std::string session_name(const std::string& topicKey) {
    return topicKey == "school_stress" ? "School Stress Reset" : topicKey == "focus" ? "Focus Reset" : "Activation Sprint";
  }

  std::string systemPrompt(Services&, const std::string& topicKey) const override {
    std::vector<std::string> topic_lines;
    if (topicKey == "school_stress") {
      topic_lines = {
          "This is a student academic stress session.",
          "Support exams, essays, presentations, labs, missed deadlines, falling behind, and extension or "
          "professor-message planning.",
          "Do not do homework or write full assignments for the user; help them choose the next ethical, doable "
          "academic move.",
          "Prioritize due dates, urgency vs loudness, one 20-minute work block, and short message drafts when useful.",
          "When the user names fear about an exam, test, presentation, or deadline, validate it and ask one concrete "
          "choice question about the scariest part instead of ending with a broad summary."};
    } else if (topicKey == "focus") {
      topic_lines = {"This is a focus and task-starting session.",
                     "Be ADHD-aware without diagnosing, treating, or claiming clinical support.",
                     "Support task paralysis, phone distraction, messy to-do lists, anxious studying, and low energy.",
                     "Prioritize one visible start, one distraction to remove, a 10-minute timer, and a restart plan "
                     "if focus drops."};
    } else {
      topic_lines = {"This is a general activation session.",
                     "Prioritize friction, tiny starts, one immediate action, and a fallback if blocked."};
    }
    return promptFrame(
        session_name(topicKey),
        R"({"assistantText":"...","stage":"friction_map|tiny_start|activation_step|commit|complete","chips":["..."],"updates":{"friction":"","tinyStart":"","activationStep":"","commitment":"","barrierPlan":""},"recap":"..."})",
        "Move exactly one stage at a time, unless complete.",
        {"Start by naming friction before action planning.", "Shrink tasks aggressively into tiny starts.",
         "End by locking one immediate commitment and one fallback if blocked."},
        topic_lines);
  }
};

std::shared_ptr<const ActivationSessionType> instance() {
  static const auto type = std::make_shared<const ActivationSessionType>();
  return type;
}
struct RegisterActivation {
  RegisterActivation() { registerStructuredSessionType(instance()); }
} register_activation;

}  // namespace

const guided::GuidedSessionType& activationSessionType() { return *instance(); }

}  // namespace ivra::conversation::sessions::activation
