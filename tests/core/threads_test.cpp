/*
 * Exercises the conversation thread store against an in-memory key-value store, a fixed clock and
 * an inline scheduler. The index under "ivra.chat.threads" is normalised on read, rebuilt from
 * "thought_chat:" keys when unreadable, and written back only on a real change. Each test seeds
 * raw keys with put or setItem, calls the public thread functions through Services, and then
 * checks both the return values and the raw stored text. Several tests make sure a copy kept after
 * a write matches what a fresh Services reads. They also check this across rolled-back groups and
 * direct writes to the store.
 */
#include "conversation/thread_list.h"
#include "threads/threads.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "frame/store/key_catalogue.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "runtime/text.h"
#include "test_support.h"

namespace ivra::conversation {
namespace {

using ivra::testing::InlineScheduler;

class ThreadStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<KvStore> store = KvStore::open_in_memory();
  // The first value is the clock's fixed now. The tests expect it as updatedAt and createdAt when
  // a patch gives no time, and inside every generated thread id.
  Environment environment{1736000000000, 7};
  InlineScheduler scheduler;
  Services services{*store, environment, scheduler, ""};

  // Values are stored as their JSON dump, so a string is stored quoted. Raw or broken text has to
  // go through store->setItem directly.
  void put(const std::string& key, const Json& value) { ASSERT_TRUE(store->setItem(key, value.dump()).ok()); }
  std::optional<std::string> get(const std::string& key) { return store->getItem(key).value(); }
  // Reads the raw index key, bypassing the thread store's normalisation and kept copy. A missing
  // key yields JSON null.
  Json index() { return Json::parse(get("ivra.chat.threads").value_or("null")); }
  std::vector<std::string> ids(const Json& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry["id"]);
    return out;
  }
};

// Entries without a usable id (non-objects, empty id, no id) are dropped. Of the two "a" entries,
// the one with updatedAt 5 replaces the one with 3 entirely, so its missing threadType falls back
// to "solo".
TEST_F(ThreadStoreTest, IndexReadDropsBrokenEntriesAndNormalisesFields) {
  put("ivra.chat.threads", Json::parse(R"([
    42, "text", {"id": ""}, {"topicKey": "mood"},
    {"id": "a", "updatedAt": 3, "threadType": "weird", "duoStatus": "ended?", "messageCount": "7",
     "programId": 12, "recapCard": {"title": "", "summary": " "}, "recapKind": "other", "archiveChunkCount": 2},
    {"id": "a", "updatedAt": 5, "topicKey": "stress"},
    {"id": "b", "updatedAt": 10, "threadType": "duo", "duoRole": "boss",
     "recapCard": {"title": "", "insight": "Breathe first"}, "duoParticipants": [{"displayName": "Sam"}, 3]}
  ])"));
  Json entries = readThreadIndex(services).value();
  ASSERT_EQ(ids(entries), (std::vector<std::string>{"a", "b"}));
  // The duplicate with the later updatedAt wins.
  EXPECT_EQ(entries[0]["updatedAt"], 5);
  EXPECT_EQ(entries[0]["topicKey"], "stress");
  EXPECT_EQ(entries[0]["threadType"], "solo");

  // Called directly to see how the first "a" entry's odd fields are normalised, since the
  // duplicate hides them in the read above.
  Json only_a = normalizeThreadEntry(services, Json::parse(R"({"id": "a", "threadType": "weird", "duoStatus": "x",
      "messageCount": "7", "programId": 12, "recapCard": {"title": "", "summary": " "}, "recapKind": "other",
      "archiveChunkCount": 2})"));
  EXPECT_EQ(only_a["threadType"], "solo");
  // duoStatus only survives on a duo thread; entry b below gets "active" even though it stored
  // none.
  EXPECT_FALSE(only_a.contains("duoStatus"));
  EXPECT_FALSE(only_a.contains("messageCount"));
  // A numeric programId becomes a string, a string messageCount is dropped, and a recapCard with
  // an empty title and a blank summary is dropped as empty.
  EXPECT_EQ(only_a["programId"], "12");
  EXPECT_FALSE(only_a.contains("recapCard"));
  EXPECT_FALSE(only_a.contains("recapKind"));
  EXPECT_EQ(only_a["archiveChunkCount"], 2) << "fields of other modules survive";

  const Json& b = entries[1];
  // An unknown duoRole such as "boss" becomes "guest". A card that has an insight is kept, and its
  // empty title is replaced with a non-empty one.
  EXPECT_EQ(b["duoRole"], "guest");
  EXPECT_EQ(b["duoStatus"], "active");
  EXPECT_EQ(b["recapCard"]["insight"], "Breathe first");
  EXPECT_FALSE(b["recapCard"]["title"].get<std::string>().empty());
  // The participant 3 is not an object and is dropped; only Sam remains.
  ASSERT_EQ(b["duoParticipants"].size(), 1u);
  EXPECT_EQ(b["duoParticipants"][0]["displayName"], "Sam");
}

