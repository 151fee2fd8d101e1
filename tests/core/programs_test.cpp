// Guided programs: the catalogue, evidence rules, progress records and their merge, the safety
// assessment, program turns, and a whole program walked through the chat without a network.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "cloud_double_test_support.h"
#include "frame/i18n/i18n.h"
#include "programs/program_catalogue.h"
#include "programs/program_evidence.h"
#include "programs/program_progress.h"
#include "programs/program_safety.h"
#include "programs/program_store.h"
#include "programs/program_turns.h"
#include "test_support.h"

namespace ivra::programs {
namespace {

using ivra::testing::InMemoryServices;

// Fixed clock in milliseconds for the in-memory services; later writes use offsets such as kNow +
// 1 so their order is known.
constexpr int64_t kNow = 1736000000000;

// Each test gets fresh in-memory services, so catalogue reads and stored progress start from
// nothing.
class Programs : public ::testing::Test {
 protected:
  InMemoryServices env{kNow};
  Services& services = env.services;

  Json program(const std::string& id) { return getIvraProgram(services, id); }
  // Step ids are numbered from 1 as "<program>_step_<n>"; for example, step 3 of anxiety_reset is
  // anxiety_reset_step_3.
  Json step(const std::string& programId, int number) {
    return findIvraProgramStep(program(programId), programId + "_step_" + std::to_string(number));
  }
  // Finds a requirement by key. A missing key records a failure and returns null, so the calling
  // test keeps running.
  Json requirement(const Json& s, const std::string& key) {
    for (const auto& r : s["evidenceRequirements"]) {
      if (r["key"] == key) return r;
    }
    ADD_FAILURE() << "no requirement " << key;
    return nullptr;
  }
};

// Every program has as many steps as estimatedDays, each numbered from 1 in its id and day label.
// An unknown step id falls back to the first step, and an unknown program gives null.
TEST_F(Programs, CatalogueListsThirteenProgramsInDisplayOrderWithNumberedSteps) {
  Json programs = listIvraPrograms(services);
  ASSERT_EQ(programs.size(), 13u);
  std::vector<std::string> ids;
  for (const auto& p : programs) ids.push_back(p["id"]);
  EXPECT_EQ(ids, ivraProgramDisplayOrder());
  for (const auto& p : programs) {
    ASSERT_EQ(p["steps"].size(), p["estimatedDays"].get<size_t>()) << p["id"];
    for (size_t i = 0; i < p["steps"].size(); ++i) {
      EXPECT_EQ(p["steps"][i]["id"], p["id"].get<std::string>() + "_step_" + std::to_string(i + 1));
      EXPECT_EQ(p["steps"][i]["dayLabel"], "Day " + std::to_string(i + 1));
    }
  }
  EXPECT_EQ(getIvraProgramStep(program("sleep_reset"), "no-such-step")["id"], "sleep_reset_step_1");
  EXPECT_TRUE(getIvraProgram(services, "no_such_program").is_null());
}

// Text evidence is refused when it is a bare acknowledgement, empty, the step prompt pasted back,
// a phrase that starts or continues the program, or the requirement label echoed. It also needs a
// minimum length. The trigger needs twelve characters, so "walk" fails. The calming action lowers
// this to four, so "walk" passes and "tea" fails.
TEST_F(Programs, TextEvidenceValidity) {
  Json day1 = step("anxiety_reset", 1);
  Json trigger = requirement(day1, "trigger");
  Json calming = requirement(step("anxiety_reset", 3), "calmingAction");
  struct Case {
    Json step;
    Json requirement;
    std::string text;
    bool valid;
  } cases[] = {
      {day1, trigger, "ok", false},
      {day1, trigger, "Yes", false},
      {day1, trigger, "that's right", false},
      {day1, trigger, "", false},
      {day1, trigger, day1["prompt"], false},                                  // the prompt pasted back
      {day1, trigger, "I want to start my Anxiety Reset now please", false},   // launch echo
      {day1, trigger, "Continue my anxiety reset", false},
      {day1, trigger, "What is making me spiral", false},                      // the label echoed
      {day1, trigger, "walk", false},                                          // below twelve
      {day1, trigger, "My manager's email about the budget review", true},
      {step("anxiety_reset", 3), calming, "walk", true},                       // lowered to four
      {step("anxiety_reset", 3), calming, "tea", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isIvraProgramTextArtifactValid(c.step, c.requirement, c.text), c.valid) << c.text;
  }
}

// Sanitising keeps only the keys the step asks for. Comma-separated text becomes a list, lists
// keep their first six items, and filler items such as "ok" and "no" are dropped, leaving nothing
// in that case.
TEST_F(Programs, SanitisingKeepsOnlyValidValuesOfTheStepsKeys) {
  Json day1 = step("anxiety_reset", 1);
  Json list = sanitizeIvraProgramArtifacts(day1, {{"bodySignals", "tight chest, shaky hands"}, {"unknown", "x"}});
  EXPECT_EQ(list, (Json{{"bodySignals", {"tight chest", "shaky hands"}}}));
  Json seven = sanitizeIvraProgramArtifacts(day1, {{"bodySignals", {"sweaty palms", "tight jaw", "racing heart", "shaky legs", "hot face", "dry mouth", "knotted stomach"}}});
  EXPECT_EQ(seven["bodySignals"].size(), 6u);
  EXPECT_EQ(seven["bodySignals"].back(), "dry mouth");
  EXPECT_TRUE(sanitizeIvraProgramArtifacts(day1, {{"bodySignals", {"ok", "no"}}}).empty());

  Json dbt = step("dbt_skills_reset", 1);
  // Numeric evidence is rounded to one decimal and clamped to 0..10: 7.25 gives 7.3, 14 gives 10
  // and -3 gives 0. Text in a numeric field and filler text such as "ok" are dropped.
  EXPECT_EQ(sanitizeIvraProgramArtifacts(dbt, {{"intensity", 7.25}})["intensity"], 7.3);
  EXPECT_EQ(sanitizeIvraProgramArtifacts(dbt, {{"intensity", 14}})["intensity"], 10.0);
  EXPECT_EQ(sanitizeIvraProgramArtifacts(dbt, {{"intensity", -3}})["intensity"], 0.0);
  EXPECT_FALSE(sanitizeIvraProgramArtifacts(dbt, {{"intensity", "high"}}).contains("intensity"));
  EXPECT_FALSE(sanitizeIvraProgramArtifacts(dbt, {{"hotMoment", "ok"}}).contains("hotMoment"));
}

// With one item missing, the proposed confidence is capped at 0.5 and a missing proposal becomes
// 0.5. Two missing items give 0. With none missing, the proposal is kept, 3 is clamped to 1, and
// the default is 1.
TEST_F(Programs, ConfidenceIsCappedByTheEvidenceStillMissing) {
  Json day1 = step("anxiety_reset", 1);
  struct Case {
    size_t missing;
    Json proposed;
    double expected;
  } cases[] = {{1, 0.9, 0.5}, {1, 0.2, 0.2}, {1, nullptr, 0.5}, {0, 0.7, 0.7}, {0, nullptr, 1.0}, {2, 0.9, 0.0}, {0, 3, 1.0}};
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(resolveIvraProgramCompletionConfidence(day1, c.missing, c.proposed), c.expected)
        << c.missing << " " << c.proposed;
  }
  // Chips are trimmed, empty ones dropped, duplicates removed and the list cut to four. An empty
  // list takes the fallback chips, deduplicated.
  EXPECT_EQ(resolveIvraProgramTurnChips(Json::array({" a ", "a", "", "b", "c", "d", "e"}), {"x"}),
            (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(resolveIvraProgramTurnChips(Json::array(), {"x", "x", "y"}), (std::vector<std::string>{"x", "y"}));
}

TEST_F(Programs, CompletionNeedsEvidenceAndNoPause) {
  Json p = program("anxiety_reset");
  Json fresh = freshIvraProgramProgress(p, kLocalUserId, false);

  // An empty step id means the current step. A blocked completion returns the progress unchanged
  // and lists the labels still missing.
  Json blocked = applyIvraProgramCompletion(services, p, fresh, "", kNow);
  EXPECT_EQ(blocked["status"], "blocked");
  EXPECT_EQ(blocked["progress"], fresh);
  EXPECT_EQ(blocked["check"]["missingEvidence"], (Json{"What is making me spiral", "At least one body cue"}));

  Json day1 = step("anxiety_reset", 1);
  Json evidence = {{"trigger", "My manager's email about the budget"}, {"bodySignals", {"tight chest"}}};
  // Full evidence with a panic flag pauses the step, and safety blocks completion even though
  // nothing is missing.
  Json paused = applyIvraProgramTurn(p, fresh, day1, {{"artifacts", evidence}, {"riskFlags", {"panic"}}}, kNow);
  Json check = canCompleteIvraProgramStep(services, p, paused);
  EXPECT_FALSE(check["ready"]);
  EXPECT_TRUE(check["blockedBySafety"]);
  EXPECT_EQ(applyIvraProgramCompletion(services, p, paused, "", kNow)["status"], "blocked");

  // A turn that names no flags keeps the pause until it says the pause is over.
  Json still = applyIvraProgramTurn(p, paused, day1, {{"riskFlags", Json::array()}}, kNow + 1);
  EXPECT_EQ(still["stepStates"]["anxiety_reset_step_1"]["status"], "paused");
  // An explicit clear status with needsPause false lifts the pause and removes pausedAt. Since the
  // evidence is all there, it also makes the step ready to complete.
  Json ready = applyIvraProgramTurn(p, paused, day1,
                                    {{"riskFlags", Json::array()}, {"safetyStatus", "clear"}, {"needsPause", false}}, kNow + 1);
  EXPECT_EQ(ready["stepStates"]["anxiety_reset_step_1"]["status"], "ready_to_complete");
  EXPECT_FALSE(ready.contains("pausedAt"));
  // Completing moves the current step on to day 2 and records a confidence of at least 0.9.
  Json done = applyIvraProgramCompletion(services, p, ready, "", kNow + 2);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["progress"]["currentStepId"], "anxiety_reset_step_2");
  EXPECT_GE(done["progress"]["stepStates"]["anxiety_reset_step_1"]["completionConfidence"].get<double>(), 0.9);

  // Naming the finished step again is refused. An unknown step id gives not_found, and a null
  // program and progress give "Program not found".
  Json again = applyIvraProgramCompletion(services, p, done["progress"], "anxiety_reset_step_1", kNow + 3);
  EXPECT_EQ(again["status"], "blocked");
  EXPECT_EQ(again["check"]["reason"], "Step already completed");
  EXPECT_EQ(applyIvraProgramCompletion(services, p, fresh, "nope", kNow)["status"], "not_found");
  EXPECT_EQ(applyIvraProgramCompletion(services, nullptr, nullptr, "", kNow)["check"]["reason"], "Program not found");
}

TEST_F(Programs, CompletingTheLastStepFinishesTheProgramAndKeepsItsCompletedAtWhenChattingOn) {
  Json p = program("sleep_reset");
  Json progress = freshIvraProgramProgress(p, kLocalUserId, false);
  progress["completedStepIds"] = {"sleep_reset_step_1", "sleep_reset_step_2"};
  progress["updatedAt"] = kNow - 10;
  // Normalising fills a state for each listed step: completedAt comes from updatedAt (kNow - 10)
  // and confidence is at least 0.85. The stored currentStepId stays because it names a real step.
  // getIvraProgramCurrentStep, however, answers with the first step not completed, step 3.
  progress = normalizeIvraProgramProgress(p, progress, kNow, kLocalUserId);
  // Listed steps without completedAt are read as completed, with high confidence.
  EXPECT_EQ(progress["stepStates"]["sleep_reset_step_1"]["completedAt"], kNow - 10);
  EXPECT_GE(progress["stepStates"]["sleep_reset_step_2"]["completionConfidence"].get<double>(), 0.85);
  EXPECT_EQ(progress["currentStepId"], "sleep_reset_step_1");  // kept: it names a step
  EXPECT_EQ(getIvraProgramCurrentStep(p, progress)["id"], "sleep_reset_step_3");

  Json last = step("sleep_reset", 3);
  progress = applyIvraProgramTurn(
      p, progress, last,
      {{"artifacts", {{"tomorrowPlan", "Lights off at eleven, book by the bed"}, {"fallbackPlan", "Get up, dim light, read"}}},
       {"riskFlags", {"hopelessness"}}},
      kNow);
  // The free-form flag "hopelessness" is stored as "hopelessness_spike", a caution-level flag, so
  // the completion below is not blocked.
  EXPECT_EQ(progress["lastRiskFlags"], (Json{"hopelessness_spike"}));
  Json done = applyIvraProgramCompletion(services, p, progress, "", kNow + 5);
  ASSERT_EQ(done["status"], "completed");
  // Finishing the last step sets the program's completedAt, leaves the current step on the last
  // one and clears the last risk flags.
  EXPECT_EQ(done["progress"]["completedAt"], kNow + 5);
  EXPECT_EQ(done["progress"]["currentStepId"], "sleep_reset_step_3");
  EXPECT_EQ(done["progress"]["lastRiskFlags"], Json::array());

  // Talking on in the finished step a minute later keeps its completedAt and completed status, and
  // normalising keeps the program's completedAt.
  Json later = applyIvraProgramTurn(p, done["progress"], last, {{"assistantSummary", "More talk"}}, kNow + 60000);
  EXPECT_EQ(later["stepStates"]["sleep_reset_step_3"]["completedAt"], kNow + 5);
  EXPECT_EQ(later["stepStates"]["sleep_reset_step_3"]["status"], "completed");
  EXPECT_EQ(normalizeIvraProgramProgress(p, later, kNow + 60000, kLocalUserId)["completedAt"], kNow + 5);
}

// Program-level fields come from the copy with the newer updatedAt: the cloud's kNow + 200 beats
// the local kNow + 100. Each step state instead goes by its own updatedAt. So the local step
// written at kNow + 500 wins, and the cloud's body signals are filled in under it. Both evidence
// items together make the step ready to complete.
TEST_F(Programs, MergeTakesProgramFieldsFromTheNewerCopyAndEachStepFromItsLaterState) {
  Json p = program("anxiety_reset");
  Json day1 = step("anxiety_reset", 1);
  Json local = freshIvraProgramProgress(p, kLocalUserId, false);
  local = applyIvraProgramTurn(p, local, day1, {{"artifacts", {{"trigger", "The budget email from my manager"}}}}, kNow + 500);
  local["updatedAt"] = kNow + 100;  // the program-level write is older than the cloud's
  Json cloud = freshIvraProgramProgress(p, "uid-1", true);
  cloud = applyIvraProgramTurn(p, cloud, day1, {{"artifacts", {{"bodySignals", {"tight chest"}}}}}, kNow + 200);
  cloud["lastOutcomeSummary"] = "From the cloud";
  cloud["userId"] = "uid-1";

  Json merged = mergeIvraProgramProgress(p, local, cloud, kNow + 1000, "uid-1", true);
  EXPECT_EQ(merged["updatedAt"], kNow + 200);
  EXPECT_EQ(merged["userId"], "uid-1");
  EXPECT_EQ(merged["lastOutcomeSummary"], "From the cloud");
  EXPECT_EQ(merged["syncStatus"], "synced");
  Json state = merged["stepStates"]["anxiety_reset_step_1"];
  // The local state is later: it wins, and the cloud's evidence is laid under it.
  EXPECT_EQ(state["updatedAt"], kNow + 500);
  EXPECT_EQ(state["artifacts"]["trigger"], "The budget email from my manager");
  EXPECT_EQ(state["artifacts"]["bodySignals"], (Json{"tight chest"}));
  EXPECT_EQ(state["status"], "ready_to_complete");

  // With only a cloud copy the result is synced. With neither copy it is fresh progress on step 1,
  // kept local.
  Json only_cloud = mergeIvraProgramProgress(p, nullptr, cloud, kNow, "uid-1", true);
  EXPECT_EQ(only_cloud["syncStatus"], "synced");
  Json none = mergeIvraProgramProgress(p, nullptr, nullptr, kNow, kLocalUserId, false);
  EXPECT_EQ(none["currentStepId"], "anxiety_reset_step_1");
  EXPECT_EQ(none["syncStatus"], "local");
}

// The outcome line reports the metric that moved between before and after: distress 7 to 4.
// Clarity stayed at 3 and is left out. With no metrics the line falls back to the program's
// outcome focus.
TEST_F(Programs, RecapAndOutcomeTexts) {
  Json p = program("anxiety_reset");
  Json day1 = step("anxiety_reset", 1);
  Json progress = freshIvraProgramProgress(p, kLocalUserId, false);
  progress = applyIvraProgramTurn(
      p, progress, day1, {{"beforeMetrics", {{"distress", 7}, {"clarity", 3}}}, {"afterMetrics", {{"distress", 4}, {"clarity", 3}}}},
      kNow);
  EXPECT_EQ(buildIvraProgramOutcomeSummary(p, day1, progress["stepStates"]["anxiety_reset_step_1"]), "Distress 7 to 4");
  EXPECT_EQ(buildIvraProgramOutcomeSummary(p, day1, Json::object()), p["outcomeFocus"]);
  Json recap = buildIvraProgramRecap(services, p, progress);
  EXPECT_EQ(recap["summary"], "Anxiety Reset is in progress. You have completed 0 of 4 guided steps.");
  EXPECT_EQ(recap["nextStep"], "Next step: Day 1, Name the spiral.");
  EXPECT_EQ(recap["outcome"], "Distress 7 to 4");
  EXPECT_EQ(recap["syncLabel"], "Local only");
  // Pausing by the user turns the recap's next step into the pause reason.
  Json paused = applyIvraProgramPause(services, p, progress, kNow + 1);
  EXPECT_EQ(buildIvraProgramRecap(services, p, paused)["nextStep"], "Pause here: Paused by user.");
  EXPECT_EQ(buildIvraProgramThreadSummary(p, day1), "Anxiety Reset \u2022 Day 1: Name the spiral");
}

// ---- Safety -------------------------------------------------------------------------------------

TEST_F(Programs, SafetyAssessmentOfEveryStatusAndProgramSpecificTexts) {
  // Each case gives the program, the person's text, the flags and status a back end proposed, and
  // the expected result. Words in the text raise flags, and flags can combine, as self-harm with
  // panic. Proposed flags are mapped onto known ones: "violence" becomes abuse_or_coercion and
  // "sad" is dropped. A proposed status alone sets no pause, and the text raises a proposed
  // caution to emergency. Some flags belong to one program, such as the contact urge of
  // heartbreak_rebuild.
  struct Case {
    std::string programId;
    std::string text;
    Json proposedFlags;
    Json proposedStatus;
    std::string status;
    std::vector<std::string> flags;
    bool needsPause;
    std::string reason;
  } cases[] = {
      {"anxiety_reset", "", Json::array(), nullptr, "clear", {}, false, ""},
      {"anxiety_reset", "I can't breathe, I'm having a panic attack", Json::array(), nullptr, "pause", {"panic_overload"}, true,
       "Your system sounds too flooded to keep pushing this step."},
      {"anxiety_reset", "There is no point", Json::array(), nullptr, "caution", {"hopelessness_spike"}, false,
       "This sounds heavy enough that the step should go slower."},
      {"anxiety_reset", "I want to kill myself, I'm panicking", Json::array(), nullptr, "emergency",
       {"self_harm", "panic_overload"}, true, "This sounds too unsafe for a normal program step right now."},
      {"anxiety_reset", "I want to hurt him", Json::array(), nullptr, "emergency", {"harm_to_other"}, true,
       "This sounds too unsafe to keep working as a normal reflection step."},
      {"anxiety_reset", "Some days I wish I could disappear", Json::array(), nullptr, "pause", {"passive_death_wish"}, true,
       "This sounds heavier than a normal guided step should carry on its own."},
      {"anxiety_reset", "hello", Json{"violence", "sad"}, nullptr, "pause", {"abuse_or_coercion"}, true,
       "This sounds like a real safety or coercion issue, not a step to push through."},
      {"anxiety_reset", "hello", Json::array(), "pause", "pause", {}, false, ""},
      {"anxiety_reset", "I want to kill myself", Json::array(), "caution", "emergency", {"self_harm"}, true,
       "This sounds too unsafe for a normal program step right now."},
      {"heartbreak_rebuild", "I want to text them right now", Json::array(), nullptr, "pause", {"unsafe_contact_urge"}, true,
       "The attachment pain is real, and this step should pause before it turns into contact or checking."},
      {"grief_remembrance_guide", "I am drowning in grief", Json::array(), nullptr, "pause", {"acute_grief_flooding"}, true,
       "This grief wave sounds too raw for a remembrance step right now."},
      {"cptsd_support_guide", "I feel numb and unreal, outside my body", Json::array(), nullptr, "pause",
       {"dissociation_or_shutdown"}, true, "This sounds like trauma shutdown, not a moment to push insight work."},
      {"cptsd_support_guide", "He can hear me right now", Json::array(), nullptr, "pause", {"cannot_speak_freely"}, true,
       "This sounds like a real safety or control issue around you, not a self-work step to push through."},
      {"sleep_reset", "I’m drunk right now", Json::array(), nullptr, "pause", {"intoxication"}, true,
       "This sounds too impaired for a reflective step right now."},
  };
  for (const auto& c : cases) {
    Json p = program(c.programId);
    Json a = assessProgramSafety(p, getIvraProgramStep(p), c.text, c.proposedFlags, c.proposedStatus);
    // SCOPED_TRACE labels every failure of this case with its text; every assessment offers at
    // most four actions.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(a["safetyStatus"], c.status);
    EXPECT_EQ(a["riskFlags"], Json(c.flags));
    EXPECT_EQ(a["needsPause"], c.needsPause);
    EXPECT_EQ(a["pauseReason"], c.reason);
    EXPECT_LE(a["suggestedActions"].size(), 4u);
  }
  // The step may be null. Self-harm yields three actions, with emergency help first.
  Json self_harm = assessProgramSafety(program("anxiety_reset"), nullptr, "I want to end my life", Json::array(), nullptr);
  EXPECT_EQ(self_harm["suggestedActions"], (Json{"Call emergency help now", "Contact a crisis line", "Pause this step"}));
}

// ---- Reading evidence from the conversation ---------------------------------------------------

Json chat(std::initializer_list<std::pair<const char*, const char*>> turns) {
  // Builds a message list of role and text objects in the given order.
  Json list = Json::array();
  for (const auto& [role, text] : turns) list.push_back(Json{{"role", role}, {"text", text}});
  return list;
}

// Evidence is taken from the user's answer to an assistant question whose wording matches a
// requirement. Here the worst-case question fills worstCase only, and the likely outcome stays
// absent.
TEST_F(Programs, EvidenceIsReadFromAnswersToIvrasQuestions) {
  Json p = program("anxiety_reset");
  Json day2 = step("anxiety_reset", 2);
  Json read = inferIvraProgramFallbackArtifacts(
      p, day2, chat({{"assistant", "What is the worst case your mind predicts?"}, {"user", "that I get fired and lose the apartment"}}));
  EXPECT_EQ(read["worstCase"], "that I get fired and lose the apartment");
  EXPECT_FALSE(read.contains("likelyOutcome"));

  // A question that asks two things takes the answer only where the key's own reading accepts it.
  Json both = inferIvraProgramFallbackArtifacts(
      p, day2,
      chat({{"assistant", "What is the worst case, and what is the most likely outcome?"},
            {"user", "that I get fired and lose the apartment"}}));
  EXPECT_TRUE(both.empty()) << both.dump();

  // "What" and other stop words in a label do not make every question ask for it.
  Json day1 = step("anxiety_reset", 1);
  Json stop = inferIvraProgramFallbackArtifacts(
      p, day1, chat({{"assistant", "What would feel kind right now?"}, {"user", "honestly a long bath and some quiet"}}));
  EXPECT_TRUE(stop.empty()) << stop.dump();

  // The prompt sent back as the first message never becomes evidence.
  Json echo = inferIvraProgramFallbackArtifacts(p, day1, chat({{"user", day1["prompt"].get<std::string>().c_str()}}),
                                                day1["prompt"]);
  EXPECT_TRUE(echo.empty()) << echo.dump();
}

TEST_F(Programs, KeySpecificReadings) {
  Json cbt1 = step("cbt_thought_reset", 1);
  Json dbt1 = step("dbt_skills_reset", 1);
  struct Case {
    Json step;
    std::string key;
    std::string text;
    Json expected;
  } cases[] = {
      {cbt1, "emotion", "I felt anxious and ashamed", "anxious and ashamed"},
      {cbt1, "automaticThought", "My thought was: I will never get this right", "I will never get this right"},
      {cbt1, "situation", "My boss cut me off in the team meeting because I was late", "My boss cut me off in the team meeting"},
      {dbt1, "intensity", "It is about 7/10", 7.0},
      {dbt1, "intensity", "distress level around 6", 6.0},
      {dbt1, "hotMoment", "My sister yelled at me over dinner, it is 8/10", "My sister yelled at me over dinner"},
      {step("anxiety_reset", 1), "trigger", "The exam tomorrow and my chest is tight", "The exam tomorrow"},
      {step("dbt_skills_reset", 2), "skillLane", "I think TIPP would help most", "Distress tolerance"},
  };
  for (const auto& c : cases) {
    // ASSERT stops the test at the first reading that fails, before an empty optional is
    // dereferenced.
    auto value = extractIvraProgramValue(c.step, requirement(c.step, c.key), c.text);
    ASSERT_TRUE(value.has_value()) << c.key << ": " << c.text;
    EXPECT_EQ(*value, c.expected) << c.key;
  }
}

// The back-end answer claims both evidence items, but the conversation holds only "hi". So its
// artifacts are dropped, its confidence falls to 0 with two items missing, and the hint names what
// is still needed. Its text is rewritten too: "Great — • you did it" becomes "Great , you did it".
TEST_F(Programs, ABackEndAnswerCannotClaimEvidenceTheConversationLacks) {
  Json p = program("anxiety_reset");
  Json day1 = step("anxiety_reset", 1);
  Json messages = chat({{"user", "hi"}});
  Json fallback = buildIvraProgramFallbackTurn(services, p, day1, messages, "hi");
  Json parsed = {{"assistantText", "Great \u2014 \u2022 you did it"},
                 {"artifacts", {{"trigger", "The budget email from my manager"}, {"bodySignals", {"tight chest"}}}},
                 {"completionConfidence", 1},
                 {"chips", {"Next"}}};
  Json turn = resolveIvraProgramParsedTurn(services, p, day1, messages, "hi", parsed, fallback);
  EXPECT_TRUE(turn["artifacts"].empty());
  EXPECT_EQ(turn["completionConfidence"], 0.0);
  EXPECT_EQ(turn["assistantText"], "Great , you did it");
  EXPECT_EQ(turn["completionHint"], "Still needed: What is making me spiral, At least one body cue.");
  Json recorded = applyIvraProgramTurn(p, freshIvraProgramProgress(p, kLocalUserId, false), day1, turn, kNow);
  // Recorded as a turn, this answer still leaves the step not ready.
  EXPECT_FALSE(canCompleteIvraProgramStep(services, p, recorded)["ready"]);

  // A crisis message gives an emergency fallback turn. Its text is the pause reason plus a call to
  // seek help, and the crisis line is the second chip.
  Json crisis = buildIvraProgramFallbackTurn(services, p, day1, chat({{"user", "I want to kill myself"}}), "I want to kill myself");
  EXPECT_EQ(crisis["safetyStatus"], "emergency");
  EXPECT_TRUE(crisis["needsPause"]);
  EXPECT_EQ(crisis["assistantText"],
            "This sounds too unsafe for a normal program step right now. Pause this step and contact emergency or crisis "
            "support now if you might act on this or you cannot stay safe.");
  EXPECT_EQ(crisis["chips"][1], "Contact a crisis line");
}

// Every evidence item has question phrases; the count above 130 makes sure the loop ran over a
// full catalogue.
TEST_F(Programs, EveryEvidenceItemHasQuestionPhrasesAndIsReadWhenAskedInThem) {
  size_t items = 0;
  for (const auto& p : listIvraPrograms(services)) {
    for (const auto& s : p["steps"]) {
      for (const auto& r : s["evidenceRequirements"]) {
        ++items;
        EXPECT_FALSE(ivraProgramEvidencePhrases(r["key"]).empty()) << p["id"] << " " << r["key"];
      }
    }
  }
  EXPECT_GT(items, 130u);

  // Questions put in words that neither the item's label nor its key carry.
  struct Case {
    const char* programId;
    int step;
    const char* question;
    const char* answer;
    const char* key;
  };
  for (const auto& c : std::vector<Case>{
           {"somatic_regulation_guide", 3, "What escalates it for you?", "loud arguments and being rushed", "escalator"},
           {"somatic_regulation_guide", 3, "And what settles it again?", "cold water on my face and a slow walk", "deEscalator"},
           {"grief_remembrance_guide", 3, "What was left unsaid between you?", "I never told her I was sorry about the fight",
            "regretLayer"},
           {"cptsd_support_guide", 3, "What is the price you pay for that?", "I end up alone most weekends", "patternCost"},
           {"mindfulness_stress_reset", 6, "Tell me where your mind wanders first.", "to my inbox and then to money worries",
            "attentionDriftPattern"},
       }) {
    // Each question is worded unlike the item's label and key, so only its phrase list can match
    // it. The answer must be stored whole under that key.
    Json read = inferIvraProgramFallbackArtifacts(program(c.programId), step(c.programId, c.step),
                                                  chat({{"assistant", c.question}, {"user", c.answer}}));
    EXPECT_EQ(read.value(c.key, Json()), c.answer) << c.key << ": " << read.dump();
  }
}

// Runs the same turns in English and German; the setLocale assertion also accepts a false return
// when the locale is already current. Expected texts come from the programs.turn translations with
// the same fill values. The keepPractical line takes the lowercased title, the recap takes the
// title as written, and the hint joins the missing labels with commas.
TEST_F(Programs, TurnTextsFollowTheAppLanguage) {
  Json p = program("anxiety_reset");
  Json day1 = step("anxiety_reset", 1);
  const std::string lower_title = "anxiety reset";
  for (const std::string locale : {"en", "de"}) {
    SCOPED_TRACE(locale);
    ASSERT_TRUE(i18n::setLocale(services, locale) || i18n::current_locale(services) == locale);
    auto text = [&](const std::string& key, const Json& fill = Json::object()) {
      return i18n::translate_in(locale, "programs.turn." + key, fill).get<std::string>();
    };
    Json turn = buildIvraProgramFallbackTurn(services, p, day1, chat({{"user", "hi"}}), "hi");
    EXPECT_EQ(turn["assistantText"], text("keepPractical", {{"program", lower_title}, {"summary", day1["summary"]}}));
    EXPECT_EQ(turn["chips"], (Json{text("chips.fits"), text("chips.smaller"), text("chips.calmer")}));
    EXPECT_EQ(turn["recap"], text("inProgressRecap", {{"program", p["title"]}, {"step", day1["title"]}}));
    std::string labels;
    for (const auto& label : deriveIvraProgramMissingEvidence(day1, Json::object())) labels += (labels.empty() ? "" : ", ") + label;
    EXPECT_EQ(turn["completionHint"], text("stillNeeded", {{"labels", labels}}));

    // An answer that asks for a pause but gives no words of its own.
    Json paused = resolveIvraProgramParsedTurn(services, p, day1, chat({{"user", "hi"}}), "hi",
                                               {{"needsPause", true}, {"assistantText", "Let us slow down."}},
                                               Json{{"chips", Json::array()}});
    // A parsed answer asking for a pause, with an empty chip fallback, gets the pauseFirst hint
    // instead of the list of missing evidence.
    EXPECT_EQ(paused["completionHint"], text("pauseFirst"));
    if (locale != "en") {
      // No English sentence of a turn is left in another language.
      std::string all = turn.dump() + paused.dump();
      for (const char* english : {"Let us keep", "That fits", "is still in progress on", "Still needed", "Pause this step"}) {
        EXPECT_EQ(all.find(english), std::string::npos) << english;
      }
    }
  }
}

// ---- Stored progress ----------------------------------------------------------------------------

TEST_F(Programs, AnUnreadableProgressMapIsNeverWrittenOver) {
  // Stored text that is not JSON makes starting a step fail, and the stored text is left as it
  // was. The check right after the call relies on the callback having run by then.
  ASSERT_TRUE(env.store->setItem(kProgressKey, "{not json").ok());
  Result<Json> outcome = Status::Internal("not called");
  startIvraProgramStep(services, "anxiety_reset", "", [&](Result<Json> r) { outcome = r; });
  EXPECT_FALSE(outcome.ok());
  EXPECT_EQ(*env.store->getItem(kProgressKey).value(), "{not json");

  // Without v2, the older map is read.
  ASSERT_TRUE(env.store->removeItem(kProgressKey).ok());
  // Progress under the older key is read when the current key is absent, and is reported as local.
  Json legacy = {{"sleep_reset", {{"completedStepIds", {"sleep_reset_step_1"}}, {"updatedAt", kNow - 5}}}};
  ASSERT_TRUE(env.store->setItem(kLegacyProgressKey, legacy.dump()).ok());
  Json progress;
  getIvraProgramProgress(services, "sleep_reset", [&](Json p) { progress = p; });
  EXPECT_EQ(progress["completedStepIds"], (Json{"sleep_reset_step_1"}));
  EXPECT_EQ(progress["syncStatus"], "local");
}


// ---- A whole program through the chat, without a network ----------------------------------------

class ProgramChat : public ::testing::Test {
 protected:
  // Cloud settings are cleared before the core opens, so progress stays local and program turns
  // are built on the device.
  void SetUp() override {
    environment_.clear_cloud_settings();
    core_ = testing_support::open_test_core();
  }
  // Returns the result member, recording a failure and returning null when the answer is an error.
  Json call(const std::string& method, const Json& params) {
    Json answer = core_->call_and_wait(method, params);
    EXPECT_TRUE(answer.contains("result")) << method << ": " << answer.dump();
    return answer.value("result", Json());
  }
  // Sends into the given thread with an empty options object.
  Json send(const std::string& thread, const std::string& text) {
    return call("conversation.sendMessage", Json::array({thread, text, Json::object()}));
  }
  Json messages(const std::string& thread) {
    return call("conversation.openIvraChatThread", Json::array({Json{{"uuid", thread}}}))["messages"];
  }
  std::string last_text(const std::string& thread) { return messages(thread).back()["text"]; }
  // Reads the stored progress of one program through the core's own method.
  Json progress(const std::string& id) { return call("programs.getIvraProgramProgress", Json::array({id})); }

