/*
 * Exercises the grief remembrance tool on in-memory services: readiness scoring, migration of a
 * version-one record, the continuity lines built from a profile, card selection per grief lane,
 * the runtime system block, the reply preview, and how saving, syncing and deleting change stored
 * profiles and continuity memory records. The fixture hands tests normalized profiles, and
 * save_and_sync mirrors an editor save: upsert, sync lines into continuity, then upsert the synced
 * profile so its syncedLines are stored with it. Several tests corrupt a stored key and check that
 * the failure is reported and the stored text stays as it was.
 */
#include "tools/grief_remembrance.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "frame/store/key_catalogue.h"
#include "memory/continuity_store.h"
#include "runtime/services.h"
#include "test_support.h"

namespace ivra::tools {
namespace {

constexpr int64_t kNow = 1736157600000;
// One day in milliseconds, used to give cards timestamps older than kNow.
constexpr int64_t kDay = 86400000;
// Both keys are read back raw, either to check what was written or to plant unreadable text under
// them.
const std::string kStoreKey(keys::GRIEF_REMEMBRANCE_STORE_KEY);
const std::string kMetaKey(keys::MEMORY_PROFILE_META_KEY);

class GriefRemembranceTest : public ::testing::Test {
 protected:
  ivra::testing::InMemoryServices env{kNow, 11};
  Services& services = env.services;

  // Runs before each test, so every test starts with continuity marked signed out.
  void SetUp() override { memory::setContinuitySignedInForTesting(services, false); }

  // Yields nullopt when nothing is stored under the key, which tests use to prove a write never
  // happened.
  std::optional<std::string> raw(const std::string& key) { return env.store->getItem(key).value(); }

  // Tests always go through normalization, so they see what it fills in. For example, a profile
  // with no preferences still yields the direct-name and gentle-invitation lines in the payload
  // test.
  GriefRemembranceProfile profile(const Json& fields) { return normalizeGriefRemembranceProfile(services, fields); }

  // updatedAt defaults to kNow. Tests pass older times when the order of duplicate cards matters.
  static Json card(const std::string& type, const std::string& content, int64_t updatedAt = kNow) {
    return {{"type", type}, {"content", content}, {"updatedAt", updatedAt}};
  }

  // Mia, the person's sister, with a story, a trait, a ritual, a hard date and a support anchor.
  Json mia() {
    // The cards are listed here as support anchor, ritual, story, hard date, trait. The payload
    // test expects story, trait, ritual, hard date, support anchor, so output order follows card
    // type rather than insertion order.
    return {{"id", "grief_profile_mia"},
            {"label", "Mia"},
            {"roleOrRelation", "sister"},
            {"whatTheyMeant", "She was my first best friend"},
            {"cards", Json::array({card("support_anchor", "Calling my brother"), card("ritual", "I light a candle on Sundays"),
                                   card("story", "Singing in the car on the way to the lake"),
                                   card("hard_date", "Her birthday in March"), card("trait", "Her stubborn kindness")})}};
  }

  // The continuity record whose text is `line`, or null.
  Json continuity_record(const std::string& line) {
    auto meta = memory::loadIvraContinuityMeta(services);
    EXPECT_TRUE(meta.ok());
    // The first record whose text equals the line exactly is returned.
    for (const auto& record : meta.value()["memoryRecords"]) {
      if (record["text"] == line) return record;
    }
    // JSON null when no record matches. Callers check is_object before trusting the fields.
    return nullptr;
  }

