#include "conversation/sessions/anxiety_session.h"

#include <algorithm>
#include <memory>

#include "conversation/conversation_text.h"
#include "text/text_match.h"
#include "runtime/services.h"
#include "runtime/text.h"

namespace ivra::conversation::sessions::anxiety {

using text::Pattern;

namespace {

using guided::FieldKind;
using guided::FieldSpec;
using guided::GateHold;

std::string ascii_lower(std::string value) {
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return value;
}

// Leading colons, blanks, commas and hyphens go; so do trailing blanks and commas.
std::string strip_part(const std::string& value) {
  size_t start = value.find_first_not_of(":, \t-");
  if (start == std::string::npos) return "";
  std::string out = value.substr(start);
  size_t end = out.find_last_not_of(", \t;");
  return end == std::string::npos ? "" : out.substr(0, end + 1);
}

// A dangling connector left where the sentence was cut ("..., but I").
std::string drop_dangling_connector(const std::string& value) {
  static const Pattern connector("(?:[\\s,;]+(?:but|and|so|yet)(?:\\s+i)?)+\\s*$");
  return strip_part(connector.replace(value, ""));
}

bool meaningful(const Json& state, const char* field, size_t n) {
  return isMeaningfulStructuredLine(guided::fieldText(state, field), n);
}
bool meaningful_list(const Json& state, const char* field, size_t n) {
  return hasMeaningfulStructuredList(state.value(field, Json::array()), n);
}

guided::SessionTable session_table() {
  guided::SessionTable t;
  t.order = {"checkin",     "body_scan",    "worry_statement", "probability_check",
             "control_map", "calming_plan", "commit",          "complete"};
  t.fields = {{"trigger", FieldKind::Text, 240},         {"bodySignals", FieldKind::List, 120, 4},
              {"worryThought", FieldKind::Text, 320},    {"worstCase", FieldKind::Text, 320},
              {"likelyOutcome", FieldKind::Text, 320},   {"controlNow", FieldKind::List, 160, 4},
              {"controlLater", FieldKind::List, 160, 4}, {"calmingAction", FieldKind::Text, 240},
              {"ifThenPlan", FieldKind::Text, 240},      {"confidence", FieldKind::Percent, 0}};
  t.textBase = "ivra.thoughtChat.anxietyReset.";
  t.seedField = "worryThought";
  t.seedMinChars = 10;
  t.captureLimit = 420;
  // The probability check and the control map read compound answers in capture().
  t.captureColumn = {{"checkin", "worryThought"},       {"worry_statement", "worryThought"},
                     {"body_scan", "bodySignals"},      {"calming_plan", "calmingAction"},
                     {"commit", "ifThenPlan"},          {"complete", "ifThenPlan"}};
  // The check-in's gate reads the trigger while no worry is named, in gate().
  t.gates = {{"body_scan", "bodySignals", 4},        {"worry_statement", "worryThought", 10},
             {"probability_check", "worstCase", 8},  {"probability_check", "likelyOutcome", 8},
             {"control_map", "controlNow", 5},       {"control_map", "controlLater", 5},
             {"calming_plan", "calmingAction", 6},   {"commit", "ifThenPlan", 10}};
  t.recapLines = {{"recap.worry", "worryThought"},
                  {"recap.likelyOutcome", "likelyOutcome"},
                  {"recap.controlNow", "controlNow"},
                  {"recap.calmingAction", "calmingAction"},
                  {"recap.plan", "ifThenPlan"}};
  t.keyLineField = "worryThought";
  // not-shown: begin (instructions for the model)
  t.schema =
      R"({"assistantText":"...","stage":"checkin|body_scan|worry_statement|probability_check|control_map|calming_plan|commit|complete","chips":["..."],"updates":{"trigger":"","bodySignals":[],"worryThought":"","worstCase":"","likelyOutcome":"","controlNow":[],"controlLater":[],"calmingAction":"","ifThenPlan":"","confidence":0},"recap":"..."})";
  t.firstRule = "Move exactly one stage at a time, unless complete.";
  t.ownRules = {"Start by grounding body sensations before analysis.", "Do not reinforce catastrophic certainty as fact.",
                "Always move toward one concrete calming action and one if-then plan."};
  // not-shown: end
  return t;
}

class AnxietySessionType final : public guided::GuidedSessionType {
 public:
  AnxietySessionType() : GuidedSessionType("anxiety", session_table()) {}

  Json capture(Services& services, const Json& state, const std::string& input) const override {
    std::string x = guided::collapsedCut(input, 420);
    std::string stage = state.value("stage", "");
    if (x.empty() || (stage != "probability_check" && stage != "control_map")) {
      return GuidedSessionType::capture(services, state, input);
    }
    if (stage == "probability_check") {
      if (Json split = splitAnxietyProbabilityAnswer(x); !split.is_null()) return split;
      return meaningful(state, "worstCase", 8) ? Json{{"likelyOutcome", x}} : Json{{"worstCase", x}};
    }
    if (Json split = splitAnxietyControlAnswer(x); !split.is_null()) return split;
    return meaningful_list(state, "controlNow", 6) ? Json{{"controlLater", Json::array({x})}}
                                                   : Json{{"controlNow", Json::array({x})}};
  }

  std::optional<GateHold> gate(Services& services, const Json& c, const std::string& input) const override {
    if (c.value("stage", "") != "checkin") return GuidedSessionType::gate(services, c, input);
    if (meaningful(c, guided::fieldText(c, "worryThought").empty() ? "trigger" : "worryThought", 10)) return std::nullopt;
    return GateHold{say(services, "gates.checkin"), {}, ""};
  }