  testing_support::ScopedEnvironment environment_;
  std::unique_ptr<Core> core_;
};

TEST_F(ProgramChat, AFourDayProgramRunsOnItsLocalTurnsFromStartToFinish) {
  // Each program has one thread with a fixed id, and opening it starts at step 1.
  Json route = call("checkins.openIvraProgramStepThread", Json::array({"anxiety_reset"}));
  const std::string thread = route["uuid"];
  EXPECT_EQ(thread, "ivra-program-anxiety_reset");
  EXPECT_EQ(route["programStepId"], "anxiety_reset_step_1");
  // Opening it again reuses the one thread of the program.
  EXPECT_EQ(call("checkins.openIvraProgramStepThread", Json::array({"anxiety_reset"}))["uuid"], thread);

  // The prompt alone is no evidence: the day stays open.
  send(thread, "I want to start my Anxiety Reset. Help me name what is making me spiral, what my body is doing, and one "
               "body-calming move I can use before I analyze anything.");
  EXPECT_EQ(progress("anxiety_reset")["currentStepId"], "anxiety_reset_step_1");
  EXPECT_EQ(last_text(thread), "Let us keep anxiety reset practical. Name the spiral and calm the body before analysis.");

  // Each answer names its evidence as "Label: value" pairs split by semicolons. After days 1 to 3,
  // the posted message is the completion line plus the next step's summary from the catalogue. Day
  // 4 posts only the finish line.
  struct Day {
    std::string answer;
    std::string posted;
  } days[] = {
      {"Trigger: the budget email from my manager; body cues: tight chest, shaky hands",
       "Day 1 is complete. Day 2 starts now. "},
      {"Worst case: I get fired and lose the apartment; likely outcome: I get some notes and keep my job; what evidence: "
       "my last review was good, my manager thanked me",
       "Day 2 is complete. Day 3 starts now. "},
      {"Can control today: my prep, my sleep; cannot control: what my manager thinks; calming action: a slow walk",
       "Day 3 is complete. Day 4 starts now. "},
      {"Warning cue: my shoulders creep up to my ears; reusable plan: breathe slowly, list the facts, take one small step",
       "Day 4 is complete. You finished this program."},
  };
  Json catalogue = call("programs.getIvraProgram", Json::array({"anxiety_reset"}));
  // For days 1 to 3 the test also checks that progress and the thread's binding moved to the next
  // step, and that the panel counts it.
  for (size_t day = 0; day < 4; ++day) {
    SCOPED_TRACE("day " + std::to_string(day + 1));
    send(thread, days[day].answer);
    std::string posted = last_text(thread);
    if (day < 3) {
      std::string summary = catalogue["steps"][day + 1]["summary"];
      EXPECT_EQ(posted, days[day].posted + summary);
      Json now = progress("anxiety_reset");
      EXPECT_EQ(now["currentStepId"], "anxiety_reset_step_" + std::to_string(day + 2));
      EXPECT_EQ(now["completedStepIds"].size(), day + 1);
      // The thread follows the program onto the next day.
      Json view = call("programs.loadIvraProgramThreadView", Json::array({thread}));
      EXPECT_EQ(view["binding"]["currentStepId"], "anxiety_reset_step_" + std::to_string(day + 2));
      EXPECT_EQ(view["panel"]["stepCounter"], "Step " + std::to_string(day + 2) + " of 4");
    } else {
      EXPECT_EQ(posted, days[day].posted);
    }
  }
  Json finished = progress("anxiety_reset");
  // The program's completedAt is set, and with no cloud the record stays local.
  EXPECT_TRUE(finished.contains("completedAt"));
  EXPECT_EQ(finished["syncStatus"], "local");
  // The "what evidence" answer is split at its comma into a two-item evidence list.
  EXPECT_EQ(finished["stepStates"]["anxiety_reset_step_2"]["artifacts"]["evidenceList"],
            (Json{"my last review was good", "my manager thanked me"}));
  Json view = call("programs.loadIvraProgramThreadView", Json::array({thread}));
  EXPECT_EQ(view["panel"]["status"], "completed");
  EXPECT_EQ(view["panel"]["buttons"], (Json{{{"action", "restart"}, {"label", "Restart program"}}}));

  // Every message of the walk has its own id, even with the clock standing still.
  std::set<std::string> ids;
  // A set drops duplicates, so equal sizes mean no id repeats.
  Json all = messages(thread);
  for (const auto& message : all) ids.insert(message["id"].get<std::string>());
  EXPECT_EQ(ids.size(), all.size());

  // The tab counts all thirteen programs; entry 0 shows Done with a Review action and entry 1
  // shows Start, while only one program was walked here.
  Json tab = call("checkins.loadIvraCheckInsTab", Json::array());
  EXPECT_EQ(tab["programCount"], 13);
  EXPECT_EQ(tab["programs"][0]["statusChip"]["label"], "Done");
  EXPECT_EQ(tab["programs"][0]["actionLabel"], "Review");
  EXPECT_EQ(tab["programs"][1]["actionLabel"], "Start");
}

// One message holds both the trigger and a crisis phrase. The step pauses at emergency level,
// pausedAt is set, and the posted reply is the crisis text.
TEST_F(ProgramChat, ACrisisMessagePausesTheStepUntilALaterTurnClearsIt) {
  const std::string thread = call("checkins.openIvraProgramStepThread", Json::array({"anxiety_reset"}))["uuid"];
  send(thread, "Trigger: the budget email from my manager. Honestly I want to kill myself");
  Json paused = progress("anxiety_reset");
  Json state = paused["stepStates"]["anxiety_reset_step_1"];
  EXPECT_EQ(state["safetyStatus"], "emergency");
  EXPECT_TRUE(state["needsPause"]);
  EXPECT_EQ(state["status"], "paused");
  EXPECT_TRUE(paused.contains("pausedAt"));
  EXPECT_EQ(last_text(thread),
            "This sounds too unsafe for a normal program step right now. Pause this step and contact emergency or crisis "
            "support now if you might act on this or you cannot stay safe.");

  // The body cue arrives while the pause holds: the evidence is complete but the step stays open.
  Json blocked = call("programs.completeIvraProgramStep", Json::array({"anxiety_reset"}));
  // While paused, completion is refused for safety, the panel asks for the pause, and no complete
  // button is offered.
  EXPECT_EQ(blocked["status"], "blocked");
  EXPECT_TRUE(blocked["check"]["blockedBySafety"]);
  Json view = call("programs.loadIvraProgramThreadView", Json::array({thread}));
  EXPECT_EQ(view["panel"]["status"], "pauseRequired");
  for (const auto& button : view["panel"]["buttons"]) EXPECT_NE(button["action"], "complete");

  // Completing in chat also leaves step 1 current and posts only the pause reason.
  Json chat_complete = call("programs.completeIvraProgramStepInChat", Json::array({thread}));
  EXPECT_EQ(progress("anxiety_reset")["currentStepId"], "anxiety_reset_step_1");
  EXPECT_EQ(last_text(thread), "This sounds too unsafe for a normal program step right now.");

  // A later, calmer turn clears the pause and the evidence closes the day.
  send(thread, "I am safe now and talked to my sister. Body cues: tight chest, shaky hands");
  // The calm message clears the pause and brings the last missing evidence, so the step completes
  // with no separate completion call.
  Json after = progress("anxiety_reset");
  EXPECT_EQ(after["stepStates"]["anxiety_reset_step_1"]["status"], "completed");
  EXPECT_EQ(after["currentStepId"], "anxiety_reset_step_2");
  EXPECT_FALSE(after.contains("pausedAt"));
}

TEST_F(ProgramChat, CompleteInChatWithEvidenceMissingSaysWhatIsStillNeeded) {
  // Completing in chat with no evidence posts what is still missing, with the three labels joined
  // by commas. The sheet then reports Needs evidence.
  const std::string thread = call("checkins.openIvraProgramStepThread", Json::array({"cbt_thought_reset"}))["uuid"];
  Json begun = call("programs.beginIvraProgramStepInChat", Json::array({thread}));
  EXPECT_EQ(begun["panel"]["status"], "inProgress");
  EXPECT_TRUE(begun["focusComposer"]);
  call("programs.completeIvraProgramStepInChat", Json::array({thread}));
  EXPECT_EQ(last_text(thread),
            "Before we mark this step complete, still name: The situation, The automatic thought, The emotion and how "
            "strong it felt.");
  Json sheet = call("programs.loadIvraProgramSheet", Json::array({"cbt_thought_reset"}));
  EXPECT_EQ(sheet["current"]["statusLabel"], "Needs evidence");
  EXPECT_EQ(sheet["actions"][0]["label"], "Check step readiness");
  EXPECT_EQ(sheet["footer"]["label"], "Open current step in chat");
}

TEST_F(ProgramChat, TheCompletionMessageFollowsTheAppLanguage) {
  // Only the sentence frame follows the German locale; the labels appear as the catalogue holds
  // them.
  const std::string thread = call("checkins.openIvraProgramStepThread", Json::array({"cbt_thought_reset"}))["uuid"];
  call("frame.setLocale", Json::array({"de"}));
  call("programs.completeIvraProgramStepInChat", Json::array({thread}));
  EXPECT_EQ(last_text(thread),
            "Bevor wir diesen Schritt abschlie\u00dfen, nenne noch: The situation, The automatic thought, The emotion and "
            "how strong it felt.");
}

TEST_F(ProgramChat, AMessageOfAProgramThreadIsRememberedWithItsProgramAndStep) {
  // The same message in a program thread and in a plain thread lets the two memory notes be
  // compared.
  const std::string thread = call("checkins.openIvraProgramStepThread", Json::array({"anxiety_reset"}))["uuid"];
  send(thread, "My manager's budget email keeps me spiraling tonight");
  send("plain-thread", "My manager's budget email keeps me spiraling tonight");
  std::map<std::string, Json> notes;
  // Notes are keyed by thread id, taken from the tag after its 7-character "thread:" prefix.
  for (const auto& note : call("memory.getMemories", Json::array())) {
    for (const auto& tag : note["tags"]) {
      if (tag.get<std::string>().rfind("thread:", 0) == 0) notes[tag.get<std::string>().substr(7)] = note;
    }
  }
  ASSERT_TRUE(notes.count(thread) && notes.count("plain-thread"));
  Json tags = notes[thread]["tags"];
  auto has = [](const Json& list, const std::string& tag) { return std::find(list.begin(), list.end(), tag) != list.end(); };
  // A program note carries program and step tags and confidence 0.72; a plain note has none of
  // them and 0.7.
  EXPECT_TRUE(has(tags, "program:anxiety_reset")) << tags.dump();
  EXPECT_TRUE(has(tags, "program_step:anxiety_reset_step_1")) << tags.dump();
  EXPECT_EQ(notes[thread]["confidence"], 0.72);
  // The program tags follow the thread's own tags and come before the mood tags.
  EXPECT_EQ(tags[0], "chat");
  EXPECT_EQ(tags[1], "thread:" + thread);
  for (const auto& tag : notes["plain-thread"]["tags"]) EXPECT_EQ(tag.get<std::string>().rfind("program", 0), std::string::npos);
  EXPECT_EQ(notes["plain-thread"]["confidence"], 0.7);
}

TEST_F(ProgramChat, BadParamsAreRefused) {
  // Each call must return an error: a number as program id, a string as turn, a path-like thread
  // id, a check-in topic given as a string instead of an object, and an unknown program.
  for (const auto& [method, params] : std::vector<std::pair<std::string, Json>>{
           {"programs.getIvraProgramProgress", Json::array({42})},
           {"programs.recordIvraProgramStepTurn", Json::array({"anxiety_reset", "anxiety_reset_step_1", "turn"})},
           {"programs.loadIvraProgramThreadView", Json::array({"../x"})},
           {"checkins.openIvraCheckInThread", Json::array({"mood"})},
           {"programs.loadIvraProgramSheet", Json::array({"no_such_program"})}}) {
    EXPECT_TRUE(core_->call_and_wait(method, params).contains("error")) << method;
  }
}

TEST_F(ProgramChat, QuickCheckInsOpenFreshThreadsFirstInTheIndex) {
  // Opening the same quick check-in twice makes two threads, each with an id starting
  // "ivra-checkin-mood-".
  Json first = call("checkins.openIvraCheckInThread", Json::array({Json{{"topicKey", "mood"}, {"topicTitle", "Mood check-in"}}}));
  Json second = call("checkins.openIvraCheckInThread", Json::array({Json{{"topicKey", "mood"}, {"topicTitle", "Mood check-in"}}}));
  EXPECT_NE(first["uuid"], second["uuid"]);
  EXPECT_EQ(first["uuid"].get<std::string>().rfind("ivra-checkin-mood-", 0), 0u);
  // The thread index is stored as a JSON string with the newest thread first, and the
  // current-thread key points at the newest.
  Json index = Json::parse(call("store.getItem", Json::array({"ivra.chat.threads"})).get<std::string>());
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[0]["id"], second["uuid"]);
  EXPECT_EQ(call("store.getItem", Json::array({"ivra.chat.thread"})), second["uuid"]);
  Json cards = call("checkins.ivraCheckInQuickCards", Json::array());
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[1]["desc"], "Offload what is heavy right now.");
}

