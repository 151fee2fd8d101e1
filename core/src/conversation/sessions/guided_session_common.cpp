/*
 * Runs table-driven guided sessions: a GuidedSessionType pairs a topic's registered info with a
 * SessionTable naming its fields, stage order, capture column, gates, recap lines and text keys,
 * and most behavior is read from that table. A turn enters at runTurn, which gathers the chips
 * already offered, asks the model and passes the answer to completeTurn. completeTurn always
 * builds a local turn as a fallback, then parseTurn routes the message through safety, lead,
 * guard, answer and gate checks before mergeTurn writes the fields and stamps stage, recap and
 * times. Session state is plain JSON whose field shapes are fixed by blankState and
 * normalizeRecord.
 */
#include "conversation/sessions/guided_session_common.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "conversation/conversation_text.h"
#include "text/text_match.h"
#include "runtime/services.h"
#include "runtime/text.h"
#include "runtime/json_fields.h"

namespace ivra::conversation::sessions::guided {

using text::to_lower;
using text::collapse_blanks;

namespace {

// Items white space collapsed, blanks dropped, de-duplicated ignoring case, each cut, at most n.
std::vector<std::string> normalize_list(const std::vector<std::string>& items, const FieldSpec& spec) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& item : items) {
    std::string line = collapsedCut(item, spec.limit);
    // Empty lines and case-insensitive repeats are skipped before anything is counted, so "Calm"
    // after "calm" is dropped and the first spelling is the one kept.
    if (line.empty() || !seen.insert(to_lower(line)).second) continue;
    out.push_back(line);
    // Stops as soon as maxItems items are kept, so later items are never looked at.
    if (out.size() >= spec.maxItems) break;
  }
  return out;
}

// Both readers defer to readStructuredWholeNumber with fixed bounds; callers treat a null result
// as "no usable number" and keep what was stored.
Json percent_of(const Json& value) { return readStructuredWholeNumber(value, 0.0, 100.0); }
Json rating_of(const Json& value) { return readStructuredWholeNumber(value, 0.0, 10.0); }

// Only an explicit boolean false counts; a turn without "_captures", or with a non-boolean value,
// still has the message stored as an answer.
bool is_client_turn_without_capture(const Json& turn) {
  return turn.is_object() && turn.contains("_captures") && turn["_captures"].is_boolean() &&
         !turn["_captures"].get<bool>();
}

}  // namespace

// ---- Small text helpers ---------------------------------------------------------------------

std::string fieldText(const Json& state, const char* field) { return text::trim(str(state, field)); }

// A missing field or a non-object state gives an empty list; string_or_list accepts either one
// string or an array.
std::vector<std::string> fieldList(const Json& state, const char* field) {
  return state.is_object() && state.contains(field) ? string_or_list(state[field]) : std::vector<std::string>{};
}

// Blanks are collapsed before cutting, so the limit counts UTF-16 units of the collapsed text.
std::string collapsedCut(std::string_view value, size_t limit) {
  return text::utf16_prefix(collapse_blanks(value), limit);
}

// The dots come on top of limit - 1 kept units: with limit 10 and a 15-unit value the result is 9
// units plus "...", 12 in all.
std::string cutWithDots(const std::string& value, size_t limit) {
  if (text::utf16_length(value) <= limit) return value;
  return text::utf16_prefix(value, limit - 1) + "...";
}

// Sets both keys to null rather than erasing them, so the keys stay present in the state.
void blankHoldAndIntent(Json& state) {
  state["holdReason"] = nullptr;
  state["lastUserIntent"] = nullptr;
}

// Only values from the two fixed sets are copied; anything else leaves whatever the state already
// held, so blankHoldAndIntent must run first for stale values to be cleared.
void readHoldAndIntent(Json& state, const Json& raw) {
  static const std::set<std::string> holds = {"clarification", "missed_point", "high_intensity", "meta_question"};
  static const std::set<std::string> intents = {"step_answer", "clarify", "repair", "meta", "high_intensity"};
  if (holds.count(str(raw, "holdReason"))) state["holdReason"] = str(raw, "holdReason");
  if (intents.count(str(raw, "lastUserIntent"))) state["lastUserIntent"] = str(raw, "lastUserIntent");
}

