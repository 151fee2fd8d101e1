/*
 * Tests the reply memory planner and the request pipeline built around it. The plain tests give
 * buildIvraReplyMemoryPlan hand-made inputs: shared items from `item` and a time context from
 * `time_context`. They then check the brief text, the injected candidates and the analytics
 * payload. The fixture test runs a whole Core against a cloud double. It persists continuity meta,
 * sends a message and reads the last captured chat request to check the brief, the context metrics
 * and the stored recall count. It then checks that forgotten lines reach nothing in the next
 * request. The last two tests check how the bridge refuses mistyped planner inputs, and that the
 * request and context survive a trip through JSON.
 */
#include "memory/reply_memory_planner.h"

#include <gtest/gtest.h>

#include "cloud_double_test_support.h"
#include "frame/store/kv_store.h"
#include "memory/reply_memory_records.h"
#include "runtime/core.h"
#include "runtime/environment.h"

namespace ivra::memory {
namespace {

using testing_support::CloudDouble;
using testing_support::ScopedEnvironment;

constexpr int64_t kNow = 1736071200000;  // Sunday 2025-01-05 10:00 UTC

// The day name is fixed whatever date_key is passed. The temporal test varies only the date key
// and relies on the planner reading the date from that field.
Json time_context(const std::string& date_key = "2025-01-05", int weekday = 0, const std::string& window = "morning") {
  return Json{{"localDateKey", date_key}, {"dayName", "Sunday"}, {"weekdayIndex", weekday}, {"timeWindow", window},
              {"timeZone", "UTC"}};
}

// Builds one approved, low-sensitivity, normal-priority item dated kNow. Each entry in extra
// overwrites the matching default, so a test states only what it changes.
Json item(const std::string& text, const std::string& type, Json extra = Json::object()) {
  Json out = {{"text", text},          {"recordType", type}, {"sensitivity", "low"},
              {"approvalStatus", "approved"}, {"priority", "normal"}, {"confidence", 0.8},
              {"updatedAt", kNow}};
  for (auto& [name, value] : extra.items()) out[name] = value;
  return out;
}

TEST(ReplyMemoryPlanner, NothingToPlanGivesAnEmptyBrief) {
  // With no shared items at all, the planner must still return an empty brief and a zero candidate
  // count rather than fail.
  Json plan = buildIvraReplyMemoryPlan(Json{{"latestUserText", "hello"}, {"timeContext", time_context()}}, kNow);
  EXPECT_EQ(plan["briefBlock"], "");
  EXPECT_TRUE(plan["injectedCandidates"].empty());
  EXPECT_EQ(plan["analyticsPayload"]["candidate_count"], 0);
}

TEST(ReplyMemoryPlanner, BriefForPinnedStyleAndAPersonTheMessageNames) {
  // The pinned preference has zero lexical, fuzzy and semantic scores, so only its pinned priority
  // can bring it into the brief. The person line matches the message lexically.
  Json inputs = {{"sharedItems",
                  {item("Prefers short replies.", "preference",
                        {{"priority", "pinned"}, {"confidence", 0.9}, {"lexicalScore", 0}, {"fuzzyScore", 0}, {"semanticScore", 0}}),
                   item("Sister: Maya.", "person", {{"lexicalScore", 1}, {"fuzzyScore", 1}, {"semanticScore", 0}})}},
                 {"latestUserText", "What should I say to my sister?"},
                 {"timeContext", time_context()}};
  Json plan = buildIvraReplyMemoryPlan(inputs, kNow);
  // This is compared exactly: the guidance paragraphs, then pinned context, then important people,
  // then the reference allowance, with blank lines between sections and a bullet before each line.
  // Any change of order or wording in the planner breaks it.
  const std::string expected =
      "Reply memory guidance:\n\n"
      "Use memory only when it improves accuracy, empathy, or usefulness.\n\n"
      "Treat pinned memories as user-curated background context across chats.\n\n"
      "Do not force an \"I remember\" tone.\n\n"
      "Do not mention irrelevant memories.\n\n"
      "Trust the current user message over stale memory.\n\n"
      "Do not mention sensitive memory unless clearly relevant.\n\n"
      "At most one memory should be referenced explicitly unless the user directly asks about that context.\n\n"
      "Pinned context to honor across chats:\n\u2022 Prefers short replies.\n\n"
      "Important people:\n\u2022 Sister: Maya.\n\n"
      "Explicit reference allowance:\n\u2022 If an explicit memory reference helps, prefer this first: Sister: Maya.";
  EXPECT_EQ(plan["briefBlock"], expected);
  EXPECT_EQ(plan["silentStyleDirectives"], Json::array({"Prefers short replies."}));
  // The expected reference key is the person text lower-cased with its punctuation dropped.
  EXPECT_EQ(plan["explicitReferenceKeys"], Json::array({"sister maya"}));
  EXPECT_EQ(plan["alwaysInjectedPinnedCandidates"].size(), 1u);
  EXPECT_EQ(plan["analyticsPayload"]["injected_roles"], "people,style");
  // The short-reply check ignores case and tolerates text after the phrase. A preference for
  // gentle responses does not count as short.
  EXPECT_TRUE(deriveIvraReplyPlannerShortPreference({"prefers SHORT replies. Always."}));
  EXPECT_FALSE(deriveIvraReplyPlannerShortPreference({"Prefers gentle responses."}));
}

TEST(ReplyMemoryPlanner, OnePerGroupAndAtMostOneSensitiveLine) {
  Json people = {{"sharedItems", {item("Sister: Maya.", "person"), item("Brother: Leo.", "person")}},
                 {"latestUserText", "my sister and my brother fought"},
                 {"timeContext", time_context()}};
  // Both person lines match the message, yet only one candidate may be injected, and it must be in
  // the people role.
  Json plan = buildIvraReplyMemoryPlan(people, kNow);
  ASSERT_EQ(plan["injectedCandidates"].size(), 1u);
  EXPECT_EQ(plan["injectedCandidates"][0]["role"], "people");

  Json medication = item("Takes medication for anxiety.", "support_plan", {{"sensitivity", "sensitive"}});
  Json court = item("Court date about custody of Mia.", "life_event", {{"sensitivity", "sensitive"}});
  struct Case {
    const char* latest;
    size_t injected;
  };
  // The first message touches neither sensitive item and gets nothing. The second names both, yet
  // only one may be injected, and sensitive_used becomes true along with it.
  const Case cases[] = {{"I had a long day at work", 0}, {"I forgot my medication and the custody talk", 1}};
  for (const auto& c : cases) {
    Json p = buildIvraReplyMemoryPlan(
        Json{{"sharedItems", {medication, court}}, {"latestUserText", c.latest}, {"timeContext", time_context()}}, kNow);
    EXPECT_EQ(p["injectedCandidates"].size(), c.injected) << c.latest;
    EXPECT_EQ(p["analyticsPayload"]["sensitive_used"], c.injected > 0) << c.latest;
  }
}

TEST(ReplyMemoryPlanner, LossAnniversaryGainsTemporalRelevanceNearItsDate) {
  struct Case {
    const char* date;
    double temporal;
  };
  // In these cases relevance climbs as the date nears the anniversary. It is 0.18 six days before,
  // 0.32 three days before and 0.46 on the day, a rise of 0.14 per three days. A date far away
  // gives 0.0.
  const Case cases[] = {{"2025-03-14", 0.46}, {"2025-03-11", 0.32}, {"2025-03-08", 0.18}, {"2025-01-05", 0.0}};
  for (const auto& c : cases) {
    Json plan = buildIvraReplyMemoryPlan(
        Json{{"sharedItems", {item("Loss anniversary: March 14.", "life_event")}},
             {"latestUserText", "I feel heavy today"},
             {"timeContext", time_context(c.date)},
             {"maxInjectedCandidates", 5}},
        kNow);
    // found keeps the last injected candidate's value and stays 0 if nothing is injected. So the
    // far-off case passes whether the item is dropped or kept with no temporal weight.
    double found = 0;
    for (const auto& candidate : plan["injectedCandidates"]) found = candidate["temporalRelevance"].get<double>();
    EXPECT_DOUBLE_EQ(found, c.temporal) << c.date;
  }
}

TEST(ReplyMemoryPlanner, ChangeMarkerHoldsBackAStaleConstraint) {
  Json constraint = item("Custody schedule: every other weekend.", "relationship_context");
  // "no longer" marks a change in the situation, so the custody line must not be injected in the
  // constraint role. Other roles are still allowed.
  Json plan = buildIvraReplyMemoryPlan(
      Json{{"sharedItems", {constraint}}, {"latestUserText", "that is no longer how it works"}, {"timeContext", time_context()}},
      kNow);
  for (const auto& candidate : plan["injectedCandidates"]) EXPECT_NE(candidate["role"], "constraint");
}

// ---- The reply request, end to end ---------------------------------------------------------

class ReplyMemoryRequest : public ::testing::Test {
 protected:
  CloudDouble cloud;
  ScopedEnvironment environment;

