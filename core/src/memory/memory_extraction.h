// What Ivra remembers, as pure rules: the extractor that turns one text of the person into short
// memory lines, the classifiers that type and grade any line, and the merge that folds candidates
// into the continuity records of the memory profile. Nothing here touches the store; the only
// outside input is the time, passed in as `now` (epoch milliseconds).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/json_fields.h"

namespace ivra::memory {

using Json = nlohmann::json;

inline constexpr size_t IVRA_MEMORY_BANK_MAX_LINES = 80;
inline constexpr size_t IVRA_MEMORY_CORPUS_MAX_LINES = 1200;

// One line the extractor (or a caller) proposes to remember.
struct MemoryCandidate {
  std::string text;
  std::optional<std::string> recordType;
  std::optional<double> confidence;
  bool stable = true;
  std::optional<std::string> canonicalKey;
  std::optional<std::string> sensitivity;
  std::optional<std::string> topicGroup;

  Json to_json() const;
  // Tolerant: a missing or non-string text reads as "", wrong-typed fields as absent.
  static MemoryCandidate from_json(const Json& value);
};

// One remembered line. `to_json` leaves out the optional fields that are absent.
struct ContinuityRecord {
  std::string key;
  std::string text;
  std::string source = "manual";
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
  double confidence = 0.55;
  int64_t recallCount = 0;
  int64_t reinforcedCount = 0;
  std::optional<int64_t> lastRecalledAt;
  std::optional<int64_t> lastVerifiedAt;
  std::optional<int64_t> lastConfirmedAt;
  int64_t correctionCount = 0;
  bool hidden = false;
  std::string recordType = "general";
  std::string topicGroup = "general";
  std::string scope = "global";
  std::string sensitivity = "low";
  std::string approvalStatus = "approved";
  std::optional<std::string> sourceThreadId;
  std::string syncState = "local_only";
  std::string priority = "normal";
  std::optional<int64_t> pinnedAt;
  std::optional<std::string> pinSource;
  std::optional<std::string> canonicalKey;

  Json to_json() const;
  // Every field equal (what to_json would show, compared without making it).
  bool operator==(const ContinuityRecord& other) const;
  bool visible_approved() const { return !hidden && scope == "global" && approvalStatus == "approved"; }
};

// Collapses white space, straightens curly quotes and trims: the form every line is kept in.
std::string prepareContinuityLine(std::string_view text);

// The de-duplication key of a memory line: case-folded with Unicode rules, every run of
// characters that are not letters, marks or digits (in any script) turned into one blank,
// trimmed. Empty only for a text with nothing but blanks; a text of symbols alone keys by its
// folded self, so every line that can be shown can be remembered.
std::string ivraContinuityMemoryLineKey(std::string_view text);

std::vector<MemoryCandidate> extractIvraMemoryCandidates(std::string_view text);

std::string classifyContinuityRecordType(std::string_view text);
std::string classifyContinuitySensitivity(std::string_view text);
bool isDurableLifeEventMemory(std::string_view text);
// "" when the line has no canonical key. `record_type` "" means: classify the line.
std::string deriveContinuityCanonicalKey(std::string_view text, std::string_view record_type = "");
std::string deriveContinuityTopicGroup(std::string_view text, std::string_view record_type = "",
                                       std::optional<std::string> canonical_key = std::nullopt);
// Lower case, only a-z, 0-9, ':', '_' and '-' kept.
std::string normalizeContinuityCanonicalKey(std::string_view key);
// The value when it is one of the accepted topic groups (after trim and lower case), else "".
std::string validContinuityTopicGroup(std::string_view value);
bool isDurableRecordType(std::string_view type);

bool shouldStoreExtractedCandidate(const MemoryCandidate& candidate);

struct ExistingRecordSignal {
  std::optional<double> confidence;
  int64_t reinforcedCount = 0;
};
// "approved", "candidate", "pending_approval", or nullopt when the candidate is not to be stored.
std::optional<std::string> approvalStatusForExtractedCandidate(const MemoryCandidate& candidate,
                                                               const std::optional<ExistingRecordSignal>& existing);

// nullopt when the value is not an object or has neither key nor text.
std::optional<ContinuityRecord> normalizeContinuityMemoryRecord(const Json& value, int64_t now);

// The continuity records of a meta record in insertion order, looked up by key.
class RecordMap {
 public:
  const ContinuityRecord* find(const std::string& key) const;
  // Replaces the record with the same key in place, or appends it.
  void put(ContinuityRecord record);
  void erase(const std::string& key);
  const std::vector<ContinuityRecord>& records() const { return records_; }
  // The first record whose prepared text has line key `line_key`.
  const ContinuityRecord* find_by_line_key(const std::string& line_key) const;
  // The first record whose own or derived canonical key equals `canonical_key`.
  const ContinuityRecord* find_by_canonical_key(const std::string& canonical_key) const;
  size_t size() const { return records_.size(); }

 private:
  std::vector<ContinuityRecord> records_;
  std::unordered_map<std::string, size_t> at_;  // key -> position in records_
};

// Normalises the stored records into a map (a later record with the same key replaces an earlier
// one in place), then lifts legacy bank and corpus lines that have no record.
RecordMap buildContinuityRecordMap(const Json& meta, int64_t now);
// The second step of that: the meta's legacy bank and corpus lines with no record become records.
void liftLegacyContinuityLines(RecordMap& map, const Json& meta, int64_t now);

// The bank (at most 80) and corpus (at most 1200) of approved lines from the records, keeping
// previous lines that still belong to a visible approved record.
void recomputeBankAndCorpus(const std::vector<ContinuityRecord>& records, const std::vector<std::string>& previous_bank,
                            const std::vector<std::string>& previous_corpus, std::vector<std::string>& bank,
                            std::vector<std::string>& corpus);

// Records newest `updatedAt` first (stable for ties).
std::vector<ContinuityRecord> recordsNewestFirst(std::vector<ContinuityRecord> records);

struct MergeOptions {
  int64_t now = 0;
  std::string source = "ai";
  std::optional<std::string> sourceThreadId;
  std::string dirtySyncState = "local_only";
};

struct MergeResult {
  Json meta;
  std::vector<std::string> approvedLines;
  std::vector<std::string> candidateLines;
  std::vector<std::string> pendingLines;
  std::vector<ContinuityRecord> storedRecords;
  Json to_json() const;
};

// Folds `candidates` into the meta's records; the returned meta has new `memoryRecords` (newest
// first), `memoryBank`, `memoryCorpus` and `updatedAt`, its other fields untouched.
MergeResult applyExtractedCandidatesToContinuityMeta(const Json& meta, const std::vector<MemoryCandidate>& candidates,
                                                     const MergeOptions& options);

// The sentence-level merge of two texts of one life event.
std::string mergeContinuitySentences(std::string_view old_text, std::string_view new_text);

// The cut to `limit` UTF-16 units with "…", shortened to a word edge where that keeps most of it.
std::string ellipsisCut(std::string_view text, size_t limit);

}  // namespace ivra::memory
