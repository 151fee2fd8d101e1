/*
 * Keeps one stored index of texts with embeddings, grouped by namespace, and ranks texts against a
 * query by cosine similarity. Items come from plain lines, continuity records, profile archive
 * chunks and thread archive chunks, and each is normalised and given a hash of its lowercased
 * text. A sync plan compares the wanted items with the stored ones by id, namespace, kind and
 * hash. Only new or changed texts go to the embedding provider, in batches of 80, and every
 * namespace a sync touches is replaced as a whole. Queries sync their candidates first, then embed
 * the query and score only those candidates. When the stored index cannot be read, nothing is
 * written.
 */
#include "memory/semantic_index.h"
#include "runtime/json_limits.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>

#include "text/text_match.h"
#include "frame/store/key_catalogue.h"
#include "memory/continuity_store.h"
#include "memory/memory_extraction.h"
#include "memory/memory_words.h"
#include "memory/profile_archive.h"
#include "memory/thread_archive.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "runtime/text.h"
#include "runtime/json_fields.h"

namespace ivra::memory {

namespace {

const std::string kIndexKey(keys::MEMORY_SEMANTIC_INDEX_KEY);
// Each successful save removes this older key, and the result of that removal is ignored.
constexpr const char* kOldEmbeddingsKey = "ivra.memory.profile.embeddings";
constexpr size_t kEmbeddingBatch = 80;

// Non-numbers, non-finite values, zero and negatives all give 0. Fractions are truncated, so
// 1700.9 gives 1700.
int64_t number_or_zero(const Json& object, const char* field) {
  if (!object.is_object() || !object.contains(field) || !object[field].is_number()) return 0;
  double value = object[field].get<double>();
  return std::isfinite(value) && value > 0 ? static_cast<int64_t>(value) : 0;
}

// Any kind outside the three known ones is stored as legacy_line.
std::string known_kind(const std::string& kind) {
  if (kind == "continuity_record" || kind == "profile_archive_chunk" || kind == "thread_archive_chunk") return kind;
  return "legacy_line";
}

// The hash is taken over the lowercased cleaned text, so texts that differ only in case get the
// same hash and count as unchanged in a sync.
SemanticItem make_item(std::string id, std::string ns, std::string kind, const std::string& raw_text, int64_t updated_at) {
  SemanticItem item;
  item.id = std::move(id);
  item.ns = std::move(ns);
  item.kind = std::move(kind);
  item.text = normalizeSemanticText(raw_text);
  item.textHash = hashSemanticText(text::to_lower(item.text));
  item.updatedAt = updated_at;
  return item;
}

// The stored index; nullopt when it cannot be read (never replaced then). Items without an
// embedding are dropped.
std::optional<std::vector<SemanticItem>> load_index(Services& services) {
  auto stored = services.store().getItem(kIndexKey);
  if (!stored.ok()) return std::nullopt;
  std::vector<SemanticItem> items;
  if (!stored.value()) return items;
  // Embedding entries that are not numbers are skipped one by one, which can leave a shorter
  // vector.
  Json parsed = parse_json_bounded(*stored.value());
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  if (!parsed.contains("items") || !parsed["items"].is_array()) return items;
  for (const auto& element : parsed["items"]) {
    auto item = normalizeSemanticPlanInput(element);
    if (!item || !element.contains("embedding") || !element["embedding"].is_array()) continue;
    for (const auto& value : element["embedding"]) {
      if (value.is_number()) item->embedding.push_back(value.get<double>());
    }
    if (item->embedding.empty()) continue;
    items.push_back(std::move(*item));
  }
  return items;
}

// Sorting by namespace, then id, gives the stored list one order whatever order the items arrive
// in.
bool save_index(Services& services, std::vector<SemanticItem> items) {
  std::sort(items.begin(), items.end(), [](const SemanticItem& a, const SemanticItem& b) {
    return a.ns != b.ns ? a.ns < b.ns : a.id < b.id;
  });
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item.to_json());
  Json index = {{"version", 2}, {"model", IVRA_SEMANTIC_MODEL}, {"updatedAt", services.clock().now_ms()}, {"items", list}};
  if (!services.store().setItem(kIndexKey, index.dump()).ok()) return false;
  (void)services.store().removeItem(kOldEmbeddingsKey);
  return true;
}

// Only the first min(|a|, |b|) dimensions are compared, and a zero vector scores 0. For example,
// [1,0] against [1,1] gives 1/√2 ≈ 0.707.
double cosine(const std::vector<double>& a, const std::vector<double>& b) {
  size_t n = std::min(a.size(), b.size());
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < n; ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// Elements of the list that are not text are skipped.
std::vector<std::string> list_of(const Json& chunk, const char* field) {
  std::vector<std::string> out;
  if (chunk.is_object() && chunk.contains(field) && chunk[field].is_array()) {
    for (const auto& item : chunk[field]) {
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
  }
  return out;
}

// Synchronises the items of one set of namespaces, or clears those namespaces when there are none.
bool sync_or_clear(Services& services, const std::vector<SemanticItem>& items, const std::string& ns) {
  // syncSemanticIndexItems refuses an empty item list without writing, so an empty set must clear
  // its namespace explicitly or the old items would stay.
  if (items.empty()) return clearSemanticIndexNamespaces(services, {ns});
  return syncSemanticIndexItems(services, items);
}

}  // namespace

std::string threadArchiveSemanticNamespace(const std::string& threadId) { return "ivra.thread_archive:" + threadId; }

// One provider is shared by the whole process, and every path that needs embeddings returns early
// while it is empty.
EmbeddingProvider& semanticEmbeddingProvider() {
  static EmbeddingProvider provider;
  return provider;
}

Json SemanticItem::to_json() const {
  Json out = {{"id", id}, {"namespace", ns}, {"kind", kind}, {"text", text}, {"textHash", textHash}, {"updatedAt", updatedAt}};
  if (!embedding.empty()) out["embedding"] = embedding;
  return out;
}

Json SemanticMatch::to_json() const {
  return Json{{"id", id}, {"namespace", ns}, {"kind", kind}, {"line", line}, {"score", score}};
}

std::string normalizeSemanticText(const std::string& text) { return cleanMemoryLine(text); }

// A 32-bit FNV-1a hash over UTF-16 code units, written as lowercase hex with no padding, so a hash
// of 0x0000abcd gives "abcd".
std::string hashSemanticText(const std::string& text) {
  uint32_t hash = 2166136261u;
  auto mix = [&](uint32_t unit) {
    hash ^= unit;
    hash *= 16777619u;
  };
  // Decodes UTF-8 and hashes the UTF-16 code units (surrogate pairs above U+FFFF).
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0, n = text.size();
  while (i < n) {
    uint32_t c = bytes[i];
    // The lead byte sets the length. For example, "é" (C3 A9) has length 2 and code (0x03<<6)|0x29
    // = 0xE9. An unknown lead byte or a sequence cut off by the end of the text counts as one byte
    // and hashes as U+FFFD.
    size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + length > n) length = 1;
    uint32_t code = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < length; ++k) code = (code << 6) | (bytes[i + k] & 0x3F);
    if (length == 1 && c >= 0x80) code = 0xFFFD;
    // A code point above U+FFFF is split into a surrogate pair. U+1F600 gives 0xF600 after the
    // subtraction, which hashes as 0xD83D and then 0xDE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      mix(0xD800 + (code >> 10));
      mix(0xDC00 + (code & 0x3FF));
    } else {
      mix(code);
    }
    i += length;
  }
  char out[16];
  std::snprintf(out, sizeof out, "%x", hash);
  return out;
}

