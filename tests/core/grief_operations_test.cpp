// The grief remembrance operations as the page and `ivra call` reach them.
#include <gtest/gtest.h>

#include <optional>

#include "frame/store/key_catalogue.h"
#include "memory/continuity_store.h"
#include "runtime/operations.h"
#include "runtime/services.h"
#include "test_support.h"

namespace ivra::tools {
namespace {

// Fixed clock start in milliseconds for the services below.
constexpr int64_t kNow = 1736157600000;
// Key of the stored grief remembrance profiles.
const std::string kStoreKey(keys::GRIEF_REMEMBRANCE_STORE_KEY);
// Key of the continuity memory meta, into which synced lines are written.
const std::string kMetaKey(keys::MEMORY_PROFILE_META_KEY);

class GriefOperationsTest : public ::testing::Test {
 protected:
  ivra::testing::InMemoryServices env{kNow, 5};
  Services& services = env.services;

  // Every test runs with continuity marked as signed out.
  void SetUp() override { memory::setContinuitySignedInForTesting(services, false); }

  // Calls an operation through the registry the same way the page does. It reads the answer right
  // after invoke returns, so only handlers that answer before returning are seen. A missing answer
  // fails the test and comes back as an Internal status.
  Result<Json> call(const std::string& method, const Json& params) {
    std::optional<Result<Json>> out;
    all_operations().invoke(services, method, params, [&](Result<Json> result) { out = std::move(result); });
    EXPECT_TRUE(out.has_value()) << method;
    return out.value_or(Result<Json>(Status::Internal("no answer")));
  }

  // Raw stored text, or none. value() assumes the read itself succeeds.
  std::optional<std::string> raw(const std::string& key) { return env.store->getItem(key).value(); }

  // Whether `text` is an approved, visible continuity memory line that recall can use. A forgotten
  // line may stay behind as a hidden, rejected record, so the record alone is not enough.
  bool remembered(const std::string& text) {
    // Only the first record with matching text decides the result. Later duplicates are not
    // checked.
    auto meta = memory::loadIvraContinuityMeta(services);
    EXPECT_TRUE(meta.ok());
    if (!meta.ok()) return false;
    for (const auto& record : meta.value().value("memoryRecords", Json::array())) {
      if (record.value("text", "") != text) continue;
      return record.value("hidden", false) == false && record.value("approvalStatus", "") == "approved";
    }
    return false;
  }

  bool in_memory_bank(const std::string& text) {
    auto meta = memory::loadIvraContinuityMeta(services);
    EXPECT_TRUE(meta.ok());
    // An unreadable meta counts as an empty bank after the failure is recorded.
    const Json bank = meta.ok() ? meta.value().value("memoryBank", Json::array()) : Json::array();
    return std::find(bank.begin(), bank.end(), Json(text)) != bank.end();
  }

