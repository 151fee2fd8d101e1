// Programs use the one risk detector shared by every text a person writes.
#include "programs/program_safety.h"

#include "safety/risk_detector.h"

namespace ivra::programs {

std::string normalizeProgramSafetyStatus(const Json& value, const std::string& fallback) {
  return safety::normalizeIvraProgramSafetyStatus(value, fallback);
}

std::vector<std::string> normalizeProgramSafetyRiskFlags(const Json& value) {
  return safety::normalizeIvraProgramSafetyRiskFlags(value);
}

std::string resolveProgramSafetyStatus(const std::vector<std::string>& flags, const Json& proposedStatus) {
  return safety::resolveIvraProgramSafetyStatus(flags, proposedStatus);
}

Json assessProgramSafety(const Json& program, const Json& step, const std::string& latestUserMessage,
                         const Json& proposedFlags, const Json& proposedStatus, const std::string& locale) {
  return safety::assessIvraProgramSafety(program, step, latestUserMessage, proposedFlags, proposedStatus, locale)
      .to_json();
}

}  // namespace ivra::programs
