/*
 * Keeps a person's remembrance profiles for their losses as one JSON store in the key-value store,
 * and turns them into text the assistant can use. Each read passes through the normalize
 * functions, which fill defaults, make fresh ids and drop unusable cards; data under the
 * version-one key is migrated once when the current key is absent. Upsert and delete run their
 * read-modify-write inside a KvStore::Group and commit only after a successful save. A profile is
 * synced by building a capped list of continuity lines, forgetting the ones it no longer produces,
 * remembering and pinning the new ones, and recording them in syncedLines. Cards are scored per
 * lane to build readiness, a reply preview and the runtime system block.
 */
#include "tools/grief_remembrance.h"
#include "runtime/json_limits.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "text/text_match.h"
#include "threads/threads.h"
#include "frame/i18n/i18n.h"
#include "frame/store/key_catalogue.h"
#include "memory/continuity_store.h"
#include "memory/memory_extraction.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "runtime/text.h"
#include "runtime/json_fields.h"

namespace ivra::tools {

namespace {

// Milliseconds in one day (24 × 60 × 60 × 1000), used for the 21-day card freshness window and the
// per-day recency decay of profiles.
constexpr int64_t kDayMs = 86400000;
// The continuity payload stops at twelve lines, so candidates that come later (usually card lines)
// are dropped when earlier ones fill it.
constexpr size_t kMaxPayloadLines = 12;
// At most four payload lines are pinned in continuity memory.
constexpr size_t kMaxPinTargets = 4;
// Card selection keeps only the three best-scored cards after lane filtering.
constexpr size_t kMaxSelectedCards = 3;
// Caps the extra memories taken from a version-one store, counted over all blocks together.
constexpr size_t kMaxMigratedExtraMemories = 8;

// The current store key; version-one data is read from GRIEF_REMEMBRANCE_STORE_V1_KEY, and nothing
// here ever writes to that key.
const std::string kStoreKey(keys::GRIEF_REMEMBRANCE_STORE_KEY);

// Every text lookup is scoped under the griefRemembrance namespace; options supply the placeholder
// values the translation fills in.
std::string tr(Services& services, const std::string& key, const Json& options = Json::object()) {
  return i18n::t(services, "ivra.griefRemembrance." + key, options);
}

// Writes the digits most significant first by inserting at the front; the do-while makes zero come
// out as "0". Example: 71 gives 71 % 36 = 35 ('z'), then 71 / 36 = 1 ('1'), so "1z".
std::string base36(uint64_t value) {
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), digits[value % 36]);
    value /= 36;
  } while (value > 0);
  return out;
}

// Ids carry the time and a random suffix, so two made in the same millisecond never collide.
std::string make_id(Services& services, const char* prefix) {
  // A negative clock reading is clamped to zero before the unsigned cast, so it cannot wrap to a
  // huge value.
  int64_t now = services.clock().now_ms();
  return std::string(prefix) + "_" + base36(static_cast<uint64_t>(std::max<int64_t>(now, 0))) + "_" +
         services.random().base36(6);
}

// Returns empty for a non-object, a missing key or a non-string value alike, so callers cannot
// tell an absent field from an empty one.
std::string string_field(const Json& value, const char* name) {
  if (!value.is_object()) return "";
  auto found = value.find(name);
  return found != value.end() && found->is_string() ? found->get<std::string>() : "";
}

// Only finite numbers above zero count as times; zero, negatives, NaN, infinity and strings all
// yield the fallback. A valid value is rounded to the nearest millisecond, e.g. 1700.6 becomes
// 1701.
int64_t time_field(const Json& value, const char* name, int64_t fallback) {
  if (!value.is_object()) return fallback;
  auto found = value.find(name);
  if (found == value.end() || !found->is_number()) return fallback;
  double number = found->get<double>();
  if (!std::isfinite(number) || number <= 0) return fallback;
  return static_cast<int64_t>(std::llround(number));
}

// The first allowed option is the default, so the list must not be empty. Example with {"by_name",
// "gently"}: "  gently " is trimmed and kept, while "loud" or a missing field gives "by_name".
std::string choice_field(const Json& value, const char* name, std::initializer_list<const char*> allowed) {
  std::string stored = text::trim(string_field(value, name));
  for (const char* option : allowed) {
    if (stored == option) return stored;
  }
  return *allowed.begin();
}

// Only an ASCII period, exclamation mark or question mark counts as final punctuation; any other
// ending gets a period appended.
bool has_final_punctuation(const std::string& line) {
  return !line.empty() && (line.back() == '.' || line.back() == '!' || line.back() == '?');
}

std::string with_final_punctuation(const std::string& line) {
  return has_final_punctuation(line) ? line : line + ".";
}

// Comparisons that should ignore case go through the match folding, so deduplication and name
// lookup treat folded forms as equal.
std::string lower(const std::string& value) { return text::fold_for_match(value); }

// Returns list.size() for a value that is absent, which makes unknown card types sort after every
// listed type and get the lowest lane weight.
size_t index_in(const std::vector<std::string>& list, const std::string& value) {
  auto found = std::find(list.begin(), list.end(), value);
  return static_cast<size_t>(found - list.begin());
}

bool is_lane(const std::string& lane) {
  const auto& lanes = griefRemembranceLanes();
  return std::find(lanes.begin(), lanes.end(), lane) != lanes.end();
}

// Any lane that griefRemembranceLanes does not list falls back to "remembering", so translation
// keys built from the lane always use a known lane.
std::string normalized_lane(const std::string& lane) { return is_lane(lane) ? lane : "remembering"; }

std::string card_label(Services& services, const std::string& type) { return tr(services, "cardTypes." + type + ".label"); }

// The short name for sentences: the label, else "their <relation>", else "this loss".
std::string short_name(Services& services, const GriefRemembranceProfile& profile) {
  if (!profile.label.empty()) return profile.label;
  if (!profile.roleOrRelation.empty()) return tr(services, "names.theirRelation", {{"relation", profile.roleOrRelation}});
  return tr(services, "names.thisLoss");
}

