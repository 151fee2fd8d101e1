/*
 * Tests the chat home: starter lines by topic and time of day, their cleaning, cache reuse and
 * refinement; guided entries; opening and reusing topic threads; the home listing; the start-topic
 * handoff; the chat screen; the prompt aids mode; and the feedback prompt. Each ChatHomeTest gets
 * an in-memory store wrapped in Services with a fixed clock and an InlineScheduler. Its put and
 * get helpers write and read raw store keys, so tests can seed persisted JSON such as the
 * "ivra.chat.threads" index and inspect what the code wrote.
 */
#include "conversation/chat_home.h"

#include <gtest/gtest.h>

#include <set>

#include "conversation/chat_screen.h"
#include "threads/threads.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "test_support.h"

namespace ivra::conversation {
namespace {

using ivra::testing::InlineScheduler;

constexpr int64_t kNow = 1736000000000;
// One hour in milliseconds (3,600,000), used to place cached starters 11 and 13 hours old.
constexpr int64_t kHour = 60 * 60 * 1000;

class ChatHomeTest : public ::testing::Test {
 protected:
  std::unique_ptr<KvStore> store = KvStore::open_in_memory();
  Environment environment{kNow, 7};
  InlineScheduler scheduler;
  Services services{*store, environment, scheduler, ""};

