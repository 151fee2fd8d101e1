// The memory operations reachable as "memory.<name>". Params are the arguments in order.
#include "memory/continuity_mirror.h"
#include "memory/continuity_store.h"
#include "memory/memory_extraction.h"
#include "memory/memory_vault.h"
#include "runtime/operations.h"
#include "runtime/services.h"
#include "runtime/text_limits.h"

namespace ivra::memory {

namespace {

// Registers the memory operations that callers reach by name. Each one reads positional arguments
// from a JSON parameter array and answers with JSON or a failing status. The helpers at the top
// turn arguments into text, memory lines and record lists, and turn results back into JSON arrays.
// The pure operations use Services for the clock at most, while operations that change the
// continuity store are wrapped in mirrored, so a successful change also starts a cloud sync pass.
// Reads, recall tracking, sync status and the thread vault operations are registered without that
// wrapper.
Json candidates_json(const std::vector<MemoryCandidate>& candidates) {
  Json out = Json::array();
  for (const auto& candidate : candidates) out.push_back(candidate.to_json());
  return out;
}

std::vector<MemoryCandidate> candidates_of(const Json& value) {
  std::vector<MemoryCandidate> out;
  // Anything but an array gives an empty list, and every element is converted by
  // MemoryCandidate::from_json without skipping any.
  if (!value.is_array()) return out;
  for (const auto& element : value) out.push_back(MemoryCandidate::from_json(element));
  return out;
}

// A missing text counts as empty; a value that is not text is refused.
std::string text_arg(const Args& args, size_t index) { return args.string_or(index, ""); }

// A memory line the person gives: refused when longer than a memory line may be.
Result<std::string> line_arg(const Args& args, size_t index) {
  // Reads the line as text_arg does, then applies kMaxMemoryLineLength; if the length check fails,
  // its status is returned in place of the line.
  std::string line = args.string_or(index, "");
  IVRA_TRY_STATUS(check_text_length(line, kMaxMemoryLineLength, "The memory"));
  return line;
}

std::optional<std::string> optional_text_arg(const Args& args, size_t index) {
  // Unlike text_arg, a missing argument or one that is not text gives no value rather than an
  // empty text.
  return args.has(index) && args.at(index).is_string() ? std::optional(args.at(index).get<std::string>())
                                                       : std::nullopt;
}

// Passes a failing status through; on success it answers JSON null, for operations that have
// nothing to return.
Result<Json> null_on_ok(const Status& status) {
  if (!status.ok()) return status;
  return Json(nullptr);
}

std::vector<ContinuityRecord> record_list(const Json& value, int64_t now) {
  std::vector<ContinuityRecord> out;
  // Each element is normalized with the same now. Elements that normalize to nothing are dropped,
  // and a non-array gives an empty list.
  if (!value.is_array()) return out;
  for (const auto& element : value) {
    if (auto record = normalizeContinuityMemoryRecord(element, now)) out.push_back(std::move(*record));
  }
  return out;
}

Json records_json(const std::vector<ContinuityRecord>& records) {
  Json out = Json::array();
  for (const auto& record : records) out.push_back(record.to_json());
  return out;
}

Json tombstones_json(const std::vector<ContinuityTombstone>& tombstones) {
  Json out = Json::array();
  for (const auto& tombstone : tombstones) out.push_back(tombstone.to_json());
  return out;
}

// A change of the memory starts a background pass of the cloud mirror (nothing without a signed-in
// user or a cloud); the change's answer does not wait for it.
template <typename Handler>
SyncHandler mirrored(Handler handler) {
  // Copies the handler into the returned function. The sync starts only after a successful result,
  // and the handler's result is returned unchanged either way.
  return [handler](Services& s, const Json& p) -> Result<Json> {
    Result<Json> result = handler(s, p);
    if (result.ok()) syncIvraContinuityForCurrentUser(s, false, nullptr);
    return result;
  };
}

}  // namespace

// Each operation reads its positional arguments from p through Args, and gets Services for the
// clock and the stored memory.
IVRA_REGISTER_OPERATIONS(ops) {
  // Extraction and classifiers: pure.
  ops.add("memory.extractIvraMemoryCandidates", [](Services&, const Json& p) -> Result<Json> {
    // A missing argument reads as empty text and is passed to the extractor as it is.
    return candidates_json(extractIvraMemoryCandidates(text_arg(Args(p), 0)));
  });
  ops.add("memory.classifyContinuityRecordType", [](Services&, const Json& p) -> Result<Json> {
    return Json(classifyContinuityRecordType(text_arg(Args(p), 0)));
  });
  ops.add("memory.classifyContinuitySensitivity", [](Services&, const Json& p) -> Result<Json> {
    return Json(classifyContinuitySensitivity(text_arg(Args(p), 0)));
  });
  ops.add("memory.isDurableLifeEventMemory", [](Services&, const Json& p) -> Result<Json> {
    return Json(isDurableLifeEventMemory(text_arg(Args(p), 0)));
  });
  ops.add("memory.deriveContinuityCanonicalKey", [](Services&, const Json& p) -> Result<Json> {
    Args args(p);
    // Arguments 0 and 1 are both read as text, and a missing one counts as empty.
    return Json(deriveContinuityCanonicalKey(text_arg(args, 0), text_arg(args, 1)));
  });
  ops.add("memory.deriveContinuityTopicGroup", [](Services&, const Json& p) -> Result<Json> {
    Args args(p);
    // The third argument is optional and is passed only when it is text.
    return Json(deriveContinuityTopicGroup(text_arg(args, 0), text_arg(args, 1), optional_text_arg(args, 2)));
  });
  ops.add("memory.shouldStoreExtractedCandidate", [](Services&, const Json& p) -> Result<Json> {
    Args args(p);
    // A missing candidate is converted from JSON null.
    return Json(shouldStoreExtractedCandidate(MemoryCandidate::from_json(args.has(0) ? args.at(0) : Json())));
  });
  ops.add("memory.approvalStatusForExtractedCandidate", [](Services&, const Json& p) -> Result<Json> {
    Args args(p);
    std::optional<ExistingRecordSignal> existing;
    // The existing-record signal is built only from an object, and a field that is not a number
    // keeps the signal's default. reinforcedCount is read as a double and truncated, so 3.9
    // becomes 3.
    if (args.has(1) && args.at(1).is_object()) {
      const Json& e = args.at(1);
      ExistingRecordSignal signal;
      if (e.contains("confidence") && e["confidence"].is_number()) signal.confidence = e["confidence"].get<double>();
      if (e.contains("reinforcedCount") && e["reinforcedCount"].is_number()) {
        signal.reinforcedCount = static_cast<int64_t>(e["reinforcedCount"].get<double>());
      }
      existing = signal;
    }
    auto status = approvalStatusForExtractedCandidate(MemoryCandidate::from_json(args.has(0) ? args.at(0) : Json()),
                                                      existing);
    // When the decision gives no status, the answer is JSON null.
    return status ? Json(*status) : Json(nullptr);
  });
  ops.add("memory.ivraContinuityMemoryLineKey", [](Services&, const Json& p) -> Result<Json> {
    return Json(ivraContinuityMemoryLineKey(text_arg(Args(p), 0)));
  });
  ops.add("memory.ivraMemoryLineKey", [](Services&, const Json& p) -> Result<Json> {
    // A second name that calls the same line-key function as the operation above.
    return Json(ivraContinuityMemoryLineKey(text_arg(Args(p), 0)));
  });
  ops.add("memory.normalizeContinuityMemoryRecord", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    // The record is normalized against the current clock, and one that does not normalize answers
    // null.
    auto record = normalizeContinuityMemoryRecord(args.has(0) ? args.at(0) : Json(), s.clock().now_ms());
    return record ? record->to_json() : Json(nullptr);
  });
  ops.add("memory.applyExtractedCandidatesToContinuityMeta", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    Json options = args.object_or_empty(2);
    MergeOptions merge;
    // The options object (argument 2) may set now as a number, truncated to whole milliseconds;
    // otherwise the clock is read. source, sourceThreadId and dirtySyncState are taken only when
    // they are text.
    merge.now = options.contains("now") && options["now"].is_number() ? static_cast<int64_t>(options["now"].get<double>())
                                                                     : s.clock().now_ms();
    if (options.contains("source") && options["source"].is_string()) merge.source = options["source"];
    if (options.contains("sourceThreadId") && options["sourceThreadId"].is_string()) {
      merge.sourceThreadId = options["sourceThreadId"].get<std::string>();
    }
    if (options.contains("dirtySyncState") && options["dirtySyncState"].is_string()) {
      merge.dirtySyncState = options["dirtySyncState"];
    }
    // Argument 0 is the meta object and argument 1 the candidate array, and the merge result is
    // answered as JSON.
    return applyExtractedCandidatesToContinuityMeta(args.object_or_empty(0), candidates_of(args.has(1) ? args.at(1) : Json()),
                                                    merge)
        .to_json();
  });
  ops.add("memory.normalizeIvraContinuityMeta", [](Services& s, const Json& p) -> Result<Json> {
    return normalizeIvraContinuityMeta(Args(p).object_or_empty(0), s.clock().now_ms());
  });

  // Record lists and tombstones: pure.
  ops.add("memory.mergeContinuityMemoryRecordLists", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    int64_t now = s.clock().now_ms();
    // Both lists are normalized against one clock reading before they are merged.
    return records_json(mergeContinuityMemoryRecordLists(record_list(args.has(0) ? args.at(0) : Json(), now),
                                                         record_list(args.has(1) ? args.at(1) : Json(), now)));
  });
  ops.add("memory.normalizeContinuityRecordTombstone", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    auto tombstone = normalizeContinuityRecordTombstone(args.has(0) ? args.at(0) : Json(), s.clock().now_ms());
    return tombstone ? tombstone->to_json() : Json(nullptr);
  });
  ops.add("memory.buildContinuityRecordTombstoneMap", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    Json out = Json::object();
    // The answer is an object keyed by each tombstone's key.
    for (const auto& [key, tombstone] : buildContinuityRecordTombstoneMap(args.has(0) ? args.at(0) : Json(), s.clock().now_ms())) {
      out[key] = tombstone.to_json();
    }
    return out;
  });
  ops.add("memory.serializeContinuityRecordTombstones", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    Json value = args.has(0) ? args.at(0) : Json();
    // A map of tombstones by key (as buildContinuityRecordTombstoneMap gives) or a list.
    Json list = Json::array();
    // An object's values are taken and its keys dropped, and any other non-array value gives an
    // empty list. The list is then rebuilt through the tombstone map before it is serialized.
    if (value.is_object()) {
      for (const auto& [key, tombstone] : value.items()) list.push_back(tombstone);
    } else if (value.is_array()) {
      list = value;
    }
    return tombstones_json(serializeContinuityRecordTombstones(buildContinuityRecordTombstoneMap(list, s.clock().now_ms())));
  });
  ops.add("memory.mergeContinuityRecordTombstoneLists", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    return tombstones_json(mergeContinuityRecordTombstoneLists(args.has(0) ? args.at(0) : Json(),
                                                               args.has(1) ? args.at(1) : Json(), s.clock().now_ms()));
  });
  ops.add("memory.resolveContinuityRecordStoreState", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    int64_t now = s.clock().now_ms();
    // Tombstones go through the same map-and-serialize path before the state is resolved, and the
    // answer pairs the resolved records with the resolved tombstones.
    auto resolved = resolveContinuityRecordStoreState(
        record_list(args.has(0) ? args.at(0) : Json(), now),
        serializeContinuityRecordTombstones(buildContinuityRecordTombstoneMap(args.has(1) ? args.at(1) : Json(), now)));
    return Json{{"records", records_json(resolved.records)}, {"tombstones", tombstones_json(resolved.tombstones)}};
  });

  // The continuity store.
  ops.add("memory.loadIvraContinuityMeta", [](Services& s, const Json&) { return loadIvraContinuityMeta(s); });
  // Argument 0 is the meta object and argument 1 the persist options.
  ops.add("memory.persistIvraContinuityMeta", mirrored([](Services& s, const Json& p) {
    Args args(p);
    return persistIvraContinuityMeta(s, args.object_or_empty(0), PersistOptions::from_json(args.object_or_empty(1)));
  }));
  ops.add("memory.updateIvraContinuityMeta", mirrored([](Services& s, const Json& p) {
    Args args(p);
    return updateIvraContinuityMeta(s, args.object_or_empty(0), PersistOptions::from_json(args.object_or_empty(1)));
  }));
  ops.add("memory.applyIvraExtractedMemoryUpdate", mirrored([](Services& s, const Json& p) { return applyIvraExtractedMemoryUpdate(s, Args(p).object_or_empty(0)); }));
  ops.add("memory.rememberIvraMemoryAcrossChats", mirrored([](Services& s, const Json& p) {
    Args args(p);
    // The new line is length-checked before the store is touched. A refused line returns its
    // status, and because that result is not ok, mirrored starts no sync.
    auto line = line_arg(args, 0);
    if (!line.ok()) return Result<Json>(line.status());
    return rememberIvraMemoryAcrossChats(s, line.value(), args.object_or_empty(1), MemoryAnswer::Changes);
  }));
  ops.add("memory.approveIvraPendingMemory", mirrored([](Services& s, const Json& p) { return approveIvraPendingMemory(s, text_arg(Args(p), 0), MemoryAnswer::Changes); }));
  ops.add("memory.rejectIvraPendingMemory", mirrored([](Services& s, const Json& p) { return rejectIvraPendingMemory(s, text_arg(Args(p), 0), MemoryAnswer::Changes); }));
  ops.add("memory.forgetIvraContinuityMemory", mirrored([](Services& s, const Json& p) { return forgetIvraContinuityMemory(s, text_arg(Args(p), 0), MemoryAnswer::Changes); }));
  ops.add("memory.replaceIvraContinuityMemory", mirrored([](Services& s, const Json& p) {
    Args args(p);
    // Argument 0 names the memory to replace and is not length-checked; only the new line at
    // argument 1 is.
    auto line = line_arg(args, 1);
    if (!line.ok()) return Result<Json>(line.status());
    return replaceIvraContinuityMemory(s, text_arg(args, 0), line.value(), MemoryAnswer::Changes);
  }));
  ops.add("memory.pinIvraContinuityMemory", mirrored([](Services& s, const Json& p) { return pinIvraContinuityMemory(s, text_arg(Args(p), 0), MemoryAnswer::Changes); }));
  ops.add("memory.unpinIvraContinuityMemory", mirrored([](Services& s, const Json& p) { return unpinIvraContinuityMemory(s, text_arg(Args(p), 0), MemoryAnswer::Changes); }));
  ops.add("memory.restoreIvraArchivedContinuityMemory", mirrored([](Services& s, const Json& p) {
    Args args(p);
    // Argument 0 is handed over as raw JSON, whatever its type.
    return restoreIvraArchivedContinuityMemory(s, args.has(0) ? args.at(0) : Json(), args.object_or_empty(1),
                                               MemoryAnswer::Changes);
  }));
  // Recall tracking is not wrapped in mirrored, so it starts no sync pass.
  ops.add("memory.trackIvraContinuityRecall",
          [](Services& s, const Json& p) { Args args(p); return trackIvraContinuityRecall(s, args.has(0) ? args.at(0) : Json()); });
  ops.add("memory.loadIvraContinuitySyncStatus",
          [](Services& s, const Json&) -> Result<Json> { return loadIvraContinuitySyncStatus(s); });
  ops.add("memory.saveIvraContinuitySyncStatus", [](Services& s, const Json& p) {
    Args args(p);
    // Saving the sync status is not mirrored either, and it answers null on success.
    return null_on_ok(saveIvraContinuitySyncStatus(s, args.object_or_empty(0)));
  });

  // The thread memory vault.
  ops.add("memory.saveMemories", [](Services& s, const Json& p) {
    Args args(p);
    // None of the vault operations below is mirrored. Argument 0 is handed to saveMemories as raw
    // JSON.
    return null_on_ok(saveMemories(s, args.has(0) ? args.at(0) : Json()));
  });
  ops.add("memory.getMemories", [](Services& s, const Json&) -> Result<Json> { return getMemories(s); });
  ops.add("memory.hideMemoriesByText", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    std::vector<std::string> texts;
    // Accepts an array, keeping only its text elements, or a single text. Any other argument
    // leaves the list empty, and hideMemoriesByText still runs with it.
    if (args.has(0) && args.at(0).is_array()) {
      for (const auto& text : args.at(0)) {
        if (text.is_string()) texts.push_back(text.get<std::string>());
      }
    } else if (args.has(0) && args.at(0).is_string()) {
      texts.push_back(args.at(0).get<std::string>());
    }
    return null_on_ok(hideMemoriesByText(s, texts));
  });
  ops.add("memory.updateMemoryText", [](Services& s, const Json& p) {
    Args args(p);
    // Only the new text at argument 1 is length-checked; argument 0 is passed as it is.
    auto line = line_arg(args, 1);
    if (!line.ok()) return Result<Json>(line.status());
    return null_on_ok(updateMemoryText(s, text_arg(args, 0), line.value()));
  });
  ops.add("memory.findMemoriesByTag",
          [](Services& s, const Json& p) -> Result<Json> { return findMemoriesByTag(s, text_arg(Args(p), 0)); });
  ops.add("memory.searchMemories",
          [](Services& s, const Json& p) -> Result<Json> { return searchMemories(s, text_arg(Args(p), 0)); });
}

}  // namespace ivra::memory
