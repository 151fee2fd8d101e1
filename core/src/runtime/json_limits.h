// Bounds on JSON that comes from outside the core's own code: the bridge, `ivra call`, the store
// (a restore or a sync can write anything there) and the network. Deeply nested values would
// exhaust the stack of every recursive walk (copying, printing, comparing), and huge ones would
// exhaust memory, so both are refused before a value is built or used.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/status.h"

namespace ivra {

// No record of the application nests anywhere near this deep.
inline constexpr size_t kMaxJsonDepth = 64;
// The largest request the page or `ivra call` may send in one call.
inline constexpr size_t kMaxRequestBytes = 32 * 1024 * 1024;

// Calls `on_bracket(c, index)` for every bracket ('[', ']', '{', '}') of the JSON text that stands
// outside a string, in order, until it answers false. Constant stack space whatever the input.
template <class OnBracket>
void scan_json_brackets(std::string_view text, OnBracket on_bracket) {
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if ((c == '[' || c == '{' || c == ']' || c == '}') && !on_bracket(c, i)) {
      return;
    }
  }
}

// How deeply the JSON text nests (brackets outside strings); stops counting at `limit` + 1.
// Runs in constant stack space whatever the input.
size_t json_text_depth(std::string_view text, size_t limit = kMaxJsonDepth);

// Parses JSON text that nests at most `kMaxJsonDepth` deep. Text that is not JSON or nests
// deeper gives a discarded value, as `nlohmann::json::parse(text, nullptr, false)` does for bad
// text, so a caller that already handles unparsable values handles these too.
nlohmann::json parse_json_bounded(std::string_view text);

// The same, with the reason: InvalidArgument naming `what` when the text is not JSON, nests too
// deep or is larger than `max_bytes`.
Result<nlohmann::json> parse_json_checked(std::string_view text, std::string_view what,
                                          size_t max_bytes = kMaxRequestBytes);

// Checks an already built value without recursion: Ok, or InvalidArgument naming `what` when it
// nests deeper than `kMaxJsonDepth` or its texts add up to more than `max_bytes`.
Status check_json_bounds(const nlohmann::json& value, std::string_view what, size_t max_bytes = kMaxRequestBytes);

// Operations named "host.<name>" are entry points of the desktop host itself (a file picked in
// its own dialog): neither the page's bridge nor `ivra call` may run them.
inline bool is_host_only_operation(std::string_view method) { return method.rfind("host.", 0) == 0; }

}  // namespace ivra
