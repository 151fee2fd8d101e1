// Ivra's own replies with no model: the first reply, feeling words, reflections, remembered lines,
// no sentence twice in a row, and the offline note once per thread.
#include "conversation/offline_responder.h"

#include <gtest/gtest.h>

#include <regex>

#include "cloud_double_test_support.h"
#include "test_support.h"

namespace ivra::conversation {
namespace {

using ivra::testing::english_text;
using testing_support::open_test_core;
using testing_support::ScopedEnvironment;

// Each case pairs a message with the emotion detectIvraOfflineFeeling must name. When two feeling
// words occur, the one earlier in the text decides: "tired and alone" gives Exhaustion, while
// "Lonely ... tired" gives Loneliness. An empty expected value means no feeling word matched, as
// for the empty message.
TEST(OfflineResponder, FeelingWordsNameTheEmotionTheyMeanTheEarliestFirst) {
  struct Case {
    const char* text;
    const char* emotion;
  };
  const Case cases[] = {
      {"I can't sleep and I'm so anxious about everything", "Anxiety"},
      {"My manager criticises everything I do", "Hurt"},
      {"feeling tired and alone lately", "Exhaustion"},
      {"Lonely again tonight, and tired", "Loneliness"},
      {"I keep panicking before meetings", "Anxiety"},
      {"It's all too much right now", "Overwhelm"},
      {"I'm actually proud of how I handled it", "Pride"},
      {"The meeting moved downtown at noon", ""},  // "down" only as a whole word
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detectIvraOfflineFeeling(c.text), c.emotion) << c.text;
}

TEST(OfflineResponder, ReflectionsTurnThePersonsWordsTowardThem) {
  struct Case {
    const char* text;
    const char* reflection;
  };
  const Case cases[] = {
      {"I am worried about my exam.", "you are worried about your exam"},
      {"I'm so tired. Nothing helps.", "you're so tired"},
      {"My manager criticises everything I do, and I can't stop thinking about it, it keeps me awake every single night",
       "your manager criticises everything you do"},
      {"Sarah and I had a fight", "Sarah and you had a fight"},
      {"The meeting went badly", "the meeting went badly"},
      {"...", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reflectIvraUserWords(c.text), c.reflection) << c.text;
}

// A line is chosen only when it shares a meaningful word with the message. The line identical to
// the message is passed over, so the wedding message returns the sister's line rather than itself.
// A message that shares no word gets an empty string.
TEST(OfflineResponder, ARememberedLineIsUsedOnlyWhenItSharesTheirWords) {
  const std::vector<std::string> lines = {"Likes long walks by the river", "My sister's wedding is in June",
                                          "The wedding plans are stressing me out"};
  EXPECT_EQ(pickIvraRememberedLine("The wedding plans are stressing me out", lines), "My sister's wedding is in June");
  EXPECT_EQ(pickIvraRememberedLine("I walked by the river again", lines), "Likes long walks by the river");
  EXPECT_EQ(pickIvraRememberedLine("Work was busy", lines), "");
  // Common words alone ("really", "something") do not make a line fit.
  EXPECT_EQ(pickIvraRememberedLine("something really", {"something really odd happened"}), "");
}

// Runs a real core with the cloud settings and the local model URL removed before the core is
// opened, so every reply comes from the offline responder.
class OfflineConversation : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.clear_cloud_settings();
    environment_.unset("IVRA_LOCAL_MODEL_URL");
    core_ = open_test_core();
  }
  Json call(const std::string& method, const Json& params) {
    Json envelope = core_->call_and_wait(method, params);
    EXPECT_TRUE(envelope.contains("result")) << method << " " << envelope.dump();
    return envelope.value("result", Json(nullptr));
  }
  // Every send goes to the same thread "t1" under the ocd topic, so later replies see the earlier
  // turns.
  std::string send(const std::string& text) {
    Json result = call("conversation.sendMessage", Json::array({"t1", text, {{"topicKey", "ocd"}}}));
    return result["reply"]["text"].get<std::string>();
  }
  // Splits text into runs ending in one or more of . ? ! and strips leading spaces. For example,
  // "You feel tired. What helps?" gives "You feel tired." and "What helps?". Text after the last
  // mark is dropped.
  static std::vector<std::string> sentences(const std::string& text) {
    std::vector<std::string> out;
    std::regex sentence(R"([^.?!]+[.?!]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), sentence); it != std::sregex_iterator(); ++it) {
      std::string s = it->str();
      s.erase(0, s.find_first_not_of(' '));
      out.push_back(s);
    }
    return out;
  }
  ScopedEnvironment environment_;
  std::unique_ptr<Core> core_;
};

TEST_F(OfflineConversation, RepliesListenVaryAndSayOnceThatTheyAreSimplerOffline) {
  const std::string notice = english_text("ivra.offline.notice").get<std::string>();
  std::string first = send("I'm anxious and I can't sleep");
  // The topic's fallback, with the continuation question every free reply gets.
  EXPECT_EQ(first.rfind(english_text("ivra.topicCopy.guidedStart.ocd").get<std::string>(), 0), 0u) << first;

  // Three different messages get three different replies, each naming what was said.
  struct Turn {
    const char* text;
    const char* must_contain;
  };
  const Turn turns[] = {
      {"I'm anxious and I can't sleep", "anxiety"},
      {"My manager criticises everything I do", "your manager criticises everything you do"},
      {"I feel tired and alone", "exhaustion"},
      {"I feel tired and alone", "you feel tired and alone"},
      {"I feel tired and alone", "?"},
      {"I feel tired and alone", "?"},
  };
  // Seeded with the first reply so the first turn of the loop is also checked against what came
  // just before it.
  std::string previous = first;
  int notices = 0;
  for (const auto& turn : turns) {
    std::string reply = send(turn.text);
    // Lowered because the expected words are lowercase while a reply may capitalise them, such as
    // a feeling named as "Anxiety".
    std::string lowered = reply;
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(lowered.find(turn.must_contain), std::string::npos) << turn.text << " -> " << reply;
    EXPECT_EQ(reply.back(), '?') << reply;
    // One open question, at the end.
    EXPECT_EQ(std::count(reply.begin(), reply.end(), '?'), 1) << reply;
    // Repeated identical messages must still vary: no sentence of this reply may appear anywhere
    // in the previous one.
    for (const auto& sentence : sentences(reply)) {
      EXPECT_EQ(previous.find(sentence), std::string::npos) << "said twice in a row: " << sentence;
    }
    // Only the six loop replies are counted, so the note must show in exactly one of them.
    if (reply.find(notice) != std::string::npos) ++notices;
    previous = reply;
  }
  EXPECT_EQ(notices, 1);
  // The stored thread marks the note too: across all its messages, the first reply included,
  // offlineNotice is true exactly once.
  Json messages = call("conversation.loadThreadMessages", Json::array({"t1"}));
  int marked = 0;
  for (const auto& message : messages) marked += message.value("offlineNotice", false) ? 1 : 0;
  EXPECT_EQ(marked, 1);
}

TEST_F(OfflineConversation, ARememberedLineOfTheThreadComesBackWhenItFits) {
  send("My sister's wedding is in June and I'm the one giving a speech");
  send("Work was fine today");
  std::string reply = send("The wedding speech keeps me up at night");
  EXPECT_NE(reply.find("My sister's wedding is in June and I'm the one giving a speech"), std::string::npos) << reply;
  // The direct call passes the history itself. The remembered line comes back in curly quotes, and
  // notice is false because an earlier assistant message already carries offlineNotice.
  Json direct = call("conversation.buildIvraOfflineReply",
                     Json::array({{{"text", "The meetings at work drain me"},
                                   {"messages", {{{"role", "user"}, {"text", "Hi"}},
                                                 {{"role", "assistant"}, {"text", "Hello."}, {"offlineNotice", true}},
                                                 {{"role", "user"}, {"text", "The meetings at work drain me"}}}},
                                   {"rememberedLines", {"Too many meetings last month"}}}}));
  EXPECT_NE(direct["text"].get<std::string>().find("\u201cToo many meetings last month\u201d"), std::string::npos) << direct.dump();
  EXPECT_EQ(direct["notice"], false);
  // Called without the helper because an error envelope is expected here: messages given as a
  // string instead of a list is refused.
  EXPECT_TRUE(core_->call_and_wait("conversation.buildIvraOfflineReply", Json::array({{{"messages", "x"}}})).contains("error"));
  // A greeting that opened the thread is not a reply: the first answer is still the fallback.
  Json greeted = call("conversation.buildIvraOfflineReply",
                      Json::array({{{"text", "Work is hard"}, {"topicKey", "ocd"},
                                    {"messages", {{{"role", "assistant"}, {"text", "Welcome."}}, {{"role", "user"}, {"text", "Work is hard"}}}}}}));
  EXPECT_EQ(greeted["text"], english_text("ivra.topicCopy.guidedStart.ocd"));
}

}  // namespace
}  // namespace ivra::conversation
