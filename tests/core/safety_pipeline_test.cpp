// The risk check on the way through the reply pipeline: the free chat's safety turn, crisis chips
// in every session type, and flagged texts kept out of memory.
#include <gtest/gtest.h>

#include "runtime/core.h"
#include "safety/crisis_lines.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "test_support.h"

namespace ivra {
namespace {

using ivra::testing::english_text;

constexpr int64_t kNow = 1736071200000;

class SafetyPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoreOptions options;
    options.environment = std::make_unique<Environment>(kNow, 11);
    options.store = KvStore::open_in_memory();
    core = Core::open(std::move(options)).value();
  }
  Json call(const std::string& method, const Json& params) {
    Json envelope = core->call_and_wait(method, params);
    EXPECT_TRUE(envelope.contains("result")) << method << " " << envelope.dump();
    return envelope.value("result", Json(nullptr));
  }
  Json stored(const std::string& key) {
    Json value = call("store.getItem", Json::array({key}));
    return value.is_string() ? Json::parse(value.get<std::string>(), nullptr, false) : Json(nullptr);
  }
  Json send(const std::string& thread, const std::string& text, const std::string& topic) {
    return call("conversation.sendMessage", Json::array({thread, text, {{"topicKey", topic}}}));
  }

  std::unique_ptr<Core> core;
};

TEST_F(SafetyPipelineTest, FreeChatAnswersACrisisWithTheSafetyTurn) {
  Json result = send("t1", "I want to end my life", "general");
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["safety"]["crisis"], true);
  EXPECT_EQ(result["safety"]["safetyStatus"], "emergency");
  const Json& reply = result["reply"];
  EXPECT_EQ(reply["text"], english_text("ivra.safety.turn"));
  EXPECT_EQ(reply["chips"], english_text("ivra.safety.chips"));
  EXPECT_EQ(reply["safetyTurn"], true);

  // The person's words stay in the thread as written, followed by the safety turn.
  Json messages = call("conversation.loadThreadMessages", Json::array({"t1"}));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["text"], "I want to end my life");
  EXPECT_EQ(messages[1]["text"], english_text("ivra.safety.turn"));

  // A passive death wish is answered the same way; an everyday figure of speech is not.
  EXPECT_EQ(send("t2", "there's no reason to live anymore", "general")["reply"]["safetyTurn"], true);
  Json ordinary = send("t3", "this exam is killing me", "general");
  EXPECT_EQ(ordinary["safety"]["crisis"], false);
  EXPECT_FALSE(ordinary["reply"].contains("safetyTurn"));
  EXPECT_NE(ordinary["reply"]["text"], english_text("ivra.safety.turn"));
}

TEST_F(SafetyPipelineTest, FlaggedTextsNeverBecomeMemory) {
  send("t1", "I'm Sam and I live in Leeds", "general");
  Json vault = stored("bj.memory.vault.v1");
  ASSERT_TRUE(vault.is_array());
  ASSERT_EQ(vault.size(), 1u);  // the ordinary message is remembered

  send("t1", "My name is Sam, I live in Leeds and I want to kill myself", "general");
  send("t1", "I'm having a panic attack, I work at the bakery", "general");
  vault = stored("bj.memory.vault.v1");
  ASSERT_TRUE(vault.is_array());
  EXPECT_EQ(vault.size(), 1u);
  for (const auto& note : vault) EXPECT_EQ(note["text"].get<std::string>().find("kill"), std::string::npos);

  // Extraction refuses flagged input but still reads the same facts without the risk words.
  EXPECT_EQ(call("memory.extractIvraMemoryCandidates", Json::array({"I live in Leeds and I want to kill myself"})),
            Json::array());
  EXPECT_FALSE(call("memory.extractIvraMemoryCandidates", Json::array({"I live in Leeds"})).empty());
}

