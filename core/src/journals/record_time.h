// Times of the journal and form records. Records carry ISO 8601 texts in UTC with milliseconds
// ("2026-01-02T03:04:05.678Z"); other applications of the account may have written a number of
// milliseconds, a date-only text or a text with a zone offset, so readers accept those too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ivra::journals {

using Json = nlohmann::json;

// "2026-01-02T03:04:05.678Z" for epoch milliseconds.
std::string iso_from_ms(int64_t epoch_ms);
// Epoch milliseconds of an ISO 8601 text: a date ("2026-01-02", taken as UTC midnight) or a date
// and time with optional seconds and fraction, and "Z" or a "+hh:mm" offset (no zone: UTC).
// nullopt for anything else.
std::optional<int64_t> parse_iso_ms(const std::string& text);
// ms(x): x when it is a finite number, the parsed instant of a text, else 0.
int64_t ms_of(const Json& value);
// iso(x): the ISO form of a number or a parseable text; otherwise `fallback`.
std::string iso_of(const Json& value, const std::string& fallback);
// True for a number or a parseable text.
bool is_time_value(const Json& value);

}  // namespace ivra::journals