  // The card order is relied on: the story card is index 0 and the ritual card index 1, so an
  // erase at 0 leaves the ritual card.
  static Json bruno() {
    return {{"lossType", "pet"},
            {"label", "Bruno"},
            {"roleOrRelation", "dog"},
            {"cards", Json::array({Json{{"type", "story"}, {"content", "Chasing waves at the beach every summer"}},
                                   Json{{"type", "ritual"}, {"content", "Walking his old route on Sundays"}}})}};
  }
};

TEST_F(GriefOperationsTest, WrongTypesAndOverlongTextsAreRefusedByName) {
  const std::string long_label(201, 'a');
  const std::string long_content(2001, 'b');
  // 2,001 UTF-16 units: a character outside the basic plane counts twice.
  std::string long_content_wide;
  // Each four-byte flower is two UTF-16 units, so 1000 of them make 2000 units and the "c" makes
  // 2001.
  for (int i = 0; i < 1000; ++i) long_content_wide += "\xF0\x9F\x8C\xB8";  // 2,000 units
  long_content_wide += "c";
  const std::string long_meaning(4001, 'm');
  Json with_card_content = bruno();
  with_card_content["cards"][1]["content"] = long_content;
  Json with_wide_content = bruno();
  with_wide_content["cards"][0]["content"] = long_content_wide;
  Json with_card_type = bruno();
  with_card_type["cards"][0]["type"] = 7;

  struct Case {
    const char* method;
    Json params;
    const char* names;  // the field the message must name
  };
  // Each message must name the field path, with list index where there is one. The limits are 200
  // for label and title, 2000 for card content and 4000 for whatTheyMeant, checked on the sync and
  // card builders as well as on upsert.
  const std::vector<Case> cases = {
      {"tools.upsertGriefRemembranceProfile", Json::array({"Bruno"}), "profile must be a record"},
      {"tools.upsertGriefRemembranceProfile", Json::array(), "profile is required"},
      {"tools.upsertGriefRemembranceProfile", Json::array({{{"label", 12}}}), "profile.label must be text"},
      {"tools.upsertGriefRemembranceProfile", Json::array({{{"label", long_label}}}), "profile.label is too long"},
      {"tools.upsertGriefRemembranceProfile", Json::array({{{"roleOrRelation", Json::array()}}}), "profile.roleOrRelation"},
      {"tools.upsertGriefRemembranceProfile", Json::array({{{"whatTheyMeant", long_meaning}}}), "profile.whatTheyMeant is too long"},
      {"tools.upsertGriefRemembranceProfile", Json::array({{{"cards", "story"}}}), "profile.cards must be a list"},
      {"tools.upsertGriefRemembranceProfile", Json::array({with_card_content}), "profile.cards[1].content is too long"},
      {"tools.upsertGriefRemembranceProfile", Json::array({with_wide_content}), "profile.cards[0].content is too long"},
      {"tools.upsertGriefRemembranceProfile", Json::array({with_card_type}), "profile.cards[0].type must be text"},
      {"tools.upsertGriefRemembranceProfile", Json::array({{{"updatedAt", "today"}}}), "profile.updatedAt must be a number"},
      {"tools.upsertGriefRemembranceProfile", Json::array({{{"syncedLines", Json::array({1})}}}), "profile.syncedLines"},
      {"tools.syncGriefRemembranceProfileToContinuity", Json::array({{{"mentionPreference", false}}}),
       "profile.mentionPreference must be text"},
      {"tools.syncGriefRemembranceProfileToContinuity", Json::array({with_card_content}), "profile.cards[1].content"},
      {"tools.deleteGriefRemembranceProfile", Json::array({42}), "id must be text"},
      {"tools.createEmptyGriefRemembranceProfile", Json::array({true}), "lossType must be text"},
      {"tools.createEmptyGriefRemembranceCard", Json::array({"story", "text"}), "fields must be a record"},
      {"tools.createEmptyGriefRemembranceCard", Json::array({"story", {{"content", long_content}}}), "fields.content is too long"},
      {"tools.createEmptyGriefRemembranceCard", Json::array({"story", {{"title", long_label}}}), "fields.title is too long"},
      {"tools.getGriefRemembranceReadiness", Json::array({{{"speciesOrCategory", 3.5}}}), "profile.speciesOrCategory"},
      {"tools.buildGriefRemembranceReplyPreview", Json::array({bruno(), 2}), "lane must be text"},
      {"tools.buildGriefRemembranceReplyPreview", Json::array({bruno(), "sideways"}), "lane must be one of"},
      {"tools.saveGriefRemembranceStore", Json::array({{{"profiles", Json::array({{{"label", 1}}})}}}),
       "store.profiles[0].label must be text"},
  };
  for (const auto& test : cases) {
    // The trace shows at most 120 characters of params, so the long texts do not flood the output.
    SCOPED_TRACE(std::string(test.method) + " " + test.params.dump().substr(0, 120));
    auto answer = call(test.method, test.params);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.status().code(), StatusCode::kInvalidArgument);
    EXPECT_NE(answer.status().message().find(test.names), std::string::npos) << answer.status().message();
  }
  // Nothing was stored by any refused call.
  EXPECT_FALSE(raw(kStoreKey).has_value());
  EXPECT_FALSE(raw(kMetaKey).has_value());

