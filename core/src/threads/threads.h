// Chat threads: the thread index ("ivra.chat.threads", newest first, at most 50), each thread's
// message list and long summary under "thought_chat:{id}", reactions, and the Threads tab's
// operations. Records are JSON objects normalised on read; unknown fields are kept, so that fields
// written by other modules (archive status, imports) survive every write here.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/status.h"

namespace ivra {
class Services;
}

namespace ivra::conversation {

using Json = nlohmann::json;

inline constexpr size_t kThreadIndexLimit = 50;

// Points where later modules join the thread store. Each is a no-op until a module installs it
// (from a static initialiser, like the operation table); each swallows its own failures.
struct ThreadHooks {
  // Extends the thread's archive with the saved messages; returns an index patch (archive status
  // fields) or nothing. `entryPatch` is what the save gives the index entry (its topicKey and
  // topicTitle among them, when the save gives them).
  std::function<std::optional<Json>(Services&, const std::string& threadId, const Json& messages,
                                    const Json& entryPatch)>
      extendThreadArchive;
  // Starts the background cloud pass over continuity records after a save.
  std::function<void(Services&)> startContinuitySync;
  // Removes the thread's notes from the thread memory vault (owned by the memory module).
  std::function<Status(Services&, const std::string& threadId)> removeThreadMemoryNotes;
  // Index entries for the person's cloud shared sessions (ids "ivra-duo-" + session id).
  std::function<Json(Services&)> listSharedSessionThreadEntries;
};
ThreadHooks& threadHooks();

// One path segment that is safe inside a store key: not empty, at most 200 bytes, no "/", "\\",
// ":" (the key separator) or control characters, not "." or "..".
bool isSafeThreadId(std::string_view id);
// A fresh thread id: "ivra-{ms}-{suffix}", or "ivra-topic-{key}-{ms}-{suffix}" with a topic key.
std::string makeIvraThreadId(Services& services, const std::string& topicKey = "");
// A message id: prefix ("u", "a", "ivra") + "-{ms}-{suffix}".
std::string makeIvraMessageId(Services& services, const std::string& prefix);

// Normalises one stored index entry; null when it has no usable id.
Json normalizeThreadEntry(Services& services, const Json& raw);
// The index, normalised and de-duplicated. A missing or unparsable index is rebuilt from the
// thread keys in the store. Fails only when the store cannot be read.
Result<Json> readThreadIndex(Services& services);
Result<Json> findThreadEntry(Services& services, const std::string& threadId);

// The write that sets the summaries of the given threads ("" removes one) in the stored index,
// every other field as stored, for a caller that commits it with writes of its own: the key and
// the new text, or nothing when the index is absent, not a list or unchanged.
Result<std::optional<std::pair<std::string, std::string>>> threadIndexWithSummaries(
    Services& services, const std::map<std::string, std::string>& summaries);

// Merges `patch` into the entry (or inserts it at the front), re-sorts by updatedAt, keeps 50.
// A null field in the patch removes that field.
Status upsertThreadEntry(Services& services, const std::string& threadId, const Json& patch);

// Message records, normalised (objects with an id, a known role and a text).
Result<Json> loadThreadMessages(Services& services, const std::string& threadId);
Result<std::string> readThreadSummary(Services& services, const std::string& threadId);
// Writes the whole list, then measures the thread into its index entry, runs the archive hook and
// starts the continuity hook. `options` may carry topicKey, topicTitle, guidedSessionId, the
// program and shared-session fields, `longSummary` (read from the store when absent) and
// `entryPatch` (more fields of the index entry, a null one removed, written with the measures).
// Only a failure to write the list is reported.
Status saveThreadMessages(Services& services, const std::string& threadId, const Json& messages,
                          const Json& options = Json::object());
// Writes the long summary, then measures the thread with it.
Status saveThreadSummary(Services& services, const std::string& threadId, const std::string& summary,
                         const std::optional<Json>& messages = std::nullopt, const Json& options = Json::object());

// The summary cleaning of the thread lists (code fences, JSON-looking answers).
std::string cleanIvraThreadSummaryText(const std::string& text);
// A recap card with at least one non-empty field, or null.
Json cleanThreadRecapCard(Services& services, const Json& card);

// The index as the Threads tab lists it: normalised, with the person's shared sessions, newest
// first, summaries cleaned. Writes the cleaned index back when the stored one was read and differs.
Result<Json> readThreadListEntries(Services& services);
// The names of the people in a shared session's entry.
std::vector<std::string> threadParticipantNames(const Json& entry);
// Whether the entry is a shared session (a "duo" thread with a host or guest role).
bool isSharedSessionThreadEntry(const Json& entry);

Result<Json> setThreadReaction(Services& services, const std::string& threadId, const std::string& value);
Result<Json> readThreadReactions(Services& services);
Status renameThread(Services& services, const std::string& threadId, const std::string& title);
Status archiveThread(Services& services, const std::string& threadId);
Status restoreThread(Services& services, const std::string& threadId);
// Removes the entry and every key of the thread, its reaction, its vault notes and the current
// pointer when it names the thread. Nothing of the index changes when an earlier step fails.
Status deleteThread(Services& services, const std::string& threadId);

// The thread the chat opens on ("ivra.chat.thread"): its id, or "" when none is set or the stored
// one is not a usable id. Fails only when the store cannot be read.
Result<std::string> readCurrentThreadId(Services& services);
// Points the chat at `threadId` (which must be a usable id).
Status setCurrentThreadId(Services& services, const std::string& threadId);

// The parts of a store key of a thread: "thought_chat:{id}" (the message list) or
// "thought_chat:{id}:{suffix}". None for a key of anything else.
struct ThreadKeyParts {
  std::string threadId;
  bool messageList = false;
};
std::optional<ThreadKeyParts> parseThreadStoreKey(std::string_view key);

// Reads a JSON value under a key: nullopt when absent, a Status when the store failed, and the
// parsed value (discarded value on bad JSON) otherwise.
Result<std::optional<Json>> readJsonKey(Services& services, const std::string& key);

}  // namespace ivra::conversation
