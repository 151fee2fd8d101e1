/*
 * Converts between epoch milliseconds and ISO 8601 UTC text, and reads JSON time values that may
 * be either. parse_iso_ms checks the text field by field with the digits helper and days_in_month.
 * It then turns the civil date into a day count with days_from_civil and adds the clock time less
 * any zone offset. iso_from_ms goes the other way through gmtime_r. The three JSON helpers share
 * one rule: a finite number is taken as milliseconds, and a string counts only if parse_iso_ms
 * accepts it.
 */
#include "journals/record_time.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace ivra::journals {

namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  // Counts years from March, so February and its leap day end the year; January and February
  // belong to the previous year's count.
  year -= month <= 2;
  // Floor division into 400-year eras of 146097 days each; the -399 makes negative years round
  // down instead of toward zero.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
  // Day of the year counted from March 1: (153 * m + 2) / 5 gives the days before month m of the
  // March-based year, e.g. 0 for March and 31 for April.
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // Tracing 1970-01-01: year becomes 1969, era 4, year_of_era 369, day_of_year 306, day_of_era
  // 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must already be 1 to 12, because kDays is indexed directly; parse_iso_ms checks the
  // range before calling.
  return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

// Reads exactly `count` digits at `at`.
bool digits(const std::string& text, size_t& at, size_t count, int& out) {
  // A short text or any non-digit fails and leaves `at` where it was, so a failed read never moves
  // the cursor.
  if (at + count > text.size()) return false;
  out = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[at + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = out * 10 + (c - '0');
  }
  at += count;
  return true;
}

}  // namespace

std::string iso_from_ms(int64_t epoch_ms) {
  // Floors instead of truncating, so millis stays in 0 to 999 before 1970: -1 ms gives seconds -1
  // and millis 999, printed as 1969-12-31T23:59:59.999Z.
  int64_t seconds = epoch_ms >= 0 ? epoch_ms / 1000 : (epoch_ms - 999) / 1000;
  int millis = static_cast<int>(epoch_ms - seconds * 1000);
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  // gmtime_r fills `utc` without using shared static state.
  gmtime_r(&time, &utc);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return buffer;
}

std::optional<int64_t> parse_iso_ms(const std::string& raw) {
  size_t begin = 0, end = raw.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(raw[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(raw[end - 1]))) --end;
  // Surrounding white space is ignored; everything inside must match the grammar exactly.
  const std::string text = raw.substr(begin, end - begin);
  size_t at = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  // The date is mandatory and the year is exactly four digits, so only years 0000 to 9999 can be
  // read.
  if (!digits(text, at, 4, year) || at >= text.size() || text[at++] != '-' || !digits(text, at, 2, month) ||
      at >= text.size() || text[at++] != '-' || !digits(text, at, 2, day)) {
    return std::nullopt;
  }
  // Impossible dates such as 2025-02-29 or 2026-04-31 are rejected rather than rolled over.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  int64_t offset_minutes = 0;
  // A bare date skips this block with time 00:00 and offset 0, so "2026-01-02" is UTC midnight; a
  // Z or offset right after a bare date fails the separator check.
  if (at < text.size()) {
    if (text[at] != 'T' && text[at] != 't' && text[at] != ' ') return std::nullopt;
    ++at;
    if (!digits(text, at, 2, hour) || at >= text.size() || text[at++] != ':' || !digits(text, at, 2, minute)) {
      return std::nullopt;
    }
    if (at < text.size() && text[at] == ':') {
      ++at;
      if (!digits(text, at, 2, second)) return std::nullopt;
      if (at < text.size() && text[at] == '.') {
        ++at;
        size_t first = at;
        std::string fraction;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) fraction += text[at++];
        if (at == first) return std::nullopt;
        // The fraction is right-padded and cut to three digits: ".5" gives 500, ".12" gives 120,
        // ".123456" gives 123, so extra digits are dropped, not rounded.
        millis = std::stoi((fraction + "00").substr(0, 3));
      }
    }
    // 24:00 is accepted only with no seconds or fraction, and it lands on the next day's midnight
    // because hour 24 is added to the day count.
    if (hour > 24 || minute > 59 || second > 59 || (hour == 24 && (minute || second || millis))) return std::nullopt;
    if (at < text.size()) {
      char zone = text[at++];
      if (zone == 'Z' || zone == 'z') {
        if (at != text.size()) return std::nullopt;
      } else if (zone == '+' || zone == '-') {
        int zone_hours = 0, zone_minutes = 0;
        if (!digits(text, at, 2, zone_hours)) return std::nullopt;
        // The colon is optional, so "+0530" and "+05:30" both give 330 minutes.
        if (at < text.size() && text[at] == ':') ++at;
        if (!digits(text, at, 2, zone_minutes) || at != text.size() || zone_hours > 23 || zone_minutes > 59) {
          return std::nullopt;
        }
        // The offset is subtracted below to reach UTC: "03:04+01:00" becomes 02:04Z.
        offset_minutes = (zone_hours * 60 + zone_minutes) * (zone == '+' ? 1 : -1);
      } else {
        return std::nullopt;
      }
    }
  }
  int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is applied at minute precision before scaling to milliseconds; seconds and millis
  // are added afterwards.
  return ((days * 24 + hour) * 60 + minute - offset_minutes) * 60000LL + second * 1000LL + millis;
}

// The cast truncates toward zero (1.9 gives 1). 0 is returned both for the epoch itself and for
// anything unreadable, so only is_time_value can tell the two apart.
int64_t ms_of(const Json& value) {
  if (value.is_number()) {
    double number = value.get<double>();
    return std::isfinite(number) ? static_cast<int64_t>(number) : 0;
  }
  if (value.is_string()) return parse_iso_ms(value.get<std::string>()).value_or(0);
  return 0;
}

// Accepts exactly the values that ms_of and iso_of convert, so checking it first means iso_of
// never uses its fallback.
bool is_time_value(const Json& value) {
  if (value.is_number()) return std::isfinite(value.get<double>());
  return value.is_string() && parse_iso_ms(value.get<std::string>()).has_value();
}

// Rewrites any accepted form into the one canonical UTC text: "2026-01-02" gives
// "2026-01-02T00:00:00.000Z" and "2026-01-02T03:04+01:00" gives "2026-01-02T02:04:00.000Z".
std::string iso_of(const Json& value, const std::string& fallback) {
  if (value.is_number() && std::isfinite(value.get<double>())) return iso_from_ms(static_cast<int64_t>(value.get<double>()));
  if (value.is_string()) {
    if (auto parsed = parse_iso_ms(value.get<std::string>())) return iso_from_ms(*parsed);
  }
  return fallback;
}

}  // namespace ivra::journals
