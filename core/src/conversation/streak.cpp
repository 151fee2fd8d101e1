/*
 * Keeps a daily chat streak and a shared badge history in the key-value store as JSON.
 * recordIvraChatStreakActivity reads and normalizes the streak record and compares its stored day
 * key with today's local day key. It then extends or restarts the count, writes the record back
 * and passes each newly reached threshold to addBadgeAchievement. The badge history is a
 * newest-first array of at most 200 entries, with duplicates dropped by counter, threshold and a
 * one-second window. Day keys become day numbers through a civil-calendar routine, so day gaps do
 * not depend on how long a clock day was.
 */
#include "conversation/streak.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <set>

#include "threads/threads.h"
#include "frame/store/key_catalogue.h"
#include "runtime/environment.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "runtime/text.h"

namespace ivra::conversation {

namespace {

// Upper bound on stored history entries; addBadgeAchievement drops the oldest ones by earnedAt
// beyond it.
constexpr size_t kBadgeHistoryLimit = 200;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the previous year, so a leap day always falls
  // at the end of the counted year.
  y -= m <= 2;
  // Eras are 400-year blocks of 146097 days; subtracting 399 first makes the division round toward
  // minus infinity for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the shifted year counted from March. The 153/5 term adds up the 30- and 31-day month
  // lengths: March gives 0, and April (index 1) gives (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  // Day within the era: 365 per year, plus one day every fourth year, minus one every hundredth.
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant moves the origin from the start of era zero to the epoch, so the epoch's own date
  // gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Day number of a valid "YYYY-MM-DD", or none.
std::optional<int64_t> day_number(const std::string& key) {
  // Only the exact ten-character shape passes. Every digit position is checked before std::stoi
  // runs on the substrings.
  if (key.size() != 10 || key[4] != '-' || key[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (key[i] < '0' || key[i] > '9') return std::nullopt;
  }
  int year = std::stoi(key.substr(0, 4));
  unsigned month = static_cast<unsigned>(std::stoi(key.substr(5, 2)));
  unsigned day = static_cast<unsigned>(std::stoi(key.substr(8, 2)));
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Month and day are checked against the month table, so days_from_civil only sees real dates; a
  // 29th of February passes only in a leap year.
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  // Gregorian rule: every fourth year is a leap year, except centuries not divisible by 400.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  unsigned limit = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > limit) return std::nullopt;
  return days_from_civil(year, month, day);
}

// Reads a stored count leniently. Non-numbers, NaN, infinities and negatives become 0, and
// fractions are floored, so 4.9 gives 4.
int64_t counter_of(const Json& value) {
  if (!value.is_number()) return 0;
  double n = value.get<double>();
  if (!std::isfinite(n) || n < 0) return 0;
  return static_cast<int64_t>(std::floor(n));
}

}  // namespace

// Thresholds are in ascending order, which findNextCountUpBadge relies on to return the first
// higher one.
const std::vector<CountUpBadge>& COUNT_UP_BADGES() {
  static const std::vector<CountUpBadge> badges = {{7, "spark7"},        {14, "steady14"},     {30, "momentum30"},
                                                   {90, "resilient90"}, {180, "steadfast180"}, {365, "year365"}};
  return badges;
}

// Built once from COUNT_UP_BADGES as 1, 3, 7, 14, 30, 90, 180, 365. Because the list is ascending,
// newly unlocked thresholds are reported in ascending order too.
const std::vector<int64_t>& IVRA_STREAK_THRESHOLDS() {
  static const std::vector<int64_t> thresholds = [] {
    std::vector<int64_t> out = {1, 3};
    for (const auto& badge : COUNT_UP_BADGES()) {
      if (badge.threshold >= 7) out.push_back(badge.threshold);
    }
    return out;
  }();
  return thresholds;
}

// With n = 14 this returns the 30 badge, since 14 is not above 14; from 365 on nothing is left.
std::optional<CountUpBadge> findNextCountUpBadge(int64_t n) {
  for (const auto& badge : COUNT_UP_BADGES()) {
    if (badge.threshold > n) return badge;
  }
  return std::nullopt;
}

std::string isoTimestamp(int64_t epoch_ms) {
  // Integer division truncates toward zero, so negative times are corrected below: -1 ms gives
  // seconds -1 and millis 999 instead of seconds 0 and millis -1.
  int64_t seconds = epoch_ms / 1000;
  int64_t millis = epoch_ms % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  // gmtime_r fills the local tm, so concurrent calls share no static buffer.
  gmtime_r(&time, &utc);
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  return buffer;
}

std::optional<int64_t> parseIsoTimestamp(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  int consumed = 0;
  // %n stores how many characters the six fields used and is not counted in sscanf's result, so 6
  // means every field was read.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &consumed) != 6) {
    return std::nullopt;
  }
  std::string rest = text.substr(static_cast<size_t>(consumed));
  if (!rest.empty() && rest[0] == '.') {
    size_t digits = 1;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    // The fraction is padded with zeros and cut to three digits: ".5" gives 500, ".12345" gives
    // 123, and a bare "." gives 0.
    std::string fraction = (rest.substr(1, digits - 1) + "000").substr(0, 3);
    millis = std::stoi(fraction);
    rest = rest.substr(digits);
  }
  // Only a "Z" suffix is accepted; an offset such as "+02:00" gives none.
  if (rest != "Z") return std::nullopt;
  char key[16];
  // The date is rebuilt as a day key so that day_number validates it, rejecting for example a 31st
  // in a 30-day month.
  std::snprintf(key, sizeof key, "%04d-%02d-%02d", year, month, day);
  auto days = day_number(key);
  if (!days) return std::nullopt;
  // Milliseconds since the epoch, from the day number plus the time of day.
  return ((*days * 24 + hour) * 60 + minute) * 60000LL + second * 1000LL + millis;
}

// Stored JSON becomes a record that keeps these rules: counts are non-negative integers,
// longestStreak is at least currentStreak, the day key is a valid date or absent, and thresholds
// are positive, unique and ascending. A non-object gives an all-zero record.
StreakRecord normalizeStreakRecord(const Json& raw) {
  StreakRecord record;
  if (!raw.is_object()) return record;
  record.currentStreak = counter_of(raw.value("currentStreak", Json(nullptr)));
  // Raising longest to current keeps a stored record whose current value exceeds its longest one
  // consistent.
  record.longestStreak = std::max(counter_of(raw.value("longestStreak", Json(nullptr))), record.currentStreak);
  Json day = raw.value("lastActiveDayKey", Json(nullptr));
  if (day.is_string() && day_number(day.get<std::string>())) record.lastActiveDayKey = day.get<std::string>();
  std::set<int64_t> thresholds;
  Json list = raw.value("unlockedThresholds", Json::array());
  if (list.is_array()) {
    for (const auto& item : list) {
      if (!item.is_number()) continue;
      // The std::set drops duplicates and sorts, and non-positive values are skipped, so [3, 3, 0,
      // 1] becomes [1, 3].
      double rounded = text::round_half_up(item.get<double>());
      if (std::isfinite(rounded) && rounded > 0) thresholds.insert(static_cast<int64_t>(rounded));
    }
  }
  record.unlockedThresholds.assign(thresholds.begin(), thresholds.end());
  return record;
}

Json streakRecordToJson(const StreakRecord& record) {
  return Json{{"currentStreak", record.currentStreak},
              {"longestStreak", record.longestStreak},
              {"lastActiveDayKey", record.lastActiveDayKey ? Json(*record.lastActiveDayKey) : Json(nullptr)},
              {"unlockedThresholds", record.unlockedThresholds}};
}

// A read error and a missing key both give an empty record, whereas recordIvraChatStreakActivity
// returns the read error.
StreakRecord getIvraChatStreakStats(Services& services) {
  auto stored = readJsonKey(services, std::string(keys::IVRA_STREAK_BADGES_KEY));
  if (!stored.ok() || !stored.value()) return {};
  return normalizeStreakRecord(*stored.value());
}

Result<StreakActivity> recordIvraChatStreakActivity(Services& services, std::optional<int64_t> at_ms) {
  // An explicit at_ms sets both the day key and the earnedAt of any new badge.
  int64_t moment = at_ms.value_or(services.clock().now_ms());
  auto stored = readJsonKey(services, std::string(keys::IVRA_STREAK_BADGES_KEY));
  if (!stored.ok()) return stored.status();
  StreakRecord record = stored.value() ? normalizeStreakRecord(*stored.value()) : StreakRecord{};
  std::string today = localDayKey(moment);

  StreakActivity activity;
  // A second chat on the same local day changes nothing and writes nothing.
  if (record.lastActiveDayKey && *record.lastActiveDayKey == today) {
    activity.alreadyCountedToday = true;
    activity.currentStreak = record.currentStreak;
    return activity;
  }
  // Whole civil days between the two dates; the same as local midnights divided by a day and
  // rounded, without the 23- and 25-hour days of a zone change getting in the way.
  int64_t gap = 0;
  if (record.lastActiveDayKey) gap = *day_number(today) - *day_number(*record.lastActiveDayKey);
  // Only a gap of exactly one day extends the streak; a longer gap, or a negative one after the
  // clock moved back, restarts at 1. With stored day 100 and streak 4, today 101 gives 5 and today
  // 103 gives 1.
  int64_t streak = record.lastActiveDayKey && gap == 1 ? record.currentStreak + 1 : 1;

  std::set<int64_t> unlocked(record.unlockedThresholds.begin(), record.unlockedThresholds.end());
  // Any threshold at or below the streak that is not yet unlocked is new: at streak 3 with [1]
  // stored, 3 is added. Thresholds unlocked in an earlier streak are not reported again.
  for (int64_t threshold : IVRA_STREAK_THRESHOLDS()) {
    if (threshold <= streak && !unlocked.count(threshold)) activity.newlyUnlockedThresholds.push_back(threshold);
  }
  for (int64_t threshold : activity.newlyUnlockedThresholds) unlocked.insert(threshold);
  record.currentStreak = streak;
  record.longestStreak = std::max(record.longestStreak, streak);
  record.lastActiveDayKey = today;
  record.unlockedThresholds.assign(unlocked.begin(), unlocked.end());
  // The record is written before any badge; if this write fails, its status is returned and no
  // badges are added.
  IVRA_TRY_STATUS(services.store().setItem(std::string(keys::IVRA_STREAK_BADGES_KEY), streakRecordToJson(record).dump()));
  activity.currentStreak = streak;

  // Badge statuses are discarded, so a failed history write does not fail the recorded activity.
  for (int64_t threshold : activity.newlyUnlockedThresholds) {
    (void)addBadgeAchievement(services, Json{{"counterId", IVRA_STREAK_COUNTER_ID},
                                             {"counterTitle", IVRA_STREAK_COUNTER_TITLE},
                                             {"threshold", threshold},
                                             {"earnedAt", isoTimestamp(moment)}});
  }
  return activity;
}

// Only object items are kept; a missing, unreadable or non-array value gives an empty array.
Json listBadgeAchievements(Services& services) {
  auto stored = readJsonKey(services, std::string(keys::EVENT_COUNTER_BADGE_HISTORY_KEY));
  if (!stored.ok() || !stored.value() || !stored.value()->is_array()) return Json::array();
  Json out = Json::array();
  for (const auto& item : *stored.value()) {
    if (item.is_object()) out.push_back(item);
  }
  return out;
}

Status addBadgeAchievement(Services& services, const Json& badge) {
  // This read only surfaces a store error; the entries themselves come from listBadgeAchievements,
  // which filters out non-objects.
  auto stored = readJsonKey(services, std::string(keys::EVENT_COUNTER_BADGE_HISTORY_KEY));
  if (!stored.ok()) return stored.status();
  Json history = listBadgeAchievements(services);
  std::string counter = badge.value("counterId", "");
  // A missing or non-numeric threshold counts as 0 for the duplicate check.
  double threshold = badge.contains("threshold") && badge["threshold"].is_number() ? badge["threshold"].get<double>() : 0;
  // Without a string earnedAt, the current clock time is used and also stored.
  std::string earned = badge.contains("earnedAt") && badge["earnedAt"].is_string() ? badge["earnedAt"].get<std::string>()
                                                                                  : isoTimestamp(services.clock().now_ms());
  auto earned_ms = parseIsoTimestamp(earned);
  for (const auto& item : history) {
    if (item.value("counterId", "") != counter || !item.contains("threshold") || !item["threshold"].is_number() ||
        item["threshold"].get<double>() != threshold) {
      continue;
    }
    auto other = item.contains("earnedAt") && item["earnedAt"].is_string()
                     ? parseIsoTimestamp(item["earnedAt"].get<std::string>())
                     : std::nullopt;
    // The same counter with a numerically equal threshold within one second counts as already
    // recorded and returns Ok without writing. If either time does not parse, the item is not
    // treated as a duplicate.
    if (earned_ms && other && std::llabs(*earned_ms - *other) <= 1000) return Status::Ok();
  }
  // A version 4 UUID from the core's random source.
  std::string hex;
  static constexpr char kHex[] = "0123456789abcdef";
  // 32 hex digits, one random draw each.
  for (int i = 0; i < 32; ++i) hex.push_back(kHex[services.random().next_u64() % 16]);
  // Position 12 starts the third group and holds the version digit 4.
  hex[12] = '4';
  // Position 16 starts the fourth group and gets one of 8, 9, a or b.
  hex[16] = kHex[8 + (services.random().next_u64() % 4)];
  std::string id = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
                   hex.substr(20);
  Json entry = {{"id", id},
                {"counterId", counter},
                {"counterTitle", badge.value("counterTitle", "")},
                {"threshold", badge.contains("threshold") ? badge["threshold"] : Json(0)},
                {"earnedAt", earned}};
  std::vector<Json> list(history.begin(), history.end());
  // The new entry goes first, so the stable sort keeps it ahead of entries with the same time.
  list.insert(list.begin(), entry);
  std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
    auto ta = a.contains("earnedAt") && a["earnedAt"].is_string() ? parseIsoTimestamp(a["earnedAt"].get<std::string>()) : std::nullopt;
    auto tb = b.contains("earnedAt") && b["earnedAt"].is_string() ? parseIsoTimestamp(b["earnedAt"].get<std::string>()) : std::nullopt;
    // Sorted newest first; missing or unparsable times count as 0 and sink to the end.
    return ta.value_or(0) > tb.value_or(0);
  });
  // Trimming after the sort drops the oldest entries.
  if (list.size() > kBadgeHistoryLimit) list.resize(kBadgeHistoryLimit);
  Status written = services.store().setItem(std::string(keys::EVENT_COUNTER_BADGE_HISTORY_KEY), Json(list).dump());
  if (!written.ok()) std::fprintf(stderr, "[eventCounterAchievements] Failed to persist history\n");
  return written;
}

Status clearBadgeHistory(Services& services) {
  // Removes the whole history key; the streak record stays.
  return services.store().removeItem(std::string(keys::EVENT_COUNTER_BADGE_HISTORY_KEY));
}

}  // namespace ivra::conversation
