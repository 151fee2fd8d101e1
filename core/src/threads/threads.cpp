/*
 * Keeps the list of chats and, for each chat, its messages, its summary, its reactions and which
 * chat is current, all in the key-value store. The list is one JSON array under the threads key.
 * Reads go through thread_index_view: it normalises each entry, keeps one entry per id, and caches
 * the result together with the locale it was built in. When the stored list is missing or cannot
 * be parsed, it is rebuilt from the per-chat message keys and merged with whatever objects can
 * still be salvaged from the damaged text. Writes go through write_index, which stores the text
 * and puts the same entries into the cache. saveThreadMessages also refreshes the chat's entry and
 * calls optional hooks that archive, sync, list shared sessions and remove memory notes.
 */
#include "threads/threads.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include "threads/chat_photos.h"
#include "text/text_match.h"
#include "frame/i18n/i18n.h"
#include "frame/store/key_catalogue.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "frame/store/parsed_text.h"
#include "runtime/json_limits.h"
#include "runtime/text.h"
#include "runtime/text_limits.h"
#include "runtime/json_fields.h"

namespace ivra::conversation {

using text::fold_for_match;
using text::collapse_blanks;
using text::Pattern;

namespace {

// This is the prefix of the translation keys; cleanThreadRecapCard appends
// ".defaults.sessionRecap" to it for the default recap title.
constexpr const char* kHistoryTexts = "ivra.chatHistory";
constexpr const char* kUnreadableThread = "This chat could not be read. It was left as it is.";

// Answers 0 for a non-object, a missing field or a non-number, so callers cannot tell a stored 0
// from an absent field.
double num(const Json& object, const char* field) {
  if (!object.is_object()) return 0;
  auto found = object.find(field);
  return found != object.end() && found->is_number() ? found->get<double>() : 0;
}

std::string index_key() { return std::string(keys::IVRA_CHAT_THREADS_KEY); }

// The time used to order the chat list. It is updatedAt, falling back to createdAt only when
// updatedAt is 0 or absent. For example, {createdAt: 5} gives 5 and {updatedAt: 9, createdAt: 5}
// gives 9. Fractions are truncated.
int64_t entry_time(const Json& entry) {
  double updated = num(entry, "updatedAt");
  return static_cast<int64_t>(updated != 0 ? updated : num(entry, "createdAt"));
}

// Newest first by updatedAt (a stable sort: equal times keep their order), at most 50. Sorts in
// place: the entries are moved, never copied.
void sort_and_cap(Json& entries) {
  if (!entries.is_array()) return;
  auto& list = entries.get_ref<Json::array_t&>();
  std::vector<std::pair<double, size_t>> order;
  order.reserve(list.size());
  // Pairs each entry's updatedAt with its position, so the sort moves small pairs instead of JSON
  // values. A missing updatedAt counts as 0 and sorts last.
  for (size_t i = 0; i < list.size(); ++i) order.emplace_back(num(list[i], "updatedAt"), i);
  // Sorts by descending time, with ties kept in their old order. For example, times [3, 7, 3] give
  // positions [1, 0, 2].
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  Json::array_t sorted;
  sorted.reserve(std::min(order.size(), kThreadIndexLimit));
  for (const auto& [time, index] : order) {
    // Entries past kThreadIndexLimit are dropped from the list, not merely hidden.
    if (sorted.size() == kThreadIndexLimit) break;
    sorted.push_back(std::move(list[index]));
  }
  // Replaces the whole array, which also discards the moved-from slots left in the old one.
  list = std::move(sorted);
}

// The stored index as last read and normalised, kept while its key is unchanged (a send reads it
// several times) and in the language its recap titles were made in.
struct StoredIndex {
  // The locale in effect when the entries were read or written. thread_index_view rereads when the
  // current locale differs, because a recap card without a title gets a translated default title
  // during normalisation.
  std::string locale;
  Json entries;
};
struct IndexCache : StampedValue<StoredIndex> {};

// The messages of the thread read or written last (normalised), kept with the text they were made
// from: a send reads its thread's list several times (the send, the reply, the reminder copy).
struct MessagesMemo : ParsedText<Json> {};

Json dedupe_by_id(const Json& entries);

// Writes the index. `entries` must read back as themselves (every entry normalised, no id twice):
// they are kept as the stored index, so that the next read of a send does not parse and
// normalise the whole list again.
Status write_index(Services& services, Json entries) {
  // The cache is updated only after the store write, so the kept copy follows the text that was
  // actually stored.
  IVRA_TRY_STATUS(services.store().setItem(index_key(), entries.dump()));
  // The cached copy is stamped with the current locale, so a later read in another locale rebuilds
  // it.
  services.state<IndexCache>().put(services.store(), keys::IVRA_CHAT_THREADS_KEY,
                                   StoredIndex{i18n::current_locale(services), std::move(entries)});
  return Status::Ok();
}

// Every object item becomes a fixed shape: four string fields, plus joinedAt, which is kept only
// when it is a number or a string and is null otherwise. Items that are not objects are dropped,
// and input that is not an array gives [].
Json normalize_participants(const Json& raw) {
  Json out = Json::array();
  if (!raw.is_array()) return out;
  for (const auto& item : raw) {
    if (!item.is_object()) continue;
    Json participant = Json::object();
    for (const char* field : {"userId", "displayName", "role", "avatarUri"}) participant[field] = str(item, field);
    participant["joinedAt"] = item.contains("joinedAt") && (item["joinedAt"].is_number() || item["joinedAt"].is_string())
                                  ? item["joinedAt"]
                                  : Json(nullptr);
    out.push_back(std::move(participant));
  }
  return out;
}

// Names come from duoParticipantNames (trimmed, non-empty strings only). Only when that yields
// none are they taken from each duoParticipants displayName. For example, [" ", " x "] gives
// ["x"].
std::vector<std::string> participant_names(const Json& entry) {
  std::vector<std::string> names;
  if (entry.contains("duoParticipantNames") && entry["duoParticipantNames"].is_array()) {
    for (const auto& name : entry["duoParticipantNames"]) {
      if (name.is_string() && !text::trim(name.get<std::string>()).empty()) names.push_back(text::trim(name.get<std::string>()));
    }
  }
  if (names.empty() && entry.contains("duoParticipants") && entry["duoParticipants"].is_array()) {
    for (const auto& participant : entry["duoParticipants"]) {
      std::string name = text::trim(str(participant, "displayName"));
      if (!name.empty()) names.push_back(name);
    }
  }
  return names;
}

// Only a duo chat whose role is host or guest counts; a duo entry with the therapist role does
// not.
bool is_shared_session_entry(const Json& entry) {
  std::string role = str(entry, "duoRole");
  return str(entry, "threadType") == "duo" && (role == "host" || role == "guest");
}

// "ivra-topic-{key}-{ms}..." carries its topic key; used when an index is rebuilt.
std::string topic_key_from_thread_id(const std::string& id) {
  // The key must consist of lowercase letters, digits and "_", followed by a dash, at least six
  // digits and an optional lowercase suffix.
  static const Pattern kTopicId("^ivra-topic-([a-z0-9_]+?)-\\d{6,}(?:-[a-z0-9]+)?$");
  size_t begin = 0, end = 0;
  if (!kTopicId.find(id, 0, begin, end)) return "";
  // The key characters cannot include a dash, so the key runs up to the first dash after the
  // prefix. For example, "ivra-topic-sleep-123456-ab" gives "sleep".
  std::string rest = id.substr(std::string("ivra-topic-").size());
  size_t dash = rest.find('-');
  return dash == std::string::npos ? "" : rest.substr(0, dash);
}

// Keeps only objects whose role is user, assistant or system, and fills in text, id and ts, so
// every kept message has all three.
Json normalize_messages(const Json& raw) {
  Json out = Json::array();
  if (!raw.is_array()) return out;
  for (const auto& item : raw) {
    if (!item.is_object()) continue;
    std::string role = str(item, "role");
    if (role != "user" && role != "assistant" && role != "system") continue;
    Json message = item;
    if (!message.contains("text") || !message["text"].is_string()) message["text"] = "";
    // Only the app's own photo addresses reach the page as an image source.
    if (message.contains("imageUri") &&
        (!message["imageUri"].is_string() || !isIvraChatImageUri(message["imageUri"].get<std::string>()))) {
      message.erase("imageUri");
    }
    if (!message.contains("id") || !message["id"].is_string()) {
      // The id is built from the role's first letter and the input's ts, read before ts is filled
      // in. For example, {role: "user", ts: 42} gets "u-42", and a missing ts gives "u-0".
      message["id"] = role.substr(0, 1) + "-" + std::to_string(static_cast<int64_t>(num(item, "ts")));
    }
    // A ts that is missing or not a number becomes 0, which is also the value the generated id
    // used.
    if (!message.contains("ts") || !message["ts"].is_number()) message["ts"] = 0;
    out.push_back(std::move(message));
  }
  return out;
}

// The entries that can still be read from a damaged index text (cut short, or broken in one
// place): every complete object at the top level of the list is parsed on its own.
Json salvage_index_entries(const std::string& text) {
  Json entries = Json::array();
  // Everything before the first '[' is skipped; text with no '[' yields no entries.
  size_t open = text.find('[');
  if (open == std::string::npos) return entries;
  std::string_view list = std::string_view(text).substr(open + 1);
  size_t depth = 0, start = 0;
  // The callback receives each bracket character the scan reports, with its position in `list`.
  // Returning false ends the scan.
  scan_json_brackets(list, [&](char c, size_t i) {
    if (c == '{' || c == '[') {
      // depth counts open brackets, and start marks where a top-level element begins.
      if (depth++ == 0) start = i;
    } else if (depth > 0) {
      // When depth falls back to 0, the slice from start to i is one complete top-level element,
      // and it is parsed alone. Elements that are not objects are dropped. For example,
      // `[{"id":"a"},{"id":"b"` yields only the first object, because the second never closes.
      if (--depth == 0) {
        Json entry = parse_json_bounded(list.substr(start, i - start + 1));
        if (entry.is_object()) entries.push_back(std::move(entry));
      }
    } else if (c == ']') {
      return false;  // the end of the list
    }
    return true;
  });
  return entries;
}

// Rebuilds lost index entries from the "thought_chat:{id}" keys that exist.
Result<Json> rebuild_index_from_keys(Services& services) {
  auto all_keys = services.store().getAllKeys();
  if (!all_keys.ok()) return all_keys.status();
  const std::string prefix(keys::THOUGHT_CHAT_PREFIX);
  Json entries = Json::array();
  for (const auto& key : all_keys.value()) {
    // Only keys that begin with the chat prefix are considered.
    if (key.rfind(prefix, 0) != 0) continue;
    std::string id = key.substr(prefix.size());
    // isSafeThreadId rejects ':', so per-chat sub-keys of the form "{id}:{part}" are skipped here
    // and only the messages keys count.
    if (!isSafeThreadId(id)) continue;
    auto messages = loadThreadMessages(services, id);
    // A corrupt message list is tolerated and listed with no messages. Any other read error aborts
    // the rebuild.
    if (!messages.ok() && messages.status().code() != StatusCode::kCorruption) return messages.status();
    // A thread that cannot be read stays listed, so that the person can still open or delete it.
    const Json list = messages.ok() ? messages.value() : Json::array();
    // A chat whose list was read and is empty is not listed.
    if (messages.ok() && list.empty()) continue;
    int64_t oldest = 0, newest = 0;
    for (const auto& message : list) {
      auto ts = static_cast<int64_t>(num(message, "ts"));
      // Timestamps of 0 or less are ignored for the oldest message; the newest is the plain
      // maximum. For example, ts values [0, 30, 10] give createdAt 10 and updatedAt 30.
      if (ts > 0 && (oldest == 0 || ts < oldest)) oldest = ts;
      newest = std::max(newest, ts);
    }
    // A rebuilt entry knows only what the keys show: it is solo, has an empty summary and has no
    // title or archive mark.
    Json entry = {{"id", id}, {"threadType", "solo"}, {"summary", ""},
                  {"messageCount", list.size()}, {"createdAt", oldest}, {"updatedAt", newest}};
    std::string topic = topic_key_from_thread_id(id);
    if (!topic.empty()) entry["topicKey"] = topic;
    entries.push_back(std::move(entry));
  }
  // The rebuilt list is sorted newest first and capped like a stored one.
  sort_and_cap(entries);
  return entries;
}

// The first entry with an id keeps its position. A later entry with the same id replaces it only
// when entry_time is strictly newer. For example, [a@5, b@3, a@9] gives [a@9, b@3].
Json dedupe_by_id(const Json& entries) {
  Json out = Json::array();
  std::map<std::string, size_t> position;
  for (const auto& entry : entries) {
    std::string id = str(entry, "id");
    auto found = position.find(id);
    if (found == position.end()) {
      position[id] = out.size();
      out.push_back(entry);
    } else if (entry_time(entry) > entry_time(out[found->second])) {
      out[found->second] = entry;
    }
  }
  return out;
}

// Applies `change` to each entry with the id, renormalises it, then sorts, caps and writes the
// whole index. It answers NotFound, without writing, when no entry has the id.
Status mutate_entry(Services& services, const std::string& threadId, const std::function<void(Json&)>& change) {
  auto index = readThreadIndex(services);
  if (!index.ok()) return index.status();
  Json entries = index.value();
  bool found = false;
  for (auto& entry : entries) {
    if (str(entry, "id") == threadId) {
      change(entry);
      entry = normalizeThreadEntry(services, entry);
      found = true;
    }
  }
  if (!found) return Status::NotFound("No chat with this id.");
  sort_and_cap(entries);
  return write_index(services, entries);
}

}  // namespace

// A function-local static, so one set of hooks is shared by every Services. Callers skip any hook
// that is unset.
ThreadHooks& threadHooks() {
  static ThreadHooks hooks;
  return hooks;
}

// An absent key gives an empty optional. Present text is parsed with parse_json_bounded and may be
// any JSON type, so callers check the type themselves.
Result<std::optional<Json>> readJsonKey(Services& services, const std::string& key) {
  auto raw = services.store().getItem(key);
  if (!raw.ok()) return raw.status();
  if (!raw.value()) return std::optional<Json>();
  Json parsed = parse_json_bounded(*raw.value());
  return std::optional<Json>(std::move(parsed));
}

// A stored id that fails isSafeThreadId is answered as "" rather than as an error.
Result<std::string> readCurrentThreadId(Services& services) {
  auto stored = services.store().getItem(std::string(keys::IVRA_CHAT_THREAD_KEY));
  if (!stored.ok()) return stored.status();
  std::string id = stored.value() ? *stored.value() : "";
  return isSafeThreadId(id) ? id : std::string();
}

Status setCurrentThreadId(Services& services, const std::string& threadId) {
  if (!isSafeThreadId(threadId)) return Status::InvalidArgument("Not a usable chat id.");
  return services.store().setItem(std::string(keys::IVRA_CHAT_THREAD_KEY), threadId);
}

// Keys without the chat prefix give nullopt. Otherwise the id is the text up to the first ':', and
// the second member is true only when there is no ':'. For example, prefix + "abc:summary" gives
// {"abc", false}.
std::optional<ThreadKeyParts> parseThreadStoreKey(std::string_view key) {
  if (key.substr(0, keys::THOUGHT_CHAT_PREFIX.size()) != keys::THOUGHT_CHAT_PREFIX) return std::nullopt;
  std::string_view rest = key.substr(keys::THOUGHT_CHAT_PREFIX.size());
  size_t colon = rest.find(':');
  return ThreadKeyParts{std::string(rest.substr(0, colon)), colon == std::string_view::npos};
}

// Allows 1 to 200 bytes, but not "." or "..", control characters, DEL, '/', '\\' or ':'. Bytes
// above 0x7F are allowed. Excluding ':' keeps an id from being mistaken for an "{id}:{part}"
// sub-key.
bool isSafeThreadId(std::string_view id) {
  if (id.empty() || id.size() > 200 || id == "." || id == "..") return false;
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

std::string makeIvraThreadId(Services& services, const std::string& topicKey) {
  std::string ms = std::to_string(services.clock().now_ms());
  std::string suffix = services.random().base36(6);
  std::string key = topicKey;
  // A topic key that is empty or fails isSafeThreadId falls back to the plain form. Only keys of
  // lowercase letters, digits and "_" can be recovered later by topic_key_from_thread_id.
  if (key.empty() || !isSafeThreadId(key)) return "ivra-" + ms + "-" + suffix;
  // For example, topic "sleep", time 1234567 and suffix "k3x9az" give
  // "ivra-topic-sleep-1234567-k3x9az".
  return "ivra-topic-" + key + "-" + ms + "-" + suffix;
}

std::string makeIvraMessageId(Services& services, const std::string& prefix) {
  // For example, prefix "u" gives "u-{ms}-{4 base36 chars}".
  return prefix + "-" + std::to_string(services.clock().now_ms()) + "-" + services.random().base36(4);
}

Json normalizeThreadEntry(Services& services, const Json& raw) {
  // Answers null for a non-object or a blank id; callers drop such entries.
  if (!raw.is_object()) return nullptr;
  std::string id = str(raw, "id");
  if (text::trim(id).empty()) return nullptr;
  Json entry = raw;
  for (const char* field : {"topicKey", "topicTitle", "guidedSessionId", "summary", "programId", "programTitle",
                            "programStepId", "programStepTitle", "duoSessionId", "importHash", "importSource"}) {
    if (!entry.contains(field)) continue;
    const Json& value = entry[field];
    if (value.is_string()) continue;
    if (value.is_number()) {
      // A numeric text field becomes its JSON text (42 becomes "42"). Arrays, objects, booleans
      // and null are removed.
      entry[field] = value.dump();
    } else {
      entry.erase(field);
    }
  }
  // Any threadType other than "duo" becomes "solo".
  std::string type = str(entry, "threadType") == "duo" ? "duo" : "solo";
  entry["threadType"] = type;
  if (entry.contains("duoRole")) {
    std::string role = str(entry, "duoRole");
    // An unknown role becomes "guest" in a duo chat and is removed in a solo one. A valid role,
    // therapist included, stays even in a solo chat.
    if (role != "host" && role != "guest" && role != "therapist") {
      if (type == "duo") {
        entry["duoRole"] = "guest";
      } else {
        entry.erase("duoRole");
      }
    }
  }
  // "ended" is kept; otherwise a duo chat is marked active and a solo chat loses the field.
  if (str(entry, "duoStatus") == "ended") {
    entry["duoStatus"] = "ended";
  } else if (type == "duo") {
    entry["duoStatus"] = "active";
  } else {
    entry.erase("duoStatus");
  }
  if (entry.contains("recapKind")) {
    std::string kind = str(entry, "recapKind");
    if (kind != "general" && kind != "structured") entry.erase("recapKind");
  }
  if (entry.contains("recapCard")) {
    // A card with no text in any of its fields is removed.
    Json card = cleanThreadRecapCard(services, entry["recapCard"]);
    if (card.is_null()) {
      entry.erase("recapCard");
    } else {
      entry["recapCard"] = card;
    }
  }
  for (const char* field : {"messageCount", "historyBytes", "summaryBytes", "approxBytes", "lastMeasuredAt",
                            "archiveChunkCount", "archiveApproxBytes", "archivedMessageCount", "oldestArchivedTs",
                            "newestArchivedTs", "lastCompactedAt", "compactionVersion", "recapUpdatedAt",
                            "archivedAt", "createdAt", "updatedAt"}) {
    // These fields must be numbers; any other value is removed rather than converted.
    if (entry.contains(field) && !entry[field].is_number()) entry.erase(field);
  }
  if (entry.contains("duoParticipantNames")) {
    Json names = Json::array();
    if (entry["duoParticipantNames"].is_array()) {
      for (const auto& name : entry["duoParticipantNames"]) {
        // A value that is not an array becomes [], and entries that are not strings are dropped.
        if (name.is_string()) names.push_back(name);
      }
    }
    entry["duoParticipantNames"] = names;
  }
  if (entry.contains("duoParticipants")) entry["duoParticipants"] = normalize_participants(entry["duoParticipants"]);
  return entry;
}

namespace {

// The index as readThreadIndex answers it, shared with the kept copy instead of copied.
Result<std::shared_ptr<const Json>> thread_index_view(Services& services) {
  auto& cache = services.state<IndexCache>();
  const std::string locale = i18n::current_locale(services);
  // Loads and normalises the stored index. It answers NotFound when the key is absent or its text
  // is not a JSON array.
  auto read = [&]() -> Result<StoredIndex> {
    auto stored = readJsonKey(services, index_key());
    if (!stored.ok()) return stored.status();
    const auto& value = stored.value();
    // A lost or unreadable index is rebuilt from the thread keys, so that no chat disappears
    // from the lists because one write of the index went wrong; the rebuilt one is not kept.
    if (!value || !value->is_array()) return Status::NotFound("no stored index");
    Json entries = Json::array();
    for (const auto& raw : *value) {
      Json entry = normalizeThreadEntry(services, raw);
      if (!entry.is_null()) entries.push_back(std::move(entry));
    }
    // Duplicate ids are removed after normalisation, since entries with blank ids have already
    // been dropped.
    return StoredIndex{locale, dedupe_by_id(entries)};
  };
  // Answers the kept value when it is current for the key, and calls `read` otherwise.
  auto kept = cache.get(services.store(), keys::IVRA_CHAT_THREADS_KEY, read);
  // Cached entries built in another locale would carry default recap titles in the wrong language,
  // so they are discarded and read again.
  if (kept.ok() && kept.value()->locale != locale) {
    cache.forget();
    kept = cache.get(services.store(), keys::IVRA_CHAT_THREADS_KEY, read);
  }
  // The shared_ptr aliasing constructor shares ownership of the whole StoredIndex while pointing
  // at its entries, so the view stays valid even if the cache is later replaced.
  if (kept.ok()) return std::shared_ptr<const Json>(kept.value(), &kept.value()->entries);
  // Only NotFound leads to a rebuild; store failures are passed on.
  if (kept.status().code() != StatusCode::kNotFound) return kept.status();
  auto rebuilt = rebuild_index_from_keys(services);
  if (!rebuilt.ok()) return rebuilt.status();
  // What can still be read of a damaged index wins over the rebuilt entries: it holds the
  // person's renames and archive marks, which the thread keys do not.
  auto raw = services.store().getItem(index_key());
  if (!raw.ok()) return raw.status();
  // With no stored text there is nothing to salvage, so the rebuilt list is used as is. It is not
  // put into the cache.
  if (!raw.value()) return std::make_shared<const Json>(std::move(rebuilt).value());
  Json merged = Json::array();
  // Salvaged values win, and fields missing from a salvaged entry are filled in from the rebuilt
  // entry with the same id. For example, {id: a, topicTitle: T} merged with {id: a, messageCount:
  // 3} keeps both fields.
  for (const auto& salvaged : salvage_index_entries(*raw.value())) {
    Json entry = normalizeThreadEntry(services, salvaged);
    if (entry.is_null()) continue;
    for (const auto& built : rebuilt.value()) {
      if (str(built, "id") != str(entry, "id")) continue;
      for (auto it = built.begin(); it != built.end(); ++it) {
        if (!entry.contains(it.key())) entry[it.key()] = *it;
      }
    }
    merged.push_back(std::move(entry));
  }
  merged = dedupe_by_id(merged);
  std::set<std::string> salvaged_ids;
  for (const auto& entry : merged) salvaged_ids.insert(str(entry, "id"));
  // Rebuilt chats that are absent from the salvage are appended. Salvaged entries without message
  // keys remain as well.
  for (const auto& built : rebuilt.value()) {
    if (!salvaged_ids.count(str(built, "id"))) merged.push_back(built);
  }
  sort_and_cap(merged);
  return std::make_shared<const Json>(std::move(merged));
}

}  // namespace

Result<Json> readThreadIndex(Services& services) {
  auto view = thread_index_view(services);
  if (!view.ok()) return view.status();
  // Answers a copy, so callers may change it without touching the cache.
  return *view.value();
}

namespace {

// The stored index as last read, when it is kept and current; none otherwise.
const Json* kept_thread_index(Services& services) {
  // The reader always fails, so this never loads anything; it only reports a value already kept
  // and still current for the key. The locale is not checked here.
  auto kept = services.state<IndexCache>().get(services.store(), keys::IVRA_CHAT_THREADS_KEY,
                                               []() -> Result<StoredIndex> { return Status::NotFound("not kept"); });
  return kept.ok() ? &kept.value()->entries : nullptr;
}

}  // namespace

// A missing chat is answered as a null Json, not as an error.
Result<Json> findThreadEntry(Services& services, const std::string& threadId) {
  auto index = thread_index_view(services);
  if (!index.ok()) return index.status();
  for (const auto& entry : *index.value()) {
    if (str(entry, "id") == threadId) return entry;
  }
  return Json(nullptr);
}

// Works on the raw stored text rather than the normalised index, and writes nothing. It answers
// the key and new text for the caller to write, or nothing when the text is not an array or no
// listed id has a summary given. An empty summary removes the field.
Result<std::optional<std::pair<std::string, std::string>>> threadIndexWithSummaries(
    Services& services, const std::map<std::string, std::string>& summaries) {
  using Write = std::optional<std::pair<std::string, std::string>>;
  auto stored = services.store().getItem(index_key());
  if (!stored.ok()) return stored.status();
  Json raw = stored.value() ? parse_json_bounded(*stored.value()) : Json();
  if (!raw.is_array()) return Write();
  bool changed = false;
  for (auto& entry : raw) {
    auto found = summaries.find(str(entry, "id"));
    if (found == summaries.end() || !entry.is_object()) continue;
    if (found->second.empty()) {
      entry.erase("summary");
    } else {
      entry["summary"] = found->second;
    }
    changed = true;
  }
  if (!changed) return Write();
  return Write(std::make_pair(index_key(), raw.dump()));
}

Status upsertThreadEntry(Services& services, const std::string& threadId, const Json& patch) {
  if (!isSafeThreadId(threadId)) return Status::InvalidArgument("Not a usable chat id.");
  auto view = thread_index_view(services);
  if (!view.ok()) return view.status();
  const Json& current = *view.value();
  // A patch that is not an object counts as empty, and "id" is removed so the id can never be
  // changed.
  Json changes = patch.is_object() ? patch : Json::object();
  changes.erase("id");
  int64_t now = services.clock().now_ms();
  // The patch's numeric updatedAt is used; otherwise the current time.
  Json updated_at = changes.contains("updatedAt") && changes["updatedAt"].is_number() ? changes["updatedAt"] : Json(now);
  if (changes.contains("duoParticipants")) changes["duoParticipants"] = normalize_participants(changes["duoParticipants"]);

  // A position equal to the size means the chat is not listed yet.
  size_t position = current.size();
  for (size_t i = 0; i < current.size(); ++i) {
    if (str(current[i], "id") == threadId) {
      position = i;
      break;
    }
  }
  Json entry;
  if (position < current.size()) {
    entry = current[position];
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      // A null value in the patch removes that field instead of storing null.
      if (it->is_null()) {
        entry.erase(it.key());
      } else {
        entry[it.key()] = *it;
      }
    }
    entry["updatedAt"] = updated_at;
    // Normalised as the next read would, so that what is kept is what is stored.
    entry = normalizeThreadEntry(services, entry);
    // Nothing changed (a send marks the same time more than once): the stored index says it
    // already, when it is the kept one and already in its order.
    if (entry == current[position] && kept_thread_index(services) == &current && current.size() <= kThreadIndexLimit) {
      bool in_order = true;
      for (size_t i = 1; i < current.size() && in_order; ++i) {
        // Checks the descending updatedAt order that sort_and_cap would produce.
        in_order = num(current[i - 1], "updatedAt") >= num(current[i], "updatedAt");
      }
      if (in_order) return Status::Ok();
    }
  } else {
    // A new entry gets only non-null patch fields, then the defaults solo, an empty summary and
    // createdAt set to now.
    entry = {{"id", threadId}};
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      if (!it->is_null()) entry[it.key()] = *it;
    }
    if (!entry.contains("threadType")) entry["threadType"] = "solo";
    if (!entry.contains("summary")) entry["summary"] = "";
    if (!entry.contains("createdAt") || !entry["createdAt"].is_number()) entry["createdAt"] = now;
    entry["updatedAt"] = updated_at;
    entry = normalizeThreadEntry(services, entry);
  }
  Json entries = current;
  if (position < entries.size()) {
    entries[position] = std::move(entry);
  } else {
    // A new entry goes in front. The stable sort then places it by updatedAt, ahead of entries
    // with an equal time. The cap can drop it if 50 entries are newer.
    entries.insert(entries.begin(), std::move(entry));
  }
  sort_and_cap(entries);
  return write_index(services, std::move(entries));
}

