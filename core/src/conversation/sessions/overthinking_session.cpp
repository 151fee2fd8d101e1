/*
 * Defines the overthinking breaker of the stress topic, plus the vague-opener test
 * isOverthinkingProcessOpener that code outside this file can call. Unlike the table-only types it
 * replaces most rules: capture sorts answers at the facts and control stages into lists by labels,
 * cue words and what is already stored; the gate holds each stage with its own prompt, a prefix
 * quoting the loop and three chips; and a passing turn moves at most one stage ahead. The safety
 * stop, held turn, local turn and recap card are its own too. Lists accumulate, so whatever
 * capture returns joins the stored lists.
 */
#include "conversation/sessions/overthinking_session.h"

#include <algorithm>
#include <memory>

#include "conversation/conversation_text.h"
#include "text/text_match.h"
#include "runtime/services.h"
#include "runtime/text.h"
#include "tools/distortions.h"

namespace ivra::conversation::sessions::overthinking {

using text::fold_for_match;
using text::Pattern;

namespace {

using guided::FieldKind;
using guided::FieldSpec;
using guided::GateHold;

bool has_phrase(const std::string& input, const std::vector<std::string>& phrases) {
  return containsStructuredPhrase(input, phrases);
}

// A missing field reads as an empty array; 5 is the minimum handed to the engine's meaningful-item
// test, shared by the facts, stories and control gates.
bool present_list(const Json& state, const char* field) {
  return hasMeaningfulStructuredList(state.value(field, Json::array()), 5);
}

// Absolute words and interpretation cues, matched on folded text; they send an answer to stories
// instead of facts, but only while no fact is stored.
const Pattern& story_words() {
  static const Pattern pattern(
      "\\b(always|never|loser|failure|stupid|worthless|pathetic|fucked up|broken|they think|it means|what if|maybe i "
      "am|i am such|i'm such|should have|shouldn't have|probably means)\\b");
  return pattern;
}

// "Fact: ... Story: ..." written as labels (a label word followed by a colon), as the stage's own
// chip suggests.
const Pattern& colon_label() {
  // The colon is required, so "story: they hate me" or "facts :" match while "the story is" does
  // not.
  static const Pattern pattern("\\b(?:facts?|stor(?:y|ies)|unknowns?)\\s*:");
  return pattern;
}

// The table has no gates, since gate() holds every stage itself. stuckQuestion has no capture row,
// so only a turn's updates fill it; the 240-unit capture limit equals the cut that capture() and
// localTurn() apply.
guided::SessionTable session_table() {
  guided::SessionTable t;
  t.order = {"loop_capture", "facts_vs_story", "control_circle", "decision_rule",
             "micro_action", "close_loop",     "complete"};
  t.fields = {{"loopSummary", FieldKind::Text, 320},        {"stuckQuestion", FieldKind::Text, 240},
              {"facts", FieldKind::List, 180, 5},           {"stories", FieldKind::List, 180, 5},
              {"unknowns", FieldKind::List, 180, 5},        {"controllables", FieldKind::List, 180, 5},
              {"uncontrollables", FieldKind::List, 180, 5}, {"decisionRule", FieldKind::Text, 240},
              {"nextAction", FieldKind::Text, 240},         {"stopCue", FieldKind::Text, 240}};
  t.textBase = "ivra.thoughtChat.overthinking.";
  t.seedField = "loopSummary";
  t.seedMinChars = 10;
  t.captureLimit = 240;
  // Facts against story and the control circle sort the answer into their lists in capture().
  t.captureColumn = {{"loop_capture", "loopSummary"}, {"decision_rule", "decisionRule"},
                     {"micro_action", "nextAction"},  {"close_loop", "stopCue"},
                     {"complete", "stopCue"}};
  // The facts, stories and control lists grow over the turns.
  t.listsAccumulate = true;
  t.recapLines = {{"recap.loop", "loopSummary"},
                  {"recap.rule", "decisionRule"},
                  {"recap.action", "nextAction"},
                  {"recap.stopCue", "stopCue"}};
  t.keyLineField = "loopSummary";
  // not-shown: begin (instructions for the model)
  t.schema =
      R"({"assistantText":"...","stage":"loop_capture|facts_vs_story|control_circle|decision_rule|micro_action|close_loop|complete","chips":["..."],"updates":{"loopSummary":"","stuckQuestion":"","facts":[],"stories":[],"unknowns":[],"controllables":[],"uncontrollables":[],"decisionRule":"","nextAction":"","stopCue":""},"recap":"..."})";
  t.firstRule =
      "Move one stage at a time, and stay on the current stage if the latest reply does not actually complete it.";
  t.ownRules = {
      "Separate facts from stories before giving direction.",
      "Do not treat a vague process-only opener as the loop itself. Ask what thought, fear, or replay is actually "
      "driving it.",
      "If the user gives only a story, hold the facts_vs_story step and ask for one concrete fact. If they give only "
      "one controllable, hold the control step and ask what is outside their control too.",
      "Do not allow circular rumination; always move toward a decision rule and one tiny action."};
  // not-shown: end
  return t;
}

class OverthinkingSessionType final : public guided::GuidedSessionType {
 public:
  OverthinkingSessionType() : GuidedSessionType("stress", session_table()) {}

