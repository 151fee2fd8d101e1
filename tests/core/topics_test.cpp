/*
 * Exercises the conversation topic functions against the shipped English topic texts. It covers
 * key normalisation from a raw key and a title, rerouting of general chats to cbt, grief lane
 * scoring and the guidance built from it, structured topic configs and the flow matrix, the shape
 * of every topic prompt, picker ordering, and the seed and fallback copy chains. The fixture
 * builds Services over an in-memory KvStore, a fixed Environment and an InlineScheduler. Two
 * helpers turn a topic key or a list of user texts into the inputs those functions take.
 */
#include "conversation/topics.h"

#include <gtest/gtest.h>

#include <fstream>

#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "runtime/text.h"
#include "test_support.h"

namespace ivra::conversation {
namespace {

using ivra::testing::InlineScheduler;

using ivra::testing::english_text;

// Members are initialised in declaration order, so store, environment and scheduler must stay
// above services, which binds to them; moving services up would hand it references to members not
// yet constructed.
class TopicTest : public ::testing::Test {
 protected:
  std::unique_ptr<KvStore> store = KvStore::open_in_memory();
  Environment environment{1736000000000, 7};
  InlineScheduler scheduler;
  Services services{*store, environment, scheduler, ""};
  // Looks up one entry of the English "ivra.chatTopics" array by its "key" field and returns null
  // when the key is absent or the text is not an array, which the ASSERT in the seed test uses to
  // report missing texts.
  Json english_topic(const std::string& key) {
    Json topics = english_text("ivra.chatTopics");
    // Both branches of the conditional yield a Json value, so the array is copied and the
    // range-for extends the temporary's lifetime; a non-array text iterates an empty array
    // instead.
    for (const auto& topic : topics.is_array() ? topics : Json::array()) {
      if (topic["key"] == key) return topic;
    }
    return nullptr;
  }
  // Each text becomes a user-role message in the given order, and latestUserText is the last one;
  // an empty list leaves latestUserText at its default.
  TopicContext user_said(std::vector<std::string> texts) {
    TopicContext context;
    for (auto& t : texts) context.messages.push_back({{"role", "user"}, {"text", t}});
    if (!texts.empty()) context.latestUserText = texts.back();
    return context;
  }
};

// An alias or a known key decides first, after folding case, spaces and punctuation; only an
// unknown or empty key falls through to the title rules, and anything unmatched ends as general.
// "mood" with the title "Venting" stays mood, while "weird" with an exam title becomes
// school_stress.
TEST_F(TopicTest, NormalisesKeysThroughAliasesThenTitleRules) {
  struct Case {
    const char* key;
    const char* title;
    const char* expected;
  };
  const Case cases[] = {
      {"Heartbreak_Healing", "", "heartbreak_growth"},  // the alias wins over the catalogue key
      {"weird", "My exam stress", "school_stress"},     // rule 10 before rule 17
      {"  Grief & Remembrance ", "", "grief"},
      {"cant-focus", "", "focus"},
      {"ERP", "", "ocd"},
      {"mood", "Venting", "mood"},
      {"", "Breakup: acute phase", "heartbreak_acute"},
      {"", "Healing after my break up", "heartbreak_growth"},
      {"", "Stabilising after heartbreak", "heartbreak_stabilizing"},
      {"", "Relationship stuff", "relationships"},
      {"", "Self worth", "self_worth"},
      {"", "Exams next week", "school_stress"},
      {"", "ACT practice", "act"},
      {"", "Venting session", "venting"},
      {"", "I need rest", "sleep"},
      {"", "So much stress", "stress"},
      {"", "Intrusive thoughts again", "ocd"},
      // Whole-word rules: these titles only contain the short words inside longer ones.
      {"", "Example phrases", "general"},
      {"", "After the event", "general"},
      {"", "Loss of interest", "general"},
      {"", "How to react", "general"},
      {"", "", "general"},
  };
  // Streaming key and title names the failing case among many that share one EXPECT.
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeStarterTopicKey(c.key, c.title), c.expected) << c.key << " / " << c.title;
  }
}

