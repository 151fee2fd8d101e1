/*
 * Keeps the person's memory profile and thread continuity in step between the local store and the
 * account's documents under profiles/<uid>/, one pass at a time. A pass is a shared Pass object
 * carried through a chain of callbacks: set the status to "uploading" and check the local side is
 * readable, read six cloud sources, resolve them, merge them into the local store in one
 * transaction, upload what differs and then delete what the local side no longer has, take newer
 * threads from the cloud, upload every local thread, and finish. MirrorState, kept per Services,
 * holds the running pass and the extra-pass request shared by every call. A call made while a pass
 * runs either joins that pass's waiters or asks for one more pass, which finish starts through the
 * scheduler. The `writing` flag makes sync calls made during the pass's own local writes return at
 * once.
 */
#include "memory/continuity_mirror.h"

#include <sodium.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "services/signin/auth_client.h"
#include "threads/threads.h"
#include "frame/boot.h"
#include "memory/continuity_store.h"
#include "memory/memory_extraction.h"
#include "memory/profile_archive.h"
#include "memory/thread_archive.h"
#include "runtime/operations.h"
#include "runtime/text.h"
#include "services/cloud/cloud_binding.h"
#include "services/documents/documents_client.h"

namespace ivra::memory {

namespace {

using documents::CollectionPath;
using documents::DocumentPath;
using documents::Query;
using documents::Snapshot;

// Under profiles/<uid>/: meta, archive and archiveIndex are documents of the first collection; the
// others hold one document per archive chunk, record, tombstone or thread.
constexpr const char* kMetaCollection = "ivraMemory";
constexpr const char* kChunkCollection = "ivraMemoryArchiveChunks";
constexpr const char* kRecordCollection = "ivraMemoryRecords";
constexpr const char* kTombstoneCollection = "ivraMemoryRecordTombstones";
constexpr const char* kThreadCollection = "ivraThreads";
// Writes per commit, below the database's limit of 500.
constexpr size_t kWritesPerCommit = 400;

struct Pass;

// Shared state of the mirror for one Services, reached through services.state<MirrorState>(); it
// allows at most one running pass, and any number of requests that arrive during that pass
// collapse into one extra pass.
struct MirrorState {
  std::shared_ptr<Pass> running;
  bool again = false;                       // one more pass once the running one ends
  // The uid for the extra pass; when several calls ask for one, the last caller's uid is used.
  std::string again_uid;
  // Callbacks of those calls, answered by the extra pass or by whichever pass is running when it
  // is scheduled.
  std::vector<ContinuitySyncDone> again_waiters;
  // Start time of the latest pass, which the minimum interval between unforced passes is measured
  // from.
  std::optional<int64_t> last_start;
  std::optional<int64_t> app_started_at;    // the first time this core's mirror was used
  bool local_reload_done = false;           // the running pass has read its local state for upload
  bool writing = false;                     // the running pass is writing the local store
  // A copy of the report of the last pass to finish, returned by lastContinuityPassReport.
  ContinuityPassReport last_report;
  // Passes started so far; each pass's passNumber is this count after the increment.
  int passes = 0;
};

// Everything one pass reads and builds. It is held by shared_ptr and captured by each callback, so
// it lives until the last callback has run, even after finish clears MirrorState::running.
struct Pass {
  Services* services = nullptr;
  std::string uid;
  int64_t started = 0;
  // Each waiter is called exactly once, in finish, with the pass's final status.
  std::vector<ContinuitySyncDone> waiters;
  ContinuityPassReport report;

  // The cloud as read.
  std::optional<Json> cloud_meta_doc;     // payload of ivraMemory/meta
  std::optional<Json> cloud_archive_doc;  // payload of ivraMemory/archive
  std::optional<Json> cloud_index_doc;    // payload of ivraMemory/archiveIndex
  // Filled in by the paging reads; thread_docs is filled later by the threads step.
  std::vector<Snapshot> chunk_docs, record_docs, tombstone_docs, thread_docs;
  std::vector<ContinuityRecord> cloud_records;        // resolved
  std::vector<ContinuityTombstone> cloud_tombstones;  // resolved
  std::map<std::string, Json> cloud_record_json;      // key -> record as read, normalised, "synced"
  // Keyed by trimmed record key; emplace keeps the path of the first document read for a key, and
  // these paths are the ones deleted when the local side lacks the key.
  std::map<std::string, DocumentPath> cloud_record_path;
  std::map<std::string, ContinuityTombstone> cloud_tombstone_by_key;
  std::map<std::string, DocumentPath> cloud_tombstone_path;
  // Normalised cloud chunks by chunkId; the upload uses them to skip chunks whose compared fields
  // are unchanged.
  std::map<std::string, Json> cloud_chunk_by_id;

