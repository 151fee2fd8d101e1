/*
 * Runs the DBT skills session, which moves a person from naming a hard moment to one concrete
 * skill, a line to say, a short practice and a commitment. From free text, the reading functions
 * pull 0–10 ratings, a target behaviour, a situation mode, a skill lane and a canonical skill
 * name. `DbtSessionType` applies them on the engine's turn: capture() stores them per stage,
 * gate() holds stages whose fields are too thin, and afterMerge() fills any gaps in the chain
 * behaviour → mode → lane → skill → reason. When no model answer is used, localUpdates() and
 * localText() walk the same routing, and the type registers itself during static initialisation.
 */
#include "conversation/sessions/dbt_session.h"

#include <algorithm>
#include <memory>

#include "conversation/conversation_text.h"
#include "text/text_match.h"
#include "runtime/services.h"
#include "runtime/text.h"

namespace ivra::conversation::sessions::dbt {

using text::fold_for_match;
using text::to_lower;
using text::collapse_blanks;
using text::Pattern;
using text::escape_pattern;

using session_record::cut;
using session_record::str;

namespace {

// Prefix for every text this file looks up: the skill lines under ".skills.<key>.", the skill
// reasons, the recap labels, the card lines and the recap card.
const char* kTextRoot = "ivra.thoughtChat.dbt";
// Root of the texts used when no model answer is used; localText() and the base type build their
// keys under it.
const char* kFallbackRoot = "ivra.thoughtChat.guidedFallbacks.dbt";

// Phrase matching is entirely containsStructuredPhrase's rule; every keyword test in this file
// goes through here.
bool has_words(const std::string& input, const std::vector<std::string>& phrases) {
  return containsStructuredPhrase(input, phrases);
}

// The first run of digits in the part of `subject` that `pattern` matched.
std::optional<int> number_in_match(const Pattern& pattern, const std::string& subject) {
  // Searches from the start, so only the first match is read. The prefix before the number in both
  // calling patterns excludes digits, so the first digit inside the match is the rating itself.
  // For example, in "intensity 7/10" it reads 7 and ignores the 10.
  size_t begin = 0;
  size_t end = 0;
  if (!pattern.find(subject, 0, begin, end)) return std::nullopt;
  size_t digit = subject.find_first_of("0123456789", begin);
  if (digit == std::string::npos || digit >= end) return std::nullopt;
  size_t stop = subject.find_first_not_of("0123456789", digit);
  int value = std::stoi(subject.substr(digit, (stop == std::string::npos ? subject.size() : stop) - digit));
  // Keeps results within the 0–10 scale used by every rating field.
  if (value < 0 || value > 10) return std::nullopt;
  return value;
}

// One known skill: `name` is the canonical form stored in state, `lane` is what dbtLaneOfSkill
// returns (empty for Paced breathing), `textKey` selects its script and practice texts, and
// `phrases` are what readDbtSkill looks for.
struct Skill {
  const char* name;
  const char* lane;
  const char* textKey;  // "" for the default script line and practice step
  std::vector<std::string> phrases;
};

// In reading order: the first skill a text names wins. The names are the canonical skill names
// stored in the session record (the card shows them as they are, like the method names).
// not-shown: begin (stored skill names)
const std::vector<Skill>& skills() {
  // Table order, not the order within the text, decides between several matches. A text naming
  // both "dear man" and "stop" yields STOP because STOP comes first in the table.
  static const std::vector<Skill> table = {
      {"TIPP", "distress tolerance", "tipp", {"tip", "tipp"}},
      {"STOP", "distress tolerance", "stop", {"stop"}},
      {"ACCEPTS", "distress tolerance", "", {"accepts"}},
      {"Self-soothe", "distress tolerance", "selfSoothe", {"self-soothe", "self soothe", "selfsoothe"}},
      {"Radical acceptance", "distress tolerance", "radicalAcceptance", {"radical acceptance"}},
      {"Urge surfing", "distress tolerance", "urgeSurfing", {"urge surfing"}},
      {"Check the facts", "emotion regulation", "checkTheFacts", {"check the facts"}},
      {"Opposite action", "emotion regulation", "oppositeAction", {"opposite action"}},
      {"PLEASE", "emotion regulation", "please", {"please"}},
      {"DEAR MAN", "interpersonal effectiveness", "dearMan", {"dear man"}},
      {"GIVE", "interpersonal effectiveness", "give", {"give"}},
      {"FAST", "interpersonal effectiveness", "fast", {"fast"}},
      {"Observe", "mindfulness", "", {"observe"}},
      {"Describe", "mindfulness", "describe", {"describe"}},
      {"Participate", "mindfulness", "participate", {"participate"}},
      {"Paced breathing", "", "", {"paced breathing", "pace breathing"}},
  };
  return table;
}
// not-shown: end

const Skill* known_skill(const std::string& name) {
  // Compares against canonical names only, ignoring case and outer blanks, so "tipp" finds TIPP
  // but the phrase "tip" does not; free text must pass through readDbtSkill first.
  std::string lowered = to_lower(text::trim(name));
  for (const auto& skill : skills()) {
    if (to_lower(skill.name) == lowered) return &skill;
  }
  return nullptr;
}

std::string skill_text(Services& services, const std::string& skill, const char* field) {
  const Skill* entry = known_skill(readDbtSkill(skill));
  // Skills with an empty text key (ACCEPTS, Observe, Paced breathing) and any unrecognised skill
  // share the "default" texts. For example, Observe reads "<root>.skills.default.scriptLine".
  std::string key = entry && *entry->textKey ? entry->textKey : "default";
  return conversation::text(services, std::string(kTextRoot) + ".skills." + key + "." + field);
}

// Renders 7 as "7/10"; a missing or non-numeric value gives "" so the recap skips that field.
std::string rating_text(const Json& value) { return value.is_number() ? std::to_string(value.get<int>()) + "/10" : ""; }

}  // namespace

// ---- Reading the person's words ---------------------------------------------------------------

std::optional<int> readDbtRatingNear(const std::string& input, const std::vector<std::string>& keywords) {
  // Two passes over the folded text: first a keyword followed within 12 non-digit characters by
  // the number, optionally with "/10" or "out of 10"; then a looser form allowing 18 characters
  // but requiring at, around, about or is before the number. For "urge to drink about 8" with
  // keyword "urge", the 16 characters before the 8 defeat the first pattern and the second returns
  // 8.
  std::string alternation;
  for (const auto& keyword : keywords) alternation += (alternation.empty() ? "" : "|") + escape_pattern(keyword);
  std::string folded = fold_for_match(input);
  const std::string number = "(?:10|[0-9])(?![0-9])";
  Pattern close("\\b(?:" + alternation + ")\\b[^0-9]{0,12}?" + number + "(?:\\s*/\\s*10|\\s*out of 10)?");
  if (auto value = number_in_match(close, folded)) return value;
  Pattern worded("\\b(?:" + alternation + ")\\b[^0-9]{0,18}?\\b(?:at|around|about|is)\\s*" + number);
  return number_in_match(worded, folded);
}

std::optional<int> readDbtBareRating(const std::string& input) {
  // Accepts a number only when it is written as a score ("6/10", "6 out of 10") or after
  // at/around/about. A lone "6" gives nothing, and the lookbehind stops "16/10" being read as 6.
  static const Pattern kBare(
      "(?<![0-9])(?:10|[0-9])\\s*(?:/\\s*10|out of 10)(?![0-9])|\\b(?:at|around|about)\\s+(?:10|[0-9])(?![0-9])");
  return number_in_match(kBare, fold_for_match(input));
}

std::string classifyDbtTargetBehavior(const std::string& input) {
  struct Rule {
    const char* behavior;
    std::vector<std::string> phrases;
  };
  // Rules are tried in order and the first hit wins, so riskier behaviours take priority. For
  // example, "want to drink and yell" classifies as substance use, not anger.
  static const std::vector<Rule> rules = {
      {"self-harm", {"self harm", "self-harm", "cut", "cutting", "hurt myself", "harm myself"}},
      {"suicidal thoughts", {"suicidal", "suicide", "kill myself", "end it", "do not want to live"}},
      {"substance use", {"drink", "drinking", "alcohol", "weed", "high", "drug", "use something", "substance"}},
      {"bingeing", {"binge", "bingeing"}},
      {"restricting", {"restrict", "restricting", "skip meals", "not eat"}},
      {"purging", {"purge", "purging", "throw up"}},
      {"anger / outburst", {"yell", "scream", "explode", "outburst", "rage", "anger"}},
      {"avoidance / quitting", {"avoid", "ghost", "shut down", "quit", "run away", "leave", "cancel", "hide"}},
      {"lying", {"lie", "lying", "cover up"}},
      {"relationship reaction",
       {"text them", "text again", "message them", "reply", "replying", "call them", "argue", "fight", "boundary",
        "conversation", "respond", "send the text"}},
  };
  for (const auto& rule : rules) {
    if (has_words(input, rule.phrases)) return rule.behavior;
  }
  return "";
}

std::string classifyDbtSituationMode(const std::string& input, const std::string& behavior) {
  // Blank input with no behaviour is the only way to get "". Otherwise the result is always one of
  // the five modes, with "emotion story" as the fallback.
  if (text::trim(input).empty() && behavior.empty()) return "";
  // Body signs are checked first, so panic words override even an urge behaviour such as
  // self-harm.
  if (has_words(input, {"panic", "shaking", "heart racing", "flooded", "spiraling fast", "cannot breathe", "meltdown",
                        "hot all over", "body crisis"})) {
    return "body crisis";
  }
  static const std::vector<std::string> urge_behaviors = {"self-harm", "suicidal thoughts", "substance use",
                                                          "bingeing",  "restricting",       "purging"};
  if (std::find(urge_behaviors.begin(), urge_behaviors.end(), behavior) != urge_behaviors.end() ||
      has_words(input, {"urge", "impulse", "about to do it", "want to act", "want to text", "want to scream"})) {
    return "urge risk";
  }
  if (behavior == "relationship reaction" ||
      has_words(input, {"text", "message", "call", "say to them", "boundary", "conversation", "fight", "argument",
                        "respond"})) {
    return "relationship moment";
  }
  if (behavior == "avoidance / quitting" ||
      has_words(input, {"numb", "blank", "shut down", "frozen", "dissociated", "disconnected", "checked out"})) {
    return "shutdown/numb";
  }
  return "emotion story";
}

std::string normalizeDbtSituationMode(const std::string& input) {
  // Maps loose labels from the model or from state onto the five canonical modes by substring, in
  // this priority. Each canonical mode maps to itself, and text with no known fragment gives "".
  std::string lowered = to_lower(input);
  auto has = [&](std::initializer_list<const char*> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](const char* part) { return lowered.find(part) != std::string::npos; });
  };
  if (has({"body", "crisis", "panic"})) return "body crisis";
  if (has({"urge", "risk", "impulse"})) return "urge risk";
  if (has({"relationship", "conversation", "boundary"})) return "relationship moment";
  if (has({"shutdown", "numb", "freeze", "dissoci"})) return "shutdown/numb";
  if (has({"emotion", "story", "facts"})) return "emotion story";
  return "";
}