Result<Json> loadThreadMessages(Services& services, const std::string& threadId) {
  if (!isSafeThreadId(threadId)) return Status::InvalidArgument("Not a usable chat id.");
  // The memo reuses the parsed list while the stored text is unchanged, so repeated loads during
  // one send parse it once.
  auto messages = services.state<MessagesMemo>().read(
      services.store(), keys::thread_messages_key(threadId),
      [](const std::string& text) -> Result<Json> {
        Json stored = parse_json_bounded(text);
        // A list that cannot be read is reported, never read as empty: the next save would write
        // a new list over the person's messages.
        if (!stored.is_array()) return Status::Corruption(kUnreadableThread);
        return normalize_messages(stored);
      },
      [] { return Json::array(); });
  if (!messages.ok()) return messages.status();
  // Answers a copy of the memo's list.
  return *messages.value();
}

Result<std::string> readThreadSummary(Services& services, const std::string& threadId) {
  if (!isSafeThreadId(threadId)) return Status::InvalidArgument("Not a usable chat id.");
  auto stored = services.store().getItem(keys::thread_key(threadId, "summary"));
  if (!stored.ok()) return stored.status();
  // A missing summary is answered as "".
  return stored.value().value_or("");
}

Status saveThreadMessages(Services& services, const std::string& threadId, const Json& messages,
                          const Json& options) {
  if (!isSafeThreadId(threadId)) return Status::InvalidArgument("Not a usable chat id.");
  // Normalised before storing, so that the stored text reads back as the same list that is kept in
  // the memo below.
  Json list = normalize_messages(messages);
  std::string history = list.dump();
  const std::string key = keys::thread_messages_key(threadId);
  // The messages are written first. If this write fails, neither the index nor the memo is
  // touched.
  IVRA_TRY_STATUS(services.store().setItem(key, history));

  std::string summary;
  if (options.is_object() && options.contains("longSummary") && options["longSummary"].is_string()) {
    summary = options["longSummary"].get<std::string>();
  } else {
    // Without a longSummary the stored summary is measured; a failed read counts as "".
    summary = readThreadSummary(services, threadId).value_or("");
  }
  int64_t newest = 0;
  // updatedAt becomes the newest message time, or now when no message has a positive ts.
  for (const auto& message : list) newest = std::max(newest, static_cast<int64_t>(num(message, "ts")));
  int64_t now = services.clock().now_ms();
  // Sizes are measured with text::utf16_length, not as UTF-8 bytes.
  size_t history_bytes = text::utf16_length(history);
  size_t summary_bytes = text::utf16_length(summary);
  Json patch = {{"updatedAt", newest > 0 ? newest : now},
                {"messageCount", list.size()},
                {"historyBytes", history_bytes},
                {"summaryBytes", summary_bytes},
                {"approxBytes", history_bytes + summary_bytes},
                {"lastMeasuredAt", now}};
  if (options.is_object()) {
    for (const char* field : {"topicKey", "topicTitle", "guidedSessionId", "programId", "programTitle",
                              "programStepId", "programStepTitle", "threadType", "duoSessionId", "duoRole",
                              "duoStatus", "duoParticipantNames", "duoParticipants"}) {
      // Null options are skipped here. entryPatch can still carry nulls, which upsertThreadEntry
      // turns into removals.
      if (options.contains(field) && !options[field].is_null()) patch[field] = options[field];
    }
    // Further fields of the entry, set (or, when null, removed) in the same write.
    if (options.contains("entryPatch") && options["entryPatch"].is_object()) {
      for (auto it = options["entryPatch"].begin(); it != options["entryPatch"].end(); ++it) {
        if (it.key() != "id") patch[it.key()] = *it;
      }
    }
  }
  // Measuring, archiving and mirroring are bookkeeping: their failures never fail the save. The
  // archive is extended first, under the topic the entry will have, so that the measures and the
  // archive's counts reach the index in one write.
  auto& hooks = threadHooks();
  if (hooks.extendThreadArchive) {
    // The hook sees the patch built so far, including the topic fields, and any fields it returns
    // override the patch's.
    auto archive_patch = hooks.extendThreadArchive(services, threadId, list, patch);
    if (archive_patch && archive_patch->is_object()) {
      for (auto it = archive_patch->begin(); it != archive_patch->end(); ++it) patch[it.key()] = *it;
    }
  }
  (void)upsertThreadEntry(services, threadId, patch);
  // Remembers the stored text together with the normalised list, so the next load skips parsing.
  services.state<MessagesMemo>().keep(key, std::move(history), std::move(list));
  if (hooks.startContinuitySync) hooks.startContinuitySync(services);
  return Status::Ok();
}

