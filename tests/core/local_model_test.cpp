// Replies from a model the person runs: the chat-completions transport behind the proxy client,
// the endpoint and consent rules, streaming with Stop and broken streams, and the settings that
// choose the generator. Against the model double on loopback.
#include "services/local_model/local_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "model_double_test_support.h"
#include "test_support.h"

namespace ivra {
namespace {

using testing_support::ModelDouble;
using testing_support::open_test_core;
using testing_support::ScopedEnvironment;
using local_model::check_endpoint;
using ivra::testing::english_text;

// Reads the English text for a message key as a std::string, so expectations compare against the
// words the core returns rather than against the key.
std::string english_text_of(const std::string& key) { return english_text(key).get<std::string>(); }

// Scripted answers marked with this are used only for a chat reply (not for the summary that
// follows it).
constexpr const char* kReplyPrompt = "You are Ivra, a warm";

// ---------------------------------------------------------------------------------------------
// Pure parts.

TEST(LocalModelEndpoint, LoopbackMayBePlainHttpAnythingElseMustBeHttps) {
  // One URL with its expected verdict; an accepted URL expects no error text, and loopback matters
  // only when ok is true.
  struct Case {
    const char* url;
    bool ok;
    bool loopback;
    const char* error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1", true, true, ""},
      {"http://127.4.5.6:1234/v1/", true, true, ""},
      {"http://localhost:11434/v1", true, true, ""},
      {"HTTP://LocalHost:1234/v1", true, true, ""},
      {"http://[::1]:8080/v1", true, true, ""},
      {"https://models.example.com/v1", true, false, ""},
      {"http://192.168.1.20:8080/v1", false, false, "ivra.aiReplies.errors.httpNotLoopback"},
      {"http://127.0.0.1.example.com/v1", false, false, "ivra.aiReplies.errors.httpNotLoopback"},
      {"http://127.0.0.256/v1", false, false, "ivra.aiReplies.errors.httpNotLoopback"},
      {"http://localhost@evil.example/v1", false, false, "ivra.aiReplies.errors.notAnAddress"},
      {"http://127.0.0.1:8080/v1?x=1", false, false, "ivra.aiReplies.errors.notAnAddress"},
      {"ftp://127.0.0.1/v1", false, false, "ivra.aiReplies.errors.notAnAddress"},
      {"127.0.0.1:8080/v1", false, false, "ivra.aiReplies.errors.notAnAddress"},
      {"", false, false, "ivra.aiReplies.errors.notAnAddress"},
  };
  // Every expectation streams the URL, so a failing row names itself.
  for (const auto& c : cases) {
    auto endpoint = check_endpoint(c.url);
    EXPECT_EQ(endpoint.ok, c.ok) << c.url;
    if (c.ok) {
      // Rejected rows leave loopback unchecked, since check_endpoint's value for it then carries
      // no verdict.
      EXPECT_EQ(endpoint.loopback, c.loopback) << c.url;
    }
    EXPECT_EQ(endpoint.error, c.error) << c.url;
  }
  EXPECT_EQ(check_endpoint(" http://127.0.0.1:8080/v1// ").base, "http://127.0.0.1:8080/v1");
}

TEST(LocalModelStream, EventsSplitAnywhereGiveTheSameText) {
  const std::string stream =
      ": keep-alive\r\n\r\n"
      "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"Hel\"}}]}\r\n\r\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"lo, \\u00e9t\\u00e9\"}}]}\n\n"
      "event: ping\ndata: {\"choices\":[{\"delta\":{}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"!\"},\"finish_reason\":\"stop\"}]}\n\n"
      "data: [DONE]\n\n";
  // Piece sizes of the whole stream, 1 byte and 7 bytes: the small sizes cut lines, CRLF pairs and
  // escapes mid-way, so the parser must carry partial lines across feed calls.
  for (size_t piece : {stream.size(), size_t{1}, size_t{7}}) {
    local_model::SseParser parser;
    std::string text;
    bool finished = false;
    // substr clamps at the end, so the last piece may be shorter than piece.
    for (size_t at = 0; at < stream.size(); at += piece) {
      // The callback receives the data payload of each complete event; stream_delta_text returns
      // that event's content text and reports through the pointer whether the stream has ended.
      parser.feed(std::string_view(stream).substr(at, piece), [&](const std::string& data) {
        bool done = false;
        text += local_model::stream_delta_text(data, &done);
        // Latched with ||, because only the events that report the end set done, and later events
        // must not clear it.
        finished = finished || done;
      });
    }
    EXPECT_EQ(text, "Hello, \u00e9t\u00e9!") << "pieces of " << piece;
    EXPECT_TRUE(finished) << "pieces of " << piece;
  }
  // An event is complete only at its blank line.
  local_model::SseParser parser;
  // The line below ends with a newline but has no blank line after it.
  int events = 0;
  parser.feed("data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n", [&](const std::string&) { ++events; });
  EXPECT_EQ(events, 0);
  // A payload that is not JSON yields no text, and a null done pointer is accepted.
  EXPECT_EQ(local_model::stream_delta_text("not json", nullptr), "");
}

// ---------------------------------------------------------------------------------------------
// Against the double.

class LocalModel : public ::testing::Test {
 protected:
  // The environment is set before open_test_core, so the core opened afterwards reads the double's
  // base URL and the model name double-small that later requests are checked against.
  void SetUp() override {
    IVRA_REQUIRE_MODEL_DOUBLE(model_);
    environment_.clear_cloud_settings();
    environment_.set("IVRA_LOCAL_MODEL_URL", model_.base());
    environment_.set("IVRA_LOCAL_MODEL", "double-small");
    core_ = open_test_core();
    // Only conversation.replyDelta events are kept. The listener can run while the test thread
    // reads deltas_, so both sides take mutex_.
    core_->set_event_listener([this](const std::string& type, const Json& data) {
      std::lock_guard lock(mutex_);
      if (type == "conversation.replyDelta") deltas_.push_back(data);
    });
  }