TEST_F(TopicTest, GeneralChatsRouteToCbtOnlyWithoutDirectHelp) {
  struct Case {
    const char* topic;
    std::vector<std::string> texts;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"general", {"I keep overthinking"}, "cbt"},
      {"general", {"Can you help me word a text? My anxiety is bad"}, "general"},
      {"general", {"I am stressed", "and so overwhelmed"}, "cbt"},
      {"general", {"I am stressed"}, "general"},
      {"general", {"I feel anxious"}, "cbt"},
      {"general", {"Give me examples of small talk"}, "general"},
      {"general", {"What should I cook tonight?"}, "general"},
      {"mood", {"Give me a script"}, "mood"},
  };
  for (const auto& c : cases) {
    // back() needs a non-empty texts list, which every case here has; a case with no texts would
    // be undefined behaviour.
    EXPECT_EQ(resolveAdaptiveReplyTopicKey(c.topic, "", user_said(c.texts)), c.expected) << c.texts.back();
  }
  // A context with only a situation and no messages still reaches cbt, so the situation text feeds
  // the routing too.
  TopicContext seeded;
  seeded.situation = "Negative thoughts after the meeting";
  EXPECT_EQ(resolveAdaptiveReplyTopicKey("general", "", seeded), "cbt");
}

// Each lane gets a score; the highest becomes primary and activeLanes lists the primary first.
// Here regret scores 2.25 against remembering's 1.8, so both lanes are active and the decision is
// mixed.
TEST_F(TopicTest, GriefLanesScoreMixAndGuide) {
  auto decision = detectIvraGriefRoutingDecision(user_said({"I should have called, I miss her so much"}), "");
  EXPECT_DOUBLE_EQ(decision.scores["remembering"], 1.8);
  EXPECT_DOUBLE_EQ(decision.scores["guilt_regret_unsaid"], 2.25);
  EXPECT_EQ(decision.primaryLane, "guilt_regret_unsaid");
  EXPECT_TRUE(decision.mixed);
  EXPECT_EQ(decision.secondaryLane, std::optional<std::string>("remembering"));
  EXPECT_EQ(decision.activeLanes, (std::vector<std::string>{"guilt_regret_unsaid", "remembering"}));

  // With no text at all, every lane scores nothing and remembering is the default single lane.
  auto empty = detectIvraGriefRoutingDecision(TopicContext{}, "");
  EXPECT_EQ(empty.primaryLane, "remembering");
  EXPECT_FALSE(empty.mixed);
  EXPECT_EQ(empty.activeLanes, (std::vector<std::string>{"remembering"}));

  // An older message counts once; only the latest text earns the extra 0.8.
  TopicContext older = user_said({"I can\xE2\x80\x99t breathe, it is unbearable", "tell me about routines"});
  auto wave = detectIvraGriefRoutingDecision(older, "");
  EXPECT_DOUBLE_EQ(wave.scores["acute_wave"], 2.7);
  EXPECT_DOUBLE_EQ(wave.scores["living_forward"], 0.0) << "'routines' is not the whole word 'routine'";
  EXPECT_EQ(wave.primaryLane, "acute_wave");
  EXPECT_FALSE(wave.mixed);

  // rfind with position 0 only matches at the start, so comparing with 0 checks the prefix. The
  // guide names only the primary lane and adds the mixed-state line.
  std::string guide = buildIvraTopicGuide(services, "grief", "", user_said({"I should have called, I miss her so much"}));
  EXPECT_EQ(guide.rfind("Topic guidance: ", 0), 0u);
  EXPECT_NE(guide.find("Grief lane: guilt_regret_unsaid."), std::string::npos);
  EXPECT_EQ(guide.find("Grief lane: remembering."), std::string::npos);
  EXPECT_NE(guide.find("Mixed grief state: memory and regret are intertwined."), std::string::npos);
  // A non-grief topic gets no grief lane line even when the text carries regret words.
  EXPECT_EQ(buildIvraTopicGuide(services, "mood", "", user_said({"I should have called"})).find("Grief lane"),
            std::string::npos);
}