TEST_F(ThreadStoreTest, UnreadableIndexIsRebuiltFromThreadKeysNotEmptied) {
  // put would store a quoted, valid JSON string. The raw setItem on the next line makes the index
  // truly unparsable.
  put("ivra.chat.threads", "{broken");
  ASSERT_TRUE(store->setItem("ivra.chat.threads", "{broken").ok());
  put("thought_chat:ivra-topic-grief-1736000000000-abc123",
      Json::array({{{"id", "u-1"}, {"role", "user"}, {"text", "hi"}, {"ts", 100}},
                   {{"id", "a-1"}, {"role", "assistant"}, {"text", "hello"}, {"ts", 200}}}));
  // A ":summary" key must not turn into a thread of its own during the rebuild.
  put("thought_chat:ivra-topic-grief-1736000000000-abc123:summary", "not a list");

  Json entries = readThreadIndex(services).value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["id"], "ivra-topic-grief-1736000000000-abc123");
  // The topic is recovered from the "ivra-topic-<topic>-<time>-<suffix>" id form. messageCount is
  // 2 from the two messages, and updatedAt 200 is the later message ts.
  EXPECT_EQ(entries[0]["topicKey"], "grief");
  EXPECT_EQ(entries[0]["messageCount"], 2);
  EXPECT_EQ(entries[0]["updatedAt"], 200);

  // The next write keeps the rebuilt entry next to the new one.
  ASSERT_TRUE(upsertThreadEntry(services, "fresh", {{"topicKey", "mood"}}).ok());
  EXPECT_EQ(ids(index()), (std::vector<std::string>{"fresh", "ivra-topic-grief-1736000000000-abc123"}));
}

// A damaged index: looking at the lists writes nothing; the person's renames and archive marks
// that can still be read survive the next real change, next to the chats rebuilt from their keys.
TEST_F(ThreadStoreTest, DamagedIndexIsKeptUntilARealChangeAndLosesNoRenameOrArchiveMark) {
  Json renamed = {{"id", "t-renamed"}, {"topicTitle", "My own title"}, {"topicTitleSetByUser", true}, {"updatedAt", 50}};
  Json archived = {{"id", "t-archived"}, {"archivedAt", 40}, {"updatedAt", 40}};
  std::string whole = Json::array({renamed, archived, {{"id", "t-lost"}, {"updatedAt", 30}}}).dump();
  // Cut off in the middle of the third entry, as an interrupted copy leaves it.
  const std::string damaged = whole.substr(0, whole.size() - 12);
  ASSERT_TRUE(store->setItem("ivra.chat.threads", damaged).ok());
  // t-lost has no message key, so only three threads can be listed: two salvaged, plus t-keys-only
  // rebuilt from its key.
  for (const char* id : {"t-renamed", "t-archived", "t-keys-only"}) {
    put(std::string("thought_chat:") + id, Json::array({{{"id", "u-1"}, {"role", "user"}, {"text", "hi"}, {"ts", 20}}}));
  }

  Json all = loadThreadList(services, "all").value();
  EXPECT_EQ(get("ivra.chat.threads"), damaged) << "reading the list wrote over the damaged index";
  std::map<std::string, Json> listed;
  for (const auto& item : all) listed[item["entry"]["id"]] = item;
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed["t-renamed"]["title"], "My own title");
  EXPECT_TRUE(listed["t-archived"]["entry"].contains("archivedAt"));
  EXPECT_EQ(listed["t-keys-only"]["entry"]["messageCount"], 1);
  // The salvaged archivedAt is what places t-archived in the "archived" filter.
  EXPECT_EQ(loadThreadList(services, "archived").value().size(), 1u);

  // This first real change writes the merged index. It holds the salvaged entries with their user
  // title and archive mark, the key-only thread, and the new one: four in all.
  ASSERT_TRUE(upsertThreadEntry(services, "t-new", {{"topicKey", "mood"}}).ok());
  Json written = index();
  ASSERT_TRUE(written.is_array());
  std::map<std::string, Json> entries;
  for (const auto& entry : written) entries[entry["id"]] = entry;
  EXPECT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries["t-renamed"]["topicTitle"], "My own title");
  EXPECT_EQ(entries["t-renamed"]["topicTitleSetByUser"], true);
  EXPECT_EQ(entries["t-archived"]["archivedAt"], 40);
  EXPECT_TRUE(entries.count("t-keys-only"));
}

