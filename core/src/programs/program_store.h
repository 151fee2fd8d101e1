// Where program progress and thread bindings live: the local map "ivra.programs.progress.v2"
// (the older "…v1" is read when v2 is absent), one key per bound thread, and, for a signed-in
// person, their cloud documents. Every operation calls `done` exactly once on the core thread;
// without a signed-in person it does so before returning.
//
// Cloud state: a record is "synced" only once the cloud holds it. A save writes the record
// locally first (as "local" until the cloud answers), then writes the cloud document and marks
// the local copy "synced" or "sync_error". A loaded record that holds more than the cloud copy
// is uploaded the same way.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "frame/store/key_catalogue.h"
#include "runtime/status.h"

namespace ivra {
class Services;
}

namespace ivra::programs {

using Json = nlohmann::json;
using JsonDone = std::function<void(Json)>;
using ResultDone = std::function<void(Result<Json>)>;

inline constexpr const char* kProgressKey = keys::PROGRAMS_PROGRESS_KEY.data();
inline constexpr const char* kLegacyProgressKey = keys::PROGRAMS_PROGRESS_V1_KEY.data();
inline constexpr const char* kThreadBindingPrefix = "ivra.programs.thread.";

// The local map of program id to record. A v2 value that cannot be read falls back to v1 for
// reading and is reported as not writable: it is never written over.
struct LocalProgressMap {
  Json map = Json::object();
  bool writable = true;
};
Result<LocalProgressMap> readLocalIvraProgramProgressMap(Services& services);

// The merged progress of one program (null for an unknown program).
void getIvraProgramProgress(Services& services, const std::string& programId, JsonDone done);
// The merged progress of every program of the catalogue, by program id.
void loadIvraProgramProgressMap(Services& services, JsonDone done);
// Stamps the record (user, updatedAt) and saves it locally and to the cloud. Reports an error
// when the local map cannot be written; the cloud never fails the save.
void saveIvraProgramProgress(Services& services, const Json& program, const Json& record, ResultDone done);

// The operations on progress. Unknown programs give null (or status "not_found" for completion).
void startIvraProgramStep(Services& services, const std::string& programId, const std::string& stepId, ResultDone done);
void recordIvraProgramStepTurn(Services& services, const std::string& programId, const std::string& stepId,
                               const Json& turn, ResultDone done);
void pauseIvraProgram(Services& services, const std::string& programId, ResultDone done);
void completeIvraProgramStep(Services& services, const std::string& programId, const std::string& stepId,
                             ResultDone done);
void resetIvraProgram(Services& services, const std::string& programId, ResultDone done);

// Thread bindings.
void saveIvraProgramThreadContext(Services& services, const Json& binding, ResultDone done);
// The usable binding of a thread, or null.
void loadIvraProgramThreadContext(Services& services, const std::string& threadId, JsonDone done);
void clearIvraProgramThreadContext(Services& services, const std::string& threadId, ResultDone done);

std::optional<std::string> ivraProgramSignedInUser(Services& services);

}  // namespace ivra::programs
