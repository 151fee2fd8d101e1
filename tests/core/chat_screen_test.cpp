/*
 * Exercises the chat screen's core functions against an in-memory key-value store, a pinned clock
 * and an inline scheduler, all bundled into one Services object per test. Each test seeds state
 * through the public save functions or by writing raw keys with put. It then reads results back
 * through the load functions or with raw get, so the expectations fix both the API and the stored
 * key layout. Photo tests also use a per-process temporary folder that is wiped before and after
 * every test. Asynchronous calls are checked right after they return, so their completions must
 * already have run.
 */
#include "conversation/chat_screen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "threads/threads.h"
#include "memory/continuity_store.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "test_support.h"

namespace ivra::conversation {
namespace {

using ivra::testing::InlineScheduler;

// A fixed millisecond timestamp used both as the environment's clock and as every message's ts;
// kMinute is one minute in the same unit.
constexpr int64_t kNow = 1736000000000;
constexpr int64_t kMinute = 60 * 1000;

class ChatScreenTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for every test, so each test starts from an empty store.
  std::unique_ptr<KvStore> store = KvStore::open_in_memory();
  // The clock starts at kNow; the undo test later re-pins it forward.
  Environment environment{kNow, 11};
  InlineScheduler scheduler;
  // The process id in the folder name keeps test processes running at the same time from sharing
  // photo files.
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("ivra-chat-screen-" + std::to_string(::getpid()));
  // Members are initialised in declaration order, so services must stay below store, environment,
  // scheduler and folder, which it takes as arguments.
  Services services{*store, environment, scheduler, folder.string()};

