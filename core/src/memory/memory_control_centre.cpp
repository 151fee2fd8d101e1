/*
 * Builds the memory control centre view from the stored continuity meta, the profile archive and
 * the thread index. The loader splits visible records into pinned, remembered and waiting lists,
 * then asks buildIvraArchivedMemoryEntries for every archived line and filters that list with
 * archivedMemoryMatches up to a cap. Counts of archived thread context come from the thread index.
 * The helpers at the top read JSON leniently: a missing or wrongly typed field yields 0 or an
 * empty list instead of an error. The operation registered at the end exposes the loader with an
 * optional search string.
 */
#include "memory/memory_control_centre.h"

#include <algorithm>
#include <set>

#include "services/signin/auth_client.h"
#include "text/text_match.h"
#include "threads/threads.h"
#include "memory/continuity_store.h"
#include "memory/profile_archive.h"
#include "runtime/operations.h"
#include "runtime/text.h"
#include "runtime/json_fields.h"
#include "services/cloud/cloud_binding.h"

namespace ivra::memory {

namespace {

// Any non-number, or a missing field or a non-object, reads as 0, so later sorts treat undated
// entries as oldest.
int64_t whole(const Json& object, const char* field) {
  if (!object.is_object()) return 0;
  auto found = object.find(field);
  return found != object.end() && found->is_number() ? found->get<int64_t>() : 0;
}

double decimal(const Json& object, const char* field) {
  if (!object.is_object()) return 0;
  auto found = object.find(field);
  return found != object.end() && found->is_number() ? found->get<double>() : 0;
}

// The shape each pinned, remembered or waiting line takes in the result: seven fields copied, with
// absent strings as whatever str yields and an absent time as 0.
Json line_of(const Json& record) {
  return Json{{"key", str(record, "key")},
              {"text", str(record, "text")},
              {"priority", str(record, "priority")},
              {"sensitivity", str(record, "sensitivity")},
              {"recordType", str(record, "recordType")},
              {"source", str(record, "source")},
              {"updatedAt", whole(record, "updatedAt")}};
}

// Search terms are the runs of ASCII letters and digits. For example, "Moving to Leeds!" gives
// ["moving", "to", "leeds"]. Every other byte separates runs, including those of non-ASCII text,
// so a query made only of such characters gives no parts at all.
std::vector<std::string> query_parts(const std::string& query) {
  std::vector<std::string> parts;
  std::string part;
  // The trailing blank flushes the last run without a separate step after the loop.
  for (char c : text::to_lower(query) + " ") {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      part.push_back(c);
    } else if (!part.empty()) {
      parts.push_back(part);
      part.clear();
    }
  }
  return parts;
}

}  // namespace

