/*
 * Moves low-value continuity records out of the live profile into an archive of chunks and keeps
 * that archive in the store. compactContinuityMemoryMeta scores the visible approved records and
 * takes the lowest-scoring eligible ones in time-ordered batches. It returns the slimmer meta with
 * one chunk per batch, each with a summary, anchors and promotion candidates. The stored form is
 * an index key plus one key per chunk, with an older single key merged in when it is found.
 * read_stored_archive remembers the text of each chunk, so memoryArchiveWrites and
 * removeLinesFromStoredArchive write only what changed. Every path ends in the shape
 * normalizeIvraMemoryArchive gives.
 */
#include "memory/profile_archive.h"
#include "runtime/json_limits.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "frame/store/key_catalogue.h"
#include "memory/continuity_store.h"
#include "memory/memory_words.h"
#include "memory/thread_archive.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "runtime/text.h"
#include "runtime/json_fields.h"

namespace ivra::memory {

namespace {

// Milliseconds in a day, used to turn a record's age into days for the score.
constexpr int64_t kDayMs = 86400000;
const std::string kIndexKey(keys::MEMORY_ARCHIVE_INDEX_KEY);
const std::string kLegacyKey(keys::MEMORY_ARCHIVE_LEGACY_KEY);

// Missing, non-numeric, non-finite and non-positive values read as 0, and a fraction is cut toward
// zero, so 12.9 gives 12.
int64_t at_least_zero(const Json& object, const char* field) {
  if (!object.is_object()) return 0;
  auto found = object.find(field);
  if (found == object.end() || !found->is_number()) return 0;
  double value = found->get<double>();
  return std::isfinite(value) && value > 0 ? static_cast<int64_t>(value) : 0;
}

// Chunk ids become store keys: one plain segment only.
bool usable_chunk_id(const std::string& id) {
  // At most 120 characters, all letters, digits, underscores or minus signs, so no separator, dot
  // or blank can reach the store key built from the id.
  if (id.empty() || id.size() > 120) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::vector<ContinuityRecord> chunk_records(const Json& chunk, int64_t now) {
  std::vector<ContinuityRecord> out;
  if (!chunk.is_object() || !chunk.contains("records") || !chunk["records"].is_array()) return out;
  for (const auto& element : chunk["records"]) {
    // Records that normalizeContinuityMemoryRecord rejects are dropped. A chunk without a records
    // array gives no records.
    if (auto record = normalizeContinuityMemoryRecord(element, now)) out.push_back(std::move(*record));
  }
  return out;
}

MemoryCandidate candidate_of_record(const ContinuityRecord& record) {
  MemoryCandidate candidate;
  candidate.text = record.text;
  candidate.recordType = record.recordType;
  candidate.topicGroup = record.topicGroup;
  candidate.sensitivity = record.sensitivity;
  // A stored record enters the pool as stable and with a confidence of at least 0.82, the same
  // floor the extracted candidates get below.
  candidate.confidence = std::max(record.confidence, 0.82);
  candidate.stable = true;
  return candidate;
}

// The promotion candidates of a batch: its own durable records first, then what the extractor
// finds in their texts and the summary; the best 2.
std::vector<MemoryCandidate> batch_promotion_candidates(const std::vector<ContinuityRecord>& batch,
                                                        const std::string& summary, size_t batch_size) {
  std::vector<MemoryCandidate> pool;
  std::vector<std::string> texts;
  for (const auto& record : batch) {
    // General records neither become candidates nor reach the extractor.
    if (record.recordType == "general") continue;
    texts.push_back(record.text);
    MemoryCandidate candidate = candidate_of_record(record);
    if (isPromotableArchiveCandidate(candidate)) pool.push_back(std::move(candidate));
  }
  // The summary goes last. An empty one, which is what batch_summary passes, is dropped by the
  // line list.
  texts.push_back(summary);
  // The line list cleans the texts, removes duplicates and keeps at most max(12, batch size) lines
  // of 4 units or more before extraction.
  for (const auto& line : memoryLineList(texts, std::max<size_t>(12, batch_size), 4)) {
    for (auto& candidate : extractIvraMemoryCandidates(line)) {
      if (isPromotableArchiveCandidate(candidate)) pool.push_back(std::move(candidate));
    }
  }
  std::vector<MemoryCandidate> kept;
  std::unordered_set<std::string> seen;
  for (auto& candidate : pool) {
    // The first candidate for each line key wins, so a record of the batch beats an extracted
    // candidate with the same key.
    if (!seen.insert(ivraContinuityMemoryLineKey(candidate.text)).second) continue;
    // An extracted candidate without a confidence ends at 0.82.
    candidate.confidence = std::max(candidate.confidence.value_or(0), 0.82);
    kept.push_back(std::move(candidate));
  }
  sortArchivePromotionCandidates(kept);
  // Only the first 2 in the order sortArchivePromotionCandidates leaves are kept.
  if (kept.size() > 2) kept.resize(2);
  return kept;
}

struct BatchSummary {
  std::string summary;
  std::string summaryShort;
};

BatchSummary batch_summary(const std::vector<ContinuityRecord>& batch, size_t batch_size, const std::string& excluded_key = "") {
  std::vector<std::string> lines;
  // The lines are the promotion candidates first, then up to 4 record texts of at least 8 units in
  // batch order. The line list below removes duplicates and keeps 4.
  for (const auto& candidate : batch_promotion_candidates(batch, "", batch_size)) lines.push_back(candidate.text);
  size_t taken = 0;
  for (const auto& record : batch) {
    if (taken == 4) break;
    if (text::utf16_length(record.text) < 8) continue;
    lines.push_back(record.text);
    ++taken;
  }
  // This is how a rebuilt chunk's summary comes to quote no line with the forgotten key.
  if (!excluded_key.empty()) {
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&](const std::string& line) { return ivraContinuityMemoryLineKey(line) == excluded_key; }),
                lines.end());
  }
  lines = memoryLineList(lines, 4, 8);
  if (lines.empty()) {
    return {"Older low-priority profile memories were archived into a compact summary.",
            "Older low-priority profile memories were archived."};
  }
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) joined += (i ? " Then " : "") + lines[i];
  // Example: the two lines Has a dog named Rex and Works nights give Earlier profile memories
  // included Has a dog named Rex Then Works nights, within 46 words and 340 units. The short form
  // cuts that to 18 words and 120 units.
  std::string summary = memoryWordCut("Earlier profile memories included " + joined, 46, 340);
  return {summary, memoryWordCut(summary, 18, 120)};
}

