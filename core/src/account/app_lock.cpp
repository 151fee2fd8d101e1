/*
 * Hashes a chosen PIN or password with libsodium and keeps the hash with its kind as a JSON record
 * in the store, then checks later entries against it under a lockout whose wrong-entry count and
 * next-allowed time live in two store keys. check_code is the single comparison path:
 * verifyAppLockCode and removeAppLock both go through it, so they share and advance the same
 * count. Choosing a code first runs appLockCodeProblem, which uses appLockCodeKind and, for
 * passwords, the zxcvbn-based score. getAppLockState only reads the record, the switch, three
 * setting keys and the lockout.
 */
#include "account/app_lock.h"
#include "runtime/json_limits.h"

#include <sodium.h>
#include <zxcvbn.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "frame/app_lock_gate.h"
#include "frame/store/key_catalogue.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"

namespace ivra::account {

namespace {

// Passwords that score 0 whatever their length.
constexpr std::array<const char*, 13> kCommonPasswords = {"123456",    "password", "12345678", "qwerty", "123456789",
                                                          "12345",     "1234",     "111111",   "1234567", "dragon",
                                                          "123123",    "baseball", "abc123"};

// sodium_init runs once, on first use, as a function-local static. It returns 0 on first success
// and 1 when already started, so only a negative result leaves hashing off, and every later call
// sees the same answer.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// A missing key, non-digit text, trailing characters or a negative number all read as 0. For
// example, "12x" and "-3" both give 0, so a damaged lockout value acts as no lockout rather than
// as an error.
int64_t parse_count(const std::optional<std::string>& text) {
  if (!text) return 0;
  int64_t value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size() || value < 0) return 0;
  return value;
}

struct StoredCode {
  std::string hash;
  std::string kind;
};

// The stored hash record; nothing when none is stored or it cannot be read as one.
Result<std::optional<StoredCode>> read_stored_code(Services& services) {
  auto stored = frame::readAppLockCodeRecord(services.store());
  if (!stored.ok()) return stored.status();
  // An absent or empty record means no code is set, which is not an error.
  if (!stored.value() || stored.value()->empty()) return std::optional<StoredCode>();
  Json record = parse_json_bounded(*stored.value());
  // A record that is not an object with a text hash is reported as corruption instead of as no
  // code, so callers fail rather than see hasCode false or no_code.
  if (!record.is_object() || !record.contains("hash") || !record["hash"].is_string()) {
    return Status::Corruption("the stored lock code cannot be read");
  }
  std::string kind = record.value("kind", "");
  // A missing or unknown kind falls back to "password".
  if (kind != "pin" && kind != "password") kind = "password";
  return std::optional<StoredCode>(StoredCode{record["hash"].get<std::string>(), kind});
}

bool hash_matches(const StoredCode& stored, const std::string& code) {
  // If sodium did not start, or the code is over kAppLockCodeMaxLength, the entry counts as a
  // mismatch, so an over-long entry still advances the wrong-entry count.
  if (!sodium_ready() || code.size() > kAppLockCodeMaxLength) return false;
  // crypto_pwhash_str_verify reads the algorithm, salt and limits from the stored string itself,
  // so hashes made with other limits still verify.
  return crypto_pwhash_str_verify(stored.hash.c_str(), code.c_str(), code.size()) == 0;
}

struct Lockout {
  int64_t attempts = 0;
  int64_t next_allowed_at = 0;
};

Result<Lockout> read_lockout(Services& services) {
  auto values = services.store().multiGet(
      {std::string(keys::APP_LOCK_ATTEMPTS_KEY), std::string(keys::APP_LOCK_NEXT_ALLOWED_KEY)});
  if (!values.ok()) return values.status();
  // An unreadable count counts as 0.
  return Lockout{parse_count(values.value()[0].second), parse_count(values.value()[1].second)};
}

// Compares a code under the shared lockout: refuses during a lockout, counts a wrong entry and
// starts the lockout its count calls for, clears the count on a correct one.
Result<Json> check_code(Services& services, const std::string& code, bool* matched) {
  *matched = false;
  auto stored = read_stored_code(services);
  if (!stored.ok()) return stored.status();
  if (!stored.value()) return Json{{"ok", false}, {"reason", "no_code"}, {"attempts", 0}, {"retryInMs", 0}};
  // The writes below go through this group and are kept only by its commit; the early returns
  // before any commit write nothing.
  KvStore::Group group(services.store());
  auto lockout = read_lockout(services);
  if (!lockout.ok()) return lockout.status();
  int64_t now = services.clock().now_ms();
  // While next_allowed_at lies ahead, the code is not compared and the count does not grow. For
  // example, next 40000 ms and now 10000 ms give retryInMs 30000.
  if (lockout.value().next_allowed_at > now) {
    return Json{{"ok", false},
                {"reason", "locked"},
                {"attempts", lockout.value().attempts},
                {"retryInMs", lockout.value().next_allowed_at - now}};
  }
  if (hash_matches(*stored.value(), code)) {
    // A correct entry removes both lockout keys, so the next wrong entry starts again from 1.
    IVRA_TRY_STATUS(services.store().multiRemove(
        {std::string(keys::APP_LOCK_ATTEMPTS_KEY), std::string(keys::APP_LOCK_NEXT_ALLOWED_KEY)}));
    IVRA_TRY_STATUS(group.commit());
    *matched = true;
    return Json{{"ok", true}, {"kind", stored.value()->kind}};
  }
  // Worked case: after four wrong entries, a fifth makes attempts 5, appLockLockoutSeconds gives
  // 30, and next_allowed_at becomes now + 30000 ms. Below 5, only the count is written and
  // retryInMs is 0.
  int64_t attempts = lockout.value().attempts + 1;
  int64_t seconds = appLockLockoutSeconds(attempts);
  std::vector<KeyValue> writes = {{std::string(keys::APP_LOCK_ATTEMPTS_KEY), std::to_string(attempts)}};
  if (seconds > 0) writes.emplace_back(std::string(keys::APP_LOCK_NEXT_ALLOWED_KEY), std::to_string(now + seconds * 1000));
  IVRA_TRY_STATUS(services.store().multiSet(writes));
  IVRA_TRY_STATUS(group.commit());
  return Json{{"ok", false}, {"reason", "incorrect"}, {"attempts", attempts}, {"retryInMs", seconds * 1000}};
}

}  // namespace

