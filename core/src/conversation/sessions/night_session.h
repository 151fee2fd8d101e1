// The night wind-down of the sleep topic: unload what is still active in the head, one calming
// shift for the body, a short shut-down ritual, and a lights-out commitment with a backup for a
// racing mind. It follows the engine's common parser and merge.
#pragma once

#include "conversation/sessions/guided_session_common.h"

namespace ivra::conversation::sessions::night {

const guided::GuidedSessionType& nightWindDownSessionType();

}  // namespace ivra::conversation::sessions::night
