/*
 * Runs the per-person cloud synchronisation. runCloudSyncForUser keeps one UserRun per uid in the
 * shared SyncState and checks once whether this device's journals and forms belong to that uid. It
 * then steps through kModules one at a time on the scheduler, recording each outcome, and
 * finish_run builds the result and answers every waiter. Each journal or form module reads the
 * local list and a snapshot of its stores, reads the whole cloud collection and merges them with
 * sync_merge. It commits the cloud writes in batches and only then stores the merged list through
 * write_if_unchanged. The asynchronous steps share state through shared_ptr run objects captured
 * by each callback.
 */
#include "sync/cloud_sync.h"

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "services/signin/auth_client.h"
#include "frame/store/kv_store.h"
#include "journals/journal_stores.h"
#include "journals/record_time.h"
#include "journals/synced_stores.h"
#include "journals/therapy_forms.h"
#include "memory/continuity_mirror.h"
#include "runtime/services.h"
#include "services/cloud/cloud_binding.h"
#include "services/documents/documents_client.h"
#include "services/storage/storage_client.h"
#include "sync/sync_merge.h"

namespace ivra::sync {

namespace {

using journals::iso_from_ms;

// Share links live in one top-level collection, not under users/{uid}, so the share-link query
// filters them by ownerUserId.
constexpr const char* kShareLinksCollection = "therapyFormsShareLinks";

// Returns a copy of the field, or a null Json when the record is not an object or lacks it, so
// callers can test the type without checking presence first.
Json member(const Json& record, const char* name) {
  return record.is_object() && record.contains(name) ? record[name] : Json();
}

// Strips ASCII whitespace from both ends; an empty or all-whitespace text gives "". Example: "  ab
// \n" gives "ab".
std::string trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(begin, end - begin + 1);
}

// The run may only act for the person whose token the cloud client carries.
Status check_signed_in(Services& services, const std::string& uid) {
  // Unavailable when nobody is signed in, PermissionDenied when someone else is; every caller
  // stops on either before reading or writing anything.
  auto signed_in = documents::signed_in_user_id(services);
  if (!signed_in) return Status::Unavailable("sync/not-signed-in: nobody is signed in");
  if (*signed_in != uid) return Status::PermissionDenied("sync/wrong-user: the run is not for the signed-in person");
  return Status::Ok();
}

// ---- what was read locally, so that the write-back can tell whether anything changed since ----

using LocalSnapshot = journals::StoresSnapshot;
using journals::SyncedStore;

// Writes `write()` in one transaction, only when none of the snapshot's stores changed since it
// was taken (another writer's change is never overwritten; the next run merges it).
template <typename Write>
Status write_if_unchanged(Services& services, const LocalSnapshot& snapshot, Write write) {
  // The group is opened before the check, so the check, the write and the commit all happen inside
  // the same group.
  KvStore::Group group(services.store());
  auto unchanged = journals::syncedStoresUnchanged(services, snapshot);
  if (!unchanged.ok()) return unchanged.status();
  // A changed store is reported as Unavailable and nothing is stored here, but cloud writes
  // already committed earlier in the run remain.
  if (!unchanged.value()) {
    return Status::Unavailable("sync/local-changed: the records changed on this device during the run");
  }
  // A failing write returns its status without reaching commit().
  IVRA_TRY_STATUS(write());
  return group.commit();
}

// ---- cloud reads and writes ----

using DocumentsDone = std::function<void(Result<std::vector<CloudDocument>>)>;

// Reads at most kMaxCloudDocuments (5000) documents ordered by their updatedAtMs field and passes
// on only the snapshots that exist, as (id, data) pairs; a query error goes to `done` unchanged.
void read_collection(Services& services, const documents::CollectionPath& collection, DocumentsDone done) {
  documents::Query query = documents::Query::collection(collection);
  query.order_by("updatedAtMs", true).limit(kMaxCloudDocuments);
  documents::run_query(services, query, [done](Result<std::vector<documents::Snapshot>> snapshots) {
    if (!snapshots.ok()) return done(snapshots.status());
    std::vector<CloudDocument> out;
    for (const auto& snapshot : snapshots.value()) {
      if (snapshot.exists) out.push_back({snapshot.id(), snapshot.data});
    }
    done(std::move(out));
  });
}

// Writes the documents in batches of kMaxWritesPerCommit, one batch after another; each write
// replaces the fields it names and leaves the others.
void commit_writes(Services& services, const documents::CollectionPath& collection,
                   std::shared_ptr<std::vector<DocumentWrite>> writes, size_t from, ModuleDone done) {
  // Ends the chain once `from` reaches the end. Example: 900 writes with kMaxWritesPerCommit 400
  // commit [0,400), [400,800), [800,900), then from = 900 calls done(Ok); an empty list calls
  // done(Ok) without any commit.
  if (from >= writes->size()) return done(Status::Ok());
  documents::WriteBatch batch;
  size_t end = std::min(writes->size(), from + kMaxWritesPerCommit);
  for (size_t i = from; i < end; ++i) {
    auto path = collection.doc((*writes)[i].id);
    // An id that is not a valid document path stops the whole chain with its status; batches
    // committed before it stay committed, and later ones are not sent.
    if (!path.ok()) return done(path.status());
    documents::SetOptions options;
    // Every top-level key of the write becomes a merge field, which is how set() replaces only the
    // named fields.
    for (const auto& [field, value] : (*writes)[i].fields.items()) options.merge_fields.push_back(field);
    batch.set(path.value(), (*writes)[i].fields, options);
  }
  // The next batch is started only from this commit's callback, and a failed commit ends the chain
  // with its status; `writes` is shared so each step reads the same list.
  documents::commit(services, batch, [&services, collection, writes, end, done](Status status) {
    if (!status.ok()) return done(status);
    commit_writes(services, collection, writes, end, done);
  });
}

// Builds users/{uid}/{name}; each caller passes a failure on before any cloud read.
Result<documents::CollectionPath> user_collection(const std::string& uid, const char* name) {
  return documents::CollectionPath::of({"users", uid, name});
}

// ---- journals ----

struct JournalRun {
  // State shared by the asynchronous steps of one journal run, kept alive by the shared_ptr each
  // callback captures.
  std::string uid;
  bool daily = false;
  LocalSnapshot snapshot;
  Json kept_aside = Json::array();  // stored elements that are not records, written back as they were
  // Filled when the cloud read returns; upload_images then rewrites image entries and updatedAt in
  // merge.records before journalWrites reads them.
  JournalMerge merge;
  documents::CollectionPath collection;
  ModuleDone done;
};

// Daily entries hold their images in one list, thought entries in two, scanned in this order.
std::vector<const char*> image_fields(bool daily) {
  if (daily) return {"images"};
  return {"situationImages", "automaticImages"};
}

// A non-blank string that is not a remote URI still needs uploading; non-strings and blank entries
// are left alone.
bool pending_image(const Json& value) {
  return value.is_string() && !trimmed(value.get<std::string>()).empty() && !cloud::isRemoteUri(value.get<std::string>());
}

// Uploads the local images of the merged records one after another, from position (index,
// field, item) on. A failed upload keeps the local location, so the record is tried again at the
// next run; a record whose images changed gets a new updatedAt.
void upload_images(Services& services, std::shared_ptr<JournalRun> run, size_t index, size_t field, size_t item,
                   std::function<void()> finished) {
  // The loops resume at (index, field, item) and reset the inner positions on each advance, so
  // each call continues exactly after the last upload.
  Json& records = run->merge.records;
  const auto fields = image_fields(run->daily);
  for (; index < records.size(); ++index, field = 0, item = 0) {
    for (; field < fields.size(); ++field, item = 0) {
      const Json& list = records[index][fields[field]];
      if (!list.is_array()) continue;
      for (; item < list.size(); ++item) {
        if (!pending_image(list[item])) continue;
        storage::AttachmentUpload upload{run->uid, list[item].get<std::string>(), run->daily ? "daily" : "thought",
                                         records[index]["uuid"].get<std::string>(), ""};
        // At most one upload is in flight: the loop returns right after starting it, and its
        // callback re-enters at item + 1. Example: a list holding a local entry then a remote one
        // uploads the first, resumes at item 1, skips the remote one and moves on.
        storage::uploadUserAttachmentFromUri(
            services, upload, [&services, run, index, field, item, finished](Result<storage::UploadResult> result) {
              if (result.ok()) {
                Json& record = run->merge.records[index];
                // The download URL takes the same slot, and updatedAt moves to now so
                // journalWrites sees the record as newer than its cloud copy and writes it.
                record[image_fields(run->daily)[field]][item] = result.value().downloadUrl;
                record["updatedAt"] = iso_from_ms(services.clock().now_ms());
              }
              // Runs on failure too, so a failed upload only skips that one image.
              upload_images(services, run, index, field, item + 1, finished);
            });
        return;
      }
    }
  }
  // Reached only when no pending image is left; every call that started an upload returned early,
  // so `finished` runs once.
  finished();
}

void sync_journal(Services& services, const std::string& uid, bool daily, ModuleDone done) {
  Status allowed = check_signed_in(services, uid);
  if (!allowed.ok()) return done(allowed);
  auto run = std::make_shared<JournalRun>();
  run->uid = uid;
  run->daily = daily;
  run->done = done;
  Json local;
  // Daily entries are read through the V2 migration, so the merge and the write-back use the
  // migrated entries.
  if (daily) {
    auto migrated = journals::migrateDailyJournalEntriesV2(services);
    if (!migrated.ok()) return done(migrated.status());
    local = migrated.value().entries;
  } else {
    auto stored = journals::getJournalEntries(services);
    if (!stored.ok()) return done(stored.status());
    local = stored.value();
  }
  // Taken before any cloud call, so a local write made elsewhere at any point in the run is
  // detected before storing.
  auto snapshot = journals::snapshotSyncedStores(services, {daily ? SyncedStore::DailyJournal : SyncedStore::ThoughtJournal});
  if (!snapshot.ok()) return done(snapshot.status());
  run->snapshot = snapshot.value();
  // Every record keeps its place: one without a usable uuid is given a fresh one.
  Json records = Json::array();
  for (auto record : local) {
    if (!record.is_object()) {
      run->kept_aside.push_back(record);
      continue;
    }
    Json uuid = member(record, "uuid");
    std::string text = uuid.is_string() ? trimmed(uuid.get<std::string>()) : "";
    // The check uses the trimmed text, but a usable uuid is kept as stored. A replacement uuid
    // names the cloud document and is stored back on this device by the final write.
    if (text.empty() || !documents::check_document_id(text).ok()) {
      record["uuid"] = cloud::random_uuid(services.random());
    }
    records.push_back(record);
  }
  auto collection = user_collection(uid, daily ? "dailyJournalEntries" : "journalEntries");
  if (!collection.ok()) return done(collection.status());
  run->collection = collection.value();
  // The chain is: read the cloud, merge, upload images, commit the cloud writes, then store
  // locally, each step started from the previous one's callback.
  read_collection(services, run->collection, [&services, run, records](Result<std::vector<CloudDocument>> cloud) {
    if (!cloud.ok()) return run->done(cloud.status());
    run->merge = mergeJournalRecords(records, cloud.value(), run->daily, services.clock().now_ms());
    upload_images(services, run, 0, 0, 0, [&services, run]() {
      auto writes = std::make_shared<std::vector<DocumentWrite>>(
          journalWrites(run->merge.records, run->merge.cloudTimes, run->daily ? "daily" : "thought"));
      // The local store is written only after every cloud batch succeeded; a failed commit ends
      // the run with nothing stored on this device.
      commit_writes(services, run->collection, writes, 0, [&services, run](Status status) {
        if (!status.ok()) return run->done(status);
        Json merged = run->merge.records;
        // Elements kept aside go after the merged records, which the merge already sorted.
        for (const auto& item : run->kept_aside) merged.push_back(item);
        run->done(write_if_unchanged(services, run->snapshot, [&services, run, merged]() {
          return run->daily ? journals::saveDailyJournalEntriesRaw(services, merged)
                            : journals::replaceJournalEntries(services, merged);
        }));
      });
    });
  });
}

// ---- forms and submissions ----

struct FormRun {
  std::string uid;
  Json forms;  // the merged forms, for the submissions' scores
  ModuleDone done;
};

// One collection's three-pass merge: read local and cloud, write the cloud's side, then the
// local side. `finish_local` may change the merged records before they are stored.
void sync_form_collection(Services& services, const std::string& uid, const char* collection_name, const char* type,
                          bool submissions, std::function<void(Json&)> finish_local,
                          std::function<void(Status, Json)> done) {
  // Any failed local read ends the collection here, before the cloud is touched.
  auto local = submissions ? journals::listSubmissions(services) : journals::listCustomForms(services);
  if (!local.ok()) return done(local.status(), Json());
  auto tombstones = submissions ? journals::listDeletedSubmissionTombstones(services)
                                : journals::listDeletedCustomFormTombstones(services);
  if (!tombstones.ok()) return done(tombstones.status(), Json());
  // Taken before the cloud read, so the final store can detect a local change made during the
  // whole collection run.
  auto snapshot = journals::snapshotSyncedStores(
      services, {submissions ? SyncedStore::FormSubmissions : SyncedStore::CustomForms});
  if (!snapshot.ok()) return done(snapshot.status(), Json());
  auto collection = user_collection(uid, collection_name);
  if (!collection.ok()) return done(collection.status(), Json());
  Json local_records = local.value();
  Json local_tombstones = tombstones.value();
  LocalSnapshot taken = snapshot.value();
  // The local lists and the snapshot are captured by value because this callback runs after
  // sync_form_collection has returned.
  read_collection(services, collection.value(),
                  [&services, collection = collection.value(), type = std::string(type), submissions, local_records,
                   local_tombstones, taken, finish_local, done](Result<std::vector<CloudDocument>> cloud) {
                    if (!cloud.ok()) return done(cloud.status(), Json());
                    auto merge = std::make_shared<FormMerge>(
                        mergeFormRecords(local_records, local_tombstones, cloud.value(), type, services.clock().now_ms()));
                    auto writes = std::make_shared<std::vector<DocumentWrite>>(merge->writes);
                    commit_writes(services, collection, writes, 0, [&services, merge, submissions, taken, finish_local, done](Status status) {
                      if (!status.ok()) return done(status, Json());
                      // finish_local runs after the cloud writes were committed and before the
                      // local store, so what it adds is stored on this device but not sent to the
                      // cloud in this run.
                      finish_local(merge->records);
                      // Records and tombstones are replaced inside one write_if_unchanged; a
                      // failing records replace returns before the tombstones are touched.
                      Status stored = write_if_unchanged(services, taken, [&]() -> Status {
                        if (submissions) {
                          IVRA_TRY_STATUS(journals::replaceSubmissionsRaw(services, merge->records));
                          return journals::replaceDeletedSubmissionTombstones(services, merge->tombstones);
                        }
                        IVRA_TRY_STATUS(journals::replaceCustomFormsRaw(services, merge->records));
                        return journals::replaceDeletedCustomFormTombstones(services, merge->tombstones);
                      });
                      // The merged records are passed on even when storing failed; callers check
                      // the status first.
                      done(stored, merge->records);
                    });
                  });
}

}  // namespace

