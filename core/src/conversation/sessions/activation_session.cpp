#include "conversation/sessions/activation_session.h"

#include <memory>

#include "conversation/conversation_text.h"
#include "conversation/topics.h"
#include "runtime/services.h"
#include "runtime/text.h"
#include "runtime/json_fields.h"

namespace ivra::conversation::sessions::activation {

namespace {

using guided::FieldKind;

guided::SessionTable session_table() {
  guided::SessionTable t;
  t.order = {"friction_map", "tiny_start", "activation_step", "commit", "complete"};
  t.fields = {{"friction", FieldKind::Text, 260},
              {"tinyStart", FieldKind::Text, 220},
              {"activationStep", FieldKind::Text, 240},
              {"commitment", FieldKind::Text, 220},
              {"barrierPlan", FieldKind::Text, 220}};
  t.textBase = "ivra.thoughtChat.motivation.";
  t.seedField = "friction";
  t.seedMinChars = 8;
  t.captureColumn = {{"friction_map", "friction"},
                     {"tiny_start", "tinyStart"},
                     {"activation_step", "activationStep"},
                     {"commit", "commitment"},
                     {"complete", "commitment"}};
  t.gates = {{"friction_map", "friction", 8},
             {"tiny_start", "tinyStart", 6},
             {"activation_step", "activationStep", 6},
             {"commit", "commitment", 10}};
  t.recapLines = {{"recap.friction", "friction"},
                  {"recap.tinyStart", "tinyStart"},
                  {"recap.activationStep", "activationStep"},
                  {"recap.commitment", "commitment"}};
  // not-shown: begin (instructions for the model)
  t.schema =
      R"({"assistantText":"...","stage":"friction_map|tiny_start|activation_step|commit|complete","chips":["..."],"updates":{"friction":"","tinyStart":"","activationStep":"","commitment":"","barrierPlan":""},"recap":"..."})";
  t.firstRule = "Move exactly one stage at a time, unless complete.";
  t.ownRules = {"Start by naming friction before action planning.", "Shrink tasks aggressively into tiny starts.",
                "End by locking one immediate commitment and one fallback if blocked."};
  // not-shown: end
  return t;
}

class ActivationSessionType final : public guided::GuidedSessionType {
 public:
  ActivationSessionType() : GuidedSessionType("motivation", session_table()) {}

  Json recapCard(Services& services, const Json& s) const override {
    std::string tiny = guided::fieldText(s, "tinyStart");
    std::string insight = guided::fieldText(s, "barrierPlan");
    if (!tiny.empty()) {
      std::string value = guided::insertedValue(tiny, 100);
      insight = text(services, textBase() + "card.momentum", {{"value", value}});
    }
    return buildStructuredRecapCard(
        structuredTypeText(services, info_, "recapTitle"), guided::firstNonEmpty({guided::fieldText(s, "recap"), guided::fieldText(s, "friction"), tiny}),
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

  // not-shown: begin (instructions for the model)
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
    return promptFrame(session_name(topicKey), table_.schema, table_.firstRule, table_.ownRules, topic_lines);
  }
  // not-shown: end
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
