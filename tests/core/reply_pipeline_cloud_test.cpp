// The free-form reply against the local cloud double: what the callable receives, what is stored
// when it fails, and when the thread summary is refreshed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "cloud_double_test_support.h"
#include "conversation/reply_followups.h"
#include "services/ai_proxy/ai_proxy_testing.h"
#include "frame/store/kv_store.h"

namespace ivra {
namespace {

using testing_support::CloudDouble;
using testing_support::open_test_core;
using testing_support::ScopedEnvironment;

// Each test checks that the cloud double is available, points the scoped environment at it with
// configure(), then opens a core, so the core's callable requests reach the double and can be read
// back through seen().
class ReplyPipelineCloud : public ::testing::Test {
 protected:
  // Puts the proxy time-out override back to 0 after every test, so the shortened time-out one
  // test sets does not carry into later tests in the same process.
  void TearDown() override { ai_proxy::set_timeout_ms_for_testing(0); }

  // Sends in the positional form: thread, then text, then options with the general topic. When the
  // envelope has no result, the failed expectation prints it and a null Json is returned in its
  // place.
  Json send(Core& core, const std::string& thread, const std::string& text) {
    Json answer = core.call_and_wait("conversation.sendMessage", {thread, text, Json{{"topicKey", "general"}}});
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    return answer.value("result", Json());
  }
  // Scans everything the double has recorded, in the order seen() reports it, and keeps the
  // requests for one callable. An empty mode keeps all of them; otherwise data.mode must match, so
  // a request with no mode never matches a named one. Tests take back() of the result as the
  // latest request.
  std::vector<Json> requests_to(const std::string& callable, const std::string& mode = "") {
    std::vector<Json> out;
    Json seen = cloud_.seen();
    for (const auto& request : seen["requests"]) {
      if (request["callable"] != callable) continue;
      if (!mode.empty() && request["data"].value("mode", "") != mode) continue;
      out.push_back(request);
    }
    return out;
  }
  // The summary refresh is not awaited by the send; give it a moment to reach the double.
  size_t summary_requests_after_settling() {
    size_t count = 0;
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      count = requests_to("ivraGenerateThoughtChatUtility", "thread_summary").size();
    }
    return count;
  }