std::string appLockCodeKind(const std::string& code) {
  // Only exactly four ASCII digits make a PIN, so "12345" or "12a4" is a password.
  bool pin = code.size() == 4 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
  return pin ? "pin" : "password";
}

int appLockPasswordScore(const std::string& password) {
  // This is an exact, case-sensitive match, so "Password" goes on to the estimate.
  for (const char* common : kCommonPasswords) {
    if (password == common) return 0;
  }
  // The estimate in bits of the guesses an attacker needs, mapped to the usual five bands
  // (under 10^3, 10^6, 10^8 and 10^10 guesses).
  double bits = ZxcvbnMatch(password.c_str(), nullptr, nullptr);
  // Example: an estimate of 20 bits gives 20 × 0.301 ≈ 6.02, which falls in the 10^6 to 10^8 band
  // and scores 2, the lowest score a new password may have.
  double guesses_log10 = bits * std::log10(2.0);
  if (guesses_log10 < 3) return 0;
  if (guesses_log10 < 6) return 1;
  if (guesses_log10 < 8) return 2;
  if (guesses_log10 < 10) return 3;
  return 4;
}

std::optional<std::string> appLockCodeProblem(const std::string& code, const std::string& kind) {
  // Length is checked before kind, so a 70-digit string reports too_long, not pin_invalid.
  if (code.size() > kAppLockCodeMaxLength) return "too_long";
  if (kind == "pin") {
    if (appLockCodeKind(code) != "pin") return "pin_invalid";
    return std::nullopt;
  }
  // A password needs both 6 or more characters and a score of at least 2, so a listed common
  // password of any length is refused.
  if (code.size() < 6 || appLockPasswordScore(code) < 2) return "password_weak";
  return std::nullopt;
}

