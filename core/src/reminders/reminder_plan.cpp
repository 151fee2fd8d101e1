/*
 * Plans, stores, cancels and delivers local reminder notifications from lists kept in the
 * key-value store. Each planned reminder is appended to the scheduled list under kScheduledKey
 * with an identifier, content and a date trigger. It is also logged under the notifications log,
 * which the daily and weekly caps count, and its identifier is kept under a per-kind id key so
 * that cancelling by kind can find it. Slot times come from the recent activity list (habitual
 * hours), quiet hours and a local-time conversion that handles offset changes. Delivery only runs
 * after startIvraReminderDelivery has set the started flag; from then on a timer is re-armed
 * toward the earliest trigger after every change to the scheduled list.
 */
#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <set>
#include "runtime/json_limits.h"

#include "threads/threads.h"
#include "frame/boot.h"
#include "frame/i18n/i18n.h"
#include "frame/store/key_catalogue.h"
#include "reminders/reminders.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "frame/store/parsed_text.h"

namespace ivra::reminders {

namespace {

// prune_log drops planned-reminder log entries whose time (scheduledFor, else createdAt) is more
// than seven days before now.
constexpr int64_t kLogKeepMs = 7 * kDayMs;
// Only activity from the last thirty days counts toward habitual hours.
constexpr int64_t kHabitWindowMs = 30 * kDayMs;
// The activity list is trimmed from the front to its newest 120 entries.
constexpr size_t kActivityKeep = 120;
// The delivery timer never sleeps longer than this, so a wall clock that jumps is noticed soon.
constexpr int64_t kDeliveryPollMs = 60000;

// Gives the fallback when the store fails, the key is missing or the text does not parse; unlike
// read_list it neither checks the shape nor goes through the memo.
Json read_json(Services& services, const std::string& key, Json fallback) {
  auto raw = services.store().getItem(key);
  if (!raw.ok() || !raw.value()) return fallback;
  Json parsed = parse_json_bounded(*raw.value());
  if (parsed.is_discarded()) return fallback;
  return parsed;
}

// The lists read or written last, one per key, kept with their text: a send records its activity
// twice and plans from the same log.
struct ListMemo {
  // One memo slot per store key, created on first use by operator[].
  std::map<std::string, ParsedText<Json>, std::less<>> by_key;
};

// A list under a key: [] when missing; an error when the store fails or the value is not a list,
// so that a write never replaces what could not be read.
Result<Json> read_list(Services& services, const std::string& key) {
  // The decoder turns text that is not a JSON array into a Corruption status, and the last lambda
  // supplies an empty array when the key is missing.
  auto list = services.state<ListMemo>().by_key[key].read(
      services.store(), key,
      [&](const std::string& text) -> Result<Json> {
        Json parsed = parse_json_bounded(text);
        if (!parsed.is_array()) return Status::Corruption(key + " cannot be read");
        return parsed;
      },
      [] { return Json::array(); });
  if (!list.ok()) return list.status();
  return *list.value();
}

// The store write comes first, so the memo is only updated with text that was actually stored.
Status write_list(Services& services, const std::string& key, Json entries) {
  std::string text = entries.dump();
  IVRA_TRY_STATUS(services.store().setItem(key, text));
  services.state<ListMemo>().by_key[key].keep(key, std::move(text), std::move(entries));
  return Status::Ok();
}

// Gives an empty string both on store failure and when the key is missing; callers treat empty as
// absent.
std::string read_text(Services& services, const std::string& key) {
  auto raw = services.store().getItem(key);
  if (!raw.ok() || !raw.value()) return "";
  return *raw.value();
}

// Accepts JSON numbers and numeric strings and truncates toward zero. std::stod also takes a
// leading numeric prefix, so "12abc" gives 12. Text with no number, and infinite or NaN values,
// give nullopt, and exceptions from stod are swallowed.
std::optional<int64_t> number_of(const Json& value) {
  if (value.is_number() && std::isfinite(value.get<double>())) return static_cast<int64_t>(value.get<double>());
  if (value.is_string()) {
    try {
      size_t used = 0;
      double parsed = std::stod(value.get<std::string>(), &used);
      if (used > 0 && std::isfinite(parsed)) return static_cast<int64_t>(parsed);
    } catch (...) {
    }
  }
  return std::nullopt;
}

// Minutes since local midnight: 07:30 gives 450.
int minute_of_day(int64_t epoch_ms) {
  std::tm local = Clock::local_time(epoch_ms);
  return local.tm_hour * 60 + local.tm_min;
}

// ---- The scheduled-notification list ------------------------------------------------------

struct ReminderDeliveryState {
  // Set once by startIvraReminderDelivery; until then arm_delivery_timer does nothing.
  bool started = false;
  TimerId timer = 0;
  // True while `timer` names a posted task that has not yet run or been cancelled.
  bool armed = false;
};

void arm_delivery_timer(Services& services);

// Takes the first positive time among content.data.scheduledFor and then trigger.date,
// trigger.timestamp and trigger.value. A result of 0 means the entry has no time, and deliver_due
// treats such an entry as already due.
int64_t trigger_time(const Json& entry) {
  if (entry.contains("content") && entry["content"].contains("data")) {
    if (auto at = number_of(entry["content"]["data"].value("scheduledFor", Json())); at && *at > 0) return *at;
  }
  const Json trigger = entry.value("trigger", Json::object());
  for (const char* field : {"date", "timestamp", "value"}) {
    if (auto at = number_of(trigger.value(field, Json())); at && *at > 0) return *at;
  }
  return 0;
}

// Entries that are not objects, have no content or have non-object data give an empty kind, so
// they match no named kind.
std::string kind_of(const Json& entry) {
  if (!entry.is_object() || !entry.contains("content")) return "";
  const Json data = entry["content"].value("data", Json::object());
  return data.is_object() ? data.value("reminderKind", "") : "";
}

// The group spans the read and the write of the list so both commit together; a failed read
// returns before anything is written. The identifier is "ivra-", the current milliseconds, "-" and
// six random base36 characters. The timer is re-armed after the commit so that a new earlier entry
// is picked up.
Result<std::string> facility_schedule(Services& services, const Json& content, int64_t at) {
  KvStore::Group group(services.store());
  auto list = read_list(services, kScheduledKey);
  if (!list.ok()) return list.status();
  std::string identifier = "ivra-" + std::to_string(services.clock().now_ms()) + "-" + services.random().base36(6);
  list.value().push_back(Json{{"identifier", identifier}, {"content", content}, {"trigger", {{"type", "date"}, {"date", at}}}});
  IVRA_TRY_STATUS(services.store().setItem(kScheduledKey, list.value().dump()));
  IVRA_TRY_STATUS(group.commit());
  arm_delivery_timer(services);
  return identifier;
}

// An empty set returns before touching the store or the timer.
Status facility_cancel(Services& services, const std::set<std::string>& identifiers) {
  if (identifiers.empty()) return Status::Ok();
  KvStore::Group group(services.store());
  auto list = read_list(services, kScheduledKey);
  if (!list.ok()) return list.status();
  Json kept = Json::array();
  for (const auto& entry : list.value()) {
    if (entry.is_object() && identifiers.count(entry.value("identifier", ""))) continue;
    kept.push_back(entry);
  }
  // The list is rewritten only when some entry was actually removed.
  if (kept.size() != list.value().size()) IVRA_TRY_STATUS(services.store().setItem(kScheduledKey, kept.dump()));
  IVRA_TRY_STATUS(group.commit());
  arm_delivery_timer(services);
  return Status::Ok();
}

// A failed read gives an empty list. Only objects with a string identifier pass, so callers'
// get<std::string>() on "identifier" does not throw.
Json facility_list(Services& services) {
  auto list = read_list(services, kScheduledKey);
  if (!list.ok()) return Json::array();
  Json out = Json::array();
  for (const auto& entry : list.value()) {
    if (entry.is_object() && entry.contains("identifier") && entry["identifier"].is_string()) out.push_back(entry);
  }
  return out;
}

// ---- The planned-reminder log ---------------------------------------------------------------

Json prune_log(const Json& log, int64_t now) {
  // Non-object entries are dropped, as are entries with no usable time. For example, with now at
  // day 10, an entry scheduled for day 2.5 is dropped and one from day 3.5 is kept.
  Json kept = Json::array();
  for (const auto& entry : log) {
    if (!entry.is_object()) continue;
    auto at = number_of(entry.value("scheduledFor", Json()));
    if (!at) at = number_of(entry.value("createdAt", Json()));
    if (!at || *at < now - kLogKeepMs) continue;
    kept.push_back(entry);
  }
  return kept;
}

// Counts only entries scheduled from now on: those within the next day and those within the next
// seven days. A cap of 0 or less means unlimited. The check refuses once a count has reached its
// cap, so with maxPerDay 2 and two pending within the day, a third is refused.
bool within_caps(const NotificationSettings& settings, const Json& log, int64_t now) {
  int day = 0, week = 0;
  for (const auto& entry : log) {
    auto at = number_of(entry.value("scheduledFor", Json()));
    if (!at || *at < now) continue;
    if (*at < now + kDayMs) ++day;
    if (*at < now + 7 * kDayMs) ++week;
  }
  if (settings.maxPerDay > 0 && day >= settings.maxPerDay) return false;
  if (settings.maxPerWeek > 0 && week >= settings.maxPerWeek) return false;
  return true;
}

// Plans one reminder: caps, schedule, identifier under `id_key`, log entry. Null when refused.
Json plan_reminder(Services& services, const std::string& kind, int64_t at, const Json& copy, const std::string& id_key,
                   bool skip_caps = false) {
  // Unreadable or disabled settings refuse before anything is read or written.
  auto settings = readIvraNotificationSettings(services);
  if (!settings.ok() || !settings.value().enabled) return nullptr;
  int64_t now = services.clock().now_ms();
  if (!skip_caps) {
    auto log = read_list(services, std::string(keys::NOTIFICATIONS_LOG_KEY));
    // A log that cannot be read refuses the reminder rather than skipping the caps.
    if (!log.ok()) return nullptr;
    if (!within_caps(settings.value(), prune_log(log.value(), now), now)) return nullptr;
  }
  Json data = copy.value("data", Json::object());
  // Stamping scheduledFor into data makes trigger_time find the time there first.
  data["scheduledFor"] = at;
  Json content{{"title", copy.value("title", "")}, {"body", copy.value("body", "")}, {"data", data}};
  // facility_schedule commits the scheduled entry in its own group before the log group below is
  // opened.
  auto identifier = facility_schedule(services, content, at);
  if (!identifier.ok()) return nullptr;
  KvStore::Group group(services.store());
  auto log = read_list(services, std::string(keys::NOTIFICATIONS_LOG_KEY));
  // When the log cannot be read it is left untouched, but the id key is still written.
  Json pruned = log.ok() ? prune_log(log.value(), now) : Json();
  if (log.ok()) {
    // The log entry ties the identifier to its kind, which lets cancelIvraReminderKind remove it
    // later.
    pruned.push_back(Json{{"id", identifier.value()}, {"kind", kind}, {"scheduledFor", at}, {"createdAt", now}});
    (void)services.store().setItem(std::string(keys::NOTIFICATIONS_LOG_KEY), pruned.dump());
  }
  (void)services.store().setItem(id_key, identifier.value());
  if (!group.commit().ok()) return nullptr;
  // Listeners are told only when the whole group committed.
  services.emit("checkins.scheduledChanged", Json::object());
  return identifier.value();
}

// Every caller here passes a string name and a params object.
void track(const Json& event) { frame::trackAnalyticsEvent(event["name"].get<std::string>(), event["params"]); }

std::string current_thread(Services& services) {
  // Empty when no current thread is stored.
  return conversation::readCurrentThreadId(services).value_or("");
}

}  // namespace

// ---- Local time ------------------------------------------------------------------------------

LocalDateTime localDateTimeOf(int64_t epoch_ms) {
  // std::tm counts years from 1900 and months from 0; both are turned into calendar values.
  std::tm local = Clock::local_time(epoch_ms);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min};
}