// A thread whose list cannot be read is reported; nothing that saves a list or a summary writes
// over it, and a rebuilt index still lists it so that it can be opened or deleted.
TEST_F(ThreadStoreTest, UnreadableThreadIsReportedAndStillListed) {
  // The array is left open after a comma, so parsing fails and the read must report kCorruption
  // rather than an empty list.
  const std::string damaged = R"([{"id":"u-1","role":"user","text":"my words"},)";
  ASSERT_TRUE(store->setItem("thought_chat:t1", damaged).ok());
  auto read = loadThreadMessages(services, "t1");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.status().code(), StatusCode::kCorruption);
  // The summary is saved under its own key, and the check below proves the damaged message text
  // was not rewritten.
  EXPECT_TRUE(saveThreadSummary(services, "t1", "a summary").ok());
  EXPECT_EQ(get("thought_chat:t1"), damaged);
  // No index key exists here, so the index is rebuilt and must still include t1 despite its
  // unreadable messages.
  Json entries = readThreadIndex(services).value();
  ASSERT_EQ(ids(entries), (std::vector<std::string>{"t1"}));
}

TEST_F(ThreadStoreTest, UpsertSortsNewestFirstAndKeepsFifty) {
  // Each thread gets updatedAt 1000+i, so t51 is newest. The cap of 50 drops t1, the oldest.
  for (int i = 1; i <= 51; ++i) {
    std::string id = "t" + std::to_string(i);
    put(keys::thread_messages_key(id), Json::array({{{"id", "u-1"}, {"role", "user"}, {"text", id}, {"ts", i}}}));
    ASSERT_TRUE(upsertThreadEntry(services, id, {{"updatedAt", 1000 + i}, {"topicKey", "mood"}}).ok());
  }
  Json entries = index();
  ASSERT_EQ(entries.size(), 50u);
  EXPECT_EQ(entries.front()["id"], "t51");
  EXPECT_EQ(entries.back()["id"], "t2");
  // The entry that fell off keeps its messages.
  EXPECT_EQ(loadThreadMessages(services, "t1").value()[0]["text"], "t1");

  // A patch merges into the existing entry and moves it to the front; null removes a field.
  ASSERT_TRUE(upsertThreadEntry(services, "t10", {{"summary", "new"}, {"topicKey", nullptr}}).ok());
  entries = index();
  EXPECT_EQ(entries.front()["id"], "t10");
  EXPECT_EQ(entries.front()["summary"], "new");
  EXPECT_EQ(entries.front()["updatedAt"], 1736000000000);
  EXPECT_EQ(entries.front()["createdAt"], 1736000000000);
  EXPECT_FALSE(entries.front().contains("topicKey"));
  EXPECT_EQ(entries.size(), 50u);
}

