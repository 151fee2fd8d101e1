// The app lock: a 4-digit PIN or a password, kept only as a salted Argon2id hash under a key that
// is never part of a backup, with the wrong-entry lockout shared by the lock screen and the
// settings' verify step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/status.h"

namespace ivra {
class Services;
}

namespace ivra::account {

using Json = nlohmann::json;

inline constexpr size_t kAppLockCodeMaxLength = 64;

// "pin" for exactly four decimal digits, else "password".
std::string appLockCodeKind(const std::string& code);

// Password strength 0 to 4 (score 0 for anything on the common-password list).
int appLockPasswordScore(const std::string& password);

// Why a code cannot be chosen: "pin_invalid" (kind "pin" but not four digits), "password_weak"
// (under 6 characters or a score under 2), "too_long" (over 64 characters); nothing when it can.
std::optional<std::string> appLockCodeProblem(const std::string& code, const std::string& kind);

// The lockout after the n-th wrong entry in a row: 600 s from 15, 120 s from 10, 30 s from 5,
// none below.
int64_t appLockLockoutSeconds(int64_t attempts);

// {enabled, hasCode, kind, timeoutMinutes, biometricEnabled, recoveryEnabled, recoveryEmail,
//  attempts, nextAllowedAt, retryInMs, locked}
Result<Json> getAppLockState(Services& services);

// Saves a new code: writes the hash, "appLockEnabled" = "true" and "appLockTimeoutMinutes" = "0"
// when it holds nothing, in one store group. `kind` is what the person chose ("pin", "password" or
// empty to take it from the code). Fails with invalid_argument naming the problem.
Result<Json> setAppLockCode(Services& services, const std::string& code, const std::string& kind = "");

// Checks a code against the stored hash, counting wrong entries and lockouts:
// {ok: true} or {ok: false, reason: "incorrect" | "locked" | "no_code", attempts, retryInMs}.
// During a lockout nothing is compared. A correct entry clears the count and unlocks the run.
Result<Json> verifyAppLockCode(Services& services, const std::string& code);

// Removes the lock after the current code was checked like verifyAppLockCode.
Result<Json> removeAppLock(Services& services, const std::string& current_code);

}  // namespace ivra::account