// Treats the wall time as UTC, then corrects it by the local offset found 14 hours before and 14
// hours after that instant. The window covers the widest UTC offsets, so the two samples fall on
// either side of any nearby offset change. Each corrected candidate is kept only if it reads back
// as the requested wall time.
int64_t epochOfLocal(int year, int month, int day, int hour, int minute) {
  std::tm wall{};
  wall.tm_year = year - 1900;
  wall.tm_mon = month - 1;
  wall.tm_mday = day;
  wall.tm_hour = hour;
  wall.tm_min = minute;
  // Normalises day and month overflow; the wall time is read as if it were UTC.
  int64_t as_utc = static_cast<int64_t>(timegm(&wall)) * 1000;
  std::tm normal{};
  time_t seconds = static_cast<time_t>(as_utc / 1000);
  gmtime_r(&seconds, &normal);
  auto matches = [&](int64_t candidate) {
    std::tm local = Clock::local_time(candidate);
    return local.tm_year == normal.tm_year && local.tm_mon == normal.tm_mon && local.tm_mday == normal.tm_mday &&
           local.tm_hour == normal.tm_hour && local.tm_min == normal.tm_min;
  };
  int before = Clock::local_offset_minutes(as_utc - 14 * kHourMs);
  int after = Clock::local_offset_minutes(as_utc + 14 * kHourMs);
  int64_t with_before = as_utc - static_cast<int64_t>(before) * 60000;
  int64_t with_after = as_utc - static_cast<int64_t>(after) * 60000;
  bool before_ok = matches(with_before), after_ok = matches(with_after);
  // With no offset change both candidates are equal. In a repeated hour the earlier of the two
  // instants is chosen.
  if (before_ok && after_ok) return std::min(with_before, with_after);
  if (before_ok) return with_before;
  if (after_ok) return with_after;
  // Skipped by the change: the offset before it applies.
  return with_before;
}

