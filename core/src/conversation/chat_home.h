// The chat home and the conversation starters: the time buckets of the local clock, the local
// starter table, the cleaning of starter lines, the 12-hour starter cache, the guided entries,
// what the chat home lists, and opening a topic on a new or an existing thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/status.h"

namespace ivra {
class Services;
}

namespace ivra::conversation {

using Json = nlohmann::json;

inline constexpr int64_t kStarterCacheLifetimeMs = 12LL * 60 * 60 * 1000;
inline constexpr size_t kStarterCacheEntryLimit = 80;

// "morning" before 11:00, "midday" before 15:00, "evening" before 19:00, else "night".
std::string ivraStarterTimeBucket(int localHour);
std::string ivraStarterTimeBucketAt(int64_t epochMs);

// The local starters of the topic for the bucket, before cleaning; a "general chat" title adds the
// line that offers to revisit the last topic title when that differs.
std::vector<std::string> buildIvraLocalStarterLines(Services& services, const std::string& topicKey,
                                                    const std::string& topicTitle, const std::string& lastTopicTitle,
                                                    const std::string& timeBucket);
// Strips list markers, quotes and extra blanks; a question becomes the topic's voice line; keeps
// lines of at least 6 UTF-16 units, cuts past 96 to 95 + "…", drops duplicates, keeps `limit`.
std::vector<std::string> cleanIvraStarterLines(Services& services, const std::vector<std::string>& lines,
                                               const std::string& normalizedKey, size_t limit);
// The topic's starter voice line: the topic fallback first, then the voice table, then general.
std::string ivraStarterVoiceLine(Services& services, const std::string& normalizedKey);
// "{topic}:{bucket}:{hash}" with the 31-multiplier hash of "{topic}||{title}||{bucket}" in base 36.
std::string ivraStarterCacheKey(const std::string& topicKey, const std::string& topicTitle,
                                const std::string& timeBucket);

// The starters shown in a fresh thread right away: {topicKey, timeBucket, cacheKey, starters,
// fromCache, needsRefinement}. Cached prompts younger than 12 hours replace the local list.
Json buildIvraConversationStarters(Services& services, const Json& request);
// Asks the starter-prompts operation for a better set when the cache has none; `done` gets the
// same record as buildIvraConversationStarters (the local list when nothing usable came back).
void refineIvraConversationStarters(Services& services, const Json& request, std::function<void(Json)> done);

// The eight guided modes with title, summary, method label, steps, topic and launch message.
Json getIvraGuidedEntries(Services& services);
// Heartbreak variants share the family "heartbreak"; every other key is its own family.
std::string ivraTopicFamily(const std::string& normalizedKey);

// Everything the chat home shows: solo threads newest first, the continue card, guided entries with
// their thread state, topic cards with their chip and earlier threads.
Result<Json> loadIvraChatHome(Services& services);
// Opens a topic (options: threadId, reuseExisting, topicTitleOverride, guidedSessionId,
// launchMessage, program fields, source) and answers the chat screen's route params.
Result<Json> openIvraTopic(Services& services, const std::string& topicKey, const Json& options);
// The topic title the chat last opened with ("ivra.chat.lastTopicTitle"), "" when none is kept or
// the store cannot be read.
std::string readIvraLastTopicTitle(Services& services);
// Takes a catalogue key handed over in "ivra.chat.startTopicKey" (removed either way): the route
// params of that topic reopened, or null.
Result<Json> takeIvraStartTopic(Services& services);

}  // namespace ivra::conversation