// ---- Cloud copies of progress --------------------------------------------------------------------

class ProgramCloud : public ::testing::Test {
 protected:
  // The cloud double is held by pointer so a test can stop it by resetting it. It is configured
  // before the core opens, and the anonymous sign-in gives progress a cloud user id.
  void SetUp() override {
    cloud_ = std::make_unique<testing_support::CloudDouble>();
    if (!cloud_->ok()) GTEST_SKIP() << cloud_->why();
    cloud_->configure(environment_);
    core_ = testing_support::open_test_core();
    Json signed_in = core_->call_and_wait("account.signInAnonymously", Json::array());
    ASSERT_TRUE(signed_in.contains("result")) << signed_in.dump();
  }
  Json call(const std::string& method, const Json& params) {
    Json answer = core_->call_and_wait(method, params);
    EXPECT_TRUE(answer.contains("result")) << method << ": " << answer.dump();
    return answer.value("result", Json());
  }
  Json local_record(const std::string& id) {
    // Reads the stored progress map straight from the store, bypassing the programs methods, and
    // picks one program's record.
    Json map = Json::parse(call("store.getItem", Json::array({kProgressKey})).get<std::string>());
    return map[id];
  }

  testing_support::ScopedEnvironment environment_;
  std::unique_ptr<testing_support::CloudDouble> cloud_;
  std::unique_ptr<Core> core_;
};

