// Forgetting a line takes it out of everything Ivra keeps about it: the records, bank and corpus,
// the thread memory vault, the thread and profile archives and the thread summaries, in one batch.
// The person's messages stay as they were.
#include <gtest/gtest.h>

#include "text/text_match.h"
#include "threads/threads.h"
#include "frame/store/key_catalogue.h"
#include "memory/continuity_store.h"
#include "memory/forgotten_lines.h"
#include "memory/memory_control_centre.h"
#include "memory/memory_vault.h"
#include "memory/profile_archive.h"
#include "memory/reply_memory_planner.h"
#include "memory/thread_archive.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "test_support.h"

namespace ivra::memory {
namespace {

// Fixed clock for the in-memory services; every timestamp in these fixtures is an offset from it,
// so the order of messages, records and chunks is set by those offsets alone.
constexpr int64_t kNow = 1736157600000;
// The line every test forgets; later scans look only for its lowercased name word, so a shortened,
// re-cased or reworded copy that keeps the name is still caught.
const std::string kSecret = "My brother Tomas hides his drinking from everyone at home.";
const std::string kThread = "ivra-forget-1";

// Each test writes a state into an in-memory store, calls forgetIvraContinuityMemory and then
// inspects raw keys, so the checks see every stored copy whichever helper wrote it.
class ForgetEverywhere : public ::testing::Test {
 protected:
  ivra::testing::InMemoryServices env{kNow};
  // Both references point into env, which is declared first and so is constructed before they
  // bind; declaring env below them would leave them bound to an unconstructed member.
  Services& services = env.services;
  KvStore& store = *env.store;

  // Runs before any helper writes memory, so every record in these tests is saved while continuity
  // is signed out.
  void SetUp() override { setContinuitySignedInForTesting(services, false); }

  // Snapshot of every key with its value; the failure tests compare two snapshots to show that not
  // one key changed.
  std::vector<MaybeKeyValue> everything() { return store.multiGet(store.getAllKeys().value()).value(); }

  // Even indices are user turns and odd ones assistant turns, so the secret appears only when
  // secret_at is even: messages(100, 0) puts it in m0 and messages(60, 50) in m50. Timestamps rise
  // by one from kNow - 100000.
  Json messages(size_t count, size_t secret_at) {
    Json list = Json::array();
    for (size_t i = 0; i < count; ++i) {
      bool user = i % 2 == 0;
      std::string text = !user ? "That sounds heavy. What helps you most right now?"
                         : i == secret_at ? kSecret
                                          : "Work was long again and I want to rest more this week number " + std::to_string(i);
      list.push_back({{"id", "m" + std::to_string(i)}, {"role", user ? "user" : "assistant"}, {"text", text}, {"ts", kNow - 100000 + static_cast<int64_t>(i)}});
    }
    return list;
  }

  // A long thread whose archived span opens with the secret, its vault note, its summaries, and
  // the secret remembered across chats.
  void said_in_a_thread() {
    // Saving a hundred messages also builds the thread archive, which the checks at the end of
    // this helper confirm holds the line.
    ASSERT_TRUE(conversation::saveThreadMessages(services, kThread, messages(100, 0), Json{{"topicKey", "general"}}).ok());
    // Only the first vault note quotes the line; the second carries the same thread tag but not
    // the name, so the scan never flags it.
    ASSERT_TRUE(saveMemories(services, Json::array({{{"type", "episodic"}, {"text", kSecret}, {"tags", {"chat", "thread:" + kThread}}},
                                                    {{"type", "episodic"}, {"text", "Planning a quiet weekend by the lake."}, {"tags", {"chat", "thread:" + kThread}}}}))
                    .ok());
    // The raw summary key is written directly as three sentences with the secret in the middle,
    // the shape withoutQuotingSentences trims in a later test.
    ASSERT_TRUE(store.setItem(keys::thread_key(kThread, "summary"), "They talked about work. " + kSecret + " They want more rest.").ok());
    ASSERT_TRUE(conversation::upsertThreadEntry(services, kThread, Json{{"summary", "Work, rest, and " + kSecret}}).ok());
    // This live record is what the panel and control-centre cases name, by its text and by its
    // key.
    ASSERT_TRUE(rememberIvraMemoryAcrossChats(services, kSecret, Json{{"source", "user"}}).ok());
    // The setup itself must carry the line everywhere it is looked for afterwards.
    auto archive = loadIvraThreadArchive(services, kThread);
    ASSERT_TRUE(archive.ok());
    ASSERT_FALSE(archive.value()["chunks"].empty());
    ASSERT_NE(text::to_lower(archive.value().dump()).find("tomas"), std::string::npos);
  }