  // A reply without "result" records a failure but still returns null, so the calling test carries
  // on and reports its own expectations.
  Json call(const std::string& method, const Json& params) {
    Json envelope = core_->call_and_wait(method, params);
    EXPECT_TRUE(envelope.contains("result")) << method << " " << envelope.dump();
    return envelope.value("result", Json(nullptr));
  }
  // Calls conversation.<operation> with the argument as its single positional parameter.
  Json proxy(const std::string& operation, const Json& argument) {
    return call("conversation." + operation, Json::array({argument}));
  }
  // Positional parameters are the thread id, the text and an options object carrying topicKey,
  // which defaults to "ocd".
  Json send(const std::string& thread, const std::string& text, const std::string& topic = "ocd") {
    return call("conversation.sendMessage", Json::array({thread, text, {{"topicKey", topic}}}));
  }
  // Yields null for a thread that has no messages yet.
  Json last_message(const std::string& thread) {
    Json messages = call("conversation.loadThreadMessages", Json::array({thread}));
    return messages.empty() ? Json(nullptr) : messages.back();
  }
  // The topic's fallback text; replies are compared with it by prefix.
  std::string fallback(const std::string& topic) {
    return call("conversation.buildLocalizedIvraUnavailableFallback", Json::array({topic, ""})).get<std::string>();
  }
  // Concatenates the delta fields in arrival order, so the result is what the bubble showed.
  std::string streamed_text() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& delta : deltas_) text += delta["delta"].get<std::string>();
    return text;
  }
  size_t delta_count() {
    std::lock_guard lock(mutex_);
    return deltas_.size();
  }

  ModelDouble model_;
  ScopedEnvironment environment_;
  // Declared after model_ and environment_, so it is destroyed before them, in reverse declaration
  // order.
  std::unique_ptr<Core> core_;
  std::mutex mutex_;
  // Guarded by mutex_ and filled only by the event listener set in SetUp.
  std::vector<Json> deltas_;
};

