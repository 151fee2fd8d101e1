// The thought-reframe session of the cbt topic: one painful thought taken from a goal to a
// commitment in eight stages (agenda, capture, distortions, evidence, reframe, experiment, commit,
// complete). It runs on the session engine's table; what is its own is the pattern analysis of the
// thought before each request, the reading of the moment, the patterns and the reality check, and
// the answers of the pattern step.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "conversation/sessions/structured_engine.h"

namespace ivra {
class Services;
}

namespace ivra::conversation::sessions::cbt {

using Json = nlohmann::json;

Json initialCbtState();
Json normalizeCbtState(Services& services, const Json& raw);

// The text names a time ("tomorrow", "at 7", "check in"), as a commitment needs.
bool hasCbtTimeWord(const std::string& text);

// {thought, distortions, distortionExplanations, evidenceOptions, primaryEmotions, insight,
// alternative, experimentSummary}, or null when the analysis does not run for this state and text.
Json buildCbtSharedAnalysis(Services& services, const Json& state, const std::string& text);
Json applyCbtAnalysis(Services& services, const Json& state, const Json& analysis);

// Steps 4 to 8 of a turn on the state the analysis was laid onto, with a given model answer
// (null: none). Exposed so the rules can be exercised without a cloud.
StructuredTurnOutcome completeCbtTurn(Services& services, const StructuredTurnInput& input, const Json& workingState,
                                      const Json& analysis, const Json& answer);

}  // namespace ivra::conversation::sessions::cbt
