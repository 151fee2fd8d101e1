/*
 * Runs the "relationships" conflict-repair session, which takes one conflict through seven ordered
 * stages: replaying the event, checking its meaning, naming a need with an ask or boundary,
 * drafting wording, planning delivery and committing to the repair. Each turn passes through a
 * risk screen that joins heuristic flags with the model's own reading. A pause pulls the session
 * back to the need step. Wording requests are answered at once by lead turns, which draft from the
 * stored fields. Per-stage gates then weigh the alternatives a stage accepts before the merge
 * applies a one-step advance rule. Without the model, `capture_of` reads an answer into fields by
 * its words. The recap, recap card and card details are assembled from those same fields. A single
 * shared instance is registered once at load.
 */
#include "conversation/sessions/conflict_session.h"

#include <algorithm>
#include <memory>
#include <set>

#include "conversation/conversation_text.h"
#include "conversation/sessions/cbt_session.h"
#include "conversation/sessions/common_session.h"
#include "conversation/sessions/guided_session_common.h"
#include "text/text_match.h"
#include "runtime/services.h"
#include "runtime/text.h"

namespace ivra::conversation::sessions::conflict {

using text::fold_for_match;
using text::to_lower;
using text::collapse_blanks;
using text::Pattern;

namespace {

using session_record::cut;
using session_record::str;

// Every short key used by `t` and `t_list` is joined to this root with a dot.
const std::string kRoot = "ivra.thoughtChat.conflictRepair";

std::string t(Services& services, const std::string& key, const Json& options = Json::object()) {
  return conversation::text(services, kRoot + "." + key, options);
}

// A missing or non-array value gives an empty list, and non-string items are dropped, so callers
// always receive plain strings.
std::vector<std::string> t_list(Services& services, const std::string& key) {
  std::vector<std::string> out;
  Json value = text_object(services, kRoot + "." + key);
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}


// Positions in this order carry meaning: `stage_index`, `step_rule` and `pulled_back` compare
// indexes. For example message_draft is 3, delivery_plan is 4, and "complete" is last at 6.
const std::vector<std::string>& stage_order() {
  static const std::vector<std::string> order = {"event_replay",  "meaning_check", "needs_boundary", "message_draft",
                                                 "delivery_plan", "repair_commit", "complete"};
  return order;
}

// The stage's chips: the blueprint's, or the session's default chips.
std::vector<std::string> stage_chips(Services& services, const std::string& stage);

// This order decides the order in which `normalize_flags` and `screenTurn` output their flags.
const std::vector<std::string>& known_flags() {
  static const std::vector<std::string> flags = {"self_harm", "harm_to_other", "violence", "threat",
                                                 "coercion",  "cannot_speak_freely", "fear"};
  return flags;
}

// Known flags only, in detector order, without repeats, at most 6.
Json normalize_flags(const Json& raw) {
  // The set drops duplicates, names not in `known_flags` are ignored, and a non-array input yields
  // an empty list. With all seven known flags given, the cap of 6 leaves out the last one, "fear".
  std::set<std::string> given;
  if (raw.is_array()) {
    for (const auto& item : raw) {
      if (item.is_string()) given.insert(item.get<std::string>());
    }
  }
  Json out = Json::array();
  for (const auto& flag : known_flags()) {
    if (given.count(flag) && out.size() < 6) out.push_back(flag);
  }
  return out;
}

std::vector<std::string> flag_list(const Json& flags) {
  std::vector<std::string> out;
  for (const auto& flag : normalize_flags(flags)) out.push_back(flag.get<std::string>());
  return out;
}

bool valid_status(const std::string& status) { return status == "clear" || status == "caution" || status == "pause"; }
// Any status other than pause or caution ranks as clear (0), so an unknown model status can never
// raise the screened status.
int severity(const std::string& status) { return status == "pause" ? 2 : status == "caution" ? 1 : 0; }


// Only the first entry counts, and only when it is a string; otherwise the result is "". The
// gates, the drafts and the recap card all use it as "the event".
std::string first_fact(const Json& state) {
  const Json& facts = state.contains("eventFacts") ? state["eventFacts"] : Json::array();
  return facts.is_array() && !facts.empty() && facts[0].is_string() ? facts[0].get<std::string>() : "";
}


// An unknown stage gives the size of the order (7), which `valid_stage` then rejects.
size_t stage_index(const std::string& stage) {
  const auto& order = stage_order();
  return std::find(order.begin(), order.end(), stage) - order.begin();
}
bool valid_stage(const std::string& stage) { return stage_index(stage) < stage_order().size(); }

// An unknown stage restarts at the first stage, and "complete" stays at "complete".
std::string next_stage(const std::string& stage) {
  const auto& order = stage_order();
  size_t at = stage_index(stage);
  if (at >= order.size()) return order.front();
  return at + 1 < order.size() ? order[at + 1] : order[at];
}

// An advancing turn takes the proposed stage when it is at most one step ahead (or any step
// back), else the next one.
std::string step_rule(const std::string& current, const std::string& proposed) {
  // From needs_boundary (2), proposing delivery_plan (4) is more than one step ahead, so the
  // result is message_draft. Proposing event_replay is accepted. When the current stage is unknown
  // its index is 7, so any valid proposal is taken.
  if (valid_stage(proposed) && stage_index(proposed) <= stage_index(current) + 1) return proposed;
  return next_stage(current);
}

// A pause, a repair or a safety stop from drafting on goes back to the need and boundary.
std::string pulled_back(const std::string& stage, const std::string& from) {
  // With `from` set to message_draft (3), stages 3 to 6, including complete, become
  // needs_boundary, and earlier stages stay as they are. An unknown stage is returned unchanged.
  return valid_stage(stage) && stage_index(stage) >= stage_index(from) ? "needs_boundary" : stage;
}

// A need counts whether it was written as the solo `need` or as `hostNeed`. `need_of` prefers
// `need`.
bool has_need(const Json& state) { return !str(state, "need").empty() || !str(state, "hostNeed").empty(); }
std::string need_of(const Json& state) { return str(state, "need").empty() ? str(state, "hostNeed") : str(state, "need"); }

bool has_words(const std::string& input, const std::vector<std::string>& phrases) {
  return containsStructuredPhrase(input, phrases);
}

// Wording counts as usable when either the draft or the boundary is at least 18 UTF-16 units long,
// so a boundary alone can stand in for a draft.
bool usable_wording(const Json& state) {
  return text::utf16_length(str(state, "messageDraft")) >= 18 || text::utf16_length(str(state, "boundary")) >= 18;
}
bool has_delivery(const Json& state) { return !str(state, "deliveryChannel").empty() || !str(state, "timingPlan").empty(); }
bool has_fallback(const Json& state) { return !str(state, "fallbackBoundary").empty() || !str(state, "pausePlan").empty(); }
// The delivery step needs a way (a channel or a time) plus a way out (a fallback boundary or a
// pause line).
bool delivery_plan_met(const Json& state) { return has_delivery(state) && has_fallback(state); }
// How, when and how to stop: a plan complete enough that a commitment needs no time of its own.
bool full_delivery_plan(const Json& state) {
  return !str(state, "deliveryChannel").empty() && !str(state, "timingPlan").empty() && has_fallback(state);
}

// Matched on the folded text, and also accepts anything the shared question test treats as a
// question.
bool is_meta_question(const std::string& input) {
  static const Pattern kMeta(
      "\\b(?:what do you mean|what are you asking|how do i answer|what goes here|what should i do if|"
      "can you give me an example)\\b");
  return kMeta.matches(fold_for_match(input)) || isStructuredQuestionMessage(input);
}

// The session's own drafting chips, which ask for a rewrite as plainly as the phrases do.
bool is_draft_chip(const std::string& input) {
  static const std::vector<std::string> chips = {"softer version", "more direct version", "short text version",
                                                 "shorter version", "show me a draft", "make it a boundary"};
  // Only an exact chip phrase counts after normalizing and trimming, so "softer version please" is
  // not a chip here, though `mentions_drafting` may still match its words.
  std::string phrase = text::trim(normalizeStructuredPhraseText(input));
  return std::any_of(chips.begin(), chips.end(), [&](const std::string& chip) { return phrase == chip; });
}

bool mentions_drafting(const std::string& input) {
  return is_draft_chip(input) ||
         has_words(input, {"draft", "text", "message", "word", "rewrite", "reword", "say", "softer", "gentler", "firmer",
                           "direct", "clearer", "boundary line", "fallback"});
}

// The order sets priority: a risk flag other than fear wins, then a wording request, then
// frustration, then a meta question. The result is used only to fill `holdReason` and
// `lastUserIntent` in the merge.
std::string intent_of(const std::string& input) {
  auto flags = detectStructuredRiskFlags({input});
  if (std::any_of(flags.begin(), flags.end(), [](const std::string& flag) { return flag != "fear"; })) {
    return "high_intensity";
  }
  if (isConflictDirectWordingRequest(input) || isConflictWordingClarification(input)) return "clarify";
  if (hasStructuredFrustrationSignal(input)) return "repair";
  if (is_meta_question(input)) return "meta";
  return "step_answer";
}

Json make_turn(const std::string& stage, const std::string& mode, const std::string& reply,
               const std::vector<std::string>& chips, const Json& updates, const std::string& hint) {
  // The recap is always empty here; callers that need one set it afterwards.
  return {{"assistantText", reply}, {"stage", stage},     {"responseMode", mode}, {"chips", chips},
          {"updates", updates},     {"inputHint", hint}, {"recap", ""}};
}

// Returns the trimmed text after the first match, or nullopt when nothing matches. For "i felt
// ignored" with the felt pattern it returns "ignored".
std::optional<std::string> text_after(const Pattern& pattern, const std::string& input) {
  size_t begin = 0;
  size_t end = 0;
  if (!pattern.find(input, 0, begin, end)) return std::nullopt;
  return text::trim(input.substr(end));
}

// ---- Capture ----------------------------------------------------------------------------------

Json capture_of(const Json& state, const std::string& rawText) {
  // Collapsed and cut to 420, which matches the table's `captureLimit`. An empty message writes
  // nothing.
  std::string input = cut(collapse_blanks(rawText), 420);
  Json updates = Json::object();
  if (input.empty()) return updates;
  std::string stage = str(state, "stage");
  // The message becomes the event fact on event_replay, and on any other stage while no first fact
  // is stored yet, so a session that skipped ahead still gets an event.
  if (stage == "event_replay" || first_fact(state).empty()) updates["eventFacts"] = Json::array({input});
  if (stage == "meaning_check") {
    // The same text fills both the host view and the interpretation when they are empty. A feeling
    // is stored only when something follows a "felt"/"feel" word.
    if (str(state, "hostView").empty()) updates["hostView"] = input;
    if (str(state, "interpretation").empty()) updates["interpretation"] = input;
    static const Pattern kFelt("\\b(?:i felt|felt|i feel|feel)\\b");
    if (str(state, "feeling").empty()) {
      if (auto feeling = text_after(kFelt, input); feeling && !feeling->empty()) updates["feeling"] = *feeling;
    }
  } else if (stage == "needs_boundary") {
    // One message can fill several fields: the need when none is stored, and the ask and the
    // boundary when their own keywords appear.
    bool applied = false;
    if (!has_need(state)) {
      updates["need"] = input;
      applied = true;
    }
    if (str(state, "repairAsk").empty() &&
        has_words(input, {"can you", "please", "i want you to", "i need you to", "i am asking", "i'm asking"})) {
      updates["repairAsk"] = input;
      applied = true;
    }
    if (str(state, "boundary").empty() &&
        has_words(input, {"i will", "i won't", "i am not willing", "i'm not willing", "not okay", "going forward",
                          "if this happens", "from now on"})) {
      updates["boundary"] = input;
      applied = true;
    }
    // With no keyword match and a need already stored, the text goes to the ask if it is empty,
    // otherwise to the boundary if it is empty, otherwise nowhere. For example, with the need and
    // the ask set, "not again" becomes the boundary.
    if (!applied) {
      if (has_need(state) && str(state, "repairAsk").empty()) {
        updates["repairAsk"] = input;
      } else if (str(state, "boundary").empty()) {
        updates["boundary"] = input;
      }
    }
  } else if (stage == "message_draft") {
    // Each draft answer replaces the stored draft whole.
    updates["messageDraft"] = input;
  } else if (stage == "delivery_plan") {
    bool applied = false;
    if (str(state, "deliveryChannel").empty()) {
      // not-shown: begin (stored channel names)
      std::string channel = has_words(input, {"text", "message", "sms", "dm", "direct message"}) ? "Text"
                            : has_words(input, {"call", "phone", "phone call"})                 ? "Call"
                            : has_words(input, {"in person", "face to face", "face-to-face"})   ? "In person"
                            : has_words(input, {"email"})                                        ? "Email"
                                                                                                 : "";
      // not-shown: end
      if (!channel.empty()) {
        updates["deliveryChannel"] = channel;
        applied = true;
      }
    }
    // A time is recognized by the same time-word test that the commitment gate uses.
    if (str(state, "timingPlan").empty() && cbt::hasCbtTimeWord(input)) {
      updates["timingPlan"] = input;
      applied = true;
    }
    static const Pattern kFallback("\\bif\\s+(?:they|he|she|it)\\b|\\bfallback\\b|\\bpush back\\b");
    if (str(state, "fallbackBoundary").empty() && kFallback.matches(fold_for_match(input))) {
      updates["fallbackBoundary"] = input;
      applied = true;
    }
    // A message that matched nothing fills the timing when it is empty, and otherwise is written
    // to the fallback boundary even if that already holds text.
    if (!applied) updates[str(state, "timingPlan").empty() ? "timingPlan" : "fallbackBoundary"] = input;
  } else if (stage == "repair_commit" || stage == "complete") {
    // On repair_commit, and after completion, every answer is read as the commitment.
    updates["commitment"] = input;
  }
  return updates;
}

bool mode_captures(const Json& turn) {
  std::string mode = str(turn, "responseMode");
  return mode.empty() || mode == "advance";
}

// Every field write of a turn, the stage unchanged.
// ---- Draft composition --------------------------------------------------------------------------

bool starts_with_any(const std::string& lowered, const std::vector<std::string>& starts) {
  return std::any_of(starts.begin(), starts.end(), [&](const std::string& start) {
    return lowered == start || lowered.rfind(start + " ", 0) == 0 || lowered.rfind(start + ",", 0) == 0;
  });
}

// Removes surrounding quotes and trailing punctuation, adds `prefix` unless the text already
// begins with it or with an exempt opening, capitalizes the first letter and ends with a period.
// With prefix "When", the input "\"she left early!\"" gives "When she left early.".
std::string as_sentence(const std::string& raw, const std::string& prefix, const std::vector<std::string>& exempt) {
  std::string value = text::trim(collapse_blanks(raw));
  static const std::vector<std::string> quotes = {"\"", "'", "\u201C", "\u201D", "\u2018", "\u2019"};
  bool stripped = true;
  // Repeats until a whole pass strips nothing, since quotes and punctuation can nest: 'ok.' loses
  // both quotes and then the period.
  while (stripped && !value.empty()) {
    stripped = false;
    for (const auto& quote : quotes) {
      if (value.rfind(quote, 0) == 0) {
        value = text::trim(value.substr(quote.size()));
        stripped = true;
      }
      if (value.size() >= quote.size() && value.compare(value.size() - quote.size(), quote.size(), quote) == 0) {
        value = text::trim(value.substr(0, value.size() - quote.size()));
        stripped = true;
      }
    }
    while (!value.empty() && std::string(".!?;,:").find(value.back()) != std::string::npos) {
      value.pop_back();
      stripped = true;
    }
    value = text::trim(value);
  }
  if (value.empty()) return "";
  std::string lowered = fold_for_match(value);
  // Both the exempt openings and the prefix are compared against the folded text, so case and
  // accents do not block the match.
  if (!prefix.empty() && !starts_with_any(lowered, exempt) && !starts_with_any(lowered, {fold_for_match(prefix)})) {
    value = prefix + " " + value;
  }
  // Only an ASCII lowercase first letter is raised; other scripts are left as they are.
  if (value[0] >= 'a' && value[0] <= 'z') value[0] = static_cast<char>(value[0] - 'a' + 'A');
  return value + ".";
}

Json draft_assist_turn(Services& services, const Json& state, const std::string& input) {
  std::string style = conflictDraftStyle(input);
  // An empty draft from the fields falls back to the stored draft reshaped as a sentence. When
  // both are empty the turn holds at needs_boundary and asks for the missing material.
  std::string draft = composeConflictDraft(services, state, style);
  if (draft.empty()) draft = as_sentence(str(state, "messageDraft"), "", {});
  if (draft.empty()) {
    return make_turn("needs_boundary", "hold", t(services, "draftAssist.missing"), t_list(services, "draftAssist.missingChips"),
                     Json::object(), conflictInputHint(services, "needs_boundary", state));
  }
  Json updates = Json::object();
  // A boundary-style request shows its draft in the reply but does not overwrite a draft already
  // stored.
  if (style != "boundary" || str(state, "messageDraft").empty()) updates["messageDraft"] = draft;
  // Held at message_draft: the merge takes a valid proposed stage on a hold, so this also moves
  // the session there from an earlier or later stage.
  return make_turn("message_draft", "hold", t(services, "draftAssist." + style, {{"draft", draft}}),
                   t_list(services, "draftAssist.chips"), updates, conflictInputHint(services, "message_draft", state));
}

Json clarification_turn(Services& services, const Json& state, const std::string& input) {
  std::string stage = str(state, "stage");
  bool drafting = mentions_drafting(input);
  bool material = has_need(state) || !str(state, "boundary").empty() || !str(state, "repairAsk").empty();
  // A drafting request goes straight to a draft when there is anything to draft from or the
  // session is already on drafting. Otherwise the wording is explained.
  if (drafting && (stage == "message_draft" || material || !str(state, "messageDraft").empty())) {
    return draft_assist_turn(services, state, input);
  }
  // A wording question asked during the delivery step is answered at the drafting stage.
  std::string at = stage == "delivery_plan" && drafting ? "message_draft" : stage;
  std::string reply;
  // "repair ask" is checked before "fallback" and "boundary", and "fallback" before "boundary", so
  // "what do you mean by fallback boundary" gets the fallback explanation.
  if (has_words(input, {"repair ask"})) {
    reply = t(services, "wordingExplanations.repairAsk");
  } else if (has_words(input, {"fallback"})) {
    reply = t(services, "wordingExplanations.fallback");
  } else if (has_words(input, {"boundary"})) {
    reply = t(services, "wordingExplanations.boundary");
  } else if (has_words(input, {"draft", "message", "say"})) {
    reply = t(services, "wordingExplanations.draft");
  } else {
    reply = conflictStageExplanation(services, at, state);
  }
  // The wording chips appear only when the request is about drafting and there is material to
  // draft from; otherwise the stage's own chips are used.
  auto chips = drafting && material ? t_list(services, "wordingExplanations.chips") : stage_chips(services, at);
  return make_turn(at, "hold", reply, chips, Json::object(), conflictInputHint(services, at, state));
}

Json draft_lane_turn(Services& services, const Json& state, const std::string& input) {
  // Stores the message as the event when none exists and seeds the draft from the hard part, then
  // holds on message_draft, skipping the stages in between.
  std::string summary = readConflictHardPart(input);
  Json updates = Json::object();
  if (first_fact(state).empty()) updates["eventFacts"] = Json::array({cut(collapse_blanks(input), 180)});
  if (str(state, "messageDraft").empty() && !summary.empty()) updates["messageDraft"] = summary;
  std::string reply = summary.empty() ? t(services, "draftLane.withoutSummary")
                                      : t(services, "draftLane.withSummary", {{"summary", summary}});
  return make_turn("message_draft", "hold", reply, t_list(services, "draftLane.chips"), updates,
                   t(services, "draftLane.inputHint"));
}
// Only the solo contract is used; the user content always reports that no shared couples session
// is live.
std::string contract(Services& services) { return t(services, "contract.solo"); }

std::vector<std::string> recent_user_texts(const StructuredTurnInput& input) {
  std::vector<std::string> texts;
  if (input.messages.is_array()) {
    // Collects up to four user texts, newest first.
    for (auto it = input.messages.rbegin(); it != input.messages.rend() && texts.size() < 4; ++it) {
      if (str(*it, "role") == "user") texts.push_back(str(*it, "text"));
    }
  }
  // The current text goes first unless it is already the newest stored message; the list is then
  // trimmed back to four.
  if (texts.empty() || texts.front() != input.text) {
    texts.insert(texts.begin(), input.text);
    if (texts.size() > 4) texts.pop_back();
  }
  return texts;
}

std::string delivery_text(const Json& state) {
  // Channel and time joined as "Text, tomorrow at 7"; either one alone appears without the comma.
  return session_record::joinNonEmpty({str(state, "deliveryChannel"), str(state, "timingPlan")}, ", ");
}


// ---- The table ----------------------------------------------------------------------------------

guided::SessionTable session_table() {
  using guided::FieldKind;
  // Field limits here bound what the model and the capture may store; captured text is cut to 420
  // before these limits apply.
  guided::SessionTable t;
  t.order = stage_order();
  t.fields = {{"eventFacts", FieldKind::List, 180, 6},
              {"hostView", FieldKind::Text, 220},
              {"secondView", FieldKind::Text, 220},
              {"sharedGoal", FieldKind::Text, 220},
              {"hostNeed", FieldKind::Text, 180},
              {"secondNeed", FieldKind::Text, 180},
              {"hostOwnership", FieldKind::Text, 180},
              {"secondOwnership", FieldKind::Text, 180},
              {"interpretation", FieldKind::Text, 240},
              {"feeling", FieldKind::Text, 120},
              {"need", FieldKind::Text, 180},
              {"boundary", FieldKind::Text, 220},
              {"repairAsk", FieldKind::Text, 220},
              {"messageDraft", FieldKind::Text, 420},
              {"deliveryChannel", FieldKind::Text, 120},
              {"timingPlan", FieldKind::Text, 220},
              {"pausePlan", FieldKind::Text, 220},
              {"fallbackBoundary", FieldKind::Text, 220},
              {"commitment", FieldKind::Text, 220}};
  t.textBase = kRoot + ".";
  t.fallbackBase = "ivra.thoughtChat.guidedFallbacks.conflictRepair.";
  t.repairText = "resistance.text";
  t.seedField = "eventFacts";
  // No capture column and no table gates: an answer is read into several fields by its words, and
  // the gates weigh alternatives (a need with an ask or a boundary, a channel or a time with a
  // fallback), so both are the session's own rules below.
  t.captureLimit = 420;
  t.listsAccumulate = true;
  t.collapseTexts = true;
  // not-shown: begin (instructions for the model)
  t.schema =
      R"({"assistantText":"...","stage":"event_replay|meaning_check|needs_boundary|message_draft|delivery_plan|repair_commit|complete","responseMode":"advance|hold|repair|safety_pause","inputHint":"...","chips":["..."],"updates":{"eventFacts":[],"hostView":"","secondView":"","sharedGoal":"","hostNeed":"","secondNeed":"","hostOwnership":"","secondOwnership":"","interpretation":"","feeling":"","need":"","boundary":"","repairAsk":"","messageDraft":"","deliveryChannel":"","timingPlan":"","pausePlan":"","safetyStatus":"clear|caution|pause","riskFlags":[],"fallbackBoundary":"","commitment":""},"recap":"..."})";
  t.firstRule = "Move exactly one stage at a time, unless complete.";
  t.ownRules = {
      "This mode is not a generic repair worksheet. The job is to help the user figure out what to say in plain language they could actually use.",
      "If the user already states the hard thing they need to say, reflect that content plainly instead of forcing generic intake.",
      "Reinforce this contract early: one issue at a time, no interruptions, no insults or contempt, either person can call a pause.",
      "Start with observable facts before assumptions.",
      "Do not diagnose, moralize, or decide who is right.",
      "Track the cycle, not just the content. Translate blame into primary emotion, need, ownership, and one repair ask.",
      "If both people are present, reflect both sides briefly, name one shared repair goal, fill hostNeed, secondNeed, hostOwnership, and secondOwnership, and keep the conversation balanced.",
      "If only one side is present, do not invent the absent person's intent or feelings.",
      "Guide the user to one clear need and one boundary or ask.",
      "Use repairAsk for the clearest respectful ask to make next.",
      "Use messageDraft for sendable wording or a live opening line. Make it concise, respectful, direct, and mostly in \"I\" language.",
      "A direct wording request such as \"I wish I could tell her...\", \"How do I say...\", or \"Help me text...\" should usually move to message_draft or the nearest step that unlocks drafting.",
      "If the user asks for a softer, firmer, shorter, or clearer version, stay on message_draft, answer the request directly, and rewrite the draft.",
      "If the user asks what a step means, what to say, or asks for an example, answer plainly, keep responseMode as hold, and do not advance the stage.",
      "Use inputHint on needs_boundary, message_draft, delivery_plan, and repair_commit. Make it a one-line template for what to type next.",
      "Use pausePlan for how to slow or stop the conversation if it escalates.",
      "Use safetyStatus only from clear, caution, or pause. Use riskFlags only from fear, threat, violence, coercion, cannot_speak_freely, self_harm, harm_to_other.",
      "If safetyStatus is pause, stop the live repair, do not force completion, and shift assistantText to pausing the session and moving to individual support or urgent help.",
      "If self_harm or harm_to_other appears, tell them to contact emergency or crisis support now.",
      "Only complete when there is usable wording plus a delivery plan and fallback boundary or pause line."};
  t.recapRule = "When stage becomes complete, include a compact recap that keeps the actual words front and center.";
  // not-shown: end
  return t;
}

}  // namespace

// The need and delivery hints change with what is still missing, for example "no need yet" before
// "need only". Other stages use a single hint keyed by the stage.
std::string conflictInputHint(Services& services, const std::string& stage, const Json& state) {
  if (stage == "needs_boundary") {
    if (!has_need(state)) return t(services, "inputHints.needs_boundaryNoNeed");
    if (str(state, "boundary").empty() && str(state, "repairAsk").empty()) return t(services, "inputHints.needs_boundaryNeedOnly");
    return t(services, "inputHints.needs_boundary");
  }
  if (stage == "delivery_plan") {
    if (!has_delivery(state)) return t(services, "inputHints.delivery_planNone");
    if (!has_fallback(state)) return t(services, "inputHints.delivery_planNoFallback");
    return t(services, "inputHints.delivery_plan");
  }
  return t(services, "inputHints." + stage);
}

// An unknown stage, or a stage whose text is empty, falls back to the default explanation.
std::string conflictStageExplanation(Services& services, const std::string& stage, const Json& state) {
  if (stage == "needs_boundary" && !has_need(state)) return t(services, "stageExplanations.needs_boundaryNoNeed");
  std::string explanation = valid_stage(stage) ? t(services, "stageExplanations." + stage) : "";
  return explanation.empty() ? t(services, "stageExplanations.default") : explanation;
}

// ---- Text tests -------------------------------------------------------------------------------

bool isConflictDirectWordingRequest(const std::string& input) {
  // Each alternative allows only a bounded gap between the request and the verb, so "i wish i
  // could tell her" matches within 40 characters, while a verb far from "wish" does not.
  static const Pattern kRequest(
      "\\b(?:wish|want|need|have)\\b.{0,40}?\\b(?:tell|say|write|text|message)\\b|"
      "\\b(?:can you help me|help me|can you)\\b.{0,24}?\\b(?:tell|say|write|text|message)\\b|"
      "\\bhow do i\\b.{0,24}?\\b(?:tell|say|write|text|message)\\b|"
      "\\b(?:text|message|draft)\\b.{0,20}?\\b(?:to|for)\\b");
  return kRequest.matches(fold_for_match(input));
}

bool isConflictWordingClarification(const std::string& input) {
  static const Pattern kClarify(
      "\\bwhat should i say\\b|\\bcan you show me (?:(?:a|an|the) )?(?:draft|text|message|example)\\b|"
      "\\bcan you help me word (?:it|this)\\b|\\bcan you rewrite (?:it|this)\\b|"
      "\\bmake (?:it|that|this) (?:softer|gentler|shorter|firmer|more direct)\\b|"
      "\\bwhat do you mean by (?:the )?(?:repair ask|fallback boundary|boundary|draft|message)\\b");
  return kClarify.matches(fold_for_match(input)) || is_draft_chip(input);
}

std::string readConflictHardPart(const std::string& rawText) {
  std::string input = collapse_blanks(rawText);
  // A weak reply such as a bare "ok" has no hard part and yields "".
  if (input.empty() || hasStructuredWeakReplySignal(input)) return "";
  static const std::string kWho = "(?:\\s+(?:him|her|them|(?:my\\s+)?(?:partner|boyfriend|girlfriend|wife|husband)))?";
  static const Pattern kHard(
      "\\b(?:i wish i could|i wish i can|i want to|i need to|i have to|can you help me|help me|can you|how do i)\\s+"
      "(?:tell|say|write|text|message)\\b" + kWho +
      "|\\bi need (?:a|the) (?:text|message|draft) (?:to|for)\\b" + kWho);
  // Keeps only the words after the request phrase and its optional object. For "ugh i need to tell
  // him that i'm tired", the part is "that i'm tired", and the lead strip below leaves "i'm
  // tired". With no match, the whole message is used.
  std::string part = text_after(kHard, input).value_or(input);
  if (part.empty()) part = input;
  static const Pattern kFiller("^(?:man|ugh|honestly|like)\\b[\\s,.:;!-]*");
  static const Pattern kLead("^(?:that|about)\\b[\\s,:]*");
  std::string before;
  // Repeated so that stacked fillers such as "man, honestly, like ..." are all removed, one per
  // pass.
  while (before != part) {
    before = part;
    part = text::trim(kFiller.replace(part, ""));
  }
  part = text::trim(kLead.replace(part, ""));
  return cut(part, 180);
}

std::string conflictDraftStyle(const std::string& input) {
  // Checked in this order, so "a softer boundary" gives the boundary style.
  if (has_words(input, {"boundary", "fallback", "if they push back", "if this escalates"})) return "boundary";
  if (has_words(input, {"softer", "gentler", "warmer", "less harsh", "less sharp"})) return "softer";
  if (has_words(input, {"direct", "firmer", "stronger", "clearer", "more direct"})) return "direct";
  return "default";
}

std::string composeConflictDraft(Services& services, const Json& state, const std::string& style) {
  std::vector<std::string> sentences;
  auto prefix = [&](const std::string& name) { return t(services, "draftAssist.prefixes." + name); };
  auto add = [&](const std::string& value, const std::string& lead, const std::vector<std::string>& exempt) {
    std::string sentence = as_sentence(value, lead, exempt);
    if (!sentence.empty()) sentences.push_back(sentence);
  };
  // Sentences follow a fixed order: what happened, the feeling (or, for the softer style only, the
  // interpretation), the need, the ask, then the boundary. The exempt openings keep a prefix from
  // being doubled.
  add(cut(first_fact(state), 180), prefix("when"),
      {"when", "after", "during", "earlier", "last time", "yesterday", "today", "on that call", "in that conversation"});
  if (!str(state, "feeling").empty()) {
    add(str(state, "feeling"), prefix("felt"), {});
  } else if (style == "softer") {
    add(str(state, "interpretation"), prefix("tookItAs"), {});
  }
  add(need_of(state), prefix("need"), {"i need", "i want", "what i needed", "my need was"});
  // The boundary style leaves out the ask, so its draft ends on the line being held.
  if (style != "boundary") {
    add(str(state, "repairAsk"), prefix("ask"),
        {"can you", "please", "i need", "i want", "i am asking", "i'm asking", "would you"});
  }
  std::string boundary = str(state, "boundary").empty() ? str(state, "fallbackBoundary") : str(state, "boundary");
  add(boundary, prefix("boundary"),
      {"i will", "i won't", "i am not", "i'm not", "going forward", "if this happens", "if that happens", "from now on",
       "i need"});
  if (sentences.empty()) return "";
  // The style's opening goes before the first sentence, and only when some sentence exists. The
  // result is cut to 420, which is the draft field's limit.
  if (style == "softer") sentences.insert(sentences.begin(), t(services, "draftAssist.softerOpening"));
  if (style == "direct") sentences.insert(sentences.begin(), t(services, "draftAssist.directOpening"));
  return text::utf16_prefix(session_record::joinNonEmpty(sentences, " "), 420);
}

// ---- Turns ------------------------------------------------------------------------------------

Json buildConflictSafetyPauseTurn(Services& services, const Json& state, const std::vector<std::string>& flags,
                                  const Json& given, const std::string& pausePlan) {
  // A pause from drafting onward goes back to the need step. Self-harm or harm to others chooses
  // the crisis text and chips.
  std::string stage = pulled_back(str(state, "stage"), "message_draft");
  bool crisis = std::any_of(flags.begin(), flags.end(),
                            [](const std::string& flag) { return flag == "self_harm" || flag == "harm_to_other"; });
  // The model's updates are kept, but status, flags and pause plan are always overwritten. `keep`
  // leaves a meaningful given boundary alone, otherwise uses the stored one, otherwise the safety
  // default.
  Json updates = given.is_object() ? given : Json::object();
  std::string plan = text::trim(pausePlan).empty() ? t(services, "safety.pausePlan") : text::trim(pausePlan);
  updates["safetyStatus"] = "pause";
  updates["riskFlags"] = flags;
  updates["pausePlan"] = plan;
  auto keep = [&](const char* field, const std::string& fallback) {
    if (hasMeaningfulStructuredUpdateValue(updates.value(field, Json(nullptr)))) return;
    updates[field] = str(state, field).empty() ? fallback : str(state, field);
  };
  keep("fallbackBoundary", t(services, "safety.fallbackBoundary"));
  keep("boundary", t(services, "safety.boundary"));
  std::string recap = t(services, "safety.recapPaused");
  if (!flags.empty()) recap += " " + t(services, "safety.recapFlags", {{"labels", formatStructuredRiskFlagLabels(services, flags)}});
  recap += " " + plan;
  Json turn = make_turn(stage, "safety_pause", t(services, crisis ? "safety.crisisText" : "safety.soloText"),
                        t_list(services, crisis ? "safety.crisisChips" : "safety.chips"), updates,
                        conflictInputHint(services, stage, state));
  // Cut to 560, the same bound the merge applies to a recap.
  turn["recap"] = cut(recap, 560);
  return turn;
}


// ---- Recap ------------------------------------------------------------------------------------

std::string buildConflictLocalRecap(Services& services, const Json& state) {
  // Each part reads as "label: value". The paused marker comes first and blank values are skipped,
  // so an empty state gives "".
  std::vector<std::string> parts;
  auto label = [&](const std::string& name) { return t(services, "recapLabels." + name); };
  auto add = [&](const std::string& name, const std::string& value) {
    if (!text::trim(value).empty()) parts.push_back(label(name) + ": " + text::trim(value));
  };
  if (str(state, "safetyStatus") == "pause") parts.push_back(label("paused"));
  // The stored flags are normalized again before their labels are shown.
  add("riskFlags", formatStructuredRiskFlagLabels(services, flag_list(state.value("riskFlags", Json::array()))));
  for (const char* field : {"messageDraft", "sharedGoal", "hostView", "secondView", "hostNeed", "secondNeed",
                            "hostOwnership", "secondOwnership", "need", "boundary", "repairAsk", "fallbackBoundary"}) {
    add(field, str(state, field));
  }
  add("deliveryPlan", delivery_text(state));
  add("pausePlan", str(state, "pausePlan"));
  add("commitment", str(state, "commitment"));
  return text::utf16_prefix(session_record::joinNonEmpty(parts, " "), 560);
}

Json buildConflictRecapCard(Services& services, const Json& state) {
  // `line` gives "" for a blank value, and `first` skips blanks, so each card slot shows its first
  // present candidate in the order given.
  auto line = [&](const std::string& key, const std::string& value, size_t limit = 0) {
    if (text::trim(value).empty()) return std::string();
    return t(services, "recapCard." + key, {{"value", limit ? cut(value, limit) : value}});
  };
  auto first = [](std::initializer_list<std::string> values) {
    for (const auto& value : values) {
      if (!text::trim(value).empty()) return value;
    }
    return std::string();
  };
  bool paused = str(state, "safetyStatus") == "pause";
  auto flags = flag_list(state.value("riskFlags", Json::array()));
  std::string caution = str(state, "safetyStatus") == "caution" && !flags.empty()
                            ? line("safetyCheck", formatStructuredRiskFlagLabels(services, flags))
                            : "";
  // A stored recap wins the summary slot. A paused session next shows the paused summary, and only
  // then the draft or the boundary.
  std::string summary = first({str(state, "recap"), paused ? t(services, "recapCard.pausedSummary") : "",
                               line("draft", str(state, "messageDraft"), 140), line("boundary", str(state, "boundary"), 120),
                               caution, line("sharedGoal", str(state, "sharedGoal")), first_fact(state),
                               str(state, "interpretation"), str(state, "feeling")});
  auto pair = [&](const std::string& key, const std::string& host, const std::string& other) {
    // A pair appears only when both sides are present.
    if (host.empty() || other.empty()) return std::string();
    return t(services, "recapCard." + key, {{"host", host}, {"other", other}});
  };
  std::string insight = first(
      {line("repairAsk", str(state, "repairAsk")), line("fallbackBoundary", str(state, "fallbackBoundary")),
       pair("needs", str(state, "hostNeed"), str(state, "secondNeed")),
       pair("views", str(state, "hostView"), str(state, "secondView")),
       pair("ownership", str(state, "hostOwnership"), str(state, "secondOwnership")), line("need", str(state, "need")),
       line("boundaryProtect", str(state, "boundary"))});
  std::string next = first({paused ? t(services, "recapCard.pausedNextStep") : "", line("deliveryPlan", delivery_text(state)),
                            line("pausePlan", str(state, "pausePlan")), str(state, "timingPlan"), str(state, "commitment"),
                            str(state, "fallbackBoundary")});
  std::string remember = first({str(state, "messageDraft"), str(state, "boundary"), str(state, "fallbackBoundary"),
                                str(state, "pausePlan")});
  // The title is the relationships type's title text, or "" when no type is registered for that
  // topic.
  auto info = structuredSessionTypeForTopic("relationships");
  return buildStructuredRecapCard(info ? structuredTypeText(services, *info, "recapTitle") : "", summary, insight, next, remember);
}

// ---- The type -----------------------------------------------------------------------------------

namespace {

bool is_safety_pause(const Json& turn) { return str(turn, "responseMode") == "safety_pause"; }

// The turn's updates, or an empty object.
Json updates_of(const Json& turn) {
  // A non-object turn, or updates that are not an object, give an empty object, so callers can
  // read fields without checks.
  return turn.is_object() && turn.contains("updates") && turn["updates"].is_object() ? turn["updates"] : Json::object();
}

class ConflictSessionType final : public guided::GuidedSessionType {
 public:
  ConflictSessionType() : GuidedSessionType("relationships", session_table()) {}

