/*
 * Defines the night wind-down as a guided session table under the sleep topic and registers one
 * shared instance with the structured session registry during static initialisation. Four gated
 * stages lead to complete, and the guided engine's common parser and merge run them from the table
 * alone. The type replaces only the recap card, whose insight prefers the calm action over the
 * screen boundary.
 */
#include "conversation/sessions/night_session.h"

#include <memory>

#include "conversation/conversation_text.h"
#include "runtime/services.h"
#include "runtime/text.h"

namespace ivra::conversation::sessions::night {

namespace {

using guided::FieldKind;

guided::SessionTable session_table() {
  guided::SessionTable t;
  t.order = {"mind_dump", "calm_shift", "shutdown_ritual", "commit", "complete"};
  // mindDump holds at most 6 items of 180 units each. screenBoundary has no capture row, gate or
  // recap line, so only a turn's updates fill it and only the recap card shows it.
  t.fields = {{"mindDump", FieldKind::List, 180, 6},
              {"calmAction", FieldKind::Text, 220},
              {"shutdownRitual", FieldKind::Text, 260},
              {"commitment", FieldKind::Text, 220},
              {"screenBoundary", FieldKind::Text, 180}};
  t.textBase = "ivra.thoughtChat.sleep.";
  t.seedField = "mindDump";
  // A first-stage answer needs 8 units to seed the mind dump, two fewer than the default.
  t.seedMinChars = 8;
  t.captureColumn = {{"mind_dump", "mindDump"},
                     {"calm_shift", "calmAction"},
                     {"shutdown_ritual", "shutdownRitual"},
                     {"commit", "commitment"},
                     {"complete", "commitment"}};
  // The mind dump's gate is the lowest: one meaningful item of at least 5 units.
  t.gates = {{"mind_dump", "mindDump", 5},
             {"calm_shift", "calmAction", 6},
             {"shutdown_ritual", "shutdownRitual", 8},
             {"commit", "commitment", 8}};
  // The mind-dump line shows the first two items only: a dump of "email", "rent" and "dentist"
  // recaps as its first two.
  t.recapLines = {{"recap.mindDump", "mindDump"},
                  {"recap.calmAction", "calmAction"},
                  {"recap.ritual", "shutdownRitual"},
                  {"recap.commitment", "commitment"}};
  t.keyLineField = "shutdownRitual";
  // not-shown: begin (instructions for the model)
  t.schema =
      R"({"assistantText":"...","stage":"mind_dump|calm_shift|shutdown_ritual|commit|complete","chips":["..."],"updates":{"mindDump":[],"calmAction":"","shutdownRitual":"","commitment":"","screenBoundary":""},"recap":"..."})";
  t.firstRule = "Move exactly one stage at a time, unless complete.";
  t.ownRules = {"Start with a mind dump before advice.", "Guide one calm-down action before routine planning.",
                "Finish with a shut-down ritual and sleep commitment."};
  // not-shown: end
  return t;
}

class NightSessionType final : public guided::GuidedSessionType {
 public:
  NightSessionType() : GuidedSessionType("sleep", session_table()) {}

  // The insight starts as the screen boundary and is replaced by the card.downshift text around
  // the calm action (trailing punctuation dropped, cut to 110 units) whenever one is stored. The
  // headline falls back from the model's recap to the first mind-dump item and then the boundary;
  // the ritual leads both remaining parts.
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
};

// The function-local static builds the type once, on the first call, so the registration and
// nightWindDownSessionType() share one object.
std::shared_ptr<const NightSessionType> instance() {
  static const auto type = std::make_shared<const NightSessionType>();
  return type;
}
// Registers the type during static initialisation; nothing else refers to register_night.
struct RegisterNight {
  RegisterNight() { registerStructuredSessionType(instance()); }
} register_night;

}  // namespace

const guided::GuidedSessionType& nightWindDownSessionType() { return *instance(); }

}  // namespace ivra::conversation::sessions::night
