/*
 * Holds the tables behind the key catalogue and the small checks that read them. Each list is a
 * function-local static built on first call and returned by reference, so every caller shares one
 * copy for the life of the program. isAllowedKey tests a key against the exact list first and then
 * against each prefix in turn. The normalisers turn a raw stored string into a cleaned value or
 * none: blank text becomes none, the closed-choice fields accept only a listed word after trimming
 * and lower-casing, and JSON arrays keep only their non-empty strings.
 */
#include "frame/store/key_catalogue.h"
#include "runtime/json_limits.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace ivra::keys {

const std::vector<std::string>& app_lock_keys() {
  static const std::vector<std::string> kKeys = {
      "appLockEnabled",        "appLockBiometricEnabled", "appLockRecoveryEnabled", "appLockRecoveryEmail",
      "appLockTimeoutMinutes", "appLock.attempts",        "appLock.nextAllowedAt"};
  return kKeys;
}

std::string thread_messages_key(std::string_view thread_id) {
  // No separator is added here because the prefix already ends in a colon, so thread "t1" gives
  // "thought_chat:t1".
  return std::string(THOUGHT_CHAT_PREFIX) + std::string(thread_id);
}

std::string thread_key(std::string_view thread_id, std::string_view suffix) {
  // thread_key("t1", "title") gives "thought_chat:t1:title"; an empty suffix still leaves the
  // trailing colon.
  return thread_messages_key(thread_id) + ":" + std::string(suffix);
}

const std::vector<std::string>& ALLOW_KEYS() {
  static const std::vector<std::string> kKeys = {
      "brevanta_journal_entries", "decision-entries", "bj.memory.vault.v1", "event-counters.v1",
      "notificationSettings", "user-first-name", "daily-journal-habits-v1", "habit-plans-v1",
      "prediction-entries", "selected_language", "stats.shared.count", "budget.goal.monthly", "darkMode",
      "form_builder_breadcrumb_seen_v1", "ivra.chat.thread", "ivra.chat.lastTopicTitle", "ivra.chat.threads",
      "ivra.memory.profile.items", "ivra.memory.profile.meta", "ivra.memory.profile.sync.v1"};
  return kKeys;
}

const std::vector<std::string>& ALLOW_PREFIXES() {
  static const std::vector<std::string> kPrefixes = {
      "offline_thought_", "@Vaviv:thoughts:", "@bj_", "bj.", "brevanta_", "brevanta.", "profile.", "appLock",
      "hydration.", "nutrition.", "sleep.", "mood.", "medication.", "distortion_", "usage.", "focus-", "theme",
      "export.", "ui.", "widget.", "timetable.", "chat.", "ivra.chat.", "ivra.memory.profile.", "thought_chat:"};
  return kPrefixes;
}

bool isAllowedKey(std::string_view key) {
  const auto& exact = ALLOW_KEYS();
  // An exact match wins before any prefix is tried, so a key that is in both lists is found on the
  // cheaper path.
  if (std::find(exact.begin(), exact.end(), key) != exact.end()) return true;
  for (const auto& prefix : ALLOW_PREFIXES()) {
    // string_view::substr clamps the length, so a key shorter than the prefix (for example "bj"
    // against "bj.") simply compares unequal instead of throwing.
    if (key.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

const std::vector<PersonalizationKey>& PERSONALIZATION_STORAGE_KEYS() {
  static const std::vector<PersonalizationKey> kKeys = {
      {"appFocus", "bj.personalization.appFocus"},
      {"appFocusOptionId", "bj.personalization.appFocusOptionId"},
      {"helpMode", "bj.personalization.helpMode"},
      {"focusGoal", "bj.personalization.focusGoal"},
      {"therapyFormsRole", "bj.personalization.therapyFormsRole"},
      {"therapyFormsHomeWorkspace", "bj.personalization.therapyFormsHomeWorkspace"},
      {"hasFocusHistory", "bj.personalization.hasFocusHistory"},
      {"habitsSupportAreas", "bj.personalization.habitsSupportAreas"},
      {"cbtSupportAreas", "bj.personalization.cbtSupportAreas"},
      {"cbtPrimaryBlocker", "bj.personalization.cbtPrimaryBlocker"},
      {"hasJournalHistory", "bj.personalization.hasJournalHistory"},
  };
  return kKeys;
}

namespace {

// Strips whitespace from both ends; text made only of whitespace comes back empty.
std::string trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

// Matching is exact after trimming and lower-casing, so " AI " matches "ai" but "a i" matches
// nothing.
std::optional<std::string> one_of(const std::optional<std::string>& value, std::initializer_list<const char*> allowed) {
  if (!value) return std::nullopt;
  std::string text = trim(*value);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* option : allowed) {
    // The cleaned, lower-cased text is returned, not the stored spelling, so "Both " becomes
    // "both".
    if (text == option) return text;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> normalizeStringFromStorage(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string text = trim(*value);
  // Whitespace-only text counts as unset, the same as a missing key.
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> normalizeAppFocus(const std::optional<std::string>& value) {
  return normalizeStringFromStorage(value);
}

std::optional<std::string> normalizeHelpMode(const std::optional<std::string>& value) {
  return one_of(value, {"offline", "ai", "byo"});
}

std::optional<std::string> normalizeFocusGoal(const std::optional<std::string>& value) {
  return one_of(value, {"focus", "procrastination", "adhd"});
}

std::optional<std::string> normalizeTherapyFormsRole(const std::optional<std::string>& value) {
  return one_of(value, {"therapist", "client", "both"});
}

std::optional<std::string> normalizeTherapyFormsWorkspace(const std::optional<std::string>& value) {
  return one_of(value, {"therapist", "client"});
}

std::optional<std::vector<std::string>> normalizeStringArrayFromJson(const std::optional<std::string>& value) {
  // Only the empty string is rejected before parsing; whitespace-only text goes on to the parser
  // and fails there.
  if (!value || value->empty()) return std::nullopt;
  auto parsed = parse_json_bounded(*value);
  // Valid JSON that is not an array, such as {"a":1}, is treated like a missing value.
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : parsed) {
    // For ["a", "", 3, "b"] the result is {"a", "b"}: empty strings and non-strings are dropped
    // and the order is kept.
    if (item.is_string() && !item.get<std::string>().empty()) out.push_back(item.get<std::string>());
  }
  // An array with no usable strings gives an empty vector, not none, so a stored empty list stays
  // distinct from a missing or invalid one.
  return out;
}

std::string defaultAppFocusForBuildVariant() { return "ivra"; }
std::string defaultAppFocusOptionIdForBuildVariant() { return "ivra_chat"; }

}  // namespace ivra::keys