// Adds days through the day field and leaves rollover to epochOfLocal, so the 31st plus one day
// lands in the next month.
int64_t localDayAt(int64_t epoch_ms, int days, int hour, int minute) {
  LocalDateTime date = localDateTimeOf(epoch_ms);
  return epochOfLocal(date.year, date.month, date.day + days, hour, minute);
}

// ---- Quiet hours, usual hours, slots ---------------------------------------------------------

bool isIvraQuietTime(const NotificationSettings& settings, int t) {
  // Quiet hours are compared in minutes since midnight. Equal start and end means there are no
  // quiet hours.
  int start = settings.quietStartHour * 60 + settings.quietStartMinute;
  int end = settings.quietEndHour * 60 + settings.quietEndMinute;
  if (start == end) return false;
  if (start < end) return start <= t && t < end;
  // The window wraps past midnight. With 22:00–07:00 (1320 and 420), 23:30 and 06:59 are quiet but
  // 07:00 is not.
  return t >= start || t < end;
}

// Moves a quiet time forward to the end of the quiet window and leaves other times unchanged.
int64_t moveIvraOutOfQuietHours(const NotificationSettings& settings, int64_t epoch_ms) {
  int t = minute_of_day(epoch_ms);
  if (!isIvraQuietTime(settings, t)) return epoch_ms;
  int start = settings.quietStartHour * 60 + settings.quietStartMinute;
  int end = settings.quietEndHour * 60 + settings.quietEndMinute;
  if (start < end) {
    int64_t today = localDayAt(epoch_ms, 0, settings.quietEndHour, settings.quietEndMinute);
    return today > epoch_ms ? today : localDayAt(epoch_ms, 1, settings.quietEndHour, settings.quietEndMinute);
  }
  // In a wrapping window, the evening part ends tomorrow and the early-morning part ends today.
  // With 22:00–07:00, 23:30 moves to 07:00 the next day and 05:00 moves to 07:00 the same day.
  return localDayAt(epoch_ms, t >= start ? 1 : 0, settings.quietEndHour, settings.quietEndMinute);
}