  // Always three chips, read from "<key>.chips.0" to "<key>.chips.2" under the text base, however
  // many texts the key has.
  std::vector<std::string> chips_of(Services& services, const std::string& key) const {
    std::vector<std::string> chips;
    for (int i = 0; i < 3; ++i) chips.push_back(say(services, key + ".chips." + std::to_string(i)));
    return chips;
  }

  // A blank message, or any other stage, falls through to the table's capture column. The state is
  // the stored one, so the sorting sees the lists as they were before this message.
  Json capture(Services& services, const Json& state, const std::string& input) const override {
    std::string x = guided::collapsedCut(input, 240);
    std::string stage = state.value("stage", "");
    if (!x.empty() && stage == "facts_vs_story") return capture_facts(state, x);
    if (!x.empty() && stage == "control_circle") return capture_control(state, x);
    return GuidedSessionType::capture(services, state, input);
  }

  static Json capture_facts(const Json& state, const std::string& x) {
    // Labels written with a colon are read as labels first: a story cue inside a labelled story
    // ("Story: it means ...") would otherwise cut the labels into the facts.
    if (colon_label().matches(x)) {
      if (Json sections = tools::parseOverthinkingFactsStoryLabeledSections(x); sections.is_object()) return sections;
    }
    // Without colon labels the split tool gets the first try, then the labelled-section parser;
    // either wins by returning an object.
    if (Json split = tools::splitOverthinkingFactsVsStoryLine(x); split.is_object()) return split;
    if (Json sections = tools::parseOverthinkingFactsStoryLabeledSections(x); sections.is_object()) return sections;
    // When neither tool returns an object, the line is sorted by what is stored. From empty lists:
    // "She didn't reply" goes to facts; then "it means she's angry" goes to stories because a fact
    // exists; a third line goes to unknowns because both exist.
    bool has_facts = !guided::fieldList(state, "facts").empty();
    bool has_stories = !guided::fieldList(state, "stories").empty();
    // A story cue with no fact yet counts as a story, so "what if they hate me" does not open the
    // facts list.
    if (!has_facts && story_words().matches(fold_for_match(x))) return {{"stories", Json::array({x})}};
    if (has_facts) return {{has_stories ? "unknowns" : "stories", Json::array({x})}};
    return {{"facts", Json::array({x})}};
  }

