/*
 * Measures, cuts, trims and rewrites UTF-8 text, and percent-encodes or decodes it. At each
 * position, the private helpers sequence_length and valid_sequence decide whether a well-formed
 * sequence starts there. utf16_length, utf16_prefix and percent_decode walk the text with them,
 * and treat any byte that fails as one single-byte unit, so every walk keeps moving forward.
 * is_blank_at finds one blank at a position and reports its byte length, which trim uses from both
 * ends. No function keeps state between calls.
 */
#include "runtime/text.h"

#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace ivra::text {

namespace {

// Length of the UTF-8 sequence starting with `lead`, or 0 when `lead` cannot start one.
size_t sequence_length(unsigned char lead) {
  // Only the lead byte sets the length; leads C0, C1 and those above F4 get 0, so the walkers
  // treat them as invalid single bytes.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0 && lead >= 0xC2) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool valid_sequence(std::string_view text, size_t at, size_t length) {
  // Checks only that enough bytes remain and that each following byte has the 10xxxxxx
  // continuation form; a sequence cut off at the end of the text is invalid.
  if (length == 0 || at + length > text.size()) return false;
  for (size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return false;
  }
  return true;
}

bool is_blank_at(std::string_view text, size_t at, size_t* length) {
  unsigned char c = static_cast<unsigned char>(text[at]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
    *length = 1;
    return true;
  }
  // U+00A0, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, U+FEFF
  auto starts = [&](std::string_view bytes) { return text.substr(at, bytes.size()) == bytes; };
  // The fixed sequences are tried before the range check below, and each match sets *length to its
  // own byte count, 2 or 3.
  static constexpr std::string_view kBlanks[] = {"\xC2\xA0",     "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                                 "\xE2\x81\x9F", "\xE3\x80\x80", "\xEF\xBB\xBF", "\xE1\x9A\x80"};
  for (auto blank : kBlanks) {
    if (starts(blank)) {
      *length = blank.size();
      return true;
    }
  }
  // Covers E2 80 80 through E2 80 8A as one range; the at + 2 < size test makes sure all three
  // bytes exist before they are read.
  if (at + 2 < text.size() && c == 0xE2 && static_cast<unsigned char>(text[at + 1]) == 0x80) {
    unsigned char third = static_cast<unsigned char>(text[at + 2]);
    if (third >= 0x80 && third <= 0x8A) {
      *length = 3;
      return true;
    }
  }
  return false;
}

}  // namespace

size_t utf16_length(std::string_view utf8) {
  size_t units = 0;
  for (size_t at = 0; at < utf8.size();) {
    size_t length = sequence_length(static_cast<unsigned char>(utf8[at]));
    if (!valid_sequence(utf8, at, length)) {
      units += 1;
      at += 1;
      continue;
    }
    // A four-byte sequence needs a surrogate pair in UTF-16, so an emoji counts 2 units while a
    // two-byte 'é' counts 1.
    units += length == 4 ? 2 : 1;
    at += length;
  }
  return units;
}

std::string utf16_prefix(std::string_view utf8, size_t max_units) {
  size_t units = 0;
  size_t at = 0;
  while (at < utf8.size()) {
    size_t length = sequence_length(static_cast<unsigned char>(utf8[at]));
    size_t step_units = 1;
    if (!valid_sequence(utf8, at, length)) {
      length = 1;
    } else if (length == 4) {
      step_units = 2;
    }
    // Stops before a character that would pass the budget, so with max_units 1 and a text that
    // starts with a four-byte character the result is empty, not half a pair.
    if (units + step_units > max_units) break;
    units += step_units;
    at += length;
  }
  return std::string(utf8.substr(0, at));
}

std::string trim(std::string_view utf8) {
  size_t begin = 0;
  size_t length = 0;
  while (begin < utf8.size() && is_blank_at(utf8, begin, &length)) begin += length;
  size_t end = utf8.size();
  while (end > begin) {
    // Step back to the start of the last character and test it.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
    // The blank must end exactly at `end`; a match that starts here but ends before `end` means
    // the last character is something longer, so trimming stops.
    if (is_blank_at(utf8, start, &length) && start + length == end) {
      end = start;
    } else {
      break;
    }
  }
  return std::string(utf8.substr(begin, end - begin));
}

std::string straighten_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // ’ ‘ are E2 80 99 / E2 80 98; “ ” are E2 80 9C / E2 80 9D.
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
        static_cast<unsigned char>(text[i + 1]) == 0x80) {
      unsigned char last = static_cast<unsigned char>(text[i + 2]);
      // Each three-byte curly quote becomes one ASCII byte, so the output can be shorter than the
      // input; i += 2 plus the loop's ++i skips all three bytes.
      if (last == 0x98 || last == 0x99) {
        out.push_back('\'');
        i += 2;
        continue;
      }
      if (last == 0x9C || last == 0x9D) {
        out.push_back('"');
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Gets its result from floor(x + 0.5), so -2.5 becomes floor(-2.0).
double round_half_up(double value) { return std::floor(value + 0.5); }

std::string format_number(double value) {
  // Non-finite values get the JavaScript spellings, and the zero test also makes -0 print as "0".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0) return "0";
  char buffer[64];
  // to_chars with no format gives the shortest form that reads back exactly, which fits well
  // within 64 bytes.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // A '%' needs two hex digits after it; "%zz" gives U+FFFD followed by "zz" as plain text,
      // and a "%4" at the end gives U+FFFD then "4".
      if (i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
        bytes.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
        i += 2;
      } else {
        bytes.append(kReplacement);
      }
    } else {
      bytes.push_back(text[i]);
    }
  }
  // Decoded bytes that do not form UTF-8 become the replacement character.
  std::string out;
  out.reserve(bytes.size());
  // Validates the decoded bytes, so "%C3%A9" keeps its two bytes as one character while a lone
  // "%C3" becomes one replacement character.
  for (size_t at = 0; at < bytes.size();) {
    size_t length = sequence_length(static_cast<unsigned char>(bytes[at]));
    if (!valid_sequence(bytes, at, length)) {
      out.append(kReplacement);
      at += 1;
      continue;
    }
    out.append(bytes, at, length);
    at += length;
  }
  return out;
}

std::string percent_encode_unreserved(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      // Works byte by byte with upper-case hex: a space becomes %20.
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string percent_encode_component(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // Besides the unreserved set, this also leaves ! * ' ( ) as they are, as encodeURIComponent
    // does; snprintf writes three characters plus the terminator into the 4-byte buffer.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' ||
        c == '(' || c == ')') {
      out.push_back(static_cast<char>(c));
    } else {
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "%%%02X", c);
      out.append(buffer);
    }
  }
  return out;
}

}  // namespace ivra::text
