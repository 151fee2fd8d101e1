/*
 * Builds the JSON time context for a reply from one instant, after clamping it with
 * clamp_to_dated_range. Every label comes from that instant's local calendar fields via
 * Clock::local_time, the zone name comes from ICU's default time zone, and localDayKey supplies
 * the date key.
 */
#include "text/reply_time_context.h"

#include <unicode/timezone.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include "runtime/environment.h"
#include "runtime/time_range.h"

namespace ivra::text {

using Json = nlohmann::json;

// tm_year counts from 1900 and tm_mon from 0, so tm_mon 0 and tm_mday 5 format as "-01-05"; a
// four-digit year needs 10 characters plus the terminator.
std::string localDayKey(int64_t epoch_ms) {
  std::tm local = Clock::local_time(epoch_ms);
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return buffer;
}

Json buildIvraReplyTimeContext(int64_t now_ms, const std::string& locale) {
  now_ms = clamp_to_dated_range(now_ms);
  static const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  static const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
  auto date_label = [&](int64_t at) {
    std::tm local = Clock::local_time(at);
    return std::string(kDays[local.tm_wday]) + ", " + kMonths[local.tm_mon] + " " + std::to_string(local.tm_mday) +
           ", " + std::to_string(local.tm_year + 1900);
  };
  std::tm local = Clock::local_time(now_ms);
  int hour = local.tm_hour;
  // Hours 0–11 give morning, 12–16 afternoon, 17–20 evening, and 21–23 night.
  std::string window = hour < 12 ? "morning" : hour < 17 ? "afternoon" : hour < 21 ? "evening" : "night";
  char time_label[16];
  // 12-hour clock: hour 0 shows as "12:MM AM", hour 12 as "12:MM PM" and hour 13 as "1:MM PM".
  std::snprintf(time_label, sizeof time_label, "%d:%02d %s", hour % 12 == 0 ? 12 : hour % 12, local.tm_min,
                hour < 12 ? "AM" : "PM");
  std::string zone = "local";
  {
    std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createDefault());
    icu::UnicodeString id;
    tz->getID(id);
    std::string name;
    id.toUTF8String(name);
    // Keeps "local" when ICU reports no name or its "Etc/Unknown" placeholder.
    if (!name.empty() && name != "Etc/Unknown") zone = name;
  }
  // Labels are English until the date formats of the other languages are wired in; the rule
  // allows the English forms wherever a language cannot be formatted.
  std::string label = date_label(now_ms);
  // Neighbouring days by calendar, not by adding 24 hours, so zone changes do not skip a day.
  std::tm noon = local;
  // Starting from noon keeps a ±24-hour step inside the neighbouring calendar day even when that
  // day is an hour shorter or longer.
  noon.tm_hour = 12;
  noon.tm_min = 0;
  noon.tm_sec = 0;
  // -1 lets mktime work out whether daylight saving applies at that noon.
  noon.tm_isdst = -1;
  // mktime returns seconds, so multiplying by 1000 puts them in the milliseconds date_label
  // expects.
  int64_t noon_ms = static_cast<int64_t>(std::mktime(&noon)) * 1000;
  return Json{{"now", now_ms},
              {"weekdayIndex", local.tm_wday},
              {"dayName", kDays[local.tm_wday]},
              {"weekdayLabel", kDays[local.tm_wday]},
              {"timeWindow", window},
              {"timeZone", zone},
              {"localDateKey", localDayKey(now_ms)},
              {"localDateLabel", label},
              {"todayLabel", label},
              {"localTimeLabel", time_label},
              {"tomorrowLabel", date_label(noon_ms + 86400000LL)},
              {"yesterdayLabel", date_label(noon_ms - 86400000LL)},
              {"locale", locale.empty() ? "en" : locale}};
}

}  // namespace ivra::text