std::string normalizeDbtSkillLane(const std::string& input) {
  // Same substring mapping for lanes. Each canonical lane maps to itself; for example, "body-based
  // calming" becomes distress tolerance.
  std::string lowered = to_lower(input);
  auto has = [&](std::initializer_list<const char*> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](const char* part) { return lowered.find(part) != std::string::npos; });
  };
  if (has({"mindful", "observe", "present"})) return "mindfulness";
  if (has({"distress", "body", "calm", "urge"})) return "distress tolerance";
  if (has({"emotion", "facts", "mood"})) return "emotion regulation";
  if (has({"interpersonal", "relationship", "communicat", "boundary"})) return "interpersonal effectiveness";
  return "";
}

std::string dbtLaneOfMode(const std::string& mode) {
  // Both acute modes share the distress tolerance lane; an unknown mode gives "".
  if (mode == "body crisis" || mode == "urge risk") return "distress tolerance";
  if (mode == "relationship moment") return "interpersonal effectiveness";
  if (mode == "shutdown/numb") return "mindfulness";
  if (mode == "emotion story") return "emotion regulation";
  return "";
}

std::string readDbtSkill(const std::string& input) {
  // Returns the canonical name when a known phrase appears. Otherwise it keeps the person's own
  // wording, blank-collapsed and cut to the 120 characters of the skillName field, so unlisted
  // skills survive.
  for (const auto& skill : skills()) {
    if (has_words(input, skill.phrases)) return skill.name;
  }
  return cut(collapse_blanks(input), 120);
}