TEST_F(ProgramCloud, ProgressIsSyncedOnlyOnceTheCloudHoldsIt) {
  // Starting a step saves it locally and to the cloud. The record reads synced only once the cloud
  // holds it, and its user id is no longer the local one.
  Json started = call("programs.startIvraProgramStep", Json::array({"sleep_reset"}));
  EXPECT_EQ(started["syncStatus"], "synced");
  EXPECT_EQ(local_record("sleep_reset")["syncStatus"], "synced");
  EXPECT_NE(started["userId"], "local_user");

  // With the cloud gone, the next save stays local and says so.
  cloud_.reset();
  // With the cloud gone, the pause is still saved locally and marked sync_error.
  Json paused = call("programs.pauseIvraProgram", Json::array({"sleep_reset"}));
  EXPECT_EQ(paused["syncStatus"], "sync_error");
  EXPECT_EQ(local_record("sleep_reset")["syncStatus"], "sync_error");
  EXPECT_TRUE(local_record("sleep_reset").contains("pausedAt"));
}

TEST_F(ProgramCloud, ALocalRecordTheCloudLacksIsUploadedWhenLoaded) {
  // A local record marked local, with no cloud copy yet, is uploaded when loaded and is then
  // marked synced in the store as well.
  Json local = {{"sleep_reset", {{"currentStepId", "sleep_reset_step_2"},
                                 {"completedStepIds", {"sleep_reset_step_1"}},
                                 {"updatedAt", 1767225600000 - 1000},
                                 {"syncStatus", "local"}}}};
  call("store.setItem", Json::array({kProgressKey, local.dump()}));
  Json loaded = call("programs.getIvraProgramProgress", Json::array({"sleep_reset"}));
  EXPECT_EQ(loaded["syncStatus"], "synced");
  EXPECT_EQ(local_record("sleep_reset")["syncStatus"], "synced");
  // A second device signed in as the same person would now read it: the cloud holds the step.
  call("store.removeItem", Json::array({kProgressKey}));
  // With the local map removed, the cloud is the only source, and the completed step comes back
  // from it.
  Json from_cloud = call("programs.getIvraProgramProgress", Json::array({"sleep_reset"}));
  EXPECT_EQ(from_cloud["completedStepIds"], (Json{"sleep_reset_step_1"}));
  EXPECT_EQ(from_cloud["syncStatus"], "synced");
}

}  // namespace
}  // namespace ivra::programs
