// The journal and form stores as the cloud sync sees them: what they held when a run read them,
// so that the run's write-back, made after a round trip to the cloud, can tell whether anything
// changed on this device meanwhile. The sync names stores, never their keys.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/status.h"

namespace ivra {
class Services;
}  // namespace ivra

namespace ivra::journals {

enum class SyncedStore {
  ThoughtJournal,
  DailyJournal,
  CustomForms,      // the forms and their deletion marks
  FormSubmissions,  // the submissions and their deletion marks
  ShareLinks,
};

struct StoresSnapshot {
  std::vector<SyncedStore> stores;
  std::vector<std::optional<std::string>> values;  // each store's stored texts, in order
};

// What `stores` hold now; the store's error when a read fails.
Result<StoresSnapshot> snapshotSyncedStores(Services& services, std::vector<SyncedStore> stores);
// Whether the stores still hold what `snapshot` saw. Ask it inside the write's store group, so
// that nothing can change between the answer and the write.
Result<bool> syncedStoresUnchanged(Services& services, const StoresSnapshot& snapshot);
// Every store of therapy forms (forms, submissions, their deletion marks, share links) can be
// read; the first failure otherwise, so that nothing is written over a store that cannot be.
Status checkTherapyFormStoresReadable(Services& services);

}  // namespace ivra::journals
