/*
 * Tests the reply pipeline without a cloud, both through Core's JSON call interface and by calling
 * the policy, compaction, hook and time-context functions directly. ReplyPipelineTest opens a core
 * over an in-memory store with a fixed clock in UTC, and records emitted events under a mutex. Its
 * call() expects a result envelope; stored() parses a stored JSON string. The tests check what a
 * send writes (thread, index, streak, memory vault) and what it refuses (wrong types, overlong
 * text, foreign photo addresses, damaged records, failed writes), and that a refusal leaves stored
 * data as it was. The free tests build their own Services or call pure functions.
 */
#include "conversation/reply_pipeline.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>

#include "runtime/core.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "test_support.h"

namespace ivra::conversation {
namespace {

using ivra::testing::english_text;

constexpr int64_t kNow = 1736071200000;  // Sunday 2025-01-05 10:00 UTC

// Pins the process zone for one test and restores it afterwards.
class ZoneScope {
 public:
  // Remembers whether TZ was set, and to what, before switching, so the destructor can return the
  // process to either state.
  explicit ZoneScope(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (old) previous_ = old;
    set(zone);
  }
  // Restores the saved TZ or removes it, then calls tzset so later local-time conversions use the
  // restored zone.
  ~ZoneScope() {
    if (had_) {
      setenv("TZ", previous_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // tzset makes the C library reread TZ; without it, local-time conversion can keep using the zone
  // read earlier. This is what lets a test change zone partway through.
  void set(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::string previous_;
  // Kept apart from previous_, so a TZ that was unset is removed again on exit rather than set to
  // a value.
  bool had_ = false;
};

class ReplyPipelineTest : public ::testing::Test {
 protected:
  // Declared first, so it is built before SetUp opens the core and destroyed after the core; every
  // test in this fixture runs in UTC.
  ZoneScope zone{"UTC"};
  void SetUp() override {
    CoreOptions options;
    // A fixed clock at kNow, so dates and streaks come out the same on every run.
    options.environment = std::make_unique<Environment>(kNow, 11);
    options.store = KvStore::open_in_memory();
    // The raw pointer is taken before options is moved into Core::open, so tests can make the
    // store's writes fail while the core uses it.
    store = options.store.get();
    core = Core::open(std::move(options)).value();
    // Records every emitted event as {type, data}; the lock lets a test read events while the core
    // might still be calling the listener.
    core->set_event_listener([this](const std::string& type, const Json& data) {
      std::lock_guard lock(mutex);
      events.push_back({{"type", type}, {"data", data}});
    });
  }
  // Returns null when the envelope has no result, after the failed expectation has printed the
  // method and the envelope.
  Json call(const std::string& method, const Json& params) {
    Json envelope = core->call_and_wait(method, params);
    EXPECT_TRUE(envelope.contains("result")) << method << " " << envelope.dump();
    return envelope.value("result", Json(nullptr));
  }
  // store.getItem returns the stored text. It is parsed with exceptions off, so a missing key
  // gives null and text that is not JSON gives a discarded value.
  Json stored(const std::string& key) {
    Json value = call("store.getItem", Json::array({key}));
    return value.is_string() ? Json::parse(value.get<std::string>(), nullptr, false) : Json(nullptr);
  }

  std::unique_ptr<Core> core;
  KvStore* store = nullptr;
  std::mutex mutex;
  std::vector<Json> events;
};

// A free-form topic (the structured ones go to the session engine).
TEST_F(ReplyPipelineTest, OfflineReplyStoresTheTopicFallbackAndTheSideRecords) {
  // The text has surrounding spaces, which are trimmed before storing (see the user message check
  // below). Offline, the reply is the topic's guided-start copy.
  Json result = call("conversation.sendMessage", Json::array({"t1", "  I feel anxious about tomorrow ", {{"topicKey", "ocd"}}}));
  ASSERT_TRUE(result.is_object());
  const std::string fallback = english_text("ivra.topicCopy.guidedStart.ocd");
  ASSERT_FALSE(fallback.empty());
  EXPECT_EQ(result["reply"]["text"], fallback);

  Json messages = call("conversation.loadThreadMessages", Json::array({"t1"}));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_EQ(messages[0]["text"], "I feel anxious about tomorrow");
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[1]["text"], fallback);
  EXPECT_NE(messages[0]["id"], messages[1]["id"]);

  Json index = call("conversation.readThreadIndex", Json::array());
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0]["topicKey"], "ocd");
  EXPECT_EQ(index[0]["messageCount"], 2);
  // A single send counts as a one-day streak.
  EXPECT_EQ(call("conversation.getIvraChatStreakStats", Json::array())["currentStreak"], 1);

  // One episodic entry holds the trimmed text. Its tags mark the thread and topic, and add a mood
  // and a sentiment read from the text.
  Json vault = stored("bj.memory.vault.v1");
  ASSERT_EQ(vault.size(), 1u);
  EXPECT_EQ(vault[0]["type"], "episodic");
  EXPECT_EQ(vault[0]["text"], "I feel anxious about tomorrow");
  std::vector<std::string> tags = vault[0]["tags"];
  // Each tag is looked up on its own, so extra tags or a different order still pass.
  for (const char* tag : {"chat", "thread:t1", "ivra_chat", "topic:ocd", "mood:anxious", "sentiment:negative"}) {
    EXPECT_NE(std::find(tags.begin(), tags.end(), tag), tags.end()) << tag;
  }
  std::lock_guard lock(mutex);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "conversation.messagesChanged");
  EXPECT_EQ(events.back()["data"]["threadId"], "t1");
}

TEST_F(ReplyPipelineTest, OfflineGeneralReplyGetsTheFallbackAndAContinuationHook) {
  // An empty thread id with empty options starts a new thread. Its id begins with "ivra-", and it
  // is saved as the current thread.
  Json result = call("conversation.sendMessage", Json::array({"", "hello there", Json::object()}));
  std::string thread_id = result["threadId"];
  EXPECT_EQ(thread_id.rfind("ivra-", 0), 0u);
  EXPECT_EQ(call("store.getItem", Json::array({"ivra.chat.thread"})), thread_id);
  std::string reply = result["reply"]["text"];
  // The general fallback is the description of one entry of the localized topic list.
  std::string desc = english_text("ivra.chatTopics").at(20)["desc"];
  // The fallback itself says "Start", so the hook rules pick the getting-started question.
  std::string hook = english_text("ivra.chatReply.hooks.focus");
  ASSERT_FALSE(hook.empty());
  EXPECT_EQ(reply, desc + " " + hook);

  // A whitespace-only text is not stored and gets a null reply, so the thread still holds two
  // messages.
  Json empty = call("conversation.sendMessage", Json::array({thread_id, "   ", Json::object()}));
  EXPECT_TRUE(empty["reply"].is_null());
  EXPECT_EQ(call("conversation.loadThreadMessages", Json::array({thread_id})).size(), 2u);
  // A thread id containing a path part is refused with an error envelope; the options are also
  // left out of this call.
  EXPECT_TRUE(core->call_and_wait("conversation.sendMessage", Json::array({"../x", "hi"})).contains("error"));
}

// The single-record form of a send, and a send onto a full disk: it is reported, nothing of it
// is kept, and the thread is as it was.
TEST_F(ReplyPipelineTest, ASendThatCannotBeSavedIsReportedAndLeavesTheThreadAsItWas) {
  Json first = call("conversation.sendMessage",
                    Json::array({{{"threadId", "t2"}, {"text", "I feel anxious about tomorrow"}, {"topicKey", "ocd"}}}));
  EXPECT_EQ(first["reply"]["text"], english_text("ivra.topicCopy.guidedStart.ocd"));
  Json before = call("conversation.loadThreadMessages", Json::array({"t2"}));
  ASSERT_EQ(before.size(), 2u);
  Json index_before = call("conversation.readThreadIndex", Json::array());

  // Every store write fails while this flag is on; the send must report an error rather than keep
  // part of its records.
  store->fail_writes_for_testing(true);
  Json failed = core->call_and_wait("conversation.sendMessage", Json::array({{{"threadId", "t2"}, {"text", "still here?"}}}));
  store->fail_writes_for_testing(false);
  ASSERT_TRUE(failed.contains("error")) << failed.dump();
  // Thread and index must equal their copies from before the failed send, so neither the user
  // message nor an index change was kept.
  EXPECT_EQ(call("conversation.loadThreadMessages", Json::array({"t2"})), before);
  EXPECT_EQ(call("conversation.readThreadIndex", Json::array()), index_before);

  // The same text then goes through, so a failed send leaves nothing that blocks a retry; the
  // thread grows from two to four messages.
  Json again = call("conversation.sendMessage", Json::array({{{"threadId", "t2"}, {"text", "still here?"}}}));
  EXPECT_EQ(again["userMessage"]["text"], "still here?");
  EXPECT_EQ(call("conversation.loadThreadMessages", Json::array({"t2"})).size(), 4u);
}

// A damaged record under a key a send reads is reported and left byte for byte as it was: a
// broken thread fails the send, a broken memory vault only loses the episodic note.
TEST_F(ReplyPipelineTest, DamagedRecordsAreReportedAndNeverWrittenOver) {
  // 60,000 opening then 60,000 closing brackets make well-formed JSON nested deeper than the
  // reader accepts.
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  struct Case {
    const char* name;
    std::string key;
    std::string value;
    bool send_fails;
  };
  // The three thread cases must fail the send; the two vault cases must not.
  const std::vector<Case> cases = {
      {"thread not JSON", "thought_chat:t1", R"([{"id":"u-1","role":"user","text":"hi","ts":1},)", true},
      {"thread not a list", "thought_chat:t1", R"({"id":"u-1"})", true},
      {"thread nested too deep", "thought_chat:t1", deep, true},
      {"vault not JSON", "bj.memory.vault.v1", R"([{"type":"episodic","text":"mine")", false},
      {"vault nested too deep", "bj.memory.vault.v1", deep, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty store that holds only its damaged value.
    ASSERT_TRUE(call("store.clear", Json::array()).is_null());
    ASSERT_TRUE(call("store.setItem", Json::array({c.key, c.value})).is_null());
    Json sent = core->call_and_wait("conversation.sendMessage", Json::array({"t1", "I feel anxious about tomorrow"}));
    if (c.send_fails) {
      ASSERT_TRUE(sent.contains("error")) << sent.dump();
      EXPECT_EQ(sent["error"]["code"], "corruption");
      Json read = core->call_and_wait("conversation.loadThreadMessages", Json::array({"t1"}));
      EXPECT_EQ(read["error"]["code"], "corruption") << "a damaged thread must not read as empty";
    } else {
      ASSERT_TRUE(sent.contains("result")) << sent.dump();
      // With only the vault damaged, the thread is written normally: one user message and one
      // reply.
      EXPECT_EQ(call("conversation.loadThreadMessages", Json::array({"t1"})).size(), 2u);
    }
    // This is checked for the vault cases too: a send that stored its messages still left the
    // damaged vault untouched.
    EXPECT_EQ(call("store.getItem", Json::array({c.key})), c.value);
  }
}

// A field of the wrong type is refused naming the field; nothing is stored and no thread is made.
TEST_F(ReplyPipelineTest, WronglyTypedFieldsAreRefusedNamingTheField) {
  struct Case {
    const char* name;
    Json params;
    const char* field;
  };
  // Covers both call forms: a single object with named fields, and positional thread, text and
  // options.
  const std::vector<Case> cases = {
      {"text as a list", Json::array({{{"threadId", "t1"}, {"text", {"hi"}}}}), "text"},
      {"a numeric thread id", Json::array({{{"threadId", 42}, {"text", "hi"}}}), "threadId"},
      {"a numeric topic key", Json::array({{{"threadId", "t1"}, {"text", "hi"}, {"topicKey", 7}}}), "topicKey"},
      {"base as text", Json::array({{{"threadId", "t1"}, {"text", "hi"}, {"base", "x"}}}), "base"},
      {"positional text as a number", Json::array({"t1", 12}), "text"},
      {"positional thread id as a number", Json::array({5, "hi"}), "threadId"},
      {"options as text", Json::array({"t1", "hi", "x"}), "options"},
      {"positional image address as a number", Json::array({"t1", "hi", {{"imageUri", 3}}}), "imageUri"},
  };
  for (const auto& c : cases) {
    Json answer = core->call_and_wait("conversation.sendMessage", c.params);
    ASSERT_TRUE(answer.contains("error")) << c.name << ": " << answer.dump();
    EXPECT_EQ(answer["error"]["code"], "invalid_argument") << c.name;
    // The error message must begin with the offending field's name.
    EXPECT_EQ(answer["error"]["message"].get<std::string>().rfind(c.field, 0), 0u) << c.name << ": " << answer.dump();
  }
  // No refusal wrote any key, so the store is still empty.
  EXPECT_EQ(call("store.getAllKeys", Json::array()), Json::array());
}

// Texts over their caps are refused whole with a clear error, never cut; at the cap they pass.
// Lengths count UTF-16 units, so a character outside the basic plane counts twice.
TEST_F(ReplyPipelineTest, OverlongTextsAreRefusedNotCut) {
  auto repeat = [](const std::string& unit, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += unit;
    return out;
  };
  // Each emoji is four UTF-8 bytes but two UTF-16 units, so 8,001 of them count as 16,002 units,
  // over the 16,000 cap.
  const std::string emoji = "\U0001F600";  // two UTF-16 units
  struct Case {
    const char* name;
    const char* method;
    Json params;
    const char* message;  // start of the error, or "" when it must pass
  };
  // Each cap is tested one unit over it; the 16,000-unit message is the only case exactly at a
  // cap, and it must pass.
  const std::vector<Case> cases = {
      {"a message over 16,000", "conversation.sendMessage", Json::array({"t1", repeat("a", 16001)}), "The message is too long"},
      {"a message of 8,001 emoji", "conversation.sendMessage", Json::array({"t1", repeat(emoji, 8001)}), "The message is too long"},
      {"a message at 16,000", "conversation.sendMessage", Json::array({"t1", repeat("a", 16000)}), ""},
      {"a topic title over 200", "conversation.sendMessage", Json::array({"t1", "hi", {{"topicTitle", repeat("a", 201)}}}), "The topic title is too long"},
      {"a title over 200", "conversation.renameThread", Json::array({"t1", repeat("a", 201)}), "The title is too long"},
      {"a search over 500", "conversation.searchThreads", Json::array({repeat("a", 501), "all"}), "The search is too long"},
      {"a memory line over 2,000", "memory.rememberIvraMemoryAcrossChats", Json::array({repeat("a", 2001)}), "The memory is too long"},
      {"a corrected memory line over 2,000", "memory.updateMemoryText", Json::array({"old", repeat("a", 2001)}), "The memory is too long"},
  };
  for (const auto& c : cases) {
    Json answer = core->call_and_wait(c.method, c.params);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(answer.contains("result")) << c.name << ": " << answer.dump().substr(0, 300);
      continue;
    }
    ASSERT_TRUE(answer.contains("error")) << c.name;
    EXPECT_EQ(answer["error"]["code"], "invalid_argument") << c.name;
    EXPECT_EQ(answer["error"]["message"].get<std::string>().rfind(c.message, 0), 0u) << c.name << ": " << answer.dump();
  }
  // Only the message at the cap was kept, whole.
  Json messages = call("conversation.loadThreadMessages", Json::array({"t1"}));
  ASSERT_FALSE(messages.empty());
  // It is the first message because every earlier case on t1 was refused.
  EXPECT_EQ(messages[0]["text"], repeat("a", 16000));
}

// Only the app's own photo addresses are taken as a message's picture, and a stored address of
// any other kind never reaches the page.
TEST_F(ReplyPipelineTest, OnlyTheAppsOwnPhotoAddressesAreKept) {
  // The list includes a traversal under the photo prefix and a .png name in the photo folder; each
  // must be refused with invalid_argument.
  for (const char* uri : {"/etc/passwd", "file:///etc/shadow", "ivra://app/photos/../../store.sqlite3",
                          "javascript:alert(1)", "https://example.com/a.jpg", "ivra://app/photos/photo-1-x.png"}) {
    Json answer = core->call_and_wait("conversation.sendMessage", Json::array({"t1", "look", {{"imageUri", uri}}}));
    ASSERT_TRUE(answer.contains("error")) << uri;
    EXPECT_EQ(answer["error"]["code"], "invalid_argument") << uri;
  }
  // After the refusals, no thread record exists for t1.
  EXPECT_EQ(call("store.getItem", Json::array({"thought_chat:t1"})), nullptr);
  // Written straight into the store, so the read side is tested without sendMessage's checks.
  Json stored = Json::array({{{"id", "u-1"}, {"role", "user"}, {"text", "a"}, {"ts", 1}, {"imageUri", "javascript:alert(1)"}},
                             {{"id", "u-2"}, {"role", "user"}, {"text", "b"}, {"ts", 2}, {"imageUri", "ivra://app/photos/photo-17-abc.jpg"}}});
  call("store.setItem", Json::array({"thought_chat:t2", stored.dump()}));
  Json read = call("conversation.loadThreadMessages", Json::array({"t2"}));
  ASSERT_EQ(read.size(), 2u);
  // On load, the disallowed address is dropped while its message stays; the app's own photo
  // address is kept.
  EXPECT_FALSE(read[0].contains("imageUri"));
  EXPECT_EQ(read[1]["imageUri"], "ivra://app/photos/photo-17-abc.jpg");
}

// The verdict the venting bubbles are coloured by: more negative words than positive ones.
TEST_F(ReplyPipelineTest, TextSentimentsWeighNegativeAgainstPositiveWords) {
  // Takes one array of texts and returns one verdict per text, in the same order.
  Json verdicts = call("conversation.classifyIvraTextSentiments",
                       Json::array({Json::array({"I am so angry and hurt, this is bad", "I feel sad but also hopeful and grateful",
                                                 "I feel good today", "We went to the shop", "Sad and happy", ""})}));
  EXPECT_EQ(verdicts, (Json{"negative", "positive", "positive", "neutral", "neutral", "neutral"}));
  // A bare string in place of the array is refused.
  EXPECT_TRUE(core->call_and_wait("conversation.classifyIvraTextSentiments", Json::array({"not a list"})).contains("error"));
}

TEST(ReplyPolicy, ChosenFromTheTextBoundariesAndBrevity) {
  struct Case {
    const char* text;
    std::vector<std::string> boundaries;
    double brevity;
    const char* expected;
  };
  // At brevity 55 the text decides the policy. Brevity 70 sends the why-question back to default,
  // and 80 turns the wording request into detail. A short_replies boundary overrides the
  // why-question and makes a bare "ok" concise.
  const std::vector<Case> cases = {
      {"why does this keep happening", {}, 55, "solo_detail"},
      {"why does this keep happening", {"short_replies"}, 55, "solo_default"},
      {"why does this keep happening", {}, 70, "solo_default"},
      {"what should I say to her", {}, 55, "solo_wording"},
      {"what should I say to her", {}, 80, "solo_detail"},
      {"can you text him back for me", {}, 55, "solo_wording"},
      {"ok", {}, 55, "solo_default"},
      {"ok", {"short_replies"}, 55, "solo_concise"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveIvraSoloReplyPolicy(c.text, c.boundaries, c.brevity, false).id, c.expected) << c.text;
  }
  // With the last argument true, the result is concise even at brevity 0.
  EXPECT_EQ(resolveIvraSoloReplyPolicy("ok", {}, 0, true).id, "solo_concise");
  auto unknown = getIvraReplyPolicy("nope");
  ASSERT_FALSE(unknown.ok());
  // An unknown id gives an error status that names the id.
  EXPECT_EQ(unknown.status().message(), "Unknown Ivra reply policy: nope");
  // The structured policy sets no token cap.
  EXPECT_EQ(getIvraStructuredReplyPolicy().maxModelTokens, std::nullopt);
  EXPECT_EQ(buildIvraStructuredAssistantTextLengthRule(getIvraStructuredReplyPolicy(), "assistantText", true, true),
            "Keep assistantText to 1 to 4 short sentences, warm, practical, plain text, no markdown.");
}

TEST(ReplyCompaction, CutsToThePolicyAndKeepsTheClosingQuestion) {
  ReplyPolicy concise = getIvraReplyPolicy("solo_concise").value();  // 45 words, 3 sentences
  std::string long_reply =
      "That sounds heavy. You have carried a lot this week. It makes sense you feel drained. Rest matters too. "
      "Sleep is part of the plan. Which part feels hardest right now?";
  // The three-sentence limit keeps the first two sentences and the closing question, dropping the
  // three in between.
  EXPECT_EQ(compactIvraSoloReplyForDisplay(long_reply, concise),
            "That sounds heavy. You have carried a lot this week. Which part feels hardest right now?");

  // The middle list line is too long for the word budget and is dropped, while the short line
  // after it still fits and is kept.
  std::string list_reply = "Try this:\n- one " + std::string(40, 'x') + "\n- " + std::string("word ") + std::string("word word word word word word word word word word word word word word word word word word word word word word word word word word word word word word word word word word word word word word word") + "\n- short step";
  std::string compacted = compactIvraSoloReplyForDisplay(list_reply, concise);
  EXPECT_NE(compacted.find("- short step"), std::string::npos) << "a later short line still fits";
  EXPECT_EQ(compacted.find("word word"), std::string::npos);

  // Inline numbered steps are split onto their own lines.
  EXPECT_EQ(compactIvraSoloReplyForDisplay("Steps: 1. Breathe 2. Walk", concise), "Steps:\n1. Breathe\n2. Walk");
}

TEST(ReplyHook, AddsATopicQuestionOnlyWhenTheReplyEndsInADeadEnd) {
  std::unique_ptr<KvStore> store = KvStore::open_in_memory();
  Environment environment{kNow, 1};
  // This scheduler runs every task at once, delayed ones included, so anything the hook schedules
  // finishes inside the call.
  struct : Scheduler {
    void post(Task task) override { task(); }
    TimerId post_delayed(int64_t, Task task) override { task(); return 0; }
    void cancel(TimerId) override {}
  } scheduler;
  Services services{*store, environment, scheduler, ""};
  const std::string sleep_hook = english_text("ivra.chatReply.hooks.sleep");
  struct Case {
    std::string reply, user, topic, expected;
  };
  // The first reply ends in a closing with no question, which is replaced by the sleep hook
  // matching the user's text. The others come back unchanged; the second because it already ends
  // in a question.
  const std::vector<Case> cases = {
      {"That is a lot. When you're ready, we can keep going.", "I can't sleep", "general", "That is a lot. " + sleep_hook},
      {"That is a lot. What feels heaviest?", "I can't sleep", "general", "That is a lot. What feels heaviest?"},
      {"Please call 988 now.", "I am not okay", "general", "Please call 988 now."},
      {"Please stay close to someone.", "I might call 988", "general", "Please stay close to someone."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enforceIvraContinuationHook(services, c.reply, c.topic, "", c.user), c.expected) << c.reply;
  }
}

TEST(ReplyTimeContext, DescribesTheLocalDayAndItsNeighbours) {
  ZoneScope zone("UTC");
  // The context at kNow in UTC, with labels in English.
  Json context = buildIvraReplyTimeContext(kNow, "en");
  EXPECT_EQ(context["localDateKey"], "2025-01-05");
  EXPECT_EQ(context["todayLabel"], "Sunday, January 5, 2025");
  EXPECT_EQ(context["tomorrowLabel"], "Monday, January 6, 2025");
  EXPECT_EQ(context["yesterdayLabel"], "Saturday, January 4, 2025");
  EXPECT_EQ(context["localTimeLabel"], "10:00 AM");
  EXPECT_EQ(context["timeWindow"], "morning");
  std::string block = buildIvraTimeContextSystemBlock(context);
  EXPECT_EQ(block.rfind("Time context, authoritative for this reply:\nCurrent local date: Sunday, January 5, 2025\n", 0), 0u);
  // ZoneScope::set calls tzset, so the same instant is read again in the new zone and falls in a
  // different window.
  zone.set("Asia/Tokyo");  // UTC+9: 19:00 there
  EXPECT_EQ(buildIvraReplyTimeContext(kNow, "en")["timeWindow"], "evening");
}

// Times outside the calendar are read as its nearest end, never as a wrapped-around year.
TEST(ReplyTimeContext, TimesOutsideTheCalendarAreClamped) {
  ZoneScope zone("UTC");
  struct Case {
    int64_t now;
    const char* date;
  };
  // Both INT64_MAX milliseconds and that value divided by 1000 land on the calendar's last day;
  // both negative times land on the first day of the epoch.
  const Case cases[] = {
      {INT64_MAX, "9999-12-31"},
      {INT64_MAX / 1000, "9999-12-31"},
      {INT64_MIN, "1970-01-01"},
      {-1, "1970-01-01"},
  };
  for (const auto& c : cases) {
    Json context = buildIvraReplyTimeContext(c.now, "en");
    EXPECT_EQ(context["localDateKey"], c.date) << c.now;
    // A minus sign in the label would mean a negative year was printed.
    EXPECT_EQ(context["todayLabel"].get<std::string>().find('-'), std::string::npos) << context["todayLabel"];
  }
}

}  // namespace
}  // namespace ivra::conversation
