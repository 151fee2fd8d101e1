/*
 * Keeps the thought journal and the daily journal as JSON arrays, each under its own key. Reads go
 * through read_record_list, which reports a value that is not a readable array as Corruption.
 * Writes replace the whole list through write_list. The daily migration works inside one store
 * group: it reads the stored list, drops entries that are not objects, normalises the rest with
 * normalizeDailyJournalEntry, sorts them newest first and writes the list back only when an entry
 * changed. Normalisation takes the current time and new uuids from Services.
 */
#include "journals/journal_stores.h"

#include <algorithm>
#include <cmath>

#include "frame/store/kv_store.h"
#include "journals/record_time.h"
#include "runtime/json_limits.h"
#include "runtime/services.h"
#include "services/cloud/cloud_binding.h"

namespace ivra::journals {

namespace {

// Strips ASCII whitespace from both ends; empty or all-blank text gives "", for example "  ab \n"
// gives "ab".
std::string trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(begin, end - begin + 1);
}

// Null stores "[]"; any other non-array is rejected before the store is touched.
Status write_list(Services& services, const std::string& key, const Json& entries) {
  if (!entries.is_null() && !entries.is_array()) return Status::InvalidArgument("entries must be a list");
  return services.store().setItem(key, entries.is_null() ? "[]" : entries.dump());
}

}  // namespace

Result<Json> read_record_list(KvStore& store, const std::string& key) {
  auto raw = store.getItem(key);
  if (!raw.ok()) return raw.status();
  if (!raw.value()) return Json::array();
  // A discarded result means the text did not parse. Reporting Corruption instead of an empty list
  // keeps callers from writing over data they could not read.
  Json parsed = parse_json_bounded(*raw.value());
  if (parsed.is_discarded() || !parsed.is_array()) {
    return Status::Corruption("the value of " + key + " cannot be read; it is left as it is");
  }
  return parsed;
}

Result<Json> getJournalEntries(Services& services) { return read_record_list(services.store(), kJournalEntriesKey); }

Status replaceJournalEntries(Services& services, const Json& entries) {
  return write_list(services, kJournalEntriesKey, entries);
}

Result<Json> loadDailyJournalEntriesRaw(Services& services) {
  return read_record_list(services.store(), DAILY_JOURNAL_KEY);
}

Status saveDailyJournalEntriesRaw(Services& services, const Json& entries) {
  return write_list(services, DAILY_JOURNAL_KEY, entries);
}

Json normalizeDailyJournalEntry(Services& services, const Json& entry, size_t position, bool& changed) {
  Json out = entry;
  const int64_t now = services.clock().now_ms();
  const Json id = entry.value("id", Json());
  // A missing, non-numeric or non-finite id becomes the position. Because the migration counts
  // only object entries, the third object with no id gets 2.
  if (!id.is_number() || !std::isfinite(id.get<double>())) {
    out["id"] = position;
    changed = true;
  }
  const Json uuid = entry.value("uuid", Json());
  std::string uuid_text = uuid.is_string() ? trimmed(uuid.get<std::string>()) : "";
  if (uuid_text.empty()) uuid_text = cloud::random_uuid(services.random());
  // Any difference from the trimmed text marks a change: " x " becomes "x", and a missing uuid
  // becomes a fresh one.
  if (uuid != Json(uuid_text)) changed = true;
  out["uuid"] = uuid_text;

  const Json created = entry.value("createdAt", Json());
  const std::string created_iso = iso_of(created, iso_from_ms(now));
  const Json updated = entry.value("updatedAt", Json());
  // updatedAt falls back to the createdAt value, which itself falls back to the current time.
  const std::string updated_iso = iso_of(updated, iso_of(created, created_iso));
  // The raw stored value is compared, so a time stored in another form and rewritten as ISO text
  // counts as changed.
  if (created != Json(created_iso)) changed = true;
  if (updated != Json(updated_iso)) changed = true;
  out["createdAt"] = created_iso;
  out["updatedAt"] = updated_iso;

  const Json text = entry.value("text", Json());
  if (!text.is_string()) {
    out["text"] = "";
    changed = true;
  }
  Json images = Json::array();
  const Json stored_images = entry.value("images", Json());
  if (stored_images.is_array()) {
    for (const auto& image : stored_images) {
      if (image.is_string() && !trimmed(image.get<std::string>()).empty()) images.push_back(image);
    }
  }
  // Filtering only removes items, so a lower count means a blank or non-string image was dropped:
  // ["a"," "] becomes ["a"], 2 against 1. A missing images field still gets [] without counting as
  // a change.
  if (images.size() != (stored_images.is_array() ? stored_images.size() : 0)) changed = true;
  out["images"] = images;
  return out;
}

void sort_newest_created_first(Json& records) {
  if (!records.is_array()) return;
  // Compares milliseconds of createdAt, larger first; stable_sort keeps tied entries in their
  // stored order.
  std::stable_sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
    return ms_of(a.value("createdAt", Json())) > ms_of(b.value("createdAt", Json()));
  });
}

Result<DailyMigration> migrateDailyJournalEntriesV2(Services& services) {
  // The group opens before the read, so every early return below rolls back and nothing is
  // half-written.
  KvStore::Group group(services.store());
  auto stored = loadDailyJournalEntriesRaw(services);
  if (!stored.ok()) return stored.status();
  DailyMigration migration;
  size_t position = 0;
  for (const auto& entry : stored.value()) {
    // Non-object entries are dropped, which marks a change, and they take no position.
    if (!entry.is_object()) {
      migration.changed = true;
      continue;
    }
    migration.entries.push_back(normalizeDailyJournalEntry(services, entry, position++, migration.changed));
  }
  sort_newest_created_first(migration.entries);
  // Sorting alone never sets changed, so a list that is only out of order is not written back.
  if (migration.changed) {
    IVRA_TRY_STATUS(saveDailyJournalEntriesRaw(services, migration.entries));
  }
  // A failed commit is returned instead of the migration, so no caller reports the rewrite as
  // saved.
  IVRA_TRY_STATUS(group.commit());
  return migration;
}

}  // namespace ivra::journals