std::vector<std::string> record_texts(const std::vector<ContinuityRecord>& records) {
  std::vector<std::string> out;
  for (const auto& record : records) out.push_back(record.text);
  return out;
}

// Built from the record count and the key and updatedAt of the first and last records. front() and
// back() need a non-empty batch; both callers give one, because remove_line_from_chunk returns
// Dropped before it gets here.
std::string source_hash(const std::vector<ContinuityRecord>& batch) {
  return std::to_string(batch.size()) + ":" + batch.front().key + ":" + batch.back().key + ":" +
         std::to_string(batch.front().updatedAt) + ":" + std::to_string(batch.back().updatedAt);
}

Json records_json(const std::vector<ContinuityRecord>& records) {
  Json out = Json::array();
  for (const auto& record : records) out.push_back(record.to_json());
  return out;
}

// The archive's chunk order: by startUpdatedAt, then createdAt, ties kept as they stand.
bool chunk_before(const Json& a, const Json& b) {
  // Both chunks must be normalised, because these fields are read as integers.
  if (a["startUpdatedAt"] != b["startUpdatedAt"]) return a["startUpdatedAt"].get<int64_t>() < b["startUpdatedAt"].get<int64_t>();
  return a["createdAt"].get<int64_t>() < b["createdAt"].get<int64_t>();
}

Json index_entry(const Json& chunk) {
  // Only these fields go to the index; the summary, anchors and records stay under the chunk's own
  // key.
  return Json{{"chunkId", chunk["chunkId"]},
              {"recordCount", chunk["recordCount"]},
              {"startUpdatedAt", chunk["startUpdatedAt"]},
              {"endUpdatedAt", chunk["endUpdatedAt"]},
              {"sourceHash", chunk["sourceHash"]},
              {"createdAt", chunk["createdAt"]}};
}

// The index of an archive from its header fields and the index entries of its chunks.
Json index_with(const Json& archive, Json entries) {
  Json index = {{"version", IVRA_MEMORY_ARCHIVE_VERSION},
                {"updatedAt", archive["updatedAt"]},
                {"archivedRecordCount", archive["archivedRecordCount"]},
                {"archiveApproxBytes", archive["archiveApproxBytes"]},
                {"chunks", std::move(entries)}};
  if (archive.contains("lastCompactedAt")) index["lastCompactedAt"] = archive["lastCompactedAt"];
  return index;
}

Json index_of(const Json& archive) {
  Json chunks = Json::array();
  for (const auto& chunk : archive["chunks"]) chunks.push_back(index_entry(chunk));
  return index_with(archive, std::move(chunks));
}

}  // namespace

// ---- Compaction --------------------------------------------------------------------------------

CompactionOptions CompactionOptions::from_json(const Json& value, int64_t now) {
  CompactionOptions out;
  // Missing, non-numeric and non-finite fields keep their defaults, and now is taken only when it
  // is above 0. The counts are floored and then raised to 1 (trigger and target), 8 (batch) or 0,
  // so a batchSize of 3.7 becomes 8.
  out.now = now;
  auto number = [&](const char* name) -> std::optional<double> {
    if (!value.is_object() || !value.contains(name) || !value[name].is_number()) return std::nullopt;
    double n = value[name].get<double>();
    return std::isfinite(n) ? std::optional(n) : std::nullopt;
  };
  if (auto n = number("now"); n && *n > 0) out.now = static_cast<int64_t>(*n);
  if (auto n = number("triggerApprovedCount")) out.triggerApprovedCount = static_cast<size_t>(std::max(1.0, std::floor(*n)));
  if (auto n = number("targetApprovedCount")) out.targetApprovedCount = static_cast<size_t>(std::max(1.0, std::floor(*n)));
  if (auto n = number("batchSize")) out.batchSize = static_cast<size_t>(std::max(8.0, std::floor(*n)));
  if (auto n = number("maxPromotedCandidates")) out.maxPromotedCandidates = static_cast<size_t>(std::max(0.0, std::floor(*n)));
  return out;
}

Json CompactionResult::to_json() const {
  Json candidates = Json::array();
  for (const auto& candidate : promotedCandidates) candidates.push_back(candidate.to_json());
  return Json{{"meta", meta},
              {"compacted", compacted},
              {"archivedChunks", archivedChunks},
              {"archivedRecordCount", archivedRecordCount},
              {"promotedCandidates", candidates},
              {"liveApprovedCount", liveApprovedCount}};
}

