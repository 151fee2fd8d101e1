// The anxiety reset of the anxiety topic: name the spiral, calm the body, put the fear into one
// sentence, split it into worst and most likely case, map what can be controlled, choose one
// calming action and commit to an if-then plan. It follows the engine's common parser; its capture
// splits compound answers ("worst ... most likely ...", "can control ... cannot control ...").
#pragma once

#include <string>

#include "conversation/sessions/guided_session_common.h"

namespace ivra::conversation::sessions::anxiety {

// The registered type (also reachable through findStructuredSessionType for "anxiety").
const guided::GuidedSessionType& anxietyResetSessionType();

// {worstCase, likelyOutcome} when the text names both the worst and the most likely case, else null.
Json splitAnxietyProbabilityAnswer(const std::string& text);
// {controlNow, controlLater} when the text says what can and cannot be controlled, else null.
Json splitAnxietyControlAnswer(const std::string& text);

}  // namespace ivra::conversation::sessions::anxiety
