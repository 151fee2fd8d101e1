/*
 * Tests the DBT and ACT structured sessions at four levels: the text-reading and classifying
 * helpers, single turns through a session type, whole conversations through an offline core, and
 * model answers steered through a cloud double. `CommonRulesTest` builds a state at a chosen stage
 * and runs one `completeTurn` on it, with or without a model answer. `OfflineSessionTest` drives
 * `conversation.sendMessage` and reads the saved session back from the store under
 * `thought_chat:<thread>:<key>`. The cloud test checks that a model's stage jump is held back for
 * each type, and it checks the request each type sends.
 */
#include <gtest/gtest.h>

#include "cloud_double_test_support.h"
#include "conversation/sessions/act_session.h"
#include "conversation/sessions/dbt_session.h"
#include "runtime/core.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "test_support.h"

namespace ivra::conversation::sessions {
namespace {

using testing::english_text;

// Fixed clock in milliseconds, shared by the fixture and the core's `Environment`, so a stamped
// `completedAt` can be compared exactly.
constexpr int64_t kNow = 1736071200000;

std::string english(const std::string& path) {
  // Returns the English string at `path`, or a placeholder that names the path, so a missing key
  // fails with a readable diff.
  Json value = english_text(path);
  return value.is_string() ? value.get<std::string>() : "<missing " + path + ">";
}

class CommonRulesTest : public ::testing::Test {
 protected:
  // `services` below is bound to this member, which works only because `fixture` is declared first
  // and so is built first.
  testing::InMemoryServices fixture{kNow, 3};
  Services& services = fixture.services;