double continuityCompactionScore(const ContinuityRecord& record, int64_t now) {
  if (record.priority == "pinned") return 99;
  double base = 0.18;
  const std::string& type = record.recordType;
  if (type == "identity") base = 1.15;
  else if (type == "person") base = 1.1;
  else if (type == "preference") base = 1.02;
  else if (type == "support_plan") base = 0.98;
  else if (type == "goal" || type == "trigger" || type == "relationship_context") base = 0.94;
  else if (type == "life_event") base = isDurableLifeEventMemory(record.text) ? 0.74 : 0.32;
  // A future updatedAt counts as an age of 0.
  double age_days = std::max(0.0, static_cast<double>(now - record.updatedAt) / static_cast<double>(kDayMs));
  // Example: a preference with confidence 0.9, updated today, recalled 4 times, never reinforced
  // or corrected, unconfirmed and from the user scores 1.02 + 0.198 + 0.16 + 0.06 + 0 + 0 + 0.06 =
  // 1.498. The correction penalty is capped at 0.08, which is reached at 2 corrections.
  double score = base + 0.22 * record.confidence + 0.16 * std::exp(-age_days / 120.0) +
                 0.12 * std::min(1.0, static_cast<double>(record.recallCount) / 8.0) +
                 0.12 * std::min(1.0, static_cast<double>(record.reinforcedCount) / 6.0) +
                 (record.lastConfirmedAt ? 0.1 : 0.0) + (record.source == "manual" || record.source == "user" ? 0.06 : 0.0) -
                 std::min(0.08, static_cast<double>(record.correctionCount) / 20.0);
  return score;
}

CompactionResult compactContinuityMemoryMeta(const Json& meta_in, const CompactionOptions& options) {
  const int64_t now = options.now;
  CompactionResult result;
  Json meta = meta_in.is_object() ? meta_in : Json::object();
  result.meta = meta;
  RecordMap map = buildContinuityRecordMap(meta, now);
  std::vector<const ContinuityRecord*> live;
  for (const auto& record : map.records()) {
    if (record.visible_approved()) live.push_back(&record);
  }
  result.liveApprovedCount = live.size();
  // Nothing changes until the live count exceeds the trigger; result.meta is then the input object
  // as given.
  if (live.size() <= options.triggerApprovedCount) return result;

  struct Scored {
    const ContinuityRecord* record;
    double score;
  };
  std::vector<Scored> eligible;
  for (const auto* record : live) {
    // Only low-sensitivity, normal-priority records that did not come from the archive can be
    // archived. The rest stay and count as fixed.
    if (record->sensitivity == "low" && record->priority == "normal" && record->source != "archive") {
      eligible.push_back({record, continuityCompactionScore(*record, now)});
    }
  }
  // Best score first, with ties newer first, so the tail holds the records to archive.
  std::stable_sort(eligible.begin(), eligible.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.record->updatedAt > b.record->updatedAt;
  });
  size_t fixed = live.size() - eligible.size();
  // Example: 130 live records, trigger 120, target 100 and 20 records not eligible give fixed 20
  // and keep 80 of the 110 eligible, so the 30 lowest are archived. When the fixed records alone
  // reach the target, keep is 0 and every eligible record goes.
  size_t keep = options.targetApprovedCount > fixed ? options.targetApprovedCount - fixed : 0;
  if (eligible.size() <= keep) return result;

  std::vector<ContinuityRecord> archived;
  for (size_t i = keep; i < eligible.size(); ++i) archived.push_back(*eligible[i].record);
  // The archived records are put oldest first, ties by key, so each batch covers one span of time.
  // Its first and last records then give the chunk's bounds and source hash.
  std::sort(archived.begin(), archived.end(), [](const ContinuityRecord& a, const ContinuityRecord& b) {
    if (a.updatedAt != b.updatedAt) return a.updatedAt < b.updatedAt;
    return a.key < b.key;
  });
  for (const auto& record : archived) {
    map.erase(record.key);
    result.archivedKeys.push_back(record.key);
  }
  std::vector<std::string> bank, corpus;
  // The bank and corpus are recomputed from the map after the archived records have been erased
  // from it.
  recomputeBankAndCorpus(map.records(), string_list(meta.value("memoryBank", Json())),
                         string_list(meta.value("memoryCorpus", Json())), bank, corpus);

  std::unordered_set<std::string> promoted_keys;
  size_t batch_number = 0;
  // Batches hold batchSize records and the last may be shorter: 30 records in batches of 12 give
  // 12, 12 and 6.
  for (size_t start = 0; start < archived.size(); start += options.batchSize) {
    std::vector<ContinuityRecord> batch(archived.begin() + static_cast<long>(start),
                                        archived.begin() + static_cast<long>(std::min(archived.size(), start + options.batchSize)));
    ++batch_number;
    BatchSummary summary = batch_summary(batch, options.batchSize);
    auto candidates = batch_promotion_candidates(batch, summary.summary, options.batchSize);
    int64_t recalls = 0;
    for (const auto& record : batch) recalls += record.recallCount;
    char chunk_id[64];
    // Within one call the ids run memory_chunk_<now>_001, _002 and so on, using only letters,
    // digits, underscores and a possible minus sign, which usable_chunk_id accepts.
    std::snprintf(chunk_id, sizeof chunk_id, "memory_chunk_%lld_%03zu", static_cast<long long>(now), batch_number);
    // Example: 6 records recalled 2 times in all give 0.32 + 0.15 + 0.05 = 0.52. The two terms are
    // capped at 0.22 and 0.18, so the most is 0.72.
    double importance = 0.32 + std::min(0.22, static_cast<double>(batch.size()) / 40.0) +
                        std::min(0.18, static_cast<double>(recalls) / 40.0);
    // promotedMemoryKeys starts empty. The candidate keys of the chunk go to chunkCandidateKeys
    // instead, at the same position as the chunk.
    result.archivedChunks.push_back(Json{{"chunkId", chunk_id},
                                         {"status", "ready"},
                                         {"summary", summary.summary},
                                         {"summaryShort", summary.summaryShort},
                                         {"anchors", mostFrequentContentWords(record_texts(batch), 6)},
                                         {"recordCount", batch.size()},
                                         {"startUpdatedAt", batch.front().updatedAt},
                                         {"endUpdatedAt", batch.back().updatedAt},
                                         {"importance", clampUnit(importance)},
                                         {"sourceHash", source_hash(batch)},
                                         {"createdAt", now},
                                         {"promotedMemoryKeys", Json::array()},
                                         {"records", records_json(batch)}});
    std::set<std::string> own;
    for (auto& candidate : candidates) {
      std::string key = ivraContinuityMemoryLineKey(candidate.text);
      own.insert(key);
      // Every candidate key is noted for the chunk, but promotion stops once maxPromotedCandidates
      // is reached across all batches, and a key an earlier batch promoted is not promoted again.
      if (result.promotedCandidates.size() >= options.maxPromotedCandidates) continue;
      if (!promoted_keys.insert(key).second) continue;
      result.promotedCandidates.push_back(std::move(candidate));
    }
    result.chunkCandidateKeys.push_back(std::move(own));
  }

  Json records = Json::array();
  // The remaining records are written newest first, and the other meta fields pass through
  // unchanged.
  for (const auto& record : recordsNewestFirst(map.records())) records.push_back(record.to_json());
  meta["memoryBank"] = bank;
  meta["memoryCorpus"] = corpus;
  meta["memoryRecords"] = std::move(records);
  meta["updatedAt"] = now;
  result.meta = std::move(meta);
  result.compacted = true;
  result.archivedRecordCount = archived.size();
  result.liveApprovedCount = live.size() - archived.size();
  return result;
}

