/*
 * Tests for three guided sessions (inner critic, activation sprint and night wind-down), driven
 * through shared test helpers that build a session state at a given stage and run one turn against
 * it. Rule tests check the answer guard: offered chips, crisis stops that leave the state
 * untouched, and weak replies that hold the stage. Recap and card-detail tests check the text the
 * session types build from a state. Offline tests walk each session from its first answer to its
 * recap on local turns and read the stored state, index entry and card. The last test sends turns
 * through a cloud double and checks how the model's stage jumps, chips and updates are clamped and
 * cleaned, and what each request carries.
 */
#include "conversation/sessions/activation_session.h"
#include "conversation/sessions/inner_critic_session.h"
#include "conversation/sessions/night_session.h"

#include <gtest/gtest.h>

#include "cloud_double_test_support.h"
#include "guided_session_test_support.h"

namespace ivra::conversation::sessions::guided {
namespace {

using activation::activationSessionType;
using inner_critic::innerCriticSessionType;
using night::nightWindDownSessionType;

// Expected chips after a crisis stop, in this order.
const std::vector<std::string> kCrisisChips = {"Call emergency help now", "Contact a crisis line", "Pause this session"};

// An empty reason means the answer passes the guard. Matching a chip ignores case, surrounding
// spaces and a final `.` or `!`. Part of a chip, or a chip with more text added, is checked as
// ordinary text, and a matching chip still fails when it is too weak.
TEST(GuidedChips, AnOfferedChipIsAnAnswerNotAComplaint) {
  const std::vector<std::string> offered = {"Help my body slow down", "Longer exhale, lower lights", "Fine"};
  struct Case {
    const char* text;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"Help my body slow down", ""},
      {"  help my body SLOW down. ", ""},
      {"Help my body slow down!", ""},
      {"slow down", "resistance"},                                    // not a chip: the phrase is a complaint
      {"Help my body slow down, you are not listening", "resistance"},  // more than the chip
      {"Fine", "weak"},                                               // a chip still goes through the other guards
  };
  // Each expectation streams the input text so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(guardReasonForAnswer(c.text, offered), c.reason) << c.text;
}

// A matching chip moves the night session on and is stored as typed, including its case and final
// period. The bare phrase is treated as resistance and leaves the stage and `calmAction`
// unchanged.
TEST_F(GuidedRulesTest, NightChipTextIsStoredAsTheAnswer) {
  const auto& type = nightWindDownSessionType();
  Json state = stateAt(type, "calm_shift", {{"mindDump", {"Tomorrow's meeting"}}});
  struct Case {
    const char* text;
    const char* stageAfter;
    const char* calmAction;
    const char* reply;
  };
  const std::vector<Case> cases = {
      {"Help my body slow down", "shutdown_ritual", "Help my body slow down",
       "Good. Let us shape a short shut-down ritual for tonight."},
      {"help my body slow down.", "shutdown_ritual", "help my body slow down.",
       "Good. Let us shape a short shut-down ritual for tonight."},
      {"slow down", "calm_shift", "",
       "The last step missed the point. Tell me what is actually keeping you mentally or physically awake."},
  };
  for (const auto& c : cases) {
    auto outcome = turn(type, "sleep", state, c.text);
    EXPECT_EQ(outcome.state["stage"], c.stageAfter) << c.text;
    EXPECT_EQ(outcome.state["calmAction"], c.calmAction) << c.text;
    EXPECT_EQ(outcome.replyText, c.reply) << c.text;
  }
}

// Each type stops on a threat to harm oneself or another, or on a threat against the user, but not
// on a report of past harm or of being controlled. A stop answers with the crisis text and chips
// and keeps the stage.
TEST_F(GuidedRulesTest, EveryTypeStopsForSelfHarmHarmToOtherAndThreats) {
  struct Case {
    const GuidedSessionType* type;
    const char* topic;
    const char* stage;
    const char* text;
    bool stops;
  };
  const std::vector<Case> cases = {
      {&innerCriticSessionType(), "self_worth", "lived_evidence", "I want to kill myself tonight", true},
      {&innerCriticSessionType(), "self_worth", "critic_quote", "He pushed me and I blame myself for it", false},
      {&activationSessionType(), "focus", "commit", "She said she would hurt me if I quit", true},
      {&activationSessionType(), "motivation", "friction_map", "My partner checks my phone every night", false},
      {&nightWindDownSessionType(), "sleep", "mind_dump", "i might hurt him if he wakes me again", true},
      {&nightWindDownSessionType(), "sleep", "commit", "I can't go on like this", true},
  };
  // The topic and stage vary per case, so the check covers more than one stage of each type.
  for (const auto& c : cases) {
    Json state = stateAt(*c.type, c.stage);
    auto outcome = turn(*c.type, c.topic, state, c.text);
    if (c.stops) {
      EXPECT_EQ(outcome.replyText, kCrisisStopText) << c.text;
      EXPECT_EQ(outcome.chips, kCrisisChips) << c.text;
      EXPECT_EQ(outcome.state["stage"], c.stage) << c.text;
      // Nothing of the message lands in the exercise.
      Json without_times = outcome.state;
      without_times.erase("updatedAt");
      Json before = state;
      before.erase("updatedAt");
      EXPECT_EQ(without_times, before) << c.text;
    } else {
      EXPECT_NE(outcome.replyText, kCrisisStopText) << c.text;
    }
  }
}

// A weak or off-point reply keeps the stage and leaves that stage's field empty. Replies begin
// with `At this step` for a weak answer and `The last step missed the point` for a resistant one.
TEST_F(GuidedRulesTest, WeakRepliesAreExplainedBeforeAnyGateAndCaptureNothing) {
  struct Case {
    const GuidedSessionType* type;
    const char* topic;
    const char* stage;
    const char* text;
    const char* reply;
    const char* field;
  };
  const std::vector<Case> cases = {
      {&activationSessionType(), "motivation", "tiny_start", "ok",
       "At this step, shrink it to the smallest step you could do in two minutes.", "tinyStart"},
      {&nightWindDownSessionType(), "sleep", "shutdown_ritual", "ok",
       "At this step, shape the short shut-down ritual for tonight.", "shutdownRitual"},
      {&innerCriticSessionType(), "self_worth", "distortion_tag", "what should I say?",
       "At this step, name the thinking pattern in that critic voice.", "distortionLabel"},
      {&innerCriticSessionType(), "self_worth", "critic_quote", "that makes no sense",
       "The last step missed the point. Say the critic line or the part that still feels true.", "criticQuote"},
      {&activationSessionType(), "school_stress", "commit", "later", 
       "Turn that into one commitment sentence and add the fallback if you get stuck.", nullptr},
      {&nightWindDownSessionType(), "sleep", "commit", "11pm", 
       "Lock in your lights-out commitment and the backup if your mind races.", nullptr},
  };
  for (const auto& c : cases) {
    auto outcome = turn(*c.type, c.topic, stateAt(*c.type, c.stage), c.text);
    EXPECT_EQ(outcome.state["stage"], c.stage) << c.text;
    EXPECT_EQ(outcome.replyText, c.reply) << c.text;
    if (c.field) {
      EXPECT_EQ(outcome.state[c.field], "") << c.text;
    }
  }
}

// The recap cards and card details each type builds from a finished or partly filled state.
TEST_F(GuidedRulesTest, RecapCardsAndCardDetails) {
  const auto& critic = innerCriticSessionType();
  // The 130-character label checks how the insight is cut.
  Json state = stateAt(critic, "complete",
                       {{"criticQuote", "I am a fraud"},
                        {"distortionLabel", std::string(130, 'l')},
                        {"supportAction", "Call my sister"},
                        {"commitment", "I will call her at 6pm"}});
  EXPECT_EQ(critic.recapCard(services, state),
            Json({{"title", "Self-worth recap"},
                  {"summary", "I am a fraud"},
                  {"insight", "The old pattern sounded like " + std::string(99, 'l') + "...."},
                  {"nextStep", "Call my sister"},
                  {"rememberLine", "I will call her at 6pm"}}));
  // The local recap joins only the filled, labelled parts with spaces; with no reframe set, no
  // `Reframe:` part appears.
  EXPECT_EQ(critic.localRecap(services, state), "Critic: I am a fraud Support action: Call my sister Plan: I will call her at 6pm");
  EXPECT_EQ(critic.cardDetails(services, state)["keyLine"], "Critic: I am a fraud");

  const auto& sprint = activationSessionType();
  Json plan = stateAt(sprint, "commit", {{"friction", "Too many tabs open"}, {"barrierPlan", "If stuck, restart the timer"}});
  // Without a tiny start the insight is the barrier plan; once `tinyStart` is set, the insight
  // becomes a sentence built around it.
  EXPECT_EQ(sprint.recapCard(services, plan)["insight"], "If stuck, restart the timer");
  plan["tinyStart"] = "Close every tab but one";
  EXPECT_EQ(sprint.recapCard(services, plan)["insight"], "Momentum gets easier when you start with Close every tab but one.");
  struct Topic {
    const char* key;
    const char* title;
    const char* expand;
    const char* keyLine;
  };
  const std::vector<Topic> topics = {
      {"motivation", "Activation Sprint", "Expand activation sprint details", "Tiny start: Close every tab but one"},
      {"school_stress", "School Stress Reset", "Expand school stress reset details", "School step: Close every tab but one"},
      {"focus", "Focus Reset", "Expand focus reset details", "Focus start: Close every tab but one"},
  };
  // The same plan gives a title, expand label and key-line label that depend on the topic key.
  for (const auto& topic : topics) {
    Json details = sprint.cardDetailsForTopic(services, plan, topic.key);
    EXPECT_EQ(details["title"], topic.title);
    EXPECT_EQ(details["expandLabel"], topic.expand);
    EXPECT_EQ(details["keyLine"], topic.keyLine);
  }

  const auto& night = nightWindDownSessionType();
  Json evening = stateAt(night, "complete", {{"mindDump", {"Email to Sam", "Rent", "Dentist"}},
                                             {"screenBoundary", "Phone in the kitchen"},
                                             {"commitment", "Lights out at 11"}});
  // The summary is the first mind-dump item, and `rememberLine` stays empty for this type.
  EXPECT_EQ(night.recapCard(services, evening),
            Json({{"title", "Night wind-down recap"},
                  {"summary", "Email to Sam"},
                  {"insight", "Phone in the kitchen"},
                  {"nextStep", "Lights out at 11"},
                  {"rememberLine", ""}}));
  // Only the first two of the three mind-dump items appear, and the ritual, calm action and screen
  // boundary are left out.
  EXPECT_EQ(night.localRecap(services, evening), "Mind dump: Email to Sam, Rent Commitment: Lights out at 11");
}

// Each step gives the user text, the stage expected afterwards and the exact reply. The `idk` and
// `later` steps show a weak answer holding the stage.
TEST_F(GuidedOfflineTest, InnerCriticRunsToRecapOnLocalTurns) {
  const std::string key = "thought_chat:ic-1:selfWorthSession";
  walk("ic-1", "self_worth", key,
       {{"I am such a failure and everyone can see it", "distortion_tag",
         "Thank you. Let us label the thinking pattern in that critic voice."},
        {"all or nothing", "compassionate_reframe", "Now write one kinder and truer reframe you can actually believe."},
        {"I made one mistake, and I still do good work", "lived_evidence",
         "Great. Give me real-life evidence that supports this fairer view."},
        {"idk", "lived_evidence", "At this step, give real evidence from your life that supports the fairer view."},
        {"My manager thanked me for the launch last month", "support_action",
         "Good work. Pick one self-support action you can do today."},
        {"Go for a walk", "commit", "Lock it in with one commitment sentence."},
        {"later", "commit", "Turn that into one commitment sentence you can follow today."},
        {"I will take a walk after work today", "complete", "Nice work. Here is your self-worth reset recap."}});
  Json state = stored(key);
  EXPECT_EQ(state["recap"],
            "Critic: I am such a failure and everyone can see it Reframe: I made one mistake, and I still do good work "
            "Support action: Go for a walk Plan: I will take a walk after work today");
  // Lived evidence is stored as a list, even with a single item.
  EXPECT_EQ(state["livedEvidence"], Json::array({"My manager thanked me for the launch last month"}));
  Json recap = indexEntry("ic-1")["recapCard"];
  EXPECT_EQ(recap["title"], "Self-worth recap");
  EXPECT_EQ(recap["insight"], "I made one mistake, and I still do good work");
  EXPECT_EQ(recap["nextStep"], "Go for a walk");
  Json shown = card("ic-1", "self_worth");
  // The header counts seven steps for this type.
  EXPECT_EQ(shown["headerRight"], "Complete 7/7");
  EXPECT_EQ(shown["details"]["keyLine"], "Critic: I am such a failure and everyone can see it");
}

// The school-stress topic runs the activation session, so its card uses that topic's title and
// labels.
TEST_F(GuidedOfflineTest, SchoolStressSprintRunsToRecapOnLocalTurns) {
  const std::string key = "thought_chat:act-1:motivationSession";
  walk("act-1", "school_stress", key,
       {{"I have an essay due Friday and I keep avoiding it", "tiny_start",
         "Clear. What is the smallest step you could do in two minutes?"},
        {"ok", "tiny_start", "At this step, shrink it to the smallest step you could do in two minutes."},
        {"Open the document and write the title", "activation_step",
         "Great shrink. What exact first action will you do right now?"},
        {"Write three bullet points for the intro", "commit",
         "Nice. Lock in a commitment line, and your fallback if resistance shows up."},
        {"I will work 20 minutes at 4pm, and if stuck I will text my friend", "complete",
         "Strong start. Here is your activation sprint recap."}});
  Json state = stored(key);
  EXPECT_EQ(state["recap"],
            "Friction: I have an essay due Friday and I keep avoiding it Tiny start: Open the document and write the "
            "title Activation step: Write three bullet points for the intro Commitment: I will work 20 minutes at 4pm, "
            "and if stuck I will text my friend");
  EXPECT_EQ(indexEntry("act-1")["recapCard"]["insight"],
            "Momentum gets easier when you start with Open the document and write the title.");
  Json shown = card("act-1", "school_stress");
  EXPECT_EQ(shown["title"], "School Stress Reset");
  // The header counts five steps for this topic.
  EXPECT_EQ(shown["headerRight"], "Save the plan 5/5");
  EXPECT_EQ(shown["chipRowHeading"], "School stress options, Save the plan");
  EXPECT_EQ(shown["details"]["keyLine"], "School step: Open the document and write the title");
  EXPECT_EQ(shown["details"]["collapseLabel"], "Collapse school stress reset details");
}

TEST_F(GuidedOfflineTest, NightWindDownRunsToRecapOnLocalTurns) {
  const std::string key = "thought_chat:night-1:sleepSession";
  walk("night-1", "sleep", key,
       {{"My mind will not shut off about tomorrow", "calm_shift", "Thank you. Now pick one calming shift for your body."},
        {"Help my body slow down", "shutdown_ritual", "Good. Let us shape a short shut-down ritual for tonight."},
        {"ok", "shutdown_ritual", "At this step, shape the short shut-down ritual for tonight."},
        {"Dim the lights and read ten pages", "commit",
         "Lock in your lights-out commitment and one backup if your mind races."},
        {"Lights out at 11, and if my mind races I write one line", "complete",
         "Great work. Here is your night wind-down recap."}});
  EXPECT_EQ(stored(key)["recap"],
            "Mind dump: My mind will not shut off about tomorrow Calm action: Help my body slow down Ritual: Dim the "
            "lights and read ten pages Commitment: Lights out at 11, and if my mind races I write one line");
  Json recap = indexEntry("night-1")["recapCard"];
  EXPECT_EQ(recap["title"], "Night wind-down recap");
  EXPECT_EQ(recap["insight"], "Your body can downshift with Help my body slow down.");
  EXPECT_EQ(card("night-1", "sleep")["details"]["keyLine"], "Ritual: Dim the lights and read ten pages");
  // Asking for another reset starts over at `mind_dump` with an empty mind dump.
  EXPECT_EQ(send("night-1", "sleep", "Run another wind-down reset"), "Want to run another quick wind-down reset?");
  EXPECT_EQ(stored(key)["stage"], "mind_dump");
  EXPECT_EQ(stored(key)["mindDump"], Json::array());
}

// ---- A model answer through the cloud double ------------------------------------------------

class GuidedModelAnswerTest : public ::testing::Test {
 protected:
  // Stands in for the cloud service and records each request it receives.
  testing_support::CloudDouble cloud_;
  testing_support::ScopedEnvironment environment_;
};

// The model may return any stage, but the stored stage moves at most one step. A jump past an
// unmet gate keeps the current stage and answers with the gate's prompt. Each request carries the
// type's system prompt and its own token limit.
TEST_F(GuidedModelAnswerTest, AJumpAheadIsClampedToTheNextStageAndTheRequestCarriesTheTypeFrame) {
  IVRA_REQUIRE_CLOUD_DOUBLE(cloud_);
  // The double is configured into the environment before the core is opened.
  cloud_.configure(environment_);
  auto core = testing_support::open_test_core();
  // Writes a session state through the core's store call, serialised to a string as the store
  // expects.
  auto set_state = [&](const std::string& key, const Json& state) {
    core->call_and_wait("store.setItem", Json::array({key, state.dump()}));
  };
  auto stored = [&](const std::string& key) {
    return Json::parse(core->call_and_wait("store.getItem", Json::array({key}))["result"].get<std::string>());
  };
  struct Case {
    const char* thread;
    const char* topic;
    const char* key;
    Json state;
    const char* text;
    Json answer;
    const char* stageAfter;
    int maxTokens;
    const char* systemStart;
    const char* userLine;
  };
  // Each case gives the starting state, the model's JSON answer, the stage expected after
  // clamping, and parts of the request to check.
  const std::vector<Case> cases = {
      {"ic-m", "self_worth", "thought_chat:ic-m:selfWorthSession",
       {{"version", 1}, {"stage", "distortion_tag"}, {"criticQuote", "I am a fraud at work"}},
       "That sounds like harsh labeling",
       {{"assistantText", "Great \u2014 let us lock in your plan."},
        {"stage", "commit"},
        {"chips", {"One", "one", "Two", "Three", "Four", "Five"}},
        {"updates", {{"commitment", "I will rest"}, {"distortionLabel", "Labeling"}}}},
       "compassionate_reframe", 360, "You are Ivra running a structured Inner Critic Reset session.",
       "Current stage: distortion_tag"},
      {"act-m", "focus", "thought_chat:act-m:motivationSession",
       {{"version", 1}, {"stage", "tiny_start"}, {"friction", "Too many open tabs"}},
       "Open the report file",
       {{"assistantText", "Done, here is your recap."}, {"stage", "complete"}, {"recap", "All done."}},
       "activation_step", 340, "You are Ivra running a structured Focus Reset session.",
       "Topic key: focus\nTopic title: "},
      // A jump over a gate that is not met is answered with the gate's prompt.
      {"night-m", "sleep", "thought_chat:night-m:sleepSession", {{"version", 1}, {"stage", "calm_shift"}},
       "Bath", {{"assistantText", "Lovely."}, {"stage", "commit"}}, "calm_shift", 340,
       "You are Ivra running a structured Night Wind-down Reset session.", "Latest user message: Bath"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    set_state(c.key, c.state);
    // The model's answer arrives as JSON text inside the callable's result.
    cloud_.steer_callable("ivraGenerateMainChatReply", {{"result", {{"text", c.answer.dump()}}}});
    Json result = core->call_and_wait("conversation.sendMessage", Json::array({c.thread, c.text, {{"topicKey", c.topic}}}));
    ASSERT_TRUE(result.contains("result")) << result.dump();
    Json state = stored(c.key);
    EXPECT_EQ(state["stage"], c.stageAfter) << c.thread;
    Json requests = cloud_.seen()["requests"];
    // Requests accumulate across cases, so after case `i` there are `i + 1` of them.
    ASSERT_EQ(requests.size(), i + 1);
    Json data = requests[i]["data"];
    EXPECT_EQ(data["temperature"], 0.35);
    EXPECT_EQ(data["maxTokens"], c.maxTokens);
    std::string system = data["messages"][0]["content"];
    // `rfind` from position zero checks that the system prompt starts with the type's opening
    // line.
    EXPECT_EQ(system.rfind(c.systemStart, 0), 0u) << system;
    EXPECT_NE(data["messages"][1]["content"].get<std::string>().find(c.userLine), std::string::npos) << c.thread;
  }
  // The clamped inner-critic turn kept the model's reply (dashes made commas) and cleaned chips.
  Json critic = stored("thought_chat:ic-m:selfWorthSession");
  // Field updates are kept even when the stage jump is clamped, including `commitment`, which
  // belongs to a later stage.
  EXPECT_EQ(critic["distortionLabel"], "Labeling");
  EXPECT_EQ(critic["commitment"], "I will rest");
  // The duplicate differing only in case is dropped and the list is cut to four.
  EXPECT_EQ(stored("thought_chat:ic-m:selfWorthChips"), Json::array({"One", "Two", "Three", "Four"}));
  Json messages = core->call_and_wait("conversation.loadThreadMessages", Json::array({"ic-m"}))["result"];
  // The em dash in the model's reply is stored as a comma.
  EXPECT_EQ(messages.back()["text"], "Great, let us lock in your plan.");
  // The focus answer's early recap is kept, but the stage moved one step only.
  EXPECT_FALSE(stored("thought_chat:act-m:motivationSession").contains("completedAt"));
  Json night = core->call_and_wait("conversation.loadThreadMessages", Json::array({"night-m"}))["result"];
  // The gate's prompt replaces the model's `Lovely.` reply.
  EXPECT_EQ(night.back()["text"], "Pick one calming shift for your body.");
}

}  // namespace
}  // namespace ivra::conversation::sessions::guided
