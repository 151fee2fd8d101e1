/*
 * Checks how stored memory lines are chosen for a reply and how the semantic index behaves with no
 * embedding provider. The fixture wires an in-memory store, a fixed environment and an inline
 * scheduler into Services, builds continuity meta from approved records and calls
 * resolveIvraSharedMemoryContext; other tests call the pinned resolver, thread archive retrieval,
 * the preview builder and the semantic index functions directly. Ranking, budgets and filters are
 * asserted on the returned items and lines.
 */
#include "memory/memory_recall.h"

#include <gtest/gtest.h>

#include "frame/store/key_catalogue.h"
#include "memory/continuity_store.h"
#include "memory/memory_words.h"
#include "memory/semantic_index.h"
#include "memory/thread_archive.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "test_support.h"

namespace ivra::memory {
namespace {

using ivra::testing::InlineScheduler;

constexpr int64_t kNow = 1736157600000;

class RecallTest : public ::testing::Test {
 protected:
  std::unique_ptr<KvStore> store = KvStore::open_in_memory();
  Environment environment{kNow, 5};
  InlineScheduler scheduler;
  // Declared last so the store, environment and scheduler it references already exist.
  Services services{*store, environment, scheduler, ""};

  // Defaults are approved, confidence 0.7 and an update one day before kNow; any field in extra
  // overrides its default.
  static Json record(const std::string& text, Json extra = Json::object()) {
    Json r = {{"text", text}, {"approvalStatus", "approved"}, {"confidence", 0.7}, {"updatedAt", kNow - 86400000}};
    for (auto& [name, value] : extra.items()) r[name] = value;
    return r;
  }
  static Json meta_of(const Json& records) { return Json{{"version", 5}, {"memoryRecords", records}}; }
  SharedContext recall(const Json& meta, const std::string& query, SharedContextOptions options = {}) {
    return resolveIvraSharedMemoryContext(services, meta, query, options);
  }
};

TEST_F(RecallTest, LineSharingTheQueryWordsRanksFirst) {
  Json meta = meta_of({record("Loves long walks by the river."), record("Sister: Maya."), record("Works as a nurse.")});
  // Only the sister line shares a word with the query, so it scores full on both the lexical and
  // the fuzzy measure.
  auto context = recall(meta, "my sister");
  ASSERT_FALSE(context.items.empty());
  EXPECT_EQ(context.items[0].text, "Sister: Maya.");
  EXPECT_EQ(context.items[0].lexicalScore, 1.0);
  EXPECT_EQ(context.items[0].fuzzyScore, 1.0);
  EXPECT_EQ(context.items[0].semanticScore, 0.0);  // no embedding provider
}

TEST_F(RecallTest, PinnedLineTakesOneOfTheFirstThreePlacesWhateverTheQuery) {
  Json records = Json::array();
  // Each line carries words of its own, so none of them repeats another and all could fill the places.
  for (int i = 0; i < 60; ++i) {
    std::string n = std::to_string(i);
    records.push_back(record("Sister Maya visited on day " + n + " with gift" + n + "a, song" + n + "b, card" + n +
                             "c and cake" + n + "d."));
  }
  // The pinned line shares no word with the query and has the oldest updatedAt, so only its pin
  // can lift it into the results.
  records.push_back(record("Prefers gentle responses.", {{"priority", "pinned"}, {"pinnedAt", kNow - 10}, {"updatedAt", 1}}));
  SharedContextOptions options;
  options.maxLines = 5;
  auto context = recall(meta_of(records), "sister maya visited", options);
  ASSERT_EQ(context.items.size(), 5u);
  // at stays at 5, past the last index, if the pinned line is missing, which fails the check
  // below.
  size_t at = context.items.size();
  for (size_t i = 0; i < context.items.size(); ++i) {
    if (context.items[i].text == "Prefers gentle responses.") at = i;
  }
  EXPECT_LT(at, 3u);
}

TEST_F(RecallTest, BudgetAlwaysTakesTheFirstLineAndStopsAfterIt) {
  std::string long_line = "Sister " + std::string(700, 'm') + " lives far away.";
  // Higher confidence puts the long line first.
  Json meta = meta_of({record(long_line, {{"confidence", 0.99}}), record("Sister: Maya.")});
  SharedContextOptions options;
  options.maxApproxTokens = 20;
  auto context = recall(meta, "sister", options);
  // The first line is kept though it is over budget, and nothing after it is added.
  ASSERT_EQ(context.items.size(), 1u);
  EXPECT_GT(memoryTokenEstimate(context.items[0].text), 20);  // cut to 220 units, still over the budget
  // A budget of zero means no limit, so both sister lines return.
  options.maxApproxTokens = 0;
  EXPECT_EQ(recall(meta, "sister", options).items.size(), 2u);
}

TEST_F(RecallTest, RepeatedHiddenAndUnapprovedLinesAreNeverOffered) {
  Json meta = meta_of({record("Sister: Maya."), record("Sister Maya moved to Lisbon this year."),
                       record("Sister Ana is a doctor.", {{"hidden", true}}),
                       record("Sister Eva is pregnant.", {{"approvalStatus", "pending_approval"}}),
                       record("Sister Zoe plays cello.")});
  SharedContextOptions options;
  // The summary shares most words with the Lisbon line, but only one of two with "Sister: Maya.".
  options.excludeTextBlocks = {"Thread summary: her sister moved to Lisbon this year and they miss each other."};
  // Given in capitals, the key still hides the cello line, so hidden keys match whatever their
  // case.
  options.hiddenKeys = {"SISTER: ZOE PLAYS CELLO."};
  auto context = recall(meta, "sister", options);
  std::vector<std::string> texts = context.lines;
  // Hidden and pending lines never qualify, the line that overlaps the excluded summary is
  // dropped, and the cello line is hidden by key, leaving one line.
  EXPECT_EQ(texts, std::vector<std::string>{"Sister: Maya."});
}

TEST_F(RecallTest, PinnedItemsFollowPinOrderAndBudget) {
  Json meta = meta_of({record("Prefers short replies.", {{"priority", "pinned"}, {"pinnedAt", kNow - 100}}),
                       record("Partner: Sam.", {{"priority", "pinned"}, {"pinnedAt", kNow - 10}}),
                       record(std::string(400, 'x') + " pinned essay.", {{"priority", "pinned"}, {"pinnedAt", kNow - 50}})});
  SharedContextOptions options;
  options.maxLines = 6;
  options.maxApproxTokens = 30;
  // Pins come newest first: pinnedAt kNow - 10, then - 50, then - 100. The 400-character essay
  // does not fit 30 tokens and is skipped, yet the shorter line after it still fits, so this
  // resolver skips over budget instead of stopping.
  auto context = resolveIvraPinnedSharedMemoryContext(meta, options, kNow);
  EXPECT_EQ(context.lines, (std::vector<std::string>{"Partner: Sam.", "Prefers short replies."}));
}

TEST_F(RecallTest, ThreadChunkRetrievalIsCountedOnTheArchive) {
  Json messages = Json::array();
  for (int i = 0; i < 80; ++i) {
    messages.push_back({{"id", "m" + std::to_string(i)},
                        {"role", i % 2 ? "assistant" : "user"},
                        {"text", i % 2 ? "I hear you." : "My exam in chemistry keeps me awake at night."},
                        {"ts", kNow - 100000 + i}});
  }
  // Eighty messages of one repeated pair make a single chunk, which both passes retrieve.
  ASSERT_TRUE(ensureIvraThreadArchive(services, "t1", messages).ok());
  for (int pass = 1; pass <= 2; ++pass) {
    Json chunks = getRelevantIvraArchiveChunkSummaries(services, "t1", "chemistry exam");
    ASSERT_EQ(chunks.size(), 1u);
    // Each retrieval adds one to the chunk's retrieveCount and saves it, so the passes read 1 and
    // then 2.
    EXPECT_EQ(loadIvraThreadArchive(services, "t1").value()["chunks"][0]["retrieveCount"], pass);
  }
  // A query of only spaces and a thread with no archive both yield nothing.
  EXPECT_TRUE(getRelevantIvraArchiveChunkSummaries(services, "t1", "   ").empty());
  EXPECT_TRUE(getRelevantIvraArchiveChunkSummaries(services, "none", "chemistry").empty());
}

TEST_F(RecallTest, PreviewListsThreadThenSharedLinesOncePerKey) {
  RecallItem pinned;
  pinned.key = "partner sam";
  pinned.text = "Partner: Sam.";
  pinned.priority = "pinned";
  // The two thread texts differ only in spacing, case and final period and collapse into one; the
  // shared partner line repeats the pinned item and is dropped, leaving three within the limit of
  // eight.
  Json preview = buildIvraMemoryPreviewItems({"Walks  help me reset.", "walks help me reset"}, {pinned},
                                             {"Partner: Sam.", "Sister: Maya."}, 8);
  ASSERT_EQ(preview.size(), 3u);
  // The id is the thread prefix plus the lowercased text without its period, while the shown text
  // keeps its case and period with spaces collapsed.
  EXPECT_EQ(preview[0]["id"], "thread:walks help me reset");
  EXPECT_EQ(preview[0]["text"], "Walks help me reset.");
  EXPECT_EQ(preview[0]["canRememberAcrossChats"], true);
  EXPECT_EQ(preview[1]["priority"], "pinned");
  EXPECT_EQ(preview[1]["canTogglePin"], true);
  EXPECT_EQ(preview[2]["text"], "Sister: Maya.");
}

TEST(SemanticIndex, HashIsFnv1aOverUtf16Units) {
  struct Case {
    const char* text;
    const char* hash;
  };
  const Case cases[] = {{"", "811c9dc5"}, {"a", "e40c292c"}, {"foobar", "bf9cf968"}};
  for (const auto& c : cases) EXPECT_EQ(hashSemanticText(c.text), c.hash) << c.text;
  // A character beyond the basic plane hashes as its two surrogates, not its four UTF-8 bytes.
  EXPECT_NE(hashSemanticText("\U0001F600"), hashSemanticText("\xF0\x9F\x98\x80x"));
  // The digest stays within eight characters even for a surrogate pair.
  EXPECT_EQ(hashSemanticText("\U0001F600").size() <= 8, true);
}

TEST_F(RecallTest, WithoutAProviderSyncFailsWithoutWritingAndClearingStillWorks) {
  SemanticItem stored_item;
  stored_item.id = "continuity:old";
  stored_item.ns = SEMANTIC_NAMESPACE_LIVE;
  stored_item.kind = "continuity_record";
  stored_item.text = "Old line.";
  stored_item.textHash = hashSemanticText("old line.");
  stored_item.embedding = {0.1, 0.2};
  // The stored index holds one live item that no current record produces.
  Json index = {{"version", 2}, {"model", IVRA_SEMANTIC_MODEL}, {"updatedAt", 1}, {"items", {stored_item.to_json()}}};
  const std::string key(keys::MEMORY_SEMANTIC_INDEX_KEY);
  ASSERT_TRUE(store->setItem(key, index.dump()).ok());

  // A one-element brace list would copy the record rather than make a list of it.
  auto items = continuitySemanticItems(meta_of(Json::array({record("Sister: Maya.")})), kNow);
  ASSERT_EQ(items.size(), 1u);
  // Without a provider the sync reports failure and leaves the stored index exactly as it was.
  EXPECT_FALSE(syncSemanticIndexItems(services, items));
  EXPECT_EQ(store->getItem(key).value(), index.dump());
  // Matching also needs embeddings, so it returns nothing.
  EXPECT_TRUE(getSemanticMatchesForItems(services, "sister", items).empty());

  // The old item is not among the new ones, so it becomes stale while the new record is queued for
  // upsert.
  auto plan = buildSemanticIndexSyncPlan({stored_item}, items);
  EXPECT_EQ(plan.staleIds, std::vector<std::string>{"continuity:old"});
  EXPECT_EQ(plan.upsertItems.size(), 1u);
  // An item present unchanged on both sides is retained rather than rewritten.
  EXPECT_EQ(buildSemanticIndexSyncPlan({stored_item}, {stored_item}).retainedIds, std::vector<std::string>{"continuity:old"});

  // Clearing needs no provider: it empties the live namespace's items.
  EXPECT_TRUE(clearSemanticIndexNamespaces(services, {SEMANTIC_NAMESPACE_LIVE}));
  EXPECT_TRUE(Json::parse(*store->getItem(key).value())["items"].empty());
  // An empty namespace list clears nothing and reports false.
  EXPECT_FALSE(clearSemanticIndexNamespaces(services, {}));
}

}  // namespace
}  // namespace ivra::memory