// ---- The archive record ------------------------------------------------------------------------

std::string memoryArchiveChunkStoreKey(const std::string& chunkId) {
  return MEMORY_ARCHIVE_CHUNK_KEY_PREFIX + chunkId + MEMORY_ARCHIVE_CHUNK_KEY_SUFFIX;
}

Json emptyIvraMemoryArchive() {
  return Json{{"version", IVRA_MEMORY_ARCHIVE_VERSION},
              {"updatedAt", 0},
              {"archivedRecordCount", 0},
              {"archiveApproxBytes", 0},
              {"chunks", Json::array()}};
}

// Returns JSON null for a non-object, an unusable id, an empty summary or short summary, or no
// valid record; the callers skip such chunks.
Json normalizeIvraMemoryArchiveChunk(const Json& value, int64_t now) {
  if (!value.is_object()) return nullptr;
  std::string chunk_id = text::trim(str(value, "chunkId"));
  std::string summary = text::trim(str(value, "summary"));
  std::string summary_short = text::trim(str(value, "summaryShort"));
  auto records = chunk_records(value, now);
  if (!usable_chunk_id(chunk_id) || summary.empty() || summary_short.empty() || records.empty()) return nullptr;
  Json anchors = Json::array();
  // Anchors are cleaned and made unique by line key, at most 8 of them.
  for (const auto& anchor : memoryLineList(string_list(value.value("anchors", Json())), 8, 1)) anchors.push_back(anchor);
  Json promoted = Json::array();
  for (const auto& key : string_list(value.value("promotedMemoryKeys", Json()))) {
    std::string trimmed = text::trim(key);
    // Promoted keys are trimmed, made unique and capped at 16, keeping the first ones.
    if (!trimmed.empty() && promoted.size() < 16 && std::find(promoted.begin(), promoted.end(), Json(trimmed)) == promoted.end()) {
      promoted.push_back(trimmed);
    }
  }
  // Importance defaults to 0.4 when it is missing, not a number or not finite, and is otherwise
  // clamped to 0..1.
  double importance = value.contains("importance") && value["importance"].is_number() ? value["importance"].get<double>() : 0.4;
  // status is stale only when it is stored as stale, otherwise ready. recordCount is the larger of
  // the stored count and the number of valid records, so dropping a record does not lower it.
  return Json{{"chunkId", chunk_id},
              {"status", str(value, "status") == "stale" ? "stale" : "ready"},
              {"summary", summary},
              {"summaryShort", summary_short},
              {"anchors", anchors},
              {"recordCount", std::max<int64_t>(at_least_zero(value, "recordCount"), static_cast<int64_t>(records.size()))},
              {"startUpdatedAt", at_least_zero(value, "startUpdatedAt")},
              {"endUpdatedAt", at_least_zero(value, "endUpdatedAt")},
              {"importance", std::isfinite(importance) ? clampUnit(importance) : 0.4},
              {"sourceHash", str(value, "sourceHash")},
              {"createdAt", at_least_zero(value, "createdAt")},
              {"promotedMemoryKeys", promoted},
              {"records", records_json(records)}};
}

Json normalizeIvraMemoryArchive(const Json& value, int64_t now) {
  Json out = emptyIvraMemoryArchive();
  std::vector<Json> chunks;
  std::set<std::string> ids;
  if (value.is_object() && value.contains("chunks") && value["chunks"].is_array()) {
    for (const auto& element : value["chunks"]) {
      Json chunk = normalizeIvraMemoryArchiveChunk(element, now);
      // A chunk that fails normalisation is skipped, and of two chunks with the same id the first
      // is kept.
      if (chunk.is_null() || !ids.insert(chunk["chunkId"].get<std::string>()).second) continue;
      chunks.push_back(std::move(chunk));
    }
  }
  // The sort is stable, so chunks equal in startUpdatedAt and createdAt keep their input order.
  std::stable_sort(chunks.begin(), chunks.end(), chunk_before);
  int64_t records = 0;
  for (const auto& chunk : chunks) records += chunk["recordCount"].get<int64_t>();
  out["updatedAt"] = at_least_zero(value, "updatedAt");
  out["chunks"] = Json(chunks);
  out["archivedRecordCount"] = records;
  // archiveApproxBytes is the UTF-16 length of the compact text of the chunks array, not a byte
  // count.
  out["archiveApproxBytes"] = text::utf16_length(out["chunks"].dump());
  if (int64_t at = at_least_zero(value, "lastCompactedAt"); at > 0) out["lastCompactedAt"] = at;
  return out;
}