Status saveThreadSummary(Services& services, const std::string& threadId, const std::string& summary,
                         const std::optional<Json>& messages, const Json& options) {
  if (!isSafeThreadId(threadId)) return Status::InvalidArgument("Not a usable chat id.");
  // The summary is stored first, and stays stored even if the messages cannot be read below.
  IVRA_TRY_STATUS(services.store().setItem(keys::thread_key(threadId, "summary"), summary));
  Json list;
  if (messages) {
    list = *messages;
  } else {
    auto stored = loadThreadMessages(services, threadId);
    // Never write back a list that could not be read.
    if (!stored.ok()) return Status::Ok();
    list = stored.value();
  }
  Json with_summary = options.is_object() ? options : Json::object();
  // Passing the summary as longSummary makes saveThreadMessages measure this text instead of
  // reading it back.
  with_summary["longSummary"] = summary;
  (void)saveThreadMessages(services, threadId, list, with_summary);
  return Status::Ok();
}

std::string cleanIvraThreadSummaryText(const std::string& input) {
  static const Pattern kLeadingFence("^\\s*```(?:json)?\\s*");
  static const Pattern kTrailingFence("\\s*```\\s*$");
  // The lookbehind keeps "short_summary" and similar names from matching, because '_' or a letter
  // may not precede the key.
  static const Pattern kMemorySummary("(?<![A-Za-z0-9_])[\"']?memory_summary[\"']?\\s*:\\s*");
  static const Pattern kMemorySummaryCamel("(?<![A-Za-z0-9_])[\"']?memorySummary[\"']?\\s*:\\s*");
  static const Pattern kSummary("(?<![A-Za-z0-9_])[\"']?summary[\"']?\\s*:\\s*");
  static const Pattern kSurroundingOpen("^\\s*[\\[{]\\s*");
  static const Pattern kSurroundingClose("\\s*[\\]}]\\s*$");
  static const Pattern kLeadingSummaryKey("^[\"']?summary[\"']?\\s*:?\\s*");
  static const Pattern kShortSummaryOn("[\"']?(?:short_summary|shortSummary)[\\s\\S]*$");
  static const Pattern kQuotes("^[\"'\\s]+|[\"'\\s]+$");

  // Leading and trailing code fences, with an optional "json" tag, are removed first.
  std::string text = kTrailingFence.replace(kLeadingFence.replace(input, ""), "");
  text = collapse_blanks(text);
  // Keys are tried in this order, and the first one found decides the answer.
  for (const Pattern* key : {&kMemorySummary, &kMemorySummaryCamel, &kSummary}) {
    size_t begin = 0, end = 0;
    if (!key->find(text, 0, begin, end)) continue;
    std::string rest = text.substr(end);
    std::string value;
    // A quoted value runs to the matching quote, or to the end when it is unterminated. For
    // example, `{"summary": "Slept better", "x": 1}` gives "Slept better".
    if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
      size_t close = rest.find(rest[0], 1);
      value = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
      // An unquoted value runs to the first ',', '}' or newline.
      size_t stop = rest.find_first_of(",}\n");
      value = rest.substr(0, stop);
    }
    return collapse_blanks(value);
  }
  // Without any key, surrounding brackets are removed, then a leading summary key, then everything
  // from a short_summary key on, then outer quotes and blanks.
  text = kSurroundingClose.replace(kSurroundingOpen.replace(text, ""), "");
  text = kLeadingSummaryKey.replace(text, "");
  text = kShortSummaryOn.replace(text, "");
  text = kQuotes.replace(text, "", true);
  return collapse_blanks(text);
}