  // The secret only in a profile archive chunk, as compaction leaves it.
  void only_in_the_profile_archive() {
    Json records = Json::array();
    // The key comes from ivraContinuityMemoryLineKey so the archived record and a forget by key
    // agree; its updatedAt is the oldest of the four records.
    records.push_back({{"key", ivraContinuityMemoryLineKey(kSecret)}, {"text", kSecret}, {"approvalStatus", "approved"},
                       {"recordType", "general"}, {"sensitivity", "low"}, {"source", "ai"}, {"updatedAt", kNow - 5000}});
    for (int i = 0; i < 3; ++i) {
      records.push_back({{"key", "other " + std::to_string(i)}, {"text", "Enjoys gardening on slow mornings " + std::to_string(i)},
                         {"approvalStatus", "approved"}, {"recordType", "general"}, {"source", "ai"}, {"updatedAt", kNow - 4000 + i}});
    }
    CompactionOptions options;
    options.now = kNow - 1000;
    // Four approved records against a trigger of one and a target of one; the assertion below
    // requires that compaction moved records into chunks.
    options.triggerApprovedCount = 1;
    options.targetApprovedCount = 1;
    options.batchSize = 4;
    auto compacted = compactContinuityMemoryMeta(Json{{"memoryRecords", records}}, options);
    ASSERT_TRUE(compacted.compacted);
    // Compaction only returns chunks; nothing reaches the store until they are saved here.
    ASSERT_TRUE(saveIvraMemoryArchive(services, Json{{"chunks", compacted.archivedChunks}, {"updatedAt", kNow}}).ok());
    ASSERT_NE(text::to_lower(loadIvraMemoryArchive(services).value().dump()).find("tomas"), std::string::npos);
  }

