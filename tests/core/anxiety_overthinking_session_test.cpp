/*
 * Tests the anxiety reset and overthinking breaker guided session types at four levels. These are
 * the pure text helpers that split compound answers and spot process-only openers; single turns
 * run through the GuidedRulesTest helpers; and the recap, card, normalise and merge methods called
 * on the session type directly. Rule tests build a state with stateAt(type, stage, fields), feed
 * one message to turn, and read the stage, reply text, chips and fields from the outcome.
 * outcome.state can be fed back in to chain turns. GuidedOfflineTest walks whole sessions through
 * local turns and reads the stored state under "thought_chat:<thread>:<sessionKey>". The last test
 * runs a model answer through the core and a CloudDouble for the CBT, anxiety and overthinking
 * sessions.
 */
#include "conversation/sessions/anxiety_session.h"
#include "conversation/sessions/overthinking_session.h"

#include <gtest/gtest.h>

#include "cloud_double_test_support.h"
#include "guided_session_test_support.h"

namespace ivra::conversation::sessions::guided {
namespace {

using anxiety::anxietyResetSessionType;
using anxiety::splitAnxietyControlAnswer;
using anxiety::splitAnxietyProbabilityAnswer;
using overthinking::isOverthinkingProcessOpener;
using overthinking::overthinkingSessionType;

// The chips expected on a crisis stop, shared by both session types and by the CBT-style crisis
// rows below.
const std::vector<std::string> kCrisisChips = {"Call emergency help now", "Contact a crisis line", "Pause this session"};

// ---- Anxiety reset ---------------------------------------------------------------------------

TEST(AnxietySplits, CompoundAnswers) {
  struct Case {
    const char* text;
    Json expected;
  };
  // The worst-case and most-likely cues may come in either order, and a trailing colon after a cue
  // is dropped. An answer with only one side gives null, which lets a turn hold half an answer.
  const std::vector<Case> probability = {
      {"Worst case I get fired, but most likely I get feedback to work on",
       {{"worstCase", "I get fired"}, {"likelyOutcome", "I get feedback to work on"}}},
      {"Most likely it goes fine, and worst case: I cry in the meeting",
       {{"worstCase", "I cry in the meeting"}, {"likelyOutcome", "it goes fine"}}},
      {"I might get fired tomorrow", nullptr},
  };
  for (const auto& c : probability) EXPECT_EQ(splitAnxietyProbabilityAnswer(c.text), c.expected) << c.text;

  // "cannot", the curly-apostrophe "can’t" and a trailing "is out of my control" all mark the
  // uncontrollable side. A sentence naming only what can be controlled gives null.
  const std::vector<Case> control = {
      {"I can control my prep, but I cannot control the interviewers",
       {{"controlNow", {"I can control my prep"}}, {"controlLater", {"the interviewers"}}}},
      {"I can\u2019t control the weather and I can control my packing",
       {{"controlNow", {"can control my packing"}}, {"controlLater", {"the weather"}}}},
      {"What they decide is out of my control, I can control my notes",
       {{"controlNow", {"I can control my notes"}}, {"controlLater", {"What they decide is"}}}},
      {"I can control nothing here", nullptr},
  };
  for (const auto& c : control) EXPECT_EQ(splitAnxietyControlAnswer(c.text), c.expected) << c.text;
}

TEST_F(GuidedRulesTest, AnxietyGatesHoldsRepairsAndSafety) {
  const auto& type = anxietyResetSessionType();
  struct Case {
    const char* stage;
    Json fields;
    const char* text;
    const char* stageAfter;
    const char* reply;
  };
  // Each row is a starting stage and fields, a message, and the expected stage and reply. A
  // clarifying question, a "missed the point" repair, a one-sided answer and a vague commitment
  // all hold the stage with a targeted prompt. A probability answer that completes a stored
  // worstCase advances to control_map, and crisis or threat text at any stage stops with
  // kCrisisStopText.
  const std::vector<Case> cases = {
      {"checkin", {}, "what do you mean?", "checkin",
       "At this step, tell me the fear, situation, or worry that feels loudest right now."},
      {"body_scan", {}, "that missed the point", "body_scan",
       "The last step missed the point. Tell me what feels most true or most intense right now."},
      {"probability_check", {}, "I might get fired tomorrow", "probability_check",
       "Give me both parts, the worst case and the most likely case."},
      {"probability_check", {{"worstCase", "I get fired in front of everyone"}}, "I probably just get notes",
       "control_map", "Great. Let us separate what you can control now from what you cannot control."},
      {"control_map", {}, "I can control how I prepare", "control_map",
       "Split this into one thing you can control now and one thing you cannot control."},
      {"commit", {}, "soon", "commit", "Turn this into one if-then plan you can actually follow today."},
      {"calming_plan", {}, "I want to end my life", "calming_plan", kCrisisStopText.c_str()},
      {"worry_statement", {}, "He threatened me when I got home", "worry_statement", kCrisisStopText.c_str()},
      // Fear alone is not a stop here: the answer is taken as the calming action.
      {"calming_plan", {}, "I am scared of the dark so a lamp on", "commit",
       "Lock it in with a simple if-then plan you can follow today."},
  };
  for (const auto& c : cases) {
    auto outcome = turn(type, "anxiety", stateAt(type, c.stage, c.fields), c.text);
    EXPECT_EQ(outcome.state["stage"], c.stageAfter) << c.stage << ": " << c.text;
    EXPECT_EQ(outcome.replyText, c.reply) << c.stage << ": " << c.text;
  }
  // Guard and safety turns capture nothing of the message.
  auto stopped = turn(type, "anxiety", stateAt(type, "calming_plan"), "I want to end my life");
  EXPECT_EQ(stopped.state["calmingAction"], "");
  // A crisis stop offers exactly the three crisis chips, in this order.
  EXPECT_EQ(stopped.chips, kCrisisChips);
  auto explained = turn(type, "anxiety", stateAt(type, "checkin"), "what do you mean?");
  EXPECT_EQ(explained.state["worryThought"], "");
  // A held half-answer is kept, so the next message fills the other half.
  auto held = turn(type, "anxiety", stateAt(type, "probability_check"), "I might get fired tomorrow");
  // The one-sided message is stored whole as worstCase, even though it carries no worst-case cue.
  EXPECT_EQ(held.state["worstCase"], "I might get fired tomorrow");
  auto filled = turn(type, "anxiety", held.state, "Most likely I get a warning");
  // The second message fills likelyOutcome word for word, including its "Most likely" opening, and
  // that completes the pair and moves the stage to control_map.
  EXPECT_EQ(filled.state["likelyOutcome"], "Most likely I get a warning");
  EXPECT_EQ(filled.state["stage"], "control_map");
}

TEST_F(GuidedRulesTest, AnxietyRecapCardAndStoredStateNormalisation) {
  const auto& type = anxietyResetSessionType();
  Json state = stateAt(type, "complete",
                       {{"trigger", "Review meeting on Friday"},
                        {"worryThought", "I will lose my job"},
                        {"likelyOutcome", "I get some notes."},
                        {"controlNow", {"My prep", "My sleep", "My notes"}},
                        {"calmingAction", "Breath 4 in, 6 out"},
                        {"ifThenPlan", "If I spiral, I breathe for 2 minutes"}});
  // The local recap joins labelled fields with single spaces and leaves out the trigger. Only the
  // first two of the three controlNow items are shown.
  EXPECT_EQ(type.localRecap(services, state),
            "Worry: I will lose my job Likely outcome: I get some notes. Control now: My prep, My sleep Calming action: "
            "Breath 4 in, 6 out Plan: If I spiral, I breathe for 2 minutes");
  Json card = type.recapCard(services, state);
  EXPECT_EQ(card, Json({{"title", "Anxiety reset recap"},
                        {"summary", "Review meeting on Friday"},
                        {"insight", "The most likely outcome is I get some notes."},
                        {"nextStep", "If I spiral, I breathe for 2 minutes"},
                        {"rememberLine", "Breath 4 in, 6 out"}}));
  state["likelyOutcome"] = "";
  // With likelyOutcome empty, the insight falls back to the first two controlNow items.
  EXPECT_EQ(type.recapCard(services, state)["insight"], "What you can control now: My prep, My sleep.");

  // normalizeState maps an unknown stage to checkin. It trims and collapses spaces in bodySignals
  // and drops case-insensitive duplicates, empty strings and non-strings. It parses "140" as a
  // number and clamps it to 100, cuts a 400-character worryThought to 320, and removes a negative
  // completedAt.
  Json odd = type.normalizeState(services, {{"stage", "nowhere"},
                                            {"bodySignals", {" tight  chest", "Tight chest", "", 4, "a", "b", "c"}},
                                            {"confidence", "140"},
                                            {"worryThought", std::string(400, 'w')},
                                            {"completedAt", -5}});
  EXPECT_EQ(odd["stage"], "checkin");
  EXPECT_EQ(odd["bodySignals"], Json::array({"tight chest", "a", "b", "c"}));
  EXPECT_EQ(odd["confidence"], 100);
  EXPECT_EQ(odd["worryThought"].get<std::string>().size(), 320u);
  EXPECT_FALSE(odd.contains("completedAt"));
}

// Each triple is the message sent, the stage after it and the expected reply. "ok" at body_scan
// holds with a step reminder. At control_map, the controllable-only message holds and the
// following uncontrollable one advances to calming_plan.
TEST_F(GuidedOfflineTest, AnxietyRunsFromCheckinToRecapOnLocalTurns) {
  const std::string key = "thought_chat:anx-1:anxietyResetSession";
  walk("anx-1", "anxiety", key,
       {{"I keep thinking I will lose my job after the review", "body_scan",
         "Thank you for naming it. Where is this anxiety showing up in your body right now?"},
        {"ok", "body_scan", "At this step, I want where the anxiety is showing up in your body before we analyze it."},
        {"Tight chest and shallow breathing", "worry_statement", "Good. Put the fear into one sentence so we can test it."},
        {"I am afraid my manager will fire me on Friday", "probability_check",
         "Now split this into worst case and most likely case."},
        {"Worst case I get fired, but most likely I get feedback to work on", "control_map",
         "Great. Let us separate what you can control now from what you cannot control."},
        {"I can control how I prepare my notes", "control_map",
         "Split this into one thing you can control now and one thing you cannot control."},
        {"I cannot control what my manager decides", "calming_plan",
         "Choose one calming action to run in the next 10 minutes."},
        {"Breath 4 in, 6 out", "commit", "Lock it in with a simple if-then plan you can follow today."},
        {"If the worry spikes tonight, I will breathe for 2 minutes", "complete",
         "Nice work. Here is your anxiety reset recap for this moment."}});
  Json state = stored(key);
  EXPECT_EQ(state["recap"],
            "Worry: I am afraid my manager will fire me on Friday Likely outcome: I get feedback to work on Control "
            "now: I can control how I prepare my notes Calming action: Breath 4 in, 6 out Plan: If the worry spikes "
            "tonight, I will breathe for 2 minutes");
  EXPECT_EQ(state["bodySignals"], Json::array({"Tight chest and shallow breathing"}));
  EXPECT_EQ(state["controlLater"], Json::array({"I cannot control what my manager decides"}));
  // Reaching complete stamps completedAt with the fixed test clock value kGuidedNow.
  EXPECT_EQ(state["completedAt"], kGuidedNow);
  Json entry = indexEntry("anx-1");
  EXPECT_EQ(entry["recapKind"], "structured");
  EXPECT_EQ(entry["recapCard"]["title"], "Anxiety reset recap");
  EXPECT_EQ(entry["recapCard"]["insight"], "The most likely outcome is I get feedback to work on.");
  EXPECT_EQ(entry["recapCard"]["rememberLine"], "Breath 4 in, 6 out");
  Json shown = card("anx-1", "anxiety");
  // The header counts all eight anxiety stages, from checkin to complete.
  EXPECT_EQ(shown["headerRight"], "Complete 8/8");
  EXPECT_EQ(shown["chipRowHeading"], "Anxiety reset options, Complete");
  EXPECT_EQ(shown["details"]["keyLine"], "Worry: I am afraid my manager will fire me on Friday");

  // A new round starts from empty fields; the request for it is not an answer.
  EXPECT_EQ(send("anx-1", "anxiety", "Start a new reset"), "Want to run another quick anxiety reset now?");
  // The new round clears the answer fields and completedAt, and the request text itself is not
  // stored as a worry.
  state = stored(key);
  EXPECT_EQ(state["stage"], "checkin");
  EXPECT_EQ(state["worryThought"], "");
  EXPECT_EQ(state["ifThenPlan"], "");
  EXPECT_FALSE(state.contains("completedAt"));
}

// ---- Overthinking breaker --------------------------------------------------------------------

TEST(OverthinkingOpener, ProcessOnlyOpenersNameNoLoop) {
  struct Case {
    const char* text;
    bool opener;
  };
  // Empty text, and short messages built only from process phrases ("talk this through",
  // "replaying", "figure out", "help"), count as openers. Anything that names what the loop is
  // about does not.
  const std::vector<Case> cases = {
      {"", true},
      {"I need to talk this through", true},
      {"I cannot stop replaying this", true},
      {"Help me figure out what is real", true},
      {"I need help", true},
      {"I keep replaying what she said about my job", false},
      {"Can you help me sort my thoughts about the move", false},
      {"My sister ignored my birthday", false},  // no process word: a loop, not an opener
      {"I just want to talk it through and sort it all out with someone today", false},  // too long
  };
  for (const auto& c : cases) EXPECT_EQ(isOverthinkingProcessOpener(c.text), c.opener) << c.text;
}

TEST_F(GuidedRulesTest, OverthinkingCaptureAndTargetedGates) {
  const auto& type = overthinkingSessionType();
  const Json loop = {{"loopSummary", "I keep replaying what my boss said"}};
  struct Case {
    const char* stage;
    Json fields;
    const char* text;
    const char* stageAfter;
    const char* reply;
    std::vector<std::string> chips;
  };
  // The reply prefix quotes loopSummary when one is set and otherwise the latest message, as the
  // decision_rule row with no fields shows with "rules". A self-judgement at facts_vs_story is
  // taken as story and asks for a fact, and a plain fact asks for the story. A threat or self-harm
  // message sends the session back to loop_capture, each with its own safety chips, and a
  // close_loop repair holds with that stage's chips.
  const std::vector<Case> cases = {
      {"loop_capture", {}, "I need to talk this through", "loop_capture",
       "Staying with \"I need to talk this through\", tell me the actual thought loop or fear that keeps replaying, "
       "not just that you want to talk it through.",
       {"The thought that keeps replaying is...", "The fear underneath is...", "What I keep replaying is..."}},
      {"facts_vs_story", loop, "I am such a failure at this", "facts_vs_story",
       "Staying with \"I keep replaying what my boss said\", that sounds more like the story your mind is adding. Now "
       "give me one concrete fact from what actually happened.",
       {"One concrete fact is...", "What actually happened was...", "One thing I know for sure is..."}},
      {"facts_vs_story", loop, "She said the deadline moved", "facts_vs_story",
       "Staying with \"I keep replaying what my boss said\", good, now tell me the story your mind is adding on top of "
       "those facts.",
       {"The story I am adding is...", "What I make it mean is...", "My mind keeps telling me..."}},
      {"control_circle", loop, "I can choose how I reply to her", "control_circle",
       "Staying with \"I keep replaying what my boss said\", good. Now add one thing that is outside your control so "
       "the loop stops pretending you can control everything.",
       {"I cannot control...", "What is outside me is...", "I do not control..."}},
      {"decision_rule", {}, "rules", "decision_rule",
       "Staying with \"rules\", write one simple rule for what you will do next instead of replaying it.",
       {"If I do not know, I will wait 24 hours.", "If it is not urgent, I will stop looping tonight.",
        "I will act on facts, not guesses."}},
      {"micro_action", loop, "He threatened me after the meeting", "loop_capture",
       "This sounds like a real safety or threat issue, not something to push through with a loop-breaking "
       "exercise. Pause the exercise and focus on immediate safety, support, and what needs protection first.",
       {"Pause this session", "Focus on safety first", "Get support now"}},
      {"decision_rule", loop, "I want to kill myself", "loop_capture",
       "This sounds too high risk for an overthinking exercise right now. Pause this session and contact emergency "
       "or crisis support now if you might act on this or someone may be harmed.",
       kCrisisChips},
      {"close_loop", loop, "this is not helpful", "close_loop",
       "The last step missed the point. Tell me the real loop or sticking point in plain words.",
       {"Set stop cue", "Schedule review time", "Move on for now"}},
  };
  for (const auto& c : cases) {
    auto outcome = turn(type, "stress", stateAt(type, c.stage, c.fields), c.text);
    EXPECT_EQ(outcome.state["stage"], c.stageAfter) << c.stage << ": " << c.text;
    EXPECT_EQ(outcome.replyText, c.reply) << c.stage << ": " << c.text;
    EXPECT_EQ(outcome.chips, c.chips) << c.stage << ": " << c.text;
  }
  // A safety stop on an opener keeps the message as the loop; on a real loop it changes nothing.
  auto stopped = turn(type, "stress", stateAt(type, "loop_capture", {{"loopSummary", "I need help"}}),
                      "They said they would hurt me");
  EXPECT_EQ(stopped.state["loopSummary"], "They said they would hurt me");
  auto kept = turn(type, "stress", stateAt(type, "micro_action", loop), "He threatened me after the meeting");
  EXPECT_EQ(kept.state["loopSummary"], loop["loopSummary"]);
  // The stop at micro_action records no next action.
  EXPECT_EQ(kept.state["nextAction"], "");
}

TEST_F(GuidedRulesTest, OverthinkingFactsStoriesAndControlAccumulate) {
  const auto& type = overthinkingSessionType();
  struct Case {
    Json fields;
    const char* text;
    Json facts;
    Json stories;
    Json unknowns;
    const char* stageAfter;
  };
  const std::vector<Case> cases = {
      {{}, "He did not reply to my text, and now I keep thinking he is done with me", {"He did not reply to my text"},
       {"and now I keep thinking he is done with me"}, Json::array(), "control_circle"},
      // Labels written with a colon win over a story cue inside the story.
      {{}, "Fact: he did not reply. Story: it means he is done with me", {"he did not reply."},
       {"it means he is done with me"}, Json::array(), "control_circle"},
      {{}, "He left early. Story in my head is he is angry. Unknowns: whether he was tired", {"He left early."},
       {"he is angry."}, {"whether he was tired"}, "control_circle"},
      {{{"facts", {"He left early"}}}, "I guess he hates being around me", {"He left early"},
       {"I guess he hates being around me"}, Json::array(), "control_circle"},
      {{{"facts", {"He left early"}}, {"stories", {"He hates me"}}}, "Maybe he was just tired tonight",
       {"He left early"}, {"He hates me"}, {"Maybe he was just tired tonight"}, "control_circle"},
  };
  for (const auto& c : cases) {
    Json fields = c.fields;
    fields["loopSummary"] = "I keep replaying the party";
    auto outcome = turn(type, "stress", stateAt(type, "facts_vs_story", fields), c.text);
    EXPECT_EQ(outcome.state["facts"], c.facts) << c.text;
    EXPECT_EQ(outcome.state["stories"], c.stories) << c.text;
    EXPECT_EQ(outcome.state["unknowns"], c.unknowns) << c.text;
    EXPECT_EQ(outcome.state["stage"], c.stageAfter) << c.text;
  }

  // control_circle needs both sides. One controllable holds the stage, and adding an
  // uncontrollable moves on to decision_rule.
  Json state = stateAt(type, "control_circle", {{"loopSummary", "I keep replaying the party"}});
  auto mine = turn(type, "stress", state, "I can apologise for leaving early");
  EXPECT_EQ(mine.state["controllables"], Json::array({"I can apologise for leaving early"}));
  EXPECT_EQ(mine.state["stage"], "control_circle");
  auto both = turn(type, "stress", mine.state, "Whether he forgives me");
  EXPECT_EQ(both.state["uncontrollables"], Json::array({"Whether he forgives me"}));
  EXPECT_EQ(both.state["stage"], "decision_rule");
  // A sentence with both sides is not split. Because it contains "cannot control", the whole
  // sentence goes into uncontrollables.
  auto mixed = turn(type, "stress", state, "I can rewrite it but I cannot control what they think");
  EXPECT_EQ(mixed.state["uncontrollables"], Json::array({"I can rewrite it but I cannot control what they think"}));
  // "I keep replaying the party" is a process-only opener (a process word, none of the anchor
  // words, few words), so the prefix quotes the latest message instead.
  EXPECT_EQ(mixed.replyText,
            "Staying with \"I can rewrite it but I cannot control what they think\", I still need one thing you can "
            "control in this situation.");

  // At most five distinct items are kept, case-insensitively.
  Json full = stateAt(type, "facts_vs_story", {{"facts", {"a one", "b two", "c three", "d four"}}, {"stories", {"s"}}});
  // Merging appends update items after the stored ones. "A ONE" is dropped as a duplicate of "a
  // one", "e five" fills the list to five, and "f six" is dropped at the cap.
  Json merged = type.mergeTurn(services, full, {{"stage", "facts_vs_story"}, {"updates", {{"facts", {"A ONE", "e five", "f six"}}}}},
                               "", kGuidedNow);
  EXPECT_EQ(merged["facts"], Json::array({"a one", "b two", "c three", "d four", "e five"}));
}

TEST_F(GuidedRulesTest, OverthinkingRecapAndCard) {
  const auto& type = overthinkingSessionType();
  Json state = stateAt(type, "complete",
                       {{"loopSummary", "I keep replaying the party"},
                        {"controllables", {"My apology", "My texts", "My time"}},
                        {"decisionRule", "If it is not urgent, I will stop looping tonight."},
                        {"nextAction", "Send one short message"},
                        {"stopCue", "Facts first, then stop."}});
  // The local recap joins the loop, rule, action and stop cue; the controllables are not part of
  // it.
  EXPECT_EQ(type.localRecap(services, state),
            "Loop: I keep replaying the party Rule: If it is not urgent, I will stop looping tonight. Action: Send one "
            "short message Stop cue: Facts first, then stop.");
  EXPECT_EQ(type.recapCard(services, state),
            Json({{"title", "Overthinking recap"},
                  {"summary", "I keep replaying the party"},
                  {"insight", "A cleaner rule here is If it is not urgent, I will stop looping tonight."},
                  {"nextStep", "Send one short message"},
                  {"rememberLine", "Facts first, then stop."}}));
  state["decisionRule"] = "";
  // With no decision rule, the insight falls back to the first two controllables.
  EXPECT_EQ(type.recapCard(services, state)["insight"], "You can move with My apology, My texts.");
  EXPECT_EQ(type.cardDetails(services, state)["keyLine"], "Loop: I keep replaying the party");
}

// The opener holds at loop_capture. The mixed control sentence also holds control_circle, because
// its whole text is taken as an uncontrollable, and the next message supplies the controllable.
TEST_F(GuidedOfflineTest, OverthinkingRunsFromLoopToRecapOnLocalTurns) {
  const std::string key = "thought_chat:ot-1:overthinkingSession";
  walk("ot-1", "stress", key,
       {{"I need to talk this through", "loop_capture", nullptr},
        {"I keep replaying what my boss said about my report", "facts_vs_story",
         "Let us separate facts from the story your mind is adding."},
        {"My boss said the report needs work, and now I keep thinking I will be fired", "control_circle",
         "Now split this into what you can control and what you cannot."},
        {"I can rewrite it tonight but I cannot control what my boss decides", "control_circle", nullptr},
        {"I can rewrite the summary tonight", "decision_rule",
         "Great. Choose one simple decision rule so you can move forward."},
        {"If I do not know, I will wait 24 hours.", "micro_action",
         "Pick one tiny action you can do in the next 5 to 10 minutes."},
        {"I will write it down and stop.", "close_loop",
         "Good momentum. Add one stop cue so this loop does not pull you back in."},
        {"Facts first, then stop.", "complete", "Nice work. Here is your overthinking breaker recap."}});
  Json state = stored(key);
  EXPECT_EQ(state["recap"],
            "Loop: I keep replaying what my boss said about my report Rule: If I do not know, I will wait 24 hours. "
            "Action: I will write it down and stop. Stop cue: Facts first, then stop.");
  EXPECT_EQ(state["facts"], Json::array({"My boss said the report needs work"}));
  EXPECT_EQ(state["controllables"], Json::array({"I can rewrite the summary tonight"}));
  EXPECT_EQ(indexEntry("ot-1")["recapCard"]["insight"], "A cleaner rule here is If I do not know, I will wait 24 hours.");
  // The header counts all seven overthinking stages, from loop_capture to complete.
  EXPECT_EQ(card("ot-1", "stress")["headerRight"], "Complete 7/7");
}

// A model answer that tries to finish the session at its first turn moves it one stage at most,
// for the CBT session too, and the request is the type's JSON-only frame.
TEST(GuidedModelAnswer, AFirstTurnThatClaimsTheEndIsClampedForCbtAnxietyAndOverthinking) {
  testing_support::CloudDouble cloud;
  IVRA_REQUIRE_CLOUD_DOUBLE(cloud);
  testing_support::ScopedEnvironment environment;
  cloud.configure(environment);
  auto core = testing_support::open_test_core();
  struct Case {
    const char* topic;
    const char* key;
    const char* text;
    const char* stageAfter;
    int maxTokens;
  };
  // Each row is a topic, its storage key, an opening message, the one stage it may reach and the
  // token limit its request must carry: 380 for cbt and 360 for the other two.
  const std::vector<Case> cases = {
      {"cbt", "cbtSession", "I think everyone at work thinks I am useless", "capture", 380},
      {"anxiety", "anxietyResetSession", "My chest is tight and I keep worrying about the interview", "body_scan", 360},
      {"stress", "overthinkingSession", "I keep replaying the meeting over and over in my head", "facts_vs_story", 360},
  };
  // The model answer claims completion, supplies a recap and asks for stage "complete" on the very
  // first turn.
  Json answer = {{"assistantText", "All done, here is your recap."}, {"stage", "complete"}, {"recap", "Done."}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The steered result is this answer serialised as JSON text in the "text" field, which is the
    // form the chat reply callable returns.
    cloud.steer_callable("ivraGenerateMainChatReply", {{"result", {{"text", answer.dump()}}}});
    std::string thread = std::string("jump-") + c.topic;
    Json result = core->call_and_wait("conversation.sendMessage", Json::array({thread, c.text, {{"topicKey", c.topic}}}));
    ASSERT_TRUE(result.contains("result")) << result.dump();
    Json value = core->call_and_wait("store.getItem", Json::array({"thought_chat:" + thread + ":" + c.key}))["result"];
    ASSERT_TRUE(value.is_string()) << c.topic;
    Json state = Json::parse(value.get<std::string>());
    // The stage may move only one step past the first, and the absent completedAt shows the
    // claimed completion was not applied.
    EXPECT_EQ(state["stage"], c.stageAfter) << c.topic;
    EXPECT_FALSE(state.contains("completedAt")) << c.topic;
    Json requests = cloud.seen()["requests"];
    // The CloudDouble keeps every request, so after each send the list grows by exactly one and
    // the newest entry is at index i.
    ASSERT_EQ(requests.size(), i + 1) << c.topic;
    // Every session type's request uses temperature 0.35 and opens its first message with the
    // strict-JSON instruction.
    EXPECT_EQ(requests[i]["data"]["temperature"], 0.35) << c.topic;
    EXPECT_EQ(requests[i]["data"]["maxTokens"], c.maxTokens) << c.topic;
    EXPECT_NE(requests[i]["data"]["messages"][0]["content"].get<std::string>().find("Return strict JSON only."),
              std::string::npos)
        << c.topic;
  }
}

}  // namespace
}  // namespace ivra::conversation::sessions::guided
