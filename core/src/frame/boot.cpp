/*
 * Keeps start-up bookkeeping in the key-value store: the counters and first-open time that decide
 * when to ask for a store review, and the launch routing that chooses between onboarding and the
 * main tabs. Counts are stored as decimal text and read back leniently, so a broken value counts
 * as zero instead of failing. prepareLaunch runs before finishLaunch, and both mark the launch
 * screen seen. prepareLaunch also clears the app-lock settings of anyone not yet onboarded.
 * Storage write failures are ignored throughout.
 */
#include "frame/boot.h"

#include <charconv>

#include "frame/profile_store.h"
#include "frame/store/key_catalogue.h"
#include "runtime/text.h"
#include "frame/store/kv_store.h"

namespace ivra::frame {

namespace {

using Json = nlohmann::json;

// 24 × 60 × 60 × 1000 = 86,400,000 ms, computed in 64 bits because of the LL suffix.
constexpr int64_t kDayMs = 24LL * 60 * 60 * 1000;

// A stored decimal; missing, empty or unparsable values count as 0.
int64_t read_count(KvStore& store, std::string_view key) {
  auto value = store.getItem(std::string(key));
  if (!value.ok() || !value.value()) return 0;
  std::string text = text::trim(*value.value());
  int64_t number = 0;
  // Only a leading number is needed: " 12x" trims to "12x" and yields 12, and "-3" yields -3,
  // while "+3" or "x" yield 0.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end == text.data()) return 0;
  return number;
}

void add_one(KvStore& store, std::string_view key) {
  // A failed write is dropped, so the counter stays where it was.
  int64_t count = read_count(store, key);
  (void)store.setItem(std::string(key), std::to_string(count + 1));
}

bool has_text(const std::optional<std::string>& value) { return value && !text::trim(*value).empty(); }

}  // namespace

Json feature_flags() {
  return Json{{"ENABLE_IVRA_DUO_SESSIONS", true},  {"ENABLE_IVRA_CIRCLES", true},
              {"ENABLE_IVRA_REACTION_TOASTS", false}, {"ENABLE_IVRA_AI_HABIT_LOOP_COPY", true},
              {"DISABLE_APP_LOCK", false},         {"LOOP_LAUNCH_SCREEN", false}};
}

void registerAppOpen(KvStore& store, const Clock& clock) {
  auto first = store.getItem(std::string(keys::RATE_FIRST_OPEN_KEY));
  // Only set when the read succeeded and found nothing or an empty value, so an existing
  // first-open time is never overwritten and a read error leaves it alone.
  if (first.ok() && (!first.value() || first.value()->empty())) {
    (void)store.setItem(std::string(keys::RATE_FIRST_OPEN_KEY), std::to_string(clock.now_ms()));
  }
  add_one(store, keys::RATE_OPENS_KEY);
}

void registerSave(KvStore& store) { add_one(store, keys::RATE_SAVES_KEY); }

bool maybeAskForReview(KvStore& store, const Clock& clock, const std::string&) {
  auto never = store.getItem(std::string(keys::RATE_NEVER_KEY));
  if (never.ok() && never.value() && *never.value() == "1") return false;
  int64_t now = clock.now_ms();
  int64_t first_open = read_count(store, keys::RATE_FIRST_OPEN_KEY);
  int64_t saves = read_count(store, keys::RATE_SAVES_KEY);
  int64_t opens = read_count(store, keys::RATE_OPENS_KEY);
  int64_t last_prompt = read_count(store, keys::RATE_LAST_PROMPT_KEY);
  // Missing values read as 0, so no earlier prompt never blocks the first ask. Example: first open
  // on day 0, now day 4, 5 saves and 8 opens give due; a prompt on day 4 then blocks asking again
  // until after day 11.
  bool due = now - first_open > 3 * kDayMs && saves >= 5 && opens >= 8 && now - last_prompt > 7 * kDayMs;
  if (!due) return false;
  (void)store.setItem(std::string(keys::RATE_LAST_PROMPT_KEY), std::to_string(now));
  askForReviewNow();
  return true;
}

void askForReviewNow() {
  // The desktop has no store-review facility.
}

Json useResolvedInitialRoute(bool force_onboarding) {
  // Always reports ready; the route is "Launch" unless onboarding is forced.
  return Json{{"initialRoute", force_onboarding ? "Onboarding" : "Launch"}, {"ready", true}};
}

Json prepareLaunch(KvStore& store) {
  auto completed = store.getItem(std::string(keys::ONBOARDING_COMPLETED_KEY));
  auto profile = readStoredProfile(store);
  if (!completed.ok() || !profile.ok()) {
    // An unreadable store keeps the person on the way to onboarding and touches nothing.
    return Json{{"target", "Onboarding"}, {"onboarded", false}};
  }
  const auto& flag = completed.value();
  // A completed flag of "1" or "true", or a non-blank first name in either profile field, is
  // enough to count as onboarded.
  bool onboarded = (flag && (*flag == "1" || *flag == "true")) || has_text(profile.value().firstName) ||
                   has_text(profile.value().legacyFirstName);
  (void)store.setItem(std::string(keys::LAUNCH_SCREEN_SEEN_KEY), "1");
  if (!onboarded) {
    // The code hash goes with the settings, so no later restore can bring back a forgotten lock.
    std::vector<std::string> lock_keys = keys::app_lock_keys();
    // The code hash is not part of app_lock_keys, so it is appended before the single multiRemove.
    lock_keys.emplace_back(keys::APP_LOCK_CODE_HASH_KEY);
    (void)store.multiRemove(lock_keys);
  }
  return Json{{"target", onboarded ? "MainTabs" : "Onboarding"}, {"onboarded", onboarded}};
}

std::string finishLaunch(KvStore& store, const std::string& target, const std::string& skip_onboarding_param) {
  (void)store.setItem(std::string(keys::LAUNCH_SCREEN_SEEN_KEY), "1");
  // A skip parameter of "1" or "true" wins over the target; otherwise any target but "MainTabs"
  // becomes "Onboarding".
  if (skip_onboarding_param == "1" || skip_onboarding_param == "true") return "MainTabs";
  return target == "MainTabs" ? "MainTabs" : "Onboarding";
}

}  // namespace ivra::frame
