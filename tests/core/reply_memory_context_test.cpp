// The memory context of one reply keeps what it worked out from the memory (the ranking lookups,
// the archive chunks' words, the parsed vault) between replies. These tests check that the kept
// lookups rank exactly as a fresh read does, that every change of the memory reaches the next
// reply, and that a stored value that cannot be read is never answered from what was kept.
#include <gtest/gtest.h>

#include "frame/store/key_catalogue.h"
#include "frame/store/kv_store.h"
#include "memory/continuity_store.h"
#include "memory/memory_recall.h"
#include "memory/memory_vault.h"
#include "memory/profile_archive.h"
#include "memory/reply_memory_planner.h"
#include "memory/reply_memory_records.h"
#include "runtime/services.h"
#include "test_support.h"

namespace ivra::memory {
namespace {

using ivra::testing::InlineScheduler;

constexpr int64_t kNow = 1767225600000;
constexpr const char* kThread = "t-context";

Json record(const std::string& key, const std::string& text, Json extra = Json::object()) {
  Json r = {{"key", key},           {"text", text},        {"approvalStatus", "approved"}, {"recordType", "general"},
            {"source", "ai"},       {"confidence", 0.7},   {"updatedAt", kNow - 86400000}};
  for (auto& [name, value] : extra.items()) r[name] = value;
  return r;
}

bool mentions(const Json& context, const std::string& text) { return context.dump().find(text) != std::string::npos; }

class ReplyMemoryContextTest : public ::testing::Test {
 protected:
  std::unique_ptr<KvStore> store = KvStore::open_in_memory();
  Environment environment{kNow, 5};
  InlineScheduler scheduler;
  Services services{*store, environment, scheduler, ""};

  void SetUp() override { setContinuitySignedInForTesting(services, false); }

