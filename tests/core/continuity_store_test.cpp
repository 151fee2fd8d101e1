/*
 * Tests for the continuity memory store, run against an in-memory key-value store through a
 * `Services` bundle with a pinned clock and an inline scheduler. The fixture helpers read raw
 * stored values, move the clock forward and snapshot every key, so a test can check both what an
 * operation returns and exactly what it left in storage. Together the tests pin down the
 * version-five layout, in which the meta value holds no records and each record has its own key
 * listed in an index. They also cover migration from inline records, forget and correction
 * tombstones, writes that must not happen, and the capped memory vault. The last two tests reach
 * the same functions through the `Core` call bridge and through a second connection to a shared
 * SQLite file.
 */
#include "memory/continuity_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "frame/store/key_catalogue.h"
#include "memory/memory_vault.h"
#include "runtime/core.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "test_support.h"

namespace ivra::memory {
namespace {

using ivra::testing::InlineScheduler;

// Starting clock value; later timestamps are checked as offsets from it, such as `kNow + 1000`
// after one `advance(1000)`.
constexpr int64_t kNow = 1736157600000;
// Store keys of the layout, read raw so tests can check the stored shape apart from what the API
// returns.
const std::string kMeta(keys::MEMORY_PROFILE_META_KEY);
const std::string kIndex(keys::MEMORY_RECORDS_INDEX_KEY);
const std::string kTombstones(keys::MEMORY_RECORDS_TOMBSTONES_KEY);
const std::string kVault(keys::MEMORY_VAULT_KEY);

// Each test gets a fresh fixture, so no state carries over between tests.
class ContinuityStoreTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, and `services` holds the store, environment and
  // scheduler, so it must stay declared after them.
  std::unique_ptr<KvStore> store = KvStore::open_in_memory();
  Environment environment{kNow, 7};
  InlineScheduler scheduler;
  Services services{*store, environment, scheduler, ""};

  // Every test starts signed out; the persist test signs in part way through to see records marked
  // for sync.
  void SetUp() override { setContinuitySignedInForTesting(services, false); }

  // Unwraps the read result and yields the optional value, empty when the key was never written or
  // was removed.
  std::optional<std::string> raw(const std::string& key) { return store->getItem(key).value(); }
  // A missing key parses to a null `Json`, which the tests treat as an absent value.
  Json stored(const std::string& key) {
    auto value = raw(key);
    return value ? Json::parse(*value) : Json();
  }
  // Pins the clock forward so each later write carries a larger timestamp than the one before.
  void advance(int64_t ms) { environment.clock.pin(environment.clock.now_ms() + ms); }
  // Every key and value of the store, to prove that nothing was written.
  std::vector<MaybeKeyValue> everything() { return store->multiGet(store->getAllKeys().value()).value(); }

  // Linear search over the returned records; the pointer points into `meta` and is valid only
  // while that object lives. It is null when no record has exactly this text.
  static const Json* record_with_text(const Json& meta, const std::string& text) {
    for (const auto& record : meta["memoryRecords"]) {
      if (record["text"] == text) return &record;
    }
    return nullptr;
  }
  // Returns only the `meta` part of the remember result, which is what most tests inspect.
  Json remember(const std::string& text) {
    auto result = rememberIvraMemoryAcrossChats(services, text, Json::object());
    EXPECT_TRUE(result.ok()) << result.status().message();
    return result.value()["meta"];
  }
};

// Loading from an empty store returns an empty record list and also writes a meta value without
// inline records, plus an empty index with a zero count.
TEST_F(ContinuityStoreTest, FirstStartWritesAnEmptyVersionFiveLayout) {
  auto meta = loadIvraContinuityMeta(services);
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta.value()["version"], 5);
  EXPECT_TRUE(meta.value()["memoryRecords"].empty());
  EXPECT_EQ(stored(kMeta)["version"], 5);
  EXPECT_FALSE(stored(kMeta).contains("memoryRecords"));
  EXPECT_EQ(stored(kIndex)["keys"], Json::array());
  EXPECT_EQ(stored(kIndex)["recordCount"], 0);
}