// The long name: the label with its relation or category, else "their <relation>", else
// "this <category>", else "this loss".
std::string long_name(Services& services, const GriefRemembranceProfile& profile) {
  if (!profile.label.empty()) {
    if (!profile.roleOrRelation.empty()) {
      return tr(services, "names.labelWithRelation", {{"label", profile.label}, {"relation", profile.roleOrRelation}});
    }
    if (!profile.speciesOrCategory.empty()) {
      return tr(services, "names.labelWithCategory", {{"label", profile.label}, {"category", profile.speciesOrCategory}});
    }
    return profile.label;
  }
  if (!profile.roleOrRelation.empty()) return tr(services, "names.theirRelation", {{"relation", profile.roleOrRelation}});
  if (!profile.speciesOrCategory.empty()) return tr(services, "names.thisCategory", {{"category", profile.speciesOrCategory}});
  return tr(services, "names.thisLoss");
}

// What a profile says about itself, as the reference text for choosing its cards.
std::string own_reference_text(const GriefRemembranceProfile& profile) {
  // Empty fields still add their newline, so the text keeps four lines whatever is filled in.
  return profile.label + "\n" + profile.roleOrRelation + "\n" + profile.speciesOrCategory + "\n" + profile.whatTheyMeant;
}

// Matching words for a whole profile include every card's title and content, not only the identity
// fields.
std::vector<std::string> profile_words(const GriefRemembranceProfile& profile) {
  std::string all = own_reference_text(profile);
  for (const auto& card : profile.cards) all += "\n" + card.title + "\n" + card.content;
  return griefMatchWords(all);
}

// ---- Version-1 migration ------------------------------------------------------------------------

std::vector<std::string> extra_memory_lines(const Json& value) {
  // Splits every block on CR or LF; a CRLF pair leaves an empty segment between the two
  // characters, and it is skipped like any blank line. The condition start <= size also processes
  // the last segment when the text does not end in a newline.
  std::vector<std::string> lines;
  for (const auto& block : string_or_list(value)) {
    size_t start = 0;
    while (start <= block.size()) {
      size_t end = block.find_first_of("\r\n", start);
      if (end == std::string::npos) end = block.size();
      std::string line = cleanGriefRemembranceText(block.substr(start, end - start));
      // People often typed these as a list; the bullet is not part of the memory.
      for (const char* bullet : {"- ", "* ", "\xE2\x80\xA2 "}) {
        // The prefixes are tried once each in the listed order, so "- * walk" loses both and
        // becomes "walk", while "* - walk" only loses its star and keeps "- walk".
        if (line.rfind(bullet, 0) == 0) line = text::trim(line.substr(std::string(bullet).size()));
      }
      if (!line.empty()) lines.push_back(line);
      // Returning from inside the loop stops at eight lines even when more blocks remain.
      if (lines.size() == kMaxMigratedExtraMemories) return lines;
      start = end + 1;
    }
  }
  return lines;
}

// The flat version-one fields are mapped into current-format profile JSON and then run through the
// same normalizer as stored data, so the migrated profile gets the same cleaning, defaults and id
// rules.
GriefRemembranceStore migrate_version_one(Services& services, const Json& v1) {
  const int64_t now = services.clock().now_ms();
  // A missing or invalid version-one updatedAt becomes now; createdAt falls back to that value,
  // and every migrated card is stamped with it.
  int64_t updated = time_field(v1, "updatedAt", now);
  std::string name = cleanGriefRemembranceText(string_field(v1, "lovedOneName"));
  std::string relation = cleanGriefRemembranceText(string_field(v1, "relationship"));

  // The loss type is guessed from the relationship and name text; normalizing later replaces an
  // invalid guess with "person".
  Json profile = {{"lossType", inferGriefLossType(relation + "\n" + name)},
                  {"label", name},
                  {"roleOrRelation", relation},
                  {"whatTheyMeant", string_field(v1, "whatTheyMeant")},
                  {"syncedLines", v1.value("syncedLines", Json::array())},
                  {"createdAt", time_field(v1, "createdAt", updated)},
                  {"updatedAt", updated}};
  // A preference is copied only when present, so an absent one takes the normalizer's default
  // instead of being stored as null.
  for (const char* preference :
       {"mentionPreference", "datePreference", "memoryInvitationPreference", "acuteWavePreference"}) {
    if (v1.contains(preference)) profile[preference] = v1[preference];
  }
  Json cards = Json::array();
  // Content is tested after cleaning but stored raw; the normalizer cleans it again and keeps the
  // id made here.
  auto add_card = [&](const std::string& type, const std::string& content) {
    if (cleanGriefRemembranceText(content).empty()) return;
    cards.push_back({{"id", make_id(services, "grief_card")},
                     {"type", type},
                     {"content", content},
                     {"createdAt", updated},
                     {"updatedAt", updated},
                     {"source", "migrated"}});
  };
  // Cards are added in a fixed order (story, phrase, hard date, ritual, then the extras), which is
  // also their order in the profile before any sorting.
  add_card("story", string_field(v1, "favoriteMemory"));
  add_card("phrase", string_field(v1, "favoriteSaying"));
  add_card("hard_date", string_field(v1, "hardDate"));
  add_card("ritual", string_field(v1, "ritual"));
  for (const auto& line : extra_memory_lines(v1.value("extraMemories", Json()))) {
    add_card(inferGriefExtraMemoryCardType(line), line);
  }
  profile["cards"] = cards;

  GriefRemembranceStore store;
  store.updatedAt = now;
  GriefRemembranceProfile migrated = normalizeGriefRemembranceProfile(services, profile);
  // A migrated profile with no label, relation, category, meaning or card is dropped, leaving an
  // empty store whose activeProfileId is empty.
  if (hasMeaningfulGriefRemembranceProfileContent(migrated)) {
    store.activeProfileId = migrated.id;
    store.profiles.push_back(std::move(migrated));
  }
  return store;
}