  // Texts exactly at their limits are taken.
  Json at_limits = bruno();
  // Each field exactly at its limit, one unit below the refused cases above.
  at_limits["label"] = std::string(200, 'a');
  at_limits["whatTheyMeant"] = std::string(4000, 'm');
  at_limits["cards"][0]["content"] = std::string(2000, 'b');
  EXPECT_TRUE(call("tools.upsertGriefRemembranceProfile", Json::array({at_limits})).ok());
}

TEST_F(GriefOperationsTest, SaveWritesTheContinuityLinesAndDeleteForgetsThem) {
  // Syncing both stores the profile and writes its lines into continuity memory, in one call.
  auto saved = call("tools.syncGriefRemembranceProfileToContinuity", Json::array({bruno()}));
  ASSERT_TRUE(saved.ok()) << saved.status().message();
  EXPECT_EQ(saved.value()["outcome"], "saved");
  const Json profile = saved.value()["profile"];
  const std::string id = profile["id"];
  const std::vector<std::string> lines = profile["syncedLines"];
  ASSERT_FALSE(lines.empty());
  // The first line is built from the label and the relation. Each card adds a line of the form "A
  // memory tied to ...: content.".
  EXPECT_EQ(lines.front(), "The user is grieving Bruno, their dog.");
  for (const auto& line : lines) EXPECT_TRUE(remembered(line)) << line;
  EXPECT_TRUE(in_memory_bank(lines.front()));
  EXPECT_TRUE(remembered("A memory tied to Bruno, their dog: Chasing waves at the beach every summer."));

  // The stored profile owns exactly the lines now in memory, and is the active one.
  auto loaded = call("tools.loadGriefRemembranceStore", Json::array());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.value()["activeProfileId"], id);
  ASSERT_EQ(loaded.value()["profiles"].size(), 1u);
  EXPECT_EQ(loaded.value()["profiles"][0]["syncedLines"], profile["syncedLines"]);
  EXPECT_GT(loaded.value()["profiles"][0]["lastSyncedAt"].get<int64_t>(), 0);

  // Saving again without the story card forgets that card's line and keeps the others.
  Json edited = profile;
  edited["cards"].erase(0);
  ASSERT_EQ(edited["cards"][0]["type"], "ritual");
  auto again = call("tools.syncGriefRemembranceProfileToContinuity", Json::array({edited}));
  ASSERT_TRUE(again.ok());
  // The dropped card's line leaves both the records and the memory bank. The other lines stay.
  EXPECT_FALSE(remembered("A memory tied to Bruno, their dog: Chasing waves at the beach every summer."));
  EXPECT_FALSE(in_memory_bank("A memory tied to Bruno, their dog: Chasing waves at the beach every summer."));
  EXPECT_TRUE(remembered("The user is grieving Bruno, their dog."));

  // The list overview counts the profile and reads its readiness.
  auto overview = call("tools.getGriefRemembranceOverview", Json::array());
  ASSERT_TRUE(overview.ok());
  EXPECT_EQ(overview.value()["counters"]["profiles"], 1);
  EXPECT_EQ(overview.value()["profiles"][0]["title"], "Bruno");

  // Delete answers with the profiles that remain, here none.
  auto deleted = call("tools.deleteGriefRemembranceProfile", Json::array({id}));
  ASSERT_TRUE(deleted.ok()) << deleted.status().message();
  EXPECT_TRUE(deleted.value()["profiles"].empty());
  // Uses the lines from the second sync, since those are the ones memory held before the delete.
  for (const auto& line : again.value()["profile"]["syncedLines"]) {
    EXPECT_FALSE(remembered(line.get<std::string>())) << line;
    EXPECT_FALSE(in_memory_bank(line.get<std::string>())) << line;
  }
}

