// The cloud synchronisation of a signed-in person's journals, therapy forms and continuity
// records. A run merges each module's whole cloud collection with the whole local list, writes
// the documents this device has newer and writes the merged list back. Modules run one after
// another; a failed module is recorded and the next still runs. A module whose local read fails
// writes nothing, to the cloud or to this device.
//
// Runs are shared per person: a call while that person's run is in progress receives its
// outcome (a forced one, the outcome of one more run that starts when it ends), and a call that is
// not forced within 10 seconds of the last start receives the last result. The last module,
// "ivra_continuity", is the memory's continuity mirror.
//
// Records on this device belong to the account they were last synchronised with. When another
// account signs in, nothing of this device's journals or forms is uploaded into it or mixed with
// it until the person chooses to bring this device's data into the account
// (claimLocalSyncDataForCurrentUser).
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/status.h"

namespace ivra {
class Services;
}

namespace ivra::sync {

using Json = nlohmann::json;

inline constexpr const char* kSyncAccountKey = "ivra.cloudSync.accountUid.v1";
inline constexpr int64_t kSyncMergeWindowMs = 10000;
// Documents read per collection; the product keeps fewer records than this.
inline constexpr int kMaxCloudDocuments = 5000;
// Writes committed together in one request.
inline constexpr size_t kMaxWritesPerCommit = 400;

using ResultDone = std::function<void(Json)>;
using ModuleDone = std::function<void(Status)>;

// The sync result {ok, skipped, hasFailures, failedModules, requiredFailedModules, results}.
// Never fails; `done` runs once on the core thread.
void runCloudSyncForUser(Services& services, const std::string& uid, bool force, ResultDone done);

// The modules, each for the signed-in person `uid`; each fails on a cloud error, a local read
// that fails, or a uid that is not the signed-in person's.
void syncThoughtJournalForUser(Services& services, const std::string& uid, ModuleDone done);
void syncDailyJournalForUser(Services& services, const std::string& uid, ModuleDone done);
void syncTherapyFormsForUser(Services& services, const std::string& uid, ModuleDone done);
void syncTherapyFormsShareLinksForUser(Services& services, ModuleDone done);

// The account this device's journals and forms were last synchronised with ("" for none).
Result<std::string> localSyncAccount(Services& services);
// Brings this device's journals and forms into the signed-in account: the next run uploads them.
Status claimLocalSyncDataForCurrentUser(Services& services);

}  // namespace ivra::sync