TEST_F(TopicTest, StructuredTopicsAndTheirFlows) {
  struct Case {
    const char* key;
    const char* flow;
    const char* copy;
  };
  const Case cases[] = {{"stress", "overthinking_breaker", "overthinking"}, {"anxiety", "anxiety_reset", "anxiety"},
                        {"cbt", "cbt_tools", "cbt"},           {"dbt", "dbt_regulation_reset", "dbt"},
                        {"act", "act_flexibility_reset", "act"}, {"motivation", "activation_sprint", "motivation"},
                        {"school_stress", "school_stress_reset", "motivation"}, {"focus", "focus_reset", "motivation"},
                        {"relationships", "conflict_repair", "conflictRepair"},
                        {"self_worth", "inner_critic_reset", "selfWorth"}, {"sleep", "night_winddown_reset", "sleep"}};
  // Several topics share one fallback copy; school_stress and focus both use motivation's.
  for (const auto& c : cases) {
    auto config = getIvraStructuredTopicConfig(c.key);
    ASSERT_TRUE(config) << c.key;
    EXPECT_EQ(config->flowId, c.flow);
    EXPECT_EQ(config->fallbackCopyKey, c.copy);
  }
  // A descriptive title is accepted as well and yields a config with eight stages and no
  // blueprint, while focus carries the activation_sprint blueprint.
  auto cbt = getIvraStructuredTopicConfig("Cognitive Behavioral Therapy");
  ASSERT_TRUE(cbt);
  EXPECT_FALSE(cbt->blueprintId);
  EXPECT_EQ(cbt->stageOrder.size(), 8u);
  EXPECT_EQ(getIvraStructuredTopicConfig("focus")->blueprintId, std::optional<std::string>("activation_sprint"));
  for (const char* key : {"general", "mood", "grief", "ocd", "venting", ""}) EXPECT_FALSE(isIvraStructuredTopicKey(key)) << key;

  // The matrix has one row per catalogue topic, matching the 24 topics checked in the prompt and
  // listing tests.
  Json matrix = buildIvraTopicFlowMatrix(services);
  ASSERT_EQ(matrix.size(), 24u);
  Json general = getIvraTopicFlowMatrixRow(services, "general");
  EXPECT_EQ(general["adaptiveRoutingRules"].size(), 3u);
  EXPECT_EQ(general["soloRuntimeClass"], "prompt_only_solo");
  EXPECT_EQ(getIvraTopicFlowMatrixRow(services, "heartbreak_growth")["aliasInputs"].size(), 3u);
  EXPECT_EQ(getIvraTopicFlowMatrixRow(services, "sleep")["soloRuntimeClass"], "structured_solo_state_machine");
}

// Every topic's guidance has the reply's beats, real instructions and the closing script: a prompt
// that is only its format line and script leaves the model without the topic's approach.
TEST_F(TopicTest, EveryTopicGuidanceHasFormatInstructionsAndScript) {
  // Each prompt must start with "Format: " and hold between 290 and 1190 UTF-16 code units. It
  // must contain a first ". " that ends the format line and a quoted closing script. It must end
  // on the script's closing quote.
  Json topics = english_text("ivra.chatTopics");
  ASSERT_TRUE(topics.is_array());
  ASSERT_EQ(topics.size(), 24u);
  for (const auto& topic : topics) {
    std::string prompt = topic["prompt"].get<std::string>();
    SCOPED_TRACE(topic["key"].get<std::string>());
    EXPECT_EQ(prompt.rfind("Format: ", 0), 0u);
    // utf16_length counts UTF-16 code units rather than UTF-8 bytes, so accented text is not
    // counted longer than it reads.
    EXPECT_GE(text::utf16_length(prompt), 290u);
    EXPECT_LE(text::utf16_length(prompt), 1190u);
    size_t format_end = prompt.find(". ");
    size_t script = prompt.find(" script: \"");
    // An ASSERT inside the loop returns from the whole test, so later topics go unchecked once one
    // fails.
    ASSERT_NE(format_end, std::string::npos);
    ASSERT_NE(script, std::string::npos);
    ASSERT_EQ(prompt.back(), '"');
    // The instructions between the format line and the script are the substance of the prompt.
    EXPECT_GE(script - format_end, 150u);
  }
}

