/*
 * Tracks a user's progress through a program's ordered steps as JSON records. Each record holds a
 * per-step state map, a completed-step list, a current step pointer and timestamps. Raw or partial
 * input goes through normalizeIvraProgramStepState and normalizeIvraProgramProgress, which rebuild
 * the derived fields (status, missing evidence, confidence, completed list, current step) from
 * stored facts rather than trusting them. The apply functions take a progress record and return an
 * updated copy for start, a conversation turn, a pause and a completion, re-normalizing the step
 * they touch. mergeIvraProgramProgress reconciles a local and a cloud copy step by step, and the
 * build functions turn progress into display text through i18n keys.
 */
#include "programs/program_progress.h"

#include <algorithm>
#include <cmath>

#include "text/text_match.h"
#include "frame/i18n/i18n.h"
#include "programs/program_catalogue.h"
#include "programs/program_evidence.h"
#include "programs/program_safety.h"
#include "runtime/text.h"

namespace ivra::programs {

namespace {

// Returns the program's steps array, or a static empty array when the program is not an object or
// has no steps array, so callers can iterate and take the size without checks; the static fallback
// keeps the returned reference valid.
const Json& steps_of(const Json& program) {
  static const Json empty = Json::array();
  if (!program.is_object() || !program.contains("steps") || !program["steps"].is_array()) return empty;
  return program["steps"];
}

// Copies the strings into a JSON array in the same order, keeping duplicates.
Json to_json_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

std::string trimmed_string(const Json& record, const char* field) { return text::trim(str(record, field)); }

// True only when the field is a non-empty object, so an empty {} of artifacts or metrics counts as
// nothing recorded.
bool has_any(const Json& record, const char* field) {
  return record.is_object() && record.contains(field) && record[field].is_object() && !record[field].empty();
}

// These two safety statuses force a pause even when no needsPause flag was stored.
bool needs_pause_status(const std::string& status) { return status == "pause" || status == "emergency"; }

// Returns the step's metric definitions under the given key ("beforeMetrics" or "afterMetrics"),
// or an empty array; the same key names the definitions on a step and the recorded values on a
// state.
Json metric_definitions(const Json& step, const char* list) {
  return step.is_object() && step.contains(list) && step[list].is_array() ? step[list] : Json::array();
}

// Keeps at most four chips that are non-blank strings, trimmed, in input order; skipped entries
// don't count toward the limit. Example: ["a", " ", 5, "b", "c", "d", "e"] gives ["a", "b", "c",
// "d"].
Json chips_of(const Json& value) {
  Json chips = Json::array();
  if (!value.is_array()) return chips;
  for (const auto& chip : value) {
    if (!chip.is_string() || text::trim(chip.get<std::string>()).empty()) continue;
    if (chips.size() == 4) break;
    chips.push_back(text::trim(chip.get<std::string>()));
  }
  return chips;
}

// Writes the time when present and removes the field otherwise, so an invalid or absent time never
// survives as a stale or null value.
void set_time(Json& record, const char* field, std::optional<int64_t> value) {
  if (value) {
    record[field] = *value;
  } else {
    record.erase(field);
  }
}

// Larger of two optional times, ignoring an absent side; nullopt only when both are absent.
std::optional<int64_t> later(std::optional<int64_t> a, std::optional<int64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

// Smaller of two optional times, ignoring an absent side; nullopt only when both are absent.
std::optional<int64_t> earlier(std::optional<int64_t> a, std::optional<int64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Age of one step state for merging: the first usable of updatedAt, completedAt, startedAt, else
// 0, so an undated state never beats a dated one.
int64_t state_time(const Json& state) {
  for (const char* field : {"updatedAt", "completedAt", "startedAt"}) {
    if (auto value = time_field(state, field)) return *value;
  }
  return 0;
}

}  // namespace

std::optional<int64_t> time_field(const Json& record, const char* field) {
  if (!record.is_object() || !record.contains(field)) return std::nullopt;
  const Json& value = record[field];
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float() && std::isfinite(value.get<double>())) return static_cast<int64_t>(value.get<double>());
  return std::nullopt;
}

// Activity time of a whole progress record, preferring updatedAt, then lastActiveAt, completedAt
// and startedAt; 0 when none is usable. The merge compares these values to decide which copy is
// newer.
int64_t ivraProgramActivityTime(const Json& progress) {
  for (const char* field : {"updatedAt", "lastActiveAt", "completedAt", "startedAt"}) {
    if (auto value = time_field(progress, field)) return *value;
  }
  return 0;
}

// Baseline state for a step. Missing evidence is derived against empty artifacts, so it lists all
// the evidence the step asks for.
Json emptyIvraProgramStepState(const Json& step) {
  return Json{{"stepId", str(step, "id")},
              {"status", "not_started"},
              {"artifacts", Json::object()},
              {"missingEvidence", to_json_list(deriveIvraProgramMissingEvidence(step, Json::object()))},
              {"chips", Json::array()},
              {"riskFlags", Json::array()},
              {"safetyStatus", "clear"},
              {"needsPause", false},
              {"completionConfidence", 0}};
}

// Rebuilds a step state from stored data. Only known fields are copied and sanitized, and status,
// missing evidence and confidence are recomputed. Status precedence is completed, then paused,
// then ready_to_complete, then in_progress, then not_started.
Json normalizeIvraProgramStepState(const Json& step, const Json& raw_in) {
  Json raw = raw_in.is_object() ? raw_in : Json::object();
  Json state = emptyIvraProgramStepState(step);
  Json artifacts = sanitizeIvraProgramArtifacts(step, raw.value("artifacts", Json::object()));
  state["artifacts"] = artifacts;
  // Read once because completedAt decides both the confidence rule and the status below.
  auto completedAt = time_field(raw, "completedAt");
  for (const char* field : {"startedAt", "updatedAt", "completedAt"}) set_time(state, field, time_field(raw, field));
  for (const char* list : {"beforeMetrics", "afterMetrics"}) {
    // Metric values are set only when the raw state has an object for them; otherwise the key
    // stays absent, as in the empty state.
    if (raw.contains(list) && raw[list].is_object()) {
      state[list] = sanitizeIvraProgramMetrics(metric_definitions(step, list), raw[list]);
    }
  }
  auto flags = normalizeProgramSafetyRiskFlags(raw.value("riskFlags", Json::array()));
  state["riskFlags"] = to_json_list(flags);
  Json stored_status = raw.contains("safetyStatus") ? raw["safetyStatus"] : Json(nullptr);
  // Only a real boolean true counts as a stored pause; the string "true" or a number does not.
  bool stored_pause = raw.contains("needsPause") && raw["needsPause"].is_boolean() && raw["needsPause"].get<bool>();
  // A stored pause with no string status is turned into a "pause" proposal so the resolved status
  // agrees with the flag; any string status is passed on unchanged.
  if (!stored_status.is_string() && stored_pause) stored_status = "pause";
  std::string status = resolveProgramSafetyStatus(flags, stored_status);
  state["safetyStatus"] = status;
  // The stored flag keeps the pause even when the resolved status would not pause on its own.
  bool needs_pause = stored_pause || needs_pause_status(status);
  state["needsPause"] = needs_pause;
  // Pause reason and safe next move survive only while the step is paused; otherwise they are
  // absent because the state started from the empty state.
  if (needs_pause) {
    for (const char* field : {"pauseReason", "safeNextMove"}) {
      std::string value = trimmed_string(raw, field);
      if (!value.empty()) state[field] = value;
    }
  }
  for (const char* field : {"assistantSummary", "completionHint", "recap"}) {
    std::string value = trimmed_string(raw, field);
    if (!value.empty()) state[field] = value;
  }
  state["chips"] = chips_of(raw.value("chips", Json::array()));
  auto missing = deriveIvraProgramMissingEvidence(step, artifacts);
  Json proposed = raw.contains("completionConfidence") ? raw["completionConfidence"] : Json(nullptr);
  // A completed step has no missing evidence. Its stored confidence is kept but clamped to [0, 1],
  // and defaults to 1 when missing or not a number. Example: 1.4 gives 1.0, and absent gives 1.0.
  if (completedAt) {
    missing.clear();
    double confidence = proposed.is_number() ? std::clamp(proposed.get<double>(), 0.0, 1.0) : 1.0;
    state["completionConfidence"] = confidence;
  } else {
    state["completionConfidence"] = resolveIvraProgramCompletionConfidence(step, missing.size(), proposed);
  }
  state["missingEvidence"] = to_json_list(missing);
  std::string derived;
  if (completedAt) {
    derived = "completed";
  } else if (needs_pause) {
    derived = "paused";
  } else if (missing.empty()) {
    derived = "ready_to_complete";
  } else if (time_field(raw, "startedAt") || !artifacts.empty() || has_any(state, "beforeMetrics") ||
             has_any(state, "afterMetrics")) {
    derived = "in_progress";
  } else {
    derived = "not_started";
  }
  state["status"] = derived;
  return state;
}

// New progress in which every step is not_started. The current step is whatever getIvraProgramStep
// returns when given no step id. An empty userId falls back to kLocalUserId, and syncStatus is
// "synced" only when signed in.
Json freshIvraProgramProgress(const Json& program, const std::string& userId, bool signedIn) {
  Json states = Json::object();
  for (const auto& step : steps_of(program)) states[str(step, "id")] = emptyIvraProgramStepState(step);
  Json first = getIvraProgramStep(program);
  return Json{{"userId", userId.empty() ? kLocalUserId : userId},
              {"programId", str(program, "id")},
              {"currentStepId", str(first, "id")},
              {"completedStepIds", Json::array()},
              {"stepStates", states},
              {"syncStatus", signedIn ? "synced" : "local"},
              {"lastRiskFlags", Json::array()}};
}

// Normalizes a whole progress record. Unknown top-level fields of the raw record are kept because
// the record starts as a copy. stepStates gets exactly one entry per program step, so states for
// ids not in the program are dropped. completedStepIds, currentStepId and completedAt are
// rederived.
Json normalizeIvraProgramProgress(const Json& program, const Json& raw_in, int64_t now, const std::string& userId) {
  Json raw = raw_in.is_object() ? raw_in : Json::object();
  Json record = raw;
  record["programId"] = str(program, "id");
  Json raw_states = raw.contains("stepStates") && raw["stepStates"].is_object() ? raw["stepStates"] : Json::object();
  std::vector<std::string> listed;
  // Ids listed as completed are honoured even when their step state has no completedAt; non-string
  // entries are ignored.
  if (raw.contains("completedStepIds") && raw["completedStepIds"].is_array()) {
    for (const auto& id : raw["completedStepIds"]) {
      if (id.is_string()) listed.push_back(id.get<std::string>());
    }
  }
  auto updated = time_field(raw, "updatedAt");
  Json states = Json::object();
  Json completed = Json::array();
  std::string first_open;
  for (const auto& step : steps_of(program)) {
    std::string id = str(step, "id");
    Json state = normalizeIvraProgramStepState(step, raw_states.value(id, Json::object()));
    // Backfill for a listed step without completedAt: the record's updatedAt (or now) becomes its
    // completion time, evidence is cleared, confidence is raised to at least 0.85, and status
    // becomes completed. Example: 0.4 becomes 0.85, while 0.95 stays.
    if (!state.contains("completedAt") && std::find(listed.begin(), listed.end(), id) != listed.end()) {
      state["completedAt"] = updated.value_or(now);
      state["missingEvidence"] = Json::array();
      state["completionConfidence"] = std::max(0.85, state.value("completionConfidence", 0.0));
      state["status"] = "completed";
    }
    // completed follows the program's step order, not the raw list's order; first_open is the
    // earliest step without completedAt.
    if (state.contains("completedAt")) {
      completed.push_back(id);
    } else if (first_open.empty()) {
      first_open = id;
    }
    states[id] = state;
  }
  record["stepStates"] = states;
  record["completedStepIds"] = completed;
  std::string current = str(raw, "currentStepId");
  // A stored current step is kept if it names a real step, even a completed one. Otherwise the
  // current step is the first open step, the last step when all are done, or "" when the program
  // has no steps.
  if (findIvraProgramStep(program, current).is_null()) {
    const Json& steps = steps_of(program);
    current = !first_open.empty() ? first_open : (steps.empty() ? "" : str(steps.back(), "id"));
  }
  record["currentStepId"] = current;
  // Program completedAt exists only when there is at least one step and every step is completed. A
  // valid raw completedAt is kept; otherwise updatedAt is used, else now.
  bool all_done = !steps_of(program).empty() && completed.size() == steps_of(program).size();
  if (all_done) {
    record["completedAt"] = time_field(raw, "completedAt").value_or(updated.value_or(now));
  } else {
    record.erase("completedAt");
  }
  // Re-reading each time drops values that are not numbers instead of carrying them over.
  for (const char* field : {"startedAt", "lastActiveAt", "pausedAt", "updatedAt", "lastSyncAt"}) {
    set_time(record, field, time_field(raw, field));
  }
  std::string user = str(raw, "userId");
  // A stored userId wins over the argument, and kLocalUserId is used only when both are empty.
  record["userId"] = user.empty() ? (userId.empty() ? std::string(kLocalUserId) : userId) : user;
  std::string sync = str(raw, "syncStatus");
  // Any sync status other than "synced" or "sync_error" collapses to "local".
  record["syncStatus"] = (sync == "synced" || sync == "sync_error") ? sync : "local";
  if (!raw.contains("lastOutcomeSummary") || !raw["lastOutcomeSummary"].is_string()) record.erase("lastOutcomeSummary");
  record["lastRiskFlags"] = to_json_list(normalizeProgramSafetyRiskFlags(raw.value("lastRiskFlags", Json::array())));
  return record;
}

// Picks the step the user should be on: the named current step if it is not completed, else the
// first uncompleted step in order, else the named step, else the first step. Returns null only
// when the program has no steps. Completion is judged only by completedAt in stepStates.
Json getIvraProgramCurrentStep(const Json& program, const Json& progress) {
  const Json& steps = steps_of(program);
  if (steps.empty()) return nullptr;
  auto completed = [&](const Json& step) {
    const Json& states = progress.is_object() ? progress.value("stepStates", Json::object()) : Json::object();
    std::string id = str(step, "id");
    return states.contains(id) && states[id].is_object() && states[id].contains("completedAt");
  };
  Json named = findIvraProgramStep(program, str(progress, "currentStepId"));
  if (!named.is_null() && !completed(named)) return named;
  for (const auto& step : steps) {
    if (!completed(step)) return step;
  }
  if (!named.is_null()) return named;
  return steps[0];
}

// Returns the normalized state of the requested step, using currentStepId when stepId is blank and
// getIvraProgramStep(program) when the id matches no step. A step with no stored state gets the
// empty state, and the result is null only when no step is found.
Json getIvraProgramCurrentStepState(const Json& program, const Json& progress, const std::string& stepId) {
  std::string id = stepId.empty() ? str(progress, "currentStepId") : stepId;
  Json step = findIvraProgramStep(program, id);
  if (step.is_null()) step = getIvraProgramStep(program);
  if (step.is_null()) return nullptr;
  Json states = progress.is_object() ? progress.value("stepStates", Json::object()) : Json::object();
  if (!states.is_object() || !states.contains(str(step, "id"))) return emptyIvraProgramStepState(step);
  return normalizeIvraProgramStepState(step, states[str(step, "id")]);
}

// Trusts the program-level completedAt without rechecking step states. Normalization and merge
// erase that field unless every step is done, so the two stay consistent.
bool isIvraProgramCompleted(const Json& program, const Json& progress) {
  if (!progress.is_object() || !progress.contains("completedAt")) return false;
  return !steps_of(program).empty();
}

// A step counts as active when it has a start time, any artifacts or metrics, or non-blank summary
// text; status and safety fields don't count.
bool isIvraProgramStepActive(const Json& state) {
  if (!state.is_object()) return false;
  if (state.contains("startedAt") || has_any(state, "artifacts") || has_any(state, "beforeMetrics") ||
      has_any(state, "afterMetrics")) {
    return true;
  }
  for (const char* field : {"assistantSummary", "completionHint", "recap"}) {
    if (!trimmed_string(state, field).empty()) return true;
  }
  return false;
}

// Reports whether a step may be completed. The checks run in this order: unknown step, already
// completed (confidence 1), a safety pause, then missing evidence. A blank stepId means the
// current step.
Json canCompleteIvraProgramStep(Services& services, const Json& program, const Json& progress,
                                const std::string& stepId) {
  std::string id = stepId.empty() ? str(getIvraProgramCurrentStep(program, progress), "id") : stepId;
  Json step = findIvraProgramStep(program, id);
  if (step.is_null()) {
    std::string reason = i18n::t(services, "ivra.programRuntime.reasons.stepNotFound");
    // For an unknown step the reason also serves as the only missing-evidence entry, so the caller
    // sees something to show.
    return Json{{"ready", false}, {"missingEvidence", {reason}}, {"blockedBySafety", false},
                {"reason", reason},  {"confidence", 0}};
  }
  Json state = getIvraProgramCurrentStepState(program, progress, id);
  if (state.contains("completedAt")) {
    return Json{{"ready", false},
                {"missingEvidence", Json::array()},
                {"blockedBySafety", false},
                {"reason", i18n::t(services, "ivra.programRuntime.reasons.stepAlreadyCompleted")},
                {"confidence", 1}};
  }
  double confidence = state.value("completionConfidence", 0.0);
  // A pause blocks completion even when no evidence is missing; the stored pause reason is
  // preferred over the generic text.
  if (state.value("needsPause", false)) {
    std::string reason = trimmed_string(state, "pauseReason");
    if (reason.empty()) reason = i18n::t(services, "ivra.programRuntime.reasons.settleBeforeMovingForward");
    return Json{{"ready", false}, {"missingEvidence", state["missingEvidence"]}, {"blockedBySafety", true},
                {"reason", reason}, {"confidence", confidence}};
  }
  size_t missing = state["missingEvidence"].size();
  // A zero confidence is replaced by the ceiling derived from the missing count. readiness depends
  // only on the missing count, not on confidence.
  if (confidence == 0) confidence = computeIvraProgramEvidenceConfidenceCeiling(step, missing);
  return Json{{"ready", missing == 0},
              {"missingEvidence", state["missingEvidence"]},
              {"blockedBySafety", false},
              {"confidence", confidence}};
}

// Reconciles a local and a cloud copy. With neither copy a fresh record is built, and with one
// copy it is normalized, a cloud-only copy being marked synced. With both, the newer record by
// activity time supplies the top-level fields, while each step state is merged separately below.
Json mergeIvraProgramProgress(const Json& program, const Json& local, const Json& cloud, int64_t now,
                              const std::string& userId, bool signedIn) {
  bool has_local = local.is_object(), has_cloud = cloud.is_object();
  if (!has_local && !has_cloud) return freshIvraProgramProgress(program, userId, signedIn);
  if (!has_cloud) return normalizeIvraProgramProgress(program, local, now, userId);
  if (!has_local) {
    Json only = normalizeIvraProgramProgress(program, cloud, now, userId);
    only["syncStatus"] = "synced";
    return only;
  }
  Json l = normalizeIvraProgramProgress(program, local, now, userId);
  Json c = normalizeIvraProgramProgress(program, cloud, now, userId);
  // The comparison is strict, so on equal activity times the cloud copy is treated as the newer
  // record.
  bool local_newer = ivraProgramActivityTime(l) > ivraProgramActivityTime(c);
  const Json& newer = local_newer ? l : c;
  const Json& older = local_newer ? c : l;
  Json merged = newer;
  Json states = Json::object();
  for (const auto& step : steps_of(program)) {
    std::string id = str(step, "id");
    Json a = newer["stepStates"].value(id, Json::object());
    Json b = older["stepStates"].value(id, Json::object());
    // The later state wins; a tie goes to the older copy's state.
    bool newer_wins = state_time(a) > state_time(b);
    const Json& winner = newer_wins ? a : b;
    const Json& other = newer_wins ? b : a;
    Json state = winner;
    // Artifacts and metrics are unioned by key: the losing state's entries go in first, then the
    // winner's entries overwrite on the same key. Example: winner {a:1} and other {a:0, b:2} give
    // {a:1, b:2}. Non-object values count as empty.
    for (const char* field : {"artifacts", "beforeMetrics", "afterMetrics"}) {
      Json combined = other.value(field, Json::object());
      if (!combined.is_object()) combined = Json::object();
      Json own = winner.value(field, Json::object());
      if (own.is_object()) {
        for (auto it = own.begin(); it != own.end(); ++it) combined[it.key()] = *it;
      }
      state[field] = combined;
    }
    // Risk flags and completedAt come only from the winning state; set_time re-validates the
    // completion time.
    state["riskFlags"] = winner.value("riskFlags", Json::array());
    set_time(state, "completedAt", time_field(winner, "completedAt"));
    states[id] = state;
  }
  merged["stepStates"] = states;
  // Erased so normalization rederives both from the merged step states instead of keeping the
  // newer record's lists.
  merged.erase("completedStepIds");
  merged.erase("currentStepId");
  merged = normalizeIvraProgramProgress(program, merged, now, userId);
  // The current step is the first open one, else the last.
  std::string current;
  for (const auto& step : steps_of(program)) {
    if (!merged["stepStates"][str(step, "id")].contains("completedAt")) {
      current = str(step, "id");
      break;
    }
  }
  if (current.empty() && !steps_of(program).empty()) current = str(steps_of(program).back(), "id");
  merged["currentStepId"] = current;
  // The merged start is the earliest of the two copies, while last activity and last sync are the
  // latest.
  set_time(merged, "startedAt", earlier(time_field(l, "startedAt"), time_field(c, "startedAt")));
  set_time(merged, "lastActiveAt", later(time_field(l, "lastActiveAt"), time_field(c, "lastActiveAt")));
  set_time(merged, "lastSyncAt", later(time_field(l, "lastSyncAt"), time_field(c, "lastSyncAt")));
  Json current_state = merged["stepStates"].value(current, Json::object());
  // pausedAt is kept only while the current step needs a pause, set to the latest of both copies'
  // pausedAt and that step's updatedAt.
  if (current_state.value("needsPause", false)) {
    set_time(merged, "pausedAt",
             later(later(time_field(l, "pausedAt"), time_field(c, "pausedAt")), time_field(current_state, "updatedAt")));
  } else {
    merged.erase("pausedAt");
  }
  // The completion time is the later of the two copies' completedAt, or now when neither has one.
  if (merged["completedStepIds"].size() == steps_of(program).size() && !steps_of(program).empty()) {
    merged["completedAt"] = later(time_field(l, "completedAt"), time_field(c, "completedAt")).value_or(now);
  } else {
    merged.erase("completedAt");
  }
  // updatedAt comes from the two copies' activity times, not from now, so a merge alone does not
  // make the record look newer.
  merged["updatedAt"] = std::max(ivraProgramActivityTime(l), ivraProgramActivityTime(c));
  merged["syncStatus"] = "synced";
  std::string cloud_user = str(c, "userId");
  // A real cloud user id wins; when the cloud holds the local placeholder or nothing, the local
  // copy's user id is kept.
  merged["userId"] = (!cloud_user.empty() && cloud_user != kLocalUserId) ? cloud_user : str(l, "userId");
  // The cloud copy's outcome summary is preferred, and the local one is used only when the cloud
  // has none.
  if (c.contains("lastOutcomeSummary")) {
    merged["lastOutcomeSummary"] = c["lastOutcomeSummary"];
  } else if (l.contains("lastOutcomeSummary")) {
    merged["lastOutcomeSummary"] = l["lastOutcomeSummary"];
  }
  // lastRiskFlags mirrors the current step's flags after the merge.
  merged["lastRiskFlags"] = current_state.value("riskFlags", Json::array());
  return merged;
}

// Marks a step as started; a blank stepId means the current step, and an unknown step leaves
// progress unchanged. The first start time is kept, updatedAt and lastActiveAt move to now, and
// the program-level pause is cleared.
Json applyIvraProgramStart(const Json& program, const Json& progress_in, const std::string& stepId, int64_t now) {
  Json progress = progress_in;
  std::string id = stepId.empty() ? str(progress, "currentStepId") : stepId;
  Json step = getIvraProgramStep(program, id);
  if (step.is_null()) return progress;
  Json state = getIvraProgramCurrentStepState(program, progress, str(step, "id"));
  if (!state.contains("startedAt")) state["startedAt"] = now;
  state["updatedAt"] = now;
  // Re-normalized so the derived status reflects the new start time.
  progress["stepStates"][str(step, "id")] = normalizeIvraProgramStepState(step, state);
  progress["currentStepId"] = str(step, "id");
  if (!progress.contains("startedAt")) progress["startedAt"] = now;
  progress["lastActiveAt"] = now;
  progress["updatedAt"] = now;
  progress.erase("pausedAt");
  return progress;
}

// Folds one conversation turn into a step's state. Turn fields that are present override the
// previous values, and absent ones keep them. Artifacts and metrics merge by key. The turn's
// updatedAt is used as the time when valid, else now.
Json applyIvraProgramTurn(const Json& program, const Json& progress_in, const Json& step, const Json& turn,
                          int64_t now) {
  Json progress = progress_in;
  int64_t at = time_field(turn, "updatedAt").value_or(now);
  std::string id = str(step, "id");
  Json previous = getIvraProgramCurrentStepState(program, progress, id);
  Json state = previous;
  Json artifacts = previous.value("artifacts", Json::object());
  Json fresh = sanitizeIvraProgramArtifacts(step, turn.value("artifacts", Json::object()));
  // New sanitized artifacts overwrite the same keys; earlier keys are never removed by a turn.
  for (auto it = fresh.begin(); it != fresh.end(); ++it) artifacts[it.key()] = *it;
  state["artifacts"] = artifacts;
  for (const char* list : {"beforeMetrics", "afterMetrics"}) {
    Json metrics = previous.value(list, Json::object());
    Json incoming = sanitizeIvraProgramMetrics(metric_definitions(step, list), turn.value(list, Json::object()));
    for (auto it = incoming.begin(); it != incoming.end(); ++it) metrics[it.key()] = *it;
    // The metrics key is written only when something is recorded, so it stays absent rather than
    // becoming an empty object.
    if (!metrics.empty()) state[list] = metrics;
  }
  auto missing = deriveIvraProgramMissingEvidence(step, artifacts);
  Json proposed = turn.contains("completionConfidence") ? turn["completionConfidence"] : Json(nullptr);
  state["completionConfidence"] = resolveIvraProgramCompletionConfidence(step, missing.size(), proposed);
  // A riskFlags array on the turn replaces the previous flags entirely; otherwise the previous
  // flags are re-normalized and kept.
  std::vector<std::string> flags = turn.contains("riskFlags") && turn["riskFlags"].is_array()
                                       ? normalizeProgramSafetyRiskFlags(turn["riskFlags"])
                                       : normalizeProgramSafetyRiskFlags(previous.value("riskFlags", Json::array()));
  state["riskFlags"] = to_json_list(flags);
  Json proposed_status = turn.contains("safetyStatus") && turn["safetyStatus"].is_string()
                             ? turn["safetyStatus"]
                             : previous.value("safetyStatus", Json("clear"));
  std::string status = resolveProgramSafetyStatus(flags, proposed_status);
  state["safetyStatus"] = status;
  // A boolean needsPause on the turn replaces the previous flag, so a turn can lift a pause,
  // although a pausing safety status still forces one.
  bool asked_pause = turn.contains("needsPause") && turn["needsPause"].is_boolean()
                         ? turn["needsPause"].get<bool>()
                         : previous.value("needsPause", false);
  bool needs_pause = asked_pause || needs_pause_status(status);
  state["needsPause"] = needs_pause;
  // Pause text comes trimmed from the turn when it is a string, else from the previous state, and
  // is erased whenever the step is not paused.
  for (const char* field : {"pauseReason", "safeNextMove"}) {
    std::string value = turn.contains(field) && turn[field].is_string() ? text::trim(turn[field].get<std::string>())
                                                                          : trimmed_string(previous, field);
    if (needs_pause && !value.empty()) {
      state[field] = value;
    } else {
      state.erase(field);
    }
  }
  // Only non-blank turn text overwrites these fields; blank or missing values leave the previous
  // text.
  for (const char* field : {"assistantSummary", "completionHint", "recap"}) {
    std::string value = trimmed_string(turn, field);
    if (!value.empty()) state[field] = value;
  }
  // Chips are replaced only when the turn sends an array, and a sent empty array clears them.
  if (turn.contains("chips") && turn["chips"].is_array()) state["chips"] = chips_of(turn["chips"]);
  if (!state.contains("startedAt")) state["startedAt"] = at;
  state["updatedAt"] = at;
  // A closed step stays closed: its completedAt is kept when the conversation goes on.
  state = normalizeIvraProgramStepState(step, state);
  progress["stepStates"][id] = state;
  progress["currentStepId"] = id;
  if (!progress.contains("startedAt")) progress["startedAt"] = at;
  progress["lastActiveAt"] = at;
  progress["updatedAt"] = at;
  // The program's pausedAt records when the pause began and is not moved by later paused turns; it
  // is cleared once the step no longer needs a pause.
  if (state.value("needsPause", false)) {
    if (!progress.contains("pausedAt")) progress["pausedAt"] = at;
  } else {
    progress.erase("pausedAt");
  }
  // The outcome summary is refreshed only when the new one is non-empty, so the last good summary
  // survives.
  std::string outcome = buildIvraProgramOutcomeSummary(program, step, state);
  if (!outcome.empty()) progress["lastOutcomeSummary"] = outcome;
  progress["lastRiskFlags"] = state["riskFlags"];
  return progress;
}

// Pauses the current step at the user's request: forces a pause status, adds a default reason when
// none is set, and sets the program's pausedAt to now. Progress is returned unchanged when there
// is no current step.
Json applyIvraProgramPause(Services& services, const Json& program, const Json& progress_in, int64_t now) {
  Json progress = progress_in;
  Json step = getIvraProgramCurrentStep(program, progress);
  if (step.is_null()) return progress;
  std::string id = str(step, "id");
  Json state = getIvraProgramCurrentStepState(program, progress, id);
  // Normalization derives status again, giving paused from needsPause, or completed if the step
  // already has completedAt.
  state["status"] = "paused";
  state["updatedAt"] = now;
  state["safetyStatus"] = "pause";
  state["needsPause"] = true;
  if (trimmed_string(state, "pauseReason").empty()) {
    state["pauseReason"] = i18n::t(services, "ivra.programRuntime.reasons.pausedByUser");
  }
  progress["stepStates"][id] = normalizeIvraProgramStepState(step, state);
  progress["pausedAt"] = now;
  progress["lastActiveAt"] = now;
  progress["updatedAt"] = now;
  return progress;
}

// Completes a step and returns progress, status and check, with status one of not_found, blocked
// or completed. When the step is unknown or not ready, the progress is returned unchanged.
Json applyIvraProgramCompletion(Services& services, const Json& program, const Json& progress_in,
                                const std::string& stepId, int64_t now) {
  if (!program.is_object()) {
    std::string reason = i18n::t(services, "ivra.programRuntime.reasons.programNotFound");
    return Json{{"progress", nullptr},
                {"status", "not_found"},
                {"check", {{"ready", false}, {"missingEvidence", {reason}}, {"blockedBySafety", false},
                           {"reason", reason}, {"confidence", 0}}}};
  }
  Json progress = progress_in;
  std::string id = stepId.empty() ? str(getIvraProgramCurrentStep(program, progress), "id") : stepId;
  // The check runs before the step lookup so a not_found result still carries the step-not-found
  // reason.
  Json check = canCompleteIvraProgramStep(services, program, progress, id);
  Json step = findIvraProgramStep(program, id);
  if (step.is_null()) return Json{{"progress", progress}, {"status", "not_found"}, {"check", check}};
  if (!check.value("ready", false)) return Json{{"progress", progress}, {"status", "blocked"}, {"check", check}};
  Json state = getIvraProgramCurrentStepState(program, progress, id);
  state["completedAt"] = now;
  state["updatedAt"] = now;
  state["missingEvidence"] = Json::array();
  // Completion clears all safety state, flags and pause text for the step.
  state["safetyStatus"] = "clear";
  state["needsPause"] = false;
  state["riskFlags"] = Json::array();
  state.erase("pauseReason");
  state.erase("safeNextMove");
  // Confidence is at least 0.9: the stored confidence, or the check's confidence when the stored
  // one is 0. Example: 0.6 gives 0.9, and 0.95 stays.
  double own = state.value("completionConfidence", 0.0);
  if (own == 0) own = check.value("confidence", 0.0);
  state["completionConfidence"] = std::max(0.9, own);
  progress["stepStates"][id] = normalizeIvraProgramStepState(step, state);
  Json completed = Json::array();
  std::string next;
  // Rebuilds the completed list in program order and finds the first open step to become current.
  // When none is open, the completed step stays current and the program gets completedAt of now.
  for (const auto& candidate : steps_of(program)) {
    std::string cid = str(candidate, "id");
    if (progress["stepStates"].contains(cid) && progress["stepStates"][cid].contains("completedAt")) {
      completed.push_back(cid);
    } else if (next.empty()) {
      next = cid;
    }
  }
  progress["completedStepIds"] = completed;
  progress["currentStepId"] = next.empty() ? id : next;
  if (next.empty()) progress["completedAt"] = now;
  progress.erase("pausedAt");
  progress["lastActiveAt"] = now;
  progress["updatedAt"] = now;
  std::string outcome = buildIvraProgramOutcomeSummary(program, step, progress["stepStates"][id]);
  if (!outcome.empty()) progress["lastOutcomeSummary"] = outcome;
  progress["lastRiskFlags"] = Json::array();
  check["ready"] = true;
  return Json{{"progress", progress}, {"status", "completed"}, {"check", check}};
}

// Tells the caller where to go after a completion. A completed program reports completedProgram.
// Otherwise the next step is the current step if it is valid and open, else the first open step,
// else the first step. advancedToNextStep is true only when that differs from the completed step.
Json resolveIvraProgramAdvanceTarget(const Json& program, const std::string& completedStepId, const Json& progress) {
  if (!progress.is_object()) return Json{{"advancedToNextStep", false}, {"completedProgram", false}};
  if (isIvraProgramCompleted(program, progress)) return Json{{"advancedToNextStep", false}, {"completedProgram", true}};
  auto done = [&](const std::string& id) {
    const Json& states = progress.value("stepStates", Json::object());
    return states.contains(id) && states[id].is_object() && states[id].contains("completedAt");
  };
  std::string next;
  std::string current = str(progress, "currentStepId");
  if (!findIvraProgramStep(program, current).is_null() && !done(current)) {
    next = current;
  } else {
    for (const auto& step : steps_of(program)) {
      if (!done(str(step, "id"))) {
        next = str(step, "id");
        break;
      }
    }
    if (next.empty() && !steps_of(program).empty()) next = str(steps_of(program)[0], "id");
  }
  return Json{{"nextStepId", next}, {"advancedToNextStep", !next.empty() && next != completedStepId},
              {"completedProgram", false}};
}

// Builds a one-line outcome from each afterMetrics definition whose before and after values are
// both numbers and differ, as "label before to after", joined with ", " and formatted by
// text::format_number. It falls back to the recap, then the program's outcomeFocus.
std::string buildIvraProgramOutcomeSummary(const Json& program, const Json& step, const Json& state) {
  std::vector<std::string> parts;
  Json before = state.is_object() ? state.value("beforeMetrics", Json::object()) : Json::object();
  Json after = state.is_object() ? state.value("afterMetrics", Json::object()) : Json::object();
  for (const auto& metric : metric_definitions(step, "afterMetrics")) {
    std::string key = str(metric, "key");
    if (!before.is_object() || !after.is_object() || !before.contains(key) || !after.contains(key)) continue;
    if (!before[key].is_number() || !after[key].is_number()) continue;
    double b = before[key].get<double>(), a = after[key].get<double>();
    if (b == a) continue;
    std::string label = str(metric, "label");
    // A trailing " before" or " after" is stripped case-insensitively, so "Stress After" becomes
    // "Stress". The length test keeps a label that is only the suffix from being emptied.
    for (const std::string suffix : {" before", " after"}) {
      if (label.size() > suffix.size() &&
          text::to_lower(label.substr(label.size() - suffix.size())) == suffix) {
        label = label.substr(0, label.size() - suffix.size());
      }
    }
    parts.push_back(label + " " + text::format_number(b) + " to " + text::format_number(a));
  }
  std::string joined;
  for (const auto& part : parts) joined += (joined.empty() ? "" : ", ") + part;
  if (!joined.empty()) return joined;
  std::string recap = trimmed_string(state, "recap");
  if (!recap.empty()) return recap;
  return str(program, "outcomeFocus");
}

// Builds a recap card with summary, next-step text, outcome and sync label. The completed count is
// the length of the stored completedStepIds, not a recount of step states.
Json buildIvraProgramRecap(Services& services, const Json& program, const Json& progress) {
  size_t total = steps_of(program).size();
  size_t completed = progress.is_object() && progress.contains("completedStepIds") ? progress["completedStepIds"].size() : 0;
  bool finished = isIvraProgramCompleted(program, progress);
  Json values = {{"title", str(program, "title")}, {"completed", completed}, {"total", total}};
  std::string summary = i18n::t(services, finished ? "ivra.programRuntime.recap.summaryCompleted"
                                                   : "ivra.programRuntime.recap.summaryInProgress",
                                values);
  Json current = getIvraProgramCurrentStep(program, progress);
  Json state = getIvraProgramCurrentStepState(program, progress, str(current, "id"));
  Json next_step = current;
  // When the current step is already completed, the first step whose state lacks completedAt is
  // used for the next-step text instead.
  if (state.is_object() && state.contains("completedAt")) {
    for (const auto& step : steps_of(program)) {
      Json s = getIvraProgramCurrentStepState(program, progress, str(step, "id"));
      if (!s.contains("completedAt")) {
        next_step = step;
        break;
      }
    }
  }
  std::string next;
  // Next-step text precedence: a pause on the current step, then a finished program, then the next
  // step's day label and title, with fallback texts for either.
  if (state.is_object() && state.value("needsPause", false)) {
    std::string reason = trimmed_string(state, "pauseReason");
    if (reason.empty()) reason = i18n::t(services, "ivra.programRuntime.reasons.settleBeforeMovingForward");
    next = i18n::t(services, "ivra.programRuntime.recap.pauseHere", {{"reason", reason}});
  } else if (finished) {
    next = i18n::t(services, "ivra.programRuntime.recap.restartWhenReady");
  } else {
    std::string day = str(next_step, "dayLabel");
    if (day.empty()) day = i18n::t(services, "ivra.programRuntime.recap.nextFallbackDay");
    std::string title = str(next_step, "title");
    next = title.empty() ? i18n::t(services, "ivra.programRuntime.recap.nextStepWithoutTitle", {{"dayLabel", day}})
                         : i18n::t(services, "ivra.programRuntime.recap.nextStepWithTitle",
                                   {{"dayLabel", day}, {"title", title}});
  }
  // Falls back to the stored lastOutcomeSummary only when the built summary is empty, which needs
  // no metric change, no recap and no outcomeFocus.
  std::string outcome = current.is_null() ? "" : buildIvraProgramOutcomeSummary(program, current, state);
  if (outcome.empty()) outcome = str(progress, "lastOutcomeSummary");
  std::string sync = str(progress, "syncStatus");
  // Any sync status other than synced or sync_error is shown as local-only.
  std::string label = i18n::t(services, sync == "synced"       ? "ivra.programRuntime.sync.synced"
                                        : sync == "sync_error" ? "ivra.programRuntime.sync.syncError"
                                                               : "ivra.programRuntime.sync.localOnly");
  return Json{{"programId", str(program, "id")}, {"stepId", str(current, "id")}, {"summary", summary},
              {"nextStep", next},                 {"outcome", outcome},          {"syncLabel", label}};
}

// The program title, followed by a bullet, the step's day label and its title when a step object
// is given; otherwise just the program title.
std::string buildIvraProgramThreadSummary(const Json& program, const Json& step) {
  std::string summary = str(program, "title");
  if (step.is_object()) summary += " \u2022 " + str(step, "dayLabel") + ": " + str(step, "title");
  return summary;
}

}  // namespace ivra::programs
