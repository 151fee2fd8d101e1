// The semantic index ("ivra.memory.semantic.index.v2"): one text embedding per memory item, kept
// in step with the memory by a synchronisation plan. Embeddings come from an outside provider that
// this build does not reach: until one is installed, synchronisations that need new embeddings
// fail without writing, and semantic queries return no matches at once, without reading the store.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ivra {
class Services;
}

namespace ivra::memory {

using Json = nlohmann::json;

inline constexpr const char* IVRA_SEMANTIC_MODEL = "text-embedding-3-small";
inline constexpr const char* SEMANTIC_NAMESPACE_LIVE = "ivra.continuity.live";
inline constexpr const char* SEMANTIC_NAMESPACE_PROFILE_ARCHIVE = "ivra.continuity.profile_archive";
inline constexpr const char* SEMANTIC_NAMESPACE_LEGACY = "legacy_corpus";
std::string threadArchiveSemanticNamespace(const std::string& threadId);

// Given a model and texts, one embedding per text in order; nullopt (or fewer) on failure.
using EmbeddingProvider =
    std::function<std::optional<std::vector<std::vector<double>>>(const std::string& model, const std::vector<std::string>& texts)>;
// The installed provider; empty in this build.
EmbeddingProvider& semanticEmbeddingProvider();

struct SemanticItem {
  std::string id;
  std::string ns;  // "namespace" in JSON
  std::string kind = "legacy_line";
  std::string text;
  std::string textHash;
  int64_t updatedAt = 0;
  std::vector<double> embedding;
  Json to_json() const;
};

struct SemanticMatch {
  std::string id;
  std::string ns;
  std::string kind;
  std::string line;
  double score = 0;
  Json to_json() const;
};

// White space collapsed, NUL removed, trimmed.
std::string normalizeSemanticText(const std::string& text);
// 32-bit FNV-1a over the UTF-16 code units, lower-case hexadecimal without leading zeros.
std::string hashSemanticText(const std::string& text);
// An item with id, namespace and text, or nullopt; kind defaults to "legacy_line".
std::optional<SemanticItem> normalizeSemanticPlanInput(const Json& value);
// One per id, the newest updatedAt wins.
std::vector<SemanticItem> normalizeSemanticPlanInputs(const Json& values);

struct SemanticSyncPlan {
  std::vector<std::string> touchedNamespaces;
  std::vector<SemanticItem> desiredItems;
  std::vector<SemanticItem> upsertItems;
  std::vector<std::string> staleIds;
  std::vector<std::string> retainedIds;
  Json to_json() const;
};
SemanticSyncPlan buildSemanticIndexSyncPlan(const std::vector<SemanticItem>& existing, const std::vector<SemanticItem>& desired);

bool syncSemanticIndexItems(Services& services, const std::vector<SemanticItem>& items);
bool clearSemanticIndexNamespaces(Services& services, const std::vector<std::string>& namespaces);
std::vector<SemanticMatch> getSemanticMatchesForItems(Services& services, const std::string& query,
                                                      const std::vector<SemanticItem>& items, size_t topK = 6);

// Free lines under the legacy namespace.
bool rebuildSemanticIndex(Services& services, const std::vector<std::string>& lines);
std::vector<SemanticMatch> getSemanticMatchesWithScores(Services& services, const std::string& query,
                                                        const std::vector<std::string>& lines, size_t topK = 6);
std::vector<std::string> getSemanticMatches(Services& services, const std::string& query,
                                            const std::vector<std::string>& lines, size_t topK = 6);

// The index items of the visible approved records (pinned first, newest first), of the profile
// archive chunks and of one thread's archive chunks.
std::vector<SemanticItem> continuitySemanticItems(const Json& meta, int64_t now);
std::vector<SemanticItem> profileArchiveSemanticItems(const Json& archive, int64_t now);
std::vector<SemanticItem> threadArchiveSemanticItems(const std::string& threadId, const Json& archive, int64_t now);

// `meta` null: loaded. Success only when every part succeeded.
bool rebuildIvraContinuitySemanticIndex(Services& services, const Json& meta, bool includeProfileArchive = true);
bool rebuildIvraThreadArchiveSemanticIndex(Services& services, const std::string& threadId, const Json& archive);

// The text blocks recall scores chunks against (and embeds).
std::string threadArchiveChunkTextBlock(const Json& chunk);
std::string profileArchiveChunkTextBlock(const Json& chunk, int64_t now);

}  // namespace ivra::memory