  // The double's record grows across sends within a test, so the request counts taken below are
  // cumulative for that test.
  CloudDouble cloud_;
  // configure() writes the double's settings here before a core is opened.
  ScopedEnvironment environment_;
};

// The steered text must come back unchanged as the reply, and exactly one reply request may be
// made. Its data is then checked for sampling settings, the order of the prompt messages and the
// complete set of context metrics.
TEST_F(ReplyPipelineCloud, TheRequestCarriesTheMessagesBudgetAndEveryContextMetric) {
  IVRA_REQUIRE_CLOUD_DOUBLE(cloud_);
  cloud_.configure(environment_);
  auto core = open_test_core();
  cloud_.steer_callable("ivraGenerateMainChatReply",
                        {{"result", {{"text", "That sounds like a lot. What part feels heaviest right now?"}}}});
  Json result = send(*core, "ivra-cloud-1", "Why do I always freeze before exams?");
  EXPECT_EQ(result["reply"]["text"], "That sounds like a lot. What part feels heaviest right now?");

  auto requests = requests_to("ivraGenerateMainChatReply");
  ASSERT_EQ(requests.size(), 1u);
  Json data = requests[0]["data"];
  EXPECT_EQ(data["temperature"], 0.4);
  EXPECT_EQ(data["maxTokens"], 320);  // a "why" question gets the detail policy
  Json messages = data["messages"];
  // At least four messages are needed: the system prompt, the time context, the situation and
  // thought message, and the user's text at the end.
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0]["role"], "system");
  // rfind(prefix, 0) == 0 is a starts-with test; it is used because only the opening of the system
  // and time-context texts is fixed here.
  EXPECT_EQ(messages[0]["content"].get<std::string>().rfind("You are Ivra, a warm", 0), 0u);
  EXPECT_EQ(messages[1]["content"].get<std::string>().rfind("Time context, authoritative for this reply:", 0), 0u);
  // The message just before the user's text carries the situation and thought labels with nothing
  // after either label.
  EXPECT_EQ(messages[messages.size() - 2], (Json{{"role", "user"}, {"content", "Original situation: \nAutomatic thought:"}}));
  EXPECT_EQ(messages.back(), (Json{{"role", "user"}, {"content", "Why do I always freeze before exams?"}}));

  // The names are compared as a set, so adding or dropping a metric fails the test, while their
  // order does not matter.
  const std::set<std::string> fields = {
      "recentMessageCount",        "recentApproxTokens",           "systemApproxTokens",
      "timeContextApproxTokens",   "duoGuideApproxTokens",         "threadSummaryApproxTokens",
      "archiveChunkCount",         "archiveApproxTokens",          "threadMemoryCount",
      "threadMemoryApproxTokens",  "sharedMemoryCount",            "sharedMemoryApproxTokens",
      "replyMemoryCandidateCount", "replyMemoryInjectedCount",     "replyMemoryBriefApproxTokens",
      "griefRemembranceApproxTokens", "sharedSummaryApproxTokens", "seedApproxTokens",
      "threadArchiveChunkCount",   "threadArchiveApproxTokens",    "profileArchiveChunkCount",
      "profileArchiveApproxTokens", "totalApproxInputTokens",      "plannerEnabled"};
  Json metrics = data["contextMetrics"];
  std::set<std::string> present;
  for (const auto& [name, value] : metrics.items()) present.insert(name);
  EXPECT_EQ(present, fields);
  EXPECT_EQ(metrics["recentMessageCount"], 1);
  EXPECT_EQ(metrics["recentApproxTokens"], 9);  // 36 characters / 4
  // Sums every field whose name contains ApproxTokens, except the total itself. The counts and
  // plannerEnabled are left out, so the total must equal the sum of the per-part token estimates.
  int total = 0;
  for (const auto& [name, value] : metrics.items()) {
    if (name.find("ApproxTokens") != std::string::npos && name != "totalApproxInputTokens") total += value.get<int>();
  }
  EXPECT_EQ(metrics["totalApproxInputTokens"], total);
}

// Each steer makes the callable fail: one returns an error status, the other answers after 1000 ms
// against the 300 ms time-out set here. Both must end with the topic fallback as the shown and
// stored reply.
TEST_F(ReplyPipelineCloud, AFailingOrSlowCallableLeavesTheTopicFallbackAsTheReply) {
  IVRA_REQUIRE_CLOUD_DOUBLE(cloud_);
  cloud_.configure(environment_);
  ai_proxy::set_timeout_ms_for_testing(300);
  auto core = open_test_core();
  // The expected text is the localized unavailable fallback for the general topic, fetched from
  // the core rather than written out.
  Json offline = core->call_and_wait("conversation.buildLocalizedIvraUnavailableFallback", {"general", ""})["result"];
  ASSERT_TRUE(offline.is_string());
  const Json steers[] = {{{"error", {{"status", "INTERNAL"}, {"message", "boom"}}}},
                         {{"delayMs", 1000}, {"result", {{"text", "too late"}}}}};
  // Each steer gets its own thread, so the stored list holds only that send's user message and
  // reply.
  int n = 0;
  for (const auto& steer : steers) {
    cloud_.steer_callable("ivraGenerateMainChatReply", steer);
    Json result = send(*core, "ivra-cloud-fail-" + std::to_string(n++), "Hello there");
    std::string reply = result["reply"]["text"];
    // A prefix check, since text may follow the fallback; the stored assistant message must then
    // equal the full reply, including any text after the prefix.
    EXPECT_EQ(reply.rfind(offline.get<std::string>(), 0), 0u) << reply;
    Json stored = core->call_and_wait("conversation.loadThreadMessages", Json::array({result["threadId"]}))["result"];
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1]["text"], reply);
  }
}