  Json blankState() const override {
    Json state = GuidedSessionType::blankState();
    // The blank state begins clear with no flags and an empty hint. Version 3 is what this type
    // stamps on it.
    state["version"] = 3;
    state["inputHint"] = "";
    state["safetyStatus"] = "clear";
    state["riskFlags"] = Json::array();
    guided::blankHoldAndIntent(state);
    return state;
  }

  Json normalizeRecord(const Json& raw) const override {
    Json state = GuidedSessionType::normalizeRecord(raw);
    if (!raw.is_object()) return state;
    state["inputHint"] = cut(str(raw, "inputHint"), 220);
    // A status outside clear, caution and pause is not copied, and the flags are normalized.
    if (valid_status(str(raw, "safetyStatus"))) state["safetyStatus"] = str(raw, "safetyStatus");
    state["riskFlags"] = normalize_flags(raw.value("riskFlags", Json::array()));
    guided::readHoldAndIntent(state, raw);
    return state;
  }

  // An advancing turn takes the answer; a held, repair or safety turn does not, except a gate's hold,
  // which keeps what the answer gave so the next message only adds what is missing.
  bool capturesAnswer(const Json& turn) const override {
    // The `_captures` marker set by `heldTurn` overrides the mode, so a gate's hold still writes
    // what the answer gave.
    if (turn.is_object() && turn.contains("_captures") && turn["_captures"].is_boolean()) {
      return turn["_captures"].get<bool>();
    }
    return mode_captures(turn);
  }
  Json capture(Services&, const Json& state, const std::string& input) const override {
    return capture_of(state, input);
  }

