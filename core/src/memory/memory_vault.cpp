/*
 * Keeps the chat memory vault as one JSON array under a single store key. vault_view parses the
 * stored text through the VaultMemo per-services state, with a bounded parser and a default of [].
 * write_vault stores the new text and only after that hands the text and value to that state. Each
 * editing call reads, changes a copy and writes only when something changed; a failed read stops
 * the edit, so an unreadable vault is not written over. A static object installs
 * removeThreadMemories as the thread hook.
 */
#include "memory/memory_vault.h"

#include "text/text_match.h"
#include "threads/threads.h"
#include "frame/store/key_catalogue.h"
#include "runtime/json_limits.h"
#include "runtime/text.h"
#include "frame/store/kv_store.h"
#include "frame/store/parsed_text.h"

namespace ivra::memory {

namespace {

const std::string kVaultKey(keys::MEMORY_VAULT_KEY);

// The vault as last read or written, kept with its text: a send appends to it and the reminders
// planned after the reply read it again.
struct VaultMemo : ParsedText<Json> {};

// The stored array; absent reads as []. A value that is not a JSON array is a failed read.
Result<std::shared_ptr<const Json>> vault_view(Services& services) {
  return services.state<VaultMemo>().read(
      services.store(), kVaultKey,
      [](const std::string& text) -> Result<Json> {
        Json parsed = parse_json_bounded(text);
        // A value that parses but is not an array also counts as Corruption, which stops
        // saveMemories and the edits below.
        if (parsed.is_discarded() || !parsed.is_array()) return Status::Corruption("The memory vault cannot be read.");
        return parsed;
      },
      [] { return Json::array(); });
}

Result<Json> read_vault(Services& services) {
  auto view = vault_view(services);
  if (!view.ok()) return view.status();
  return *view.value();
}

Status write_vault(Services& services, Json entries) {
  std::string text = entries.dump();
  IVRA_TRY_STATUS(services.store().setItem(kVaultKey, text));
  services.state<VaultMemo>().keep(kVaultKey, std::move(text), std::move(entries));
  return Status::Ok();
}

std::string entry_text(const Json& entry) {
  return entry.is_object() && entry.contains("text") && entry["text"].is_string() ? entry["text"].get<std::string>() : "";
}

std::vector<std::string> entry_tags(const Json& entry) {
  std::vector<std::string> out;
  if (!entry.is_object() || !entry.contains("tags") || !entry["tags"].is_array()) return out;
  for (const auto& tag : entry["tags"]) {
    if (tag.is_string()) out.push_back(tag.get<std::string>());
  }
  return out;
}

}  // namespace

Status saveMemories(Services& services, const Json& entries) {
  // A list that is not an array, or is empty, returns Ok without reading the vault.
  if (!entries.is_array() || entries.empty()) return Status::Ok();
  auto stored = vault_view(services);
  if (!stored.ok()) return stored.status();
  const Json& before = *stored.value();
  size_t added = 0;
  // Only objects are counted, matching what the loop below appends.
  for (const auto& entry : entries) added += entry.is_object();
  // Only the notes that stay are copied.
  size_t total = before.size() + added;
  // Example: 498 stored notes and 5 new objects give a total of 503 and a skip of 3, so the 3
  // oldest stored notes are dropped. With 2 stored and 600 new, both stored notes go and the first
  // 100 new objects are skipped below.
  size_t skip = total > MEMORY_VAULT_MAX_ENTRIES ? total - MEMORY_VAULT_MAX_ENTRIES : 0;
  Json::array_t all;
  all.reserve(total - skip);
  for (size_t i = std::min(skip, before.size()); i < before.size(); ++i) all.push_back(before[i]);
  skip -= std::min(skip, before.size());
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    all.push_back(entry);
  }
  return write_vault(services, Json(std::move(all)));
}

Result<Json> readMemories(Services& services) { return read_vault(services); }

Result<std::shared_ptr<const Json>> readMemoriesView(Services& services) { return vault_view(services); }

Json getMemories(Services& services) {
  auto stored = read_vault(services);
  return stored.ok() ? stored.value() : Json::array();
}

