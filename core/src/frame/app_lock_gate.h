// Whether the app is locked in this run. A lock is set when "appLockEnabled" is "true" and a code
// hash is stored; a run starts locked, is unlocked by a correct code, and locks again after the
// auto-lock time without activity or when the page asks for it. Start-up consults this before it
// shows any screen but the lock screen.
#pragma once

#include <cstdint>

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

}  // namespace ivra::frame
