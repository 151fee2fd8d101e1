// Grief remembrance on the bridge: "tools.<name>".
//
// Every record that comes from the page is checked before it is normalised: a field of the wrong
// type is refused as invalid_argument naming the field (never silently dropped, which would lose
// what the person typed), and a text longer than its limit is refused rather than cut short.
#include <algorithm>
#include <set>

#include "runtime/operations.h"
#include "runtime/services.h"
#include "runtime/text_limits.h"
#include "tools/grief_remembrance.h"

namespace ivra::tools {

namespace {

// Card contents are memory-like: each becomes one memory line.
constexpr size_t kMaxCardContentLength = kMaxMemoryLineLength;
constexpr size_t kMaxMeaningLength = kMaxFreeTextLength;
constexpr size_t kMaxLabelLength = kMaxTitleLength;
// Synced lines are made by the core from the fields above; a longer one is not ours.
constexpr size_t kMaxSyncedLineLength = kMaxFreeTextLength;

// A field counts as absent when it is missing or explicitly null. An optional field that is null
// therefore passes the checks and is left to the normaliser.
bool absent(const Json& record, const char* field) {
  auto found = record.find(field);
  return found == record.end() || found->is_null();
}

// Absent passes. A non-text value fails with the dotted path, such as "profile.cards[2].title must
// be text". Text longer than `limit` fails through check_text_length under the same path rather
// than being clipped.
Status check_text_field(const Json& record, const std::string& where, const char* field, size_t limit) {
  if (absent(record, field)) return Status::Ok();
  const Json& value = record.at(field);
  const std::string name = where + "." + field;
  if (!value.is_string()) return Status::InvalidArgument(name + " must be text");
  return check_text_length(value.get_ref<const std::string&>(), limit, name);
}

// Only the JSON type is checked, so any number passes, negative or fractional included.
Status check_number_field(const Json& record, const std::string& where, const char* field) {
  if (absent(record, field)) return Status::Ok();
  if (!record.at(field).is_number()) return Status::InvalidArgument(where + "." + field + " must be a number");
  return Status::Ok();
}

// Identifier-like fields (id, type, source) share the title limit. Content uses the memory-line
// limit because each card becomes one memory line.
Status check_card(const Json& card, const std::string& where) {
  if (!card.is_object()) return Status::InvalidArgument(where + " must be a record");
  for (const char* field : {"id", "type", "source"}) IVRA_TRY_STATUS(check_text_field(card, where, field, kMaxTitleLength));
  IVRA_TRY_STATUS(check_text_field(card, where, "title", kMaxLabelLength));
  IVRA_TRY_STATUS(check_text_field(card, where, "content", kMaxCardContentLength));
  for (const char* field : {"createdAt", "updatedAt"}) IVRA_TRY_STATUS(check_number_field(card, where, field));
  return Status::Ok();
}

// A profile record as the editor sends it. Unknown fields are left to the normaliser.
Status check_profile(const Json& profile, const std::string& where) {
  // A non-record profile is refused before any field is read, so the field checks below always see
  // an object.
  if (!profile.is_object()) return Status::InvalidArgument(where + " must be a record");
  for (const char* field : {"id", "lossType", "mentionPreference", "datePreference", "memoryInvitationPreference",
                            "acuteWavePreference"}) {
    IVRA_TRY_STATUS(check_text_field(profile, where, field, kMaxTitleLength));
  }
  for (const char* field : {"label", "roleOrRelation", "speciesOrCategory"}) {
    IVRA_TRY_STATUS(check_text_field(profile, where, field, kMaxLabelLength));
  }
  IVRA_TRY_STATUS(check_text_field(profile, where, "whatTheyMeant", kMaxMeaningLength));
  for (const char* field : {"createdAt", "updatedAt", "lastSyncedAt"}) {
    IVRA_TRY_STATUS(check_number_field(profile, where, field));
  }
  // Each card is checked under its own indexed path, for example "store.profiles[0].cards[3]", so
  // an error points at one card.
  if (!absent(profile, "cards")) {
    const Json& cards = profile.at("cards");
    if (!cards.is_array()) return Status::InvalidArgument(where + ".cards must be a list");
    for (size_t index = 0; index < cards.size(); ++index) {
      IVRA_TRY_STATUS(check_card(cards[index], where + ".cards[" + std::to_string(index) + "]"));
    }
  }
  if (!absent(profile, "syncedLines")) {
    const Json& lines = profile.at("syncedLines");
    if (!lines.is_array()) return Status::InvalidArgument(where + ".syncedLines must be a list of texts");
    // Each synced line must be text within the free-text limit. These errors name the list as a
    // whole, without an index.
    for (const auto& line : lines) {
      if (!line.is_string()) return Status::InvalidArgument(where + ".syncedLines must be a list of texts");
      IVRA_TRY_STATUS(check_text_length(line.get_ref<const std::string&>(), kMaxSyncedLineLength, where + ".syncedLines"));
    }
  }
  return Status::Ok();
}

// The profile at `index` of the params, checked and normalised. A missing profile is refused:
// every operation that takes one acts on what the person wrote.
Result<GriefRemembranceProfile> profile_arg(Services& services, const Args& args, size_t index) {
  // The raw record is validated before normalizeGriefRemembranceProfile sees it. The normaliser
  // therefore receives only records whose checked fields have the expected types and lengths.
  if (!args.has(index)) return Status::InvalidArgument("profile is required");
  IVRA_TRY_STATUS(check_profile(args.at(index), "profile"));
  return normalizeGriefRemembranceProfile(services, args.at(index));
}

// An optional text argument: absent gives `fallback`, any other type is refused by name.
Result<std::string> text_arg(const Args& args, size_t index, const char* name, const std::string& fallback) {
  // An absent argument returns the fallback without a length check. Supplied text is held to the
  // title limit, and an empty text is accepted as given.
  if (!args.has(index)) return fallback;
  if (!args.at(index).is_string()) return Status::InvalidArgument(std::string(name) + " must be text");
  std::string value = args.at(index).get<std::string>();
  IVRA_TRY_STATUS(check_text_length(value, kMaxTitleLength, name));
  return value;
}

// Defaults to "remembering", and the value must match an entry of griefRemembranceLanes() exactly.
// The error message spells out four lanes by hand, so it has to be edited alongside that list.
Result<std::string> lane_arg(const Args& args, size_t index) {
  auto lane = text_arg(args, index, "lane", "remembering");
  // A failed text check already carries its status and is handed back unchanged.
  if (!lane.ok()) return lane;
  const auto& lanes = griefRemembranceLanes();
  if (std::find(lanes.begin(), lanes.end(), lane.value()) == lanes.end()) {
    return Status::InvalidArgument("lane must be one of remembering, acute_wave, guilt_regret_unsaid, living_forward");
  }
  return lane;
}

// Passes a load or save failure straight through; on success it returns the store serialised with
// to_json.
Result<Json> store_json(const Result<GriefRemembranceStore>& store) {
  if (!store.ok()) return store.status();
  return store.value().to_json();
}

Json cards_json(const std::vector<GriefRemembranceCard>& cards) {
  Json out = Json::array();
  for (const auto& card : cards) out.push_back(card.to_json());
  return out;
}

// What the list screen shows for each profile: its title, readiness and up to two lines (the
// meaning, then the preview's supporting lines), plus the counters and whether any profile is
// ready enough for grief chats to use (the chat's remembrance card reads that).
Json build_overview(Services& services, const GriefRemembranceStore& store) {
  Json profiles = Json::array();
  int ready = 0;
  int grounded = 0;
  std::string activeHint;
  for (const auto& profile : store.profiles) {
    Json readiness = getGriefRemembranceReadiness(services, profile);
    const std::string status = readiness.value("status", "not_ready");
    // Every status other than not_ready counts as ready. Only the two strongest statuses count as
    // grounded, and both of them also pass the ready test, so grounded never exceeds ready.
    if (status != "not_ready") ++ready;
    if (status == "strong_remembrance_profile" || status == "deeply_grounded") ++grounded;
    Json lines = Json::array();
    if (!profile.whatTheyMeant.empty()) lines.push_back(profile.whatTheyMeant);
    Json preview = buildGriefRemembranceReplyPreview(services, profile, "remembering");
    // A profile shows at most two lines. The meaning takes the first slot when set, and the
    // supporting lines of a remembering-lane preview fill what is left.
    for (const auto& line : preview.value("supportingLines", Json::array())) {
      if (lines.size() >= 2) break;
      lines.push_back(line);
    }
    // Only the active profile yields a hint: the first of its missing labels, when that entry is
    // text. In every other case the hint stays empty.
    if (profile.id == store.activeProfileId) {
      const Json missing = readiness.value("missingLabels", Json::array());
      if (!missing.empty() && missing.front().is_string()) activeHint = missing.front().get<std::string>();
    }
    profiles.push_back({{"profile", profile.to_json()},
                        {"title", buildGriefRemembranceProfileTitle(services, profile)},
                        {"readiness", readiness},
                        {"lines", lines}});
  }
  // hasUsableProfile turns true as soon as one profile is past not_ready.
  return {{"profiles", profiles},
          {"activeProfileId", store.activeProfileId},
          {"counters", {{"profiles", store.profiles.size()}, {"ready", ready}, {"grounded", grounded}}},
          {"hasUsableProfile", ready > 0},
          {"activeReadinessHint", activeHint}};
}

// The editor's save: the profile is stored first, then turned into continuity memory lines, then
// stored again with the lines it now owns. A profile with nothing in it is not stored. When the
// continuity step fails the profile stays saved locally and the answer says so, with the reason.
Result<Json> save_profile_with_continuity(Services& services, const GriefRemembranceProfile& input) {
  // An empty profile comes back as needs_content, and neither storage nor memory is touched.
  if (!hasMeaningfulGriefRemembranceProfileContent(input)) {
    return Json{{"outcome", "needs_content"}, {"profile", input.to_json()}};
  }
  auto stored = upsertGriefRemembranceProfile(services, input);
  if (!stored.ok()) return stored.status();
  // Takes the first profile of the returned store as the one just written, and the continuity step
  // works on that stored copy rather than on `input`.
  const GriefRemembranceProfile saved = stored.value().profiles.front();

  auto synced = syncGriefRemembranceProfileToContinuity(services, saved);
  // When the sync fails, the first upsert stands: the answer is saved_locally, with that store and
  // the sync's message.
  if (!synced.ok()) {
    return Json{{"outcome", "saved_locally"},
                {"profile", saved.to_json()},
                {"store", stored.value().to_json()},
                {"syncError", synced.status().message()}};
  }
  // The second upsert records the profile that the sync returned, together with the lines it now
  // owns.
  auto restored = upsertGriefRemembranceProfile(services, synced.value());
  if (!restored.ok()) {
    // The lines are in memory but the profile could not record them; the next save starts again
    // from the profile as first stored and remembers the same lines once more.
    return Json{{"outcome", "saved_locally"},
                {"profile", saved.to_json()},
                {"store", stored.value().to_json()},
                {"syncError", restored.status().message()}};
  }
  // Full success reports the profile and store as they stand after the second write.
  return Json{{"outcome", "saved"},
              {"profile", restored.value().profiles.front().to_json()},
              {"store", restored.value().to_json()}};
}

}  // namespace

// Registers each bridge operation under its "tools." name. Every handler reads positional params
// through Args and returns either JSON or a failing Status.
IVRA_REGISTER_OPERATIONS(ops) {
  ops.add("tools.getGriefRemembranceTables",
          [](Services& s, const Json&) -> Result<Json> { return getGriefRemembranceTables(s); });
  ops.add("tools.loadGriefRemembranceStore",
          [](Services& s, const Json&) -> Result<Json> { return store_json(loadGriefRemembranceStore(s)); });
  ops.add("tools.getGriefRemembranceOverview", [](Services& s, const Json&) -> Result<Json> {
    auto store = loadGriefRemembranceStore(s);
    if (!store.ok()) return store.status();
    return build_overview(s, store.value());
  });
  ops.add("tools.saveGriefRemembranceStore", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    // The first param must be a record. Each listed profile is then validated under its indexed
    // path, and the active id is checked at the title limit.
    if (!args.has(0) || !args.at(0).is_object()) return Status::InvalidArgument("store must be a record");
    const Json& store = args.at(0);
    if (!absent(store, "profiles")) {
      if (!store.at("profiles").is_array()) return Status::InvalidArgument("store.profiles must be a list");
      for (size_t index = 0; index < store.at("profiles").size(); ++index) {
        IVRA_TRY_STATUS(check_profile(store.at("profiles")[index], "store.profiles[" + std::to_string(index) + "]"));
      }
    }
    IVRA_TRY_STATUS(check_text_field(store, "store", "activeProfileId", kMaxTitleLength));
    // Validation runs on the raw record. Normalisation follows, and the result is saved and echoed
    // back as the saved store's JSON.
    return store_json(saveGriefRemembranceStore(s, normalizeGriefRemembranceStore(s, store)));
  });
  ops.add("tools.upsertGriefRemembranceProfile", [](Services& s, const Json& p) -> Result<Json> {
    auto profile = profile_arg(s, Args(p), 0);
    if (!profile.ok()) return profile.status();
    return store_json(upsertGriefRemembranceProfile(s, profile.value()));
  });
  ops.add("tools.deleteGriefRemembranceProfile", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    // The id is checked only for type here, with no length limit.
    if (!args.has(0) || !args.at(0).is_string()) return Status::InvalidArgument("id must be text");
    return store_json(deleteGriefRemembranceProfile(s, args.at(0).get<std::string>()));
  });
  ops.add("tools.normalizeGriefRemembranceProfile", [](Services& s, const Json& p) -> Result<Json> {
    auto profile = profile_arg(s, Args(p), 0);
    if (!profile.ok()) return profile.status();
    return profile.value().to_json();
  });
  ops.add("tools.createEmptyGriefRemembranceProfile", [](Services& s, const Json& p) -> Result<Json> {
    // Defaults to the "person" loss type when no argument is given.
    auto loss_type = text_arg(Args(p), 0, "lossType", "person");
    if (!loss_type.ok()) return loss_type.status();
    return createEmptyGriefRemembranceProfile(s, loss_type.value()).to_json();
  });
  ops.add("tools.createEmptyGriefRemembranceCard", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    auto type = text_arg(args, 0, "type", "story");
    if (!type.ok()) return type.status();
    Json fields = Json::object();
    // The fields record is optional. Only its title and content are checked here, and any other
    // keys go to the card creator as they are.
    if (args.has(1)) {
      if (!args.at(1).is_object()) return Status::InvalidArgument("fields must be a record");
      fields = args.at(1);
      IVRA_TRY_STATUS(check_text_field(fields, "fields", "title", kMaxLabelLength));
      IVRA_TRY_STATUS(check_text_field(fields, "fields", "content", kMaxCardContentLength));
    }
    return createEmptyGriefRemembranceCard(s, type.value(), fields).to_json();
  });
  ops.add("tools.buildGriefRemembranceProfileTitle", [](Services& s, const Json& p) -> Result<Json> {
    auto profile = profile_arg(s, Args(p), 0);
    if (!profile.ok()) return profile.status();
    return Json(buildGriefRemembranceProfileTitle(s, profile.value()));
  });
  ops.add("tools.hasMeaningfulGriefRemembranceProfileContent", [](Services& s, const Json& p) -> Result<Json> {
    auto profile = profile_arg(s, Args(p), 0);
    if (!profile.ok()) return profile.status();
    return Json(hasMeaningfulGriefRemembranceProfileContent(profile.value()));
  });
  ops.add("tools.getGriefRemembranceCardsByGroup", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    auto profile = profile_arg(s, args, 0);
    if (!profile.ok()) return profile.status();
    // Defaults to an empty group when none is given.
    auto group = text_arg(args, 1, "group", "");
    if (!group.ok()) return group.status();
    return cards_json(getGriefRemembranceCardsByGroup(profile.value(), group.value()));
  });
  ops.add("tools.buildGriefRemembranceContinuityPayload", [](Services& s, const Json& p) -> Result<Json> {
    auto profile = profile_arg(s, Args(p), 0);
    if (!profile.ok()) return profile.status();
    auto payload = buildGriefRemembranceContinuityPayload(s, profile.value());
    // Returns the continuity payload's lines and pin targets.
    return Json{{"lines", payload.lines}, {"pinTargets", payload.pinTargets}};
  });
  ops.add("tools.syncGriefRemembranceProfileToContinuity", [](Services& s, const Json& p) -> Result<Json> {
    auto profile = profile_arg(s, Args(p), 0);
    if (!profile.ok()) return profile.status();
    // Runs the full editor save described above: an empty profile is not stored, and a successful
    // one is stored twice with a sync in between.
    return save_profile_with_continuity(s, profile.value());
  });
  ops.add("tools.getGriefRemembranceReadiness", [](Services& s, const Json& p) -> Result<Json> {
    auto profile = profile_arg(s, Args(p), 0);
    if (!profile.ok()) return profile.status();
    return getGriefRemembranceReadiness(s, profile.value());
  });
  ops.add("tools.buildGriefRemembranceReplyPreview", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    auto profile = profile_arg(s, args, 0);
    if (!profile.ok()) return profile.status();
    auto lane = lane_arg(args, 1);
    if (!lane.ok()) return lane.status();
    return buildGriefRemembranceReplyPreview(s, profile.value(), lane.value());
  });
  ops.add("tools.buildGriefRemembranceRuntimeContext", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    // A present input that is not a record is refused before any of its fields are read.
    if (args.has(0) && !args.at(0).is_object()) return Status::InvalidArgument("input must be a record");
    const Json input = args.object_or_empty(0);
    GriefRemembranceStore store;
    // A supplied store is checked only as a record and then normalised; it is used for this answer
    // without being saved. Otherwise the stored one is loaded, and a load failure ends the call.
    if (!absent(input, "store")) {
      if (!input.at("store").is_object()) return Status::InvalidArgument("input.store must be a record");
      store = normalizeGriefRemembranceStore(s, input.at("store"));
    } else {
      auto loaded = loadGriefRemembranceStore(s);
      if (!loaded.ok()) return loaded.status();
      store = std::move(loaded).value();
    }
    // Checked after the store is resolved, so a load failure is reported ahead of a bad latest
    // text.
    IVRA_TRY_STATUS(check_text_field(input, "input", "latestUserText", kMaxMessageLength));
    std::vector<std::string> recent;
    // Every recent text must be text, but this code applies no length limit or count cap to them.
    if (!absent(input, "recentUserTexts")) {
      const Json& list = input.at("recentUserTexts");
      if (!list.is_array()) return Status::InvalidArgument("input.recentUserTexts must be a list of texts");
      for (const auto& item : list) {
        if (!item.is_string()) return Status::InvalidArgument("input.recentUserTexts must be a list of texts");
        recent.push_back(item.get<std::string>());
      }
    }
    std::string lane = "remembering";
    // The lane is wrapped in a one-element params array so that lane_arg applies the same type,
    // length and membership checks as the standalone operations.
    if (!absent(input, "lane")) {
      Json lane_params = Json::array({input.at("lane")});
      auto checked = lane_arg(Args(lane_params), 0);
      if (!checked.ok()) return checked.status();
      lane = checked.value();
    }
    // A missing latestUserText reads as an empty text.
    return buildGriefRemembranceRuntimeContext(s, store, lane, input.value("latestUserText", ""), recent).to_json();
  });
}

}  // namespace ivra::tools