// The shipped time-out, waited out for real once: a callable that has not answered after 15 s
// leaves the local reply.
TEST_F(ReplyPipelineCloud, TheRealFifteenSecondTimeOutEndsInTheFallback) {
  IVRA_REQUIRE_CLOUD_DOUBLE(cloud_);
  cloud_.configure(environment_);
  auto core = open_test_core();
  Json offline = core->call_and_wait("conversation.buildLocalizedIvraUnavailableFallback", {"general", ""})["result"];
  // No time-out override is set in this test, so the proxy's own limit applies while the double
  // holds its answer back for 17 s.
  cloud_.steer_callable("ivraGenerateMainChatReply", {{"delayMs", 17000}, {"result", {{"text", "too late"}}}});
  auto started = std::chrono::steady_clock::now();
  Json result = send(*core, "ivra-cloud-slow", "Hello there");
  auto elapsed = std::chrono::steady_clock::now() - started;
  std::string reply = result["reply"]["text"];
  EXPECT_EQ(reply.rfind(offline.get<std::string>(), 0), 0u) << reply;
  // The bounds leave slack around the 15 s limit but stay below the double's 17 s delay, so a send
  // that waited for the late answer fails.
  EXPECT_GE(elapsed, std::chrono::milliseconds(14900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(16900));
}

// A photo goes to the model with the message that carries it, as its picture data; later turns
// only mention it.
TEST_F(ReplyPipelineCloud, AnAttachedPhotoGoesWithTheSentMessageAsAJpegDataUrl) {
  IVRA_REQUIRE_CLOUD_DOUBLE(cloud_);
  cloud_.configure(environment_);
  // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array. This
  // test opens its core on that directory instead of calling open_test_core().
  char pattern[] = "/tmp/ivra-photo-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  {
    // The core lives in the inner block, so it is destroyed before remove_all deletes the
    // directory it was opened on.
    auto core = Core::open(CoreOptions{.data_dir = dir,
                                       .environment = std::make_unique<Environment>(1767225600000, 7),
                                       .store = KvStore::open_in_memory()})
                    .value();
    const std::string jpeg = "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQ==";
    // Saving returns an object whose imageUri is what sendMessage takes below, in the
    // single-object form with empty text.
    Json saved = core->call_and_wait("conversation.saveIvraChatPhoto", Json::array({jpeg}))["result"];
    ASSERT_TRUE(saved.is_object()) << saved.dump();
    const std::string uri = saved["imageUri"];
    cloud_.steer_callable("ivraGenerateMainChatReply", {{"result", {{"text", "What a view."}}}});
    Json first = core->call_and_wait(
        "conversation.sendMessage",
        Json::array({{{"threadId", "photo-t"}, {"text", ""}, {"imageUri", uri}, {"topicKey", "general"}}}));
    ASSERT_TRUE(first.contains("result")) << first.dump();
    Json sent = requests_to("ivraGenerateMainChatReply").back()["data"]["messages"].back();
    EXPECT_EQ(sent["role"], "user");
    // The first reply request sends the last user turn as a two-part content array: the text
    // "Shared a photo" in place of the empty message, and an image_url part holding the same data
    // URL that was saved.
    EXPECT_EQ(sent["content"], (Json::array({{{"type", "text"}, {"text", "Shared a photo"}},
                                             {{"type", "image_url"}, {"image_url", {{"url", jpeg}}}}})));

    send(*core, "photo-t", "And the sea was loud");
    Json later = requests_to("ivraGenerateMainChatReply").back()["data"]["messages"];
    Json user_contents = Json::array();
    for (const auto& message : later) {
      if (message["role"] == "user") user_contents.push_back(message["content"]);
    }
    ASSERT_GE(user_contents.size(), 2u);
    // In the next request the earlier photo turn appears only as the "[photo attached]" text, so
    // the picture data travels with its own turn alone.
    EXPECT_EQ(user_contents[user_contents.size() - 2], "[photo attached]");
    EXPECT_EQ(user_contents.back(), "And the sea was loud");
  }
  std::filesystem::remove_all(dir);
}