  // Clearing here as well as in TearDown removes anything left behind by a run that stopped early.
  void SetUp() override { std::filesystem::remove_all(folder); }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // ASSERT inside a void helper only returns from the helper, but it still marks the test as
  // failed.
  void put(const std::string& key, const std::string& value) { ASSERT_TRUE(store->setItem(key, value).ok()); }
  std::optional<std::string> get(const std::string& key) { return store->getItem(key).value(); }
  // Numbers the ids m1, m2, … in order and stamps every turn with kNow, e.g. {{"user","hi"}} gives
  // [{"id":"m1","role":"user","text":"hi","ts":kNow}].
  Json thread(const std::vector<std::pair<std::string, std::string>>& turns) {
    Json list = Json::array();
    int counter = 0;
    for (const auto& [role, text] : turns) {
      list.push_back(Json{{"id", "m" + std::to_string(++counter)}, {"role", role}, {"text", text}, {"ts", kNow}});
    }
    return list;
  }
  // Builds an episodic vault entry tagged both "chat" and "thread:<id>"; hidden sets user_hide,
  // which the preview must respect.
  Json vaultNote(const std::string& text, const std::string& threadId, bool hidden = false) {
    return Json{{"type", "episodic"}, {"text", text}, {"tags", {"chat", "thread:" + threadId}}, {"user_hide", hidden}};
  }
};

TEST_F(ChatScreenTest, ContextSettingsAreNormalisedOnSaveAndOnRead) {
  // Nothing stored: the gentle defaults, and the five presets and six boundaries to choose from.
  Json fresh = loadIvraChatContextSettings(services, "");
  EXPECT_EQ(fresh["tone"], "gentle");
  EXPECT_EQ(fresh["persona"], (Json{{"preset", "gentle"},
                                    {"sliders", {{"warmth", 85}, {"directness", 30}, {"structure", 55}, {"brevity", 55}}}}));
  EXPECT_EQ(fresh["presets"].size(), 4u);
  EXPECT_EQ(fresh["presets"][1]["label"], "Direct");
  EXPECT_EQ(fresh["boundaries"].size(), 6u);

  // The boundary list mixes a duplicate id, an unknown id and a non-string; only no_advice and
  // short_replies survive, in first-seen order.
  auto saved = saveIvraChatContextSettings(
      services, Json{{"notes", "Speak softly."},
                     {"boundaryIds", {"no_advice", "made_up", "no_advice", 7, "short_replies"}},
                     {"persona", {{"preset", "wizard"}, {"sliders", {{"warmth", 12.5}, {"directness", 140}, {"brevity", "x"}}}}}});
  ASSERT_TRUE(saved.ok());
  // Notes are stored as the plain string, not JSON-encoded, unlike boundaries and persona.
  EXPECT_EQ(get("ivra.chat.context"), "Speak softly.");
  EXPECT_EQ(Json::parse(*get("ivra.chat.boundaries")), (Json{"no_advice", "short_replies"}));
  // Half rounds up, out of range clamps, a missing or non-numeric slider takes its default; an
  // unknown preset is stored as custom.
  EXPECT_EQ(Json::parse(*get("ivra.chat.persona")),
            (Json{{"preset", "custom"},
                  {"sliders", {{"warmth", 13}, {"directness", 100}, {"structure", 55}, {"brevity", 55}}}}));
  // Reading back after a save returns the normalised values, not the raw input.
  Json loaded = loadIvraChatContextSettings(services, "");
  EXPECT_EQ(loaded["notes"], "Speak softly.");
  EXPECT_EQ(loaded["persona"]["preset"], "custom");

  // A preset outside the five reads as the default; a corrupt boundary list reads as none.
  put("ivra.chat.persona", R"({"preset":"pirate","sliders":{"warmth":40}})");
  put("ivra.chat.boundaries", "not json");
  loaded = loadIvraChatContextSettings(services, "");
  EXPECT_EQ(loaded["persona"]["preset"], "gentle");
  // Warmth 40 is kept although the preset falls back to gentle, so preset and sliders are
  // normalised separately.
  EXPECT_EQ(loaded["persona"]["sliders"]["warmth"], 40);
  EXPECT_EQ(loaded["boundaryIds"], Json::array());
}

// Twelve user turns alternate with replies, and then a whitespace-only user turn follows; the
// blank turn is skipped and the last ten of updates 1..12 are 3..12.
TEST_F(ChatScreenTest, RecentUpdatesAreTheLastTenUserTexts) {
  std::vector<std::pair<std::string, std::string>> turns;
  for (int i = 1; i <= 12; ++i) {
    turns.push_back({"user", "update " + std::to_string(i)});
    turns.push_back({"assistant", "reply"});
  }
  turns.push_back({"user", "   "});
  ASSERT_TRUE(saveThreadMessages(services, "t-updates", thread(turns)).ok());
  // Passing a thread id makes recentUpdates come from that thread's saved messages.
  Json updates = loadIvraChatContextSettings(services, "t-updates")["recentUpdates"];
  ASSERT_EQ(updates.size(), 10u);
  EXPECT_EQ(updates.front(), "update 3");
  EXPECT_EQ(updates.back(), "update 12");
}

// The tone is stored under chat.tone, outside the ivra.chat prefix, and a rejected tone leaves the
// stored value as it was.
TEST_F(ChatScreenTest, ToneIsOneOfTheFourChips) {
  EXPECT_TRUE(setIvraChatTone(services, "energizing").ok());
  EXPECT_EQ(get("chat.tone"), "energizing");
  EXPECT_FALSE(setIvraChatTone(services, "sarcastic").ok());
  EXPECT_EQ(get("chat.tone"), "energizing");
  EXPECT_EQ(loadIvraChatContextSettings(services, "")["tone"], "energizing");
}

TEST_F(ChatScreenTest, PhotoNotesAreStoredUnderACoreChosenName) {
  // FF D8 FF E0 "JFIF" in base64.
  auto saved = saveIvraChatPhoto(services, "data:image/jpeg;base64,/9j/4EpGSUY=");
  ASSERT_TRUE(saved.ok()) << saved.status().message();
  // The caller never supplies the name; the test only checks that it has the shape
  // isIvraChatPhotoName accepts.
  std::string name = saved.value()["name"];
  EXPECT_TRUE(isIvraChatPhotoName(name)) << name;
  // The URI uses the same name under the app's photos path, so the file on disk can be found from
  // it.
  EXPECT_EQ(saved.value()["imageUri"], "ivra://app/photos/" + name);
  std::ifstream file(folder / "photos" / name, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The explicit length makes this an exact byte comparison of the decoded payload.
  EXPECT_EQ(bytes, std::string("\xFF\xD8\xFF\xE0JFIF", 8));
  // A second photo in the same millisecond gets a name of its own; no temporary file is left.
  auto second = saveIvraChatPhoto(services, "data:image/jpeg;base64,/9j/4EpGSUY=");
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second.value()["name"], name);
  // Two entries means both JPEGs exist and no temporary file is left beside them.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder / "photos"), {}), 2);

  const char* refused[] = {
      "",
      "/9j/4EpGSUY=",                                   // no data URL
      "data:image/png;base64,iVBORw0KGgo=",            // not a JPEG type
      "data:image/jpeg;base64,iVBORw0KGgo=",           // a PNG's bytes under the JPEG type
      "data:image/jpeg;base64,/9j/4Ep*GSUY=",          // not base64
      "data:image/jpeg;base64,/9j/4EpGSUY=QUJD",       // data after the padding
      "data:image/jpeg;base64,",
  };
  // Each refused input must fail without adding a file, which the count below confirms.
  for (const char* url : refused) EXPECT_FALSE(saveIvraChatPhoto(services, url).ok()) << url;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder / "photos"), {}), 2);
}

