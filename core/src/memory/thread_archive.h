// Thread archives: a long chat thread is summarised span by span into chunks kept beside its
// messages ("thought_chat:{id}:archive.v1"). The messages themselves are never touched; the
// archive is an extra record that recall searches and that promotes a few durable facts into the
// continuity store.
//
// Guarantees: every pass runs on the core thread from start to end without yielding, so passes
// over one thread never interleave. An archive that is missing reads as empty; one that cannot be
// read makes the pass fail and write nothing, so it is never replaced by a fresh archive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "memory/forgotten_lines.h"
#include "memory/memory_extraction.h"
#include "runtime/status.h"

namespace ivra {
class Services;
}

namespace ivra::memory {

inline constexpr int IVRA_THREAD_ARCHIVE_VERSION = 1;
inline constexpr size_t IVRA_THREAD_ARCHIVE_KEEP_RAW_MESSAGES = 40;
inline constexpr size_t IVRA_THREAD_ARCHIVE_TRIGGER_MESSAGE_COUNT = 80;
inline constexpr size_t IVRA_THREAD_ARCHIVE_TRIGGER_BYTES = 25600;
inline constexpr size_t IVRA_THREAD_ARCHIVE_MAX_RETRIEVED_CHUNKS = 2;
// A chunk is written only once this many messages have left the raw window since the last one.
inline constexpr size_t IVRA_THREAD_ARCHIVE_MIN_CHUNK_MESSAGES = 20;
inline constexpr double IVRA_THREAD_ARCHIVE_PROMOTION_IMPORTANCE = 0.55;

std::string threadArchiveStoreKey(const std::string& threadId);

// The archive record with every field normalised: chunks without a summary dropped, list fields
// de-duplicated by line key (items under 2 units dropped, each cut to 220), numbers at least 0.
Json normalizeIvraThreadArchive(const Json& value, const std::string& threadId);
// The empty archive of a thread.
Json emptyIvraThreadArchive(const std::string& threadId);
// Missing: the empty archive. Unreadable (bad JSON, not a record, an I/O error): a failure.
Result<Json> loadIvraThreadArchive(Services& services, const std::string& threadId);
Status saveIvraThreadArchive(Services& services, const Json& archive);

// The archive status fields of the thread's index entry.
Json buildIvraThreadArchivePatch(const Json& archive);

// Adds at most one chunk covering every message that left the raw window since the last chunk,
// once the thread has 80 messages or 25,600 UTF-16 units of JSON and at least 20 new messages lie
// before the window. `messages` are the thread's stored messages in order; `options` may carry
// topicKey and topicTitle. Resolves to {archive, patch, changed}.
Result<Json> ensureIvraThreadArchive(Services& services, const std::string& threadId, const Json& messages,
                                     const Json& options = Json::object());

// The archive with every chunk built again from its span of `messages` (the thread's stored
// messages) without the messages that quote a forgotten line: summaries, anchors and lists no
// longer carry them. A chunk whose span the messages no longer cover keeps only the items and
// summary sentences that quote none of them. Pure.
Json rebuildIvraThreadArchiveWithout(const Json& archive, const Json& messages, const ForgottenLines& forgotten,
                                     int64_t now);

// At most 2 durable, non-sensitive facts from a chunk's people, goals, commitments and summary.
std::vector<MemoryCandidate> deriveIvraArchivePromotionCandidates(const Json& chunk);

// Shared by thread and profile archives: whether an extracted candidate may be promoted into the
// live memory, and the order in which promoted candidates are preferred.
bool isPromotableArchiveCandidate(const MemoryCandidate& candidate);
int archivePromotionTypeRank(const std::string& recordType);
// Sorted by type rank, then confidence (both descending), order kept for ties.
void sortArchivePromotionCandidates(std::vector<MemoryCandidate>& candidates);

}  // namespace ivra::memory
