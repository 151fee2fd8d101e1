/*
 * Keeps program progress records and thread bindings in the local key-value store and, for a
 * signed-in person, in cloud documents under users/<uid>. Reads go through settle, which merges
 * the local and cloud copies with mergeIvraProgramProgress, writes the merge locally and uploads
 * it when the cloud copy differs. Saves go through persist, which writes the record locally as
 * "local" first, replaces the whole cloud document, and then has mark_local_sync stamp "synced" or
 * "sync_error" only if the local record still carries the same updatedAt. The step operations
 * share change_progress: load the merged record, apply a pure rule from program_progress.h, and
 * save the result. Thread bindings use one store key per thread, and on load the newer copy wins,
 * with ties going to the cloud.
 */
#include "programs/program_store.h"
#include "runtime/json_limits.h"

#include <memory>

#include "threads/threads.h"
#include "frame/store/kv_store.h"
#include "programs/program_catalogue.h"
#include "programs/program_progress.h"
#include "runtime/services.h"
#include "services/documents/documents_client.h"

namespace ivra::programs {

namespace {

// These names form the third path segment under users/<uid> for progress documents and thread
// binding documents.
constexpr const char* kProgressCollection = "ivraProgramProgress";
constexpr const char* kThreadCollection = "ivraProgramThreads";

// Returns nullopt both for text that fails to parse and for valid JSON that is not an object, so
// callers treat an array or a number like unreadable text.
std::optional<Json> parse_object(const std::string& text) {
  Json value = parse_json_bounded(text);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// What the cloud adds that is no part of the local record.
Json without_cloud_fields(Json record) {
  // updatedAtServer holds the cloud's server timestamp. It is removed before a cloud copy is
  // merged or written locally, so local records never carry it.
  if (record.is_object()) record.erase("updatedAtServer");
  return record;
}

// The record as the two copies are compared: sync bookkeeping left out.
Json comparable(Json record) {
  // The two copies differ in sync bookkeeping even when their content is equal: the cloud says
  // "synced" while the merge may say "local". Dropping these fields keeps settle from uploading a
  // record that the cloud already holds.
  record = without_cloud_fields(std::move(record));
  if (record.is_object()) {
    record.erase("syncStatus");
    record.erase("lastSyncAt");
  }
  return record;
}

// Builds users/<uid>/ivraProgramProgress/<programId>. The Result can fail, and callers then skip
// the cloud and keep the local copy only.
Result<documents::DocumentPath> progress_path(const std::string& uid, const std::string& programId) {
  return documents::DocumentPath::of({"users", uid, kProgressCollection, programId});
}

// Writes one record into the local map, reading the map in the same transaction.
Status write_local_record(Services& services, const std::string& programId, const Json& record) {
  // The group is opened before the map is read, so the read, the change and the write form one
  // unit. An early return leaves it uncommitted.
  KvStore::Group group(services.store());
  auto local = readLocalIvraProgramProgressMap(services);
  if (!local.ok()) return local.status();
  // writable is false when the v2 value exists but is unreadable. Writing the map read from v1
  // would erase that value.
  if (!local.value().writable) {
    return Status::Corruption("The stored program progress cannot be read, so it is not written over.");
  }
  Json map = local.value().map;
  // Only this program's entry is replaced, and the entries of every other program are written back
  // unchanged.
  map[programId] = record;
  if (Status written = services.store().setItem(kProgressKey, map.dump()); !written.ok()) return written;
  return group.commit();
}

// After the cloud answered: marks the local copy, unless a later save replaced it meanwhile.
void mark_local_sync(Services& services, const std::string& programId, int64_t updatedAt, const std::string& status,
                     std::optional<int64_t> syncedAt) {
  // This uses the same read-inside-group pattern as write_local_record, so a save racing this mark
  // cannot be lost between the read and the write.
  KvStore::Group group(services.store());
  auto local = readLocalIvraProgramProgressMap(services);
  if (!local.ok() || !local.value().writable) return;
  Json map = local.value().map;
  if (!map.contains(programId) || !map[programId].is_object()) return;
  Json& record = map[programId];
  // Skips the mark when a later save replaced the record. For example, save A is stamped 1000 and
  // save B is stamped 1005; when A's cloud answer arrives, the stored 1005 does not match 1000, so
  // B stays "local" until its own answer. A record with no updatedAt reads as -1 and is never
  // marked.
  if (time_field(record, "updatedAt").value_or(-1) != updatedAt) return;
  record["syncStatus"] = status;
  if (syncedAt) record["lastSyncAt"] = *syncedAt;
  // The mark is bookkeeping: when it cannot be saved the record stays pending and is sent again.
  if (services.store().setItem(kProgressKey, map.dump()).ok()) (void)group.commit();
}

// Writes the record locally (pending) and, when signed in, to the cloud; `done` gets the record
// with its final sync state.
void persist(Services& services, const std::string& programId, Json record, ResultDone done) {
  auto uid = ivraProgramSignedInUser(services);
  record = without_cloud_fields(std::move(record));
  // The local copy must say "local" until the cloud confirms it, so a crash or a failed upload
  // leaves it pending rather than wrongly "synced".
  record["syncStatus"] = "local";
  // A failed local write is the only error persist reports. Every cloud failure below still ends
  // in done(record) with "sync_error".
  if (Status written = write_local_record(services, programId, record); !written.ok()) {
    done(written);
    return;
  }
  if (!uid) {
    done(record);
    return;
  }
  auto path = progress_path(*uid, programId);
  // This is the stamp mark_local_sync compares against, taken before the asynchronous write so
  // that the answer can tell whether its record is still current.
  int64_t updatedAt = time_field(record, "updatedAt").value_or(0);
  if (!path.ok()) {
    record["syncStatus"] = "sync_error";
    mark_local_sync(services, programId, updatedAt, "sync_error", std::nullopt);
    done(record);
    return;
  }
  // The cloud copy is stored already marked "synced" with lastSyncAt, because once the cloud holds
  // it that is true. The local copy gets the same marks only after the answer.
  int64_t now = services.clock().now_ms();
  Json cloud = record;
  cloud["userId"] = *uid;
  cloud["lastSyncAt"] = now;
  cloud["syncStatus"] = "synced";
  cloud["updatedAtServer"] = documents::server_timestamp();
  // The whole record is replaced: a merge would keep fields a reset or a closed pause removed.
  documents::set(services, path.value(), cloud, {}, [&services, programId, record, updatedAt, now, done](Status status) mutable {
    // The callback captures services by reference, so Services must outlive the cloud answer. The
    // record is captured by copy and made mutable so its sync state can be set here.
    if (status.ok()) {
      record["syncStatus"] = "synced";
      record["lastSyncAt"] = now;
      mark_local_sync(services, programId, updatedAt, "synced", now);
    } else {
      record["syncStatus"] = "sync_error";
      mark_local_sync(services, programId, updatedAt, "sync_error", std::nullopt);
    }
    done(record);
  });
}

// Settles one program's copies: writes the merge locally, uploads it when the cloud lacks some of it.
void settle(Services& services, const Json& program, const Json& local, const Json& cloud, bool local_writable,
            JsonDone done) {
  // Without a signed-in user the merge runs with kLocalUserId and signedIn false, and the cloud is
  // neither read nor written.
  auto uid = ivraProgramSignedInUser(services);
  int64_t now = services.clock().now_ms();
  // The cloud copy is stripped of its server timestamp before merging, so that field never enters
  // the merged record.
  Json cloud_record = cloud.is_object() ? without_cloud_fields(cloud) : Json(nullptr);
  Json merged = mergeIvraProgramProgress(program, local, cloud_record, now, uid.value_or(kLocalUserId), uid.has_value());
  std::string id = str(program, "id");
  // When neither copy exists, the merge is a fresh record. It is returned without being stored, so
  // merely viewing a program creates nothing.
  if (!local.is_object() && !cloud.is_object()) {
    done(merged);  // nothing stored anywhere: a fresh record, not worth a write
    return;
  }
  // An unreadable local map blocks every write here, including the upload, so the caller gets the
  // merge but nothing is stored.
  if (!local_writable) {
    done(merged);
    return;
  }
  // An upload is considered only when signed in and a local copy exists; a cloud-only record is
  // just copied into the local map. Otherwise the merge goes only to the local map at the end,
  // where a failed write is ignored because done still receives the merge.
  if (uid && local.is_object()) {
    // The cloud copy is normalised with the same time and user as the merge, so that normalisation
    // alone does not make the two compare unequal.
    Json cloud_view = cloud_record.is_object()
                          ? normalizeIvraProgramProgress(program, cloud_record, now, *uid)
                          : Json(nullptr);
    if (!cloud_view.is_object() || comparable(cloud_view) != comparable(merged)) {
      // On a failed save the caller still gets the unsaved merge; on success it gets the record
      // persist returned, with its final sync state.
      persist(services, id, merged, [merged, done](Result<Json> saved) { done(saved.ok() ? saved.value() : merged); });
      return;
    }
  }
  (void)write_local_record(services, id, merged);
  done(merged);
}

}  // namespace

std::optional<std::string> ivraProgramSignedInUser(Services& services) { return documents::signed_in_user_id(services); }

// Reads v2 first. If v2 is present but unreadable, the map falls back to v1 and is marked not
// writable. If v2 is absent, v1 is read and stays writable, so the first write copies v1's records
// into v2. For example, with no v2 and v1 holding {"a": …}, a save of "b" stores both "a" and "b"
// under v2.
Result<LocalProgressMap> readLocalIvraProgramProgressMap(Services& services) {
  LocalProgressMap out;
  auto current = services.store().getItem(kProgressKey);
  if (!current.ok()) return current.status();
  if (current.value()) {
    if (auto parsed = parse_object(*current.value())) {
      out.map = *parsed;
      return out;
    }
    out.writable = false;
  }
  auto legacy = services.store().getItem(kLegacyProgressKey);
  if (!legacy.ok()) return legacy.status();
  // An unreadable or missing v1 leaves the map empty. Only a failing store read returns an error.
  if (legacy.value()) {
    if (auto parsed = parse_object(*legacy.value())) out.map = *parsed;
  }
  return out;
}

void getIvraProgramProgress(Services& services, const std::string& programId, JsonDone done) {
  Json program = getIvraProgram(services, programId);
  if (program.is_null()) {
    done(nullptr);
    return;
  }
  auto local_map = readLocalIvraProgramProgressMap(services);
  // A failed map read gives no local copy and, on the next line, no permission to write.
  Json local = local_map.ok() && local_map.value().map.contains(programId) ? local_map.value().map[programId] : Json(nullptr);
  bool writable = local_map.ok() && local_map.value().writable;
  auto uid = ivraProgramSignedInUser(services);
  // Signed out, or with an unusable path, settle runs synchronously with no cloud copy.
  if (!uid) {
    settle(services, program, local, nullptr, writable, done);
    return;
  }
  auto path = progress_path(*uid, programId);
  if (!path.ok()) {
    settle(services, program, local, nullptr, writable, done);
    return;
  }
  documents::get(services, path.value(), [&services, program, local, writable, done](Result<documents::Snapshot> snapshot) {
    // A failed cloud read counts the same as no cloud document. A local record is then uploaded
    // again, because settle sees nothing to compare with.
    Json cloud = snapshot.ok() && snapshot.value().exists ? snapshot.value().data : Json(nullptr);
    settle(services, program, local, cloud, writable, done);
  });
}

void loadIvraProgramProgressMap(Services& services, JsonDone done) {
  Json programs = listIvraPrograms(services);
  auto local_map = readLocalIvraProgramProgressMap(services);
  // A failed read of the local map leaves every program without a local copy and forbids writes.
  Json locals = local_map.ok() ? local_map.value().map : Json::object();
  bool writable = local_map.ok() && local_map.value().writable;
  auto finish_with = [&services, programs, locals, writable, done](Json clouds) {
    // The result and the count are shared by every settle callback, which may answer late through
    // persist. done fires when the last program reports, and an empty catalogue returns first
    // because the count would never reach zero.
    auto result = std::make_shared<Json>(Json::object());
    auto remaining = std::make_shared<size_t>(programs.size());
    if (programs.empty()) {
      done(*result);
      return;
    }
    for (const auto& program : programs) {
      std::string id = str(program, "id");
      Json local = locals.contains(id) ? locals[id] : Json(nullptr);
      Json cloud = clouds.contains(id) ? clouds[id] : Json(nullptr);
      settle(services, program, local, cloud, writable, [result, remaining, id, done](Json merged) {
        (*result)[id] = merged;
        // Each program's merge is stored under its id before the count drops, so done sees every
        // entry.
        if (--*remaining == 0) done(*result);
      });
    }
  };
  auto uid = ivraProgramSignedInUser(services);
  if (!uid) {
    finish_with(Json::object());
    return;
  }
  auto collection = documents::CollectionPath::of({"users", *uid, kProgressCollection});
  if (!collection.ok()) {
    finish_with(Json::object());
    return;
  }
  documents::run_query(services, documents::Query::collection(collection.value()),
                       [programs, finish_with](Result<std::vector<documents::Snapshot>> snapshots) {
                         // A failed query leaves every program without a cloud copy, just as when
                         // signed out.
                         Json clouds = Json::object();
                         if (snapshots.ok()) {
                           for (const auto& snapshot : snapshots.value()) {
                             bool known = false;
                             // Documents whose id matches no catalogue program are ignored.
                             for (const auto& program : programs) known = known || str(program, "id") == snapshot.id();
                             if (known && snapshot.exists && snapshot.data.is_object()) clouds[snapshot.id()] = snapshot.data;
                           }
                         }
                         finish_with(clouds);
                       });
}

// Every save gets a fresh updatedAt from the clock after normalising. This stamp is what
// mark_local_sync matches, so an earlier save's late answer cannot mark this record.
void saveIvraProgramProgress(Services& services, const Json& program, const Json& record, ResultDone done) {
  auto uid = ivraProgramSignedInUser(services);
  int64_t now = services.clock().now_ms();
  Json normalized = normalizeIvraProgramProgress(program, record, now, uid.value_or(kLocalUserId));
  normalized["userId"] = uid.value_or(kLocalUserId);
  normalized["updatedAt"] = now;
  persist(services, str(program, "id"), normalized, done);
}

namespace {

// Loads the merged progress, applies `change` and saves the result.
void change_progress(Services& services, const std::string& programId, std::function<Json(const Json&, const Json&)> change,
                     ResultDone done) {
  // An unknown program, or a change that returns null, ends in done(null) with nothing saved.
  Json program = getIvraProgram(services, programId);
  if (program.is_null()) {
    done(Json(nullptr));
    return;
  }
  getIvraProgramProgress(services, programId, [&services, program, change, done](Json progress) {
    // Falls back to a fresh record if the load gives no object, so the change always sees a record
    // shape.
    if (!progress.is_object()) progress = freshIvraProgramProgress(program, kLocalUserId, false);
    Json changed = change(program, progress);
    if (changed.is_null()) {
      done(Json(nullptr));
      return;
    }
    saveIvraProgramProgress(services, program, changed, done);
  });
}

}  // namespace

void startIvraProgramStep(Services& services, const std::string& programId, const std::string& stepId, ResultDone done) {
  change_progress(
      services, programId,
      [&services, stepId](const Json& program, const Json& progress) {
        // The time is read when the change runs, after the load, not when the call was made.
        return applyIvraProgramStart(program, progress, stepId, services.clock().now_ms());
      },
      done);
}

void recordIvraProgramStepTurn(Services& services, const std::string& programId, const std::string& stepId,
                               const Json& turn, ResultDone done) {
  change_progress(
      services, programId,
      [&services, stepId, turn](const Json& program, const Json& progress) -> Json {
        Json step = findIvraProgramStep(program, stepId);
        // A step id the program does not contain leaves the record unsaved and gives null.
        if (step.is_null()) return nullptr;
        return applyIvraProgramTurn(program, progress, step, turn, services.clock().now_ms());
      },
      done);
}

void pauseIvraProgram(Services& services, const std::string& programId, ResultDone done) {
  change_progress(
      services, programId,
      [&services](const Json& program, const Json& progress) {
        return applyIvraProgramPause(services, program, progress, services.clock().now_ms());
      },
      done);
}

void completeIvraProgramStep(Services& services, const std::string& programId, const std::string& stepId,
                             ResultDone done) {
  Json program = getIvraProgram(services, programId);
  if (program.is_null()) {
    // Passing null program and progress lets applyIvraProgramCompletion build its "not_found"
    // result, so this caller still gets the documented shape.
    done(applyIvraProgramCompletion(services, nullptr, nullptr, stepId, services.clock().now_ms()));
    return;
  }
  getIvraProgramProgress(services, programId, [&services, program, stepId, done](Json progress) {
    if (!progress.is_object()) progress = freshIvraProgramProgress(program, kLocalUserId, false);
    Json result = applyIvraProgramCompletion(services, program, progress, stepId, services.clock().now_ms());
    // Only a completed step is saved. "blocked" and "not_found" results come back with the
    // unchanged progress and nothing written.
    if (result.value("status", "") != "completed") {
      done(result);
      return;
    }
    // The saved record replaces the one in the result so that the caller sees the stamped
    // updatedAt and sync state. A failed local save turns the whole completion into an error.
    saveIvraProgramProgress(services, program, result["progress"], [result, done](Result<Json> saved) mutable {
      if (!saved.ok()) {
        done(saved.status());
        return;
      }
      result["progress"] = saved.value();
      done(result);
    });
  });
}

void resetIvraProgram(Services& services, const std::string& programId, ResultDone done) {
  Json program = getIvraProgram(services, programId);
  if (program.is_null()) {
    done(Json(nullptr));
    return;
  }
  auto uid = ivraProgramSignedInUser(services);
  // No load comes first: the fresh record overwrites both copies, and persist replaces the whole
  // cloud document, so no old step state survives.
  saveIvraProgramProgress(services, program, freshIvraProgramProgress(program, uid.value_or(kLocalUserId), uid.has_value()),
                          done);
}

// ---- Thread bindings -------------------------------------------------------------------------

namespace {

std::string binding_key(const std::string& threadId) { return std::string(kThreadBindingPrefix) + threadId; }

Result<documents::DocumentPath> binding_path(const std::string& uid, const std::string& threadId) {
  return documents::DocumentPath::of({"users", uid, kThreadCollection, threadId});
}

// The binding made usable: its program exists, its step belongs to it, titles filled in.
Json usable_binding(Services& services, const Json& raw) {
  // A binding whose program is not in the catalogue is dropped as unusable.
  if (!raw.is_object()) return nullptr;
  Json program = getIvraProgram(services, str(raw, "programId"));
  if (program.is_null()) return nullptr;
  Json step = getIvraProgramStep(program, str(raw, "currentStepId"));
  // A stored step title is kept only when the stored step id equals the id of the step resolved
  // from the program. Otherwise the stored title describes another step and the resolved step's
  // title is used.
  Json binding = {{"threadId", str(raw, "threadId")},
                  {"programId", str(program, "id")},
                  {"topicKey", str(program, "topicKey")},
                  {"programTitle", str(raw, "programTitle").empty() ? str(program, "title") : str(raw, "programTitle")},
                  {"currentStepId", str(step, "id")},
                  {"currentStepTitle", str(raw, "currentStepTitle").empty() || str(raw, "currentStepId") != str(step, "id")
                                           ? str(step, "title")
                                           : str(raw, "currentStepTitle")},
                  {"syncStatus", str(raw, "syncStatus").empty() ? "local" : str(raw, "syncStatus")}};
  // updatedAt is carried only when the raw binding has one; callers add it when missing.
  if (auto updated = time_field(raw, "updatedAt")) binding["updatedAt"] = *updated;
  return binding;
}

}  // namespace

void saveIvraProgramThreadContext(Services& services, const Json& input, ResultDone done) {
  std::string threadId = str(input, "threadId");
  // The id is checked before it becomes part of a store key and a document path.
  if (!conversation::isSafeThreadId(threadId)) {
    done(Status::InvalidArgument("Not a usable chat id."));
    return;
  }
  Json binding = usable_binding(services, input);
  if (binding.is_null()) {
    done(Status::InvalidArgument("No such program."));
    return;
  }
  // The binding keeps the checked id from the input rather than a value from usable_binding.
  binding["threadId"] = threadId;
  // An updatedAt given by the caller is kept, so the late-answer check below compares against the
  // caller's stamp.
  if (!binding.contains("updatedAt")) binding["updatedAt"] = services.clock().now_ms();
  binding["syncStatus"] = "local";
  if (Status written = services.store().setItem(binding_key(threadId), binding.dump()); !written.ok()) {
    done(written);
    return;
  }
  auto uid = ivraProgramSignedInUser(services);
  if (!uid) {
    done(binding);
    return;
  }
  auto path = binding_path(*uid, threadId);
  if (!path.ok()) {
    // With an unusable cloud path, the binding is rewritten locally as "sync_error" and reported
    // as saved. The result of that rewrite is ignored.
    binding["syncStatus"] = "sync_error";
    (void)services.store().setItem(binding_key(threadId), binding.dump());
    done(binding);
    return;
  }
  Json cloud = binding;
  cloud["syncStatus"] = "synced";
  cloud["updatedAtServer"] = documents::server_timestamp();
  // Unlike progress, bindings are written with merge, so fields the cloud document already has and
  // this binding lacks are kept there.
  documents::set(services, path.value(), cloud, {.merge = true, .merge_fields = {}}, [&services, threadId, binding, done](Status status) mutable {
    binding["syncStatus"] = status.ok() ? "synced" : "sync_error";
    // A later save of the same thread wins over this late answer.
    auto stored = services.store().getItem(binding_key(threadId));
    // The local copy is updated only if its updatedAt still equals this binding's. A save of the
    // same thread made meanwhile keeps its own state.
    if (stored.ok() && stored.value()) {
      auto parsed = parse_object(*stored.value());
      if (parsed && time_field(*parsed, "updatedAt") == time_field(binding, "updatedAt")) {
        (void)services.store().setItem(binding_key(threadId), binding.dump());
      }
    }
    done(binding);
  });
}

void loadIvraProgramThreadContext(Services& services, const std::string& threadId, JsonDone done) {
  if (!conversation::isSafeThreadId(threadId)) {
    done(nullptr);
    return;
  }
  // An unreadable stored value, or one whose program is gone, counts as no local binding.
  Json local = nullptr;
  if (auto stored = services.store().getItem(binding_key(threadId)); stored.ok() && stored.value()) {
    if (auto parsed = parse_object(*stored.value())) local = usable_binding(services, *parsed);
  }
  auto uid = ivraProgramSignedInUser(services);
  // The NotFound status only gives path a value when signed out; it is never reported.
  auto path = uid ? binding_path(*uid, threadId) : Result<documents::DocumentPath>(Status::NotFound(""));
  if (!uid || !path.ok()) {
    done(local);
    return;
  }
  documents::get(services, path.value(), [&services, threadId, local, done](Result<documents::Snapshot> snapshot) {
    // The cloud copy passes through the same usability check, and a failed read counts as no cloud
    // copy.
    Json cloud = snapshot.ok() && snapshot.value().exists ? usable_binding(services, snapshot.value().data) : Json(nullptr);
    Json winner = local;
    // The cloud wins when there is no local copy or its updatedAt is at least the local one, with
    // a missing stamp counted as 0. For example, local 1200 and cloud 1200 give the cloud copy,
    // which is then stored locally as "synced".
    if (cloud.is_object() &&
        (!local.is_object() || time_field(cloud, "updatedAt").value_or(0) >= time_field(local, "updatedAt").value_or(0))) {
      winner = cloud;
      winner["threadId"] = threadId;
      winner["syncStatus"] = "synced";
      (void)services.store().setItem(binding_key(threadId), winner.dump());
    }
    done(winner);
  });
}

void clearIvraProgramThreadContext(Services& services, const std::string& threadId, ResultDone done) {
  if (!conversation::isSafeThreadId(threadId)) {
    done(Status::InvalidArgument("Not a usable chat id."));
    return;
  }
  // The local key is removed first, and a failure there is the only error reported. A failed cloud
  // removal is ignored and still ends in done(null).
  if (Status removed = services.store().removeItem(binding_key(threadId)); !removed.ok()) {
    done(removed);
    return;
  }
  auto uid = ivraProgramSignedInUser(services);
  auto path = uid ? binding_path(*uid, threadId) : Result<documents::DocumentPath>(Status::NotFound(""));
  if (!uid || !path.ok()) {
    done(Json(nullptr));
    return;
  }
  documents::remove(services, path.value(), [done](Status) { done(Json(nullptr)); });
}

}  // namespace ivra::programs
