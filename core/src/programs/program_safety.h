// The program's view of the one risk detector: statuses, flags and the assessment of a turn.
// Everything here forwards to the safety module so that programs, chat and sessions agree.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ivra::programs {

using Json = nlohmann::json;

// "clear" < "caution" < "pause" < "emergency".
std::string normalizeProgramSafetyStatus(const Json& value, const std::string& fallback = "clear");
// Canonical flags, repeats removed, at most 6, in input order.
std::vector<std::string> normalizeProgramSafetyRiskFlags(const Json& value);
// The higher of the status the flags force and the proposed status.
std::string resolveProgramSafetyStatus(const std::vector<std::string>& flags, const Json& proposedStatus);
// {safetyStatus, riskFlags, needsPause, pauseReason, safeNextMove, suggestedActions}.
Json assessProgramSafety(const Json& program, const Json& step, const std::string& latestUserMessage,
                         const Json& proposedFlags, const Json& proposedStatus, const std::string& locale = "en");

}  // namespace ivra::programs