  // The query reuses the secret's words, so any copy left where the planner reads would be a
  // strong match and show up in the returned context.
  Json reply_context() {
    auto request = ReplyMemoryRequest::from_json(Json{{"threadId", kThread},
                                                       {"latestUserText", "How is my brother Tomas doing with drinking"},
                                                       {"recentUserTexts", {"brother Tomas drinking"}},
                                                       {"topicKey", "general"},
                                                       {"topicTitle", "Talk it through"},
                                                       {"longSummary", ""},
                                                       {"recentMessageTexts", Json::array()},
                                                       {"plannerEnabled", true}});
    return gatherIvraReplyMemoryContext(services, request.value()).to_json();
  }
};

// Since no key differs after the failed call, no step of the forget left a partial write behind.
TEST_F(ForgetEverywhere, AFailedWriteLeavesEveryKeyAsItWas) {
  said_in_a_thread();
  auto before = everything();
  // Every write fails from here on, including the first one the forget attempts.
  store.fail_writes_for_testing(true);
  EXPECT_FALSE(forgetIvraContinuityMemory(services, kSecret).ok());
  store.fail_writes_for_testing(false);
  EXPECT_EQ(everything(), before);
}

TEST_F(ForgetEverywhere, AnUnreadableVaultFailsTheForgetAndIsKept) {
  said_in_a_thread();
  // The vault is replaced with text that is not JSON; the forget must stop with an error rather
  // than overwrite it, and the broken value stays in place.
  ASSERT_TRUE(store.setItem(std::string(keys::MEMORY_VAULT_KEY), "{not json").ok());
  auto before = everything();
  EXPECT_FALSE(forgetIvraContinuityMemory(services, kSecret).ok());
  EXPECT_EQ(everything(), before);
}

// From the chat's panel the line is named by the note's text, from the control centre by the
// record's key, and an archived line by its text while no live record has it.
TEST_F(ForgetEverywhere, AForgottenLineLeavesEveryPlaceWhateverTheEntryPoint) {
  struct Case {
    const char* entry;
    bool archived_only;
    std::string argument;
  };
  // One state reached three ways: the note's text, the record's key, and the text of a line that
  // lives only in an archive chunk.
  const std::vector<Case> cases = {{"panel", false, kSecret},
                                   {"control centre", false, ivraContinuityMemoryLineKey(kSecret)},
                                   {"archived chunk", true, kSecret}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // Each case starts from an empty store.
    ASSERT_TRUE(store.clear().ok());
    if (c.archived_only) {
      only_in_the_profile_archive();
    } else {
      said_in_a_thread();
    }
    // Taken before the forget so the last check can show the person's own messages are unchanged.
    Json messages_before = conversation::loadThreadMessages(services, kThread).value();

    auto forgotten = forgetIvraContinuityMemory(services, c.argument);
    ASSERT_TRUE(forgotten.ok()) << forgotten.status().message();

    // The only stored copies left are the person's own messages and the hidden record (with
    // its record key and index entry) that stops the line from being learned again.
    Json meta = loadIvraContinuityMeta(services).value();
    // The archived-only case starts with no live records, so a count of at least one there shows
    // the forget created the hidden rejected record itself.
    size_t hidden = 0;
    for (const auto& record : meta["memoryRecords"]) {
      // Matched by text or by key, since either may be what identifies the record depending on how
      // it was created.
      if (record["text"] == kSecret || record["key"] == ivraContinuityMemoryLineKey(kSecret)) {
        EXPECT_EQ(record["hidden"], true);
        EXPECT_EQ(record["approvalStatus"], "rejected");
        ++hidden;
      }
    }
    EXPECT_GE(hidden, 1u);
    // Each continuity record is also stored under its own prefixed key, which may still hold the
    // line.
    std::string record_key = continuityRecordStoreKey(ivraContinuityMemoryLineKey(kSecret));
    size_t outside = 0;
    for (const auto& [key, value] : everything()) {
      // The match is on serialized text, so it depends on the stored JSON having no space between
      // the field name and its value.
      bool hidden_record = key.rfind(CONTINUITY_RECORD_KEY_PREFIX, 0) == 0 && value &&
                           value->find("\"hidden\":true") != std::string::npos;
      // Skipped: absent values, the thread's own messages, the record's key, any hidden record,
      // and the records index and tombstones; every other key must be free of the name.
      if (!value || key == keys::thread_messages_key(kThread) || key == record_key || hidden_record ||
          key == std::string(keys::MEMORY_RECORDS_INDEX_KEY) || key == std::string(keys::MEMORY_RECORDS_TOMBSTONES_KEY)) {
        continue;
      }
      if (text::to_lower(*value).find("tomas") != std::string::npos) {
        ADD_FAILURE() << key << " still quotes the line: " << value->substr(0, 300);
        ++outside;
      }
    }
    EXPECT_EQ(outside, 0u);
    EXPECT_EQ(conversation::loadThreadMessages(services, kThread).value(), messages_before);
    // Nothing a reply gathers carries it.
    EXPECT_EQ(text::to_lower(reply_context().dump()).find("tomas"), std::string::npos);
  }
}

TEST_F(ForgetEverywhere, OldMessagesDoNotBringTheLineBackIntoLaterArchives) {
  // The line is said inside the raw window, forgotten, and only later leaves the window.
  Json list = messages(60, 50);
  ASSERT_TRUE(conversation::saveThreadMessages(services, kThread, list, Json::object()).ok());
  ASSERT_TRUE(forgetIvraContinuityMemory(services, kSecret).ok());
  // Eighty more turns, indices 60 to 139, push the older messages, index 50 among them, past the
  // window on the next save.
  for (size_t i = 60; i < 140; ++i) {
    list.push_back({{"id", "n" + std::to_string(i)}, {"role", i % 2 ? "assistant" : "user"},
                    {"text", "Another ordinary day at work and home, entry " + std::to_string(i)}, {"ts", kNow + static_cast<int64_t>(i)}});
  }
  // This save archives the older span; the archive must be built without the forgotten message's
  // text even though the message itself is kept.
  ASSERT_TRUE(conversation::saveThreadMessages(services, kThread, list, Json::object()).ok());
  Json archive = loadIvraThreadArchive(services, kThread).value();
  ASSERT_GE(archive["archivedMessageCount"].get<int64_t>(), 51);  // the secret's message is archived
  EXPECT_EQ(text::to_lower(archive.dump()).find("tomas"), std::string::npos);
}

TEST(ForgottenLines, QuotesAreFoundInFullShortenedAndInsideOtherText) {
  ForgottenLines lines;
  lines.add(kSecret);
  struct Case {
    std::string text;
    bool quoted;
  };
  // Matching ignores case and trailing punctuation and accepts a run of the line's words inside
  // other text, but a two-word run or a single shared name is not enough.
  const std::vector<Case> cases = {
      {kSecret, true},
      {"Earlier in this thread, my brother tomas hides his drinking... Then work.", true},  // cut short
      {"MY BROTHER TOMAS HIDES HIS DRINKING FROM EVERYONE AT HOME!", true},
      {"brother Tomas hides his", true},                    // a piece of the line
      {"My brother", false},                                // too short to be a piece
      {"Tomas came over for dinner and we cooked.", false}, // shares a word only
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lines.quotedIn(c.text), c.quoted) << c.text;
  // The whole sentence quoting the line is dropped and its neighbours are joined by one space.
  EXPECT_EQ(lines.withoutQuotingSentences("They talked about work. " + kSecret + " They want more rest."),
            "They talked about work. They want more rest.");
}

TEST(MemoryControlCentre, ArchivedEntriesAreOnePerKeyFromTheNewestChunkAndSearchNeedsEveryWord) {
  // Key a is in both chunks; the newer chunk ends at 200 against 100, so its copy is the one
  // listed, with an id of chunk id, colon, key.
  Json older = {{"chunkId", "old"}, {"endUpdatedAt", 100}, {"summary", "Older"}, {"importance", 0.4},
                {"records", Json::array({{{"key", "a"}, {"text", "Walks the dog by the river"}, {"updatedAt", 90}}})}};
  Json newer = {{"chunkId", "new"}, {"endUpdatedAt", 200}, {"summary", "Newer"}, {"importance", 0.6},
                {"records", Json::array({{{"key", "a"}, {"text", "Walks the dog by the river"}, {"updatedAt", 190}},
                                         {{"key", "b"}, {"text", "Sister Maya lives in Lisbon"}, {"updatedAt", 180}}})}};
  Json archive = {{"chunks", Json::array({older, newer})}};
  // Only b is live, approved and pinned, so its archived entry is the one flagged as pinned live.
  Json meta = {{"memoryRecords", Json::array({{{"key", "b"}, {"text", "Sister Maya lives in Lisbon"}, {"scope", "global"},
                                               {"approvalStatus", "approved"}, {"priority", "pinned"}}})}};
  // Three archived records across two chunks give two entries, one per key.
  Json entries = buildIvraArchivedMemoryEntries(archive, meta);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["id"], "new:a");  // not live first, from the later chunk
  EXPECT_EQ(entries[0]["isLive"], false);
  EXPECT_EQ(entries[1]["isPinnedLive"], true);
  // Every query word must appear somewhere in the entry, case ignored and in any order.
  EXPECT_TRUE(archivedMemoryMatches(entries[0], "river DOG"));
  EXPECT_TRUE(archivedMemoryMatches(entries[0], "newer"));  // the summary counts too
  // One absent word fails the whole match.
  EXPECT_FALSE(archivedMemoryMatches(entries[0], "dog cat"));
}

}  // namespace
}  // namespace ivra::memory

