// The thread memory vault: chat-scoped notes ("Saved in this chat", import notes) kept apart from
// the continuity records, newest last, at most the last 500. A vault that cannot be read is never
// replaced: writes then fail and leave it as it is.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/services.h"
#include "runtime/status.h"

namespace ivra::memory {

inline constexpr size_t MEMORY_VAULT_MAX_ENTRIES = 500;

// Appends the entries (objects only) and keeps the last 500; an empty list writes nothing.
Status saveMemories(Services& services, const Json& entries);
// The stored entries; [] when missing or unreadable.
Json getMemories(Services& services);
// The stored notes, oldest first; absent reads as []. A vault that cannot be read is Corruption.
Result<Json> readMemories(Services& services);
// The same notes without a copy, for a reader that only looks; valid while the caller holds it.
Result<std::shared_ptr<const Json>> readMemoriesView(Services& services);
Status hideMemoriesByText(Services& services, const std::vector<std::string>& texts);
Status updateMemoryText(Services& services, const std::string& old_text, const std::string& new_text);
// Removes every note tagged "thread:{id}" (ignoring case); a vault that cannot be parsed is left as
// it is, a failed read is reported.
Status removeThreadMemories(Services& services, const std::string& threadId);
// Entries with a tag equal to `tag` ignoring case.
Json findMemoriesByTag(Services& services, const std::string& tag);
// Entries whose text or any tag contains `query` ignoring case.
Json searchMemories(Services& services, const std::string& query);

}  // namespace ivra::memory