// Needs an exact canonical name; raw phrases and Paced breathing both give "".
std::string dbtLaneOfSkill(const std::string& skill) {
  const Skill* entry = known_skill(skill);
  return entry ? entry->lane : "";
}

std::string dbtDefaultSkill(const std::string& modeOrLane) {
  // Accepts a mode or a lane; the lane is read only when the text is not a mode. For example,
  // "distress tolerance" normalises to no mode and to the distress tolerance lane, which no case
  // below names, so it falls through to STOP, as does "".
  std::string mode = normalizeDbtSituationMode(modeOrLane);
  std::string lane = mode.empty() ? normalizeDbtSkillLane(modeOrLane) : "";
  // not-shown: begin (stored skill names)
  if (mode == "body crisis") return "TIPP";
  if (mode == "urge risk") return "Urge surfing";
  if (mode == "relationship moment" || lane == "interpersonal effectiveness") return "DEAR MAN";
  if (mode == "shutdown/numb" || lane == "mindfulness") return "Observe";
  if (mode == "emotion story" || lane == "emotion regulation") return "Check the facts";
  // not-shown: end
  return "STOP";
}

// Picks the reason text by normalised mode; an unrecognised mode gives "", which afterMerge() then
// stores as the reason.
std::string dbtSkillReason(Services& services, const std::string& rawMode, const std::string& skill,
                           const std::string& behavior) {
  std::string mode = normalizeDbtSituationMode(rawMode);
  std::string base = std::string(kTextRoot) + ".skillReasons.";
  Json options = {{"skill", skill}};
  if (mode == "body crisis") return conversation::text(services, base + "bodyCrisis", options);
  // The urge wording names the behaviour, cut to 80 characters, only when one is known.
  if (mode == "urge risk") {
    if (behavior.empty()) return conversation::text(services, base + "urgeRisk", options);
    options["behavior"] = cut(behavior, 80);
    return conversation::text(services, base + "urgeRiskBehavior", options);
  }
  if (mode == "relationship moment") return conversation::text(services, base + "relationshipMoment", options);
  if (mode == "shutdown/numb") return conversation::text(services, base + "shutdownNumb", options);
  if (mode == "emotion story") return conversation::text(services, base + "emotionStory", options);
  return "";
}