// A version-four meta that holds its records inline is split on load: each record moves to its own
// key, the index lists them, other meta fields such as `voiceName` stay, and the version becomes
// five.
TEST_F(ContinuityStoreTest, VersionFourMetaWithInlineRecordsIsMigratedToOneKeyPerRecord) {
  Json old_meta = {{"version", 4},
                   {"voiceName", "Ana"},
                   {"memoryRecords", Json::array({{{"text", "Lives in Paris."}, {"updatedAt", 10}},
                                                  {{"text", "Works at Acme."}, {"updatedAt", 20}}})}};
  ASSERT_TRUE(store->setItem(kMeta, old_meta.dump()).ok());
  auto meta = loadIvraContinuityMeta(services);
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta.value()["memoryRecords"].size(), 2u);
  // Keys are the lowercased text without the final period, and the index lists the record updated
  // at 20 before the one updated at 10.
  EXPECT_EQ(stored(kIndex)["keys"], Json::array({"works at acme", "lives in paris"}));
  EXPECT_EQ(stored(continuityRecordStoreKey("lives in paris"))["text"], "Lives in Paris.");
  EXPECT_FALSE(stored(kMeta).contains("memoryRecords"));
  EXPECT_EQ(stored(kMeta)["version"], 5);
  EXPECT_EQ(stored(kMeta)["voiceName"], "Ana");
  // A second load reads the new layout and finds the same records.
  EXPECT_EQ(loadIvraContinuityMeta(services).value()["memoryRecords"], meta.value()["memoryRecords"]);
}

// A user's forget is remembered: a later AI extraction of the same line stores nothing new and
// leaves the record hidden and rejected. Only an explicit remember brings it back.
TEST_F(ContinuityStoreTest, ForgottenLineStaysForgottenUntilRememberedAgain) {
  remember("Lives in Boston.");
  advance(1000);
  // Forget is given the key form of the line, not its text.
  ASSERT_TRUE(forgetIvraContinuityMemory(services, "lives in boston").ok());
  Json after_forget = loadIvraContinuityMeta(services).value();
  EXPECT_EQ(after_forget["memoryBank"], Json::array());
  // The forget counts as one rejection in the continuity metrics.
  EXPECT_EQ(after_forget["continuityMetrics"]["rejectedCount"], 1);

  advance(1000);
  auto update = applyIvraExtractedMemoryUpdate(services, Json{{"lines", {"Lives in Boston."}}, {"source", "ai"}});
  ASSERT_TRUE(update.ok());
  // An empty `storedRecords` shows that the AI source could not bring back a line the user
  // rejected.
  EXPECT_TRUE(update.value()["storedRecords"].empty());
  Json reloaded = loadIvraContinuityMeta(services).value();
  const Json* hidden = record_with_text(reloaded, "Lives in Boston.");
  ASSERT_NE(hidden, nullptr);
  EXPECT_EQ((*hidden)["hidden"], true);
  EXPECT_EQ((*hidden)["approvalStatus"], "rejected");

  advance(1000);
  Json back = remember("Lives in Boston.");
  const Json* visible = record_with_text(back, "Lives in Boston.");
  EXPECT_EQ((*visible)["hidden"], false);
  EXPECT_EQ((*visible)["approvalStatus"], "approved");
  // Two reinforcements: the first remember and this one.
  EXPECT_EQ((*visible)["reinforcedCount"], 2);
  EXPECT_GE((*visible)["confidence"].get<double>(), 0.9);
  EXPECT_EQ(back["memoryBank"], Json::array({"Lives in Boston."}));
}

