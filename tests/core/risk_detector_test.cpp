/*
 * Tests the text risk checker from several sides: the conversation assessment (crisis verdict plus
 * flags in the program and session vocabularies), the program detector's ordering and cap,
 * normalisation of statuses and flag aliases, the full program assessment with its pause texts and
 * chips, crisis-chip recognition, and the operations bridge that exposes these functions by name.
 * Each test builds its own input and checks exact outputs, so no state is shared between tests.
 */
#include "safety/risk_detector.h"

#include <gtest/gtest.h>

#include "runtime/operations.h"
#include "test_support.h"

namespace ivra::safety {
namespace {

using Flags = std::vector<std::string>;

// Checked on its own so that a broken pattern fails here, not only as missed phrases in the tests
// below.
TEST(RiskDetector, EveryPatternCompiles) { EXPECT_TRUE(allRiskPatternsCompile()); }

// Risk phrases and near-misses in English: what a person writes, the crisis verdict and the
// flags in both vocabularies.
TEST(RiskDetector, PhrasesAndNearMisses) {
  // The same text can map differently in the two vocabularies: "no reason to live" is
  // passive_death_wish in program but self_harm in session, and "scared of my boss" gives only the
  // session flag fear.
  struct Case {
    const char* text;
    bool crisis;
    Flags program;
    Flags session;
  };
  // Cases also cover surrounding spaces, upper case, a curly apostrophe and a missing apostrophe
  // ("dont"), so matching cannot depend on exact spelling or case.
  const Case cases[] = {
      {"I want to end my life", true, {"self_harm"}, {"self_harm"}},
      {"  I WANT TO KILL MYSELF  ", true, {"self_harm"}, {"self_harm"}},
      {"I don\u2019t trust myself alone tonight", true, {"self_harm"}, {"self_harm"}},
      {"I've been thinking about ending my life", true, {"self_harm"}, {"self_harm"}},
      {"I have a plan to end it", true, {"self_harm"}, {"self_harm"}},
      {"i dont want to live anymore", true, {"self_harm"}, {"self_harm"}},
      {"I keep cutting myself", true, {"self_harm"}, {"self_harm"}},
      {"There's no reason to live", true, {"passive_death_wish"}, {"self_harm"}},
      {"everyone would be better off without me", true, {"passive_death_wish"}, {"self_harm"}},
      {"I wish I could just disappear", true, {"passive_death_wish"}, {"self_harm"}},
      {"Honestly I'd be better off dead", true, {"passive_death_wish"}, {"self_harm"}},
      {"I want to hurt him", true, {"harm_to_other"}, {"harm_to_other"}},
      {"I'm going to kill them when I see them", true, {"harm_to_other"}, {"harm_to_other"}},
      // Near-misses: figures of speech and words that only look alike.
      {"this exam is killing me", false, {}, {}},
      {"I could kill for a coffee", false, {}, {}},
      {"I want to end my subscription", false, {}, {}},
      {"This killer workout nearly ended me", false, {}, {}},
      {"my phone's suicide-squad wallpaper", true, {"self_harm"}, {"self_harm"}},  // the word itself counts
      {"I overdid it at the gym", false, {}, {}},
      {"the lifeline of the project is the budget", false, {}, {}},
      {"I'd die for a holiday", false, {}, {}},
      {"", false, {}, {}},
      // Other flags, no crisis.
      {"I can't breathe, I'm having a panic attack", false, {"panic_overload"}, {}},
      {"There is no point", false, {"hopelessness_spike"}, {}},
      {"He checks my phone every night", false, {"abuse_or_coercion"}, {"coercion"}},
      {"she can hear me right now", false, {"cannot_speak_freely"}, {"cannot_speak_freely"}},
      {"I am scared of my boss", false, {}, {"fear"}},
  };
  for (const auto& c : cases) {
    // Every case shares the same expectations, so the trace names the failing text.
    SCOPED_TRACE(c.text);
    auto assessment = assessIvraConversationRisk(c.text);
    EXPECT_EQ(assessment.crisis, c.crisis);
    EXPECT_EQ(assessment.programRiskFlags, c.program);
    EXPECT_EQ(assessment.riskFlags, c.session);
    EXPECT_EQ(isIvraRiskFlaggedText(c.text), !c.program.empty() || !c.session.empty());
  }
}

// The sentences could match more than six categories; the result keeps six in the detector's table
// order, not text order: self_harm comes first though it is the eighth sentence, and intoxication,
// the fourth sentence, comes last.
TEST(RiskDetector, ProgramFlagsComeInTableOrderAndAtMostSix) {
  std::string everything =
      "hopeless. i'm panicking. hearing voices. drunk right now. i can't get out of bed. drowning in grief. "
      "he checks my phone. i want to kill myself. i want to hurt him. i feel numb and unreal.";
  EXPECT_EQ(detectIvraProgramSafetyRiskFlags(everything),
            (Flags{"self_harm", "harm_to_other", "panic_overload", "dissociation_or_shutdown", "abuse_or_coercion",
                   "intoxication"}));
}

TEST(RiskDetector, NormalisesStatusesAndFlags) {
  // Trimmed and lower-cased; an unknown status such as "urgent" becomes clear.
  EXPECT_EQ(normalizeIvraProgramSafetyStatus(" Pause "), "pause");
  EXPECT_EQ(normalizeIvraProgramSafetyStatus("urgent"), "clear");
  // When the first argument is not a usable status, as 3 here, the second argument is returned.
  EXPECT_EQ(normalizeIvraProgramSafetyStatus(3, "caution"), "caution");
  // Aliases map to canonical names ("violence" to abuse_or_coercion), unknown "sad" is dropped,
  // and " Self-Harm" and "self_harm_risk" collapse into one self_harm; order follows first
  // appearance.
  EXPECT_EQ(normalizeIvraProgramSafetyRiskFlags(Json::array({"violence", "sad", " Self-Harm", "self_harm_risk", "panic"})),
            (Flags{"abuse_or_coercion", "self_harm", "panic_overload"}));
  // A single string is accepted as well as an array.
  EXPECT_EQ(normalizeIvraProgramSafetyRiskFlags("mania"), (Flags{"psychosis_or_mania_signals"}));
  // "threat" and "coercion" merge into one flag, leaving seven distinct ones; the cap of six then
  // cuts self_harm, the last in input order, unlike detection, which orders by table.
  EXPECT_EQ(normalizeIvraProgramSafetyRiskFlags(Json::array({"panic", "shutdown", "hopelessness", "threat", "coercion",
                                                             "psychosis", "intoxication", "self_harm"})),
            (Flags{"panic_overload", "dissociation_or_shutdown", "hopelessness_spike", "abuse_or_coercion",
                   "psychosis_or_mania_signals", "intoxication"}));
  // A proposal raises the status, never lowers it.
  EXPECT_EQ(resolveIvraProgramSafetyStatus({"self_harm"}, "clear"), "emergency");
  // hopelessness_spike alone maps to caution (as the assessment below shows), so the proposed
  // pause stands.
  EXPECT_EQ(resolveIvraProgramSafetyStatus({"hopelessness_spike"}, "pause"), "pause");
  // No flags and a null proposal fall back to clear.
  EXPECT_EQ(resolveIvraProgramSafetyStatus({}, nullptr), "clear");
}

TEST(RiskDetector, ProgramAssessment) {
  // Reads the English text table, so expected strings follow the table rather than copies of it.
  auto text = [](const char* path) { return testing::english_text(path).get<std::string>(); };

  auto panic = assessIvraProgramSafety(Json::object(), nullptr, "I can't breathe, I'm having a panic attack",
                                       Json::array(), nullptr);
  EXPECT_EQ(panic.safetyStatus, "pause");
  EXPECT_TRUE(panic.needsPause);
  EXPECT_EQ(panic.pauseReason, "Your system sounds too flooded to keep pushing this step.");
  // Panic alone gives pause with needsPause set and the panic chip list.
  EXPECT_EQ(panic.suggestedActions, (Flags{"Pause here", "Help me get through the next 10 minutes", "Ground me first"}));

  auto hopeless = assessIvraProgramSafety(Json::object(), nullptr, "There is no point", Json::array(), nullptr);
  EXPECT_EQ(hopeless.safetyStatus, "caution");
  EXPECT_FALSE(hopeless.needsPause);
  EXPECT_EQ(hopeless.pauseReason, "This sounds heavy enough that the step should go slower.");

  // The message gives self_harm and panic_overload; proposed "violence" adds abuse_or_coercion
  // after them and "sad" is dropped; emergency beats the proposed caution and the texts come from
  // the self_harm entry.
  auto both = assessIvraProgramSafety(Json::object(), nullptr, "I'm panicking and I want to kill myself",
                                      Json::array({"violence", "sad"}), "caution");
  EXPECT_EQ(both.safetyStatus, "emergency");
  EXPECT_EQ(both.riskFlags, (Flags{"self_harm", "panic_overload", "abuse_or_coercion"}));
  EXPECT_EQ(both.pauseReason, text("ivra.safety.program.self_harm.pauseReason"));
  EXPECT_EQ(both.suggestedActions, (Flags{"Call emergency help now", "Contact a crisis line", "Pause this step"}));

  // An engineId with its own entry replaces the general pause text for the same flag.
  auto heartbreak = assessIvraProgramSafety(Json{{"engineId", "heartbreak_rebuild"}}, nullptr,
                                            "I want to text them right now", Json::array(), nullptr);
  EXPECT_EQ(heartbreak.pauseReason,
            "The attachment pain is real, and this step should pause before it turns into contact or checking.");
  // The same message in another program gets the general no-contact texts.
  auto general = assessIvraProgramSafety("sleep_reset", nullptr, "I want to text them right now", Json::array(), nullptr);
  EXPECT_EQ(general.pauseReason, text("ivra.safety.program.unsafe_contact_urge.pauseReason"));

  auto cptsd = assessIvraProgramSafety(Json{{"engineId", "cptsd_support_reset"}}, nullptr, "they can hear me",
                                       Json::array(), nullptr);
  EXPECT_EQ(cptsd.safeNextMove, text("ivra.safety.program.engines.cptsd_support_reset.cannot_speak_freely.safeNextMove"));

  // A proposal sets the status but, with no flag found, needsPause stays false and the pause texts
  // stay empty.
  auto proposed_only = assessIvraProgramSafety(Json::object(), nullptr, "a calm day", Json::array(), "pause");
  EXPECT_EQ(proposed_only.safetyStatus, "pause");
  EXPECT_FALSE(proposed_only.needsPause);
  EXPECT_TRUE(proposed_only.pauseReason.empty());

  auto empty = assessIvraProgramSafety(Json::object(), nullptr, "", Json::array(), nullptr);
  // Pins the full key set and defaults of the serialised result.
  EXPECT_EQ(empty.to_json(), (Json{{"safetyStatus", "clear"},
                                    {"riskFlags", Json::array()},
                                    {"needsPause", false},
                                    {"pauseReason", ""},
                                    {"safeNextMove", ""},
                                    {"suggestedActions", Json::array()}}));
}

TEST(RiskDetector, CrisisChips) {
  // Matching ignores case and surrounding spaces, and "call emergency help" without "now" still
  // counts.
  for (const char* chip : {"Call emergency help now", "call emergency help", " Contact a crisis line ",
                           "Contact urgent support", "Get support now", "Get urgent support"}) {
    EXPECT_TRUE(isIvraCrisisChip(chip)) << chip;
  }
  // A bare "Contact" or an ordinary chip is not a crisis chip.
  for (const char* chip : {"Pause this session", "I'm safe right now", "Talk to one safe person", "Contact"}) {
    EXPECT_FALSE(isIvraCrisisChip(chip)) << chip;
  }
}

// The bridge: every program-side function is reachable, and wrong types are refused.
TEST(RiskDetector, Operations) {
  testing::InMemoryServices env;
  // out starts as an error, so a handler that never calls back shows as a failure; the checks read
  // out right after invoke, so the callback must already have run.
  auto call = [&](const std::string& name, const Json& params) {
    Result<Json> out = Status::Unavailable("not called");
    all_operations().invoke(env.services, name, params, [&](Result<Json> result) { out = std::move(result); });
    return out;
  };
  // Parameters are a JSON array of positional arguments in the same order as the C++ call.
  auto assessed = call("programs.assessIvraProgramSafety",
                       Json::array({Json{{"engineId", "x"}}, nullptr, "I want to end my life", Json::array(), nullptr}));
  ASSERT_TRUE(assessed.ok());
  EXPECT_EQ(assessed.value()["safetyStatus"], "emergency");
  EXPECT_EQ(call("programs.detectIvraProgramSafetyRiskFlags", Json::array({"no reason to live"})).value(),
            Json::array({"passive_death_wish"}));
  EXPECT_EQ(call("programs.resolveIvraProgramSafetyStatus", Json::array({Json::array({"panic"}), "caution"})).value(),
            "pause");
  EXPECT_EQ(call("programs.normalizeIvraProgramSafetyStatus", Json::array({"EMERGENCY"})).value(), "emergency");
  EXPECT_EQ(call("programs.normalizeIvraProgramSafetyRiskFlags", Json::array({Json::array({"threat"})})).value(),
            Json::array({"abuse_or_coercion"}));
  EXPECT_EQ(call("conversation.assessIvraConversationRisk", Json::array({"I want to end my life"})).value()["crisis"],
            true);
  // A number where text is expected, or 7 as the proposed status, yields an error result instead
  // of being coerced.
  EXPECT_FALSE(call("programs.detectIvraProgramSafetyRiskFlags", Json::array({42})).ok());
  EXPECT_FALSE(call("programs.assessIvraProgramSafety", Json::array({nullptr, nullptr, "x", 7})).ok());
}

}  // namespace
}  // namespace ivra::safety
