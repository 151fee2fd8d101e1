// Shared by the tests of the blueprint session types: the rules run directly on a state (no
// cloud), and a whole core runs a thread offline through conversation.sendMessage.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversation/sessions/guided_session_common.h"
#include "runtime/core.h"
#include "test_support.h"
#include "frame/store/kv_store.h"

namespace ivra::conversation::sessions::guided {

inline constexpr int64_t kGuidedNow = 1736071200000;

// The crisis stop every session type shares, as the English text table holds it.
inline const std::string kCrisisStopText =
    ivra::testing::english_text("ivra.thoughtChat.cbt.safety.crisisText").get<std::string>();

class GuidedRulesTest : public ::testing::Test {
 protected:
  ivra::testing::InMemoryServices env{kGuidedNow, 3};
  Services& services = env.services;

  Json stateAt(const GuidedSessionType& type, const std::string& stage, const Json& fields = Json::object()) {
    Json state = type.initialState(services);
    state["stage"] = stage;
    for (auto it = fields.begin(); it != fields.end(); ++it) state[it.key()] = *it;
    return type.normalizeState(services, state);
  }
  // One turn; without `answer` the local turn stands in for the model.
  StructuredTurnOutcome turn(const GuidedSessionType& type, const std::string& topic, const Json& state,
                             const std::string& text, const Json& answer = nullptr,
                             std::vector<std::string> offered = {}) {
    StructuredTurnInput input;
    input.threadId = "t";
    input.topicKey = topic;
    input.text = text;
    input.messages = Json::array({{{"role", "user"}, {"text", text}}});
    input.state = state;
    input.locale = "en";
    input.tone = "gentle";
    if (offered.empty()) offered = type.defaultChips(services, state.value("stage", ""));
    return type.completeTurn(services, input, answer, offered);
  }
};

// A core without a cloud: every structured turn runs on the local rules.
class GuidedOfflineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoreOptions options;
    options.environment = std::make_unique<Environment>(kGuidedNow, 9);
    options.store = KvStore::open_in_memory();
    core = Core::open(std::move(options)).value();
  }
  Json call(const std::string& method, const Json& params) {
    Json envelope = core->call_and_wait(method, params);
    EXPECT_TRUE(envelope.contains("result")) << method << " " << envelope.dump();
    return envelope.value("result", Json(nullptr));
  }
  std::string send(const std::string& thread, const std::string& topic, const std::string& text) {
    Json result = call("conversation.sendMessage", Json::array({thread, text, {{"topicKey", topic}}}));
    return result["reply"].value("text", "");
  }
  Json stored(const std::string& key) {
    Json value = call("store.getItem", Json::array({key}));
    return value.is_string() ? Json::parse(value.get<std::string>(), nullptr, false) : Json(nullptr);
  }
  Json indexEntry(const std::string& thread) {
    for (const auto& entry : call("conversation.readThreadIndex", Json::array())) {
      if (entry.value("id", "") == thread) return entry;
    }
    return nullptr;
  }
  Json card(const std::string& thread, const std::string& topic) {
    return call("conversation.getStructuredSessionCard", Json::array({thread, topic}));
  }

  struct Step {
    const char* text;
    const char* stage;
    const char* reply;  // the whole reply, or nullptr when any reply will do
  };
  // Sends each step and checks the stage (and the reply) after it.
  void walk(const std::string& thread, const std::string& topic, const std::string& sessionKey,
            const std::vector<Step>& steps) {
    for (const auto& step : steps) {
      std::string reply = send(thread, topic, step.text);
      EXPECT_FALSE(reply.empty()) << step.text;
      EXPECT_EQ(stored(sessionKey)["stage"], step.stage) << step.text << " -> " << reply;
      if (step.reply) {
        EXPECT_EQ(reply, step.reply) << step.text;
      }
    }
  }
  std::unique_ptr<Core> core;
};

}  // namespace ivra::conversation::sessions::guided