// Replacing a line's text moves the record to the new text's key. The old key is removed from the
// store, a tombstone with reason `removed` is written for it, and the index lists only the new
// key.
TEST_F(ContinuityStoreTest, CorrectionMovesTheRecordAndLeavesATombstone) {
  remember("Lives in Boston.");
  advance(1000);
  auto corrected = replaceIvraContinuityMemory(services, "Lives in Boston.", "Lives in Denver.");
  ASSERT_TRUE(corrected.ok());
  ASSERT_EQ(corrected.value()["memoryRecords"].size(), 1u);
  const Json& record = corrected.value()["memoryRecords"][0];
  EXPECT_EQ(record["key"], "lives in denver");
  EXPECT_EQ(record["approvalStatus"], "approved");
  EXPECT_EQ(record["correctionCount"], 1);
  EXPECT_FALSE(raw(continuityRecordStoreKey("lives in boston")));
  Json tombstones = stored(kTombstones)["tombstones"];
  ASSERT_EQ(tombstones.size(), 1u);
  EXPECT_EQ(tombstones[0]["key"], "lives in boston");
  EXPECT_EQ(tombstones[0]["reason"], "removed");
  EXPECT_EQ(stored(kIndex)["keys"], Json::array({"lives in denver"}));
}

// Each action here targets something that is pending, hidden or unknown, and the full-store
// snapshot proves that none of them wrote anything.
TEST_F(ContinuityStoreTest, ActionsOnRecordsThatDoNotQualifyWriteNothing) {
  ASSERT_TRUE(applyIvraExtractedMemoryUpdate(
                  services, Json{{"candidates", {{{"text", "Pregnant."}, {"recordType", "life_event"}, {"confidence", 0.9}}}}})
                  .ok());
  remember("Works at Acme.");
  ASSERT_TRUE(forgetIvraContinuityMemory(services, "Works at Acme.").ok());
  // The snapshot is taken after setup, so only the actions below are compared.
  auto before = everything();
  advance(1000);
  Json pending = pinIvraContinuityMemory(services, "Pregnant.").value();
  // `value` returns the default when the field is absent, so this checks that the pending record
  // is reported at normal priority.
  EXPECT_EQ(record_with_text(pending, "Pregnant.")->value("priority", ""), "normal");
  ASSERT_TRUE(pinIvraContinuityMemory(services, "Works at Acme.").ok());
  // A pending text, a forgotten record's key and an unmatched line, all in one recall call.
  ASSERT_TRUE(trackIvraContinuityRecall(services, Json::array({"Pregnant.", "works at acme", "nothing here"})).ok());
  ASSERT_TRUE(approveIvraPendingMemory(services, "No such line.").ok());
  EXPECT_EQ(everything(), before);
}

TEST_F(ContinuityStoreTest, PinRecallAndApproveUpdateTheRecord) {
  remember("Works at Acme.");
  remember("Loves tea.");
  ASSERT_TRUE(applyIvraExtractedMemoryUpdate(
                  services, Json{{"candidates", {{{"text", "Pregnant."}, {"recordType", "life_event"}, {"confidence", 0.9}}}}})
                  .ok());
  advance(1000);
  // Pinning by key moves the record to the front of `memoryBank` and records the user as its pin
  // source.
  Json pinned = pinIvraContinuityMemory(services, "works at acme").value();
  EXPECT_EQ(pinned["memoryBank"][0], "Works at Acme.");
  EXPECT_EQ((*record_with_text(pinned, "Works at Acme."))["pinSource"], "user");
  // The same line given as text and as key counts as a single recall.
  Json recalled = trackIvraContinuityRecall(services, Json::array({"Loves tea.", "loves tea"})).value();
  EXPECT_EQ((*record_with_text(recalled, "Loves tea."))["recallCount"], 1);
  EXPECT_EQ((*record_with_text(recalled, "Loves tea."))["lastRecalledAt"], kNow + 1000);
  Json approved = approveIvraPendingMemory(services, "pregnant").value();
  EXPECT_EQ((*record_with_text(approved, "Pregnant."))["approvalStatus"], "approved");
  Json unpinned = unpinIvraContinuityMemory(services, "Works at Acme.").value();
  // Unpinning removes `pinnedAt` rather than clearing it.
  EXPECT_FALSE(record_with_text(unpinned, "Works at Acme.")->contains("pinnedAt"));
}

