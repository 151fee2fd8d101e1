// The overthinking breaker of the stress topic: capture the loop, separate facts from the story,
// draw the control circle, choose a decision rule and one micro action, and close the loop with a
// stop cue. Unlike the common parser it stops for every risk flag, tells a process-only opener
// ("I need to talk this through") from an actual loop, accumulates its lists, and answers each
// gate with a prompt and chips aimed at what is missing.
#pragma once

#include <string>

#include "conversation/sessions/guided_session_common.h"

namespace ivra::conversation::sessions::overthinking {

const guided::GuidedSessionType& overthinkingSessionType();

// Whether a loop text only says that the person wants to talk or sort things out, without naming
// the thought, fear or replay itself (an empty text counts as an opener).
bool isOverthinkingProcessOpener(const std::string& loop);

}  // namespace ivra::conversation::sessions::overthinking
