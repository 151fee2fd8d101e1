// The reminders' bridge operations (area "checkins") and their place in the reply pipeline.
#include "conversation/reply_followups.h"
#include "conversation/reply_pipeline.h"
#include "threads/threads.h"
#include "frame/i18n/locale_hooks.h"
#include "frame/navigation.h"
#include "frame/store/key_catalogue.h"
#include "reminders/reminders.h"
#include "runtime/operations.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "runtime/json_limits.h"

namespace ivra::reminders {

namespace {

// Lets the cancel and record operations answer null on success while a failing Status still
// reaches the caller.
Result<Json> status_as_null(const Status& status) {
  if (!status.ok()) return status;
  return Json(nullptr);
}

// A missing options argument means an empty object, so the scheduler uses its own defaults. Any
// other non-object is rejected.
Result<Json> options_arg(const Json& params, size_t index) {
  Args args(params);
  if (!args.has(index)) return Json::object();
  if (!args.at(index).is_object()) return Status::InvalidArgument("the options must be an object");
  return args.at(index);
}

// The bounds are inclusive, and the cast truncates: 9.7 gives 9 and 0.9 gives 0, while 23.5 is
// already over 23 and is rejected.
Result<int> hour_minute_arg(const Args& args, size_t index, int max) {
  auto value = args.number(index);
  if (!value.ok()) return value.status();
  if (value.value() < 0 || value.value() > max) return Status::InvalidArgument("the time is out of range");
  return static_cast<int>(value.value());
}

// Brings the plan in line with a settings change: what is switched off is cancelled, and a
// check-in that is on is planned again (for a new preferred time with that time preferred).
void apply_settings_change(Services& services, const NotificationSettings& before, const NotificationSettings& after) {
  // Turning either switch off cancels the check-in, and nothing is planned in its place.
  if (!after.enabled || !after.checkinEnabled) {
    (void)cancelIvraCheckinReminder(services);
  } else {
    bool time_changed = before.checkinHour != after.checkinHour || before.checkinMinute != after.checkinMinute;
    // Only timing inputs trigger a replan: the preferred time, the minimum gap, the quiet hours,
    // or the check-in having been off before. Changing a cap or the follow-up settings leaves the
    // planned check-in as it is.
    bool replan = time_changed || !before.enabled || !before.checkinEnabled ||
                  before.checkinMinHours != after.checkinMinHours || before.quietStartHour != after.quietStartHour ||
                  before.quietStartMinute != after.quietStartMinute || before.quietEndHour != after.quietEndHour ||
                  before.quietEndMinute != after.quietEndMinute;
    if (replan) {
      // The new time is passed as preferred only when it actually changed. Otherwise the smart
      // planner chooses from its own inputs.
      Json options = time_changed ? Json{{"preferredHour", after.checkinHour}, {"preferredMinute", after.checkinMinute}}
                                  : Json::object();
      (void)scheduleIvraSmartCheckinReminder(services, options);
    }
  }
  // A follow-up planned with the old delay is cancelled rather than moved, and nothing here plans
  // a new one.
  if (!after.enabled || !after.followupEnabled || before.followupDelayHours != after.followupDelayHours) {
    (void)cancelIvraFollowupReminder(services);
  }
}

// Falls back to keepRunning false on a store error, a missing or unparsable record, or a
// non-boolean value.
Json desktop_options(Services& services) {
  Json options{{"keepRunning", false}};
  auto raw = services.store().getItem(kDesktopOptionsKey);
  if (raw.ok() && raw.value()) {
    Json parsed = parse_json_bounded(*raw.value());
    if (parsed.is_object() && parsed.contains("keepRunning") && parsed["keepRunning"].is_boolean()) {
      options["keepRunning"] = parsed["keepRunning"];
    }
  }
  return options;
}

}  // namespace

IVRA_REGISTER_OPERATIONS(ops) {
  // Unlike loadIvraNotificationSettings, this reports an unreadable record instead of answering
  // defaults.
  ops.add("checkins.loadIvraNotificationSettings", [](Services& services, const Json&) -> Result<Json> {
    auto settings = readIvraNotificationSettings(services);
    if (!settings.ok()) return settings.status();
    return notificationSettingsToJson(settings.value());
  });
  ops.add("checkins.saveIvraNotificationSettings", [](Services& services, const Json& params) -> Result<Json> {
    Args args(params);
    if (!args.has(0) || !args.at(0).is_object()) {
      return Status::InvalidArgument("saveIvraNotificationSettings takes one settings object");
    }
    // The previous settings are read first so apply_settings_change can compare old and new. An
    // unreadable record stops the operation here, before anything is written.
    auto before = readIvraNotificationSettings(services);
    if (!before.ok()) return before.status();
    // The setting is stored first, so that planning reads what the person just chose.
    auto saved = saveIvraNotificationSettings(services, args.at(0));
    if (!saved.ok()) return saved.status();
    // Results of the cancellations and the replan are discarded, so the operation succeeds once
    // the settings are written, even if planning fails.
    apply_settings_change(services, before.value(), saved.value());
    return notificationSettingsToJson(saved.value());
  });
  ops.add("checkins.recordIvraActivity", [](Services& services, const Json& params) -> Result<Json> {
    auto kind = Args(params).string(0);
    if (!kind.ok()) return kind.status();
    // Only these three kinds are accepted from the bridge.
    if (kind.value() != "open" && kind.value() != "send" && kind.value() != "reply") {
      return Status::InvalidArgument("the activity must be \"open\", \"send\" or \"reply\"");
    }
    return status_as_null(recordIvraActivity(services, kind.value()));
  });
  ops.add("checkins.scheduleIvraSmartCheckinReminder", [](Services& services, const Json& params) -> Result<Json> {
    auto options = options_arg(params, 0);
    if (!options.ok()) return options.status();
    return scheduleIvraSmartCheckinReminder(services, options.value());
  });
  ops.add("checkins.scheduleIvraCheckinReminder", [](Services& services, const Json& params) -> Result<Json> {
    Args args(params);
    // Hour 0..23 and minute 0..59, checked and truncated by hour_minute_arg.
    auto hour = hour_minute_arg(args, 0, 23);
    if (!hour.ok()) return hour.status();
    auto minute = hour_minute_arg(args, 1, 59);
    if (!minute.ok()) return minute.status();
    return scheduleIvraCheckinReminder(services, hour.value(), minute.value());
  });
  ops.add("checkins.scheduleIvraInactivityFollowupReminder", [](Services& services, const Json& params) -> Result<Json> {
    auto options = options_arg(params, 0);
    if (!options.ok()) return options.status();
    return scheduleIvraInactivityFollowupReminder(services, options.value());
  });
  ops.add("checkins.cancelIvraCheckinReminder",
          [](Services& services, const Json&) -> Result<Json> { return status_as_null(cancelIvraCheckinReminder(services)); });
  ops.add("checkins.cancelIvraFollowupReminder",
          [](Services& services, const Json&) -> Result<Json> { return status_as_null(cancelIvraFollowupReminder(services)); });
  ops.add("checkins.cancelIvraMemoryApprovalReminder", [](Services& services, const Json&) -> Result<Json> {
    return status_as_null(cancelIvraMemoryApprovalReminder(services));
  });
  ops.add("checkins.cancelAllScheduledIvraNotifications", [](Services& services, const Json&) -> Result<Json> {
    return status_as_null(cancelAllIvraScheduledNotifications(services));
  });
  ops.add("checkins.listScheduledIvraNotifications",
          [](Services& services, const Json&) -> Result<Json> { return listScheduledIvraNotifications(services); });
  ops.add("checkins.refreshIvraNotificationsForLocaleChange", [](Services& services, const Json&) -> Result<Json> {
    // Answers the number of planned reminders whose copy was rewritten.
    return Json(refreshIvraNotificationsForLocaleChange(services));
  });
  ops.add("checkins.generateIvraNotificationPreview", [](Services& services, const Json& params) -> Result<Json> {
    auto kind = Args(params).string(0);
    if (!kind.ok()) return kind.status();
    return generateIvraNotificationPreview(services, kind.value());
  });
  // A clicked reminder: the thread it is about becomes the open one, and the answer is the page
  // path of the screen to show.
  ops.add("checkins.openIvraReminder", [](Services& services, const Json& params) -> Result<Json> {
    Args args(params);
    if (!args.has(0) || !args.at(0).is_object()) return Status::InvalidArgument("openIvraReminder takes the payload");
    const Json& payload = args.at(0);
    // A missing or non-string route or uuid is treated as empty, and an empty route means
    // ThoughtChat.
    std::string route = payload.value("route", Json()).is_string() ? payload["route"].get<std::string>() : "";
    if (route.empty()) route = "ThoughtChat";
    std::string thread = payload.value("uuid", Json()).is_string() ? payload["uuid"].get<std::string>() : "";
    // The open thread changes only for a ThoughtChat route with an id that isSafeThreadId accepts.
    // A failure there ends the operation before the activity is recorded.
    if (route == "ThoughtChat" && conversation::isSafeThreadId(thread)) {
      IVRA_TRY_STATUS(conversation::setCurrentThreadId(services, thread));
    }
    (void)recordIvraActivity(services, "open");
    // The whole payload goes to buildUrlPath along with the route, not just the uuid.
    return Json(frame::buildUrlPath(route, payload));
  });
  // The desktop host starts delivery once its window exists; `ivra call` never does.
  ops.add("checkins.startIvraReminderDelivery", [](Services& services, const Json&) -> Result<Json> {
    startIvraReminderDelivery(services);
    return Json(nullptr);
  });
  ops.add("checkins.loadIvraDesktopReminderOptions",
          [](Services& services, const Json&) -> Result<Json> { return desktop_options(services); });
  ops.add("checkins.saveIvraDesktopReminderOptions", [](Services& services, const Json& params) -> Result<Json> {
    Args args(params);
    // keepRunning must be present and boolean. Other keys of the argument are not stored, because
    // the record is rebuilt from keepRunning alone.
    if (!args.has(0) || !args.at(0).is_object() || !args.at(0).contains("keepRunning") ||
        !args.at(0)["keepRunning"].is_boolean()) {
      return Status::InvalidArgument("the desktop options need keepRunning: true or false");
    }
    Json options{{"keepRunning", args.at(0)["keepRunning"]}};
    auto written = services.store().setItem(kDesktopOptionsKey, options.dump());
    // The event fires only after the store write succeeded.
    if (!written.ok()) return written;
    services.emit("checkins.desktopOptionsChanged", options);
    return options;
  });
}

namespace {

// Every send and reply counts as activity; a send also moves the check-in past it, and every reply
// plans the follow-up from the settings.
struct InstallReminderHooks {
  // Runs during static initialization, through the file-level install_reminder_hooks object, and
  // assigns these hooks over whatever was set before.
  InstallReminderHooks() {
    conversation::replyHooks().recordReminderActivity = [](Services& services, const std::string& kind, const Json&) {
      (void)recordIvraActivity(services, kind);
      // Every kind is recorded, but only "send" replans the check-in, with empty options.
      if (kind == "send") (void)scheduleIvraSmartCheckinReminder(services);
    };
    conversation::inactivityFollowUpPlanner() = [](Services& services, const Json& request) {
      (void)scheduleIvraInactivityFollowupReminder(services, request);
    };
    conversation::notificationSettingsReader() = [](Services& services) -> Result<Json> {
      // The raw record is handed over without normalization, so the reader sees stored values, an
      // empty object or a discarded value.
      return readIvraNotificationSettingsRecord(services);
    };
    // The count of rewritten reminders is discarded.
    i18n::localeChangeListener() = [](Services& services) { (void)refreshIvraNotificationsForLocaleChange(services); };
  }
} install_reminder_hooks;

}  // namespace

}  // namespace ivra::reminders
