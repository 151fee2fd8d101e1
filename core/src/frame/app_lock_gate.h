// Whether the app is locked in this run. A lock is set when "appLockEnabled" is "true" and a code
// hash is stored; a run starts locked, is unlocked by a correct code, and locks again after the
// auto-lock time without activity or when the page asks for it. Start-up consults this before it
// shows any screen but the lock screen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/status.h"

namespace ivra {
class KvStore;
class Services;
}  // namespace ivra

namespace ivra::frame {

// A lock is set (an unreadable store counts as set, so a read failure never opens the app).
bool appLockEngaged(KvStore& store);

// The lock screen must be shown now. An unlocked run whose last reported activity is older than
// the auto-lock minutes (1, 5 or 10) becomes locked here.
bool appLockRequired(Services& services);

// A correct code was entered: the run is unlocked and its activity clock starts now.
void noteAppUnlocked(Services& services);
// The person did something in the window.
void noteAppActivity(Services& services);
// Locks the run at once (the window was hidden with the auto-lock set to "Immediately").
void lockAppNow(Services& services);

// The auto-lock minutes as stored ("0", "1", "5" or "10"); 0 for anything else.
int appLockTimeoutMinutes(KvStore& store);

// The gate owns the three keys it decides by ("appLockEnabled", "appLockTimeoutMinutes" and the
// code hash record); the lock settings screen writes them through these.
// The stored code hash record (JSON text), none when absent.
Result<std::optional<std::string>> readAppLockCodeRecord(KvStore& store);
// Stores a new code hash record and turns the lock on; the auto-lock time becomes 0 when none is
// stored. One commit.
Status storeAppLockCode(KvStore& store, const std::string& hash_record);
// Turns the lock off and forgets the code hash.
Status removeAppLockCode(KvStore& store);
// Stores the auto-lock minutes (0, 1, 5 or 10; anything else is invalid_argument).
Status setAppLockTimeoutMinutes(KvStore& store, int minutes);
// Whether "appLockEnabled" is "true" (the settings screen's switch), whatever the code.
Result<bool> appLockSwitchOn(KvStore& store);

}  // namespace ivra::frame
