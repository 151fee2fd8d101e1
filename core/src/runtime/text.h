// Small text helpers shared by every subsystem. Lengths are counted in UTF-16 code units, the
// unit the product's character limits are written in; cuts never split a UTF-8 sequence or a
// surrogate pair.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ivra::text {

// Number of UTF-16 code units of UTF-8 text (invalid bytes count as one unit each).
size_t utf16_length(std::string_view utf8);
// The longest prefix of at most `max_units` UTF-16 units that ends on a character boundary.
std::string utf16_prefix(std::string_view utf8, size_t max_units);
// Curly quotes to straight ones (’ ‘ → ', “ ” → "), as matching rules expect.
std::string straighten_quotes(std::string_view utf8);
// Trims ASCII and Unicode white space at both ends.
std::string trim(std::string_view utf8);
// Math.round: halves go up (2.5 -> 3, -2.5 -> -2).
double round_half_up(double value);
// Shortest decimal form that reads back as the same double ("7", "6.5").
std::string format_number(double value);
// Percent-decoding; invalid sequences and invalid UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text);
// Percent-encoding of everything but the unreserved characters A-Z a-z 0-9 - _ . ~ (one path
// segment, query value or form field).
std::string percent_encode_unreserved(std::string_view text);
// Percent-encoding of one URI component (like encodeURIComponent).
std::string percent_encode_component(std::string_view text);

}  // namespace ivra::text