std::string dbtSkillScriptLine(Services& services, const std::string& skill) {
  return skill_text(services, skill, "scriptLine");
}

std::string dbtSkillPracticeStep(Services& services, const std::string& skill) {
  return skill_text(services, skill, "practiceStep");
}

// ---- The type ---------------------------------------------------------------------------------

namespace {

using guided::FieldKind;

guided::SessionTable session_table() {
  guided::SessionTable t;
  // Stage order for the session; "complete" still captures in capture(), alongside commit.
  t.order = {"checkin", "target", "skill_match", "script", "micro_step", "commit", "complete"};
  // Text fields carry their maximum lengths; rating fields have 0 because they hold numbers.
  t.fields = {{"emotion", FieldKind::Text, 140},         {"intensity", FieldKind::Rating, 0},
              {"urgeBefore", FieldKind::Rating, 0},      {"targetMoment", FieldKind::Text, 320},
              {"targetBehavior", FieldKind::Text, 120},  {"situationMode", FieldKind::Text, 120},
              {"skillLane", FieldKind::Text, 120},       {"skillName", FieldKind::Text, 120},
              {"skillReason", FieldKind::Text, 220},     {"scriptLine", FieldKind::Text, 260},
              {"microStep", FieldKind::Text, 240},       {"intensityAfter", FieldKind::Rating, 0},
              {"urgeAfter", FieldKind::Rating, 0},       {"skillEffectiveness", FieldKind::Rating, 0},
              {"outcomeNote", FieldKind::Text, 260},     {"commitment", FieldKind::Text, 220}};
  t.textBase = std::string(kTextRoot) + ".";
  t.seedField = "targetMoment";
  // Matches the 360-character cut applied in capture().
  t.captureLimit = 360;
  t.collapseTexts = true;
  // Every stage reads ratings, behaviours or skills from the answer too, in capture(); the gates
  // of the check-in, the skill match and the commit weigh several fields, in gate().
  t.gates = {{"target", "targetMoment", 10}, {"script", "scriptLine", 8}, {"micro_step", "microStep", 6}};
  // not-shown: begin (instructions for the model)
  t.schema =
      R"({"assistantText":"...","stage":"checkin|target|skill_match|script|micro_step|commit|complete","chips":["..."],"updates":{"emotion":"","intensity":0,"targetMoment":"","targetBehavior":"","urgeBefore":0,"situationMode":"","skillLane":"","skillName":"","skillReason":"","scriptLine":"","microStep":"","intensityAfter":0,"urgeAfter":0,"skillEffectiveness":0,"outcomeNote":"","commitment":""},"recap":"..."})";
  t.firstRule =
      "Move one stage at a time by default, but jump forward when the latest user message already makes a later step "
      "clear.";
  t.ownRules = {
      "Use plain language, no heavy jargon.",
      "First classify the situation into one mode: body crisis, urge risk, emotion story, relationship moment, or "
      "shutdown/numb.",
      "Then choose one DBT lane and one specific skill.",
      "Available DBT lanes: mindfulness, distress tolerance, emotion regulation, interpersonal effectiveness.",
      "Available concrete skills include Observe, Describe, Participate, STOP, TIPP, ACCEPTS, Self-soothe, Radical "
      "acceptance, Urge surfing, Check the facts, Opposite action, PLEASE, DEAR MAN, GIVE, FAST.",
      "On target stage, capture the exact moment plus the urge, behavior, or reaction that is most likely to happen.",
      "On skill_match stage, explain why the chosen skill fits this exact moment in one sentence.",
      "On script stage, give the user one concrete line they can actually say to themselves or to someone else.",
      "On micro_step stage, choose one 2 to 10 minute practice move for the specific skill.",
      "On commit stage, ask for and store what happened after trying it or imagining it: intensity now, urge now if "
      "relevant, whether it helped, and what to do next time."};
  // not-shown: end
  return t;
}

// The DBT session type: the shared structured behaviour, plus this session's recap, card, capture,
// gates, model-field normalising, gap filling and fallback texts.
class DbtSessionType final : public CommonStructuredSessionType {
 public:
  // Registered under the id "dbt" with the table and fallback root above.
  DbtSessionType() : CommonStructuredSessionType("dbt", session_table(), kFallbackRoot) {}

