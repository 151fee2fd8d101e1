// The reply memory planner: before a free-form reply it decides which remembered facts may go to
// the model and how. It scores every candidate line against the message and the clock, admits at
// most five across distinct roles, treats sensitive and stale facts with care, and renders the
// "Reply memory guidance" block. Pure: it reads and writes no storage.
//
// This header also offers the gathering step the reply pipeline runs before it: thread memory
// lines, archive summaries, pinned and shared memory, the preview, and the plan, in one call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "memory/reply_memory_records.h"

namespace ivra {
class Services;
}

namespace ivra::memory {

using Json = nlohmann::json;

// `inputs`: threadLines, threadArchiveSummaries, profileArchiveSummaries, sharedItems (recall
// items), latestUserText, recentUserTexts, topicKey, topicTitle, situation, automaticThought,
// timeContext (built for `now` when absent), maxRetrievedCandidates (12), maxInjectedCandidates (5).
// Result: briefBlock, injectedCandidates, alwaysInjectedPinnedCandidates, explicitReferenceKeys,
// silentStyleDirectives, analyticsPayload.
Json buildIvraReplyMemoryPlan(const Json& inputs, int64_t now);

// True when a directive begins with "Prefers short replies.", "Prefers direct responses." or
// "Prefers fewer questions." (any case).
bool deriveIvraReplyPlannerShortPreference(const std::vector<std::string>& directives);

// The memory context of one free-form reply: thread memory lines, archive summaries, pinned and
// shared memory, the preview and, with the planner on, the plan with its brief and the lines whose
// recall counts when their text is sent. Storage failures yield empty parts; nothing here writes
// except the thread archive's retrieval counters.
ReplyMemoryContext gatherIvraReplyMemoryContext(Services& services, const ReplyMemoryRequest& input);

// Counts the recall of the keys (continuity store); failures are ignored.
void reportIvraReplyMemoryRecall(Services& services, const std::vector<std::string>& keys);

}  // namespace ivra::memory