Json mergeIvraMemoryArchives(const Json& earlier_in, const Json& later_in, int64_t now) {
  Json earlier = normalizeIvraMemoryArchive(earlier_in, now);
  Json later = normalizeIvraMemoryArchive(later_in, now);
  // Chunks match by source hash when they have one and by id otherwise, so the same batch archived
  // twice under two ids is merged.
  auto identity = [](const Json& chunk) {
    std::string hash = chunk["sourceHash"].get<std::string>();
    return hash.empty() ? "id:" + chunk["chunkId"].get<std::string>() : "hash:" + hash;
  };
  std::vector<Json> chunks;
  std::map<std::string, size_t> at;
  for (const auto& chunk : earlier["chunks"]) {
    at[identity(chunk)] = chunks.size();
    chunks.push_back(chunk);
  }
  for (const auto& chunk : later["chunks"]) {
    auto found = at.find(identity(chunk));
    if (found == at.end()) {
      // A new identity is recorded as well, so a second later chunk with it merges into this one.
      at[identity(chunk)] = chunks.size();
      chunks.push_back(chunk);
      continue;
    }
    const Json& old = chunks[found->second];
    // The later chunk's fields win, with these exceptions. The result is stale if either chunk is
    // stale, and the promoted keys are joined with the earlier ones first, up to 16. The records
    // come from whichever chunk has more, the later one on a tie. The bounds take the widest span,
    // the count the larger value and createdAt the earlier time.
    Json merged = chunk;
    merged["status"] = old["status"] == "stale" || chunk["status"] == "stale" ? "stale" : "ready";
    Json keys = old["promotedMemoryKeys"];
    for (const auto& key : chunk["promotedMemoryKeys"]) {
      if (keys.size() < 16 && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    merged["promotedMemoryKeys"] = keys;
    merged["records"] = old["records"].size() > chunk["records"].size() ? old["records"] : chunk["records"];
    merged["recordCount"] = std::max(old["recordCount"].get<int64_t>(), chunk["recordCount"].get<int64_t>());
    merged["startUpdatedAt"] = std::min(old["startUpdatedAt"].get<int64_t>(), chunk["startUpdatedAt"].get<int64_t>());
    merged["endUpdatedAt"] = std::max(old["endUpdatedAt"].get<int64_t>(), chunk["endUpdatedAt"].get<int64_t>());
    merged["createdAt"] = std::min(old["createdAt"].get<int64_t>(), chunk["createdAt"].get<int64_t>());
    chunks[found->second] = merged;
  }
  Json out = {{"chunks", chunks},
              {"updatedAt", std::max({earlier["updatedAt"].get<int64_t>(), later["updatedAt"].get<int64_t>(), now})}};
  int64_t compacted = std::max(earlier.value("lastCompactedAt", int64_t{0}), later.value("lastCompactedAt", int64_t{0}));
  if (compacted > 0) out["lastCompactedAt"] = compacted;
  // Normalising again re-sorts and recounts, and drops a merged chunk whose id repeats an earlier
  // one.
  return normalizeIvraMemoryArchive(out, now);
}

namespace {

// What remove_line_from_chunk did: Unchanged chunks are kept as they are, Rebuilt ones replace the
// old chunk, and Dropped ones are left out.
enum class ChunkRemoval { Unchanged, Rebuilt, Dropped };

// Takes the records with this line key out of one chunk: a chunk left without records goes, the
// others get their summary, anchors and bounds rebuilt (`chunk` then holds the rebuilt chunk).
ChunkRemoval remove_line_from_chunk(Json& chunk, const std::string& lineKey, int64_t now) {
  auto records = chunk_records(chunk, now);
  std::vector<ContinuityRecord> remaining;
  for (auto& record : records) {
    // A record goes when its key, or the line key of its text, matches.
    if (record.key == lineKey || ivraContinuityMemoryLineKey(record.text) == lineKey) continue;
    remaining.push_back(std::move(record));
  }
  bool mentions_key = false;
  for (const auto& key : chunk["promotedMemoryKeys"]) mentions_key = mentions_key || key == lineKey;
  // A chunk that only lists the key among its promoted keys still counts as changed and is rebuilt
  // with the same records.
  if (remaining.size() == records.size() && !mentions_key) return ChunkRemoval::Unchanged;
  if (remaining.empty()) return ChunkRemoval::Dropped;
  // The summary is written anew from what is left, so the forgotten line is not quoted in it.
  Json rebuilt = chunk;
  // The batch size for the summary is the number of remaining records, and lines with the removed
  // key are left out of it.
  BatchSummary summary = batch_summary(remaining, remaining.size(), lineKey);
  rebuilt["summary"] = summary.summary;
  rebuilt["summaryShort"] = summary.summaryShort;
  rebuilt["anchors"] = mostFrequentContentWords(record_texts(remaining), 6);
  rebuilt["recordCount"] = remaining.size();
  // The source hash is made of the record keys: it is worked out again so it names no forgotten line.
  rebuilt["sourceHash"] = source_hash(remaining);
  // The bounds are the minimum and maximum over all remaining records, not their first and last
  // values.
  int64_t start = remaining.front().updatedAt, end = remaining.front().updatedAt;
  for (const auto& record : remaining) {
    start = std::min(start, record.updatedAt);
    end = std::max(end, record.updatedAt);
  }
  rebuilt["startUpdatedAt"] = start;
  rebuilt["endUpdatedAt"] = end;
  Json keys = Json::array();
  for (const auto& key : chunk["promotedMemoryKeys"]) {
    if (key != lineKey) keys.push_back(key);
  }
  rebuilt["promotedMemoryKeys"] = keys;
  rebuilt["records"] = records_json(remaining);
  chunk = std::move(rebuilt);
  return ChunkRemoval::Rebuilt;
}

}  // namespace

bool removeLineFromIvraMemoryArchive(Json& archive, const std::string& lineKey, int64_t now) {
  // An empty key, or an archive without chunks, returns false and leaves the archive as it is.
  if (lineKey.empty() || !archive.contains("chunks")) return false;
  bool changed = false;
  Json kept_chunks = Json::array();
  for (const auto& chunk : archive["chunks"]) {
    Json edited = chunk;
    ChunkRemoval removal = remove_line_from_chunk(edited, lineKey, now);
    if (removal == ChunkRemoval::Unchanged) {
      kept_chunks.push_back(chunk);
      continue;
    }
    changed = true;
    if (removal == ChunkRemoval::Rebuilt) kept_chunks.push_back(std::move(edited));
  }
  if (!changed) return false;
  // Unchanged chunks are kept as stored. After a change, updatedAt is raised to at least now and
  // the archive is normalised, which sorts it and recounts it.
  archive["chunks"] = kept_chunks;
  archive["updatedAt"] = std::max(at_least_zero(archive, "updatedAt"), now);
  archive = normalizeIvraMemoryArchive(archive, now);
  return true;
}

std::optional<Json> findArchivedContinuityRecord(const Json& archive, const std::string& lineKey) {
  if (lineKey.empty() || !archive.contains("chunks")) return std::nullopt;
  const Json& chunks = archive["chunks"];
  // The search runs from the last chunk and its last record, so the newest match in archive order
  // is returned, as a copy.
  for (auto chunk = chunks.rbegin(); chunk != chunks.rend(); ++chunk) {
    const Json& records = (*chunk)["records"];
    for (auto record = records.rbegin(); record != records.rend(); ++record) {
      // A line is named by its words as often as by its key.
      if (ivraContinuityMemoryLineKey(str(*record, "key")) == lineKey ||
          ivraContinuityMemoryLineKey(str(*record, "text")) == lineKey) {
        return *record;
      }
    }
  }
  return std::nullopt;
}

// ---- Storage -----------------------------------------------------------------------------------

namespace {

Result<StoredMemoryArchive> read_stored_archive(Services& services);

// The last archive read, kept while the store's change stamp stays the same.
struct ArchiveCache : StampedValue<StoredMemoryArchive> {};

}  // namespace

// Callers share one cached StoredMemoryArchive through ArchiveCache, including the line lookup
// once line_lookup has built it.
Result<std::shared_ptr<const StoredMemoryArchive>> readIvraMemoryArchiveShared(Services& services) {
  // Every archive key (index, chunks, the older single key) starts with this; a change of the
  // records alone leaves the archive as it was read.
  return services.state<ArchiveCache>().get(services.store(), "ivra.memory.profile.archive",
                                             [&] { return read_stored_archive(services); });
}

Result<StoredMemoryArchive> readIvraMemoryArchive(Services& services) {
  auto shared = readIvraMemoryArchiveShared(services);
  if (!shared.ok()) return shared.status();
  // A copy of the cached value, for callers that edit it.
  return *shared.value();
}

namespace {

Result<StoredMemoryArchive> read_stored_archive(Services& services) {
  KvStore& store = services.store();
  const int64_t now = services.clock().now_ms();
  StoredMemoryArchive out;
  // The index and the older key are fetched in one call; a missing key has no value in its pair.
  auto heads = store.multiGet({kIndexKey, kLegacyKey});
  if (!heads.ok()) return heads.status();
  const auto& index_value = heads.value()[0].second;
  const auto& legacy_value = heads.value()[1].second;

  Json index = index_value ? parse_json_bounded(*index_value) : Json();
  // A valid index is an object with a chunks array. Its usable ids are listed once each, in index
  // order, and indexText holds the parsed index dumped again, so later comparisons see the same
  // form.
  if (index.is_object() && index.contains("chunks") && index["chunks"].is_array()) {
    out.indexStored = true;
    out.indexText = index.dump();
    for (const auto& entry : index["chunks"]) {
      std::string id = str(entry, "chunkId");
      if (usable_chunk_id(id) && std::find(out.listedIds.begin(), out.listedIds.end(), id) == out.listedIds.end()) {
        out.listedIds.push_back(id);
      }
    }
  } else {
    // A lost or unreadable index is rebuilt from the chunk keys that exist.
    auto all = store.getAllKeys();
    if (!all.ok()) return all.status();
    const std::string prefix = MEMORY_ARCHIVE_CHUNK_KEY_PREFIX, suffix = MEMORY_ARCHIVE_CHUNK_KEY_SUFFIX;
    for (const auto& key : all.value()) {
      // A key must carry the chunk prefix and suffix with at least one character between them.
      if (key.size() <= prefix.size() + suffix.size() || key.rfind(prefix, 0) != 0 ||
          key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      std::string id = key.substr(prefix.size(), key.size() - prefix.size() - suffix.size());
      if (usable_chunk_id(id)) out.listedIds.push_back(id);
    }
    // Without an index, updatedAt and lastCompactedAt read as 0.
    index = Json::object();
  }

  std::vector<std::string> chunk_keys;
  for (const auto& id : out.listedIds) chunk_keys.push_back(memoryArchiveChunkStoreKey(id));
  // All listed chunks are fetched in one call.
  auto values = store.multiGet(chunk_keys);
  if (!values.ok()) return values.status();
  Json chunks = Json::array();
  for (size_t i = 0; i < out.listedIds.size(); ++i) {
    const auto& value = values.value()[i].second;
    if (!value) continue;  // listed but gone: dropped from the index on the next save
    Json parsed = parse_json_bounded(*value);
    Json chunk = parsed.is_discarded() ? Json() : normalizeIvraMemoryArchiveChunk(parsed, now);
    // A chunk that cannot be parsed or is invalid, or whose id differs from its key, is marked
    // unreadable and left out of the archive.
    if (chunk.is_null() || chunk["chunkId"] != out.listedIds[i]) {
      out.unreadableIds.insert(out.listedIds[i]);
      continue;
    }
    // storedText keeps the dump of the normalised chunk, so a later write compares against the
    // normalised form, not the raw text.
    out.storedText[out.listedIds[i]] = chunk.dump();
    chunks.push_back(std::move(chunk));
  }
  Json archive = {{"chunks", chunks}, {"updatedAt", at_least_zero(index, "updatedAt")}};
  if (int64_t at = at_least_zero(index, "lastCompactedAt"); at > 0) archive["lastCompactedAt"] = at;
  out.archive = normalizeIvraMemoryArchive(archive, now);

  if (legacy_value) {
    Json legacy = parse_json_bounded(*legacy_value);
    // An unreadable legacy value is left where it is.
    if (legacy.is_object()) {
      // The older key is taken as the earlier archive and the chunked one as the later, so the
      // chunked copy's fields win where both hold the same chunk. now is the newer of their two
      // updatedAt values.
      out.archive = mergeIvraMemoryArchives(legacy, out.archive, std::max(at_least_zero(legacy, "updatedAt"),
                                                                            out.archive["updatedAt"].get<int64_t>()));
      // legacyMerged makes the next write remove the older key.
      out.legacyMerged = true;
    }
  }
  return out;
}

}  // namespace

ArchiveWrites memoryArchiveWrites(const StoredMemoryArchive& stored, const Json& archive_in, int64_t now) {
  Json archive = normalizeIvraMemoryArchive(archive_in, now);
  ArchiveWrites out;
  std::vector<std::string> ids;
  for (const auto& chunk : archive["chunks"]) {
    std::string id = chunk["chunkId"];
    ids.push_back(id);
    std::string value = chunk.dump();
    auto found = stored.storedText.find(id);
    // A chunk is written only when it is new or its dump differs from the stored text.
    if (found == stored.storedText.end() || found->second != value) out.writes.emplace_back(memoryArchiveChunkStoreKey(id), value);
  }
  Json index = index_of(archive);
  // Chunks that could not be read stay listed and on disk, untouched.
  for (const auto& id : stored.unreadableIds) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) index["chunks"].push_back(Json{{"chunkId", id}});
  }
  std::string index_text = index.dump();
  // The index is written when none was stored or when its text changed.
  if (!stored.indexStored || index_text != stored.indexText) out.writes.emplace_back(kIndexKey, index_text);
  // Listed chunks that read fine but are no longer in the archive have their keys removed.
  for (const auto& id : stored.listedIds) {
    if (stored.unreadableIds.count(id)) continue;
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) out.removals.push_back(memoryArchiveChunkStoreKey(id));
  }
  if (stored.legacyMerged) out.removals.push_back(kLegacyKey);
  return out;
}