TEST_F(ReplyPipelineCloud, TheSummaryIsRefreshedOnTheFirstAndEverySixthUserMessage) {
  IVRA_REQUIRE_CLOUD_DOUBLE(cloud_);
  cloud_.configure(environment_);
  auto core = open_test_core();
  cloud_.steer_callable("ivraGenerateMainChatReply", {{"result", {{"text", "I hear you. What feels loudest?"}}}});
  // memory_summary is steered with literal quote marks, but the summary read back below has none,
  // so the quotes are removed before saving. short_summary ends up as the thread index entry's
  // summary.
  cloud_.steer_callable("ivraGenerateThoughtChatUtility",
                        {{"result", {{"memory_summary", "\"They worry about exams.\""}, {"short_summary", "Exam worry"}}}});
  std::vector<size_t> counts;
  for (int i = 1; i <= 7; ++i) {
    send(*core, "ivra-cloud-summary", "Message number " + std::to_string(i));
    // Counts are cumulative over the seven sends and taken after each send has settled, so entry i
    // shows the refreshes caused up to send i.
    counts.push_back(summary_requests_after_settling());
  }
  // Refreshed after the first (no summary yet) and the sixth user message only.
  EXPECT_EQ(counts, (std::vector<size_t>{1, 1, 1, 1, 1, 2, 2}));
  auto refreshes = requests_to("ivraGenerateThoughtChatUtility", "thread_summary");
  // The first refresh starts from an empty summary. The second gets the stored one, plus the six
  // user messages sent by then.
  EXPECT_EQ(refreshes[0]["data"]["existingSummary"], "");
  EXPECT_EQ(refreshes[1]["data"]["existingSummary"], "They worry about exams.");
  EXPECT_EQ(refreshes[1]["data"]["recentUserMessages"].size(), 6u);
  EXPECT_EQ(core->call_and_wait("conversation.readThreadSummary", {"ivra-cloud-summary"})["result"],
            "They worry about exams.");
  Json index = core->call_and_wait("conversation.readThreadIndex", Json::array())["result"];
  ASSERT_TRUE(index.is_array()) << index.dump();
  Json entry;
  // The thread index is searched by id; if no entry matches, entry stays null and the check below
  // fails.
  for (const auto& candidate : index) {
    if (candidate["id"] == "ivra-cloud-summary") entry = candidate;
  }
  EXPECT_EQ(entry["summary"], "Exam worry");
}