// Weights each local hour by its recent activity: a send counts 2, a reply 1.5 and any other kind
// 1. `order` keeps first-seen order so stable_sort breaks ties by it, and at most three hours are
// kept. The minute is the rounded mean over all counted entries: sends at 8:10 and 8:20 plus a
// reply at 21:30 give hours {8, 21} and minute 20.
HabitualHours computeIvraHabitualHours(const NotificationSettings& settings, const Json& activityLog, int64_t now_ms) {
  std::vector<int> order;
  std::map<int, double> weight;
  double minutes = 0;
  int count = 0;
  if (activityLog.is_array()) {
    for (const auto& entry : activityLog) {
      if (!entry.is_object()) continue;
      auto ts = number_of(entry.value("ts", Json()));
      if (!ts || *ts < now_ms - kHabitWindowMs) continue;
      std::string kind = entry.value("kind", "");
      std::tm local = Clock::local_time(*ts);
      if (!weight.count(local.tm_hour)) order.push_back(local.tm_hour);
      weight[local.tm_hour] += kind == "send" ? 2 : kind == "reply" ? 1.5 : 1;
      minutes += local.tm_min;
      ++count;
    }
  }
  // With no recent activity, the configured check-in time is returned, so `hours` always has at
  // least one entry.
  if (count == 0) return {{settings.checkinHour}, settings.checkinMinute};
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return weight[a] > weight[b]; });
  if (order.size() > 3) order.resize(3);
  return {order, static_cast<int>(std::floor(minutes / count + 0.5))};
}

// Drops hours outside 0–23 and duplicates, then rounds the minute and clamps it to 0–59. It tries
// each hour on base's day and on the seven days after it, skips candidates before base and moves
// each one out of quiet hours; the earliest wins. From Tuesday 21:00 with hours {8, 20} and minute
// 15, the result is Wednesday 08:15 unless that time is quiet.
int64_t computeIvraNextSlot(const NotificationSettings& settings, int64_t base_ms, const std::vector<int>& hours,
                            double minute) {
  int64_t base = moveIvraOutOfQuietHours(settings, base_ms);
  std::vector<int> distinct;
  for (int hour : hours) {
    if (hour >= 0 && hour <= 23 && std::find(distinct.begin(), distinct.end(), hour) == distinct.end()) {
      distinct.push_back(hour);
    }
  }
  // With no valid hours, base's own hour is used.
  if (distinct.empty()) distinct.push_back(localDateTimeOf(base).hour);
  int m = std::clamp(static_cast<int>(std::floor(minute + 0.5)), 0, 59);
  std::optional<int64_t> best;
  for (int offset = 0; offset <= 7; ++offset) {
    for (int hour : distinct) {
      int64_t candidate = localDayAt(base, offset, hour, m);
      if (candidate < base) continue;
      candidate = moveIvraOutOfQuietHours(settings, candidate);
      if (candidate < base) continue;
      if (!best || candidate < *best) best = candidate;
    }
  }
  // When no candidate survives, the slot is base itself.
  return best.value_or(base);
}

// ---- Activity --------------------------------------------------------------------------------

Status recordIvraActivity(Services& services, const std::string& kind) {
  // The group commits the activity list and the last-activity time together. A failed read returns
  // before anything is written.
  int64_t now = services.clock().now_ms();
  KvStore::Group group(services.store());
  auto log = read_list(services, std::string(keys::NOTIFICATIONS_ACTIVITY_KEY));
  if (!log.ok()) return log.status();
  Json entries = log.value();
  entries.push_back(Json{{"ts", now}, {"kind", kind}});
  if (entries.size() > kActivityKeep) entries.erase(entries.begin(), entries.end() - kActivityKeep);
  IVRA_TRY_STATUS(write_list(services, std::string(keys::NOTIFICATIONS_ACTIVITY_KEY), std::move(entries)));
  // Stored as plain millisecond text, which scheduleIvraSmartCheckinReminder prefers over the
  // list.
  IVRA_TRY_STATUS(services.store().setItem(std::string(keys::NOTIFICATIONS_LAST_ACTIVITY_KEY), std::to_string(now)));
  return group.commit();
}