Json cleanThreadRecapCard(Services& services, const Json& card) {
  if (!card.is_object()) return nullptr;
  Json out = Json::object();
  bool any = false;
  for (const char* field : {"title", "summary", "insight", "nextStep", "rememberLine"}) {
    // All five fields are always present in the result, each with its blanks collapsed.
    std::string value = collapse_blanks(str(card, field));
    out[field] = value;
    any = any || !value.empty();
  }
  // A card with no text in any field counts as no card.
  if (!any) return nullptr;
  // A missing title gets the translated default, which is why cached entries depend on the locale.
  if (str(out, "title").empty()) out["title"] = i18n::t(services, std::string(kHistoryTexts) + ".defaults.sessionRecap");
  return out;
}

Result<Json> readThreadListEntries(Services& services) {
  // The raw stored value is read separately so that the write-back below can tell whether a real
  // stored list exists.
  auto stored = readJsonKey(services, index_key());
  if (!stored.ok()) return stored.status();
  auto index = readThreadIndex(services);
  if (!index.ok()) return index.status();
  Json entries = index.value();
  auto& hooks = threadHooks();
  if (hooks.listSharedSessionThreadEntries) {
    // Shared-session entries are normalised and merged in; dedupe_by_id then keeps the newer of
    // any two entries with the same id.
    Json shared = hooks.listSharedSessionThreadEntries(services);
    if (shared.is_array()) {
      for (const auto& raw : shared) {
        Json entry = normalizeThreadEntry(services, raw);
        if (!entry.is_null()) entries.push_back(std::move(entry));
      }
    }
  }
  entries = dedupe_by_id(entries);
  std::vector<Json> sorted(entries.begin(), entries.end());
  // Ordered by entry_time, which falls back to createdAt, and not capped.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Json& a, const Json& b) { return entry_time(a) > entry_time(b); });
  entries = Json(sorted);
  for (auto& entry : entries) {
    // Summaries are cleaned on every read with cleanIvraThreadSummaryText.
    if (entry.contains("summary")) entry["summary"] = cleanIvraThreadSummaryText(str(entry, "summary"));
  }
  // Write the cleaned list back only when the stored one was read and differs. An index rebuilt
  // because the stored one was lost or damaged stays in memory until the next real change
  // writes it, so that a damaged index is never replaced just by looking at the list.
  const auto& raw = stored.value();
  if (raw && raw->is_array() && *raw != entries) (void)write_index(services, entries);

  return entries;
}