  // Builds "label: value" pairs in a fixed order, shows ratings as "n/10", skips blank fields,
  // joins them with spaces and cuts the result to 560 UTF-16 units. The target moment is not among
  // the fields.
  std::string localRecap(Services& services, const Json& state) const override {
    static const std::vector<std::string> recap_fields = {
        "emotion",   "intensity",  "urgeBefore",     "targetBehavior", "situationMode",      "skillLane",   "skillName",
        "skillReason", "scriptLine", "microStep",    "intensityAfter", "urgeAfter", "skillEffectiveness", "outcomeNote",
        "commitment"};
    std::vector<std::string> parts;
    for (const auto& field : recap_fields) {
      const Json& raw = state.contains(field) ? state[field] : Json(nullptr);
      std::string value = raw.is_number() ? rating_text(raw) : text::trim(str(state, field));
      if (value.empty()) continue;
      parts.push_back(text(services, std::string(kTextRoot) + ".recapLabels." + field) + ": " + value);
    }
    return text::utf16_prefix(session_record::joinNonEmpty(parts, " "), 560);
  }

  Json recapCard(Services& services, const Json& state) const override {
    std::string root = std::string(kTextRoot) + ".recapCard.";
    // Returns the first candidate that is not blank, keeping it untrimmed; an empty result leaves
    // that card slot empty.
    auto first = [](std::initializer_list<std::string> values) {
      for (const auto& value : values) {
        if (!text::trim(value).empty()) return value;
      }
      return std::string();
    };
    std::string behavior = str(state, "targetBehavior");
    std::string skill = str(state, "skillName");
    std::string reason = str(state, "skillReason");
    std::string mode = str(state, "situationMode");
    // Summary preference: the model's recap, then the moment, then a behaviour sentence, then the
    // emotion.
    std::string summary = first({str(state, "recap"), str(state, "targetMoment"),
                                 behavior.empty() ? "" : cut(text(services, root + "targetBehavior", {{"behavior", behavior}}), 96),
                                 str(state, "emotion")});
    std::string insight =
        first({skill.empty() || reason.empty()
                   ? ""
                   : text(services, root + "skillFit", {{"skill", cut(skill, 72)}, {"reason", cut(reason, 140)}}),
               skill.empty() ? "" : cut(text(services, root + "bestFit", {{"skill", skill}}), 100),
               mode.empty() ? "" : cut(text(services, root + "mode", {{"mode", mode}}), 80), str(state, "skillLane")});
    std::string next = first({str(state, "microStep"), str(state, "commitment"), str(state, "outcomeNote")});
    const Json& before = state.value("intensity", Json(nullptr));
    const Json& after = state.value("intensityAfter", Json(nullptr));
    // The before/after line appears only when both intensities are numbers; otherwise the
    // "remember" slot falls through to the commitment.
    std::string shift = before.is_number() && after.is_number()
                            ? text(services, root + "intensityShift",
                                   {{"before", std::to_string(before.get<int>())}, {"after", std::to_string(after.get<int>())}})
                            : "";
    std::string remember = first({str(state, "scriptLine"), shift, str(state, "commitment")});
    return buildStructuredRecapCard(structuredTypeText(services, info(), "recapTitle"), summary, insight, next, remember);
  }