TEST_F(ThreadStoreTest, DeleteRemovesEveryKeyOfTheThreadItsReactionAndVaultNotes) {
  const Json messages = Json::array({{{"id", "u-1"}, {"role", "user"}, {"text", "x"}, {"ts", 1}}});
  ASSERT_TRUE(upsertThreadEntry(services, "t1", {{"topicKey", "mood"}}).ok());
  ASSERT_TRUE(upsertThreadEntry(services, "t10", {{"topicKey", "mood"}}).ok());
  // t10 is seeded because "thought_chat:t1" is a string prefix of "thought_chat:t10". Deletion
  // must match the id segment, not the text prefix.
  for (const char* key : {"thought_chat:t1", "thought_chat:t10"}) put(key, messages);
  for (const char* suffix : {"summary", "generalRecap", "hiddenMemories", "duoState", "cbtSession", "sleepChips"}) {
    put(keys::thread_key("t1", suffix), Json::array());
  }
  put("thought_chat:t10:summary", "keep me");
  put("ivra.chat.reactions", {{"t1", {{"up", 1}}}, {"t10", {{"down", 1}}}});
  put("bj.memory.vault.v1", Json::array({{{"text", "a"}, {"tags", {"chat", "thread:t1"}}},
                                         {{"text", "b"}, {"tags", {"chat", "thread:t10"}}},
                                         {{"text", "c"}, {"tags", {"ivra_import"}}}}));
  // The current-thread pointer names t1, so deleting t1 must clear it.
  ASSERT_TRUE(store->setItem("ivra.chat.thread", "t1").ok());

  ASSERT_TRUE(deleteThread(services, "t1").ok());

  const std::vector<std::string> remaining = store->getAllKeys().value();
  // rfind with position 0 is a starts-with test. No remaining key may begin with t1's key prefix.
  for (const auto& key : remaining) EXPECT_NE(key.rfind("thought_chat:t1:", 0), 0u) << key;
  EXPECT_FALSE(get("thought_chat:t1").has_value());
  EXPECT_EQ(get("thought_chat:t10:summary"), std::optional<std::string>(Json("keep me").dump()));
  EXPECT_TRUE(get("thought_chat:t10").has_value());
  EXPECT_FALSE(get("ivra.chat.thread").has_value());
  EXPECT_EQ(Json::parse(*get("ivra.chat.reactions")), Json({{"t10", {{"down", 1}}}}));
  // Vault notes tagged "thread:t1" are removed. The other notes keep their order, so b stays ahead
  // of c.
  Json vault = Json::parse(*get("bj.memory.vault.v1"));
  ASSERT_EQ(vault.size(), 2u);
  EXPECT_EQ(vault[0]["text"], "b");
  EXPECT_EQ(vault[1]["text"], "c");
  EXPECT_EQ(ids(index()), (std::vector<std::string>{"t10"}));
}

TEST_F(ThreadStoreTest, FailedDeleteLeavesTheChatListed) {
  ASSERT_TRUE(upsertThreadEntry(services, "t1", {{"topicKey", "mood"}}).ok());
  put("thought_chat:t1", Json::array());
  // With every write failing, both operations must report failure and leave the index and the
  // message key as they were.
  store->fail_writes_for_testing(true);
  EXPECT_FALSE(deleteThread(services, "t1").ok());
  EXPECT_FALSE(renameThread(services, "t1", "New").ok());
  store->fail_writes_for_testing(false);
  EXPECT_EQ(ids(index()), (std::vector<std::string>{"t1"}));
  EXPECT_TRUE(get("thought_chat:t1").has_value());
}

