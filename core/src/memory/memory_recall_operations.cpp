// Archive, compaction, recall, semantic index and reply planner operations, reachable as
// "memory.<name>" (and the planner as "conversation.<name>"). Params are the arguments in order.
#include "memory/memory_recall.h"
#include "memory/memory_words.h"
#include "memory/profile_archive.h"
#include "memory/reply_memory_planner.h"
#include "memory/semantic_index.h"
#include "memory/thread_archive.h"
#include "runtime/operations.h"
#include "runtime/services.h"

namespace ivra::memory {

namespace {

// Gives the string at `index`, or an empty string when the argument is missing or not a string, so
// callers never see a type error.
std::string text_arg(const Args& args, size_t index) {
  return args.has(index) && args.at(index).is_string() ? args.at(index).get<std::string>() : "";
}

// Any number below 1 falls back, so 0, negatives and 0.5 all give `fallback`; larger values are
// truncated, e.g. 2.7 becomes 2.
size_t count_arg(const Args& args, size_t index, size_t fallback) {
  if (!args.has(index) || !args.at(index).is_number()) return fallback;
  double value = args.at(index).get<double>();
  return value >= 1 ? static_cast<size_t>(value) : fallback;
}

// A missing argument is passed on as a null Json, so normalizeSemanticPlanInputs decides what an
// absent list yields.
std::vector<SemanticItem> items_arg(const Args& args, size_t index) {
  return normalizeSemanticPlanInputs(args.has(index) ? args.at(index) : Json());
}

// Keeps the matches in the order given, each as its own to_json form.
Json matches_json(const std::vector<SemanticMatch>& matches) {
  Json out = Json::array();
  for (const auto& match : matches) out.push_back(match.to_json());
  return out;
}

// Keeps the candidates in the order given, each as its own to_json form.
Json candidates_json(const std::vector<MemoryCandidate>& candidates) {
  Json out = Json::array();
  for (const auto& candidate : candidates) out.push_back(candidate.to_json());
  return out;
}

}  // namespace

// Each handler reads its params positionally through Args; a missing or mistyped argument takes
// the default its helper chooses instead of failing.
IVRA_REGISTER_OPERATIONS(ops) {
  // Thread archives.
  ops.add("memory.ensureIvraThreadArchive", [](Services& s, const Json& p) {
    Args args(p);
    // The thread id, then the entries (an empty array when absent), then an options object that is
    // empty when absent.
    return ensureIvraThreadArchive(s, text_arg(args, 0), args.has(1) ? args.at(1) : Json::array(), args.object_or_empty(2));
  });
  ops.add("memory.loadIvraThreadArchive", [](Services& s, const Json& p) { return loadIvraThreadArchive(s, text_arg(Args(p), 0)); });
  ops.add("memory.deriveIvraArchivePromotionCandidates", [](Services&, const Json& p) -> Result<Json> {
    return candidates_json(deriveIvraArchivePromotionCandidates(Args(p).object_or_empty(0)));
  });

  // Profile compaction and archive.
  ops.add("memory.compactContinuityMemoryMeta", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    // The options are built with the clock's current time, so the same meta can compact
    // differently as time passes.
    return compactContinuityMemoryMeta(args.object_or_empty(0),
                                       CompactionOptions::from_json(args.object_or_empty(1), s.clock().now_ms()))
        .to_json();
  });
  ops.add("memory.loadIvraMemoryArchive", [](Services& s, const Json&) { return loadIvraMemoryArchive(s); });

