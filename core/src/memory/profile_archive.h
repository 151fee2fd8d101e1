// Profile compaction and the profile archive. When the memory holds more than 900 approved lines,
// the least valuable ordinary lines leave the live store in batches of 24 and become chunks of the
// profile archive, each with a summary; the person can restore any of them, and recall still finds
// the chunks. The archive is stored as an index ("ivra.memory.profile.archive.index.v1") and one key
// per chunk; the older single key is read once, merged in and removed.
//
// Guarantees: a chunk whose stored value cannot be read stays on disk and listed, untouched; a lost
// index is rebuilt from the chunk keys that exist; a read that fails with an I/O error fails the
// operation, which then writes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/store/kv_store.h"
#include "memory/memory_extraction.h"
#include "runtime/status.h"

namespace ivra {
class Services;
}

namespace ivra::memory {

inline constexpr int IVRA_MEMORY_ARCHIVE_VERSION = 1;
inline constexpr const char* MEMORY_ARCHIVE_CHUNK_KEY_PREFIX = "ivra.memory.profile.archive.chunk.";
inline constexpr const char* MEMORY_ARCHIVE_CHUNK_KEY_SUFFIX = ".v1";

struct CompactionOptions {
  int64_t now = 0;
  size_t triggerApprovedCount = 900;
  size_t targetApprovedCount = 720;
  size_t batchSize = 24;
  size_t maxPromotedCandidates = 6;
  // Missing or wrong-typed fields keep their defaults; limits are raised to their minimums.
  static CompactionOptions from_json(const Json& value, int64_t now);
};

struct CompactionResult {
  Json meta;
  bool compacted = false;
  Json archivedChunks = Json::array();
  size_t archivedRecordCount = 0;
  std::vector<MemoryCandidate> promotedCandidates;
  size_t liveApprovedCount = 0;
  // Keys of the records that left the live store.
  std::vector<std::string> archivedKeys;
  // Per archived chunk, the line keys of its own promotion candidates.
  std::vector<std::set<std::string>> chunkCandidateKeys;
  Json to_json() const;
};

// Pure. Archives the lowest-scoring eligible approved lines (low sensitivity, not pinned, not from
// the archive) beyond the target once more than `triggerApprovedCount` approved lines exist.
CompactionResult compactContinuityMemoryMeta(const Json& meta, const CompactionOptions& options);

// The compaction score of a record (pinned records score 99).
double continuityCompactionScore(const ContinuityRecord& record, int64_t now);

std::string memoryArchiveChunkStoreKey(const std::string& chunkId);
Json emptyIvraMemoryArchive();
// Null when the chunk lacks a usable id, a summary, a short summary or records.
Json normalizeIvraMemoryArchiveChunk(const Json& value, int64_t now);
// Header fields recomputed, chunks normalised and sorted by startUpdatedAt, then createdAt.
Json normalizeIvraMemoryArchive(const Json& value, int64_t now);
// Chunks matched by sourceHash (chunkId when empty) become one; see the implementation.
Json mergeIvraMemoryArchives(const Json& earlier, const Json& later, int64_t now);

// Takes every record with this line key out of every chunk; a chunk left without records goes,
// the others get their summary, anchors and bounds rebuilt. Returns whether anything changed.
bool removeLineFromIvraMemoryArchive(Json& archive, const std::string& lineKey, int64_t now);
// The archived record with this line key, searching chunks and their records from the last.
std::optional<Json> findArchivedContinuityRecord(const Json& archive, const std::string& lineKey);

struct ArchiveLineLookup;

// What is stored, as read, and how to write a new version over it.
struct StoredMemoryArchive {
  Json archive;                              // normalised, legacy chunks merged in
  std::vector<std::string> listedIds;        // chunk ids of the index as stored (or rebuilt)
  std::set<std::string> unreadableIds;       // listed chunks whose value cannot be read
  std::map<std::string, std::string> storedText;  // chunk id -> stored chunk, normalised, as JSON text
  bool indexStored = false;
  std::string indexText;                     // the stored index value, normalised
  bool legacyMerged = false;                 // the legacy key held a readable archive
  // Which chunks hold which lines, worked out on first use (see removeLinesFromStoredArchive).
  mutable std::shared_ptr<const ArchiveLineLookup> lineLookup;
};
Result<StoredMemoryArchive> readIvraMemoryArchive(Services& services);
// The same, shared: kept until a key of the memory profile changes.
Result<std::shared_ptr<const StoredMemoryArchive>> readIvraMemoryArchiveShared(Services& services);
struct ArchiveWrites {
  std::vector<KeyValue> writes;
  std::vector<std::string> removals;
  bool empty() const { return writes.empty() && removals.empty(); }
};
ArchiveWrites memoryArchiveWrites(const StoredMemoryArchive& stored, const Json& archive, int64_t now);

// Taking lines out of the stored archive: what removeLineFromIvraMemoryArchive for each line key
// in turn, then memoryArchiveWrites, would give, worked out from the chunks that hold one of the
// lines alone, so that it costs what changes rather than the size of the archive. The counts are
// those of the archive after the change (as stored when nothing changed).
struct ArchiveLineRemoval {
  bool changed = false;
  ArchiveWrites writes;
  size_t chunkCount = 0;
  int64_t archivedRecordCount = 0;
  int64_t lastCompactedAt = 0;
};
// nullopt when the stored archive still has the older single key to merge: the caller then takes
// the whole way.
std::optional<ArchiveLineRemoval> removeLinesFromStoredArchive(const StoredMemoryArchive& stored,
                                                               const std::vector<std::string>& lineKeys, int64_t now);
// findArchivedContinuityRecord over the stored archive, looking only in the chunks that hold the line.
std::optional<Json> findStoredArchivedContinuityRecord(const StoredMemoryArchive& stored, const std::string& lineKey);

// The archive, the legacy layout migrated on the way. A failure to read yields the failure.
Result<Json> loadIvraMemoryArchive(Services& services);
Status saveIvraMemoryArchive(Services& services, const Json& archive);

}  // namespace ivra::memory