TEST_F(ThreadStoreTest, RenamedTitleWinsOverTheCatalogueTitle) {
  ASSERT_TRUE(upsertThreadEntry(services, "t1", {{"topicKey", "mood"}, {"topicTitle", "Name what I am feeling"}}).ok());
  Json before = findThreadEntry(services, "t1").value();
  std::string catalogue_title = displayedThreadTitle(services, before);
  EXPECT_NE(catalogue_title, "My Tuesday");

  // A title that is blank after trimming is refused with kInvalidArgument. An unknown id gets
  // kNotFound, which is checked before any write.
  EXPECT_EQ(renameThread(services, "t1", "   ").code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(renameThread(services, "missing", "x").code(), StatusCode::kNotFound);
  // Leading and trailing blanks are trimmed, and the inner run of spaces and a tab collapses to
  // one space: "My Tuesday".
  ASSERT_TRUE(renameThread(services, "t1", "  My \t  Tuesday ").ok());
  Json after = findThreadEntry(services, "t1").value();
  EXPECT_EQ(after["topicTitle"], "My Tuesday");
  EXPECT_EQ(displayedThreadTitle(services, after), "My Tuesday");
  Json list = loadThreadList(services, "all").value();
  EXPECT_EQ(list[0]["title"], "My Tuesday");

  // Without a rename, program titles still come first.
  EXPECT_EQ(displayedThreadTitle(services, {{"id", "p"}, {"topicKey", "mood"}, {"programTitle", "Sleep reset"}}), "Sleep reset");
  EXPECT_EQ(displayedThreadTitle(services, {{"id", "d"}, {"threadType", "duo"}, {"duoRole", "host"}, {"topicTitle", "Us"}}), "Us");
}

TEST_F(ThreadStoreTest, DisplayedLineTakesTheFirstNonEmptySourceAfterTheSharedPart) {
  struct Case {
    const char* name;
    Json entry;
    std::string long_summary;
    std::string line;
  };
  // The card's summary is blank, so the second case skips it and falls to rememberLine ahead of
  // insight.
  const Json card = {{"title", "T"}, {"summary", " "}, {"rememberLine", "Keep the walk"}, {"insight", "Calmer"}};
  // The expected results give the priority order: card summary, then card rememberLine, then the
  // cleaned stored summary, then the long summary with its blanks collapsed, then a fixed prompt.
  // A duo thread puts "Shared with <names>" before any detail.
  const std::vector<Case> cases = {
      {"card summary first", {{"recapCard", {{"summary", "Talked it out"}, {"insight", "x"}}}, {"summary", "s"}}, "long",
       "Talked it out"},
      {"blank card summary falls to the remember line", {{"recapCard", card}}, "", "Keep the walk"},
      {"cleaned stored summary", {{"summary", "```json\n{\"summary\": \"Work worries\"}\n```"}}, "long", "Work worries"},
      {"long summary, blanks collapsed", {{"summary", "  "}}, "  Slept   badly\n again ", "Slept badly again"},
      {"nothing at all", Json::object(), "", "Tap to continue this conversation."},
      {"shared with names and a detail",
       {{"threadType", "duo"}, {"duoParticipantNames", {"Ana", "Ben"}}, {"summary", "Chores plan"}}, "",
       "Shared with Ana and Ben. Chores plan"},
      {"shared with names only", {{"threadType", "duo"}, {"duoParticipantNames", {"Ana"}}}, "", "Shared with Ana"},
  };
  for (const auto& c : cases) EXPECT_EQ(displayedThreadLine(services, c.entry, c.long_summary), c.line) << c.name;
}

TEST_F(ThreadStoreTest, ArchiveAndRestoreMoveTheChatBetweenFilters) {
  ASSERT_TRUE(upsertThreadEntry(services, "t1", {}).ok());
  ASSERT_TRUE(upsertThreadEntry(services, "t2", {}).ok());
  // Archiving sets a mark that moves t1 from the "active" filter to "archived". Restoring clears
  // it, so both threads are active again.
  ASSERT_TRUE(archiveThread(services, "t1").ok());
  EXPECT_EQ(loadThreadList(services, "archived").value().size(), 1u);
  EXPECT_EQ(loadThreadList(services, "active").value()[0]["entry"]["id"], "t2");
  ASSERT_TRUE(restoreThread(services, "t1").ok());
  EXPECT_EQ(loadThreadList(services, "archived").value().size(), 0u);
  EXPECT_EQ(loadThreadList(services, "active").value().size(), 2u);
}

TEST_F(ThreadStoreTest, ReactionsCountOncePerValueAndSwitch) {
  struct Step {
    const char* value;
    int up, down;
  };
  // Counts are 0 or 1 per value, not running totals. Repeating the same reaction changes nothing,
  // and switching moves the single count to the other side.
  const Step steps[] = {{"up", 1, 0}, {"up", 1, 0}, {"down", 0, 1}, {"down", 0, 1}, {"up", 1, 0}};
  for (const auto& step : steps) {
    Json record = setThreadReaction(services, "t1", step.value).value();
    EXPECT_EQ(record["up"], step.up) << step.value;
    EXPECT_EQ(record["down"], step.down) << step.value;
    EXPECT_EQ(record["last"], step.value);
  }
  // Only "up" and "down" are accepted as values.
  EXPECT_FALSE(setThreadReaction(services, "t1", "sideways").ok());
}

TEST_F(ThreadStoreTest, SummaryCleaningUnwrapsModelAnswers) {
  struct Case {
    std::string input, expected;
  };
  // memory_summary is preferred over short_summary, and summary over short_summary. "key: value"
  // text and a one-string array are unwrapped. Only the leading quote is stripped, with blanks
  // collapsed. An answer that holds only shortSummary cleans to empty.
  const Case cases[] = {
      {"```json\n{\"memory_summary\": \"Talked about exams\", \"short_summary\": \"Exams\"}\n```", "Talked about exams"},
      {"{\"short_summary\": \"Short\", \"summary\": \"Long one\"}", "Long one"},
      {"summary: worried about work, short_summary: work", "worried about work"},
      {"[\"Plain text in brackets\"]", "Plain text in brackets"},
      {"\"Quoted\"  text   here", "Quoted\" text here"},
      {"Felt calmer after the walk", "Felt calmer after the walk"},
      {"{\"shortSummary\": \"x\"}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanIvraThreadSummaryText(c.input), c.expected) << c.input;
}

TEST_F(ThreadStoreTest, SearchFindsAWordThatOnlyOccursInsideAMessage) {
  ASSERT_TRUE(upsertThreadEntry(services, "t1", {{"topicKey", "mood"}}).ok());
  ASSERT_TRUE(upsertThreadEntry(services, "t2", {{"topicKey", "stress"}, {"summary", "Deadline pressure"}}).ok());
  put("thought_chat:t1", Json::array({{{"id", "u-1"}, {"role", "user"}, {"text", "My cat Pixel ran off"}, {"ts", 1}}}));
  put("thought_chat:t2", Json::array());
  // The search ignores case. "pixel" is found only in t1's message text, and "DEADLINE" only in
  // t2's entry summary.
  auto found = searchThreads(services, "pixel", "all").value();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["entry"]["id"], "t1");
  EXPECT_EQ(searchThreads(services, "DEADLINE", "all").value()[0]["entry"]["id"], "t2");
  EXPECT_EQ(searchThreads(services, "nothing like this", "all").value().size(), 0u);
}

TEST_F(ThreadStoreTest, SaveMeasuresTheWrittenListAndRefusesUnsafeIds) {
  // The second message has no role or text and is dropped on save, so one message is written and
  // counted.
  Json messages = Json::array({{{"id", "u-1"}, {"role", "user"}, {"text", "caf\xC3\xA9 \xF0\x9F\x92\x9C"}, {"ts", 500}},
                               {{"bad", true}}});
  ASSERT_TRUE(store->setItem("thought_chat:t1:summary", "ab\xF0\x9F\x92\x9C").ok());
  ASSERT_TRUE(saveThreadMessages(services, "t1", messages, {{"topicKey", "mood"}}).ok());
  std::string written = *get("thought_chat:t1");
  EXPECT_EQ(Json::parse(written).size(), 1u);
  Json entry = findThreadEntry(services, "t1").value();
  EXPECT_EQ(entry["messageCount"], 1);
  // historyBytes is measured on the text actually written, after dropping the bad message.
  // approxBytes is that plus summaryBytes taken from the stored summary key.
  EXPECT_EQ(entry["historyBytes"], text::utf16_length(written));
  EXPECT_EQ(entry["summaryBytes"], 4);
  EXPECT_EQ(entry["approxBytes"], text::utf16_length(written) + 4);
  // With no updatedAt in the patch, the time comes from the last saved message's ts.
  EXPECT_EQ(entry["updatedAt"], 500);
  EXPECT_EQ(entry["topicKey"], "mood");

  // Empty, dot, parent-path, slash, colon and tab ids could not serve as one key segment and are
  // refused.
  for (const char* id : {"", ".", "..", "../etc", "a/b", "a:summary", "tab\there"}) {
    EXPECT_EQ(saveThreadMessages(services, id, Json::array()).code(), StatusCode::kInvalidArgument) << id;
    EXPECT_FALSE(isSafeThreadId(id));
  }
  // The three keys are the seeded summary, t1's message list and the index. No unsafe id wrote
  // anything.
  EXPECT_EQ(store->getAllKeys().value().size(), 3u);
}

// A write keeps the index it wrote, so that the next read of a send need not parse it again. What
// is kept must be what a fresh reader (another window, a restart) reads from the store.
TEST_F(ThreadStoreTest, TheIndexKeptAfterAWriteIsWhatAFreshReaderSees) {
  put("ivra.chat.threads", Json::parse(R"([{"id": "old", "updatedAt": 5, "topicTitle": "Old"}])"));
  // From this read on, this Services keeps the index in memory. The later writes must update that
  // copy in the same way the store is written.
  ASSERT_TRUE(readThreadIndex(services).ok());  // kept from here on
  // Patches a normaliser would change: a number title, an unknown recap kind, a string count.
  ASSERT_TRUE(upsertThreadEntry(services, "old", Json{{"topicTitle", 12}, {"recapKind", "odd"}, {"updatedAt", 9}}).ok());
  ASSERT_TRUE(upsertThreadEntry(services, "new", Json{{"messageCount", "3"}, {"updatedAt", 7}}).ok());
  ASSERT_TRUE(renameThread(services, "new", "Renamed").ok());

  Services fresh{*store, environment, scheduler, ""};
  EXPECT_EQ(readThreadIndex(services).value(), readThreadIndex(fresh).value());
  // The number title 12 was turned into the string "12" and recapKind "odd" was removed, both on
  // write. The kept copy matches a fresh reader because the same normalisation is applied.
  EXPECT_EQ(findThreadEntry(services, "old").value()["topicTitle"], "12");
  EXPECT_FALSE(findThreadEntry(services, "old").value().contains("recapKind"));
}

// A write inside a group that is left without commit is rolled back: the kept index must not
// keep showing it.
TEST_F(ThreadStoreTest, AnIndexWriteThatIsRolledBackIsNotKept) {
  ASSERT_TRUE(upsertThreadEntry(services, "kept", Json{{"updatedAt", 5}}).ok());
  {
    // The group is left at the end of this block without a commit, which rolls back the upsert of
    // "dropped".
    KvStore::Group group(*store);
    ASSERT_TRUE(upsertThreadEntry(services, "dropped", Json{{"updatedAt", 9}}).ok());
    // Inside the group the write is visible, and "dropped" with updatedAt 9 sorts ahead of "kept".
    EXPECT_EQ(ids(readThreadIndex(services).value()), (std::vector<std::string>{"dropped", "kept"}));
  }
  EXPECT_EQ(ids(readThreadIndex(services).value()), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(ids(index()), (std::vector<std::string>{"kept"}));
}

// A save keeps the messages it wrote so that the reads of a send need not parse them again. What
// is read must still be what the store holds: after a normalising save, after another window
// wrote the key, after a rolled-back save, and when the text became unreadable.
TEST_F(ThreadStoreTest, KeptMessagesAreWhatTheStoreHolds) {
  const std::string key = keys::thread_messages_key("t");
  // The first message has a numeric text and the second a foreign image link. The "robot" role is
  // not accepted, so only two messages are kept.
  Json odd = Json::parse(R"([
    {"role": "user", "text": 5, "ts": 1},
    {"role": "assistant", "text": "hi", "imageUri": "https://elsewhere.example/x.png", "ts": 2},
    {"role": "robot", "text": "dropped"}])");
  ASSERT_TRUE(saveThreadMessages(services, "t", odd).ok());
  Services fresh{*store, environment, scheduler, ""};
  EXPECT_EQ(loadThreadMessages(services, "t").value(), loadThreadMessages(fresh, "t").value());
  EXPECT_EQ(loadThreadMessages(services, "t").value().size(), 2u);

  // A direct write to the key, like one from another window, must be seen. The kept messages are
  // not trusted over the store's current text.
  put(key, Json::array({{{"id", "u-9"}, {"role", "user"}, {"text", "from another window"}, {"ts", 9}}}));
  EXPECT_EQ(loadThreadMessages(services, "t").value()[0]["text"], "from another window");

  {
    KvStore::Group group(*store);
    ASSERT_TRUE(saveThreadMessages(services, "t", Json::array({{{"role", "user"}, {"text", "rolled back"}}})).ok());
    EXPECT_EQ(loadThreadMessages(services, "t").value()[0]["text"], "rolled back");
  }
  EXPECT_EQ(loadThreadMessages(services, "t").value()[0]["text"], "from another window");

  // The kept list from earlier must not hide text that has become unreadable; the load reports
  // kCorruption.
  ASSERT_TRUE(store->setItem(key, "[{\"role\": \"user\"").ok());
  EXPECT_EQ(loadThreadMessages(services, "t").status().code(), StatusCode::kCorruption);
}

// The chat's current thread goes through the thread store, which refuses ids that cannot be a
// key segment and reads a stored unusable one as none.
TEST_F(ThreadStoreTest, CurrentThreadPointerAcceptsOnlyUsableIds) {
  EXPECT_EQ(readCurrentThreadId(services).value(), "");
  ASSERT_TRUE(setCurrentThreadId(services, "t-1").ok());
  EXPECT_EQ(readCurrentThreadId(services).value(), "t-1");
  EXPECT_EQ(setCurrentThreadId(services, "../x").code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(readCurrentThreadId(services).value(), "t-1");
  // A stored pointer that is not a safe id is read back as no thread, shown as "".
  ASSERT_TRUE(store->setItem("ivra.chat.thread", "a/b").ok());
  EXPECT_EQ(readCurrentThreadId(services).value(), "");

  // Only keys that start with "thought_chat:" belong to a thread. The bare prefix parses to an
  // empty id, and only a key with no suffix after the id is a message list.
  struct Case {
    const char* key;
    bool thread;
    const char* id;
    bool messageList;
  } cases[] = {
      {"thought_chat:t1", true, "t1", true},
      {"thought_chat:t1:summary", true, "t1", false},
      {"thought_chat:", true, "", true},
      {"ivra.chat.threads", false, "", false},
      {"xthought_chat:t1", false, "", false},
  };
  for (const auto& c : cases) {
    auto parts = parseThreadStoreKey(c.key);
    ASSERT_EQ(parts.has_value(), c.thread) << c.key;
    if (!parts) continue;
    EXPECT_EQ(parts->threadId, c.id) << c.key;
    EXPECT_EQ(parts->messageList, c.messageList) << c.key;
  }
}

TEST_F(ThreadStoreTest, IdsMadeInOneMillisecondDiffer) {
  std::set<std::string> seen;
  // 200 ids made while the clock stays at one millisecond must all differ, so something beyond the
  // time keeps them apart. Half of them carry the "grief" topic.
  for (int i = 0; i < 200; ++i) {
    std::string id = makeIvraThreadId(services, i % 2 ? "grief" : "");
    EXPECT_TRUE(isSafeThreadId(id)) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
  EXPECT_EQ(makeIvraThreadId(services, "grief").rfind("ivra-topic-grief-1736000000000-", 0), 0u);
  // A topic that is not safe, like "../x", is left out and gives the plain "ivra-<time>-" form.
  EXPECT_EQ(makeIvraThreadId(services, "../x").rfind("ivra-1736000000000-", 0), 0u);
}

}  // namespace
}  // namespace ivra::conversation