// These cases accept only "photo-", a decimal number, "-", a run of lowercase letters and digits,
// then ".jpg". Traversal, separators, uppercase, extra dashes and other extensions fail.
TEST(ChatPhotoName, OnlyNamesTheCoreMakes) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"photo-1736000000000-a1b2c3d4.jpg", true}, {"photo-1-a.jpg", true},
               {"photo--a.jpg", false},                     {"photo-1-.jpg", false},
               {"photo-1-A1.jpg", false},                   {"photo-1-a.jpeg", false},
               {"photo-1-a.jpg/..", false},                 {"../photo-1-a.jpg", false},
               {"photo-1-a/b.jpg", false},                  {"photo-x-a.jpg", false},
               {".photo-1-a.jpg.tmp", false},               {"photo-1-a-b.jpg", false}};
  for (const auto& c : cases) EXPECT_EQ(isIvraChatPhotoName(c.name), c.ok) << c.name;
}

TEST_F(ChatScreenTest, UtilityAnswersAreCleanedAndAppendedAsIvraMessages) {
  // The leading symbol is dropped, the dash separators between words become ", ", doubled spaces
  // collapse, and the hyphen inside well-being stays.
  EXPECT_EQ(cleanIvraUtilityAnswerText("\xE2\x80\xA2 Step one \xE2\x80\x94 breathe  slowly - then rest; well-being stays"),
            "Step one, breathe slowly, then rest; well-being stays");
  ASSERT_TRUE(saveThreadMessages(services, "t-util", thread({{"assistant", "Hi"}, {"user", "Hola"}})).ok());
  // Nothing is written for an answer that is empty once cleaned.
  auto none = appendIvraUtilityReply(services, "t-util", " \xE2\x80\xA2 ");
  ASSERT_TRUE(none.ok());
  // A null value signals that nothing was appended, which the unchanged count of 2 confirms.
  EXPECT_TRUE(none.value().is_null());
  EXPECT_EQ(loadThreadMessages(services, "t-util").value().size(), 2u);
  // The separator is cleaned to a comma, as in cleanIvraUtilityAnswerText, before the text is
  // stored as an assistant turn.
  auto added = appendIvraUtilityReply(services, "t-util", "Hello \xE2\x80\x93 friend");
  ASSERT_TRUE(added.ok());
  Json stored = loadThreadMessages(services, "t-util").value();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[2]["role"], "assistant");
  EXPECT_EQ(stored[2]["text"], "Hello, friend");
  // A thread id with path characters is rejected before anything is written.
  EXPECT_FALSE(appendIvraUtilityReply(services, "../x", "text").ok());
}

