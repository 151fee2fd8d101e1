/*
 * Ranks remembered lines and archive chunks against a query to build the memory context offered
 * with a reply. Visible approved global records, or meta's memoryCorpus or memoryBank lines when
 * there are none, form a pool. Lexical and fuzzy scorers pick candidate lines from it, and
 * semantic matches can join them. buildResolvedIvraSharedMemoryContext merges the candidates,
 * scores each with ivraRetrievalScore, and takes them under line, token and repeat limits. A
 * prepared RecallPool is kept per view in services state and can be updated in place across one
 * recall revision; thread and profile archive chunks are ranked separately by weighted scores.
 */
#include "memory/memory_recall.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "text/text_match.h"
#include "runtime/analytics.h"
#include "memory/continuity_store.h"
#include "memory/memory_words.h"
#include "memory/profile_archive.h"
#include "memory/thread_archive.h"
#include "runtime/services.h"
#include "runtime/text.h"
#include "runtime/json_fields.h"

namespace ivra::memory {

namespace {

// Milliseconds in a day, 24 * 60 * 60 * 1000, used to turn timestamp gaps into days for the decay
// terms.
constexpr double kDayMs = 86400000.0;

// Falls back when the value is not an object, the field is missing or not a number, or the number
// is NaN or infinite. For example {"n": "3"} gives the fallback, because a string is not read as a
// number.
double num(const Json& object, const char* field, double fallback = 0) {
  if (!object.is_object() || !object.contains(field) || !object[field].is_number()) return fallback;
  double value = object[field].get<double>();
  return std::isfinite(value) ? value : fallback;
}

std::unordered_set<std::string> as_set(const std::vector<std::string>& words) { return {words.begin(), words.end()}; }

// The content words and stems of a memory line or an archive chunk's text block. The same lines
// and blocks are scored again for every reply while the memory stays the same, so what was worked
// out is kept (bounded, per thread).
struct TextWords {
  std::vector<std::string> list;
  std::vector<std::string> stem_list;
  std::unordered_set<std::string> words;
  std::unordered_set<std::string> stems;
};

// The memo is keyed by the whole text. Once it holds more than 6000 entries it is emptied at the
// next miss, not trimmed one at a time. Results are shared pointers, so a caller's copy stays
// valid after a clear.
std::shared_ptr<const TextWords> words_of(const std::string& text) {
  thread_local std::unordered_map<std::string, std::shared_ptr<const TextWords>> known;
  if (auto found = known.find(text); found != known.end()) return found->second;
  if (known.size() > 6000) known.clear();
  auto words = memoryContentWords(text);
  auto stems = memoryStems(words);
  auto made = std::make_shared<const TextWords>(TextWords{words, stems, as_set(words), as_set(stems)});
  known.emplace(text, made);
  return made;
}


// The items for a semantic search, built only when there is a provider to search with: without
// one nothing can match, and building them means reading every record and chunk again.
template <typename Build>
std::vector<SemanticItem> semantic_items(Build build) {
  if (!semanticEmbeddingProvider()) return {};
  return build();
}

// Clamped at zero, so a timestamp after now counts as 0 days and the exp decays below never exceed
// 1.
double days_since(int64_t then, int64_t now) { return std::max(0.0, static_cast<double>(now - then) / kDayMs); }

// The visible approved global records, pinned first, then newest.
std::vector<ContinuityRecord> pool_records(const RecordMap& map) {
  std::vector<ContinuityRecord> records;
  for (const auto& record : map.records()) {
    if (record.visible_approved()) records.push_back(record);
  }
  records = recordsNewestFirst(std::move(records));
  // The partition is stable, so pinned and unpinned records each stay newest first.
  std::stable_partition(records.begin(), records.end(), [](const ContinuityRecord& r) { return r.priority == "pinned"; });
  return records;
}

// The query as a word list and set, its stem set, and its cleaned lowercase form for the
// whole-query substring test.
struct QueryWords {
  std::vector<std::string> words;
  std::unordered_set<std::string> set;
  std::unordered_set<std::string> stems;
  std::string lowered;
};

QueryWords query_words(const std::string& query) {
  QueryWords q;
  q.words = memoryContentWords(query);
  q.set = as_set(q.words);
  q.stems = as_set(memoryStems(q.words));
  q.lowered = text::to_lower(cleanMemoryLine(query));
  return q;
}

// The first `count` distinct lines of the pool (memoryLineList with lines of 4 units or more),
// worked out once per prepared pool and count.
const std::vector<std::string>& listed_lines(const RecallPool* prepared, const std::vector<std::string>& lines, size_t count,
                                             std::vector<std::string>& own) {
  // Without a prepared pool the list is stored in the caller's `own`, and a reference to it is
  // returned; `own` must outlive every use of that reference.
  if (!prepared) return own = memoryLineList(lines, count, 4);
  // Filled lazily, once per count. Lexical and fuzzy scoring ask for different counts, so each
  // gets its own entry.
  auto& memo = prepared->lineLists[count];
  if (!memo) memo = memoryLineList(lines, count, 4);
  return *memo;
}

// Scores a line by the number of its content words found in the query, plus a length bonus of
// words/100 capped at 0.25. A line with 2 hits and 10 words scores 2.1. A line with no hits but
// some words still scores above 0 and is kept, ranking after every line with a hit. Only lines
// with no content words are dropped.
std::vector<std::string> lexical_lines(const QueryWords& q, const std::vector<std::string>& lines, size_t limit,
                                       const RecallPool* prepared = nullptr) {
  struct Scored {
    std::string line;
    double score;
  };
  std::vector<Scored> scored;
  std::vector<std::string> own;
  // Only the first max(3 * limit, 24) distinct lines of the pool are scored. The pool is ordered
  // pinned first, then newest, so older lines past that window are never considered here.
  for (const auto& line : listed_lines(prepared, lines, std::max<size_t>(3 * limit, 24), own)) {
    auto line_words = words_of(line);
    const auto& words = line_words->list;
    size_t hits = 0;
    for (const auto& word : words) hits += q.set.count(word);
    double score = static_cast<double>(hits) + std::min(0.25, static_cast<double>(words.size()) / 100.0);
    if (score > 0) scored.push_back({line, score});
  }
  // A stable sort keeps pool order among equal scores.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<std::string> out;
  for (size_t i = 0; i < scored.size() && i < limit; ++i) out.push_back(scored[i].line);
  return out;
}

// Scores a line by word overlap and stem overlap, 0.45 each, plus 0.2 when the whole cleaned query
// appears inside the line. A substring hit alone gives 0.2, and both overlaps at 0.1 give 0.09.
// Either passes the 0.08 floor.
std::vector<std::string> fuzzy_lines(const QueryWords& q, const std::vector<std::string>& lines, size_t limit,
                                     const RecallPool* prepared = nullptr) {
  struct Scored {
    std::string line;
    double score;
  };
  std::vector<Scored> scored;
  std::vector<std::string> own;
  // A wider window than lexical scoring, max(4 * limit, 36) lines.
  for (const auto& line : listed_lines(prepared, lines, std::max<size_t>(4 * limit, 36), own)) {
    auto line_words = words_of(line);
    double score = 0.45 * memoryOverlap(line_words->list, q.set) + 0.45 * memoryOverlap(line_words->stem_list, q.stems);
    if (!q.lowered.empty() && text::to_lower(line).find(q.lowered) != std::string::npos) score += 0.2;
    if (score > 0.08) scored.push_back({line, score});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<std::string> out;
  for (size_t i = 0; i < scored.size() && i < limit; ++i) out.push_back(scored[i].line);
  return out;
}

// The key comes from the full text and the stored text is cut to 220 units. Without a record, the
// metadata fields keep RecallItem's defaults.
RecallItem item_of(const std::string& text, const ContinuityRecord* record) {
  RecallItem item;
  item.key = ivraContinuityMemoryLineKey(text);
  item.text = ellipsisCut(text, 220);
  if (record) {
    item.priority = record->priority;
    item.recordType = record->recordType;
    item.sensitivity = record->sensitivity;
    item.approvalStatus = record->approvalStatus;
    item.confidence = record->confidence;
    item.updatedAt = record->updatedAt;
    item.recallCount = record->recallCount;
    item.reinforcedCount = record->reinforcedCount;
    item.lastRecalledAt = record->lastRecalledAt.value_or(0);
  }
  return item;
}

// Pre-computed forms of the texts a line must not repeat.
struct Block {
  std::string lowered;
  std::unordered_set<std::string> words;
  std::unordered_set<std::string> stems;
};

// Empty cleaned texts are skipped because an empty string is found inside any text, so it would
// mark everything as a repeat. Stems use kRecallWithoutSuffixes, the same rules form_of uses, so
// both sides of the comparison are stemmed alike.
std::vector<Block> prepare_blocks(const std::vector<std::string>& texts) {
  std::vector<Block> blocks;
  for (const auto& text : texts) {
    std::string lowered = text::to_lower(cleanMemoryLine(text));
    if (lowered.empty()) continue;
    auto words = memoryContentWords(lowered);
    blocks.push_back({lowered, as_set(words), as_set(memoryStems(words, StemRules::kRecallWithoutSuffixes))});
  }
  return blocks;
}

// A text in the form the repeat test compares.
struct TextForm {
  std::string lowered;
  std::vector<std::string> words;
  std::vector<std::string> stems;
};

TextForm form_of(const std::string& text) {
  TextForm form;
  form.lowered = text::to_lower(cleanMemoryLine(text));
  // An empty text keeps empty word and stem lists, and repeats treats it as never repeating.
  if (form.lowered.empty()) return form;
  form.words = memoryContentWords(form.lowered);
  form.stems = memoryStems(form.words, StemRules::kRecallWithoutSuffixes);
  return form;
}

// A text repeats a block when either lowercase form contains the other, when word overlap is at
// least 0.75, or when stem overlap is at least 0.82. Any one block is enough.
bool repeats(const TextForm& form, const std::vector<Block>& blocks) {
  const std::string& lowered = form.lowered;
  // Without this guard, block.lowered.find("") would return 0 and an empty text would match every
  // block.
  if (lowered.empty()) return false;
  for (const auto& block : blocks) {
    if (block.lowered.find(lowered) != std::string::npos || lowered.find(block.lowered) != std::string::npos) return true;
    if (memoryOverlap(form.words, block.words) >= 0.75) return true;
    if (memoryOverlap(form.stems, block.stems) >= 0.82) return true;
  }
  return false;
}

bool repeats(const std::string& text, const std::vector<Block>& blocks) { return repeats(form_of(text), blocks); }

// Empty keys are dropped, so a blank hidden or excluded entry never filters anything.
std::set<std::string> key_set(const std::vector<std::string>& lines) {
  std::set<std::string> out;
  for (const auto& line : lines) {
    std::string key = ivraContinuityMemoryLineKey(line);
    if (!key.empty()) out.insert(key);
  }
  return out;
}

// Records by the line key of their text (and of its 220-unit cut, the form recall offers).
std::unordered_map<std::string, const ContinuityRecord*> records_by_line_key(const std::vector<ContinuityRecord>& records) {
  // The values point into `records`, so the map is valid only while that vector is neither resized
  // nor destroyed.
  std::unordered_map<std::string, const ContinuityRecord*> out;
  for (const auto& record : records) {
    out.emplace(record.key, &record);
    out.emplace(ivraContinuityMemoryLineKey(record.text), &record);
    // Candidate lines arrive already cut, so a long line must be found by its cut form too.
    out.emplace(ivraContinuityMemoryLineKey(ellipsisCut(cleanMemoryLine(record.text), 220)), &record);
  }
  return out;
}

const ContinuityRecord* lookup(const std::unordered_map<std::string, const ContinuityRecord*>& map, const std::string& text) {
  auto found = map.find(ivraContinuityMemoryLineKey(text));
  if (found != map.end()) return found->second;
  return nullptr;
}



}  // namespace

Json RecallItem::to_json() const {
  return Json{{"key", key},
              {"text", text},
              {"scope", scope},
              {"priority", priority},
              {"recordType", recordType},
              {"sensitivity", sensitivity},
              {"approvalStatus", approvalStatus},
              {"confidence", confidence},
              {"updatedAt", updatedAt},
              {"recallCount", recallCount},
              {"reinforcedCount", reinforcedCount},
              {"lastRecalledAt", lastRecalledAt},
              {"semanticScore", semanticScore},
              {"fuzzyScore", fuzzyScore},
              {"lexicalScore", lexicalScore},
              {"retrievalScore", retrievalScore}};
}

// The five string fields keep their defaults when missing or empty. A missing confidence becomes
// 0.55, and other numbers become 0. Timestamps and counts are truncated toward zero by the casts.
RecallItem RecallItem::from_json(const Json& value) {
  RecallItem item;
  item.key = str(value, "key");
  item.text = str(value, "text");
  for (auto [field, target] : {std::pair{"scope", &item.scope}, std::pair{"priority", &item.priority},
                               std::pair{"recordType", &item.recordType}, std::pair{"sensitivity", &item.sensitivity},
                               std::pair{"approvalStatus", &item.approvalStatus}}) {
    std::string v = str(value, field);
    if (!v.empty()) *target = v;
  }
  item.confidence = num(value, "confidence", 0.55);
  item.updatedAt = static_cast<int64_t>(num(value, "updatedAt"));
  item.recallCount = static_cast<int64_t>(num(value, "recallCount"));
  item.reinforcedCount = static_cast<int64_t>(num(value, "reinforcedCount"));
  item.lastRecalledAt = static_cast<int64_t>(num(value, "lastRecalledAt"));
  item.semanticScore = num(value, "semanticScore");
  item.fuzzyScore = num(value, "fuzzyScore");
  item.lexicalScore = num(value, "lexicalScore");
  item.retrievalScore = num(value, "retrievalScore");
  return item;
}

// maxLines overrides the default only when at least 1, so 0 or a missing value keeps
// default_lines, and {"maxLines": 2.7} gives 2. maxApproxTokens accepts 0, which the selection
// loops treat as no token budget.
SharedContextOptions SharedContextOptions::from_json(const Json& value, size_t default_lines, size_t default_tokens) {
  SharedContextOptions out;
  out.maxLines = default_lines;
  out.maxApproxTokens = default_tokens;
  if (!value.is_object()) return out;
  out.hiddenKeys = string_list(value.value("hiddenKeys", Json()));
  out.excludeLines = string_list(value.value("excludeLines", Json()));
  out.excludeTextBlocks = string_list(value.value("excludeTextBlocks", Json()));
  if (double n = num(value, "maxLines", -1); n >= 1) out.maxLines = static_cast<size_t>(n);
  if (double n = num(value, "maxApproxTokens", -1); n >= 0) out.maxApproxTokens = static_cast<size_t>(n);
  // Only a literal false turns semantic search off; any other value leaves the default.
  if (value.contains("includeSemantic") && value["includeSemantic"] == Json(false)) out.includeSemantic = false;
  // Any array, even an empty one, sets semanticMatches. resolve_shared then uses it instead of
  // running a provider search, so an empty array means no semantic lines at all.
  if (value.contains("semanticMatches") && value["semanticMatches"].is_array()) {
    std::vector<SemanticMatch> matches;
    for (const auto& m : value["semanticMatches"]) {
      matches.push_back({str(m, "id"), str(m, "namespace"), str(m, "kind"), str(m, "line"), num(m, "score")});
    }
    out.semanticMatches = matches;
  }
  return out;
}

Json SharedContext::to_json() const {
  Json items_json = Json::array();
  for (const auto& item : items) items_json.push_back(item.to_json());
  return Json{{"summary", summary}, {"items", items_json}, {"lines", lines}, {"locked", false}};
}

// Without a record, only the match scores count: s=1, f=0.5, x=0 gives 0.25. Hidden or unapproved
// records get -1, which the resolver drops.
double ivraRetrievalScore(const ContinuityRecord* record, double s, double f, double x, int64_t now) {
  static const text::Pattern kNearEvent(
      "\\b(today|tonight|tomorrow|later today|this weekend|next week|this week|appointment|exam|test|meeting|deadline|"
      "flight|concert|party|date)\\b");
  if (!record) return 0.18 * s + 0.14 * f + 0.12 * x;
  if (record->hidden || record->approvalStatus != "approved") return -1;
  bool durable_event = record->recordType == "life_event" && isDurableLifeEventMemory(record->text);
  // Never recalled counts as 0.45. Recalled today counts as 1, and recalled 45 days ago as e^-1 ≈
  // 0.37, so a long-unrecalled record ranks below one never recalled.
  double recency = record->lastRecalledAt ? std::exp(-days_since(*record->lastRecalledAt, now) / 45.0) : 0.45;
  // Type weight: general 0.1, durable life event 0.55, other life events 0.05, any other type 0.8.
  // It is scaled by 0.03 below.
  double type = record->recordType == "general"      ? 0.1
                : durable_event                      ? 0.55
                : record->recordType == "life_event" ? 0.05
                                                     : 0.8;
  // Lines naming near-term events lose 0.12 unless they are durable life events.
  double penalty = !durable_event && kNearEvent.matches(record->text) ? 0.12 : 0.0;
  // Example with no matches, confidence 0.8, updated today, never recalled, reinforced 3 times,
  // unconfirmed, general, not pinned: 0.152 + 0.11 + 0.0315 + 0.03 + 0.003 = 0.3265.
  return 0.21 * s + 0.15 * f + 0.12 * x + 0.19 * record->confidence +
         0.11 * std::exp(-days_since(record->updatedAt, now) / 90.0) + 0.07 * recency +
         0.06 * std::min(1.0, static_cast<double>(record->reinforcedCount) / 6.0) + (record->lastConfirmedAt ? 0.04 : 0.0) +
         0.03 * type + (record->priority == "pinned" ? 0.02 : 0.0) - penalty;
}

// Prepares the blocks again on every call.
bool repeatsIvraTextBlock(const std::string& text, const std::vector<std::string>& blocks) {
  return repeats(text, prepare_blocks(blocks));
}

// Candidate lines come from, in order, seeded pinned lines, semantic lines, fuzzy lines, lexical
// lines, then the pool. They are deduplicated, capped at max(6 * limit, 48), and each scored and
// sorted. Up to min(3, limit) pinned candidates are offered first, then every candidate in score
// order, through one gate that enforces the limits and repeat tests.
SharedContext buildResolvedIvraSharedMemoryContext(const RankingInput& input) {
  const auto& options = input.options;
  const size_t limit = std::max<size_t>(1, options.maxLines);
  std::map<std::string, double> semantic_rank, fuzzy_rank, lexical_rank;
  // The position score is 1 - i/n, so four lines get 1, 0.75, 0.5 and 0.25. emplace keeps a key's
  // first, highest rank when a line repeats.
  auto rank_of = [](const std::vector<std::string>& lines, std::map<std::string, double>& ranks) {
    for (size_t i = 0; i < lines.size(); ++i) {
      ranks.emplace(ivraContinuityMemoryLineKey(lines[i]), 1.0 - static_cast<double>(i) / static_cast<double>(lines.size()));
    }
  };
  std::vector<std::string> semantic_lines;
  // A semantic line scores the higher of its provider score and its position score, so the first
  // match gets 1.0 even when the provider scored it low.
  for (size_t i = 0; i < input.semantic.size(); ++i) {
    const auto& match = input.semantic[i];
    semantic_lines.push_back(match.line);
    double by_rank = 1.0 - static_cast<double>(i) / static_cast<double>(input.semantic.size());
    auto& slot = semantic_rank[ivraContinuityMemoryLineKey(match.line)];
    slot = std::max(slot, std::max(match.score, by_rank));
  }
  rank_of(input.fuzzyLines, fuzzy_rank);
  rank_of(input.lexicalLines, lexical_rank);

  const RecallPool* prepared = input.prepared.get();
  std::unordered_map<std::string, const ContinuityRecord*> own_by_key;
  // Built only when there is no prepared pool, whose own map is used instead.
  if (!prepared) own_by_key = records_by_line_key(input.records);
  const auto& by_key = prepared ? prepared->byLineKey : own_by_key;
  // With a prepared pool, input.seededLines and input.pool are ignored.
  const std::vector<std::string>& seeded = prepared ? prepared->pinnedLines : input.seededLines;
  const std::vector<std::string>& pool = prepared ? prepared->lines : input.pool;
  std::set<std::string> hidden = key_set(options.hiddenKeys);
  std::set<std::string> excluded = key_set(options.excludeLines);
  auto score_of = [](const std::map<std::string, double>& ranks, const std::string& key) {
    auto found = ranks.find(key);
    return found == ranks.end() ? 0.0 : found->second;
  };
  std::vector<RecallItem> candidates;
  for (const auto& line : memoryLineList({&seeded, &semantic_lines, &input.fuzzyLines, &input.lexicalLines, &pool},
                                        std::max<size_t>(6 * limit, 48), 6)) {
    const ContinuityRecord* record = lookup(by_key, line);
    RecallItem item = item_of(line, record);
    item.semanticScore = score_of(semantic_rank, item.key);
    item.fuzzyScore = score_of(fuzzy_rank, item.key);
    item.lexicalScore = score_of(lexical_rank, item.key);
    item.retrievalScore = ivraRetrievalScore(record, item.semanticScore, item.fuzzyScore, item.lexicalScore, input.now);
    // The -0.5 cut removes only the -1 given to hidden or unapproved records. Lines without a
    // record score at least 0 and are never dropped here.
    if (item.retrievalScore <= -0.5 || hidden.count(item.key) || excluded.count(item.key)) continue;
    candidates.push_back(std::move(item));
  }
  // A stable sort keeps merge order for equal scores.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const RecallItem& a, const RecallItem& b) { return a.retrievalScore > b.retrievalScore; });

  std::vector<Block> blocks = prepare_blocks(options.excludeTextBlocks);
  SharedContext out;
  out.summary = input.summary;
  std::set<std::string> taken_keys;
  std::vector<Block> taken_blocks;  // the blocks of the texts taken so far, grown one text at a time
  size_t tokens = 0;
  // A line over the token budget is skipped, not treated as the end, so a later shorter line can
  // still fit. The first item is taken whatever its cost, and a budget of 0 means no budget.
  auto offer = [&](const RecallItem& item) {
    if (out.items.size() >= limit) return;
    if (item.key.empty() || taken_keys.count(item.key)) return;
    TextForm form = form_of(item.text);
    if (repeats(form, blocks)) return;
    if (repeats(form, taken_blocks)) return;
    size_t cost = static_cast<size_t>(memoryTokenEstimate(item.text));
    if (options.maxApproxTokens > 0 && !out.items.empty() && tokens + cost > options.maxApproxTokens) return;
    taken_keys.insert(item.key);
    // Taken texts become blocks too, so a later near-duplicate of an accepted line is refused.
    if (!form.lowered.empty()) taken_blocks.push_back({form.lowered, as_set(form.words), as_set(form.stems)});
    tokens += cost;
    out.items.push_back(item);
    out.lines.push_back(item.text);
  };
  // The three-slot count is of offers, not acceptances, so a pinned item refused as a repeat still
  // uses a slot. Items taken here are skipped in the second pass by taken_keys.
  size_t pinned_offered = 0;
  for (const auto& item : candidates) {
    if (item.priority != "pinned" || pinned_offered >= std::min<size_t>(3, limit)) continue;
    ++pinned_offered;
    offer(item);
  }
  for (const auto& item : candidates) offer(item);
  return out;
}

// Pinned records are sorted by pinnedAt, newest first with a missing value as 0, then by
// updatedAt, newest first, then by key. The retrieval score is computed with all match scores at
// zero.
std::vector<RecallItem> buildPinnedIvraSharedMemoryItems(const std::vector<ContinuityRecord>& records_in,
                                                         const std::set<std::string>& hiddenKeys, size_t maxLines,
                                                         size_t maxApproxTokens, int64_t now) {
  std::vector<ContinuityRecord> pinned;
  for (const auto& record : records_in) {
    if (record.visible_approved() && record.priority == "pinned") pinned.push_back(record);
  }
  std::stable_sort(pinned.begin(), pinned.end(), [](const ContinuityRecord& a, const ContinuityRecord& b) {
    if (a.pinnedAt.value_or(0) != b.pinnedAt.value_or(0)) return a.pinnedAt.value_or(0) > b.pinnedAt.value_or(0);
    if (a.updatedAt != b.updatedAt) return a.updatedAt > b.updatedAt;
    return a.key < b.key;
  });
  std::vector<RecallItem> out;
  std::set<std::string> seen;
  size_t tokens = 0;
  for (const auto& record : pinned) {
    // No minimum is applied here, so maxLines 0 returns nothing.
    if (out.size() >= maxLines) break;
    RecallItem item = item_of(record.text, &record);
    if (item.key.empty() || seen.count(item.key) || hiddenKeys.count(item.key)) continue;
    size_t cost = static_cast<size_t>(memoryTokenEstimate(item.text));
    // As in the resolver, an over-budget record is skipped and the first is always taken.
    if (maxApproxTokens > 0 && !out.empty() && tokens + cost > maxApproxTokens) continue;
    item.priority = "pinned";
    item.retrievalScore = ivraRetrievalScore(&record, 0, 0, 0, now);
    seen.insert(item.key);
    tokens += cost;
    out.push_back(std::move(item));
  }
  return out;
}

// Builds the record map from meta at `now`, then takes the pinned items from it.
SharedContext resolveIvraPinnedSharedMemoryContext(const Json& meta, const SharedContextOptions& options, int64_t now) {
  return resolveIvraPinnedSharedMemoryContext(buildContinuityRecordMap(meta, now), options, now);
}

// Empty summary; lines are the item texts in order.
SharedContext resolveIvraPinnedSharedMemoryContext(const RecordMap& map, const SharedContextOptions& options, int64_t now) {
  SharedContext out;
  out.items = buildPinnedIvraSharedMemoryItems(map.records(), key_set(options.hiddenKeys), options.maxLines,
                                               options.maxApproxTokens, now);
  for (const auto& item : out.items) out.lines.push_back(item.text);
  return out;
}

// The record map is built at the services clock's current time.
SharedContext resolveIvraSharedMemoryContext(Services& services, const Json& meta, const std::string& query,
                                             const SharedContextOptions& options) {
  return resolveIvraSharedMemoryContext(services, meta, buildContinuityRecordMap(meta, services.clock().now_ms()), query,
                                        options);
}

// Uses the pool's pinned records, already limited to visible approved ones.
SharedContext resolveIvraPinnedSharedMemoryContext(const RecallPool& pool, const SharedContextOptions& options, int64_t now) {
  SharedContext out;
  out.items = buildPinnedIvraSharedMemoryItems(pool.pinnedRecords, key_set(options.hiddenKeys), options.maxLines,
                                               options.maxApproxTokens, now);
  for (const auto& item : out.items) out.lines.push_back(item.text);
  return out;
}

namespace {

// Fallback lines from memoryCorpus or memoryBank have no record, so they are scored by the
// record-less formula.
std::shared_ptr<RecallPool> build_pool(const Json& meta, const RecordMap& map) {
  auto pool = std::make_shared<RecallPool>();
  pool->records = pool_records(map);
  for (const auto& record : pool->records) pool->lines.push_back(record.text);
  if (pool->lines.empty()) pool->lines = string_list(meta.value("memoryCorpus", Json()));
  if (pool->lines.empty()) pool->lines = string_list(meta.value("memoryBank", Json()));
  // Pinned lines are offered first, so that they are candidates whatever the query finds.
  for (const auto& record : pool->records) {
    if (record.priority != "pinned") continue;
    pool->pinnedLines.push_back(record.text);
    pool->pinnedRecords.push_back(record);
  }
  // byLineKey points into pool->records, so it must be built after records are final; growing
  // records later would leave it dangling. pinnedRecords holds copies, not pointers.
  pool->byLineKey = records_by_line_key(pool->records);
  return pool;
}

// The pool of the last view asked about, and the view's recall revision it was worked out for.
// The view is watched, not held, so that a recall count can still carry itself into it; a freed
// view can never be taken for another that reuses its address.
struct KeptRecallPool {
  std::weak_ptr<const ContinuityView> view;
  uint64_t revision = 0;
  std::shared_ptr<RecallPool> pool;
};

// Carries the view's last recall count into the kept pool, which was worked out for the revision
// before it: the counted records are copied over their pool entries (the line lookups keep
// pointing at them). False when the pool cannot take it and must be worked out again.
bool carry_recall(RecallPool& pool, const ContinuityView& view) {
  for (const auto& key : view.recalledKeys) {
    const ContinuityRecord* counted = view.map.find(key);
    auto entry = pool.byLineKey.find(key);
    if (!counted || entry == pool.byLineKey.end() || entry->second->key != key) return false;
    auto& record = pool.records[static_cast<size_t>(entry->second - pool.records.data())];
    if (record.text != counted->text || record.priority != counted->priority || record.updatedAt != counted->updatedAt ||
        !counted->visible_approved()) {
      return false;
    }
    record = *counted;
    for (auto& pinned : pool.pinnedRecords) {
      if (pinned.key == key) pinned = *counted;
    }
  }
  return true;
}

}  // namespace

std::shared_ptr<const RecallPool> buildIvraRecallPool(const Json& meta, const RecordMap& map) { return build_pool(meta, map); }

// Reuses the kept pool when the view and revision match. When the view is exactly one revision
// ahead, for example kept 4 and view 5, it updates the pool in place; otherwise it builds again,
// as for 4 and 6.
std::shared_ptr<const RecallPool> ivraRecallPoolOf(Services& services, const std::shared_ptr<const ContinuityView>& view) {
  auto& kept = services.state<KeptRecallPool>();
  if (kept.pool && kept.view.lock() == view) {
    if (kept.revision == view->recallRevision) return kept.pool;
    // Nothing outside holds the pool, so it can be changed where it is.
    if (kept.revision + 1 == view->recallRevision && kept.pool.use_count() == 1 && carry_recall(*kept.pool, *view)) {
      kept.revision = view->recallRevision;
      return kept.pool;
    }
  }
  // The old pool is released before the new one is built.
  kept.pool.reset();
  kept.pool = build_pool(view->meta, view->map);
  kept.view = view;
  kept.revision = view->recallRevision;
  return kept.pool;
}

namespace {

// The summary is meta's trimmed memorySummary. An empty cleaned query skips lexical, fuzzy and
// semantic matching, so the candidates are pinned and pool lines ranked by record scores alone.
SharedContext resolve_shared(Services& services, const Json& meta, RankingInput input, const std::string& query) {
  const int64_t now = input.now;
  const SharedContextOptions& options = input.options;
  input.summary = text::trim(str(meta, "memorySummary"));
  const std::vector<std::string>& pool = input.prepared ? input.prepared->lines : input.pool;
  std::string cleaned = cleanMemoryLine(query);
  const size_t limit = std::max<size_t>(1, options.maxLines);
  if (!cleaned.empty()) {
    QueryWords q = query_words(cleaned);
    // For example, limit 5 asks each scorer for 15 lines.
    size_t wanted = std::max<size_t>(3 * limit, 12);
    input.lexicalLines = lexical_lines(q, pool, wanted, input.prepared.get());
    input.fuzzyLines = fuzzy_lines(q, pool, wanted, input.prepared.get());
    // Given matches take precedence. Otherwise a provider search runs only when includeSemantic is
    // true and a provider exists.
    if (options.semanticMatches) {
      input.semantic = *options.semanticMatches;
    } else if (options.includeSemantic) {
      auto items = semantic_items([&] { return continuitySemanticItems(meta, now); });
      input.semantic = getSemanticMatchesForItems(services, cleaned, items, wanted);
    }
  }
  return buildResolvedIvraSharedMemoryContext(input);
}

}  // namespace

// Builds the inputs here on every call: records pinned first then newest, their texts or the meta
// fallback as the pool, and pinned texts as seeded lines.
SharedContext resolveIvraSharedMemoryContext(Services& services, const Json& meta, const RecordMap& map,
                                             const std::string& query, const SharedContextOptions& options) {
  RankingInput input;
  input.options = options;
  input.now = services.clock().now_ms();
  input.records = pool_records(map);
  for (const auto& record : input.records) input.pool.push_back(record.text);
  if (input.pool.empty()) input.pool = string_list(meta.value("memoryCorpus", Json()));
  if (input.pool.empty()) input.pool = string_list(meta.value("memoryBank", Json()));
  // Pinned lines are offered first, so that they are candidates whatever the query finds.
  for (const auto& record : input.records) {
    if (record.priority == "pinned") input.seededLines.push_back(record.text);
  }
  return resolve_shared(services, meta, std::move(input), query);
}

// input.records and input.pool stay empty because the resolver reads lines and record lookups from
// the prepared pool.
SharedContext resolveIvraSharedMemoryContext(Services& services, const Json& meta, const std::shared_ptr<const RecallPool>& pool,
                                             const std::string& query, const SharedContextOptions& options) {
  RankingInput input;
  input.options = options;
  input.now = services.clock().now_ms();
  input.prepared = pool;
  return resolve_shared(services, meta, std::move(input), query);
}

// An archive with no chunks also has its thread's semantic namespace cleared. Chosen chunks get
// lastRetrievedAt set to now and retrieveCount increased, and the archive is saved; the save
// result is ignored.
Json getRelevantIvraArchiveChunkSummaries(Services& services, const std::string& threadId, const std::string& query,
                                          size_t limit) {
  auto loaded = loadIvraThreadArchive(services, threadId);
  if (!loaded.ok()) return Json::array();
  Json archive = loaded.value();
  if (archive["chunks"].empty()) {
    (void)clearSemanticIndexNamespaces(services, {threadArchiveSemanticNamespace(threadId)});
    return Json::array();
  }
  std::string cleaned = cleanMemoryLine(query);
  if (cleaned.empty()) return Json::array();
  const int64_t now = services.clock().now_ms();
  QueryWords q = query_words(cleaned);
  const std::vector<std::string> query_stems = memoryStems(q.words);
  std::map<std::string, double> semantic;
  auto thread_items = semantic_items([&] { return threadArchiveSemanticItems(threadId, archive, now); });
  auto matches = getSemanticMatchesForItems(services, cleaned, thread_items,
                                            std::max<size_t>(4 * limit, 8));
  for (size_t i = 0; i < matches.size(); ++i) {
    // The same rule as shared lines: the higher of the provider score and the position score.
    semantic[matches[i].id] = std::max(matches[i].score, 1.0 - static_cast<double>(i) / static_cast<double>(matches.size()));
  }
  struct Scored {
    size_t index;
    double score;
  };
  std::vector<Scored> scored;
  for (size_t i = 0; i < archive["chunks"].size(); ++i) {
    const Json& chunk = archive["chunks"][i];
    auto block = words_of(threadArchiveChunkTextBlock(chunk));
    double lexical = memoryOverlap(q.words, block->words);
    double fuzzy = memoryOverlap(query_stems, block->stems);
    int64_t end = static_cast<int64_t>(num(chunk, "endTs"));
    double recency = end > 0 ? std::exp(-days_since(end, now) / 90.0) : 0;
    // The lookup id is built as "thread-archive:", the thread id, ":", then the chunk id.
    auto found = semantic.find("thread-archive:" + threadId + ":" + str(chunk, "chunkId"));
    double s = found == semantic.end() ? 0 : found->second;
    // The weights sum to 1. A chunk with no match or overlap, default importance 0.5 and no endTs
    // scores 0.07 and is dropped. With endTs today it scores 0.15 and is kept.
    double score = 0.42 * s + 0.22 * fuzzy + 0.14 * lexical + 0.14 * num(chunk, "importance", 0.5) + 0.08 * recency;
    if (score > 0.08) scored.push_back({i, score});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  // A limit of 0 leaves nothing, so the archive is not saved.
  if (scored.size() > limit) scored.resize(limit);
  Json out = Json::array();
  // Returns early, so nothing is saved and no analytics event is sent when no chunk passes.
  if (scored.empty()) return out;
  for (const auto& chosen : scored) {
    Json& chunk = archive["chunks"][chosen.index];
    chunk["lastRetrievedAt"] = now;
    chunk["retrieveCount"] = static_cast<int64_t>(num(chunk, "retrieveCount")) + 1;
    out.push_back(chunk);
  }
  (void)saveIvraThreadArchive(services, archive);
  trackAnalyticsEvent("ivra_archive_chunk_recalled", Json{{"thread_id", threadId}, {"chunk_count", out.size()}});
  return out;
}

namespace {

using ChunkWords = std::vector<std::shared_ptr<const TextWords>>;

// The words of each chunk's text block, in the order of the chunks.
ChunkWords profile_chunk_words(const Json& chunks, int64_t now) {
  ChunkWords out;
  for (const auto& chunk : chunks) out.push_back(words_of(profileArchiveChunkTextBlock(chunk, now)));
  return out;
}

// limit is raised to at least 1. Unlike the thread archive, chosen chunks are not written back.
Json rank_profile_chunks(Services& services, const Json& archive, const ChunkWords* known_words, const std::string& query,
                         size_t limit) {
  limit = std::max<size_t>(1, limit);
  std::string cleaned = cleanMemoryLine(query);
  Json out = Json::array();
  if (cleaned.empty() || !archive.contains("chunks") || archive["chunks"].empty()) return out;
  const int64_t now = services.clock().now_ms();
  QueryWords q = query_words(cleaned);
  const std::vector<std::string> query_stems = memoryStems(q.words);
  std::map<std::string, double> semantic;
  auto profile_items = semantic_items([&] { return profileArchiveSemanticItems(archive, now); });
  auto matches = getSemanticMatchesForItems(services, cleaned, profile_items,
                                            std::max<size_t>(4 * limit, 8));
  for (size_t i = 0; i < matches.size(); ++i) {
    semantic[matches[i].id] = std::max(matches[i].score, 1.0 - static_cast<double>(i) / static_cast<double>(matches.size()));
  }
  struct Scored {
    size_t index;
    double score;
  };
  std::vector<Scored> scored;
  const Json& chunks = archive["chunks"];
  for (size_t i = 0; i < chunks.size(); ++i) {
    const Json& chunk = chunks[i];
    // Cached words are used by index when present; chunks past the cached list are worked out
    // fresh.
    auto block = known_words && i < known_words->size() ? (*known_words)[i] : words_of(profileArchiveChunkTextBlock(chunk, now));
    double lexical = memoryOverlap(q.words, block->words);
    double fuzzy = memoryOverlap(query_stems, block->stems);
    int64_t end = static_cast<int64_t>(num(chunk, "endUpdatedAt"));
    // Decays over 150 days, slower than the thread archive's 90.
    double recency = end > 0 ? std::exp(-days_since(end, now) / 150.0) : 0;
    size_t promoted = chunk.contains("promotedMemoryKeys") ? chunk["promotedMemoryKeys"].size() : 0;
    auto found = semantic.find("profile-archive:" + str(chunk, "chunkId"));
    double s = found == semantic.end() ? 0 : found->second;
    // The base weights sum to 1, and each promoted memory key adds 0.02, up to 0.08. A chunk with
    // no match, default importance 0.4 and no end time scores 0.072 and is dropped; one promoted
    // key raises it to 0.092.
    double score = 0.46 * s + 0.18 * fuzzy + 0.1 * lexical + 0.18 * num(chunk, "importance", 0.4) + 0.08 * recency +
                   std::min(0.08, 0.02 * static_cast<double>(promoted));
    if (score > 0.08) scored.push_back({i, score});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  if (scored.size() > limit) scored.resize(limit);
  for (const auto& chosen : scored) out.push_back(chunks[chosen.index]);
  if (!out.empty()) trackAnalyticsEvent("ivra_profile_archive_recalled", Json{{"chunk_count", out.size()}});
  return out;
}

// The chunk words of the archive last read, kept with it: the archive read is itself kept until
// a key of the archive changes, and a new read is a new archive and gets its words worked out.
// Held, so its address cannot come back for another archive while the words are kept.
struct KeptProfileChunkWords {
  std::shared_ptr<const StoredMemoryArchive> archive;
  ChunkWords words;
};

}  // namespace

// Works out the words of every chunk on each call.
Json rankIvraMemoryArchiveChunks(Services& services, const Json& archive, const std::string& query, size_t limit) {
  return rank_profile_chunks(services, archive, nullptr, query, limit);
}

Json getRelevantIvraMemoryArchiveChunks(Services& services, const std::string& query, size_t limit) {
  if (cleanMemoryLine(query).empty()) return Json::array();
  auto stored = readIvraMemoryArchiveShared(services);
  if (!stored.ok()) return Json::array();
  if (stored.value()->legacyMerged) {
    // The older single-key layout is moved over first.
    auto archive = loadIvraMemoryArchive(services);
    return archive.ok() ? rankIvraMemoryArchiveChunks(services, archive.value(), query, limit) : Json::array();
  }
  const Json& archive = stored.value()->archive;
  auto& kept = services.state<KeptProfileChunkWords>();
  // A different shared archive object means a new read, so the words are worked out again at the
  // current time.
  if (kept.archive != stored.value()) {
    kept.words = archive.contains("chunks") ? profile_chunk_words(archive["chunks"], services.clock().now_ms()) : ChunkWords{};
    kept.archive = stored.value();
  }
  return rank_profile_chunks(services, archive, &kept.words, query, limit);
}

// Thread lines come first, then shared items, then shared lines. They are deduplicated by line key
// across all three and capped at maxItems. A shared line repeating an item's text is therefore
// dropped. Thread entries are marked as able to be remembered across chats, and global ones as
// able to toggle a pin.
Json buildIvraMemoryPreviewItems(const std::vector<std::string>& threadLines, const std::vector<RecallItem>& sharedItems,
                                 const std::vector<std::string>& sharedLines, size_t maxItems) {
  Json out = Json::array();
  std::set<std::string> seen;
  auto add = [&](const std::string& raw, const std::string& scope, const std::string& priority) {
    if (out.size() >= maxItems) return;
    std::string body = text::collapse_blanks(raw);
    std::string key = ivraContinuityMemoryLineKey(body);
    // Short-circuiting means blank bodies and empty keys are never added to `seen`.
    if (body.empty() || key.empty() || !seen.insert(key).second) return;
    out.push_back(Json{{"id", scope + ":" + key},
                       {"key", key},
                       {"text", body},
                       {"scope", scope},
                       {"priority", priority},
                       {"canRememberAcrossChats", scope == "thread"},
                       {"canTogglePin", scope == "global"}});
  };
  for (const auto& line : threadLines) add(line, "thread", "normal");
  for (const auto& item : sharedItems) add(item.text, "global", item.priority);
  for (const auto& line : sharedLines) add(line, "global", "normal");
  return out;
}

}  // namespace ivra::memory
