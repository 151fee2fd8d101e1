/*
 * Checks the rule-based thought distortion detector, slug normalisation and display lookups, the
 * overthinking facts-versus-story splitters, and emotion-mix blending and colours. Detection tests
 * pass raw thoughts to detectThoughtDistortionsByRules and compare the ordered slug and score
 * pairs, along with limits that every candidate must keep. Normalisation tests map free text or a
 * labelled object to a canonical slug or to null. The splitter tests check which text lands in
 * facts, stories and unknowns, and when the whole result is null.
 */
#include "tools/distortions.h"

#include <gtest/gtest.h>

#include "tools/emotions.h"

namespace ivra::tools {
namespace {

// Flattens the candidates into slug and score pairs in the detector's own order, so one comparison
// checks both the ranking and each score.
std::vector<std::pair<std::string, double>> scored(const DistortionDetection& detection) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& candidate : detection.candidates) out.emplace_back(candidate.slug, candidate.score);
  return out;
}

TEST(DistortionDetection, RulesConfirmationsAndOverlaps) {
  struct Case {
    std::string thought;
    std::vector<std::pair<std::string, double>> expected;  // slug and score, in order
  };
  const std::vector<Case> cases = {
      // Both mind-reading lists hold; labeling is dropped because "i'm" follows "probably think".
      {"They probably think I'm stupid", {{"mind-reading", 4.5}}},
      // Fortune-telling (3.3 - 1.2) falls under the 2.2 floor next to catastrophizing.
      {"This is a disaster, I will fail the exam", {{"catastrophizing", 4.8}}},
      // The contraction and a curly apostrophe both count; personalization loses 1.1 to self-blame.
      {"It\u2019s my fault", {{"self-blame", 4}, {"personalization", 2.4}}},
      // The stem the rule finds also confirms the candidate.
      {"This is a catastrophe", {{"catastrophizing", 4.8}}},
      // Two all-or-nothing rules add up; a tie keeps rule order (fairness before self-blame); three at most.
      {"Either I am perfect or I am a failure. It's my fault and it is unfair",
       {{"all-or-nothing", 7.2}, {"labeling", 4.3}, {"fairness-fallacy", 4}}},
      {"   \t ", {}},
      {"I went for a walk after lunch", {}},
  };
  for (const auto& c : cases) {
    // The same empty third argument is used for every case; each detection must report version 2
    // and fallbackUsed, even for blank and neutral thoughts that yield no candidates.
    auto detection = detectThoughtDistortionsByRules("ivra", c.thought, "");
    auto got = scored(detection);
    ASSERT_EQ(got.size(), c.expected.size()) << c.thought;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.expected[i].first) << c.thought;
      // Scores are sums of rule weights such as 3.3 - 1.2, so they are compared within a tolerance
      // rather than exactly.
      EXPECT_NEAR(got[i].second, c.expected[i].second, 1e-9) << c.thought;
    }
    EXPECT_EQ(detection.version, 2);
    EXPECT_TRUE(detection.fallbackUsed);
    // These limits hold for every candidate in every case: confidence stays within 0.35 to 0.95,
    // and there are one to four evidence phrases.
    for (const auto& candidate : detection.candidates) {
      EXPECT_GE(candidate.confidence, 0.35);
      EXPECT_LE(candidate.confidence, 0.95);
      EXPECT_LE(candidate.evidencePhrases.size(), 4u);
      EXPECT_FALSE(candidate.evidencePhrases.empty());
    }
  }
}

TEST(DistortionDetection, EvidencePhrasesAreExcerptsAndLinesNameTheLabel) {
  // Mixed case and a run of spaces show that evidence is cut from the text as written: "ALWAYS"
  // keeps its capitals and the extra spaces after "never" are not part of the phrase.
  auto detection = detectThoughtDistortionsByRules("ivra", "I ALWAYS mess up and I never   get it right", "");
  ASSERT_FALSE(detection.candidates.empty());
  EXPECT_EQ(detection.candidates[0].slug, "all-or-nothing");
  EXPECT_EQ(detection.candidates[0].evidencePhrases, (std::vector<std::string>{"ALWAYS", "never"}));
  // The first line joins the top slug's display label, a colon and its description.
  auto lines = buildDistortionExplanationLines(detection.candidates);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "All-or-Nothing Thinking: The thought uses absolute or extreme language instead of leaving room for nuance.");
}

