// The two journals kept on this device so that they follow the person across devices: the thought
// journal (records of a situation and the thoughts it raised) and the daily journal (dated entries
// with photos). Other applications of the account write the entries; here they are only stored,
// normalised and synchronised. Each journal is one JSON array under one key.
//
// A stored value that cannot be read (a failed read, text that is not JSON, JSON that is not a
// list) is reported as an error and never written over: nothing that decides a write treats it as
// empty.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "frame/store/key_catalogue.h"
#include "runtime/status.h"

namespace ivra {
class Services;
class KvStore;
}  // namespace ivra

namespace ivra::journals {

using Json = nlohmann::json;

inline constexpr const char* kJournalEntriesKey = keys::JOURNAL_ENTRIES_KEY.data();
inline constexpr const char* DAILY_JOURNAL_KEY = keys::DAILY_JOURNAL_ENTRIES_KEY.data();
inline constexpr const char* DAILY_JOURNAL_ENTRIES_KEY = DAILY_JOURNAL_KEY;

// The JSON array stored under `key`: an empty array when the key is absent; Corruption when the
// value is not a JSON array; the store's error when the read fails.
Result<Json> read_record_list(KvStore& store, const std::string& key);

// The thought journal as stored.
Result<Json> getJournalEntries(Services& services);
// Writes the whole thought journal (null writes an empty array). Fails when `entries` is
// neither null nor an array.
Status replaceJournalEntries(Services& services, const Json& entries);

// The daily journal as stored.
Result<Json> loadDailyJournalEntriesRaw(Services& services);
// Writes the whole daily journal (null writes an empty array).
Status saveDailyJournalEntriesRaw(Services& services, const Json& entries);

// One daily entry at position `position`, normalised: a numeric id (the position when missing), a
// trimmed uuid (a new random one when empty), ISO times, a text and the non-blank image texts.
// Sets `changed` when an identity, time or text field or the number of images differs.
Json normalizeDailyJournalEntry(Services& services, const Json& entry, size_t position, bool& changed);

struct DailyMigration {
  bool changed = false;
  Json entries = Json::array();
  Json to_json() const { return Json{{"changed", changed}, {"entries", entries}}; }
};
// Normalises the stored daily journal, newest createdAt first, and writes it back only when
// something changed. The read and the write share one transaction.
Result<DailyMigration> migrateDailyJournalEntriesV2(Services& services);

// Sorts records by createdAt (ISO text), newest first; ties keep their order.
void sort_newest_created_first(Json& records);

}  // namespace ivra::journals