// ---- Planning --------------------------------------------------------------------------------

Json scheduleIvraSmartCheckinReminder(Services& services, const Json& options) {
  auto settings_read = readIvraNotificationSettings(services);
  if (!settings_read.ok()) return nullptr;
  const NotificationSettings settings = settings_read.value();
  // The pending check-in is cancelled first so that at most one is planned; a failed cancel does
  // not stop the new plan.
  if (!settings.enabled || !settings.checkinEnabled) return nullptr;
  (void)cancelIvraCheckinReminder(services);

  int64_t now = services.clock().now_ms();
  // An unreadable activity list is treated as having no activity.
  Json activity = read_list(services, std::string(keys::NOTIFICATIONS_ACTIVITY_KEY)).value_or(Json::array());
  int64_t last = 0;
  // Json(text) makes a JSON string, so number_of parses it. Empty text gives no number and falls
  // back to the newest activity entry's ts.
  if (auto stored = number_of(Json(read_text(services, std::string(keys::NOTIFICATIONS_LAST_ACTIVITY_KEY))))) {
    last = *stored;
  } else if (!activity.empty() && activity.back().is_object()) {
    last = number_of(activity.back().value("ts", Json())).value_or(0);
  }
  // A minimum gap of 0 or less means 20 hours. With activity at 09:00 yesterday, the earliest time
  // is 05:00 today, or now if that is later.
  int min_hours = settings.checkinMinHours > 0 ? settings.checkinMinHours : 20;
  int64_t earliest = std::max(now, last + static_cast<int64_t>(min_hours) * kHourMs);

  HabitualHours habitual = computeIvraHabitualHours(settings, activity, now);
  const Json preferred_hour = options.is_object() ? options.value("preferredHour", Json()) : Json();
  const Json preferred_minute = options.is_object() ? options.value("preferredMinute", Json()) : Json();
  // A preferred hour is rounded half up but not range-checked here; computeIvraNextSlot drops
  // hours outside 0–23.
  int hour = preferred_hour.is_number() ? static_cast<int>(std::floor(preferred_hour.get<double>() + 0.5))
                                        : habitual.hours.front();
  double minute = preferred_minute.is_number() ? preferred_minute.get<double>() : habitual.minute;
  std::vector<int> hours = habitual.hours;
  // The preferred hour joins the habitual ones, and computeIvraNextSlot takes the earliest slot
  // among all of them, so it is not favoured otherwise.
  if (std::find(hours.begin(), hours.end(), hour) == hours.end()) hours.insert(hours.begin(), hour);
  int64_t at = computeIvraNextSlot(settings, earliest, hours, minute);

  std::string thread = current_thread(services);
  Json payload{{"useAiCopy", true}};
  if (!thread.empty()) payload["uuid"] = thread;
  Json copy = composeIvraReminderCopy(services, kCheckinKind, payload);
  // Subject to the caps; null when refused.
  Json identifier = plan_reminder(services, kCheckinKind, at, copy, kCheckinIdKey);
  const Json data = copy.value("data", Json::object());
  // Tracked whether or not the reminder was planned; "scheduled" tells which.
  track(Json{{"name", "ivra_notification_scheduled"},
                                        {"params",
                                         {{"kind", kCheckinKind},
                                          {"scheduled", !identifier.is_null()},
                                          {"ai_copy", false},
                                          {"thread_id", data.value("uuid", "")},
                                          {"topic_title", data.value("topicTitle", "")},
                                          {"scheduled_for", at}}}});
  return identifier;
}

Json scheduleIvraCheckinReminder(Services& services, int hour, int minute) {
  // Routes a fixed time through the smart planner, so activity, the minimum gap and quiet hours
  // still apply.
  return scheduleIvraSmartCheckinReminder(services, Json{{"preferredHour", hour}, {"preferredMinute", minute}});
}