  // ASSERT inside a void helper only returns from the helper; the test continues after a failed
  // write.
  void put(const std::string& key, const Json& value) { ASSERT_TRUE(store->setItem(key, value.dump()).ok()); }
  void put_text(const std::string& key, const std::string& value) { ASSERT_TRUE(store->setItem(key, value).ok()); }
  // value() fails on a store error; an absent key gives nullopt.
  std::optional<std::string> get(const std::string& key) { return store->getItem(key).value(); }
  // The thread index as JSON, or an empty array when the key is absent.
  Json index() { return Json::parse(get("ivra.chat.threads").value_or("[]")); }
  Json message(const std::string& role, const std::string& text, int64_t ts) {
    // The counter is static and shared by every call in the run, so message ids stay unique across
    // threads but are not the same from test to test.
    static int counter = 0;
    return Json{{"id", "m" + std::to_string(++counter)}, {"role", role}, {"text", text}, {"ts", ts}};
  }
};

TEST(StarterTimeBucket, BoundariesOfTheLocalClock) {
  struct Case {
    int hour;
    const char* bucket;
  } cases[] = {{0, "morning"}, {10, "morning"}, {11, "midday"}, {14, "midday"},
               {15, "evening"}, {18, "evening"}, {19, "night"}, {23, "night"}};
  for (const auto& c : cases) EXPECT_EQ(ivraStarterTimeBucket(c.hour), c.bucket) << c.hour;
}

TEST(StarterCacheKey, HashesTheUtf16TextInBase36) {
  // The key has the form topic:bucket:hash, and the hash part changes with the text argument.
  EXPECT_EQ(ivraStarterCacheKey("mood", "", "midday"), "mood:midday:1t6537v");
  EXPECT_EQ(ivraStarterCacheKey("general", "General chat", "night"), "general:night:1lgige8");
  // A character outside the basic plane counts as its two UTF-16 units.
  EXPECT_EQ(ivraStarterCacheKey("grief", "Trauer \xF0\x9F\x92\x94", "evening"), "grief:evening:15q0hqn");
}

TEST_F(ChatHomeTest, LocalStartersFollowTopicAndTimeBucket) {
  // Arguments are topic key, title, last topic title and time bucket; hours 10 and 11 fall on
  // either side of the morning edge.
  auto morning = buildIvraLocalStarterLines(services, "mood", "", "", ivraStarterTimeBucket(10));
  auto midday = buildIvraLocalStarterLines(services, "mood", "", "", ivraStarterTimeBucket(11));
  ASSERT_FALSE(morning.empty());
  EXPECT_EQ(morning.front(), "I want a quick mood check-in this morning.");
  EXPECT_EQ(midday.front(), "I want to check in on my mood right now.");
  EXPECT_EQ(midday.size(), 3u);
  // A topic without a table of its own uses the general fallback lines.
  auto unknown = buildIvraLocalStarterLines(services, "ocd", "", "", "night");
  EXPECT_EQ(unknown.front(), "I need to talk about what is on my mind.");
  // A general chat offers to revisit the last topic, but not itself.
  auto revisit = buildIvraLocalStarterLines(services, "general", "General Chat", "Sleep", "night");
  EXPECT_EQ(revisit.back(), "I want to stay here, or revisit Sleep.");
  // The last topic matches the current title except for case, so the revisit line is not offered.
  auto same = buildIvraLocalStarterLines(services, "general", "general chat", "General chat", "night");
  EXPECT_EQ(same.back(), "I want help deciding whether to vent or plan.");
}

TEST_F(ChatHomeTest, StarterCleaningStripsMarkersReplacesQuestionsCutsAndDeduplicates) {
  // 120 characters is over the limit; the result keeps 95 of them plus a three-byte ellipsis.
  std::string long_line(120, 'a');
  auto cleaned = cleanIvraStarterLines(
      services,
      {"- 1. \"I need   help now\"", "  \xE2\x80\xA2 `Quoted line here`", "Hi", "Why am I like this?",
       "I need help now", long_line, "never reached"},
      "stress", 4);
  ASSERT_EQ(cleaned.size(), 4u);
  EXPECT_EQ(cleaned[0], "I need help now");
  EXPECT_EQ(cleaned[1], "Quoted line here");
  EXPECT_EQ(cleaned[2], "I feel overwhelmed and need help prioritizing.");
  EXPECT_EQ(cleaned[3], std::string(95, 'a') + "\xE2\x80\xA6");

  // The topic's own fallback comes before the voice table; unknown topics use the general line.
  EXPECT_EQ(cleanIvraStarterLines(services, {"Can you help?"}, "focus", 4).front(),
            "I cannot focus and need one clean start.");
  EXPECT_EQ(cleanIvraStarterLines(services, {"Can you help?"}, "nothing_like_this", 4).front(),
            "I need to talk about what is on my mind.");
}

TEST_F(ChatHomeTest, FreshCachedStartersAreReusedAndStaleOnesAreNot) {
  std::string key = ivraStarterCacheKey("sleep", "", ivraStarterTimeBucketAt(kNow));
  put("ivra.chat.starters.v1", Json{{key, {{"prompts", {"1. My thoughts race at night", "Is it late?"}},
                                           {"createdAt", kNow - 11 * kHour}}}});
  Json fresh = buildIvraConversationStarters(services, Json{{"topicKey", "sleep"}});
  EXPECT_TRUE(fresh["fromCache"].get<bool>());
  EXPECT_FALSE(fresh["needsRefinement"].get<bool>());
  EXPECT_EQ(fresh["starters"], Json({"My thoughts race at night", "I need help winding down for sleep."}));

  // At 13 hours the entry is stale, so the freshness cutoff lies between 11 and 13 hours, and
  // local starters are returned for refinement.
  put("ivra.chat.starters.v1", Json{{key, {{"prompts", {"Old line from yesterday"}}, {"createdAt", kNow - 13 * kHour}}}});
  Json stale = buildIvraConversationStarters(services, Json{{"topicKey", "sleep"}});
  EXPECT_FALSE(stale["fromCache"].get<bool>());
  EXPECT_TRUE(stale["needsRefinement"].get<bool>());
  EXPECT_EQ(stale["starters"][0], "My mind is too active to sleep.");

  // Without a cloud nothing comes back: the local starters stay and the cache is not touched.
  std::string before = get("ivra.chat.starters.v1").value();
  std::optional<Json> refined;
  // The result is checked right after the call returns, so the callback has already run by then.
  refineIvraConversationStarters(services, Json{{"topicKey", "sleep"}}, [&](Json record) { refined = record; });
  ASSERT_TRUE(refined);
  EXPECT_EQ((*refined)["starters"], stale["starters"]);
  EXPECT_EQ(get("ivra.chat.starters.v1").value(), before);
}

TEST_F(ChatHomeTest, GuidedEntriesInOrderWithStepsTopicsAndLaunchMessages) {
  // Eight entries in a fixed order, each carrying its step count and topic twice: as topicKey and
  // inside the topic object.
  Json entries = getIvraGuidedEntries(services);
  struct Expected {
    const char* id;
    const char* title;
    int steps;
    const char* topic;
  } expected[] = {{"overthinking_breaker", "Overthinking", 7, "stress"},
                  {"anxiety_reset", "Stop the spiral", 8, "anxiety"},
                  {"conflict_repair", "Figure out what to say", 7, "relationships"},
                  {"inner_critic_reset", "Get out of self-attack", 7, "self_worth"},
                  {"activation_sprint", "Make a plan for today", 5, "motivation"},
                  {"night_winddown_reset", "Quiet my mind tonight", 5, "sleep"},
                  {"dbt_regulation_reset", "DBT skills", 7, "dbt"},
                  {"act_flexibility_reset", "ACT tools", 7, "act"}};
  ASSERT_EQ(entries.size(), std::size(expected));
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i]["id"], expected[i].id);
    EXPECT_EQ(entries[i]["title"], expected[i].title);
    EXPECT_EQ(entries[i]["steps"], expected[i].steps) << expected[i].id;
    EXPECT_EQ(entries[i]["topicKey"], expected[i].topic);
    EXPECT_EQ(entries[i]["topic"]["key"], expected[i].topic);
  }
  EXPECT_EQ(entries[0]["launchMessage"], "I need to talk this through");
}

