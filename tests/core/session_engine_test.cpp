// Every session type's stage list runs through the one structured turn: at every stage a model
// answer that claims the session is finished moves it one stage forward at most, and the card of each
// stage has its title, label and chip heading from the text table.
#include <gtest/gtest.h>

#include <algorithm>

#include "cloud_double_test_support.h"
#include "conversation/sessions/structured_engine.h"
#include "runtime/core.h"
#include "runtime/services.h"
#include "test_support.h"

namespace ivra::conversation::sessions {
namespace {

using testing::english_text;

std::string expected_title(const SessionTypeInfo& info, const std::string& topic) {
  Json own = english_text("ivra.thoughtChat.sessionTypes.topics." + topic + ".cardTitle");
  if (own.is_string()) return own.get<std::string>();
  Json shared = english_text("ivra.thoughtChat.sessionTypes." + info.type + ".cardTitle");
  return shared.is_string() ? shared.get<std::string>() : "<missing title of " + info.type + ">";
}

TEST(SessionEngineTable, EveryTypeWalksEachStageThroughTheOneTurnAndNeverJumps) {
  testing_support::CloudDouble cloud;
  IVRA_REQUIRE_CLOUD_DOUBLE(cloud);
  testing_support::ScopedEnvironment environment;
  cloud.configure(environment);
  auto core = testing_support::open_test_core();
  ivra::testing::InMemoryServices local{1767225600000, 7};
  auto call = [&](const std::string& method, const Json& params) {
    Json envelope = core->call_and_wait(method, params);
    EXPECT_TRUE(envelope.contains("result")) << method << " " << envelope.dump();
    return envelope.value("result", Json(nullptr));
  };
  const Json finished = {{"assistantText", "All done, here is your recap."}, {"stage", "complete"}, {"recap", "Done."}};

  size_t walked = 0;
  for (const auto& info : structuredSessionTypes()) {
    for (const auto& topic : info.topics) {
      const StructuredSessionType* type = findStructuredSessionType(local.services, topic);
      ASSERT_NE(type, nullptr) << topic;
      auto order = type->stageOrder(local.services);
      ASSERT_GE(order.size(), 3u) << topic;
      EXPECT_EQ(order.back(), "complete") << topic;
      for (size_t at = 0; at + 1 < order.size(); ++at) {
        const std::string& stage = order[at];
        std::string where = topic + " at " + stage;
        std::string thread = "walk-" + topic + "-" + stage;
        std::string key = "thought_chat:" + thread + ":" + info.type + "Session";
        Json state = call("conversation.openStructuredSession", Json::array({thread, topic}))["state"];
        state["stage"] = stage;
        call("store.setItem", Json::array({key, state.dump()}));

        Json card = call("conversation.getStructuredSessionCard", Json::array({thread, topic}));
        EXPECT_EQ(card["title"], expected_title(info, topic)) << where;
        EXPECT_EQ(card["stage"], stage) << where;
        EXPECT_EQ(card["position"], at + 1) << where;
        EXPECT_EQ(card["total"], order.size()) << where;
        std::string label = card.value("stageLabel", "");
        EXPECT_FALSE(label.empty()) << where;
        EXPECT_GT(card.value("chipRowHeading", "").size(), label.size() + 1) << where;

        cloud.steer_callable("ivraGenerateMainChatReply", {{"result", {{"text", finished.dump()}}}});
        Json sent = call("conversation.sendMessage",
                         Json::array({thread, "I keep going over what happened at work this afternoon", {{"topicKey", topic}}}));
        EXPECT_FALSE(sent["reply"].value("text", "").empty()) << where;
        Json stored = call("store.getItem", Json::array({key}));
        ASSERT_TRUE(stored.is_string()) << where;
        Json after = Json::parse(stored.get<std::string>());
        // A held gate may keep the stage or send it back to the step that is missing (the
        // conflict session returns to drafting when no wording exists); it never skips ahead.
        auto landed = static_cast<size_t>(std::find(order.begin(), order.end(), after.value("stage", "")) - order.begin());
        EXPECT_LT(landed, order.size()) << where;
        EXPECT_LE(landed, at + 1) << where << " landed on " << after.value("stage", "");
        if (after.value("stage", "") != "complete") {
          EXPECT_FALSE(after.contains("completedAt")) << where;
        }
        Json chips = call("store.getItem", Json::array({"thought_chat:" + thread + ":" + info.type + "Chips"}));
        ASSERT_TRUE(chips.is_string()) << where;
        EXPECT_FALSE(Json::parse(chips.get<std::string>()).empty()) << where;
        ++walked;
      }
    }
  }
  EXPECT_GE(walked, 60u);
}

}  // namespace
}  // namespace ivra::conversation::sessions