  // Unwraps a call envelope. A missing result is recorded as a failure and returned as null, so
  // the caller's own assertions then fail on it too.
  static Json call(Core& core, const std::string& method, const Json& params) {
    Json envelope = core.call_and_wait(method, params);
    EXPECT_TRUE(envelope.contains("result")) << method << " " << envelope.dump();
    return envelope.value("result", Json(nullptr));
  }
  // Walks every request the cloud double saw and keeps the data of the last chat-reply call. If no
  // such call was made, the result stays null and the is_object check fails.
  Json last_chat_request() {
    Json requests = cloud.seen()["requests"];
    Json found;
    for (const auto& request : requests) {
      if (request["callable"] == "ivraGenerateMainChatReply") found = request["data"];
    }
    return found;
  }
};

TEST_F(ReplyMemoryRequest, RecalledLinesReachTheBriefAndForgottenOnesReachNothing) {
  IVRA_REQUIRE_CLOUD_DOUBLE(cloud);
  cloud.configure(environment);
  auto core = testing_support::open_test_core();
  const int64_t now = 1767225600000;

  // A full memory: the oldest line is compacted into the profile archive, the person line stays.
  // The archived line names nobody the person line names: an archive summary that did would count
  // as text the request already carries and would keep the person line out.
  Json records = Json::array();
  records.push_back({{"key", "aunt rosa lives in lisbon"}, {"text", "Aunt Rosa lives in Lisbon."}, {"recordType", "general"},
                     {"approvalStatus", "approved"}, {"source", "ai"}, {"updatedAt", now - 5000000}});
  // The 900 notes raise the approved count high enough for the persist to compact. Their updatedAt
  // values rise with i and all come after the aunt line, so that line is the oldest.
  for (int i = 0; i < 900; ++i) {
    records.push_back({{"key", "note " + std::to_string(i)}, {"text", "Note " + std::to_string(i) + " about the garden."},
                       {"recordType", "general"}, {"approvalStatus", "approved"}, {"source", "ai"},
                       {"updatedAt", now - 4000000 + i}});
  }
  records.push_back({{"key", "sister maya"}, {"text", "Sister: Maya."}, {"recordType", "person"},
                     {"approvalStatus", "approved"}, {"source", "user"}, {"confidence", 0.95}, {"updatedAt", now}});
  ASSERT_TRUE(call(*core, "memory.persistIvraContinuityMeta",
                   Json::array({{{"version", 5}, {"memoryRecords", records}, {"updatedAt", now}}}))
                  .is_object());
  // Exactly one archive chunk must come back, and its summary must carry the archived line's city.
  // Otherwise the later "Lisbon" check after forgetting would prove nothing.
  Json archived = call(*core, "memory.getRelevantIvraMemoryArchiveChunks", Json::array({"sister maya lisbon", 1}));
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_NE(archived[0]["summary"].get<std::string>().find("Lisbon"), std::string::npos);

  // The message itself is text the request carries: naming both "sister" and "Maya" in it would make
  // "Sister: Maya." a repeat of it, so it asks after the sister only.
  call(*core, "conversation.sendMessage", Json::array({"t1", "How is my sister doing these days?", {{"topicKey", "general"}}}));
  Json first = last_chat_request();
  ASSERT_TRUE(first.is_object());
  std::string brief;
  for (const auto& message : first["messages"]) {
    std::string content = message["content"].is_string() ? message["content"].get<std::string>() : "";
    // rfind at position 0 is a prefix test. Only a message that starts with the guidance header
    // counts as the brief, and if several do, the last one wins.
    if (content.rfind("Reply memory guidance:", 0) == 0) brief = content;
  }
  EXPECT_NE(brief.find("\u2022 Sister: Maya."), std::string::npos) << brief;
  const Json& metrics = first["contextMetrics"];
  EXPECT_EQ(metrics["plannerEnabled"], true);
  EXPECT_GE(metrics["replyMemoryInjectedCount"].get<int>(), 1);
  EXPECT_GT(metrics["replyMemoryBriefApproxTokens"].get<int>(), 0);
  EXPECT_GE(metrics["sharedMemoryCount"].get<int>(), 1);
  EXPECT_EQ(metrics["sharedMemoryApproxTokens"], 0);  // the lists are not sent while the planner is on
  // The total input tokens must equal the sum of every metric whose name holds ApproxTokens,
  // except the total itself and archiveApproxTokens. Any new metric with that suffix joins this
  // expected sum.
  int total = 0;
  for (const auto& [name, value] : metrics.items()) {
    if (name.find("ApproxTokens") != std::string::npos && name != "totalApproxInputTokens" && name != "archiveApproxTokens") {
      total += value.get<int>();
    }
  }
  EXPECT_EQ(metrics["totalApproxInputTokens"], total);
  Json meta = call(*core, "memory.loadIvraContinuityMeta", Json::array());
  // One reply recalled the person line, so its stored recallCount must be exactly 1. A second
  // count per reply, or none at all, would fail here.
  for (const auto& record : meta["memoryRecords"]) {
    if (record["key"] == "sister maya") {
      EXPECT_EQ(record["recallCount"], 1);
    }
  }

  // Forgets both the live person line and the archived line. The second request is searched as a
  // whole JSON dump, so neither text may appear anywhere in it.
  call(*core, "memory.forgetIvraContinuityMemory", Json::array({"Sister: Maya."}));
  call(*core, "memory.forgetIvraContinuityMemory", Json::array({"Aunt Rosa lives in Lisbon."}));
  call(*core, "conversation.sendMessage", Json::array({"t1", "How is my sister doing now?", {{"topicKey", "general"}}}));
  std::string second = last_chat_request().dump();
  EXPECT_EQ(second.find("Sister: Maya."), std::string::npos);
  EXPECT_EQ(second.find("Lisbon"), std::string::npos);
}

}  // namespace
}  // namespace ivra::memory

