// Memory recall for replies: which remembered lines and which archived chunks matter for the
// message at hand. Lines are ranked by lexical, fuzzy and semantic match with the query combined
// with the quality of each memory, kept within a line count and a token budget, never repeating
// what the request already holds; pinned lines always get one of the first places.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "memory/memory_extraction.h"
#include "memory/semantic_index.h"

namespace ivra {
class Services;
}

namespace ivra::memory {

struct RecallItem {
  std::string key;
  std::string text;
  std::string scope = "shared";
  std::string priority = "normal";
  std::string recordType = "general";
  std::string sensitivity = "low";
  std::string approvalStatus = "approved";
  double confidence = 0.55;
  int64_t updatedAt = 0;
  int64_t recallCount = 0;
  int64_t reinforcedCount = 0;
  int64_t lastRecalledAt = 0;
  double semanticScore = 0;
  double fuzzyScore = 0;
  double lexicalScore = 0;
  double retrievalScore = 0;
  Json to_json() const;
  static RecallItem from_json(const Json& value);
};

struct SharedContextOptions {
  std::vector<std::string> hiddenKeys;        // line keys (any spelling) never offered
  std::vector<std::string> excludeLines;      // lines already in the request by other means
  std::vector<std::string> excludeTextBlocks; // texts a line must not repeat
  size_t maxLines = 8;
  size_t maxApproxTokens = 0;  // 0: no budget
  bool includeSemantic = true;
  std::optional<std::vector<SemanticMatch>> semanticMatches;
  static SharedContextOptions from_json(const Json& value, size_t default_lines, size_t default_tokens);
};

struct SharedContext {
  std::string summary;
  std::vector<RecallItem> items;
  std::vector<std::string> lines;
  Json to_json() const;
};

struct ContinuityView;

// What ranking needs of the memory's records, worked out once for one read of the memory: the
// visible approved records (pinned first, then newest), the lines offered (their texts, else the
// corpus, else the bank), the pinned lines, and the records by the line key of their text, of its
// cut form and by their own key. Not copyable: `byLineKey` points into `records`.
struct RecallPool {
  std::vector<ContinuityRecord> records;
  std::vector<std::string> lines;
  std::vector<std::string> pinnedLines;
  std::vector<ContinuityRecord> pinnedRecords;
  std::unordered_map<std::string, const ContinuityRecord*> byLineKey;
  // The first distinct lines of `lines` by count, worked out when first asked for.
  mutable std::map<size_t, std::optional<std::vector<std::string>>> lineLists;

  RecallPool() = default;
  RecallPool(const RecallPool&) = delete;
  RecallPool& operator=(const RecallPool&) = delete;
};
std::shared_ptr<const RecallPool> buildIvraRecallPool(const Json& meta, const RecordMap& map);
// The pool of a kept view of the memory, worked out on first use and kept while that view is the
// one the store offers (a change of the memory makes a new view, and a new pool with it).
std::shared_ptr<const RecallPool> ivraRecallPoolOf(Services& services, const std::shared_ptr<const ContinuityView>& view);

// The ranking step over prepared candidate lists (pure).
struct RankingInput {
  std::string summary;
  std::vector<std::string> pool;
  std::vector<ContinuityRecord> records;
  // When set, stands for `pool`, `records` and `seededLines`, which are then left empty.
  std::shared_ptr<const RecallPool> prepared;
  std::vector<SemanticMatch> semantic;
  std::vector<std::string> fuzzyLines;
  std::vector<std::string> lexicalLines;
  std::vector<std::string> seededLines;  // offered first: the pinned lines
  SharedContextOptions options;
  int64_t now = 0;
};
SharedContext buildResolvedIvraSharedMemoryContext(const RankingInput& input);

// Pinned visible approved records, newest pin first, within `maxLines` and the token budget.
std::vector<RecallItem> buildPinnedIvraSharedMemoryItems(const std::vector<ContinuityRecord>& records,
                                                         const std::set<std::string>& hiddenKeys, size_t maxLines,
                                                         size_t maxApproxTokens, int64_t now);

SharedContext resolveIvraSharedMemoryContext(Services& services, const Json& meta, const std::string& query,
                                             const SharedContextOptions& options);
// The same over the records of `meta` already in a map (see loadIvraContinuityView).
SharedContext resolveIvraSharedMemoryContext(Services& services, const Json& meta, const RecordMap& map,
                                             const std::string& query, const SharedContextOptions& options);
// The same over a prepared pool (see ivraRecallPoolOf); `meta` gives the summary.
SharedContext resolveIvraSharedMemoryContext(Services& services, const Json& meta, const std::shared_ptr<const RecallPool>& pool,
                                             const std::string& query, const SharedContextOptions& options);
// Synchronous; defaults 6 lines and 160 tokens.
SharedContext resolveIvraPinnedSharedMemoryContext(const Json& meta, const SharedContextOptions& options, int64_t now);
SharedContext resolveIvraPinnedSharedMemoryContext(const RecordMap& map, const SharedContextOptions& options, int64_t now);
SharedContext resolveIvraPinnedSharedMemoryContext(const RecallPool& pool, const SharedContextOptions& options, int64_t now);

// The retrieval score of a candidate with its record (or none).
double ivraRetrievalScore(const ContinuityRecord* record, double semantic, double fuzzy, double lexical, int64_t now);
// Whether `text` repeats one of the blocks.
bool repeatsIvraTextBlock(const std::string& text, const std::vector<std::string>& blocks);

// Thread chunks best first (their retrieval is recorded on the archive), and profile chunks best
// first (nothing written). Both are empty for an empty query or an unreadable archive.
Json getRelevantIvraArchiveChunkSummaries(Services& services, const std::string& threadId, const std::string& query,
                                          size_t limit = 2);
Json getRelevantIvraMemoryArchiveChunks(Services& services, const std::string& query, size_t limit = 2);
// Profile chunks ranked against an archive already loaded.
Json rankIvraMemoryArchiveChunks(Services& services, const Json& archive, const std::string& query, size_t limit = 2);

Json buildIvraMemoryPreviewItems(const std::vector<std::string>& threadLines, const std::vector<RecallItem>& sharedItems,
                                 const std::vector<std::string>& sharedLines, size_t maxItems = 8);

}  // namespace ivra::memory