  Json gather(const std::string& latest) { return gather_with(services, latest); }
  Json gather_with(Services& reader, const std::string& latest) {
    auto request = ReplyMemoryRequest::from_json(Json{{"threadId", kThread},
                                                       {"latestUserText", latest},
                                                       {"recentUserTexts", {latest}},
                                                       {"topicKey", "general"},
                                                       {"topicTitle", "Talk it through"},
                                                       {"plannerEnabled", true}});
    EXPECT_TRUE(request.ok());
    return gatherIvraReplyMemoryContext(reader, request.value()).to_json();
  }
  std::string stored(std::string_view key) {
    auto value = store->getItem(std::string(key));
    return value.ok() && value.value() ? *value.value() : "";
  }
};

// The ranking over a kept pool against the ranking that builds its lookups afresh, over a memory
// with the shapes that decide a lookup: pinned lines, a line longer than the cut, hidden, pending
// and rejected records, two records with one line, a record whose key is another's line key.
TEST_F(ReplyMemoryContextTest, KeptLookupsRankAsAFreshReadDoes) {
  std::string long_line = "Sister Maya moved to Lisbon " + std::string(260, 'x') + " and calls on Sundays.";
  Json records = Json::array({
      record("pin a", "Prefers short answers in the evening.", {{"priority", "pinned"}, {"pinnedAt", kNow - 50}}),
      record("pin b", "Sister Maya is a nurse.", {{"priority", "pinned"}, {"pinnedAt", kNow - 40}, {"updatedAt", 5}}),
      record("long", long_line, {{"updatedAt", kNow - 1000}}),
      record("hidden", "Sister Maya dislikes the garden.", {{"hidden", true}}),
      record("pending", "Sister Maya plays the cello.", {{"approvalStatus", "pending_approval"}}),
      record("rejected", "Sister Maya works nights.", {{"approvalStatus", "rejected"}}),
      record("twin 1", "Walks the dog every morning.", {{"updatedAt", kNow - 3000}}),
      record("twin 2", "Walks the dog every morning!", {{"updatedAt", kNow - 2000}, {"confidence", 0.95}}),
      record("walks the dog every morning", "Runs on Saturdays with the garden club.", {{"updatedAt", kNow - 2500}}),
  });
  for (int i = 0; i < 40; ++i) {
    records.push_back(record("n" + std::to_string(i), "Garden note " + std::to_string(i) + " about tomatoes and sister visits.",
                             {{"updatedAt", kNow - 5000 - i}}));
  }
  struct Case {
    const char* name;
    Json meta;
    std::string query;
    std::vector<std::string> hidden;
    std::vector<std::string> exclude_lines;
    std::vector<std::string> exclude_blocks;
    size_t max_lines;
    size_t max_tokens;
  };
  Json with_records = Json{{"version", 5}, {"memoryRecords", records}, {"memorySummary", "Family and the garden."}};
  Json corpus_only = Json{{"version", 5},
                          {"memoryRecords", Json::array()},
                          {"memoryCorpus", {"Sister Maya is a nurse.", "Garden on Sundays.", "Sister Maya is a nurse!"}},
                          {"memoryBank", {"Bank line about the sister."}}};
  const Case cases[] = {
      {"query over records", with_records, "how is my sister maya", {}, {}, {}, 20, 220},
      {"empty query", with_records, "", {}, {}, {}, 20, 220},
      {"hidden and excluded lines", with_records, "sister maya garden", {"Sister Maya is a nurse.", "twin 1"},
       {"Walks the dog every morning."}, {}, 8, 0},
      {"blocks the request already holds", with_records, "sister lisbon sundays", {}, {}, {long_line, "tomatoes and sister"}, 6, 160},
      {"the long line by its cut form", with_records, "lisbon calls sundays", {long_line.substr(0, 150)}, {}, {}, 4, 0},
      {"corpus without records", corpus_only, "sister nurse", {}, {}, {}, 8, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedContextOptions options;
    options.hiddenKeys = c.hidden;
    options.excludeLines = c.exclude_lines;
    options.excludeTextBlocks = c.exclude_blocks;
    options.maxLines = c.max_lines;
    options.maxApproxTokens = c.max_tokens;
    RecordMap map = buildContinuityRecordMap(c.meta, kNow);
    auto pool = buildIvraRecallPool(c.meta, map);
    Json fresh = resolveIvraSharedMemoryContext(services, c.meta, c.query, options).to_json();
    Json kept = resolveIvraSharedMemoryContext(services, c.meta, pool, c.query, options).to_json();
    EXPECT_EQ(kept, fresh);
    EXPECT_EQ(resolveIvraPinnedSharedMemoryContext(*pool, options, kNow).to_json(),
              resolveIvraPinnedSharedMemoryContext(map, options, kNow).to_json());
    if (std::string(c.name) == "query over records") {
      ASSERT_FALSE(fresh["items"].empty());  // the comparison is over something
      EXPECT_FALSE(mentions(kept, "dislikes the garden"));
      EXPECT_FALSE(mentions(kept, "cello"));
      EXPECT_FALSE(mentions(kept, "works nights"));
    }
  }
}

// Each change lands between two replies, after the first one kept its lookups.
TEST_F(ReplyMemoryContextTest, EveryChangeOfTheMemoryReachesTheNextReply) {
  Json records = Json::array({record("sister", "Sister Maya is a nurse in Lisbon."),
                              record("garden", "Grows tomatoes in the back garden.", {{"updatedAt", kNow - 90000000}})});
  for (int i = 0; i < 30; ++i) {
    records.push_back(record("walk " + std::to_string(i), "Walked by the river on evening " + std::to_string(i) + "."));
  }
  ASSERT_TRUE(persistIvraContinuityMeta(services, Json{{"version", 5}, {"memoryRecords", records}, {"updatedAt", kNow}}).ok());
  // An archived line: a chunk made from old records that names a brother.
  Json old = Json::array();
  for (int i = 0; i < 4; ++i) {
    old.push_back(record("old " + std::to_string(i), "Brother Tomas restores old boats number " + std::to_string(i) + ".",
                         {{"updatedAt", kNow - 900000000 + i}}));
  }
  CompactionOptions compaction;
  compaction.now = kNow - 1000;
  compaction.triggerApprovedCount = 1;
  compaction.targetApprovedCount = 1;
  compaction.batchSize = 4;
  auto compacted = compactContinuityMemoryMeta(Json{{"memoryRecords", old}}, compaction);
  ASSERT_TRUE(compacted.compacted);
  ASSERT_TRUE(saveIvraMemoryArchive(services, Json{{"chunks", compacted.archivedChunks}, {"updatedAt", kNow}}).ok());
  ASSERT_TRUE(saveMemories(services, Json::array({Json{{"type", "episodic"},
                                                       {"text", "Talked about the sister's new job at the hospital."},
                                                       {"tags", {"chat", std::string("thread:") + kThread}}}}))
                  .ok());

  const std::string question = "How are my sister Maya and brother Tomas with the boats and the hospital?";
  Json first = gather(question);
  ASSERT_TRUE(mentions(first["sharedLines"], "Sister Maya is a nurse in Lisbon.")) << first.dump();
  ASSERT_TRUE(mentions(first["profileArchiveSummaries"], "Tomas")) << first.dump();
  ASSERT_TRUE(mentions(first["threadMemoryLines"], "new job at the hospital")) << first.dump();

  // Hidden in this chat: gone from this chat's context, the record itself stays.
  ASSERT_TRUE(store->setItem(keys::thread_key(kThread, "hiddenMemories"), Json::array({"Sister Maya is a nurse in Lisbon."}).dump()).ok());
  Json hidden = gather(question);
  EXPECT_FALSE(mentions(hidden, "Sister Maya is a nurse in Lisbon.")) << hidden.dump();
  ASSERT_TRUE(store->removeItem(keys::thread_key(kThread, "hiddenMemories")).ok());
  ASSERT_TRUE(mentions(gather(question)["sharedLines"], "Sister Maya is a nurse in Lisbon."));

  // The person hid the first note, and the thread gained a new one.
  Json vault = Json::parse(stored(keys::MEMORY_VAULT_KEY));
  ASSERT_EQ(vault.size(), 1u);
  vault[0]["user_hide"] = true;
  vault.push_back(Json{{"type", "episodic"},
                       {"text", "Planned a boat trip with the brother."},
                       {"tags", {"chat", std::string("thread:") + kThread}}});
  ASSERT_TRUE(store->setItem(std::string(keys::MEMORY_VAULT_KEY), vault.dump()).ok());
  Json notes = gather(question);
  EXPECT_TRUE(mentions(notes["threadMemoryLines"], "Planned a boat trip with the brother.")) << notes.dump();
  EXPECT_FALSE(mentions(notes["threadMemoryLines"], "new job at the hospital")) << notes.dump();

  // Forgotten: a live line and an archived one reach nothing.
  ASSERT_TRUE(forgetIvraContinuityMemory(services, "Sister Maya is a nurse in Lisbon.").ok());
  ASSERT_TRUE(forgetIvraContinuityMemory(services, "Brother Tomas restores old boats number 2.").ok());
  Json forgotten = gather(question);
  EXPECT_FALSE(mentions(forgotten, "Sister Maya is a nurse")) << forgotten.dump();
  EXPECT_FALSE(mentions(forgotten, "boats number 2")) << forgotten.dump();

  // A newly pinned line is offered whatever the question.
  ASSERT_TRUE(pinIvraContinuityMemory(services, "Grows tomatoes in the back garden.").ok());
  Json pinned = gather(question);
  EXPECT_TRUE(mentions(pinned["sharedLines"], "Grows tomatoes in the back garden.")) << pinned.dump();
}

// The recall count of one reply's lines is carried into the kept view and lookups in place. What
// the next reply reads must be what a fresh read builds, whether the count was carried (nothing
// held the view), counted twice before the next reply, or left to a fresh read (a reader held the
// view while it was counted).
TEST_F(ReplyMemoryContextTest, ARecallCountReachesTheNextReplyAsAFreshReadSeesIt) {
  Json records = Json::array({record("pin", "Sister Maya is a nurse in Lisbon.", {{"priority", "pinned"}, {"pinnedAt", kNow - 9}}),
                              record("garden", "Grows tomatoes with Maya in the back garden.")});
  for (int i = 0; i < 30; ++i) {
    records.push_back(record("walk " + std::to_string(i), "Walked with sister Maya by the river on evening " + std::to_string(i) + ".",
                             {{"updatedAt", kNow - 200000 - i}}));
  }
  ASSERT_TRUE(persistIvraContinuityMeta(services, Json{{"version", 5}, {"memoryRecords", records}, {"updatedAt", kNow}}).ok());
  const std::string question = "How is my sister Maya doing with the garden and the river walks?";

  auto recall_keys = [&](const Json& context) {
    std::vector<std::string> keys;
    for (const auto& candidate : context["recallCandidates"]) keys.push_back(candidate["key"].get<std::string>());
    return keys;
  };
  // What another window over the same store, with nothing kept, sees.
  auto fresh_gather = [&]() {
    Services other{*store, environment, scheduler, ""};
    setContinuitySignedInForTesting(other, false);
    return gather_with(other, question);
  };
  auto expect_like_a_fresh_read = [&]() {
    auto view = loadIvraContinuityView(services);
    ASSERT_TRUE(view.ok());
    auto meta = loadIvraContinuityMeta(services);
    ASSERT_TRUE(meta.ok());
    EXPECT_EQ(view.value()->meta, meta.value());
    RecordMap map = buildContinuityRecordMap(meta.value(), kNow);
    ASSERT_EQ(view.value()->map.size(), map.size());
    for (size_t i = 0; i < map.size(); ++i) EXPECT_EQ(view.value()->map.records()[i], map.records()[i]);
    auto kept = ivraRecallPoolOf(services, view.value());
    auto built = buildIvraRecallPool(meta.value(), map);
    EXPECT_EQ(kept->records, built->records);
    EXPECT_EQ(kept->pinnedRecords, built->pinnedRecords);
    EXPECT_EQ(kept->lines, built->lines);
    for (const auto& [line_key, record] : kept->byLineKey) EXPECT_EQ(*record, *built->byLineKey.at(line_key));
  };

  Json first = gather(question);
  std::vector<std::string> keys = recall_keys(first);
  ASSERT_GE(keys.size(), 2u) << first.dump();
  ASSERT_NE(std::find(keys.begin(), keys.end(), "sister maya is a nurse in lisbon"), keys.end()) << first.dump();

  // Carried: the same view, one revision on, with the counts a fresh read finds.
  const ContinuityView* kept_view = loadIvraContinuityView(services).value().get();
  const uint64_t revision = kept_view->recallRevision;
  reportIvraReplyMemoryRecall(services, keys);
  ASSERT_EQ(loadIvraContinuityView(services).value().get(), kept_view);
  EXPECT_EQ(kept_view->recallRevision, revision + 1);
  EXPECT_EQ(kept_view->map.find("pin")->recallCount, 1);
  expect_like_a_fresh_read();
  EXPECT_EQ(gather(question), fresh_gather());

  // Counted twice before the next reply asks.
  reportIvraReplyMemoryRecall(services, keys);
  reportIvraReplyMemoryRecall(services, {"garden"});
  EXPECT_EQ(loadIvraContinuityView(services).value().get(), kept_view);
  EXPECT_EQ(kept_view->map.find("pin")->recallCount, 2);
  expect_like_a_fresh_read();
  EXPECT_EQ(gather(question), fresh_gather());

  // A reader holds the view: it stays as that reader read it, and the next read is a new one.
  {
    auto held = loadIvraContinuityView(services).value();
    reportIvraReplyMemoryRecall(services, keys);
    EXPECT_EQ(held->map.find("pin")->recallCount, 2);
    auto next = loadIvraContinuityView(services).value();
    EXPECT_NE(next.get(), held.get());
    EXPECT_EQ(next->map.find("pin")->recallCount, 3);
  }
  expect_like_a_fresh_read();
  EXPECT_EQ(gather(question), fresh_gather());
}

// A value that cannot be read is reported as it is today: the reply goes without it, and the
// stored value stays as it was. What an earlier reply kept of it is never offered instead.
TEST_F(ReplyMemoryContextTest, AnUnreadableValueIsNeverAnsweredFromTheKeptCopy) {
  Json records = Json::array({record("sister", "Sister Maya is a nurse in Lisbon.")});
  ASSERT_TRUE(persistIvraContinuityMeta(services, Json{{"version", 5}, {"memoryRecords", records}, {"updatedAt", kNow}}).ok());
  ASSERT_TRUE(saveMemories(services, Json::array({Json{{"type", "episodic"},
                                                       {"text", "Talked about the sister's new job at the hospital."},
                                                       {"tags", {"chat", std::string("thread:") + kThread}}}}))
                  .ok());
  const std::string question = "How is my sister Maya at the hospital?";
  Json first = gather(question);
  ASSERT_TRUE(mentions(first["sharedLines"], "Sister Maya is a nurse in Lisbon."));
  ASSERT_TRUE(mentions(first["threadMemoryLines"], "new job at the hospital"));

  struct Case {
    std::string_view key;
    const char* field;
    const char* text;
  };
  const Case cases[] = {{keys::MEMORY_PROFILE_META_KEY, "sharedLines", "Sister Maya is a nurse"},
                        {keys::MEMORY_VAULT_KEY, "threadMemoryLines", "new job at the hospital"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    const std::string good = stored(c.key);
    ASSERT_TRUE(store->setItem(std::string(c.key), "{not json").ok());
    Json context = gather(question);
    EXPECT_FALSE(mentions(context[c.field], c.text)) << context.dump();
    EXPECT_EQ(stored(c.key), "{not json");
    ASSERT_TRUE(store->setItem(std::string(c.key), good).ok());
    EXPECT_TRUE(mentions(gather(question)[c.field], c.text));
  }
}

}  // namespace
}  // namespace ivra::memory