  // Shows up to two key lines, skill first and then target. This session has no hold word.
  Json cardDetails(Services& services, const Json& state) const override {
    Json lines = Json::array();
    if (!str(state, "skillName").empty()) {
      lines.push_back(text(services, std::string(kTextRoot) + ".card.skill", {{"value", str(state, "skillName")}}));
    }
    if (!str(state, "targetMoment").empty()) {
      lines.push_back(text(services, std::string(kTextRoot) + ".card.target", {{"value", str(state, "targetMoment")}}));
    }
    return {{"keyLines", lines}, {"holdWord", ""}};
  }

 protected:
  Json capture(Services&, const Json& state, const std::string& rawText) const override {
    std::string stage = str(state, "stage");
    // Blanks are collapsed and the text is cut to the capture limit before any reading; an empty
    // reply leaves state untouched.
    std::string input = cut(collapse_blanks(rawText), 360);
    Json updates = Json::object();
    if (input.empty()) return updates;
    auto put_rating = [&](const char* field, std::optional<int> value) {
      if (value) updates[field] = *value;
    };
    // Classified once so that every stage that stores a behaviour uses the same reading.
    std::string behavior = classifyDbtTargetBehavior(input);
    if (stage == "checkin") {
      // The whole reply becomes the emotion. The intensity prefers a keyword-anchored rating and
      // falls back to a bare score, so "anxious, intensity 8" stores both the text and 8.
      updates["emotion"] = input;
      auto intensity = readDbtRatingNear(input, {"intensity", "distress"});
      put_rating("intensity", intensity ? intensity : readDbtBareRating(input));
      if (!behavior.empty()) updates["targetBehavior"] = behavior;
    } else if (stage == "target") {
      updates["targetMoment"] = input;
      if (!behavior.empty()) updates["targetBehavior"] = behavior;
      put_rating("urgeBefore", readDbtRatingNear(input, {"urge", "impulse"}));
    } else if (stage == "skill_match") {
      // A behaviour named in this reply outranks the stored one for choosing the mode.
      updates["situationMode"] = classifyDbtSituationMode(input, behavior.empty() ? str(state, "targetBehavior") : behavior);
      std::string skill = readDbtSkill(input);
      updates["skillName"] = skill;
      std::string lane = dbtLaneOfSkill(skill);
      // When the skill is not canonical, the raw reply is kept as the lane. Because the lane is
      // then non-empty, afterMerge() will not replace it.
      updates["skillLane"] = lane.empty() ? input : lane;
      if (!behavior.empty()) updates["targetBehavior"] = behavior;
    } else if (stage == "script") {
      updates["scriptLine"] = input;
    } else if (stage == "micro_step") {
      updates["microStep"] = input;
    } else if (stage == "commit" || stage == "complete") {
      // One reply fills both commitment and outcome note. The keyword sets overlap, so "urge now
      // 4" sets both intensityAfter and urgeAfter to 4.
      updates["commitment"] = input;
      updates["outcomeNote"] = input;
      put_rating("intensityAfter", readDbtRatingNear(input, {"now", "after", "intensity after"}));
      put_rating("urgeAfter", readDbtRatingNear(input, {"urge after", "urge now", "urge"}));
      put_rating("skillEffectiveness", readDbtRatingNear(input, {"helped", "effective", "effectiveness"}));
    }
    return updates;
  }