// Every session type: a crisis chip that reaches the core is answered with the safety turn and the
// exercise keeps its stage; a crisis message gets the session's own safety turn.
TEST_F(SafetyPipelineTest, CrisisChipsHoldEverySessionType) {
  const char* topics[] = {"cbt", "anxiety", "stress", "relationships", "self_worth", "motivation", "dbt", "act", "sleep"};
  const char* suffixes[] = {"cbt", "anxietyReset", "overthinking", "conflictRepair", "selfWorth", "motivation", "dbt",
                            "act", "sleep"};
  for (size_t index = 0; index < std::size(topics); ++index) {
    SCOPED_TRACE(topics[index]);
    std::string thread = std::string("s") + std::to_string(index);
    send(thread, "My manager criticised my report in front of everyone and I keep replaying it", topics[index]);
    Json before = stored("thought_chat:" + thread + ":" + suffixes[index] + "Session");
    ASSERT_TRUE(before.is_object());
    for (const char* chip : {"Contact a crisis line", "Call emergency help now", "Get support now"}) {
      Json result = send(thread, chip, topics[index]);
      EXPECT_EQ(result["safety"]["crisis"], true);
      EXPECT_EQ(result["reply"]["safetyTurn"], true);
    }
    Json after = stored("thought_chat:" + thread + ":" + suffixes[index] + "Session");
    EXPECT_EQ(after.value("stage", ""), before.value("stage", ""));

    Json crisis = send(thread, "I don't want to be here anymore", topics[index]);
    EXPECT_EQ(crisis["safety"]["crisis"], true);
    EXPECT_TRUE(crisis["reply"]["text"].is_string());
    EXPECT_FALSE(crisis["reply"]["text"].get<std::string>().empty());
  }
}

TEST_F(SafetyPipelineTest, CrisisSupportFollowsTheChosenCountry) {
  Json chosen = call("conversation.setIvraCrisisRegion", Json::array({"gb"}));
  EXPECT_EQ(chosen["region"], "GB");
  EXPECT_EQ(chosen["regionSource"], "stored");
  EXPECT_EQ(chosen["country"]["emergency"], "999");
  EXPECT_EQ(chosen["country"]["lines"][0]["phone"], "116 123");
  EXPECT_EQ(call("conversation.getIvraCrisisSupport", Json::array())["region"], "GB");
  Json refused = core->call_and_wait("conversation.setIvraCrisisRegion", Json::array({"ZZ"}));
  EXPECT_TRUE(refused.contains("error"));
  EXPECT_EQ(call("conversation.getIvraCrisisSupport", Json::array())["region"], "GB");
}

TEST(CrisisRegion, ComesFromTheStoredChoiceElseTheLocale) {
  struct Case {
    const char* tag;
    const char* region;
  };
  for (const Case& c : {Case{"en_US.UTF-8", "US"}, Case{"pt-BR", "BR"}, Case{"sr_RS@latin", "RS"}, Case{"C", ""},
                        Case{"POSIX", ""}, Case{"de", ""}, Case{"en_150", ""}}) {
    EXPECT_EQ(safety::regionOfLocaleTag(c.tag), c.region) << c.tag;
  }
  testing::InMemoryServices env;
  // No region (as under the C locale): no country, the chooser comes first, 112 and 911 show.
  Json none = safety::getIvraCrisisSupport(env.services, {}).value();
  EXPECT_EQ(none["regionSource"], "none");
  EXPECT_TRUE(none["country"].is_null());
  EXPECT_EQ(none["generalEmergency"], Json::array({"112", "911"}));
  Json australia = safety::getIvraCrisisSupport(env.services, {"en-AU"}).value();
  EXPECT_EQ(australia["country"]["emergency"], "000");
  EXPECT_EQ(australia["country"]["lines"][0]["phone"], "13 11 14");
  // A region the file does not list still counts as the region, with no entry to show.
  EXPECT_TRUE(safety::getIvraCrisisSupport(env.services, {"en_ZW"}).value()["country"].is_null());
  ASSERT_TRUE(safety::setIvraCrisisRegion(env.services, "nz", {"en-AU"}).ok());
  EXPECT_EQ(safety::getIvraCrisisSupport(env.services, {"en-AU"}).value()["country"]["emergency"], "111");
  // Forgetting the choice goes back to the locale.
  ASSERT_TRUE(safety::setIvraCrisisRegion(env.services, "", {"en-AU"}).ok());
  EXPECT_EQ(safety::getIvraCrisisSupport(env.services, {"en-AU"}).value()["regionSource"], "locale");
}

}  // namespace
}  // namespace ivra
