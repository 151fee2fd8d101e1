// What the memory control centre shows, worked out from the stored memory: the pinned and
// remembered lines, the lines waiting for approval (sensitive ones first), the archived lines
// with their search, and the counts of archived thread context.
#pragma once

#include <string>

#include "runtime/services.h"
#include "runtime/status.h"

namespace ivra::memory {

inline constexpr size_t MEMORY_CONTROL_ARCHIVED_LISTED = 80;
inline constexpr size_t MEMORY_CONTROL_ARCHIVED_MATCHES = 120;

// The archived entries of a profile archive (newest chunk first, one per trimmed key), marked
// live or pinned live against the memory `meta`, in the order the person reads them. Pure.
Json buildIvraArchivedMemoryEntries(const Json& archive, const Json& meta);
// Whether an archived entry matches a search: every a-z/0-9 run of the lower-cased query is in its
// lower-cased text or summary. An empty query matches everything. Pure.
bool archivedMemoryMatches(const Json& entry, const std::string& query);

// {pinned, remembered, pending, archived, archivedCount, archiveStats, syncStatus}. `query`
// filters the archived entries (at most 120 matches, else the first 80).
Result<Json> loadIvraMemoryControlCentre(Services& services, const std::string& query);

}  // namespace ivra::memory