  // The risk read on the last messages joined with the model's own reading; the more severe status
  // wins, and a pause replaces the model's answer.
  Json screenTurn(Services& services, const StructuredTurnInput& input, Json turn) const override {
    if (!turn.is_object()) turn = Json::object();
    if (!turn.contains("updates") || !turn["updates"].is_object()) turn["updates"] = Json::object();
    // Heuristic flags from the recent user texts are joined with the model's flags and ordered by
    // `known_flags`; this list has no cap of 6.
    auto heuristic = detectStructuredRiskFlags(recent_user_texts(input));
    std::set<std::string> all(heuristic.begin(), heuristic.end());
    for (const auto& flag : flag_list(turn["updates"].value("riskFlags", Json::array()))) all.insert(flag);
    std::vector<std::string> flags;
    for (const auto& flag : known_flags()) {
      if (all.count(flag)) flags.push_back(flag);
    }
    // The heuristic status is the base, and the model's status can only raise it. For example,
    // heuristic caution and model pause give pause, while heuristic pause and model clear stay
    // pause.
    std::string status = getStructuredRiskStatus(heuristic);
    std::string answered = str(turn["updates"], "safetyStatus");
    if (valid_status(answered) && severity(answered) > severity(status)) status = answered;
    if (status == "pause") {
      // A pause replaces the model's reply with the pause turn but carries over its updates and
      // pause plan.
      Json kept = turn["updates"];
      return buildConflictSafetyPauseTurn(services, input.state, flags, kept, str(kept, "pausePlan"));
    }
    turn["updates"]["safetyStatus"] = status;
    turn["updates"]["riskFlags"] = flags;
    return turn;
  }