std::vector<std::string> threadParticipantNames(const Json& entry) { return participant_names(entry); }

bool isSharedSessionThreadEntry(const Json& entry) { return is_shared_session_entry(entry); }

Result<Json> readThreadReactions(Services& services) {
  auto stored = readJsonKey(services, std::string(keys::IVRA_CHAT_REACTIONS_KEY));
  if (!stored.ok()) return stored.status();
  // A missing record, or one that is not an object, gives {}.
  if (!stored.value() || !stored.value()->is_object()) return Json::object();
  return *stored.value();
}

Result<Json> setThreadReaction(Services& services, const std::string& threadId, const std::string& value) {
  if (value != "up" && value != "down") return Status::InvalidArgument("A reaction is \"up\" or \"down\".");
  if (!isSafeThreadId(threadId)) return Status::InvalidArgument("Not a usable chat id.");
  auto all = readThreadReactions(services);
  if (!all.ok()) return all.status();
  Json reactions = all.value();
  Json record = reactions.contains(threadId) && reactions[threadId].is_object() ? reactions[threadId] : Json::object();
  // A negative or non-numeric count reads as 0.
  auto counter = [&](const char* field) {
    double n = num(record, field);
    return n > 0 ? static_cast<int64_t>(n) : int64_t{0};
  };
  int64_t up = counter("up"), down = counter("down");
  std::string last = str(record, "last");
  Json normalized = {{"up", up}, {"down", down}, {"last", last.empty() ? Json(nullptr) : Json(last)},
                     {"updatedAt", record.contains("updatedAt") && record["updatedAt"].is_number() ? record["updatedAt"] : Json(0)}};
  // Repeating the last reaction changes nothing, and the normalised record is answered without
  // writing.
  if (last == value) return normalized;
  // Switching moves one count. For example, up 2, down 1 with last "down" becomes up 3, down 0
  // with last "up".
  if (value == "up") {
    up += 1;
    if (last == "down") down = std::max<int64_t>(0, down - 1);
  } else {
    down += 1;
    if (last == "up") up = std::max<int64_t>(0, up - 1);
  }
  Json updated = {{"up", up}, {"down", down}, {"last", value}, {"updatedAt", services.clock().now_ms()}};
  reactions[threadId] = updated;
  IVRA_TRY_STATUS(services.store().setItem(std::string(keys::IVRA_CHAT_REACTIONS_KEY), reactions.dump()));
  return updated;
}