// The stored store as read, or none when the key is absent. A value that is not a JSON object is
// Corruption: it is the person's data in a shape we cannot use, and nothing may replace it.
Result<std::optional<Json>> read_store_value(Services& services, const std::string& key) {
  // Has three outcomes: a read error is passed on, an absent key gives an empty optional, and a
  // JSON object is returned parsed.
  auto raw = services.store().getItem(key);
  if (!raw.ok()) return raw.status();
  // An absent key is what lets the caller move on to the version-one key or an empty store.
  if (!raw.value()) return std::optional<Json>();
  Json parsed = parse_json_bounded(*raw.value());
  if (parsed.is_discarded() || !parsed.is_object()) {
    return Status::Corruption("The stored remembrance profiles (" + key + ") cannot be read.");
  }
  return std::optional<Json>(std::move(parsed));
}

Status write_store(Services& services, const GriefRemembranceStore& store) {
  // Always writes the whole store to the current key, replacing what was there.
  return services.store().setItem(kStoreKey, store.to_json().dump());
}

// Newest profiles come first; the stable sort keeps the existing order among equal updatedAt
// values. An activeProfileId that matches no profile is then replaced by the newest profile's id,
// or emptied when the store has none.
void sort_store(GriefRemembranceStore& store) {
  std::stable_sort(store.profiles.begin(), store.profiles.end(),
                   [](const auto& a, const auto& b) { return a.updatedAt > b.updatedAt; });
  bool active_found = std::any_of(store.profiles.begin(), store.profiles.end(),
                                  [&](const auto& profile) { return profile.id == store.activeProfileId; });
  if (!active_found) store.activeProfileId = store.profiles.empty() ? "" : store.profiles.front().id;
}

}  // namespace

// ---- Records -----------------------------------------------------------------------------------

Json GriefRemembranceCard::to_json() const {
  return {{"id", id},           {"type", type},           {"title", title},  {"content", content},
          {"createdAt", createdAt}, {"updatedAt", updatedAt}, {"source", source}};
}

Json GriefRemembranceProfile::to_json() const {
  Json card_list = Json::array();
  for (const auto& card : cards) card_list.push_back(card.to_json());
  return {{"id", id},
          {"lossType", lossType},
          {"label", label},
          {"roleOrRelation", roleOrRelation},
          {"speciesOrCategory", speciesOrCategory},
          {"whatTheyMeant", whatTheyMeant},
          {"mentionPreference", mentionPreference},
          {"datePreference", datePreference},
          {"memoryInvitationPreference", memoryInvitationPreference},
          {"acuteWavePreference", acuteWavePreference},
          {"cards", card_list},
          {"syncedLines", syncedLines},
          {"createdAt", createdAt},
          {"updatedAt", updatedAt},
          {"lastSyncedAt", lastSyncedAt}};
}

// The version number is always written from the current constant, whatever version the data was
// read from.
Json GriefRemembranceStore::to_json() const {
  Json list = Json::array();
  for (const auto& profile : profiles) list.push_back(profile.to_json());
  return {{"version", GRIEF_REMEMBRANCE_STORE_VERSION},
          {"profiles", list},
          {"activeProfileId", activeProfileId},
          {"updatedAt", updatedAt}};
}

// NUL bytes are removed before the blank collapsing, so a value made only of NULs is treated as
// empty by callers that test the result.
std::string cleanGriefRemembranceText(const std::string& value) {
  std::string without_nul;
  without_nul.reserve(value.size());
  for (char c : value) {
    if (c != '\0') without_nul.push_back(c);
  }
  return text::collapse_blanks(without_nul);
}

// Returns nothing for a non-object, an unknown type or content that cleans to empty. A missing id
// gets a fresh one, createdAt falls back to now, and updatedAt falls back to createdAt.
std::optional<GriefRemembranceCard> normalizeGriefRemembranceCard(Services& services, const Json& value) {
  if (!value.is_object()) return std::nullopt;
  GriefRemembranceCard card;
  // The type is trimmed but otherwise has to match a card type exactly.
  card.type = text::trim(string_field(value, "type"));
  if (!findGriefCardType(card.type)) return std::nullopt;
  card.content = cleanGriefRemembranceText(string_field(value, "content"));
  if (card.content.empty()) return std::nullopt;
  card.title = cleanGriefRemembranceText(string_field(value, "title"));
  card.id = text::trim(string_field(value, "id"));
  if (card.id.empty()) card.id = make_id(services, "grief_card");
  const int64_t now = services.clock().now_ms();
  card.createdAt = time_field(value, "createdAt", now);
  card.updatedAt = time_field(value, "updatedAt", card.createdAt);
  // Any source other than "migrated", including a missing one, becomes "manual".
  card.source = string_field(value, "source") == "migrated" ? "migrated" : "manual";
  return card;
}

GriefRemembranceProfile normalizeGriefRemembranceProfile(Services& services, const Json& value) {
  // A non-object input is treated as an empty object and yields a blank profile with a new id,
  // lossType "person" and the default preferences.
  const Json input = value.is_object() ? value : Json::object();
  const int64_t now = services.clock().now_ms();
  GriefRemembranceProfile profile;
  profile.id = text::trim(string_field(input, "id"));
  if (profile.id.empty()) profile.id = make_id(services, "grief_profile");
  std::string loss_type = text::trim(string_field(input, "lossType"));
  profile.lossType = isGriefLossType(loss_type) ? loss_type : "person";
  profile.label = cleanGriefRemembranceText(string_field(input, "label"));
  profile.roleOrRelation = cleanGriefRemembranceText(string_field(input, "roleOrRelation"));
  profile.speciesOrCategory = cleanGriefRemembranceText(string_field(input, "speciesOrCategory"));
  profile.whatTheyMeant = cleanGriefRemembranceText(string_field(input, "whatTheyMeant"));
  // Each preference keeps its stored value only when it is one of the listed options; otherwise it
  // takes the first, e.g. mention "by_name" and dates "bring_up_gently".
  profile.mentionPreference = choice_field(input, "mentionPreference", {"by_name", "gently"});
  profile.datePreference = choice_field(input, "datePreference", {"bring_up_gently", "wait_for_user"});
  profile.memoryInvitationPreference = choice_field(input, "memoryInvitationPreference", {"ask_gently", "wait_for_user"});
  profile.acuteWavePreference =
      choice_field(input, "acuteWavePreference", {"only_if_relevant", "allow_gentle_reference"});

  std::set<std::string> card_ids;
  for (const auto& item : input.value("cards", Json::array())) {
    auto card = normalizeGriefRemembranceCard(services, item);
    if (!card) continue;
    // Two cards with one id could not be edited or deleted apart.
    if (!card_ids.insert(card->id).second) {
      card->id = make_id(services, "grief_card");
      card_ids.insert(card->id);
    }
    profile.cards.push_back(std::move(*card));
  }
  std::set<std::string> seen_lines;
  // Synced lines get the same cleaning and final punctuation as payload lines, then exact-string
  // deduplication: "Loved walks" and "Loved walks." both become "Loved walks." and are kept once.
  for (const auto& line : string_or_list(input.value("syncedLines", Json()))) {
    std::string cleaned = cleanGriefRemembranceText(line);
    if (cleaned.empty()) continue;
    cleaned = with_final_punctuation(cleaned);
    if (seen_lines.insert(cleaned).second) profile.syncedLines.push_back(cleaned);
  }
  profile.createdAt = time_field(input, "createdAt", now);
  profile.updatedAt = time_field(input, "updatedAt", profile.createdAt);
  // Zero is the fallback here, so a lastSyncedAt of 0 means the profile has no valid sync time.
  profile.lastSyncedAt = time_field(input, "lastSyncedAt", 0);
  return profile;
}

