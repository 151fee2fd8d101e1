// The conflict repair session of the relationships topic ("Figure out what to say"): a hard moment
// with another person becomes words the person could send or say, a send-or-wait plan and a
// fallback boundary. Every turn is screened for risk and can be forced into a safety pause; a
// direct request for wording jumps to drafting, and the client can compose a draft itself from the
// need, ask and boundary it has collected. The parser, not the model, decides whether a turn
// advances, holds, repairs or pauses, and the state records why it holds. The session runs on the
// engine's table (stages, fields, texts, model instructions); its capture, gates, lanes, safety
// screen and merge are its own rules on the engine's turn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversation/sessions/guided_session_common.h"
#include "conversation/sessions/structured_engine.h"

namespace ivra {
class Services;
}

namespace ivra::conversation::sessions::conflict {

using Json = nlohmann::json;

// The session type: its table and its own rules on the engine's turn.
const guided::GuidedSessionType& conflictRepairSessionType();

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

// The turn of the safety pause for the flags, keeping `updates` and using `pausePlan` when given.
Json buildConflictSafetyPauseTurn(Services& services, const Json& state, const std::vector<std::string>& flags,
                                  const Json& updates = Json::object(), const std::string& pausePlan = "");

std::string buildConflictLocalRecap(Services& services, const Json& state);
Json buildConflictRecapCard(Services& services, const Json& state);

// Steps 4 to 8 of a turn with a given model answer (null: none), so the rules can be exercised
// without a cloud.
StructuredTurnOutcome completeConflictTurn(Services& services, const StructuredTurnInput& input, const Json& answer);

}  // namespace ivra::conversation::sessions::conflict
