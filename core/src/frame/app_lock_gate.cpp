/*
 * Decides whether the lock screen must be shown by combining stored settings in the key-value
 * store with an in-memory session kept in Services state. appLockEngaged and appLockTimeoutMinutes
 * read only stored keys. appLockRequired layers the session on top of them and can switch it back
 * to locked once the idle time has run out. The session opens only through noteAppUnlocked;
 * noteAppActivity refreshes the clock of a session that is already open, and lockAppNow closes it.
 */
#include "frame/app_lock_gate.h"

#include "frame/store/key_catalogue.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"

namespace ivra::frame {

namespace {

// Fetched through services.state, this starts locked with no activity time, so appLockRequired
// cannot return false for an engaged lock until noteAppUnlocked has run.
struct AppLockSession {
  bool unlocked = false;
  int64_t last_activity_ms = 0;
};

}  // namespace

bool appLockEngaged(KvStore& store) {
  // Both keys are read in one call, and the code relies on results coming back in request order:
  // index 0 is the switch and index 1 is the hash.
  auto values = store.multiGet({std::string(keys::APP_LOCK_ENABLED_KEY), std::string(keys::APP_LOCK_CODE_HASH_KEY)});
  if (!values.ok()) return true;
  const auto& enabled = values.value()[0].second;
  const auto& hash = values.value()[1].second;
  // A switch set to "true" with no stored hash, or with an empty hash, does not engage the lock.
  return enabled && *enabled == "true" && hash && !hash->empty();
}

Result<std::optional<std::string>> readAppLockCodeRecord(KvStore& store) {
  return store.getItem(std::string(keys::APP_LOCK_CODE_HASH_KEY));
}

Status storeAppLockCode(KvStore& store, const std::string& hash_record) {
  KvStore::Group group(store);
  auto timeout = store.getItem(std::string(keys::APP_LOCK_TIMEOUT_KEY));
  if (!timeout.ok()) return timeout.status();
  std::vector<KeyValue> writes = {{std::string(keys::APP_LOCK_CODE_HASH_KEY), hash_record},
                                  {std::string(keys::APP_LOCK_ENABLED_KEY), "true"}};
  if (!timeout.value() || timeout.value()->empty()) writes.emplace_back(std::string(keys::APP_LOCK_TIMEOUT_KEY), "0");
  IVRA_TRY_STATUS(store.multiSet(writes));
  return group.commit();
}

Status removeAppLockCode(KvStore& store) {
  return store.multiRemove({std::string(keys::APP_LOCK_CODE_HASH_KEY), std::string(keys::APP_LOCK_ENABLED_KEY)});
}

Status setAppLockTimeoutMinutes(KvStore& store, int minutes) {
  // Only these four values pass; 3 or -1, for example, returns InvalidArgument and leaves the
  // store untouched.
  if (minutes != 0 && minutes != 1 && minutes != 5 && minutes != 10) {
    return Status::InvalidArgument("the auto-lock minutes must be 0, 1, 5 or 10");
  }
  return store.setItem(std::string(keys::APP_LOCK_TIMEOUT_KEY), std::to_string(minutes));
}

Result<bool> appLockSwitchOn(KvStore& store) {
  auto stored = store.getItem(std::string(keys::APP_LOCK_ENABLED_KEY));
  if (!stored.ok()) return stored.status();
  return stored.value() && *stored.value() == "true";
}

int appLockTimeoutMinutes(KvStore& store) {
  auto stored = store.getItem(std::string(keys::APP_LOCK_TIMEOUT_KEY));
  // A failed read or an absent key gives 0, which appLockRequired treats as no idle timeout.
  if (!stored.ok() || !stored.value()) return 0;
  const std::string& text = *stored.value();
  if (text == "1") return 1;
  if (text == "5") return 5;
  if (text == "10") return 10;
  return 0;
}

bool appLockRequired(Services& services) {
  if (!appLockEngaged(services.store())) return false;
  auto& session = services.state<AppLockSession>();
  if (!session.unlocked) return true;
  int minutes = appLockTimeoutMinutes(services.store());
  // With 5 minutes the window is 300000 ms: activity noted at 1000 and a check at 301001 relocks
  // the session. Zero minutes skips this check entirely, leaving relocking to lockAppNow.
  if (minutes > 0 && services.clock().now_ms() - session.last_activity_ms > int64_t{minutes} * 60 * 1000) {
    session.unlocked = false;
    return true;
  }
  return false;
}

void noteAppUnlocked(Services& services) {
  auto& session = services.state<AppLockSession>();
  session.unlocked = true;
  session.last_activity_ms = services.clock().now_ms();
}

void noteAppActivity(Services& services) {
  auto& session = services.state<AppLockSession>();
  // The clock of a locked session is not moved, so activity before unlocking cannot extend the
  // unlocked period.
  if (session.unlocked) session.last_activity_ms = services.clock().now_ms();
}

void lockAppNow(Services& services) { services.state<AppLockSession>().unlocked = false; }

}  // namespace ivra::frame