// Non-object entries are skipped; a profile whose id was already used by an earlier one gets a
// fresh id, so no two profiles in the result share an id. The stored activeProfileId is checked
// against the profiles in sort_store.
GriefRemembranceStore normalizeGriefRemembranceStore(Services& services, const Json& value) {
  const Json input = value.is_object() ? value : Json::object();
  GriefRemembranceStore store;
  std::set<std::string> ids;
  for (const auto& item : input.value("profiles", Json::array())) {
    if (!item.is_object()) continue;
    GriefRemembranceProfile profile = normalizeGriefRemembranceProfile(services, item);
    if (!ids.insert(profile.id).second) profile.id = make_id(services, "grief_profile");
    store.profiles.push_back(std::move(profile));
  }
  store.activeProfileId = text::trim(string_field(input, "activeProfileId"));
  store.updatedAt = time_field(input, "updatedAt", services.clock().now_ms());
  sort_store(store);
  return store;
}

GriefRemembranceProfile createEmptyGriefRemembranceProfile(Services& services, const std::string& lossType) {
  // Going through the normalizer gives an invalid loss type the "person" default and fills the id,
  // preferences and times.
  return normalizeGriefRemembranceProfile(services, Json{{"lossType", lossType}});
}

// Unlike the normalizer, this keeps empty content and defaults an unknown type to "story"; a card
// saved with empty content is dropped the next time the store is loaded and normalized.
GriefRemembranceCard createEmptyGriefRemembranceCard(Services& services, const std::string& type, const Json& fields) {
  const int64_t now = services.clock().now_ms();
  GriefRemembranceCard card;
  card.id = make_id(services, "grief_card");
  card.type = findGriefCardType(type) ? type : "story";
  card.title = cleanGriefRemembranceText(string_field(fields, "title"));
  card.content = cleanGriefRemembranceText(string_field(fields, "content"));
  card.createdAt = now;
  card.updatedAt = now;
  return card;
}

// Tries the label, then the relation, then the translated loss-type label for a valid loss type;
// an empty translation falls through to the untitled text.
std::string buildGriefRemembranceProfileTitle(Services& services, const GriefRemembranceProfile& profile) {
  if (!profile.label.empty()) return profile.label;
  if (!profile.roleOrRelation.empty()) return profile.roleOrRelation;
  std::string loss_label = isGriefLossType(profile.lossType) ? tr(services, "lossTypes." + profile.lossType + ".label") : "";
  if (!loss_label.empty()) return loss_label;
  return tr(services, "untitledLoss");
}

// The four preferences and syncedLines do not count, so a profile that only has preferences set is
// treated as empty.
bool hasMeaningfulGriefRemembranceProfileContent(const GriefRemembranceProfile& profile) {
  return !profile.label.empty() || !profile.roleOrRelation.empty() || !profile.speciesOrCategory.empty() ||
         !profile.whatTheyMeant.empty() || !profile.cards.empty();
}

// A card whose type is unknown has no group and is never returned.
std::vector<GriefRemembranceCard> getGriefRemembranceCardsByGroup(const GriefRemembranceProfile& profile,
                                                                  const std::string& group) {
  std::vector<GriefRemembranceCard> out;
  for (const auto& card : profile.cards) {
    const GriefCardType* type = findGriefCardType(card.type);
    if (type && group == type->group) out.push_back(card);
  }
  return out;
}

// ---- Store -------------------------------------------------------------------------------------

Result<GriefRemembranceStore> loadGriefRemembranceStore(Services& services) {
  // The current key wins whenever it exists, even if it holds an empty store; the version-one key
  // is read only when the current key is absent. A read error or Corruption on either key is
  // returned rather than replaced with an empty store.
  auto stored = read_store_value(services, kStoreKey);
  if (!stored.ok()) return stored.status();
  if (stored.value()) return normalizeGriefRemembranceStore(services, *stored.value());

  auto legacy = read_store_value(services, GRIEF_REMEMBRANCE_STORE_V1_KEY);
  if (!legacy.ok()) return legacy.status();
  // When neither key exists, the result is an empty store stamped with now, and nothing is
  // written.
  GriefRemembranceStore store;
  store.updatedAt = services.clock().now_ms();
  if (!legacy.value()) return store;
  store = migrate_version_one(services, *legacy.value());
  // The older key stays as it was. When this write fails the migration simply runs again on the
  // next load; the migrated profile is still what the caller sees now.
  (void)write_store(services, store);
  return store;
}

// Works on a copy: missing profile ids are filled, profiles are sorted and the active id is
// checked before writing. The caller gets back exactly what was written, which may differ in order
// and active id from what it passed in.
Result<GriefRemembranceStore> saveGriefRemembranceStore(Services& services, const GriefRemembranceStore& store) {
  GriefRemembranceStore next = store;
  for (auto& profile : next.profiles) {
    if (profile.id.empty()) profile.id = make_id(services, "grief_profile");
  }
  sort_store(next);
  next.updatedAt = services.clock().now_ms();
  // A failed write returns its status and no store.
  IVRA_TRY_STATUS(write_store(services, next));
  return next;
}