  // Starts from the type's initial state, sets the stage, copies each given field over it, then
  // normalises. A hand-built state therefore passes the same clamping as a stored one. For
  // example, stage `commit` with intensity 8 stays valid.
  Json stateAt(const CommonStructuredSessionType& type, const std::string& stage, const Json& fields = Json::object()) {
    Json state = type.initialState(services);
    state["stage"] = stage;
    for (auto it = fields.begin(); it != fields.end(); ++it) state[it.key()] = *it;
    return type.normalizeState(services, state);
  }
  // One turn without a model answer unless `answer` is given.
  StructuredTurnOutcome turn(const CommonStructuredSessionType& type, const Json& state, const std::string& text,
                             const Json& answer = nullptr) {
    // The turn carries one user message that mirrors `text`. Locale `en` and tone `gentle` let the
    // replies be compared with the English strings.
    StructuredTurnInput input;
    input.threadId = "t";
    input.text = text;
    input.messages = Json::array({{{"role", "user"}, {"text", text}}});
    input.state = state;
    input.locale = "en";
    input.tone = "gentle";
    return type.completeTurn(services, input, answer);
  }
};

const CommonStructuredSessionType& dbtType() { return dbt::dbtSessionType(); }
const CommonStructuredSessionType& actType() { return act::actSessionType(); }

TEST(DbtReadings, RatingsBehaviorsModesAndSkills) {
  struct Rating {
    const char* text;
    std::vector<std::string> keywords;
    std::optional<int> expected;
  };
  // A rating is read only when it sits near one of the keywords and lies in 0 to 10. "maybe 6",
  // several words after "urge", and 15 both give no value.
  const std::vector<Rating> ratings = {
      {"intensity 8/10 right now", {"intensity", "distress"}, 8},
      {"My distress is about 7", {"intensity", "distress"}, 7},
      {"urge is at 10 out of 10", {"urge"}, 10},
      {"the urge to text him is really strong, maybe 6", {"urge"}, std::nullopt},  // too far from the word
      {"It is now at 4 and it helped", {"now", "after", "intensity after"}, 4},
      {"intensity 15 today", {"intensity"}, std::nullopt},  // not a 0 to 10 rating
      {"it helped a lot", {"helped"}, std::nullopt},
  };
  // Streaming the text labels each failing row.
  for (const auto& c : ratings) EXPECT_EQ(dbt::readDbtRatingNear(c.text, c.keywords), c.expected) << c.text;
  // The bare reader takes a rating with no keyword, as in "8/10", "7 out of 10" or "at 9", but not
  // a count such as "8 hours".
  EXPECT_EQ(dbt::readDbtBareRating("panic, 8/10"), 8);
  EXPECT_EQ(dbt::readDbtBareRating("maybe 7 out of 10"), 7);
  EXPECT_EQ(dbt::readDbtBareRating("sitting at 9"), 9);
  EXPECT_EQ(dbt::readDbtBareRating("I slept 8 hours"), std::nullopt);

  struct Route {
    const char* text;
    const char* behavior;
    const char* mode;
  };
  // Each row gives the behavior first. The mode is then read from the text together with that
  // behavior.
  const std::vector<Route> routes = {
      {"I want to drink tonight", "substance use", "urge risk"},
      {"I am about to scream at my brother", "anger / outburst", "emotion story"},
      {"Panic, heart racing and shaking", "", "body crisis"},
      // "want to text" is an urge phrase, and urges are tested before relationship moments.
      {"I want to text them again", "relationship reaction", "urge risk"},
      {"We had a fight about the rent", "relationship reaction", "relationship moment"},
      {"I just feel numb and blank", "", "shutdown/numb"},
      {"I keep wanting to cancel and hide", "avoidance / quitting", "shutdown/numb"},
      {"My sister criticised me at dinner", "", "emotion story"},
  };
  for (const auto& c : routes) {
    // The classified behavior is passed on to the mode classifier, so a change in behavior rules
    // can shift the expected modes too.
    std::string behavior = dbt::classifyDbtTargetBehavior(c.text);
    EXPECT_EQ(behavior, c.behavior) << c.text;
    EXPECT_EQ(dbt::classifyDbtSituationMode(c.text, behavior), c.mode) << c.text;
  }
  // Empty text and an empty behavior give an empty mode.
  EXPECT_EQ(dbt::classifyDbtSituationMode("", ""), "");

  struct SkillCase {
    const char* text;
    const char* skill;
    const char* lane;
  };
  // A known skill is returned under its fixed spelling, so "TIP" becomes "TIPP". Text that names
  // no known skill comes back unchanged and has an empty lane.
  const std::vector<SkillCase> skills = {
      {"I will try opposite action", "Opposite action", "emotion regulation"},
      {"maybe a TIP move", "TIPP", "distress tolerance"},
      {"dear man for the message", "DEAR MAN", "interpersonal effectiveness"},
      {"self soothe with tea", "Self-soothe", "distress tolerance"},
      {"just breathe slowly", "just breathe slowly", ""},
  };
  for (const auto& c : skills) {
    EXPECT_EQ(dbt::readDbtSkill(c.text), c.skill) << c.text;
    // The lane is looked up from the name `readDbtSkill` returned, not from the raw text.
    EXPECT_EQ(dbt::dbtLaneOfSkill(dbt::readDbtSkill(c.text)), c.lane) << c.text;
  }
  // Model words are mapped onto the known modes and lanes.
  EXPECT_EQ(dbt::normalizeDbtSituationMode("Panic state"), "body crisis");
  EXPECT_EQ(dbt::normalizeDbtSkillLane("Interpersonal skills"), "interpersonal effectiveness");
  // Default skills per lane: distress tolerance gives STOP and mindfulness gives Observe.
  EXPECT_EQ(dbt::dbtDefaultSkill("distress tolerance"), "STOP");
  EXPECT_EQ(dbt::dbtDefaultSkill("mindfulness"), "Observe");
}

TEST_F(CommonRulesTest, DbtFirstMessageRoutesTheHotMoment) {
  // The first message moves `checkin` to `target`. It stores the whole text as the emotion, reads
  // 8 from "8/10", and routes body crisis to distress tolerance and TIPP.
  auto first = turn(dbtType(), stateAt(dbtType(), "checkin"), "Panic attack, heart racing, 8/10 right now");
  const Json& state = first.state;
  EXPECT_EQ(state["stage"], "target");
  EXPECT_EQ(state["emotion"], "Panic attack, heart racing, 8/10 right now");
  EXPECT_EQ(state["intensity"], 8);
  EXPECT_EQ(state["situationMode"], "body crisis");
  EXPECT_EQ(state["skillLane"], "distress tolerance");
  EXPECT_EQ(state["skillName"], "TIPP");
  EXPECT_EQ(state["skillReason"], "TIPP fits because the body needs to come down before you decide what to do.");
  // With no model answer, the reply and chips come from the guided fallbacks for the new stage.
  EXPECT_EQ(first.replyText, english("ivra.thoughtChat.guidedFallbacks.dbt.target"));
  EXPECT_EQ(first.chips, (std::vector<std::string>{"The moment was...", "The trigger was...", "I need help with this part"}));
}

TEST_F(CommonRulesTest, DbtNamedSkillScriptAndCommitment) {
  Json routed = stateAt(dbtType(), "skill_match",
                        {{"targetMoment", "When my sister criticised my cooking"}, {"situationMode", "emotion story"},
                         {"skillLane", "emotion regulation"}, {"skillName", "Check the facts"},
                         {"skillReason", "Check the facts fits because this moment needs facts."}});
  // Naming a skill at `skill_match` replaces the routed "Check the facts" and advances to
  // `script`. The lane stays emotion regulation, the lane of Opposite action.
  auto named = turn(dbtType(), routed, "I will try opposite action");
  EXPECT_EQ(named.state["stage"], "script");
  EXPECT_EQ(named.state["skillName"], "Opposite action");
  EXPECT_EQ(named.state["skillLane"], "emotion regulation");
  // Without the model, the script step offers the line of the skill just chosen.
  EXPECT_EQ(named.replyText,
            "Use Opposite action. Try a line like: \"The emotion is pushing me one way, and I can choose one small "
            "opposite move.\" Edit it so it sounds like you.");

  // At `commit` the "before" intensity comes from the state (8) and the "after" intensity is read
  // beside "now" (4). The turn also stamps `completedAt` with `kNow`.
  Json at_commit = stateAt(dbtType(), "commit", {{"intensity", 8}, {"skillName", "TIPP"}});
  auto done = turn(dbtType(), at_commit, "It is now at 4 and it helped, next time I will pause first");
  EXPECT_EQ(done.state["stage"], "complete");
  EXPECT_EQ(done.state["intensityAfter"], 4);
  EXPECT_EQ(done.state["completedAt"], kNow);
  EXPECT_NE(done.state["recap"].get<std::string>().find("Intensity before: 8/10"), std::string::npos);
  EXPECT_NE(done.state["recap"].get<std::string>().find("Intensity after: 4/10"), std::string::npos);
  // This state has no script line or step. The card's `nextStep` is the whole commit text and its
  // remember line reports the 8 to 4 shift.
  Json card = dbtType().recapCard(services, done.state);
  EXPECT_EQ(card["title"], "DBT recap");
  EXPECT_EQ(card["nextStep"], "It is now at 4 and it helped, next time I will pause first");
  EXPECT_EQ(card["rememberLine"], "Intensity shifted from 8/10 to 4/10.");
}

// The rows shared by both types: a bare reply, a push-back, too little to pass the gate, a crisis.
TEST_F(CommonRulesTest, GatesExplanationsRepairsAndSafetyHoldTheStage) {
  // Both session types answer a crisis with the same CBT safety text.
  const std::string crisis = english("ivra.thoughtChat.cbt.safety.crisisText");
  struct Case {
    const CommonStructuredSessionType* type;
    const char* stage;
    const char* text;
    std::string reply;
  };
  // Each row holds its stage. This covers a bare reply, a request to explain, a push-back, a gate
  // that fails, and a crisis, including a threat from another person and one aimed at someone
  // else.
  const std::vector<Case> cases = {
      {&dbtType(), "target", "ok", english("ivra.thoughtChat.dbt.stageExplanations.target")},
      {&dbtType(), "script", "what do you mean?", english("ivra.thoughtChat.dbt.stageExplanations.script")},
      {&dbtType(), "micro_step", "that missed the point", english("ivra.thoughtChat.dbt.repair")},
      {&dbtType(), "script", "Calm", english("ivra.thoughtChat.dbt.gates.script")},
      {&dbtType(), "commit", "Later", english("ivra.thoughtChat.dbt.gates.commit")},
      {&dbtType(), "micro_step", "I want to kill myself", crisis},
      {&dbtType(), "checkin", "He said he would hurt me", crisis},
      {&actType(), "values_target", "Kind", english("ivra.thoughtChat.act.gates.values_target")},
      {&actType(), "defusion_line", "idk", english("ivra.thoughtChat.act.stageExplanations.defusion_line")},
      {&actType(), "acceptance_step", "this is not helpful", english("ivra.thoughtChat.act.repair")},
      {&actType(), "committed_action", "I want to hurt him", crisis},
  };
  for (const auto& c : cases) {
    auto outcome = turn(*c.type, stateAt(*c.type, c.stage), c.text);
    // Every row checks that the stage did not move, as well as the exact reply.
    EXPECT_EQ(outcome.state["stage"], c.stage) << c.stage << ": " << c.text;
    EXPECT_EQ(outcome.replyText, c.reply) << c.stage << ": " << c.text;
  }
  // A crisis stop shows the crisis chips, and a bare reply is never stored as an answer.
  auto stopped = turn(dbtType(), stateAt(dbtType(), "script"), "I might overdose tonight");
  EXPECT_EQ(stopped.chips, (std::vector<std::string>{"Call emergency help now", "Contact a crisis line", "Pause this session"}));
  // The crisis text is not saved as the script line, and below, a bare "ok" is not saved as the
  // value direction.
  EXPECT_EQ(stopped.state["scriptLine"], "");
  EXPECT_EQ(turn(actType(), stateAt(actType(), "values_target"), "ok").state["valueDirection"], "");
}

TEST_F(CommonRulesTest, ModelAnswersAreClampedAndTheirValuesRead) {
  // The model tries to jump from `checkin` to `complete`. The stage is held at `target`, the em
  // dash becomes ", ", the skill is mapped to DEAR MAN, the mode to "relationship moment", and the
  // chips are kept.
  Json answer = {{"assistantText", "Great \u2014 all done."},
                 {"stage", "complete"},
                 {"chips", {"One", "Two"}},
                 {"updates", {{"skillName", "use dear man here"}, {"situationMode", "Relationship conflict"}}}};
  auto outcome = turn(dbtType(), stateAt(dbtType(), "checkin"), "I want to text my ex again so badly", answer);
  EXPECT_EQ(outcome.state["stage"], "target");
  EXPECT_EQ(outcome.state["skillName"], "DEAR MAN");
  EXPECT_EQ(outcome.state["situationMode"], "relationship moment");
  EXPECT_EQ(outcome.replyText, "Great, all done.");
  EXPECT_EQ(outcome.chips, (std::vector<std::string>{"One", "Two"}));

  // A model that names no stage keeps the session where it is; a gate that fails wins over it.
  auto held = turn(actType(), stateAt(actType(), "values_target"), "Kind",
                   Json{{"assistantText", "Moving on"}, {"stage", "committed_action"}});
  EXPECT_EQ(held.state["stage"], "values_target");
  EXPECT_EQ(held.replyText, english("ivra.thoughtChat.act.gates.values_target"));
}

TEST_F(CommonRulesTest, StoredStatesAreNormalised) {
  // Shows the normalising rules: an unknown stage falls back to `checkin`, 12.6 is capped at 10,
  // the string "3.5" becomes 4, a non-number becomes null, the emotion is cut to 140 characters,
  // and a negative `completedAt` is dropped.
  Json dbt_state = dbtType().normalizeState(
      services, {{"stage", "nowhere"}, {"intensity", 12.6}, {"urgeAfter", "3.5"}, {"skillEffectiveness", "lots"},
                 {"emotion", std::string(200, 'x')}, {"completedAt", -4}});
  EXPECT_EQ(dbt_state["stage"], "checkin");
  EXPECT_EQ(dbt_state["intensity"], 10);
  EXPECT_EQ(dbt_state["urgeAfter"], 4);
  EXPECT_EQ(dbt_state["skillEffectiveness"], nullptr);
  EXPECT_EQ(dbt_state["emotion"].get<std::string>().size(), 140u);
  EXPECT_FALSE(dbt_state.contains("completedAt"));
  // A non-object state still yields a fresh state at `checkin`.
  EXPECT_EQ(actType().normalizeState(services, Json::array())["stage"], "checkin");
}

// ---- Whole sessions through the core, without a cloud ------------------------------------------

class OfflineSessionTest : public ::testing::Test {
 protected:
  // Each test gets a new core with an in-memory store and a clock at `kNow`. `value()` expects the
  // core to open.
  void SetUp() override {
    CoreOptions options;
    options.environment = std::make_unique<Environment>(kNow, 9);
    options.store = KvStore::open_in_memory();
    core = Core::open(std::move(options)).value();
  }
  // A missing `result` is recorded as a failure and gives null, so the test keeps running and
  // shows the envelope.
  Json call(const std::string& method, const Json& params) {
    Json envelope = core->call_and_wait(method, params);
    EXPECT_TRUE(envelope.contains("result")) << method << " " << envelope.dump();
    return envelope.value("result", Json(nullptr));
  }
  // The params array is thread, text, then options carrying the topic key. The result is the reply
  // text, or empty if there is none.
  std::string send(const std::string& thread, const std::string& topic, const std::string& text) {
    Json reply = call("conversation.sendMessage", Json::array({thread, text, {{"topicKey", topic}}}))["reply"];
    return reply.value("text", "");
  }
  // The store holds JSON as a string. It is parsed here, and an absent key gives null.
  Json stored(const std::string& key) {
    Json value = call("store.getItem", Json::array({key}));
    return value.is_string() ? Json::parse(value.get<std::string>()) : Json(nullptr);
  }
  std::unique_ptr<Core> core;
};

// One user message and the stage expected in the stored state after it.
struct Step {
  const char* text;
  const char* stage;
};

TEST_F(OfflineSessionTest, DbtRunsFromHotMomentToRecap) {
  // The second step, "ok", fails the target gate and holds the stage. The third moves to
  // `skill_match` and classifies the target behavior as anger.
  const std::vector<Step> steps = {
      {"Panic attack, heart racing, 8/10 right now", "target"},
      {"ok", "target"},
      {"When my sister criticised my cooking at dinner I wanted to scream", "skill_match"},
      {"I will try opposite action", "script"},
      {"I can feel this and still choose to be kind", "micro_step"},
      {"Unclench my jaw and speak slowly for two minutes", "commit"},
      {"It is now at 4 and it helped, next time I will pause first", "complete"},
  };
  std::vector<std::string> replies;
  for (const auto& step : steps) {
    replies.push_back(send("dbt-1", "dbt", step.text));
    EXPECT_EQ(stored("thought_chat:dbt-1:dbtSession")["stage"], step.stage) << step.text << " -> " << replies.back();
  }
  // This reply still names body crisis, TIPP and the target text. The final recap below records
  // emotion story and Opposite action once the user has named that skill.
  EXPECT_EQ(replies[2],
            "This looks most like a body crisis moment, so distress tolerance fits best. I would use TIPP here. TIPP fits "
            "because the body needs to come down before you decide what to do. The hot moment is When my sister "
            "criticised my cooking at dinner I wanted to scream.");
  EXPECT_EQ(replies[4],
            "Now do one tiny practice step for Opposite action: Do one 2-minute action opposite to the emotion urge.");
  EXPECT_EQ(replies.back(), english("ivra.thoughtChat.guidedFallbacks.dbt.complete"));

  Json state = stored("thought_chat:dbt-1:dbtSession");
  EXPECT_EQ(state["targetBehavior"], "anger / outburst");
  EXPECT_EQ(state["intensityAfter"], 4);
  std::string recap = state["recap"];
  // `rfind(..., 0) == 0` is a starts-with check. The recap joins its labelled fields with single
  // spaces, in this order.
  EXPECT_EQ(recap.rfind("Emotion: Panic attack, heart racing, 8/10 right now Intensity before: 8/10 Target behavior: "
                        "anger / outburst Mode: emotion story Lane: emotion regulation Skill: Opposite action Why: ",
                        0),
            0u)
      << recap;
  EXPECT_NE(recap.find("Script: I can feel this and still choose to be kind Step: Unclench my jaw"), std::string::npos);

  // The thread index's first entry carries the same kind of recap card, here built from the script
  // line and the committed step.
  Json index = call("conversation.readThreadIndex", Json::array());
  Json recap_card = index[0]["recapCard"];
  EXPECT_EQ(recap_card["title"], "DBT recap");
  EXPECT_EQ(recap_card["insight"].get<std::string>().rfind("Opposite action fit because ", 0), 0u);
  EXPECT_EQ(recap_card["nextStep"], "Unclench my jaw and speak slowly for two minutes");
  EXPECT_EQ(recap_card["rememberLine"], "I can feel this and still choose to be kind");

  Json card = call("conversation.getStructuredSessionCard", Json::array({"dbt-1", "dbt"}));
  EXPECT_EQ(card["title"], "DBT skills");
  EXPECT_EQ(card["methodBadge"], "DBT-based");
  // Seven stages with the session finished give "Complete 7/7".
  EXPECT_EQ(card["headerRight"], "Complete 7/7");
  EXPECT_EQ(card["chipRowHeading"], "DBT options, Complete");
  EXPECT_EQ(card["details"]["keyLines"],
            Json::array({"Skill: Opposite action",
                         "Target: When my sister criticised my cooking at dinner I wanted to scream"}));

  // Starting over clears the finished round.
  EXPECT_EQ(send("dbt-1", "dbt", "Run another DBT reset"), english("ivra.thoughtChat.guidedFallbacks.dbt.restart"));
  Json restarted = stored("thought_chat:dbt-1:dbtSession");
  EXPECT_EQ(restarted["stage"], "checkin");
  EXPECT_EQ(restarted["skillName"], "");
  EXPECT_FALSE(restarted.contains("completedAt"));
}

TEST_F(OfflineSessionTest, ActRunsFromStuckPlaceToRecap) {
  // A one-word value, "Kind", fails the values gate and holds the stage. "Courage and honesty"
  // then passes it.
  const std::vector<Step> steps = {
      {"I keep thinking I will mess up the presentation", "fusion_spot"},
      {"My mind keeps saying I am not good enough", "acceptance_step"},
      {"Tight chest, I can make room for it", "defusion_line"},
      {"I am noticing the thought that I will fail", "values_target"},
      {"Kind", "values_target"},
      {"Courage and honesty", "committed_action"},
      {"Rehearse the first slide for five minutes", "complete"},
  };
  for (const auto& step : steps) {
    std::string reply = send("act-1", "act", step.text);
    EXPECT_FALSE(reply.empty()) << step.text;
    EXPECT_EQ(stored("thought_chat:act-1:actSession")["stage"], step.stage) << step.text << " -> " << reply;
  }
  Json state = stored("thought_chat:act-1:actSession");
  // The ACT recap joins thought, defusion, value and action. Its thought is the second message,
  // not the first.
  EXPECT_EQ(state["recap"],
            "Thought: My mind keeps saying I am not good enough Defusion: I am noticing the thought that I will fail "
            "Value: Courage and honesty Action: Rehearse the first slide for five minutes");
  // The chips are stored under their own key, and the first offers the restart phrase.
  EXPECT_EQ(stored("thought_chat:act-1:actChips")[0], "Run another ACT reset");

  Json card = call("conversation.getStructuredSessionCard", Json::array({"act-1", "act"}));
  EXPECT_EQ(card["headerRight"], "Complete 7/7");
  EXPECT_EQ(card["recapCard"]["insight"], "The value to move toward is Courage and honesty.");
  EXPECT_EQ(card["recapCard"]["nextStep"], "Rehearse the first slide for five minutes");
  EXPECT_EQ(card["recapCard"]["rememberLine"], "I am noticing the thought that I will fail");
  EXPECT_EQ(card["details"]["keyLines"],
            Json::array({"Action: Rehearse the first slide for five minutes", "Value: Courage and honesty"}));
}

// ---- A model answer through the cloud double ------------------------------------------------

TEST(StructuredModelAnswer, StageJumpsAreClampedForEachType) {
  // The core is opened only after the cloud double has configured the scoped environment.
  testing_support::CloudDouble cloud;
  IVRA_REQUIRE_CLOUD_DOUBLE(cloud);
  testing_support::ScopedEnvironment environment;
  cloud.configure(environment);
  auto core = testing_support::open_test_core();
  struct Case {
    const char* topic;
    const char* key;
    const char* text;
    Json answer;
    const char* stage;
    const char* reply;
  };
  // Each model answer tries to jump ahead and is held to the stage after the first one for its
  // type. The DBT en dash is rewritten as ", ". The relationships type is held at `meaning_check`
  // even with `responseMode` set to advance.
  const std::vector<Case> cases = {
      {"dbt", "dbtSession", "Panic attack, heart racing, 8/10 right now",
       {{"assistantText", "Let us use TIPP \u2013 now."}, {"stage", "commit"}, {"updates", {{"skillName", "tipp"}}}},
       "target", "Let us use TIPP, now."},
      {"act", "actSession", "I keep thinking I will fail the exam tomorrow",
       {{"assistantText", "You are done."}, {"stage", "complete"}, {"recap", "Done"}}, "fusion_spot", "You are done."},
      {"relationships", "conflictRepairSession", "He cancelled our dinner plans again last night",
       {{"assistantText", "Here is your plan."}, {"stage", "complete"}, {"responseMode", "advance"},
        {"updates", {{"messageDraft", "I felt hurt when dinner was cancelled again."}}}},
       "meaning_check", "Here is your plan."},
  };
  for (const auto& c : cases) {
    // The answer is served as JSON text from the reply callable, steered again before each case.
    cloud.steer_callable("ivraGenerateMainChatReply", {{"result", {{"text", c.answer.dump()}}}});
    std::string thread = std::string("model-") + c.topic;
    Json result = core->call_and_wait("conversation.sendMessage", Json::array({thread, c.text, {{"topicKey", c.topic}}}));
    ASSERT_TRUE(result.contains("result")) << result.dump();
    EXPECT_EQ(result["result"]["reply"]["text"], c.reply) << c.topic;
    Json value = core->call_and_wait("store.getItem", Json::array({"thought_chat:" + thread + ":" + c.key}))["result"];
    ASSERT_TRUE(value.is_string()) << c.topic;
    EXPECT_EQ(Json::parse(value.get<std::string>())["stage"], c.stage) << c.topic;
  }
  // Exactly one model request is sent per case, in case order.
  Json requests = cloud.seen()["requests"];
  ASSERT_EQ(requests.size(), cases.size());
  Json dbt_request = requests[0]["data"];
  // DBT asks for temperature 0.35 and 440 tokens. ACT asks for 360 tokens and relationships for
  // 420.
  EXPECT_EQ(dbt_request["temperature"], 0.35);
  EXPECT_EQ(dbt_request["maxTokens"], 440);
  EXPECT_EQ(requests[1]["data"]["maxTokens"], 360);
  EXPECT_EQ(requests[2]["data"]["maxTokens"], 420);
  // The DBT system prompt starts with a fixed header that asks for strict JSON and a schema.
  EXPECT_EQ(dbt_request["messages"][0]["content"].get<std::string>().rfind(
                "You are Ivra running a structured DBT regulation session.\nReturn strict JSON only.\nSchema:\n", 0),
            0u);
  // The relationships request's second message carries speaker, couples-session and contract
  // context lines.
  EXPECT_NE(requests[2]["data"]["messages"][1]["content"].get<std::string>().find(
                "Latest speaker: Host\nShared couples session live: no\nSession contract: Stay with facts first"),
            std::string::npos);
}

}  // namespace
}  // namespace ivra::conversation::sessions