void syncThoughtJournalForUser(Services& services, const std::string& uid, ModuleDone done) {
  sync_journal(services, uid, false, std::move(done));
}

void syncDailyJournalForUser(Services& services, const std::string& uid, ModuleDone done) {
  sync_journal(services, uid, true, std::move(done));
}

void syncTherapyFormsForUser(Services& services, const std::string& uid, ModuleDone done) {
  Status allowed = check_signed_in(services, uid);
  if (!allowed.ok()) return done(allowed);
  // Every store of the module must be readable before anything is written, here or in the cloud.
  if (Status readable = journals::checkTherapyFormStoresReadable(services); !readable.ok()) return done(readable);
  // Forms first with no local finishing, then submissions, then share links; each step starts only
  // after the previous one succeeded.
  sync_form_collection(
      services, uid, "therapyForms", "therapy_form", false, [](Json&) {},
      [&services, uid, done](Status status, Json forms) {
        if (!status.ok()) return done(status);
        // Indexes the merged forms by id so each submission can be scored against its form; forms
        // without a string id are left out.
        auto by_id = std::make_shared<std::map<std::string, Json>>();
        for (const auto& form : forms) {
          if (member(form, "id").is_string()) (*by_id)[form["id"].get<std::string>()] = form;
        }
        sync_form_collection(
            services, uid, "therapyFormSubmissions", "therapy_form_submission", true,
            [&services, by_id](Json& submissions) {
              for (auto& submission : submissions) {
                Json scores = member(submission, "screeningScores");
                // Existing non-empty scores are kept. Only a submission whose formId names a
                // merged form gets scores computed from its values, and an empty result adds
                // nothing.
                if (scores.is_object() && !scores.empty()) continue;
                Json form_id = member(submission, "formId");
                if (!form_id.is_string() || !by_id->count(form_id.get<std::string>())) continue;
                Json computed = journals::summarizeScoresForEntry(services, by_id->at(form_id.get<std::string>()),
                                                                  member(submission, "values"));
                if (!computed.empty()) submission["screeningScores"] = computed;
              }
            },
            [&services, done](Status status, Json) {
              if (!status.ok()) return done(status);
              // The share links' outcome becomes the whole module's outcome.
              syncTherapyFormsShareLinksForUser(services, done);
            });
      });
}

