// The thought-reframe session of the cbt topic: one painful thought taken from a goal to a
// commitment in eight stages (agenda, capture, distortions, evidence, reframe, experiment, commit,
// complete). The client runs its own pattern analysis of the thought before each request, and its
// parser, not the model, decides whether a turn advances, holds, repairs or pauses for safety.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversation/sessions/structured_engine.h"

namespace ivra {
class Services;
}

namespace ivra::conversation::sessions::cbt {

using Json = nlohmann::json;

const std::vector<std::string>& cbtStageOrder();
Json initialCbtState();
Json normalizeCbtState(Services& services, const Json& raw);

std::string cbtStageLabel(Services& services, const std::string& stage);
std::vector<std::string> cbtDefaultChips(Services& services, const std::string& stage);
std::string cbtInputHint(Services& services, const std::string& stage, const Json& state);
std::string cbtStageExplanation(Services& services, const std::string& stage, const Json& state);

// Text tests on the latest message.
bool isCbtHotThought(Services& services, const std::string& text);
bool isCbtExplicitThought(Services& services, const std::string& text);
bool hasCbtTimeWord(const std::string& text);
bool passesCbtFairerReadTest(const std::string& balancedThought, const std::string& thought);

// The pattern explanation of a slug for a thought.
std::string cbtPatternExplanation(Services& services, const std::string& slug, const std::string& thought);
// {thought, distortions, distortionExplanations, evidenceOptions, primaryEmotions, insight,
// alternative, experimentSummary}, or null when the analysis does not run for this state and text.
Json buildCbtSharedAnalysis(Services& services, const Json& state, const std::string& text);
Json applyCbtAnalysis(Services& services, const Json& state, const Json& analysis);

Json buildCbtLocalTurn(Services& services, const Json& state, const std::string& text);
Json parseCbtTurn(Services& services, const Json& turn, const Json& state, const std::string& text,
                  const Json& analysis);
Json mergeCbtTurn(Services& services, const Json& state, const Json& turn, const std::string& text, int64_t now);
std::string cbtStageRule(const std::string& current, const std::string& proposed);

std::string buildCbtLocalRecap(Services& services, const Json& state);
Json buildCbtRecapCard(Services& services, const Json& state);
// The evidence prompt (lead, question line, example suffix) of a state, counting against the
// number of answers held before.
std::string cbtEvidencePrompt(Services& services, const Json& state, size_t earlierAnswers = 0);

std::string buildCbtSystemPrompt(Services& services);
std::string buildCbtUserContent(Services& services, const StructuredTurnInput& input, const Json& workingState,
                                const Json& analysis);

// Steps 1 to 8 of a turn with a given model answer (null: none). Exposed so the rules can be
// exercised without a cloud.
StructuredTurnOutcome completeCbtTurn(Services& services, const StructuredTurnInput& input, const Json& workingState,
                                      const Json& analysis, const Json& answer);

}  // namespace ivra::conversation::sessions::cbt