  Json localTurn(Services& services, const Json& state, const std::string& input) const override {
    std::string stage = state.value("stage", "");
    std::string x = guided::collapsedCut(input, 420);
    Json updates = Json::object();
    if (stage == "checkin") {
      std::string worry = x.empty() ? guided::fieldText(state, "worryThought") : x;
      if (!worry.empty()) updates["worryThought"] = worry;
    } else if (stage == "body_scan") {
      // The answer here names body signals; it is not the trigger, so an existing trigger is
      // only carried on.
      if (!guided::fieldText(state, "trigger").empty()) updates["trigger"] = guided::fieldText(state, "trigger");
    }
    Json turn = advancingLocalTurn(services, state, updates);
    if (stage == "commit") turn["recap"] = localRecap(services, applyFields(services, state, turn, input));
    return turn;
  }

  Json recapCard(Services& services, const Json& s) const override {
    std::string likely = guided::fieldText(s, "likelyOutcome");
    std::string control = guided::firstItems(guided::fieldList(s, "controlNow"), 2);
    std::string insight;
    if (!likely.empty()) {
      insight = text(services, textBase() + "card.likelyOutcome", {{"value", guided::insertedValue(likely, 120)}});
    } else if (!control.empty()) {
      insight = text(services, textBase() + "card.controlNow", {{"value", control}});
    }
    return buildStructuredRecapCard(
        structuredTypeText(services, info_, "recapTitle"),
        guided::firstNonEmpty({guided::fieldText(s, "recap"), guided::fieldText(s, "trigger"),
                               guided::fieldText(s, "worryThought"), guided::fieldText(s, "worstCase")}),
        insight, guided::firstNonEmpty({guided::fieldText(s, "ifThenPlan"), guided::fieldText(s, "calmingAction")}),
        guided::firstNonEmpty({guided::fieldText(s, "calmingAction"), likely}));
  }
};

}  // namespace

Json splitAnxietyProbabilityAnswer(const std::string& input) {
  // The cue words are ASCII, so positions found in an ASCII lower-case copy hold in the original.
  std::string lowered = ascii_lower(input);
  size_t worst = lowered.find("worst");
  size_t likely = lowered.find("most likely");
  if (worst == std::string::npos || likely == std::string::npos) return nullptr;
  std::string worst_part;
  std::string likely_part;
  if (worst < likely) {
    worst_part = input.substr(worst + 5, likely - worst - 5);
    likely_part = input.substr(likely + 11);
  } else {
    likely_part = input.substr(likely + 11, worst - likely - 11);
    worst_part = input.substr(worst + 5);
  }
  // "Worst case is ..." and "most likely outcome: ..." keep only what follows the cue.
  static const Pattern lead("^[\\s:,-]*(?:(?:case|outcome|scenario)\\b)?[\\s:,-]*(?:is\\b)?");
  return {{"worstCase", drop_dangling_connector(lead.replace(worst_part, ""))},
          {"likelyOutcome", drop_dangling_connector(lead.replace(likely_part, ""))}};
}

Json splitAnxietyControlAnswer(const std::string& input) {
  // Positions are taken in an ASCII lower-case copy, so they hold in the original text.
  std::string lowered = ascii_lower(input);
  size_t positive = lowered.find("can control");
  if (positive == std::string::npos) return nullptr;
  size_t negative = std::string::npos;
  size_t negative_length = 0;
  for (const char* phrase :
       {"can't control", "can\u2019t control", "cannot control", "not in my control", "out of my control"}) {
    size_t at = lowered.find(phrase);
    if (at != std::string::npos && at < negative) {
      negative = at;
      negative_length = std::string(phrase).size();
    }
  }
  if (negative == std::string::npos) return nullptr;
  std::string now_part;
  std::string later_part;
  if (positive < negative) {
    now_part = input.substr(0, negative);
    later_part = input.substr(negative + negative_length);
  } else if (lowered.compare(negative, 3, "not") == 0 || lowered.compare(negative, 3, "out") == 0) {
    // "X is out of my control, I can control Y": the uncontrollable part is the subject before the
    // phrase, and the controllable clause starts after the separator that ends it.
    later_part = input.substr(0, negative);
    size_t clause = lowered.find_first_of(",;", negative + negative_length);
    now_part = clause != std::string::npos && clause < positive ? input.substr(clause + 1) : input.substr(positive);
  } else {
    later_part = input.substr(negative + negative_length, positive - negative - negative_length);
    now_part = input.substr(positive);
  }
  now_part = drop_dangling_connector(now_part);
  later_part = drop_dangling_connector(later_part);
  Json split = Json::object();
  split["controlNow"] = now_part.empty() ? Json::array() : Json::array({now_part});
  split["controlLater"] = later_part.empty() ? Json::array() : Json::array({later_part});
  return split;
}

namespace {
std::shared_ptr<const AnxietySessionType> instance() {
  static const auto type = std::make_shared<const AnxietySessionType>();
  return type;
}
struct RegisterAnxiety {
  RegisterAnxiety() { registerStructuredSessionType(instance()); }
} register_anxiety;
}  // namespace

const guided::GuidedSessionType& anxietyResetSessionType() { return *instance(); }

}  // namespace ivra::conversation::sessions::anxiety
