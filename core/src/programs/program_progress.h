// Progress of a guided program: the record of each program, the state of each step, and the
// rules that start, record, pause, complete, reset and merge them. Everything here is pure: it
// takes records and the time and gives records back; program_store.h keeps them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ivra {
class Services;
}

namespace ivra::programs {

using Json = nlohmann::json;

inline constexpr const char* kLocalUserId = "local_user";

Json emptyIvraProgramStepState(const Json& step);
// Every step state is normalised on read: artifacts sanitised, missing evidence derived,
// metrics clamped, safety resolved, status derived.
Json normalizeIvraProgramStepState(const Json& step, const Json& raw);
// A fresh record: the first step current, no step completed, every step empty.
Json freshIvraProgramProgress(const Json& program, const std::string& userId, bool signedIn);
Json normalizeIvraProgramProgress(const Json& program, const Json& raw, int64_t now, const std::string& userId);

Json getIvraProgramCurrentStep(const Json& program, const Json& progress);
Json getIvraProgramCurrentStepState(const Json& program, const Json& progress, const std::string& stepId = "");
bool isIvraProgramCompleted(const Json& program, const Json& progress);
// The step counts as active once it started or holds any evidence, metric or turn text.
bool isIvraProgramStepActive(const Json& state);

// {ready, missingEvidence, blockedBySafety, reason?, confidence}
Json canCompleteIvraProgramStep(Services& services, const Json& program, const Json& progress,
                                const std::string& stepId = "");

// The merge of a local and a cloud copy (either may be null).
Json mergeIvraProgramProgress(const Json& program, const Json& local, const Json& cloud, int64_t now,
                              const std::string& userId, bool signedIn);

// The record after an operation. None of them saves; `now` is the operation's time.
Json applyIvraProgramStart(const Json& program, const Json& progress, const std::string& stepId, int64_t now);
Json applyIvraProgramTurn(const Json& program, const Json& progress, const Json& step, const Json& turn, int64_t now);
Json applyIvraProgramPause(Services& services, const Json& program, const Json& progress, int64_t now);
// {progress, status: "completed" | "blocked" | "not_found", check}
Json applyIvraProgramCompletion(Services& services, const Json& program, const Json& progress,
                                const std::string& stepId, int64_t now);

// {nextStepId?, advancedToNextStep, completedProgram}
Json resolveIvraProgramAdvanceTarget(const Json& program, const std::string& completedStepId, const Json& progress);

std::string buildIvraProgramOutcomeSummary(const Json& program, const Json& step, const Json& state);
// {programId, stepId, summary, nextStep, outcome, syncLabel}
Json buildIvraProgramRecap(Services& services, const Json& program, const Json& progress);
std::string buildIvraProgramThreadSummary(const Json& program, const Json& step = nullptr);

// The activity time of a record: updatedAt, else lastActiveAt, completedAt, startedAt; 0 for none.
int64_t ivraProgramActivityTime(const Json& progress);

std::optional<int64_t> time_field(const Json& record, const char* field);

}  // namespace ivra::programs
