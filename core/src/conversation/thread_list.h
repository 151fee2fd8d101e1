// The Threads tab: what each listed conversation shows (title, line, chip) and the search over
// them, made from the thread store's entries.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "runtime/status.h"

namespace ivra {
class Services;
}

namespace ivra::conversation {

using Json = nlohmann::json;

std::string displayedThreadTitle(Services& services, const Json& entry);
std::string displayedThreadLine(Services& services, const Json& entry, const std::string& longSummary);

// The Threads tab: entries with their displayed title, line, chip and long summary.
// `filter` is "active", "archived" or "all". Writes the cleaned index back when cleaning changed it.
Result<Json> loadThreadList(Services& services, const std::string& filter);
Result<Json> searchThreads(Services& services, const std::string& query, const std::string& filter);

}  // namespace ivra::conversation