TEST_F(ChatHomeTest, OpeningATopicCreatesReusesOrMovesThreads) {
  // A new thread gets a topic-based id, becomes the current thread and enters the index as a solo
  // thread.
  Json created = openIvraTopic(services, "stress", Json::object()).value();
  std::string id = created["uuid"];
  EXPECT_EQ(id.rfind("ivra-topic-stress-", 0), 0u);
  EXPECT_EQ(created["topicTitle"], "Too much on my plate");
  EXPECT_EQ(get("ivra.chat.thread"), id);
  EXPECT_EQ(index()[0]["threadType"], "solo");

  // An existing thread moves to the front; fields it has are kept, missing ones are filled.
  put("ivra.chat.threads", Json::array({Json{{"id", "newer"}, {"topicKey", "mood"}, {"updatedAt", kNow + 5}},
                                        Json{{"id", "old"}, {"topicKey", "heartbreak_acute"}, {"topicTitle", "Mine"},
                                             {"updatedAt", kNow - 5}}}));
  // The clock is set past both seeded updatedAt values (kNow + 5 and kNow − 5).
  environment.clock.pin(kNow + 10);
  // Opening "heartbreak" on the existing thread keeps its stored key "heartbreak_acute" and title
  // "Mine", and adds the guided session id from the options.
  Json reopened = openIvraTopic(services, "heartbreak", Json{{"threadId", "old"}, {"guidedSessionId", "g1"}}).value();
  EXPECT_EQ(reopened["uuid"], "old");
  EXPECT_EQ(reopened["topicTitle"], "Mine");
  EXPECT_EQ(reopened["topicKey"], "heartbreak_acute");
  EXPECT_EQ(reopened["guidedSessionId"], "g1");
  EXPECT_EQ(index()[0]["id"], "old");

  // Reuse picks the newest thread of the topic family: heartbreak variants are one family.
  Json reused = openIvraTopic(services, "heartbreak_growth", Json{{"reuseExisting", true}}).value();
  EXPECT_EQ(reused["uuid"], "old");
  // No sleep thread exists, so reuse creates a new one, and the launch message is passed through.
  Json fresh = openIvraTopic(services, "sleep", Json{{"reuseExisting", true}, {"launchMessage", "Hi there"}}).value();
  EXPECT_NE(fresh["uuid"], "old");
  EXPECT_EQ(fresh["launchMessage"], "Hi there");
}

