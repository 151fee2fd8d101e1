// Every session type's stage list runs through the one structured turn: at every stage a model
// answer that claims the session is finished moves it one stage forward at most, and the card of each
// stage has its title, label and chip heading from the text table.
#include <gtest/gtest.h>

#include <algorithm>

#include "cloud_double_test_support.h"
#include "conversation/sessions/common_session.h"
#include "conversation/sessions/guided_session_common.h"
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

// The tables the engine runs every type from: every stage, field and text a table names exists, so
// a typo in a table cannot leave a stage without its gate text or a capture without a field to land
// in.
TEST(SessionEngineTable, EveryTypeTableNamesItsOwnStagesFieldsAndTexts) {
  ivra::testing::InMemoryServices local{1767225600000, 7};
  size_t tables = 0;
  for (const auto& info : structuredSessionTypes()) {
    const auto* type = dynamic_cast<const guided::GuidedSessionType*>(findStructuredSessionType(local.services, info.topics.front()));
    ASSERT_NE(type, nullptr) << info.type << " does not run on the engine's table";
    ++tables;
    const guided::SessionTable& table = type->table();
    const std::string& who = info.type;
    auto has_stage = [&](const std::string& stage) {
      return std::find(table.order.begin(), table.order.end(), stage) != table.order.end();
    };
    auto has_text = [&](const std::string& key) { return english_text(table.textBase + key).is_string(); };

    EXPECT_EQ(table.order.back(), "complete") << who;
    ASSERT_NE(type->fieldSpec(table.seedField), nullptr) << who << " seeds " << table.seedField;
    EXPECT_EQ(table.order, type->stageOrder(local.services)) << who;
    if (!info.blueprintId.empty()) {
      Json blueprint = english_text("ivra.guidedSessionBlueprints." + info.blueprintId + ".stageOrder");
      EXPECT_EQ(Json(table.order), blueprint) << who << ": the stages of the table and of its blueprint differ";
    } else {
      // A type without a blueprint labels its stages itself.
      for (const auto& stage : table.order) {
        EXPECT_TRUE(has_text("stages." + stage + ".label")) << who << " " << stage;
      }
    }
    for (const auto& [stage, field] : table.captureColumn) {
      EXPECT_TRUE(has_stage(stage)) << who << " captures at " << stage;
      EXPECT_NE(type->fieldSpec(field), nullptr) << who << " captures into " << field;
    }
    for (const auto& gate : table.gates) {
      EXPECT_TRUE(has_stage(gate.stage)) << who << " gates " << gate.stage;
      EXPECT_NE(type->fieldSpec(gate.field), nullptr) << who << " gates on " << gate.field;
      if (!gate.passes) {
        EXPECT_GT(gate.minimum, 0u) << who << " " << gate.stage;
      }
      std::string hold = gate.text.empty() ? "gates." + gate.stage : gate.text;
      EXPECT_TRUE(has_text(hold)) << who << " has no hold text " << hold;
      if (!gate.chips.empty()) {
        EXPECT_FALSE(type->textList(local.services, gate.chips).empty()) << who << " " << gate.chips;
      }
    }
    for (const auto& [key, field] : table.recapLines) {
      EXPECT_TRUE(has_text(key)) << who << " " << key;
      EXPECT_NE(type->fieldSpec(field), nullptr) << who << " recaps " << field;
    }
    if (!table.recapLineText.empty()) {
      EXPECT_TRUE(has_text(table.recapLineText)) << who;
    }
    if (!table.keyLineField.empty()) {
      EXPECT_NE(type->fieldSpec(table.keyLineField), nullptr) << who;
      EXPECT_TRUE(has_text("card.keyLine")) << who;
    }
    EXPECT_TRUE(has_text(table.repairText)) << who << " " << table.repairText;
    // Every stage the local turn can reach, the first session and a new round have a fallback text.
    for (const auto& stage : table.order) {
      if (stage != table.order.front()) {
        EXPECT_FALSE(type->fallbackText(local.services, stage).empty()) << who << " " << stage;
      }
    }
    EXPECT_FALSE(type->fallbackText(local.services, "start").empty()) << who;
    EXPECT_FALSE(type->fallbackText(local.services, "restart").empty()) << who;
    // A stage the table does not know is still explained.
    EXPECT_FALSE(type->stageExplanation(local.services, "no-such-stage").empty()) << who;
    for (const auto& stage : table.order) EXPECT_FALSE(type->defaultChips(local.services, stage).empty()) << who << " " << stage;
    EXPECT_FALSE(table.schema.empty()) << who;
    EXPECT_NE(type->systemPrompt(local.services, info.topics.front()).find(table.schema), std::string::npos) << who;
  }
  EXPECT_EQ(tables, structuredSessionTypes().size());
}

}  // namespace
}  // namespace ivra::conversation::sessions
