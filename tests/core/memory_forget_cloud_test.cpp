// A line the person said in a chat and then forgot, from the chat's panel, from the memory control
// centre or out of an archived chunk, never reaches a later reply request: the requests the cloud
// double receives carry it before the forget and never after, nor does any summary request.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cloud_double_test_support.h"
#include "text/text_match.h"
#include "threads/threads.h"
#include "memory/continuity_store.h"
#include "memory/memory_extraction.h"
#include "memory/profile_archive.h"
#include "test_support.h"
#include "frame/store/kv_store.h"

namespace ivra {
namespace {

using testing_support::CloudDouble;
using testing_support::ScopedEnvironment;

constexpr int64_t kNow = 1767225600000;
const std::string kSecret = "My brother Tomas hides his drinking from everyone at home.";
// Words of the secret the probes never use themselves.
const std::string kTell = "hides his drinking";
const std::string kProbe = "I keep thinking about my brother Tomas and whether he is doing okay at home";

class ForgetReachesTheCloud : public ::testing::Test {
 protected:
  CloudDouble cloud_;
  ScopedEnvironment environment_;

  // A store where the line was said in a chat and, per case, remembered across chats or left only
  // in a profile archive chunk.
  std::unique_ptr<KvStore> prepared_store(bool archived_only) {
    auto store = KvStore::open_in_memory();
    Environment environment(kNow, 7);
    ivra::testing::InlineScheduler scheduler;
    Services services(*store, environment, scheduler, "");
    memory::setContinuitySignedInForTesting(services, false);
    Json messages = Json::array();
    for (int i = 0; i < 6; ++i) {
      bool user = i % 2 == 0;
      std::string text = !user ? "That sounds heavy. What helps you most right now?"
                         : i == 0 ? kSecret
                                  : "Work was long again this week, entry " + std::to_string(i);
      messages.push_back({{"id", "m" + std::to_string(i)}, {"role", user ? "user" : "assistant"}, {"text", text}, {"ts", kNow - 100000 + i}});
    }
    EXPECT_TRUE(conversation::saveThreadMessages(services, "said-here", messages, Json{{"topicKey", "general"}}).ok());
    if (!archived_only) {
      EXPECT_TRUE(memory::rememberIvraMemoryAcrossChats(services, kSecret, Json{{"source", "user"}}).ok());
      return store;
    }
    Json records = Json::array();
    records.push_back({{"key", memory::ivraContinuityMemoryLineKey(kSecret)}, {"text", kSecret}, {"approvalStatus", "approved"},
                       {"recordType", "general"}, {"sensitivity", "low"}, {"source", "ai"}, {"updatedAt", kNow - 5000}});
    for (int i = 0; i < 3; ++i) {
      records.push_back({{"key", "other " + std::to_string(i)}, {"text", "Enjoys gardening on slow mornings " + std::to_string(i)},
                         {"approvalStatus", "approved"}, {"recordType", "general"}, {"source", "ai"}, {"updatedAt", kNow - 4000 + i}});
    }
    memory::CompactionOptions options;
    options.now = kNow - 1000;
    options.triggerApprovedCount = 1;
    options.targetApprovedCount = 1;
    options.batchSize = 4;
    auto compacted = memory::compactContinuityMemoryMeta(Json{{"memoryRecords", records}}, options);
    EXPECT_TRUE(compacted.compacted);
    EXPECT_TRUE(memory::saveIvraMemoryArchive(services, Json{{"chunks", compacted.archivedChunks}, {"updatedAt", kNow}}).ok());
    return store;
  }

  size_t requests_seen() { return cloud_.seen()["requests"].size(); }

  // Every request since `from` whose text carries the secret; in the chat where it was said, the
  // person's own messages (kept as they are) are left out of the search.
  std::vector<std::string> carrying_the_secret(size_t from) {
    std::vector<std::string> out;
    Json requests = cloud_.seen()["requests"];
    for (size_t i = from; i < requests.size(); ++i) {
      Json data = requests[i]["data"];
      for (const char* list : {"messages", "recentUserMessages"}) {
        if (!data.contains(list) || !data[list].is_array()) continue;
        Json kept = Json::array();
        for (const auto& item : data[list]) {
          bool own = item == Json(kSecret) || (item.is_object() && item.value("role", "") == "user" && item.value("content", Json()) == Json(kSecret));
          if (!own) kept.push_back(item);
        }
        data[list] = kept;
      }
      std::string text = text::to_lower(data.dump());
      if (text.find(kTell) != std::string::npos) {
        out.push_back(requests[i]["callable"].get<std::string>() + " " + data.value("mode", "") + ": " + text.substr(0, 200));
      }
    }
    return out;
  }

  void send(Core& core, const std::string& thread, const std::string& text) {
    Json answer = core.call_and_wait("conversation.sendMessage", {thread, text, Json{{"topicKey", "general"}}});
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
  }
};

TEST_F(ForgetReachesTheCloud, AForgottenLineNeverReachesALaterRequestWhateverTheEntryPoint) {
  IVRA_REQUIRE_CLOUD_DOUBLE(cloud_);
  cloud_.configure(environment_);
  cloud_.steer_callable("ivraGenerateMainChatReply", {{"result", {{"text", "I hear you. What feels heaviest?"}}}});
  struct Case {
    const char* entry;
    bool archived_only;
    std::string argument;
  };
  const std::vector<Case> cases = {{"panel", false, kSecret},
                                   {"control centre", false, memory::ivraContinuityMemoryLineKey(kSecret)},
                                   {"archived chunk", true, kSecret}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto core = Core::open(CoreOptions{.data_dir = "",
                                       .environment = std::make_unique<Environment>(kNow, 7),
                                       .store = prepared_store(c.archived_only)})
                    .value();
    // Before the forget, a chat elsewhere that touches the same people is given the line.
    size_t before = requests_seen();
    send(*core, "probe-before", kProbe);
    ASSERT_FALSE(carrying_the_secret(before).empty()) << "the setup never gives the line to a reply";

    Json forgotten = core->call_and_wait("memory.forgetIvraContinuityMemory", Json::array({c.argument}));
    ASSERT_TRUE(forgotten.contains("result")) << forgotten.dump();

    size_t after = requests_seen();
    send(*core, "probe-after", kProbe);
    send(*core, "probe-after", "And my brother Tomas again, at home, with everyone around");
    send(*core, "said-here", kProbe);
    // The summary refreshes are not awaited by the sends; give them a moment to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_GE(requests_seen(), after + 3);
    for (const auto& request : carrying_the_secret(after)) ADD_FAILURE() << "still sent: " << request;
  }
}

}  // namespace
}  // namespace ivra
