// Local reminders: the notification settings, the activity log that teaches the usual hours, the
// plan of the smart check-in and the conversation follow-up under daily and weekly caps and quiet
// hours, their copy, and the scheduled-notification list that the desktop delivers from.
//
// The core owns the whole plan. The host only shows what the core hands it in a
// "checkins.reminderDue" event ({identifier, title, body, data}), at the time the core decides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/status.h"

namespace ivra {
class Services;
}

namespace ivra::reminders {

using Json = nlohmann::json;

inline constexpr const char* kCheckinKind = "ivra-checkin";
inline constexpr const char* kFollowupKind = "ivra-followup";
inline constexpr const char* kMemoryApprovalKind = "ivra-memory-approval";

inline constexpr const char* kCheckinIdKey = "ivra.notifications.checkin.id";
inline constexpr const char* kFollowupIdKey = "ivra.notifications.followup.id";
inline constexpr const char* kFollowupIdsKey = "ivra.notifications.followup.ids";
inline constexpr const char* kMemoryApprovalIdKey = "ivra.notifications.memoryApproval.id";
// What is planned for delivery: [{identifier, content {title, body, data}, trigger {type, date}}].
inline constexpr const char* kScheduledKey = "ivra.notifications.scheduled.v1";
// The newest delivered reminder per kind: {kind: scheduledFor}; guards against showing one twice.
inline constexpr const char* kDeliveredKey = "ivra.notifications.delivered.v1";
// Desktop options of the reminders: {keepRunning}.
inline constexpr const char* kDesktopOptionsKey = "ivra.notifications.desktop.v1";

inline constexpr int64_t kHourMs = 3600000;
inline constexpr int64_t kDayMs = 24 * kHourMs;

// ---- Settings --------------------------------------------------------------------------------

struct NotificationSettings {
  bool enabled = true;
  bool checkinEnabled = true;
  int checkinHour = 10;
  int checkinMinute = 0;
  int checkinMinHours = 20;
  bool followupEnabled = true;
  int followupDelayHours = 4;
  int quietStartHour = 22;
  int quietStartMinute = 0;
  int quietEndHour = 8;
  int quietEndMinute = 0;
  int maxPerDay = 2;
  int maxPerWeek = 14;
};

// The stored record laid over the defaults, with the caps' fallbacks applied.
NotificationSettings normalizeIvraNotificationSettings(const Json& stored);
Json notificationSettingsToJson(const NotificationSettings& settings);

// The settings; the defaults when the record is missing. A record that cannot be read is
// reported, never taken as the defaults for a write.
Result<NotificationSettings> readIvraNotificationSettings(Services& services);
// The stored record as parsed, an empty object when none is stored (a discarded value when it
// is not JSON); for the reply follow-up, which applies its own defaults.
Result<Json> readIvraNotificationSettingsRecord(Services& services);
// Defaults when the record is missing or cannot be read (for callers that only read).
NotificationSettings loadIvraNotificationSettings(Services& services);
// Merges a partial record over the stored one and writes it whole; answers the merged record.
// Fails (and writes nothing) when the stored record cannot be read or the patch is not an object.
Result<NotificationSettings> saveIvraNotificationSettings(Services& services, const Json& patch);

// ---- Local time ------------------------------------------------------------------------------

// A local wall-clock time in the core's zone.
struct LocalDateTime {
  int year, month, day, hour, minute;  // month 1..12
};
LocalDateTime localDateTimeOf(int64_t epoch_ms);
// The instant of a wall-clock time. A time that occurs twice (clocks set back) is its first
// occurrence; a time skipped by clocks set forward counts with the offset before the change, so
// 02:30 on such a night becomes 03:30.
int64_t epochOfLocal(int year, int month, int day, int hour, int minute);
// `days` calendar days after the local date of `epoch_ms`, at hour:minute.
int64_t localDayAt(int64_t epoch_ms, int days, int hour, int minute);

// ---- Plan ------------------------------------------------------------------------------------

bool isIvraQuietTime(const NotificationSettings& settings, int minuteOfDay);
int64_t moveIvraOutOfQuietHours(const NotificationSettings& settings, int64_t epoch_ms);

struct HabitualHours {
  std::vector<int> hours;
  int minute = 0;
};
HabitualHours computeIvraHabitualHours(const NotificationSettings& settings, const Json& activityLog, int64_t now_ms);
int64_t computeIvraNextSlot(const NotificationSettings& settings, int64_t base_ms, const std::vector<int>& hours,
                            double minute);

// Appends {ts: now, kind} to the activity log (last 120) and stores the last activity time.
Status recordIvraActivity(Services& services, const std::string& kind);

// Each answers the planned identifier, or null when nothing was planned.
Json scheduleIvraSmartCheckinReminder(Services& services, const Json& options = Json::object());
Json scheduleIvraCheckinReminder(Services& services, int hour, int minute);
Json scheduleIvraInactivityFollowupReminder(Services& services, const Json& options = Json::object());

Status cancelIvraReminderKind(Services& services, const std::string& kind);
Status cancelIvraCheckinReminder(Services& services);
Status cancelIvraFollowupReminder(Services& services);
Status cancelIvraMemoryApprovalReminder(Services& services);
// Cancels every scheduled notification and forgets the stored identifiers.
Status cancelAllIvraScheduledNotifications(Services& services);

// What is planned, soonest first: [{identifier, kind, scheduledFor, title, body, data}].
Json listScheduledIvraNotifications(Services& services);
// Rewrites the copy of every planned reminder in the current language; answers how many.
int refreshIvraNotificationsForLocaleChange(Services& services);
// {title, body} of a check-in ("ivra-checkin") or day-one follow-up ("ivra-followup"), or null.
Json generateIvraNotificationPreview(Services& services, const std::string& kind);

// ---- Delivery --------------------------------------------------------------------------------

// Starts handing due reminders to the host. Reminders that fell due while the program was not
// running are shown once (the newest of them), the rest are dropped, and the check-in is planned
// again. Then a timer on the core thread hands over each reminder when it falls due.
void startIvraReminderDelivery(Services& services);
// Hands over what is due now and arms the timer for the next one. Answers how many were shown.
int deliverDueIvraReminders(Services& services);

// ---- Copy ------------------------------------------------------------------------------------

// {title, body, aiUsed: false, data} for a reminder kind and payload, in the current language.
Json composeIvraReminderCopy(Services& services, const std::string& kind, const Json& payload);
// Helpers of the copy, exposed for their tables.
std::string normalizeIvraReminderTopicKey(const std::string& key, const std::string& title);
std::string inferIvraReminderTopicFromText(const std::string& text);
std::string unwrapIvraReminderSummary(const std::string& text);
std::string finishIvraReminderBody(const std::string& text, bool finalPeriod = true);

}  // namespace ivra::reminders
