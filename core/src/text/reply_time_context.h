// What a reply is told about the time: the local date, weekday, part of the day and time zone,
// with labels for today and the neighbouring days.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace ivra::text {

// "YYYY-MM-DD" of an instant in the local zone.
std::string localDayKey(int64_t epoch_ms);

// The local time context of an instant (the core's zone) and its system block.
nlohmann::json buildIvraReplyTimeContext(int64_t now_ms, const std::string& locale);

}  // namespace ivra::text