// ---- Taking lines out of the stored archive ------------------------------------------------------

struct ArchiveLineLookup {
  // Line key (or record key) -> positions in the stored archive's chunks of the chunks whose
  // records or promoted keys may hold it: every chunk that does is among them.
  std::unordered_map<std::string, std::vector<size_t>> chunksByLine;
  std::vector<size_t> units;  // UTF-16 units of each chunk as stored
};

namespace {

const ArchiveLineLookup& line_lookup(const StoredMemoryArchive& stored) {
  // The lookup is built on first use and kept on the StoredMemoryArchive, so later lookups on the
  // same cached read reuse it.
  if (stored.lineLookup) return *stored.lineLookup;
  auto lookup = std::make_shared<ArchiveLineLookup>();
  const Json& chunks = stored.archive["chunks"];
  for (size_t i = 0; i < chunks.size(); ++i) {
    const Json& chunk = chunks[i];
    auto note = [&](const std::string& key) {
      if (key.empty()) return;
      auto& positions = lookup->chunksByLine[key];
      // Each chunk is noted once per key. Positions rise with i, so comparing with the last entry
      // is enough.
      if (positions.empty() || positions.back() != i) positions.push_back(i);
    };
    // Each record is noted under its raw key, the line key of that key and the line key of its
    // text, so each way of naming a line finds the chunk.
    for (const auto& record : chunk["records"]) {
      std::string key = str(record, "key");
      note(key);
      note(ivraContinuityMemoryLineKey(key));
      note(ivraContinuityMemoryLineKey(str(record, "text")));
    }
    for (const auto& key : chunk["promotedMemoryKeys"]) {
      if (key.is_string()) note(key.get<std::string>());
    }
    auto text = stored.storedText.find(str(chunk, "chunkId"));
    // Chunks merged in without stored text are measured by their dump.
    lookup->units.push_back(text::utf16_length(text != stored.storedText.end() ? text->second : chunk.dump()));
  }
  stored.lineLookup = std::move(lookup);
  return *stored.lineLookup;
}

}  // namespace

