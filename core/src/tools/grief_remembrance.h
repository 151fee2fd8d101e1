// Grief remembrance: profiles that hold what the person wants remembered about a loss (who or
// what was lost, what it meant, concrete details grouped by use, and how Ivra should use them).
// The store lives under "ivra.grief.remembrance.store.v2" (profiles newest first, the last saved
// one active); the older single-profile key is migrated once. Saving a profile to continuity turns
// it into approved memory lines; grief chats ask for a system block built from the profiles that
// best match the current lane and what the person just wrote.
//
// Guarantees: a stored store that cannot be read is reported as Corruption and is never replaced
// by a read-modify-write (upsert, delete); only an explicit whole-store save replaces it. Lines
// that were synced to continuity are forgotten before the profile that produced them lets go of
// them, so a deleted profile or card never lingers in recall.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/status.h"

namespace ivra {
class Services;
}

namespace ivra::tools {

using Json = nlohmann::json;

inline constexpr const char* GRIEF_REMEMBRANCE_STORE_V1_KEY = "ivra.grief.remembrance.profile.v1";
inline constexpr int GRIEF_REMEMBRANCE_STORE_VERSION = 2;

// ---- Tables ------------------------------------------------------------------------------------

struct GriefLossType {
  const char* value;
  const char* icon;
};
struct GriefCardType {
  const char* type;
  const char* group;  // living_details, dates_and_support, meaning_forward
  const char* icon;
};
// The nine loss types and eleven card types in display order.
const std::vector<GriefLossType>& griefLossTypes();
const std::vector<GriefCardType>& griefCardTypes();
const std::vector<std::string>& griefCardGroups();
// The order in which cards become continuity lines.
const std::vector<std::string>& griefContinuityCardOrder();
// The four lanes in tie order, and each lane's card priorities (earlier is better).
const std::vector<std::string>& griefRemembranceLanes();
const std::vector<std::string>& griefLaneCardPriority(const std::string& lane);
bool isGriefLossType(const std::string& value);
const GriefCardType* findGriefCardType(const std::string& type);
// The loss type that a version-1 relation and name suggest ("person" when nothing matches).
std::string inferGriefLossType(const std::string& relationAndName);
// The card type that the words of a version-1 extra memory suggest ("story" when nothing matches).
std::string inferGriefExtraMemoryCardType(const std::string& line);
// Lower-cased words of a to z and 0 to 9, at least three long, stop words left out; de-duplicated.
std::vector<std::string> griefMatchWords(const std::string& text);
// Share of `a`'s words that are in `b` (0 when `a` is empty).
double griefWordOverlap(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Labels, descriptions, icons, groups, prompts and placeholders of the loss and card types, the
// groups and the lanes, in the current language.
Json getGriefRemembranceTables(Services& services);

// ---- Records -----------------------------------------------------------------------------------

struct GriefRemembranceCard {
  std::string id;
  std::string type;
  std::string title;
  std::string content;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
  std::string source = "manual";  // "manual" or "migrated"
  Json to_json() const;
};

struct GriefRemembranceProfile {
  std::string id;
  std::string lossType = "person";
  std::string label;
  std::string roleOrRelation;
  std::string speciesOrCategory;
  std::string whatTheyMeant;
  std::string mentionPreference = "by_name";                  // or "gently"
  std::string datePreference = "bring_up_gently";             // or "wait_for_user"
  std::string memoryInvitationPreference = "ask_gently";      // or "wait_for_user"
  std::string acuteWavePreference = "only_if_relevant";       // or "allow_gentle_reference"
  std::vector<GriefRemembranceCard> cards;
  std::vector<std::string> syncedLines;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
  int64_t lastSyncedAt = 0;  // 0 until the first sync
  Json to_json() const;
};

struct GriefRemembranceStore {
  std::vector<GriefRemembranceProfile> profiles;  // newest updatedAt first
  std::string activeProfileId;
  int64_t updatedAt = 0;
  Json to_json() const;
};

// Texts: white space collapsed, NUL characters removed, trimmed.
std::string cleanGriefRemembranceText(const std::string& text);

// A card from any JSON: none when the type is unknown or the content is empty. Missing ids and
// times are made from the clock and random source.
std::optional<GriefRemembranceCard> normalizeGriefRemembranceCard(Services& services, const Json& value);
GriefRemembranceProfile normalizeGriefRemembranceProfile(Services& services, const Json& value);
// Profiles normalised and sorted newest first; the active id falls back to the first profile.
GriefRemembranceStore normalizeGriefRemembranceStore(Services& services, const Json& value);

GriefRemembranceProfile createEmptyGriefRemembranceProfile(Services& services, const std::string& lossType);
// An unknown type becomes "story". The card may be empty (an editor's draft).
GriefRemembranceCard createEmptyGriefRemembranceCard(Services& services, const std::string& type,
                                                     const Json& fields);

std::string buildGriefRemembranceProfileTitle(Services& services, const GriefRemembranceProfile& profile);
bool hasMeaningfulGriefRemembranceProfileContent(const GriefRemembranceProfile& profile);
std::vector<GriefRemembranceCard> getGriefRemembranceCardsByGroup(const GriefRemembranceProfile& profile,
                                                                  const std::string& group);

// ---- Store -------------------------------------------------------------------------------------

// The stored store. A missing key is an empty store (after migrating the version-1 key when that
// exists); a value that cannot be read is Corruption, and nothing is written.
Result<GriefRemembranceStore> loadGriefRemembranceStore(Services& services);
// Replaces the whole stored value with `store` (normalised, `updatedAt` now).
Result<GriefRemembranceStore> saveGriefRemembranceStore(Services& services, const GriefRemembranceStore& store);
// Stamps `updatedAt`, puts the profile first, makes it active and saves. Fails, writing nothing,
// when the stored store cannot be read.
Result<GriefRemembranceStore> upsertGriefRemembranceProfile(Services& services, GriefRemembranceProfile profile);
// Forgets the profile's synced lines, then removes it; the active id moves to another profile.
// When a line cannot be forgotten the profile is kept and the failure reported, so that nothing
// it put into memory is left without an owner. An unknown id changes nothing.
Result<GriefRemembranceStore> deleteGriefRemembranceProfile(Services& services, const std::string& id);

// ---- Continuity --------------------------------------------------------------------------------

struct GriefContinuityPayload {
  std::vector<std::string> lines;       // at most 12, each ending in ".", "!" or "?"
  std::vector<std::string> pinTargets;  // at most 4, each one of `lines`
};
GriefContinuityPayload buildGriefRemembranceContinuityPayload(Services& services,
                                                              const GriefRemembranceProfile& profile);
// Forgets previously synced lines that left the payload, remembers every payload line as an
// approved manual memory, pins the pin targets (pin failures are ignored) and starts a continuity
// sync without waiting. Returns the profile with `syncedLines` = the payload lines and
// `lastSyncedAt` = `updatedAt` = now. A failed forget or remember is reported and the profile's
// `syncedLines` stay as they were, so saving again retries from the same state.
Result<GriefRemembranceProfile> syncGriefRemembranceProfileToContinuity(Services& services,
                                                                        GriefRemembranceProfile profile);

// ---- Readiness, lanes, preview, runtime context ---------------------------------------------------

Json getGriefRemembranceReadiness(Services& services, const GriefRemembranceProfile& profile);

struct ScoredGriefCard {
  GriefRemembranceCard card;
  double score = 0;
};
// The best cards (at most 3) of a profile for a lane, scored against `referenceText`.
std::vector<ScoredGriefCard> selectGriefRemembranceCards(Services& services, const GriefRemembranceProfile& profile,
                                                         const std::string& lane, const std::string& referenceText);
// At most three lines on how to use the profile in the lane.
std::vector<std::string> buildGriefRemembranceUsageGuidance(Services& services, const GriefRemembranceProfile& profile,
                                                            const std::string& lane);

Json buildGriefRemembranceReplyPreview(Services& services, const GriefRemembranceProfile& profile,
                                       const std::string& lane);

struct GriefRuntimeContext {
  std::string systemBlock;  // "" when no profile applies
  std::vector<std::string> selectedProfileIds;
  std::vector<std::string> selectedCardIds;
  std::string lane;
  Json to_json() const;
};
GriefRuntimeContext buildGriefRemembranceRuntimeContext(Services& services, const GriefRemembranceStore& store,
                                                        const std::string& lane, const std::string& latestUserText,
                                                        const std::vector<std::string>& recentUserTexts);

}  // namespace ivra::tools

namespace ivra {
// The remembrance system block of a grief reply: "" when there is no profile with content, or
// when the store cannot be read (a grief reply goes on without it).
std::string buildIvraGriefRemembranceSystemBlock(Services& services, const std::string& lane,
                                                 const std::string& latestUserText,
                                                 const std::vector<std::string>& recentUserTexts);
}  // namespace ivra