// Example: "  tea at noon?! " is trimmed, loses both closing marks and becomes "tea at noon"
// before the cut with dots.
std::string insertedValue(const std::string& value, size_t limit) {
  std::string trimmed = text::trim(value);
  // The value sits inside a sentence that ends with its own full stop.
  while (!trimmed.empty() && std::string(".!?").find(trimmed.back()) != std::string::npos) trimmed.pop_back();
  return cutWithDots(text::trim(trimmed), limit);
}

// Returns the trimmed form of the first value that is not blank, and "" when all are blank.
std::string firstNonEmpty(std::initializer_list<std::string> values) {
  for (const auto& value : values) {
    if (!text::trim(value).empty()) return text::trim(value);
  }
  return "";
}

// Blank parts are skipped and kept parts are trimmed: {"a", " ", "b "} with ", " gives "a, b".
std::string joinNonEmpty(const std::vector<std::string>& parts, const std::string& separator) {
  std::string joined;
  for (const auto& part : parts) {
    if (text::trim(part).empty()) continue;
    joined += (joined.empty() ? "" : separator) + text::trim(part);
  }
  return joined;
}

// Label and value are concatenated with nothing between them, so each label carries its own
// separator; the whole recap is capped at 560 units, the same cap mergeTurn and normalizeRecord
// use.
std::string buildLabelledRecap(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::vector<std::string> kept;
  for (const auto& [label, value] : parts) {
    if (!text::trim(value).empty()) kept.push_back(label + text::trim(value));
  }
  return text::utf16_prefix(joinNonEmpty(kept, " "), 560);
}

// Takes at most count items; fewer items just give a shorter join.
std::string firstItems(const std::vector<std::string>& items, size_t count) {
  std::vector<std::string> head(items.begin(), items.begin() + std::min(count, items.size()));
  return joinNonEmpty(head, ", ");
}

// Only an ASCII lowercase first byte is raised; any other first character is returned unchanged.
std::string upperFirst(std::string value) {
  if (!value.empty() && value[0] >= 'a' && value[0] <= 'z') value[0] = static_cast<char>(value[0] - 'a' + 'A');
  return value;
}

// Both the input and each chip go through the same normalization and trim before comparison; an
// input that normalizes to nothing never matches.
bool isOfferedChipText(std::string_view input, const std::vector<std::string>& chips) {
  std::string said = text::trim(normalizeStructuredPhraseText(input));
  if (said.empty()) return false;
  return std::any_of(chips.begin(), chips.end(), [&](const std::string& chip) {
    return text::trim(normalizeStructuredPhraseText(chip)) == said;
  });
}

std::string guardReasonForAnswer(std::string_view input, const std::vector<std::string>& offeredChips) {
  if (!isOfferedChipText(input, offeredChips)) return getStructuredReplyGuardReason(input);
  // A chip such as "Help my body slow down" holds a frustration phrase by accident; the other
  // guards still apply in the engine's order.
  if (hasStructuredWeakReplySignal(input)) return "weak";
  if (isStructuredClarifyQuestion(input)) return "clarify";
  if (isStructuredMetaQuestion(input)) return "meta";
  if (isStructuredQuestionMessage(input)) return "question";
  return "";
}

// ---- The type -------------------------------------------------------------------------------

GuidedSessionType::GuidedSessionType(const std::string& topicKey, SessionTable table)
    : info_(*structuredSessionTypeForTopic(topicKey)), table_(std::move(table)) {}