  // `candidate` is the merged state. Check-in accepts the emotion, or the moment when the emotion
  // is blank. The skill match needs a skill name plus a reason, lane or mode. The commit needs a
  // commitment plus an outcome, either a rating or a note. Other stages use the base gate with the
  // table's thresholds.
  std::optional<guided::GateHold> gate(Services& services, const Json& candidate, const std::string& input) const override {
    std::string stage = str(candidate, "stage");
    auto meaningful = [&](const std::string& field, size_t minimum) {
      return isMeaningfulStructuredLine(str(candidate, field), minimum);
    };
    bool passes = true;
    if (stage == "checkin") {
      std::string value = str(candidate, "emotion").empty() ? str(candidate, "targetMoment") : str(candidate, "emotion");
      passes = isMeaningfulStructuredLine(value, 8);
    } else if (stage == "skill_match") {
      std::string why = !str(candidate, "skillReason").empty() ? str(candidate, "skillReason")
                        : !str(candidate, "skillLane").empty() ? str(candidate, "skillLane")
                                                               : str(candidate, "situationMode");
      passes = meaningful("skillName", 4) && isMeaningfulStructuredLine(why, 8);
    } else if (stage == "commit") {
      bool outcome = candidate.value("intensityAfter", Json(nullptr)).is_number() ||
                     candidate.value("skillEffectiveness", Json(nullptr)).is_number() || meaningful("outcomeNote", 8);
      passes = meaningful("commitment", 10) && outcome;
    } else {
      return GuidedSessionType::gate(services, candidate, input);
    }
    if (passes) return std::nullopt;
    // The hold speaks the "gates.<stage>" text with no chips.
    return guided::GateHold{say(services, "gates." + stage), {}, ""};
  }

  Json readModelUpdate(const std::string& field, const Json& value) const override {
    // Ratings and other non-string values pass through unchanged.
    if (!value.is_string()) return value;
    std::string written = value.get<std::string>();
    if (field == "situationMode") {
      std::string mode = normalizeDbtSituationMode(written);
      // A mode or lane the normalisers cannot place keeps the model's own wording.
      return mode.empty() ? value : Json(mode);
    }
    if (field == "skillLane") {
      std::string lane = normalizeDbtSkillLane(written);
      return lane.empty() ? value : Json(lane);
    }
    // Turns model wording such as "try urge surfing" into "Urge surfing"; a blank name stays
    // blank.
    if (field == "skillName" && !text::trim(written).empty()) return readDbtSkill(written);
    return value;
  }

  // Whatever the person has not named yet is inferred from the moment and their words.
  Json afterMerge(Services& services, Json state, const std::string& input) const override {
    std::string moment = str(state, "targetMoment");
    if (str(state, "targetBehavior").empty()) {
      state["targetBehavior"] = classifyDbtTargetBehavior(session_record::joinNonEmpty({moment, input}, " "));
    }
    std::string behavior = str(state, "targetBehavior");
    if (str(state, "situationMode").empty()) {
      state["situationMode"] =
          classifyDbtSituationMode(session_record::joinNonEmpty({moment, str(state, "emotion"), input}, " "), behavior);
    }
    std::string mode = str(state, "situationMode");
    // A mode the normaliser cannot map yields an empty lane here; the skill then defaults through
    // dbtDefaultSkill, usually to STOP.
    if (str(state, "skillLane").empty()) state["skillLane"] = dbtLaneOfMode(normalizeDbtSituationMode(mode));
    // With nothing to classify, skill and reason stay blank rather than defaulting.
    if (mode.empty() && str(state, "skillLane").empty()) return state;
    std::string basis = mode.empty() ? str(state, "skillLane") : mode;
    if (str(state, "skillName").empty()) state["skillName"] = dbtDefaultSkill(basis);
    if (str(state, "skillReason").empty()) {
      state["skillReason"] = cut(dbtSkillReason(services, basis, str(state, "skillName"), behavior), 220);
    }
    return state;
  }