// Inserting at the front with updatedAt set to now puts the profile ahead of older profiles when
// it is saved, and it becomes the active profile. A profile with an existing id replaces that
// entry; a positive createdAt is kept.
Result<GriefRemembranceStore> upsertGriefRemembranceProfile(Services& services, GriefRemembranceProfile profile) {
  // The read that decides what is written shares the write's transaction.
  KvStore::Group group(services.store());
  auto loaded = loadGriefRemembranceStore(services);
  if (!loaded.ok()) return loaded.status();
  GriefRemembranceStore store = std::move(loaded).value();
  const int64_t now = services.clock().now_ms();
  if (profile.id.empty()) profile.id = make_id(services, "grief_profile");
  if (profile.createdAt <= 0) profile.createdAt = now;
  profile.updatedAt = now;
  // Removes every entry with the same id, so a profile is never stored twice.
  std::erase_if(store.profiles, [&](const auto& existing) { return existing.id == profile.id; });
  store.activeProfileId = profile.id;
  store.profiles.insert(store.profiles.begin(), std::move(profile));
  auto saved = saveGriefRemembranceStore(services, store);
  if (!saved.ok()) return saved.status();
  // The group is committed only after both the load and the save succeeded; each earlier return
  // leaves it uncommitted.
  IVRA_TRY_STATUS(group.commit());
  return saved;
}

Result<GriefRemembranceStore> deleteGriefRemembranceProfile(Services& services, const std::string& id) {
  KvStore::Group group(services.store());
  auto loaded = loadGriefRemembranceStore(services);
  if (!loaded.ok()) return loaded.status();
  GriefRemembranceStore store = std::move(loaded).value();
  auto found = std::find_if(store.profiles.begin(), store.profiles.end(),
                            [&](const auto& profile) { return profile.id == id; });
  // An empty id or an id that is not found returns the loaded store without writing or committing
  // anything.
  if (id.empty() || found == store.profiles.end()) return store;
  // Continuity lines are forgotten before the profile is removed; the first failure returns before
  // the save, so the profile and its syncedLines stay stored.
  for (const auto& line : found->syncedLines) {
    auto forgotten = memory::forgetIvraContinuityMemory(services, line, memory::MemoryAnswer::Changes);
    if (!forgotten.ok()) return forgotten.status();
  }
  store.profiles.erase(found);
  // With the active id cleared, sort_store in the save picks the newest remaining profile as
  // active.
  if (store.activeProfileId == id) store.activeProfileId.clear();
  auto saved = saveGriefRemembranceStore(services, store);
  if (!saved.ok()) return saved.status();
  IVRA_TRY_STATUS(group.commit());
  return saved;
}

// ---- Continuity --------------------------------------------------------------------------------

GriefContinuityPayload buildGriefRemembranceContinuityPayload(Services& services,
                                                              const GriefRemembranceProfile& profile) {
  // Candidates are gathered in priority order (identity, meaning, four preference lines, then
  // cards), because the twelve-line cap drops the ones at the end.
  std::vector<std::pair<std::string, bool>> candidates;  // line, is a pin target
  const std::string& label = profile.label;
  const std::string& relation = profile.roleOrRelation;
  const std::string& category = profile.speciesOrCategory;

  std::string identity;
  // With a label, the relation is used before the category; without a label, the relation alone is
  // used before the category alone. An empty result adds no identity line.
  if (!label.empty() && !relation.empty()) {
    identity = tr(services, "memoryLines.identity.labelRelation", {{"label", label}, {"relation", relation}});
  } else if (!label.empty() && !category.empty()) {
    identity = tr(services, "memoryLines.identity.labelCategory", {{"label", label}, {"category", category}});
  } else if (!label.empty()) {
    identity = tr(services, "memoryLines.identity.label", {{"label", label}});
  } else if (!relation.empty()) {
    identity = tr(services, "memoryLines.identity.relation", {{"relation", relation}});
  } else if (!category.empty()) {
    identity = tr(services, "memoryLines.identity.category", {{"category", category}});
  }
  if (!identity.empty()) candidates.emplace_back(identity, true);

  if (!profile.whatTheyMeant.empty()) {
    candidates.emplace_back(
        label.empty() ? tr(services, "memoryLines.meaning.withoutLabel", {{"meaning", profile.whatTheyMeant}})
                      : tr(services, "memoryLines.meaning.withLabel", {{"label", label}, {"meaning", profile.whatTheyMeant}}),
        false);
  }

  const std::string name = short_name(services, profile);
  const Json named = {{"name", name}};
  // A gently preference always uses the gentle line; otherwise a profile without a label gets the
  // direct line instead of the by-name one.
  std::string mention = profile.mentionPreference == "gently" ? "gently" : (label.empty() ? "direct" : "byName");
  candidates.emplace_back(tr(services, "memoryLines.mention." + mention, named), false);
  // The stored preference values become part of the translation keys; the normalizer keeps each
  // one to its allowed options, so the keys stay known.
  candidates.emplace_back(tr(services, "memoryLines.dates." + profile.datePreference, named), false);
  candidates.emplace_back(tr(services, "memoryLines.memories." + profile.memoryInvitationPreference, named), false);
  candidates.emplace_back(tr(services, "memoryLines.waves." + profile.acuteWavePreference, named), false);

  // Sorting a copy leaves the profile's own card order unchanged. Cards are ordered by
  // griefContinuityCardOrder, newest first within a type, and types not listed there come last.
  std::vector<GriefRemembranceCard> cards = profile.cards;
  const auto& order = griefContinuityCardOrder();
  std::stable_sort(cards.begin(), cards.end(), [&](const auto& a, const auto& b) {
    size_t ia = index_in(order, a.type), ib = index_in(order, b.type);
    if (ia != ib) return ia < ib;
    return a.updatedAt > b.updatedAt;
  });
  const std::string full_name = long_name(services, profile);
  for (const auto& card : cards) {
    if (card.content.empty()) continue;
    // Trait lines use the short name and every other card type uses the long name.
    const std::string& who = card.type == "trait" ? name : full_name;
    // Hard dates, rituals and support anchors are marked for pinning like the identity line, up to
    // the four-pin cap.
    bool pin = card.type == "hard_date" || card.type == "ritual" || card.type == "support_anchor";
    candidates.emplace_back(
        tr(services, "memoryLines.cards." + card.type, {{"name", who}, {"content", card.content}}), pin);
  }

  GriefContinuityPayload payload;
  std::set<std::string> seen;
  std::set<std::string> pinned;
  for (const auto& [raw_line, pin] : candidates) {
    std::string line = cleanGriefRemembranceText(raw_line);
    if (line.empty()) continue;
    line = with_final_punctuation(line);
    // Deduplication uses the folded form, so two lines that differ only in case are kept once, in
    // the earlier form.
    if (!seen.insert(lower(line)).second) continue;
    payload.lines.push_back(line);
    // A line can be pinned only if it was added to lines, so a duplicate never becomes a pin
    // target.
    if (pin && payload.pinTargets.size() < kMaxPinTargets && pinned.insert(lower(line)).second) {
      payload.pinTargets.push_back(line);
    }
    // Stopping at twelve means later pin candidates are never reached.
    if (payload.lines.size() == kMaxPayloadLines) break;
  }
  return payload;
}

