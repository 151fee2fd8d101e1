// The inner critic reset of the self_worth topic: the harsh line as it sounds, the thinking trap
// in it, a fairer line that is still believable, real evidence for that line, one self-respect
// step and a commitment. It follows the engine's common parser and merge.
#pragma once

#include "conversation/sessions/guided_session_common.h"

namespace ivra::conversation::sessions::inner_critic {

const guided::GuidedSessionType& innerCriticSessionType();

}  // namespace ivra::conversation::sessions::inner_critic