Status renameThread(Services& services, const std::string& threadId, const std::string& title) {
  // The length limit applies to the title as given, before blanks are collapsed.
  IVRA_TRY_STATUS(check_text_length(title, kMaxTitleLength, "The title"));
  std::string cleaned = collapse_blanks(title);
  // A title made only of blanks is rejected.
  if (cleaned.empty()) return Status::InvalidArgument("empty_title");
  int64_t now = services.clock().now_ms();
  return mutate_entry(services, threadId, [&](Json& entry) {
    entry["topicTitle"] = cleaned;
    // Marks the title as set by the person, alongside the new title.
    entry["topicTitleSetByUser"] = true;
    entry["updatedAt"] = now;
  });
}

Status archiveThread(Services& services, const std::string& threadId) {
  int64_t now = services.clock().now_ms();
  return mutate_entry(services, threadId, [&](Json& entry) {
    // Archiving also bumps updatedAt, so the chat moves to the top of the list.
    entry["archivedAt"] = now;
    entry["updatedAt"] = now;
  });
}

Status restoreThread(Services& services, const std::string& threadId) {
  int64_t now = services.clock().now_ms();
  return mutate_entry(services, threadId, [&](Json& entry) {
    // Restoring likewise bumps updatedAt, so the chat moves to the top of the list.
    entry.erase("archivedAt");
    entry["updatedAt"] = now;
  });
}