  // Own-action phrases with no outside phrase go to controllables. Otherwise the answer is an
  // uncontrollable when it names only outside things, holds both "control" and "cannot", or a
  // controllable is already stored. So a neutral first answer like "call her tomorrow" is a
  // controllable and a neutral second one an uncontrollable.
  static Json capture_control(const Json& state, const std::string& x) {
    static const std::vector<std::string> mine = {"i can",       "i could",   "i will",   "my choice",
                                                  "my response", "what i do", "whether i"};
    static const std::vector<std::string> theirs = {"i cannot control", "i can't control", "their reaction",
                                                    "the past",         "what they think", "whether they",
                                                    "what happened",    "other people"};
    bool says_mine = has_phrase(x, mine);
    bool says_theirs = has_phrase(x, theirs);
    std::string lowered = fold_for_match(x);
    bool outside = (says_theirs && !says_mine) ||
                   (lowered.find("control") != std::string::npos && lowered.find("cannot") != std::string::npos) ||
                   !guided::fieldList(state, "controllables").empty();
    if (says_mine && !says_theirs) return {{"controllables", Json::array({x})}};
    return {{outside ? "uncontrollables" : "controllables", Json::array({x})}};
  }

  // "Staying with "...", " around the stored loop, or the latest text while the loop is only an
  // opener; nothing when both are empty.
  std::string prefix(Services& services, const Json& candidate, const std::string& input) const {
    std::string loop = guided::fieldText(candidate, "loopSummary");
    // An empty loop also counts as an opener, so the latest message is quoted until a real loop is
    // stored; both are cut to 120 units.
    std::string basis = isOverthinkingProcessOpener(loop) ? guided::collapsedCut(input, 120)
                                                          : guided::collapsedCut(loop, 120);
    if (basis.empty()) return "";
    return text(services, textBase() + "gates.prefix", {{"text", basis}});
  }

  // c is the candidate, so its lists already include this message's capture. loop_capture needs a
  // meaningful 10-unit loop that is no opener; the two list stages need a meaningful item in both
  // lists, and the key names the gap (facts only: noStory); the three single-field stages need 8
  // units; complete and unknown stages pass.
  std::optional<GateHold> gate(Services& services, const Json& c, const std::string& input) const override {
    std::string stage = c.value("stage", "");
    std::string key;
    if (stage == "loop_capture") {
      std::string loop = guided::fieldText(c, "loopSummary");
      if (isMeaningfulStructuredLine(loop, 10) && !isOverthinkingProcessOpener(loop)) return std::nullopt;
      key = "gates.loop_capture";
    } else if (stage == "facts_vs_story") {
      bool facts = present_list(c, "facts");
      bool stories = present_list(c, "stories");
      if (facts && stories) return std::nullopt;
      key = facts ? "gates.facts_vs_story.noStory" : stories ? "gates.facts_vs_story.noFact" : "gates.facts_vs_story.neither";
    } else if (stage == "control_circle") {
      bool mine = present_list(c, "controllables");
      bool theirs = present_list(c, "uncontrollables");
      if (mine && theirs) return std::nullopt;
      key = mine ? "gates.control_circle.noUncontrollable"
            : theirs ? "gates.control_circle.noControllable"
                     : "gates.control_circle.neither";
    } else if (stage == "decision_rule" || stage == "micro_action" || stage == "close_loop") {
      const char* field = stage == "decision_rule" ? "decisionRule" : stage == "micro_action" ? "nextAction" : "stopCue";
      if (isMeaningfulStructuredLine(guided::fieldText(c, field), 8)) return std::nullopt;
      key = "gates." + stage;
    } else {
      return std::nullopt;
    }
    // The empty hold stage keeps the session on the gated stage; the loop prefix and the key's
    // prompt are joined and the first letter of the joined line is raised, and the key's three
    // chips replace the stage's own.
    return GateHold{guided::upperFirst(prefix(services, c, input) + say(services, key + ".prompt")), chips_of(services, key), ""};
  }