// Linear search by name; a name with no FieldSpec gives null, which callers treat as a non-list
// field.
const FieldSpec* GuidedSessionType::fieldSpec(const std::string& name) const {
  for (const auto& field : table_.fields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

// The first captureColumn entry for the current stage decides the field; a list field gets the
// answer as a one-item array, any other field as a string. An empty answer or a stage with no
// entry gives an empty object.
Json GuidedSessionType::capture(Services&, const Json& state, const std::string& input) const {
  std::string answer = collapsedCut(input, table_.captureLimit);
  if (answer.empty()) return Json::object();
  std::string stage = str(state, "stage");
  for (const auto& [at, field] : table_.captureColumn) {
    if (at != stage) continue;
    const FieldSpec* spec = fieldSpec(field);
    return {{field, spec && spec->kind == FieldKind::List ? Json::array({answer}) : Json(answer)}};
  }
  return Json::object();
}

// Gates for the candidate's stage are tried in table order and the first failure becomes the hold.
// A gate's own passes predicate replaces the built-in list or line test; without its own text the
// prompt key is "gates.<stage>", and without chips the hold carries none, so heldTurn falls back
// to the stage defaults.
std::optional<GateHold> GuidedSessionType::gate(Services& services, const Json& candidate, const std::string&) const {
  std::string stage = str(candidate, "stage");
  for (const auto& gate : table_.gates) {
    if (gate.stage != stage) continue;
    const FieldSpec* spec = fieldSpec(gate.field);
    bool passes = gate.passes ? gate.passes(candidate)
                  : spec && spec->kind == FieldKind::List
                      ? hasMeaningfulStructuredList(candidate.value(gate.field, Json::array()), gate.minimum)
                      : isMeaningfulStructuredLine(fieldText(candidate, gate.field.c_str()), gate.minimum);
    if (!passes) {
      return GateHold{say(services, gate.text.empty() ? "gates." + stage : gate.text),
                      gate.chips.empty() ? std::vector<std::string>{} : textList(services, gate.chips), ""};
    }
  }
  return std::nullopt;
}

// Builds a turn without the model. On the first stage the seed field is filled from the message
// when it is empty; a text seed that already has a value is written back unchanged. The turn then
// moves one stage forward.
Json GuidedSessionType::localTurn(Services& services, const Json& state, const std::string& input) const {
  std::string stage = str(state, "stage");
  std::string answer = collapsedCut(input, table_.captureLimit);
  Json updates = Json::object();
  const FieldSpec* seed = fieldSpec(table_.seedField);
  if (stage == firstStage() && seed) {
    const char* name = seed->name.c_str();
    if (seed->kind == FieldKind::List) {
      if (fieldList(state, name).empty() && !answer.empty()) updates[seed->name] = Json::array({answer});
    } else if (!fieldText(state, name).empty() || !answer.empty()) {
      updates[seed->name] = fieldText(state, name).empty() ? answer : fieldText(state, name);
    }
  }
  Json turn = advancingLocalTurn(services, state, updates);
  // When leaving the stage just before the last, e.g. "b" in {a, b, c}, the turn carries a recap
  // built from the state with this turn's fields already applied.
  if (order().size() >= 2 && stage == order()[order().size() - 2]) {
    turn["recap"] = localRecap(services, applyFields(services, state, turn, input));
  }
  return turn;
}

// List fields show their first recapListItems items joined with ", ". Without recapLineText each
// line is label plus value, and buildLabelledRecap drops empty values; with it, each nonblank
// value is rendered through that template with an empty label.
std::string GuidedSessionType::localRecap(Services& services, const Json& state) const {
  std::vector<std::pair<std::string, std::string>> parts;
  for (const auto& [key, field] : table_.recapLines) {
    const FieldSpec* spec = fieldSpec(field);
    std::string value = spec && spec->kind == FieldKind::List
                            ? firstItems(fieldList(state, field.c_str()), table_.recapListItems)
                            : fieldText(state, field.c_str());
    if (table_.recapLineText.empty()) {
      parts.emplace_back(say(services, key), value);
    } else if (!text::trim(value).empty()) {
      parts.emplace_back("", say(services, table_.recapLineText, {{"label", say(services, key)}, {"value", text::trim(value)}}));
    }
  }
  return buildLabelledRecap(parts);
}

// holdWord is always empty here; keyLine is added only when the table names a key field and that
// field holds text.
Json GuidedSessionType::cardDetails(Services& services, const Json& state) const {
  Json details = {{"holdWord", ""}};
  std::string value = fieldText(state, table_.keyLineField.c_str());
  if (!table_.keyLineField.empty() && !value.empty()) details["keyLine"] = say(services, "card.keyLine") + value;
  return details;
}

std::vector<std::string> GuidedSessionType::extraUserLines(Services&, const StructuredTurnInput&) const { return {}; }

// Every key is looked up under the type's textBase prefix.
std::string GuidedSessionType::say(Services& services, const std::string& key, const Json& options) const {
  return text(services, textBase() + key, options);
}

// With fallbackBase empty the key is "<textBase>fallback.<stage>"; fallbackSuffix is appended
// either way.
std::string GuidedSessionType::fallbackText(Services& services, const std::string& stage) const {
  return text(services, (table_.fallbackBase.empty() ? textBase() + "fallback." : table_.fallbackBase) + stage +
                           table_.fallbackSuffix);
}

// An object is read by consecutive keys "0", "1", ... until the first missing index, so
// {"0":"a","2":"c"} yields only "a". Non-string entries are skipped and blank strings removed.
std::vector<std::string> GuidedSessionType::textList(Services& services, const std::string& key) const {
  std::vector<std::string> out;
  Json value = text_object(services, textBase() + key);
  if (value.is_object()) {
    for (size_t i = 0; value.contains(std::to_string(i)); ++i) {
      if (value[std::to_string(i)].is_string()) out.push_back(value[std::to_string(i)].get<std::string>());
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
  }
  std::erase_if(out, [](const std::string& item) { return text::trim(item).empty(); });
  return out;
}

// An empty stage explanation falls back to "stageExplanations.default".
std::string GuidedSessionType::stageExplanation(Services& services, const std::string& stage) const {
  std::string value = say(services, "stageExplanations." + stage);
  return value.empty() ? say(services, "stageExplanations.default") : value;
}

// The stage entry of the type's blueprint (label and chips), or an empty object.
static Json blueprint_stage(Services& services, const std::string& blueprintId, const std::string& stage) {
  // Any malformed blueprint shape gives an empty object; otherwise the first entry whose "key"
  // equals the stage wins.
  Json blueprint = getIvraGuidedSessionBlueprint(services, blueprintId);
  if (!blueprint.is_object() || !blueprint.contains("stages") || !blueprint["stages"].is_array()) return Json::object();
  for (const auto& entry : blueprint["stages"]) {
    if (entry.is_object() && str(entry, "key") == stage) return entry;
  }
  return Json::object();
}

// A type without a blueprint keeps each stage's label and chips under its own texts
// ("stages.<stage>.label", "stages.<stage>.chips").
std::string GuidedSessionType::stageLabel(Services& services, const std::string& stage) const {
  // Label comes from the blueprint when the type has one, else from its own texts.
  std::string label = info_.blueprintId.empty() ? say(services, "stages." + stage + ".label")
                                                : str(blueprint_stage(services, info_.blueprintId, stage), "label");
  // A blank label falls back to the raw stage key, so the result is never empty for a nonempty
  // stage.
  return text::trim(label).empty() ? stage : label;
}

// Blueprint chips pass through cleanStructuredChips; a type's own text chips only lose blank
// entries in textList.
std::vector<std::string> GuidedSessionType::stageChips(Services& services, const std::string& stage) const {
  if (info_.blueprintId.empty()) return textList(services, "stages." + stage + ".chips");
  Json entry = blueprint_stage(services, info_.blueprintId, stage);
  return cleanStructuredChips(entry.contains("chips") ? entry["chips"] : Json::array());
}

// The type-wide "defaultChips" list is used only when the stage has no chips of its own.
std::vector<std::string> GuidedSessionType::defaultChips(Services& services, const std::string& stage) const {
  auto chips = stageChips(services, stage);
  return chips.empty() ? textList(services, "defaultChips") : chips;
}

// Text fields start as "", list fields as [], and percent and rating fields as null until a number
// is given.
Json GuidedSessionType::blankState() const {
  Json state = {{"version", 1}, {"stage", firstStage()}};
  for (const auto& field : fields()) {
    state[field.name] = field.kind == FieldKind::Text   ? Json("")
                        : field.kind == FieldKind::List ? Json::array()
                                                        : Json(nullptr);  // a number not given yet
  }
  state["recap"] = "";
  state["updatedAt"] = 0;
  return state;
}

// Rebuilds from blankState, so keys outside the field table are dropped and a missing field keeps
// its blank value. A stage not in order() falls back to the first stage.
Json GuidedSessionType::normalizeRecord(const Json& raw) const {
  Json state = blankState();
  if (!raw.is_object()) return state;
  std::string stage = str(raw, "stage");
  if (std::find(order().begin(), order().end(), stage) != order().end()) state["stage"] = stage;
  for (const auto& field : fields()) {
    if (!raw.contains(field.name)) continue;
    const Json& value = raw[field.name];
    switch (field.kind) {
      case FieldKind::Text:
        // A non-string value for a text field is ignored and the blank "" stays.
        if (value.is_string()) state[field.name] = text::utf16_prefix(text::trim(value.get<std::string>()), field.limit);
        break;
      case FieldKind::List:
        state[field.name] = normalize_list(string_or_list(value), field);
        break;
      case FieldKind::Percent:
        state[field.name] = percent_of(value);
        break;
      case FieldKind::Rating:
        state[field.name] = rating_of(value);
        break;
    }
  }
  state["recap"] = text::utf16_prefix(text::trim(str(raw, "recap")), 560);
  if (raw.contains("updatedAt") && raw["updatedAt"].is_number()) {
    // The timestamp is read as a double and truncated, so 1700.9 is stored as 1700.
    state["updatedAt"] = static_cast<int64_t>(raw["updatedAt"].get<double>());
  }
  // completedAt is kept only when positive; a zero or negative value leaves the key absent.
  if (raw.contains("completedAt") && raw["completedAt"].is_number() && raw["completedAt"].get<double>() > 0) {
    state["completedAt"] = static_cast<int64_t>(raw["completedAt"].get<double>());
  }
  return state;
}

Json GuidedSessionType::clientTurn(const std::string& reply, const std::string& stage,
                                   const std::vector<std::string>& chips, const Json& updates, bool captures) {
  // recap is always empty here; finishMerge only takes a recap that is nonblank.
  Json turn = {{"assistantText", reply}, {"stage", stage}, {"chips", chips}, {"updates", updates}, {"recap", ""}};
  // The marker is added only to stop capture; a capturing turn carries no "_captures" key at all.
  if (!captures) turn["_captures"] = false;
  return turn;
}

// A risk stop keeps the current stage, writes no updates and does not store the message as an
// answer.
Json GuidedSessionType::safetyTurn(Services& services, const Json& state, const std::string& input) const {
  auto stop = structuredRiskStopFor(services, input);
  if (!stop) return nullptr;
  return clientTurn(stop->text, str(state, "stage"), stop->chips, Json::object(), false);
}

// A null result lets parseTurn go on to the guard checks.
Json GuidedSessionType::leadTurn(Services&, const Json&, const std::string&) const { return nullptr; }

// A null result lets parseTurn go on to the gates.
Json GuidedSessionType::answerTurn(Services&, const Json&, const Json&, const std::string&) const { return nullptr; }

// The input passes through unchanged before the request is built.
StructuredTurnInput GuidedSessionType::readInput(Services&, StructuredTurnInput input) const { return input; }

void GuidedSessionType::finishOutcome(Services&, const StructuredTurnInput&, const Json&, StructuredTurnOutcome&) const {}

std::string GuidedSessionType::guardReason(const std::string& input, const std::vector<std::string>& offeredChips) const {
  return guardReasonForAnswer(input, offeredChips);
}

// Stays on the current stage, using the table's repairText key and that stage's default chips.
Json GuidedSessionType::repairTurn(Services& services, const Json& state, const std::string&) const {
  std::string current = str(state, "stage");
  return clientTurn(say(services, table_.repairText), current, defaultChips(services, current), Json::object(), false);
}

// Stays on the current stage and explains it instead of taking the message as an answer.
Json GuidedSessionType::explainTurn(Services& services, const Json& state, const std::string&) const {
  std::string current = str(state, "stage");
  return clientTurn(stageExplanation(services, current), current, defaultChips(services, current), Json::object(),
                    false);
}

Json GuidedSessionType::screenTurn(Services&, const StructuredTurnInput&, Json turn) const { return turn; }

// The model's updates travel with the held turn, so mergeTurn can still store what was captured
// even though the stage does not advance.
Json GuidedSessionType::heldTurn(Services& services, const Json& turn, const Json&, const std::string& stage,
                                 const GateHold& hold) const {
  Json updates = turn.contains("updates") && turn["updates"].is_object() ? turn["updates"] : Json::object();
  // A hold naming its own stage moves there; otherwise the session stays at the current stage.
  const std::string& at = hold.stage.empty() ? stage : hold.stage;
  return clientTurn(hold.prompt, at, hold.chips.empty() ? defaultChips(services, at) : hold.chips, updates);
}

// The model's proposed stage is clamped against the current stage and the order, so the turn
// cannot go anywhere clampSequentialStructuredStage disallows.
Json GuidedSessionType::passedTurn(Services&, const Json& turn, const Json&, const std::string& current) const {
  Json passed = turn;
  passed["stage"] = clampSequentialStructuredStage(current, str(turn, "stage"), order());
  return passed;
}

bool GuidedSessionType::capturesAnswer(const Json& turn) const { return !is_client_turn_without_capture(turn); }

// Model values pass through unchanged before the per-kind checks in applyFields.
Json GuidedSessionType::readModelUpdate(const std::string&, const Json& value) const { return value; }

// Gates see the same fields mergeTurn would write: the stored state plus this message and the
// model's updates.
Json GuidedSessionType::gateCandidate(Services& services, const Json& state, const Json& turn,
                                      const std::string& input) const {
  return applyFields(services, state, turn, input);
}

// The captured answer comes first and the model's updates are merged over it, then each field is
// checked by kind.
Json GuidedSessionType::applyFields(Services& services, const Json& state, const Json& turn,
                                    const std::string& input) const {
  Json updates = capturesAnswer(turn) ? capture(services, state, input) : Json::object();
  if (!updates.is_object()) updates = Json::object();
  Json turn_updates = Json::object();
  if (turn.is_object() && turn.contains("updates") && turn["updates"].is_object()) {
    for (const auto& [field, value] : turn["updates"].items()) turn_updates[field] = readModelUpdate(field, value);
  }
  updates = mergeStructuredTurnUpdates(updates, turn_updates);
  Json next = state;
  for (const auto& field : fields()) {
    if (!updates.contains(field.name)) continue;
    const Json& value = updates[field.name];
    switch (field.kind) {
      case FieldKind::Text:
        // A blank string never overwrites stored text; collapseTexts decides between collapsing
        // inner blanks and only trimming.
        if (value.is_string() && !text::trim(value.get<std::string>()).empty()) {
          const std::string& written = value.get<std::string>();
          next[field.name] = text::utf16_prefix(table_.collapseTexts ? collapse_blanks(written) : text::trim(written),
                                                field.limit);
        }
        break;
      case FieldKind::List: {
        auto incoming = normalize_list(string_or_list(value), field);
        // An update with no usable items leaves the stored list as it was.
        if (incoming.empty()) break;
        if (table_.listsAccumulate) {
          // New items join the stored ones, de-duplicated and cut to the field's length again.
          auto all = fieldList(state, field.name.c_str());
          all.insert(all.end(), incoming.begin(), incoming.end());
          incoming = normalize_list(all, field);
        }
        next[field.name] = incoming;
        break;
      }
      case FieldKind::Percent:
        // A value that does not read as a number leaves the stored number as it was.
        if (Json number = percent_of(value); !number.is_null()) next[field.name] = number;
        break;
      case FieldKind::Rating:
        if (Json number = rating_of(value); !number.is_null()) next[field.name] = number;
        break;
    }
  }
  return next;
}

Json GuidedSessionType::parseTurn(Services& services, const Json& turn, const Json& state, const std::string& input,
                                  const std::vector<std::string>& offeredChips) const {
  // An empty message returns the turn untouched: no safety check, no guards, no gates.
  if (input.empty()) return turn;
  std::string current = str(state, "stage");
  if (Json safety = safetyTurn(services, state, input); !safety.is_null()) return safety;
  if (Json lead = leadTurn(services, state, input); !lead.is_null()) return lead;
  // "resistance" leads to a repair turn, any other nonempty reason to an explanation, and both
  // keep the stage.
  std::string guard = guardReason(input, offeredChips);
  if (guard == "resistance") return repairTurn(services, state, input);
  if (!guard.empty()) return explainTurn(services, state, input);
  if (Json answered = answerTurn(services, turn, state, input); !answered.is_null()) return answered;
  Json candidate = gateCandidate(services, state, turn, input);
  if (auto hold = gate(services, candidate, input)) return heldTurn(services, turn, candidate, current, *hold);
  // A non-object model turn passes as an empty object, so only the captured answer can change
  // fields.
  return passedTurn(services, turn.is_object() ? turn : Json::object(), candidate, current);
}

Json GuidedSessionType::mergeTurn(Services& services, const Json& state, const Json& turn, const std::string& input,
                                  int64_t now) const {
  std::string current = str(state, "stage");
  // The turn's stage is clamped before anything is written, and the restart test uses this clamped
  // value.
  std::string stage = clampSequentialStructuredStage(current, str(turn, "stage"), order());
  Json merged;
  bool restart = current == "complete" && stage == firstStage();
  if (restart) {
    // A new round starts from empty fields: the finished round's answers would otherwise pass
    // the new round's gates and mix into its recap. The message that asked for the new round is
    // not an answer to it.
    Json fresh_turn = turn;
    fresh_turn["_captures"] = false;
    merged = applyFields(services, blankState(), fresh_turn, input);
  } else {
    merged = applyFields(services, state, turn, input);
  }
  const std::string& seed = table_.seedField;
  // The raw message seeds an empty seed field only when it reaches seedMinChars both as a
  // meaningful line and in UTF-16 length: with 12, "too tired" (9 units) does not seed.
  if (!restart && capturesAnswer(turn) && stage == firstStage() &&
      isMeaningfulStructuredLine(input, table_.seedMinChars) &&
      text::utf16_length(text::trim(input)) >= table_.seedMinChars) {
    for (const auto& field : fields()) {
      if (field.name != seed) continue;
      if (field.kind == FieldKind::List && fieldList(merged, seed.c_str()).empty()) {
        merged[seed] = normalize_list({input}, field);
      } else if (field.kind == FieldKind::Text && fieldText(merged, seed.c_str()).empty()) {
        merged[seed] = text::utf16_prefix(collapse_blanks(input), field.limit);
      }
    }
  }
  return finishMerge(services, merged, current, stage, turn, now);
}

Json GuidedSessionType::finishMerge(Services& services, Json merged, const std::string& previous,
                                    const std::string& stage, const Json& turn, int64_t now) const {
  // The clamped stage is always written, whatever the turn proposed.
  merged["stage"] = stage;
  // A nonblank model recap replaces the stored one; a blank one leaves it as it was.
  std::string recap = text::utf16_prefix(text::trim(str(turn, "recap")), 560);
  if (!recap.empty()) merged["recap"] = recap;
  if (stage == "complete") {
    // Repeated turns at "complete" keep the first completion time unless the key is missing.
    if (previous != "complete" || !merged.contains("completedAt")) merged["completedAt"] = now;
    // A finished round never ends without a recap: the local one is built when none is stored.
    if (fieldText(merged, "recap").empty()) merged["recap"] = localRecap(services, merged);
  } else {
    // Any stage other than "complete" drops completedAt, so a restarted round is unfinished.
    merged.erase("completedAt");
  }
  merged["updatedAt"] = now;
  return merged;
}

// not-shown: begin (instructions for the model)
std::string GuidedSessionType::promptFrame(const std::string& name, const std::string& schema,
                                           const std::string& firstRule, const std::vector<std::string>& ownRules,
                                           const std::vector<std::string>& trailingLines) const {
  std::string stages;
  // Stages are listed in order, separated by ", ", inside the model rule line.
  for (const auto& stage : order()) stages += (stages.empty() ? "" : ", ") + stage;
  std::vector<std::string> lines = {"You are Ivra running a structured " + name + " session.",
                                    "Return strict JSON only.",
                                    "Schema:",
                                    schema,
                                    "Rules:",
                                    firstRule,
                                    structuredCommonRule(),
                                    "Keep chips to 2 to 4 short first person options.",
                                    "Use only these stages in order: " + stages + "."};
  // The type's own rules follow the common ones, then the recap rule, then any trailing lines.
  lines.insert(lines.end(), ownRules.begin(), ownRules.end());
  lines.push_back(table_.recapRule);
  lines.insert(lines.end(), trailingLines.begin(), trailingLines.end());
  std::string prompt;
  for (const auto& line : lines) prompt += (prompt.empty() ? "" : "\n") + line;
  return prompt;
}
// The topic key is ignored; the frame comes entirely from the type info and the table, with no
// trailing lines.
std::string GuidedSessionType::systemPrompt(Services&, const std::string&) const {
  return promptFrame(info_.promptName, table_.schema, table_.firstRule, table_.ownRules);
}
// Each line is built in a fixed order; a derived type's extra lines sit between tone and stage,
// and an empty transcript is sent as "none".
std::string GuidedSessionType::buildUserContent(Services& services, const StructuredTurnInput& input) const {
  std::string transcript = buildStructuredTranscript(input.messages);
  std::vector<std::string> lines = {"Locale: " + input.locale, "Tone: " + input.tone};
  auto extra = extraUserLines(services, input);
  lines.insert(lines.end(), extra.begin(), extra.end());
  lines.push_back("Current stage: " + str(input.state, "stage"));
  lines.push_back("Session state JSON: " + input.state.dump());
  lines.push_back("Latest user message: " + input.text);
  lines.push_back("Recent transcript:\n" + (transcript.empty() ? std::string("none") : transcript));
  std::string content;
  for (const auto& line : lines) content += (content.empty() ? "" : "\n") + line;
  return content;
}
// not-shown: end

Json GuidedSessionType::advancingLocalTurn(Services& services, const Json& state, const Json& updates) const {
  // From "complete" the turn restarts at the first stage; an unknown stage or the last one in
  // order also returns to the first stage with the "start" text; otherwise, with order {a, b, c},
  // stage "a" moves to "b" with b's fallback text.
  std::string current = str(state, "stage");
  auto at = std::find(order().begin(), order().end(), current);
  if (current == "complete") {
    return clientTurn(fallbackText(services, "restart"), firstStage(), defaultChips(services, firstStage()), updates);
  }
  if (at == order().end() || at + 1 == order().end()) {
    return clientTurn(fallbackText(services, "start"), firstStage(), defaultChips(services, firstStage()), updates);
  }
  const std::string& next = *(at + 1);
  return clientTurn(fallbackText(services, next), next, defaultChips(services, next), updates);
}

StructuredTurnOutcome GuidedSessionType::completeTurn(Services& services, const StructuredTurnInput& input,
                                                      const Json& answer,
                                                      const std::vector<std::string>& offeredChips) const {
  // The local turn is always built, both as the fallback when the answer is not an object and as
  // the source of reply text.
  Json local = localTurn(services, input.state, input.text);
  Json screened = screenTurn(services, input, answer.is_object() ? answer : local);
  Json turn = parseTurn(services, screened, input.state, input.text, offeredChips);
  StructuredTurnOutcome outcome;
  // The clock is read here, so every time stamp written by this turn is the same value.
  outcome.state = mergeTurn(services, input.state, turn, input.text, services.clock().now_ms());
  outcome.chips = cleanStructuredChips(turn.value("chips", Json::array()));
  // An empty chip list after cleaning falls back to the default chips of the stage the state moved
  // to.
  if (outcome.chips.empty()) outcome.chips = defaultChips(services, str(outcome.state, "stage"));
  outcome.replyText = cleanStructuredReplyText(str(turn, "assistantText"));
  // Reply text falls back from the parsed turn to the local turn and then to the type's fixed
  // sentence, so the reply is never left empty when that text exists.
  if (outcome.replyText.empty()) outcome.replyText = cleanStructuredReplyText(str(local, "assistantText"));
  if (outcome.replyText.empty()) outcome.replyText = structuredTypeText(services, info_, "fixedSentence");
  finishOutcome(services, input, turn, outcome);
  return outcome;
}

void GuidedSessionType::runTurn(Services& services, const StructuredTurnInput& given, StructuredOutcomeDone done) const {
  // readInput runs before anything else, so offered chips, prompts and the final turn all see the
  // same input.
  StructuredTurnInput input = readInput(services, given);
  // What the person was offered before this message: the stored chips and the stage's own.
  std::vector<std::string> offered = readStructuredChips(services, input.threadId, input.topicKey);
  auto own = defaultChips(services, str(input.state, "stage"));
  offered.insert(offered.end(), own.begin(), own.end());
  Json request = buildStructuredRequest(systemPrompt(services, input.topicKey), buildUserContent(services, input),
                                        info_.maxTokens);
  // input and offered are copied into the callback, but services and this are captured by
  // reference, so both must outlive the pending request.
  requestStructuredTurn(services, request, [this, &services, input, offered, done](Json answer) {
    done(completeTurn(services, input, answer, offered));
  });
}

}  // namespace ivra::conversation::sessions::guided
