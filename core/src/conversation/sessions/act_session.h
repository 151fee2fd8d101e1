// The ACT flexibility session of the act topic: name the sticky thought, make room for the
// feeling, unhook with one defusion line, name the value that matters and choose one small action
// toward it. It follows the common procedure of the structured sessions.
#pragma once

#include "conversation/sessions/common_session.h"

namespace ivra::conversation::sessions::act {

// The registered type, for the rules' tests.
const CommonStructuredSessionType& actSessionType();

}  // namespace ivra::conversation::sessions::act
