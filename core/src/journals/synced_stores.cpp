/*
 * Takes a snapshot of the raw stored texts behind the synced journal and form stores, compares a
 * later read with it, and checks that every therapy-form list can be read. Each store maps to one
 * or more keys, and the snapshot keeps their values flat, in store order and then key order.
 */
#include "journals/synced_stores.h"

#include "frame/store/kv_store.h"
#include "journals/journal_stores.h"
#include "journals/therapy_forms.h"
#include "runtime/services.h"

namespace ivra::journals {
namespace {

std::vector<std::string> keys_of(SyncedStore store) {
  switch (store) {
    case SyncedStore::ThoughtJournal:
      return {kJournalEntriesKey};
    case SyncedStore::DailyJournal:
      return {DAILY_JOURNAL_KEY};
    case SyncedStore::CustomForms:
      // These two-key stores add two values each, so there is not one value per store.
      return {kCustomFormsKey, kDeletedCustomFormsKey};
    case SyncedStore::FormSubmissions:
      return {kFormSubmissionsKey, kDeletedFormSubmissionsKey};
    case SyncedStore::ShareLinks:
      return {kShareLinksKey};
  }
  return {};
}

}  // namespace

Result<StoresSnapshot> snapshotSyncedStores(Services& services, std::vector<SyncedStore> stores) {
  StoresSnapshot snapshot;
  snapshot.stores = std::move(stores);
  for (SyncedStore store : snapshot.stores) {
    for (const auto& key : keys_of(store)) {
      auto value = services.store().getItem(key);
      if (!value.ok()) return value.status();
      snapshot.values.push_back(value.value());
    }
  }
  return snapshot;
}

Result<bool> syncedStoresUnchanged(Services& services, const StoresSnapshot& snapshot) {
  auto now = snapshotSyncedStores(services, snapshot.stores);
  if (!now.ok()) return now.status();
  // A key that was absent (nullopt) and is now present, or the reverse, counts as a change.
  return now.value().values == snapshot.values;
}

Status checkTherapyFormStoresReadable(Services& services) {
  for (const char* key : {kCustomFormsKey, kDeletedCustomFormsKey, kFormSubmissionsKey, kDeletedFormSubmissionsKey,
                          kShareLinksKey}) {
    auto readable = read_record_list(services.store(), key);
    if (!readable.ok()) return readable.status();
  }
  return Status::Ok();
}

}  // namespace ivra::journals