// The id and namespace are trimmed and the text is cleaned; if any of the three comes out empty
// the item is dropped.
std::optional<SemanticItem> normalizeSemanticPlanInput(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  std::string id = text::trim(str(value, "id"));
  std::string ns = text::trim(str(value, "namespace"));
  std::string body = normalizeSemanticText(str(value, "text"));
  if (id.empty() || ns.empty() || body.empty()) return std::nullopt;
  return make_item(id, ns, known_kind(str(value, "kind")), body, number_or_zero(value, "updatedAt"));
}

// Removes duplicate ids. The first occurrence keeps its position, and a later item with the same
// or a newer updatedAt replaces it, so on ties the later item wins.
std::vector<SemanticItem> normalizeSemanticPlanInputs(const Json& values) {
  std::vector<SemanticItem> out;
  std::map<std::string, size_t> at;
  if (!values.is_array()) return out;
  for (const auto& value : values) {
    auto item = normalizeSemanticPlanInput(value);
    if (!item) continue;
    auto found = at.find(item->id);
    if (found == at.end()) {
      at[item->id] = out.size();
      out.push_back(std::move(*item));
    } else if (item->updatedAt >= out[found->second].updatedAt) {
      out[found->second] = std::move(*item);
    }
  }
  return out;
}

Json SemanticSyncPlan::to_json() const {
  auto items = [](const std::vector<SemanticItem>& list) {
    Json out = Json::array();
    for (const auto& item : list) out.push_back(item.to_json());
    return out;
  };
  return Json{{"touchedNamespaces", touchedNamespaces}, {"desiredItems", items(desiredItems)},
              {"upsertItems", items(upsertItems)},       {"staleIds", staleIds},
              {"retainedIds", retainedIds}};
}