Result<GriefRemembranceProfile> syncGriefRemembranceProfileToContinuity(Services& services,
                                                                        GriefRemembranceProfile profile) {
  GriefContinuityPayload payload = buildGriefRemembranceContinuityPayload(services, profile);
  std::set<std::string> payload_keys;
  // Old and new lines are compared by their continuity line key, not by raw text.
  for (const auto& line : payload.lines) payload_keys.insert(memory::ivraContinuityMemoryLineKey(line));

  // A line that could not be forgotten must stay in `syncedLines`, or no later save would know to
  // forget it; so a failed forget fails the sync and the profile keeps its previous lines.
  for (const auto& line : profile.syncedLines) {
    // A synced line whose key is still produced by the payload is left in place and not forgotten.
    if (payload_keys.count(memory::ivraContinuityMemoryLineKey(line))) continue;
    auto forgotten = memory::forgetIvraContinuityMemory(services, line, memory::MemoryAnswer::Changes);
    if (!forgotten.ok()) return forgotten.status();
  }
  // These options are passed unchanged to the remember call for every payload line.
  const Json options = {{"source", "manual"},
                        {"forceApproved", true},
                        {"verify", true},
                        {"reinforce", true},
                        {"confidenceFloor", 0.94}};
  for (const auto& line : payload.lines) {
    auto remembered = memory::rememberIvraMemoryAcrossChats(services, line, options, memory::MemoryAnswer::Changes);
    // A failed remember returns before the profile is updated, so the caller's copy keeps its
    // previous syncedLines.
    if (!remembered.ok()) return remembered.status();
  }
  // Pin results are ignored, so a failed pin does not fail the sync.
  for (const auto& line : payload.pinTargets) (void)memory::pinIvraContinuityMemory(services, line, memory::MemoryAnswer::Changes);

  auto& hooks = conversation::threadHooks();
  // The sync hook is optional and is called only when one has been set.
  if (hooks.startContinuitySync) hooks.startContinuitySync(services);

  const int64_t now = services.clock().now_ms();
  // The profile is returned but not saved here; the new syncedLines and lastSyncedAt are lost
  // unless the caller stores the returned profile.
  profile.syncedLines = payload.lines;
  profile.lastSyncedAt = now;
  profile.updatedAt = now;
  return profile;
}

// ---- Readiness, lanes, preview, runtime context ---------------------------------------------------

Json getGriefRemembranceReadiness(Services& services, const GriefRemembranceProfile& profile) {
  // Only cards with non-empty content count toward a check.
  auto has_card_of = [&](std::initializer_list<const char*> types) {
    return std::any_of(profile.cards.begin(), profile.cards.end(), [&](const auto& card) {
      if (card.content.empty()) return false;
      return std::any_of(types.begin(), types.end(), [&](const char* type) { return card.type == type; });
    });
  };
  // A loss anchor needs both a valid loss type and a label.
  const bool loss_anchor = isGriefLossType(profile.lossType) && !profile.label.empty();
  const bool bond_context = !profile.roleOrRelation.empty() || !profile.whatTheyMeant.empty();
  const bool concrete_detail = has_card_of({"story", "trait", "phrase", "sensory_detail", "place", "what_i_miss"});
  const bool grounding_anchor = has_card_of({"ritual", "hard_date", "support_anchor", "unfinished_words"});

  const std::vector<std::pair<const char*, bool>> checks = {{"loss_anchor", loss_anchor},
                                                            {"bond_context", bond_context},
                                                            {"concrete_detail", concrete_detail},
                                                            {"grounding_anchor", grounding_anchor}};
  Json items = Json::array();
  Json missing = Json::array();
  int done = 0;
  for (const auto& [key, complete] : checks) {
    std::string label = tr(services, std::string("readiness.items.") + key);
    items.push_back({{"key", key}, {"label", label}, {"done", complete}});
    if (complete) {
      ++done;
    } else {
      missing.push_back(label);
    }
  }
  size_t filled_cards = std::count_if(profile.cards.begin(), profile.cards.end(),
                                      [](const auto& card) { return !card.content.empty(); });
  std::string status = "not_ready";
  // Example: all four checks and five filled cards give deeply_grounded; all four with three
  // filled cards give strong_remembrance_profile; a missing grounding anchor with the other three
  // gives enough_to_personalize, with score 3 / 4 = 0.75.
  if (done == 4 && filled_cards >= 5) {
    status = "deeply_grounded";
  } else if (done == 4) {
    status = "strong_remembrance_profile";
  } else if (loss_anchor && bond_context && concrete_detail) {
    status = "enough_to_personalize";
  }
  return {{"status", status},
          {"label", tr(services, "readiness.status." + status)},
          {"score", done / 4.0},
          {"completedCount", done},
          {"totalCount", 4},
          {"missingLabels", missing},
          {"items", items},
          {"hasLossAnchor", loss_anchor},
          {"hasBondContext", bond_context},
          {"hasConcreteDetail", concrete_detail},
          {"hasGroundingAnchor", grounding_anchor}};
}