  // Upsert, sync, upsert the synced profile: what the editor's save does.
  GriefRemembranceProfile save_and_sync(const GriefRemembranceProfile& input) {
    auto stored = upsertGriefRemembranceProfile(services, input);
    EXPECT_TRUE(stored.ok()) << stored.status().message();
    // Only the first profile is synced. Upsert puts the saved profile at the front, as the last
    // test checks.
    auto synced = syncGriefRemembranceProfileToContinuity(services, stored.value().profiles.front());
    EXPECT_TRUE(synced.ok()) << synced.status().message();
    // Stores the synced profile so its syncedLines are saved alongside it. The next save then
    // starts from those lines.
    EXPECT_TRUE(upsertGriefRemembranceProfile(services, synced.value()).ok());
    return synced.value();
  }
};

// Four readiness items are counted. Label and relation count as 2, a story brings it to 3, and a
// ritual to 4. Trait and phrase add nothing more. A place keeps the count at 4 but moves the
// status to deeply_grounded.
TEST_F(GriefRemembranceTest, ReadinessClimbsTheLadderAsDetailsAreAdded) {
  struct Step {
    const char* added_card;  // nullptr: only label and relation
    const char* status;
    int completed;
  };
  const std::vector<Step> steps = {{nullptr, "not_ready", 2},
                                   {"story", "enough_to_personalize", 3},
                                   {"ritual", "strong_remembrance_profile", 4},
                                   {"trait", "strong_remembrance_profile", 4},
                                   {"phrase", "strong_remembrance_profile", 4},
                                   {"place", "deeply_grounded", 4}};
  Json fields = {{"label", "Mia"}, {"roleOrRelation", "sister"}, {"cards", Json::array()}};
  for (const auto& step : steps) {
    // Cards accumulate, so each step's profile holds every card added so far.
    if (step.added_card) fields["cards"].push_back(card(step.added_card, std::string("A detail for ") + step.added_card));
    Json readiness = getGriefRemembranceReadiness(services, profile(fields));
    SCOPED_TRACE(step.added_card ? step.added_card : "label and relation");
    EXPECT_EQ(readiness["status"], std::string(step.status));
    EXPECT_EQ(readiness["completedCount"], step.completed);
    // The score is the completed share of four, e.g. 3 completed gives 0.75.
    EXPECT_DOUBLE_EQ(readiness["score"].get<double>(), step.completed / 4.0);
    // One missing label per uncompleted item, e.g. 4 - 2 = 2 at the first step.
    EXPECT_EQ(readiness["missingLabels"].size(), static_cast<size_t>(4 - step.completed));
  }
  // An empty profile gets the loss prompt as its first missing label.
  Json none = getGriefRemembranceReadiness(services, profile(Json::object()));
  EXPECT_EQ(none["status"], "not_ready");
  EXPECT_EQ(none["missingLabels"][0], "Add who or what was lost");
}

TEST_F(GriefRemembranceTest, VersionOneRecordIsMigratedOnceIntoTheVersionTwoStore) {
  struct Case {
    const char* name;
    Json v1;
    std::string lossType;
    std::vector<std::string> cardTypes;  // in stored order
  };
  // The loss type is inferred from the old fields: a dog becomes pet, a relationship of my ex with
  // no name becomes relationship, and a house name becomes home. In the grandmother case, the
  // saying gives the first card. Then each nonblank line of extraMemories becomes a card typed by
  // its content, and the blank line is skipped. Nine lines split across two array entries yield
  // only eight cards.
  const std::vector<Case> cases = {
      {"a dog is a pet",
       {{"lovedOneName", "Biscuit"}, {"relationship", "dog"}, {"favoriteMemory", "Naps in the sun"}},
       "pet",
       {"story"}},
      {"a grandmother with typed extra memories",
       {{"lovedOneName", "Nana"},
        {"relationship", "grandmother"},
        {"favoriteSaying", "Chin up, buttercup"},
        {"extraMemories",
         "Her birthday in October\n- The smell of her kitchen\n\nThe porch swing\nWe light a candle and pray\n"
         "I miss her letters\nWe baked bread together"}},
       "person",
       {"phrase", "hard_date", "sensory_detail", "place", "ritual", "what_i_miss", "story"}},
      {"a breakup", {{"relationship", "my ex"}, {"whatTheyMeant", "Five years of my life"}}, "relationship", {}},
      {"a home", {{"lovedOneName", "The house on Elm Street"}, {"hardDate", "Moving day"}}, "home", {"hard_date"}},
      {"at most eight extra memories",
       {{"lovedOneName", "Sam"}, {"extraMemories", Json::array({"one\ntwo\nthree\nfour", "five\nsix\nseven\neight\nnine"})}},
       "person",
       {"story", "story", "story", "story", "story", "story", "story", "story"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh services for each case, so every migration starts with no version-two store.
    ivra::testing::InMemoryServices local{kNow, 3};
    Json v1 = c.v1;
    v1["syncedLines"] = Json::array({"The user is grieving someone"});
    // Only the version-one key is written, so the load below must migrate.
    ASSERT_TRUE(local.store->setItem(GRIEF_REMEMBRANCE_STORE_V1_KEY, v1.dump()).ok());

    auto store = loadGriefRemembranceStore(local.services);
    ASSERT_TRUE(store.ok()) << store.status().message();
    ASSERT_EQ(store.value().profiles.size(), 1u);
    const auto& migrated = store.value().profiles.front();
    EXPECT_EQ(migrated.lossType, c.lossType);
    // When there is no lovedOneName, the label is expected to be empty, as in the breakup case.
    EXPECT_EQ(migrated.label, v1.value("lovedOneName", ""));
    // Migration appends a final period to the old synced line.
    EXPECT_EQ(migrated.syncedLines, std::vector<std::string>{"The user is grieving someone."});
    // The single migrated profile becomes the active one.
    EXPECT_EQ(store.value().activeProfileId, migrated.id);
    std::vector<std::string> types;
    for (const auto& migrated_card : migrated.cards) {
      types.push_back(migrated_card.type);
      EXPECT_EQ(migrated_card.source, "migrated");
    }
    EXPECT_EQ(types, c.cardTypes);

    // Written under the new key, so the next load reads it instead of migrating again.
    auto written = local.store->getItem(kStoreKey).value();
    ASSERT_TRUE(written.has_value());
    auto again = loadGriefRemembranceStore(local.services);
    ASSERT_TRUE(again.ok());
    // The second load is expected to return the same profile id as the first.
    EXPECT_EQ(again.value().profiles.front().id, migrated.id);
  }
}

TEST_F(GriefRemembranceTest, ContinuityPayloadOfAFullProfile) {
  // With eleven lines for five cards: an identity line, a meaning line, four preference lines from
  // the normalized defaults, then one line per card. Each line gets a closing period.
  GriefContinuityPayload payload = buildGriefRemembranceContinuityPayload(services, profile(mia()));
  const std::vector<std::string> expected = {
      "The user is grieving Mia, their sister.",
      "Mia meant this to the user: She was my first best friend.",
      "In grief chats, the user is okay with Mia being referenced directly by name when relevant.",
      "Around anniversaries or hard dates, gentle remembrance of Mia can be supportive.",
      "In grief chats, the user is open to gentle invitations to remember Mia.",
      "In acute grief waves, remembrance details about Mia should stay in the background unless directly relevant.",
      "A memory tied to Mia, their sister: Singing in the car on the way to the lake.",
      "Mia is remembered for this quality: Her stubborn kindness.",
      "A remembrance ritual tied to Mia, their sister: I light a candle on Sundays.",
      "A hard grief date or recurring time tied to Mia, their sister: Her birthday in March.",
      "When grief surges around Mia, their sister, this helps: Calling my brother.",
  };
  EXPECT_EQ(payload.lines, expected);
  // Only the identity, ritual, hard date and support anchor lines are pinned (indices 0, 8, 9,
  // 10). The story and trait lines are not.
  EXPECT_EQ(payload.pinTargets, (std::vector<std::string>{expected[0], expected[8], expected[9], expected[10]}));
}

TEST_F(GriefRemembranceTest, ContinuityPayloadWithoutLabelDeduplicatesAndStopsAtTwelve) {
  // With no label, lines name the loss by relation, as their father.
  Json fields = {{"roleOrRelation", "father"}, {"mentionPreference", "gently"}, {"cards", Json::array()}};
  fields["cards"].push_back(card("story", "Fishing at dawn!", kNow - 2 * kDay));
  fields["cards"].push_back(card("story", "FISHING AT DAWN!", kNow - kDay));  // same line, other case
  // Eight place cards push the total past the cap.
  for (int i = 0; i < 8; ++i) fields["cards"].push_back(card("place", "The dock number " + std::to_string(i)));
  GriefContinuityPayload payload = buildGriefRemembranceContinuityPayload(services, profile(fields));
  // 12 = identity, the gently line, three more preference lines, one surviving story, and six of
  // the eight places. The last two places are dropped.
  ASSERT_EQ(payload.lines.size(), 12u);
  EXPECT_EQ(payload.lines[0], "The user is grieving their father.");
  EXPECT_EQ(payload.lines[1], "In grief chats, the user prefers their father to be referenced gently rather than directly.");
  // Newest of two equal stories wins and keeps its own punctuation.
  EXPECT_EQ(payload.lines[5], "A memory tied to their father: FISHING AT DAWN!");
  // Places start right after index 5, so the duplicate story took no slot.
  EXPECT_EQ(payload.lines[6], "A place tied to their father: The dock number 0.");
  // With no ritual, hard date or support anchor card, only the identity line is pinned.
  EXPECT_EQ(payload.pinTargets, std::vector<std::string>{"The user is grieving their father."});
}

// In the acute_wave lane with a message sharing no words with the cards, the unrelated story is
// left out and the support anchor is kept.
TEST_F(GriefRemembranceTest, AcuteWaveKeepsSupportAnchorAndLeavesUnrelatedStoryOut) {
  Json fields = {{"label", "Mia"},
                 {"roleOrRelation", "sister"},
                 {"cards", Json::array({card("story", "We baked bread every Saturday"),
                                        card("support_anchor", "Calling my brother")})}};
  auto types_for = [&](const Json& with) {
    std::vector<std::string> types;
    // Each call normalizes the given fields afresh, so later edits to fields change the result.
    for (const auto& entry : selectGriefRemembranceCards(services, profile(with), "acute_wave", "I cannot breathe"))
      types.push_back(entry.card.type);
    return types;
  };
  EXPECT_EQ(types_for(fields), std::vector<std::string>{"support_anchor"});
  // A story that the person's own words point to is relevant even in a wave.
  Json overlapping = fields;
  // The changed story now repeats the profile's label and relation. It is then selected and listed
  // ahead of the support anchor.
  overlapping["cards"][0]["content"] = "Mia and her sister bread";
  EXPECT_EQ(types_for(overlapping), (std::vector<std::string>{"story", "support_anchor"}));
  // With gentle references allowed, the story stays in view.
  fields["acuteWavePreference"] = "allow_gentle_reference";
  // Under allow_gentle_reference, the original story comes back but ranks after the anchor.
  EXPECT_EQ(types_for(fields), (std::vector<std::string>{"support_anchor", "story"}));
}

TEST_F(GriefRemembranceTest, LatestMessageNamingALabelSelectsThatProfileOverTheActiveOne) {
  Json biscuit = {{"id", "grief_profile_biscuit"},
                  {"lossType", "pet"},
                  {"label", "Biscuit"},
                  {"roleOrRelation", "dog"},
                  {"updatedAt", kNow - 30 * kDay},
                  {"cards", Json::array({card("story", "Naps in the sun", kNow - 30 * kDay)})}};
  // The sister profile is active. The pet profile is thirty days older.
  Json store_json = {{"profiles", Json::array({mia(), biscuit})}, {"activeProfileId", "grief_profile_mia"}};
  GriefRemembranceStore store = normalizeGriefRemembranceStore(services, store_json);

  // The message names biscuit in lower case while the label is Biscuit, so the match ignores case.
  auto named = buildGriefRemembranceRuntimeContext(services, store, "remembering", "I keep thinking about biscuit today", {});
  ASSERT_FALSE(named.selectedProfileIds.empty());
  EXPECT_EQ(named.selectedProfileIds.front(), "grief_profile_biscuit");
  // The named profile's heading must come before the active profile's heading in the block.
  EXPECT_LT(named.systemBlock.find("Relevant remembrance profile: Biscuit"),
            named.systemBlock.find("Relevant remembrance profile: Mia"));

  auto unnamed = buildGriefRemembranceRuntimeContext(services, store, "remembering", "Today is hard", {});
  // With no label named, only the active profile is selected.
  EXPECT_EQ(unnamed.selectedProfileIds, std::vector<std::string>{"grief_profile_mia"});
}

TEST_F(GriefRemembranceTest, RuntimeBlockForAProfile) {
  Json fields = {{"label", "Mia"},
                 {"roleOrRelation", "sister"},
                 {"whatTheyMeant", "She was my first best friend"},
                 {"cards", Json::array({card("ritual", "I light a candle on Sundays"),
                                        card("story", "Singing in the car on the way to the lake")})}};
  // Nothing has been stored yet, so the block is empty rather than a bare header.
  EXPECT_EQ(buildIvraGriefRemembranceSystemBlock(services, "remembering", "I miss Mia", {}), "");
  // The block is built from the stored profiles, not from a profile passed in.
  ASSERT_TRUE(upsertGriefRemembranceProfile(services, profile(fields)).ok());

  // Details come story first, then ritual, although the input lists the ritual first. The lane
  // appears by its display name, Remembering.
  const std::string expected =
      "Structured remembrance guidance:\n\n"
      "Use the remembrance profile only when it makes this grief reply more specific, accurate, and human.\n\n"
      "Do not flatten the loss into a generic sympathy reply.\n\n"
      "Current grief lane: Remembering.\n\n"
      "Relevant remembrance profile: Mia\n"
      "Bond or meaning:\n\xE2\x80\xA2 She was my first best friend\n"
      "Details to keep specific in this lane:\n"
      "\xE2\x80\xA2 Story or moment: Singing in the car on the way to the lake\n"
      "\xE2\x80\xA2 Ritual: I light a candle on Sundays\n"
      "How to use it:\n"
      "\xE2\x80\xA2 Using Mia by name is okay when relevant.\n"
      "\xE2\x80\xA2 Gentle invitations to share a memory are okay.\n"
      "\xE2\x80\xA2 Around hard dates or anniversaries, gentle remembrance can be supportive.";
  // The fourth argument's text does not appear in the expected block.
  EXPECT_EQ(buildIvraGriefRemembranceSystemBlock(services, "remembering", "I miss Mia", {"It was a long week"}), expected);
}

TEST_F(GriefRemembranceTest, ReplyPreviewUsesTheFirstSelectedCard) {
  // The first selected card is the story. Its content is inserted into the sample reply with its
  // first letter lowered.
  Json preview = buildGriefRemembranceReplyPreview(services, profile(mia()), "remembering");
  EXPECT_EQ(preview["sampleReply"],
            "It sounds like Mia still feels very alive in this. We can stay with singing in the car on the way to the "
            "lake for a minute if you want.");
  EXPECT_EQ(preview["supportingLines"].size(), 4u);
  EXPECT_EQ(preview["supportingLines"][0], "Story or moment: Singing in the car on the way to the lake");

  Json gentle = mia();
  gentle["mentionPreference"] = "gently";
  // With the gently preference, no cards and the acute_wave lane, the preview falls back to a
  // fixed grounding reply.
  gentle["cards"] = Json::array();
  Json wave = buildGriefRemembranceReplyPreview(services, profile(gentle), "acute_wave");
  EXPECT_EQ(wave["sampleReply"],
            "We do not have to make sense of all of this right now. We can just make the next few minutes a little more "
            "survivable.");
  EXPECT_EQ(wave["supportingLines"][0], "Prefer gentler references to this loss unless the user leads with the name.");
}

TEST_F(GriefRemembranceTest, SavingAgainAfterDeletingACardForgetsItsOldLine) {
  GriefRemembranceProfile saved = save_and_sync(profile(mia()));
  const std::string ritual_line = "A remembrance ritual tied to Mia, their sister: I light a candle on Sundays.";
  const std::string story_line = "A memory tied to Mia, their sister: Singing in the car on the way to the lake.";
  // Eleven lines, the same set the payload test lists.
  ASSERT_EQ(saved.syncedLines.size(), 11u);
  Json ritual = continuity_record(ritual_line);
  ASSERT_TRUE(ritual.is_object());
  EXPECT_EQ(ritual["approvalStatus"], "approved");
  // The ritual line was a pin target, so its record is pinned. The unpinned story stays normal.
  EXPECT_EQ(ritual["priority"], "pinned");
  EXPECT_EQ(continuity_record(story_line)["priority"], "normal");

  // The edited profile keeps its id and syncedLines, so the second save updates the same profile.
  std::erase_if(saved.cards, [](const auto& c) { return c.type == "ritual"; });
  GriefRemembranceProfile again = save_and_sync(saved);
  EXPECT_EQ(std::count(again.syncedLines.begin(), again.syncedLines.end(), ritual_line), 0);
  ritual = continuity_record(ritual_line);
  // The dropped line's record is hidden and rejected, not removed. Lines still produced stay
  // visible.
  EXPECT_EQ(ritual["hidden"], true);
  EXPECT_EQ(ritual["approvalStatus"], "rejected");
  EXPECT_EQ(continuity_record(story_line)["hidden"], false);

  // Deleting the profile forgets everything it put into memory.
  auto after_delete = deleteGriefRemembranceProfile(services, saved.id);
  ASSERT_TRUE(after_delete.ok());
  EXPECT_TRUE(after_delete.value().profiles.empty());
  // Deleting the profile hides the records of lines it still owned.
  EXPECT_EQ(continuity_record(story_line)["hidden"], true);
}

TEST_F(GriefRemembranceTest, UnreadableStoreIsReportedAndNeverOverwritten) {
  // Truncated JSON, an array and a bare string: none of them reads as a store object.
  for (const std::string corrupt : {"{\"profiles\": [", "[1, 2, 3]", "\"text\""}) {
    SCOPED_TRACE(corrupt);
    ASSERT_TRUE(env.store->setItem(kStoreKey, corrupt).ok());
    auto loaded = loadGriefRemembranceStore(services);
    ASSERT_FALSE(loaded.ok());
    // Each is reported as kCorruption. Upsert and delete then fail too, and the system block is
    // empty, so nothing overwrites the stored text.
    EXPECT_EQ(loaded.status().code(), StatusCode::kCorruption);
    EXPECT_FALSE(upsertGriefRemembranceProfile(services, profile(mia())).ok());
    EXPECT_FALSE(deleteGriefRemembranceProfile(services, "grief_profile_mia").ok());
    EXPECT_EQ(buildIvraGriefRemembranceSystemBlock(services, "remembering", "Mia", {}), "");
    EXPECT_EQ(raw(kStoreKey), corrupt);
  }
  // An unreadable version-1 value is not migrated into an empty store either.
  ASSERT_TRUE(env.store->removeItem(kStoreKey).ok());
  ASSERT_TRUE(env.store->setItem(GRIEF_REMEMBRANCE_STORE_V1_KEY, "{oops").ok());
  EXPECT_FALSE(loadGriefRemembranceStore(services).ok());
  EXPECT_FALSE(upsertGriefRemembranceProfile(services, profile(mia())).ok());
  EXPECT_FALSE(raw(kStoreKey).has_value());
}

TEST_F(GriefRemembranceTest, FailedContinuityCallsKeepTheProfileAndItsSyncedLines) {
  GriefRemembranceProfile saved = save_and_sync(profile(mia()));
  // Planted after a successful save, so only the continuity side is unreadable.
  ASSERT_TRUE(env.store->setItem(kMetaKey, "{broken").ok());

  saved.cards.clear();
  auto synced = syncGriefRemembranceProfileToContinuity(services, saved);
  EXPECT_FALSE(synced.ok());

  // Delete fails when continuity cannot be updated. The store still holds the profile with all
  // eleven synced lines.
  auto deleted = deleteGriefRemembranceProfile(services, saved.id);
  EXPECT_FALSE(deleted.ok());
  auto store = loadGriefRemembranceStore(services);
  ASSERT_TRUE(store.ok());
  ASSERT_EQ(store.value().profiles.size(), 1u);
  EXPECT_EQ(store.value().profiles.front().syncedLines.size(), 11u);
}

TEST_F(GriefRemembranceTest, UpsertPutsTheProfileFirstAndDeleteMovesTheActiveId) {
  // Loading an empty store succeeds and writes nothing.
  EXPECT_TRUE(loadGriefRemembranceStore(services).value().profiles.empty());
  EXPECT_FALSE(raw(kStoreKey).has_value());

  auto first = upsertGriefRemembranceProfile(services, profile({{"label", "Mia"}}));
  ASSERT_TRUE(first.ok());
  // Advances the clock 1000 ms between the two upserts, so the two profiles are not stamped with
  // the same time.
  env.environment.clock.pin(kNow + 1000);
  auto second = upsertGriefRemembranceProfile(services, profile({{"label", "Biscuit"}}));
  ASSERT_TRUE(second.ok());
  const std::string mia_id = first.value().profiles.front().id;
  const std::string biscuit_id = second.value().profiles.front().id;
  EXPECT_NE(mia_id, biscuit_id);
  // rfind at position 0 returns 0 only when the id starts with the prefix.
  EXPECT_EQ(mia_id.rfind("grief_profile_", 0), 0u);
  EXPECT_EQ(second.value().activeProfileId, biscuit_id);
  EXPECT_EQ(second.value().profiles.size(), 2u);
  // Each write stamps the store as version 2.
  EXPECT_EQ(Json::parse(*raw(kStoreKey))["version"], 2);

  auto after = deleteGriefRemembranceProfile(services, biscuit_id);
  ASSERT_TRUE(after.ok());
  // Deleting the active profile makes the remaining one active.
  EXPECT_EQ(after.value().activeProfileId, mia_id);
  EXPECT_EQ(loadGriefRemembranceStore(services).value().profiles.size(), 1u);
}

}  // namespace
}  // namespace ivra::tools
