// Reminder planning, copy and delivery, with a pinned clock, zone and random source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <set>

#include "frame/i18n/locale_hooks.h"
#include "reminders/reminders.h"
#include "runtime/operations.h"
#include "test_support.h"
#include "frame/store/kv_store.h"

namespace ivra::reminders {
namespace {

using Json = nlohmann::json;

// Sets the TZ variable for as long as the object lives and puts back the earlier value, or unsets
// it, on destruction. TZ is process-wide, so every local-time conversion made while a scope is
// alive uses its zone, and nested or repeated scopes restore in reverse order.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    // The pointer from getenv may be invalidated by the setenv below, so the old value is copied
    // into previous_ first.
    const char* old = std::getenv("TZ");
    // Kept apart from previous_ so that an unset TZ is restored as unset, not as an empty string.
    had_ = old != nullptr;
    if (old) previous_ = old;
    setenv("TZ", zone, 1);
    // tzset makes the C library re-read TZ; without it, localtime-based conversions could keep
    // using the zone that was loaded earlier.
    tzset();
  }
  ~ZoneScope() {
    if (had_) {
      setenv("TZ", previous_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string previous_;
  bool had_ = false;
};

// An instant given as UTC wall time, so that expectations do not depend on the code under test.
int64_t utc(int year, int month, int day, int hour, int minute) {
  // Zero-initialised so that seconds and the DST flag are 0. timegm reads the fields as UTC and
  // normalises out-of-range values, so day 32 of January becomes 1 February.
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  // Seconds are turned into milliseconds because every instant in these tests, and in the code
  // under test, is in ms.
  return static_cast<int64_t>(timegm(&parts)) * 1000;
}

// Timers are kept, not run, so a test decides when delivery happens.
struct HeldScheduler : Scheduler {
  // Immediate tasks run inline, so their effects are visible as soon as post returns.
  void post(Task task) override { task(); }
  // Each delayed task is stored under a new id and its delay is recorded. Nothing here ever runs
  // it, so only a test's own call to deliverDueIvraReminders delivers anything.
  TimerId post_delayed(int64_t delay, Task task) override {
    delays.push_back(delay);
    // Pre-increment means ids start at 1, so 0 is never handed out.
    tasks[++next] = std::move(task);
    return next;
  }
  // Erasing an unknown or already cancelled id is a no-op for std::map.
  void cancel(TimerId id) override { tasks.erase(id); }
  std::map<TimerId, Task> tasks;
  // Every requested delay in request order, so a test can check the most recent wait the delivery
  // loop asked for.
  std::vector<int64_t> delays;
  TimerId next = 0;
};

// Bundles an in-memory store, a pinned clock and random source, the held scheduler and the
// Services built on them. It also records every reminder-due event it receives.
struct Fixture {
  // The seed defaults to 7, so copy picked at random is the same in every run unless a test passes
  // another seed. The listener is set in the body, after all members, services included, have been
  // built.
  explicit Fixture(int64_t now, uint64_t seed = 7) : environment(now, seed) {
    services.set_event_listener([this](const std::string& type, const Json& data) {
      // Only reminder-due events are kept, so shown lists exactly what delivery handed over, in
      // order.
      if (type == "checkins.reminderDue") shown.push_back(data);
    });
  }
  void set(const std::string& key, const Json& value) {
    // Strings are stored as raw text and everything else as serialised JSON. This lets a test
    // write a deliberately unparsable record, such as "{not json", through the same helper.
    ASSERT_TRUE(store->setItem(key, value.is_string() ? value.get<std::string>() : value.dump()).ok());
  }
  Json get(const std::string& key) {
    auto raw = store->getItem(key);
    // A failed read and a missing key both come back as null. With exceptions off, text that
    // cannot be parsed yields nlohmann's discarded value instead of throwing.
    if (!raw.ok() || !raw.value()) return nullptr;
    return Json::parse(*raw.value(), nullptr, false);
  }
  Result<Json> call(const std::string& method, const Json& params) {
    std::optional<Result<Json>> out;
    // The operation reports through the callback. *out is read right after invoke, so this helper
    // relies on the callback having run before invoke returns.
    all_operations().invoke(services, method, params, [&](Result<Json> result) { out = std::move(result); });
    return *out;
  }
  // Moves the pinned clock. Held timers do not fire because of this; delivery still waits for an
  // explicit call.
  void now(int64_t at) { environment.clock.pin(at); }
  Json scheduled() { return listScheduledIvraNotifications(services); }

  std::unique_ptr<KvStore> store = KvStore::open_in_memory();
  Environment environment;
  HeldScheduler scheduler;
  // Declared after store, environment and scheduler, because members are built in declaration
  // order and services takes references to all three.
  Services services{*store, environment, scheduler, ""};
  std::vector<Json> shown;
};

// ---- Time arithmetic across daylight-saving changes -----------------------------------------

TEST(ReminderLocalTime, WallTimesAroundDaylightSavingChanges) {
  // Berlin is UTC+1 in winter and UTC+2 in summer. For example, 10:00 on 15 January is 09:00 UTC,
  // and 10:00 on 15 July is 08:00 UTC.
  ZoneScope zone("Europe/Berlin");
  struct Case {
    const char* name;
    int year, month, day, hour, minute;
    int64_t expected;
  } cases[] = {
      {"winter", 2025, 1, 15, 10, 0, utc(2025, 1, 15, 9, 0)},
      {"summer", 2025, 7, 15, 10, 0, utc(2025, 7, 15, 8, 0)},
      // 02:30 does not exist on the night clocks go forward: it counts as 03:30 summer time.
      {"skipped by spring change", 2025, 3, 30, 2, 30, utc(2025, 3, 30, 1, 30)},
      // 02:30 happens twice on the night clocks go back: the first one counts.
      {"repeated by autumn change", 2025, 10, 26, 2, 30, utc(2025, 10, 26, 0, 30)},
      {"day overflow", 2025, 1, 32, 8, 0, utc(2025, 2, 1, 7, 0)},
  };
  for (const auto& c : cases) {
    // The expected values come from timegm on UTC fields, so they are independent of the
    // local-time conversion under test. The day-32 case also checks normalisation: 1 February
    // 08:00 winter time is 07:00 UTC.
    EXPECT_EQ(epochOfLocal(c.year, c.month, c.day, c.hour, c.minute), c.expected) << c.name;
  }
}

// ---- Quiet hours and next slot ---------------------------------------------------------------

TEST(ReminderPlan, QuietHoursMoveTimesToTheirEnd) {
  // In UTC, wall time and UTC are the same, so every expected value reads directly as the local
  // time.
  ZoneScope zone("UTC");
  NotificationSettings wrapping;  // 22:00 to 08:00
  NotificationSettings daytime;
  daytime.quietStartHour = 12;
  daytime.quietEndHour = 14;
  // A window whose start equals its end counts as no quiet hours at all, not as a full day.
  NotificationSettings none;
  none.quietStartHour = 8;
  none.quietEndHour = 8;
  struct Case {
    const char* name;
    const NotificationSettings* settings;
    int64_t at, expected;
  } cases[] = {
      {"23:10 moves to next morning", &wrapping, utc(2025, 1, 15, 23, 10), utc(2025, 1, 16, 8, 0)},
      {"06:30 moves to the same morning", &wrapping, utc(2025, 1, 15, 6, 30), utc(2025, 1, 15, 8, 0)},
      {"22:00 itself is quiet", &wrapping, utc(2025, 1, 15, 22, 0), utc(2025, 1, 16, 8, 0)},
      {"08:00 itself is not quiet", &wrapping, utc(2025, 1, 15, 8, 0), utc(2025, 1, 15, 8, 0)},
      {"daytime window", &daytime, utc(2025, 1, 15, 12, 30), utc(2025, 1, 15, 14, 0)},
      {"outside daytime window", &daytime, utc(2025, 1, 15, 11, 59), utc(2025, 1, 15, 11, 59)},
      {"start equals end: no quiet hours", &none, utc(2025, 1, 15, 3, 0), utc(2025, 1, 15, 3, 0)},
  };
  // The quiet window includes its start hour and excludes its end hour. A time inside it moves to
  // the end hour: the next day when it falls after a wrapping start (23:10 becomes 08:00
  // tomorrow), and the same day when it falls before the end (06:30 becomes 08:00 today).
  for (const auto& c : cases) EXPECT_EQ(moveIvraOutOfQuietHours(*c.settings, c.at), c.expected) << c.name;
}

// The log weighs an open as 1, a reply as 1.5 and a send as 2 per hour of day. Only entries from
// the last 30 days before now count.
TEST(ReminderPlan, HabitualHoursWeighSendsAndReplies) {
  ZoneScope zone("UTC");
  NotificationSettings settings;
  int64_t now = utc(2025, 1, 20, 12, 0);
  Json log = Json::array({
      {{"ts", utc(2025, 1, 19, 9, 10)}, {"kind", "open"}},    // 9: 1
      {{"ts", utc(2025, 1, 19, 18, 20)}, {"kind", "reply"}},  // 18: 1.5
      {{"ts", utc(2025, 1, 19, 21, 30)}, {"kind", "send"}},   // 21: 2
      {{"ts", utc(2025, 1, 18, 9, 40)}, {"kind", "open"}},    // 9: 2 (ties with 21, seen first)
      {{"ts", utc(2025, 1, 18, 7, 0)}, {"kind", "open"}},     // 7: 1
      {{"ts", utc(2024, 12, 1, 23, 0)}, {"kind", "send"}},    // older than 30 days: ignored
  });
  // The hours come back ordered by total weight, highest first. Ties keep the order in which an
  // hour first appears in the log, which puts 9 ahead of 21 at 2 each.
  HabitualHours hours = computeIvraHabitualHours(settings, log, now);
  EXPECT_EQ(hours.hours, (std::vector<int>{9, 21, 18}));
  EXPECT_EQ(hours.minute, 20);  // (10 + 20 + 30 + 40 + 0) / 5

  // With no activity, the result falls back to a single hour, 10, at minute 0. That matches the
  // default checkinHour that the settings cases normalise to.
  HabitualHours fallback = computeIvraHabitualHours(settings, Json::array(), now);
  EXPECT_EQ(fallback.hours, (std::vector<int>{10}));
  EXPECT_EQ(fallback.minute, 0);
}

// The smart check-in in two zones and across both daylight-saving changes.
TEST(ReminderPlan, SmartCheckinTable) {
  // Each case states its zone, its clock and the sends in the activity log. For example, in Berlin
  // winter a send at 20:30 UTC is 21:30 local, so the next day's 21:30 is 20:30 UTC. On the
  // spring-change day, 10:00 summer time is 08:00 UTC.
  struct Case {
    const char* name;
    const char* zone;
    int64_t now;
    Json activity;  // sends at these instants
    Json settings;
    int64_t expected;
  } cases[] = {
      {"no activity: the preferred hour next morning", "Europe/Berlin", utc(2025, 1, 15, 20, 30), Json::array(),
       Json::object(), utc(2025, 1, 16, 9, 0)},
      {"one send at 21:30: 21:30 the next day", "Europe/Berlin", utc(2025, 1, 15, 20, 30),
       Json::array({utc(2025, 1, 15, 20, 30)}), Json::object(), utc(2025, 1, 16, 20, 30)},
      {"usual hour inside quiet hours moves to its end", "UTC", utc(2025, 1, 15, 23, 0),
       Json::array({utc(2025, 1, 13, 23, 0), utc(2025, 1, 14, 23, 0), utc(2025, 1, 15, 23, 0)}), Json::object(),
       utc(2025, 1, 17, 8, 0)},
      {"no quiet hours keeps 23:00", "UTC", utc(2025, 1, 15, 23, 0),
       Json::array({utc(2025, 1, 14, 23, 0), utc(2025, 1, 15, 23, 0)}),
       Json{{"quietStartHour", 8}, {"quietEndHour", 8}}, utc(2025, 1, 16, 23, 0)},
      {"spring change: 10:00 summer time", "Europe/Berlin", utc(2025, 3, 29, 20, 30), Json::array(), Json::object(),
       utc(2025, 3, 30, 8, 0)},
      {"autumn change: 10:00 winter time", "Europe/Berlin", utc(2025, 10, 25, 19, 30), Json::array(), Json::object(),
       utc(2025, 10, 26, 9, 0)},
      {"usual 21:30 across the autumn change", "Europe/Berlin", utc(2025, 10, 25, 19, 30),
       Json::array({utc(2025, 10, 25, 19, 30)}), Json::object(), utc(2025, 10, 26, 20, 30)},
      {"a shorter quiet stretch", "UTC", utc(2025, 1, 15, 9, 0), Json::array({utc(2025, 1, 15, 9, 0)}),
       Json{{"checkinMinHours", 6}}, utc(2025, 1, 16, 9, 0)},
  };
  // Each case gets its own zone scope and a fresh fixture, so no store contents or timers carry
  // over between rows.
  for (const auto& c : cases) {
    ZoneScope zone(c.zone);
    Fixture f(c.now);
    Json log = Json::array();
    // Every activity instant becomes a send entry, the kind that carries the most weight in the
    // habitual-hour count.
    for (const auto& at : c.activity) log.push_back({{"ts", at}, {"kind", "send"}});
    if (!log.empty()) {
      f.set("ivra.notifications.activity.v1", log);
      // lastActivity is stored as the decimal text of the newest instant, in milliseconds.
      f.set("ivra.notifications.lastActivity", std::to_string(c.activity.back().get<int64_t>()));
    }
    // Settings are written only when a case gives some, so the other rows run on the defaults:
    // quiet hours 22 to 8 and hour 10.
    if (!c.settings.empty()) f.set("ivra.notifications.settings", c.settings);
    Json id = scheduleIvraSmartCheckinReminder(f.services);
    ASSERT_TRUE(id.is_string()) << c.name;
    Json list = f.scheduled();
    ASSERT_EQ(list.size(), 1u) << c.name;
    EXPECT_EQ(list[0]["scheduledFor"].get<int64_t>(), c.expected) << c.name;
    EXPECT_EQ(list[0]["kind"], kCheckinKind);
    // The planned check-in's identifier is also kept under its own key. cancelIvraCheckinReminder
    // and replanning both depend on that key.
    EXPECT_EQ(*f.store->getItem("ivra.notifications.checkin.id").value(), id.get<std::string>());
  }
}

// The default delay is 4 hours, and a requested 0 is raised to 1. A due time inside quiet hours
// moves to their end: 19:30 + 4 h is 23:30, which becomes 08:00 the next morning.
TEST(ReminderPlan, FollowupTable) {
  struct Case {
    const char* name;
    const char* zone;
    int64_t now;
    Json options;
    int64_t expected;
  } cases[] = {
      {"default delay", "UTC", utc(2025, 1, 15, 10, 0), Json::object(), utc(2025, 1, 15, 14, 0)},
      {"a delay of 0 still waits an hour", "UTC", utc(2025, 1, 15, 10, 0), Json{{"delayHours", 0}},
       utc(2025, 1, 15, 11, 0)},
      {"due at 23:30 moves to 08:00", "UTC", utc(2025, 1, 15, 19, 30), Json::object(), utc(2025, 1, 16, 8, 0)},
      // 00:30 winter time + 4 h is 05:30 summer time, inside quiet hours: 08:00 summer time.
      {"across the spring change", "Europe/Berlin", utc(2025, 3, 29, 23, 30), Json::object(), utc(2025, 3, 30, 6, 0)},
      // 00:30 summer time + 4 h is 03:30 winter time: 08:00 winter time.
      {"across the autumn change", "Europe/Berlin", utc(2025, 10, 25, 22, 30), Json::object(), utc(2025, 10, 26, 7, 0)},
  };
  for (const auto& c : cases) {
    ZoneScope zone(c.zone);
    Fixture f(c.now);
    Json options = c.options;
    // The thread id reappears in the planned reminder as data.uuid, the value delivery later hands
    // to the listener.
    options["threadId"] = "t1";
    Json id = scheduleIvraInactivityFollowupReminder(f.services, options);
    ASSERT_TRUE(id.is_string()) << c.name;
    Json list = f.scheduled();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["scheduledFor"].get<int64_t>(), c.expected) << c.name;
    EXPECT_EQ(list[0]["data"]["uuid"], "t1");
    EXPECT_EQ(list[0]["data"]["reminderSeries"], "inactivity_4h");
    // Follow-up identifiers are kept as a list under their own key. Here it holds just the one
    // planned.
    EXPECT_EQ(f.get("ivra.notifications.followup.ids"), Json::array({id}));
  }
}

TEST(ReminderPlan, CapsAndCancellingOneKind) {
  ZoneScope zone("UTC");
  Fixture f(utc(2025, 1, 15, 10, 0));
  // The daily cap counts reminders of every kind in the log whose scheduledFor lies within the
  // next 24 hours.
  f.set("ivra.notifications.settings", Json{{"maxPerDay", 2}});
  // Two reminders of another kind within the next 24 hours fill the daily cap.
  f.set("ivra.notifications.log.v1",
        Json::array({{{"id", "a"}, {"kind", "ivra-memory-approval"}, {"scheduledFor", utc(2025, 1, 15, 12, 0)}},
                     {{"id", "b"}, {"kind", "ivra-memory-approval"}, {"scheduledFor", utc(2025, 1, 15, 13, 0)}},
                     {{"id", "old"}, {"kind", "ivra-checkin"}, {"scheduledFor", utc(2025, 1, 1, 13, 0)}}}));
  // Reminders a and b (12:00 and 13:00 today) already fill a cap of 2, so the follow-up is refused
  // with null and nothing is scheduled. The entry from 1 January lies outside the window and does
  // not count.
  EXPECT_TRUE(scheduleIvraInactivityFollowupReminder(f.services, Json{{"threadId", "t"}}).is_null());
  EXPECT_TRUE(f.scheduled().empty());

  // With room for one, a check-in plans; planning it again first drops its own log entry.
  f.set("ivra.notifications.settings", Json{{"maxPerDay", 3}});
  Json first = scheduleIvraSmartCheckinReminder(f.services, Json{{"preferredHour", 15}});
  ASSERT_TRUE(first.is_string());
  // The second plan replaces the first: a new identifier, but still only one scheduled entry.
  // Dropping its own log entry before counting is also why a cap of 3 leaves room both times.
  Json second = scheduleIvraSmartCheckinReminder(f.services, Json{{"preferredHour", 16}});
  ASSERT_TRUE(second.is_string());
  EXPECT_NE(first, second);
  ASSERT_EQ(f.scheduled().size(), 1u);

  // Cancelling the check-in removes only check-in entries; the stale entry was pruned on write.
  ASSERT_TRUE(cancelIvraCheckinReminder(f.services).ok());
  Json log = f.get("ivra.notifications.log.v1");
  std::set<std::string> ids;
  for (const auto& entry : log) ids.insert(entry["id"].get<std::string>());
  // Cancelling leaves the other kind's entries alone. The 1 January entry is gone because writing
  // the log dropped entries already in the past.
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(f.scheduled().empty());
  EXPECT_EQ(f.get("ivra.notifications.checkin.id"), nullptr);
}

TEST(ReminderPlan, SwitchedOffPlansNothing) {
  ZoneScope zone("UTC");
  // Both the master switch and the two per-kind switches turned off must block each planner.
  for (const Json& settings : {Json{{"enabled", false}}, Json{{"checkinEnabled", false}, {"followupEnabled", false}}}) {
    Fixture f(utc(2025, 1, 15, 10, 0));
    f.set("ivra.notifications.settings", settings);
    EXPECT_TRUE(scheduleIvraSmartCheckinReminder(f.services).is_null()) << settings;
    EXPECT_TRUE(scheduleIvraInactivityFollowupReminder(f.services).is_null()) << settings;
    EXPECT_TRUE(f.scheduled().empty());
  }
}

// ---- Settings --------------------------------------------------------------------------------

TEST(ReminderSettings, StoredValuesAreNormalised) {
  // Values that are missing, non-numeric or out of range fall back to the defaults of 2 per day,
  // 14 per week and hour 10. A zero cap is kept as 0. A fractional hour is rounded, so 18.6 gives
  // 19. A stored value that is not an object gives all defaults.
  struct Case {
    Json stored;
    int maxPerDay, maxPerWeek, checkinHour;
  } cases[] = {
      {Json{{"maxPerWeek", 3}, {"maxPerDay", -1}}, 2, 14, 10},
      {Json{{"maxPerWeek", 0}, {"maxPerDay", 0}}, 0, 0, 10},
      {Json{{"maxPerWeek", "7"}, {"maxPerDay", "x"}, {"checkinHour", 31}}, 2, 14, 10},
      {Json{{"maxPerWeek", 7}, {"maxPerDay", 5}, {"checkinHour", 18.6}}, 5, 7, 19},
      {Json::array(), 2, 14, 10},
  };
  for (const auto& c : cases) {
    // Normalisation works on the raw stored JSON, so it must cope with any shape a record might
    // have.
    NotificationSettings s = normalizeIvraNotificationSettings(c.stored);
    EXPECT_EQ(s.maxPerDay, c.maxPerDay) << c.stored;
    EXPECT_EQ(s.maxPerWeek, c.maxPerWeek) << c.stored;
    EXPECT_EQ(s.checkinHour, c.checkinHour) << c.stored;
  }
}

TEST(ReminderSettings, SaveMergesAndRefusesBadInputAndUnreadableRecords) {
  ZoneScope zone("UTC");
  Fixture f(utc(2025, 1, 15, 10, 0));
  // The operation takes its arguments as a JSON array whose first element is the partial settings
  // object.
  auto saved = f.call("checkins.saveIvraNotificationSettings", Json::array({{{"maxPerDay", 4}}}));
  ASSERT_TRUE(saved.ok());
  saved = f.call("checkins.saveIvraNotificationSettings", Json::array({{{"followupDelayHours", 6}}}));
  ASSERT_TRUE(saved.ok());
  // The second save changes only followupDelayHours, so maxPerDay 4 from the first save survives:
  // saving merges into the stored record instead of replacing it.
  EXPECT_EQ(saved.value()["maxPerDay"], 4);
  EXPECT_EQ(saved.value()["followupDelayHours"], 6);
  EXPECT_EQ(f.get("ivra.notifications.settings")["maxPerDay"], 4);

  // A non-boolean switch, an hour of 24, an argument that is not an object, and no argument at all
  // are each refused with kInvalidArgument.
  for (const Json& params : {Json::array({{{"enabled", "yes"}}}), Json::array({{{"quietStartHour", 24}}}),
                             Json::array({"all"}), Json::array()}) {
    auto refused = f.call("checkins.saveIvraNotificationSettings", params);
    ASSERT_FALSE(refused.ok()) << params;
    EXPECT_EQ(refused.status().code(), StatusCode::kInvalidArgument) << params;
  }

  // Written as raw text, because set stores strings unchanged, so the record can no longer be
  // parsed.
  f.set("ivra.notifications.settings", std::string("{not json"));
  EXPECT_FALSE(f.call("checkins.loadIvraNotificationSettings", Json::array()).ok());
  EXPECT_FALSE(f.call("checkins.saveIvraNotificationSettings", Json::array({{{"enabled", true}}})).ok());
  // A save against an unreadable record fails without overwriting it, so the bad text is still
  // there afterwards.
  EXPECT_EQ(*f.store->getItem("ivra.notifications.settings").value(), "{not json");
}

TEST(ReminderSettings, SwitchingCheckinsOnSavesBeforePlanning) {
  ZoneScope zone("UTC");
  Fixture f(utc(2025, 1, 15, 10, 0));
  ASSERT_TRUE(f.call("checkins.saveIvraNotificationSettings", Json::array({{{"checkinEnabled", false}}})).ok());
  EXPECT_TRUE(f.scheduled().empty());
  // Turning check-ins on saves first and then plans, so the planner already sees checkinEnabled
  // true and one check-in appears.
  ASSERT_TRUE(f.call("checkins.saveIvraNotificationSettings", Json::array({{{"checkinEnabled", true}}})).ok());
  Json list = f.scheduled();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["kind"], kCheckinKind);

  // A new preferred time plans for that time; switching everything off cancels.
  ASSERT_TRUE(f.call("checkins.saveIvraNotificationSettings",
                     Json::array({{{"checkinHour", 18}, {"checkinMinute", 45}}}))
                  .ok());
  list = f.scheduled();
  ASSERT_EQ(list.size(), 1u);
  // At 10:00 UTC with default quiet hours, 18:45 today is still ahead and outside the quiet
  // window, so the plan stays on today.
  EXPECT_EQ(list[0]["scheduledFor"].get<int64_t>(), utc(2025, 1, 15, 18, 45));
  ASSERT_TRUE(f.call("checkins.saveIvraNotificationSettings", Json::array({{{"enabled", false}}})).ok());
  EXPECT_TRUE(f.scheduled().empty());
}

// ---- Delivery --------------------------------------------------------------------------------

TEST(ReminderDelivery, DueReminderIsHandedOverOnceEvenWhenTheClockGoesBack) {
  ZoneScope zone("UTC");
  Fixture f(utc(2025, 1, 15, 10, 0));
  // Delivery is started before the follow-up is planned, so planning asks the held scheduler for a
  // timer whose delay can then be checked.
  startIvraReminderDelivery(f.services);
  Json id = scheduleIvraInactivityFollowupReminder(f.services, Json{{"threadId", "t1"}, {"delayHours", 2}});
  ASSERT_TRUE(id.is_string());
  ASSERT_FALSE(f.scheduler.delays.empty());
  EXPECT_EQ(f.scheduler.delays.back(), 60000) << "long waits are polled so a changed clock is noticed";

  f.now(utc(2025, 1, 15, 11, 59));
  // A minute before the 12:00 due time nothing is delivered; at exactly 12:00 it is, so a reminder
  // is due once now reaches scheduledFor.
  EXPECT_EQ(deliverDueIvraReminders(f.services), 0);
  f.now(utc(2025, 1, 15, 12, 0));
  EXPECT_EQ(deliverDueIvraReminders(f.services), 1);
  ASSERT_EQ(f.shown.size(), 1u);
  EXPECT_EQ(f.shown[0]["identifier"], id);
  EXPECT_EQ(f.shown[0]["data"]["uuid"], "t1");
  EXPECT_FALSE(f.shown[0]["title"].get<std::string>().empty());
  // A second pass at the same instant delivers nothing, because the reminder was removed when it
  // was handed over.
  EXPECT_EQ(deliverDueIvraReminders(f.services), 0);

  // The clock is set back two hours and the same follow-up is planned again: the slot it gets has
  // already been shown, so it is not shown a second time.
  f.now(utc(2025, 1, 15, 10, 0));
  ASSERT_TRUE(scheduleIvraInactivityFollowupReminder(f.services, Json{{"threadId", "t1"}, {"delayHours", 2}}).is_string());
  f.now(utc(2025, 1, 15, 12, 0));
  EXPECT_EQ(deliverDueIvraReminders(f.services), 0);
  EXPECT_EQ(f.shown.size(), 1u);
  // Replanning from 10:00 with a 2-hour delay lands on the 12:00 slot already shown. Delivery
  // therefore skips it, and it leaves the scheduled list instead of staying there.
  EXPECT_TRUE(f.scheduled().empty());

  // A later slot is a new reminder.
  ASSERT_TRUE(scheduleIvraInactivityFollowupReminder(f.services, Json{{"threadId", "t1"}, {"delayHours", 1}}).is_string());
  f.now(utc(2025, 1, 15, 13, 0));
  EXPECT_EQ(deliverDueIvraReminders(f.services), 1);
}

TEST(ReminderDelivery, RepeatedLocalHourOfTheAutumnChangeShowsOnce) {
  ZoneScope zone("Europe/Berlin");
  // 02:00 summer time on the night clocks go back; the check-in prefers 02:30.
  Fixture f(utc(2025, 10, 26, 0, 0));
  // Start equals end turns quiet hours off, so 02:30 is not moved to 08:00.
  f.set("ivra.notifications.settings", Json{{"quietStartHour", 8}, {"quietEndHour", 8}});
  startIvraReminderDelivery(f.services);
  ASSERT_TRUE(scheduleIvraCheckinReminder(f.services, 2, 30).is_string());
  // 02:30 summer time is UTC+2, so it is 00:30 UTC.
  EXPECT_EQ(f.scheduled()[0]["scheduledFor"].get<int64_t>(), utc(2025, 10, 26, 0, 30)) << "the first 02:30";
  f.now(utc(2025, 10, 26, 0, 30));
  EXPECT_EQ(deliverDueIvraReminders(f.services), 1);

  // In the second 02:30 the check-in is planned again: not for this 02:30 again, but for the next
  // usual hour at the preferred minute (10:30 winter time).
  f.now(utc(2025, 10, 26, 1, 30));
  ASSERT_TRUE(scheduleIvraCheckinReminder(f.services, 2, 30).is_string());
  // 10:30 winter time is UTC+1, so it is 09:30 UTC. At 01:30 UTC, now is still earlier than that,
  // so nothing is due yet.
  EXPECT_EQ(f.scheduled()[0]["scheduledFor"].get<int64_t>(), utc(2025, 10, 26, 9, 30));
  EXPECT_EQ(deliverDueIvraReminders(f.services), 0);
  EXPECT_EQ(f.shown.size(), 1u);
}

TEST(ReminderDelivery, RemindersMissedWhileNotRunningAreShownOnce) {
  ZoneScope zone("UTC");
  Fixture f(utc(2025, 1, 15, 9, 0));
  // The check-in is planned for 10:00, and the follow-up, from 09:00 plus 3 hours, for 12:00. Both
  // are long past by the restart.
  ASSERT_TRUE(scheduleIvraSmartCheckinReminder(f.services, Json{{"preferredHour", 10}}).is_string());
  ASSERT_TRUE(scheduleIvraInactivityFollowupReminder(f.services, Json{{"threadId", "t2"}, {"delayHours", 3}}).is_string());
  ASSERT_EQ(f.scheduled().size(), 2u);

  // The program starts again two days later.
  f.now(utc(2025, 1, 17, 9, 30));
  // Starting delivery catches up on overdue reminders at once. The held timers are never run, so
  // everything shown below comes from this call.
  startIvraReminderDelivery(f.services);
  ASSERT_EQ(f.shown.size(), 1u);
  // The follow-up was due at 12:00, later than the check-in's 10:00, so it is the one handed over
  // for both.
  EXPECT_EQ(f.shown[0]["data"]["reminderKind"], kFollowupKind) << "the newest missed reminder stands for all";
  Json list = f.scheduled();
  ASSERT_EQ(list.size(), 1u) << "the check-in is planned again from now";
  EXPECT_EQ(list[0]["kind"], kCheckinKind);
  EXPECT_GT(list[0]["scheduledFor"].get<int64_t>(), utc(2025, 1, 17, 9, 30));
}

// ---- Copy ------------------------------------------------------------------------------------

std::vector<std::string> english_list(const std::string& path) {
  // Reads the English table entry at the given path as a list of strings, the source of the
  // expected body set below.
  return testing::english_text(path).get<std::vector<std::string>>();
}

TEST(ReminderCopy, CheckinWithTopicUsesTopicBodies) {
  std::set<std::string> bodies;
  // Forty seeds are enough to reach each of the three topic bodies. The final check needs the set
  // to hold exactly those three, with none left out and no others.
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    Fixture f(utc(2025, 1, 15, 10, 0), seed);
    Json copy = composeIvraReminderCopy(f.services, kCheckinKind, Json{{"topicTitle", "Stress"}, {"tone", "neutral"}});
    EXPECT_EQ(copy["title"], "Stress check-in");
    bodies.insert(copy["body"].get<std::string>());
    EXPECT_EQ(copy["data"]["reminderKind"], kCheckinKind);
    EXPECT_EQ(copy["data"]["route"], "ThoughtChat");
    // The topic key is derived from the title, here "Stress" giving "stress".
    EXPECT_EQ(copy["data"]["topicKey"], "stress");
    EXPECT_EQ(copy["aiUsed"], false);
  }
  EXPECT_EQ(bodies, (std::set<std::string>{"Let us pick up Stress now.", "Give me a quick update on Stress.",
                                            "What is the next step on Stress?"}));
}