// The wanted items go through JSON and normalisation again, which removes duplicate ids and drops
// any embeddings they carried.
SemanticSyncPlan buildSemanticIndexSyncPlan(const std::vector<SemanticItem>& existing, const std::vector<SemanticItem>& desired_in) {
  SemanticSyncPlan plan;
  Json raw = Json::array();
  for (const auto& item : desired_in) raw.push_back(item.to_json());
  plan.desiredItems = normalizeSemanticPlanInputs(raw);
  std::set<std::string> touched, desired_ids;
  for (const auto& item : plan.desiredItems) {
    // Namespaces are listed in the order they are first seen.
    if (touched.insert(item.ns).second) plan.touchedNamespaces.push_back(item.ns);
    desired_ids.insert(item.id);
  }
  std::map<std::string, const SemanticItem*> by_id;
  for (const auto& item : existing) {
    by_id[item.id] = &item;
    // A stored item is stale when its namespace is touched but its id is no longer wanted. Items
    // of namespaces that are not touched are never listed.
    if (touched.count(item.ns) && !desired_ids.count(item.id)) plan.staleIds.push_back(item.id);
  }
  for (const auto& item : plan.desiredItems) {
    auto found = by_id.find(item.id);
    // An item is sent for embedding when its id is new or its namespace, kind or text hash has
    // changed. Otherwise it is retained and keeps its stored embedding.
    if (found == by_id.end() || found->second->ns != item.ns || found->second->kind != item.kind ||
        found->second->textHash != item.textHash) {
      plan.upsertItems.push_back(item);
    } else {
      plan.retainedIds.push_back(item.id);
    }
  }
  return plan;
}