  // Any risk flag stops the turn: self_harm or harm_to_other choose the crisis texts, any other
  // flag the threat texts. With no flag it returns null, so the parser moves on to the guards.
  Json safetyTurn(Services& services, const Json& state, const std::string& input) const override {
    auto flags = detectStructuredRiskFlags({input});
    if (flags.empty()) return nullptr;
    bool crisis = std::any_of(flags.begin(), flags.end(),
                              [](const std::string& flag) { return flag == "self_harm" || flag == "harm_to_other"; });
    std::string key = crisis ? "safety.crisis" : "safety.threat";
    Json updates = Json::object();
    // While the loop is empty or only an opener, the message itself becomes the loop, cut to 240,
    // so the stop does not lose it.
    if (isOverthinkingProcessOpener(guided::fieldText(state, "loopSummary"))) {
      updates["loopSummary"] = guided::collapsedCut(input, 240);
    }
    // The turn names the first stage and is non-capturing, so the merge writes only these updates
    // and never puts the message into a stage field.
    return clientTurn(say(services, key + ".text"), firstStage(), chips_of(services, key), updates, false);
  }

  // The hold carries every field the candidate holds, so nothing said here is lost.
  Json heldTurn(Services&, const Json&, const Json& candidate, const std::string& stage,
                const GateHold& hold) const override {
    Json updates = Json::object();
    for (const auto& field : fields()) updates[field.name] = candidate[field.name];
    // Non-capturing, so the merge writes these fields as updates instead of capturing the same
    // message a second time.
    return clientTurn(hold.prompt, stage, hold.chips, updates, false);  // the capture is in the fields
  }

  // A passing turn without a stage of the order moves one stage on.
  Json passedTurn(Services&, const Json& turn, const Json&, const std::string& current) const override {
    const auto& stages = order();
    auto current_at = std::find(stages.begin(), stages.end(), current);
    auto proposed_at = std::find(stages.begin(), stages.end(), str(turn, "stage"));
    // next is the following stage, or current itself when current is last or not in the order.
    std::string next = current_at == stages.end() || current_at + 1 == stages.end() ? current : *(current_at + 1);
    // A proposal in the order is kept when it is at most one stage ahead, including the current or
    // an earlier stage; a skip or missing stage becomes next. From facts_vs_story, a proposal of
    // decision_rule and no proposal both become control_circle.
    std::string stage = proposed_at != stages.end() && current_at != stages.end() && proposed_at <= current_at + 1
                            ? *proposed_at
                            : next;
    Json passed = turn;
    // The engine's sequential clamp still has the last word on the chosen stage.
    passed["stage"] = clampSequentialStructuredStage(current, stage, stages);
    return passed;
  }

  // Without the model, loop_capture writes the message as the loop summary and close_loop writes
  // it as the stop cue only when none is stored; advancingLocalTurn then moves one stage on with
  // its fallback text.
  Json localTurn(Services& services, const Json& state, const std::string& input) const override {
    std::string stage = state.value("stage", "");
    std::string x = guided::collapsedCut(input, 240);
    Json updates = Json::object();
    if (stage == "loop_capture" && !x.empty()) updates["loopSummary"] = x;
    if (stage == "close_loop" && guided::fieldText(state, "stopCue").empty() && !x.empty()) updates["stopCue"] = x;
    Json turn = advancingLocalTurn(services, state, updates);
    // close_loop advances to complete, so the recap is attached here, built from the state with
    // this turn's writes so a new stop cue appears in it.
    if (stage == "close_loop") turn["recap"] = localRecap(services, applyFields(services, state, turn, input));
    return turn;
  }

