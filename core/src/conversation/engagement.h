// Engagement tracking: how visits to the chat go (sessions, reopens within a day, thumbs, whether
// the person answered again after Ivra's first reply), kept in "ivra.analytics.v1" overall and per
// topic, and the tuning sentences that those counters add to the free-form system prompt.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/status.h"

namespace ivra {
class Services;
}

namespace ivra::conversation {

using Json = nlohmann::json;

struct EngagementCounters {
  int64_t sessions = 0;
  int64_t reopens = 0;
  int64_t thumbsUp = 0;
  int64_t thumbsDown = 0;
  int64_t firstReplySessions = 0;
  int64_t firstReplyDropOffs = 0;
};

// {overall, byTopic, lastSessionEndAt} with every counter a whole number of at least 0.
Json normalizeIvraEngagementRecord(const Json& raw);

// The chat screen gained focus. A visit within 24 hours of the last one's end is a reopen.
Result<Json> trackIvraSessionStart(Services& services, const std::string& topicKey);
// The chat screen lost focus: {topicKey, hadFirstReply, userFollowedUpAfterFirst}.
Result<Json> trackIvraSessionEnd(Services& services, const Json& options);
// A thumbs reaction on a thread: {topicKey, reaction: "up" | "down"}.
Status trackIvraSatisfaction(Services& services, const Json& options);

// The tuning sentences for a topic's counters (the overall ones while the topic has fewer than 3
// sessions and fewer than 3 thumbs), joined by blanks; "" when none applies or nothing is stored.
std::string getIvraPromptTuning(Services& services, const std::string& topicKey);
std::string buildIvraPromptTuningText(const EngagementCounters& counters);

}  // namespace ivra::conversation