  // A pause (the model's or the screen's) holds whatever the rest of the turn says; every other
  // turn carries the screened status and flags, whichever rule answered.
  Json parseTurn(Services& services, const Json& turn, const Json& state, const std::string& input,
                 const std::vector<std::string>& offeredChips) const override {
    // An empty message leaves the turn exactly as the model gave it.
    if (input.empty()) return turn;
    Json updates = updates_of(turn);
    if (is_safety_pause(turn) || str(updates, "safetyStatus") == "pause") {
      Json paused = turn;
      std::string stage = str(state, "stage");
      // A valid stage proposed by the model is used when pulling back, otherwise the current stage
      // is.
      paused["stage"] = pulled_back(valid_stage(str(turn, "stage")) ? str(turn, "stage") : stage, "message_draft");
      paused["responseMode"] = "safety_pause";
      paused["inputHint"] = conflictInputHint(services, str(paused, "stage"), state);
      return paused;
    }
    Json parsed = GuidedSessionType::parseTurn(services, turn, state, input, offeredChips);
    if (!is_safety_pause(parsed)) {
      if (!parsed.contains("updates") || !parsed["updates"].is_object()) parsed["updates"] = Json::object();
      // Status and flags are copied from the model's updates as they stood before the base parse,
      // defaulting to clear with no flags.
      parsed["updates"]["safetyStatus"] = updates.contains("safetyStatus") ? updates["safetyStatus"] : Json("clear");
      parsed["updates"]["riskFlags"] = updates.contains("riskFlags") ? updates["riskFlags"] : Json::array();
    }
    return parsed;
  }