TEST_F(LocalModel, EveryCallableIsOneChatRequestReadBackAsTheCloudAnswer) {
  // The arguments use maxTokens and contextMetrics; the request must carry max_tokens and
  // temperature, pass messages unchanged and drop contextMetrics.
  Json chat = {{"messages", {{{"role", "system"}, {"content", "Be kind."}}, {{"role", "user"}, {"content", "I feel tense"}}}},
               {"temperature", 0.4},
               {"maxTokens", 96},
               {"contextMetrics", {{"recentMessageCount", 1}}}};
  Json starters = {{"topicKey", "stress"}, {"timeBucket", "evening"}, {"fallbackStarters", {"a"}}};
  Json summary = {{"locale", "en"}, {"existingSummary", ""}, {"recentUserMessages", {"hi"}}};
  Json translate = {{"text", "bonjour"}, {"targetLanguage", "en"}};
  Json plan = {{"originalSituation", "s"}, {"automaticThought", "t"}, {"recentMessages", {"You: hi"}}};
  Json program = {{"locale", "en"}, {"latestUserMessage", "done"}, {"program", {{"id", "p1"}}}};
  Json lines = {"likes tea", "walks daily"};
  Json items = {{{"id", "c1"}, {"sample", "text"}}};
  // sent_user is null for chat; for the other operations it is the JSON the user message must
  // parse to.
  struct Case {
    const char* operation;
    Json argument;
    Json sent_user;     // what the model is given as the user message (utilities), null for chat
    std::string model_text;
    Json expected;
  };
  // Used both as the model's text, via dump, and as the expected parsed value.
  Json turn = {{"assistantText", "Nice work."}, {"chips", {"Next"}}, {"safetyStatus", "clear"}};
  // The summary answer wraps its JSON in prose and a json fence and must still be read. Memory
  // insights drop the extra field, and import summaries drop the item without an id. Bare arrays
  // go out wrapped as {"lines": ...} or {"items": ...}.
  const Case cases[] = {
      {"generateIvraMainChatReplyViaProxy", chat, nullptr, "That sounds tense. What eased it last time?",
       {{"text", "That sounds tense. What eased it last time?"}}},
      {"generateIvraStarterPromptsViaProxy", starters,
       {{"topicKey", "stress"}, {"timeBucket", "evening"}, {"fallbackStarters", {"a"}}},
       R"({"starters": ["I keep worrying about work", "Tonight feels long"]})",
       {{"starters", {"I keep worrying about work", "Tonight feels long"}}}},
      {"generateIvraThreadSummaryViaProxy", summary, summary,
       "Here you go:\n```json\n{\"memory_summary\": \"Worried about work.\", \"short_summary\": \"Work worry\"}\n```",
       {{"memory_summary", "Worried about work."}, {"short_summary", "Work worry"}}},
      {"generateIvraTranslationViaProxy", translate, translate, R"({"text": "hello"})", {{"text", "hello"}}},
      {"generateIvraActionPlanViaProxy", plan, plan, R"({"text": "- Breathe\n- Write it down"})",
       {{"text", "- Breathe\n- Write it down"}}},
      {"generateIvraProgramTurnViaProxy", program, program, turn.dump(), {{"parsed", turn}}},
      {"generateIvraMemoryInsightsViaProxy", lines, {{"lines", lines}},
       R"({"memory_summary": "Enjoys calm routines.", "style_summary": "Likes short replies.", "extra": 1})",
       {{"memory_summary", "Enjoys calm routines."}, {"style_summary", "Likes short replies."}}},
      {"generateIvraImportSummariesViaProxy", items, {{"items", items}},
       R"({"items": [{"id": "c1", "title": "Work", "summary": "About work."}, {"title": "no id"}]})",
       {{"items", {{{"id", "c1"}, {"title", "Work"}, {"summary", "About work."}}}}}},
  };
  for (const auto& c : cases) {
    // Each answer is split at 5 characters, so every reply crosses a chunk boundary; "That sounds
    // tense..." arrives as "That " and the rest.
    model_.script(Json::array({Json{{"chunks", {c.model_text.substr(0, 5), c.model_text.substr(5)}}}}));
    EXPECT_EQ(proxy(c.operation, c.argument), c.expected) << c.operation;
    // back() is the request this case just caused.
    Json request = model_.requests().back()["body"];
    EXPECT_EQ(request["model"], "double-small") << c.operation;
    EXPECT_EQ(request["stream"], true) << c.operation;
    // A null sent_user marks the chat case, whose messages pass through as given.
    if (c.sent_user.is_null()) {
      EXPECT_EQ(request["messages"], chat["messages"]);
      EXPECT_EQ(request["max_tokens"], 96);
      EXPECT_EQ(request["temperature"], 0.4);
      EXPECT_FALSE(request.contains("contextMetrics"));
    } else {
      // Utility operations send a system prompt asking for a JSON object, then the argument as
      // JSON in the user message.
      ASSERT_EQ(request["messages"].size(), 2u) << c.operation;
      EXPECT_EQ(request["messages"][0]["role"], "system");
      EXPECT_NE(request["messages"][0]["content"].get<std::string>().find("JSON object"), std::string::npos) << c.operation;
      EXPECT_EQ(Json::parse(request["messages"][1]["content"].get<std::string>()), c.sent_user) << c.operation;
    }
  }
  // One request per operation, with no retries or extra calls.
  EXPECT_EQ(model_.requests().size(), std::size(cases));
}

