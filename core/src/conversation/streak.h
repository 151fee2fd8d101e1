// The daily streak of chat days ("profile.ivra.streak.badges.v1") and the shared badge history
// ("event-counter-badge-history.v1"). Days are local calendar days of the core's clock and zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/status.h"

#include "text/reply_time_context.h"

namespace ivra {
class Services;
}

namespace ivra::conversation {

using Json = nlohmann::json;

struct StreakRecord {
  int64_t currentStreak = 0;
  int64_t longestStreak = 0;
  std::optional<std::string> lastActiveDayKey;
  std::vector<int64_t> unlockedThresholds;
};
StreakRecord normalizeStreakRecord(const Json& raw);
Json streakRecordToJson(const StreakRecord& record);

// 1, 3, then every count-up badge threshold of 7 or more.
const std::vector<int64_t>& IVRA_STREAK_THRESHOLDS();
struct CountUpBadge {
  int64_t threshold;
  const char* key;
};
const std::vector<CountUpBadge>& COUNT_UP_BADGES();
// The first badge whose threshold is above n, or none.
std::optional<CountUpBadge> findNextCountUpBadge(int64_t n);

using text::localDayKey;

struct StreakActivity {
  bool alreadyCountedToday = false;
  int64_t currentStreak = 0;
  std::vector<int64_t> newlyUnlockedThresholds;
};
// Records a chat day at `at_ms` (now when absent). Fails only when the store cannot be read;
// nothing is written then.
Result<StreakActivity> recordIvraChatStreakActivity(Services& services, std::optional<int64_t> at_ms = std::nullopt);
StreakRecord getIvraChatStreakStats(Services& services);

Json listBadgeAchievements(Services& services);
// Adds {counterId, counterTitle, threshold, earnedAt}; ignored when the same counter and threshold
// was earned within 1000 ms.
Status addBadgeAchievement(Services& services, const Json& badge);
Status clearBadgeHistory(Services& services);

inline constexpr const char* IVRA_STREAK_COUNTER_ID = "ivra.chat.daily.streak";
inline constexpr const char* IVRA_STREAK_COUNTER_TITLE = "Ivra daily check-ins";

// ISO 8601 in UTC with milliseconds, as toISOString writes it.
std::string isoTimestamp(int64_t epoch_ms);
// Parses what isoTimestamp writes (and plain "YYYY-MM-DDTHH:MM:SS[.mmm]Z"); none otherwise.
std::optional<int64_t> parseIsoTimestamp(const std::string& text);

}  // namespace ivra::conversation
