/*
 * Tests two archiving paths. Long chat threads get their older messages folded into numbered
 * summary chunks, with anchors, tags and an importance score. Important chunks may promote a few
 * of the person's lines into continuity memory. Profile memory is compacted by moving approved
 * records beyond a target count into chunk keys under an archive index. The tests also cover
 * forgetting, restoring, moving the legacy layout and merging archives. Each test uses an
 * in-memory store, a fixed clock and an inline scheduler, with continuity signed out, and checks
 * that unreadable or failed writes leave every stored value unchanged.
 */
#include "memory/thread_archive.h"

#include <gtest/gtest.h>

#include "threads/threads.h"
#include "frame/store/key_catalogue.h"
#include "memory/continuity_store.h"
#include "memory/profile_archive.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "test_support.h"

namespace ivra::memory {
namespace {

using ivra::testing::InlineScheduler;

// Fixed clock shared by Environment, the message timestamps and the record times.
constexpr int64_t kNow = 1736157600000;

class ArchiveTest : public ::testing::Test {
 protected:
  std::unique_ptr<KvStore> store = KvStore::open_in_memory();
  Environment environment{kNow, 5};
  InlineScheduler scheduler;
  Services services{*store, environment, scheduler, ""};

  // Every test starts with continuity signed out.
  void SetUp() override { setContinuitySignedInForTesting(services, false); }

  // Returns null JSON for an absent key. It parses with exceptions on, so it is only used on keys
  // the code under test wrote.
  Json stored(const std::string& key) {
    auto value = store->getItem(key).value();
    return value ? Json::parse(*value) : Json();
  }
  // A snapshot of every key and value, compared before and after to show that a failing call wrote
  // nothing.
  std::vector<MaybeKeyValue> everything() { return store->multiGet(store->getAllKeys().value()).value(); }

  // A short exchange: even indexes are the person's, odd ones Ivra's.
  static Json message(size_t i, const std::string& user_text = "") {
    // Even indexes belong to the person and odd ones to the assistant, so any 40 consecutive
    // messages hold 20 from the person.
    bool user = i % 2 == 0;
    // The default text carries the index, so every line from the person differs.
    std::string text = user ? (user_text.empty() ? "Today was okay at work number " + std::to_string(i) : user_text)
                            : "Thanks for telling me about that.";
    // Timestamps start 1,000,000 ms before kNow and step by one second, so time order matches
    // index order.
    return Json{{"id", (user ? "u-" : "a-") + std::to_string(i)},
                {"role", user ? "user" : "assistant"},
                {"text", text},
                {"ts", kNow - 1000000 + static_cast<int64_t>(i) * 1000}};
  }
  static Json thread_of(size_t count) {
    Json messages = Json::array();
    for (size_t i = 0; i < count; ++i) messages.push_back(message(i));
    return messages;
  }

