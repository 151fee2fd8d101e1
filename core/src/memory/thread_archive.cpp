/*
 * Folds the older messages of a chat thread into stored summary chunks, so that only a recent raw
 * window of messages has to be kept alongside them. When a save of the thread's messages passes a
 * count or size trigger, the messages between the last archived index and the raw window become
 * one new chunk. That chunk is built by keyword and extraction heuristics, and messages that quote
 * a line the person asked to forget are left out. The archive is stored first, and only then may
 * up to two durable candidates from an important chunk be promoted into the continuity store.
 * Every read and write goes through normalisation, which bounds field shapes and list sizes, and a
 * static object installs the extension into the thread save hooks at load time.
 */
#include "memory/thread_archive.h"
#include "runtime/json_limits.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <unordered_set>

#include "text/text_match.h"
#include "threads/threads.h"
#include "runtime/analytics.h"
#include "frame/store/key_catalogue.h"
#include "memory/continuity_store.h"
#include "memory/forgotten_lines.h"
#include "memory/memory_words.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "frame/store/parsed_text.h"
#include "runtime/text.h"
#include "runtime/json_fields.h"

namespace ivra::memory {

namespace {

using text::Pattern;

// Reads a field as a whole non-negative count. A non-object, a missing or non-numeric field, or a
// non-finite, zero or negative value each give 0, and fractions are truncated, so 12.9 gives 12
// and -3 gives 0.
int64_t count_at_least_zero(const Json& object, const char* field) {
  if (!object.is_object()) return 0;
  auto found = object.find(field);
  if (found == object.end() || !found->is_number()) return 0;
  double value = found->get<double>();
  return std::isfinite(value) && value > 0 ? static_cast<int64_t>(value) : 0;
}

// A list field as read: strings only, de-duplicated by line key, items under 2 units dropped,
// each cut to 220 units, at most `limit`.
Json normalized_list(const Json& value, size_t limit) {
  Json out = Json::array();
  if (!value.is_array()) return out;
  std::unordered_set<std::string> seen;
  for (const auto& element : value) {
    // The limit counts kept items only, so non-strings, short lines and duplicates that are
    // skipped do not use it up.
    if (out.size() >= limit) break;
    if (!element.is_string()) continue;
    std::string item = ellipsisCut(cleanMemoryLine(element.get<std::string>()), 220);
    if (text::utf16_length(item) < 2) continue;
    // The key is taken from the already cut text, so two lines that agree up to the 220-unit cut
    // count as one.
    if (!seen.insert(ivraContinuityMemoryLineKey(item)).second) continue;
    out.push_back(item);
  }
  return out;
}

// Returns null, which the caller drops, for a non-object or for a chunk whose summary is blank.
// Any status other than "stale" becomes "ready", and importance falls back to 0.5 when it is
// missing, not a number or not finite.
Json normalize_chunk(const Json& value, size_t position) {
  if (!value.is_object()) return nullptr;
  std::string summary = text::trim(str(value, "summary"));
  if (summary.empty()) return nullptr;
  char fallback_id[32];
  // Position is the number of chunks already kept, so a third kept chunk that has no id of its own
  // gets "chunk_003".
  std::snprintf(fallback_id, sizeof fallback_id, "chunk_%03zu", position + 1);
  std::string chunk_id = text::trim(str(value, "chunkId"));
  Json chunk = {{"chunkId", chunk_id.empty() ? std::string(fallback_id) : chunk_id},
                {"status", str(value, "status") == "stale" ? "stale" : "ready"}};
  for (const char* field : {"startMessageIndex", "endMessageIndex", "messageCount", "userMessageCount", "startTs", "endTs"}) {
    chunk[field] = count_at_least_zero(value, field);
  }
  chunk["summary"] = summary;
  chunk["summaryShort"] = text::trim(str(value, "summaryShort"));
  for (const char* field : {"anchors", "people", "places", "events", "goals", "commitments"}) {
    chunk[field] = normalized_list(value.value(field, Json()), 8);
  }
  chunk["topicTags"] = normalized_list(value.value("topicTags", Json()), 6);
  chunk["emotionTags"] = normalized_list(value.value("emotionTags", Json()), 6);
  double importance = value.contains("importance") && value["importance"].is_number() ? value["importance"].get<double>() : 0.5;
  chunk["importance"] = std::isfinite(importance) ? clampUnit(importance) : 0.5;
  chunk["sourceHash"] = str(value, "sourceHash");
  chunk["createdAt"] = count_at_least_zero(value, "createdAt");
  // lastRetrievedAt is written only when it is positive, so a chunk that was never retrieved has
  // no such field.
  if (int64_t at = count_at_least_zero(value, "lastRetrievedAt"); at > 0) chunk["lastRetrievedAt"] = at;
  chunk["retrieveCount"] = count_at_least_zero(value, "retrieveCount");
  chunk["promotedMemoryKeys"] = normalized_list(value.value("promotedMemoryKeys", Json()), 8);
  return chunk;
}

// The size of the value's serialised JSON in UTF-16 units; both the size trigger and
// archiveApproxBytes use this measure.
size_t json_units(const Json& value) { return text::utf16_length(value.dump()); }

bool matches(const Pattern& pattern, const std::string& subject) {
  // The subject is folded with fold_for_match before matching, the same folding chunk_from_span
  // applies to its joined text.
  return pattern.matches(text::fold_for_match(subject));
}

// The texts of the span's messages (any role) that match `pattern`.
std::vector<std::string> matching_texts(const std::vector<Json>& span, const Pattern& pattern) {
  std::vector<std::string> out;
  for (const auto& message : span) {
    std::string body = str(message, "text");
    if (matches(pattern, body)) out.push_back(body);
  }
  return out;
}

// Precondition: the span must not be empty, since its front and back timestamps are read;
// chunk_without_forgotten guarantees this with a placeholder message.
Json chunk_from_span(const std::vector<Json>& span, size_t start_index, size_t chunk_number, const std::string& topic_key,
                     const std::vector<MemoryCandidate>& extracted, int64_t now) {
  // The patterns are kept as written: `\b` binds only to the first and the last alternative.
  static const Pattern kEvents("\\bappointment|exam|birthday|wedding|funeral|deadline|trip|date|breakup|moving\\b");
  static const Pattern kGoals("\\bgoal|trying to|want to|working on|plan to|need to\\b");
  static const Pattern kCommitments("\\bi will|i'll|next step|plan|boundary|commit\\b");
  static const Pattern kEmotions("\\banxious|grief|stress|overwhelm|angry|sad|lonely|burnout\\b");
  static const Pattern kHeavy("\\banxious|panic|grief|breakup|stress|overwhelm|sad|angry|lonely|burnout|therapy\\b");
  static const Pattern kForward("\\bplan|goal|decide|boundary|commit|next step|therapist|appointment|exam\\b");

  std::vector<std::string> user_texts, assistant_texts, all_texts;
  size_t user_count = 0;
  // user_count counts every user message, even one whose cleaned text is empty. Only non-empty
  // cleaned bodies reach the summary feed, while all_texts keeps the raw text for anchors and
  // patterns.
  for (const auto& message : span) {
    std::string role = str(message, "role");
    std::string body = cleanMemoryLine(str(message, "text"));
    all_texts.push_back(str(message, "text"));
    if (role == "user") ++user_count;
    if (body.empty()) continue;
    if (role == "user") user_texts.push_back(body);
    if (role == "assistant") assistant_texts.push_back(body);
  }

  std::vector<std::string> feed;
  // The feed is the first two user lines, the first assistant line, then the last two user lines.
  // With three user lines the middle one is fed twice, and with a single user line that line is
  // fed twice.
  for (size_t i = 0; i < user_texts.size() && i < 2; ++i) feed.push_back(user_texts[i]);
  if (!assistant_texts.empty()) feed.push_back(assistant_texts.front());
  for (size_t i = user_texts.size() > 2 ? user_texts.size() - 2 : 0; i < user_texts.size(); ++i) feed.push_back(user_texts[i]);
  std::vector<std::string> lines = memoryLineList(feed, 4, 12);
  std::string summary;
  if (lines.empty()) {
    summary = "You had an earlier support conversation in this thread.";
  } else {
    std::string joined;
    // Each line is word-cut on its own and joined with " Then ", so lines A and B give "Earlier in
    // this thread, A Then B" before the whole sentence is cut again.
    for (size_t i = 0; i < lines.size(); ++i) joined += (i ? " Then " : "") + memoryWordCut(lines[i], 20, 120);
    summary = memoryWordCut("Earlier in this thread, " + joined, 44, 340);
  }

  std::vector<std::string> anchors = mostFrequentContentWords(all_texts, 6);
  std::vector<std::string> people_texts;
  for (const auto& candidate : extracted) {
    std::string type = candidate.recordType.value_or(classifyContinuityRecordType(candidate.text));
    // A candidate without its own record type is classified from its text; only person and
    // relationship lines feed the people list.
    if (type == "person" || type == "relationship_context") people_texts.push_back(candidate.text);
  }
  std::string joined_lower;
  for (const auto& body : all_texts) joined_lower += (joined_lower.empty() ? "" : " ") + body;
  joined_lower = text::fold_for_match(joined_lower);

  // The user share saturates at 10 user messages (10/40 = 0.25) and the anchor share at 2 anchors
  // (2/10 > 0.15), so the sum never exceeds 1.00. For example, 4 user messages, 3 anchors and one
  // heavy word give 0.34 + 0.10 + 0.15 + 0.14 = 0.73.
  double importance = 0.34 + std::min(0.25, static_cast<double>(user_count) / 40.0) +
                      std::min(0.15, static_cast<double>(anchors.size()) / 10.0) +
                      (kHeavy.matches(joined_lower) ? 0.14 : 0.0) + (kForward.matches(joined_lower) ? 0.12 : 0.0);

  char chunk_id[32];
  std::snprintf(chunk_id, sizeof chunk_id, "chunk_%03zu", chunk_number);
  int64_t last_ts = count_at_least_zero(span.back(), "ts");
  Json span_json = Json(span);
  // The chunk number gives the id, so chunk 7 is "chunk_007". places is always empty here, and
  // sourceHash is the span's serialised size and its last timestamp, e.g. "5120:987".
  return Json{{"chunkId", chunk_id},
              {"status", "ready"},
              {"startMessageIndex", start_index},
              {"endMessageIndex", start_index + span.size() - 1},
              {"messageCount", span.size()},
              {"userMessageCount", user_count},
              {"startTs", count_at_least_zero(span.front(), "ts")},
              {"endTs", last_ts},
              {"summary", summary},
              {"summaryShort", memoryWordCut(summary, 18, 110)},
              {"anchors", anchors},
              {"people", memoryLineList(people_texts, 6, 4)},
              {"places", Json::array()},
              {"events", memoryLineList(matching_texts(span, kEvents), 4, 8)},
              {"goals", memoryLineList(matching_texts(span, kGoals), 4, 8)},
              {"commitments", memoryLineList(matching_texts(span, kCommitments), 4, 8)},
              {"topicTags", memoryLineList({topic_key}, 3, 2)},
              {"emotionTags", memoryLineList(matching_texts(span, kEmotions), 4, 4)},
              {"importance", clampUnit(importance)},
              {"sourceHash", std::to_string(json_units(span_json)) + ":" + std::to_string(last_ts)},
              {"createdAt", now},
              {"retrieveCount", 0},
              {"promotedMemoryKeys", Json::array()}};
}

// The chunk of `span` built only from the messages that quote no forgotten line; the message
// range, counts of the range and times stay those of the whole span, so the archive keeps its
// place in the thread.
Json chunk_without_forgotten(const std::vector<Json>& span, size_t start_index, size_t chunk_number,
                             const std::string& topic_key, const ForgottenLines& forgotten, int64_t now) {
  // Only messages whose text quotes no forgotten line are kept for the summary, the anchors and
  // the extraction.
  std::vector<Json> kept;
  for (const auto& message : span) {
    if (!forgotten.quotedIn(str(message, "text"))) kept.push_back(message);
  }
  // Promotion candidates come only from kept user messages with non-blank text.
  std::vector<MemoryCandidate> extracted;
  for (const auto& message : kept) {
    if (str(message, "role") != "user") continue;
    std::string body = text::trim(str(message, "text"));
    if (body.empty()) continue;
    for (auto& candidate : extractIvraMemoryCandidates(body)) extracted.push_back(std::move(candidate));
  }
  // When every message quotes a forgotten line, an empty system message with timestamp 0 stands
  // in. With no user lines the summary then falls back to the generic sentence.
  if (kept.empty()) kept.push_back(Json{{"role", "system"}, {"text", ""}, {"ts", 0}});
  Json chunk = chunk_from_span(kept, start_index, chunk_number, topic_key, extracted, now);
  // chunk_from_span measured only the kept messages, so the end index, message count, times and
  // sourceHash are reset from the whole span. As a result the hash does not change when the set of
  // forgotten lines does.
  chunk["endMessageIndex"] = start_index + span.size() - 1;
  chunk["messageCount"] = span.size();
  chunk["startTs"] = count_at_least_zero(span.front(), "ts");
  chunk["endTs"] = count_at_least_zero(span.back(), "ts");
  chunk["sourceHash"] = std::to_string(json_units(Json(span))) + ":" + std::to_string(count_at_least_zero(span.back(), "ts"));
  return chunk;
}

// The lines the person forgot; fails when the memory cannot be read, so that nothing is archived
// that might carry one of them.
Result<ForgottenLines> forgotten_lines(Services& services) {
  auto view = loadIvraContinuityView(services);
  if (!view.ok()) return view.status();
  return forgottenLinesOf(view.value()->map);
}

// Folds the chunk's promotion candidates into the continuity store and returns the keys of the
// records so stored. A memory that cannot be read promotes nothing; the chunk is kept regardless.
std::vector<std::string> promote_chunk(Services& services, const std::string& threadId, const Json& archive,
                                       const Json& chunk) {
  // At most two candidates come from deriveIvraArchivePromotionCandidates. Failing to read the
  // memory, or failing to merge, returns no keys without an error.
  auto candidates = deriveIvraArchivePromotionCandidates(chunk);
  if (candidates.empty()) return {};
  auto meta = loadIvraContinuityMeta(services);
  if (!meta.ok()) return {};
  std::unordered_set<std::string> known;
  // normalize_chunk guarantees promotedMemoryKeys holds only strings, so get<std::string> here
  // does not throw.
  for (const auto& existing : archive["chunks"]) {
    for (const auto& key : existing["promotedMemoryKeys"]) known.insert(ivraContinuityMemoryLineKey(key.get<std::string>()));
  }
  // A record's key and the line key of its text both count as known. A candidate is fresh only
  // when its own line key matches neither of these nor any key a chunk has already promoted, the
  // new chunk included.
  for (const auto& record : meta.value()["memoryRecords"]) {
    known.insert(str(record, "key"));
    known.insert(ivraContinuityMemoryLineKey(str(record, "text")));
  }
  Json fresh = Json::array();
  for (const auto& candidate : candidates) {
    if (!known.count(ivraContinuityMemoryLineKey(candidate.text))) fresh.push_back(candidate.to_json());
  }
  if (fresh.empty()) return {};
  // The merge is tagged as archive-sourced and names the thread the lines came from.
  auto merged = applyIvraExtractedMemoryUpdate(
      services, Json{{"candidates", fresh}, {"source", "archive"}, {"sourceThreadId", threadId}});
  if (!merged.ok()) return {};
  std::unordered_set<std::string> promoted_before;
  for (const auto& key : chunk["promotedMemoryKeys"]) promoted_before.insert(key.get<std::string>());
  std::vector<std::string> keys;
  // Stored keys are taken in order, skipping empty keys, keys the chunk already lists and repeats,
  // and the loop stops after two.
  for (const auto& record : merged.value()["storedRecords"]) {
    std::string key = str(record, "key");
    if (key.empty() || promoted_before.count(key)) continue;
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(key);
    if (keys.size() == 2) break;
  }
  return keys;
}

}  // namespace

// One archive record per thread, under the thread's own store key.
std::string threadArchiveStoreKey(const std::string& threadId) { return keys::thread_key(threadId, "archive.v1"); }

Json emptyIvraThreadArchive(const std::string& threadId) {
  return Json{{"version", IVRA_THREAD_ARCHIVE_VERSION},
              {"threadId", threadId},
              {"updatedAt", 0},
              {"rawWindowMessageCount", 0},
              {"rawWindowStartTs", 0},
              {"rawWindowEndTs", 0},
              {"archivedMessageCount", 0},
              {"archiveApproxBytes", 0},
              {"chunks", Json::array()}};
}

// Rebuilding from the empty archive drops unknown fields, and version and threadId always come
// from the constant and the argument, never from the value. Topic fields are copied only when
// non-blank, and chunks that normalise to null are skipped, so fallback ids number only the kept
// chunks.
Json normalizeIvraThreadArchive(const Json& value, const std::string& threadId) {
  Json out = emptyIvraThreadArchive(threadId);
  if (!value.is_object()) return out;
  for (const char* field : {"topicKey", "topicTitle"}) {
    std::string text_value = text::trim(str(value, field));
    if (!text_value.empty()) out[field] = text_value;
  }
  for (const char* field : {"updatedAt", "rawWindowMessageCount", "rawWindowStartTs", "rawWindowEndTs",
                            "archivedMessageCount", "archiveApproxBytes"}) {
    out[field] = count_at_least_zero(value, field);
  }
  if (value.contains("chunks") && value["chunks"].is_array()) {
    for (const auto& element : value["chunks"]) {
      Json chunk = normalize_chunk(element, out["chunks"].size());
      if (!chunk.is_null()) out["chunks"].push_back(std::move(chunk));
    }
  }
  return out;
}

namespace {

// The archive read last, normalised, kept with the text it was read from: every save of a thread's
// messages reads its archive, and most saves leave it as it is.
struct ArchiveMemo : ParsedText<Json> {};

Result<std::shared_ptr<const Json>> thread_archive_view(Services& services, const std::string& threadId) {
  // An unusable id is rejected before the store is touched.
  if (!conversation::isSafeThreadId(threadId)) return Status::InvalidArgument("Not a usable chat id.");
  return services.state<ArchiveMemo>().read(
      services.store(), threadArchiveStoreKey(threadId),
      [&](const std::string& text) -> Result<Json> {
        // Text that cannot be parsed within the bounds, or that is not an object, is reported as
        // corruption rather than replaced by an empty archive.
        Json parsed = parse_json_bounded(text);
        if (parsed.is_discarded() || !parsed.is_object()) {
          return Status::Corruption("The archive of chat " + threadId + " cannot be read.");
        }
        return normalizeIvraThreadArchive(parsed, threadId);
      },
      [&] { return emptyIvraThreadArchive(threadId); });
}

}  // namespace

Result<Json> loadIvraThreadArchive(Services& services, const std::string& threadId) {
  auto view = thread_archive_view(services, threadId);
  if (!view.ok()) return view.status();
  // Returns a copy of the memo's shared value, so the caller may change it without touching the
  // memo.
  return *view.value();
}

Status saveIvraThreadArchive(Services& services, const Json& archive) {
  std::string threadId = str(archive, "threadId");
  if (!conversation::isSafeThreadId(threadId)) return Status::InvalidArgument("Not a usable chat id.");
  // The threadId is taken from the archive itself, and the archive is normalised again before
  // writing, so the stored text always has the normalised shape.
  return services.store().setItem(threadArchiveStoreKey(threadId), normalizeIvraThreadArchive(archive, threadId).dump());
}

// The entry patch summarises the archive. With no chunks, the timestamp, compaction and version
// fields are null and the state is "measured"; otherwise it is "archived", spanning the first
// chunk's start to the last chunk's end.
Json buildIvraThreadArchivePatch(const Json& archive) {
  const Json& chunks = archive["chunks"];
  bool any = chunks.is_array() && !chunks.empty();
  return Json{{"archiveChunkCount", any ? chunks.size() : 0},
              {"archiveApproxBytes", archive.value("archiveApproxBytes", 0)},
              {"archivedMessageCount", archive.value("archivedMessageCount", 0)},
              {"oldestArchivedTs", any ? chunks.front()["startTs"] : Json(nullptr)},
              {"newestArchivedTs", any ? chunks.back()["endTs"] : Json(nullptr)},
              {"lastCompactedAt", any ? archive["updatedAt"] : Json(nullptr)},
              {"compactionVersion", any ? Json(IVRA_THREAD_ARCHIVE_VERSION) : Json(nullptr)},
              {"compactionState", any ? "archived" : "measured"}};
}

namespace {

// The archive after the messages were taken into it, and whether that changed it. An unchanged
// archive is the kept one, not a copy: every save of a thread's messages asks.
struct ExtendedArchive {
  std::shared_ptr<const Json> archive;
  bool changed = false;
};

Result<ExtendedArchive> extend_thread_archive(Services& services, const std::string& threadId,
                                              const Json& messages_value, const Json& options) {
  static const Json kNoMessages = Json::array();
  // A non-array messages value is treated as no messages, which never triggers archiving.
  const Json& messages = messages_value.is_array() ? messages_value : kNoMessages;
  const size_t total = messages.size();
  // The archivable prefix is everything before the kept raw window. For example, 130 messages with
  // a keep window of 40 give a prefix of 90.
  const size_t prefix = total > IVRA_THREAD_ARCHIVE_KEEP_RAW_MESSAGES ? total - IVRA_THREAD_ARCHIVE_KEEP_RAW_MESSAGES : 0;

  auto loaded = thread_archive_view(services, threadId);
  if (!loaded.ok()) return loaded.status();
  const Json& archive = *loaded.value();
  auto unchanged = [&] { return ExtendedArchive{loaded.value(), false}; };
  // archivedMessageCount is the index of the first message not yet in a chunk. Normalisation
  // stores it as an integer, so get<int64_t> holds.
  const size_t archived = static_cast<size_t>(archive["archivedMessageCount"].get<int64_t>());
  // The size in text is measured only when the count alone does not start archiving.
  if (total < IVRA_THREAD_ARCHIVE_TRIGGER_MESSAGE_COUNT && json_units(messages) < IVRA_THREAD_ARCHIVE_TRIGGER_BYTES) {
    return unchanged();
  }
  // The prefix <= archived test comes first because the subtraction is unsigned, and messages
  // deleted below the archived count would otherwise wrap. A new chunk needs at least the minimum
  // number of new messages before the raw window.
  if (prefix <= archived || prefix - archived < IVRA_THREAD_ARCHIVE_MIN_CHUNK_MESSAGES) return unchanged();

  const int64_t now = services.clock().now_ms();
  // The span covers messages [archived, prefix), which are exactly those not yet archived.
  std::vector<Json> span(messages.begin() + static_cast<long>(archived), messages.begin() + static_cast<long>(prefix));
  // What the person told Ivra to forget is never summarised again from the old messages.
  auto forgotten = forgotten_lines(services);
  if (!forgotten.ok()) return forgotten.status();
  std::string topic_key = str(options, "topicKey");
  std::string topic_title = str(options, "topicTitle");
  // The new chunk is numbered one past the existing chunks, and a topic given in the options wins
  // over the archive's own.
  Json chunk = chunk_without_forgotten(span, archived, archive["chunks"].size() + 1,
                                       topic_key.empty() ? str(archive, "topicKey") : topic_key, forgotten.value(), now);

  Json next = archive;
  if (!topic_key.empty()) next["topicKey"] = topic_key;
  if (!topic_title.empty()) next["topicTitle"] = topic_title;
  next["updatedAt"] = now;
  next["rawWindowMessageCount"] = total - prefix;
  // The raw window is the last total - prefix messages; its time bounds are 0 when the window is
  // empty.
  next["rawWindowStartTs"] = total > prefix ? count_at_least_zero(messages[prefix], "ts") : 0;
  next["rawWindowEndTs"] = total > prefix ? count_at_least_zero(messages[total - 1], "ts") : 0;
  next["archivedMessageCount"] = prefix;
  next["chunks"].push_back(chunk);
  // The approximate size covers the chunks only, not the other archive fields.
  next["archiveApproxBytes"] = json_units(next["chunks"]);
  next = normalizeIvraThreadArchive(next, threadId);
  // Nothing counts as archived until the record is stored: a failed save is recomputed from the
  // messages on the next pass.
  IVRA_TRY_STATUS(saveIvraThreadArchive(services, next));

  // Promotion reads the normalised chunk as it was stored, and it runs only after the save
  // succeeded, so memory is never promoted from an archive that was not kept.
  Json& stored_chunk = next["chunks"].back();
  if (stored_chunk["status"] == "ready" && stored_chunk["importance"].get<double>() >= IVRA_THREAD_ARCHIVE_PROMOTION_IMPORTANCE) {
    auto promoted = promote_chunk(services, threadId, next, stored_chunk);
    if (!promoted.empty()) {
      Json keys = stored_chunk["promotedMemoryKeys"];
      for (const auto& key : promoted) {
        // The new keys are merged without repeats up to 8, the same cap normalize_chunk applies
        // when reading.
        if (keys.size() < 8 && std::find(keys.begin(), keys.end(), Json(key)) == keys.end()) keys.push_back(key);
      }
      stored_chunk["promotedMemoryKeys"] = keys;
      next["archiveApproxBytes"] = json_units(next["chunks"]);
      (void)saveIvraThreadArchive(services, next);
      trackAnalyticsEvent("ivra_archive_memory_promoted",
                                 Json{{"thread_id", threadId}, {"promoted_count", promoted.size()}});
    }
  }
  trackAnalyticsEvent("ivra_archive_chunk_created", Json{{"thread_id", threadId},
                                                                {"chunk_count", next["chunks"].size()},
                                                                {"archived_message_count", next["archivedMessageCount"]}});
  // A changed archive gets a fresh shared value; an unchanged one keeps the memo's pointer.
  return ExtendedArchive{std::make_shared<const Json>(std::move(next)), true};
}

}  // namespace

Result<Json> ensureIvraThreadArchive(Services& services, const std::string& threadId, const Json& messages,
                                     const Json& options) {
  auto extended = extend_thread_archive(services, threadId, messages, options);
  if (!extended.ok()) return extended.status();
  const Json& archive = *extended.value().archive;
  return Json{{"archive", archive}, {"patch", buildIvraThreadArchivePatch(archive)}, {"changed", extended.value().changed}};
}

// Each chunk is either recomputed from the messages it still covers, without the forgotten lines,
// or pruned in place when the messages no longer cover it. The order of chunks is kept.
Json rebuildIvraThreadArchiveWithout(const Json& archive_in, const Json& messages, const ForgottenLines& forgotten,
                                     int64_t now) {
  Json archive = archive_in;
  std::string threadId = str(archive, "threadId");
  Json chunks = Json::array();
  for (const auto& chunk : archive["chunks"]) {
    size_t start = static_cast<size_t>(count_at_least_zero(chunk, "startMessageIndex"));
    size_t end = static_cast<size_t>(count_at_least_zero(chunk, "endMessageIndex"));
    // A span fits only when its start is not past its end and its end lies inside the current
    // messages.
    bool fits = messages.is_array() && start <= end && end < messages.size();
    if (fits) {
      std::vector<Json> span(messages.begin() + static_cast<long>(start), messages.begin() + static_cast<long>(end) + 1);
      size_t number = chunks.size() + 1;
      Json rebuilt = chunk_without_forgotten(span, start, number, str(archive, "topicKey"), forgotten, now);
      // Identity and retrieval history survive the rebuild, so the kept chunkId overrides the new
      // number.
      for (const char* kept : {"chunkId", "status", "createdAt", "retrieveCount", "lastRetrievedAt"}) {
        if (chunk.contains(kept)) rebuilt[kept] = chunk[kept];
      }
      Json promoted = Json::array();
      for (const auto& key : chunk.value("promotedMemoryKeys", Json::array())) {
        // A promoted key that quotes a forgotten line is dropped, while the memory record itself
        // is left as it is.
        if (key.is_string() && !forgotten.quotedIn(key.get<std::string>())) promoted.push_back(key);
      }
      rebuilt["promotedMemoryKeys"] = promoted;
      chunks.push_back(rebuilt);
      continue;
    }
    // The messages no longer cover the span (deleted by hand): the chunk keeps only what quotes
    // none of the forgotten lines.
    Json pruned = chunk;
    for (const char* field : {"anchors", "people", "places", "events", "goals", "commitments", "emotionTags",
                              "promotedMemoryKeys"}) {
      Json items = Json::array();
      for (const auto& item : chunk.value(field, Json::array())) {
        if (item.is_string() && !forgotten.quotedIn(item.get<std::string>())) items.push_back(item);
      }
      pruned[field] = items;
    }
    // Sentences that quote a forgotten line are removed; if nothing remains, the generic sentence
    // takes their place.
    std::string summary = forgotten.withoutQuotingSentences(str(chunk, "summary"));
    if (summary.empty()) summary = "You had an earlier support conversation in this thread.";
    pruned["summary"] = summary;
    pruned["summaryShort"] = memoryWordCut(summary, 18, 110);
    chunks.push_back(pruned);
  }
  archive["chunks"] = chunks;
  archive["archiveApproxBytes"] = json_units(chunks);
  // Normalising again re-caps the lists and fixes the shape after the edits.
  return normalizeIvraThreadArchive(archive, threadId);
}

// A candidate is promotable only when it is stable, its type is not "general", it is not
// sensitive, and, for a life event, the event counts as durable. A missing type or sensitivity is
// classified from the text.
bool isPromotableArchiveCandidate(const MemoryCandidate& candidate) {
  if (!candidate.stable) return false;
  std::string type = candidate.recordType.value_or(classifyContinuityRecordType(candidate.text));
  if (type == "general") return false;
  std::string sensitivity = candidate.sensitivity.value_or(classifyContinuitySensitivity(candidate.text));
  if (sensitivity == "sensitive") return false;
  if (type == "life_event" && !isDurableLifeEventMemory(candidate.text)) return false;
  return true;
}

int archivePromotionTypeRank(const std::string& type) {
  // People and relationships rank highest at 5, identity 4, goals, support plans and triggers 3,
  // life events 2, and anything else 1.
  if (type == "person" || type == "relationship_context") return 5;
  if (type == "identity") return 4;
  if (type == "goal" || type == "support_plan" || type == "trigger") return 3;
  if (type == "life_event") return 2;
  return 1;
}

void sortArchivePromotionCandidates(std::vector<MemoryCandidate>& candidates) {
  // Rank decides first, then confidence, where a missing confidence counts as 0. The sort is
  // stable, so equal candidates keep the order in which they were extracted.
  std::stable_sort(candidates.begin(), candidates.end(), [](const MemoryCandidate& a, const MemoryCandidate& b) {
    int rank_a = archivePromotionTypeRank(a.recordType.value_or(classifyContinuityRecordType(a.text)));
    int rank_b = archivePromotionTypeRank(b.recordType.value_or(classifyContinuityRecordType(b.text)));
    if (rank_a != rank_b) return rank_a > rank_b;
    return a.confidence.value_or(0) > b.confidence.value_or(0);
  });
}

std::vector<MemoryCandidate> deriveIvraArchivePromotionCandidates(const Json& chunk) {
  // Sources are read in the order people, goals, commitments and then the summary; the first line
  // key seen wins a duplicate. For example, a goal (rank 3) and a person found in the summary
  // (rank 5) come out with the person first.
  std::vector<std::string> sources;
  for (const char* field : {"people", "goals", "commitments"}) {
    if (!chunk.is_object() || !chunk.contains(field) || !chunk[field].is_array()) continue;
    for (const auto& item : chunk[field]) {
      if (item.is_string()) sources.push_back(item.get<std::string>());
    }
  }
  sources.push_back(str(chunk, "summary"));
  std::vector<MemoryCandidate> kept;
  std::unordered_set<std::string> seen;
  for (const auto& source : sources) {
    for (auto& candidate : extractIvraMemoryCandidates(source)) {
      if (!isPromotableArchiveCandidate(candidate)) continue;
      if (!seen.insert(ivraContinuityMemoryLineKey(candidate.text)).second) continue;
      kept.push_back(std::move(candidate));
    }
  }
  sortArchivePromotionCandidates(kept);
  // At most two candidates are returned, the two best after sorting.
  if (kept.size() > 2) kept.resize(2);
  return kept;
}

namespace {

// Every save of a thread's messages extends that thread's archive. A failure leaves the archive
// and the index entry as they were; the next save tries again.
struct InstallThreadArchiveHook {
  // The constructor of the static object below runs during static initialisation and installs the
  // hook into threadHooks before any save can call it.
  InstallThreadArchiveHook() {
    conversation::threadHooks().extendThreadArchive = [](Services& services, const std::string& threadId,
                                                         const Json& messages, const Json& entryPatch) -> std::optional<Json> {
      Json options = Json::object();
      // A field the save does not give is the entry's own.
      std::optional<Result<Json>> entry;
      for (const char* field : {"topicKey", "topicTitle"}) {
        std::string given = str(entryPatch, field);
        if (given.empty()) {
          // The thread entry is looked up at most once, and only when a field is missing. A failed
          // lookup leaves that field empty.
          if (!entry) entry = conversation::findThreadEntry(services, threadId);
          if (entry->ok()) given = str(entry->value(), field);
        }
        options[field] = given;
      }
      auto result = extend_thread_archive(services, threadId, messages, options);
      // Any failure yields nullopt and no patch. Otherwise the patch describes the archive, even
      // when this save left it unchanged.
      if (!result.ok()) return std::nullopt;
      return buildIvraThreadArchivePatch(*result.value().archive);
    };
  }
} install_thread_archive_hook;

}  // namespace

}  // namespace ivra::memory
