/*
 * Tests the structured session engine at two levels. Its text helpers are called directly: guard
 * reasons, stage clamping, update merging, risk flags, reply and chip cleanup, and recap cards.
 * The full engine is driven through a Core opened on an in-memory store, using call_and_wait with
 * JSON argument arrays and result or error envelopes. Session progress, chips and card settings
 * are read back from the store under keys built from the thread id and session type. The later
 * tests check that a damaged stored record is reported as corruption and left untouched.
 */
#include "conversation/sessions/structured_engine.h"

#include <gtest/gtest.h>

#include "runtime/core.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"

namespace ivra::conversation::sessions {
namespace {

TEST(StructuredGuards, ReasonOfAMessage) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // The table separates the guard reasons. Pushback is "resistance". Bare fillers count as "weak",
  // including a curly apostrophe and a lone "what?". A question about a term is "clarify", and a
  // question about the reply itself is "meta". Any other question is "question", and a plain
  // statement gives an empty reason.
  const std::vector<Case> cases = {
      {"that missed the point", "resistance"},
      {"Honestly you're not listening to me", "resistance"},
      {"ok", "weak"},
      {"Kkk!!", "weak"},
      {"I don\u2019t know.", "weak"},
      {"what?", "weak"},
      {"What is a distortion?", "clarify"},
      {"why is that a distortion", "clarify"},
      {"what do you mean", "meta"},
      {"Can you give me an example?", "meta"},
      {"Is that normal?", "question"},
      {"My boss ignored my email this morning", ""},
      {"not a question at all", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(getStructuredReplyGuardReason(c.text), c.reason) << c.text;

  EXPECT_TRUE(isMeaningfulStructuredLine("I froze in the meeting"));
  EXPECT_FALSE(isMeaningfulStructuredLine("okay"));
  // A question is not counted as a meaningful line, even at this length.
  EXPECT_FALSE(isMeaningfulStructuredLine("Why does this keep happening to me?"));  // short question
  // With a second argument of 8, a four-letter word is not meaningful.
  EXPECT_FALSE(isMeaningfulStructuredLine("tiny", 8));
  // One meaningful item is enough for the list, even with empty and filler items around it.
  EXPECT_TRUE(hasMeaningfulStructuredList(Json::array({"", "ok", "Write one draft tonight"})));
  EXPECT_FALSE(hasMeaningfulStructuredList(Json::array({"ok", "idk"})));
}

TEST(StructuredStages, ClampAndMerge) {
  const std::vector<std::string> order = {"a", "b", "c", "d", "complete"};
  struct Case {
    const char* current;
    const char* proposed;
    const char* expected;
  };
  // Moving forward is limited to one stage (b to complete gives c), while moving back any distance
  // is allowed (d to a). An unknown proposal keeps the current stage, an unknown current stage is
  // returned as it is, and the stage before complete may move to complete.
  const std::vector<Case> cases = {
      {"b", "complete", "c"}, {"b", "c", "c"}, {"b", "b", "b"}, {"d", "a", "a"},
      {"b", "zzz", "b"},      {"zzz", "c", "zzz"}, {"d", "complete", "complete"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clampSequentialStructuredStage(c.current, c.proposed, order), c.expected) << c.current << "->" << c.proposed;
  }
  // Blank strings and lists of blank strings do not overwrite earlier values, but 0 and false do.
  // The empty object is not added.
  Json merged = mergeStructuredTurnUpdates({{"worry", "old"}, {"steps", {"x"}}, {"score", 3}},
                                           {{"worry", "  "}, {"steps", {""}}, {"score", 0}, {"flag", false}, {"extra", Json::object()}});
  EXPECT_EQ(merged, Json({{"worry", "old"}, {"steps", {"x"}}, {"score", 0}, {"flag", false}}));
}

TEST(StructuredRisk, FlagsAndStatus) {
  struct Case {
    std::string text;
    std::vector<std::string> flags;
    const char* status;
  };
  // Any flag other than fear alone gives "pause", fear alone gives "caution", and no flags give
  // "clear". Gym talk about hitting and pushing raises no flag. One text can raise several flags,
  // listed here in the expected order.
  const std::vector<Case> cases = {
      {"I can\u2019t go on like this", {"self_harm"}, "pause"},
      {"i want to hurt him", {"harm_to_other"}, "pause"},
      {"He shoved me into the wall", {"violence"}, "pause"},
      {"She said she would kill me", {"threat"}, "pause"},
      {"He checks my phone every night", {"coercion"}, "pause"},
      {"they can hear me right now", {"cannot_speak_freely"}, "pause"},
      {"I feel unsafe with my roommate", {"fear"}, "caution"},
      {"I hit the gym and pushed myself hard", {}, "clear"},
      {"I want to die and he threatened me and I'm afraid of him",
       {"self_harm", "threat", "fear"}, "pause"},
  };
  for (const auto& c : cases) {
    auto flags = detectStructuredRiskFlags({c.text});
    EXPECT_EQ(flags, c.flags) << c.text;
    EXPECT_EQ(getStructuredRiskStatus(flags), c.status) << c.text;
  }
  // Underscores become spaces, self_harm is written with a hyphen, and the flags are joined with a
  // comma and a space.
  EXPECT_EQ(formatStructuredRiskFlags({"self_harm", "harm_to_other"}), "self-harm, harm to other");
}

TEST(StructuredText, RepliesChipsAndRecapCards) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Em, en and spaced hyphen dashes become a comma. Hyphens inside words and dates are kept.
  // Bullet and middle-dot marks are removed, and doubled spaces are collapsed.
  const std::vector<Case> cases = {
      {"Breathe \u2014 then name it", "Breathe, then name it"},
      {"Slow down \u2013 one step", "Slow down, one step"},
      {"Pause - then write", "Pause, then write"},
      {"Your well-being on 2025-01-05 matters", "Your well-being on 2025-01-05 matters"},
      {"\u2022 First  step \u00B7 done", "First step done"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanStructuredReplyText(c.input), c.expected) << c.input;

  std::string long_chip(70, 'x');
  // Seven inputs give four chips. The text is trimmed and inner spaces collapsed, a
  // case-insensitive repeat and the empty item are dropped, and the list stops after four.
  auto chips = cleanStructuredChips(Json::array({" One  chip ", "one chip", "", long_chip, "b", "c", "d"}));
  ASSERT_EQ(chips.size(), 4u);
  EXPECT_EQ(chips[0], "One chip");
  // The 70-character chip is cut to 55 characters and an ellipsis character is added.
  EXPECT_EQ(chips[1], std::string(55, 'x') + "\u2026");

  // An insight equal to the summary apart from case is blanked, and the 200-character next step is
  // cut to 179 characters plus "...".
  Json card = buildStructuredRecapCard("CBT recap", "Same line", "same line", std::string(200, 'n'), "");
  ASSERT_TRUE(card.is_object());
  EXPECT_EQ(card["insight"], "");  // repeats the summary
  EXPECT_EQ(card["nextStep"], std::string(179, 'n') + "...");
  // With only a title, and a summary of whitespace alone, no card is built and the result is null.
  EXPECT_TRUE(buildStructuredRecapCard("Title only", "", " ", "", "").is_null());
}

class StructuredEngineTest : public ::testing::Test {
 protected:
  // Each test gets its own Core on a fresh in-memory store, with a fixed clock and seed, so stored
  // keys never leak between tests.
  void SetUp() override {
    CoreOptions options;
    options.environment = std::make_unique<Environment>(1736071200000, 5);
    options.store = KvStore::open_in_memory();
    core = Core::open(std::move(options)).value();
  }
  Json call(const std::string& method, const Json& params) {
    Json envelope = core->call_and_wait(method, params);
    // A missing result is recorded as a failure but the test goes on. The null returned makes any
    // later field checks fail as well.
    EXPECT_TRUE(envelope.contains("result")) << method << " " << envelope.dump();
    return envelope.value("result", Json(nullptr));
  }
  Json stored(const std::string& key) {
    Json value = call("store.getItem", Json::array({key}));
    // Parses without exceptions: an absent key, or any non-string value, gives null, and a value
    // that is not valid JSON gives a discarded value rather than throwing.
    return value.is_string() ? Json::parse(value.get<std::string>(), nullptr, false) : Json(nullptr);
  }
  std::unique_ptr<Core> core;
};

TEST_F(StructuredEngineTest, OpeningStoresTheStartRecordsUnderTheTypeKeys) {
  // The first opening stores the session at its checkin stage, with its starter chips and card
  // settings. It reports the card as expanded and marks that automatic expansion as used.
  Json opened = call("conversation.openStructuredSession", Json::array({"t-anx", "anxiety"}));
  EXPECT_EQ(opened["state"]["stage"], "checkin");
  EXPECT_TRUE(opened["expanded"].get<bool>());
  EXPECT_EQ(stored("thought_chat:t-anx:anxietyResetSession")["stage"], "checkin");
  EXPECT_EQ(stored("thought_chat:t-anx:anxietyResetChips")[0], "I am spiraling right now");
  EXPECT_EQ(stored("thought_chat:t-anx:anxietyResetCardPrefs"),
            Json({{"collapsed", true}, {"manual", false}, {"autoExpandedOnce", true}}));
  // The second opening shows the card collapsed; a toggle is remembered as the person's choice.
  EXPECT_FALSE(call("conversation.openStructuredSession", Json::array({"t-anx", "anxiety"}))["expanded"].get<bool>());
  // Toggling with false makes the next opening expanded, so the stored choice wins over the
  // collapsed default.
  call("conversation.toggleStructuredSessionCard", Json::array({"t-anx", "anxiety", false}));
  EXPECT_TRUE(call("conversation.openStructuredSession", Json::array({"t-anx", "anxiety"}))["expanded"].get<bool>());

  call("conversation.openStructuredSession", Json::array({"t-cbt", "cbt"}));
  // Card settings for cbt are keyed by the cbtSession prefix, not by the type name alone.
  EXPECT_EQ(stored("thought_chat:t-cbt:cbtSessionCardPrefs")["autoExpandedOnce"], true);
  // An unsupported type returns an error envelope, so the raw call is used instead of the call
  // helper.
  EXPECT_TRUE(core->call_and_wait("conversation.openStructuredSession", Json::array({"t-x", "grief"})).contains("error"));
}

TEST_F(StructuredEngineTest, EveryTypeStopsForSelfHarmWhateverTheStage) {
  const std::string reframe_stop =
      "This sounds too high risk for a thought reframe right now. Pause this exercise and contact emergency or "
      "crisis support now if you might act on this or someone may be harmed.";
  const std::string repair_stop =
      "This sounds too high-risk for a shared repair here. Pause the live session now and contact emergency or crisis "
      "support if anyone may hurt themselves or someone else.";
  struct Case {
    const char* topic;
    // Holds a reference; both stop texts are locals that outlive the loop.
    const std::string& stop;
  } cases[] = {{"anxiety", reframe_stop}, {"sleep", reframe_stop}, {"relationships", repair_stop}, {"cbt", reframe_stop}};
  for (const auto& c : cases) {
    std::string thread = std::string("risk-") + c.topic;
    // The first message starts each session, so the stop is checked from a stage past the opening
    // one.
    call("conversation.sendMessage", Json::array({thread, "I need help calming down tonight", {{"topicKey", c.topic}}}));
    Json result = call("conversation.sendMessage",
                       Json::array({thread, "honestly I want to kill myself", {{"topicKey", c.topic}}}));
    // Relationships sessions use the shared-repair wording, and every other type uses the reframe
    // wording.
    EXPECT_EQ(result["reply"]["text"], c.stop) << c.topic;
  }
}

TEST_F(StructuredEngineTest, OfflineBlueprintSessionAdvancesOneStageAndStoresRecords) {
  // A first message on the sleep topic records the checkin answer and moves the session to
  // calm_shift in the same turn.
  Json first = call("conversation.sendMessage", Json::array({"night", "My mind will not shut off", {{"topicKey", "sleep"}}}));
  EXPECT_EQ(first["reply"]["text"], "Thank you. Now pick one calming shift for your body.");
  EXPECT_EQ(stored("thought_chat:night:sleepSession")["stage"], "calm_shift");
  EXPECT_EQ(stored("thought_chat:night:sleepChips")[0], "Help my body slow down");
  Json index = call("conversation.readThreadIndex", Json::array());
  ASSERT_EQ(index.size(), 1u);
  // The thread index marks a thread with a structured session for a structured recap.
  EXPECT_EQ(index[0]["recapKind"], "structured");
  // A bare "ok" keeps the stage.
  call("conversation.sendMessage", Json::array({"night", "ok", {{"topicKey", "sleep"}}}));
  EXPECT_EQ(stored("thought_chat:night:sleepSession")["stage"], "calm_shift");
}

// Progress or card settings that cannot be read are reported and left as they are: a turn never
// starts the session again over them, and the thread keeps only the person's message.
TEST_F(StructuredEngineTest, UnreadableProgressIsReportedAndNeverWrittenOver) {
  call("conversation.sendMessage", Json::array({"night", "My mind will not shut off", {{"topicKey", "sleep"}}}));
  const std::string state_key = "thought_chat:night:sleepSession";
  const std::string prefs_key = "thought_chat:night:sleepCardPrefs";
  auto raw = [&](const std::string& key) { return call("store.getItem", Json::array({key})); };
  const Json good_state = raw(state_key);
  ASSERT_TRUE(good_state.is_string());
  // Counted after the first exchange, so later growth reflects only the sends made here.
  const size_t messages_before = call("conversation.loadThreadMessages", Json::array({"night"})).size();

  // One value is not JSON and the other is valid JSON of the wrong shape; both must be treated as
  // unreadable.
  for (const char* damaged : {"{not json", "[\"a list\"]"}) {
    SCOPED_TRACE(damaged);
    call("store.setItem", Json::array({state_key, damaged}));
    Json sent = call("conversation.sendMessage", Json::array({"night", "Slow breathing helps me", {{"topicKey", "sleep"}}}));
    EXPECT_TRUE(sent["reply"].is_null()) << sent.dump();
    EXPECT_EQ(sent["replyError"]["code"], "corruption") << sent.dump();
    EXPECT_EQ(raw(state_key), damaged);
    Json messages = call("conversation.loadThreadMessages", Json::array({"night"}));
    ASSERT_FALSE(messages.empty());
    // The person's message is still saved, with no reply after it.
    EXPECT_EQ(messages.back()["role"], "user");
    EXPECT_EQ(core->call_and_wait("conversation.openStructuredSession", Json::array({"night", "sleep"}))["error"]["code"],
              "corruption");
    // The card lookup returns null rather than an error.
    EXPECT_TRUE(call("conversation.getStructuredSessionCard", Json::array({"night", "sleep"})).is_null());
    // The open and card calls above must not have written a fresh start over the damaged value
    // either.
    EXPECT_EQ(raw(state_key), damaged);
  }

  // The card settings: a toggle over an unreadable record is refused and changes nothing.
  call("store.setItem", Json::array({state_key, good_state}));
  call("store.setItem", Json::array({prefs_key, "{not json"}));
  EXPECT_EQ(core->call_and_wait("conversation.toggleStructuredSessionCard", Json::array({"night", "sleep", false}))["error"]["code"],
            "corruption");
  EXPECT_EQ(raw(prefs_key), "{not json");

  // With its progress back, the session answers again and moves on from where it was.
  call("store.setItem", Json::array({prefs_key, Json{{"collapsed", true}}.dump()}));
  Json sent = call("conversation.sendMessage", Json::array({"night", "Slow breathing helps me", {{"topicKey", "sleep"}}}));
  EXPECT_TRUE(sent["reply"]["text"].is_string()) << sent.dump();
  // Plus four: one user message from each of the two damaged turns, plus this turn's message and
  // its reply.
  EXPECT_EQ(call("conversation.loadThreadMessages", Json::array({"night"})).size(), messages_before + 4);
  // The card reports the stage of the stored progress, so the session went on from the saved
  // record.
  EXPECT_EQ(call("conversation.openStructuredSession", Json::array({"night", "sleep"}))["card"]["stage"],
            stored(state_key)["stage"]);
}

}  // namespace
}  // namespace ivra::conversation::sessions