namespace ivra::memory {
namespace {

// Forgetting reads and rebuilds only the profile archive chunks that hold the line. Over a small
// archive, every case must write exactly what taking the lines out of the whole archive and
// saving it would: the same chunks, the same index, the same chunks removed, the same counts.
TEST(ForgetInTheProfileArchive, OnlyTheChunksThatHoldTheLineAreWrittenAsTheWholeArchiveWouldBe) {
  struct Line {
    std::string key, text;
    int64_t updatedAt;
  };
  // Builds a chunk whose start and end are the smallest and largest updatedAt of its lines and
  // whose recordCount is their number; lines must not be empty, since front() is read.
  auto chunk = [](const std::string& id, const std::vector<Line>& lines, int64_t createdAt, Json promoted = Json::array()) {
    Json records = Json::array();
    for (const auto& line : lines) {
      records.push_back({{"key", line.key}, {"text", line.text}, {"approvalStatus", "approved"}, {"source", "ai"},
                         {"recordType", "general"}, {"updatedAt", line.updatedAt}});
    }
    int64_t start = lines.front().updatedAt, end = lines.front().updatedAt;
    for (const auto& line : lines) start = std::min(start, line.updatedAt), end = std::max(end, line.updatedAt);
    return Json{{"chunkId", id}, {"summary", "Earlier profile memories of " + id + "."}, {"summaryShort", "Of " + id + "."},
                {"records", records}, {"recordCount", lines.size()}, {"startUpdatedAt", start}, {"endUpdatedAt", end},
                {"createdAt", createdAt}, {"sourceHash", "hash-" + id}, {"promotedMemoryKeys", promoted}};
  };
  const Line walks{"walks", "Walks the dog along the canal every evening.", kNow - 9000};
  const Line choir{"choir", "Sings in the church choir on Thursdays.", kNow - 8000};
  const Line tea{"tea", "Drinks green tea before bed most nights.", kNow - 7000};
  const Line boat{"boat", "Repairs an old wooden boat with a neighbour.", kNow - 6000};
  const Line maps{"maps", "Collects old paper maps of the coast.", kNow - 5000};
  const Line alone{"alone", "Keeps a diary in a small red notebook.", kNow - 4000};
  // walks is in first and second, tea in first and third, maps in third and promoted from second,
  // and alone is the only line of lonely.
  const Json archive = {
      {"updatedAt", kNow - 3000},
      {"lastCompactedAt", kNow - 3000},
      {"chunks",
       {chunk("first", {walks, choir, tea}, kNow - 20000), chunk("second", {walks, boat}, kNow - 20000, Json::array({"maps"})),
        chunk("third", {maps, tea}, kNow - 20000), chunk("lonely", {alone}, kNow - 10000)}}};
  // Most cases name a line by the key derived from its text, the others by the plain key its
  // record carries.
  auto key_of = [](const Line& line) { return ivraContinuityMemoryLineKey(line.text); };
  struct Case {
    const char* name;
    std::vector<std::string> lineKeys;
  };
  const std::vector<Case> cases = {
      {"a line in one chunk", {key_of(choir)}},
      {"a line in two chunks, named by its key", {"walks"}},
      {"the only line of a chunk", {key_of(alone)}},
      {"a line promoted from another chunk", {"maps"}},
      {"lines that move a chunk's start past the next one, in turn", {key_of(walks), key_of(maps), key_of(tea)}},
      {"every line of a chunk, one after the other", {key_of(maps), key_of(tea)}},
      {"a line in no chunk", {"never archived"}},
      {"no line", {}},
  };
  // Every case runs twice, the second time beside a chunk that cannot be parsed.
  for (bool unreadable : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (unreadable ? ", beside an unreadable chunk" : ""));
      // A fresh store per case, so one case's removals never carry into the next.
      ivra::testing::InMemoryServices env(kNow);
      ASSERT_TRUE(saveIvraMemoryArchive(env.services, archive).ok());
      if (unreadable) {
        // Listed in the index, its value not a chunk: it stays listed and on disk.
        Json index = Json::parse(env.store->getItem(std::string(keys::MEMORY_ARCHIVE_INDEX_KEY)).value().value());
        index["chunks"].push_back({{"chunkId", "broken"}});
        ASSERT_TRUE(env.store->setItem(std::string(keys::MEMORY_ARCHIVE_INDEX_KEY), index.dump()).ok());
        ASSERT_TRUE(env.store->setItem(memoryArchiveChunkStoreKey("broken"), "{not json").ok());
      }
      auto stored = readIvraMemoryArchive(env.services);
      ASSERT_TRUE(stored.ok());
      ASSERT_EQ(stored.value().unreadableIds.size(), unreadable ? 1u : 0u);

      // The reference answer: strip the lines from the fully loaded archive, then diff it against
      // what is stored; with no change there are no writes at all.
      Json whole = stored.value().archive;
      bool changed = false;
      // The call sits before || so it still runs for every key after an earlier key has set
      // changed.
      for (const auto& key : c.lineKeys) changed = removeLineFromIvraMemoryArchive(whole, key, kNow) || changed;
      ArchiveWrites expected = changed ? memoryArchiveWrites(stored.value(), whole, kNow) : ArchiveWrites{};

      // The path under test starts from the stored archive and the keys alone and must match the
      // reference writes, removals and counts.
      auto removal = removeLinesFromStoredArchive(stored.value(), c.lineKeys, kNow);
      ASSERT_TRUE(removal.has_value());
      EXPECT_EQ(removal->changed, changed);
      EXPECT_EQ(removal->writes.writes, expected.writes);
      EXPECT_EQ(removal->writes.removals, expected.removals);
      EXPECT_EQ(removal->chunkCount, whole["chunks"].size());
      EXPECT_EQ(removal->archivedRecordCount, whole["archivedRecordCount"].get<int64_t>());
      EXPECT_EQ(removal->lastCompactedAt, whole.value("lastCompactedAt", int64_t{0}));
      // The case changes what it says it changes.
      EXPECT_EQ(changed, c.lineKeys.size() > 0 && c.lineKeys[0] != "never archived");
    }
  }
  // The lookup finds what the search over every chunk finds, from the last chunk back.
  ivra::testing::InMemoryServices env(kNow);
  ASSERT_TRUE(saveIvraMemoryArchive(env.services, archive).ok());
  auto stored = readIvraMemoryArchive(env.services).value();
  // A derived key, a plain key, the lone line, a promoted key and a key in no chunk.
  for (const std::string& wanted : {key_of(walks), std::string("walks"), key_of(alone), std::string("maps"), std::string("nothing")}) {
    SCOPED_TRACE(wanted);
    // The optionals are compared whole, so both lookups must miss together as well as find the
    // same record.
    EXPECT_EQ(findStoredArchivedContinuityRecord(stored, wanted), findArchivedContinuityRecord(stored.archive, wanted));
  }
  // Without this, both lookups returning nothing for every key would still pass.
  EXPECT_TRUE(findStoredArchivedContinuityRecord(stored, key_of(walks)).has_value());
}

}  // namespace
}  // namespace ivra::memory
