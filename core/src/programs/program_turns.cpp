/*
 * Builds program coaching turns and carries out the chat screen's program actions on a thread
 * bound to a program. A turn is first built locally from inferred artifacts and the shared safety
 * assessment; the AI proxy is then asked, and a parsed answer is merged over that local turn, with
 * the local turn used whenever no parsed answer comes. The chat operations load the thread's
 * binding, program and merged progress through hold, call the progress operations of
 * program_store, bind the thread to the resulting current step and publish its thread index entry.
 * runIvraProgramTurnOfSend, installed as the reply pipeline's programTurn hook when statics are
 * initialised, saves Ivra's reply, records the turn and completes and advances the step when the
 * check allows. Every path calls its done callback once.
 */
#include "programs/program_turns.h"

#include <algorithm>
#include <memory>

#include "conversation/chat_screen.h"
#include "conversation/reply_pipeline.h"
#include "text/text_match.h"
#include "threads/threads.h"
#include "conversation/topics.h"
#include "frame/i18n/i18n.h"
#include "frame/store/key_catalogue.h"
#include "programs/program_catalogue.h"
#include "programs/program_evidence.h"
#include "programs/program_progress.h"
#include "programs/program_safety.h"
#include "programs/program_store.h"
#include "programs/program_views.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "runtime/text.h"
#include "services/ai_proxy/ai_proxy_client.h"
#include "runtime/json_fields.h"

