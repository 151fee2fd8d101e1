/*
 * Keeps the reminder settings as one JSON record in the key-value store and turns it into a typed
 * NotificationSettings and back. Two static tables pair each JSON key with a pointer to its struct
 * member, and every function here walks them, so the JSON key set, the accepted ranges and the
 * write order all come from one place. Reading parses the stored text, lays every well-typed,
 * in-range field over the struct defaults, then applies the fallbacks of the two caps. Saving
 * checks a patch against the same tables before touching the store, then reads, merges, normalizes
 * and writes the whole record inside one store group.
 */
#include <cmath>
#include "runtime/json_limits.h"

#include "frame/store/key_catalogue.h"
#include "reminders/reminders.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"

namespace ivra::reminders {

namespace {

// Inclusive bounds on the rounded value when stored and on the raw value when a patch is saved; a
// field outside them keeps its default or rejects the patch.
struct IntField {
  const char* name;
  int NotificationSettings::*member;
  int min;
  int max;
};

// The wide bounds of the two caps let negative values through here, and normalization decides
// their fate afterwards.
const std::vector<IntField>& int_fields() {
  static const std::vector<IntField> kFields = {
      {"checkinHour", &NotificationSettings::checkinHour, 0, 23},
      {"checkinMinute", &NotificationSettings::checkinMinute, 0, 59},
      {"checkinMinHours", &NotificationSettings::checkinMinHours, 0, 24 * 30},
      {"followupDelayHours", &NotificationSettings::followupDelayHours, 0, 24 * 30},
      {"quietStartHour", &NotificationSettings::quietStartHour, 0, 23},
      {"quietStartMinute", &NotificationSettings::quietStartMinute, 0, 59},
      {"quietEndHour", &NotificationSettings::quietEndHour, 0, 23},
      {"quietEndMinute", &NotificationSettings::quietEndMinute, 0, 59},
      {"maxPerDay", &NotificationSettings::maxPerDay, -1000000, 1000000},
      {"maxPerWeek", &NotificationSettings::maxPerWeek, -1000000, 1000000},
  };
  return kFields;
}

struct BoolField {
  const char* name;
  bool NotificationSettings::*member;
};

const std::vector<BoolField>& bool_fields() {
  static const std::vector<BoolField> kFields = {{"enabled", &NotificationSettings::enabled},
                                                 {"checkinEnabled", &NotificationSettings::checkinEnabled},
                                                 {"followupEnabled", &NotificationSettings::followupEnabled}};
  return kFields;
}

// Rejects non-numbers as well as NaN and infinity, so a later cast to int never sees a non-finite
// double.
bool finite_number(const Json& value) { return value.is_number() && std::isfinite(value.get<double>()); }

}  // namespace

// Each field is taken or skipped on its own: a bad checkinHour keeps the default 10 while a valid
// checkinMinute next to it is still used. Unknown keys are ignored, and a non-object record gives
// plain defaults.
NotificationSettings normalizeIvraNotificationSettings(const Json& stored) {
  NotificationSettings settings;
  if (!stored.is_object()) return settings;
  for (const auto& field : bool_fields()) {
    auto it = stored.find(field.name);
    if (it != stored.end() && it->is_boolean()) settings.*field.member = it->get<bool>();
  }
  for (const auto& field : int_fields()) {
    auto it = stored.find(field.name);
    if (it == stored.end() || !finite_number(*it)) continue;
    // Rounds half up: 9.5 becomes 10 and -0.4 becomes 0. 23.6 becomes 24, which then fails
    // checkinHour's range, so the default 10 stays.
    double value = std::floor(it->get<double>() + 0.5);
    if (value < field.min || value > field.max) continue;
    settings.*field.member = static_cast<int>(value);
  }
  auto week = stored.find("maxPerWeek");
  // A missing or non-numeric value, or a stored 3, becomes 14. A stored 0 or negative value passes
  // through unchanged.
  if (week == stored.end() || !finite_number(*week) || (settings.maxPerWeek > 0 && settings.maxPerWeek < 7)) {
    settings.maxPerWeek = 14;
  }
  auto day = stored.find("maxPerDay");
  // A stored -5 is inside the table range but ends up as 2. A stored 0 is kept.
  if (day == stored.end() || !finite_number(*day) || settings.maxPerDay < 0) settings.maxPerDay = 2;
  return settings;
}

// Writes all ten int fields and all three bool fields. The merge in saveIvraNotificationSettings
// depends on this, because it only accepts patch keys already present here.
Json notificationSettingsToJson(const NotificationSettings& settings) {
  Json out = Json::object();
  for (const auto& field : bool_fields()) out[field.name] = settings.*field.member;
  for (const auto& field : int_fields()) out[field.name] = settings.*field.member;
  return out;
}

Result<NotificationSettings> readIvraNotificationSettings(Services& services) {
  auto raw = services.store().getItem(std::string(keys::NOTIFICATIONS_SETTINGS_KEY));
  if (!raw.ok()) return raw.status();
  // An absent record means defaults. A store error is passed on above.
  if (!raw.value()) return NotificationSettings{};
  Json parsed = parse_json_bounded(*raw.value());
  if (parsed.is_discarded()) {
    // Reporting corruption instead of answering defaults keeps a later save from overwriting an
    // unreadable record with defaults.
    return Status::Corruption("the notification settings cannot be read; they were left as they are");
  }
  return normalizeIvraNotificationSettings(parsed);
}

Result<Json> readIvraNotificationSettingsRecord(Services& services) {
  auto raw = services.store().getItem(std::string(keys::NOTIFICATIONS_SETTINGS_KEY));
  if (!raw.ok()) return raw.status();
  if (!raw.value()) return Json::object();
  // Neither normalized nor checked, so callers get whatever the record holds, including a
  // discarded value.
  return parse_json_bounded(*raw.value());
}

NotificationSettings loadIvraNotificationSettings(Services& services) {
  auto settings = readIvraNotificationSettings(services);
  // Any read or parse failure falls back to defaults.
  return settings.ok() ? settings.value() : NotificationSettings{};
}

Result<NotificationSettings> saveIvraNotificationSettings(Services& services, const Json& patch) {
  if (!patch.is_object()) return Status::InvalidArgument("the notification settings must be an object");
  for (const auto& field : bool_fields()) {
    auto it = patch.find(field.name);
    if (it != patch.end() && !it->is_boolean()) {
      return Status::InvalidArgument(std::string(field.name) + " must be true or false");
    }
  }
  for (const auto& field : int_fields()) {
    auto it = patch.find(field.name);
    if (it == patch.end()) continue;
    if (!finite_number(*it)) return Status::InvalidArgument(std::string(field.name) + " must be a number");
    double value = it->get<double>();
    // The check is on the unrounded value and is stricter than normalization: a checkinHour of
    // 23.4 passes and is stored as 23, while 23.6 is rejected here.
    if (value < field.min || value > field.max) {
      return Status::InvalidArgument(std::string(field.name) + " is out of range");
    }
  }
  // The store group encloses the read, merge and write, so the merge uses the record as it stands
  // inside the group. The commit comes only after the write.
  KvStore::Group group(services.store());
  auto current = readIvraNotificationSettings(services);
  if (!current.ok()) return current.status();
  Json merged = notificationSettingsToJson(current.value());
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    // Patch keys outside the tables are dropped silently, because merged holds only the table
    // keys.
    if (merged.contains(it.key())) merged[it.key()] = it.value();
  }
  // Normalizing again rounds the patch numbers and applies the cap fallbacks: a patched maxPerWeek
  // of 3 is written as 14.
  NotificationSettings settings = normalizeIvraNotificationSettings(merged);
  IVRA_TRY_STATUS(services.store().setItem(std::string(keys::NOTIFICATIONS_SETTINGS_KEY),
                               notificationSettingsToJson(settings).dump()));
  IVRA_TRY_STATUS(group.commit());
  return settings;
}

}  // namespace ivra::reminders