std::optional<ArchiveLineRemoval> removeLinesFromStoredArchive(const StoredMemoryArchive& stored,
                                                               const std::vector<std::string>& lineKeys, int64_t now) {
  // When the older key was merged in, this returns nullopt and nothing is computed.
  if (stored.legacyMerged) return std::nullopt;
  const Json& header = stored.archive;
  const Json& chunks = header["chunks"];
  const ArchiveLineLookup& lookup = line_lookup(stored);
  ArchiveLineRemoval out;
  std::vector<size_t> order(chunks.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::map<size_t, Json> edited;  // position -> the chunk as rebuilt
  std::set<size_t> dropped;
  auto current = [&](size_t position) -> const Json& {
    auto found = edited.find(position);
    return found != edited.end() ? found->second : chunks[position];
  };
  int64_t updated_at = at_least_zero(header, "updatedAt");
  // Each line in turn, as the whole archive would have it taken out: the chunks it touches are
  // rebuilt and normalised, and the chunk order is sorted again after each line.
  for (const auto& line_key : lineKeys) {
    if (line_key.empty()) continue;
    auto candidates = lookup.chunksByLine.find(line_key);
    if (candidates == lookup.chunksByLine.end()) continue;
    bool touched = false;
    for (size_t position : candidates->second) {
      if (dropped.count(position)) continue;
      // A chunk already rebuilt for an earlier line is edited again from its rebuilt form.
      Json chunk = current(position);
      ChunkRemoval removal = remove_line_from_chunk(chunk, line_key, now);
      if (removal == ChunkRemoval::Unchanged) continue;
      touched = true;
      // A rebuilt chunk that fails normalisation is dropped like an emptied one.
      Json normalized = removal == ChunkRemoval::Rebuilt ? normalizeIvraMemoryArchiveChunk(chunk, now) : Json();
      if (normalized.is_null()) {
        dropped.insert(position);
        edited.erase(position);
      } else {
        edited[position] = std::move(normalized);
      }
    }
    if (!touched) continue;
    out.changed = true;
    updated_at = std::max(updated_at, now);
    // The order loses the dropped chunks and is sorted again after each line that touched
    // something. The sort is stable, so ties keep their order, as in normalizeIvraMemoryArchive.
    std::erase_if(order, [&](size_t position) { return dropped.count(position) > 0; });
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return chunk_before(current(a), current(b)); });
  }

  out.lastCompactedAt = at_least_zero(header, "lastCompactedAt");
  if (!out.changed) {
    // Without a change, the counts come from the header and no writes are made.
    out.chunkCount = chunks.size();
    out.archivedRecordCount = at_least_zero(header, "archivedRecordCount");
    return out;
  }
  // The header and index of the archive after the change, and the chunks whose stored text changes.
  Json entries = Json::array();
  std::vector<std::string> ids;
  int64_t records = 0;
  // This matches the length of the dumped chunks array: 3 chunks of 100, 200 and 50 units give 4 +
  // 350 = 354.
  size_t units = order.empty() ? 2 : order.size() + 1;  // "[", "]" and the commas between chunks
  for (size_t position : order) {
    const Json& chunk = current(position);
    std::string id = chunk["chunkId"];
    ids.push_back(id);
    entries.push_back(index_entry(chunk));
    records += chunk["recordCount"].get<int64_t>();
    if (edited.count(position)) {
      std::string value = chunk.dump();
      units += text::utf16_length(value);
      auto found = stored.storedText.find(id);
      if (found == stored.storedText.end() || found->second != value) out.writes.writes.emplace_back(memoryArchiveChunkStoreKey(id), value);
    } else {
      // An unedited chunk adds its stored length without being dumped again.
      units += lookup.units[position];
    }
  }
  // after holds only the header fields that index_with reads.
  Json after = {{"updatedAt", updated_at}, {"archivedRecordCount", records}, {"archiveApproxBytes", units}};
  if (out.lastCompactedAt > 0) after["lastCompactedAt"] = out.lastCompactedAt;
  // Chunks that could not be read stay listed and on disk, untouched.
  for (const auto& id : stored.unreadableIds) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) entries.push_back(Json{{"chunkId", id}});
  }
  std::string index_text = index_with(after, std::move(entries)).dump();
  // The index and the removals follow the same rules as in memoryArchiveWrites. No older key can
  // need removing, because that case returned early.
  if (!stored.indexStored || index_text != stored.indexText) out.writes.writes.emplace_back(kIndexKey, index_text);
  for (const auto& id : stored.listedIds) {
    if (stored.unreadableIds.count(id)) continue;
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) out.writes.removals.push_back(memoryArchiveChunkStoreKey(id));
  }
  out.chunkCount = order.size();
  out.archivedRecordCount = records;
  return out;
}

