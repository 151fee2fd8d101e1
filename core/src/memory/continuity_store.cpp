#include "memory/continuity_store.h"
#include "runtime/json_limits.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <unordered_set>

#include "services/signin/auth_client.h"
#include "text/text_match.h"
#include "runtime/analytics.h"
#include "frame/store/key_catalogue.h"
#include "memory/continuity_live_records.h"
#include "memory/forget_everywhere.h"
#include "memory/memory_text.h"
#include "memory/profile_archive.h"
#include "runtime/text.h"
#include "frame/store/kv_store.h"

namespace ivra::memory {

using text::Regex;

namespace {

const std::string kMetaKey(keys::MEMORY_PROFILE_META_KEY);
const std::string kIndexKey(keys::MEMORY_RECORDS_INDEX_KEY);
const std::string kTombstonesKey(keys::MEMORY_RECORDS_TOMBSTONES_KEY);
const std::string kSyncKey(keys::MEMORY_PROFILE_SYNC_KEY);

struct StoreState {
  std::optional<bool> signed_in_override;
  bool in_place_writes = true;
};

std::optional<int64_t> positive_time(const Json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(name);
  if (found == object.end() || !found->is_number()) return std::nullopt;
  double value = found->get<double>();
  if (!std::isfinite(value) || value <= 0) return std::nullopt;
  return static_cast<int64_t>(value);
}

int64_t non_negative(const Json& object, const char* name) {
  if (!object.is_object()) return 0;
  auto found = object.find(name);
  if (found == object.end() || !found->is_number()) return 0;
  double value = found->get<double>();
  return std::isfinite(value) && value > 0 ? static_cast<int64_t>(value) : 0;
}

std::string text_or(const Json& object, const char* name, const std::string& fallback = "") {
  if (!object.is_object()) return fallback;
  auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

Json records_json(const std::vector<ContinuityRecord>& records) {
  Json out = Json::array();
  for (const auto& record : records) out.push_back(record.to_json());
  return out;
}

std::vector<ContinuityRecord> records_from_json(const Json& value, int64_t now) {
  std::vector<ContinuityRecord> out;
  if (!value.is_array()) return out;
  for (const auto& element : value) {
    if (auto record = normalizeContinuityMemoryRecord(element, now)) out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace

// ---- Keys, tombstones and record lists ---------------------------------------------------------

std::string continuityRecordStoreKey(const std::string& record_key) {
  return CONTINUITY_RECORD_KEY_PREFIX + text::percent_encode_component(text::trim(record_key)) +
         CONTINUITY_RECORD_KEY_SUFFIX;
}

std::optional<ContinuityTombstone> normalizeContinuityRecordTombstone(const Json& value, int64_t now) {
  if (!value.is_object()) return std::nullopt;
  ContinuityTombstone out;
  out.key = text::trim(text_or(value, "key"));
  if (out.key.empty()) return std::nullopt;
  out.updatedAt = positive_time(value, "updatedAt").value_or(now);
  out.reason = text_or(value, "reason") == "archived" ? "archived" : "removed";
  return out;
}

TombstoneMap buildContinuityRecordTombstoneMap(const Json& value, int64_t now) {
  const Json* list = &value;
  if (value.is_object() && value.contains("tombstones")) list = &value["tombstones"];
  TombstoneMap map;
  if (!list->is_array()) return map;
  for (const auto& element : *list) {
    auto tombstone = normalizeContinuityRecordTombstone(element, now);
    if (!tombstone) continue;
    auto found = map.find(tombstone->key);
    if (found == map.end() || tombstone->updatedAt >= found->second.updatedAt) map[tombstone->key] = *tombstone;
  }
  return map;
}

std::vector<ContinuityTombstone> serializeContinuityRecordTombstones(const TombstoneMap& map) {
  std::vector<ContinuityTombstone> out;
  for (const auto& [key, tombstone] : map) out.push_back(tombstone);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.updatedAt > b.updatedAt; });
  return out;
}

std::vector<ContinuityTombstone> mergeContinuityRecordTombstoneLists(const Json& first, const Json& second, int64_t now) {
  Json combined = Json::array();
  for (const Json* part : {&first, &second}) {
    const Json* list = part;
    if (part->is_object() && part->contains("tombstones")) list = &(*part)["tombstones"];
    if (!list->is_array()) continue;
    for (const auto& element : *list) combined.push_back(element);
  }
  return serializeContinuityRecordTombstones(buildContinuityRecordTombstoneMap(combined, now));
}

std::vector<ContinuityRecord> mergeContinuityMemoryRecordLists(const std::vector<ContinuityRecord>& first,
                                                               const std::vector<ContinuityRecord>& second) {
  std::vector<ContinuityRecord> out;
  std::map<std::string, size_t> at;
  for (const auto* list : {&first, &second}) {
    for (const auto& record : *list) {
      auto found = at.find(record.key);
      if (found == at.end()) {
        at[record.key] = out.size();
        out.push_back(record);
      } else if (record.updatedAt >= out[found->second].updatedAt) {
        out[found->second] = record;
      }
    }
  }
  return recordsNewestFirst(std::move(out));
}

ResolvedStoreState resolveContinuityRecordStoreState(const std::vector<ContinuityRecord>& records,
                                                     const std::vector<ContinuityTombstone>& tombstones) {
  std::vector<ContinuityRecord> unique;
  std::map<std::string, size_t> at;
  for (const auto& record : records) {
    std::string key = text::trim(record.key);
    auto found = at.find(key);
    if (found == at.end()) {
      at[key] = unique.size();
      unique.push_back(record);
    } else if (record.updatedAt >= unique[found->second].updatedAt) {
      unique[found->second] = record;
    }
  }
  TombstoneMap stones;
  for (const auto& tombstone : tombstones) {
    auto found = stones.find(tombstone.key);
    if (found == stones.end() || tombstone.updatedAt >= found->second.updatedAt) stones[tombstone.key] = tombstone;
  }
  ResolvedStoreState out;
  for (const auto& record : unique) {
    auto found = stones.find(text::trim(record.key));
    if (found == stones.end()) {
      out.records.push_back(record);
    } else if (record.updatedAt > found->second.updatedAt) {
      out.records.push_back(record);  // re-created after its removal
      stones.erase(found);
    }
  }
  out.records = recordsNewestFirst(std::move(out.records));
  out.tombstones = serializeContinuityRecordTombstones(stones);
  return out;
}

// ---- The meta record ---------------------------------------------------------------------------

namespace {

// The normalised meta in two parts: its own fields (no `memoryRecords`) and its records, newest
// first. The records given are already normalised, so they are taken as they are rather than
// made into JSON and read back.
struct NormalMeta {
  Json fields;
  std::vector<ContinuityRecord> records;
  Json whole() const {
    Json out = fields;
    out["memoryRecords"] = records_json(records);
    return out;
  }
};

NormalMeta normalize_parts(const Json& stored_meta, const std::vector<ContinuityRecord>& records, int64_t now) {
  static const Json kNoMeta = Json::object();
  const Json& meta = stored_meta.is_object() ? stored_meta : kNoMeta;
  int64_t updated_at = positive_time(meta, "updatedAt").value_or(now);
  RecordMap map;
  for (const auto& record : records) map.put(record);
  {
    Json legacy = Json::object();
    for (const char* field : {"memoryBank", "memoryCorpus"}) {
      if (meta.contains(field)) legacy[field] = meta[field];
    }
    legacy["updatedAt"] = updated_at;
    liftLegacyContinuityLines(map, legacy, now);
  }
  std::vector<std::string> bank, corpus;
  recomputeBankAndCorpus(map.records(), string_list(meta.value("memoryBank", Json())),
                         string_list(meta.value("memoryCorpus", Json())), bank, corpus);

  auto non_empty_strings = [](const Json& value) {
    std::vector<std::string> out;
    for (auto& line : string_list(value)) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  };
  Json out = Json::object();
  out["version"] = IVRA_CONTINUITY_META_VERSION;
  out["voiceName"] = text_or(meta, "voiceName");
  out["voiceSourceName"] = text_or(meta, "voiceSourceName");
  out["voiceSources"] = non_empty_strings(meta.value("voiceSources", Json()));
  out["toneNotes"] = text_or(meta, "toneNotes");
  out["sampleLines"] = string_list(meta.value("sampleLines", Json()));
  out["memoryBank"] = bank;
  out["memoryCorpus"] = corpus;
  out["memorySummary"] = text::trim(text_or(meta, "memorySummary"));
  out["memorySummaryUpdatedAt"] = positive_time(meta, "memorySummaryUpdatedAt").value_or(updated_at);
  out["styleSummary"] = text::trim(text_or(meta, "styleSummary"));
  out["styleSummaryUpdatedAt"] = positive_time(meta, "styleSummaryUpdatedAt").value_or(updated_at);
  out["replyInStyle"] = !(meta.contains("replyInStyle") && meta["replyInStyle"] == Json(false));
  out["ttsVoiceId"] = text_or(meta, "ttsVoiceId");
  out["autoSpeakReplies"] = meta.contains("autoSpeakReplies") && meta["autoSpeakReplies"] == Json(true);
  out["memoryPendingSignals"] = non_negative(meta, "memoryPendingSignals");
  out["memoryLastAiUpdateAt"] = non_negative(meta, "memoryLastAiUpdateAt");
  out["memoryLastEnrichedAt"] = non_negative(meta, "memoryLastEnrichedAt");
  out["updatedAt"] = updated_at;
  std::vector<ContinuityRecord> sorted = recordsNewestFirst(map.records());

  int64_t approved = 0, candidate = 0, pending = 0, rejected = 0;
  for (const auto& record : sorted) {
    if (record.hidden || record.approvalStatus == "rejected") ++rejected;
    if (record.hidden) continue;
    if (record.approvalStatus == "approved") ++approved;
    if (record.approvalStatus == "candidate") ++candidate;
    if (record.approvalStatus == "pending_approval") ++pending;
  }
  // The archive counts belong to the profile archive; they are carried over as stored.
  const Json stored_metrics = meta.value("continuityMetrics", Json::object());
  Json metrics = {{"approvedCount", approved}, {"candidateCount", candidate}, {"pendingCount", pending},
                  {"rejectedCount", rejected}};
  for (const char* name : {"archiveChunkCount", "archivedMessageCount", "memoryArchiveChunkCount",
                           "archivedMemoryRecordCount", "memoryLastCompactedAt"}) {
    metrics[name] = non_negative(stored_metrics, name);
  }
  out["continuityMetrics"] = metrics;
  return NormalMeta{std::move(out), std::move(sorted)};
}

// The records of a meta as the one-argument normalisation reads them.
std::vector<ContinuityRecord> meta_records(const Json& meta, int64_t now) {
  int64_t at = positive_time(meta, "updatedAt").value_or(now);
  return records_from_json(meta.is_object() ? meta.value("memoryRecords", Json()) : Json(), at);
}

}  // namespace

Json normalizeIvraContinuityMeta(const Json& stored_meta, const std::vector<ContinuityRecord>& records, int64_t now) {
  // Records from outside are normalised first; the parts take them as they are.
  return normalize_parts(stored_meta, records_from_json(records_json(records), now), now).whole();
}

Json normalizeIvraContinuityMeta(const Json& meta, int64_t now) {
  return normalize_parts(meta, meta_records(meta, now), now).whole();
}

PersistOptions PersistOptions::from_json(const Json& value) {
  PersistOptions out;
  if (!value.is_object()) return out;
  if (value.contains("markDirty") && value["markDirty"] == Json(false)) out.markDirty = false;
  if (value.contains("tombstones") && (value["tombstones"].is_array() || value["tombstones"].is_object())) {
    out.tombstones = value["tombstones"];
  }
  return out;
}

bool continuitySignedIn(Services& services) {
  auto& state = services.state<StoreState>();
  if (state.signed_in_override) return *state.signed_in_override;
  return account::current_user(services).has_value();
}

void setContinuitySignedInForTesting(Services& services, std::optional<bool> signed_in) {
  services.state<StoreState>().signed_in_override = signed_in;
}

void setContinuityInPlaceWritesForTesting(Services& services, bool enabled) {
  services.state<StoreState>().in_place_writes = enabled;
}

// ---- Reading the store -------------------------------------------------------------------------

namespace {

// What is stored, as read. Any failure to read or parse the meta, index or tombstones makes the
// whole read fail: nothing is then written.
struct Snapshot {
  Json stored_meta;          // null when absent
  // Newest first. After a change made through `live`, worked out again from it when first needed.
  mutable std::vector<ContinuityRecord> records;
  mutable bool records_stale = false;
  TombstoneMap tombstones;
  bool tombstones_stored = false;
  mutable std::vector<std::string> index_keys;  // record keys of the index as stored (or rebuilt)
  bool index_healthy = false;           // an index was stored and readable
  bool records_from_meta = false;
  std::set<std::string> unreadable_keys;         // record keys whose own value cannot be read
  std::map<std::string, std::string> stored_text;  // record key -> stored record, normalised, as JSON text
  // The meta as operations see it, worked out once per snapshot (see loaded_meta): whole, its
  // fields alone and its records.
  mutable std::optional<Json> loaded;
  mutable std::optional<Json> loaded_fields;
  mutable std::optional<std::vector<ContinuityRecord>> loaded_records;
  // Some record of the meta itself replaced a stored one of the same key: the stored texts then
  // say nothing about the records, which are compared by their text again.
  bool inline_records_merged = false;
  // The loaded records with their lookups, built on the first action that needs them and then
  // changed in place by the actions that write only what they change.
  mutable std::unique_ptr<LiveRecords> live;
  mutable std::optional<std::string> stored_meta_text;  // stored_meta as JSON text
  // The stored index's keys as the JSON text of the list's elements, once an action wrote it or
  // compared against it; `index_keys` is then worked out from `live` when first needed.
  mutable std::optional<std::string> index_keys_text;
  mutable bool index_keys_stale = false;
  // `index_keys_text` lists the keys of `live` in its order (an action wrote it so); until then
  // the first action lists them all again.
  mutable bool index_text_is_live_order = false;

  void materialize() const {
    if (index_keys_stale) {
      index_keys.clear();
      index_keys.reserve(live->size());
      live->for_each_key_newest_first([&](const std::string& key) { index_keys.push_back(text::trim(key)); });
      index_keys_stale = false;
    }
    if (!records_stale) return;
    records = live->newest_first();
    loaded_records = records;
    loaded.reset();
    records_stale = false;
  }
};

Result<std::optional<Json>> read_json(KvStore& store, const std::string& key) {
  auto value = store.getItem(key);
  if (!value.ok()) return value.status();
  if (!value.value()) return std::optional<Json>();
  Json parsed = parse_json_bounded(*value.value());
  if (parsed.is_discarded()) return Status::Corruption("The stored value of " + key + " cannot be read.");
  return std::optional<Json>(std::move(parsed));
}

Result<Snapshot> read_stored_snapshot(Services& services) {
  KvStore& store = services.store();
  const int64_t now = services.clock().now_ms();
  Snapshot snap;
  auto meta = read_json(store, kMetaKey);
  if (!meta.ok()) return meta.status();
  if (meta.value()) {
    if (!meta.value()->is_object()) return Status::Corruption("The memory profile is not a record.");
    snap.stored_meta = *meta.value();
  }

  auto index = read_json(store, kIndexKey);
  if (!index.ok() && index.status().code() != StatusCode::kCorruption) return index.status();
  if (index.ok() && index.value() && index.value()->is_object() && (*index.value())["keys"].is_array()) {
    snap.index_healthy = true;
    for (auto& key : string_list((*index.value())["keys"])) snap.index_keys.push_back(key);
  } else {
    // A lost or unreadable index is rebuilt from the record keys that exist.
    auto all = store.getAllKeys();
    if (!all.ok()) return all.status();
    const std::string prefix = CONTINUITY_RECORD_KEY_PREFIX, suffix = CONTINUITY_RECORD_KEY_SUFFIX;
    for (const auto& key : all.value()) {
      if (key.size() <= prefix.size() + suffix.size() || key.rfind(prefix, 0) != 0 ||
          key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      snap.index_keys.push_back(text::percent_decode(key.substr(prefix.size(), key.size() - prefix.size() - suffix.size())));
    }
  }

  auto stones = read_json(store, kTombstonesKey);
  if (!stones.ok()) return stones.status();
  if (stones.value()) {
    snap.tombstones_stored = true;
    snap.tombstones = buildContinuityRecordTombstoneMap(*stones.value(), now);
  }

  const Json& stored = snap.stored_meta;
  int version = stored.is_object() && stored.value("version", Json()).is_number() ? stored["version"].get<int>() : 0;
  std::vector<ContinuityRecord> inline_records =
      records_from_json(stored.is_object() ? stored.value("memoryRecords", Json()) : Json(), now);
  if (version < IVRA_CONTINUITY_META_VERSION && !inline_records.empty()) {
    // The layout before the index: records inside the meta, no tombstones.
    snap.records_from_meta = true;
    snap.tombstones.clear();
    snap.records = mergeContinuityMemoryRecordLists(inline_records, {});
  }

  std::vector<std::string> store_keys;
  for (const auto& key : snap.index_keys) store_keys.push_back(continuityRecordStoreKey(key));
  auto values = store.multiGet(store_keys);
  if (!values.ok()) return values.status();
  std::vector<ContinuityRecord> listed;
  for (size_t i = 0; i < values.value().size(); ++i) {
    const auto& value = values.value()[i].second;
    if (!value) continue;
    const std::string& key = snap.index_keys[i];
    Json parsed = parse_json_bounded(*value);
    auto record = parsed.is_discarded() ? std::nullopt : normalizeContinuityMemoryRecord(parsed, now);
    if (!record) {
      snap.unreadable_keys.insert(text::trim(key));
      continue;
    }
    // Compared in normal form, so a record is rewritten only when its content changes.
    snap.stored_text[text::trim(key)] = record->to_json().dump();
    listed.push_back(std::move(*record));
  }
  if (!snap.records_from_meta) {
    snap.inline_records_merged = !inline_records.empty();
    auto merged = mergeContinuityMemoryRecordLists(listed, inline_records);
    auto resolved = resolveContinuityRecordStoreState(merged, serializeContinuityRecordTombstones(snap.tombstones));
    snap.records = std::move(resolved.records);
    snap.tombstones.clear();
    for (auto& tombstone : resolved.tombstones) snap.tombstones[tombstone.key] = tombstone;
  }
  return snap;
}

using SnapshotPtr = std::shared_ptr<const Snapshot>;

// The last snapshot, kept while the store's change stamp for the memory profile stays the same: a
// full memory takes long to read, parse and normalise, and a reply reads it several times. A
// change of the memory writes what it changed and keeps the state it wrote as the next snapshot,
// so the following change starts from memory too. Another process's commit moves the stamp, and
// the memory is read again. The memory's changes run inside one store transaction (see
// in_write_transaction), so the stamp is checked again after the write lock is taken.
struct SnapshotCache {
  KvStore::ChangeStamp stamp;  // the stamp the snapshot was last found valid at
  std::shared_ptr<Snapshot> value;
};

// `whole`: the records list is made current (an action that works through the live records
// does without).
Result<SnapshotPtr> read_snapshot(Services& services, bool whole = true) {
  KvStore& store = services.store();
  auto& cache = services.state<SnapshotCache>();
  // Taken before reading, so a write that lands during the read is never hidden behind it.
  KvStore::ChangeStamp stamp = store.change_stamp(MEMORY_PROFILE_KEY_PREFIX);
  if (cache.value && cache.stamp == stamp) {
    if (whole) cache.value->materialize();
    return SnapshotPtr(cache.value);
  }
  cache.value.reset();
  auto fresh = read_stored_snapshot(services);
  if (!fresh.ok()) return fresh.status();
  cache.value = std::make_shared<Snapshot>(std::move(fresh).value());
  cache.stamp = stamp;
  return SnapshotPtr(cache.value);
}

// After a committed write over `stored`: keeps `written` as the snapshot when nothing else
// changed the memory profile between the read and the commit (no other connection committed, and
// this one wrote only the `own_writes` keys under the prefix). Otherwise the next read goes to the
// store.
void keep_written_snapshot(Services& services, const Snapshot& stored, std::shared_ptr<Snapshot> written, uint64_t own_writes) {
  auto& cache = services.state<SnapshotCache>();
  if (cache.value.get() != &stored) {
    cache.value.reset();
    return;
  }
  KvStore::ChangeStamp now = services.store().change_stamp(MEMORY_PROFILE_KEY_PREFIX);
  if (now.external != cache.stamp.external || now.local != cache.stamp.local + own_writes) {
    cache.value.reset();
    return;
  }
  cache.value = std::move(written);
  cache.stamp = now;
}

// The loaded meta with its records as a map (see loadIvraContinuityView), kept while the store's
// change stamp for the memory profile stays the same.
struct ViewCache {
  KvStore::ChangeStamp stamp;  // the stamp the view was built or last carried forward at
  std::shared_ptr<ContinuityView> value;
};

// Runs a change of the memory inside one store transaction: the memory is read (or its kept copy
// checked against the store's change stamp) after the write lock is taken, so no other process can
// commit between that read and this change's write, and neither loses the other's change.
template <typename Change>
Result<Json> in_write_transaction(Services& services, Change change) {
  KvStore::Group group(services.store());
  Result<Json> result = change();
  Status ended = group.commit();
  if (!result.ok()) return result;
  if (!ended.ok()) return ended;
  return result;
}

// Writes the records, index, tombstones and meta that differ from what is stored, in one batch.
// `removal_reasons` names why keys left the set (else "removed").
Result<Json> write_state(Services& services, const Snapshot& stored, Json meta, std::vector<ContinuityRecord> records,
                         const TombstoneMap& existing_tombstones, int64_t at,
                         const std::map<std::string, std::string>& removal_reasons = {},
                         const ArchiveWrites& archive_writes = {}, const ArchiveWrites& extra_writes = {}) {
  KvStore& store = services.store();
  std::set<std::string> new_keys;
  for (const auto& record : records) new_keys.insert(text::trim(record.key));
  TombstoneMap stones = existing_tombstones;
  for (const auto& previous : stored.records) {
    std::string key = text::trim(previous.key);
    if (new_keys.count(key)) continue;
    auto& stone = stones[key];
    // A tombstone that already covers the record (one from another device) keeps its own time.
    if (!stone.key.empty() && stone.updatedAt >= previous.updatedAt && !removal_reasons.count(key)) continue;
    int64_t time = std::max({stone.updatedAt, previous.updatedAt, at});
    auto reason = removal_reasons.find(key);
    std::string why = reason != removal_reasons.end() ? reason->second : (stone.key.empty() ? "removed" : stone.reason);
    stone = ContinuityTombstone{key, time, why};
  }
  auto resolved = resolveContinuityRecordStoreState(records, serializeContinuityRecordTombstones(stones));

  std::vector<KeyValue> writes;
  std::vector<std::string> index_keys;
  std::map<std::string, std::string> record_texts;  // record key -> its value as stored after the write
  // A record equal to the one read keeps its stored text: only what changed is made into JSON.
  std::unordered_map<std::string, const ContinuityRecord*> read_records;
  if (!stored.inline_records_merged) {
    for (const auto& record : stored.records) read_records.emplace(text::trim(record.key), &record);
  }
  for (const auto& record : resolved.records) {
    std::string key = text::trim(record.key);
    index_keys.push_back(key);
    // A record whose stored value could not be read is left on disk as it is (it may be mended by
    // hand); what this session made of it stays in memory only.
    if (stored.unreadable_keys.count(key)) continue;
    auto same = read_records.find(key);
    auto text_found = stored.stored_text.find(key);
    if (same != read_records.end() && text_found != stored.stored_text.end() && *same->second == record) {
      record_texts[key] = text_found->second;
      continue;
    }
    std::string value = record.to_json().dump();
    auto found = stored.stored_text.find(key);
    if (found == stored.stored_text.end() || found->second != value) {
      writes.emplace_back(continuityRecordStoreKey(key), value);
    }
    record_texts[key] = std::move(value);
  }
  // Records that could not be read stay listed and on disk, untouched.
  for (const auto& key : stored.unreadable_keys) {
    if (std::find(index_keys.begin(), index_keys.end(), key) == index_keys.end()) index_keys.push_back(key);
  }
  if (!stored.index_healthy || index_keys != stored.index_keys) {
    writes.emplace_back(kIndexKey, Json{{"version", 1},
                                        {"updatedAt", at},
                                        {"recordCount", index_keys.size()},
                                        {"keys", index_keys}}
                                       .dump());
  }
  std::vector<std::string> removals;
  Json stone_list = Json::array();
  for (const auto& tombstone : resolved.tombstones) stone_list.push_back(tombstone.to_json());
  Json stored_list = Json::array();
  for (const auto& tombstone : serializeContinuityRecordTombstones(stored.tombstones)) {
    stored_list.push_back(tombstone.to_json());
  }
  if (stone_list.empty()) {
    if (stored.tombstones_stored) removals.push_back(kTombstonesKey);
  } else if (!stored.tombstones_stored || stone_list != stored_list || stored.records_from_meta) {
    writes.emplace_back(kTombstonesKey, Json{{"version", 1}, {"updatedAt", at}, {"tombstones", stone_list}}.dump());
  }
  std::set<std::string> kept(index_keys.begin(), index_keys.end());
  for (const auto& key : stored.index_keys) {
    if (!kept.count(text::trim(key))) removals.push_back(continuityRecordStoreKey(key));
  }

  NormalMeta normal = normalize_parts(meta, resolved.records, services.clock().now_ms());
  std::string meta_text = normal.fields.dump();
  Json normalized = normal.whole();
  if (stored.stored_meta.is_null() || stored.records_from_meta || meta_text != stored.stored_meta.dump()) {
    writes.emplace_back(kMetaKey, meta_text);
  }
  // The profile archive goes in the same batch, so an archived line never leaves the live store
  // without reaching its chunk.
  for (const auto* more : {&archive_writes, &extra_writes}) {
    for (const auto& write : more->writes) writes.push_back(write);
    for (const auto& key : more->removals) removals.push_back(key);
  }
  // What the store holds once the batch is committed, kept for the next operation. A layout that
  // was moved or has unreadable records is simply read again.
  std::shared_ptr<Snapshot> written;
  if (!stored.records_from_meta && stored.unreadable_keys.empty()) {
    written = std::make_shared<Snapshot>();
    written->stored_meta = normal.fields;
    written->records = resolved.records;
    for (const auto& tombstone : resolved.tombstones) written->tombstones[tombstone.key] = tombstone;
    written->tombstones_stored = !stone_list.empty();
    written->index_keys = index_keys;
    written->index_healthy = true;
    for (const auto& record : resolved.records) {
      std::string key = text::trim(record.key);
      auto found = record_texts.find(key);
      if (found != record_texts.end()) written->stored_text[key] = found->second;
    }
  }
  uint64_t own_writes = 0;
  const std::string_view prefix = MEMORY_PROFILE_KEY_PREFIX;
  for (const auto& write : writes) own_writes += write.first.compare(0, prefix.size(), prefix) == 0;
  for (const auto& key : removals) own_writes += key.compare(0, prefix.size(), prefix) == 0;

  // One transaction for the whole change: a failure leaves every key as it was.
  KvStore::Group group(store);
  if (!writes.empty()) IVRA_TRY_STATUS(store.multiSet(writes));
  if (!removals.empty()) IVRA_TRY_STATUS(store.multiRemove(removals));
  IVRA_TRY_STATUS(group.commit());
  if (written) {
    if (positive_time(written->stored_meta, "updatedAt")) {
      written->loaded = normalized;
      written->loaded_fields = std::move(normal.fields);
      written->loaded_records = std::move(normal.records);
    }
    keep_written_snapshot(services, stored, std::move(written), own_writes);
  } else {
    services.state<SnapshotCache>().value.reset();
  }
  return normalized;
}

std::vector<ContinuityRecord> records_of(const Json& meta, int64_t now) {
  return records_from_json(meta.value("memoryRecords", Json()), now);
}

// The profile archive as read for an operation, and the version it should be written as.
struct ArchiveState {
  StoredMemoryArchive stored;
  Json archive;
  bool changed = false;
};

// Persists `meta` over the snapshot that was read for this operation. Profile compaction runs
// here: when it archives lines, the archive is read (unless the caller already did), the new
// chunks are merged in and written in the same batch as the records. An archive that cannot be
// read leaves the memory uncompacted rather than risk writing over it.
//
// `given_records`, when there, are the records to persist, already normalised (the meta's own
// `memoryRecords` are then not read).
Result<Json> persist_over(Services& services, const Snapshot& stored, const Json& meta_in, const PersistOptions& options,
                          std::optional<ArchiveState> archive = std::nullopt, const ArchiveWrites& extra_writes = {},
                          const std::vector<ContinuityRecord>* given_records = nullptr) {
  stored.materialize();
  const int64_t now = services.clock().now_ms();
  NormalMeta parts = given_records ? normalize_parts(meta_in, *given_records, now)
                                   : normalize_parts(meta_in, meta_records(meta_in, now), now);
  Json meta = std::move(parts.fields);
  std::vector<ContinuityRecord> records = std::move(parts.records);
  int64_t at = positive_time(meta, "updatedAt").value_or(now);
  bool signed_in = continuitySignedIn(services);
  bool dirty = options.markDirty && signed_in;
  std::map<std::string, std::string> reasons;

  CompactionOptions compaction_options;
  compaction_options.now = at;
  // Compaction only runs above its trigger; counting first spares a full pass over the records
  // on every ordinary change.
  size_t approved = 0;
  for (const auto& record : records) approved += record.visible_approved();
  CompactionResult compaction;
  if (approved > compaction_options.triggerApprovedCount) {
    Json whole = meta;
    whole["memoryRecords"] = records_json(records);
    compaction = compactContinuityMemoryMeta(whole, compaction_options);
  }
  if (compaction.compacted && !archive) {
    auto read = readIvraMemoryArchive(services);
    if (read.ok()) archive = ArchiveState{read.value(), read.value().archive, false};
  }
  if (compaction.compacted && archive) {
    meta = compaction.meta;
    archive->archive = mergeIvraMemoryArchives(
        archive->archive, Json{{"chunks", compaction.archivedChunks}, {"updatedAt", at}, {"lastCompactedAt", at}}, at);
    archive->changed = true;
    for (const auto& key : compaction.archivedKeys) reasons[text::trim(key)] = "archived";
    if (!compaction.promotedCandidates.empty()) {
      MergeOptions merge;
      merge.now = at;
      merge.source = "archive";
      merge.dirtySyncState = dirty ? "dirty" : "local_only";
      MergeResult merged = applyExtractedCandidatesToContinuityMeta(meta, compaction.promotedCandidates, merge);
      meta = merged.meta;
      // Each kept line is noted on the chunk it came from.
      for (const auto& record : merged.storedRecords) {
        std::string line_key = ivraContinuityMemoryLineKey(record.text);
        for (size_t i = 0; i < compaction.archivedChunks.size(); ++i) {
          if (!compaction.chunkCandidateKeys[i].count(line_key)) continue;
          const Json& id = compaction.archivedChunks[i]["chunkId"];
          for (auto& chunk : archive->archive["chunks"]) {
            if (chunk["chunkId"] != id) continue;
            Json& keys = chunk["promotedMemoryKeys"];
            if (keys.size() < 16 && std::find(keys.begin(), keys.end(), Json(record.key)) == keys.end()) keys.push_back(record.key);
          }
        }
      }
    }
    trackAnalyticsEvent("ivra_memory_archive_compacted",
                               Json{{"chunk_count", compaction.archivedChunks.size()},
                                    {"archived_record_count", compaction.archivedRecordCount},
                                    {"promoted_candidate_count", compaction.promotedCandidates.size()}});
  }

  if (compaction.compacted && archive) records = records_of(meta, now);
  std::unordered_map<std::string, const ContinuityRecord*> previous;
  if (dirty) {
    for (const auto& record : stored.records) previous[text::trim(record.key)] = &record;
  }
  for (auto& record : records) {
    if (dirty) {
      // Only what changed needs uploading again; an unchanged record keeps its state.
      auto found = previous.find(text::trim(record.key));
      ContinuityRecord same = record;
      if (found != previous.end()) same.syncState = found->second->syncState;
      if (found == previous.end() || !(same == *found->second)) {
        record.syncState = "dirty";
      } else {
        record.syncState = found->second->syncState;
      }
    } else if (signed_in) {
      record.syncState = "synced";
    }
  }
  ArchiveWrites archive_writes;
  if (archive) {
    if (!meta.contains("continuityMetrics") || !meta["continuityMetrics"].is_object()) meta["continuityMetrics"] = Json::object();
    Json& metrics = meta["continuityMetrics"];
    metrics["memoryArchiveChunkCount"] = archive->archive["chunks"].size();
    metrics["archivedMemoryRecordCount"] = archive->archive["archivedRecordCount"];
    metrics["memoryLastCompactedAt"] = archive->archive.value("lastCompactedAt", int64_t{0});
    if (archive->changed) archive_writes = memoryArchiveWrites(archive->stored, archive->archive, at);
  }
  TombstoneMap tombstones = stored.tombstones;
  if (options.tombstones) tombstones = buildContinuityRecordTombstoneMap(*options.tombstones, now);
  if (compaction.compacted && archive) {
    // A line archived straight out of the meta being persisted was never stored on its own, yet it
    // still left the record set: its tombstone keeps other copies (the cloud's) from bringing it
    // back. It is dated by the line itself, so a later restore or forget of the line outlives it.
    std::set<std::string> stored_keys;
    for (const auto& record : stored.records) stored_keys.insert(text::trim(record.key));
    for (const auto& chunk : compaction.archivedChunks) {
      for (const auto& archived : chunk["records"]) {
        std::string key = archived.contains("key") && archived["key"].is_string() ? text::trim(archived["key"].get<std::string>()) : "";
        if (key.empty() || stored_keys.count(key)) continue;
        int64_t time = std::max<int64_t>(1, archived.value("updatedAt", Json(0)).is_number_integer()
                                                ? archived["updatedAt"].get<int64_t>()
                                                : 0);
        auto& stone = tombstones[key];
        if (!stone.key.empty() && stone.updatedAt >= time) continue;
        stone = ContinuityTombstone{key, time, "archived"};
      }
    }
  }
  return write_state(services, stored, meta, std::move(records), tombstones, at, reasons, archive_writes, extra_writes);
}

std::string dirty_state(Services& services) { return continuitySignedIn(services) ? "dirty" : "local_only"; }

// The clock only fills in a time the stored meta lacks, so a meta that has its own time is the
// same whenever it is worked out.
NormalMeta loaded_parts(Services& services, const Snapshot& snap) {
  snap.materialize();
  if (snap.loaded_fields && snap.loaded_records) return NormalMeta{*snap.loaded_fields, *snap.loaded_records};
  NormalMeta parts = normalize_parts(snap.stored_meta, snap.records, services.clock().now_ms());
  if (positive_time(snap.stored_meta, "updatedAt")) {
    snap.loaded = parts.whole();
    snap.loaded_fields = parts.fields;
    snap.loaded_records = parts.records;
  }
  return parts;
}

Json loaded_meta(Services& services, const Snapshot& snap) {
  if (snap.loaded) return *snap.loaded;
  return loaded_parts(services, snap).whole();
}

// The meta's fields alone, for a change that gives its records separately.
Json loaded_fields(Services& services, const Snapshot& snap) {
  if (snap.loaded_fields) return *snap.loaded_fields;
  return loaded_parts(services, snap).fields;
}

// The loaded records by key, as the loaded meta holds them.
RecordMap loaded_map(Services& services, const Snapshot& snap) {
  RecordMap map;
  if (snap.loaded_records) {
    for (const auto& record : *snap.loaded_records) map.put(record);
    return map;
  }
  for (auto& record : loaded_parts(services, snap).records) map.put(std::move(record));
  return map;
}

// The record an argument names: by key, by line key, by text, then by canonical key.
template <typename Records>
const ContinuityRecord* resolve_named(const Records& map, const std::string& argument) {
  std::string wanted = text::trim(argument);
  if (wanted.empty()) return nullptr;
  if (const auto* by_key = map.find(wanted)) return by_key;
  std::string line_key = ivraContinuityMemoryLineKey(wanted);
  if (const auto* by_line = map.find(line_key)) return by_line;
  if (const auto* by_text = map.find_by_line_key(line_key)) return by_text;
  return map.find_by_canonical_key(normalizeContinuityCanonicalKey(wanted));
}

// Only the line key: the person's approve, reject, forget and remember name a line by its words.
template <typename Records>
const ContinuityRecord* resolve_by_line_key(const Records& map, const std::string& argument) {
  std::string line_key = ivraContinuityMemoryLineKey(prepareContinuityLine(argument));
  if (line_key.empty()) return nullptr;
  if (const auto* found = map.find(line_key)) return found;
  return map.find_by_line_key(line_key);
}

// Persists the loaded meta's fields with the records of `map`, the bank and corpus lines of
// `dropped_line_keys` taken out first. The records go on as they are, never through JSON.
Result<Json> persist_map(Services& services, const Snapshot& snap, const RecordMap& map, int64_t now,
                         const std::set<std::string>& dropped_line_keys = {}, std::optional<ArchiveState> archive = std::nullopt,
                         const ArchiveWrites& extra_writes = {}) {
  Json meta = loaded_fields(services, snap);
  if (!dropped_line_keys.empty()) {
    for (const char* field : {"memoryBank", "memoryCorpus"}) {
      Json kept = Json::array();
      for (const auto& line : string_list(meta.value(field, Json()))) {
        if (!dropped_line_keys.count(ivraContinuityMemoryLineKey(line))) kept.push_back(line);
      }
      meta[field] = kept;
    }
  }
  meta["updatedAt"] = now;
  return persist_over(services, snap, meta, {}, std::move(archive), extra_writes, &map.records());
}

// ---- Changes of a few records ------------------------------------------------------------------
//
// The person's actions change one record or a few. They work on the kept snapshot's live records:
// the changed records, the index (when the order or the set of keys moved), the tombstones (when
// they changed) and the meta (bank, corpus, counts) are written, and the snapshot is changed in
// place to match, under the same change stamp check as any kept snapshot. Whatever that path
// cannot vouch for (a layout being moved, unreadable records, compaction, a tombstone the change
// would lose to, lines that would be lifted into new records) goes the whole way instead, over
// the snapshot read again.

// The line key (and more) of a bank or corpus line, kept between actions.
struct LineInfo {
  std::string prepared;
  std::string key;       // line key of `prepared`
  std::string raw_key;   // line key of the line as given
  size_t units = 0;      // of `prepared`
  size_t raw_units = 0;  // of the line as given
};

struct LineCache {
  std::unordered_map<std::string, LineInfo> lines;
  const LineInfo& of(const std::string& line) {
    auto found = lines.find(line);
    if (found != lines.end()) return found->second;
    if (lines.size() > 20000) lines.clear();
    LineInfo info;
    info.prepared = prepareContinuityLine(line);
    info.key = ivraContinuityMemoryLineKey(info.prepared);
    info.raw_key = info.prepared == line ? info.key : ivraContinuityMemoryLineKey(line);
    info.units = text::utf16_length(info.prepared);
    info.raw_units = info.prepared == line ? info.units : text::utf16_length(line);
    return lines.emplace(line, std::move(info)).first->second;
  }
};

// The live records of a snapshot, built on first use.
const LiveRecords& live_of(Services& services, const Snapshot& snap) {
  if (!snap.live) {
    snap.materialize();
    snap.live = std::make_unique<LiveRecords>(loaded_parts(services, snap).records);
  }
  return *snap.live;
}

// Lines taken out of the profile archive as read for an action, one after the other.
struct ArchiveEdit {
  std::shared_ptr<const StoredMemoryArchive> stored;
  std::vector<std::string> lineKeys;
  int64_t now = 0;
  // The whole archive with the lines taken out, for the whole way.
  ArchiveState whole() const {
    ArchiveState state{*stored, stored->archive, false};
    for (const auto& key : lineKeys) state.changed = removeLineFromIvraMemoryArchive(state.archive, key, now) || state.changed;
    return state;
  }
};

struct RecordChange {
  std::vector<ContinuityRecord> puts;   // new or changed records
  std::vector<std::string> erased;      // keys of records that leave
  std::set<std::string> dropped;        // line keys that leave the bank and corpus
  std::optional<ArchiveEdit> archive;   // the profile archive, when the change reaches it
  ArchiveWrites extra;                  // more keys written in the same batch
};

// The meta's records named by `keys` (those that exist), with its counts: the short answer.
Json changes_answer(const Json& fields, const std::vector<const ContinuityRecord*>& records) {
  Json list = Json::array();
  for (const auto* record : records) list.push_back(record->to_json());
  return Json{{"memoryRecords", std::move(list)},
              {"continuityMetrics", fields.value("continuityMetrics", Json::object())},
              {"updatedAt", fields.value("updatedAt", Json(0))}};
}

Json changes_answer_from_whole(const Json& meta, const std::vector<std::string>& keys) {
  Json list = Json::array();
  for (const auto& key : keys) {
    for (const auto& record : meta.value("memoryRecords", Json::array())) {
      if (record.is_object() && record.value("key", Json()) == Json(key)) {
        list.push_back(record);
        break;
      }
    }
  }
  return Json{{"memoryRecords", std::move(list)},
              {"continuityMetrics", meta.value("continuityMetrics", Json::object())},
              {"updatedAt", meta.value("updatedAt", Json(0))}};
}

// The answer of an action over the current (kept) state.
Result<Json> current_answer(Services& services, MemoryAnswer answer, const std::vector<std::string>& keys) {
  auto snap = read_snapshot(services, answer == MemoryAnswer::WholeMeta);
  if (!snap.ok()) return snap.status();
  if (answer == MemoryAnswer::WholeMeta) return loaded_meta(services, *snap.value());
  const LiveRecords& live = live_of(services, *snap.value());
  std::vector<const ContinuityRecord*> records;
  for (const auto& key : keys) {
    if (const auto* found = live.find(key)) records.push_back(found);
  }
  const Snapshot& kept = *snap.value();
  if (kept.loaded_fields) return changes_answer(*kept.loaded_fields, records);
  return changes_answer(loaded_fields(services, kept), records);
}

// The bank and corpus lines kept from `fields` once `dropped` line keys leave.
std::vector<std::string> lines_without(LineCache& cache, const Json& fields, const char* name, const std::set<std::string>& dropped) {
  std::vector<std::string> out;
  auto found = fields.find(name);
  if (found == fields.end() || !found->is_array()) return out;
  for (const auto& line : *found) {
    if (!line.is_string()) continue;
    const std::string& text = line.get_ref<const std::string&>();
    if (!dropped.empty() && dropped.count(cache.of(text).raw_key)) continue;
    out.push_back(text);
  }
  return out;
}

// A record key as the index lists it: trimmed (only a key that starts or ends with a blank, or
// with a character outside ASCII, can need it).
std::string_view trimmed_key(const std::string& key, std::string& buffer) {
  auto edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x80; };
  if (!key.empty() && !edge(key.front()) && !edge(key.back())) return key;
  buffer = text::trim(key);
  return buffer;
}

// Appends `value` as a JSON string, as Json::dump writes it.
void append_json_string(std::string& out, std::string_view value) {
  bool plain = std::none_of(value.begin(), value.end(), [](char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80;
  });
  if (plain) {
    out.push_back('"');
    out += value;
    out.push_back('"');
  } else {
    out += Json(std::string(value)).dump();
  }
}

// The elements of the index's key list as the index object's dump writes them.
std::string index_keys_json(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& key : keys) {
    if (!out.empty()) out.push_back(',');
    append_json_string(out, key);
  }
  return out;
}

// Where the element `element` (a key as the list's text writes it) stands in the list's text;
// npos when it is not there. An element starts at the text's start or after a comma and ends at a
// comma or the text's end; inside an element every quote is escaped, so only the element itself
// can match there.
size_t find_element(const std::string& list, const std::string& element) {
  for (size_t at = list.find(element); at != std::string::npos; at = list.find(element, at + 1)) {
    bool starts = at == 0 || list[at - 1] == ',';
    bool ends = at + element.size() == list.size() || list[at + element.size()] == ',';
    if (starts && ends) return at;
  }
  return std::string::npos;
}

void erase_element(std::string& list, const std::string& element) {
  size_t at = find_element(list, element);
  if (at == std::string::npos) return;
  if (at + element.size() < list.size()) {
    list.erase(at, element.size() + 1);  // with the comma after it
  } else {
    list.erase(at == 0 ? 0 : at - 1, element.size() + (at == 0 ? 0 : 1));  // the last: with the comma before it
  }
}

// The index's list after a change of a few records, from the list before it: the changed and
// removed keys are taken out and the changed ones put back before the key that now follows each.
// It costs what changed, where listing every key again costs the size of the memory. `before`
// must list the keys of `live` as they were ordered before the change, none of them trimmed.
// nullopt when a changed key needs trimming (two keys could then list alike): the caller lists
// every key.
std::optional<std::string> edited_index_keys(const std::string& before, const LiveRecords& live,
                                             const std::vector<ContinuityRecord>& puts, const std::vector<std::string>& erased) {
  std::vector<std::string> moved;
  auto note = [&](const std::string& key) {
    if (std::find(moved.begin(), moved.end(), key) == moved.end()) moved.push_back(key);
  };
  for (const auto& key : erased) note(key);
  for (const auto& record : puts) note(record.key);
  std::string buffer;
  for (const auto& key : moved) {
    if (trimmed_key(key, buffer).size() != key.size()) return std::nullopt;
  }
  auto element = [](const std::string& key) {
    std::string out;
    append_json_string(out, key);
    return out;
  };
  std::string list = before;
  for (const auto& key : moved) erase_element(list, element(key));
  std::vector<std::string> placed;
  for (const auto& key : moved) {
    if (live.find(key)) placed.push_back(key);
  }
  // The last first, so the key that follows each one is already in the list.
  std::sort(placed.begin(), placed.end(), [&](const std::string& a, const std::string& b) { return live.comes_before(b, a); });
  for (const auto& key : placed) {
    std::string text = element(key);
    const std::string* next = live.next_key(key);
    if (!next) {
      if (!list.empty()) list.push_back(',');
      list += text;
      continue;
    }
    std::string next_text = element(std::string(trimmed_key(*next, buffer)));
    size_t at = find_element(list, next_text);
    if (at == std::string::npos) return std::nullopt;
    list.insert(at, text + ",");
  }
  return list;
}

// Tries the short way; nullopt when it does not apply (nothing is then written or changed).
std::optional<Result<Json>> commit_in_place(Services& services, const SnapshotPtr& snap_ptr, RecordChange& change, bool& mutated) {
  auto& cache = services.state<SnapshotCache>();
  if (!services.state<StoreState>().in_place_writes) return std::nullopt;
  if (!cache.value || cache.value.get() != snap_ptr.get() || cache.value.use_count() > 2) return std::nullopt;
  Snapshot& snap = *cache.value;
  const Json& stored = snap.stored_meta;
  if (snap.records_from_meta || !snap.unreadable_keys.empty() || !snap.index_healthy || snap.inline_records_merged ||
      !stored.is_object() || !stored.value("version", Json()).is_number_integer() ||
      stored["version"].get<int64_t>() != IVRA_CONTINUITY_META_VERSION || !positive_time(stored, "updatedAt")) {
    return std::nullopt;
  }
  const LiveRecords& live_view = live_of(services, snap);
  if (!snap.loaded_fields) return std::nullopt;
  if (!snap.records_stale && (!snap.loaded_records || snap.loaded_records->size() != snap.records.size())) return std::nullopt;

  const int64_t now = services.clock().now_ms();
  const int64_t at = now;
  // Compaction runs above its trigger; that change goes the whole way.
  int64_t approved = static_cast<int64_t>(live_view.visible_approved_count());
  for (const auto& key : change.erased) {
    if (const auto* old = live_view.find(key)) approved -= old->visible_approved();
  }
  for (const auto& record : change.puts) {
    const auto* old = live_view.find(record.key);
    approved += record.visible_approved() - (old && old->visible_approved());
  }
  if (approved > static_cast<int64_t>(CompactionOptions{}.triggerApprovedCount)) return std::nullopt;
  // The archive's part: only the chunks that hold a line are read and rebuilt.
  std::optional<ArchiveLineRemoval> archive_removal;
  if (change.archive) {
    archive_removal = removeLinesFromStoredArchive(*change.archive->stored, change.archive->lineKeys, change.archive->now);
    if (!archive_removal) return std::nullopt;
  }

  // Sync state: a changed record is marked for upload, an unchanged one keeps its state.
  if (continuitySignedIn(services)) {
    for (auto& record : change.puts) {
      const auto* old = live_view.find(record.key);
      ContinuityRecord same = record;
      if (old) same.syncState = old->syncState;
      record.syncState = !old || !(same == *old) ? "dirty" : old->syncState;
    }
  }

  // Tombstones: a record that leaves gets one; a changed record newer than its key's tombstone
  // drops it. One that is not newer would lose to it: the whole way decides that.
  TombstoneMap stones = snap.tombstones;
  bool stones_changed = false;
  std::set<std::string> put_keys;
  for (const auto& record : change.puts) put_keys.insert(text::trim(record.key));
  for (const auto& key : change.erased) {
    if (put_keys.count(key)) continue;
    const auto* previous = live_view.find(key);
    if (!previous) continue;
    auto& stone = stones[key];
    if (!stone.key.empty() && stone.updatedAt >= previous->updatedAt) continue;
    int64_t time = std::max({stone.updatedAt, previous->updatedAt, at});
    std::string why = stone.key.empty() ? "removed" : stone.reason;
    stone = ContinuityTombstone{key, time, why};
    stones_changed = true;
  }
  for (const auto& record : change.puts) {
    auto found = stones.find(text::trim(record.key));
    if (found == stones.end()) continue;
    if (record.updatedAt <= found->second.updatedAt) return std::nullopt;
    stones.erase(found);
    stones_changed = true;
  }

  // From here the snapshot changes; any failure drops it, and the next read goes to the store.
  auto drop = [&]() { cache.value.reset(); };
  mutated = true;
  LiveRecords& live = *snap.live;
  std::vector<std::string> put_order;
  for (const auto& record : change.puts) put_order.push_back(record.key);
  live.apply(change.puts, change.erased);

  auto& lines = services.state<LineCache>();
  const Json& old_fields = *snap.loaded_fields;
  std::vector<std::string> previous_bank = lines_without(lines, old_fields, "memoryBank", change.dropped);
  std::vector<std::string> previous_corpus = lines_without(lines, old_fields, "memoryCorpus", change.dropped);
  // A bank or corpus line with no record would be lifted into one: the whole way does that.
  {
    std::unordered_set<std::string> seen;
    size_t kept = 0;
    for (const auto* list : {&previous_bank, &previous_corpus}) {
      for (const auto& line : *list) {
        if (kept >= IVRA_MEMORY_CORPUS_MAX_LINES) break;
        const LineInfo& info = lines.of(line);
        if (info.units < 6 || info.key.empty() || !seen.insert(info.key).second) continue;
        ++kept;
        if (!live.find(info.key) && !live.has_line_key(info.key)) {
          drop();
          return std::nullopt;
        }
      }
    }
  }
  // The bank and corpus as the whole way works them out: visible approved lines pinned first,
  // newest first, then the previous lines that still belong to one.
  std::vector<std::string> bank, corpus;
  {
    auto assemble_from_live = [&](std::vector<std::string>& out, std::unordered_set<std::string>& seen, size_t limit) {
      live.for_each_visible([&](const ContinuityRecord& record, const std::string& key, size_t units) {
        if (out.size() >= limit) return false;
        if (units < 6 || !seen.insert(key).second) return true;
        out.push_back(record.text);
        return true;
      });
    };
    // `as_given`: the lines are taken as they are (the bank into the corpus); otherwise each is
    // prepared first and kept only while a visible approved record has its words.
    auto add_kept = [&](std::vector<std::string>& out, std::unordered_set<std::string>& seen, const std::vector<std::string>& list,
                        size_t limit, bool as_given) {
      for (const auto& line : list) {
        if (out.size() >= limit) return;
        const LineInfo& info = lines.of(line);
        if (as_given) {
          if (info.raw_units < 6 || !seen.insert(info.raw_key).second) continue;
          out.push_back(line);
        } else {
          if (!live.has_visible_line_key(info.key)) continue;
          if (info.units < 6 || !seen.insert(info.key).second) continue;
          out.push_back(info.prepared);
        }
      }
    };
    std::unordered_set<std::string> seen;
    assemble_from_live(bank, seen, IVRA_MEMORY_BANK_MAX_LINES);
    add_kept(bank, seen, previous_bank, IVRA_MEMORY_BANK_MAX_LINES, false);
    seen.clear();
    assemble_from_live(corpus, seen, IVRA_MEMORY_CORPUS_MAX_LINES);
    add_kept(corpus, seen, bank, IVRA_MEMORY_CORPUS_MAX_LINES, true);
    add_kept(corpus, seen, previous_corpus, IVRA_MEMORY_CORPUS_MAX_LINES, false);
  }
  Json fields = old_fields;
  fields["memoryBank"] = bank;
  fields["memoryCorpus"] = corpus;
  fields["updatedAt"] = at;
  Json& metrics = fields["continuityMetrics"];
  if (!metrics.is_object()) metrics = Json::object();
  LiveRecords::Counts counts = live.counts();
  metrics["approvedCount"] = counts.approved;
  metrics["candidateCount"] = counts.candidate;
  metrics["pendingCount"] = counts.pending;
  metrics["rejectedCount"] = counts.rejected;
  ArchiveWrites archive_writes;
  if (archive_removal) {
    metrics["memoryArchiveChunkCount"] = archive_removal->chunkCount;
    metrics["archivedMemoryRecordCount"] = archive_removal->archivedRecordCount;
    metrics["memoryLastCompactedAt"] = archive_removal->lastCompactedAt;
    if (archive_removal->changed) archive_writes = std::move(archive_removal->writes);
  }

  std::vector<KeyValue> writes;
  std::vector<std::string> removals;
  std::map<std::string, std::string> new_texts;
  for (const auto& key : put_order) {
    const ContinuityRecord* record = live.find(key);
    if (!record) continue;
    std::string trimmed = text::trim(key);
    std::string value = record->to_json().dump();
    auto found = snap.stored_text.find(trimmed);
    if (found == snap.stored_text.end() || found->second != value) writes.emplace_back(continuityRecordStoreKey(trimmed), value);
    new_texts[trimmed] = std::move(value);
  }
  std::set<std::string> erased_keys;
  for (const auto& key : change.erased) {
    if (put_keys.count(key) || live.find(key)) continue;
    erased_keys.insert(key);
    removals.push_back(continuityRecordStoreKey(key));
  }
  // The index's keys as the text of the index object's dump, without building the object or a
  // list of the keys: the list grows with the memory, and it is written whenever a change moves a
  // record, so it is worked out in one pass and compared as text.
  if (!snap.index_keys_text) snap.index_keys_text = index_keys_json(snap.index_keys);
  std::optional<std::string> edited;
  if (snap.index_text_is_live_order) edited = edited_index_keys(*snap.index_keys_text, live, change.puts, change.erased);
  std::string keys_text, trim_buffer;
  // A key listed trimmed could list like another one: the list is then never edited in place.
  bool editable = true;
  if (edited) {
    keys_text = std::move(*edited);
  } else {
    keys_text.reserve(snap.index_keys_text->size() + 64);
    live.for_each_key_newest_first([&](const std::string& key) {
      if (!keys_text.empty()) keys_text.push_back(',');
      std::string_view listed = trimmed_key(key, trim_buffer);
      editable = editable && listed.size() == key.size();
      append_json_string(keys_text, listed);
    });
  }
  if (keys_text != *snap.index_keys_text) {
    std::string text;
    text.reserve(keys_text.size() + 96);
    text += "{\"keys\":[";
    text += keys_text;
    text += "],\"recordCount\":" + std::to_string(live.size()) + ",\"updatedAt\":" + std::to_string(at) + ",\"version\":1}";
    writes.emplace_back(kIndexKey, std::move(text));
  }
  std::vector<ContinuityTombstone> stone_list = serializeContinuityRecordTombstones(stones);
  if (stones_changed || (!stone_list.empty() && !snap.tombstones_stored)) {
    if (stone_list.empty()) {
      if (snap.tombstones_stored) removals.push_back(kTombstonesKey);
    } else {
      Json list = Json::array();
      for (const auto& tombstone : stone_list) list.push_back(tombstone.to_json());
      writes.emplace_back(kTombstonesKey, Json{{"version", 1}, {"updatedAt", at}, {"tombstones", list}}.dump());
    }
  }
  std::string meta_text = fields.dump();
  if (!snap.stored_meta_text) snap.stored_meta_text = stored.dump();
  if (meta_text != *snap.stored_meta_text) writes.emplace_back(kMetaKey, meta_text);
  for (const auto* more : {&archive_writes, &change.extra}) {
    for (const auto& write : more->writes) writes.push_back(write);
    for (const auto& key : more->removals) removals.push_back(key);
  }
  uint64_t own_writes = 0;
  const std::string_view prefix = MEMORY_PROFILE_KEY_PREFIX;
  for (const auto& write : writes) own_writes += write.first.compare(0, prefix.size(), prefix) == 0;
  for (const auto& key : removals) own_writes += key.compare(0, prefix.size(), prefix) == 0;

  KvStore& store = services.store();
  {
    KvStore::Group group(store);
    Status written = writes.empty() ? Status::Ok() : store.multiSet(writes);
    if (written.ok() && !removals.empty()) written = store.multiRemove(removals);
    if (written.ok()) written = group.commit();
    if (!written.ok()) {
      drop();
      return Result<Json>(written);
    }
  }
  // The snapshot now says what the store holds.
  snap.stored_meta = fields;
  snap.stored_meta_text = std::move(meta_text);
  snap.loaded_fields = std::move(fields);
  snap.loaded.reset();
  snap.loaded_records.reset();
  snap.records_stale = true;
  snap.tombstones = std::move(stones);
  snap.tombstones_stored = !stone_list.empty();
  snap.index_keys_text = std::move(keys_text);
  snap.index_keys_stale = true;
  snap.index_text_is_live_order = editable;
  for (const auto& key : erased_keys) snap.stored_text.erase(key);
  for (auto& [key, value] : new_texts) snap.stored_text[key] = std::move(value);
  KvStore::ChangeStamp stamp = store.change_stamp(MEMORY_PROFILE_KEY_PREFIX);
  if (stamp.external != cache.stamp.external || stamp.local != cache.stamp.local + own_writes) {
    drop();
  } else {
    cache.stamp = stamp;
  }
  return Result<Json>(Json(nullptr));
}

// Writes `change` over the snapshot read for this action (inside its transaction) and answers
// as asked, naming the records of `answer_keys`.
Result<Json> commit_change(Services& services, const SnapshotPtr& snap, RecordChange change, MemoryAnswer answer,
                           const std::vector<std::string>& answer_keys) {
  bool mutated = false;
  if (auto done = commit_in_place(services, snap, change, mutated)) {
    if (!done->ok()) return done->status();
    return current_answer(services, answer, answer_keys);
  }
  // The whole way, over the memory as read (again, when the short way had begun changing it).
  SnapshotPtr base = snap;
  if (mutated) {
    services.state<SnapshotCache>().value.reset();
    auto fresh = read_snapshot(services);
    if (!fresh.ok()) return fresh.status();
    base = fresh.value();
  }
  const std::shared_ptr<const Snapshot>& fresh = base;
  fresh->materialize();
  RecordMap map = loaded_map(services, *fresh);
  for (const auto& key : change.erased) map.erase(key);
  for (auto& record : change.puts) map.put(std::move(record));
  std::optional<ArchiveState> archive;
  if (change.archive) archive = change.archive->whole();
  auto persisted = persist_map(services, *fresh, map, services.clock().now_ms(), change.dropped, std::move(archive), change.extra);
  if (!persisted.ok() || answer == MemoryAnswer::WholeMeta) return persisted;
  return changes_answer_from_whole(persisted.value(), answer_keys);
}

// After a recall count over `snap` was written: a kept view that was current before the count
// takes it in place (the records it changed, the meta's fields) when the count went the short way
// (the snapshot is still the one kept, and nothing but the count changed the memory since) and no
// reader holds the view. Otherwise the view is left to the change stamp, and the next reader
// builds it again.
void carry_recall_into_view(Services& services, KvStore::ChangeStamp before, const SnapshotPtr& snap,
                            const std::vector<std::string>& keys) {
  auto& views = services.state<ViewCache>();
  if (!views.value) return;
  const auto& snaps = services.state<SnapshotCache>();
  const KvStore::ChangeStamp now = services.store().change_stamp(MEMORY_PROFILE_KEY_PREFIX);
  if (views.stamp != before || views.value.use_count() > 1 || snaps.value.get() != snap.get() || snaps.stamp != now ||
      !snap->live || !snap->loaded_fields) {
    return;
  }
  ContinuityView& view = *views.value;
  auto found = view.meta.find("memoryRecords");
  if (found == view.meta.end() || !found->is_array()) return;
  Json& records = *found;
  std::map<std::string, size_t> at;
  for (const auto& key : keys) at.emplace(key, records.size());
  size_t located = 0;
  for (size_t i = 0; i < records.size() && located < at.size(); ++i) {
    const Json& record = records[i];
    if (!record.is_object()) continue;
    auto key = record.find("key");
    if (key == record.end() || !key->is_string()) continue;
    auto wanted = at.find(key->get_ref<const std::string&>());
    if (wanted == at.end() || wanted->second != records.size()) continue;
    wanted->second = i;
    ++located;
  }
  if (located != at.size()) return;
  for (const auto& [key, position] : at) {
    const ContinuityRecord* counted = snap->live->find(key);
    const ContinuityRecord* kept = view.map.find(key);
    if (!counted || !kept || counted->text != kept->text || counted->updatedAt != kept->updatedAt) {
      views.value.reset();  // already partly carried: it cannot be kept
      return;
    }
    records[position] = counted->to_json();
    view.map.put(*counted);
  }
  Json whole = std::move(*found);
  view.meta = *snap->loaded_fields;
  view.meta["memoryRecords"] = std::move(whole);
  view.recallRevision += 1;
  view.recalledKeys = keys;
  views.stamp = now;
}

}  // namespace

// ---- Operations --------------------------------------------------------------------------------

Result<Json> loadIvraContinuityMeta(Services& services) {
  auto snap = read_snapshot(services);
  if (!snap.ok()) return snap.status();
  const Snapshot& s = *snap.value();
  Json meta = loaded_meta(services, s);
  int version = s.stored_meta.is_object() && s.stored_meta.value("version", Json()).is_number()
                    ? s.stored_meta["version"].get<int>()
                    : 0;
  if (s.stored_meta.is_null() || version != IVRA_CONTINUITY_META_VERSION || s.records_from_meta || !s.index_healthy) {
    // Migration to the per-record layout; a failure leaves the old layout readable as it was.
    auto written = write_state(services, s, meta, records_of(meta, services.clock().now_ms()), s.tombstones,
                               positive_time(meta, "updatedAt").value_or(services.clock().now_ms()));
    if (written.ok()) return written;
  }
  return meta;
}

Result<std::shared_ptr<const ContinuityView>> loadIvraContinuityView(Services& services) {
  auto& cache = services.state<ViewCache>();
  // Taken before reading, so a write that lands during the read is never hidden behind it.
  KvStore::ChangeStamp stamp = services.store().change_stamp(MEMORY_PROFILE_KEY_PREFIX);
  if (cache.value && cache.stamp == stamp) return std::shared_ptr<const ContinuityView>(cache.value);
  cache.value.reset();
  auto meta = loadIvraContinuityMeta(services);  // may move an older layout first
  if (!meta.ok()) return meta.status();
  RecordMap map = buildContinuityRecordMap(meta.value(), services.clock().now_ms());
  cache.value = std::make_shared<ContinuityView>();
  cache.value->meta = std::move(meta).value();
  cache.value->map = std::move(map);
  cache.stamp = stamp;
  return std::shared_ptr<const ContinuityView>(cache.value);
}

Result<ContinuityLocalState> loadIvraContinuityLocalState(Services& services) {
  auto meta = loadIvraContinuityMeta(services);  // may move an older layout first
  if (!meta.ok()) return meta.status();
  auto snap = read_snapshot(services);
  if (!snap.ok()) return snap.status();
  ContinuityLocalState out;
  out.records = loaded_parts(services, *snap.value()).records;
  out.meta = std::move(meta).value();
  out.tombstones = serializeContinuityRecordTombstones(snap.value()->tombstones);
  return out;
}

Result<Json> persistIvraContinuityMeta(Services& services, const Json& meta, const PersistOptions& options) {
  return in_write_transaction(services, [&]() -> Result<Json> {
    auto snap = read_snapshot(services);
    if (!snap.ok()) return snap.status();
    return persist_over(services, *snap.value(), meta, options);
  });
}

Result<Json> updateIvraContinuityMeta(Services& services, const Json& patch, const PersistOptions& options) {
  return in_write_transaction(services, [&]() -> Result<Json> {
    auto snap = read_snapshot(services);
    if (!snap.ok()) return snap.status();
    Json meta = loaded_meta(services, *snap.value());
    if (patch.is_object()) {
      for (const auto& [name, value] : patch.items()) meta[name] = value;
    }
    meta["updatedAt"] = services.clock().now_ms();
    return persist_over(services, *snap.value(), meta, options);
  });
}

Result<Json> applyIvraExtractedMemoryUpdate(Services& services, const Json& input_value) {
  return in_write_transaction(services, [&]() -> Result<Json> {
    static const Regex kOneOff("\\b(today|tonight|tomorrow|this weekend|next week|appointment|exam|test|deadline|meeting|flight)\\b");
    const Json input = input_value.is_object() ? input_value : Json::object();
    const int64_t now = services.clock().now_ms();
    auto snap = read_snapshot(services);
    if (!snap.ok()) return snap.status();
    Json meta = loaded_meta(services, *snap.value());
    std::string source = text_or(input, "source", "ai");
    if (source.empty()) source = "ai";

    std::vector<MemoryCandidate> candidates;
    if (input.contains("candidates") && input["candidates"].is_array()) {
      for (const auto& element : input["candidates"]) candidates.push_back(MemoryCandidate::from_json(element));
    }
    std::unordered_set<std::string> seen;
    size_t taken = 0;
    for (const auto& raw : string_list(input.value("lines", Json()))) {
      if (taken >= 24) break;
      std::string line = ellipsisCut(prepareContinuityLine(raw), 220);
      if (text::utf16_length(line) < 6) continue;
      if (!seen.insert(ivraContinuityMemoryLineKey(line)).second) continue;
      ++taken;
      MemoryCandidate candidate;
      candidate.text = line;
      candidate.recordType = classifyContinuityRecordType(line);
      std::string canonical = deriveContinuityCanonicalKey(line, *candidate.recordType);
      candidate.topicGroup =
          deriveContinuityTopicGroup(line, *candidate.recordType, canonical.empty() ? std::nullopt : std::optional(canonical));
      candidate.sensitivity = classifyContinuitySensitivity(line);
      candidate.confidence = source == "heuristic" ? 0.64 : 0.7;
      candidate.stable = !(source == "heuristic" && kOneOff.test(line));
      candidates.push_back(std::move(candidate));
    }
    MergeOptions options;
    options.now = now;
    options.source = source;
    if (input.contains("sourceThreadId") && input["sourceThreadId"].is_string()) {
      options.sourceThreadId = input["sourceThreadId"].get<std::string>();
    }
    options.dirtySyncState = dirty_state(services);
    MergeResult merged = applyExtractedCandidatesToContinuityMeta(meta, candidates, options);
    for (const char* field : {"memorySummary", "styleSummary"}) {
      if (input.contains(field) && input[field].is_string()) {
        merged.meta[field] = text::collapse_blanks(input[field].get<std::string>());
        merged.meta[std::string(field) + "UpdatedAt"] = now;
      }
    }
    merged.meta["updatedAt"] = now;
    auto persisted = persist_over(services, *snap.value(), merged.meta, {});
    if (!persisted.ok()) return persisted.status();
    merged.meta = persisted.value();
    return merged.to_json();
  });
}

Result<Json> rememberIvraMemoryAcrossChats(Services& services, const std::string& raw_text, const Json& options_value,
                                           MemoryAnswer answer) {
  return in_write_transaction(services, [&]() -> Result<Json> {
    const Json options = options_value.is_object() ? options_value : Json::object();
    std::string cleaned;
    for (char c : raw_text) {
      if (c != '\0') cleaned.push_back(c);
    }
    std::string text = prepareContinuityLine(cleaned);
    const int64_t now = services.clock().now_ms();
    auto snap = read_snapshot(services, answer == MemoryAnswer::WholeMeta);
    if (!snap.ok()) return snap.status();
    auto unchanged = [&](Json meta) {
      return Json{{"meta", meta}, {"previousMeta", meta}, {"record", nullptr}, {"approved", false}, {"pending", false}};
    };
    if (text.empty()) {
      auto current = current_answer(services, answer, {});
      if (!current.ok()) return current.status();
      return unchanged(current.value());
    }
    auto option_bool = [&](const char* name, bool fallback) {
      return options.contains(name) && options[name].is_boolean() ? options[name].get<bool>() : fallback;
    };
    std::string source = text_or(options, "source", "user");
    bool force_approved = option_bool("forceApproved", true);
    bool verify = option_bool("verify", true);
    bool reinforce = option_bool("reinforce", true);
    double floor = options.contains("confidenceFloor") && options["confidenceFloor"].is_number()
                       ? options["confidenceFloor"].get<double>()
                       : 0.9;

    const LiveRecords& live = live_of(services, *snap.value());
    std::optional<ContinuityRecord> existing;
    if (const auto* found = resolve_by_line_key(live, text)) existing = *found;
    Json previous = answer == MemoryAnswer::WholeMeta
                        ? loaded_meta(services, *snap.value())
                        : changes_answer(loaded_fields(services, *snap.value()),
                                         existing ? std::vector<const ContinuityRecord*>{&*existing} : std::vector<const ContinuityRecord*>{});
    ContinuityRecord r = existing.value_or(ContinuityRecord{});
    r.key = existing ? existing->key : ivraContinuityMemoryLineKey(text);
    r.text = text;
    r.source = source;
    if (force_approved) {
      r.approvalStatus = "approved";
    } else if (!existing) {
      r.approvalStatus = (source == "user" || source == "manual")         ? "approved"
                         : classifyContinuitySensitivity(text) == "sensitive" ? "pending_approval"
                                                                              : "approved";
    }
    r.createdAt = existing ? existing->createdAt : now;
    r.updatedAt = now;
    r.confidence = std::clamp(std::max(existing ? existing->confidence : 0.55, floor), 0.0, 1.0);
    if (verify) r.lastVerifiedAt = now;
    if (verify || force_approved) r.lastConfirmedAt = now;
    r.hidden = false;
    if (!existing) {
      r.recordType = classifyContinuityRecordType(text);
      r.sensitivity = classifyContinuitySensitivity(text);
      std::string canonical = deriveContinuityCanonicalKey(text, r.recordType);
      if (!canonical.empty()) r.canonicalKey = canonical;
      r.topicGroup = deriveContinuityTopicGroup(text, r.recordType, r.canonicalKey);
    }
    r.scope = "global";
    if (options.contains("sourceThreadId") && options["sourceThreadId"].is_string()) {
      r.sourceThreadId = options["sourceThreadId"].get<std::string>();
    }
    r.syncState = dirty_state(services);
    if (r.priority == "pinned") {
      if (!r.pinnedAt) r.pinnedAt = now;
      if (!r.pinSource) r.pinSource = "user";
    }
    if (reinforce) {
      r.reinforcedCount += 1;
      r.confidence = std::clamp(r.confidence + 0.06, 0.0, 1.0);
    }
    RecordChange change;
    change.puts.push_back(r);
    auto persisted = commit_change(services, snap.value(), std::move(change), answer, {r.key});
    if (!persisted.ok()) return persisted.status();
    Json record = r.to_json();
    for (const auto& saved : persisted.value().value("memoryRecords", Json::array())) {
      if (saved.is_object() && saved.value("key", Json()) == Json(r.key)) {
        record = saved;
        break;
      }
    }
    return Json{{"meta", persisted.value()},
                {"previousMeta", std::move(previous)},
                {"record", record},
                {"approved", r.approvalStatus == "approved"},
                {"pending", r.approvalStatus == "pending_approval"}};
  });
}

namespace {

// Lets `change` edit the named record (returning false leaves the memory unchanged and writes
// nothing), then writes it.
template <typename Resolve, typename Change>
Result<Json> change_record(Services& services, const std::string& argument, Resolve resolve, Change change, MemoryAnswer answer) {
  const int64_t now = services.clock().now_ms();
  auto snap = read_snapshot(services, answer == MemoryAnswer::WholeMeta);
  if (!snap.ok()) return snap.status();
  const LiveRecords& live = live_of(services, *snap.value());
  const ContinuityRecord* found = resolve(live, argument);
  if (!found) return current_answer(services, answer, {});
  ContinuityRecord record = *found;
  if (!change(record, now)) return current_answer(services, answer, {record.key});
  RecordChange changed;
  changed.puts.push_back(record);
  return commit_change(services, snap.value(), std::move(changed), answer, {record.key});
}

}  // namespace

Result<Json> approveIvraPendingMemory(Services& services, const std::string& text, MemoryAnswer answer) {
  return in_write_transaction(services, [&]() -> Result<Json> {
    std::string sync = dirty_state(services);
    return change_record(
        services, text, [](const LiveRecords& live, const std::string& argument) { return resolve_by_line_key(live, argument); },
        [&](ContinuityRecord& r, int64_t now) {
          r.hidden = false;
          r.approvalStatus = "approved";
          r.lastConfirmedAt = r.lastVerifiedAt = r.updatedAt = now;
          r.syncState = sync;
          return true;
        },
        answer);
  });
}

Result<Json> rejectIvraPendingMemory(Services& services, const std::string& text, MemoryAnswer answer) {
  return forgetIvraContinuityMemory(services, text, answer);
}

Result<Json> forgetIvraContinuityMemory(Services& services, const std::string& text, MemoryAnswer answer) {
  return in_write_transaction(services, [&]() -> Result<Json> {
    // Forgetting reaches the profile archive too: every chunk loses the line and gets its summary
    // rebuilt, in the same batch as the hidden record. A line that lives only in the archive
    // becomes a hidden record as well, so it is not learned again. When the archive cannot be
    // read, nothing is written and the failure is reported.
    const int64_t now = services.clock().now_ms();
    auto snap = read_snapshot(services, answer == MemoryAnswer::WholeMeta);
    if (!snap.ok()) return snap.status();
    auto archive_read = readIvraMemoryArchiveShared(services);
    if (!archive_read.ok()) return archive_read.status();
    const LiveRecords& live = live_of(services, *snap.value());
    std::string line_key = ivraContinuityMemoryLineKey(prepareContinuityLine(text));
    std::optional<ContinuityRecord> record;
    if (const auto* found = resolve_by_line_key(live, text)) {
      record = *found;
    } else if (auto archived = findStoredArchivedContinuityRecord(*archive_read.value(), line_key)) {
      record = normalizeContinuityMemoryRecord(*archived, now);
    }
    if (!record) {
      // A line that was never a shared memory (a note of one chat) is forgotten all the same, and
      // its hidden record keeps it from being learned again.
      std::string line = prepareContinuityLine(text);
      if (line_key.empty()) return current_answer(services, answer, {});
      ContinuityRecord fresh;
      fresh.key = line_key;
      fresh.text = line;
      fresh.source = "user";
      fresh.createdAt = now;
      fresh.scope = "global";
      fresh.recordType = classifyContinuityRecordType(line);
      fresh.sensitivity = classifyContinuitySensitivity(line);
      record = fresh;
    }
    record->hidden = true;
    record->approvalStatus = "rejected";
    record->updatedAt = now;
    record->syncState = dirty_state(services);
    std::set<std::string> dropped = {line_key, ivraContinuityMemoryLineKey(record->text), ivraContinuityMemoryLineKey(record->key)};
    dropped.erase("");
    RecordChange change;
    change.puts.push_back(*record);
    std::vector<std::string> answer_keys = {record->key};
    // Taken out of the archive in this order: the line's own keys, then each line that quotes it.
    ArchiveEdit archive{archive_read.value(), std::vector<std::string>(dropped.begin(), dropped.end()), now};
    // The vault, the thread archives and the thread summaries go in the same batch, and so does
    // every other line learned from the same words (an archive promotion, an import).
    ForgottenLines forgotten;
    forgotten.add(prepareContinuityLine(text));
    forgotten.add(record->text);
    for (const ContinuityRecord* candidate : live.quoting_candidates(forgotten.lines())) {
      if (candidate->key == record->key) continue;
      const auto* words = live.words_of(candidate->key);
      if (!words || !forgotten.quotedInWords(*words)) continue;
      ContinuityRecord other = *candidate;
      other.hidden = true;
      other.approvalStatus = "rejected";
      other.updatedAt = now;
      other.syncState = record->syncState;
      dropped.insert(ivraContinuityMemoryLineKey(other.text));
      archive.lineKeys.push_back(ivraContinuityMemoryLineKey(other.text));
      answer_keys.push_back(other.key);
      change.puts.push_back(std::move(other));
    }
    auto outside = forgetLinesOutsideRecords(services, forgotten, now);
    if (!outside.ok()) return outside.status();
    change.dropped = std::move(dropped);
    change.archive = std::move(archive);
    change.extra = outside.value();
    return commit_change(services, snap.value(), std::move(change), answer, answer_keys);
  });
}

Result<Json> pinIvraContinuityMemory(Services& services, const std::string& text, MemoryAnswer answer) {
  return in_write_transaction(services, [&]() -> Result<Json> {
    std::string sync = dirty_state(services);
    return change_record(
        services, text, [](const LiveRecords& live, const std::string& argument) { return resolve_named(live, argument); },
        [&](ContinuityRecord& r, int64_t now) {
          if (!r.visible_approved()) return false;
          r.priority = "pinned";
          if (!r.pinnedAt) r.pinnedAt = now;
          r.pinSource = "user";
          r.updatedAt = now;
          r.syncState = sync;
          return true;
        },
        answer);
  });
}

Result<Json> unpinIvraContinuityMemory(Services& services, const std::string& text, MemoryAnswer answer) {
  return in_write_transaction(services, [&]() -> Result<Json> {
    std::string sync = dirty_state(services);
    return change_record(
        services, text, [](const LiveRecords& live, const std::string& argument) { return resolve_named(live, argument); },
        [&](ContinuityRecord& r, int64_t now) {
          if (!r.visible_approved()) return false;
          r.priority = "normal";
          r.pinnedAt.reset();
          r.pinSource.reset();
          r.updatedAt = now;
          r.syncState = sync;
          return true;
        },
        answer);
  });
}

Result<Json> replaceIvraContinuityMemory(Services& services, const std::string& old_text, const std::string& new_text,
                                         MemoryAnswer answer) {
  return in_write_transaction(services, [&]() -> Result<Json> {
    const int64_t now = services.clock().now_ms();
    std::string text = prepareContinuityLine(new_text);
    auto snap = read_snapshot(services, answer == MemoryAnswer::WholeMeta);
    if (!snap.ok()) return snap.status();
    if (text.empty()) return current_answer(services, answer, {});
    const LiveRecords& live = live_of(services, *snap.value());
    const ContinuityRecord* old_found = resolve_named(live, old_text);
    if (!old_found) return current_answer(services, answer, {});
    ContinuityRecord old_record = *old_found;
    std::string new_key = ivraContinuityMemoryLineKey(text);
    std::optional<ContinuityRecord> existing_new;
    if (const auto* found = live.find(new_key)) existing_new = *found;
    std::vector<const ContinuityRecord*> both = {&old_record};
    if (existing_new && existing_new->key != old_record.key) both.push_back(&*existing_new);

    ContinuityRecord r;
    r.key = new_key;
    r.text = text;
    r.source = old_record.source;
    r.createdAt = now;
    r.confidence = 0.82;
    for (const auto* e : both) {
      r.createdAt = std::min(r.createdAt, e->createdAt);
      r.confidence = std::max(r.confidence, e->confidence);
      r.recallCount += e->recallCount;
      r.reinforcedCount += e->reinforcedCount;
      r.correctionCount += e->correctionCount;
      if (e->lastRecalledAt && (!r.lastRecalledAt || *e->lastRecalledAt > *r.lastRecalledAt)) r.lastRecalledAt = e->lastRecalledAt;
      if (e->lastVerifiedAt && (!r.lastVerifiedAt || *e->lastVerifiedAt > *r.lastVerifiedAt)) r.lastVerifiedAt = e->lastVerifiedAt;
    }
    r.confidence = std::clamp(r.confidence, 0.0, 1.0);
    if (old_record.key != new_key) r.correctionCount += 1;
    r.updatedAt = now;
    r.hidden = false;
    r.recordType = classifyContinuityRecordType(text);
    r.sensitivity = classifyContinuitySensitivity(text);
    std::string canonical = deriveContinuityCanonicalKey(text, r.recordType);
    if (!canonical.empty()) {
      r.canonicalKey = canonical;
    } else {
      r.canonicalKey = old_record.canonicalKey ? old_record.canonicalKey : existing_new ? existing_new->canonicalKey : std::nullopt;
    }
    std::string group = validContinuityTopicGroup(old_record.topicGroup);
    if (group.empty() && existing_new) group = validContinuityTopicGroup(existing_new->topicGroup);
    r.topicGroup = group.empty() ? deriveContinuityTopicGroup(text, r.recordType, r.canonicalKey) : group;
    r.scope = "global";
    r.approvalStatus = "approved";
    r.sourceThreadId = old_record.sourceThreadId ? old_record.sourceThreadId
                                                 : existing_new ? existing_new->sourceThreadId : std::nullopt;
    r.lastConfirmedAt = now;
    r.syncState = dirty_state(services);
    const ContinuityRecord* pinned_from = old_record.priority == "pinned" ? &old_record
                                          : existing_new && existing_new->priority == "pinned" ? &*existing_new
                                                                                               : nullptr;
    if (pinned_from) {
      r.priority = "pinned";
      r.pinnedAt = now;
      r.pinSource = pinned_from->pinSource.value_or("user");
    }
    RecordChange change;
    if (old_record.key != new_key) {
      change.erased.push_back(old_record.key);
      change.dropped.insert(ivraContinuityMemoryLineKey(old_record.text));
    }
    change.puts.push_back(r);
    return commit_change(services, snap.value(), std::move(change), answer, {r.key});
  });
}

Result<Json> restoreIvraArchivedContinuityMemory(Services& services, const Json& target, const Json& options, MemoryAnswer answer) {
  return in_write_transaction(services, [&]() -> Result<Json> {
    const int64_t now = services.clock().now_ms();
    auto snap = read_snapshot(services, answer == MemoryAnswer::WholeMeta);
    if (!snap.ok()) return snap.status();
    std::optional<ContinuityRecord> archived;
    if (target.is_string()) {
      // A text names the newest archived record with its line key.
      auto archive = readIvraMemoryArchive(services);
      if (!archive.ok()) return archive.status();
      std::string wanted = ivraContinuityMemoryLineKey(prepareContinuityLine(target.get<std::string>()));
      if (auto found = findArchivedContinuityRecord(archive.value().archive, wanted)) {
        archived = normalizeContinuityMemoryRecord(*found, now);
      }
    } else {
      archived = normalizeContinuityMemoryRecord(target, now);
    }
    if (!archived) return current_answer(services, answer, {});
    const LiveRecords& live_records = live_of(services, *snap.value());
    std::optional<ContinuityRecord> live;
    if (const auto* found = live_records.find(archived->key)) live = *found;
    ContinuityRecord r = *archived;
    r.source = "archive";
    r.hidden = false;
    r.scope = "global";
    r.approvalStatus = "approved";
    r.syncState = dirty_state(services);
    r.updatedAt = now;
    r.createdAt = std::min({now, archived->createdAt, live ? live->createdAt : now});
    r.confidence = std::max({archived->confidence, live ? live->confidence : 0.0, 0.7});
    if (live) {
      r.recallCount = std::max(r.recallCount, live->recallCount);
      r.reinforcedCount = std::max(r.reinforcedCount, live->reinforcedCount);
      if (live->lastRecalledAt && (!r.lastRecalledAt || *live->lastRecalledAt > *r.lastRecalledAt)) r.lastRecalledAt = live->lastRecalledAt;
      if (live->lastVerifiedAt && (!r.lastVerifiedAt || *live->lastVerifiedAt > *r.lastVerifiedAt)) r.lastVerifiedAt = live->lastVerifiedAt;
    }
    r.lastConfirmedAt = now;
    bool pin = (options.is_object() && options.value("pin", Json(false)) == Json(true)) || (live && live->priority == "pinned");
    if (pin) {
      r.priority = "pinned";
      r.pinnedAt = now;
      r.pinSource = "user";
    } else {
      r.priority = "normal";
      r.pinnedAt.reset();
      r.pinSource.reset();
    }
    RecordChange change;
    change.puts.push_back(r);
    return commit_change(services, snap.value(), std::move(change), answer, {r.key});
  });
}

Result<Json> trackIvraContinuityRecall(Services& services, const Json& keys, MemoryAnswer answer) {
  return in_write_transaction(services, [&]() -> Result<Json> {
    const int64_t now = services.clock().now_ms();
    auto snap = read_snapshot(services, answer == MemoryAnswer::WholeMeta);
    if (!snap.ok()) return snap.status();
    if (!keys.is_array() || keys.empty()) return current_answer(services, answer, {});
    const LiveRecords& live = live_of(services, *snap.value());
    std::string sync = dirty_state(services);
    std::set<std::string> counted;
    RecordChange change;
    std::vector<std::string> answer_keys;
    for (const auto& element : keys) {
      if (!element.is_string()) continue;
      const ContinuityRecord* found = resolve_named(live, element.get<std::string>());
      if (!found || !found->visible_approved() || !counted.insert(found->key).second) continue;
      ContinuityRecord r = *found;
      r.recallCount += 1;
      r.lastRecalledAt = now;
      r.syncState = sync;
      answer_keys.push_back(r.key);
      change.puts.push_back(std::move(r));
    }
    if (counted.empty()) return current_answer(services, answer, {});
    const KvStore::ChangeStamp before = services.store().change_stamp(MEMORY_PROFILE_KEY_PREFIX);
    auto done = commit_change(services, snap.value(), std::move(change), answer, answer_keys);
    if (done.ok()) carry_recall_into_view(services, before, snap.value(), answer_keys);
    return done;
  });
}

Result<Json> undoIvraRememberedMemory(Services& services, const std::string& key, const Json& previousRecord) {
  return in_write_transaction(services, [&]() -> Result<Json> {
    std::string recordKey = text::trim(key);
    if (recordKey.empty()) return Status::InvalidArgument("There is no memory to restore.");
    auto meta = loadIvraContinuityMeta(services);
    if (!meta.ok()) return meta.status();
    Json next = meta.value();
    Json records = Json::array();
    std::string removedText;
    for (const auto& record : next.value("memoryRecords", Json::array())) {
      if (text_or(record, "key") != recordKey) {
        records.push_back(record);
      } else {
        removedText = text_or(record, "text");
      }
    }
    bool restoring = previousRecord.is_object() && text_or(previousRecord, "key") == recordKey;
    PersistOptions options;
    if (restoring) {
      // The restored record is a change of its own, newer than the remembered one it replaces.
      Json restored = previousRecord;
      restored["updatedAt"] = services.clock().now_ms();
      records.push_back(restored);
    } else {
      // A line that did not exist before goes entirely: out of the bank and corpus (which would
      // otherwise lift it back into a record) and behind a tombstone for other devices.
      for (const char* list : {"memoryBank", "memoryCorpus"}) {
        if (!next.contains(list) || !next[list].is_array()) continue;
        Json kept = Json::array();
        for (const auto& line : next[list]) {
          if (!(line.is_string() && !removedText.empty() && line.get<std::string>() == removedText)) kept.push_back(line);
        }
        next[list] = kept;
      }
      // Tombstones that cannot be read are reported, never replaced by a list of one.
      auto stored = read_json(services.store(), kTombstonesKey);
      if (!stored.ok()) return stored.status();
      Json existing = stored.value() ? *stored.value() : Json::array();
      Json added = Json::array(
          {Json{{"key", recordKey}, {"updatedAt", services.clock().now_ms()}, {"reason", "removed"}}});
      Json tombstones = Json::array();
      for (const auto& tombstone :
           mergeContinuityRecordTombstoneLists(existing, added, services.clock().now_ms())) {
        tombstones.push_back(tombstone.to_json());
      }
      options.tombstones = tombstones;
    }
    next["memoryRecords"] = records;
    return persistIvraContinuityMeta(services, next, options);
  });
}

// ---- Sync status -------------------------------------------------------------------------------

namespace {

Json normalize_sync_status(const Json& value, int64_t now) {
  std::string state = text_or(value, "state");
  if (state != "idle" && state != "uploading" && state != "downloading" && state != "error") state = "idle";
  Json out = {{"state", state}, {"updatedAt", positive_time(value, "updatedAt").value_or(now)}};
  if (auto at = positive_time(value, "lastUploadAt")) out["lastUploadAt"] = *at;
  if (auto at = positive_time(value, "lastDownloadAt")) out["lastDownloadAt"] = *at;
  if (value.is_object() && value.contains("lastError") && value["lastError"].is_string()) {
    out["lastError"] = value["lastError"];
  }
  // The account this device's memory was mirrored with.
  if (value.is_object() && value.contains("accountUid") && value["accountUid"].is_string()) {
    out["accountUid"] = value["accountUid"];
  }
  return out;
}

}  // namespace

Json loadIvraContinuitySyncStatus(Services& services) {
  const int64_t now = services.clock().now_ms();
  auto stored = read_json(services.store(), kSyncKey);
  if (!stored.ok() || !stored.value()) return normalize_sync_status(Json(), now);
  return normalize_sync_status(*stored.value(), now);
}

Status saveIvraContinuitySyncStatus(Services& services, const Json& status) {
  return services.store().setItem(kSyncKey, normalize_sync_status(status, services.clock().now_ms()).dump());
}

}  // namespace ivra::memory