// Returns false without writing when no valid item is given or the index cannot be read.
bool syncSemanticIndexItems(Services& services, const std::vector<SemanticItem>& items) {
  Json raw = Json::array();
  for (const auto& item : items) raw.push_back(item.to_json());
  auto desired = normalizeSemanticPlanInputs(raw);
  if (desired.empty()) return false;
  auto existing = load_index(services);
  if (!existing) return false;
  SemanticSyncPlan plan = buildSemanticIndexSyncPlan(*existing, desired);
  std::set<std::string> touched(plan.touchedNamespaces.begin(), plan.touchedNamespaces.end());
  std::set<std::string> retained(plan.retainedIds.begin(), plan.retainedIds.end());
  std::map<std::string, SemanticItem> kept;
  for (const auto& item : *existing) {
    // Items of untouched namespaces and retained items are kept. Stale items and items about to be
    // embedded again are dropped here.
    if (!touched.count(item.ns) || retained.count(item.id)) kept[item.id] = item;
  }
  for (const auto& item : plan.desiredItems) {
    auto found = kept.find(item.id);
    // A retained item keeps its embedding but takes the later of the two updatedAt values.
    if (found != kept.end() && retained.count(item.id)) found->second.updatedAt = std::max(found->second.updatedAt, item.updatedAt);
  }
  if (!plan.upsertItems.empty()) {
    const auto& provider = semanticEmbeddingProvider();
    // When changed texts are waiting and there is no provider, the sync fails and nothing is
    // saved.
    if (!provider) return false;
    for (size_t start = 0; start < plan.upsertItems.size(); start += kEmbeddingBatch) {
      size_t end = std::min(plan.upsertItems.size(), start + kEmbeddingBatch);
      std::vector<std::string> texts;
      for (size_t i = start; i < end; ++i) texts.push_back(plan.upsertItems[i].text);
      auto embeddings = provider(IVRA_SEMANTIC_MODEL, texts);
      // A failed or short batch ends the whole sync before anything is saved, and the batches
      // embedded before it are lost as well. Embeddings are matched to texts by their position in
      // the batch.
      if (!embeddings || embeddings->size() < texts.size()) return false;
      for (size_t i = start; i < end; ++i) {
        SemanticItem item = plan.upsertItems[i];
        item.embedding = (*embeddings)[i - start];
        kept[item.id] = std::move(item);
      }
    }
  }
  std::vector<SemanticItem> all;
  // `kept` is keyed by id, so the list arrives ordered by id, and save_index sorts it again by
  // namespace.
  for (auto& [id, item] : kept) all.push_back(std::move(item));
  return save_index(services, std::move(all));
}

// Names are trimmed and blank names are ignored. When no name is left the call returns false.
bool clearSemanticIndexNamespaces(Services& services, const std::vector<std::string>& namespaces) {
  std::set<std::string> wanted;
  for (const auto& ns : namespaces) {
    if (!text::trim(ns).empty()) wanted.insert(text::trim(ns));
  }
  if (wanted.empty()) return false;
  auto existing = load_index(services);
  if (!existing) return false;
  std::vector<SemanticItem> kept;
  for (auto& item : *existing) {
    if (!wanted.count(item.ns)) kept.push_back(std::move(item));
  }
  // Nothing matched, so the index is not written and the call still succeeds.
  if (kept.size() == existing->size()) return true;
  return save_index(services, std::move(kept));
}

std::vector<SemanticMatch> getSemanticMatchesForItems(Services& services, const std::string& query,
                                                      const std::vector<SemanticItem>& items, size_t topK) {
  // Without a provider there is no query embedding, so nothing can match: answer before any work.
  const auto& provider = semanticEmbeddingProvider();
  if (!provider || items.empty()) return {};
  Json raw = Json::array();
  for (const auto& item : items) raw.push_back(item.to_json());
  auto normalized = normalizeSemanticPlanInputs(raw);
  if (normalized.empty()) return {};
  (void)syncSemanticIndexItems(services, normalized);
  std::string cleaned = normalizeSemanticText(query);
  if (cleaned.empty()) return {};
  auto embedded = provider(IVRA_SEMANTIC_MODEL, {cleaned});
  if (!embedded || embedded->empty()) return {};
  auto index = load_index(services);
  if (!index) return {};
  std::set<std::string> ids;
  for (const auto& item : normalized) ids.insert(item.id);
  std::vector<SemanticMatch> matches;
  // Only stored items whose ids are among the candidates are scored. Scores of zero or below are
  // dropped.
  for (const auto& item : *index) {
    if (!ids.count(item.id)) continue;
    double score = cosine((*embedded)[0], item.embedding);
    if (score > 0) matches.push_back({item.id, item.ns, item.kind, item.text, score});
  }
  // The stable sort keeps the stored order (namespace, then id) among equal scores, and a topK of
  // 0 is treated as 1.
  std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  if (matches.size() > std::max<size_t>(1, topK)) matches.resize(std::max<size_t>(1, topK));
  return matches;
}

