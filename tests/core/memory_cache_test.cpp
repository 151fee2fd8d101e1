// The memory is kept parsed between operations while the store says nothing changed. These tests
// hold it to what the store has: two cores on one folder changing the memory at the same time lose
// nothing, a value changed by another connection is read again, and a change that failed to save
// leaves nothing of itself in what is kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "frame/store/key_catalogue.h"
#include "memory/continuity_store.h"
#include "memory/profile_archive.h"
#include "runtime/core.h"
#include "test_support.h"
#include "frame/store/kv_store.h"

namespace ivra::memory {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kNow = 1767225600000;

class MemoryCache : public ::testing::Test {
 protected:
  fs::path folder_;

  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("ivra-memory-cache-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::unique_ptr<Core> open_core() {
    return Core::open(CoreOptions{.data_dir = folder_.string(), .environment = std::make_unique<Environment>(kNow, 7), .store = nullptr}).value();
  }
  std::unique_ptr<KvStore> open_store() { return KvStore::open(store_path_in(folder_.string())).value(); }

  // Text -> record of the memory as a fresh connection reads it.
  std::map<std::string, Json> records_on_disk() {
    auto store = open_store();
    Environment environment(kNow, 7);
    ivra::testing::InlineScheduler scheduler;
    Services services(*store, environment, scheduler, folder_.string());
    std::map<std::string, Json> out;
    Json meta = loadIvraContinuityMeta(services).value();
    for (const auto& record : meta["memoryRecords"]) out[record["text"]] = record;
    return out;
  }
};

// Lines that share no run of five words, so forgetting one never takes another with it.
std::string line(const char* who, int i) {
  static const char* topics[] = {"garden", "sea", "piano", "kitchen", "bicycle", "library"};
  return std::string(who) + " keeps note " + std::to_string(i) + " about " + topics[i % 6] + ".";
}

TEST_F(MemoryCache, TwoCoresOnOneFolderInterleavingRememberAndForgetLoseNothing) {
  auto a = open_core();
  auto b = open_core();
  // Both start from one memory, so each holds it parsed before the other writes.
  ASSERT_TRUE(a->call_and_wait("memory.rememberIvraMemoryAcrossChats", Json::array({line("Shared", 0)})).contains("result"));
  ASSERT_TRUE(b->call_and_wait("memory.loadIvraContinuityMeta", Json::array()).contains("result"));
  ASSERT_TRUE(a->call_and_wait("memory.loadIvraContinuityMeta", Json::array()).contains("result"));

  constexpr int kRounds = 12;
  auto work = [&](Core& core, const char* who) {
    for (int i = 0; i < kRounds; ++i) {
      Json remembered = core.call_and_wait("memory.rememberIvraMemoryAcrossChats", Json::array({line(who, i)}));
      EXPECT_TRUE(remembered.contains("result")) << remembered.dump();
      // Every third line is forgotten again, by the same core.
      if (i % 3 == 2) {
        Json forgotten = core.call_and_wait("memory.forgetIvraContinuityMemory", Json::array({line(who, i)}));
        EXPECT_TRUE(forgotten.contains("result")) << forgotten.dump();
      }
    }
  };
  std::thread first([&] { work(*a, "First"); });
  std::thread second([&] { work(*b, "Second"); });
  first.join();
  second.join();

  auto check = [&](const std::map<std::string, Json>& records, const std::string& seen_by) {
    SCOPED_TRACE(seen_by);
    for (const char* who : {"First", "Second"}) {
      for (int i = 0; i < kRounds; ++i) {
        auto found = records.find(line(who, i));
        ASSERT_NE(found, records.end()) << "lost: " << line(who, i);
        bool forgotten = i % 3 == 2;
        EXPECT_EQ(found->second["hidden"], forgotten) << line(who, i);
        EXPECT_EQ(found->second["approvalStatus"], forgotten ? "rejected" : "approved") << line(who, i);
      }
    }
    EXPECT_TRUE(records.count(line("Shared", 0)));
  };
  check(records_on_disk(), "a fresh connection");
  // Each core, with whatever it kept, sees the other's changes too.
  for (Core* core : {a.get(), b.get()}) {
    std::map<std::string, Json> seen;
    Json loaded = core->call_and_wait("memory.loadIvraContinuityMeta", Json::array());
    for (const auto& record : loaded["result"]["memoryRecords"]) seen[record["text"]] = record;
    check(seen, core == a.get() ? "core a" : "core b");
  }
}

// Changes made by another connection, straight to the stored keys, after this one parsed the
// memory: the next read shows them, and the next change keeps them.
TEST_F(MemoryCache, AValueChangedBehindTheKeptCopyIsReadAgain) {
  auto mine = open_store();
  Environment environment(kNow, 7);
  ivra::testing::InlineScheduler scheduler;
  Services services(*mine, environment, scheduler, folder_.string());
  setContinuitySignedInForTesting(services, false);
  const std::string kept = "Enjoys long walks by the river on Sundays.";
  const std::string other = "Plays the cello in a small orchestra.";
  ASSERT_TRUE(rememberIvraMemoryAcrossChats(services, kept, Json::object()).ok());
  ASSERT_TRUE(rememberIvraMemoryAcrossChats(services, other, Json::object()).ok());
  ASSERT_TRUE(loadIvraContinuityMeta(services).ok());

  auto theirs = open_store();
  const std::string record_key = continuityRecordStoreKey(ivraContinuityMemoryLineKey(kept));
  Json record = Json::parse(theirs->getItem(record_key).value().value());
  record["priority"] = "pinned";
  record["pinnedAt"] = kNow;
  record["pinSource"] = "user";
  record["updatedAt"] = kNow + 5;
  ASSERT_TRUE(theirs->setItem(record_key, record.dump()).ok());

  auto find = [](const Json& meta, const std::string& text) {
    for (const auto& r : meta["memoryRecords"]) {
      if (r["text"] == text) return r;
    }
    return Json();
  };
  EXPECT_EQ(find(loadIvraContinuityMeta(services).value(), kept)["priority"], "pinned");
  // A change of another line, made from this connection, does not write back the old copy.
  ASSERT_TRUE(pinIvraContinuityMemory(services, other).ok());
  Json after = Json::parse(theirs->getItem(record_key).value().value());
  EXPECT_EQ(after["priority"], "pinned");
  EXPECT_EQ(find(loadIvraContinuityMeta(services).value(), other)["priority"], "pinned");

  // A record added behind the copy's back, with its index entry, is kept by the next change here
  // (a kept copy that missed it would write the index without it).
  const std::string added = "Keeps a small herb garden on the balcony.";
  Json record_added = Json::parse(theirs->getItem(record_key).value().value());
  record_added["key"] = ivraContinuityMemoryLineKey(added);
  record_added["text"] = added;
  record_added["priority"] = "normal";
  record_added.erase("pinnedAt");
  record_added.erase("pinSource");
  ASSERT_TRUE(theirs->setItem(continuityRecordStoreKey(ivraContinuityMemoryLineKey(added)), record_added.dump()).ok());
  Json index = Json::parse(theirs->getItem(std::string(keys::MEMORY_RECORDS_INDEX_KEY)).value().value());
  index["keys"].push_back(ivraContinuityMemoryLineKey(added));
  ASSERT_TRUE(theirs->setItem(std::string(keys::MEMORY_RECORDS_INDEX_KEY), index.dump()).ok());
  ASSERT_TRUE(rememberIvraMemoryAcrossChats(services, "Bakes bread with the children on Saturdays.", Json::object()).ok());
  EXPECT_FALSE(find(loadIvraContinuityMeta(services).value(), added).is_null());
  Json index_after = Json::parse(theirs->getItem(std::string(keys::MEMORY_RECORDS_INDEX_KEY)).value().value());
  EXPECT_NE(std::find(index_after["keys"].begin(), index_after["keys"].end(), Json(ivraContinuityMemoryLineKey(added))),
            index_after["keys"].end());
}

// A change whose write failed leaves the memory as stored, in the store and in what is kept.
TEST_F(MemoryCache, AFailedChangeLeavesNothingInTheKeptCopy) {
  ivra::testing::InMemoryServices env(kNow);
  setContinuitySignedInForTesting(env.services, false);
  const std::string text = "Walks the dog before work every morning.";
  ASSERT_TRUE(rememberIvraMemoryAcrossChats(env.services, text, Json::object()).ok());
  Json before = loadIvraContinuityMeta(env.services).value();
  struct Case {
    const char* name;
    std::function<Result<Json>()> change;
  };
  const std::vector<Case> cases = {
      {"remember", [&] { return rememberIvraMemoryAcrossChats(env.services, "Bakes bread on Saturdays.", Json::object()); }},
      {"pin", [&] { return pinIvraContinuityMemory(env.services, text); }},
      {"edit", [&] { return replaceIvraContinuityMemory(env.services, text, "Walks the dog after work every evening."); }},
      {"forget", [&] { return forgetIvraContinuityMemory(env.services, text); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.store->fail_writes_for_testing(true);
    EXPECT_FALSE(c.change().ok());
    env.store->fail_writes_for_testing(false);
    EXPECT_EQ(loadIvraContinuityMeta(env.services).value(), before);
  }
}

// One memory kept two ways, seeded alike: with the in-place writes, and the whole way as their
// reference.
struct TwoWays {
  ivra::testing::InMemoryServices in_place{kNow}, whole{kNow};

  TwoWays(bool signed_in, const std::function<void(Services&)>& seed) {
    setContinuityInPlaceWritesForTesting(whole.services, false);
    for (auto* env : {&in_place, &whole}) {
      setContinuitySignedInForTesting(env->services, signed_in);
      seed(env->services);
    }
  }
  static auto everything(KvStore& store) { return store.multiGet(store.getAllKeys().value()).value(); }
  // Moves both clocks on by `advance`, runs `action` both ways, and checks that both give the same
  // answer and leave the same store.
  void run(int64_t advance, const std::function<Result<Json>(Services&)>& action) {
    for (auto* env : {&in_place, &whole}) env->environment.clock.pin(env->environment.clock.now_ms() + advance);
    auto short_way = action(in_place.services);
    auto whole_way = action(whole.services);
    ASSERT_TRUE(short_way.ok()) << short_way.status().message();
    ASSERT_TRUE(whole_way.ok()) << whole_way.status().message();
    EXPECT_EQ(short_way.value(), whole_way.value());
    EXPECT_EQ(everything(*in_place.store), everything(*whole.store));
  }
};

// The person's actions change the kept records in place and write only what changed. Every
// action, taken that way and the whole way (every record normalised and compared) over the same
// memory, leaves the same keys and values in the store and gives the same answer; and the kept
// memory is what a fresh read of the store finds. Times repeat on purpose: equal times keep the
// order the whole way leaves them in.
TEST(MemoryInPlaceWrites, EveryActionStoresAndAnswersWhatTheWholeWayDoes) {
  const std::string sister = "My sister Maya lives in Porto.";
  const std::string aunt = "Aunt Rosa lives in Lisbon.";
  const std::string aunt_longer = "Aunt Rosa lives in Lisbon with her two cats.";
  const std::string pending = "I was diagnosed with depression last year.";
  const std::string chess = "Plays chess with Omar on Sundays.";
  auto seed = [&](Services& services) {
    Json old_records = Json::array();
    for (int i = 0; i < 30; ++i) {
      old_records.push_back({{"key", "old " + std::to_string(i)}, {"text", "Old habit number " + std::to_string(i) + " of the winter."},
                             {"approvalStatus", "approved"}, {"source", "ai"}, {"updatedAt", kNow - 90000000 + i}});
    }
    CompactionOptions compaction;
    compaction.now = kNow - 50000000;
    compaction.triggerApprovedCount = 1;
    compaction.targetApprovedCount = 1;
    Json chunks = compactContinuityMemoryMeta(Json{{"memoryRecords", old_records}}, compaction).archivedChunks;
    ASSERT_TRUE(saveIvraMemoryArchive(services, Json{{"chunks", chunks}, {"updatedAt", kNow}}).ok());
    Json records = Json::array();
    auto add = [&](const std::string& key, const std::string& text, const char* status, int64_t at, const char* priority = "normal") {
      records.push_back({{"key", key}, {"text", text}, {"approvalStatus", status}, {"source", "ai"}, {"priority", priority},
                         {"sensitivity", std::string(status) == "pending_approval" ? "sensitive" : "low"}, {"updatedAt", at}});
    };
    add("sister", sister, "approved", kNow - 5000, "pinned");
    add("aunt", aunt, "approved", kNow - 4000);
    add("aunt longer", aunt_longer, "approved", kNow - 4000);
    add("pending", pending, "pending_approval", kNow - 4000);
    add("candidate", "Might like sailing in summer.", "candidate", kNow - 3000);
    for (int i = 0; i < 12; ++i) add("line " + std::to_string(i), "Enjoys hobby number " + std::to_string(i) + " at weekends.", "approved", kNow - 2000 + i / 3);
    ASSERT_TRUE(persistIvraContinuityMeta(services, Json{{"version", 5}, {"memoryRecords", records}, {"updatedAt", kNow - 1000}}).ok());
  };
  constexpr auto kShort = MemoryAnswer::Changes;
  struct Step {
    const char* name;
    int64_t advance;
    std::function<Result<Json>(Services&)> action;
  };
  const std::vector<Step> steps = {
      {"remember a new line", 1000, [](Services& s) { return rememberIvraMemoryAcrossChats(s, "Bakes bread on Saturdays.", Json::object(), kShort); }},
      {"remember it again at the same time", 0, [](Services& s) { return rememberIvraMemoryAcrossChats(s, "bakes bread on saturdays", Json::object(), kShort); }},
      {"pin it", 0, [](Services& s) { return pinIvraContinuityMemory(s, "Bakes bread on Saturdays.", kShort); }},
      {"remember another at the same time", 0, [&](Services& s) { return rememberIvraMemoryAcrossChats(s, chess, Json::object(), kShort); }},
      {"approve a pending line", 1000, [&](Services& s) { return approveIvraPendingMemory(s, pending, kShort); }},
      {"unpin", 0, [](Services& s) { return unpinIvraContinuityMemory(s, "Bakes bread on Saturdays.", kShort); }},
      {"pin by key", 0, [](Services& s) { return pinIvraContinuityMemory(s, "line 4", kShort); }},
      {"edit to new words", 1000, [&](Services& s) { return replaceIvraContinuityMemory(s, chess, "Plays chess with Omar on Fridays.", kShort); }},
      {"edit onto another line", 1000,
       [](Services& s) { return replaceIvraContinuityMemory(s, "Enjoys hobby number 2 at weekends.", "Enjoys hobby number 3 at weekends.", kShort); }},
      {"forget a line another one quotes", 1000, [&](Services& s) { return forgetIvraContinuityMemory(s, aunt, kShort); }},
      {"forget an archived line", 1000, [](Services& s) { return forgetIvraContinuityMemory(s, "Old habit number 4 of the winter.", kShort); }},
      {"forget a line never remembered", 0, [](Services& s) { return forgetIvraContinuityMemory(s, "Something said only once.", kShort); }},
      {"restore an archived line", 1000, [](Services& s) { return restoreIvraArchivedContinuityMemory(s, Json("Old habit number 7 of the winter."), Json{{"pin", true}}, kShort); }},
      {"count recalls", 1000, [&](Services& s) { return trackIvraContinuityRecall(s, Json::array({"line 5", sister, "no such line"}), kShort); }},
      {"remember the edited-away words again", 1000, [&](Services& s) { return rememberIvraMemoryAcrossChats(s, chess, Json::object(), kShort); }},
      {"reject", 1000, [](Services& s) { return rejectIvraPendingMemory(s, "Might like sailing in summer.", kShort); }},
      {"pin what is not there", 0, [](Services& s) { return pinIvraContinuityMemory(s, "Nothing like this.", kShort); }},
  };
  for (bool signed_in : {false, true}) {
    SCOPED_TRACE(signed_in ? "signed in" : "signed out");
    TwoWays ways(signed_in, seed);
    auto& in_place = ways.in_place;
    ASSERT_EQ(TwoWays::everything(*in_place.store), TwoWays::everything(*ways.whole.store));
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      ways.run(step.advance, step.action);
      if (::testing::Test::HasFatalFailure()) return;
    }
    // The kept memory is what the store holds.
    Services fresh(*in_place.store, in_place.environment, in_place.scheduler, "");
    EXPECT_EQ(loadIvraContinuityMeta(in_place.services).value(), loadIvraContinuityMeta(fresh).value());
    EXPECT_EQ(loadIvraContinuityMeta(in_place.services).value(), loadIvraContinuityMeta(ways.whole.services).value());
  }
}

// The records index is edited in place as records move: keys that hold quotes, commas,
// backslashes or letters outside ASCII, or that read like a piece of another key's text, must
// still leave the index exactly as listing every key again would.
TEST(MemoryInPlaceWrites, KeysThatLookLikeThePunctuationOfTheIndexMoveAsTheWholeWayMovesThem) {
  const std::vector<std::string> keys = {"a", "a\",\"b", "b", "\\", "\\\"", ",", "a,b", "caf\u00e9 ol\u00e9", "\"b\""};
  auto seed = [&](Services& services) {
    Json records = Json::array();
    for (size_t i = 0; i < keys.size(); ++i) {
      records.push_back({{"key", keys[i]}, {"text", "Remembers the odd key number " + std::to_string(i) + " well."},
                         {"approvalStatus", "approved"}, {"source", "ai"}, {"updatedAt", kNow - 5000 + static_cast<int64_t>(i % 3)}});
    }
    ASSERT_TRUE(persistIvraContinuityMeta(services, Json{{"version", 5}, {"memoryRecords", records}, {"updatedAt", kNow - 1000}}).ok());
  };
  TwoWays ways(false, seed);
  auto& in_place = ways.in_place;
  // Each key in turn is pinned (it moves to the front), then some are edited away and forgotten.
  int step = 0;
  auto both = [&](const std::function<Result<Json>(Services&)>& action) {
    SCOPED_TRACE("step " + std::to_string(step++));
    ways.run((step % 2) * 1000, action);
  };
  for (const auto& key : keys) both([&](Services& s) { return pinIvraContinuityMemory(s, key, MemoryAnswer::Changes); });
  both([&](Services& s) { return replaceIvraContinuityMemory(s, keys[1], "A new line about the quoted key.", MemoryAnswer::Changes); });
  both([&](Services& s) { return forgetIvraContinuityMemory(s, "Remembers the odd key number 6 well.", MemoryAnswer::Changes); });
  both([&](Services& s) { return rememberIvraMemoryAcrossChats(s, "Remembers the odd key number 3 well.", Json::object(), MemoryAnswer::Changes); });
  both([&](Services& s) { return unpinIvraContinuityMemory(s, keys[4], MemoryAnswer::Changes); });
  Services fresh(*in_place.store, in_place.environment, in_place.scheduler, "");
  EXPECT_EQ(loadIvraContinuityMeta(in_place.services).value(), loadIvraContinuityMeta(fresh).value());
}

// The short answer names only what the action touched.
TEST(MemoryInPlaceWrites, TheShortAnswerHoldsTheTouchedRecordsOnly) {
  ivra::testing::InMemoryServices env(kNow);
  setContinuitySignedInForTesting(env.services, false);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(rememberIvraMemoryAcrossChats(env.services, line("Someone", i), Json::object(), MemoryAnswer::Changes).ok());
  }
  Json pinned = pinIvraContinuityMemory(env.services, line("Someone", 2), MemoryAnswer::Changes).value();
  ASSERT_EQ(pinned["memoryRecords"].size(), 1u);
  EXPECT_EQ(pinned["memoryRecords"][0]["text"], line("Someone", 2));
  EXPECT_EQ(pinned["memoryRecords"][0]["priority"], "pinned");
  EXPECT_EQ(pinned["continuityMetrics"]["approvedCount"], 5);
  Json forgotten = forgetIvraContinuityMemory(env.services, line("Someone", 3), MemoryAnswer::Changes).value();
  ASSERT_EQ(forgotten["memoryRecords"].size(), 1u);
  EXPECT_EQ(forgotten["memoryRecords"][0]["hidden"], true);
  EXPECT_EQ(forgotten["continuityMetrics"]["approvedCount"], 4);
  Json remembered = rememberIvraMemoryAcrossChats(env.services, line("Someone", 2), Json::object(), MemoryAnswer::Changes).value();
  EXPECT_EQ(remembered["previousMeta"]["memoryRecords"][0]["priority"], "pinned");
  EXPECT_EQ(remembered["meta"]["memoryRecords"].size(), 1u);
  EXPECT_EQ(remembered["record"]["text"], line("Someone", 2));
  Json missing = pinIvraContinuityMemory(env.services, "Never said.", MemoryAnswer::Changes).value();
  EXPECT_EQ(missing["memoryRecords"], Json::array());
}

}  // namespace
}  // namespace ivra::memory