TEST(DistortionNames, LookupAndNormalisation) {
  struct Case {
    Json input;
    Json expected;
  };
  // Inputs may be strings or objects with a label; underscores, spaces, apostrophes, a
  // misspelling, a synonym and a partial stem all map to one slug, while emotion words, empty text
  // and unrelated words give null.
  const std::vector<Case> cases = {
      {"mind_reading", "mind-reading"},
      {"All or nothing", "all-or-nothing"},
      {"  Emotional Resoning ", "emotional-reasoning"},
      {{{"label", "Heaven's Reward Fallacy"}}, "heavens-reward-fallacy"},
      {"taking it personally", "personalization"},
      {"Catastroph", "catastrophizing"},  // partial: contained in the slug
      {"shame", nullptr},
      {"Ashamed", nullptr},
      {"", nullptr},
      {"gardening", nullptr},
  };
  for (const auto& c : cases) {
    auto slug = normalizeDistortionSlug(c.input);
    EXPECT_EQ(slug ? Json(*slug) : Json(nullptr), c.expected) << c.input.dump();
  }
  // The comma-separated form normalises each piece, drops unknowns such as shame, and keeps a
  // repeated slug once; the catastrophising spelling yields no slug here.
  EXPECT_EQ(normalizeDistortionSlugs("Mind Reading, catastrophising, shame, mind reading"),
            (std::vector<std::string>{"mind-reading"}));
  // The second argument caps the list: three known slugs with a limit of 2 keep the first two in
  // input order.
  EXPECT_EQ(normalizeDistortionSlugs(Json::array({"labeling", "Self blame", "filtering"}), 2),
            (std::vector<std::string>{"labeling", "self-blame"}));
  // Unknown slugs fall back to a generic icon and colour, and the label lookup returns the slug
  // unchanged.
  EXPECT_EQ(getDistortionIcon("nope"), "help-circle");
  EXPECT_EQ(getDistortionColor("nope"), "#5271FF");
  EXPECT_EQ(getDistortionLabel("nope"), "nope");
  EXPECT_EQ(DISTORTION_LABELS().size(), 20u);
}

TEST(OverthinkingSplit, FactsAndStory) {
  // The text splits at the comma before the story clause; the fact loses the comma, and the story
  // keeps its leading "and" and its final full stop.
  Json split = splitOverthinkingFactsVsStoryLine("He did not reply to my text, and now I keep telling myself he is done with me.");
  ASSERT_TRUE(split.is_object());
  EXPECT_EQ(split["facts"], Json::array({"He did not reply to my text"}));
  EXPECT_EQ(split["stories"], Json::array({"and now I keep telling myself he is done with me."}));
  // A cue at the very start leaves no facts to split off.
  EXPECT_TRUE(splitOverthinkingFactsVsStoryLine("It means nobody cares").is_null());
  // Text without any story cue also gives null.
  EXPECT_TRUE(splitOverthinkingFactsVsStoryLine("I had lunch").is_null());
}

TEST(OverthinkingSplit, LabelledSectionsKeepTextBeforeTheFirstLabel) {
  // Section labels such as "Story in my head is", "Unknowns:" and "Facts are:" open sections; the
  // dash before the next label is trimmed, and text before the first label counts as facts, ahead
  // of later facts.
  Json sections = parseOverthinkingFactsStoryLabeledSections(
      "She left early. Story in my head is she is angry - Unknowns: whether she was just tired. Facts are: she said bye");
  ASSERT_TRUE(sections.is_object());
  EXPECT_EQ(sections["facts"], Json::array({"She left early.", "she said bye"}));
  EXPECT_EQ(sections["stories"], Json::array({"she is angry"}));
  EXPECT_EQ(sections["unknowns"], Json::array({"whether she was just tired."}));
  // Text with no label gives null, while one label on its own is enough to produce a result.
  EXPECT_TRUE(parseOverthinkingFactsStoryLabeledSections("nothing labelled here").is_null());
  EXPECT_EQ(parseOverthinkingFactsStoryLabeledSections("Story: they hate me")["stories"], Json::array({"they hate me"}));
}

TEST(EmotionMix, BlendRenormalises) {
  // The results match an equal-weight average renormalised to 100: Sadness (100 + 50) / 2 = 75,
  // Anger (0 + 50) / 2 = 25.
  Json blended = blendEmotionMix({{"Sadness", 100}}, {{"Sadness", 50}, {"Anger", 50}});
  EXPECT_EQ(blended["Sadness"], 75);
  EXPECT_EQ(blended["Anger"], 25);
  // Unknown emotions get fallback colours, and the boolean argument selects a different colour set
  // for the same emotion.
  EXPECT_EQ(getEmotionColors("Joy").base, "#FFD93D");
  EXPECT_EQ(getEmotionColors("Nonexistent").gradientEnd, "#bbbbbb");
  EXPECT_EQ(getEmotionColors("Joy", true).base, "#FFE060");
}

}  // namespace
}  // namespace ivra::tools