namespace {

// Ids come from the hash of the lowercased text, so lines that differ only in case collapse into
// one item when the items are normalised. updatedAt is 0.
std::vector<SemanticItem> legacy_items(const std::vector<std::string>& lines) {
  std::vector<SemanticItem> out;
  for (const auto& line : lines) {
    std::string cleaned = normalizeSemanticText(line);
    if (cleaned.empty()) continue;
    out.push_back(make_item("legacy:" + hashSemanticText(text::to_lower(cleaned)), SEMANTIC_NAMESPACE_LEGACY,
                            "legacy_line", cleaned, 0));
  }
  return out;
}

}  // namespace

// Replaces the legacy namespace with these lines; an empty list clears it.
bool rebuildSemanticIndex(Services& services, const std::vector<std::string>& lines) {
  return sync_or_clear(services, legacy_items(lines), SEMANTIC_NAMESPACE_LEGACY);
}

std::vector<SemanticMatch> getSemanticMatchesWithScores(Services& services, const std::string& query,
                                                        const std::vector<std::string>& lines, size_t topK) {
  return getSemanticMatchesForItems(services, query, legacy_items(lines), topK);
}

std::vector<std::string> getSemanticMatches(Services& services, const std::string& query,
                                            const std::vector<std::string>& lines, size_t topK) {
  std::vector<std::string> out;
  for (const auto& match : getSemanticMatchesWithScores(services, query, lines, topK)) out.push_back(match.line);
  return out;
}

// Only visible, approved records are used. They are ordered newest first, then pinned records are
// moved ahead while each group keeps its order. Records whose cleaned text is empty are skipped.
std::vector<SemanticItem> continuitySemanticItems(const Json& meta, int64_t now) {
  RecordMap map = buildContinuityRecordMap(meta, now);
  std::vector<ContinuityRecord> records;
  for (const auto& record : map.records()) {
    if (record.visible_approved()) records.push_back(record);
  }
  records = recordsNewestFirst(std::move(records));
  std::stable_partition(records.begin(), records.end(), [](const ContinuityRecord& r) { return r.priority == "pinned"; });
  std::vector<SemanticItem> out;
  for (const auto& record : records) {
    if (normalizeSemanticText(record.text).empty()) continue;
    out.push_back(make_item("continuity:" + record.key, SEMANTIC_NAMESPACE_LIVE, "continuity_record", record.text, record.updatedAt));
  }
  return out;
}

// The two summaries are followed by the list fields in this fixed order before the block is
// bounded.
std::string threadArchiveChunkTextBlock(const Json& chunk) {
  std::vector<std::string> lines = {str(chunk, "summary"), str(chunk, "summaryShort")};
  for (const char* field : {"anchors", "people", "events", "goals", "commitments", "topicTags", "emotionTags"}) {
    for (auto& item : list_of(chunk, field)) lines.push_back(std::move(item));
  }
  return memoryTextBlock(lines, 16, 1500, 3);
}

namespace {

std::string chunk_text_block(const Json& chunk, int64_t now);

}  // namespace

// A chunk is ranked again for every reply; its block, worked out from its normalised records, is
// kept for as long as the chunk stays the same (bounded, per thread).
std::string profileArchiveChunkTextBlock(const Json& chunk, int64_t now) {
  // The cache is keyed by the chunk's whole JSON text, so any change to the chunk means a new
  // entry. Each thread has its own map, and the map is emptied at once when it holds more than
  // 2000 entries.
  thread_local std::unordered_map<std::string, std::string> known;
  std::string identity = chunk.dump();
  if (auto found = known.find(identity); found != known.end()) return found->second;
  if (known.size() > 2000) known.clear();
  std::string block = chunk_text_block(chunk, now);
  known.emplace(std::move(identity), block);
  return block;
}

