// The conflict repair session of the relationships topic ("Figure out what to say"): a hard moment
// with another person becomes words the person could send or say, a send-or-wait plan and a
// fallback boundary. Every turn is screened for risk and can be forced into a safety pause; a
// direct request for wording jumps to drafting, and the client can compose a draft itself from the
// need, ask and boundary it has collected. The parser, not the model, decides whether a turn
// advances, holds, repairs or pauses, and the state records why it holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversation/sessions/structured_engine.h"

namespace ivra {
class Services;
}

namespace ivra::conversation::sessions::conflict {

using Json = nlohmann::json;

const std::vector<std::string>& conflictStageOrder();
Json initialConflictState();
Json normalizeConflictState(const Json& raw);
std::string conflictInputHint(Services& services, const std::string& stage, const Json& state);
std::string conflictStageExplanation(Services& services, const std::string& stage, const Json& state);

// Text tests on the latest message.
bool isConflictDirectWordingRequest(const std::string& text);
bool isConflictWordingClarification(const std::string& text);
// The hard thing the person wants to say, read from their words ("" for a bare reply).
std::string readConflictHardPart(const std::string& text);
// "softer", "direct", "boundary" or "default".
std::string conflictDraftStyle(const std::string& text);
// The draft the client composes from the facts, feeling, need, ask and boundary ("" for none).
std::string composeConflictDraft(Services& services, const Json& state, const std::string& style);

Json buildConflictLocalTurn(Services& services, const Json& state, const std::string& text);
// The turn of the safety pause for the flags, keeping `updates` and using `pausePlan` when given.
Json buildConflictSafetyPauseTurn(Services& services, const Json& state, const std::vector<std::string>& flags,
                                  const Json& updates = Json::object(), const std::string& pausePlan = "");
Json parseConflictTurn(Services& services, const Json& turn, const Json& state, const std::string& text);
Json mergeConflictTurn(Services& services, const Json& state, const Json& turn, const std::string& text, int64_t now);

std::string buildConflictLocalRecap(Services& services, const Json& state);
Json buildConflictRecapCard(Services& services, const Json& state);

std::string buildConflictSystemPrompt(Services& services);
std::string buildConflictUserContent(Services& services, const StructuredTurnInput& input);

// Steps 4 to 8 of a turn with a given model answer (null: none), so the rules can be exercised
// without a cloud.
StructuredTurnOutcome completeConflictTurn(Services& services, const StructuredTurnInput& input, const Json& answer);

}  // namespace ivra::conversation::sessions::conflict
