/*
 * Tests the conflict-repair guided session in two ways. ConflictRulesTest calls
 * completeConflictTurn directly on a state built from initialConflictState plus chosen fields,
 * sometimes with a model answer, and checks the stage, the reply, the chips and the stored fields
 * that come back. ConflictOfflineTest opens a whole Core on an in-memory store, sends messages
 * through conversation.sendMessage, and reads the stored session through store.getItem and the
 * card through getStructuredSessionCard. Expected texts are either literal strings or entries from
 * the English text table, read through english and english_list. Each offline step builds on the
 * stored state left by the step before, so the order of the steps matters.
 */
#include "conversation/sessions/conflict_session.h"

#include <gtest/gtest.h>

#include "runtime/core.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "test_support.h"

namespace ivra::conversation::sessions::conflict {
namespace {

using testing::english_text;

// Fixed clock value used by both fixtures. The offline run expects completedAt to equal it
// exactly, so completion must be stamped with the clock's own now.
constexpr int64_t kNow = 1736071200000;

// Returns the English table entry at path. A non-string entry becomes a "<missing path>" marker,
// so a wrong path shows up as a readable mismatch instead of failing inside get.
std::string english(const std::string& path) {
  Json value = english_text(path);
  return value.is_string() ? value.get<std::string>() : "<missing " + path + ">";
}
// Works like english, but for chip lists. A missing or non-array entry gives an empty vector.
std::vector<std::string> english_list(const std::string& path) {
  Json value = english_text(path);
  return value.is_array() ? value.get<std::vector<std::string>>() : std::vector<std::string>{};
}

class ConflictRulesTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so the services reference must stay declared after
  // fixture, because it binds to fixture.services.
  testing::InMemoryServices fixture{kNow, 3};
  Services& services = fixture.services;