Json scheduleIvraInactivityFollowupReminder(Services& services, const Json& options) {
  auto settings_read = readIvraNotificationSettings(services);
  if (!settings_read.ok()) return nullptr;
  const NotificationSettings settings = settings_read.value();
  if (!settings.enabled || !settings.followupEnabled) return nullptr;
  // The delay is 4 hours when delayHours is missing, not a number or not finite, and at least 1
  // hour otherwise: 0.25 becomes 1.
  double requested = 4;
  if (options.is_object() && options.contains("delayHours") && options["delayHours"].is_number()) {
    requested = options["delayHours"].get<double>();
    if (!std::isfinite(requested)) requested = 4;
  }
  double delay = std::max(1.0, requested);
  (void)cancelIvraFollowupReminder(services);

  int64_t now = services.clock().now_ms();
  // The hour delay is converted to milliseconds and truncated: 1.5 hours gives 5,400,000.
  int64_t at = moveIvraOutOfQuietHours(settings, now + static_cast<int64_t>(delay * kHourMs));
  Json payload{{"reminderSeries", "inactivity_4h"}};
  // threadId is stored as "uuid"; topicKey and topicTitle keep their names. Empty strings are
  // skipped.
  for (const char* field : {"threadId", "topicKey", "topicTitle"}) {
    if (options.is_object() && options.contains(field) && options[field].is_string() &&
        !options[field].get<std::string>().empty()) {
      payload[std::string(field) == "threadId" ? "uuid" : field] = options[field];
    }
  }
  // AI copy is requested unless useAiCopy is explicitly the boolean false.
  bool ai = !(options.is_object() && options.contains("useAiCopy") && options["useAiCopy"].is_boolean() &&
              !options["useAiCopy"].get<bool>());
  payload["useAiCopy"] = ai;
  Json copy = composeIvraReminderCopy(services, kFollowupKind, payload);
  Json identifier = plan_reminder(services, kFollowupKind, at, copy, kFollowupIdKey);
  // The identifier is also stored as a one-element list, which cancelIvraReminderKind reads back
  // as an array.
  if (!identifier.is_null()) {
    (void)services.store().setItem(kFollowupIdsKey, Json::array({identifier}).dump());
  }
  const Json data = copy.value("data", Json::object());
  // Shared by both tracked events; only the general one gets kind, series and time.
  Json common{{"scheduled", !identifier.is_null()},  {"ai_copy", false},
              {"delay_hours", delay},                {"thread_id", data.value("uuid", "")},
              {"topic_key", data.value("topicKey", "")}, {"topic_title", data.value("topicTitle", "")}};
  Json scheduled = common;
  scheduled["kind"] = kFollowupKind;
  scheduled["reminder_series"] = "inactivity_4h";
  scheduled["scheduled_for"] = at;
  track(Json{{"name", "ivra_notification_scheduled"}, {"params", scheduled}});
  track(Json{{"name", "ivra_inactivity_followup_scheduled"}, {"params", common}});
  return identifier;
}

// ---- Cancelling ------------------------------------------------------------------------------

Status cancelIvraReminderKind(Services& services, const std::string& kind) {
  // Identifiers come from two sources: scheduled entries whose reminderKind matches, and whatever
  // is stored under the kind's id keys. An unknown kind has no id keys.
  std::set<std::string> identifiers;
  for (const auto& entry : facility_list(services)) {
    if (kind_of(entry) == kind) identifiers.insert(entry["identifier"].get<std::string>());
  }
  std::vector<std::string> id_keys;
  if (kind == kCheckinKind) id_keys = {kCheckinIdKey};
  if (kind == kFollowupKind) id_keys = {kFollowupIdKey, kFollowupIdsKey};
  if (kind == kMemoryApprovalKind) id_keys = {kMemoryApprovalIdKey};
  for (const auto& key : id_keys) {
    std::string stored = read_text(services, key);
    if (stored.empty()) continue;
    Json parsed = parse_json_bounded(stored);
    if (parsed.is_array()) {
      for (const auto& id : parsed) {
        if (id.is_string()) identifiers.insert(id.get<std::string>());
      }
    } else {
      // plan_reminder stores the id key as raw text, not as JSON, so it usually fails to parse and
      // lands here as is.
      identifiers.insert(stored);
    }
  }
  // The scheduled entries are removed first; if that fails, the log and id keys are left as they
  // were.
  IVRA_TRY_STATUS(facility_cancel(services, identifiers));

  KvStore::Group group(services.store());
  auto log = read_list(services, std::string(keys::NOTIFICATIONS_LOG_KEY));
  if (log.ok()) {
    int64_t now = services.clock().now_ms();
    Json kept = Json::array();
    for (const auto& entry : prune_log(log.value(), now)) {
      // Only this kind's entries go: other kinds keep counting against the caps.
      if (entry.value("kind", "") == kind) continue;
      // Entries with no kind are dropped only when their identifier was one of those just
      // cancelled.
      if (identifiers.count(entry.value("id", "")) && entry.value("kind", "") == "") continue;
      kept.push_back(entry);
    }
    // The log is rewritten pruned even when no entry matched.
    IVRA_TRY_STATUS(services.store().setItem(std::string(keys::NOTIFICATIONS_LOG_KEY), kept.dump()));
  }
  if (!id_keys.empty()) IVRA_TRY_STATUS(services.store().multiRemove(id_keys));
  IVRA_TRY_STATUS(group.commit());
  track(Json{{"name", "ivra_notification_cancelled"}, {"params", {{"kind", kind}}}});
  services.emit("checkins.scheduledChanged", Json::object());
  return Status::Ok();
}

Status cancelIvraCheckinReminder(Services& services) { return cancelIvraReminderKind(services, kCheckinKind); }
Status cancelIvraFollowupReminder(Services& services) { return cancelIvraReminderKind(services, kFollowupKind); }
Status cancelIvraMemoryApprovalReminder(Services& services) {
  return cancelIvraReminderKind(services, kMemoryApprovalKind);
}