// Each case must give null: a prose answer, starters as a string, an empty translation, a program
// turn with only chips, cut-off JSON, a stream broken after its first chunk, no item with an id,
// HTTP 500, or an empty chat reply.
TEST_F(LocalModel, AnAnswerWithoutTheFieldsAskedForIsNoAnswer) {
  struct Case {
    const char* operation;
    Json argument;
    Json answer;
  };
  const Case cases[] = {
      {"generateIvraStarterPromptsViaProxy", Json::object(), {{"text", "Sure! Here are some starters: one, two."}}},
      {"generateIvraStarterPromptsViaProxy", Json::object(), {{"text", R"({"starters": "one"})"}}},
      {"generateIvraTranslationViaProxy", Json{{"text", "hi"}}, {{"text", R"({"text": ""})"}}},
      {"generateIvraProgramTurnViaProxy", Json::object(), {{"text", R"({"chips": ["a"]})"}}},
      {"generateIvraThreadSummaryViaProxy", Json::object(), {{"text", R"({"memory_summary": "cut off)"}}},
      {"generateIvraThreadSummaryViaProxy", Json::object(), {{"chunks", {"{\"memory_summary\"", ": \"x\"}"}}, {"failAfterChunks", 1}}},
      {"generateIvraImportSummariesViaProxy", Json::array(), {{"text", R"({"items": [{"title": "no id"}]})"}}},
      {"generateIvraMainChatReplyViaProxy", Json{{"messages", {{{"role", "user"}, {"content", "hi"}}}}}, {{"status", 500}}},
      {"generateIvraMainChatReplyViaProxy", Json{{"messages", {{{"role", "user"}, {"content", "hi"}}}}}, {{"text", ""}}},
  };
  // One scripted answer per case, so each call sees only its own answer.
  for (const auto& c : cases) {
    model_.script(Json::array({c.answer}));
    EXPECT_EQ(proxy(c.operation, c.argument), nullptr) << c.operation << " " << c.answer.dump();
  }
}

TEST_F(LocalModel, LoopbackIgnoresTheConsentAnOffMachineServerFollowsItAndPlainHttpAwayIsRefused) {
  // Consent is stored as declined before any reply is asked for.
  call("store.setItem", Json::array({"ivra.ai.dataConsent.v1", "decline"}));
  Json chat = {{"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  // With nothing scripted, this expected text is the double's answer; getting it shows the
  // loopback request went out despite the declined consent.
  EXPECT_EQ(proxy("generateIvraMainChatReplyViaProxy", chat)["text"], "I am here with you. What feels most important right now?");
  EXPECT_EQ(model_.requests().size(), 1u);

  // An https server elsewhere: with the consent declined it is not even tried; allowed, it is.
  Json declined = call("conversation.testIvraAiRepliesConnection", Json::array({{{"url", "https://models.invalid/v1"}}}));
  // With consent declined, the check reports only the consent line and makes no attempt.
  EXPECT_EQ(declined["ok"], false);
  EXPECT_EQ(declined["lines"], Json::array({english_text_of("ivra.aiReplies.result.consent")}));
  call("store.setItem", Json::array({"ivra.ai.dataConsent.v1", "allow"}));
  // Once allowed, the same https URL is tried; the .invalid domain cannot resolve, so the single
  // line is the unreachable one.
  Json tried = call("conversation.testIvraAiRepliesConnection", Json::array({{{"url", "https://models.invalid/v1"}}}));
  EXPECT_EQ(tried["lines"], Json::array({english_text_of("ivra.aiReplies.errors.unreachable")}));

  // Plain http to another machine: refused when saved, and refused when set by the environment.
  Json refused = core_->call_and_wait("conversation.saveIvraAiRepliesSettings",
                                      Json::array({{{"provider", "local"}, {"url", "http://192.168.1.20:8080/v1"}}}));
  // Saving plain http to a LAN address fails with invalid_argument and the httpNotLoopback text.
  ASSERT_TRUE(refused.contains("error"));
  EXPECT_EQ(refused["error"]["code"], "invalid_argument");
  EXPECT_EQ(refused["error"]["message"], english_text_of("ivra.aiReplies.errors.httpNotLoopback"));

  // A second core opened under this scope reads the refused URL from the environment.
  ScopedEnvironment elsewhere;
  elsewhere.set("IVRA_LOCAL_MODEL_URL", "http://192.168.1.20:8080/v1");
  auto other = open_test_core();
  // Under one second, well inside the one-second check, shows the call gave null without a network
  // attempt.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(other->call_and_wait("conversation.generateIvraMainChatReplyViaProxy", Json::array({chat})),
            (Json{{"result", nullptr}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  // The settings view names the environment as the source and shows why the endpoint was refused.
  Json view = other->call_and_wait("conversation.getIvraAiRepliesSettings", Json::array())["result"];
  EXPECT_EQ(view["source"], "environment");
  EXPECT_EQ(view["endpointError"], english_text_of("ivra.aiReplies.errors.httpNotLoopback"));
  EXPECT_EQ(model_.requests().size(), 1u);
}

TEST_F(LocalModel, TheSettingsChoiceWinsAndTheKeyGoesOnlyToTheKeyring) {
  Json chat = {{"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  // Before anything is saved, the environment from SetUp is the source.
  EXPECT_EQ(call("conversation.getIvraAiRepliesSettings", Json::array())["source"], "environment");

  // Saved provider none overrides the environment: chat gives null and no request is made.
  call("conversation.saveIvraAiRepliesSettings", Json::array({{{"provider", "none"}}}));
  EXPECT_EQ(proxy("generateIvraMainChatReplyViaProxy", chat), nullptr);
  EXPECT_TRUE(model_.requests().empty());

  // The URL has a trailing slash, and only firstTokenSeconds is given among the limits.
  Json saved = call("conversation.saveIvraAiRepliesSettings",
                    Json::array({{{"provider", "local"}, {"url", model_.base() + "/"}, {"model", "double-large"},
                                  {"apiKey", "sk-local-secret"}, {"firstTokenSeconds", 20}}}));
  EXPECT_EQ(saved["provider"], "local");
  EXPECT_EQ(saved["source"], "settings");
  EXPECT_EQ(saved["hasApiKey"], true);
  // The given limit is kept, while idle and total limits come back as 30 and 300 seconds.
  EXPECT_EQ(saved["limits"]["firstTokenSeconds"], 20.0);
  EXPECT_EQ(saved["limits"]["idleSeconds"], 30.0);
  EXPECT_EQ(saved["limits"]["totalSeconds"], 300.0);
  // The stored record holds no key, and its url has the trailing slash trimmed.
  std::string record = call("store.getItem", Json::array({"ivra.ai.replies.v1"})).get<std::string>();
  EXPECT_EQ(record.find("sk-local-secret"), std::string::npos);
  EXPECT_EQ(Json::parse(record)["url"], model_.base());

  EXPECT_FALSE(proxy("generateIvraMainChatReplyViaProxy", chat).is_null());
  // The key is kept out of the record yet is still sent as a Bearer authorization header with the
  // saved model.
  Json request = model_.requests().back();
  EXPECT_EQ(request["body"]["model"], "double-large");
  EXPECT_EQ(request["authorization"], "Bearer sk-local-secret");

  // With an explicit URL, the double's two models are listed in order.
  Json listed = call("conversation.listIvraLocalModels", Json::array({{{"url", model_.base()}}}));
  EXPECT_EQ(listed["models"], Json::array({"double-small", "double-large"}));
  // After the models endpoint is steered to 401, listing with the saved settings reports the
  // unauthorized text.
  model_.steer_models({{"status", 401}});
  listed = call("conversation.listIvraLocalModels", Json::array());
  EXPECT_EQ(listed["error"], english_text_of("ivra.aiReplies.errors.unauthorized"));

  // A non-numeric limit and an unknown provider are both rejected with an error envelope.
  EXPECT_TRUE(core_->call_and_wait("conversation.saveIvraAiRepliesSettings",
                                   Json::array({{{"provider", "local"}, {"url", model_.base()}, {"idleSeconds", "soon"}}}))
                  .contains("error"));
  EXPECT_TRUE(core_->call_and_wait("conversation.saveIvraAiRepliesSettings", Json::array({{{"provider", "cloud9"}}}))
                  .contains("error"));
}

TEST_F(LocalModel, TestConnectionSaysWhatWorks) {
  Json works = call("conversation.testIvraAiRepliesConnection", Json::array({{{"url", model_.base()}, {"model", "double-small"}}}));
  EXPECT_EQ(works["ok"], true);
  // A working server gives two lines: the model count from the list, then the model's test reply.
  EXPECT_EQ(works["lines"], Json::array({"The server answered and lists 2 models.", "The model replied: it works."}));

  // The scripted 503 applies to the test chat request. The model "gone" is absent from the list,
  // which adds a line, and the status appears as http_503.
  model_.script(Json::array({{{"status", 503}}}));
  Json broken = call("conversation.testIvraAiRepliesConnection", Json::array({{{"url", model_.base()}, {"model", "gone"}}}));
  EXPECT_EQ(broken["ok"], false);
  EXPECT_EQ(broken["lines"], Json::array({"The server answered and lists 2 models.",
                                          "The server does not list the model \u201cgone\u201d.",
                                          "The server is reachable, but the model did not reply (http_503)."}));
  // Nothing listens on loopback port 1 here, so the check stops at one line.
  Json nothing = call("conversation.testIvraAiRepliesConnection", Json::array({{{"url", "http://127.0.0.1:1/v1"}}}));
  EXPECT_EQ(nothing["lines"], Json::array({"Nothing answered at that address."}));
}

TEST_F(LocalModel, AStreamedReplyFillsTheBubbleAndTheFinishedTextIsCompacted) {
  const std::vector<std::string> chunks = {"Tomorrow ", "sounds heavy. ", "Worry often grows at night. ",
                                           "It helps to name it. ", "You are not alone in this. ",
                                           "Many people feel this way. ", "What part of tomorrow worries you most?"};
  std::string whole;
  for (const auto& chunk : chunks) whole += chunk;
  // Seven chunks should become seven delta events; "when" keeps this answer for the reply request.
  model_.script(Json::array({{{"chunks", chunks}, {"when", kReplyPrompt}}}));
  Json result = send("t1", "I feel anxious about tomorrow");
  // The bubble shows the raw chunks, before any compaction.
  EXPECT_EQ(streamed_text(), whole);
  EXPECT_EQ(delta_count(), chunks.size());
  // The expected text is computed with the same policy and compaction calls the core exposes.
  Json policy = call("conversation.resolveIvraSoloReplyPolicy", Json::array({{{"userText", "I feel anxious about tomorrow"}}}));
  Json compacted = call("conversation.compactIvraSoloReplyForDisplay", Json::array({whole, policy}));
  ASSERT_NE(compacted, whole);  // the fixture is longer than the policy allows
  EXPECT_EQ(result["reply"]["text"], compacted);
  // The stored message is the compacted text, with no interrupted mark, because the stream
  // finished.
  Json stored = last_message("t1");
  EXPECT_EQ(stored["text"], compacted);
  EXPECT_FALSE(stored.contains("interrupted"));
  // The request went out streamed, with the reply policy's budget.
  Json body = model_.requests().front()["body"];
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["max_tokens"], policy["maxModelTokens"]);
}

TEST_F(LocalModel, AfterStopOrABrokenStreamThePartShownIsKeptMarkedInterrupted) {
  struct Case {
    const char* name;
    Json answer;
    bool stop;
  };
  // failAfterChunks drops the connection after two chunks; hangAfterChunks keeps it open after
  // two, so only Stop ends it.
  const Case cases[] = {
      {"connection dropped", {{"chunks", {"Tomorrow ", "sounds heavy", " and more"}}, {"failAfterChunks", 2}, {"when", kReplyPrompt}}, false},
      {"stopped by the person", {{"chunks", {"Tomorrow ", "sounds heavy", " and more"}}, {"hangAfterChunks", 2}, {"when", kReplyPrompt}}, true},
  };
  // Each case uses its own thread id and clears deltas_ under the lock, so counts and stored
  // messages belong to that case.
  int thread = 0;
  for (const auto& c : cases) {
    std::string id = "stream-" + std::to_string(++thread);
    {
      std::lock_guard lock(mutex_);
      deltas_.clear();
    }
    model_.script(Json::array({c.answer}));
    std::promise<Json> answered;
    // An asynchronous call lets this thread send Stop while sendMessage is still pending; the
    // promise receives its envelope.
    core_->call("conversation.sendMessage", Json::array({id, "I feel anxious about tomorrow", {{"topicKey", "ocd"}}}),
                [&answered](const Json& envelope) { answered.set_value(envelope); });
    auto future = answered.get_future();
    if (c.stop) {
      // Waits up to 10 seconds for both chunks to be shown, so Stop comes after the part that must
      // be kept.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (delta_count() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_EQ(delta_count(), 2u) << c.name;
      // Stop returns true while a reply for this thread is running.
      EXPECT_EQ(call("conversation.stopIvraReply", Json::array({id})), true) << c.name;
    }
    // Asserted with a bound, so a reply that never ends fails the case instead of blocking the
    // test.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    Json stored = last_message(id);
    EXPECT_EQ(stored["role"], "assistant") << c.name;
    // Exactly what was shown: no compaction, no question appended.
    EXPECT_EQ(stored["text"], "Tomorrow sounds heavy") << c.name;
    EXPECT_EQ(stored["interrupted"], true) << c.name;
    // A second Stop finds nothing running and returns false.
    EXPECT_EQ(call("conversation.stopIvraReply", Json::array({id})), false) << c.name;
  }
}

TEST_F(LocalModel, NoTextBeforeAFailureOrTheFirstTokenLimitGivesTheTopicFallback) {
  struct Case {
    const char* name;
    Json answer;
  };
  // Three ways of giving no text: HTTP 500, a drop before the first chunk, and a first chunk 2500
  // ms late, past the 1-second limit saved below.
  const Case cases[] = {
      {"server error", {{"status", 500}}},
      {"dropped before any text", {{"chunks", {"never sent"}}, {"failAfterChunks", 0}}},
      {"silent past the first-token limit", {{"chunks", {"late"}}, {"delayMs", 2500}}},
  };
  // A first-token limit of 1 second makes the delayed case time out.
  call("conversation.saveIvraAiRepliesSettings",
       Json::array({{{"provider", "local"}, {"url", model_.base()}, {"firstTokenSeconds", 1}}}));
  int thread = 0;
  for (const auto& c : cases) {
    std::string id = "fail-" + std::to_string(++thread);
    model_.script(Json::array({c.answer}));
    auto started = std::chrono::steady_clock::now();
    Json reply = send(id, "I feel anxious about tomorrow")["reply"];
    // 2400 ms is below the 2500 ms delay, so passing proves the limit ended the wait, not the late
    // chunk.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2400)) << c.name;
    // The fallback, with the continuation question the pipeline gives every free reply.
    EXPECT_EQ(reply["text"].get<std::string>().rfind(fallback("ocd"), 0), 0u) << c.name << ": " << reply.dump();
    // Nothing was shown, so the stored reply is not marked interrupted.
    EXPECT_FALSE(last_message(id).contains("interrupted")) << c.name;
  }
}

TEST_F(LocalModel, AJsonSessionTurnThatIsNotJsonBecomesTheLocalTurn) {
  // The same first turn of a structured session, once with no model and once with a model that
  // answers in prose: both give the session's own local turn.
  auto local_core = open_test_core();
  // This core has no model, so its reply is the session's local turn.
  local_core->call_and_wait("conversation.saveIvraAiRepliesSettings", Json::array({{{"provider", "none"}}}));
  Json local = local_core->call_and_wait("conversation.sendMessage",
                                         Json::array({"s1", "I keep thinking I will fail", {{"topicKey", "cbt"}}}))["result"];
  ASSERT_TRUE(local["reply"]["text"].is_string()) << local.dump();

  // The model answers in prose, not the JSON a structured session turn expects.
  model_.script(Json::array({{{"text", "Sure! Let's look at that thought together. What evidence do you have?"}}}));
  Json prose = send("s1", "I keep thinking I will fail", "cbt");
  // Exactly one request, made by core_ to the double.
  EXPECT_EQ(model_.requests().size(), 1u);  // the model was asked
  // The prose is discarded and replaced by the same local turn.
  EXPECT_EQ(prose["reply"]["text"], local["reply"]["text"]);
}

}  // namespace
}  // namespace ivra