  Json localUpdates(Services& services, const Json& state, const std::string& input,
                    const std::string& stage) const override {
    // The no-model path: check-in stores the reply as the moment (not the emotion) and accepts
    // only a bare score. The target stage routes immediately, so skill fields are set before the
    // skill match stage; other stages add nothing.
    Json updates = Json::object();
    if (stage == "checkin") {
      if (!input.empty()) updates["targetMoment"] = cut(collapse_blanks(input), 320);
      if (auto intensity = readDbtBareRating(input)) updates["intensity"] = *intensity;
      std::string behavior = classifyDbtTargetBehavior(input);
      if (!behavior.empty()) updates["targetBehavior"] = behavior;
    } else if (stage == "target") {
      updates = routed(services, state, input);
    }
    return updates;
  }

  std::string localText(Services& services, const Json& state, const std::string& input, const std::string& stage,
                        const std::string& next) const override {
    // Each text introduces the following stage: leaving target speaks the skill_match text, and
    // leaving skill_match speaks the script text.
    std::string root = kFallbackRoot;
    if (stage == "target") {
      Json route = routed(services, state, input);
      std::string mode = str(route, "situationMode");
      std::string reply = text(services, root + ".skill_match",
                               {{"mode", mode.empty() ? text(services, root + ".highIntensity") : mode},
                                {"lane", str(route, "skillLane")},
                                {"skill", str(route, "skillName")}});
      // The moment echoed back prefers this reply over the stored moment.
      std::string moment = input.empty() ? str(state, "targetMoment") : collapse_blanks(input);
      std::string hot = moment.empty() ? "" : text(services, root + ".hotMoment", {{"moment", cut(moment, 120)}});
      return session_record::joinNonEmpty({reply, str(route, "skillReason"), hot}, " ");
    }
    if (stage == "skill_match") {
      std::string skill = chosen_skill(state, input);
      return text(services, root + ".script", {{"skill", skill}, {"line", dbtSkillScriptLine(services, skill)}});
    }
    if (stage == "script") {
      std::string skill = chosen_skill(state, "");
      return text(services, root + ".micro_step", {{"skill", skill}, {"step", dbtSkillPracticeStep(services, skill)}});
    }
    return CommonStructuredSessionType::localText(services, state, input, stage, next);
  }

 private:
  // Mode, lane, skill and reason for the moment named at the target stage.
  Json routed(Services& services, const Json& state, const std::string& input) const {
    std::string behavior = classifyDbtTargetBehavior(input);
    if (behavior.empty()) behavior = str(state, "targetBehavior");
    std::string mode = classifyDbtSituationMode(session_record::joinNonEmpty({str(state, "targetMoment"), input}, " "), behavior);
    if (mode.empty()) mode = str(state, "situationMode");
    std::string lane = dbtLaneOfMode(mode);
    if (lane.empty()) lane = str(state, "skillLane");
    if (lane.empty()) lane = "distress tolerance";
    std::string skill = str(state, "skillName");
    if (skill.empty()) skill = dbtDefaultSkill(mode.empty() ? lane : mode);
    std::string reason = str(state, "skillReason");
    if (reason.empty()) reason = dbtSkillReason(services, mode, skill, behavior);
    Json updates = {{"situationMode", mode}, {"skillLane", lane}, {"skillName", skill}, {"skillReason", reason}};
    if (!behavior.empty()) updates["targetBehavior"] = behavior;
    return updates;
  }

  // The skill the person just named, else the stored one, else the default of the situation.
  static std::string chosen_skill(const Json& state, const std::string& input) {
    std::string named = readDbtSkill(input);
    if (known_skill(named)) return named;
    std::string stored = str(state, "skillName");
    if (!stored.empty()) return known_skill(readDbtSkill(stored)) ? readDbtSkill(stored) : stored;
    std::string mode = str(state, "situationMode");
    return dbtDefaultSkill(mode.empty() ? str(state, "skillLane") : mode);
  }
};

// One instance, created on first call, is shared by registration and dbtSessionType().
std::shared_ptr<DbtSessionType>& instance() {
  static auto type = std::make_shared<DbtSessionType>();
  return type;
}

// The global object registers the type when this file's statics are initialised.
struct RegisterDbt {
  RegisterDbt() { registerStructuredSessionType(instance()); }
} register_dbt;

}  // namespace

// Calling this before registration has run still builds the same instance through instance().
const CommonStructuredSessionType& dbtSessionType() { return *instance(); }

}  // namespace ivra::conversation::sessions::dbt