  // The local state after the merge.
  ContinuityLocalState local;
  // The merged archive as reloaded after saving; its chunks and counts feed the archive uploads.
  Json archive;
};

// Two lowercase hex digits per byte, high nibble first: the byte 0xa3 gives "a3", so a 32-byte
// digest gives 64 characters.
std::string hex(const unsigned char* bytes, size_t size) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// Returns 0 when the value is not an object, the field is missing or not a number, or it is not
// positive, so 0 also means "absent". Fractions are truncated: 12.9 gives 12, and -5 gives 0.
int64_t number_field(const Json& object, const char* name) {
  if (!object.is_object()) return 0;
  auto found = object.find(name);
  if (found == object.end() || !found->is_number()) return 0;
  double value = found->get<double>();
  return value > 0 ? static_cast<int64_t>(value) : 0;
}

// Returns "" when the value is not an object or the field is missing or not a string.
std::string text_field(const Json& object, const char* name) {
  if (!object.is_object()) return "";
  auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// A document's payload: its `data`, or the document itself when it has none.
Json payload_of(const Json& document) {
  // Only an object `data` counts; a document whose `data` is a string or array is returned whole.
  if (document.is_object() && document.contains("data") && document["data"].is_object()) return document["data"];
  return document;
}

// Wraps a payload as version 1 with its type, the client time `updatedAtMs` (what the paged reads
// order by and the thread step compares), and a server timestamp.
Json envelope(const char* type, int64_t updated_at_ms, Json payload) {
  return Json{{"v", 1},
              {"type", type},
              {"updatedAtMs", updated_at_ms},
              {"updatedAt", documents::server_timestamp()},
              {"data", std::move(payload)}};
}

// The envelope fields are written whole (so a field the payload no longer has leaves the cloud
// copy too); fields of the document outside the envelope are kept.
documents::SetOptions envelope_merge() {
  documents::SetOptions options;
  options.merge_fields = {"v", "type", "updatedAtMs", "updatedAt", "data"};
  return options;
}

// Takes the record by value, so the caller's copy keeps its own syncState. Both the cloud copy and
// the local one are put in this form before they are compared, so a difference in sync state alone
// never causes an upload.
Json record_for_cloud(ContinuityRecord record) {
  record.syncState = "synced";
  return record.to_json();
}

// The path profiles/<uid>/<id>; an invalid path comes back as a failed Result, and the callers
// pass that failure on.
Result<CollectionPath> collection(const std::string& uid, const char* id) {
  return CollectionPath::of({"profiles", uid, id});
}

// ---- Requests ----------------------------------------------------------------------------------

// Runs `count` asynchronous steps and calls `done` once all ended, with the first failure.
struct Join {
  // Calls still expected; `done` runs on the call that brings this to zero, so the callback must
  // be called exactly `count` times.
  int left = 0;
  Status first = Status::Ok();
  std::function<void(Status)> done;
  static std::function<void(Status)> make(int count, std::function<void(Status)> done) {
    auto join = std::make_shared<Join>();
    join->left = count;
    join->done = std::move(done);
    return [join](Status status) {
      // Only the first failure is kept; later failures are dropped, and the remaining calls are
      // still counted.
      if (!status.ok() && join->first.ok()) join->first = status;
      if (--join->left == 0) join->done(join->first);
    };
  }
};

// Reads profiles/<uid>/ivraMemory/<id>. A missing document leaves `*into` empty and is not an
// error; a failed path or read is passed to `done`, and each read counts one request.
void read_document(std::shared_ptr<Pass> pass, const char* id, std::optional<Json>* into, std::function<void(Status)> done) {
  auto folder = collection(pass->uid, kMetaCollection);
  if (!folder.ok()) return done(folder.status());
  auto path = folder.value().doc(id);
  if (!path.ok()) return done(path.status());
  ++pass->report.requests;
  documents::get(*pass->services, path.value(), [into, done](Result<Snapshot> snapshot) {
    if (!snapshot.ok()) return done(snapshot.status());
    if (snapshot.value().exists) *into = payload_of(snapshot.value().data);
    done(Status::Ok());
  });
}

// Every document of a collection, page by page in `updatedAtMs` order; each page starts after the
// last document of the previous one (its time and its id), so documents with equal times are
// neither skipped nor read twice.
void read_pages(std::shared_ptr<Pass> pass, CollectionPath folder, std::vector<Snapshot>* into,
                std::optional<std::pair<int64_t, std::string>> after, std::function<void(Status)> done) {
  Query query = Query::collection(folder);
  // The document name breaks ties between equal times, so the cursor of (time, id) is unique.
  query.order_by("updatedAtMs").order_by("__name__").limit(IVRA_CONTINUITY_SYNC_PAGE_SIZE);
  if (after) query.start_after(Json::array({after->first, after->second}));
  ++pass->report.requests;
  documents::run_query(*pass->services, query, [pass, folder, into, done](Result<std::vector<Snapshot>> page) {
    if (!page.ok()) return done(page.status());
    size_t count = page.value().size();
    for (auto& snapshot : page.value()) into->push_back(std::move(snapshot));
    // A short page ends the read. A full page always asks for one more, so with a page size of
    // 100, 250 documents take three queries and exactly 200 documents also take three, the last
    // one empty.
    if (count < static_cast<size_t>(IVRA_CONTINUITY_SYNC_PAGE_SIZE)) return done(Status::Ok());
    const Snapshot& last = into->back();
    // The cursor is taken from the last stored snapshot, read with number_field, so it matches the
    // order the query used only for positive numeric stamps.
    read_pages(pass, folder, into, std::make_pair(number_field(last.data, "updatedAtMs"), last.id()), done);
  });
}

void read_collection(std::shared_ptr<Pass> pass, const char* id, std::vector<Snapshot>* into, std::function<void(Status)> done) {
  auto folder = collection(pass->uid, id);
  if (!folder.ok()) return done(folder.status());
  read_pages(pass, folder.value(), into, std::nullopt, done);
}

// One write of a batch: a merge-set of the envelope fields, or a deletion when `data` is empty.
struct Write {
  DocumentPath path;
  std::optional<Json> data;  // none: a deletion
};

// Commits the writes in batches, one after the other.
void commit_writes(std::shared_ptr<Pass> pass, std::shared_ptr<std::vector<Write>> writes, size_t from,
                   std::function<void(Status)> done) {
  // Past the end means every batch succeeded; an empty list succeeds without a request.
  if (from >= writes->size()) return done(Status::Ok());
  documents::WriteBatch batch;
  // Example: with 950 writes and from = 800, this batch covers 800 to 949.
  size_t end = std::min(writes->size(), from + kWritesPerCommit);
  for (size_t i = from; i < end; ++i) {
    const Write& write = (*writes)[i];
    if (write.data) {
      batch.set(write.path, *write.data, envelope_merge());
    } else {
      batch.remove(write.path);
    }
  }
  ++pass->report.requests;
  // The next batch starts only in this callback, so batches never overlap. After the first failure
  // no later batch is sent, and batches already committed stay in the cloud.
  documents::commit(*pass->services, batch, [pass, writes, end, done](Status status) {
    if (!status.ok()) return done(status);
    commit_writes(pass, writes, end, done);
  });
}

// Deletions whose failure does not fail the pass.
void delete_quietly(std::shared_ptr<Pass> pass, std::vector<DocumentPath> paths, std::function<void()> done) {
  // No request is made when there is nothing to delete.
  if (paths.empty()) return done();
  auto writes = std::make_shared<std::vector<Write>>();
  for (auto& path : paths) writes->push_back(Write{std::move(path), std::nullopt});
  // The status is ignored, so the pass goes on whether or not the deletions went through.
  commit_writes(pass, writes, 0, [done](Status) { done(); });
}

// The document id comes from continuityCloudDocumentId, so keys that are not valid ids still get a
// usable one.
Result<DocumentPath> document_in(const std::string& uid, const char* folder_id, const std::string& key) {
  auto folder = collection(uid, folder_id);
  if (!folder.ok()) return folder.status();
  return folder.value().doc(continuityCloudDocumentId(key));
}

// ---- The pass ----------------------------------------------------------------------------------

void finish(std::shared_ptr<Pass> pass, Status status);

Json current_status(Services& services) { return loadIvraContinuitySyncStatus(services); }

// Read-modify-write of the stored sync status. Upload and download times are changed only when
// given, lastError is set when `error` is given and removed otherwise, and a failed save is
// ignored.
void set_status(Services& services, const std::string& state, std::optional<int64_t> upload, std::optional<int64_t> download,
                std::optional<std::string> error = std::nullopt) {
  Json status = current_status(services);
  status["state"] = state;
  status["updatedAt"] = services.clock().now_ms();
  if (upload) status["lastUploadAt"] = *upload;
  if (download) status["lastDownloadAt"] = *download;
  if (error) {
    status["lastError"] = *error;
  } else {
    status.erase("lastError");
  }
  (void)saveIvraContinuitySyncStatus(services, status);
}

// Step 3: what the cloud holds, resolved.
void resolve_cloud(Pass& pass, int64_t now) {
  Json meta = pass.cloud_meta_doc.value_or(Json());
  // A meta without a numeric version counts as version 0.
  int version = meta.is_object() && meta.value("version", Json()).is_number() ? meta["version"].get<int>() : 0;
  std::vector<ContinuityRecord> meta_records;
  if (meta.is_object() && meta.contains("memoryRecords") && meta["memoryRecords"].is_array()) {
    for (const auto& element : meta["memoryRecords"]) {
      if (auto record = normalizeContinuityMemoryRecord(element, now)) meta_records.push_back(std::move(*record));
    }
  }
  std::vector<ContinuityRecord> records;
  std::vector<ContinuityTombstone> tombstones;
  for (const auto& doc : pass.record_docs) {
    auto record = normalizeContinuityMemoryRecord(payload_of(doc.data), now);
    if (!record) continue;  // no key or no text: skipped
    // Records are keyed by their trimmed key, here and wherever keys are compared in the merge and
    // upload.
    std::string key = text::trim(record->key);
    pass.cloud_record_json[key] = record_for_cloud(*record);
    pass.cloud_record_path.emplace(key, doc.path);
    records.push_back(std::move(*record));
  }
  for (const auto& doc : pass.tombstone_docs) {
    auto tombstone = normalizeContinuityRecordTombstone(payload_of(doc.data), now);
    if (!tombstone) continue;
    pass.cloud_tombstone_by_key[tombstone->key] = *tombstone;
    pass.cloud_tombstone_path.emplace(tombstone->key, doc.path);
    tombstones.push_back(std::move(*tombstone));
  }
  // An older meta that still carries records is taken as the whole cloud state: record and
  // tombstone documents are ignored for the merge, though their paths stay listed for the upload
  // to compare and delete.
  if (version < IVRA_CONTINUITY_META_VERSION && !meta_records.empty()) {
    pass.cloud_records = mergeContinuityMemoryRecordLists(meta_records, {});
    pass.cloud_tombstones.clear();
    return;
  }
  // Otherwise the record documents are merged with any records the meta still lists, and the
  // tombstones are then applied to the result.
  auto resolved = resolveContinuityRecordStoreState(mergeContinuityMemoryRecordLists(records, meta_records), tombstones);
  pass.cloud_records = std::move(resolved.records);
  pass.cloud_tombstones = std::move(resolved.tombstones);
}

// Steps 4 to 7, in one store transaction: the local memory and archive are read again here, so
// whatever changed locally while the cloud was being read is part of the merge.
Status merge_into_local(Pass& pass, int64_t now) {
  Services& services = *pass.services;
  // The reads and saves below belong to one group; a return before group.commit() leaves the
  // commit undone, and the pass keeps none of the results.
  KvStore::Group group(services.store());
  auto local = loadIvraContinuityLocalState(services);
  if (!local.ok()) return local.status();
  auto local_archive = loadIvraMemoryArchive(services);
  if (!local_archive.ok()) return local_archive.status();

  // 4. The profile archive.
  Json cloud_archive = pass.cloud_archive_doc.value_or(Json::object());
  Json chunks = Json::array();
  for (const auto& doc : pass.chunk_docs) {
    Json chunk = normalizeIvraMemoryArchiveChunk(payload_of(doc.data), now);
    if (chunk.is_null()) continue;
    // Each chunk is kept by chunkId; a later document with the same id replaces the earlier one in
    // this map.
    pass.cloud_chunk_by_id[chunk["chunkId"].get<std::string>()] = chunk;
    chunks.push_back(std::move(chunk));
  }
  // The cloud archive document and the chunk documents are merged first, and that result is then
  // merged with the local archive.
  Json from_cloud = mergeIvraMemoryArchives(cloud_archive, Json{{"chunks", chunks}, {"updatedAt", number_field(cloud_archive, "updatedAt")}}, now);
  Json archive = mergeIvraMemoryArchives(local_archive.value(), from_cloud, now);
  const Json index = pass.cloud_index_doc.value_or(Json::object());
  // The newest of four stamps, and never earlier than now: for example, local 100, cloud 200,
  // index 150 and now 500 give 500.
  archive["updatedAt"] = std::max({number_field(local_archive.value(), "updatedAt"), number_field(cloud_archive, "updatedAt"),
                                   number_field(index, "updatedAt"), now});
  int64_t compacted = std::max({number_field(local_archive.value(), "lastCompactedAt"),
                                number_field(cloud_archive, "lastCompactedAt"), number_field(index, "lastCompactedAt")});
  // lastCompactedAt is written only when some source has a positive value.
  if (compacted > 0) archive["lastCompactedAt"] = compacted;
  IVRA_TRY_STATUS(saveIvraMemoryArchive(services, archive));

  // 5. Records and tombstones.
  const ContinuityLocalState& l = local.value();
  auto records = mergeContinuityMemoryRecordLists(l.records, pass.cloud_records);
  Json stones_l = Json::array(), stones_c = Json::array();
  for (const auto& t : l.tombstones) stones_l.push_back(t.to_json());
  for (const auto& t : pass.cloud_tombstones) stones_c.push_back(t.to_json());
  // Tombstones are merged in their JSON form, and the resolve then applies them to the merged
  // records.
  auto tombstones = mergeContinuityRecordTombstoneLists(stones_l, stones_c, now);
  auto resolved = resolveContinuityRecordStoreState(records, tombstones);

  // 6. The meta: the device's fields, the summaries by their own times.
  Json meta = l.meta;
  if (pass.cloud_meta_doc && pass.cloud_meta_doc->is_object()) {
    Json c = normalizeIvraContinuityMeta(*pass.cloud_meta_doc, pass.cloud_records, now);
    // Cloud meta fields fill only names the local meta lacks; for any field present on both sides,
    // the local value stays except the two summaries below.
    for (const auto& [name, value] : c.items()) {
      if (!meta.contains(name)) meta[name] = value;
    }
    for (const char* field : {"memorySummary", "styleSummary"}) {
      std::string at = std::string(field) + "UpdatedAt";
      // A summary's own stamp is used, or the meta's updatedAt when that is 0. For example, cloud
      // summary stamp 0 with cloud updatedAt 300, against local summary stamp 250, takes the cloud
      // summary and records 300. Ties keep the local one.
      int64_t c_at = number_field(c, at.c_str()) ? number_field(c, at.c_str()) : number_field(c, "updatedAt");
      int64_t l_at = number_field(l.meta, at.c_str()) ? number_field(l.meta, at.c_str()) : number_field(l.meta, "updatedAt");
      if (c_at > l_at) {
        meta[field] = c[field];
        meta[at] = c_at;
      }
    }
    meta["updatedAt"] = std::max({number_field(l.meta, "updatedAt"), number_field(c, "updatedAt"), now});
  } else {
    meta["updatedAt"] = std::max(number_field(l.meta, "updatedAt"), now);
  }
  // Lines whose record a tombstone took away leave the bank and corpus too; otherwise the
  // normalisation would lift them back into fresh records that outlive the removal.
  std::set<std::string> gone;
  {
    // The set mixes line keys and record keys: a bank or corpus line is dropped when its line key
    // equals either one, or equals a tombstone key.
    std::set<std::string> kept;
    for (const auto& record : resolved.records) kept.insert(text::trim(record.key));
    for (const auto& record : l.records) {
      if (kept.count(text::trim(record.key))) continue;
      gone.insert(ivraContinuityMemoryLineKey(record.text));
      gone.insert(text::trim(record.key));
    }
    for (const auto& tombstone : resolved.tombstones) gone.insert(tombstone.key);
    // Removing "" means a line whose line key is empty is never dropped.
    gone.erase("");
  }
  for (const char* list : {"memoryBank", "memoryCorpus"}) {
    if (!meta.contains(list) || !meta[list].is_array()) continue;
    Json lines = Json::array();
    for (const auto& line : meta[list]) {
      // Non-string lines are always kept.
      if (line.is_string() && gone.count(ivraContinuityMemoryLineKey(line.get<std::string>()))) continue;
      lines.push_back(line);
    }
    meta[list] = lines;
  }
  Json record_list = Json::array();
  for (const auto& record : resolved.records) record_list.push_back(record.to_json());
  // The meta's record list is replaced whole by the resolved records.
  meta["memoryRecords"] = record_list;
  PersistOptions options;
  options.markDirty = false;
  Json stone_list = Json::array();
  for (const auto& t : resolved.tombstones) stone_list.push_back(t.to_json());
  options.tombstones = stone_list;
  auto persisted = persistIvraContinuityMeta(services, meta, options);
  if (!persisted.ok()) return persisted.status();

  // 7. What is now stored, for the upload.
  auto reloaded = loadIvraContinuityLocalState(services);
  if (!reloaded.ok()) return reloaded.status();
  auto reloaded_archive = loadIvraMemoryArchive(services);
  if (!reloaded_archive.ok()) return reloaded_archive.status();
  IVRA_TRY_STATUS(group.commit());
  pass.local = std::move(reloaded).value();
  pass.archive = std::move(reloaded_archive).value();
  return Status::Ok();
}

// Steps 8 to 11: the writes that bring the cloud to the local state.
Result<std::vector<Write>> upload_writes(Pass& pass, std::vector<DocumentPath>& deletions, int64_t now) {
  std::vector<Write> writes;
  const Json& meta = pass.local.meta;
  Json meta_payload = meta;
  // Records travel as their own documents, so the meta document goes up without its record list.
  meta_payload.erase("memoryRecords");
  auto meta_path = document_in(pass.uid, kMetaCollection, "meta");
  if (!meta_path.ok()) return meta_path.status();
  writes.push_back({meta_path.value(), envelope("ivra_memory_meta", number_field(meta, "updatedAt"), meta_payload)});

  const Json& archive = pass.archive;
  Json index = {{"version", archive.value("version", Json(IVRA_MEMORY_ARCHIVE_VERSION))},
                {"updatedAt", number_field(archive, "updatedAt")},
                {"archivedRecordCount", number_field(archive, "archivedRecordCount")},
                {"archiveApproxBytes", number_field(archive, "archiveApproxBytes")},
                {"lastCompactedAt", number_field(archive, "lastCompactedAt")},
                {"chunkCount", archive.value("chunks", Json::array()).size()}};
  auto index_path = document_in(pass.uid, kMetaCollection, "archiveIndex");
  if (!index_path.ok()) return index_path.status();
  // The index is stamped with the later of the archive and meta times.
  writes.push_back({index_path.value(), envelope("ivra_memory_archive_index",
                                                 std::max(number_field(archive, "updatedAt"), number_field(meta, "updatedAt")), index)});

  for (const auto& chunk : archive.value("chunks", Json::array())) {
    std::string id = text_field(chunk, "chunkId");
    auto found = pass.cloud_chunk_by_id.find(id);
    bool same = found != pass.cloud_chunk_by_id.end();
    if (same) {
      // A chunk already in the cloud is re-uploaded only if one of these four fields differs;
      // other fields are not compared.
      for (const char* field : {"sourceHash", "recordCount", "endUpdatedAt", "promotedMemoryKeys"}) {
        if (found->second.value(field, Json()) != chunk.value(field, Json())) same = false;
      }
    }
    if (same) continue;
    Json payload = chunk;
    if (payload.contains("records") && payload["records"].is_array()) {
      for (auto& record : payload["records"]) {
        if (record.is_object()) record["syncState"] = "synced";
      }
    }
    auto path = document_in(pass.uid, kChunkCollection, id);
    if (!path.ok()) continue;  // an id no document can carry stays local
    // Example: endUpdatedAt 700, createdAt 650 and archive updatedAt 900 give the stamp 900.
    int64_t at = std::max({number_field(chunk, "endUpdatedAt"), number_field(chunk, "createdAt"), number_field(archive, "updatedAt")});
    writes.push_back({path.value(), envelope("ivra_memory_archive_chunk", at, payload)});
    ++pass.report.uploadedChunks;
  }

  std::set<std::string> local_keys;
  for (const auto& record : pass.local.records) {
    std::string key = text::trim(record.key);
    local_keys.insert(key);
    Json cloud_form = record_for_cloud(record);
    auto found = pass.cloud_record_json.find(key);
    // Skipped when the cloud copy as read equals the local record in cloud form; unlike a chunk, a
    // record whose path fails fails the whole upload.
    if (found != pass.cloud_record_json.end() && found->second == cloud_form) continue;
    auto path = document_in(pass.uid, kRecordCollection, key);
    if (!path.ok()) return path.status();
    writes.push_back({path.value(), envelope("ivra_memory_record", record.updatedAt, cloud_form)});
    ++pass.report.uploadedRecords;
  }
  // Each cloud record document whose trimmed key no local record has is deleted.
  for (const auto& [key, path] : pass.cloud_record_path) {
    if (local_keys.count(key)) continue;
    deletions.push_back(path);
    ++pass.report.deletedRecords;
  }

  std::set<std::string> local_stones;
  for (const auto& tombstone : pass.local.tombstones) {
    local_stones.insert(tombstone.key);
    auto found = pass.cloud_tombstone_by_key.find(tombstone.key);
    // A tombstone is re-uploaded unless the cloud has one with the same key, time and reason.
    if (found != pass.cloud_tombstone_by_key.end() && found->second.updatedAt == tombstone.updatedAt &&
        found->second.reason == tombstone.reason) {
      continue;
    }
    auto path = document_in(pass.uid, kTombstoneCollection, tombstone.key);
    if (!path.ok()) return path.status();
    writes.push_back({path.value(), envelope("ivra_memory_record_tombstone", tombstone.updatedAt, tombstone.to_json())});
    ++pass.report.uploadedTombstones;
  }
  for (const auto& [key, path] : pass.cloud_tombstone_path) {
    if (local_stones.count(key)) continue;
    deletions.push_back(path);
    ++pass.report.deletedTombstones;
  }
  (void)now;
  return writes;
}

// Step 13: newer thread continuity from the cloud.
Status take_threads(Pass& pass) {
  Services& services = *pass.services;
  KvStore::Group group(services.store());
  auto index = conversation::readThreadIndex(services);
  if (!index.ok()) return index.status();
  std::map<std::string, Json> local;
  for (const auto& entry : index.value()) {
    // Entries without a string id cannot be matched and are left out of the map.
    if (entry.is_object() && entry.value("id", Json()).is_string()) local[entry["id"].get<std::string>()] = entry;
  }
  for (const auto& doc : pass.thread_docs) {
    Json payload = payload_of(doc.data);
    std::string id = text_field(payload, "threadId");
    // An id from the cloud becomes a store key only when it is one safe path segment.
    if (id.empty() || !conversation::isSafeThreadId(id)) continue;
    Json cloud_entry = payload.value("threadIndex", Json::object());
    if (!cloud_entry.is_object()) cloud_entry = Json::object();
    // The document's updatedAtMs is used, or the entry's own updatedAt when that is 0.
    int64_t cloud_at = number_field(doc.data, "updatedAtMs");
    if (!cloud_at) cloud_at = number_field(cloud_entry, "updatedAt");
    auto found = local.find(id);
    if (found != local.end()) {
      int64_t local_at = number_field(found->second, "updatedAt");
      // The document's own stamp may be a device's start time; an entry older than this device's
      // is never taken over it.
      if (cloud_at <= local_at || number_field(cloud_entry, "updatedAt") <= local_at) continue;
    }
    std::string summary = text_field(payload, "summary");
    if (payload.contains("archive") && payload["archive"].is_object()) {
      Json archive = normalizeIvraThreadArchive(payload["archive"], id);
      IVRA_TRY_STATUS(saveIvraThreadArchive(services, archive));
      frame::trackAnalyticsEvent("ivra_continuity_sync_download",
                                 Json{{"kind", "thread_archive"}, {"thread_id", id}, {"chunk_count", archive["chunks"].size()}});
    }
    // The summary is saved only when it is not blank.
    if (!text::trim(summary).empty()) IVRA_TRY_STATUS(conversation::saveThreadSummary(services, id, summary));
    // The local entry is the base, the cloud entry's fields override it, and the id is forced to
    // the document's threadId. The summary comes from the cloud when it is non-empty and otherwise
    // from the local entry.
    Json entry = found != local.end() ? found->second : Json{{"id", id}};
    for (const auto& [name, value] : cloud_entry.items()) entry[name] = value;
    entry["id"] = id;
    entry["summary"] = !summary.empty() ? summary : text_field(found != local.end() ? found->second : Json(), "summary");
    IVRA_TRY_STATUS(conversation::upsertThreadEntry(services, id, entry));
    ++pass.report.downloadedThreads;
  }
  return group.commit();
}

// Step 14: every local thread's document.
Result<std::vector<Write>> thread_writes(Pass& pass, int64_t app_started_at) {
  Services& services = *pass.services;
  auto index = conversation::readThreadIndex(services);
  if (!index.ok()) return index.status();
  std::vector<Write> writes;
  for (const auto& entry : index.value()) {
    std::string id = text_field(entry, "id");
    if (id.empty()) continue;
    auto summary = conversation::readThreadSummary(services, id);
    auto archive = loadIvraThreadArchive(services, id);
    // A thread whose summary or archive cannot be read is not uploaded: an empty copy would
    // replace the good one in the cloud.
    if (!summary.ok() || !archive.ok()) continue;
    // The archive is sent only when it has chunks; otherwise the field is null.
    bool has_chunks = archive.value().value("chunks", Json::array()).size() > 0;
    Json payload = {{"threadId", id},
                    {"summary", summary.value()},
                    {"topicKey", entry.value("topicKey", Json(""))},
                    {"topicTitle", entry.value("topicTitle", Json(""))},
                    {"threadIndex", entry},
                    {"archive", has_chunks ? archive.value() : Json(nullptr)}};
    // Stamps are never older than this core's first pass start, which is why the download requires
    // the entry's own updatedAt to be newer as well.
    int64_t at = std::max({number_field(entry, "updatedAt"), has_chunks ? number_field(archive.value(), "updatedAt") : 0,
                           app_started_at});
    auto path = document_in(pass.uid, kThreadCollection, id);
    if (!path.ok()) continue;
    writes.push_back({path.value(), envelope("ivra_thread_continuity", at, std::move(payload))});
  }
  pass.report.uploadedThreads = static_cast<int>(writes.size());
  return writes;
}

void threads_step(std::shared_ptr<Pass> pass) {
  Services& services = *pass->services;
  auto folder = collection(pass->uid, kThreadCollection);
  if (!folder.ok()) return finish(pass, folder.status());
  Query query = Query::collection(folder.value());
  // A single query, newest first: at most one page of thread documents is taken, and older ones
  // are not read.
  query.order_by("updatedAtMs", true).limit(IVRA_CONTINUITY_SYNC_PAGE_SIZE);
  ++pass->report.requests;
  documents::run_query(services, query, [pass](Result<std::vector<Snapshot>> docs) {
    if (!docs.ok()) return finish(pass, docs.status());
    Services& services = *pass->services;
    auto& state = services.state<MirrorState>();
    pass->thread_docs = std::move(docs).value();
    // While the pass writes threads, a sync call returns at once instead of queuing another pass.
    state.writing = true;
    Status taken = take_threads(*pass);
    state.writing = false;
    if (!taken.ok()) return finish(pass, taken);
    // Falls back to this pass's start when no first start was recorded.
    auto writes = thread_writes(*pass, state.app_started_at.value_or(pass->started));
    if (!writes.ok()) return finish(pass, writes.status());
    auto shared = std::make_shared<std::vector<Write>>(std::move(writes).value());
    commit_writes(pass, shared, 0, [pass](Status status) {
      if (!status.ok()) return finish(pass, status);
      Services& services = *pass->services;
      frame::trackAnalyticsEvent("ivra_continuity_sync_upload",
                                 Json{{"kind", "threads"}, {"thread_count", pass->report.uploadedThreads}});
      int64_t now = services.clock().now_ms();
      set_status(services, "idle", now, now);
      // The account uid is recorded only after a full successful pass; from then on this device
      // refuses to sync with any other uid until it is released.
      Json record = loadIvraContinuitySyncStatus(services);
      record["accountUid"] = pass->uid;
      (void)saveIvraContinuitySyncStatus(services, record);
      finish(pass, Status::Ok());
    });
  });
}

void upload_step(std::shared_ptr<Pass> pass) {
  Services& services = *pass->services;
  const int64_t now = services.clock().now_ms();
  std::vector<DocumentPath> deletions;
  auto writes = upload_writes(*pass, deletions, now);
  if (!writes.ok()) return finish(pass, writes.status());
  auto shared = std::make_shared<std::vector<Write>>(std::move(writes).value());
  // The deletions are captured by copy and run only after every write batch succeeded.
  commit_writes(pass, shared, 0, [pass, deletions](Status status) {
    if (!status.ok()) return finish(pass, status);
    delete_quietly(pass, deletions, [pass] {
      Services& services = *pass->services;
      const auto& metrics = pass->local.meta.value("continuityMetrics", Json::object());
      frame::trackAnalyticsEvent("ivra_continuity_sync_upload", Json{{"kind", "meta"},
                                                                     {"approved_count", number_field(metrics, "approvedCount")},
                                                                     {"pending_count", number_field(metrics, "pendingCount")}});
      frame::trackAnalyticsEvent("ivra_continuity_sync_upload",
                                 Json{{"kind", "memory_records"},
                                      {"record_count", pass->local.records.size()},
                                      {"uploaded_record_count", pass->report.uploadedRecords},
                                      {"deleted_record_count", pass->report.deletedRecords},
                                      {"tombstone_count", pass->local.tombstones.size()},
                                      {"uploaded_tombstone_count", pass->report.uploadedTombstones},
                                      {"deleted_tombstone_count", pass->report.deletedTombstones}});
      frame::trackAnalyticsEvent("ivra_continuity_sync_upload",
                                 Json{{"kind", "memory_archive"},
                                      {"chunk_count", pass->archive.value("chunks", Json::array()).size()},
                                      {"uploaded_chunk_count", pass->report.uploadedChunks},
                                      {"archived_record_count", number_field(pass->archive, "archivedRecordCount")}});
      // The upload time is recorded now; the download time is recorded when the threads step ends.
      set_status(services, "downloading", services.clock().now_ms(), std::nullopt);
      threads_step(pass);
    });
  });
}

void cloud_read_step(std::shared_ptr<Pass> pass) {
  // Seven calls are expected: the six reads plus the explicit call below. That extra call keeps
  // `done` from running before all six reads have been started, even if a read answers at once.
  auto joined = Join::make(7, [pass](Status status) {
    if (!status.ok()) return finish(pass, status);
    Services& services = *pass->services;
    auto& state = services.state<MirrorState>();
    const int64_t now = services.clock().now_ms();
    resolve_cloud(*pass, now);
    state.writing = true;
    Status merged = merge_into_local(*pass, now);
    state.writing = false;
    if (!merged.ok()) return finish(pass, merged);
    // From here on the pass no longer sees local changes, so a later unforced call asks for one
    // more pass instead of joining this one.
    state.local_reload_done = true;
    upload_step(pass);
  });
  read_document(pass, "meta", &pass->cloud_meta_doc, joined);
  read_document(pass, "archive", &pass->cloud_archive_doc, joined);
  read_document(pass, "archiveIndex", &pass->cloud_index_doc, joined);
  read_collection(pass, kChunkCollection, &pass->chunk_docs, joined);
  read_collection(pass, kRecordCollection, &pass->record_docs, joined);
  read_collection(pass, kTombstoneCollection, &pass->tombstone_docs, joined);
  joined(Status::Ok());
}

void start_pass(Services& services, const std::string& uid, std::vector<ContinuitySyncDone> waiters) {
  auto& state = services.state<MirrorState>();
  auto pass = std::make_shared<Pass>();
  pass->services = &services;
  pass->uid = uid;
  pass->started = services.clock().now_ms();
  pass->waiters = std::move(waiters);
  pass->report.ran = true;
  // Pass numbers start at 1 and count every pass started by this core.
  pass->report.passNumber = ++state.passes;
  state.running = pass;
  state.last_start = pass->started;
  state.local_reload_done = false;
  // Set only by the first pass and kept for later ones.
  if (!state.app_started_at) state.app_started_at = pass->started;
  // 1. "uploading"; 2. the local side must be readable before anything is read or written.
  set_status(services, "uploading", std::nullopt, std::nullopt);
  // Both loads only check that the local side is readable; their results are dropped, and the
  // merge reads the local state again.
  auto local = loadIvraContinuityLocalState(services);
  if (!local.ok()) return finish(pass, local.status());
  auto archive = loadIvraMemoryArchive(services);
  if (!archive.ok()) return finish(pass, archive.status());
  cloud_read_step(pass);
}

// Ends a pass: it records any error in the status, keeps the report, clears `running` when this is
// the running pass, calls the waiters, and then schedules the extra pass if one was asked for.
void finish(std::shared_ptr<Pass> pass, Status status) {
  Services& services = *pass->services;
  auto& state = services.state<MirrorState>();
  // Cleared here too, so a failure inside a write step cannot leave later calls ignored.
  state.writing = false;
  if (!status.ok()) {
    // An empty error message is replaced by a fixed code.
    std::string message = status.message().empty() ? "ivra_continuity_sync_failed" : status.message();
    set_status(services, "error", std::nullopt, std::nullopt, message);
  }
  state.last_report = pass->report;
  if (state.running == pass) state.running.reset();
  for (auto& waiter : pass->waiters) {
    if (waiter) waiter(status);
  }
  // The extra pass is posted to the scheduler rather than started here, so finish and its callers
  // unwind first. If another pass is running when the task runs, the waiters join that pass
  // instead of starting one.
  if (state.again && !state.running) {
    state.again = false;
    auto waiters = std::move(state.again_waiters);
    // The moved-from vector is cleared so that later requests start from an empty list.
    state.again_waiters.clear();
    std::string uid = state.again_uid;
    services.scheduler().post([&services, uid, waiters = std::move(waiters)]() mutable {
      auto& state = services.state<MirrorState>();
      if (state.running) {
        for (auto& waiter : waiters) state.running->waiters.push_back(std::move(waiter));
        return;
      }
      start_pass(services, uid, std::move(waiters));
    });
  }
}

}  // namespace

std::string continuityCloudDocumentId(const std::string& key) {
  // The trimmed key, percent-encoded, is used when that is a valid document id; otherwise the id
  // is "sha256_" followed by the 64 hex digits of the key as given, untrimmed.
  std::string id = text::percent_encode_component(text::trim(key));
  if (documents::check_document_id(id).ok()) return id;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  return "sha256_" + hex(digest, sizeof digest);
}

void syncIvraContinuityForUser(Services& services, const std::string& uid, bool force, ContinuitySyncDone done) {
  // Answers only synchronous exits; the callback is moved into a waiter list before any pass
  // starts.
  auto answer = [&done](Status status) {
    if (done) done(status);
  };
  // With no uid or no configured cloud there is nothing to do, and the answer is success.
  if (uid.empty() || !cloud::binding(services).configured) return answer(Status::Ok());
  if (!documents::check_document_id(uid).ok()) return answer(Status::InvalidArgument("Not a usable user id."));
  auto& state = services.state<MirrorState>();
  if (state.writing) return answer(Status::Ok());  // the pass's own local writes
  if (state.running) {
    // A forced call, or a change the running pass may no longer see, gets one more pass.
    if (force || state.local_reload_done) {
      state.again = true;
      state.again_uid = uid;
      if (done) state.again_waiters.push_back(std::move(done));
    } else if (done) {
      state.running->waiters.push_back(std::move(done));
    }
    return;
  }
  // One account's memory never goes into another's: a device mirrored with one account does not
  // upload into the next one that signs in (that takes the person's explicit choice, made
  // elsewhere, which clears the mark).
  std::string mirrored_with = ivraContinuityAccount(services);
  if (!mirrored_with.empty() && mirrored_with != uid) {
    return answer(Status::PermissionDenied("This device's memory is mirrored with another account."));
  }
  const int64_t now = services.clock().now_ms();
  // Unforced calls within the minimum interval of the last start succeed without a pass, so the
  // callback does not wait for a later one.
  if (!force && state.last_start && now - *state.last_start < IVRA_CONTINUITY_SYNC_MIN_INTERVAL_MS) return answer(Status::Ok());
  std::vector<ContinuitySyncDone> waiters;
  if (done) waiters.push_back(std::move(done));
  start_pass(services, uid, std::move(waiters));
}

void syncIvraContinuityForCurrentUser(Services& services, bool force, ContinuitySyncDone done) {
  auto user = account::current_user(services);
  // With no signed-in user the answer is success and nothing runs.
  if (!user) {
    if (done) done(Status::Ok());
    return;
  }
  syncIvraContinuityForUser(services, user->uid, force, std::move(done));
}

// The uid recorded by the last successful pass, or "" when none is recorded.
std::string ivraContinuityAccount(Services& services) {
  return text_field(loadIvraContinuitySyncStatus(services), "accountUid");
}

Status releaseIvraContinuityAccount(Services& services) {
  Json status = loadIvraContinuitySyncStatus(services);
  // Releasing when nothing is recorded succeeds without a save.
  if (!status.contains("accountUid")) return Status::Ok();
  status.erase("accountUid");
  return saveIvraContinuitySyncStatus(services, status);
}

ContinuityPassReport lastContinuityPassReport(Services& services) { return services.state<MirrorState>().last_report; }

namespace {

// Chats start a pass after they save; a change of the memory does the same (memory_operations).
const bool kHookInstalled = [] {
  conversation::threadHooks().startContinuitySync = [](Services& services) {
    syncIvraContinuityForCurrentUser(services, false, nullptr);
  };
  return true;
}();

}  // namespace

// A missing `force` means false, and a value that is not a boolean is rejected. On success the
// answer is the stored sync status; the pass may still be running when a call is merged into a
// later one or skipped.
IVRA_REGISTER_OPERATIONS(ops) {
  ops.add_async("memory.syncIvraContinuityForCurrentUser", [](Services& s, const Json& p, Completion done) {
    Args args(p);
    Json options = args.object_or_empty(0);
    if (options.contains("force") && !options["force"].is_boolean()) {
      return done(Status::InvalidArgument("force must be true or false"));
    }
    bool force = options.value("force", false);
    syncIvraContinuityForCurrentUser(s, force, [&s, done](Status status) {
      if (!status.ok()) return done(status);
      done(loadIvraContinuitySyncStatus(s));
    });
  });
}

}  // namespace ivra::memory