TEST(ReminderCopy, SeededRandomSourcePicksTheSameCopy) {
  auto compose = [](uint64_t seed) {
    Fixture f(utc(2025, 1, 15, 10, 0), seed);
    // No topic title, summary or text of the person's: the bodies come from the default list.
    f.set("ivra.chat.lastTopicTitle", std::string(""));
    return composeIvraReminderCopy(f.services, kFollowupKind, Json{{"topicTitle", ""}});
  };
  // The same seed gives the same copy, because every random choice comes from the fixture's seeded
  // source.
  EXPECT_EQ(compose(11), compose(11));
  std::set<std::string> bodies;
  for (uint64_t seed = 1; seed <= 40; ++seed) bodies.insert(compose(seed)["body"].get<std::string>());
  auto expected = english_list("ivra.notifications.copy.followup.bodies.default");
  // Across the forty seeds, every default body appears and no other body does.
  EXPECT_EQ(bodies, std::set<std::string>(expected.begin(), expected.end()));
}

TEST(ReminderCopy, FirstNameToneAndTopicRules) {
  Fixture f(utc(2025, 1, 15, 10, 0), 3);
  f.set("profile.name", std::string("Sam Rivers"));
  Json followup = composeIvraReminderCopy(f.services, kFollowupKind, Json{{"topicTitle", "Sleep"}});
  std::string body = followup["body"];
  // The first word of profile.name is used as the greeting.
  EXPECT_EQ(body.rfind("Hey Sam, ", 0), 0u) << body;
  EXPECT_EQ(followup["title"], "Back to Sleep");
  // Follow-up copy carries no tone and, unlike the day-one preview below, asks for AI copy.
  EXPECT_FALSE(followup["data"].contains("tone"));
  EXPECT_EQ(followup["data"]["useAiCopy"], true);

  struct Case {
    Json payload;
    std::string topicKey;
  } cases[] = {
      {Json{{"topicKey", "adhd"}, {"topicTitle", "Work"}}, "focus"},
      {Json{{"topicKey", ""}, {"topicTitle", "Evening"}, {"lastUserText", "I can't sleep at night"}}, "sleep"},
      {Json{{"topicKey", "cognitive_behavioural_therapy"}, {"topicTitle", "x"}}, "cbt"},
      {Json{{"topicKey", "unknown"}, {"topicTitle", "My grief"}}, "grief"},
      {Json{{"topicKey", "unknown"}, {"topicTitle", "Feeling worthless"}}, "self_worth"},
  };
  for (const auto& c : cases) {
    Json copy = composeIvraReminderCopy(f.services, kCheckinKind, c.payload);
    EXPECT_EQ(copy["data"]["topicKey"], c.topicKey) << c.payload;
  }

  // A raw title "Chat" gives way to the topic's own title.
  Json chat = composeIvraReminderCopy(f.services, kCheckinKind, Json{{"topicKey", "anxiety"}, {"topicTitle", "Chat"}});
  EXPECT_NE(chat["data"]["topicTitle"], "Chat");
  EXPECT_FALSE(chat["data"]["topicTitle"].get<std::string>().empty());
}