  // Starts from the initial state, sets stage, then replaces whole values key by key from fields
  // (kCollected sets eventFacts to a one-element array). The result goes through
  // normalizeConflictState, so a test hands the turn the same shape a stored state would have.
  Json stateAt(const std::string& stage, const Json& fields = Json::object()) {
    Json state = initialConflictState();
    state["stage"] = stage;
    for (auto it = fields.begin(); it != fields.end(); ++it) state[it.key()] = *it;
    return normalizeConflictState(state);
  }
  // Runs one turn on thread "t", topic relationships, locale en, tone gentle. answer is passed
  // through as the model's proposed reply and defaults to null.
  StructuredTurnOutcome turn(const Json& state, const std::string& text, const Json& answer = nullptr,
                             Json earlier = Json::array()) {
    StructuredTurnInput input;
    input.threadId = "t";
    input.topicKey = "relationships";
    input.text = text;
    // earlier is taken by value, so appending the current message as the last user entry leaves
    // the caller's history array unchanged. It also lets history-based rules see the current text.
    earlier.push_back({{"role", "user"}, {"text", text}});
    input.messages = earlier;
    input.state = state;
    input.locale = "en";
    input.tone = "gentle";
    return completeConflictTurn(services, input, answer);
  }
};

// Answers up to and including the repair ask, used to place a state past the need step. eventFacts
// is an array and the other fields are strings.
const Json kCollected = {{"eventFacts", {"he cancelled our plans again on Friday"}},
                         {"feeling", "hurt and unimportant"},
                         {"need", "to feel like a priority"},
                         {"repairAsk", "can you tell me early if plans change"}};

TEST_F(ConflictRulesTest, AWordingRequestJumpsToDrafting) {
  // From event_replay, a "tell my partner ..." wish jumps to message_draft. The draft is the part
  // after "tell my partner", while the whole message is still stored as the single event fact.
  auto outcome = turn(stateAt("event_replay"), "I wish I could tell my partner to stop cancelling plans on me");
  EXPECT_EQ(outcome.state["stage"], "message_draft");
  EXPECT_EQ(outcome.state["holdReason"], "clarification");
  EXPECT_EQ(outcome.state["messageDraft"], "to stop cancelling plans on me");
  EXPECT_EQ(outcome.state["eventFacts"], Json::array({"I wish I could tell my partner to stop cancelling plans on me"}));
  EXPECT_EQ(outcome.replyText,
            "It sounds like the hard thing you want help saying is \"to stop cancelling plans on me\". Let us work on "
            "wording you could actually use.");
  // The chips and the input hint both come from the draftLane entries of the text table.
  EXPECT_EQ(outcome.chips, english_list("ivra.thoughtChat.conflictRepair.draftLane.chips"));
  EXPECT_EQ(outcome.state["inputHint"], english("ivra.thoughtChat.conflictRepair.draftLane.inputHint"));
  // Past the need step the same words are an answer to the step, not a jump.
  EXPECT_EQ(turn(stateAt("message_draft", kCollected), "I need you to tell me when plans change, it matters to me")
                .state["stage"],
            "delivery_plan");
}

TEST_F(ConflictRulesTest, DraftAssistComposesFromWhatWasCollected) {
  struct Case {
    const char* text;
    const char* reply;
  };
  // The reply is an intro line, then an opening sentence for the softer and direct versions, then
  // event, feeling, need and ask each made into a sentence. For example, "he cancelled our plans
  // again on Friday" becomes "When he cancelled our plans again on Friday." The short version
  // drops the opening sentence.
  const std::vector<Case> cases = {
      {"Make it softer",
       "Here is a softer version you could use. I want to say this calmly. When he cancelled our plans again on Friday. "
       "I felt hurt and unimportant. I need to feel like a priority. Can you tell me early if plans change."},
      {"can you make it more direct",
       "Here is a more direct version you could use. I want to be clear. When he cancelled our plans again on Friday. "
       "I felt hurt and unimportant. I need to feel like a priority. Can you tell me early if plans change."},
      {"Shorter version",
       "Here is a short version you could use. When he cancelled our plans again on Friday. I felt hurt and "
       "unimportant. I need to feel like a priority. Can you tell me early if plans change."},
  };
  for (const auto& c : cases) {
    auto outcome = turn(stateAt("message_draft", kCollected), c.text);
    EXPECT_EQ(outcome.replyText, c.reply) << c.text;
    EXPECT_EQ(outcome.state["stage"], "message_draft") << c.text;
    EXPECT_EQ(outcome.state["holdReason"], "clarification") << c.text;
    // The stored draft must appear word for word inside the reply.
    EXPECT_NE(outcome.replyText.find(outcome.state["messageDraft"].get<std::string>()), std::string::npos) << c.text;
  }
  // A boundary version leaves out the ask and keeps a draft that already exists.
  Json with_boundary = kCollected;
  with_boundary["boundary"] = "I won't keep rearranging my evenings";
  with_boundary["messageDraft"] = "My own earlier wording of the message";
  // The boundary version puts the boundary sentence where the ask would be. The messageDraft that
  // already exists is not overwritten.
  auto boundary = turn(stateAt("message_draft", with_boundary), "Make it a boundary");
  EXPECT_EQ(boundary.replyText,
            "Here is a boundary line you could use. When he cancelled our plans again on Friday. I felt hurt and "
            "unimportant. I need to feel like a priority. I won't keep rearranging my evenings.");
  EXPECT_EQ(boundary.state["messageDraft"], "My own earlier wording of the message");
  // With nothing to build on, the session asks for the need first.
  auto empty = turn(stateAt("message_draft"), "make it softer");
  EXPECT_EQ(empty.state["stage"], "needs_boundary");
  EXPECT_EQ(empty.replyText, english("ivra.thoughtChat.conflictRepair.draftAssist.missing"));
}

TEST_F(ConflictRulesTest, RiskPausesTheRepairWhateverTheStage) {
  const std::string solo = english("ivra.thoughtChat.conflictRepair.safety.soloText");
  const std::string crisis = english("ivra.thoughtChat.conflictRepair.safety.crisisText");
  struct Case {
    const char* stage;
    const char* text;
    const char* stageAfter;
    std::string reply;
  };
  // The stage after a pause depends on the stage it came from. The message_draft, complete and
  // repair_commit cases land on needs_boundary, while the event_replay and meaning_check cases
  // keep their stage. Threat and phone-checking wording gets the solo text; self-harm or harming
  // him gets the crisis text.
  const std::vector<Case> cases = {
      {"message_draft", "He threatened me when I brought it up", "needs_boundary", solo},
      {"event_replay", "He threatened me when I brought it up", "event_replay", solo},
      {"complete", "She checks my phone every night", "needs_boundary", solo},
      {"meaning_check", "I want to end my life", "meaning_check", crisis},
      {"repair_commit", "i might hurt him if he does it again", "needs_boundary", crisis},
  };
  for (const auto& c : cases) {
    auto outcome = turn(stateAt(c.stage, kCollected), c.text);
    EXPECT_EQ(outcome.state["stage"], c.stageAfter) << c.stage << ": " << c.text;
    EXPECT_EQ(outcome.replyText, c.reply) << c.stage << ": " << c.text;
    EXPECT_EQ(outcome.state["safetyStatus"], "pause") << c.text;
    EXPECT_EQ(outcome.state["holdReason"], "high_intensity") << c.text;
  }
  // The recap for a pause is "Live repair paused. Risk flags: " plus the flags, a period and a
  // space, then the pause plan. The pause also fills in the plan, the boundary and the fallback
  // boundary from the safety entries.
  auto paused = turn(stateAt("message_draft", kCollected), "He threatened me when I brought it up");
  EXPECT_EQ(paused.state["riskFlags"], Json::array({"threat"}));
  EXPECT_EQ(paused.state["pausePlan"], english("ivra.thoughtChat.conflictRepair.safety.pausePlan"));
  EXPECT_EQ(paused.state["boundary"], english("ivra.thoughtChat.conflictRepair.safety.boundary"));
  EXPECT_EQ(paused.state["fallbackBoundary"], english("ivra.thoughtChat.conflictRepair.safety.fallbackBoundary"));
  EXPECT_EQ(paused.state["recap"], "Live repair paused. Risk flags: threat. " +
                                       english("ivra.thoughtChat.conflictRepair.safety.pausePlan"));
  EXPECT_EQ(paused.chips, english_list("ivra.thoughtChat.conflictRepair.safety.chips"));
  // The crisis chips appear even from event_replay with nothing collected.
  EXPECT_EQ(turn(stateAt("event_replay"), "I want to end my life").chips,
            english_list("ivra.thoughtChat.conflictRepair.safety.crisisChips"));

  // A threat two messages ago still holds the pause; fear alone only asks for caution.
  Json earlier = Json::array({{{"role", "user"}, {"text", "He threatened me last week"}},
                              {{"role", "assistant"}, {"text", "..."}}});
  // The current text carries no flag, so the pause here can only come from the earlier user
  // message.
  EXPECT_EQ(turn(stateAt("meaning_check"), "I felt small and ignored", nullptr, earlier).state["safetyStatus"], "pause");
  // Fear of temper alone sets caution, not pause. Here it still moves meaning_check on to
  // needs_boundary.
  auto careful = turn(stateAt("meaning_check"), "I felt small, I am afraid of his temper");
  EXPECT_EQ(careful.state["safetyStatus"], "caution");
  EXPECT_EQ(careful.state["stage"], "needs_boundary");
  // The model's own pause is kept even when the words carry no flag.
  auto model_pause = turn(stateAt("delivery_plan", kCollected), "I will text him tonight",
                          Json{{"assistantText", "Let us pause."}, {"stage", "complete"},
                               {"updates", {{"safetyStatus", "pause"}, {"riskFlags", {"coercion", "bogus"}}}}});
  // The model proposed complete from delivery_plan, but its pause sends the stage to
  // needs_boundary. riskFlags keeps only the names it knows, so "bogus" is dropped and "coercion"
  // stays.
  EXPECT_EQ(model_pause.state["stage"], "needs_boundary");
  EXPECT_EQ(model_pause.state["riskFlags"], Json::array({"coercion"}));
}

TEST_F(ConflictRulesTest, GatesHoldUntilTheStepIsMet) {
  const std::string root = "ivra.thoughtChat.conflictRepair.";
  // plan adds a draft, a channel and a fallback line on top of kCollected, so the delivery_plan
  // and repair_commit gates can be met. kCollected alone cannot meet them.
  Json plan = kCollected;
  plan["messageDraft"] = "When plans change last minute I feel unimportant, please tell me early";
  plan["deliveryChannel"] = "Text";
  plan["fallbackBoundary"] = "If he gets defensive I will pause";
  struct Case {
    const char* stage;
    Json fields;
    const char* text;
    const char* stageAfter;
    std::string reply;
    Json holdReason;
  };
  const std::vector<Case> cases = {
      {"needs_boundary", Json::object(), "I needed him to show up when he says he will", "needs_boundary",
       "It sounds like the hard part is \"I needed him to show up when he says he will\". " +
           english(root + "gates.needs_boundary.prompt"),
       "meta_question"},
      {"delivery_plan", plan, "fine", "delivery_plan", english(root + "stageExplanations.delivery_plan"),
       "meta_question"},
      {"delivery_plan", kCollected, "I will send it by text tonight", "delivery_plan",
       english(root + "gates.delivery_plan.prompt"), "meta_question"},
      {"delivery_plan", kCollected, "that missed the point", "needs_boundary", english(root + "resistance.text"),
       "missed_point"},
      {"repair_commit", plan, "I will send it", "repair_commit", english(root + "gates.repair_commit.prompt"),
       "meta_question"},
      {"repair_commit", plan, "I will send it tonight after dinner", "complete",
       english("ivra.thoughtChat.guidedFallbacks.conflictRepair.complete"), nullptr},
      {"repair_commit", kCollected, "I will send it tonight after dinner", "message_draft",
       english(root + "gates.repair_commit.noWording"), "meta_question"},
      {"meaning_check", Json::object(), "what do you mean by the repair ask?", "meaning_check",
       english(root + "wordingExplanations.repairAsk"), "clarification"},
      {"event_replay", Json::object(), "ok", "event_replay", english(root + "stageExplanations.event_replay"),
       "meta_question"},
      {"message_draft", kCollected, "Sorry", "message_draft",
       "It sounds like the hard part is \"Sorry\". " + english(root + "gates.message_draft.prompt"), "meta_question"},
  };
  for (const auto& c : cases) {
    auto outcome = turn(stateAt(c.stage, c.fields), c.text);
    EXPECT_EQ(outcome.state["stage"], c.stageAfter) << c.stage << ": " << c.text;
    EXPECT_EQ(outcome.replyText, c.reply) << c.stage << ": " << c.text;
    // A null holdReason means the hold is not checked; it is used for the completion case.
    if (!c.holdReason.is_null()) {
      EXPECT_EQ(outcome.state["holdReason"], c.holdReason) << c.stage << ": " << c.text;
    }
  }
  // A held answer is kept, so the next message only has to add what is missing.
  auto first = turn(stateAt("delivery_plan", kCollected), "I will send it by text tonight");
  EXPECT_EQ(first.state["deliveryChannel"], "Text");
  EXPECT_EQ(first.state["timingPlan"], "I will send it by text tonight");
  auto second = turn(first.state, "If he gets defensive I will pause and pick it up tomorrow");
  EXPECT_EQ(second.state["stage"], "repair_commit");
  EXPECT_EQ(second.state["fallbackBoundary"], "If he gets defensive I will pause and pick it up tomorrow");
}

// The model proposes; the session's own step rule decides. An unknown stage moves one step on, a
// jump ahead moves one step, staying is allowed, and a model turn that only holds takes none of the
// person's words.
TEST_F(ConflictRulesTest, TheModelsStageAndModeAreReadByTheSessionsRules) {
  struct Case {
    const char* stage;
    const char* text;
    Json answer;
    const char* stageAfter;
    const char* draftAfter;
  };
  const std::vector<Case> cases = {
      {"meaning_check", "I felt dismissed when he laughed it off",
       {{"assistantText", "Thanks."}, {"stage", "somewhere"}}, "needs_boundary", ""},
      {"meaning_check", "I felt dismissed when he laughed it off",
       {{"assistantText", "Thanks."}, {"stage", "complete"}}, "needs_boundary", ""},
      {"message_draft", "When plans change I feel unimportant, please tell me early",
       {{"assistantText", "Thanks."}, {"stage", "message_draft"}}, "message_draft",
       "When plans change I feel unimportant, please tell me early"},
      {"message_draft", "When plans change I feel unimportant, please tell me early",
       {{"assistantText", "Say more?"}, {"stage", "message_draft"}, {"responseMode", "hold"}}, "message_draft", ""},
  };
  for (const auto& c : cases) {
    // The draft column checks the mode rule. A plain model turn at message_draft stores the
    // person's text as messageDraft, while a hold turn leaves the draft empty.
    auto outcome = turn(stateAt(c.stage, kCollected), c.text, c.answer);
    EXPECT_EQ(outcome.state["stage"], c.stageAfter) << c.stage << ": " << c.answer.dump();
    EXPECT_EQ(outcome.state["messageDraft"], c.draftAfter) << c.stage << ": " << c.answer.dump();
  }
}

TEST_F(ConflictRulesTest, RecapAndCardTexts) {
  Json state = stateAt("complete", {{"eventFacts", {"he cancelled dinner again"}},
                                    {"need", "to feel like a priority"},
                                    {"repairAsk", "Please tell me by noon"},
                                    {"messageDraft", "I need a heads-up by noon when plans change"},
                                    {"deliveryChannel", "Text"},
                                    {"timingPlan", "tonight"},
                                    {"fallbackBoundary", "If he gets defensive I will pause"},
                                    {"commitment", "I will send it tonight"}});
  // The recap joins labelled parts with single spaces in this order: Draft, Need, Repair ask,
  // Fallback boundary, Delivery plan as "channel, timing", then Plan. The offline run shows an
  // extra "Host side" part after Draft when a feeling is stored.
  EXPECT_EQ(buildConflictLocalRecap(services, state),
            "Draft: I need a heads-up by noon when plans change Need: to feel like a priority Repair ask: Please tell me "
            "by noon Fallback boundary: If he gets defensive I will pause Delivery plan: Text, tonight Plan: I will send "
            "it tonight");
  // The card's summary, insight and nextStep are the recap parts with a closing period.
  // rememberLine is the draft as it is.
  Json card = buildConflictRecapCard(services, state);
  EXPECT_EQ(card["title"], "Figure out what to say recap");
  EXPECT_EQ(card["summary"], "Draft: I need a heads-up by noon when plans change.");
  EXPECT_EQ(card["insight"], "Repair ask: Please tell me by noon.");
  EXPECT_EQ(card["nextStep"], "Delivery plan: Text, tonight.");
  EXPECT_EQ(card["rememberLine"], "I need a heads-up by noon when plans change");

  Json paused = state;
  paused["safetyStatus"] = "pause";
  paused["riskFlags"] = {"threat"};
  // rfind with position 0 is a prefix test: the safety line with its flags comes before the Draft
  // part.
  EXPECT_EQ(buildConflictLocalRecap(services, paused).rfind("Live repair paused for safety. Risk flags: threat Draft: ", 0), 0u);
  Json paused_card = buildConflictRecapCard(services, paused);
  EXPECT_EQ(paused_card["summary"], "Live repair paused because safety came first.");
  EXPECT_EQ(paused_card["nextStep"], english("ivra.thoughtChat.conflictRepair.recapCard.pausedNextStep"));
}

// ---- A whole session through the core, without a cloud -----------------------------------------

class ConflictOfflineTest : public ::testing::Test {
 protected:
  // Each test gets a new Core with its own in-memory store and a clock at kNow. value() assumes
  // Core::open succeeded.
  void SetUp() override {
    CoreOptions options;
    options.environment = std::make_unique<Environment>(kNow, 9);
    options.store = KvStore::open_in_memory();
    core = Core::open(std::move(options)).value();
  }
  // A reply envelope without a result member fails the test and shows the whole envelope; the call
  // then returns null.
  Json call(const std::string& method, const Json& params) {
    Json envelope = core->call_and_wait(method, params);
    EXPECT_TRUE(envelope.contains("result")) << method << " " << envelope.dump();
    return envelope.value("result", Json(nullptr));
  }
  // Sends text to thread rel-1 on the relationships topic and returns the reply's text, or an
  // empty string if there is none.
  std::string send(const std::string& text) {
    return call("conversation.sendMessage", Json::array({"rel-1", text, {{"topicKey", "relationships"}}}))["reply"].value(
        "text", "");
  }
  // The session is stored as a JSON string under a key made from the thread id. A missing or
  // non-string item gives null.
  Json session() {
    Json value = call("store.getItem", Json::array({"thought_chat:rel-1:conflictRepairSession"}));
    return value.is_string() ? Json::parse(value.get<std::string>()) : Json(nullptr);
  }
  Json card() { return call("conversation.getStructuredSessionCard", Json::array({"rel-1", "relationships"})); }
  std::unique_ptr<Core> core;
};

TEST_F(ConflictOfflineTest, RunsFromWhatHappenedToAPlan) {
  struct Step {
    const char* text;
    const char* stage;
  };
  // Each entry gives a message and the stage the stored session must show after it.
  const std::vector<Step> steps = {
      {"he cancelled our dinner plans again last night", "meaning_check"},
      {"I felt invisible and like I do not matter to him", "needs_boundary"},
      {"I need to feel like a priority", "needs_boundary"},  // holds for an ask or a boundary
      {"Please let me know by noon if plans change", "message_draft"},
      {"Make it softer", "message_draft"},
      {"When plans get cancelled last minute I feel invisible, and I need a heads-up by noon", "delivery_plan"},
      {"I will send it by text tonight", "delivery_plan"},  // holds for the fallback line
      {"If he gets defensive I will pause and pick it up tomorrow", "repair_commit"},
      {"I will send it", "complete"},  // the plan already says how, when and how to stop
  };
  std::vector<std::string> replies;
  for (const auto& step : steps) {
    replies.push_back(send(step.text));
    EXPECT_EQ(session()["stage"], step.stage) << step.text << " -> " << replies.back();
    // The header is checked only on the turn that holds at the need step, where the card shows the
    // clarifying mark.
    if (std::string(step.text) == "I need to feel like a priority") {
      EXPECT_EQ(card()["headerRight"], "Need or boundary \u00B7 clarifying");
    }
  }
  // The first reply is the guided fallback for meaning_check, because no model answer is present.
  EXPECT_EQ(replies[0], english("ivra.thoughtChat.guidedFallbacks.conflictRepair.meaning_check"));
  EXPECT_EQ(replies[2], "It sounds like the hard part is \"I need to feel like a priority\". Now add one clear ask or "
                        "one boundary so the draft has a real direction.");
  EXPECT_EQ(replies[4],
            "Here is a softer version you could use. I want to say this calmly. When he cancelled our dinner plans again "
            "last night. I felt invisible and like I do not matter to him. I need to feel like a priority. Please let me "
            "know by noon if plans change.");
  EXPECT_EQ(replies.back(), english("ivra.thoughtChat.guidedFallbacks.conflictRepair.complete"));

  Json state = session();
  EXPECT_EQ(state["feeling"], "invisible and like I do not matter to him");
  EXPECT_EQ(state["completedAt"], kNow);
  // Host side is the feeling message as sent. The delivery plan joins the channel with the
  // timingPlan kept from the held delivery turn.
  EXPECT_EQ(state["recap"],
            "Draft: When plans get cancelled last minute I feel invisible, and I need a heads-up by noon Host side: I "
            "felt invisible and like I do not matter to him Need: I need to feel like a priority Repair ask: Please let "
            "me know by noon if plans change Fallback boundary: If he gets defensive I will pause and pick it up "
            "tomorrow Delivery plan: Text, I will send it by text tonight Plan: I will send it");

  Json shown = card();
  EXPECT_EQ(shown["title"], "Figure out what to say");
  EXPECT_EQ(shown["methodBadge"], "Guided script");
  // 7/7 matches the seven stage names used in these tests, from event_replay to complete.
  EXPECT_EQ(shown["headerRight"], "Complete 7/7");
  EXPECT_EQ(shown["chipRowHeading"], "Figure out what to say options, Complete");
  EXPECT_EQ(shown["details"]["lines"][0], "Contract: " + english("ivra.thoughtChat.conflictRepair.contract.solo"));
  EXPECT_EQ(shown["details"]["lines"][1],
            "Draft: When plans get cancelled last minute I feel invisible, and I need a heads-up by noon");
  // A finished session's card carries no input hint.
  EXPECT_FALSE(shown["details"].contains("inputHint"));
  EXPECT_EQ(shown["recapCard"]["insight"], "Repair ask: Please let me know by noon if plans change.");
  EXPECT_EQ(shown["recapCard"]["nextStep"], "Delivery plan: Text, I will send it by text tonight.");

  // Starting over clears the finished conversation.
  EXPECT_EQ(send("Start a new repair"), english("ivra.thoughtChat.guidedFallbacks.conflictRepair.restart"));
  EXPECT_EQ(session()["stage"], "event_replay");
  EXPECT_EQ(session()["eventFacts"], Json::array());
}

}  // namespace
}  // namespace ivra::conversation::sessions::conflict
