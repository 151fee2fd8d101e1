/*
 * Enforces the JSON bounds without recursion. Text is measured by scanning its brackets before any
 * parse, and built values are walked with an explicit stack. Failures come back as a discarded
 * value or as an InvalidArgument naming the input.
 */
#include "runtime/json_limits.h"

#include <string>
#include <utility>
#include <vector>

namespace ivra {

using Json = nlohmann::json;

size_t json_text_depth(std::string_view text, size_t limit) {
  size_t depth = 0, deepest = 0;
  // A closing bracket with nothing open is ignored instead of going below zero, and the scan stops
  // once deepest passes limit, so the result is at most limit + 1.
  scan_json_brackets(text, [&](char c, size_t) {
    if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if (depth > 0) {
      --depth;
    }
    return deepest <= limit;
  });
  return deepest;
}

Json parse_json_bounded(std::string_view text) {
  if (json_text_depth(text) > kMaxJsonDepth) return Json(Json::value_t::discarded);
  return Json::parse(text.begin(), text.end(), nullptr, false);
}

// The size is checked first, then the depth, then the syntax, so the cheapest refusal is reported;
// the parser only sees text that passed both bounds.
Result<Json> parse_json_checked(std::string_view text, std::string_view what, size_t max_bytes) {
  if (text.size() > max_bytes) {
    return Status::InvalidArgument(std::string(what) + " is too large (more than " + std::to_string(max_bytes) +
                                   " bytes)");
  }
  if (json_text_depth(text) > kMaxJsonDepth) {
    return Status::InvalidArgument(std::string(what) + " nests deeper than " + std::to_string(kMaxJsonDepth) +
                                   " levels");
  }
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded()) return Status::InvalidArgument(std::string(what) + " is not valid JSON");
  return parsed;
}

Status check_json_bounds(const Json& value, std::string_view what, size_t max_bytes) {
  // Depth-first over an explicit stack of (value, depth).
  std::vector<std::pair<const Json*, size_t>> pending = {{&value, 0}};
  size_t bytes = 0;
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (node->is_structured()) {
      // The root is depth 0 and children sit one deeper, so with the limit 64 a container at depth
      // 63 (the 64th level) passes and one at depth 64 is refused.
      if (depth + 1 > kMaxJsonDepth) {
        return Status::InvalidArgument(std::string(what) + " nests deeper than " + std::to_string(kMaxJsonDepth) +
                                       " levels");
      }
      if (node->is_object()) {
        for (auto it = node->begin(); it != node->end(); ++it) {
          // The byte count estimates the printed size: a key adds its length plus 4 for quotes,
          // colon and comma, a container 2, a string its length plus 2 and any other value 8.
          bytes += it.key().size() + 4;
          pending.emplace_back(&it.value(), depth + 1);
        }
      } else {
        for (const auto& item : *node) pending.emplace_back(&item, depth + 1);
      }
      bytes += 2;
    } else if (node->is_string()) {
      bytes += node->get_ref<const std::string&>().size() + 2;
    } else {
      bytes += 8;
    }
    // Checked after every node, so a huge value is refused as soon as the running total passes the
    // cap, before the rest is visited.
    if (bytes > max_bytes) {
      return Status::InvalidArgument(std::string(what) + " is too large (more than " + std::to_string(max_bytes) +
                                     " bytes)");
    }
  }
  return Status::Ok();
}

}  // namespace ivra
