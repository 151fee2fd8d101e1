// Caps on the texts a person writes, checked through the same call path the page uses: a text at
// its cap is taken, one UTF-16 unit more is refused with invalid_argument naming the text, and a
// refused call leaves the store exactly as it was.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/core.h"
#include "runtime/operations.h"
#include "runtime/text_limits.h"
#include "frame/store/kv_store.h"

namespace ivra {
namespace {

constexpr int64_t kNow = 1736071200000;
const std::string kEmoji = "\xF0\x9F\x98\x80";  // one character on screen, two UTF-16 units, four bytes

// A text of exactly `units` UTF-16 units that ends in an emoji: more bytes than units, and one
// code point fewer than units, so a count in bytes or in code points gives the wrong answer.
std::string text_of_units(size_t units) { return std::string(units - 2, 'a') + kEmoji; }

class TextLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    CoreOptions options;
    options.environment = std::make_unique<Environment>(kNow, 5);
    options.store = KvStore::open_in_memory();
    core = Core::open(std::move(options)).value();
    Json sent = core->call_and_wait("conversation.sendMessage", Json::array({"t-existing", "Hello there"}));
    ASSERT_TRUE(sent.contains("result")) << sent.dump();
  }

  // Every key and value of the store.
  Json store_snapshot() {
    Json keys = core->call_and_wait("store.getAllKeys", Json::array())["result"];
    return core->call_and_wait("store.multiGet", Json::array({keys}))["result"];
  }

  std::unique_ptr<Core> core;
};

struct CapCase {
  const char* operation;
  const char* what;  // how the error starts: it names the text to shorten
  size_t limit;
  std::function<Json(const std::string& text)> params;
};

std::vector<CapCase> cap_cases() {
  return {
      {"conversation.sendMessage", "The message", 16000, [](const std::string& t) { return Json::array({"t-new", t}); }},
      {"conversation.sendMessage", "The message", 16000,
       [](const std::string& t) { return Json::array({{{"threadId", "t-new"}, {"text", t}}}); }},
      {"conversation.sendMessage", "The topic title", 200,
       [](const std::string& t) { return Json::array({"t-new", "Hi", {{"topicTitle", t}}}); }},
      {"conversation.saveThreadMessages", "The message", 16000,
       [](const std::string& t) {
         return Json::array({"t-saved", Json::array({{{"id", "m1"}, {"role", "user"}, {"text", "short"}},
                                                     {{"id", "m2"}, {"role", "user"}, {"text", t}}})});
       }},
      {"conversation.renameThread", "The title", 200, [](const std::string& t) { return Json::array({"t-existing", t}); }},
      {"conversation.upsertThreadEntry", "The title", 200,
       [](const std::string& t) { return Json::array({"t-existing", {{"title", t}}}); }},
      {"conversation.searchThreads", "The search", 500, [](const std::string& t) { return Json::array({t}); }},
      {"conversation.saveIvraChatContextSettings", "The notes", 4000,
       [](const std::string& t) { return Json::array({{{"notes", t}}}); }},
      {"conversation.assessIvraConversationRisk", "The message", 16000, [](const std::string& t) { return Json::array({t}); }},
      {"memory.rememberIvraMemoryAcrossChats", "The memory", 2000, [](const std::string& t) { return Json::array({t}); }},
      {"memory.saveMemories", "The memory", 2000,
       [](const std::string& t) {
         return Json::array({Json::array({{{"type", "episodic"}, {"text", t}, {"tags", Json::array({"chat"})}}})});
       }},
      {"memory.searchMemories", "The search", 500, [](const std::string& t) { return Json::array({t}); }},
      {"tools.analyzeThoughtDistortions", "The automatic thought", 20000,
       [](const std::string& t) { return Json::array({{{"automaticThought", t}}}); }},
  };
}

TEST_F(TextLimits, EachTextIsTakenAtItsCapAndRefusedOneUnitOverWithNothingStored) {
  for (const auto& c : cap_cases()) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.what);
    Json before = store_snapshot();
    Json over = core->call_and_wait(c.operation, c.params(text_of_units(c.limit + 1)));
    ASSERT_TRUE(over.contains("error")) << over.dump().substr(0, 300);
    EXPECT_EQ(over["error"]["code"], "invalid_argument");
    std::string message = over["error"]["message"];
    EXPECT_EQ(message.rfind(std::string(c.what) + " is too long", 0), 0u) << message;
    EXPECT_NE(message.find("at most " + std::to_string(c.limit)), std::string::npos) << message;
    EXPECT_EQ(store_snapshot(), before) << "a refused call changed the store";

    Json at = core->call_and_wait(c.operation, c.params(text_of_units(c.limit)));
    EXPECT_TRUE(at.contains("result")) << at.dump().substr(0, 300);
  }
}

TEST_F(TextLimits, AnOverLongSendLeavesTheThreadAsItWasAndAShortOneStillGoesThrough) {
  Json before = core->call_and_wait("conversation.loadThreadMessages", Json::array({"t-existing"}))["result"];
  Json over = core->call_and_wait("conversation.sendMessage",
                                  Json::array({"t-existing", std::string(16001, 'x')}));
  EXPECT_EQ(over["error"]["code"], "invalid_argument");
  EXPECT_EQ(core->call_and_wait("conversation.loadThreadMessages", Json::array({"t-existing"}))["result"], before);
  // 8,000 emoji are 16,000 units: taken whole, nothing cut.
  std::string emoji_text;
  for (int i = 0; i < 8000; ++i) emoji_text += kEmoji;
  Json sent = core->call_and_wait("conversation.sendMessage", Json::array({"t-existing", emoji_text}));
  ASSERT_TRUE(sent.contains("result")) << sent.dump().substr(0, 300);
  Json after = core->call_and_wait("conversation.loadThreadMessages", Json::array({"t-existing"}))["result"];
  bool stored_whole = false;
  for (const auto& message : after) stored_whole = stored_whole || message.value("text", "") == emoji_text;
  EXPECT_TRUE(stored_whole);
}

TEST(TextLimitTable, EveryCapNamesARegisteredOperationAndAnArgument) {
  std::set<std::string_view> capped;
  for (const auto& cap : operation_text_caps()) {
    EXPECT_TRUE(all_operations().contains(std::string(cap.operation))) << cap.operation;
    EXPECT_TRUE(!cap.path.empty() && cap.path[0] >= '0' && cap.path[0] <= '9') << cap.operation << " " << cap.path;
    EXPECT_GT(cap.limit, 0u);
    capped.insert(cap.operation);
  }
  // The texts people write most: a send, a memory line, a title, a search.
  for (const char* operation : {"conversation.sendMessage", "memory.rememberIvraMemoryAcrossChats",
                                "conversation.renameThread", "conversation.searchThreads"}) {
    EXPECT_TRUE(capped.count(operation)) << operation;
  }
}

TEST(TextLimitTable, WronglyShapedParamsAreLeftToTheOperation) {
  // A path that meets a number, a missing key or a short array checks nothing and does not throw.
  for (const Json& params : {Json::array({42}), Json::array(), Json::array({Json::object()}),
                             Json::array({"t", 7}), Json::array({Json::array({1, 2})})}) {
    EXPECT_TRUE(check_operation_texts("conversation.sendMessage", params).ok()) << params.dump();
    EXPECT_TRUE(check_operation_texts("memory.saveMemories", params).ok()) << params.dump();
  }
}

}  // namespace
}  // namespace ivra