Status deleteThread(Services& services, const std::string& threadId) {
  auto index = readThreadIndex(services);
  if (!index.ok()) return index.status();
  Json remaining = Json::array();
  std::vector<std::string> other_ids;
  // Collects every other listed entry, and their ids, which are used below to spare keys that
  // belong to them.
  for (const auto& entry : index.value()) {
    if (str(entry, "id") == threadId) continue;
    remaining.push_back(entry);
    other_ids.push_back(str(entry, "id"));
  }

  // The thread's own keys go first: if anything fails, the chat stays listed and can be deleted
  // again, instead of leaving invisible data behind.
  if (isSafeThreadId(threadId)) {
    // An id that fails isSafeThreadId skips the key removal, but its entry is still dropped from
    // the index below.
    auto all_keys = services.store().getAllKeys();
    if (!all_keys.ok()) return all_keys.status();
    const std::string own = keys::thread_messages_key(threadId);
    std::vector<std::string> doomed;
    for (const auto& key : all_keys.value()) {
      // Only the messages key itself and keys that begin with it followed by ':' belong to this
      // chat.
      if (key != own && key.rfind(own + ":", 0) != 0) continue;
      // Keys of another thread whose id extends this one with ":" (older stores) are not ours.
      bool other = std::any_of(other_ids.begin(), other_ids.end(), [&](const std::string& id) {
        std::string theirs = keys::thread_messages_key(id);
        // For example, when deleting "a" while "a:b" is listed, the keys of "a:b" start with "a:"
        // but are spared.
        return id.size() > threadId.size() && (key == theirs || key.rfind(theirs + ":", 0) == 0);
      });
      if (!other) doomed.push_back(key);
    }
    // The removal is called only when there is something to remove.
    if (!doomed.empty()) IVRA_TRY_STATUS(services.store().multiRemove(doomed));

    // A failed hook stops the deletion before the index is written, so the chat stays listed.
    if (threadHooks().removeThreadMemoryNotes) IVRA_TRY_STATUS(threadHooks().removeThreadMemoryNotes(services, threadId));
  }

  auto reactions = readThreadReactions(services);
  if (!reactions.ok()) return reactions.status();
  // The chat's reaction record is removed only when one exists.
  if (reactions.value().contains(threadId)) {
    Json updated = reactions.value();
    updated.erase(threadId);
    IVRA_TRY_STATUS(services.store().setItem(std::string(keys::IVRA_CHAT_REACTIONS_KEY), updated.dump()));
  }
  auto current = services.store().getItem(std::string(keys::IVRA_CHAT_THREAD_KEY));
  if (!current.ok()) return current.status();
  // Clears the current chat only when it is the one being deleted.
  if (current.value() && *current.value() == threadId) {
    IVRA_TRY_STATUS(services.store().removeItem(std::string(keys::IVRA_CHAT_THREAD_KEY)));
  }
  // The index is written last. remaining keeps the sorted, capped order it was read in.
  return write_index(services, remaining);
}

}  // namespace ivra::conversation
