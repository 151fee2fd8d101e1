/*
 * Tests the daily chat streak and its badges against a real in-memory store and a fixed clock.
 * Each recorded chat is placed on a calendar day of the zone in the TZ variable, and that day
 * decides the result. The same day counts once, the next day extends the streak, and any other day
 * restarts it. A threshold badge is unlocked and added to the badge history only the first time it
 * is reached. The fixture's members are built in declaration order, so the zone is pinned and the
 * store exists before Services takes references to them.
 */
#include "conversation/streak.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "test_support.h"

namespace ivra::conversation {
namespace {

using ivra::testing::InlineScheduler;

// Pins the process zone for one test and restores it afterwards.
class ZoneScope {
 public:
  // Remembers both the earlier TZ value and whether TZ was set at all, so the destructor can put
  // back exactly that state.
  explicit ZoneScope(const char* zone) {
    const char* old = std::getenv("TZ");
    if (old) previous_ = old;
    had_ = old != nullptr;
    setenv("TZ", zone, 1);
    // tzset makes the C library read TZ again; without it, local-time conversions could keep using
    // the old zone.
    tzset();
  }
  ~ZoneScope() {
    if (had_) {
      setenv("TZ", previous_.c_str(), 1);
    } else {
      // Unsetting, rather than setting an empty value, returns the process to its default zone
      // when TZ was absent before.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string previous_;
  bool had_ = false;
};

// Milliseconds in 24 hours. Under UTC each added kDay lands on the next calendar day, which the
// UTC-based tests depend on.
constexpr int64_t kDay = 86400000;
constexpr int64_t kMonday = 1736157600000;  // 2025-01-06 10:00 UTC

class StreakTest : public ::testing::Test {
 protected:
  // Declared first, so UTC is in force before the other members are built. Members are destroyed
  // in reverse order, so it is also restored last.
  ZoneScope zone{"UTC"};
  // Must be declared before services, because services is built from *store and members are built
  // in declaration order.
  std::unique_ptr<KvStore> store = KvStore::open_in_memory();
  Environment environment{kMonday, 3};
  InlineScheduler scheduler;
  Services services{*store, environment, scheduler, ""};

  // Unwraps the result with value(), so each caller assumes that recording succeeds.
  StreakActivity record(int64_t at) { return recordIvraChatStreakActivity(services, at).value(); }
  std::vector<int64_t> badge_thresholds() {
    std::vector<int64_t> out;
    // Keeps the order of the history, which the assertions below show is newest first.
    for (const auto& badge : listBadgeAchievements(services)) out.push_back(badge["threshold"]);
    return out;
  }
};

TEST_F(StreakTest, ConsecutiveDaysBuildTheStreakAndUnlockBadgesOnce) {
  struct Step {
    int64_t at;
    bool already;
    int64_t streak;
    std::vector<int64_t> unlocked;
  };
  // Day offsets from kMonday run 0, 0, 1, 2, 2, 4, 3. The streak grows to 3 and unlocks badge 3.
  // Skipping day 3 drops it to 1. Stepping back to day 3 also gives 1, because any day other than
  // the next one restarts the streak.
  const std::vector<Step> steps = {
      {kMonday, false, 1, {1}},
      {kMonday + 3600000, true, 1, {}},
      {kMonday + kDay, false, 2, {}},
      {kMonday + 2 * kDay, false, 3, {3}},
      {kMonday + 2 * kDay + 60000, true, 3, {}},
      {kMonday + 4 * kDay, false, 1, {}},  // a missed day restarts; 1 and 3 are not awarded again
      {kMonday + 3 * kDay, false, 1, {}},  // a clock moved backwards restarts too
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    StreakActivity activity = record(steps[i].at);
    EXPECT_EQ(activity.alreadyCountedToday, steps[i].already) << "step " << i;
    EXPECT_EQ(activity.currentStreak, steps[i].streak) << "step " << i;
    EXPECT_EQ(activity.newlyUnlockedThresholds, steps[i].unlocked) << "step " << i;
  }
  StreakRecord stats = getIvraChatStreakStats(services);
  EXPECT_EQ(stats.longestStreak, 3);
  // The key is the day of the last call (kMonday plus 3 days), not the latest day seen (plus 4),
  // because the backward step overwrote it.
  EXPECT_EQ(stats.lastActiveDayKey, std::optional<std::string>("2025-01-09"));
  // Stored thresholds are ascending, while the history below lists the same badges newest first.
  EXPECT_EQ(stats.unlockedThresholds, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(badge_thresholds(), (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(listBadgeAchievements(services)[0]["counterId"], "ivra.chat.daily.streak");
}

TEST_F(StreakTest, ASevenDayBadgeIsAwardedOnlyOnceAcrossRestarts) {
  int64_t day = kMonday;
  for (int i = 0; i < 7; ++i, day += kDay) record(day);
  EXPECT_EQ(getIvraChatStreakStats(services).currentStreak, 7);
  // The loop has already moved day one step past the last chat, so this extra step leaves exactly
  // one calendar day without activity.
  day += kDay;  // a gap
  for (int i = 0; i < 7; ++i, day += kDay) record(day);
  EXPECT_EQ(getIvraChatStreakStats(services).currentStreak, 7);
  // The second run reaches 7 again but adds no second 7 badge.
  EXPECT_EQ(badge_thresholds(), (std::vector<int64_t>{7, 3, 1}));
}

TEST_F(StreakTest, DaysAreLocalDaysOfTheZone) {
  const int64_t late = 1736206200000;  // 2025-01-06 23:30 UTC
  const int64_t next = late + 3600000;  // 2025-01-07 00:30 UTC
  struct Case {
    const char* zone;
    int64_t second_streak;
    bool second_already;
  };
  // In UTC the two chats fall on consecutive days. In January, Los Angeles (UTC-8) puts both in
  // the same afternoon and Tokyo (UTC+9) puts both in the same morning, so the second chat counts
  // as already done.
  const Case cases[] = {{"UTC", 2, false}, {"America/Los_Angeles", 1, true}, {"Asia/Tokyo", 1, true}};
  for (const auto& c : cases) {
    ZoneScope scope(c.zone);
    // Clearing the history and the stored record gives each zone a fresh start; otherwise the
    // previous zone's days would carry over.
    ASSERT_TRUE(clearBadgeHistory(services).ok());
    ASSERT_TRUE(store->removeItem("profile.ivra.streak.badges.v1").ok());
    record(late);
    StreakActivity second = record(next);
    EXPECT_EQ(second.currentStreak, c.second_streak) << c.zone;
    EXPECT_EQ(second.alreadyCountedToday, c.second_already) << c.zone;
  }
  ZoneScope tokyo("Asia/Tokyo");
  // The late UTC evening is already the following day in Tokyo.
  EXPECT_EQ(localDayKey(late), "2025-01-07");
}

// Days are calendar days of the zone, not 24-hour spans: across a change to or from summer time
// the next calendar day continues the streak even when less or more than 24 hours have passed.
TEST_F(StreakTest, ADaylightSavingChangeNeitherBreaksNorDoublesADay) {
  ZoneScope zone_scope("America/New_York");
  struct Step {
    int64_t at;
    bool already;
    int64_t streak;
  };
  // 2025-03-09 02:00 local the clocks go forward; 2025-11-02 02:00 local they go back.
  const int64_t sat_spring = 1741492800000;  // 2025-03-08 23:00 EST
  const int64_t monday_spring = 1741579200000;  // 2025-03-10 00:00 EDT
  const int64_t sat_fall = 1762052400000;    // 2025-11-01 23:00 EDT
  const int64_t sun_fall_late = 1762142400000;  // 2025-11-02 23:00 EST (25 hours later, the next local day)
  // Sunday the 9th has only 23 hours. Monday at 00:00 is still the next calendar day, and 23:00 on
  // the same Monday is still that Monday.
  const std::vector<Step> spring = {
      {sat_spring, false, 1},
      {sat_spring + 3600000, false, 2},  // 00:00 EST on Sunday the 9th
      {monday_spring, false, 3},  // Monday the 10th, only 23 hours after Sunday began
      {monday_spring + 23 * 3600000, true, 3},  // 23:00 the same Monday
  };
  for (size_t i = 0; i < spring.size(); ++i) {
    StreakActivity activity = record(spring[i].at);
    EXPECT_EQ(activity.alreadyCountedToday, spring[i].already) << "spring step " << i;
    EXPECT_EQ(activity.currentStreak, spring[i].streak) << "spring step " << i;
  }
  // Removing the stored record makes the autumn pair start from an empty streak.
  ASSERT_TRUE(store->removeItem("profile.ivra.streak.badges.v1").ok());
  StreakActivity saturday = record(sat_fall);
  EXPECT_EQ(saturday.currentStreak, 1);
  // Sunday the 2nd lasts 25 hours; a chat at its very end is still the next day, not a gap.
  StreakActivity sunday = record(sun_fall_late);
  EXPECT_FALSE(sunday.alreadyCountedToday);
  EXPECT_EQ(sunday.currentStreak, 2);
  EXPECT_EQ(localDayKey(sun_fall_late), "2025-11-02");
}

TEST_F(StreakTest, StoredRecordIsNormalisedOnRead) {
  ASSERT_TRUE(store->setItem("profile.ivra.streak.badges.v1",
                             R"({"currentStreak":"x","longestStreak":2.7,"lastActiveDayKey":"2025-02-30",
                                 "unlockedThresholds":[3.4,1,1,-2,"7",0]})")
                  .ok());
  // Going by the numbers below, the non-numeric streak becomes 0 and 2.7 is truncated to 2. The
  // impossible day key is dropped. The threshold list keeps only positive whole values once,
  // ascending: 3.4 gives 3, the duplicate 1 is merged, and -2, "7" and 0 are dropped.
  StreakRecord stats = getIvraChatStreakStats(services);
  EXPECT_EQ(stats.currentStreak, 0);
  EXPECT_EQ(stats.longestStreak, 2);
  EXPECT_FALSE(stats.lastActiveDayKey);
  EXPECT_EQ(stats.unlockedThresholds, (std::vector<int64_t>{1, 3}));
  ASSERT_TRUE(store->setItem("profile.ivra.streak.badges.v1", "not json").ok());
  EXPECT_EQ(getIvraChatStreakStats(services).currentStreak, 0);
  // Recording over an unparseable record starts a new streak instead of failing.
  EXPECT_EQ(record(kMonday).currentStreak, 1);
}

TEST_F(StreakTest, BadgeHistoryIgnoresNearDuplicatesAndKeepsTwoHundred) {
  Json badge = {{"counterId", "c"}, {"counterTitle", "C"}, {"threshold", 7}, {"earnedAt", "2025-01-06T10:00:00.000Z"}};
  ASSERT_TRUE(addBadgeAchievement(services, badge).ok());
  badge["earnedAt"] = "2025-01-06T10:00:00.900Z";
  // Only 0.9 s after an identical badge, so it is not added; the entry 2 s later is added.
  ASSERT_TRUE(addBadgeAchievement(services, badge).ok());
  EXPECT_EQ(listBadgeAchievements(services).size(), 1u);
  badge["earnedAt"] = "2025-01-06T10:00:02.000Z";
  ASSERT_TRUE(addBadgeAchievement(services, badge).ok());
  EXPECT_EQ(listBadgeAchievements(services).size(), 2u);
  // Distinct thresholds 100 to 319, five seconds apart, bring the history to 222 entries. Only the
  // newest 200 remain, headed by threshold 319.
  for (int i = 0; i < 220; ++i) {
    badge["threshold"] = 100 + i;
    badge["earnedAt"] = isoTimestamp(kMonday + i * 5000);
    ASSERT_TRUE(addBadgeAchievement(services, badge).ok());
  }
  Json history = listBadgeAchievements(services);
  EXPECT_EQ(history.size(), 200u);
  EXPECT_EQ(history[0]["threshold"], 319) << "newest first";
  EXPECT_EQ(findNextCountUpBadge(7)->threshold, 14);
  // 365 has no later count-up badge, so the result is empty.
  EXPECT_FALSE(findNextCountUpBadge(365));
}

}  // namespace
}  // namespace ivra::conversation