TEST_F(ChatScreenTest, TranslationAndPlanPayloadsComeFromTheThread) {
  Json messages = thread({{"assistant", "Welcome"}, {"user", "Line one\n\n  line two "}, {"system", "joined"},
                          {"assistant", "   "}});
  // The newest turn with text wins: the blank assistant and system turns are skipped, and only the
  // trailing space of the user text is trimmed, inner line breaks kept.
  Json translation = buildIvraTranslationPayload(services, messages);
  EXPECT_EQ(translation, (Json{{"text", "Line one\n\n  line two"}, {"targetLanguage", "en"}}));
  // With no eligible message the payload is null rather than an empty text.
  EXPECT_TRUE(buildIvraTranslationPayload(services, thread({{"system", "only"}})).is_null());

  Json plan = buildIvraActionPlanPayload(Json{{"situation", "Exam week"}}, messages);
  EXPECT_EQ(plan["originalSituation"], "Exam week");
  EXPECT_EQ(plan["automaticThought"], "");
  // Multi-line text is split into trimmed lines, and only the first line gets the "You:"/"Ivra:"
  // prefix. Empty lines and system turns are dropped, and a blank assistant turn becomes a bare
  // "Ivra:".
  EXPECT_EQ(plan["recentMessages"], (Json{"Ivra: Welcome", "You: Line one", "line two", "Ivra:"}));
  // A null context with no usable messages yields null instead of an empty plan.
  EXPECT_TRUE(buildIvraActionPlanPayload(nullptr, thread({{"system", "only"}})).is_null());

  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 120; ++i) many.push_back({"user", "m" + std::to_string(i)});
  // 120 turns are cut to the last 100, so the first kept line is m20.
  Json last = buildIvraActionPlanPayload(nullptr, thread(many))["recentMessages"];
  ASSERT_EQ(last.size(), 100u);
  EXPECT_EQ(last.front(), "You: m20");
}

TEST_F(ChatScreenTest, WithoutTheServiceTranslateAndPlanAddNothing) {
  ASSERT_TRUE(saveThreadMessages(services, "t-offline", thread({{"assistant", "Hi"}, {"user", "Hello"}})).ok());
  for (bool translate : {true, false}) {
    // The optional records whether the callback fired; asserting on it right after the call
    // requires the completion to run before the call returns.
    std::optional<Result<Json>> outcome;
    auto done = [&](Result<Json> result) { outcome = std::move(result); };
    if (translate) {
      translateIvraLatestMessage(services, "t-offline", done);
    } else {
      createIvraChatActionPlan(services, "t-offline", done);
    }
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->ok());
    // In this fixture both calls report available false with a null message and add nothing to the
    // thread.
    EXPECT_TRUE(outcome->value()["message"].is_null());
    EXPECT_EQ(outcome->value()["available"], false);
  }
  EXPECT_EQ(loadThreadMessages(services, "t-offline").value().size(), 2u);
}