// The check-in's tone follows the newest chat note with a mood or sentiment tag, whatever the
// tag's case; notes from elsewhere and hidden notes do not count.
TEST(ReminderCopy, ToneFollowsTheNewestTaggedChatNote) {
  // A note counts only when it is tagged ivra_chat and not hidden. last_seen orders notes, and the
  // newest one that qualifies decides.
  auto note = [](int64_t seen, Json tags, bool hidden = false) {
    return Json{{"type", "episodic"}, {"text", "A note"}, {"last_seen", seen}, {"tags", tags}, {"hidden", hidden}};
  };
  struct Case {
    const char* name;
    Json vault;
    std::string tone;
  } cases[] = {
      {"no tagged note", Json::array({note(5, {"ivra_chat"})}), "neutral"},
      {"a mood in capitals", Json::array({note(5, {"ivra_chat", "MOOD: Anxious"})}), "supportive"},
      {"a sentiment in mixed case", Json::array({note(5, {"ivra_chat", "Sentiment:Positive"})}), "celebrate"},
      {"the mood before the sentiment", Json::array({note(5, {"ivra_chat", "sentiment:negative", "mood:calm"})}), "celebrate"},
      {"the newest note wins",
       Json::array({note(9, {"ivra_chat", "mood:happy"}), note(3, {"ivra_chat", "mood:sad"})}), "celebrate"},
      {"a note from elsewhere", Json::array({note(9, {"journal", "mood:sad"}), note(3, {"ivra_chat", "mood:happy"})}),
       "celebrate"},
      {"a hidden note", Json::array({note(9, {"ivra_chat", "mood:sad"}, true), note(3, {"ivra_chat", "mood:happy"})}),
       "celebrate"},
      {"a word that only starts like the name", Json::array({note(5, {"ivra_chat", "moody:sad"})}), "neutral"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(utc(2025, 1, 15, 10, 0));
    // The check-in reads the memory vault from this key on each compose call, so each case's vault
    // is read fresh.
    f.set("bj.memory.vault.v1", c.vault);
    Json copy = composeIvraReminderCopy(f.services, kCheckinKind, Json{{"topicTitle", "Stress"}});
    EXPECT_EQ(copy["data"]["tone"], c.tone);
  }
}

TEST(ReminderCopy, DayOnePreviewForGrief) {
  Fixture f(utc(2025, 1, 15, 10, 0));
  f.set("ivra.chat.thread", std::string("thread-1"));
  Json copy = composeIvraReminderCopy(
      f.services, kFollowupKind,
      Json{{"reminderSeries", "ivra-d1-d28"}, {"habitDay", 1}, {"topicKey", "grief"}, {"topicTitle", "Losing Dad"}});
  // The title counts days out of 7, while habitTotalDays reports 28 for this series.
  EXPECT_EQ(copy["title"], "Day 1/7 Losing Dad");
  EXPECT_EQ(copy["body"], "Share one memory that matters in one line.");
  EXPECT_EQ(copy["data"]["habitDay"], 1);
  EXPECT_EQ(copy["data"]["habitTotalDays"], 28);
  // With no threadId in the payload, uuid comes from the stored chat thread.
  EXPECT_EQ(copy["data"]["uuid"], "thread-1");
  EXPECT_EQ(copy["data"]["useAiCopy"], false);

  // On day 12 a different, generic body is used, and the day number is still passed on in data.
  Json late = composeIvraReminderCopy(f.services, kFollowupKind, Json{{"habitDay", 12}, {"topicKey", "grief"}});
  EXPECT_EQ(late["body"], "Send one line so we can keep going.");
  EXPECT_EQ(late["data"]["habitDay"], 12);
}

TEST(ReminderCopy, SummariesAndBodiesAreCleaned) {
  // memory_summary is preferred to short_summary. Code fences, single quotes, unquoted keys and a
  // one-element array are all unwrapped, and plain text passes through unchanged.
  struct Unwrap {
    std::string input, expected;
  } unwraps[] = {
      {R"({"memory_summary": "Talked about exams", "short_summary": "exams"})", "Talked about exams"},
      {"```json\n{\"summary\": 'Work stress'}\n```", "Work stress"},
      {"{summary: plain value, other: x}", "plain value"},
      {"Just a sentence", "Just a sentence"},
      {"[\"quoted\"]", "quoted"},
  };
  for (const auto& c : unwraps) EXPECT_EQ(unwrapIvraReminderSummary(c.input), c.expected) << c.input;

  // Finishing collapses whitespace, drops bullets and double quotes, fixes spacing around commas
  // and adds a full stop. A body that already ends with "?" is left as it is.
  struct Finish {
    std::string input, expected;
  } finishes[] = {
      {"Take a breath \xE2\x80\x94 then write", "Take a breath, then write."},
      {"\xE2\x80\xA2 One \"small\" step ,now", "One small step, now."},
      {"Ready?", "Ready?"},
      {"  spaced   out  ", "spaced out."},
  };
  for (const auto& c : finishes) EXPECT_EQ(finishIvraReminderBody(c.input), c.expected) << c.input;

  // The summary feeds the topic when the payload names none.
  Fixture f(utc(2025, 1, 15, 10, 0));
  Json copy = composeIvraReminderCopy(
      f.services, kCheckinKind,
      Json{{"summary", R"({"memory_summary": "panic before the exam and worry"})"}, {"topicTitle", "Evening"}});
  // The unwrapped summary's words pick the topic key, which the payload's title "Evening" alone
  // would not.
  EXPECT_EQ(copy["data"]["topicKey"], "anxiety");
}

TEST(ReminderCopy, LanguageRefreshRewritesFutureRemindersAtTheSameTime) {
  ZoneScope zone("UTC");
  Fixture f(utc(2025, 1, 15, 10, 0));
  Json old_id = scheduleIvraInactivityFollowupReminder(f.services, Json{{"threadId", "t"}});
  ASSERT_TRUE(old_id.is_string());
  int64_t at = f.scheduled()[0]["scheduledFor"];
  // The refresh reports one rewritten reminder. It cancels the old one and plans a replacement
  // under a new identifier at the same instant.
  EXPECT_EQ(refreshIvraNotificationsForLocaleChange(f.services), 1);
  Json list = f.scheduled();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_NE(list[0]["identifier"], old_id);
  EXPECT_EQ(list[0]["scheduledFor"].get<int64_t>(), at);
  EXPECT_EQ(*f.store->getItem("ivra.notifications.followup.id").value(), list[0]["identifier"].get<std::string>());
  // Both the follow-up key and the log entry are updated to the new identifier, so a later cancel
  // still finds it.
  EXPECT_EQ(f.get("ivra.notifications.log.v1")[0]["id"], list[0]["identifier"]);
}

// Choosing another language rewrites what is planned in it; reminders already due stay as they are.
TEST(ReminderCopy, ChangingTheLanguageRewritesPlannedRemindersInIt) {
  ZoneScope zone("UTC");
  const std::vector<std::string> german_bodies = {"Bleib noch eine Minute bei mir.", "Schreib mir eine Zeile.",
                                                  "Ein kleiner Schritt jetzt."};
  // Installs a German table with one title pattern and the same three bodies for every tone. That
  // way, whichever tone and random pick the copy ends up with, the body must come from this list.
  i18n::replace_table_for_tests(
      "de", Json{{"ivra",
                  {{"notifications",
                    {{"copy",
                      {{"followup",
                        {{"topicTitle", "Zur\xC3\xBC"
                                        "ck zu %{topic}"},
                         {"bodies", {{"default", german_bodies}, {"supportive", german_bodies}, {"celebrate", german_bodies}}}}}}}}}}}});
  Fixture f(utc(2025, 1, 15, 10, 0));
  // English is selected first, so the next change is a real switch of language.
  ASSERT_TRUE(f.call("frame.setLocale", Json::array({"en"})).ok());
  ASSERT_TRUE(scheduleIvraInactivityFollowupReminder(f.services, Json{{"threadId", "t"}, {"topicTitle", "Exams"}})
                  .is_string());
  ASSERT_EQ(f.scheduled()[0]["title"], "Back to Exams");
  int64_t at = f.scheduled()[0]["scheduledFor"];

  // Switching to German rewrites the planned follow-up in German. The due time and thread stay the
  // same.
  ASSERT_TRUE(f.call("frame.setLocale", Json::array({"de"})).ok());
  Json list = f.scheduled();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["title"], "Zur\xC3\xBC"
                              "ck zu Exams");
  EXPECT_NE(std::find(german_bodies.begin(), german_bodies.end(), list[0]["body"].get<std::string>()),
            german_bodies.end())
      << list[0]["body"];
  EXPECT_EQ(list[0]["scheduledFor"].get<int64_t>(), at);
  EXPECT_EQ(list[0]["data"]["uuid"], "t");

  // The same language again changes nothing.
  std::string identifier = list[0]["identifier"];
  // A regional variant of the language already in use counts as no change, so the identifier stays
  // the same.
  ASSERT_TRUE(f.call("frame.setLocale", Json::array({"de-AT"})).ok());
  EXPECT_EQ(f.scheduled()[0]["identifier"], identifier);
  // Clears the German table so no later test sees it.
  i18n::replace_table_for_tests("de", Json::object());
}

}  // namespace
}  // namespace ivra::reminders