  // Any flag but fear in the message pauses the live repair.
  Json safetyTurn(Services& services, const Json& state, const std::string& input) const override {
    // Only this message is read. Fear alone gives null, so the turn continues.
    auto flags = detectStructuredRiskFlags({input});
    if (std::none_of(flags.begin(), flags.end(), [](const std::string& flag) { return flag != "fear"; })) {
      return nullptr;
    }
    return buildConflictSafetyPauseTurn(services, state, flags);
  }

  // A request for wording jumps to drafting before the need step is done; a request to see, reword
  // or explain the wording is answered at once.
  Json leadTurn(Services& services, const Json& state, const std::string& input) const override {
    std::string stage = str(state, "stage");
    // The jump to drafting applies only during the first three stages. From drafting on, a wording
    // request is handled only as a clarification.
    if ((stage == "event_replay" || stage == "meaning_check" || stage == "needs_boundary") &&
        isConflictDirectWordingRequest(input)) {
      return draft_lane_turn(services, state, input);
    }
    if (isConflictWordingClarification(input)) return clarification_turn(services, state, input);
    return nullptr;
  }

  // A bare "ok" or "idk" is no answer to the step; it gets the step explained like a question.
  std::string guardReason(const std::string& input, const std::vector<std::string>&) const override {
    // Frustration is checked before a weak or meta reply.
    if (hasStructuredFrustrationSignal(input)) return "resistance";
    if (hasStructuredWeakReplySignal(input) || is_meta_question(input)) return "meta";
    return "";
  }
  Json repairTurn(Services& services, const Json& state, const std::string&) const override {
    // From delivery_plan onward, a repair goes back to the need step; earlier stages stay where
    // they are.
    std::string at = pulled_back(str(state, "stage"), "delivery_plan");
    return make_turn(at, "repair", say(services, table().repairText), t_list(services, "resistance.chips"),
                     Json::object(), conflictInputHint(services, at, state));
  }
  Json explainTurn(Services& services, const Json& state, const std::string&) const override {
    std::string stage = str(state, "stage");
    return make_turn(stage, "hold", conflictStageExplanation(services, stage, state), stage_chips(services, stage),
                     Json::object(), conflictInputHint(services, stage, state));
  }