// Each card with content scores text overlap with the reference, overlap with the profile's
// identity words, a lane weight and a freshness bonus; the best three are kept, in descending
// score order.
std::vector<ScoredGriefCard> selectGriefRemembranceCards(Services& services, const GriefRemembranceProfile& profile,
                                                         const std::string& lane_value, const std::string& referenceText) {
  const std::string lane = normalized_lane(lane_value);
  const int64_t now = services.clock().now_ms();
  const auto reference = griefMatchWords(referenceText);
  const auto identity = griefMatchWords(profile.label + " " + profile.roleOrRelation + " " + profile.speciesOrCategory);
  const auto& priority = griefLaneCardPriority(lane);

  std::vector<ScoredGriefCard> scored;
  for (const auto& card : profile.cards) {
    if (card.content.empty()) continue;
    const auto words = griefMatchWords(card.title + " " + card.content);
    size_t rank = index_in(priority, card.type);
    // The lane weight drops by 0.04 per rank: the first listed type gets 0.44, the third 0.36, and
    // an unlisted type 0.04.
    double lane_weight = rank < priority.size() ? 0.44 - 0.04 * static_cast<double>(rank) : 0.04;
    // A card updated within the last 21 days gets 0.16, an older one 0.06; a future updatedAt
    // counts as fresh.
    double freshness = now - card.updatedAt <= 21 * kDayMs ? 0.16 : 0.06;
    double score = griefWordOverlap(words, reference) + griefWordOverlap(words, identity) + lane_weight + freshness;
    scored.push_back({card, score});
  }
  // The stable sort keeps profile card order among equal scores.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  if (lane == "acute_wave" && profile.acuteWavePreference == "only_if_relevant") {
    // In a wave, details stay in the background unless they are what helps or clearly relevant.
    std::erase_if(scored, [](const ScoredGriefCard& entry) {
      // Example: a third-ranked card updated three days ago with no word overlap scores 0.36 +
      // 0.16 = 0.52, below 0.55, so it is removed here unless it is a support anchor or ritual.
      return entry.card.type != "support_anchor" && entry.card.type != "ritual" && entry.score < 0.55;
    });
  }
  // The cap applies after the wave filter, so a wave can return fewer than three cards.
  if (scored.size() > kMaxSelectedCards) scored.resize(kMaxSelectedCards);
  return scored;
}

namespace {
// The name used in guidance and sample replies: the title, or "this loss" in a wave when the
// person asked for gentle mentions and background details.
std::string guidance_name(Services& services, const GriefRemembranceProfile& profile, const std::string& lane) {
  if (lane == "acute_wave" && profile.mentionPreference == "gently" && profile.acuteWavePreference == "only_if_relevant") {
    return tr(services, "names.thisLoss");
  }
  return buildGriefRemembranceProfileTitle(services, profile);
}
}  // namespace

// Produces the mention line and the memory-invitation line, then one lane line: the wave
// preference line in acute_wave, the date line in remembering or living_forward, and nothing for
// other lanes.
std::vector<std::string> buildGriefRemembranceUsageGuidance(Services& services, const GriefRemembranceProfile& profile,
                                                            const std::string& lane_value) {
  const std::string lane = normalized_lane(lane_value);
  const Json named = {{"name", guidance_name(services, profile, lane)}};
  std::vector<std::string> lines;
  lines.push_back(tr(services, profile.mentionPreference == "gently" ? "guidance.gently" : "guidance.byName", named));
  lines.push_back(tr(services, profile.memoryInvitationPreference == "ask_gently" ? "guidance.inviteMemories"
                                                                                  : "guidance.waitMemories"));
  if (lane == "acute_wave") {
    lines.push_back(tr(services,
                       profile.acuteWavePreference == "allow_gentle_reference" ? "guidance.waveReference"
                                                                               : "guidance.waveBackground",
                       named));
  } else if (lane == "remembering" || lane == "living_forward") {
    lines.push_back(tr(services, profile.datePreference == "bring_up_gently" ? "guidance.datesGentle" : "guidance.datesWait"));
  }
  if (lines.size() > 3) lines.resize(3);
  return lines;
}

Json buildGriefRemembranceReplyPreview(Services& services, const GriefRemembranceProfile& profile,
                                       const std::string& lane_value) {
  const std::string lane = normalized_lane(lane_value);
  // The profile's own text is the reference, so overlap here comes from the profile itself rather
  // than from a conversation.
  auto cards = selectGriefRemembranceCards(services, profile, lane, own_reference_text(profile));
  auto guidance = buildGriefRemembranceUsageGuidance(services, profile, lane);

  Json card_list = Json::array();
  std::vector<std::string> supporting;
  for (const auto& entry : cards) {
    Json card = entry.card.to_json();
    card["score"] = entry.score;
    card_list.push_back(card);
    supporting.push_back(card_label(services, entry.card.type) + ": " + entry.card.content);
  }
  for (const auto& line : guidance) supporting.push_back(line);
  // Card lines come before guidance, so three selected cards and three guidance lines leave the
  // cards and only the first guidance line.
  if (supporting.size() > 4) supporting.resize(4);

  const std::string name = guidance_name(services, profile, lane);
  // Without selected cards, the card placeholder is empty and the withoutCard variant is used.
  const std::string first_card = cards.empty() ? "" : text::to_lower(cards.front().card.content);
  const std::string variant = cards.empty() ? "withoutCard" : "withCard";
  std::string sample;
  if (lane == "living_forward") {
    if (profile.whatTheyMeant.empty()) {
      sample = tr(services, "sampleReplies.living_forward.withoutMeaning", {{"name", name}});
    } else {
      // The meaning is cut to its first 120 UTF-16 units and lowercased before it goes into the
      // living_forward sample.
      std::string meaning = text::to_lower(text::utf16_prefix(profile.whatTheyMeant, 120));
      sample = tr(services, "sampleReplies.living_forward.withMeaning", {{"name", name}, {"meaning", meaning}});
    }
  } else {
    sample = tr(services, "sampleReplies." + lane + "." + variant, {{"name", name}, {"card", first_card}});
  }
  return {{"lane", lane},
          {"laneLabel", tr(services, "lanes." + lane)},
          {"cards", card_list},
          {"guidance", guidance},
          {"supportingLines", supporting},
          {"sampleReply", sample}};
}