Status hideMemoriesByText(Services& services, const std::vector<std::string>& texts) {
  std::vector<std::string> wanted;
  for (const auto& text : texts) {
    // Blank texts are dropped. Stored texts are compared as they stand, untrimmed and
    // case-sensitive.
    std::string trimmed = text::trim(text);
    if (!trimmed.empty()) wanted.push_back(trimmed);
  }
  if (wanted.empty()) return Status::Ok();
  auto stored = read_vault(services);
  if (!stored.ok()) return stored.status();
  Json all = stored.value();
  bool changed = false;
  for (auto& entry : all) {
    if (!entry.is_object()) continue;
    std::string text = entry_text(entry);
    if (std::find(wanted.begin(), wanted.end(), text) == wanted.end()) continue;
    // An entry whose user_hide is already true is left as is and counts as no change; any other
    // value is set to true.
    if (entry.value("user_hide", Json(false)) != Json(true)) {
      entry["user_hide"] = true;
      changed = true;
    }
  }
  return changed ? write_vault(services, std::move(all)) : Status::Ok();
}

Status updateMemoryText(Services& services, const std::string& old_text, const std::string& new_text) {
  std::string from = text::trim(old_text), to = text::trim(new_text);
  if (from.empty() || to.empty()) return Status::Ok();
  auto stored = read_vault(services);
  if (!stored.ok()) return stored.status();
  Json all = stored.value();
  bool changed = false;
  for (auto& entry : all) {
    // Every entry with exactly this text is renamed, not only the first.
    if (entry.is_object() && entry_text(entry) == from) {
      entry["text"] = to;
      changed = true;
    }
  }
  return changed ? write_vault(services, std::move(all)) : Status::Ok();
}

Status removeThreadMemories(Services& services, const std::string& threadId) {
  auto stored = read_vault(services);
  // A vault that parses badly counts as having nothing to remove and returns Ok; other read
  // failures go back to the caller.
  if (!stored.ok()) return stored.status().code() == StatusCode::kCorruption ? Status::Ok() : stored.status();
  const std::string tag = text::fold_for_match("thread:" + threadId);
  Json kept = Json::array();
  for (const auto& note : stored.value()) {
    bool tagged = false;
    for (const auto& own : entry_tags(note)) tagged = tagged || text::fold_for_match(own) == tag;
    if (!tagged) kept.push_back(note);
  }
  // Non-object entries have no tags and are kept. The vault is written only when a note was
  // dropped.
  return kept.size() != stored.value().size() ? write_vault(services, std::move(kept)) : Status::Ok();
}

Json findMemoriesByTag(Services& services, const std::string& tag) {
  std::string wanted = text::fold_for_match(tag);
  Json out = Json::array();
  // getMemories turns a failed read into [], so an unreadable vault finds nothing here or in
  // searchMemories.
  for (const auto& entry : getMemories(services)) {
    for (const auto& own : entry_tags(entry)) {
      if (text::fold_for_match(own) == wanted) {
        out.push_back(entry);
        break;
      }
    }
  }
  return out;
}

Json searchMemories(Services& services, const std::string& query) {
  std::string wanted = text::fold_for_match(query);
  Json out = Json::array();
  for (const auto& entry : getMemories(services)) {
    // When the folded query is empty, find matches at position 0 and every entry is returned.
    bool hit = text::fold_for_match(entry_text(entry)).find(wanted) != std::string::npos;
    for (const auto& tag : entry_tags(entry)) {
      hit = hit || text::fold_for_match(tag).find(wanted) != std::string::npos;
    }
    if (hit) out.push_back(entry);
  }
  return out;
}

namespace {

// Deleting a thread takes its notes out of the vault through this module.
struct InstallVaultHook {
  // Runs during the static initialisation of this file and replaces whatever
  // removeThreadMemoryNotes held.
  InstallVaultHook() { conversation::threadHooks().removeThreadMemoryNotes = removeThreadMemories; }
} install_vault_hook;

}  // namespace

}  // namespace ivra::memory