TEST_F(ChatHomeTest, ChatHomeListsContinueCardGuidedStateAndTopicThreads) {
  // With an empty store there is nothing to continue, and the import card is shown.
  Json empty = loadIvraChatHome(services).value();
  EXPECT_TRUE(empty["continue"].is_null());
  EXPECT_TRUE(empty["showImportCard"].get<bool>());

  // Four threads: a shared duo, a stress thread with a recap, a guided stress thread and one with
  // no topic; these four entries give a count of 3.
  put("ivra.chat.threads",
      Json::array({Json{{"id", "duo"}, {"threadType", "duo"}, {"topicKey", "mood"}, {"updatedAt", kNow + 9}},
                   Json{{"id", "s2"}, {"topicKey", "stress"}, {"updatedAt", kNow + 3},
                        {"recapCard", {{"title", ""}, {"insight", "Lists help"}}}},
                   Json{{"id", "g"}, {"topicKey", "stress"}, {"guidedSessionId", "overthinking_breaker"},
                        {"updatedAt", kNow + 2}},
                   Json{{"id", "x"}, {"updatedAt", kNow + 1}}}));
  Json home = loadIvraChatHome(services).value();
  EXPECT_EQ(home["threadCount"], 3);
  EXPECT_FALSE(home["showImportCard"].get<bool>());
  // The shared session is not a candidate for the continue card.
  EXPECT_EQ(home["continue"]["threadId"], "s2");
  // The recap title is empty, so the title comes from the topic catalogue and the line from the
  // recap insight.
  EXPECT_EQ(home["continue"]["title"], "Too much on my plate");
  EXPECT_EQ(home["continue"]["line"], "Lists help");
  // The first guided mode is linked to thread g through its guidedSessionId; the next has no
  // thread.
  EXPECT_EQ(home["guided"][0]["threadId"], "g");
  EXPECT_TRUE(home["guided"][1]["threadId"].is_null());

  Json stress, focus;
  for (const auto& topic : home["topics"]) {
    if (topic["key"] == "stress") stress = topic;
    if (topic["key"] == "focus") focus = topic;
  }
  EXPECT_EQ(stress["chip"], "continue");
  // Both stress threads are listed, newest first, and the topic shows the continue chip.
  ASSERT_EQ(stress["threads"].size(), 2u);
  EXPECT_EQ(stress["threads"][0]["threadId"], "s2");
  EXPECT_TRUE(focus["chip"].is_null());
  EXPECT_EQ(focus["interestLabel"], "ADHD-friendly");

  // A guided mode that is a topic under the same title is listed once, as the guided mode; a topic
  // whose guided mode has another title keeps its card.
  std::set<std::string> titles;
  for (const auto& entry : home["guided"]) titles.insert(entry["title"].get<std::string>());
  bool stress_listed = false;
  for (const auto& topic : home["topics"]) {
    EXPECT_EQ(titles.count(topic["title"].get<std::string>()), 0u) << topic["key"];
    if (topic["key"] == "stress") stress_listed = true;
  }
  EXPECT_TRUE(stress_listed);
  // These topics share their title with a guided mode, so they appear only as guided entries.
  for (const char* gone : {"anxiety", "dbt", "act", "sleep", "relationships", "motivation"}) {
    for (const auto& topic : home["topics"]) EXPECT_NE(topic["key"], gone);
  }
}

TEST_F(ChatHomeTest, StartTopicHandoffOpensCatalogueKeysAndClearsOthers) {
  // A key that is not a catalogue topic is cleared without opening anything or adding to the
  // index.
  put_text("ivra.chat.startTopicKey", "not-a-topic");
  EXPECT_TRUE(takeIvraStartTopic(services).value().is_null());
  EXPECT_FALSE(get("ivra.chat.startTopicKey"));
  EXPECT_TRUE(index().empty());

  put_text("ivra.chat.startTopicKey", "sleep");
  // A catalogue key opens that topic and is consumed, so a second take returns null.
  Json opened = takeIvraStartTopic(services).value();
  EXPECT_EQ(opened["topicKey"], "sleep");
  EXPECT_FALSE(get("ivra.chat.startTopicKey"));
  EXPECT_TRUE(takeIvraStartTopic(services).value().is_null());
}

TEST_F(ChatHomeTest, ChatScreenOpensSeedsAndReturnsToTheCurrentThread) {
  // The first open with no route seeds one assistant message and makes the new thread current.
  Json first = openIvraChatThread(services, Json::object()).value();
  std::string id = first["threadId"];
  EXPECT_TRUE(first["seeded"].get<bool>());
  ASSERT_EQ(first["messages"].size(), 1u);
  EXPECT_EQ(first["messages"][0]["role"], "assistant");
  EXPECT_FALSE(first["messages"][0]["text"].get<std::string>().empty());
  EXPECT_EQ(get("ivra.chat.thread"), id);

  // Opening again returns the current thread without seeding a second message.
  Json again = openIvraChatThread(services, Json::object()).value();
  EXPECT_EQ(again["threadId"], id);
  EXPECT_FALSE(again["seeded"].get<bool>());
  EXPECT_EQ(again["messages"].size(), 1u);

  // A thread named by the route becomes the current one and remembers the route's title.
  Json named = openIvraChatThread(services, Json{{"uuid", "t-9"}, {"topicKey", "sleep"}, {"topicTitle", "Sleep"}}).value();
  EXPECT_EQ(named["threadId"], "t-9");
  EXPECT_EQ(get("ivra.chat.thread"), "t-9");
  EXPECT_EQ(get("ivra.chat.lastTopicTitle"), "Sleep");
  // A uuid containing path characters is rejected.
  EXPECT_FALSE(openIvraChatThread(services, Json{{"uuid", "../x"}}).ok());

  // Deleting the only message returns the remaining list, which is empty, and persists it.
  Json kept = deleteIvraChatMessage(services, "t-9", named["messages"][0]["id"]).value();
  EXPECT_TRUE(kept.empty());
  EXPECT_TRUE(loadThreadMessages(services, "t-9").value().empty());
}