  // Approved records, the oldest first, each with its own text and time.
  static Json meta_with_records(size_t count, const std::function<void(Json&, size_t)>& shape = nullptr) {
    Json records = Json::array();
    for (size_t i = 0; i < count; ++i) {
      // createdAt and updatedAt rise by 1 ms per index, so "note 0" is the oldest. Compaction,
      // which prefers keeping newer records, removes records in index order.
      Json record = {{"key", "note " + std::to_string(i)},
                     {"text", "Note " + std::to_string(i) + " about the garden."},
                     {"source", "ai"},
                     {"recordType", "general"},
                     {"approvalStatus", "approved"},
                     {"confidence", 0.6},
                     {"createdAt", kNow - 1000000 + static_cast<int64_t>(i)},
                     {"updatedAt", kNow - 1000000 + static_cast<int64_t>(i)}};
      // The optional callback edits a record in place before it is added.
      if (shape) shape(record, i);
      records.push_back(record);
    }
    return Json{{"version", 5}, {"memoryRecords", records}, {"updatedAt", kNow}};
  }
};

TEST_F(ArchiveTest, ThreadIsArchivedAtEightyMessagesAndAgainAfterTwentyMore) {
  // Every save runs the archive pass, as the chat does after each message.
  struct Step {
    size_t messages;
    size_t chunks;
    const char* state;
  };
  // The first chunk appears at 80 messages and the second at 100. Between those counts the archive
  // stays at one chunk, and below 80 the thread is only measured.
  const Step steps[] = {{79, 0, "measured"}, {80, 1, "archived"}, {99, 1, "archived"}, {100, 2, "archived"}};
  Json messages = Json::array();
  for (const auto& step : steps) {
    while (messages.size() < step.messages) {
      messages.push_back(message(messages.size()));
      // Saving after each added message runs the archive pass at every count, as the chat does.
      ASSERT_TRUE(conversation::saveThreadMessages(services, "t1", messages).ok());
    }
    Json archive = loadIvraThreadArchive(services, "t1").value();
    ASSERT_EQ(archive["chunks"].size(), step.chunks) << step.messages;
    Json entry = conversation::findThreadEntry(services, "t1").value();
    EXPECT_EQ(entry["compactionState"], step.state) << step.messages;
    EXPECT_EQ(entry["archiveChunkCount"], step.chunks) << step.messages;
    // Archiving only summarises; every message stays in the thread.
    EXPECT_EQ(conversation::loadThreadMessages(services, "t1").value().size(), step.messages);  // nothing deleted
  }
  Json archive = loadIvraThreadArchive(services, "t1").value();
  const Json& first = archive["chunks"][0];
  EXPECT_EQ(first["chunkId"], "chunk_001");
  EXPECT_EQ(first["startMessageIndex"], 0);
  // At 80 messages the first 40 (indexes 0 to 39) are archived, leaving the newest 40 raw.
  EXPECT_EQ(first["endMessageIndex"], 39);
  EXPECT_EQ(first["messageCount"], 40);
  EXPECT_EQ(first["userMessageCount"], 20);
  const Json& second = archive["chunks"][1];
  EXPECT_EQ(second["chunkId"], "chunk_002");
  EXPECT_EQ(second["startMessageIndex"], 40);
  // At 100 messages the next 20 (indexes 40 to 59) are archived, leaving 60 to 99 as the
  // 40-message raw window.
  EXPECT_EQ(second["endMessageIndex"], 59);
  EXPECT_EQ(archive["archivedMessageCount"], 60);
  EXPECT_EQ(archive["rawWindowMessageCount"], 40);
  EXPECT_EQ(archive["rawWindowStartTs"], messages[60]["ts"]);
  EXPECT_EQ(archive["rawWindowEndTs"], messages[99]["ts"]);
  Json entry = conversation::findThreadEntry(services, "t1").value();
  // The thread entry copies the overall span: the start of the first chunk and the end of the last
  // one.
  EXPECT_EQ(entry["oldestArchivedTs"], first["startTs"]);
  EXPECT_EQ(entry["newestArchivedTs"], second["endTs"]);
  EXPECT_EQ(entry["archivedMessageCount"], 60);
  EXPECT_EQ(entry["compactionVersion"], 1);
}

TEST_F(ArchiveTest, LongShortThreadHasNothingBeforeItsRawWindow) {
  Json messages = Json::array();
  // Thirty messages of 1,000 characters each: long in text but under the count, and no chunk is
  // made.
  for (size_t i = 0; i < 30; ++i) messages.push_back(message(i, std::string(1000, 'w')));
  auto result = ensureIvraThreadArchive(services, "t2", messages);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value()["changed"], false);
  EXPECT_EQ(result.value()["patch"]["compactionState"], "measured");
  // Nothing is written for an unarchived thread, not even an empty archive.
  EXPECT_FALSE(store->getItem(threadArchiveStoreKey("t2")).value());
}

TEST_F(ArchiveTest, ChunkSummaryAnchorsAndTags) {
  // A span without a word of the person's: with only short replies of Ivra's nothing is worth quoting;
  // a longer reply of Ivra's is still quoted.
  struct QuietCase {
    std::string reply;
    std::string summary;
  };
  for (const QuietCase& c : std::vector<QuietCase>{
           {"I hear you.", "You had an earlier support conversation in this thread."},
           {"Thanks for telling me about that.", "Earlier in this thread, Thanks for telling me about that."}}) {
    Json messages = Json::array();
    for (size_t i = 0; i < 80; ++i) {
      Json m = message(i);
      // The comma operator makes both assignments, giving the first 40 messages to the assistant.
      if (i < 40) m["role"] = "assistant", m["text"] = c.reply;
      messages.push_back(m);
    }
    // The reply length goes into the thread id, so the two cases use separate archives.
    Json quiet = ensureIvraThreadArchive(services, "quiet" + std::to_string(c.reply.size()), messages)
                     .value()["archive"]["chunks"][0];
    EXPECT_EQ(quiet["summary"], c.summary);
    EXPECT_EQ(quiet["userMessageCount"], 0);
  }

  Json spoken = thread_of(80);
  spoken[0]["text"] = "I feel anxious about my exam next week and I want to plan my study time.";
  spoken[2]["text"] = "My sister's name is Maya and she helps me study.";
  auto result = ensureIvraThreadArchive(services, "spoken", spoken, Json{{"topicKey", "stress"}});
  ASSERT_TRUE(result.ok());
  Json chunk = result.value()["archive"]["chunks"][0];
  std::string summary = chunk["summary"];
  // The summary opens with the person's first line and joins a later one with " Then ".
  EXPECT_EQ(summary.rfind("Earlier in this thread, I feel anxious about my exam", 0), 0u) << summary;
  EXPECT_NE(summary.find(" Then "), std::string::npos);
  // Topic tags come from the topicKey passed in the meta argument.
  EXPECT_EQ(chunk["topicTags"], Json::array({"stress"}));
  EXPECT_EQ(chunk["events"][0], spoken[0]["text"]);
  EXPECT_EQ(chunk["emotionTags"][0], spoken[0]["text"]);
  // The line naming the sister becomes a person entry in the form "Sister: Maya.".
  EXPECT_EQ(chunk["people"], Json::array({"Sister: Maya."}));
  EXPECT_EQ(chunk["anchors"].size(), 6u);
  // Counted over every role: Ivra's twenty "about"s and the person's one outnumber "today" (18).
  EXPECT_EQ(chunk["anchors"], Json::array({"about", "thanks", "telling", "today", "okay", "work"}));
  // 0.34 + 20/40 capped at 0.25 + 6/10 capped at 0.15 + 0.14 (anxious) + 0.12 (plan, exam)
  EXPECT_DOUBLE_EQ(chunk["importance"].get<double>(), 1.0);
  // The part of the source hash after the first colon is the timestamp of message 39, the chunk's
  // last message.
  EXPECT_EQ(chunk["sourceHash"].get<std::string>().substr(chunk["sourceHash"].get<std::string>().find(':') + 1),
            std::to_string(spoken[39]["ts"].get<int64_t>()));
}

TEST_F(ArchiveTest, ImportantChunkPromotesAtMostTwoNewLines) {
  Json messages = thread_of(80);
  messages[0]["text"] = "My sister's name is Maya. I feel anxious and I want to plan better.";
  messages[2]["text"] = "My therapist is Dr. Lee and my goal is to sleep by eleven.";
  messages[4]["text"] = "My partner is Sam and I will set a boundary with my boss.";
  // One of the lines is already remembered: it is never promoted again.
  ASSERT_TRUE(rememberIvraMemoryAcrossChats(services, "Sister: Maya.", Json::object()).ok());
  auto result = ensureIvraThreadArchive(services, "t3", messages);
  ASSERT_TRUE(result.ok());
  Json chunk = result.value()["archive"]["chunks"][0];
  // The three lines are packed with people, feelings, plans and goals so that the chunk clears the
  // 0.55 level at which promotion happens.
  ASSERT_GE(chunk["importance"].get<double>(), 0.55);
  Json promoted = chunk["promotedMemoryKeys"];
  EXPECT_GE(promoted.size(), 1u);
  EXPECT_LE(promoted.size(), 2u);
  EXPECT_EQ(std::find(promoted.begin(), promoted.end(), Json("sister maya")), promoted.end());
  Json meta = loadIvraContinuityMeta(services).value();
  for (const auto& key : promoted) {
    bool found = false;
    for (const auto& record : meta["memoryRecords"]) {
      if (record["key"] == key) {
        found = true;
        // Promoted records are marked as coming from the archive and carry the thread they came
        // from.
        EXPECT_EQ(record["source"], "archive");
        EXPECT_EQ(record["sourceThreadId"], "t3");
      }
    }
    EXPECT_TRUE(found) << key;
  }
  // The promoted keys are saved in the stored archive exactly as returned.
  EXPECT_EQ(loadIvraThreadArchive(services, "t3").value()["chunks"][0]["promotedMemoryKeys"], promoted);
}

TEST_F(ArchiveTest, LowImportanceChunkPromotesNothing) {
  Json messages = thread_of(80);
  // With the first 40 messages given to the assistant, the chunk has no words from the person.
  for (size_t i = 0; i < 40; ++i) messages[i]["role"] = "assistant";
  messages[1]["text"] = "My sister's name is Maya.";  // not the person's words: not extracted
  Json chunk = ensureIvraThreadArchive(services, "t4", messages).value()["archive"]["chunks"][0];
  EXPECT_LT(chunk["importance"].get<double>(), 0.55);
  EXPECT_TRUE(chunk["promotedMemoryKeys"].empty());
  // Below the importance level no memory record is created at all.
  EXPECT_TRUE(loadIvraContinuityMeta(services).value()["memoryRecords"].empty());
}

TEST_F(ArchiveTest, UnreadableArchiveIsNeverReplaced) {
  ASSERT_TRUE(store->setItem(threadArchiveStoreKey("t5"), "{broken").ok());
  auto before = everything();
  // The unreadable archive is reported as kCorruption rather than replaced, and the snapshot shows
  // no write of any kind.
  EXPECT_EQ(ensureIvraThreadArchive(services, "t5", thread_of(80)).status().code(), StatusCode::kCorruption);
  EXPECT_EQ(everything(), before);
  // Through the save path: the messages are stored, the archive and the archive status are not touched.
  ASSERT_TRUE(conversation::saveThreadMessages(services, "t5", thread_of(80)).ok());
  EXPECT_EQ(store->getItem(threadArchiveStoreKey("t5")).value(), "{broken");
  // The save succeeds for the messages, but the thread entry gets no compaction fields because the
  // archive could not be read.
  EXPECT_FALSE(conversation::findThreadEntry(services, "t5").value().contains("compactionState"));
}

TEST_F(ArchiveTest, FailedArchiveWriteArchivesNothingAndTheNextPassCatchesUp) {
  Json messages = thread_of(80);
  store->fail_writes_for_testing(true);
  // The pass fails while writes fail.
  EXPECT_FALSE(ensureIvraThreadArchive(services, "t6", messages).ok());
  store->fail_writes_for_testing(false);
  // After the failed pass, loading gives an empty chunk list rather than a partial one.
  EXPECT_TRUE(loadIvraThreadArchive(services, "t6").value()["chunks"].empty());
  auto again = ensureIvraThreadArchive(services, "t6", messages);
  ASSERT_TRUE(again.ok());
  // The retry archives the same first span, indexes 0 to 39, so no messages were skipped.
  EXPECT_EQ(again.value()["archive"]["chunks"][0]["endMessageIndex"], 39);
}

// ---- Profile compaction --------------------------------------------------------------------

TEST_F(ArchiveTest, CompactionArchivesTheExcessOverTheTargetInBatchesOldestFirst) {
  struct Case {
    size_t records;
    bool compacted;
    size_t archived;
    std::vector<size_t> chunk_sizes;
  };
  // At 900 records nothing is compacted. At 901 the store keeps 720, so 181 records leave in
  // chunks of 24: seven full chunks (168) plus one of 13.
  const Case cases[] = {{900, false, 0, {}}, {901, true, 181, {24, 24, 24, 24, 24, 24, 24, 13}}};
  for (const auto& c : cases) {
    CompactionOptions options;
    options.now = kNow;
    auto result = compactContinuityMemoryMeta(meta_with_records(c.records), options);
    EXPECT_EQ(result.compacted, c.compacted) << c.records;
    EXPECT_EQ(result.archivedRecordCount, c.archived) << c.records;
    ASSERT_EQ(result.archivedChunks.size(), c.chunk_sizes.size()) << c.records;
    for (size_t i = 0; i < c.chunk_sizes.size(); ++i) {
      EXPECT_EQ(result.archivedChunks[i]["recordCount"], c.chunk_sizes[i]);
      EXPECT_EQ(result.archivedChunks[i]["records"].size(), c.chunk_sizes[i]);
    }
    if (!c.compacted) continue;
    // All records score alike but for their age: the oldest 181 leave, the oldest first.
    EXPECT_EQ(result.archivedChunks[0]["records"][0]["key"], "note 0");
    // Chunk 7, record 12 is index 7 × 24 + 12 = 180, the last record archived.
    EXPECT_EQ(result.archivedChunks[7]["records"][12]["key"], "note 180");
    EXPECT_EQ(result.liveApprovedCount, 720u);
    EXPECT_EQ(result.meta["memoryRecords"].size(), 720u);
    EXPECT_EQ(result.archivedChunks[0]["chunkId"], "memory_chunk_" + std::to_string(kNow) + "_001");
    // The expected hash is the chunk's record count, its first and last keys, and their first and
    // last createdAt times, joined by colons.
    EXPECT_EQ(result.archivedChunks[0]["sourceHash"],
              "24:note 0:note 23:" + std::to_string(kNow - 1000000) + ":" + std::to_string(kNow - 1000000 + 23));
    std::string summary = result.archivedChunks[0]["summary"];
    EXPECT_EQ(summary.rfind("Earlier profile memories included Note 0 about the garden.", 0), 0u) << summary;
  }
}

TEST_F(ArchiveTest, PinnedSensitiveAndRestoredLinesStayButCountAgainstTheTarget) {
  // 100 lines that can never leave, 801 ordinary ones: 720 - 100 = 620 ordinary lines stay.
  Json meta = meta_with_records(901, [](Json& record, size_t i) {
    if (i % 9 == 0 && i < 900) {
      if (i % 3 == 0) record["priority"] = "pinned", record["pinnedAt"] = kNow - 5;
      if (i % 3 != 0 || i % 27 == 9) record["sensitivity"] = "sensitive";
      if (i % 27 == 18) record["source"] = "archive";
    }
  });
  // The fixed lines are counted from the data rather than assumed, so the expectation follows the
  // callback.
  size_t fixed = 0;
  for (const auto& record : meta["memoryRecords"]) {
    fixed += record.value("priority", "") == "pinned" || record.value("sensitivity", "") == "sensitive" ||
             record.value("source", "") == "archive";
  }
  CompactionOptions options;
  options.now = kNow;
  auto result = compactContinuityMemoryMeta(meta, options);
  ASSERT_TRUE(result.compacted);
  // Fixed lines stay but use up places in the 720 target, so 720 − fixed ordinary lines stay and
  // the rest leave. With 100 fixed lines that is 801 − 620 = 181.
  EXPECT_EQ(result.archivedRecordCount, 901 - fixed - (720 - fixed));
  // No record that was pinned, sensitive or from the archive appears in any chunk.
  for (const auto& chunk : result.archivedChunks) {
    for (const auto& record : chunk["records"]) {
      EXPECT_EQ(record["priority"], "normal");
      EXPECT_EQ(record["sensitivity"], "low");
      EXPECT_NE(record["source"], "archive");
    }
  }
}

TEST_F(ArchiveTest, PersistMovesArchivedLinesIntoChunkKeysInOneBatch) {
  ASSERT_TRUE(persistIvraContinuityMeta(services, meta_with_records(901)).ok());
  Json index = stored(std::string(keys::MEMORY_ARCHIVE_INDEX_KEY));
  // Persisting 901 records writes the same eight chunks the compaction test computes, each under
  // its own key.
  ASSERT_EQ(index["chunks"].size(), 8u);
  EXPECT_EQ(index["archivedRecordCount"], 181);
  std::string first_id = index["chunks"][0]["chunkId"];
  EXPECT_EQ(stored(memoryArchiveChunkStoreKey(first_id))["records"].size(), 24u);
  // The archived record's own key is removed, and a tombstone with reason "archived" is written
  // for each archived record.
  EXPECT_FALSE(store->getItem(continuityRecordStoreKey("note 0")).value());
  Json tombstones = stored(std::string(keys::MEMORY_RECORDS_TOMBSTONES_KEY))["tombstones"];
  ASSERT_EQ(tombstones.size(), 181u);
  EXPECT_EQ(tombstones[0]["reason"], "archived");
  Json meta = loadIvraContinuityMeta(services).value();
  EXPECT_EQ(meta["continuityMetrics"]["approvedCount"], 720);
  EXPECT_EQ(meta["continuityMetrics"]["memoryArchiveChunkCount"], 8);
  EXPECT_EQ(meta["continuityMetrics"]["archivedMemoryRecordCount"], 181);
  Json archive = loadIvraMemoryArchive(services).value();
  EXPECT_EQ(archive["chunks"].size(), 8u);

  // The archived line comes back by its text and is no longer compacted.
  auto restored = restoreIvraArchivedContinuityMemory(services, Json("Note 5 about the garden."), Json::object());
  ASSERT_TRUE(restored.ok());
  bool live = false;
  for (const auto& record : restored.value()["memoryRecords"]) {
    if (record["key"] == "note 5") live = record["source"] == "archive";
  }
  EXPECT_TRUE(live);
}

TEST_F(ArchiveTest, FailedWriteDuringCompactionLeavesEveryRecordAsItWas) {
  ASSERT_TRUE(persistIvraContinuityMeta(services, meta_with_records(900)).ok());
  // The baseline is a stored 900-record profile, which needs no compaction.
  auto before = everything();
  store->fail_writes_for_testing(true);
  EXPECT_FALSE(persistIvraContinuityMeta(services, meta_with_records(901)).ok());
  store->fail_writes_for_testing(false);
  // Compaction writes all its keys in one batch: when it fails, no chunk, tombstone or record
  // change remains.
  EXPECT_EQ(everything(), before);
}

TEST_F(ArchiveTest, UnreadableArchiveChunkIsKeptAndCompactionStillWritesBesideIt) {
  ASSERT_TRUE(persistIvraContinuityMeta(services, meta_with_records(901)).ok());
  Json index = stored(std::string(keys::MEMORY_ARCHIVE_INDEX_KEY));
  std::string broken_key = memoryArchiveChunkStoreKey(index["chunks"][0]["chunkId"]);
  ASSERT_TRUE(store->setItem(broken_key, "{broken").ok());
  // Note 30 sits in the second chunk (24 to 47), so forgetting it rewrites the archive while the
  // first chunk cannot be read.
  ASSERT_TRUE(forgetIvraContinuityMemory(services, "Note 30 about the garden.").ok());
  EXPECT_EQ(store->getItem(broken_key).value(), "{broken");
  Json after = stored(std::string(keys::MEMORY_ARCHIVE_INDEX_KEY));
  bool still_listed = false;
  for (const auto& chunk : after["chunks"]) still_listed = still_listed || chunk["chunkId"] == index["chunks"][0]["chunkId"];
  // The unreadable chunk keeps both its stored value and its place in the index.
  EXPECT_TRUE(still_listed);
}

TEST_F(ArchiveTest, ForgettingAnArchivedLineTakesItOutOfEveryChunkAndRebuildsTheSummary) {
  ASSERT_TRUE(persistIvraContinuityMeta(services, meta_with_records(901)).ok());
  Json before = loadIvraMemoryArchive(services).value();
  ASSERT_NE(before["chunks"][0]["summary"].get<std::string>().find("Note 0 about the garden."), std::string::npos);
  // Lower case and no final period still match the stored line.
  ASSERT_TRUE(forgetIvraContinuityMemory(services, "note 0 about the garden").ok());
  Json after = loadIvraMemoryArchive(services).value();
  const Json& chunk = after["chunks"][0];
  EXPECT_EQ(chunk["recordCount"], 23);
  // The summary is rebuilt from the remaining 23 records, so the forgotten line is no longer
  // quoted.
  EXPECT_EQ(chunk["summary"].get<std::string>().find("Note 0 about"), std::string::npos) << chunk["summary"];
  for (const auto& c : after["chunks"]) {
    for (const auto& record : c["records"]) EXPECT_NE(record["key"], "note 0");
  }
  EXPECT_EQ(after["archivedRecordCount"], 180);
  // The line is now a hidden record, so nothing learns it again.
  Json meta = loadIvraContinuityMeta(services).value();
  bool hidden = false;
  for (const auto& record : meta["memoryRecords"]) {
    // Forgetting leaves a hidden record under the same key instead of deleting it.
    if (record["key"] == "note 0") hidden = record["hidden"] == true;
  }
  EXPECT_TRUE(hidden);
  EXPECT_EQ(meta["continuityMetrics"]["archivedMemoryRecordCount"], 180);
}

TEST_F(ArchiveTest, LegacyArchiveMovesIntoTheChunkedLayout) {
  CompactionOptions options;
  options.now = kNow;
  auto compacted = compactContinuityMemoryMeta(meta_with_records(901), options);
  // The legacy layout is one version-1 value that holds every chunk with its records.
  Json legacy = {{"version", 1}, {"updatedAt", kNow}, {"chunks", compacted.archivedChunks}};
  const std::string legacy_key(keys::MEMORY_ARCHIVE_LEGACY_KEY);
  ASSERT_TRUE(store->setItem(legacy_key, legacy.dump()).ok());
  Json archive = loadIvraMemoryArchive(services).value();
  EXPECT_EQ(archive["chunks"].size(), 8u);
  // Loading moves the chunks into the index and chunk keys and removes the legacy key.
  EXPECT_FALSE(store->getItem(legacy_key).value());
  Json index = stored(std::string(keys::MEMORY_ARCHIVE_INDEX_KEY));
  ASSERT_EQ(index["chunks"].size(), 8u);
  // Index entries hold no records; the records live only under the chunk keys.
  EXPECT_FALSE(index["chunks"][0].contains("records"));
  // A second load gives the same archive from the new layout.
  EXPECT_EQ(loadIvraMemoryArchive(services).value(), archive);
}

TEST_F(ArchiveTest, MergingArchivesMatchesChunksBySourceHash) {
  CompactionOptions options;
  options.now = kNow;
  Json chunks = compactContinuityMemoryMeta(meta_with_records(901), options).archivedChunks;
  Json mine = {{"chunks", Json::array({chunks[0]})}, {"updatedAt", kNow}};
  Json theirs_chunk = chunks[0];
  theirs_chunk["chunkId"] = "memory_chunk_other_001";
  theirs_chunk["status"] = "stale";
  theirs_chunk["promotedMemoryKeys"] = Json::array({"note 1"});
  theirs_chunk["records"].erase(0);
  // Their copy of the first chunk has the same source hash under a different id, one record fewer,
  // another status and a promoted key. Their second chunk is new to mine.
  Json theirs = {{"chunks", Json::array({theirs_chunk, chunks[1]})}, {"updatedAt", kNow + 5}};
  Json merged = mergeIvraMemoryArchives(mine, theirs, kNow);
  // Chunks with equal source hashes become one chunk, and the chunk found only in theirs is added.
  ASSERT_EQ(merged["chunks"].size(), 2u);
  EXPECT_EQ(merged["chunks"][0]["status"], "stale");
  EXPECT_EQ(merged["chunks"][0]["records"].size(), 24u);  // the longer list
  EXPECT_EQ(merged["chunks"][0]["promotedMemoryKeys"], Json::array({"note 1"}));
  // The merge takes the later of the two updatedAt values.
  EXPECT_EQ(merged["updatedAt"], kNow + 5);
}

}  // namespace
}  // namespace ivra::memory