// One group removes the scheduled list, every id key and the log. The activity list and the
// delivered record stay. The re-arm then finds no entries and leaves no timer.
Status cancelAllIvraScheduledNotifications(Services& services) {
  KvStore::Group group(services.store());
  IVRA_TRY_STATUS(services.store().multiRemove({kScheduledKey, kCheckinIdKey, kFollowupIdKey, kFollowupIdsKey,
                                                kMemoryApprovalIdKey, std::string(keys::NOTIFICATIONS_LOG_KEY)}));
  IVRA_TRY_STATUS(group.commit());
  arm_delivery_timer(services);
  services.emit("checkins.scheduledChanged", Json::object());
  return Status::Ok();
}

// ---- Listing, language, preview --------------------------------------------------------------

Json listScheduledIvraNotifications(Services& services) {
  // Entries are sorted by trigger time, so entries with no time (0) come first; the stable sort
  // keeps stored order on ties.
  Json out = Json::array();
  for (const auto& entry : facility_list(services)) {
    const Json content = entry.value("content", Json::object());
    out.push_back(Json{{"identifier", entry["identifier"]},
                       {"kind", kind_of(entry)},
                       {"scheduledFor", trigger_time(entry)},
                       {"title", content.value("title", "")},
                       {"body", content.value("body", "")},
                       {"data", content.value("data", Json::object())}});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Json& a, const Json& b) { return a["scheduledFor"].get<int64_t>() < b["scheduledFor"].get<int64_t>(); });
  return out;
}

// Each future reminder of a known kind is recomposed from its stored data, scheduled anew at the
// same time, and only then is the old one cancelled. The id keys, the follow-up id list and the
// log are then pointed at the new identifiers. Returns how many were replaced.
int refreshIvraNotificationsForLocaleChange(Services& services) {
  int64_t now = services.clock().now_ms();
  std::map<std::string, std::pair<std::string, int64_t>> renamed;  // old -> (new, time)
  for (const auto& entry : facility_list(services)) {
    std::string kind = kind_of(entry);
    if (kind != kCheckinKind && kind != kFollowupKind && kind != kMemoryApprovalKind) continue;
    int64_t at = trigger_time(entry);
    // Entries already due are left for delivery.
    if (at <= now) continue;
    Json payload = entry["content"].value("data", Json::object());
    Json copy = composeIvraReminderCopy(services, kind, payload);
    Json data = copy.value("data", Json::object());
    data["scheduledFor"] = at;
    auto fresh = facility_schedule(services, Json{{"title", copy.value("title", "")}, {"body", copy.value("body", "")},
                                                  {"data", data}},
                                   at);
    if (!fresh.ok()) continue;
    std::string old_id = entry["identifier"].get<std::string>();
    // If the old entry cannot be removed, the new one is withdrawn so the reminder is not
    // scheduled twice.
    if (!facility_cancel(services, {old_id}).ok()) {
      (void)facility_cancel(services, {fresh.value()});
      continue;
    }
    renamed[old_id] = {fresh.value(), at};
  }
  if (renamed.empty()) return 0;
  KvStore::Group group(services.store());
  for (const char* key : {kCheckinIdKey, kFollowupIdKey, kMemoryApprovalIdKey}) {
    std::string stored = read_text(services, key);
    // Only keys still holding a replaced identifier are rewritten.
    if (renamed.count(stored)) (void)services.store().setItem(key, renamed[stored].first);
  }
  Json ids = read_json(services, kFollowupIdsKey, Json::array());
  if (ids.is_array()) {
    for (auto& id : ids) {
      if (id.is_string() && renamed.count(id.get<std::string>())) id = renamed[id.get<std::string>()].first;
    }
    if (!ids.empty()) (void)services.store().setItem(kFollowupIdsKey, ids.dump());
  }
  auto log = read_list(services, std::string(keys::NOTIFICATIONS_LOG_KEY));
  if (log.ok()) {
    Json entries = log.value();
    for (auto& entry : entries) {
      if (!entry.is_object()) continue;
      auto it = renamed.find(entry.value("id", ""));
      if (it == renamed.end()) continue;
      entry["id"] = it->second.first;
      entry["scheduledFor"] = it->second.second;
      // createdAt becomes now, so prune_log measures the entry from its replacement.
      entry["createdAt"] = now;
    }
    (void)services.store().setItem(std::string(keys::NOTIFICATIONS_LOG_KEY), entries.dump());
  }
  (void)group.commit();
  track(Json{{"name", "ivra_notifications_refreshed_for_locale"},
                     {"params", {{"locale", i18n::current_locale(services)}, {"refreshed_count", renamed.size()}}}});
  services.emit("checkins.scheduledChanged", Json::object());
  return static_cast<int>(renamed.size());
}

// Composes copy only; nothing is scheduled or stored. Kinds other than check-in and follow-up give
// null.
Json generateIvraNotificationPreview(Services& services, const std::string& kind) {
  std::string thread = current_thread(services);
  Json payload{{"useAiCopy", true}};
  if (!thread.empty()) payload["uuid"] = thread;
  Json copy;
  if (kind == kCheckinKind) {
    copy = composeIvraReminderCopy(services, kCheckinKind, payload);
  } else if (kind == kFollowupKind) {
    // The follow-up preview uses a day-1-of-28 series payload.
    payload["reminderSeries"] = "ivra-d1-d28";
    payload["habitDay"] = 1;
    payload["habitTotalDays"] = 28;
    copy = composeIvraReminderCopy(services, kFollowupKind, payload);
  } else {
    return nullptr;
  }
  return Json{{"title", copy.value("title", "")}, {"body", copy.value("body", "")}};
}