int64_t appLockLockoutSeconds(int64_t attempts) {
  // The bands are tested from the highest down, so each count takes the longest band it reaches:
  // 12 gives 120 s, and 15 or more gives 600 s.
  if (attempts >= 15) return 600;
  if (attempts >= 10) return 120;
  if (attempts >= 5) return 30;
  return 0;
}

Result<Json> getAppLockState(Services& services) {
  auto stored = read_stored_code(services);
  if (!stored.ok()) return stored.status();
  auto enabled = frame::appLockSwitchOn(services.store());
  if (!enabled.ok()) return enabled.status();
  auto values = services.store().multiGet({std::string(keys::APP_LOCK_BIOMETRIC_KEY),
                                           std::string(keys::APP_LOCK_RECOVERY_ENABLED_KEY),
                                           std::string(keys::APP_LOCK_RECOVERY_EMAIL_KEY)});
  if (!values.ok()) return values.status();
  auto lockout = read_lockout(services);
  if (!lockout.ok()) return lockout.status();
  const auto& pairs = values.value();
  // A missing setting reads as "", so the two switches are on only when stored exactly as "1".
  auto text = [&](size_t index) { return pairs[index].second.value_or(""); };
  // Further down, retryInMs is clamped at 0, so an ended lockout shows no negative wait, while
  // nextAllowedAt is passed on unchanged.
  int64_t now = services.clock().now_ms();
  bool has_code = stored.value().has_value();
  return Json{{"enabled", enabled.value()},
              {"hasCode", has_code},
              {"kind", has_code ? Json(stored.value()->kind) : Json(nullptr)},
              {"timeoutMinutes", frame::appLockTimeoutMinutes(services.store())},
              {"biometricEnabled", text(0) == "1"},
              {"recoveryEnabled", text(1) == "1"},
              {"recoveryEmail", text(2)},
              {"attempts", lockout.value().attempts},
              {"nextAllowedAt", lockout.value().next_allowed_at},
              {"retryInMs", std::max<int64_t>(0, lockout.value().next_allowed_at - now)},
              {"locked", frame::appLockRequired(services)}};
}

Result<Json> setAppLockCode(Services& services, const std::string& code, const std::string& requested_kind) {
  // An empty kind is taken from the code, so "1234" becomes a PIN. A given kind is used as is, so
  // "1234" chosen as "password" fails as password_weak.
  std::string kind = requested_kind.empty() ? appLockCodeKind(code) : requested_kind;
  if (kind != "pin" && kind != "password") return Status::InvalidArgument("the lock kind must be \"pin\" or \"password\"");
  if (auto problem = appLockCodeProblem(code, kind)) return Status::InvalidArgument(*problem);
  if (!sodium_ready()) return Status::Internal("the hashing library could not start");
  // crypto_pwhash_str fills this buffer with a NUL-terminated string holding algorithm, limits,
  // salt and hash. A fresh random salt makes the same code hash differently each time.
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, code.c_str(), code.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return Status::Internal("the lock code could not be hashed");
  }
  IVRA_TRY_STATUS(frame::storeAppLockCode(services.store(), Json{{"hash", std::string(hash)}, {"kind", kind}}.dump()));
  // The person who just chose the code is the one using the window.
  frame::noteAppUnlocked(services);
  return Json{{"ok", true}, {"kind", kind}};
}

Result<Json> verifyAppLockCode(Services& services, const std::string& code) {
  bool matched = false;
  auto outcome = check_code(services, code, &matched);
  // Only a successful comparison marks the run unlocked; locked, incorrect and no_code answers
  // leave it as it was.
  if (outcome.ok() && matched) frame::noteAppUnlocked(services);
  return outcome;
}

Result<Json> removeAppLock(Services& services, const std::string& current_code) {
  bool matched = false;
  auto outcome = check_code(services, current_code, &matched);
  // For a wrong, locked or absent code, the check's JSON is returned unchanged, with the same
  // reason and retry time the lock screen gets. On a match, the count is already cleared before
  // the record is removed.
  if (!outcome.ok() || !matched) return outcome;
  IVRA_TRY_STATUS(frame::removeAppLockCode(services.store()));
  return Json{{"ok", true}};
}

}  // namespace ivra::account