namespace ivra::programs {

namespace {

// Key prefix for the thread messages about advancing, pausing and the day label fallback.
const std::string kThreadTexts = "ivra.thoughtChat.programThread.";
// The sentences of the local turns and the completion messages.
const std::string kTurnTexts = "programs.turn.";

// Looks up kTurnTexts plus name through i18n, filling placeholders from fill.
std::string turn_text(Services& services, const std::string& name, const Json& fill = Json::object()) {
  return i18n::t(services, kTurnTexts + name, fill);
}

// Joins labels with ", ", for example {"Trigger", "Feeling"} gives "Trigger, Feeling". An empty
// list gives an empty string.
std::string joined_labels(const std::vector<std::string>& labels) {
  std::string joined;
  for (const auto& label : labels) joined += (joined.empty() ? "" : ", ") + label;
  return joined;
}

Json list_of(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

std::string still_needed_hint(Services& services, const std::vector<std::string>& missing) {
  // With no evidence missing, the hint tells the person there is enough detail instead of listing
  // labels.
  if (missing.empty()) return turn_text(services, "enoughDetail");
  return turn_text(services, "stillNeeded", {{"labels", joined_labels(missing)}});
}

std::string in_progress_recap(Services& services, const Json& program, const Json& step) {
  return turn_text(services, "inProgressRecap", {{"program", str(program, "title")}, {"step", str(step, "title")}});
}

// Trims the text and ends it with a period unless it already ends in ".", "!" or "?". For example
// "Breathe slowly " becomes "Breathe slowly.", while an empty text stays empty so callers can skip
// it.
std::string with_final_punctuation(std::string text) {
  text = text::trim(text);
  if (!text.empty() && std::string(".!?").find(text.back()) == std::string::npos) text += ".";
  return text;
}

// Keeps at most max_words words from the text with blanks collapsed, then cuts it to max_chars
// UTF-16 units and trims. For example, 30 words keep the first 22, and if those run past 170 units
// they are cut to 170.
std::string shorten_words(const std::string& input, size_t max_words, size_t max_chars) {
  std::string collapsed = text::collapse_blanks(input);
  std::string out;
  size_t words = 0, start = 0;
  while (start < collapsed.size() && words < max_words) {
    size_t end = collapsed.find(' ', start);
    if (end == std::string::npos) end = collapsed.size();
    out += (out.empty() ? "" : " ") + collapsed.substr(start, end - start);
    ++words;
    start = end + 1;
  }
  if (text::utf16_length(out) > max_chars) out = text::trim(text::utf16_prefix(out, max_chars));
  return out;
}

std::string reply_tone(Services& services) {
  return conversation::readIvraChatTone(services);
}

}  // namespace

// Replaces em and en dashes with commas, removes bullet characters, then collapses blanks. The
// fallback is used only when nothing is left.
std::string cleanIvraProgramTurnText(const std::string& raw, const std::string& fallback) {
  std::string text = raw;
  for (const std::string dash : {"\u2014", "\u2013"}) {
    // Searching again from the same position is enough, because the inserted comma is never a dash
    // and erased bullets leave nothing behind to find.
    for (size_t at = text.find(dash); at != std::string::npos; at = text.find(dash, at)) text.replace(at, dash.size(), ",");
  }
  for (const std::string bullet : {"\u2022", "\u25CF", "\u25E6", "\u2023", "\u2043"}) {
    for (size_t at = text.find(bullet); at != std::string::npos; at = text.find(bullet, at)) text.erase(at, bullet.size());
  }
  text = text::collapse_blanks(text);
  return text.empty() ? fallback : text;
}

Json buildIvraProgramFallbackTurn(Services& services, const Json& program, const Json& step, const Json& messages,
                                  const std::string& latest) {
  // The artifacts come only from local inference on the messages and the latest text, so this turn
  // needs no network.
  Json artifacts = inferIvraProgramFallbackArtifacts(program, step, messages, latest);
  auto missing = deriveIvraProgramMissingEvidence(step, artifacts);
  double ceiling = computeIvraProgramEvidenceConfidenceCeiling(step, missing.size());
  // No flags and a "clear" status are proposed, so the detector's reading of the latest message
  // alone sets the status.
  Json safety = assessProgramSafety(program, step, latest, Json::array(), "clear", i18n::current_locale(services));
  std::string status = str(safety, "safetyStatus");
  std::string text;
  std::vector<std::string> chips;
  // A clear turn gets practical coaching and three fixed chips. Otherwise the text is the pause
  // reason and safe next move, with a repeat dropped, falling back to a translated slow-down or
  // pause-first line.
  if (status == "clear") {
    text = turn_text(services, "keepPractical",
                     {{"program", text::to_lower(str(program, "title"))}, {"summary", str(step, "summary")}});
    chips = {turn_text(services, "chips.fits"), turn_text(services, "chips.smaller"), turn_text(services, "chips.calmer")};
  } else {
    std::vector<std::string> parts;
    for (const char* field : {"pauseReason", "safeNextMove"}) {
      std::string part = text::trim(str(safety, field));
      if (!part.empty() && std::find(parts.begin(), parts.end(), part) == parts.end()) parts.push_back(part);
    }
    for (const auto& part : parts) text += (text.empty() ? "" : " ") + part;
    if (text.empty()) {
      text = turn_text(services, status == "caution" ? "slowDown" : "pauseFirst");
    }
    // The detector's suggested actions become the chips, and three fixed safety chips are used
    // only when it suggests none.
    chips = string_list(safety["suggestedActions"]);
    if (chips.empty()) {
      chips = {turn_text(services, "chips.pauseHere"), turn_text(services, "chips.steady"),
               turn_text(services, "chips.safestMove")};
    }
  }
  bool needs_pause = safety.value("needsPause", false);
  std::string hint;
  // The hint prefers the safe next move and then the pause reason when a pause is needed. Under
  // caution it uses only the safe move, and otherwise it lists the evidence still missing.
  if (needs_pause) {
    hint = str(safety, "safeNextMove").empty() ? str(safety, "pauseReason") : str(safety, "safeNextMove");
  } else if (status == "caution") {
    hint = str(safety, "safeNextMove");
  }
  if (hint.empty()) hint = still_needed_hint(services, missing);
  // Confidence here is the ceiling the missing evidence allows, since there is no answer to
  // propose a value.
  return Json{{"assistantText", cleanIvraProgramTurnText(text, str(step, "summary"))},
              {"chips", list_of(chips)},
              {"stepSummary", str(step, "summary")},
              {"recap", in_progress_recap(services, program, step)},
              {"artifacts", artifacts},
              {"riskFlags", safety["riskFlags"]},
              {"safetyStatus", status},
              {"needsPause", needs_pause},
              {"pauseReason", str(safety, "pauseReason")},
              {"safeNextMove", str(safety, "safeNextMove")},
              {"completionConfidence", ceiling},
              {"completionHint", hint}};
}

Json resolveIvraProgramParsedTurn(Services& services, const Json& program, const Json& step, const Json& messages,
                                  const std::string& latest, const Json& parsed, const Json& fallbackTurn) {
  // Artifacts are again inferred locally rather than taken from the answer, so the parsed answer
  // cannot add evidence by itself.
  Json artifacts = inferIvraProgramFallbackArtifacts(program, step, messages, latest);
  auto missing = deriveIvraProgramMissingEvidence(step, artifacts);
  Json proposed_flags = Json::array();
  // At most 6 proposed flags reach the detector, taken in the answer's order.
  for (const auto& flag : string_list(parsed.value("riskFlags", Json::array()))) {
    if (proposed_flags.size() < 6) proposed_flags.push_back(flag);
  }
  Json safety = assessProgramSafety(program, step, latest, proposed_flags,
                                    parsed.contains("safetyStatus") ? parsed["safetyStatus"] : Json("clear"),
                                    i18n::current_locale(services));
  std::string status = str(safety, "safetyStatus");
  // A pause is needed if the answer asks for one, the detector asks for one, or the resolved
  // status is "pause" or "emergency". The answer can add a pause but never remove one.
  bool needs_pause = (parsed.contains("needsPause") && parsed["needsPause"].is_boolean() && parsed["needsPause"].get<bool>()) ||
                     safety.value("needsPause", false) || status == "pause" || status == "emergency";
  // The answer's confidence is passed to the resolver with the missing evidence count, so a
  // missing or odd value is handled there.
  double confidence = resolveIvraProgramCompletionConfidence(
      step, missing.size(), parsed.contains("completionConfidence") ? parsed["completionConfidence"] : Json(nullptr));
  std::vector<std::string> answer_chips;
  // At most 4 chips from the answer are used.
  for (const auto& chip : string_list(parsed.value("chips", Json::array()))) {
    if (answer_chips.size() < 4) answer_chips.push_back(chip);
  }
  std::vector<std::string> fallback_chips = string_list(fallbackTurn.value("chips", Json::array()));
  std::vector<std::string> chips;
  // When clear, the answer's chips are offered first with the local ones as the second list.
  // Otherwise the local safety chips come first and the answer's chips follow.
  if (status == "clear") {
    chips = resolveIvraProgramTurnChips(list_of(answer_chips), fallback_chips);
  } else {
    std::vector<std::string> combined = fallback_chips;
    combined.insert(combined.end(), answer_chips.begin(), answer_chips.end());
    chips = resolveIvraProgramTurnChips(list_of(combined), {});
  }
  // The answer's pause reason and safe move are cleaned, and the detector's texts stand in when
  // the answer gives none.
  std::string reason = cleanIvraProgramTurnText(str(parsed, "pauseReason"), str(safety, "pauseReason"));
  std::string move = cleanIvraProgramTurnText(str(parsed, "safeNextMove"), str(safety, "safeNextMove"));
  Json turn = {{"assistantText", cleanIvraProgramTurnText(str(parsed, "assistantText"), str(fallbackTurn, "assistantText"))},
               {"chips", list_of(chips)},
               {"stepSummary", cleanIvraProgramTurnText(str(parsed, "stepSummary"), str(step, "summary"))},
               {"recap", cleanIvraProgramTurnText(str(parsed, "recap"), in_progress_recap(services, program, step))},
               {"artifacts", artifacts},
               {"riskFlags", safety["riskFlags"]},
               {"safetyStatus", status},
               {"needsPause", needs_pause},
               {"pauseReason", reason},
               {"safeNextMove", move},
               {"completionConfidence", confidence}};
  // Metrics are checked against the step's own metric lists and attached only when something valid
  // remains.
  for (const char* list : {"beforeMetrics", "afterMetrics"}) {
    Json metrics = sanitizeIvraProgramMetrics(step.value(list, Json::array()), parsed.value(list, Json::object()));
    if (!metrics.empty()) turn[list] = metrics;
  }
  std::string hint = cleanIvraProgramTurnText(str(parsed, "completionHint"));
  if (hint.empty()) {
    // When the answer gives no hint, a pause uses the safe move, the reason, the local hint or a
    // translated pause line, in that order. Caution uses the safe move, the local hint or a
    // translated small-move line, and a clear turn lists the evidence still missing.
    if (needs_pause) {
      for (const std::string& candidate : {move, reason, str(fallbackTurn, "completionHint"),
                                           turn_text(services, "pauseFirst")}) {
        if (!candidate.empty()) {
          hint = candidate;
          break;
        }
      }
    } else if (status == "caution") {
      for (const std::string& candidate : {move, str(fallbackTurn, "completionHint"),
                                           turn_text(services, "smallSteadyMove")}) {
        if (!candidate.empty()) {
          hint = candidate;
          break;
        }
      }
    } else {
      hint = still_needed_hint(services, missing);
    }
  }
  turn["completionHint"] = hint;
  return turn;
}

void runIvraProgramTurn(Services& services, const Json& program, const Json& step, const Json& progress,
                        const Json& messages, const std::string& latest, const std::string& locale,
                        const std::string& tone, std::function<void(Json)> done) {
  // The local turn is built before the request, so a failed or empty answer still gets a reply.
  Json fallback = buildIvraProgramFallbackTurn(services, program, step, messages, latest);
  Json recent = Json::array();
  // Messages are reduced to role and text, and anything that is not an object is left out.
  for (const auto& message : messages) {
    if (message.is_object()) recent.push_back(Json{{"role", str(message, "role")}, {"text", str(message, "text")}});
  }
  Json step_ids = Json::array();
  // Only the ids of the program's steps are sent; full detail goes only for the current step.
  for (const auto& s : program.value("steps", Json::array())) step_ids.push_back(Json{{"id", str(s, "id")}});
  Json payload = {
      {"locale", locale},
      {"tone", tone},
      {"latestUserMessage", latest},
      {"recentMessages", recent},
      {"program",
       {{"id", str(program, "id")}, {"title", str(program, "title")}, {"outcomeFocus", str(program, "outcomeFocus")},
        {"engineId", str(program, "engineId")}, {"steps", step_ids}}},
      {"step",
       {{"id", str(step, "id")}, {"title", str(step, "title")}, {"dayLabel", str(step, "dayLabel")},
        {"summary", str(step, "summary")}, {"coachingGoal", str(step, "coachingGoal")},
        {"safetyFocus", step.value("safetyFocus", Json::array())},
        {"evidenceRequirements", step.value("evidenceRequirements", Json::array())},
        {"beforeMetrics", step.value("beforeMetrics", Json::array())},
        {"afterMetrics", step.value("afterMetrics", Json::array())}}},
      {"progress",
       {{"currentStepId", str(progress, "currentStepId")},
        {"completedStepIds", progress.value("completedStepIds", Json::array())},
        {"stepStates", progress.value("stepStates", Json::object())},
        {"lastOutcomeSummary", str(progress, "lastOutcomeSummary")},
        {"lastRiskFlags", progress.value("lastRiskFlags", Json::array())}}}};
  ai_proxy::generateIvraProgramTurnViaProxy(
      services, payload, [&services, program, step, messages, latest, fallback, done](std::optional<Json> answer) {
        // Only an answer holding an object under "parsed" is used. A missing answer or any other
        // shape gives the local turn.
        if (answer && answer->is_object() && answer->contains("parsed") && (*answer)["parsed"].is_object()) {
          done(resolveIvraProgramParsedTurn(services, program, step, messages, latest, (*answer)["parsed"], fallback));
          return;
        }
        done(fallback);
      });
}

// ---- The chat screen's program operations ------------------------------------------------------

namespace {

// A default ThreadProgram holds nulls and means the thread has no usable binding.
struct ThreadProgram {
  Json binding;
  Json program;
  Json progress;
};

// Without a binding or a program every field is null, so the screen can show the unbound state
// from the same shape.
Json view_of(Services& services, const ThreadProgram& held) {
  if (!held.binding.is_object() || !held.program.is_object()) {
    return Json{{"binding", nullptr}, {"program", nullptr}, {"progress", nullptr}, {"panel", nullptr}};
  }
  return Json{{"binding", held.binding},
              {"program", {{"id", str(held.program, "id")}, {"title", str(held.program, "title")},
                           {"topicKey", str(held.program, "topicKey")}}},
              {"progress", held.progress},
              {"panel", buildIvraProgramPanel(services, held.program, held.progress, held.binding)}};
}

// Loads the thread's binding, its program and merged progress.
void hold(Services& services, const std::string& threadId, std::function<void(ThreadProgram)> done) {
  // A missing or unusable binding gives an empty ThreadProgram without loading any progress.
  loadIvraProgramThreadContext(services, threadId, [&services, done](Json binding) {
    if (!binding.is_object()) {
      done(ThreadProgram{});
      return;
    }
    Json program = getIvraProgram(services, str(binding, "programId"));
    getIvraProgramProgress(services, str(program, "id"), [binding, program, done](Json progress) {
      done(ThreadProgram{binding, program, progress});
    });
  });
}

// Sets the thread's index entry from the binding.
void publish(Services& services, const ThreadProgram& held) {
  // An unbound thread publishes nothing.
  if (!held.binding.is_object()) return;
  std::string threadId = str(held.binding, "threadId");
  Json step = findIvraProgramStep(held.program, str(held.binding, "currentStepId"));
  std::string summary;
  // A finished program is summarised by the recap's outcome, then its summary, then the title
  // followed by " complete". An open one uses the thread summary of its current step.
  if (isIvraProgramCompleted(held.program, held.progress)) {
    Json recap = buildIvraProgramRecap(services, held.program, held.progress);
    summary = str(recap, "outcome");
    if (summary.empty()) summary = str(recap, "summary");
    if (summary.empty()) summary = str(held.program, "title") + " complete";
  } else {
    summary = buildIvraProgramThreadSummary(held.program, step);
  }
  // The topic title already on the thread's entry is kept. Otherwise the topic's title is used,
  // then the program title.
  std::string topicTitle;
  if (auto entry = conversation::findThreadEntry(services, threadId); entry.ok() && entry.value().is_object()) {
    topicTitle = str(entry.value(), "topicTitle");
  }
  if (topicTitle.empty()) topicTitle = str(conversation::getIvraTopicByKey(services, str(held.program, "topicKey")), "title");
  if (topicTitle.empty()) topicTitle = str(held.program, "title");
  (void)conversation::upsertThreadEntry(
      services, threadId,
      Json{{"topicKey", str(held.program, "topicKey")},
           {"topicTitle", topicTitle},
           {"summary", summary},
           {"programId", str(held.program, "id")},
           {"programTitle", str(held.binding, "programTitle")},
           {"programStepId", str(held.binding, "currentStepId")},
           {"programStepTitle", str(held.binding, "currentStepTitle")},
           {"updatedAt", services.clock().now_ms()}});
}

// Binds the thread to a step of the program, saves and publishes the binding.
void bind_to_step(Services& services, const std::string& threadId, const Json& program, const Json& progress,
                  const Json& step, std::function<void(ThreadProgram)> done) {
  // The binding is always made from the program's own titles, with a fresh updatedAt.
  Json binding = {{"threadId", threadId},
                  {"programId", str(program, "id")},
                  {"topicKey", str(program, "topicKey")},
                  {"programTitle", str(program, "title")},
                  {"currentStepId", str(step, "id")},
                  {"currentStepTitle", str(step, "title")},
                  {"updatedAt", services.clock().now_ms()}};
  // A failed save still publishes and returns the unsaved binding, so the screen follows the step
  // even when storage failed.
  saveIvraProgramThreadContext(services, binding, [&services, program, progress, binding, done](Result<Json> saved) {
    ThreadProgram held{saved.ok() ? saved.value() : binding, program, progress};
    publish(services, held);
    done(held);
  });
}

void stay_on_current_step(Services& services, const std::string& threadId, const Json& program, const Json& progress,
                          std::function<void(ThreadProgram)> done) {
  // Without a progress record nothing is bound or saved, and the result carries no binding.
  if (!progress.is_object()) {
    done(ThreadProgram{nullptr, program, progress});
    return;
  }
  Json step = getIvraProgramCurrentStep(program, progress);
  bind_to_step(services, threadId, program, progress, step, done);
}

// Appends Ivra's message unless the thread's last message already says the same.
void post_assistant_message(Services& services, const std::string& threadId, const std::string& text) {
  // When the thread's messages cannot be loaded, nothing is posted.
  auto messages = conversation::loadThreadMessages(services, threadId);
  if (!messages.ok()) return;
  Json list = messages.value();
  if (!list.empty()) {
    // The texts are compared lower-cased with blanks collapsed, so "Take a breath." after "take  a
    // breath." is not posted twice.
    std::string last = text::collapse_blanks(text::to_lower(str(list.back(), "text")));
    if (last == text::collapse_blanks(text::to_lower(text))) return;
  }
  list.push_back(Json{{"id", conversation::makeIvraMessageId(services, "a")},
                      {"role", "assistant"},
                      {"text", text},
                      {"ts", services.clock().now_ms()}});
  (void)conversation::saveThreadMessages(services, threadId, list);
  // The change event is emitted even when the save result is ignored.
  services.emit("conversation.messagesChanged", Json{{"threadId", threadId}});
}

// After a completion: starts the next step and posts Ivra's message about the day.
void advance(Services& services, const std::string& threadId, const Json& program, const Json& completion,
             const std::string& completedStepId, std::function<void(ThreadProgram)> done) {
  // Only a "completed" result advances anything; other results give an empty ThreadProgram.
  if (str(completion, "status") != "completed") {
    done(ThreadProgram{});
    return;
  }
  Json progress = completion["progress"];
  Json target = resolveIvraProgramAdvanceTarget(program, completedStepId, progress);
  Json completed_step = findIvraProgramStep(program, completedStepId);
  std::string this_step = i18n::t(services, kThreadTexts + "thisStep");
  auto day_of = [&](const Json& step) {
    // A step without a day label is called by the translated "this step" text.
    std::string label = str(step, "dayLabel");
    return label.empty() ? this_step : label;
  };
  auto finish = [&services, threadId, program, completed_step, day_of, done](Json progress, Json target) {
    // A finished program gets the done message for the completed day. An advance gets the next-day
    // message with the next step's summary appended. Either way the thread is then bound to the
    // current step of the given progress.
    if (target.value("completedProgram", false)) {
      post_assistant_message(services, threadId,
                             i18n::t(services, kThreadTexts + "autoAdvanceProgramDone", {{"dayLabel", day_of(completed_step)}}));
    } else if (target.value("advancedToNextStep", false)) {
      Json next = findIvraProgramStep(program, str(target, "nextStepId"));
      std::string text = i18n::t(services, kThreadTexts + "autoAdvanceNextDay",
                                 {{"completedDayLabel", day_of(completed_step)}, {"nextDayLabel", day_of(next)}});
      std::string summary = with_final_punctuation(str(next, "summary"));
      if (!summary.empty()) text += " " + summary;
      post_assistant_message(services, threadId, text);
    }
    stay_on_current_step(services, threadId, program, progress, done);
  };
  // The next step is started before the message is posted, and the target is worked out again from
  // the started record.
  if (target.value("advancedToNextStep", false)) {
    startIvraProgramStep(services, str(program, "id"), str(target, "nextStepId"),
                         [program, completedStepId, progress, finish](Result<Json> started) {
                           // If starting fails, the completed progress is used, so the thread
                           // stays consistent with what was saved.
                           Json now = started.ok() && started.value().is_object() ? started.value() : progress;
                           finish(now, resolveIvraProgramAdvanceTarget(program, completedStepId, now));
                         });
    return;
  }
  finish(progress, target);
}

}  // namespace

void loadIvraProgramThreadView(Services& services, const std::string& threadId, ViewDone done) {
  // An unusable thread id is reported as an error rather than as an empty view.
  if (!conversation::isSafeThreadId(threadId)) {
    done(Status::InvalidArgument("Not a usable chat id."));
    return;
  }
  hold(services, threadId, [&services, done](ThreadProgram held) { done(view_of(services, held)); });
}

void bindIvraProgramThread(Services& services, const std::string& threadId, const Json& route, ViewDone done) {
  if (!conversation::isSafeThreadId(threadId)) {
    done(Status::InvalidArgument("Not a usable chat id."));
    return;
  }
  Json program = getIvraProgram(services, str(route, "programId"));
  // An unknown program leaves the binding as it is and just returns the current view.
  if (program.is_null()) {
    loadIvraProgramThreadView(services, threadId, done);
    return;
  }
  Json step = findIvraProgramStep(program, str(route, "programStepId"));
  // An unknown or missing step id in the route falls back to the step getIvraProgramStep gives for
  // the program alone.
  if (step.is_null()) step = getIvraProgramStep(program);
  Json binding = {{"threadId", threadId},
                  {"programId", str(program, "id")},
                  {"topicKey", str(program, "topicKey")},
                  {"programTitle", str(route, "programTitle").empty() ? str(program, "title") : str(route, "programTitle")},
                  {"currentStepId", str(step, "id")},
                  {"currentStepTitle",
                   str(route, "programStepTitle").empty() ? str(step, "title") : str(route, "programStepTitle")},
                  {"updatedAt", services.clock().now_ms()}};
  // A failed save is reported as an error. On success the binding is reloaded through hold, so the
  // view shows it in its checked form with merged progress.
  saveIvraProgramThreadContext(services, binding, [&services, threadId, done](Result<Json> saved) {
    if (!saved.ok()) {
      done(saved.status());
      return;
    }
    hold(services, threadId, [&services, done](ThreadProgram held) {
      publish(services, held);
      done(view_of(services, held));
    });
  });
}

void beginIvraProgramStepInChat(Services& services, const std::string& threadId, ViewDone done) {
  hold(services, threadId, [&services, threadId, done](ThreadProgram held) {
    if (!held.binding.is_object()) {
      done(view_of(services, held));
      return;
    }
    // The step to start comes from the held progress and is taken before the start.
    Json step = getIvraProgramCurrentStep(held.program, held.progress);
    startIvraProgramStep(services, str(held.program, "id"), str(step, "id"),
                         [&services, threadId, held, step, done](Result<Json> started) {
                           // A failed start is reported, and nothing is bound.
                           if (!started.ok()) {
                             done(started.status());
                             return;
                           }
                           Json progress = started.value();
                           bind_to_step(services, threadId, held.program, progress, step,
                                        [&services, threadId, step, held, done](ThreadProgram bound) {
                                          auto messages = conversation::loadThreadMessages(services, threadId);
                                          bool has_user = false;
                                          if (messages.ok()) {
                                            for (const auto& m : messages.value()) has_user = has_user || str(m, "role") == "user";
                                          }
                                          // The first step of a thread in which the person has not
                                          // written yet posts no summary. Instead focusComposer
                                          // asks the screen to focus the composer; every other
                                          // start posts the step summary.
                                          bool first = ivraProgramStepIndex(held.program, str(step, "id")) == 0;
                                          if (!first || has_user) {
                                            post_assistant_message(services, threadId,
                                                                   with_final_punctuation(str(step, "summary")));
                                          }
                                          Json view = view_of(services, bound);
                                          view["focusComposer"] = first && !has_user;
                                          done(view);
                                        });
                         });
  });
}

void completeIvraProgramStepInChat(Services& services, const std::string& threadId, ViewDone done) {
  hold(services, threadId, [&services, threadId, done](ThreadProgram held) {
    if (!held.binding.is_object()) {
      done(view_of(services, held));
      return;
    }
    std::string programId = str(held.program, "id");
    Json step = getIvraProgramCurrentStep(held.program, held.progress);
    std::string stepId = str(step, "id");
    auto complete = [&services, threadId, held, programId, stepId, done]() {
      // Errors from completion are reported; a completion that is not "completed" posts why and
      // returns the reloaded view.
      completeIvraProgramStep(services, programId, stepId, [&services, threadId, held, stepId, done](Result<Json> result) {
        if (!result.ok()) {
          done(result.status());
          return;
        }
        Json completion = result.value();
        if (str(completion, "status") != "completed") {
          Json check = completion.value("check", Json::object());
          std::string message;
          // A safety block posts its reason or a translated pause line. Missing evidence without a
          // reason lists the labels still needed, and any other case posts the reason or a
          // keep-working line.
          if (check.value("blockedBySafety", false)) {
            message = str(check, "reason");
            if (message.empty()) message = i18n::t(services, kThreadTexts + "pauseReasonFallback");
          } else if (!check.value("missingEvidence", Json::array()).empty() && str(check, "reason").empty()) {
            message = turn_text(services, "beforeComplete", {{"labels", joined_labels(string_list(check["missingEvidence"]))}});
          } else {
            message = str(check, "reason");
            if (message.empty()) message = turn_text(services, "keepWorking");
          }
          post_assistant_message(services, threadId, message);
          loadIvraProgramThreadView(services, threadId, done);
          return;
        }
        // After advancing, the view is reloaded from storage instead of using the advanced state,
        // so it shows what was saved.
        advance(services, threadId, held.program, completion, stepId,
                [&services, threadId, done](ThreadProgram) { loadIvraProgramThreadView(services, threadId, done); });
      });
    };
    // The check runs on the held progress. When it is not ready, the whole thread is read again
    // and its inferred artifacts are recorded before completing.
    Json check = canCompleteIvraProgramStep(services, held.program, held.progress, stepId);
    if (check.value("ready", false)) {
      complete();
      return;
    }
    // Reads the whole thread once more before checking, so evidence given earlier counts.
    auto messages = conversation::loadThreadMessages(services, threadId);
    Json artifacts = inferIvraProgramFallbackArtifacts(held.program, step, messages.ok() ? messages.value() : Json::array());
    // Completion is tried whatever the recording result, so a failed record still gets a check and
    // a message.
    recordIvraProgramStepTurn(services, programId, stepId, Json{{"artifacts", artifacts}},
                              [complete](Result<Json>) { complete(); });
  });
}

void pauseIvraProgramInChat(Services& services, const std::string& threadId, ViewDone done) {
  hold(services, threadId, [&services, threadId, done](ThreadProgram held) {
    if (!held.binding.is_object()) {
      done(view_of(services, held));
      return;
    }
    // A failed pause is reported. Otherwise the thread is bound to the current step of the paused
    // record.
    pauseIvraProgram(services, str(held.program, "id"), [&services, threadId, held, done](Result<Json> paused) {
      if (!paused.ok()) {
        done(paused.status());
        return;
      }
      stay_on_current_step(services, threadId, held.program, paused.value(),
                           [&services, done](ThreadProgram bound) { done(view_of(services, bound)); });
    });
  });
}

void restartIvraProgramInChat(Services& services, const std::string& threadId, ViewDone done) {
  hold(services, threadId, [&services, threadId, done](ThreadProgram held) {
    if (!held.binding.is_object()) {
      done(view_of(services, held));
      return;
    }
    // A failed reset is reported and the binding is kept.
    resetIvraProgram(services, str(held.program, "id"), [&services, threadId, held, done](Result<Json> reset) {
      if (!reset.ok()) {
        done(reset.status());
        return;
      }
      Json first = getIvraProgramStep(held.program);
      // A program with no first step cannot be bound, so the thread's binding is cleared and the
      // empty view is returned, whatever the clear's result.
      if (first.is_null()) {
        clearIvraProgramThreadContext(services, threadId, [&services, done](Result<Json>) {
          done(view_of(services, ThreadProgram{}));
        });
        return;
      }
      bind_to_step(services, threadId, held.program, reset.value(), first,
                   [&services, done](ThreadProgram bound) { done(view_of(services, bound)); });
    });
  });
}

void buildIvraProgramHomeCard(Services& services, std::function<void(Json)> done) {
  loadIvraProgramProgressMap(services, [&services, done](Json map) {
    Json best = nullptr, best_program = nullptr;
    bool best_open = false;
    int64_t best_time = -1;
    size_t finished = 0;
    // Only programs whose record has startedAt are considered, and each completed one adds to the
    // finished count.
    for (const auto& program : listIvraPrograms(services)) {
      Json progress = map.value(str(program, "id"), Json(nullptr));
      if (!progress.is_object() || !progress.contains("startedAt")) continue;
      bool done_program = isIvraProgramCompleted(program, progress);
      finished += done_program;
      int64_t at = ivraProgramActivityTime(progress);
      bool open = !done_program;
      // An open program beats a completed one, and between two of the same kind the later activity
      // time wins, with ties keeping the earlier catalogue entry. For example, A completed at 900
      // and B open at 500 gives B.
      if (best.is_null() || (open && !best_open) || (open == best_open && at > best_time)) {
        best = progress;
        best_program = program;
        best_open = open;
        best_time = at;
      }
    }
    // No started program gives null, so there is no home card.
    if (best.is_null()) {
      done(nullptr);
      return;
    }
    Json recap = buildIvraProgramRecap(services, best_program, best);
    Json step = getIvraProgramCurrentStep(best_program, best);
    // progress reads completed step count over total step count, for example 2 of 5 steps gives
    // "2/5".
    done(Json{{"programId", str(best_program, "id")},
              {"title", str(best_program, "title")},
              {"topicKey", str(best_program, "topicKey")},
              {"completed", !best_open},
              {"summary", recap["summary"]},
              {"nextStep", recap["nextStep"]},
              {"stepId", str(step, "id")},
              {"stepTitle", str(step, "title")},
              {"threadSummary", buildIvraProgramThreadSummary(best_program, step)},
              {"completedCount", finished},
              {"progress", std::to_string(best.value("completedStepIds", Json::array()).size()) + "/" +
                               std::to_string(best_program.value("steps", Json::array()).size())}});
  });
}

// ---- The reply pipeline's program route ----------------------------------------------------------

void runIvraProgramTurnOfSend(Services& services, const Json& turn, std::function<void(std::optional<std::string>)> done) {
  // An entry naming no known program gives nullopt, and nothing is saved or recorded.
  std::string threadId = str(turn, "threadId");
  Json entry = turn.value("entry", Json::object());
  Json program = getIvraProgram(services, str(entry, "programId"));
  if (program.is_null()) {
    done(std::nullopt);
    return;
  }
  // Messages that are not an array are replaced by an empty list.
  Json messages = turn.contains("messages") && turn["messages"].is_array() ? turn["messages"] : Json::array();
  std::string latest = str(turn, "text");
  getIvraProgramProgress(services, str(program, "id"), [&services, threadId, program, messages, latest, done](Json progress) {
    // A record that did not load is replaced by a fresh one, so the turn still has a current step.
    if (!progress.is_object()) progress = freshIvraProgramProgress(program, kLocalUserId, false);
    Json step = getIvraProgramCurrentStep(program, progress);
    std::string stepId = str(step, "id");
    // The step is fixed before the proxy call, and the turn is recorded against this step even if
    // progress changes meanwhile.
    runIvraProgramTurn(
        services, program, step, progress, messages, latest, i18n::resolveGPTLanguage(services), reply_tone(services),
        [&services, threadId, program, step, stepId, messages, done](Json result) {
          // The reply is appended to the messages handed in and saved at once, before the turn is
          // recorded. The save result is ignored.
          std::string text = str(result, "assistantText");
          Json list = messages;
          list.push_back(Json{{"id", conversation::makeIvraMessageId(services, "a")},
                              {"role", "assistant"},
                              {"text", text},
                              {"ts", services.clock().now_ms()}});
          (void)conversation::saveThreadMessages(services, threadId, list);
          // The record keeps the turn's fields, with stepSummary renamed to assistantSummary and
          // the reply text left out.
          Json record = result;
          record["assistantSummary"] = result.value("stepSummary", "");
          record.erase("stepSummary");
          record.erase("assistantText");
          // Ivra's reply is always returned, even when recording, completing or advancing fails.
          recordIvraProgramStepTurn(
              services, str(program, "id"), stepId, record,
              [&services, threadId, program, step, stepId, result, text, done](Result<Json> recorded) {
                // When progress is known, this writes a structured recap card and a summary cut to
                // 22 words and 170 units to the thread entry. The change event and the reply
                // follow in every case.
                auto finish = [&services, threadId, program, step, result, text, done](ThreadProgram held) {
                  Json progress = held.progress;
                  if (progress.is_object()) {
                    Json recap = buildIvraProgramRecap(services, program, progress);
                    Json current = getIvraProgramCurrentStep(program, progress);
                    Json state = getIvraProgramCurrentStepState(program, progress, str(current, "id"));
                    std::string insight = buildIvraProgramOutcomeSummary(program, current, state);
                    if (insight.empty()) insight = str(progress, "lastOutcomeSummary");
                    // The remember line prefers the step's completion hint, then its assistant
                    // summary, then the step summary, then the program description.
                    std::string remember = str(state, "completionHint");
                    for (const std::string& fallback : {str(state, "assistantSummary"), str(current, "summary"),
                                                        str(program, "description")}) {
                      if (remember.empty()) remember = fallback;
                    }
                    // The thread summary prefers the last outcome summary, then the turn's step
                    // summary, then the program's thread summary for the current step.
                    std::string summary = str(progress, "lastOutcomeSummary");
                    if (summary.empty()) summary = str(result, "stepSummary");
                    if (summary.empty()) summary = buildIvraProgramThreadSummary(program, current);
                    (void)conversation::upsertThreadEntry(
                        services, threadId,
                        Json{{"recapKind", "structured"},
                             {"recapCard",
                              {{"title", str(program, "title")}, {"summary", recap["summary"]}, {"insight", insight},
                               {"nextStep", recap["nextStep"]}, {"rememberLine", remember}}},
                             {"summary", shorten_words(summary, 22, 170)},
                             {"updatedAt", services.clock().now_ms()}});
                  }
                  services.emit("programs.progressChanged", Json{{"threadId", threadId}, {"programId", str(program, "id")}});
                  done(text);
                };
                // If recording failed, the recap is skipped and only the event and the reply
                // follow.
                if (!recorded.ok() || !recorded.value().is_object()) {
                  finish(ThreadProgram{});
                  return;
                }
                Json progress = recorded.value();
                Json check = canCompleteIvraProgramStep(services, program, progress, stepId);
                // A step that is not ready, or is blocked by safety, stays current, and the thread
                // is bound to it again.
                if (!check.value("ready", false) || check.value("blockedBySafety", false)) {
                  stay_on_current_step(services, threadId, program, progress, finish);
                  return;
                }
                completeIvraProgramStep(services, str(program, "id"), stepId,
                                        [&services, threadId, program, stepId, progress, finish](Result<Json> completion) {
                                          // A failed or refused completion keeps the thread on the
                                          // recorded progress instead of advancing.
                                          if (!completion.ok() || str(completion.value(), "status") != "completed") {
                                            stay_on_current_step(services, threadId, program, progress, finish);
                                            return;
                                          }
                                          advance(services, threadId, program, completion.value(), stepId, finish);
                                        });
              });
        });
  });
}

namespace {
// The reply pipeline hands every message of a program-bound thread to the program turn.
struct InstallProgramTurn {
  InstallProgramTurn() {
    // This replaces programTurn when statics are initialised, so every message of a program-bound
    // thread goes to runIvraProgramTurnOfSend.
    conversation::replyHooks().programTurn = [](Services& services, const Json& turn,
                                                conversation::ReplyHooks::TurnDone done) {
      runIvraProgramTurnOfSend(services, turn, done);
    };
  }
} install_program_turn;
}  // namespace

}  // namespace ivra::programs