TEST_F(ChatScreenTest, MemoryPreviewShowsThreadNotesThenSharedLinesWithoutHiddenOnes) {
  // The vault holds a note and a differently cased, punctuated repeat of it, a hidden note and a
  // note from another thread; only two distinct visible t-mem lines should show.
  Json vault = Json::array({vaultNote("I start a new job on Monday", "t-mem"), vaultNote("Other chat note", "t-other"),
                            vaultNote("Hidden in the vault", "t-mem", true), vaultNote("My sister visits in June", "t-mem"),
                            vaultNote("i start a NEW job on monday!", "t-mem")});
  // The vault is written as raw JSON under its storage key, bypassing any save function.
  put("bj.memory.vault.v1", vault.dump());
  ASSERT_TRUE(memory::rememberIvraMemoryAcrossChats(services, "Sleep gets worse before exams", Json::object()).ok());
  ASSERT_TRUE(memory::rememberIvraMemoryAcrossChats(services, "Loves hiking with the dog", Json::object()).ok());
  ASSERT_TRUE(memory::rememberIvraMemoryAcrossChats(services, "Unrelated pinned line here", Json::object()).ok());
  // Only the third shared line is pinned; it shares no words with the thread or topic, yet it
  // still appears.
  ASSERT_TRUE(memory::pinIvraContinuityMemory(services, "Unrelated pinned line here").ok());

  // The topic title supplies the words a shared line must match; "Sleep gets worse before exams"
  // qualifies through it.
  auto preview = loadIvraChatMemoryPreview(services, "t-mem", Json{{"topicTitle", "Sleep"}, {"topicKey", "sleep"}});
  ASSERT_TRUE(preview.ok());
  std::vector<std::string> texts, scopes;
  for (const auto& item : preview.value()["items"]) {
    texts.push_back(item["text"]);
    scopes.push_back(item["scope"]);
  }
  // Newest thread note first, the repeated line once; pinned shared lines before matching ones;
  // a shared line with nothing in common with the thread stays out.
  EXPECT_EQ(texts, (std::vector<std::string>{"i start a NEW job on monday!", "My sister visits in June",
                                              "Unrelated pinned line here", "Sleep gets worse before exams"}));
  EXPECT_EQ(scopes, (std::vector<std::string>{"thread", "thread", "global", "global"}));
  EXPECT_EQ(preview.value()["items"][0]["canRememberAcrossChats"], true);
  EXPECT_EQ(preview.value()["items"][2]["canTogglePin"], true);
  EXPECT_EQ(preview.value()["items"][2]["priority"], "pinned");
  EXPECT_EQ(preview.value()["summary"], "");

  // Forgetting in this thread hides the line here by its line key, shared copies included.
  ASSERT_TRUE(hideIvraThreadMemory(services, "t-mem", "I start a new job on Monday").ok());
  // A lowercased line with a trailing period still hides the shared sleep line, so the line key
  // ignores case and end punctuation.
  ASSERT_TRUE(hideIvraThreadMemory(services, "t-mem", "sleep gets worse before exams.").ok());
  Json items = loadIvraChatMemoryPreview(services, "t-mem", Json{{"topicTitle", "Sleep"}}).value()["items"];
  // Only the second thread note and the pinned shared line remain.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["text"], "My sister visits in June");
  EXPECT_EQ(items[1]["text"], "Unrelated pinned line here");

  // The long summary leads when there is one.
  ASSERT_TRUE(saveThreadSummary(services, "t-mem", "Talked about sleep and the new job").ok());
  EXPECT_EQ(loadIvraChatMemoryPreview(services, "t-mem", Json::object()).value()["summary"],
            "Talked about sleep and the new job");
}

TEST_F(ChatScreenTest, HiddenListIsNewestFirstOnePerLineAndBounded) {
  for (int i = 0; i < 305; ++i) ASSERT_TRUE(hideIvraThreadMemory(services, "t-hide", "line " + std::to_string(i)).ok());
  auto list = hideIvraThreadMemory(services, "t-hide", "LINE 200");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list.value().size(), 300u);
  EXPECT_EQ(list.value()[0], "LINE 200");
  EXPECT_EQ(list.value()[1], "line 304");
  EXPECT_EQ(std::count_if(list.value().begin(), list.value().end(),
                          [](const Json& line) { return line == "line 200" || line == "LINE 200"; }),
            1);
  // A whitespace-only line has no key and is refused.
  EXPECT_FALSE(hideIvraThreadMemory(services, "t-hide", "   ").ok());
  // An unreadable list is not replaced.
  put("thought_chat:t-bad:hiddenMemories", "[broken");
  (void)hideIvraThreadMemory(services, "t-bad", "new line");
  EXPECT_EQ(get("thought_chat:t-bad:hiddenMemories"), "[broken");
}

