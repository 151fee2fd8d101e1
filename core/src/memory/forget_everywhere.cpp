/*
 * Gathers, without writing anything, the store edits that forgetting some lines calls for outside
 * the continuity records. The vault is read and filtered first. Then, for each thread in the
 * thread index, its long summary and archive are fetched together, and the archive is rebuilt only
 * when a chunk quotes a forgotten line. Edited index lines are collected along the way and applied
 * to the stored index in one step at the end. Any failed read or unparseable value returns its
 * status at once, and the partly filled result is dropped.
 */
#include "memory/forget_everywhere.h"
#include "runtime/json_limits.h"

#include "threads/threads.h"
#include "frame/store/key_catalogue.h"
#include "memory/thread_archive.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "runtime/text.h"
#include "runtime/json_fields.h"

namespace ivra::memory {

namespace {

// A missing key gives an empty optional, not an error. Only a present but unparseable value
// becomes Corruption named by `what`, so callers can tell an absent value from an unreadable one.
Result<std::optional<Json>> parse_stored(const std::optional<std::string>& value, const std::string& what) {
  if (!value) return std::optional<Json>();
  Json parsed = parse_json_bounded(*value);
  if (parsed.is_discarded()) return Status::Corruption(what + " cannot be read.");
  return std::optional<Json>(std::move(parsed));
}

// Checks the summaries first, then the string items of the list fields (other items are skipped),
// and last the messages in the chunk's inclusive index range, clipped to the messages that exist.
bool chunk_span_quotes(const Json& chunk, const Json& messages, const ForgottenLines& forgotten) {
  for (const char* field : {"summary", "summaryShort"}) {
    if (forgotten.quotedIn(str(chunk, field))) return true;
  }
  for (const char* field : {"anchors", "people", "places", "events", "goals", "commitments", "emotionTags"}) {
    for (const auto& item : chunk.value(field, Json::array())) {
      if (item.is_string() && forgotten.quotedIn(item.get<std::string>())) return true;
    }
  }
  if (!messages.is_array()) return false;
  // An index that is missing or not an unsigned number counts as 0. With start 2, end 4 and three
  // messages, only message 2 is checked.
  size_t start = chunk.value("startMessageIndex", Json(0)).is_number_unsigned() ? chunk["startMessageIndex"].get<size_t>() : 0;
  size_t end = chunk.value("endMessageIndex", Json(0)).is_number_unsigned() ? chunk["endMessageIndex"].get<size_t>() : 0;
  for (size_t i = start; i <= end && i < messages.size(); ++i) {
    if (forgotten.quotedIn(str(messages[i], "text"))) return true;
  }
  return false;
}

}  // namespace

Result<ArchiveWrites> forgetLinesOutsideRecords(Services& services, const ForgottenLines& forgotten, int64_t now) {
  ArchiveWrites out;
  // With nothing forgotten, no key is read and the result is empty.
  if (forgotten.empty()) return out;
  KvStore& store = services.store();

  // The thread memory vault.
  const std::string vault_key(keys::MEMORY_VAULT_KEY);
  auto vault_value = store.getItem(vault_key);
  if (!vault_value.ok()) return vault_value.status();
  auto vault = parse_stored(vault_value.value(), "The memory vault");
  if (!vault.ok()) return vault.status();
  // A missing vault is skipped, but a stored vault that is not an array fails the whole call.
  if (vault.value()) {
    if (!vault.value()->is_array()) return Status::Corruption("The memory vault cannot be read.");
    Json kept = Json::array();
    for (const auto& note : *vault.value()) {
      if (!forgotten.quotedIn(str(note, "text"))) kept.push_back(note);
    }
    // The vault is rewritten only when at least one note was dropped.
    if (kept.size() != vault.value()->size()) out.writes.emplace_back(vault_key, kept.dump());
  }

  // Every thread: its long summary, its archive and its index line.
  auto index = conversation::readThreadIndex(services);
  if (!index.ok()) return index.status();
  std::map<std::string, std::string> new_index_lines;
  for (const auto& entry : index.value()) {
    std::string id = str(entry, "id");
    // Threads whose id fails the safety check get no keys built and are left alone.
    if (!conversation::isSafeThreadId(id)) continue;
    std::string line = str(entry, "summary");
    // Index lines are only collected here and applied after the loop, so the index is rewritten
    // once for all threads.
    if (!line.empty() && forgotten.quotedIn(line)) new_index_lines[id] = forgotten.withoutQuotingSentences(line);

    const std::string summary_key = keys::thread_key(id, "summary");
    const std::string archive_key = threadArchiveStoreKey(id);
    auto values = store.multiGet({summary_key, archive_key});
    if (!values.ok()) return values.status();
    const auto& summary = values.value()[0].second;
    if (summary && forgotten.quotedIn(*summary)) {
      std::string rebuilt = forgotten.withoutQuotingSentences(*summary);
      // A summary in which every sentence quoted a forgotten line is removed instead of being
      // stored empty.
      if (rebuilt.empty()) {
        out.removals.push_back(summary_key);
      } else {
        out.writes.emplace_back(summary_key, rebuilt);
      }
    }
    auto archive = parse_stored(values.value()[1].second, "The archive of chat " + id);
    if (!archive.ok()) return archive.status();
    // A thread with no stored archive needs nothing more. Messages are loaded only for archives
    // that still have chunks after normalising.
    if (!archive.value()) continue;
    if (!archive.value()->is_object()) return Status::Corruption("The archive of chat " + id + " cannot be read.");
    Json normalized = normalizeIvraThreadArchive(*archive.value(), id);
    if (normalized["chunks"].empty()) continue;
    auto messages = conversation::loadThreadMessages(services, id);
    if (!messages.ok()) return messages.status();
    bool touched = false;
    // Once one chunk matches, the `||` stops further chunk checks.
    for (const auto& chunk : normalized["chunks"]) touched = touched || chunk_span_quotes(chunk, messages.value(), forgotten);
    if (!touched) continue;
    Json rebuilt = rebuildIvraThreadArchiveWithout(normalized, messages.value(), forgotten, now);
    out.writes.emplace_back(archive_key, rebuilt.dump());
  }

  // The index lines, edited by the thread store in the stored index itself.
  if (!new_index_lines.empty()) {
    auto index = conversation::threadIndexWithSummaries(services, new_index_lines);
    if (!index.ok()) return index.status();
    // An empty optional from the thread store means the index needs no write.
    if (index.value()) out.writes.push_back(std::move(*index.value()));
  }
  return out;
}

}  // namespace ivra::memory