  // Recall.
  ops.add("memory.resolveIvraSharedMemoryContext", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    // Defaults are 8 lines and a token budget of 0, which means no budget.
    return resolveIvraSharedMemoryContext(s, args.object_or_empty(0), text_arg(args, 1),
                                          SharedContextOptions::from_json(args.object_or_empty(2), 8, 0))
        .to_json();
  });
  ops.add("memory.resolveIvraPinnedSharedMemoryContext", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    // Defaults are 6 lines and 160 tokens, and the clock's time is passed in because the pinned
    // resolver takes `now` from its caller.
    return resolveIvraPinnedSharedMemoryContext(args.object_or_empty(0),
                                                SharedContextOptions::from_json(args.object_or_empty(1), 6, 160),
                                                s.clock().now_ms())
        .to_json();
  });
  ops.add("memory.getRelevantIvraArchiveChunkSummaries", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    // Thread id, then query, then a limit of 2 unless a number of at least 1 is given.
    return getRelevantIvraArchiveChunkSummaries(s, text_arg(args, 0), text_arg(args, 1), count_arg(args, 2, 2));
  });
  ops.add("memory.getRelevantIvraMemoryArchiveChunks", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    return getRelevantIvraMemoryArchiveChunks(s, text_arg(args, 0), count_arg(args, 1, 2));
  });
  ops.add("memory.buildIvraMemoryPreviewItems", [](Services&, const Json& p) -> Result<Json> {
    Args args(p);
    std::vector<RecallItem> items;
    // Shared items are read only when the second argument is an array; anything else leaves the
    // list empty, and the thread lines and shared lines still go through.
    if (args.has(1) && args.at(1).is_array()) {
      for (const auto& item : args.at(1)) items.push_back(RecallItem::from_json(item));
    }
    // At most 8 preview items unless a fourth argument of at least 1 is given.
    return buildIvraMemoryPreviewItems(string_list(args.has(0) ? args.at(0) : Json()), items,
                                       string_list(args.has(2) ? args.at(2) : Json()), count_arg(args, 3, 8));
  });

  // Semantic index.
  ops.add("memory.normalizeSemanticText",
          [](Services&, const Json& p) -> Result<Json> { return Json(normalizeSemanticText(text_arg(Args(p), 0))); });
  // Hashes the text exactly as given; no separate normalizing step is applied here.
  ops.add("memory.hashSemanticText",
          [](Services&, const Json& p) -> Result<Json> { return Json(hashSemanticText(text_arg(Args(p), 0))); });
  ops.add("memory.buildSemanticIndexSyncPlan", [](Services&, const Json& p) -> Result<Json> {
    Args args(p);
    return buildSemanticIndexSyncPlan(items_arg(args, 0), items_arg(args, 1)).to_json();
  });
  ops.add("memory.syncSemanticIndexItems",
          [](Services& s, const Json& p) -> Result<Json> { return Json(syncSemanticIndexItems(s, items_arg(Args(p), 0))); });
  ops.add("memory.clearSemanticIndexNamespaces", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    return Json(clearSemanticIndexNamespaces(s, string_list(args.has(0) ? args.at(0) : Json())));
  });
  ops.add("memory.getSemanticMatchesForItems", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    // The query, the items to match against, and at most 6 matches unless a count is given.
    return matches_json(getSemanticMatchesForItems(s, text_arg(args, 0), items_arg(args, 1), count_arg(args, 2, 6)));
  });
  ops.add("memory.rebuildIvraContinuitySemanticIndex", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    Json options = args.object_or_empty(1);
    // The profile archive is included unless the option is explicitly false, so a missing option
    // counts as true.
    return Json(rebuildIvraContinuitySemanticIndex(s, args.has(0) ? args.at(0) : Json(),
                                                   options.value("includeProfileArchive", true) != false));
  });
  ops.add("memory.rebuildIvraThreadArchiveSemanticIndex", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    std::string threadId = text_arg(args, 0);
    Json archive = args.object_or_empty(1);
    // An empty or missing archive object makes the handler load the stored archive for the thread;
    // a failed load returns its status and nothing is rebuilt.
    if (archive.empty()) {
      auto loaded = loadIvraThreadArchive(s, threadId);
      if (!loaded.ok()) return loaded.status();
      archive = loaded.value();
    }
    return Json(rebuildIvraThreadArchiveSemanticIndex(s, threadId, archive));
  });

  // The reply memory planner (pure).
  ops.add("conversation.buildIvraReplyMemoryPlan", [](Services& s, const Json& p) -> Result<Json> {
    // The inputs are checked first and a bad shape returns its status; the plan then gets the
    // inputs in their to_json form together with the current time.
    auto inputs = ReplyMemoryPlanInputs::from_json(Args(p).object_or_empty(0));
    if (!inputs.ok()) return inputs.status();
    return buildIvraReplyMemoryPlan(inputs.value().to_json(), s.clock().now_ms());
  });
  ops.add("conversation.deriveIvraReplyPlannerShortPreference", [](Services&, const Json& p) -> Result<Json> {
    Args args(p);
    // A missing first argument becomes a null Json, which string_list turns into the list that is
    // judged.
    return Json(deriveIvraReplyPlannerShortPreference(string_list(args.has(0) ? args.at(0) : Json())));
  });
}

}  // namespace ivra::memory