void syncTherapyFormsShareLinksForUser(Services& services, ModuleDone done) {
  auto uid = documents::signed_in_user_id(services);
  // With nobody signed in, this step reports success without doing anything.
  if (!uid) return done(Status::Ok());
  auto local = journals::listShareLinks(services);
  if (!local.ok()) return done(local.status());
  auto snapshot = journals::snapshotSyncedStores(services, {SyncedStore::ShareLinks});
  if (!snapshot.ok()) return done(snapshot.status());
  auto collection = documents::CollectionPath::of({kShareLinksCollection});
  if (!collection.ok()) return done(collection.status());
  documents::Query query = documents::Query::collection(collection.value());
  query.where("ownerUserId", "==", *uid).limit(kMaxCloudDocuments);
  std::string display_name;
  // The display name, when the account has one, is given to local links that have no owner yet.
  if (auto user = account::current_user(services); user && user->displayName) display_name = *user->displayName;
  Json local_links = local.value();
  LocalSnapshot taken = snapshot.value();
  documents::run_query(services, query, [&services, uid = *uid, display_name, local_links, taken, collection = collection.value(),
                                         done](Result<std::vector<documents::Snapshot>> snapshots) {
    if (!snapshots.ok()) return done(snapshots.status());
    const std::string now = iso_from_ms(services.clock().now_ms());
    const journals::ShareLinkSettings settings = journals::share_link_settings();
    Json cloud = Json::array();
    for (const auto& document : snapshots.value()) {
      if (!document.exists) continue;
      Json fields = document.data;
      // The document id is put into the fields before normalising; documents that
      // normalizeShareLink rejects are dropped.
      fields["id"] = document.id();
      if (auto link = journals::normalizeShareLink(fields, now, settings.appScheme, settings.shareBaseUrl)) cloud.push_back(*link);
    }
    auto merge = std::make_shared<ShareLinkMerge>(mergeShareLinks(local_links, cloud, uid, display_name));
    auto writes = std::make_shared<std::vector<DocumentWrite>>(merge->writes);
    // Upload failures are left for the next run; the local list is stored either way.
    commit_writes(services, collection, writes, 0, [&services, merge, taken, done](Status) {
      // Like the uploads, a failed store of the links is left for the next run.
      (void)write_if_unchanged(services, taken, [&]() { return journals::replaceShareLinks(services, merge->links); });
      // Once the local list and the cloud query succeeded, this step reports success whatever the
      // commit and the local store returned.
      done(Status::Ok());
    });
  });
}

