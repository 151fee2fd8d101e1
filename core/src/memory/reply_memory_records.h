// The records the memory module exchanges with the reply pipeline and the bridge: what a reply
// asks of memory, the memory context it gets back, the preview shown above the composer, and the
// planner's inputs. Each reads from JSON with its defaults for absent or null fields; a field of
// another type is refused as InvalidArgument, never read as something else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/status.h"

namespace ivra::memory {

using Json = nlohmann::json;

// What a free-form reply asks of memory before its request is built.
struct ReplyMemoryRequest {
  std::string threadId;
  std::string latestUserText;
  std::vector<std::string> recentUserTexts;
  std::string topicKey;
  std::string topicTitle;
  std::string seedSituation;
  std::string seedThought;
  Json timeContext = Json::object();  // buildIvraReplyTimeContext's record
  std::string longSummary;
  std::vector<std::string> recentMessageTexts;  // the last 18 non-system messages
  bool plannerEnabled = true;

  static Result<ReplyMemoryRequest> from_json(const Json& value);
  Json to_json() const;
};

// The preview of what memory offers a thread: a summary and up to eight items.
struct MemoryPreview {
  std::string summary;
  Json items = Json::array();  // buildIvraMemoryPreviewItems's items

  static Result<MemoryPreview> from_json(const Json& value);
  Json to_json() const;
};

// A line whose recall is counted when its text goes out in the request.
struct RecallCandidate {
  std::string key;
  std::string text;
};

// The memory context of one reply.
struct ReplyMemoryContext {
  std::vector<std::string> threadMemoryLines;
  std::vector<std::string> threadArchiveSummaries;
  std::vector<std::string> profileArchiveSummaries;
  std::string profileSummary;
  std::vector<std::string> sharedLines;
  Json sharedItems = Json::array();  // RecallItem records
  std::optional<MemoryPreview> preview;
  Json plan = nullptr;  // buildIvraReplyMemoryPlan's answer, null with the planner off
  std::string briefBlock;
  std::vector<std::string> silentStyleDirectives;
  bool prefersShort = false;
  std::vector<RecallCandidate> recallCandidates;
  int64_t candidateCount = 0;
  int64_t injectedCount = 0;

  static Result<ReplyMemoryContext> from_json(const Json& value);
  Json to_json() const;
};

// The inputs of the reply memory planner.
struct ReplyMemoryPlanInputs {
  std::vector<std::string> threadLines;
  std::vector<std::string> threadArchiveSummaries;
  std::vector<std::string> profileArchiveSummaries;
  Json sharedItems = Json::array();  // RecallItem records
  std::string latestUserText;
  std::vector<std::string> recentUserTexts;
  std::string topicKey;
  std::string topicTitle;
  std::string situation;
  std::string automaticThought;
  std::optional<Json> timeContext;  // built for the planner's clock when absent
  int64_t maxRetrievedCandidates = 12;
  int64_t maxInjectedCandidates = 5;

  static Result<ReplyMemoryPlanInputs> from_json(const Json& value);
  Json to_json() const;
};

}  // namespace ivra::memory