  std::optional<guided::GateHold> gate(Services& services, const Json& candidate,
                                       const std::string& input) const override {
    std::string stage = str(candidate, "stage");
    std::string key;
    if (stage == "event_replay") {
      // Each stage passes on any one of its alternatives. For example, meaning_check passes with
      // an interpretation, a view, a feeling or a shared goal.
      if (!first_fact(candidate).empty()) return std::nullopt;
      key = "event_replay";
    } else if (stage == "meaning_check") {
      if (!str(candidate, "interpretation").empty() || !str(candidate, "hostView").empty() ||
          !str(candidate, "feeling").empty() || !str(candidate, "sharedGoal").empty()) {
        return std::nullopt;
      }
      key = "meaning_check";
    } else if (stage == "needs_boundary") {
      bool need = has_need(candidate);
      if (need && (!str(candidate, "boundary").empty() || !str(candidate, "repairAsk").empty())) return std::nullopt;
      // The prompt differs when even the need is missing.
      key = need ? "needs_boundary" : "needs_boundaryNoNeed";
    } else if (stage == "message_draft") {
      if (usable_wording(candidate)) return std::nullopt;
      key = "message_draft";
    } else if (stage == "delivery_plan") {
      if (delivery_plan_met(candidate)) return std::nullopt;
      key = has_delivery(candidate) ? "delivery_plan" : "delivery_planNone";
    } else if (stage == "repair_commit") {
      // The plan is only done with wording, a delivery plan and a commitment that says when (or a
      // delivery plan that already does); a missing piece sends the session back to it.
      std::string commitment = str(candidate, "commitment");
      bool committed = text::utf16_length(commitment) >= 12 &&
                       (cbt::hasCbtTimeWord(commitment) || full_delivery_plan(candidate));
      if (usable_wording(candidate) && delivery_plan_met(candidate) && committed) return std::nullopt;
      auto chips = t_list(services, "gates.repair_commit.chips");
      // A hold here can name an earlier stage: missing wording sends the session back to
      // message_draft, and a missing plan sends it back to delivery_plan.
      if (!usable_wording(candidate)) return guided::GateHold{t(services, "gates.repair_commit.noWording"), chips, "message_draft"};
      if (!delivery_plan_met(candidate)) return guided::GateHold{t(services, "gates.repair_commit.noPlan"), chips, "delivery_plan"};
      return guided::GateHold{t(services, "gates.repair_commit.prompt"), chips, stage};
    } else {
      return std::nullopt;
    }
    std::string prompt = t(services, "gates." + key + ".prompt");
    auto chips = t_list(services, "gates." + key + ".chips");
    // Only the first four stages name the hard part back to the person; the delivery prompt stands
    // on its own.
    if (stage_index(stage) >= 4) return guided::GateHold{prompt, chips, stage};
    // The named part comes from the message if possible, otherwise from the first stored field in
    // this order, cut to 120.
    std::string part = readConflictHardPart(input);
    if (part.empty()) {
      for (const std::string& value : {need_of(candidate), str(candidate, "repairAsk"), str(candidate, "boundary"),
                                       str(candidate, "messageDraft"), str(candidate, "interpretation"),
                                       first_fact(candidate)}) {
        if (!value.empty()) {
          part = cut(value, 120);
          break;
        }
      }
    }
    std::string prefix = part.empty() ? "" : t(services, "gatePrefix", {{"part", part}});
    return guided::GateHold{prefix + prompt, chips, stage};
  }
  // A held gate keeps the model's updates and the answer's capture.
  Json heldTurn(Services& services, const Json& turn, const Json& candidate, const std::string& stage,
                const guided::GateHold& hold) const override {
    // The hold's own stage wins, which is how the commitment gate moves the session back.
    const std::string& at = hold.stage.empty() ? stage : hold.stage;
    Json held = make_turn(at, "hold", hold.prompt, hold.chips.empty() ? stage_chips(services, at) : hold.chips,
                          updates_of(turn), conflictInputHint(services, at, candidate));
    // Records whether the turn would have captured, so the merge still writes this answer on a
    // hold.
    held["_captures"] = mode_captures(turn);
    return held;
  }
  // An advancing turn takes the proposed stage when it is at most one step ahead (or any step
  // back); a proposal outside the stages moves one step on.
  Json passedTurn(Services&, const Json& turn, const Json&, const std::string& current) const override {
    Json passed = turn.is_object() ? turn : Json::object();
    // A stage outside the order moves one step on.
    passed["stage"] = step_rule(current, str(turn, "stage"));
    passed["responseMode"] = "advance";
    passed["inputHint"] = cut(str(turn, "inputHint"), 220);
    if (!passed.contains("updates") || !passed["updates"].is_object()) passed["updates"] = Json::object();
    return passed;
  }

