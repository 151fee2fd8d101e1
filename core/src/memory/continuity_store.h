// The continuity store: the memory profile (meta record, version 5) under one key, every
// continuity record under a key of its own, an index of the record keys and a list of tombstones
// for removed records. It loads and migrates that layout, persists changes, and offers the
// person's memory actions (remember, approve, reject, forget, correct, pin, restore) and recall
// counting.
//
// Guarantees: operations run on the core thread one at a time, so two never interleave. A read
// that fails (an I/O error, or a stored value that cannot be parsed) is never taken for "empty":
// the operation writes nothing and reports the failure. A record whose own value is unreadable is
// kept in the index and on disk untouched. A persist writes only the keys whose values changed,
// in one all-or-nothing batch; an action whose batch failed is reported as a failure.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/memory_extraction.h"
#include "runtime/services.h"
#include "runtime/status.h"

namespace ivra::memory {

inline constexpr int IVRA_CONTINUITY_META_VERSION = 5;
// Every key of the memory profile (meta, records, index, tombstones, archive) starts with this.
inline constexpr const char* MEMORY_PROFILE_KEY_PREFIX = "ivra.memory.profile.";
inline constexpr const char* CONTINUITY_RECORD_KEY_PREFIX = "ivra.memory.profile.record.";
inline constexpr const char* CONTINUITY_RECORD_KEY_SUFFIX = ".v1";

// The store key of one record: the prefix, the URI-component encoding of the trimmed key, ".v1".
std::string continuityRecordStoreKey(const std::string& record_key);
// Whether a store key is one of the memory profile's (meta, records, index, tombstones, archive).
inline bool isMemoryProfileStoreKey(std::string_view key) { return key.rfind(MEMORY_PROFILE_KEY_PREFIX, 0) == 0; }

struct ContinuityTombstone {
  std::string key;
  int64_t updatedAt = 0;
  std::string reason = "removed";  // "archived" or "removed"
  Json to_json() const { return Json{{"key", key}, {"updatedAt", updatedAt}, {"reason", reason}}; }
};

using TombstoneMap = std::map<std::string, ContinuityTombstone>;

std::optional<ContinuityTombstone> normalizeContinuityRecordTombstone(const Json& value, int64_t now);
// An array, or an object with a `tombstones` array; newest `updatedAt` wins, ties go to the later.
TombstoneMap buildContinuityRecordTombstoneMap(const Json& value, int64_t now);
// Newest first.
std::vector<ContinuityTombstone> serializeContinuityRecordTombstones(const TombstoneMap& map);
std::vector<ContinuityTombstone> mergeContinuityRecordTombstoneLists(const Json& first, const Json& second, int64_t now);
// One record per key, the larger `updatedAt` wins (ties to the later list); newest first.
std::vector<ContinuityRecord> mergeContinuityMemoryRecordLists(const std::vector<ContinuityRecord>& first,
                                                               const std::vector<ContinuityRecord>& second);

struct ResolvedStoreState {
  std::vector<ContinuityRecord> records;
  std::vector<ContinuityTombstone> tombstones;
};
// A record strictly newer than its key's tombstone survives and drops the tombstone; otherwise
// the tombstone wins. Both lists newest first.
ResolvedStoreState resolveContinuityRecordStoreState(const std::vector<ContinuityRecord>& records,
                                                     const std::vector<ContinuityTombstone>& tombstones);

// The meta record with every field at its default or normalised, `memoryRecords` the given
// records plus lifted legacy lines (newest first), bank, corpus and `continuityMetrics` recomputed.
Json normalizeIvraContinuityMeta(const Json& stored_meta, const std::vector<ContinuityRecord>& records, int64_t now);
// Same, with the records taken from the meta's own `memoryRecords`.
Json normalizeIvraContinuityMeta(const Json& meta, int64_t now);

struct PersistOptions {
  bool markDirty = true;
  std::optional<Json> tombstones;  // replaces the stored tombstones when given
  static PersistOptions from_json(const Json& value);
};

Result<Json> loadIvraContinuityMeta(Services& services);
// The loaded meta with its records as a map, shared and kept until a key of the memory profile
// changes: a reply reads both several times.
struct ContinuityView {
  Json meta;
  RecordMap map;
  // A recall count that changes the memory while this view is kept is carried into it in place
  // instead of the view being built again (see trackIvraContinuityRecall): each such count bumps
  // `recallRevision`, and `recalledKeys` names the records the last one changed. It changes only
  // their recall fields (recallCount, lastRecalledAt, syncState) and the meta's own fields; which
  // records there are, their text, order, status and times stay as they were.
  uint64_t recallRevision = 0;
  std::vector<std::string> recalledKeys;
};
Result<std::shared_ptr<const ContinuityView>> loadIvraContinuityView(Services& services);
// The memory as stored: the loaded meta (with its records), and the tombstones beside it.
struct ContinuityLocalState {
  Json meta;
  std::vector<ContinuityRecord> records;  // newest first, as the meta holds them
  std::vector<ContinuityTombstone> tombstones;
};
Result<ContinuityLocalState> loadIvraContinuityLocalState(Services& services);
Result<Json> persistIvraContinuityMeta(Services& services, const Json& meta, const PersistOptions& options = {});
Result<Json> updateIvraContinuityMeta(Services& services, const Json& patch, const PersistOptions& options = {});
Result<Json> applyIvraExtractedMemoryUpdate(Services& services, const Json& input);
// What a memory action answers: the whole memory profile (as loadIvraContinuityMeta gives it), or
// only what the action touched: {memoryRecords: the records it named or changed, as stored after
// it (none when it found no record), continuityMetrics, updatedAt}. The short answer costs what the
// action changed; the whole one costs the size of the memory.
enum class MemoryAnswer { WholeMeta, Changes };

// The person's actions on one line. Each runs in one store transaction and writes only the records
// it changes (with the index, tombstones and meta when they change).
// Remember answers {meta, previousMeta, record, approved, pending}; with MemoryAnswer::Changes its
// meta and previousMeta hold only the line's record after and before.
Result<Json> rememberIvraMemoryAcrossChats(Services& services, const std::string& text, const Json& options,
                                           MemoryAnswer answer = MemoryAnswer::WholeMeta);
Result<Json> approveIvraPendingMemory(Services& services, const std::string& text, MemoryAnswer answer = MemoryAnswer::WholeMeta);
Result<Json> rejectIvraPendingMemory(Services& services, const std::string& text, MemoryAnswer answer = MemoryAnswer::WholeMeta);
Result<Json> forgetIvraContinuityMemory(Services& services, const std::string& text, MemoryAnswer answer = MemoryAnswer::WholeMeta);
Result<Json> replaceIvraContinuityMemory(Services& services, const std::string& old_text, const std::string& new_text,
                                         MemoryAnswer answer = MemoryAnswer::WholeMeta);
Result<Json> pinIvraContinuityMemory(Services& services, const std::string& text, MemoryAnswer answer = MemoryAnswer::WholeMeta);
Result<Json> unpinIvraContinuityMemory(Services& services, const std::string& text, MemoryAnswer answer = MemoryAnswer::WholeMeta);
// `target` is an archived record (an object); option `pin`.
Result<Json> restoreIvraArchivedContinuityMemory(Services& services, const Json& target, const Json& options,
                                                 MemoryAnswer answer = MemoryAnswer::WholeMeta);
Result<Json> trackIvraContinuityRecall(Services& services, const Json& keys, MemoryAnswer answer = MemoryAnswer::WholeMeta);
// Takes back a "remember across chats": the record under `key` goes back to `previousRecord` (when
// that is the record the line had before), or leaves entirely behind a tombstone.
Result<Json> undoIvraRememberedMemory(Services& services, const std::string& key, const Json& previousRecord);

// {state, lastUploadAt?, lastDownloadAt?, lastError?, updatedAt}; "idle" when missing or unreadable.
Json loadIvraContinuitySyncStatus(Services& services);
// Written by the cloud mirror as a pass moves on; the record is normalised first.
Status saveIvraContinuitySyncStatus(Services& services, const Json& status);

// Whether changes are marked for the cloud mirror; follows the signed-in account unless a test
// pins it.
bool continuitySignedIn(Services& services);
void setContinuitySignedInForTesting(Services& services, std::optional<bool> signed_in);
// Off: every action writes the whole way (normalising and comparing every record), as a reference
// for what the in-place writes must store.
void setContinuityInPlaceWritesForTesting(Services& services, bool enabled);

}  // namespace ivra::memory