std::optional<Json> findStoredArchivedContinuityRecord(const StoredMemoryArchive& stored, const std::string& lineKey) {
  if (lineKey.empty()) return std::nullopt;
  const ArchiveLineLookup& lookup = line_lookup(stored);
  // Only the chunks the lookup lists are searched. Every chunk holding the key is listed, so the
  // result is the one findArchivedContinuityRecord gives on stored.archive.
  auto candidates = lookup.chunksByLine.find(lineKey);
  if (candidates == lookup.chunksByLine.end()) return std::nullopt;
  const Json& chunks = stored.archive["chunks"];
  // From the last chunk and its last record, as findArchivedContinuityRecord searches.
  for (auto position = candidates->second.rbegin(); position != candidates->second.rend(); ++position) {
    const Json& records = chunks[*position]["records"];
    for (auto record = records.rbegin(); record != records.rend(); ++record) {
      if (ivraContinuityMemoryLineKey(str(*record, "key")) == lineKey || ivraContinuityMemoryLineKey(str(*record, "text")) == lineKey) {
        return *record;
      }
    }
  }
  return std::nullopt;
}

Result<Json> loadIvraMemoryArchive(Services& services) {
  auto stored = readIvraMemoryArchive(services);
  if (!stored.ok()) return stored.status();
  // The older layout is rewritten into chunk keys, and the older key is removed only after the
  // writes succeed. Failures of either step are ignored, and the merged archive is returned either
  // way.
  if (stored.value().legacyMerged) {
    // The older single-key layout moves into the chunked one; a failed write leaves it readable.
    const int64_t now = services.clock().now_ms();
    auto writes = memoryArchiveWrites(stored.value(), stored.value().archive, now);
    Status written = services.store().multiSet(writes.writes);
    if (written.ok()) (void)services.store().multiRemove(writes.removals);
  }
  return stored.value().archive;
}

Status saveIvraMemoryArchive(Services& services, const Json& archive) {
  // What is stored is read first, so that only changed keys are written and the keys of dropped
  // chunks are removed.
  auto stored = readIvraMemoryArchive(services);
  if (!stored.ok()) return stored.status();
  auto writes = memoryArchiveWrites(stored.value(), archive, services.clock().now_ms());
  // Writes are made before removals, so the index that names the new chunks is written before any
  // old chunk key goes.
  if (!writes.writes.empty()) IVRA_TRY_STATUS(services.store().multiSet(writes.writes));
  if (!writes.removals.empty()) IVRA_TRY_STATUS(services.store().multiRemove(writes.removals));
  return Status::Ok();
}

}  // namespace ivra::memory
