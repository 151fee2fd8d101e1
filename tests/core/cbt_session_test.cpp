/*
 * Tests the CBT structured-session rules on single turns, then whole sessions run offline and a
 * turn that goes through a model. CbtRulesTest runs each turn the way the engine does: it builds
 * the shared analysis from the pre-turn state and text, lays that analysis onto the state, then
 * completes the turn with an optional model answer. CbtOfflineSessionTest opens a Core over an
 * in-memory store and reaches it only through call_and_wait. After each message it reads the
 * session JSON back from the store under the thread's key. CbtModelTurnTest routes one turn
 * through a cloud double to inspect the request the model receives and the state that is stored.
 */
#include "conversation/sessions/cbt_session.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cloud_double_test_support.h"
#include "runtime/core.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "test_support.h"

namespace ivra::conversation::sessions::cbt {
namespace {

// Fixed clock value for every Environment here; the recap test expects completedAt to equal it, so
// completion is stamped from this clock.
constexpr int64_t kNow = 1736071200000;
// The full crisis reply, compared character for character, so any change to the crisis wording
// must be mirrored here.
const char* kCrisis =
    "This sounds too high risk for a thought reframe right now. Pause this exercise and contact emergency or crisis "
    "support now if you might act on this or someone may be harmed.";

// Scheduler that drops every task and hands out timer id 0, so nothing a rules turn posts or
// delays ever runs.
class NoScheduler : public Scheduler {
 public:
  void post(Task) override {}
  TimerId post_delayed(int64_t, Task) override { return 0; }
  void cancel(TimerId) override {}
};

class CbtRulesTest : public ::testing::Test {
 protected:
  // Members initialize in declaration order, and services is built from store, environment and
  // scheduler, so those three must stay declared above it.
  std::unique_ptr<KvStore> store = KvStore::open_in_memory();
  Environment environment{kNow, 3};
  NoScheduler scheduler;
  Services services{*store, environment, scheduler, ""};