Json GriefRuntimeContext::to_json() const {
  return {{"systemBlock", systemBlock},
          {"selectedProfileIds", selectedProfileIds},
          {"selectedCardIds", selectedCardIds},
          {"lane", lane}};
}

// Profiles are ranked against the conversation, up to two are chosen, and each adds a block with
// its title, meaning, selected cards and usage guidance under a shared header.
GriefRuntimeContext buildGriefRemembranceRuntimeContext(Services& services, const GriefRemembranceStore& store,
                                                        const std::string& lane_value, const std::string& latestUserText,
                                                        const std::vector<std::string>& recentUserTexts) {
  GriefRuntimeContext context;
  context.lane = normalized_lane(lane_value);
  const int64_t now = services.clock().now_ms();

  std::string reference_text = latestUserText;
  // Only the last three recent texts are added after the latest one.
  size_t first_recent = recentUserTexts.size() > 3 ? recentUserTexts.size() - 3 : 0;
  for (size_t i = first_recent; i < recentUserTexts.size(); ++i) reference_text += "\n" + recentUserTexts[i];
  const auto reference = griefMatchWords(reference_text);
  // Label and relation are found by a substring test on folded text.
  const std::string latest = lower(latestUserText);

  struct Candidate {
    const GriefRemembranceProfile* profile;
    double score;
  };
  std::vector<Candidate> candidates;
  for (const auto& profile : store.profiles) {
    // Profiles without meaningful content are never chosen; when none remain, the context keeps
    // only its lane and an empty system block.
    if (!hasMeaningfulGriefRemembranceProfileContent(profile)) continue;
    double score = griefWordOverlap(profile_words(profile), reference);
    if (!store.activeProfileId.empty() && profile.id == store.activeProfileId) score += 0.18;
    // A future updatedAt is clamped to zero days. The recency bonus starts at 0.16 and falls 0.004
    // per day, reaching zero at 40 days.
    double days = static_cast<double>(std::max<int64_t>(0, now - profile.updatedAt)) / kDayMs;
    score += std::max(0.0, 0.16 - days * 0.004);
    // Example: an active profile updated ten days ago with no overlap scores 0.18 + 0.12 = 0.30
    // and clears the 0.2 threshold; its label in the latest message adds 0.48.
    if (!profile.label.empty() && latest.find(lower(profile.label)) != std::string::npos) score += 0.48;
    if (!profile.roleOrRelation.empty() && latest.find(lower(profile.roleOrRelation)) != std::string::npos) score += 0.22;
    candidates.push_back({&profile, score});
  }
  if (candidates.empty()) return context;
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  std::vector<const GriefRemembranceProfile*> chosen;
  for (const auto& candidate : candidates) {
    // Up to two profiles scoring at least 0.2 are taken in descending score order.
    if (candidate.score >= 0.2 && chosen.size() < 2) chosen.push_back(candidate.profile);
  }
  // When no profile reaches 0.2, the best-scoring one is used anyway, so at least one profile is
  // chosen whenever any has content.
  if (chosen.empty()) chosen.push_back(candidates.front().profile);

  std::vector<std::string> parts = {tr(services, "runtime.header"), tr(services, "runtime.useWhenSpecific"),
                                    tr(services, "runtime.noGenericSympathy"),
                                    tr(services, "runtime.currentLane", {{"lane", tr(services, "lanes." + context.lane)}})};
  for (const auto* profile : chosen) {
    context.selectedProfileIds.push_back(profile->id);
    std::vector<std::string> items = {
        tr(services, "runtime.profile", {{"title", buildGriefRemembranceProfileTitle(services, *profile)}})};
    if (!profile->whatTheyMeant.empty()) {
      items.push_back(tr(services, "runtime.bond") + "\n\xE2\x80\xA2 " + profile->whatTheyMeant);
    }
    // Cards are chosen with the profile's own text as reference; the conversation text only
    // decides which profiles are chosen.
    auto cards = selectGriefRemembranceCards(services, *profile, context.lane, own_reference_text(*profile));
    if (!cards.empty()) {
      std::string details = tr(services, "runtime.details");
      for (const auto& entry : cards) {
        context.selectedCardIds.push_back(entry.card.id);
        details += "\n\xE2\x80\xA2 " + card_label(services, entry.card.type) + ": " + entry.card.content;
      }
      items.push_back(details);
    }
    std::string how = tr(services, "runtime.howToUse");
    for (const auto& line : buildGriefRemembranceUsageGuidance(services, *profile, context.lane)) {
      how += "\n\xE2\x80\xA2 " + line;
    }
    items.push_back(how);
    std::string block;
    // Items inside a profile block are joined with single newlines, while parts are joined below
    // with a blank line.
    for (const auto& item : items) block += (block.empty() ? "" : "\n") + item;
    parts.push_back(block);
  }
  for (const auto& part : parts) {
    // Empty parts are skipped, so an empty translation adds no extra blank lines.
    if (part.empty()) continue;
    context.systemBlock += (context.systemBlock.empty() ? "" : "\n\n") + part;
  }
  return context;
}

}  // namespace ivra::tools

namespace ivra {

std::string buildIvraGriefRemembranceSystemBlock(Services& services, const std::string& lane,
                                                 const std::string& latestUserText,
                                                 const std::vector<std::string>& recentUserTexts) {
  // Any load failure, Corruption included, yields an empty block, and the error does not reach the
  // caller.
  auto store = tools::loadGriefRemembranceStore(services);
  if (!store.ok()) return "";
  return tools::buildGriefRemembranceRuntimeContext(services, store.value(), lane, latestUserText, recentUserTexts)
      .systemBlock;
}

}  // namespace ivra