  // The insight prefers the decision rule in card.rule (punctuation dropped, cut to 120),
  // otherwise the first two controllables in card.controllables: "call her", "send the draft" and
  // "rest" give "call her, send the draft". With neither it stays empty.
  Json recapCard(Services& services, const Json& s) const override {
    std::string rule = guided::fieldText(s, "decisionRule");
    std::string controllables = guided::firstItems(guided::fieldList(s, "controllables"), 2);
    std::string insight;
    if (!rule.empty()) {
      insight = text(services, textBase() + "card.rule", {{"value", guided::insertedValue(rule, 120)}});
    } else if (!controllables.empty()) {
      insight = text(services, textBase() + "card.controllables", {{"value", controllables}});
    }
    return buildStructuredRecapCard(
        structuredTypeText(services, info_, "recapTitle"),
        guided::firstNonEmpty({guided::fieldText(s, "recap"), guided::fieldText(s, "loopSummary"),
                               guided::fieldText(s, "stuckQuestion")}),
        insight, guided::firstNonEmpty({guided::fieldText(s, "nextAction"), guided::fieldText(s, "stopCue")}),
        guided::firstNonEmpty({guided::fieldText(s, "stopCue"), rule}));
  }
};

// The function-local static builds the type once, on the first call, shared by the registration
// and overthinkingSessionType().
std::shared_ptr<const OverthinkingSessionType> instance() {
  static const auto type = std::make_shared<const OverthinkingSessionType>();
  return type;
}
// Registers the type during static initialisation; nothing else refers to register_overthinking.
struct RegisterOverthinking {
  RegisterOverthinking() { registerStructuredSessionType(instance()); }
} register_overthinking;

}  // namespace

// Tells a line that only asks to think something through from a real loop. An empty line counts as
// an opener; a line without a process word never does. After object words are stripped, a
// remaining anchor word or a double quote makes it a real loop; otherwise it is an opener only
// when short: at most 8 words and 40 UTF-16 units.
bool isOverthinkingProcessOpener(const std::string& loop) {
  std::string normalized = normalizeStructuredLine(loop);
  if (normalized.empty()) return true;
  std::string lowered = fold_for_match(normalized);
  static const std::vector<std::string> process_words = {"talk", "through", "process", "figure out",
                                                         "sort", "replay",  "help"};
  bool process = std::any_of(process_words.begin(), process_words.end(),
                             [&](const std::string& word) { return lowered.find(word) != std::string::npos; });
  if (!process) return false;
  // "this" or "it" as the object of the process verb ("talk this through", "figure it out",
  // "replaying this") names nothing yet, so it is not an anchor of a real loop.
  static const Pattern process_object(
      "\\b((?:talk|talking|sort|sorting|figure|figuring|process|processing|replay|replaying|help(?: me)?(?: with)?))"
      "\\s+(?:this|it)\\b");
  // Each match loses its last word, "this" or "it", and the search restarts on the shortened text,
  // so "talk this through" becomes "talk through" and that "this" no longer counts as an anchor
  // below.
  std::string rest = lowered;
  size_t begin = 0;
  size_t end = 0;
  while (process_object.find(rest, 0, begin, end)) {
    std::string match = rest.substr(begin, end - begin);
    size_t blank = match.rfind(' ');
    rest = rest.substr(0, begin) + match.substr(0, blank) + rest.substr(end);
  }
  // A remaining anchor word means the line points at something: "talk through the fight with my
  // sister" is a real loop because of "my".
  if (containsStructuredPhrase(rest, {"because", "about", "when", "after", "before", "since", "that", "this", "they",
                                      "he", "she", "it", "my"})) {
    return false;
  }
  if (lowered.find('"') != std::string::npos) return false;
  // Words are runs of non-blank characters in the normalized line, counted before the strip: "can
  // you help me talk this through" has 7 words, 33 units and no anchor left after the strip, so it
  // is an opener.
  size_t words = 0;
  bool in_word = false;
  for (char c : normalized) {
    bool blank = c == ' ';
    if (!blank && !in_word) ++words;
    in_word = !blank;
  }
  return words <= 8 && text::utf16_length(normalized) <= 40;
}

const guided::GuidedSessionType& overthinkingSessionType() { return *instance(); }

}  // namespace ivra::conversation::sessions::overthinking
