// The activation sprint of the motivation, school_stress and focus topics: name the friction,
// shrink the task to a two-minute start, choose the first action, and commit with a fallback for
// when it gets stuck. The prompt, the card title and the card's key line follow the topic.
#pragma once

#include "conversation/sessions/guided_session_common.h"

namespace ivra::conversation::sessions::activation {

const guided::GuidedSessionType& activationSessionType();

}  // namespace ivra::conversation::sessions::activation
