// The work after Ivra has replied in a thread, shared by every kind of turn: reading the reply
// aloud when the person asked for it, and planning the inactivity follow-up reminder from the
// notification settings. The reminder planner itself belongs to the reminders module, which
// installs it here; until then planning does nothing.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/status.h"

namespace ivra {
class Services;
}

namespace ivra::conversation {

using Json = nlohmann::json;

// Plans the follow-up: {delayHours, threadId, topicKey, topicTitle, useAiCopy}.
using InactivityFollowUpPlanner = std::function<void(Services&, const Json& request)>;
InactivityFollowUpPlanner& inactivityFollowUpPlanner();
// The stored notification settings record as parsed (an empty object when none is stored), read
// through the reminders module that owns it and installs this reader; a failed read is an error.
using NotificationSettingsReader = std::function<Result<Json>(Services&)>;
NotificationSettingsReader& notificationSettingsReader();

// The follow-up request for a thread under the stored notification settings, or null when the
// settings turn follow-ups off ("enabled" or "followupEnabled" false, or a delay of 0 or less).
// The delay is "followupDelayHours", 4 when absent or not a number.
Json buildIvraInactivityFollowUpRequest(Services& services, const std::string& threadId, const std::string& topicKey,
                                        const std::string& topicTitle);

// Reads the reply aloud when enabled and plans the follow-up; failures never reach the reply.
void runIvraReplyFollowUps(Services& services, const std::string& replyText, const std::string& threadId,
                           const std::string& topicKey, const std::string& topicTitle, bool planFollowUp = true);

}  // namespace ivra::conversation