Result<std::string> localSyncAccount(Services& services) {
  // A missing key reads as "", meaning no account owns this device's journals and forms yet; a
  // store error is passed on.
  auto stored = services.store().getItem(kSyncAccountKey);
  if (!stored.ok()) return stored.status();
  return stored.value().value_or("");
}

Status claimLocalSyncDataForCurrentUser(Services& services) {
  auto uid = documents::signed_in_user_id(services);
  if (!uid) return Status::Unavailable("sync/not-signed-in: nobody is signed in");
  // The memory on this device comes along with the journals and forms: one choice, one account.
  IVRA_TRY_STATUS(memory::releaseIvraContinuityAccount(services));
  // Set only after the continuity account was released, so a failed release changes nothing; with
  // the key equal to this uid, check_ownership lets the next run merge into it.
  return services.store().setItem(kSyncAccountKey, *uid);
}

// ---- the run ----

namespace {

// Run state of one uid; lastStartMs of -1 means no run has started, and every waiter is answered
// in finish_run.
struct UserRun {
  bool running = false;
  int64_t lastStartMs = -1;
  std::optional<Json> lastResult;
  std::vector<ResultDone> waiters;
  // Forced calls made while a run was going: they get a run of their own once it ends, since the
  // running one may have read this device before the change that prompted them.
  std::vector<ResultDone> forcedWaiters;
};

// Reached through services.state<SyncState>(), so every call for a uid finds the same UserRun;
// operator[] creates it on first use.
struct SyncState {
  std::map<std::string, UserRun> runs;
};

struct ModuleEntry {
  const char* name;
  bool required;
};

// Modules run in this order. Only ivra_continuity is required, so only its failure sets ok to
// false; failures of the others set only hasFailures.
const ModuleEntry kModules[] = {
    {"thought_journal", false}, {"daily_journal", false}, {"therapy_forms", false}, {"ivra_continuity", true}};

// The answer when no run happened; finish_run starts from it and sets skipped to false.
Json skipped_result() {
  return Json{{"ok", true},
              {"skipped", true},
              {"hasFailures", false},
              {"failedModules", Json::array()},
              {"requiredFailedModules", Json::array()},
              {"results", Json::array()}};
}

// Collected by one run. Ownership is decided once at the start and applies to all three journal
// and form modules.
struct RunProgress {
  std::string uid;
  bool force = false;
  Status ownership;  // why this device's journals and forms may not be synchronised into the account
  bool ownership_held = false;  // they belong to another account: held for the person's choice
  Json results = Json::array();
};

// Example: thought_journal fails and ivra_continuity succeeds, giving failedModules
// ["thought_journal"], requiredFailedModules [], hasFailures true and ok true.
void finish_run(Services& services, std::shared_ptr<RunProgress> progress) {
  Json result = skipped_result();
  result["skipped"] = false;
  for (const auto& entry : progress->results) {
    if (entry["ok"] == true) continue;
    result["failedModules"].push_back(entry["module"]);
    if (entry["required"] == true) result["requiredFailedModules"].push_back(entry["module"]);
  }
  result["results"] = progress->results;
  result["hasFailures"] = !result["failedModules"].empty();
  result["ok"] = result["requiredFailedModules"].empty();
  UserRun& run = services.state<SyncState>().runs[progress->uid];
  run.lastResult = result;
  // The run is marked finished and its lists are moved out and cleared before any callback runs,
  // so a waiter calling runCloudSyncForUser again finds no run going and empty lists.
  run.running = false;
  auto waiters = std::move(run.waiters);
  run.waiters.clear();
  auto forced = std::move(run.forcedWaiters);
  run.forcedWaiters.clear();
  services.emit("cloudSync.finished", result);
  for (auto& waiter : waiters) waiter(result);
  if (forced.empty()) return;
  // All forced callers from the finished run share one new forced run: the first starts it and the
  // rest join its waiters.
  services.scheduler().post([&services, uid = progress->uid, forced = std::move(forced)]() mutable {
    auto first = std::move(forced.front());
    forced.erase(forced.begin());
    UserRun& again = services.state<SyncState>().runs[uid];
    runCloudSyncForUser(services, uid, true, std::move(first));
    // The `again` reference stays valid across the call because std::map does not move its
    // elements when entries are added.
    for (auto& waiter : forced) again.waiters.push_back(std::move(waiter));
  });
}

// Every held module's error message starts with this code followed by a colon.
constexpr const char* kOtherAccountCode = "cloud_sync_other_account";

// Data held back because it belongs to another account (`held`) is waiting for the person's
// choice; the run has not failed for it.
void record(std::shared_ptr<RunProgress> progress, const ModuleEntry& module, const Status& status, bool held) {
  // A held module counts as not required, so held continuity data does not set ok to false. A
  // failed status with no message records "cloud_sync_failed".
  progress->results.push_back({{"module", module.name},
                               {"ok", status.ok()},
                               {"required", module.required && !held},
                               {"error", status.ok() ? Json(nullptr)
                                                     : Json(status.message().empty() ? "cloud_sync_failed" : status.message())}});
}

void run_module(Services& services, std::shared_ptr<RunProgress> progress, size_t index) {
  if (index >= std::size(kModules)) return finish_run(services, progress);
  const ModuleEntry& module = kModules[index];
  // `module` refers into the static kModules array, so the reference capture stays valid. The next
  // module is posted to the scheduler instead of called directly, so a module answering
  // synchronously does not nest the rest of the run in its stack.
  auto go_on = [&services, progress, index, &module](const Status& status, bool held) {
    record(progress, module, status, held);
    services.scheduler().post([&services, progress, index]() { run_module(services, progress, index + 1); });
  };
  auto next = [go_on](Status status) { go_on(status, false); };
  const std::string name = module.name;
  // Continuity does not depend on the journal and form ownership: it checks the signed-in person
  // and compares the memory mirror's own account.
  if (name == "ivra_continuity") {
    Status status = check_signed_in(services, progress->uid);
    if (!status.ok()) return next(status);
    std::string mirrored_with = memory::ivraContinuityAccount(services);
    // An empty mirror account lets the memory sync for this uid; a different account holds it back
    // as held.
    if (!mirrored_with.empty() && mirrored_with != progress->uid) {
      return go_on(Status::PermissionDenied(std::string(kOtherAccountCode) +
                                            ": this device's memory belongs to another account"),
                   true);
    }
    return memory::syncIvraContinuityForUser(services, progress->uid, progress->force, next);
  }
  // For the other modules, a failed ownership check is recorded without any read or write, held or
  // not as check_ownership decided.
  if (!progress->ownership.ok()) return go_on(progress->ownership, progress->ownership_held);
  if (name == "thought_journal") return syncThoughtJournalForUser(services, progress->uid, next);
  if (name == "daily_journal") return syncDailyJournalForUser(services, progress->uid, next);
  syncTherapyFormsForUser(services, progress->uid, next);
}

// This device's journals and forms go into `uid` only when they were last synchronised with it,
// or with nobody (then they become this account's).
// `held`: they belong to another account.
Status check_ownership(Services& services, const std::string& uid, bool& held) {
  // A sign-in failure leaves held false, so the modules record a plain failure.
  IVRA_TRY_STATUS(check_signed_in(services, uid));
  auto owner = localSyncAccount(services);
  if (!owner.ok()) return owner.status();
  // With no owner yet, the run claims this device's data for uid by storing it, and a failed store
  // fails the check.
  if (owner.value().empty()) return services.store().setItem(kSyncAccountKey, uid);
  if (owner.value() != uid) {
    held = true;
    return Status::PermissionDenied(std::string(kOtherAccountCode) +
                                    ": this device's journals and forms belong to another account");
  }
  return Status::Ok();
}

}  // namespace

void runCloudSyncForUser(Services& services, const std::string& uid, bool force, ResultDone done) {
  // An empty uid is answered at once and touches no run state.
  if (uid.empty()) return done(skipped_result());
  UserRun& run = services.state<SyncState>().runs[uid];
  if (run.running) {
    (force ? run.forcedWaiters : run.waiters).push_back(std::move(done));
    return;
  }
  const int64_t now = services.clock().now_ms();
  // Example: with the last start at 1,000,000 ms, an unforced call at 1,009,999 gets the last
  // result, and one at 1,010,000 starts a new run.
  if (!force && run.lastStartMs >= 0 && now - run.lastStartMs < kSyncMergeWindowMs) {
    return done(run.lastResult.value_or(skipped_result()));
  }
  run.running = true;
  run.lastStartMs = now;
  // The caller becomes the first waiter and is answered in finish_run like the others.
  run.waiters.push_back(std::move(done));
  auto progress = std::make_shared<RunProgress>();
  progress->uid = uid;
  progress->force = force;
  // Checked once, before any module, and it may store uid as this device's account.
  progress->ownership = check_ownership(services, uid, progress->ownership_held);
  run_module(services, progress, 0);
}

}  // namespace ivra::sync