TEST_F(ChatScreenTest, UndoOfRememberRestoresThePreviousRecord) {
  // Scans the continuity meta's memoryRecords for the key and returns null when no record has it.
  auto find = [&](const std::string& key) -> Json {
    Json meta = memory::loadIvraContinuityMeta(services).value();
    for (const auto& record : meta["memoryRecords"]) {
      if (record["key"] == key) return record;
    }
    return nullptr;
  };
  // A new line: undo removes it again.
  auto remembered = memory::rememberIvraMemoryAcrossChats(services, "Walks every morning", Json::object());
  ASSERT_TRUE(remembered.ok());
  std::string key = remembered.value()["record"]["key"];
  ASSERT_FALSE(find(key).is_null());
  // With no previous record, undo deletes the record outright.
  ASSERT_TRUE(undoIvraRememberAcrossChats(services, key, nullptr).ok());
  EXPECT_TRUE(find(key).is_null());

  // A forgotten line brought back: undo hides it again.
  ASSERT_TRUE(memory::rememberIvraMemoryAcrossChats(services, "Drinks too much coffee", Json::object()).ok());
  ASSERT_TRUE(memory::forgetIvraContinuityMemory(services, "Drinks too much coffee").ok());
  // The clock moves one minute before re-remembering and two minutes before the undo, so each step
  // runs at its own time.
  environment.clock.pin(kNow + kMinute);
  auto again = memory::rememberIvraMemoryAcrossChats(services, "Drinks too much coffee", Json::object());
  ASSERT_TRUE(again.ok());
  std::string coffee = again.value()["record"]["key"];
  EXPECT_EQ(find(coffee)["hidden"], false);
  Json previous;
  // previousMeta holds the meta as it was before this remember call, so the matching record is the
  // forgotten state.
  for (const auto& record : again.value()["previousMeta"]["memoryRecords"]) {
    if (record["key"] == coffee) previous = record;
  }
  ASSERT_FALSE(previous.is_null());
  environment.clock.pin(kNow + 2 * kMinute);
  ASSERT_TRUE(undoIvraRememberAcrossChats(services, coffee, previous).ok());
  // Restoring the previous record brings back the state the forget left, hidden and rejected.
  EXPECT_EQ(find(coffee)["hidden"], true);
  EXPECT_EQ(find(coffee)["approvalStatus"], "rejected");
}

TEST_F(ChatScreenTest, FeedbackPromptInStructuredSessionsFollowsCompletionAndHolding) {
  Json exchange = thread({{"user", "I cannot sleep"}, {"assistant", "a"}, {"user", "ok"}, {"assistant", "b"}});
  struct Case {
    const char* name;
    const char* topic;
    const char* stateKey;
    Json state;
    bool helpful;
    bool expected;
  } cases[] = {
      {"completed 5 minutes ago", "sleep", "sleepSession", {{"stage", "complete"}, {"completedAt", kNow - 5 * kMinute}}, false, true},
      {"completed 25 minutes ago", "sleep", "sleepSession", {{"stage", "complete"}, {"completedAt", kNow - 25 * kMinute}}, false, false},
      {"not completed", "sleep", "sleepSession", {{"stage", "calm_shift"}}, false, false},
      {"CBT holding, helpful words", "cbt", "cbtSession", {{"stage", "capture"}, {"holdReason", "clarification"}}, true, false},
      {"CBT advancing, helpful words", "cbt", "cbtSession", {{"stage", "capture"}}, true, true},
  };
  for (const auto& c : cases) {
    // The case's index in the array gives each case its own thread, s-0 to s-4.
    std::string id = std::string("s-") + std::to_string(&c - cases);
    Json messages = exchange;
    // Index 2 is the second user turn; replacing "ok" with an acknowledging phrase makes the
    // helpful variant.
    if (c.helpful) messages[2]["text"] = "That makes sense";
    // The topic key decides which session state key, sleepSession or cbtSession, is read for the
    // thread.
    ASSERT_TRUE(upsertThreadEntry(services, id, Json{{"topicKey", c.topic}}).ok());
    ASSERT_TRUE(saveThreadMessages(services, id, messages).ok());
    // The state is written raw under thought_chat:<id>:<stateKey>. A sleep session completed 5
    // minutes ago prompts, but one completed 25 minutes ago does not. A CBT hold reason suppresses
    // the prompt even after helpful words.
    put("thought_chat:" + id + ":" + c.stateKey, c.state.dump());
    EXPECT_EQ(shouldShowIvraFeedbackPrompt(services, id).value(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace ivra::conversation
