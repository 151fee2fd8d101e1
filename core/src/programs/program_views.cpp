/*
 * Turns a program and its stored progress into ready-to-render JSON for the Check-ins strip of
 * program cards, the per-program sheet and the panel beside a bound chat thread, with every label
 * already translated. Each builder derives the same few facts from progress in the same way:
 * whether the program started, how many steps are completed, the current step and its state, and
 * what canCompleteIvraProgramStep reports. The builders then map those facts to a status, a hint,
 * evidence rows and the buttons the page may offer. The sheet and the panel share
 * buildIvraProgramEvidenceRows but fill blank values with different fallback text.
 */
#include "programs/program_views.h"

#include "conversation/topics.h"
#include "frame/i18n/i18n.h"
#include "programs/program_catalogue.h"
#include "programs/program_evidence.h"
#include "programs/program_progress.h"
#include "runtime/text.h"

namespace ivra::programs {

namespace {

// Icon falls back to the general topic's icon when the program's topic has none, while an empty
// color becomes null rather than being borrowed from the general topic.
Json topic_look(Services& services, const std::string& topicKey) {
  Json topic = conversation::getIvraTopicByKey(services, topicKey);
  Json general = conversation::getIvraTopicByKey(services, "general");
  std::string icon = str(topic, "icon").empty() ? str(general, "icon") : str(topic, "icon");
  std::string color = str(topic, "color");
  return Json{{"icon", icon}, {"color", color.empty() ? Json(nullptr) : Json(color)}, {"topicTitle", str(topic, "title")}};
}

// Turns a stored artifact into display text: strings as is, numbers through format_number, true as
// "yes" and false as empty, arrays as their string items joined by ", " with other items skipped,
// anything else (null included) as empty.
std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return text::format_number(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "";
  if (value.is_array()) {
    std::string joined;
    for (const auto& item : value) {
      if (item.is_string()) joined += (joined.empty() ? "" : ", ") + item.get<std::string>();
    }
    return joined;
  }
  return "";
}

// Joins only the string entries, so ["Mood", 3, "Trigger"] gives "Mood, Trigger".
std::string join_labels(const Json& labels) {
  std::string joined;
  for (const auto& label : labels) {
    if (label.is_string()) joined += (joined.empty() ? "" : ", ") + label.get<std::string>();
  }
  return joined;
}

// Zero for a null or non-object progress or when completedStepIds is missing or not an array, so a
// program with no progress shows "0/N".
size_t completed_count(const Json& progress) {
  return progress.is_object() && progress.contains("completedStepIds") && progress["completedStepIds"].is_array()
             ? progress["completedStepIds"].size()
             : 0;
}

// A program counts as started when progress has startedAt, any completed step, or any step state
// that isIvraProgramStepActive accepts; a non-object progress or stepStates is never started.
bool started(const Json& progress) {
  if (!progress.is_object()) return false;
  if (progress.contains("startedAt") || completed_count(progress) > 0) return true;
  Json states = progress.value("stepStates", Json::object());
  if (!states.is_object()) return false;
  for (auto it = states.begin(); it != states.end(); ++it) {
    if (isIvraProgramStepActive(*it)) return true;
  }
  return false;
}

// Steps missing from the program count as zero.
size_t step_count(const Json& program) { return program.value("steps", Json::array()).size(); }

}  // namespace

// One row per evidence requirement, in the step's order; the value comes from the state's
// artifacts under the requirement key, null when absent.
Json buildIvraProgramEvidenceRows(const Json& step, const Json& state) {
  Json rows = Json::array();
  Json artifacts = state.is_object() ? state.value("artifacts", Json::object()) : Json::object();
  for (const auto& requirement : step.value("evidenceRequirements", Json::array())) {
    std::string key = str(requirement, "key");
    Json value = artifacts.contains(key) ? artifacts[key] : Json(nullptr);
    // Once the step has completedAt every row shows as met, whatever the artifacts now hold; only
    // an open step is checked requirement by requirement.
    bool met = state.is_object() && state.contains("completedAt")
                   ? true
                   : doesIvraProgramRequirementPass(requirement, step, value);
    rows.push_back(Json{{"key", key}, {"label", str(requirement, "label")}, {"met", met}, {"value", value_text(value)}});
  }
  return rows;
}

// Cards follow listIvraPrograms order; a program with no entry in progressMap gets null progress
// and so shows as not started with "0/N".
Json buildIvraProgramStripCards(Services& services, const Json& progressMap) {
  Json cards = Json::array();
  for (const auto& program : listIvraPrograms(services)) {
    std::string id = str(program, "id");
    Json progress = progressMap.is_object() && progressMap.contains(id) ? progressMap[id] : Json(nullptr);
    Json look = topic_look(services, str(program, "topicKey"));
    // Chip precedence is done, then paused, then the completed/total counter, e.g. 2 of 5
    // completed gives "2/5" with a null color.
    bool done = isIvraProgramCompleted(program, progress);
    bool paused = !done && progress.is_object() && progress.contains("pausedAt");
    Json chip;
    if (done) {
      chip = {{"label", i18n::t(services, "ivra.checkIns.guidedPrograms.status.done")}, {"color", "#16A34A"}};
    } else if (paused) {
      chip = {{"label", i18n::t(services, "ivra.checkIns.guidedPrograms.status.paused")}, {"color", "#F59E0B"}};
    } else {
      chip = {{"label", std::to_string(completed_count(progress)) + "/" + std::to_string(step_count(program))},
              {"color", nullptr}};
    }
    bool is_started = started(progress);
    // A started program whose current step has no title still falls back to the ready-to-start
    // text.
    std::string current = is_started ? str(getIvraProgramCurrentStep(program, progress), "title") : "";
    if (current.empty()) current = i18n::t(services, "ivra.checkIns.guidedPrograms.readyToStart");
    // estimatedDays defaults to 0 when missing, e.g. 7 days and current step "Notice triggers"
    // gives "7 days" plus a separator and "Notice triggers".
    std::string meta = std::to_string(program.value("estimatedDays", 0)) + " " + i18n::t(services, "days") +
                       " \u2022 " + current;
    // The action name also picks the translation key of the button label, so "review", "continue"
    // and "start" each need a cta entry.
    std::string action = done ? "review" : (is_started ? "continue" : "start");
    cards.push_back(Json{{"programId", id},
                         {"topicKey", str(program, "topicKey")},
                         {"title", str(program, "title")},
                         {"description", str(program, "description")},
                         {"icon", look["icon"]},
                         {"color", look["color"]},
                         {"statusChip", chip},
                         {"meta", meta},
                         {"action", action},
                         {"actionLabel", i18n::t(services, "ivra.checkIns.guidedPrograms.cta." + action)}});
  }
  return cards;
}

Json buildIvraProgramSheet(Services& services, const Json& program, const Json& progress) {
  const std::string base = "ivra.checkIns.modal.";
  Json look = topic_look(services, str(program, "topicKey"));
  bool is_started = started(progress);
  bool done = isIvraProgramCompleted(program, progress);
  // The current step and its state are only looked up for a started program; otherwise the card
  // shows the ready-to-start line and current stays null.
  Json step = is_started ? getIvraProgramCurrentStep(program, progress) : Json(nullptr);
  Json state = step.is_null() ? Json(nullptr) : getIvraProgramCurrentStepState(program, progress, str(step, "id"));
  Json recap = buildIvraProgramRecap(services, program, progress);
  Json card = {{"icon", look["icon"]},
               {"color", look["color"]},
               {"line", step.is_null() ? i18n::t(services, base + "readyToStart")
                                       : str(step, "dayLabel") + ": " + str(step, "title")},
               {"summary", step.is_null() || str(step, "summary").empty() ? i18n::t(services, base + "readyToStartDesc")
                                                                          : str(step, "summary")},
               {"recapSummary", is_started ? recap["summary"] : Json(nullptr)}};
  Json current = nullptr;
  if (!step.is_null()) {
    Json check = canCompleteIvraProgramStep(services, program, progress, str(step, "id"));
    bool blocked = check.value("blockedBySafety", false);
    bool ready = check.value("ready", false);
    // Safety blocking wins over readiness, so a step that has its evidence but is blocked shows
    // pauseRequired.
    std::string status = blocked ? "pauseRequired" : (ready ? "readyToComplete" : "needsEvidence");
    Json pause = nullptr;
    if (state.value("needsPause", false)) {
      std::string reason = str(state, "pauseReason");
      if (reason.empty()) reason = i18n::t(services, base + "pauseFallback");
      std::string move = str(state, "safeNextMove");
      pause = {{"title", i18n::t(services, base + "pauseThisStep")},
               {"reason", reason},
               {"safeNextMove", move.empty() || move == reason ? Json(nullptr) : Json(move)}};
    }
    Json rows = buildIvraProgramEvidenceRows(step, state);
    for (auto& row : rows) {
      // Empty row values are replaced only for display; met still reflects the real check.
      if (str(row, "value").empty()) row["value"] = i18n::t(services, base + "evidenceFallback");
    }
    current = {{"status", status},
               {"statusLabel", i18n::t(services, base + "status." + status)},
               {"syncLabel", str(recap, "syncLabel").empty() ? i18n::t(services, base + "status.localOnly")
                                                             : str(recap, "syncLabel")},
               {"outcome", str(recap, "outcome").empty() ? Json(nullptr) : recap["outcome"]},
               {"outcomeTitle", i18n::t(services, base + "outcomeShift")},
               {"pause", pause},
               {"evidenceTitle", i18n::t(services, base + "completionEvidence")},
               {"evidence", rows},
               {"blockedBySafety", blocked},
               {"ready", ready}};
  }
  Json steps = Json::array();
  // The current step id is read even for a program not started, so the step list can mark a
  // current step before anything began.
  std::string current_id = str(getIvraProgramCurrentStep(program, progress), "id");
  for (const auto& s : program.value("steps", Json::array())) {
    Json s_state = getIvraProgramCurrentStepState(program, progress, str(s, "id"));
    // A step with completedAt is done, the current one is current, every other step is next,
    // whatever its place in the order.
    std::string chip = s_state.contains("completedAt") ? "done" : (str(s, "id") == current_id ? "current" : "next");
    steps.push_back(Json{{"id", str(s, "id")},
                         {"dayLabel", str(s, "dayLabel")},
                         {"title", str(s, "title")},
                         {"summary", str(s, "summary")},
                         {"chip", chip},
                         {"chipLabel", i18n::t(services, base + "stepStatus." + chip)}});
  }
  Json actions = Json::array();
  // Complete and pause are offered only while a started, unfinished program has a current block;
  // the complete label still varies so a blocked or unready tap reads as a pause or a readiness
  // check.
  if (is_started && !done && current.is_object()) {
    std::string label = current.value("blockedBySafety", false) ? "pauseBeforeCompleting"
                        : current.value("ready", false)         ? "completeCurrentStep"
                                                                : "checkStepReadiness";
    actions.push_back(Json{{"action", "complete"}, {"label", i18n::t(services, base + "actions." + label)}});
    actions.push_back(Json{{"action", "pause"}, {"label", i18n::t(services, base + "actions.pauseProgram")}});
  }
  if (done) actions.push_back(Json{{"action", "restart"}, {"label", i18n::t(services, base + "actions.restartProgram")}});
  // nextStep from the recap is passed on only once the program started.
  Json footer = {{"label", i18n::t(services, base + (is_started ? "actions.openCurrentStep" : "actions.startProgram"))},
                 {"nextStep", is_started ? recap["nextStep"] : Json(nullptr)}};
  return Json{{"programId", str(program, "id")},
              {"topicKey", str(program, "topicKey")},
              {"title", str(program, "title")},
              {"description", str(program, "description")},
              {"closeLabel", i18n::t(services, base + "closeAccessibilityLabel")},
              {"started", is_started},
              {"completed", done},
              {"card", card},
              {"current", current},
              {"stepsProgress", std::to_string(completed_count(progress)) + "/" + std::to_string(step_count(program))},
              {"steps", steps},
              {"actions", actions},
              {"footer", footer}};
}

Json buildIvraProgramPanel(Services& services, const Json& program, const Json& progress, const Json& binding) {
  const std::string base = "ivra.thoughtChat.programThread.";
  Json step = getIvraProgramCurrentStep(program, progress);
  // Null when progress leaves no current step, so the chat shows no panel.
  if (step.is_null()) return nullptr;
  std::string id = str(step, "id");
  Json state = getIvraProgramCurrentStepState(program, progress, id);
  Json recap = buildIvraProgramRecap(services, program, progress);
  bool done = isIvraProgramCompleted(program, progress);
  bool active = isIvraProgramStepActive(state);
  Json check = canCompleteIvraProgramStep(services, program, progress, id);
  // A step is treated as blocked either by the completion check or by its own needsPause flag.
  bool blocked = check.value("blockedBySafety", false) || state.value("needsPause", false);
  bool ready = check.value("ready", false);
  int index = ivraProgramStepIndex(program, id);
  size_t total = step_count(program);
  // The last step is the one whose index plus one reaches the step count, e.g. index 3 of 4 steps.
  bool last = index + 1 >= static_cast<int>(total);
  // The bar adds half a step for an active step, e.g. 2 of 4 completed with the third active gives
  // 2.5 / 4 = 0.625; max(1, total) avoids dividing by zero for a program with no steps.
  double bar = done ? 1.0 : (static_cast<double>(completed_count(progress)) + (active ? 0.5 : 0.0)) / std::max<size_t>(1, total);
  // Status precedence is completed, pauseRequired, then for an active step readyToComplete or
  // inProgress, else readyToStart; the status also names its label key.
  std::string status = done ? "completed" : blocked ? "pauseRequired" : active ? (ready ? "readyToComplete" : "inProgress") : "readyToStart";
  std::string hint;
  if (done) {
    hint = "";
  } else if (blocked) {
    // Hint for a blocked step prefers the safe next move, then the pause reason, then the
    // translated fallback.
    hint = str(state, "safeNextMove");
    if (hint.empty()) hint = str(state, "pauseReason");
    if (hint.empty()) hint = i18n::t(services, base + "pauseReasonFallback");
  } else if (active) {
    hint = ready ? i18n::t(services, base + (last ? "finishReadyHint" : "nextDayReadyHint"))
                 : i18n::t(services, base + "replyInChatHint");
  } else {
    hint = i18n::t(services, base + "beginHint");
  }
  Json pause = nullptr;
  if (state.value("needsPause", false)) {
    std::string reason = str(state, "pauseReason");
    if (reason.empty()) reason = i18n::t(services, base + "pauseReasonFallback");
    std::string move = str(state, "safeNextMove");
    pause = {{"title", i18n::t(services, base + "pauseThisStep")},
             {"reason", reason},
             {"safeNextMove", move.empty() || move == reason ? Json(nullptr) : Json(move)}};
  }
  Json rows = buildIvraProgramEvidenceRows(step, state);
  for (auto& row : rows) {
    if (str(row, "value").empty()) row["value"] = i18n::t(services, base + "evidenceStillNeeded");
  }
  std::string still_needed;
  // The still-needed line appears only for an active step that is neither ready nor blocked and
  // whose state lists missing evidence, e.g. labels Mood and Trigger give the prefix, "Mood,
  // Trigger" and a period.
  if (active && !ready && !blocked && !state.value("missingEvidence", Json::array()).empty()) {
    still_needed = i18n::t(services, base + "stillNeededPrefix") + join_labels(state["missingEvidence"]) + ".";
  }
  Json buttons = Json::array();
  std::string day = str(step, "dayLabel");
  // At most one primary button: restart when done, complete (finish on the last step) when active,
  // ready and not blocked, begin when the step is not active yet.
  if (done) {
    buttons.push_back(Json{{"action", "restart"}, {"label", i18n::t(services, base + "restartProgram")}});
  } else if (active && ready && !blocked) {
    buttons.push_back(Json{{"action", "complete"},
                           {"label", last ? i18n::t(services, base + "finishProgram")
                                          : i18n::t(services, base + "completeDay", {{"dayLabel", day}})}});
  } else if (!active) {
    buttons.push_back(Json{{"action", "begin"}, {"label", i18n::t(services, base + "beginDay", {{"dayLabel", day}})}});
  }
  // Pause is added beside the other buttons only for an active step that is not ready.
  if (active && !ready && !done) {
    buttons.push_back(Json{{"action", "pause"}, {"label", i18n::t(services, base + "pauseProgram")}});
  }
  // A title stored on the thread binding overrides the catalogue title.
  std::string title = str(binding, "programTitle").empty() ? str(program, "title") : str(binding, "programTitle");
  return Json{{"programId", str(program, "id")},
              {"stepId", id},
              {"title", title},
              {"stepLine", day + " \u2022 " + str(step, "title")},
              {"stepCounter", i18n::t(services, base + "stepCounter", {{"current", index + 1}, {"total", total}})},
              {"syncLabel", str(recap, "syncLabel").empty() ? i18n::t(services, base + "syncLocalOnly") : str(recap, "syncLabel")},
              {"progress", bar},
              {"status", status},
              {"statusLabel", i18n::t(services, base + status)},
              {"summary", str(step, "summary")},
              {"hint", hint.empty() ? Json(nullptr) : Json(hint)},
              {"recapSummary", active ? recap["summary"] : Json(nullptr)},
              {"outcome", str(recap, "outcome").empty() ? Json(nullptr) : recap["outcome"]},
              {"outcomeTitle", i18n::t(services, base + "outcomeShift")},
              {"pause", pause},
              {"evidenceTitle", i18n::t(services, base + "completionEvidence")},
              {"evidence", rows},
              {"stillNeeded", still_needed.empty() ? Json(nullptr) : Json(still_needed)},
              {"nextStep", recap["nextStep"]},
              {"buttons", buttons},
              {"completed", done},
              {"active", active},
              {"ready", ready && !blocked},
              {"blockedBySafety", blocked},
              {"expandLabel", i18n::t(services, base + "expandDetails")},
              {"collapseLabel", i18n::t(services, base + "collapseDetails")},
              {"workingLabel", i18n::t(services, base + "working")}};
}

}  // namespace ivra::programs
