/*
 * Merges a local list with a cloud collection without touching either store. Each merge takes the
 * already-read records and documents and returns the merged local list plus the cloud documents to
 * write. Journal records are matched by uuid and settled by the newest time. Form records also use
 * tombstones, so a deletion beats any change that is not newer. Share links are settled by
 * comparing updatedAt texts and are written only for the signed-in owner.
 */
#include "sync/sync_merge.h"

#include <algorithm>
#include <map>

#include "journals/journal_stores.h"
#include "journals/record_time.h"
#include "services/documents/documents_client.h"

namespace ivra::sync {

namespace {

using journals::iso_from_ms;
using journals::iso_of;
using journals::ms_of;

Json member(const Json& record, const char* name) {
  return record.is_object() && record.contains(name) ? record[name] : Json();
}

// A number that counts only when it is present and not zero.
std::optional<int64_t> present_ms(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  int64_t number = ms_of(value);
  return number != 0 ? std::optional<int64_t>(number) : std::nullopt;
}

// Like present_ms but reads any value ms_of accepts, such as a record's ISO createdAt text, not
// only numbers.
std::optional<int64_t> present_time(const Json& value) {
  int64_t number = ms_of(value);
  return number != 0 ? std::optional<int64_t>(number) : std::nullopt;
}

}  // namespace

// A non-object becomes an empty object. createdAt falls back to now and updatedAt to createdAt,
// both as ISO text. A numeric uuid becomes its text (42 gives "42"), and any other non-string
// becomes "", which the merge skips.
Json normalizeJournalRecord(const Json& record, bool daily, int64_t now_ms) {
  Json out = record.is_object() ? record : Json::object();
  std::string created = iso_of(member(out, "createdAt"), iso_from_ms(now_ms));
  out["createdAt"] = created;
  out["updatedAt"] = iso_of(member(out, "updatedAt"), created);
  Json uuid = member(out, "uuid");
  out["uuid"] = uuid.is_string() ? uuid.get<std::string>() : uuid.is_number() ? uuid.dump() : std::string();
  if (daily) {
    if (!member(out, "images").is_array()) out["images"] = Json::array();
    if (!member(out, "text").is_string()) out["text"] = "";
  }
  return out;
}

// Example: updatedAt reading as 0 falls back to the createdAt time.
int64_t journalRecordTime(const Json& record) {
  int64_t updated = ms_of(member(record, "updatedAt"));
  return updated ? updated : ms_of(member(record, "createdAt"));
}

JournalMerge mergeJournalRecords(const Json& local, const std::vector<CloudDocument>& cloud, bool daily, int64_t now_ms) {
  JournalMerge merge;
  std::vector<std::string> order;
  std::map<std::string, Json> by_id;
  // A later duplicate uuid replaces the earlier record but keeps the first one's position in
  // `order`.
  for (const auto& record : local) {
    Json normalized = normalizeJournalRecord(record, daily, now_ms);
    const std::string uuid = normalized["uuid"].get<std::string>();
    if (uuid.empty()) continue;
    if (!by_id.count(uuid)) order.push_back(uuid);
    by_id[uuid] = normalized;
  }
  for (const auto& document : cloud) {
    const Json data = member(document.fields, "data");
    if (!data.is_object()) continue;
    Json normalized = normalizeJournalRecord(data, daily, now_ms);
    // The document id overrides any uuid inside the stored data.
    normalized["uuid"] = document.id;
    // The document's updatedAtMs counts when it is a non-zero number; otherwise the data's own
    // dates are used. The time is kept per id so journalWrites can skip records the cloud already
    // has.
    int64_t cloud_time = present_ms(member(document.fields, "updatedAtMs")).value_or(journalRecordTime(normalized));
    merge.cloudTimes[document.id] = cloud_time;
    auto found = by_id.find(document.id);
    if (found == by_id.end()) {
      order.push_back(document.id);
      by_id[document.id] = normalized;
    } else if (cloud_time > journalRecordTime(found->second)) {
      found->second = normalized;
    }
  }
  for (const auto& uuid : order) merge.records.push_back(by_id[uuid]);
  journals::sort_newest_created_first(merge.records);
  return merge;
}

std::vector<DocumentWrite> journalWrites(const Json& records, const std::map<std::string, int64_t>& cloud_times,
                                         const std::string& type) {
  std::vector<DocumentWrite> writes;
  for (const auto& record : records) {
    const std::string uuid = member(record, "uuid").is_string() ? record["uuid"].get<std::string>() : "";
    if (uuid.empty()) continue;
    auto known = cloud_times.find(uuid);
    const int64_t own = journalRecordTime(record);
    // Written when newer than the cloud copy, or when the cloud has none (-1). Example: own 2000
    // against cloud 2000 is skipped, and own 2001 is written, with updatedAtMs kept at or after
    // createdAtMs by the max.
    if (own <= (known == cloud_times.end() ? -1 : known->second)) continue;
    const int64_t created = ms_of(member(record, "createdAt"));
    writes.push_back({uuid,
                      Json{{"v", 1},
                           {"type", type},
                           {"createdAtMs", created},
                           {"updatedAtMs", std::max(created, own)},
                           {"data", record},
                           {"updatedAt", documents::server_timestamp()}}});
  }
  return writes;
}

namespace {

// One cloud form document with every time filled in; deletedAtMs of 0 means not deleted.
struct ReadDocument {
  Json data;  // object or null
  Json deletedAt;
  int64_t createdAtMs = 0;
  int64_t updatedAtMs = 0;
  int64_t deletedAtMs = 0;
};

ReadDocument read_form_document(const Json& fields, int64_t now_ms) {
  ReadDocument out;
  out.data = member(fields, "data").is_object() ? fields["data"] : Json(nullptr);
  Json deleted = member(fields, "deletedAt");
  // A non-null deletedAt is normalised to ISO text, with now as the fallback.
  out.deletedAt = deleted.is_null() ? Json(nullptr) : Json(iso_of(deleted, iso_from_ms(now_ms)));
  std::optional<int64_t> deleted_ms = out.deletedAt.is_null() ? std::nullopt : present_time(out.deletedAt);
  std::optional<int64_t> data_created = present_time(member(out.data, "createdAt"));
  std::optional<int64_t> data_updated = present_time(member(out.data, "updatedAt"));
  if (!data_updated) data_updated = data_created;
  // Each time prefers the document's own non-zero number field, then the data's dates, then the
  // deletion time. Example: a deleted document with no data and no time fields gets its deletedAt
  // time for all three.
  out.createdAtMs = present_ms(member(fields, "createdAtMs")).value_or(data_created.value_or(deleted_ms.value_or(now_ms)));
  out.updatedAtMs = present_ms(member(fields, "updatedAtMs")).value_or(data_updated.value_or(deleted_ms.value_or(out.createdAtMs)));
  out.deletedAtMs = present_ms(member(fields, "deletedAtMs")).value_or(deleted_ms.value_or(0));
  return out;
}

int64_t record_time(const Json& record) {
  int64_t updated = ms_of(member(record, "updatedAt"));
  return updated ? updated : ms_of(member(record, "createdAt"));
}

}  // namespace

FormMerge mergeFormRecords(const Json& local, const Json& tombstones, const std::vector<CloudDocument>& cloud,
                           const std::string& type, int64_t now_ms) {
  std::vector<std::string> order;
  std::map<std::string, Json> records;
  // Records with a missing or empty id stay out of the merge and are appended unchanged at the
  // end.
  for (const auto& record : local.is_array() ? local : Json::array()) {
    Json id = member(record, "id");
    if (!id.is_string() || id.get<std::string>().empty()) continue;
    if (!records.count(id)) order.push_back(id);
    records[id] = record;
  }
  std::map<std::string, std::string> dead;  // id -> deletedAt
  for (const auto& tombstone : tombstones.is_array() ? tombstones : Json::array()) {
    Json id = member(tombstone, "id");
    if (id.is_string() && !id.get<std::string>().empty()) {
      dead[id] = iso_of(member(tombstone, "deletedAt"), iso_from_ms(now_ms));
    }
  }
  std::map<std::string, ReadDocument> documents;
  for (const auto& document : cloud) documents[document.id] = read_form_document(document.fields, now_ms);

  // Cloud into local.
  for (const auto& [id, c] : documents) {
    auto local_record = records.find(id);
    const int64_t t_local = local_record == records.end() ? -1 : record_time(local_record->second);
    auto tombstone = dead.find(id);
    const int64_t t_dead = tombstone == dead.end() ? 0 : ms_of(Json(tombstone->second));
    // A cloud deletion wins when it is at least as recent as both the local record and the local
    // tombstone. Example: local updatedAt 1000 against cloud deletedAtMs 1000 removes the local
    // record.
    if (c.deletedAtMs > 0 && c.deletedAtMs >= t_local && c.deletedAtMs >= t_dead) {
      if (local_record != records.end()) records.erase(local_record);
      dead[id] = c.deletedAt.is_string() ? c.deletedAt.get<std::string>() : iso_from_ms(c.deletedAtMs);
    } else if (c.data.is_object() && c.updatedAtMs > t_dead && c.updatedAtMs > t_local) {
      // A change at the same instant as this device's deletion loses to the deletion.
      Json data = c.data;
      data["id"] = id;
      // A record new to this device goes at the end of the order, and adopting it drops any local
      // tombstone.
      if (local_record == records.end()) order.push_back(id);
      records[id] = data;
      if (tombstone != dead.end()) dead.erase(tombstone);
    }
  }

  FormMerge merge;
  auto document_fields = [&](const std::string& id) -> const ReadDocument* {
    auto found = documents.find(id);
    return found == documents.end() ? nullptr : &found->second;
  };

  // Local deletions out.
  for (auto it = dead.begin(); it != dead.end();) {
    const std::string& id = it->first;
    // The stored deletedAt is normalised again before its time is read.
    const int64_t when = ms_of(Json(iso_of(Json(it->second), iso_from_ms(now_ms))));
    const ReadDocument* c = document_fields(id);
    const int64_t cloud_latest = c ? std::max(c->updatedAtMs, c->deletedAtMs) : -1;
    auto local_record = records.find(id);
    // A local record newer than its tombstone revives it.
    if (local_record != records.end() && record_time(local_record->second) > when) {
      // Changed again on this device after it was deleted here: the record lives on.
      it = dead.erase(it);
      continue;
    }
    // The deletion goes out when it is at least as recent as anything the cloud has for the id;
    // with no cloud document, cloud_latest is -1.
    if (when >= cloud_latest) {
      // Nothing is written when the cloud already holds this same deletion with null data. An
      // invalid id is not written, but its local record is still removed.
      const bool already = c && c->data.is_null() && c->deletedAtMs == when;
      if (!already && documents::check_document_id(id).ok()) {
        merge.writes.push_back({id,
                                Json{{"v", 1},
                                     {"type", type},
                                     {"createdAtMs", c ? c->createdAtMs : when},
                                     {"updatedAtMs", when},
                                     {"deletedAt", it->second},
                                     {"deletedAtMs", when},
                                     {"data", nullptr},
                                     {"updatedAtServer", documents::server_timestamp()}}});
      }
      if (local_record != records.end()) records.erase(local_record);
    }
    ++it;
  }

  // Local records out.
  for (auto& [id, record] : records) {
    const int64_t t = record_time(record);
    const ReadDocument* c = document_fields(id);
    const int64_t cloud_latest = c ? std::max(c->updatedAtMs, c->deletedAtMs) : -1;
    // Records newer than everything the cloud holds for their id are written and lose any
    // tombstone; with no cloud document, cloud_latest is -1.
    if (t > cloud_latest) {
      if (!documents::check_document_id(id).ok()) continue;  // kept on this device, never a path
      const int64_t created = ms_of(member(record, "createdAt"));
      merge.writes.push_back({id,
                              Json{{"v", 1},
                                   {"type", type},
                                   {"createdAtMs", created},
                                   {"updatedAtMs", std::max(created, t)},
                                   {"deletedAt", nullptr},
                                   {"deletedAtMs", nullptr},
                                   {"data", record},
                                   {"updatedAtServer", documents::server_timestamp()}}});
      dead.erase(id);
    } else if (c && c->deletedAtMs > t) {
      dead[id] = c->deletedAt.is_string() ? c->deletedAt.get<std::string>() : iso_from_ms(c->deletedAtMs);
    }
  }
  // Records keep first-seen order until the sort, and ids with a tombstone are left out.
  for (const auto& id : order) {
    auto found = records.find(id);
    if (found != records.end() && !dead.count(id)) merge.records.push_back(found->second);
  }
  // Records kept without an id stay on this device as they were.
  for (const auto& record : local.is_array() ? local : Json::array()) {
    Json id = member(record, "id");
    if (!id.is_string() || id.get<std::string>().empty()) merge.records.push_back(record);
  }
  journals::sort_newest_created_first(merge.records);
  for (const auto& [id, deleted_at] : dead) merge.tombstones.push_back({{"id", id}, {"deletedAt", deleted_at}});
  // Latest deletedAt text first; stable_sort keeps id order among equal texts.
  std::stable_sort(merge.tombstones.begin(), merge.tombstones.end(), [](const Json& a, const Json& b) {
    return a["deletedAt"].get<std::string>() > b["deletedAt"].get<std::string>();
  });
  return merge;
}

// Only cloud links owned by uid take part; a local link with a missing or null owner becomes
// uid's, with display_name added when it has none.
ShareLinkMerge mergeShareLinks(const Json& local, const Json& cloud, const std::string& uid, const std::string& display_name) {
  ShareLinkMerge merge;
  std::map<std::string, Json> cloud_by_id;
  for (const auto& link : cloud.is_array() ? cloud : Json::array()) {
    if (member(link, "ownerUserId") == Json(uid)) cloud_by_id[link["id"].get<std::string>()] = link;
  }
  std::map<std::string, Json> merged;
  for (const auto& raw : local.is_array() ? local : Json::array()) {
    Json link = raw;
    const std::string id = link["id"].get<std::string>();
    if (link["ownerUserId"].is_null()) {
      link["ownerUserId"] = uid;
      if (link["ownerDisplayName"].is_null() && !display_name.empty()) link["ownerDisplayName"] = display_name;
    }
    auto copy = cloud_by_id.find(id);
    const bool own = link["ownerUserId"] == Json(uid);
    // A strictly newer cloud copy, compared as updatedAt text, replaces an owned local link, and
    // nothing is written for it.
    if (own && copy != cloud_by_id.end() &&
        copy->second["updatedAt"].get<std::string>() > link["updatedAt"].get<std::string>()) {
      merged[id] = copy->second;
      continue;
    }
    merged[id] = link;
    // Owned links are written when the cloud has no copy or the local one is strictly newer; at
    // equal updatedAt the local link stays unwritten. Links owned by others stay local and are not
    // written.
    if (own && (copy == cloud_by_id.end() ||
                link["updatedAt"].get<std::string>() > copy->second["updatedAt"].get<std::string>())) {
      Json fields = link;
      fields["v"] = 1;
      fields["type"] = "therapy_forms_share_link";
      fields["updatedAtServer"] = documents::server_timestamp();
      merge.writes.push_back({id, fields});
    }
  }
  // Cloud-only links are added to the local list.
  for (const auto& [id, link] : cloud_by_id) {
    if (!merged.count(id)) merged[id] = link;
  }
  for (const auto& [id, link] : merged) merge.links.push_back(link);
  // Latest updatedAt text first; equal texts keep the map's id order.
  std::stable_sort(merge.links.begin(), merge.links.end(), [](const Json& a, const Json& b) {
    return a["updatedAt"].get<std::string>() > b["updatedAt"].get<std::string>();
  });
  return merge;
}

}  // namespace ivra::sync