namespace {

// The summaries and anchors come first, then up to eight records, pinned ones first and otherwise
// newest first. Records that fail to normalise are left out.
std::string chunk_text_block(const Json& chunk, int64_t now) {
  std::vector<std::string> lines = {str(chunk, "summary"), str(chunk, "summaryShort")};
  for (auto& item : list_of(chunk, "anchors")) lines.push_back(std::move(item));
  std::vector<ContinuityRecord> records;
  if (chunk.contains("records") && chunk["records"].is_array()) {
    for (const auto& element : chunk["records"]) {
      if (auto record = normalizeContinuityMemoryRecord(element, now)) records.push_back(std::move(*record));
    }
  }
  records = recordsNewestFirst(std::move(records));
  std::stable_partition(records.begin(), records.end(), [](const ContinuityRecord& r) { return r.priority == "pinned"; });
  for (size_t i = 0; i < records.size() && i < 8; ++i) lines.push_back(records[i].text);
  return memoryTextBlock(lines, 16, 1800, 4);
}

}  // namespace

// Each chunk's createdAt becomes the item's updatedAt, and chunks whose block comes out empty are
// skipped.
std::vector<SemanticItem> profileArchiveSemanticItems(const Json& archive, int64_t now) {
  std::vector<SemanticItem> out;
  if (!archive.contains("chunks") || !archive["chunks"].is_array()) return out;
  for (const auto& chunk : archive["chunks"]) {
    std::string block = profileArchiveChunkTextBlock(chunk, now);
    if (block.empty()) continue;
    out.push_back(make_item("profile-archive:" + str(chunk, "chunkId"), SEMANTIC_NAMESPACE_PROFILE_ARCHIVE,
                            "profile_archive_chunk", block, number_or_zero(chunk, "createdAt")));
  }
  return out;
}

// Each thread has its own namespace, so syncing one thread's chunks replaces only that thread's
// items; the time argument is unused.
std::vector<SemanticItem> threadArchiveSemanticItems(const std::string& threadId, const Json& archive, int64_t) {
  std::vector<SemanticItem> out;
  if (!archive.contains("chunks") || !archive["chunks"].is_array()) return out;
  for (const auto& chunk : archive["chunks"]) {
    std::string block = threadArchiveChunkTextBlock(chunk);
    if (block.empty()) continue;
    out.push_back(make_item("thread-archive:" + threadId + ":" + str(chunk, "chunkId"), threadArchiveSemanticNamespace(threadId),
                            "thread_archive_chunk", block, number_or_zero(chunk, "createdAt")));
  }
  return out;
}

// A non-object meta is loaded from storage, and a failed load returns false before anything is
// written. The live namespace is synced first, and the profile archive only when asked. The
// archive is tried even after the live sync fails, and the result is true only when every
// attempted step succeeded.
bool rebuildIvraContinuitySemanticIndex(Services& services, const Json& meta_in, bool includeProfileArchive) {
  const int64_t now = services.clock().now_ms();
  Json meta = meta_in;
  if (!meta.is_object()) {
    auto loaded = loadIvraContinuityMeta(services);
    if (!loaded.ok()) return false;
    meta = loaded.value();
  }
  bool ok = sync_or_clear(services, continuitySemanticItems(meta, now), SEMANTIC_NAMESPACE_LIVE);
  if (includeProfileArchive) {
    auto archive = loadIvraMemoryArchive(services);
    bool archive_ok = archive.ok() &&
                      sync_or_clear(services, profileArchiveSemanticItems(archive.value(), now), SEMANTIC_NAMESPACE_PROFILE_ARCHIVE);
    ok = ok && archive_ok;
  }
  return ok;
}

// An archive with no usable chunks clears that thread's namespace.
bool rebuildIvraThreadArchiveSemanticIndex(Services& services, const std::string& threadId, const Json& archive) {
  return sync_or_clear(services, threadArchiveSemanticItems(threadId, archive, services.clock().now_ms()),
                       threadArchiveSemanticNamespace(threadId));
}

}  // namespace ivra::memory