TEST_F(ReplyPipelineCloud, EngagementTuningAndTheGriefRemembranceBlockReachTheRequest) {
  IVRA_REQUIRE_CLOUD_DOUBLE(cloud_);
  cloud_.configure(environment_);
  auto core = open_test_core();
  cloud_.steer_callable("ivraGenerateMainChatReply", {{"result", {{"text", "I am here with you. What do you miss most?"}}}});
  // Six visits overall, never a reopen: the tuning asks for a tiny next step.
  core->call_and_wait("store.setItem",
                      {"ivra.analytics.v1", Json{{"overall", {{"sessions", 6}, {"reopens", 0}}}}.dump()});
  // A pet-loss profile with one story card, saved before the send so the grief-topic reply request
  // can include it.
  Json profile = {{"lossType", "pet"},
                  {"label", "Rosie"},
                  {"roleOrRelation", "dog"},
                  {"whatTheyMeant", "She walked with me every morning for twelve years."},
                  {"cards", {{{"type", "story"}, {"content", "Rosie chasing waves at the beach every summer"}}}}};
  Json saved = core->call_and_wait("tools.upsertGriefRemembranceProfile", Json::array({profile}));
  ASSERT_TRUE(saved.contains("result")) << saved.dump();

  Json answer = core->call_and_wait("conversation.sendMessage",
                                    {"ivra-grief-1", "I miss Rosie so much today", Json{{"topicKey", "grief"}}});
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  auto requests = requests_to("ivraGenerateMainChatReply");
  ASSERT_EQ(requests.size(), 1u);
  Json data = requests[0]["data"];
  std::string system = data["messages"][0]["content"];
  // The tuning must appear as a line of its own in the system prompt, hence the newlines on both
  // sides.
  EXPECT_NE(system.find("\nEngagement tuning: Offer a tiny next step and invite them to return for a quick check-in "
                        "later.\n"),
            std::string::npos);
  std::string grief;
  for (const auto& message : data["messages"]) {
    std::string content = message["content"];
    // The remembrance block is a separate message found by its opening words; if several matched,
    // the last one would be kept.
    if (content.rfind("Structured remembrance guidance:", 0) == 0) grief = content;
  }
  ASSERT_FALSE(grief.empty());
  EXPECT_NE(grief.find("Rosie"), std::string::npos);
  // Characters / 4 over the collapsed text: above zero, and at most the byte count / 4.
  int grief_tokens = data["contextMetrics"]["griefRemembranceApproxTokens"];
  EXPECT_GT(grief_tokens, 20);
  // For example, a 90-byte block allows at most (90 + 3) / 4 = 23 tokens, which is the byte count
  // divided by four, rounded up.
  EXPECT_LE(grief_tokens, static_cast<int>((grief.size() + 3) / 4));
}

TEST(ReplyFollowUps, TheInactivityFollowUpFollowsTheNotificationSettings) {
  ScopedEnvironment environment;
  environment.clear_cloud_settings();
  std::vector<Json> planned;
  // Replaces the planner with a lambda that records each request. It captures planned by
  // reference, so the hook is cleared again at the end of the test.
  conversation::inactivityFollowUpPlanner() = [&planned](Services&, const Json& request) { planned.push_back(request); };
  struct Case {
    const char* settings;
    Json delay;  // null: nothing planned
  } cases[] = {
      {nullptr, 4},
      {R"({"followupDelayHours":6})", 6},
      {R"({"followupDelayHours":"soon"})", 4},
      {R"({"followupEnabled":false})", nullptr},
      {R"({"enabled":false,"followupDelayHours":6})", nullptr},
      {R"({"followupDelayHours":0})", nullptr},
  };
  int n = 0;
  // No settings plans 4 hours; a numeric delay is used as given; a non-number falls back to 4. A
  // disabled follow-up, disabled notifications or a delay of 0 plans nothing.
  for (const auto& c : cases) {
    // Each case opens its own core and uses its own thread name.
    auto core = open_test_core();
    // Settings are written as raw JSON text under the notifications key, before the send reads
    // them.
    if (c.settings) core->call_and_wait("store.setItem", {"ivra.notifications.settings", c.settings});
    planned.clear();
    std::string thread = "ivra-follow-" + std::to_string(n++);
    core->call_and_wait("conversation.sendMessage", {thread, "Long day at work", Json{{"topicKey", "general"}}});
    if (c.delay.is_null()) {
      EXPECT_TRUE(planned.empty()) << (c.settings ? c.settings : "none");
    } else {
      ASSERT_EQ(planned.size(), 1u) << (c.settings ? c.settings : "none");
      EXPECT_EQ(planned[0]["delayHours"], c.delay);
      EXPECT_EQ(planned[0]["threadId"], thread);
      // Every planned request asks for model-written copy.
      EXPECT_EQ(planned[0]["useAiCopy"], true);
    }
  }
  conversation::inactivityFollowUpPlanner() = nullptr;
}

}  // namespace
}  // namespace ivra
