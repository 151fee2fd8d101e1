// The continuity mirror: a signed-in person's memory follows them across devices. One pass merges
// the cloud copy under profiles/{uid} (memory meta, records, tombstones, profile archive chunks)
// into the local continuity store, uploads what differs, then takes newer thread continuity
// (summaries, index entries, thread archives) from the cloud and uploads every local thread's.
//
// Guarantees: one pass at a time per core; a call while a pass runs joins it (a forced call, or a
// change made after the pass read its local state, gets one more pass once it ends). The pass's
// local write re-reads the memory inside the same store transaction that persists the merge, so a
// line remembered or forgotten while the cloud was being read is kept, never overwritten or
// tombstoned. A failed local read writes nothing, here or in the cloud. Nothing happens without a
// signed-in user or without a configured document database, and then the sync status is left as
// it was. Progress is kept in the sync status record (see continuity_store.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "runtime/services.h"
#include "runtime/status.h"

namespace ivra::memory {

inline constexpr int64_t IVRA_CONTINUITY_SYNC_MIN_INTERVAL_MS = 30000;
inline constexpr int IVRA_CONTINUITY_SYNC_PAGE_SIZE = 250;
inline constexpr size_t IVRA_CONTINUITY_SYNC_THREAD_LIMIT = 50;

// What the last finished pass did, for tests and measurements.
struct ContinuityPassReport {
  bool ran = false;          // false when the call did nothing (no user, no cloud, too soon)
  int passNumber = 0;        // 1 for the first pass this core ran, 2 for the next ...
  int requests = 0;          // document requests the pass sent
  int uploadedRecords = 0;
  int deletedRecords = 0;
  int uploadedTombstones = 0;
  int deletedTombstones = 0;
  int uploadedChunks = 0;
  int downloadedThreads = 0;
  int uploadedThreads = 0;
};

using ContinuitySyncDone = std::function<void(Status)>;

// Runs (or joins) a pass for `uid`; `done` (may be empty) runs on the core thread when it ends,
// with the pass's failure if it failed. Without a uid, a cloud, or (unless `force`) within 30
// seconds of the last start, nothing happens and `done` gets Ok at once.
void syncIvraContinuityForUser(Services& services, const std::string& uid, bool force, ContinuitySyncDone done);
// The same for the signed-in user; nothing without one.
void syncIvraContinuityForCurrentUser(Services& services, bool force, ContinuitySyncDone done);

// The account this device's memory was last mirrored with ("" for none). A pass for another
// account is refused until the person explicitly chooses to bring this device's memory into it;
// that choice calls releaseIvraContinuityAccount first.
std::string ivraContinuityAccount(Services& services);
Status releaseIvraContinuityAccount(Services& services);

// The report of the last pass that ran to its end (or failed).
ContinuityPassReport lastContinuityPassReport(Services& services);

// The cloud document id of a record key or thread id: its URI-component encoding, or, when that
// is no usable document id (too long, "." or "..", reserved), "sha256_" and the key's hash.
std::string continuityCloudDocumentId(const std::string& key);

}  // namespace ivra::memory