  Json localTurn(Services& services, const Json& state, const std::string& input) const override {
    Json turn = GuidedSessionType::localTurn(services, state, input);
    turn["responseMode"] = "advance";
    // The hint is chosen from the state before this turn's updates.
    turn["inputHint"] = conflictInputHint(services, str(turn, "stage"), state);
    return turn;
  }

  // Every field write of a turn, with the status and flags written as given, so a cleared flag
  // list clears the stored one.
  Json writeFields(Services& services, const Json& state, const Json& turn, const std::string& input) const {
    Json next = applyFields(services, state, turn, input);
    Json given = updates_of(turn);
    // An empty array given by the model clears the stored flags; a missing field leaves them as
    // they are.
    if (given.contains("riskFlags") && given["riskFlags"].is_array()) next["riskFlags"] = normalize_flags(given["riskFlags"]);
    if (valid_status(str(given, "safetyStatus"))) next["safetyStatus"] = str(given, "safetyStatus");
    return next;
  }

  // The merge records why a turn held (hold reason and the person's intent); a finished session
  // that starts over begins from empty fields, so the new conversation's gates are met by its own
  // answers.
  Json mergeTurn(Services& services, const Json& state, const Json& turn, const std::string& input,
                 int64_t now) const override {
    std::string previous = str(state, "stage");
    Json merged = writeFields(services, state, turn, input);
    std::string mode = str(turn, "responseMode");
    bool advance = mode.empty() || mode == "advance";
    std::string proposed = str(turn, "stage");
    if (advance) {
      // Only advancing turns are bound by the one-step rule.
      merged["stage"] = step_rule(previous, proposed);
      merged["holdReason"] = nullptr;
      merged["lastUserIntent"] = "step_answer";
    } else {
      std::string intent = intent_of(input);
      // A held, repair or pause turn takes any valid proposed stage at any distance. This is what
      // lets the draft lane and the gate holds move the session.
      if (valid_stage(proposed)) merged["stage"] = proposed;
      // Repair and pause modes set the reason directly; other holds are labeled by the message's
      // intent.
      merged["holdReason"] = mode == "repair"         ? "missed_point"
                             : mode == "safety_pause" ? "high_intensity"
                             : intent == "clarify"    ? "clarification"
                                                      : "meta_question";
      merged["lastUserIntent"] = intent;
    }
    std::string stage = str(merged, "stage");
    // Starting over from complete returns a blank state, so nothing from the earlier round is
    // kept. The fresh hint is computed on that blank state.
    if (advance && previous == "complete" && stage == firstStage()) {
      Json fresh = blankState();
      fresh["inputHint"] = conflictInputHint(services, firstStage(), fresh);
      fresh["lastUserIntent"] = "step_answer";
      fresh["updatedAt"] = now;
      return fresh;
    }
    std::string recap = cut(str(turn, "recap"), 560);
    if (!recap.empty()) merged["recap"] = recap;
    std::string hint = cut(str(turn, "inputHint"), 220);
    // With no hint from the model, the hint is chosen from the merged state, so it reflects what
    // is still missing after this turn.
    merged["inputHint"] = hint.empty() ? conflictInputHint(services, stage, merged) : hint;
    // The completion time is stamped only when first entering complete; any non-advancing turn
    // removes it.
    if (advance && stage == "complete" && previous != "complete") {
      merged["completedAt"] = now;
      // A recap left from an earlier safety pause is not the recap of the finished session.
      if (recap.empty()) merged["recap"] = buildConflictLocalRecap(services, merged);
    } else if (!advance) {
      merged.erase("completedAt");
    }
    merged["updatedAt"] = now;
    return merged;
  }