// A persist rewrites only records whose content changed. While signed in, a changed record becomes
// `dirty` and an untouched one stays `local_only`.
TEST_F(ContinuityStoreTest, PersistRewritesOnlyChangedRecordsAndMarksThemDirtyWhenSignedIn) {
  remember("Works at Acme.");
  remember("Loves tea.");
  // The same record, stored in another spelling: not rewritten while its content is unchanged.
  std::string tea_key = continuityRecordStoreKey("loves tea");
  // The same JSON content with two-space indentation gives a different raw string, so an unchanged
  // raw value proves the record was not rewritten.
  std::string spaced = stored(tea_key).dump(2);
  ASSERT_TRUE(store->setItem(tea_key, spaced).ok());
  setContinuitySignedInForTesting(services, true);
  advance(1000);
  Json meta = pinIvraContinuityMemory(services, "Works at Acme.").value();
  EXPECT_EQ(raw(tea_key), spaced);
  EXPECT_EQ((*record_with_text(meta, "Works at Acme."))["syncState"], "dirty");
  EXPECT_EQ((*record_with_text(meta, "Loves tea."))["syncState"], "local_only");
}

// With writes failing, each mutating call reports an error, and the snapshot shows that no partial
// write remains.
TEST_F(ContinuityStoreTest, FailedWriteIsReportedAndLeavesTheStoredStateAsItWas) {
  remember("Works at Acme.");
  auto before = everything();
  store->fail_writes_for_testing(true);
  advance(1000);
  EXPECT_FALSE(rememberIvraMemoryAcrossChats(services, "Loves tea.", Json::object()).ok());
  EXPECT_FALSE(forgetIvraContinuityMemory(services, "Works at Acme.").ok());
  EXPECT_FALSE(saveMemories(services, Json::array({{{"text", "note"}}})).ok());
  store->fail_writes_for_testing(false);
  EXPECT_EQ(everything(), before);
}

// Meta that cannot be parsed makes a load fail with `kCorruption`. Remember and persist then
// refuse to write, so the records are not lost behind an empty meta.
TEST_F(ContinuityStoreTest, UnreadableMetaIsNeverReplacedByAnEmptySnapshot) {
  remember("Works at Acme.");
  ASSERT_TRUE(store->setItem(kMeta, "{not json").ok());
  auto before = everything();
  EXPECT_EQ(loadIvraContinuityMeta(services).status().code(), StatusCode::kCorruption);
  EXPECT_FALSE(rememberIvraMemoryAcrossChats(services, "Loves tea.", Json::object()).ok());
  EXPECT_FALSE(persistIvraContinuityMeta(services, Json::object()).ok());
  EXPECT_EQ(everything(), before);
}

// After the index key is deleted, the next remember rebuilds it and finds the other records again.
// The record whose value cannot be parsed keeps its raw bytes and stays listed, and no tombstone
// is written for it.
TEST_F(ContinuityStoreTest, UnreadableRecordSurvivesAndLostIndexIsRebuilt) {
  remember("Works at Acme.");
  remember("Loves tea.");
  std::string acme_key = continuityRecordStoreKey("works at acme");
  ASSERT_TRUE(store->setItem(acme_key, "{broken").ok());
  ASSERT_TRUE(store->removeItem(kIndex).ok());
  advance(1000);
  Json meta = remember("Walks help me reset.");
  EXPECT_NE(record_with_text(meta, "Loves tea."), nullptr);  // found again through the rebuilt index
  EXPECT_EQ(raw(acme_key), "{broken");
  Json index_keys = stored(kIndex)["keys"];
  EXPECT_NE(std::find(index_keys.begin(), index_keys.end(), Json("works at acme")), index_keys.end());
  EXPECT_FALSE(raw(kTombstones));
}

