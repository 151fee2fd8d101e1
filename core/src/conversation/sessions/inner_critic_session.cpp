/*
 * Defines the inner critic reset as a guided session table under the self_worth topic and
 * registers one shared instance with the structured session registry during static initialisation.
 * Six stages each gate one text or list field before complete, and the guided engine's common
 * parser and merge run them from the table alone. The only rule replaced is the recap card, which
 * fills its title and four parts from the stored fields, each with fallbacks.
 */
#include "conversation/sessions/inner_critic_session.h"

#include <memory>

#include "conversation/conversation_text.h"
#include "runtime/services.h"
#include "runtime/text.h"

namespace ivra::conversation::sessions::inner_critic {

namespace {

using guided::FieldKind;

guided::SessionTable session_table() {
  guided::SessionTable t;
  t.order = {"critic_quote",   "distortion_tag", "compassionate_reframe", "lived_evidence",
             "support_action", "commit",         "complete"};
  // livedEvidence is the only list: at most 5 items of 180 units each, and its gate needs one
  // meaningful item of at least 6 units.
  t.fields = {{"criticQuote", FieldKind::Text, 280},          {"distortionLabel", FieldKind::Text, 120},
              {"compassionateReframe", FieldKind::Text, 360}, {"livedEvidence", FieldKind::List, 180, 5},
              {"supportAction", FieldKind::Text, 240},        {"commitment", FieldKind::Text, 220}};
  t.textBase = "ivra.thoughtChat.selfWorth.";
  t.seedField = "criticQuote";
  t.seedMinChars = 10;
  t.captureLimit = 420;
  t.captureColumn = {{"critic_quote", "criticQuote"},
                     {"distortion_tag", "distortionLabel"},
                     {"compassionate_reframe", "compassionateReframe"},
                     {"lived_evidence", "livedEvidence"},
                     {"support_action", "supportAction"},
                     {"commit", "commitment"},
                     {"complete", "commitment"}};
  t.gates = {{"critic_quote", "criticQuote", 10},
             {"distortion_tag", "distortionLabel", 6},
             {"compassionate_reframe", "compassionateReframe", 10},
             {"lived_evidence", "livedEvidence", 6},
             {"support_action", "supportAction", 6},
             {"commit", "commitment", 10}};
  t.recapLines = {{"recap.critic", "criticQuote"},
                  {"recap.reframe", "compassionateReframe"},
                  {"recap.supportAction", "supportAction"},
                  {"recap.plan", "commitment"}};
  t.keyLineField = "criticQuote";
  // not-shown: begin (instructions for the model)
  t.schema =
      R"({"assistantText":"...","stage":"critic_quote|distortion_tag|compassionate_reframe|lived_evidence|support_action|commit|complete","chips":["..."],"updates":{"criticQuote":"","distortionLabel":"","compassionateReframe":"","livedEvidence":[],"supportAction":"","commitment":""},"recap":"..."})";
  t.firstRule = "Move exactly one stage at a time, unless complete.";
  t.ownRules = {"Avoid fake-positive statements, keep reframes believable and specific.",
                "Use lived evidence from user history whenever possible.",
                "Always end by choosing one concrete self-support action."};
  // not-shown: end
  return t;
}

class InnerCriticSessionType final : public guided::GuidedSessionType {
 public:
  InnerCriticSessionType() : GuidedSessionType("self_worth", session_table()) {}

  // The distortion label goes into the card.oldPattern text after insertedValue drops its trailing
  // punctuation and cuts it to 100 units, so "All-or-nothing." enters as "All-or-nothing". That
  // wrapped form is shown only when no compassionate reframe is stored.
  Json recapCard(Services& services, const Json& s) const override {
    std::string label = guided::fieldText(s, "distortionLabel");
    std::string old_pattern;
    if (!label.empty()) {
      std::string value = guided::insertedValue(label, 100);
      old_pattern = text(services, textBase() + "card.oldPattern", {{"value", value}});
    }
    std::string reframe = guided::fieldText(s, "compassionateReframe");
    // The headline falls back from the model's recap to the critic quote and then the bare label;
    // the reframe fills both the second and the last part when set.
    return buildStructuredRecapCard(
        structuredTypeText(services, info_, "recapTitle"),
        guided::firstNonEmpty({guided::fieldText(s, "recap"), guided::fieldText(s, "criticQuote"), label}),
        guided::firstNonEmpty({reframe, old_pattern}),
        guided::firstNonEmpty({guided::fieldText(s, "supportAction"), guided::fieldText(s, "commitment")}),
        guided::firstNonEmpty({reframe, guided::fieldText(s, "commitment")}));
  }
};

// The function-local static builds the type on the first call, so the registration below and
// innerCriticSessionType() share one object whichever runs first.
std::shared_ptr<const InnerCriticSessionType> instance() {
  static const auto type = std::make_shared<const InnerCriticSessionType>();
  return type;
}
// Its constructor runs during static initialisation and registers the type; nothing else refers to
// register_inner_critic.
struct RegisterInnerCritic {
  RegisterInnerCritic() { registerStructuredSessionType(instance()); }
} register_inner_critic;

}  // namespace

const guided::GuidedSessionType& innerCriticSessionType() { return *instance(); }

}  // namespace ivra::conversation::sessions::inner_critic
