/*
 * Exercises the AI proxy operations that the core exposes as "conversation.<operation>", checking
 * both what reaches the CloudDouble and what comes back to the caller. proxy_cases lists each
 * operation with its argument, the callable it must reach and the exact data that callable must
 * receive, and most tests loop over that table. The AiProxy fixture holds a CloudDouble and a
 * ScopedEnvironment; each test configures the double into the environment before open_test_core,
 * so the core starts with those settings. Together the tests cover missing configuration, declined
 * consent, routing, mode and region overrides, failures with log scrubbing, timeouts, and shutdown
 * with a call still pending.
 */
#include "services/ai_proxy/ai_proxy_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "cloud_double_test_support.h"
#include "services/ai_proxy/ai_proxy_testing.h"

namespace ivra {
namespace {

using testing_support::CloudDouble;
using testing_support::open_test_core;
using testing_support::ScopedEnvironment;

// One table row: the operation name without its "conversation." prefix, the single argument sent,
// the callable the request must name, and the data that callable must receive.
struct ProxyCase {
  const char* operation;
  Json argument;
  const char* callable;
  Json expected_data;
};

// Every client operation with the payload the callable must receive.
std::vector<ProxyCase> proxy_cases() {
  Json chat = {{"messages", {{{"role", "user"}, {"content", "I feel tense"}}}}, {"temperature", 0.4}, {"maxTokens", 96}};
  Json starters = {{"topicKey", "stress"}, {"timeBucket", "evening"}, {"fallbackStarters", {"a"}}};
  Json summary = {{"locale", "en"}, {"existingSummary", ""}, {"recentUserMessages", {"hi"}}};
  Json translate = {{"text", "bonjour"}, {"targetLanguage", "en"}};
  Json plan = {{"originalSituation", "s"}, {"automaticThought", "t"}, {"recentMessages", {"You: hi"}}};
  Json program = {{"locale", "en"}, {"latestUserMessage", "done"}, {"program", {{"id", "p1"}}}};
  Json lines = {"likes tea", "walks daily"};
  Json items = {{{"id", "c1"}, {"sample", "text"}}};
  // Takes the payload by value, so the shared argument stays free of "mode". The four utility
  // operations share the callable ivraGenerateThoughtChatUtility and differ only by mode; for
  // example, starters is expected with "mode": "starter_prompts" added.
  auto with_mode = [](Json payload, const char* mode) {
    payload["mode"] = mode;
    return payload;
  };
  // Memory insights and import summaries send their array argument wrapped under "lines" or
  // "items". Every other operation sends its argument unchanged.
  return {
      {"generateIvraMainChatReplyViaProxy", chat, "ivraGenerateMainChatReply", chat},
      {"generateIvraStarterPromptsViaProxy", starters, "ivraGenerateThoughtChatUtility", with_mode(starters, "starter_prompts")},
      {"generateIvraThreadSummaryViaProxy", summary, "ivraGenerateThoughtChatUtility", with_mode(summary, "thread_summary")},
      {"generateIvraTranslationViaProxy", translate, "ivraGenerateThoughtChatUtility", with_mode(translate, "translate")},
      {"generateIvraActionPlanViaProxy", plan, "ivraGenerateThoughtChatUtility", with_mode(plan, "action_plan")},
      {"generateIvraProgramTurnViaProxy", program, "ivraGenerateProgramTurn", program},
      {"generateIvraMemoryInsightsViaProxy", lines, "ivraGenerateMemoryInsights", Json{{"lines", lines}}},
      {"generateIvraImportSummariesViaProxy", items, "ivraGenerateImportSummaries", Json{{"items", items}}},
  };
}

// Prefixes the operation with "conversation." and wraps the argument as the only element of the
// call's argument array.
Json call(Core& core, const std::string& operation, const Json& argument) {
  return core.call_and_wait("conversation." + operation, Json::array({argument}));
}

class AiProxy : public ::testing::Test {
 protected:
  // Resets the proxy timeout after every test, so the shortened timeout set by the slow-function
  // test cannot carry over into later tests.
  void TearDown() override { ai_proxy::set_timeout_ms_for_testing(0); }
  CloudDouble cloud_;
  ScopedEnvironment environment_;
};

TEST_F(AiProxy, UnconfiguredEveryOperationIsNullAtOnceWithoutTrafficOrWarnings) {
  IVRA_REQUIRE_CLOUD_DOUBLE(cloud_);
  cloud_.configure(environment_);
  environment_.unset("IVRA_FIREBASE_APP_ID");  // one required field short
  auto core = open_test_core();
  ::testing::internal::CaptureStderr();
  // Bounding the elapsed time to 2 s shows that an unconfigured proxy answers null at once instead
  // of attempting a request and waiting.
  auto started = std::chrono::steady_clock::now();
  for (const auto& c : proxy_cases()) {
    EXPECT_EQ(call(*core, c.operation, c.argument), (Json{{"result", nullptr}})) << c.operation;
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_LT(elapsed, std::chrono::seconds(2));
  EXPECT_TRUE(cloud_.seen()["requests"].empty());
}

TEST_F(AiProxy, ADeclinedConsentSendsNothingUntilThePersonAllows) {
  IVRA_REQUIRE_CLOUD_DOUBLE(cloud_);
  cloud_.configure(environment_);
  auto core = open_test_core();
  // The stored consent counts as declined both as the bare word and as a JSON-quoted string.
  for (const char* declined : {"decline", "\"decline\""}) {
    core->call_and_wait("store.setItem", Json::array({"ivra.ai.dataConsent.v1", declined}));
    for (const auto& c : proxy_cases()) {
      EXPECT_EQ(call(*core, c.operation, c.argument), (Json{{"result", nullptr}})) << c.operation;
    }
  }
  // A send in a thread still gets its local reply and nothing leaves the machine.
  Json sent = core->call_and_wait("conversation.sendMessage", Json::array({"t-consent", "I feel tense about work", Json{{"topicKey", "stress"}}}));
  ASSERT_TRUE(sent.contains("result")) << sent.dump();
  EXPECT_FALSE(sent["result"]["reply"]["text"].get<std::string>().empty());
  EXPECT_TRUE(cloud_.seen()["requests"].empty());

  // Switching consent to "allow" unblocks the next call. Exactly one recorded request then shows
  // that none of the declined calls was sent.
  core->call_and_wait("store.setItem", Json::array({"ivra.ai.dataConsent.v1", "allow"}));
  EXPECT_TRUE(call(*core, "generateIvraTranslationViaProxy", Json{{"text", "hola"}, {"targetLanguage", "de"}})["result"].is_object());
  EXPECT_EQ(cloud_.seen()["requests"].size(), 1u);
}

TEST_F(AiProxy, SendsEachPayloadToItsCallableAndReturnsTheResultData) {
  IVRA_REQUIRE_CLOUD_DOUBLE(cloud_);
  cloud_.configure(environment_);
  auto core = open_test_core();
  auto cases = proxy_cases();
  for (const auto& c : cases) {
    Json answer = call(*core, c.operation, c.argument);
    ASSERT_TRUE(answer.contains("result")) << c.operation;
    EXPECT_TRUE(answer["result"].is_object()) << c.operation << " " << answer.dump();
  }
  Json requests = cloud_.seen()["requests"];
  ASSERT_EQ(requests.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(requests[i]["callable"], cases[i].callable) << cases[i].operation;
    EXPECT_EQ(requests[i]["data"], cases[i].expected_data) << cases[i].operation;
    // This test sets no region override, so every request is expected to go to us-central1.
    EXPECT_EQ(requests[i]["region"], "us-central1");
    EXPECT_EQ(requests[i]["uid"], nullptr);  // nobody signed in: no bearer token
  }
  // The operation's result is the callable's data unchanged, here the double's translate answer
  // for "hola" to "de".
  EXPECT_EQ(call(*core, "generateIvraTranslationViaProxy", Json{{"text", "hola"}, {"targetLanguage", "de"}})["result"],
            (Json{{"text", "[de] hola"}}));
}

TEST_F(AiProxy, ACallersOwnModeReplacesTheFixedOneAndTheRegionSettingIsUsed) {
  IVRA_REQUIRE_CLOUD_DOUBLE(cloud_);
  cloud_.configure(environment_);
  environment_.set("IVRA_FIREBASE_FUNCTIONS_REGION", "europe-west1");
  auto core = open_test_core();
  // The argument carries its own "mode": "translate", which must survive in place of the
  // "thread_summary" mode that this operation adds.
  call(*core, "generateIvraThreadSummaryViaProxy", Json{{"mode", "translate"}, {"text", "x"}, {"targetLanguage", "fr"}});
  Json request = cloud_.seen()["requests"][0];
  EXPECT_EQ(request["data"]["mode"], "translate");
  EXPECT_EQ(request["region"], "europe-west1");
}

TEST_F(AiProxy, FailuresAndEmptyDataBecomeNullAndOnlyFailuresWarnWithoutThePayload) {
  IVRA_REQUIRE_CLOUD_DOUBLE(cloud_);
  cloud_.configure(environment_);
  auto core = open_test_core();
  const Json payload = {{"messages", {{{"role", "user"}, {"content", "my private words"}}}}};
  struct Case {
    const char* name;
    Json steer;
    bool warns;
  };
  // The first two rows are failures, a function error and an HTTP 503 with a non-JSON body, and
  // must warn. The last two are answers with a null or missing result, and must return null
  // silently.
  const Case cases[] = {
      {"error from the function", {{"error", {{"status", "INTERNAL"}, {"message", "echo: my private words"}}}}, true},
      {"HTTP failure without a body", {{"raw", "not json"}, {"httpStatus", 503}}, true},
      {"result null", {{"result", nullptr}}, false},
      {"answer without result", {{"raw", "{}"}}, false},
  };
  for (const auto& c : cases) {
    cloud_.steer_callable("ivraGenerateMainChatReply", c.steer);
    ::testing::internal::CaptureStderr();
    Json answer = call(*core, "generateIvraMainChatReplyViaProxy", payload);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, (Json{{"result", nullptr}})) << c.name;
    if (c.warns) {
      EXPECT_NE(log.find("Ivra AI proxy ivraGenerateMainChatReply failed"), std::string::npos) << c.name << log;
    } else {
      EXPECT_EQ(log, "") << c.name;
    }
    // The private text appears both in the payload and in the function's echoed error message. No
    // part of the log may contain it, so neither the request nor the server's message reaches
    // stderr.
    EXPECT_EQ(log.find("private"), std::string::npos) << c.name << log;
  }
}

TEST_F(AiProxy, ASlowFunctionTimesOutWithItsLabelAndTheLateAnswerIsDropped) {
  IVRA_REQUIRE_CLOUD_DOUBLE(cloud_);
  cloud_.configure(environment_);
  // A 300 ms timeout against a 1200 ms delay. The 250 to 1100 ms window on elapsed time shows the
  // call ended at the timeout and did not wait for the answer.
  ai_proxy::set_timeout_ms_for_testing(300);
  auto core = open_test_core();
  cloud_.steer_callable("ivraGenerateMainChatReply", {{"delayMs", 1200}, {"result", {{"text", "too late"}}}});

  ::testing::internal::CaptureStderr();
  auto started = std::chrono::steady_clock::now();
  Json answer = call(*core, "generateIvraMainChatReplyViaProxy", Json{{"messages", Json::array()}});
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(answer, (Json{{"result", nullptr}}));
  EXPECT_GE(elapsed, std::chrono::milliseconds(250));
  EXPECT_LT(elapsed, std::chrono::milliseconds(1100));

  // Let the late answer arrive; it must neither answer again nor warn again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  // An empty steer returns the callable to its default answer, so the next call succeeds and shows
  // the late answer did not block the callable.
  cloud_.steer_callable("ivraGenerateMainChatReply", Json::object());
  Json next = call(*core, "generateIvraMainChatReplyViaProxy", Json{{"messages", Json::array()}});
  std::string log = ::testing::internal::GetCapturedStderr();
  // The whole captured log must be exactly one line, naming the callable and the label
  // ivra_ai_proxy_<callable>_timeout. A second warning or reply from the late answer would break
  // this match.
  EXPECT_EQ(log, "Ivra AI proxy ivraGenerateMainChatReply failed: ivra_ai_proxy_ivraGenerateMainChatReply_timeout\n");
  EXPECT_TRUE(next["result"].contains("text"));
}

TEST_F(AiProxy, ClosingTheCoreWithACallInFlightIsSafe) {
  IVRA_REQUIRE_CLOUD_DOUBLE(cloud_);
  cloud_.configure(environment_);
  cloud_.steer_callable("ivraGenerateMainChatReply", {{"delayMs", 400}});
  auto core = open_test_core();
  // The counter is shared into the callback so it outlives the core and can still be read after
  // core.reset().
  auto answered = std::make_shared<std::atomic<int>>(0);
  core->call("conversation.generateIvraMainChatReplyViaProxy", Json::array({Json{{"messages", Json::array()}}}),
             [answered](const Json&) { ++*answered; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto started = std::chrono::steady_clock::now();
  // The core is destroyed while a 400 ms call is still pending. Shutdown must finish within 3 s,
  // and after waiting past the delay the callback must still not have run.
  core.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(answered->load(), 0);
}

}  // namespace
}  // namespace ivra