  std::string localRecap(Services& services, const Json& state) const override {
    return buildConflictLocalRecap(services, state);
  }
  Json recapCard(Services& services, const Json& state) const override { return buildConflictRecapCard(services, state); }

  Json cardDetails(Services& services, const Json& state) const override {
    Json lines = Json::array();
    // The contract line always comes first. The safety line appears only for pause or caution.
    lines.push_back(t(services, "card.contract", {{"value", contract(services)}}));
    std::string status = str(state, "safetyStatus");
    if (status == "pause" || status == "caution") {
      lines.push_back(t(services, "card.safety",
                        {{"value", t(services, status == "pause" ? "card.safetyPause" : "card.safetyCaution")}}));
    }
    auto flags = flag_list(state.value("riskFlags", Json::array()));
    if (!flags.empty()) lines.push_back(t(services, "card.riskFlags", {{"value", formatStructuredRiskFlagLabels(services, flags)}}));
    auto add = [&](const char* label, const std::string& value) {
      if (!value.empty()) lines.push_back(t(services, std::string("recapLabels.") + label) + ": " + value);
    };
    add("messageDraft", str(state, "messageDraft"));
    add("boundary", str(state, "boundary"));
    add("fallbackBoundary", str(state, "fallbackBoundary"));
    add("sharedGoal", str(state, "sharedGoal"));
    for (const char* field : {"hostView", "secondView", "hostNeed", "secondNeed", "hostOwnership", "secondOwnership",
                              "need", "repairAsk", "pausePlan", "commitment"}) {
      add(field, str(state, field));
    }
    std::string stage = str(state, "stage");
    std::string hold = str(state, "holdReason");
    // The hold word is looked up by the stored reason and is "" when there is none. A finished
    // session carries no input hint.
    Json details = {{"lines", lines}, {"holdWord", hold.empty() ? "" : t(services, "holdWords." + hold)}};
    if (stage != "complete") {
      std::string hint = str(state, "inputHint");
      details["inputHint"] = hint.empty() ? conflictInputHint(services, stage, state) : hint;
    }
    return details;
  }

  // not-shown: begin (instructions for the model)
  std::string buildUserContent(Services& services, const StructuredTurnInput& input) const override {
    auto flags = detectStructuredRiskFlags(recent_user_texts(input));
    std::vector<std::string> transcript;
    if (input.messages.is_array()) {
      // Keeps the latest ten user and assistant messages, each cut to 260, and reverses them into
      // time order below.
      for (auto it = input.messages.rbegin(); it != input.messages.rend() && transcript.size() < 10; ++it) {
        std::string role = str(*it, "role");
        if (role != "user" && role != "assistant") continue;
        // A solo thread has one person in it: the host.
        transcript.push_back((role == "user" ? "Host" : "Ivra") + std::string(": ") +
                             text::utf16_prefix(collapse_blanks(str(*it, "text")), 260));
      }
    }
    std::reverse(transcript.begin(), transcript.end());
    std::string recent = session_record::joinNonEmpty(transcript, "\n");
    std::vector<std::string> lines = {
        "Locale: " + input.locale,
        "Tone: " + input.tone,
        "Current stage: " + str(input.state, "stage"),
        "Latest speaker: Host",
        "Shared couples session live: no",
        "Session contract: " + contract(services),
        "Detected risk flags: " + (flags.empty() ? std::string("none") : formatStructuredRiskFlags(flags)),
        "Heuristic safety status: " + getStructuredRiskStatus(flags),
        "Session state JSON: " + input.state.dump(),
        "Latest user message: " + input.text,
        "Recent transcript:\n" + (recent.empty() ? std::string("none") : recent)};
    std::string content;
    for (const auto& line : lines) content += (content.empty() ? "" : "\n") + line;
    return content;
  }
// not-shown: end
};

// Function-local static: one shared instance, built on first use and returned to every caller.
std::shared_ptr<const ConflictSessionType> instance() {
  static const auto type = std::make_shared<const ConflictSessionType>();
  return type;
}
struct RegisterConflict {
  // The static object registers the type when the program loads, creating the shared instance at
  // that point.
  RegisterConflict() { registerStructuredSessionType(instance()); }
} register_conflict;

// Defined here, after the class, because it needs the instance; the declaration near the top lets
// earlier helpers call it.
std::vector<std::string> stage_chips(Services& services, const std::string& stage) {
  return instance()->defaultChips(services, stage);
}

}  // namespace

const guided::GuidedSessionType& conflictRepairSessionType() { return *instance(); }

Json initialConflictState() { return instance()->blankState(); }
Json normalizeConflictState(const Json& raw) { return instance()->normalizeRecord(raw); }

StructuredTurnOutcome completeConflictTurn(Services& services, const StructuredTurnInput& input, const Json& answer) {
  // Passes an empty fourth argument to the engine's turn rules, so nothing extra is added.
  return instance()->completeTurn(services, input, answer, {});
}

}  // namespace ivra::conversation::sessions::conflict