// Each live key maps to whether it is pinned. Only visible, approved, global records count as live
// here, the same records the loader lists as pinned or remembered.
Json buildIvraArchivedMemoryEntries(const Json& archive, const Json& meta) {
  auto list = [](const Json& object, const char* field) {
    return object.is_object() && object.contains(field) && object[field].is_array() ? object[field] : Json::array();
  };
  std::map<std::string, bool> live;  // key -> pinned
  for (const auto& record : list(meta, "memoryRecords")) {
    if (record.value("hidden", false) == true || str(record, "scope") != "global" ||
        str(record, "approvalStatus") != "approved") {
      continue;
    }
    live[str(record, "key")] = str(record, "priority") == "pinned";
  }
  std::vector<const Json*> chunks;
  // The chunk list is held in a named local so the pointers taken below stay valid through the
  // sort.
  const Json all_chunks = list(archive, "chunks");
  for (const auto& chunk : all_chunks) {
    if (chunk.is_object()) chunks.push_back(&chunk);
  }
  // Newest chunks come first, with ties broken by createdAt. Because the loop below keeps the
  // first record seen for each key, a key found in several chunks is shown from the newest one.
  std::stable_sort(chunks.begin(), chunks.end(), [](const Json* a, const Json* b) {
    if (whole(*a, "endUpdatedAt") != whole(*b, "endUpdatedAt")) return whole(*a, "endUpdatedAt") > whole(*b, "endUpdatedAt");
    return whole(*a, "createdAt") > whole(*b, "createdAt");
  });
  std::vector<Json> entries;
  std::set<std::string> met;
  for (const Json* chunk : chunks) {
    // The short summary is used when present, and the full summary otherwise.
    std::string summary = str(*chunk, "summaryShort");
    if (summary.empty()) summary = str(*chunk, "summary");
    for (const auto& record : list(*chunk, "records")) {
      std::string key = text::trim(str(record, "key"));
      // Keys are trimmed before the duplicate check, so "a" and " a " count as one. Records with
      // blank keys are dropped.
      if (key.empty() || !met.insert(key).second) continue;
      int64_t updated = whole(record, "updatedAt");
      // A record with no usable time falls back to its chunk's end time, and then to the chunk's
      // creation time.
      if (updated <= 0) updated = whole(*chunk, "endUpdatedAt");
      if (updated <= 0) updated = whole(*chunk, "createdAt");
      auto found = live.find(key);
      entries.push_back(Json{{"id", str(*chunk, "chunkId") + ":" + key},
                             {"key", key},
                             {"text", text::trim(str(record, "text"))},
                             {"summary", summary},
                             {"chunkId", str(*chunk, "chunkId")},
                             {"updatedAt", updated},
                             {"importance", std::max(0.0, decimal(*chunk, "importance"))},
                             {"isLive", found != live.end()},
                             {"isPinnedLive", found != live.end() && found->second},
                             {"record", record}});
    }
  }
  // The display order starts with lines not in live memory, then live pinned lines before live
  // unpinned ones. Within a group the newest comes first, and importance breaks ties. For example,
  // an entry that is not live sorts ahead of a live pinned one whatever their times.
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    if (a["isLive"] != b["isLive"]) return a["isLive"] == false;
    if (a["isPinnedLive"] != b["isPinnedLive"]) return a["isPinnedLive"] == true;
    if (a["updatedAt"] != b["updatedAt"]) return a["updatedAt"].get<int64_t>() > b["updatedAt"].get<int64_t>();
    return a["importance"].get<double>() > b["importance"].get<double>();
  });
  return Json(entries);
}

// This is a substring test, so "leed" matches "Leeds". Every part must appear somewhere in the
// text or the summary.
bool archivedMemoryMatches(const Json& entry, const std::string& query) {
  std::string haystack = text::to_lower(str(entry, "text") + "\n" + str(entry, "summary"));
  for (const auto& part : query_parts(query)) {
    if (haystack.find(part) == std::string::npos) return false;
  }
  return true;
}