TEST_F(ChatHomeTest, PromptAidsModeStartsHiddenAndAutoHidesAfterAUserMessage) {
  // With no stored mode the default is "hide"; an unknown mode such as "loud" is refused.
  EXPECT_EQ(resolveIvraPromptAidsMode(services, "t").value(), "hide");
  ASSERT_TRUE(setIvraPromptAidsMode(services, "auto").ok());
  EXPECT_FALSE(setIvraPromptAidsMode(services, "loud").ok());
  ASSERT_TRUE(saveThreadMessages(services, "t", Json::array({message("assistant", "Hello", kNow)})).ok());
  // In auto mode the aids show while the thread holds only assistant messages.
  EXPECT_EQ(resolveIvraPromptAidsMode(services, "t").value(), "auto");
  ASSERT_TRUE(saveThreadMessages(services, "t", Json::array({message("assistant", "Hello", kNow),
                                                            message("user", "Hi", kNow)})).ok());
  // Once a user message exists, auto resolves to "hide" and stores that as the mode.
  EXPECT_EQ(resolveIvraPromptAidsMode(services, "t").value(), "hide");
  EXPECT_EQ(get("ivra.chat.composerControls.mode"), "hide");
}

TEST_F(ChatHomeTest, FeedbackPromptNeedsExchangesAndHelpfulSignsWithoutFrustration) {
  auto thread = [&](std::vector<std::pair<std::string, std::string>> turns) {
    Json list = Json::array();
    for (const auto& [role, text] : turns) list.push_back(message(role, text, kNow));
    return list;
  };
  using Turns = std::vector<std::pair<std::string, std::string>>;
  // Eight pairs give 16 messages ending with an assistant reply, enough exchanges without any
  // helpful phrase.
  Turns long_thread;
  for (int i = 0; i < 8; ++i) {
    long_thread.push_back({"user", "ok"});
    long_thread.push_back({"assistant", "reply"});
  }
  struct Case {
    const char* name;
    Turns turns;
    bool expected;
  } cases[] = {
      {"too short", {{"user", "That makes sense"}, {"assistant", "a"}}, false},
      {"helpful phrase", {{"user", "hi"}, {"assistant", "a"}, {"user", "Ok, that makes sense!"}, {"assistant", "b"}}, true},
      {"curly apostrophe frustration", {{"user", "this makes sense"}, {"assistant", "a"}, {"user", "you\xE2\x80\x99re not listening"}, {"assistant", "b"}}, false},
      {"phrase inside a word", {{"user", "hi"}, {"assistant", "a"}, {"user", "this helpsx"}, {"assistant", "b"}}, false},
      {"long solo thread ending with Ivra", long_thread, true},
  };
  for (const auto& c : cases) {
    // Ids come from each case's position in the array, so "f-1" is the helpful-phrase case, which
    // expected true.
    std::string id = std::string("f-") + std::to_string(&c - cases);
    ASSERT_TRUE(saveThreadMessages(services, id, thread(c.turns)).ok());
    EXPECT_EQ(shouldShowIvraFeedbackPrompt(services, id).value(), c.expected) << c.name;
  }
  // Once a reaction is stored the prompt is gone for good.
  ASSERT_TRUE(setThreadReaction(services, "f-1", "up").ok());
  EXPECT_FALSE(shouldShowIvraFeedbackPrompt(services, "f-1").value());
}

}  // namespace
}  // namespace ivra::conversation