// The input is every key from ivraTopicKeys except the heartbreak_ sub-keys, leaving 19. The
// expected order puts gratitude first and general at index 10.
TEST_F(TopicTest, PickerPutsGratitudeFirstAndGeneralInTheMiddle) {
  Json topics = Json::array();
  for (const auto& key : ivraTopicKeys()) {
    // The prefix check keeps "heartbreak" itself because it lacks the trailing underscore.
    if (key.rfind("heartbreak_", 0) != 0) topics.push_back({{"key", key}});
  }
  ASSERT_EQ(topics.size(), 19u);
  Json ordered = orderIvraTopicsForPicker(topics);
  std::vector<std::string> keys;
  for (const auto& topic : ordered) keys.push_back(topic["key"]);
  const std::vector<std::string> expected = {"gratitude", "stress",     "school_stress", "focus",     "anxiety",
                                             "ocd",       "mood",       "cbt",           "dbt",       "act",
                                             "general",   "motivation", "relationships", "heartbreak", "self_worth",
                                             "grief",     "venting",    "urge_surfing",  "sleep"};
  EXPECT_EQ(keys, expected);
  // A one-item list comes back with one item, so ordering only rearranges what it is given and
  // adds no topics.
  EXPECT_EQ(orderIvraTopicsForPicker(Json::array({{{"key", "general"}}})).size(), 1u);
}

TEST_F(TopicTest, SeedAndFallbackTextsFollowTheirChains) {
  // Guards the comparisons below, which would otherwise compare against null when the English
  // texts are missing.
  ASSERT_TRUE(english_topic("mood").is_object()) << "English topic texts not found";
  // Seed texts fall back by topic: mood uses its catalogue description, anxiety its guided-start
  // copy, and grief a dedicated seed.
  EXPECT_EQ(buildLocalizedIvraSeedText(services, "mood", ""), english_topic("mood")["desc"]);
  EXPECT_EQ(buildLocalizedIvraSeedText(services, "anxiety", ""), english_text("ivra.topicCopy.guidedStart.anxiety"));
  EXPECT_EQ(buildLocalizedIvraSeedText(services, "grief", ""), english_text("ivra.topicCopy.griefSeed"));
  EXPECT_EQ(buildLocalizedIvraUnavailableFallback(services, "ocd", ""), english_text("ivra.topicCopy.guidedStart.ocd"));
  EXPECT_EQ(buildLocalizedIvraUnavailableFallback(services, "venting", ""), english_topic("venting")["desc"]);
  EXPECT_EQ(getIvraTopicStarterVoiceFallback(services, "focus"),
            std::optional<std::string>(english_text("ivra.chatStarters.voiceFallbacks.focus")));
  EXPECT_FALSE(getIvraTopicStarterVoiceFallback(services, "mood"));
  // "adhd" resolves to focus's activation copy, so aliases apply here too; mood has none and
  // returns null.
  EXPECT_EQ(getIvraActivationSessionCopyForTopic(services, "adhd")["title"],
            english_text("ivra.topicCopy.activation.focus.title"));
  EXPECT_TRUE(getIvraActivationSessionCopyForTopic(services, "mood").is_null());
  EXPECT_EQ(getIvraMethodLabelForTopicKey(services, "self_worth"),
            std::optional<std::string>(english_text("ivra.topicCopy.methodLabels.cbt")));
  EXPECT_FALSE(getIvraMethodLabelForTopicKey(services, "grief"));

  // The listing keeps catalogue order. Hidden entries such as heartbreak_acute carry
  // hiddenFromPicker true, while visible ones omit the field instead of setting it false.
  Json listed = listIvraChatTopics(services);
  ASSERT_EQ(listed.size(), 24u);
  EXPECT_EQ(listed[10]["key"], "heartbreak_acute");
  EXPECT_EQ(listed[10]["hiddenFromPicker"], true);
  EXPECT_FALSE(listed[9].contains("hiddenFromPicker"));
}

}  // namespace
}  // namespace ivra::conversation