// A failure to load the meta or the archive fails the whole call. A failure to read the thread
// index only leaves the stats at zero.
Result<Json> loadIvraMemoryControlCentre(Services& services, const std::string& query) {
  auto meta = loadIvraContinuityMeta(services);
  if (!meta.ok()) return meta.status();
  auto archive = loadIvraMemoryArchive(services);
  if (!archive.ok()) return archive.status();

  std::vector<Json> live, pending;
  // Hidden records never appear. A record may be pending whatever its scope, while live ones must
  // also be global.
  for (const auto& record : meta.value().value("memoryRecords", Json::array())) {
    if (record.value("hidden", false) == true) continue;
    std::string status = str(record, "approvalStatus");
    if (status == "pending_approval") pending.push_back(record);
    if (status == "approved" && str(record, "scope") == "global") live.push_back(record);
  }
  // Pinned lines come first, then the newest.
  std::stable_sort(live.begin(), live.end(), [](const Json& a, const Json& b) {
    bool pinned_a = str(a, "priority") == "pinned", pinned_b = str(b, "priority") == "pinned";
    if (pinned_a != pinned_b) return pinned_a;
    return whole(a, "updatedAt") > whole(b, "updatedAt");
  });
  // Sensitive lines first: they are the ones kept out of recall until the person answers.
  std::stable_sort(pending.begin(), pending.end(), [](const Json& a, const Json& b) {
    bool sensitive_a = str(a, "sensitivity") == "sensitive", sensitive_b = str(b, "sensitivity") == "sensitive";
    if (sensitive_a != sensitive_b) return sensitive_a;
    return whole(a, "updatedAt") > whole(b, "updatedAt");
  });
  Json pinned = Json::array(), remembered = Json::array(), waiting = Json::array();
  for (const auto& record : live) (str(record, "priority") == "pinned" ? pinned : remembered).push_back(line_of(record));
  for (const auto& record : pending) waiting.push_back(line_of(record));

  Json all_archived = buildIvraArchivedMemoryEntries(archive.value(), meta.value());
  Json archived = Json::array();
  // Without search terms the listing cap applies, and every entry passes the filter below. An
  // empty query and a query such as "!!" behave the same.
  bool searching = !query_parts(query).empty();
  size_t limit = searching ? MEMORY_CONTROL_ARCHIVED_MATCHES : MEMORY_CONTROL_ARCHIVED_LISTED;
  for (const auto& entry : all_archived) {
    // The cap is reached in the order set by buildIvraArchivedMemoryEntries, so it is the first
    // matches that are kept. archivedCount still reports the unfiltered total.
    if (archived.size() >= limit) break;
    if (archivedMemoryMatches(entry, query)) archived.push_back(entry);
  }

  Json stats = {{"threadCount", 0}, {"chunkCount", 0}, {"archivedMessageCount", 0}, {"latest", nullptr}};
  auto index = conversation::readThreadIndex(services);
  if (index.ok()) {
    // Starting below zero lets the first counted thread become "latest" even when it has no times
    // at all.
    int64_t latest_at = -1;
    for (const auto& entry : index.value()) {
      int64_t chunks = whole(entry, "archiveChunkCount");
      // Threads with no archive chunks are not counted in any of the stats.
      if (chunks <= 0) continue;
      stats["threadCount"] = stats["threadCount"].get<int64_t>() + 1;
      stats["chunkCount"] = stats["chunkCount"].get<int64_t>() + chunks;
      stats["archivedMessageCount"] = stats["archivedMessageCount"].get<int64_t>() + whole(entry, "archivedMessageCount");
      int64_t at = whole(entry, "lastCompactedAt");
      // The compaction time is preferred, and the thread's update time stands in when it is
      // missing. Strict ">" keeps the earlier thread on a tie.
      if (at <= 0) at = whole(entry, "updatedAt");
      if (at > latest_at) {
        latest_at = at;
        std::string title = str(entry, "topicTitle");
        if (title.empty()) title = str(entry, "topicKey");
        stats["latest"] = Json{{"title", title}, {"summary", str(entry, "summary")}};
      }
    }
  }
  return Json{{"pinned", pinned},
              {"remembered", remembered},
              {"pending", waiting},
              {"archived", archived},
              {"archivedCount", all_archived.size()},
              {"archiveStats", stats},
              {"syncStatus", loadIvraContinuitySyncStatus(services)},
              // The sync card is offered where a pass can run: a cloud and a signed-in person.
              {"syncAvailable", cloud::binding(services).configured && account::current_user(services).has_value()}};
}

IVRA_REGISTER_OPERATIONS(ops) {
  // The first argument is used as the query only when it is a string; anything else searches with
  // "".
  ops.add("memory.loadIvraMemoryControlCentre", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    return loadIvraMemoryControlCentre(s, args.has(0) && args.at(0).is_string() ? args.at(0).get<std::string>() : "");
  });
}

}  // namespace ivra::memory