namespace ivra::memory {
namespace {

// The planner's inputs from the bridge: a field of the wrong type is refused as invalid_argument
// and names the field; well-typed inputs are planned.
TEST(ReplyMemoryRecords, WronglyTypedPlannerInputsAreInvalidArguments) {
  // An empty data directory and an in-memory store keep this core off disk, and the environment's
  // clock is fixed at kNow.
  CoreOptions options;
  options.data_dir = "";
  options.environment = std::make_unique<Environment>(kNow, 3);
  options.store = KvStore::open_in_memory();
  auto core = Core::open(std::move(options)).value();
  struct Case {
    Json inputs;
    std::string code;
    std::string names;  // what the message must name
  };
  // Each failing case mistypes one field. A list with a single bad element counts, and a
  // non-integer number is refused like a string. The last case is well typed, with a null
  // topicKey, and must plan; its empty code marks success.
  const std::vector<Case> cases = {
      {Json{{"latestUserText", 5}}, "invalid_argument", "latestUserText"},
      {Json{{"threadLines", "one line"}}, "invalid_argument", "threadLines"},
      {Json{{"recentUserTexts", {"fine", 7}}}, "invalid_argument", "recentUserTexts"},
      {Json{{"sharedItems", {"not a record"}}}, "invalid_argument", "sharedItems"},
      {Json{{"timeContext", "Sunday"}}, "invalid_argument", "timeContext"},
      {Json{{"maxInjectedCandidates", "5"}}, "invalid_argument", "maxInjectedCandidates"},
      {Json{{"maxInjectedCandidates", 2.5}}, "invalid_argument", "maxInjectedCandidates"},
      {Json{{"latestUserText", "my sister"}, {"timeContext", time_context()}, {"maxInjectedCandidates", 3},
            {"topicKey", nullptr}},
       "", ""},
  };
  for (const auto& c : cases) {
    Json envelope = core->call_and_wait("conversation.buildIvraReplyMemoryPlan", Json::array({c.inputs}));
    if (c.code.empty()) {
      ASSERT_TRUE(envelope.contains("result")) << envelope.dump();
      EXPECT_TRUE(envelope["result"].contains("briefBlock")) << envelope.dump();
      continue;
    }
    ASSERT_TRUE(envelope.contains("error")) << c.inputs.dump();
    EXPECT_EQ(envelope["error"].value("code", ""), c.code) << c.inputs.dump();
    // The error message must name the mistyped field, so a generic invalid-argument message fails
    // this check.
    EXPECT_NE(envelope["error"].value("message", "").find(c.names), std::string::npos) << envelope.dump();
  }
}

// The reply pipeline's request and the context it gets back read back as they were written.
TEST(ReplyMemoryRecords, RequestAndContextRoundTrip) {
  ::ivra::memory::ReplyMemoryRequest request;
  request.threadId = "ivra-1-abc";
  request.latestUserText = "hello";
  request.recentUserTexts = {"a", "b"};
  request.timeContext = time_context();
  request.plannerEnabled = false;
  // The round trip is compared through to_json on both sides, so a field that to_json leaves out
  // is not checked here.
  auto request_back = ::ivra::memory::ReplyMemoryRequest::from_json(request.to_json());
  ASSERT_TRUE(request_back.ok());
  EXPECT_EQ(request_back.value().to_json(), request.to_json());

  ReplyMemoryContext context;
  context.threadMemoryLines = {"line"};
  context.preview = MemoryPreview{"summary", Json::array({Json{{"id", "thread:0"}}})};
  context.recallCandidates = {{"k1", "text one"}};
  context.candidateCount = 4;
  context.injectedCount = 2;
  auto context_back = ReplyMemoryContext::from_json(context.to_json());
  ASSERT_TRUE(context_back.ok());
  EXPECT_EQ(context_back.value().to_json(), context.to_json());
  // A stored context whose preview is of the wrong shape is refused, not read as no preview.
  Json broken = context.to_json();
  // A string where the preview's items list should be must produce kInvalidArgument, not a context
  // that parses with no preview.
  broken["preview"]["items"] = "none";
  EXPECT_EQ(ReplyMemoryContext::from_json(broken).status().code(), StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace ivra::memory