// Paris was updated at 200, after its tombstone at 100, so the record stays and that tombstone is
// dropped. Acme's update and tombstone are both at 100, so the tombstone wins and the record goes.
TEST_F(ContinuityStoreTest, TombstonesResolveAgainstRecordTimes) {
  auto record = [](const char* text, int64_t at) {
    return *normalizeContinuityMemoryRecord(Json{{"text", text}, {"updatedAt", at}}, kNow);
  };
  auto resolved = resolveContinuityRecordStoreState(
      {record("Lives in Paris.", 200), record("Works at Acme.", 100)},
      {{"lives in paris", 100, "removed"}, {"works at acme", 100, "archived"}});
  ASSERT_EQ(resolved.records.size(), 1u);
  EXPECT_EQ(resolved.records[0].key, "lives in paris");
  ASSERT_EQ(resolved.tombstones.size(), 1u);
  EXPECT_EQ(resolved.tombstones[0].key, "works at acme");
}

// Saving 520 notes keeps the last 500, so the first kept is `note 20`. Tag search ignores case,
// hide-by-text trims spaces, and a vault that cannot be parsed reads as empty but is never
// overwritten.
TEST_F(ContinuityStoreTest, VaultKeepsTheLastFiveHundredAndNeverOverwritesAnUnreadableVault) {
  Json batch = Json::array();
  for (int i = 0; i < 520; ++i) batch.push_back({{"text", "note " + std::to_string(i)}, {"tags", {"chat", "thread:T1"}}});
  ASSERT_TRUE(saveMemories(services, batch).ok());
  Json all = getMemories(services);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all[0]["text"], "note 20");
  // Matches the stored tag `thread:T1`, so the comparison ignores case.
  EXPECT_EQ(findMemoriesByTag(services, "THREAD:t1").size(), 500u);
  ASSERT_TRUE(hideMemoriesByText(services, {" note 519 "}).ok());
  EXPECT_EQ(getMemories(services)[499]["user_hide"], true);
  ASSERT_TRUE(updateMemoryText(services, "note 518", "Renamed note").ok());
  EXPECT_EQ(searchMemories(services, "renamed").size(), 1u);
  // A full vault drops its oldest notes for new ones; what is read is what is stored.
  ASSERT_TRUE(saveMemories(services, Json::array({{{"text", "late 1"}}, 7, {{"text", "late 2"}}})).ok());
  all = getMemories(services);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all[0]["text"], "note 22");
  EXPECT_EQ(all[499]["text"], "late 2");
  // What `getMemories` returns matches the stored value exactly.
  EXPECT_EQ(all, Json::parse(raw(kVault).value()));

  ASSERT_TRUE(store->setItem(kVault, "[broken").ok());
  EXPECT_EQ(getMemories(services), Json::array());
  EXPECT_FALSE(saveMemories(services, Json::array({{{"text", "new"}}})).ok());
  EXPECT_EQ(raw(kVault), "[broken");
}

// Opens a full `Core` over an in-memory store and calls memory operations by name with a JSON
// argument array. A successful reply carries its value under `result`.
TEST(ContinuityBridge, MemoryOperationsRunThroughTheCore) {
  auto core = Core::open(CoreOptions{.data_dir = "",
                                     .environment = std::make_unique<Environment>(kNow, 3),
                                     .store = KvStore::open_in_memory()});
  ASSERT_TRUE(core.ok()) << core.status().message();
  Core& c = *core.value();
  Json remembered = c.call_and_wait("memory.rememberIvraMemoryAcrossChats", Json::array({"My sister is Maya.", {}}));
  ASSERT_TRUE(remembered.contains("result")) << remembered.dump();
  EXPECT_EQ(remembered["result"]["approved"], true);
  // An action answers with the records it touched; the memory's bank no longer holds the line.
  Json forgotten = c.call_and_wait("memory.forgetIvraContinuityMemory", Json::array({"my sister is maya"}));
  ASSERT_EQ(forgotten["result"]["memoryRecords"].size(), 1u) << forgotten.dump();
  EXPECT_EQ(forgotten["result"]["memoryRecords"][0]["hidden"], true);
  EXPECT_EQ(c.call_and_wait("memory.loadIvraContinuityMeta", Json::array())["result"]["memoryBank"], Json::array());
  // Extraction rewrites the phrasing into a labelled line.
  Json candidates = c.call_and_wait("memory.extractIvraMemoryCandidates", Json::array({"My sister's name is Maya."}));
  EXPECT_EQ(candidates["result"][0]["text"], "Sister: Maya.");
  // The key lowercases non-ASCII letters and drops the comma.
  Json key = c.call_and_wait("memory.ivraMemoryLineKey", Json::array({"Élodie, MA SŒUR"}));
  EXPECT_EQ(key["result"], "élodie ma sœur");
  Json status = c.call_and_wait("memory.loadIvraContinuitySyncStatus", Json::array());
  EXPECT_EQ(status["result"]["state"], "idle");
}