TEST_F(GriefOperationsTest, SaveOutcomesForEmptyProfilesAndAFailedSync) {
  // A profile with nothing in it is not stored at all.
  auto empty = call("tools.syncGriefRemembranceProfileToContinuity", Json::array({{{"lossType", "home"}}}));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value()["outcome"], "needs_content");
  EXPECT_FALSE(raw(kStoreKey).has_value());

  // Memory that cannot be read: the profile is saved locally, memory is left as it was.
  ASSERT_TRUE(env.store->setItem(kMetaKey, "{broken").ok());
  auto saved = call("tools.syncGriefRemembranceProfileToContinuity", Json::array({bruno()}));
  ASSERT_TRUE(saved.ok()) << saved.status().message();
  EXPECT_EQ(saved.value()["outcome"], "saved_locally");
  EXPECT_FALSE(saved.value()["syncError"].get<std::string>().empty());
  EXPECT_TRUE(saved.value()["profile"]["syncedLines"].empty());
  // The broken meta is left byte for byte as it was, not replaced.
  EXPECT_EQ(raw(kMetaKey), "{broken");
  auto loaded = call("tools.loadGriefRemembranceStore", Json::array());
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded.value()["profiles"].size(), 1u);
  EXPECT_EQ(loaded.value()["profiles"][0]["label"], "Bruno");
}

TEST_F(GriefOperationsTest, AnUnreadableStoreIsReportedAndLeftByteIdentical) {
  // A truncated JSON text, so the store cannot be parsed.
  const std::string corrupt = "{\"version\": 2, \"profiles\": [{\"label\": \"Mia\"";
  ASSERT_TRUE(env.store->setItem(kStoreKey, corrupt).ok());
  struct Case {
    const char* method;
    Json params;
  };
  // The id given to delete need not exist: the corrupt store is reported before any id is looked
  // up.
  const std::vector<Case> cases = {{"tools.loadGriefRemembranceStore", Json::array()},
                                   {"tools.getGriefRemembranceOverview", Json::array()},
                                   {"tools.upsertGriefRemembranceProfile", Json::array({bruno()})},
                                   {"tools.syncGriefRemembranceProfileToContinuity", Json::array({bruno()})},
                                   {"tools.deleteGriefRemembranceProfile", Json::array({"grief_profile_x"})}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.method);
    auto answer = call(test.method, test.params);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.status().code(), StatusCode::kCorruption);
    // Checked after every call: no operation overwrites the corrupt store, even one that would
    // save.
    EXPECT_EQ(raw(kStoreKey), corrupt);
  }
  // The failed save put nothing into memory either.
  EXPECT_FALSE(remembered("The user is grieving Bruno, their dog."));
}

TEST_F(GriefOperationsTest, TablesCardsAndPreviewAnswerInTheTextTable) {
  auto tables = call("tools.getGriefRemembranceTables", Json::array());
  ASSERT_TRUE(tables.ok());
  // 9 loss types and 11 card types; adding either changes these counts.
  EXPECT_EQ(tables.value()["lossTypes"].size(), 9u);
  EXPECT_EQ(tables.value()["cardTypes"].size(), 11u);

  // An unknown card type falls back to "story". Content is trimmed and inner runs of spaces are
  // collapsed.
  auto card = call("tools.createEmptyGriefRemembranceCard", Json::array({"no_such_type", {{"content", "  A  laugh "}}}));
  ASSERT_TRUE(card.ok());
  EXPECT_EQ(card.value()["type"], "story");
  EXPECT_EQ(card.value()["content"], "A laugh");

  auto profile = call("tools.createEmptyGriefRemembranceProfile", Json::array({"pet"}));
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(profile.value()["lossType"], "pet");
  // Generated ids start with "grief_profile_".
  EXPECT_EQ(profile.value()["id"].get<std::string>().rfind("grief_profile_", 0), 0u);

  auto preview = call("tools.buildGriefRemembranceReplyPreview", Json::array({bruno(), "remembering"}));
  ASSERT_TRUE(preview.ok());
  // The reply uses the label and the story card, with the card's first letter lowered to fit
  // mid-sentence.
  EXPECT_EQ(preview.value()["sampleReply"],
            "It sounds like Bruno still feels very alive in this. We can stay with chasing waves at the beach every "
            "summer for a minute if you want.");
  auto readiness = call("tools.getGriefRemembranceReadiness", Json::array({bruno()}));
  ASSERT_TRUE(readiness.ok());
  EXPECT_EQ(readiness.value()["status"], "strong_remembrance_profile");
}

}  // namespace
}  // namespace ivra::tools