// ---- Delivery --------------------------------------------------------------------------------

namespace {

// Hands over the due entries. At most one is shown per call: when several fell due together (the
// program was not running, or the computer slept), the newest stands for all of them.
int deliver_due(Services& services) {
  // Collects every entry due by now, including ones with no time. All of them are removed, but at
  // most the newest one not already shown is emitted. With check-ins due today and yesterday at
  // 08:00 and the delivered record at yesterday 08:00, today's is shown, both are removed and the
  // record becomes today 08:00.
  int64_t now = services.clock().now_ms();
  std::vector<Json> due;
  for (const auto& entry : facility_list(services)) {
    if (trigger_time(entry) <= now) due.push_back(entry);
  }
  if (due.empty()) return 0;
  std::set<std::string> identifiers;
  for (const auto& entry : due) identifiers.insert(entry["identifier"].get<std::string>());
  // Newest first, so the first entry that passes the check below is the latest due.
  std::stable_sort(due.begin(), due.end(), [](const Json& a, const Json& b) { return trigger_time(a) > trigger_time(b); });

  // The delivered record maps each kind to the time of the newest reminder shown for it; anything
  // that is not an object starts afresh.
  Json delivered = read_json(services, kDeliveredKey, Json::object());
  if (!delivered.is_object()) delivered = Json::object();
  const Json* shown = nullptr;
  for (const auto& entry : due) {
    std::string kind = kind_of(entry);
    auto last = number_of(delivered.value(kind, Json()));
    // A slot at or before the newest one of its kind already shown is that reminder again (the
    // clock was set back, or the same local time came round twice).
    if (last && trigger_time(entry) <= *last) continue;
    shown = &entry;
    break;
  }
  // Removal happens before anything is shown: if it fails, nothing is emitted and the entries
  // remain for the next attempt.
  if (!facility_cancel(services, identifiers).ok()) return 0;
  if (!shown) return 0;
  delivered[kind_of(*shown)] = trigger_time(*shown);
  (void)services.store().setItem(kDeliveredKey, delivered.dump());
  const Json content = shown->value("content", Json::object());
  services.emit("checkins.reminderDue", Json{{"identifier", (*shown)["identifier"]},
                                            {"title", content.value("title", "")},
                                            {"body", content.value("body", "")},
                                            {"data", content.value("data", Json::object())}});
  services.emit("checkins.scheduledChanged", Json::object());
  return 1;
}

// Cancels any pending timer, then posts one toward the earliest trigger; with no entries no timer
// is posted. The task captures services by reference, so the Services object must outlive it.
void arm_delivery_timer(Services& services) {
  auto& state = services.state<ReminderDeliveryState>();
  if (!state.started) return;
  if (state.armed) {
    services.scheduler().cancel(state.timer);
    state.armed = false;
  }
  int64_t next = 0;
  for (const auto& entry : facility_list(services)) {
    int64_t at = trigger_time(entry);
    // A zero time also counts as no time yet, so a later entry replaces it.
    if (next == 0 || at < next) next = at;
  }
  if (next == 0) return;
  // The wait is clamped to 0–60 s. With the next entry due in five minutes, the timer fires after
  // 60 s, finds nothing due and re-arms.
  int64_t delay = std::clamp<int64_t>(next - services.clock().now_ms(), 0, kDeliveryPollMs);
  state.armed = true;
  state.timer = services.scheduler().post_delayed(delay, [&services]() {
    // armed is cleared before delivering so that the re-arm below does not cancel the task that is
    // running.
    services.state<ReminderDeliveryState>().armed = false;
    deliverDueIvraReminders(services);
  });
}

}  // namespace

// deliver_due changes the scheduled list, so the timer is re-armed after it.
int deliverDueIvraReminders(Services& services) {
  int shown = deliver_due(services);
  arm_delivery_timer(services);
  return shown;
}

// Runs once per Services object. It checks for an overdue check-in before deliver_due removes all
// due entries, then delivers, re-plans the check-in if one was missed, and arms the timer.
void startIvraReminderDelivery(Services& services) {
  auto& state = services.state<ReminderDeliveryState>();
  if (state.started) return;
  state.started = true;
  int64_t now = services.clock().now_ms();
  bool checkin_missed = false;
  for (const auto& entry : facility_list(services)) {
    // This must be read before deliver_due, which removes every due entry.
    if (trigger_time(entry) <= now && kind_of(entry) == kCheckinKind) checkin_missed = true;
  }
  deliver_due(services);
  // A check-in that was shown late is planned again from now, like after any activity.
  if (checkin_missed) (void)scheduleIvraSmartCheckinReminder(services);
  arm_delivery_timer(services);
}

}  // namespace ivra::reminders