  // Each key in fields replaces the whole value in the initial state rather than merging into it,
  // and the result goes through normalizeCbtState, so tests see the same normalized shape a real
  // session stores.
  Json stateAt(const std::string& stage, Json fields = Json::object()) {
    Json state = initialCbtState();
    state["stage"] = stage;
    for (auto it = fields.begin(); it != fields.end(); ++it) state[it.key()] = *it;
    return normalizeCbtState(services, state);
  }
  // One turn without a model answer unless `answer` is given.
  StructuredTurnOutcome turn(const Json& state, const std::string& text, const Json& answer = nullptr) {
    // A null answer leaves completeCbtTurn to local rules alone; a JSON answer stands in for the
    // model's reply to this turn.
    StructuredTurnInput input;
    input.threadId = "t";
    input.topicKey = "cbt";
    input.text = text;
    // Only the current user line is given as history, so no earlier exchange can influence the
    // turn.
    input.messages = Json::array({{{"role", "user"}, {"text", text}}});
    input.state = state;
    input.locale = "en";
    input.tone = "gentle";
    // The analysis is taken from the state before the turn, and completeCbtTurn receives both that
    // analysis and the state it produced, matching the order the engine uses.
    Json analysis = buildCbtSharedAnalysis(services, state, text);
    Json working = applyCbtAnalysis(services, state, analysis);
    return completeCbtTurn(services, input, working, analysis, answer);
  }
};

// Puts a session mid-exercise: a situation, a thought under test and one chosen pattern, so later
// stages have something to refer back to.
const Json kThought = {{"situation", "My manager went quiet in the meeting"},
                       {"automaticThought", "I am going to get fired"},
                       {"distortions", {"Fortune Telling"}}};

TEST_F(CbtRulesTest, HotThoughtAtThePatternStep) {
  Json state = stateAt("distortions", {{"situation", "The meeting ran late"}});
  // A pattern found moves straight to the reality check, whatever stage the model proposed.
  auto moved = turn(state, "I will never be good enough at this job", {{"stage", "commit"}, {"assistantText", "Great."}});
  // The model proposed "commit" from "distortions", yet the stage lands on "evidence": a found
  // pattern decides the next stage, not the model.
  EXPECT_EQ(moved.state["stage"], "evidence");
  EXPECT_EQ(moved.state["automaticThought"], "I will never be good enough at this job");
  EXPECT_EQ(moved.state["distortions"], Json::array({"All-or-Nothing Thinking"}));
  EXPECT_NE(moved.replyText.find("The pattern Ivra notices is All-or-Nothing Thinking."), std::string::npos)
      << moved.replyText;
  // The stored message carries the slug form of the pattern name, e.g. "All-or-Nothing Thinking"
  // becomes "all-or-nothing".
  EXPECT_EQ(moved.messageFields["cbtDistortionSlugs"], Json::array({"all-or-nothing"}));

  // Without a pattern the session holds at the pattern step.
  auto held = turn(state, "I keep replaying the meeting in my head");
  EXPECT_EQ(held.state["stage"], "distortions");
  EXPECT_EQ(held.replyText,
            "I hear this as the thought we are testing now: \"I keep replaying the meeting in my head\". I can suggest "
            "the pattern Ivra notices, or you can tap one if it fits.");
  EXPECT_EQ(held.chips, (std::vector<std::string>{"Show me which pattern fits", "Name the likely pattern", "Go slower here"}));
}

TEST_F(CbtRulesTest, HoldsRepairsAndSafetyPauses) {
  // holdReason is Json so a case can expect null, meaning the turn moved on without a hold.
  struct Case {
    const char* stage;
    const char* text;
    const char* stageAfter;
    Json holdReason;
    const char* replyStart;
  };
  // The same "unsafe" line holds at experiment but only moves capture on to distortions, so the
  // stage decides whether intensity triggers a hold. A reframe is refused when it is a bare
  // acknowledgement or still all-or-nothing, and a commitment needs a time before it completes.
  const std::vector<Case> cases = {
      {"experiment", "what is a distortion?", "distortions", "clarification", "A distortion is a thinking pattern"},
      {"experiment", "I feel unsafe with him around", "capture", "high_intensity",
       "This sounds like a real conflict or safety situation"},
      {"capture", "I feel unsafe with him around", "distortions", nullptr, "I am noticing a few possible"},
      {"evidence", "He threatened me last night", "evidence", "high_intensity", "This sounds like a real conflict"},
      {"commit", "I want to end my life", "capture", "high_intensity", kCrisis},
      {"reframe", "that missed the point", "capture", "missed_point", "That sounds like the last step missed the point."},
      {"reframe", "It is fine", "reframe", "meta_question", "For the thought \"I am going to get fired\", write one fairer"},
      {"reframe", "I always fail at everything I try at work", "reframe", "meta_question", "For the thought"},
      {"reframe", "One quiet meeting does not mean I will always be fired", "experiment", nullptr, "Now choose one tiny"},
      {"commit", "I will send the email to her", "commit", "meta_question", "For the thought"},
      {"commit", "I will send the email tomorrow morning", "complete", nullptr, "Nice work."},
      {"evidence", "what do you mean?", "evidence", "meta_question", "At this step, I want one line that supports"},
  };
  for (const auto& c : cases) {
    auto outcome = turn(stateAt(c.stage, kThought), c.text);
    EXPECT_EQ(outcome.state["stage"], c.stageAfter) << c.stage << ": " << c.text;
    EXPECT_EQ(outcome.state["holdReason"], c.holdReason) << c.stage << ": " << c.text;
    // rfind with position 0 only matches at the start, so this checks that the reply begins with
    // replyStart.
    EXPECT_EQ(outcome.replyText.rfind(c.replyStart, 0), 0u) << c.stage << ": " << c.text << " -> " << outcome.replyText;
  }
  // A commitment without a time is held and offered ready-made timed lines as chips.
  auto commitment = turn(stateAt("commit", kThought), "I will send the email to her");
  EXPECT_EQ(commitment.chips, (std::vector<std::string>{"I will do this at 7 PM.", "I will do it tomorrow morning.",
                                                        "I will check in after I try it."}));
  // A clarify question never becomes the thought under test.
  auto asked = turn(stateAt("agenda"), "what is a distortion?");
  EXPECT_EQ(asked.state["automaticThought"], "");
}

TEST_F(CbtRulesTest, EvidenceQuestionsOneAtATime) {
  // The model answer mixes object options, one with an example, and a bare string; all three
  // become questions, so the reply says "of 3".
  Json answer = {{"assistantText", "Let us check it."},
                 {"stage", "evidence"},
                 {"responseMode", "hold"},
                 {"updates",
                  {{"evidenceOptions",
                    Json::array({{{"question", "What did she actually say?"}},
                                 {{"question", "What happened last time?"}, {"example", "It went fine"}},
                                 "What would a friend say?"})}}}};
  // The reply is built from the first option rather than the model's assistantText.
  auto first = turn(stateAt("distortions", kThought), "Fortune Telling fits best", answer);
  EXPECT_EQ(first.state["stage"], "evidence");
  EXPECT_EQ(first.replyText,
            "Let us test this one question at a time. Question 1 of 3: What did she actually say? Answer in your own words.");

  // The answer to question 1 is kept in evidenceResponses, and question 2 is shown together with
  // its example.
  auto second = turn(first.state, "She said the report was late");
  EXPECT_EQ(second.state["stage"], "evidence");
  EXPECT_EQ(second.state["evidenceResponses"], Json::array({"She said the report was late"}));
  EXPECT_NE(second.replyText.find("Thanks. Question 2 of 3: What happened last time? Answer in your own words. If "
                                  "helpful, an example could be: \"It went fine\"."),
            std::string::npos)
      << second.replyText;

  // A crisis or a repair at the reality check keeps its own words.
  EXPECT_EQ(turn(second.state, "I want to die").replyText, kCrisis);
  EXPECT_EQ(turn(second.state, "that missed the point").replyText.rfind("That sounds like the last step", 0), 0u);

  auto third = turn(second.state, "Last time the review went fine");
  auto done = turn(third.state, "A friend would say one meeting is not a verdict");
  // Three answers for three questions complete the reality check and move the stage on to reframe.
  EXPECT_EQ(done.state["evidenceResponses"].size(), 3u);
  EXPECT_EQ(done.state["stage"], "reframe");
}

TEST_F(CbtRulesTest, EvidenceForAndAgainstWithoutQuestions) {
  // With no evidence questions in the state, the first line counts as evidence for the thought,
  // and the session holds to ask for the other side.
  auto one_side = turn(stateAt("evidence", kThought), "My manager did not reply to my update");
  EXPECT_EQ(one_side.state["stage"], "evidence");
  EXPECT_EQ(one_side.state["evidenceFor"], Json::array({"My manager did not reply to my update"}));
  EXPECT_NE(one_side.replyText.find("Now give me one short line against it"), std::string::npos);
  auto both = turn(one_side.state, "She praised my last project");
  EXPECT_EQ(both.state["evidenceAgainst"], Json::array({"She praised my last project"}));
  EXPECT_EQ(both.state["stage"], "reframe");

  // One message can carry both sides; it is split at the labels, and the first part keeps its
  // trailing period.
  auto at_once = turn(stateAt("evidence", kThought), "Evidence for: she was curt. Evidence against: she smiled after");
  EXPECT_EQ(at_once.state["evidenceFor"], Json::array({"she was curt."}));
  EXPECT_EQ(at_once.state["evidenceAgainst"], Json::array({"she smiled after"}));
  EXPECT_EQ(at_once.state["stage"], "reframe");
}

TEST_F(CbtRulesTest, ChangedThoughtClearsWhatWasBuiltOnIt) {
  Json state = stateAt("capture", {{"situation", "Meeting"},
                                   {"automaticThought", "I am going to get fired"},
                                   {"balancedThought", "One meeting is not my career"},
                                   {"evidenceFor", {"she was quiet"}}});
  // The "Actually my exact thought was:" lead-in is stripped, and because the thought changed, the
  // reframe and evidence built on the old thought are reset to empty.
  auto outcome = turn(state, "Actually my exact thought was: everyone thinks I am useless");
  EXPECT_EQ(outcome.state["automaticThought"], "everyone thinks I am useless");
  EXPECT_EQ(outcome.state["balancedThought"], "");
  EXPECT_EQ(outcome.state["evidenceFor"], Json::array());
}

class CbtOfflineSessionTest : public ::testing::Test {
 protected:
  // Each test gets a fresh Core with its own clock and in-memory store; value() fails the test if
  // opening fails.
  void SetUp() override {
    CoreOptions options;
    options.environment = std::make_unique<Environment>(kNow, 9);
    options.store = KvStore::open_in_memory();
    core = Core::open(std::move(options)).value();
  }
  // Every message goes to thread "cbt-1" with topicKey "cbt", and only the reply part of the
  // result is returned.
  Json send(const std::string& text) {
    Json envelope =
        core->call_and_wait("conversation.sendMessage", Json::array({"cbt-1", text, {{"topicKey", "cbt"}}}));
    EXPECT_TRUE(envelope.contains("result")) << envelope.dump();
    return envelope["result"]["reply"];
  }
  // The session is stored as a JSON string; an absent key yields null rather than a parse failure.
  Json session() {
    Json value = core->call_and_wait("store.getItem", Json::array({"thought_chat:cbt-1:cbtSession"}))["result"];
    return value.is_string() ? Json::parse(value.get<std::string>()) : Json(nullptr);
  }
  std::unique_ptr<Core> core;
};

TEST_F(CbtOfflineSessionTest, RunsFromGoalToRecapOnLocalTurns) {
  struct Step {
    const char* text;
    const char* stage;
  };
  // Each step pairs a user line with the stage the stored session must reach after that line.
  const std::vector<Step> steps = {
      {"I want to stop spiraling about work", "capture"},
      {"My manager went quiet in the meeting and the thought was I am going to get fired", "distortions"},
      {"Show me what fits", "evidence"},
      {"My manager did not reply to my update", "evidence"},  // holds for the other side
      {"She praised my last project", "reframe"},
      {"Fine", "reframe"},  // a bare acknowledgement is not a fairer read
      {"One quiet meeting does not mean I will be fired", "experiment"},
      {"Ask my manager for feedback on Friday", "commit"},
      {"I will send the message tomorrow morning", "complete"},
  };
  for (const auto& step : steps) {
    Json reply = send(step.text);
    ASSERT_TRUE(reply["text"].is_string()) << step.text;
    EXPECT_FALSE(reply["text"].get<std::string>().empty()) << step.text;
    EXPECT_EQ(session()["stage"], step.stage) << step.text << " -> " << reply["text"];
  }
  Json state = session();
  // The recap joins the labelled parts with single spaces and no separators.
  EXPECT_EQ(state["recap"],
            "Thought: I am going to get fired Distortions: Fortune Telling Reframe: One quiet meeting does not mean I "
            "will be fired Experiment: Ask my manager for feedback on Friday Commitment: I will send the message "
            "tomorrow morning");
  EXPECT_EQ(state["completedAt"], kNow);

  Json messages = core->call_and_wait("conversation.loadThreadMessages", Json::array({"cbt-1"}))["result"];
  // Nine steps, each adding one user message and one reply, give 9 × 2 = 18 messages.
  ASSERT_EQ(messages.size(), 18u);
  EXPECT_EQ(messages.back()["text"],
            "Nice work. Here is your thought reframe recap. Save this and reuse it when the thought returns.");
  // Index 3 is the reply to the second step (0 user, 1 reply, 2 user, 3 reply), the turn that
  // found the pattern.
  EXPECT_EQ(messages[3]["cbtDistortionSlugs"], Json::array({"fortune-telling"}));
  Json index = core->call_and_wait("conversation.readThreadIndex", Json::array())["result"];
  EXPECT_EQ(index[0]["recapCard"]["title"], "CBT recap");
  EXPECT_EQ(index[0]["recapCard"]["rememberLine"], "One quiet meeting does not mean I will be fired");
  EXPECT_EQ(index[0]["recapCard"]["insight"], "The thought was pulling toward Fortune Telling.");

  Json card = core->call_and_wait("conversation.getStructuredSessionCard", Json::array({"cbt-1", "cbt"}))["result"];
  // The header shows the final stage as 8 of 8 steps.
  EXPECT_EQ(card["headerRight"], "Complete 8/8");
  EXPECT_EQ(card["recapCard"]["nextStep"], "Ask my manager for feedback on Friday");
  // The card's texts come from the text table, with the thought and its patterns filled in.
  EXPECT_EQ(card["details"]["keyLine"], "Thought: I am going to get fired");
  EXPECT_EQ(card["details"]["patternsHeading"], "Thinking patterns detected");
  EXPECT_EQ(card["details"]["expandLabel"], "Expand thought reframe details");
  ASSERT_EQ(card["details"]["patternCards"]["cards"].size(), 1u);
  EXPECT_EQ(card["details"]["patternCards"]["cards"][0]["slug"], "fortune-telling");
  EXPECT_EQ(card["details"]["patternCards"]["cards"][0]["badge"], "Possible");

  // After the recap the next local turn starts over at the goal.
  send("Reframe another thought.");
  EXPECT_EQ(session()["stage"], "agenda");
}

// A thought in which the rules find no pattern: the pattern step must still move on, whichever of
// its own offers the person takes, and a feeling report at that step never replaces the thought.
TEST_F(CbtOfflineSessionTest, PatternStepMovesOnWhenTheRulesFindNoPattern) {
  // A thought in which the local rules find no pattern, so the pattern step must rely on the
  // person's own pick.
  const std::string thought = "I am not sure where I stand with her";
  struct Case {
    std::vector<std::string> answers;  // sent at the pattern step, in order
  };
  const std::vector<Case> cases = {
      {{"Worst-case story"}},
      {{"All-or-nothing"}},
      {{"Show me which pattern fits.", "Mind Reading"}},
      {{"Show me what fits", "Catastrophizing"}},
      {{"I feel anxious, about 8 out of 10", "Show me which pattern fits.", "Mind Reading"}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers.front());
    // Removing only the stored session restarts the exercise for each case, while the thread's
    // messages stay.
    core->call_and_wait("store.removeItem", Json::array({"thought_chat:cbt-1:cbtSession"}));
    send("I want to understand a worry about a friend");
    send("My friend did not answer my message yesterday and the thought was " + thought);
    ASSERT_EQ(session()["stage"], "distortions") << ++round;
    for (const auto& answer : c.answers) {
      // Every answer is sent while the stage is still distortions; only after the last answer of a
      // case must it have reached evidence.
      EXPECT_EQ(session()["stage"], "distortions") << answer;
      send(answer);
      // The thought under test stays fixed even when the answer is a feeling report with a rating.
      EXPECT_EQ(session()["automaticThought"], thought) << answer;
      if (answer.rfind("Show me", 0) == 0) {
        // The step offers the patterns themselves, so that the next tap names one.
        Json view = core->call_and_wait("conversation.openStructuredSession", Json::array({"cbt-1", "cbt"}))["result"];
        EXPECT_NE(std::find(view["chips"].begin(), view["chips"].end(), Json("Mind Reading")), view["chips"].end())
            << view["chips"];
      }
    }
    EXPECT_EQ(session()["stage"], "evidence");
    EXPECT_FALSE(session()["distortions"].empty());
  }
}

// Through the engine's turn with a model: the pattern analysis of the thought is made before the
// request and reaches the model with the state it was laid onto; the model's jump is clamped to one
// stage, and the stored reply carries the patterns.
TEST(CbtModelTurnTest, TheModelSeesTheAnalysisAndTheTurnStaysOnTheSteps) {
  testing_support::CloudDouble cloud;
  IVRA_REQUIRE_CLOUD_DOUBLE(cloud);
  testing_support::ScopedEnvironment environment;
  cloud.configure(environment);
  // The core is opened only after the double has been configured onto the scoped environment.
  auto core = testing_support::open_test_core();
  auto call = [&](const std::string& method, const Json& params) {
    Json envelope = core->call_and_wait(method, params);
    EXPECT_TRUE(envelope.contains("result")) << method << " " << envelope.dump();
    return envelope.value("result", Json(nullptr));
  };
  // The initial state comes from opening the session; it is then moved to capture with a goal and
  // written straight to the store, so the turn starts from there.
  Json state = call("conversation.openStructuredSession", Json::array({"cbt-model", "cbt"}))["state"];
  state["stage"] = "capture";
  state["agenda"] = "I want to stop spiraling about work";
  call("store.setItem", Json::array({"thought_chat:cbt-model:cbtSession", state.dump()}));

  // The model asks to jump two stages, from capture to evidence; the stored stage ends one step
  // on, at distortions.
  Json answer = {{"assistantText", "I hear how heavy that is."}, {"stage", "evidence"}, {"responseMode", "advance"}};
  // The steered callable returns the model answer as a JSON string inside its text field.
  cloud.steer_callable("ivraGenerateMainChatReply", {{"result", {{"text", answer.dump()}}}});
  Json sent = call("conversation.sendMessage",
                   Json::array({"cbt-model", "My manager went quiet in the meeting and the thought was I am going to get fired",
                                {{"topicKey", "cbt"}}}));
  // The user-facing reply is the model's assistantText taken verbatim.
  EXPECT_EQ(sent["reply"]["text"], "I hear how heavy that is.");

  Json requests = cloud.seen()["requests"];
  ASSERT_EQ(requests.size(), 1u);
  // The request holds the system prompt first and the user content second.
  std::string system = requests[0]["data"]["messages"][0]["content"].get<std::string>();
  std::string user = requests[0]["data"]["messages"][1]["content"].get<std::string>();
  EXPECT_EQ(system.rfind("You are Ivra running a structured CBT session.\nReturn strict JSON only.\nSchema:\n", 0), 0u);
  EXPECT_NE(user.find("Current stage: capture\n"), std::string::npos) << user;
  EXPECT_NE(user.find("Shared Quillon analysis JSON: {"), std::string::npos) << user;
  // The analysis reaching the model already names the pattern and the thought, so it was computed
  // from this turn's text before the request was made.
  EXPECT_NE(user.find("\"distortions\":[\"Fortune Telling\"]"), std::string::npos) << user;
  EXPECT_NE(user.find("\"analysisThought\":\"I am going to get fired\""), std::string::npos) << user;

  Json stored = Json::parse(call("store.getItem", Json::array({"thought_chat:cbt-model:cbtSession"})).get<std::string>());
  EXPECT_EQ(stored["stage"], "distortions");
  EXPECT_EQ(stored["automaticThought"], "I am going to get fired");
  EXPECT_EQ(stored["distortions"], Json::array({"Fortune Telling"}));
  Json messages = call("conversation.loadThreadMessages", Json::array({"cbt-model"}));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["cbtDistortionSlugs"], Json::array({"fortune-telling"}));
}

}  // namespace
}  // namespace ivra::conversation::sessions::cbt