// What the memory keeps between reads follows every change of the stored records: its own
// operations, a value written straight into the store, and another process writing the same file.
TEST(ContinuityReadsKept, EveryChangeOfTheStoredMemoryIsSeenByTheNextRead) {
  // `mkdtemp` replaces the `XXXXXX` in place, so the template must be a writable array.
  char pattern[] = "/tmp/ivra-memory-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  {
    // Both connections open the same file, as two processes sharing a data folder would. The inner
    // block closes them before the directory is removed.
    auto store = KvStore::open(dir + "/store.sqlite3").value();
    auto other = KvStore::open(dir + "/store.sqlite3").value();
    Environment environment{kNow, 7};
    InlineScheduler scheduler;
    Services services{*store, environment, scheduler, dir};
    setContinuitySignedInForTesting(services, false);
    // Collects only the visible, approved record texts and sorts them, so the comparisons do not
    // depend on record order.
    auto texts = [&] {
      std::vector<std::string> out;
      auto view = loadIvraContinuityView(services);
      EXPECT_TRUE(view.ok());
      for (const auto& record : view.value()->map.records()) {
        if (record.visible_approved()) out.push_back(record.text);
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    // Each step below changes the stored records by a different path and checks that the next view
    // reflects it.
    ASSERT_TRUE(rememberIvraMemoryAcrossChats(services, "Walks the dog before work.", Json::object()).ok());
    EXPECT_EQ(texts(), (std::vector<std::string>{"Walks the dog before work."}));
    // Unchanged: the same shared view comes back.
    EXPECT_EQ(loadIvraContinuityView(services).value(), loadIvraContinuityView(services).value());

    ASSERT_TRUE(forgetIvraContinuityMemory(services, "Walks the dog before work.").ok());
    EXPECT_TRUE(texts().empty());

    // Another connection (a second process on the same data folder) adds a record.
    Json meta = loadIvraContinuityMeta(services).value();
    // Written straight into the store, this record goes through no remember call.
    Json record = {{"key", "tea"}, {"text", "Drinks green tea at night."}, {"approvalStatus", "approved"},
                   {"source", "user"}, {"updatedAt", kNow + 5}};
    ASSERT_TRUE(other->setItem(continuityRecordStoreKey("tea"), record.dump()).ok());
    // Replacing the index with one listing only `tea` is what makes the new record part of the
    // memory.
    ASSERT_TRUE(other->setItem(std::string(keys::MEMORY_RECORDS_INDEX_KEY),
                               Json{{"version", 1}, {"keys", {"tea"}}}.dump())
                    .ok());
    EXPECT_EQ(texts(), (std::vector<std::string>{"Drinks green tea at night."}));

    // A value written straight through this store is seen too.
    record["text"] = "Drinks chamomile tea at night.";
    // A direct write through the same connection, without the memory functions, must also be seen
    // by the next read.
    ASSERT_TRUE(store->setItem(continuityRecordStoreKey("tea"), record.dump()).ok());
    EXPECT_EQ(texts(), (std::vector<std::string>{"Drinks chamomile tea at night."}));
  }
  // Runs after the block, once both connections have been destroyed.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ivra::memory
