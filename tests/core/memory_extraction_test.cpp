/*
 * Tests for turning free text into candidate memory lines and for the helpers that judge, key,
 * normalise and merge those lines. Extraction runs fixed rules over the input and yields at most
 * twelve distinct lines, each carrying a type, confidence, canonical key and sensitivity. Those
 * candidates then pass through the store decision, which chooses a status or drops the line, and
 * the merge, which folds them into a meta object's records and rebuilds its memory bank. The
 * classifier and line-key cases pin down the derived fields that the merge relies on for matching.
 */
#include "memory/memory_extraction.h"

#include <gtest/gtest.h>

#include "text/text_match.h"

#include <string>
#include <vector>

namespace ivra::memory {

using text::invalid_pattern_count;
namespace {

// Keeps only the wording, in the order given, so cases can compare whole lists and a reordering
// fails as surely as a missing line.
std::vector<std::string> texts_of(const std::vector<MemoryCandidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& candidate : candidates) out.push_back(candidate.text);
  return out;
}

// Each expected list gives the lines in the order extraction returns them. Empty or
// whitespace-only input, sentences with no captured detail, and the German sentence all yield
// nothing.
TEST(MemoryExtraction, RulesYieldTheirLinesInFamilyOrder) {
  struct Case {
    std::string input;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"   \n\t ", {}},
      {"My name is Anna and I live in Paris", {"Prefers to be called Anna.", "Lives in Paris."}},
      {"My sister's name is Maya.", {"Sister: Maya."}},
      {"My sister is visiting.", {}},
      // The captured name clips to nothing: no "Sister: ." line.
      {"My sister and I argued", {}},
      {"My therapist is Dr. Lee.", {"Therapist: Dr. Lee."}},
      {"My best friend is Sam. My boss is going away.", {"Best friend: Sam."}},
      {"I have a dog named Biscuit", {"Pet: Biscuit the dog."}},
      {"I have two kids", {"Parent of 2 children."}},
      {"I’m 34 years old", {"Age: 34."}},
      {"I'm getting married on May 12", {"Getting married soon. Wedding timing: May 12."}},
      {"I'm getting married in June", {"Getting married soon."}},
      {"I'm moving to Denver", {"Moving soon. Moving to Denver."}},
      // Both moving rows match: the bare headline and the one with its detail.
      {"I'm moving out", {"Moving soon.", "Moving soon. Moving out."}},
      {"We got engaged to Chris", {"Engaged to Chris.", "Partner: Chris."}},
      {"I'm pregnant", {"Pregnant."}},
      {"Blue is my favorite color", {"Favorite: Blue."}},
      {"I like it when you ask", {}},
      {"I love hiking in the mountains", {"Loves hiking in the mountains."}},
      {"Please keep your replies short", {"Prefers short replies."}},
      {"I usually walk when I feel overwhelmed", {"Calming practice: I usually walk."}},
      {"I take sertraline 50 mg", {"Medication: sertraline 50 mg."}},
      {"Sundays are the hardest", {"Support rhythm: hard time around Sundays."}},
      {"The anniversary of my mom's death is May 2", {"Loss anniversary: May 2 for Mom."}},
      {"We've been together for three years", {"Relationship context: together for 3 years."}},
      {"I see my therapist every other Tuesday", {"Therapy rhythm: every other Tuesday."}},
      {"My due date is June 4", {"Due date: June 4."}},
      {"Ich heiße Anna und wohne in Berlin", {}},
  };
  // Comparing whole vectors checks both the count and the order; the input is printed on failure
  // so the failing row can be found.
  for (const auto& c : cases) {
    EXPECT_EQ(texts_of(extractIvraMemoryCandidates(c.input)), c.expected) << c.input;
  }
}

TEST(MemoryExtraction, CandidatesCarryTypeConfidenceKeyAndSensitivity) {
  auto name = extractIvraMemoryCandidates("My name is Anna and I live in Paris");
  ASSERT_EQ(name.size(), 2u);
  EXPECT_EQ(name[0].recordType, "identity");
  // The first of the two lines from one sentence carries 0.92 and the second 0.74, so confidence
  // belongs to each rule, not to the sentence.
  EXPECT_DOUBLE_EQ(*name[0].confidence, 0.92);
  EXPECT_DOUBLE_EQ(*name[1].confidence, 0.74);

  auto wedding = extractIvraMemoryCandidates("I'm getting married on May 12");
  ASSERT_EQ(wedding.size(), 1u);
  EXPECT_EQ(wedding[0].canonicalKey, "life_event:marriage");
  EXPECT_EQ(wedding[0].recordType, "life_event");

  auto pregnant = extractIvraMemoryCandidates("I'm pregnant");
  ASSERT_EQ(pregnant.size(), 1u);
  EXPECT_EQ(pregnant[0].sensitivity, "sensitive");
  // Raising the copy's confidence to 1.0 and giving it a strong existing signal still leaves
  // "pending_approval": a sensitive line waits for the person regardless of those numbers.
  MemoryCandidate confident = pregnant[0];
  confident.confidence = 1.0;
  EXPECT_EQ(approvalStatusForExtractedCandidate(confident, ExistingRecordSignal{0.9, 3}), "pending_approval");
}

// The text has fourteen sentences, and the last repeats the first. The result still stops at
// twelve, so "Works at Acme." at index 11 is the last line kept and the study sentence is left
// out.
TEST(MemoryExtraction, AtMostTwelveDistinctLinesInRuleOrder) {
  std::string text =
      "My name is Anna. Call me Annie. My nickname is Nan. My pronouns are she/her. I'm 30 years old. "
      "My first language is Polish. My sister is Maya. My brother is Tom. My boss is Karen. "
      "My friend is Ola. I live in Paris. I work at Acme. I study at Sorbonne. My name is Anna.";
  auto candidates = extractIvraMemoryCandidates(text);
  ASSERT_EQ(candidates.size(), 12u);
  EXPECT_EQ(candidates[0].text, "Prefers to be called Anna.");
  EXPECT_EQ(candidates[6].text, "Sister: Maya.");
  EXPECT_EQ(candidates[10].text, "Lives in Paris.");
  EXPECT_EQ(candidates[11].text, "Works at Acme.");
}

// Each line is run through all five classifiers at once. "Pregnant." and "Due date" share the key
// life_event:pregnancy, while "Going through a pregnancy." is not durable, has no key and falls in
// a different group.
TEST(MemoryClassifiers, TypeSensitivityDurabilityKeyAndGroup) {
  struct Case {
    std::string line;
    std::string type;
    std::string sensitivity;
    bool durable_event;
    std::string canonical_key;
    std::string group;
  };
  const std::vector<Case> cases = {
      {"Prefers to be called Anna.", "identity", "low", false, "", "preferences"},
      {"Sister: Maya.", "general", "low", false, "", "family"},
      {"Pregnant.", "life_event", "sensitive", true, "life_event:pregnancy", "family"},
      {"Going through a pregnancy.", "life_event", "sensitive", false, "", "life_changes"},
      {"Due date: May 3.", "life_event", "sensitive", true, "life_event:pregnancy", "family"},
      {"Dentist appointment Friday.", "general", "low", false, "", "general"},
      {"Moving soon. Moving to Denver.", "life_event", "low", true, "life_event:move", "home"},
      {"Loss anniversary: march 3 for Dad.", "life_event", "low", true, "life_event:loss:dad", "grief"},
      {"Sobriety date: Jan 5.", "life_event", "sensitive", true, "life_event:sobriety", "substance_use"},
      {"Lives in Paris.", "identity", "low", false, "", "places"},
      {"Trigger: being ignored.", "trigger", "low", false, "", "emotions"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyContinuityRecordType(c.line), c.type) << c.line;
    EXPECT_EQ(classifyContinuitySensitivity(c.line), c.sensitivity) << c.line;
    EXPECT_EQ(isDurableLifeEventMemory(c.line), c.durable_event) << c.line;
    EXPECT_EQ(deriveContinuityCanonicalKey(c.line), c.canonical_key) << c.line;
    EXPECT_EQ(deriveContinuityTopicGroup(c.line), c.group) << c.line;
  }
}

// Case is folded in every script, so "ß" becomes "ss". Punctuation or underscores between words
// become single spaces, and the result is trimmed. A line made only of punctuation keeps its marks
// instead of collapsing to nothing, while whitespace alone gives "".
TEST(MemoryLineKey, FoldsCaseInAnyScriptAndIsNeverEmptyForText) {
  struct Case {
    std::string text;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"Sister: Maya.", "sister maya"},
      {"  sister   maya ", "sister maya"},
      {"Ma sœur s’appelle Élodie.", "ma sœur s appelle élodie"},
      {"Мою сестру зовут Мая", "мою сестру зовут мая"},
      {"妹の名前はマヤ。", "妹の名前はマヤ"},
      {"STRASSE Straße", "strasse strasse"},
      {"!!!", "!!!"},
      {"   ", ""},
      {"It's 9:30 -- OK?", "it s 9 30 ok"},
      {"snake_case-AND\tTabs", "snake case and tabs"},
      {"#$% ^", "#$% ^"},
      {"Caf\u00e9 AU LAIT", "caf\u00e9 au lait"},
  };
  // Twice over: the second round answers from what the first one worked out.
  for (int round = 0; round < 2; ++round) {
    // Both rounds must give the same key, so whatever the first round worked out cannot change the
    // answer of the second.
    for (const auto& c : cases) EXPECT_EQ(ivraContinuityMemoryLineKey(c.text), c.key) << c.text;
  }
}

// Each row checks that the status and the store decision agree: a line is stored exactly when it
// gets a status. For example, a general line at 0.55 is dropped, at 0.7 it becomes a candidate,
// and at 0.9 with an existing signal it is approved. An identity line is a candidate at 0.6,
// approved at 0.6 with a signal, and approved on its own at 0.7.
TEST(MemoryStoreDecision, StoresDurableAndSensitiveLinesOnly) {
  struct Case {
    MemoryCandidate candidate;
    std::optional<ExistingRecordSignal> existing;
    std::optional<std::string> status;
  };
  // stable defaults to true, so only the row that passes false tests an unstable line.
  auto make = [](std::string text, std::optional<std::string> type, std::optional<double> confidence, bool stable = true) {
    MemoryCandidate c;
    c.text = std::move(text);
    c.recordType = std::move(type);
    c.confidence = confidence;
    c.stable = stable;
    return c;
  };
  const std::vector<Case> cases = {
      {make("Exam tomorrow at 9", "general", 0.95), std::nullopt, std::nullopt},
      {make("Short", "identity", 0.9), std::nullopt, std::nullopt},
      {make("Lives in Paris.", "identity", 0.9, false), std::nullopt, std::nullopt},
      {make("Enjoys long quiet evenings.", "general", 0.55), std::nullopt, std::nullopt},
      {make("Enjoys long quiet evenings.", "general", 0.7), std::nullopt, "candidate"},
      {make("Enjoys long quiet evenings.", "general", 0.9), std::nullopt, "candidate"},
      {make("Enjoys long quiet evenings.", "general", 0.9), ExistingRecordSignal{0.5, 0}, "approved"},
      {make("Lives in Paris.", "identity", 0.6), std::nullopt, "candidate"},
      {make("Lives in Paris.", "identity", 0.6), ExistingRecordSignal{0.6, 0}, "approved"},
      {make("Lives in Paris.", "identity", 0.7), std::nullopt, "approved"},
      {make("Dentist appointment Friday.", "life_event", 0.9), std::nullopt, std::nullopt},
      {make("Pregnant.", std::nullopt, 0.2), std::nullopt, "pending_approval"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(approvalStatusForExtractedCandidate(c.candidate, c.existing), c.status) << c.candidate.text;
    EXPECT_EQ(shouldStoreExtractedCandidate(c.candidate), c.status.has_value()) << c.candidate.text;
  }
}

TEST(MemoryNormalize, FillsDefaultsAndDropsRecordsWithoutText) {
  const int64_t now = 1700000000000;
  // Text that is only whitespace, or a record that is not an object, gives no record at all.
  EXPECT_FALSE(normalizeContinuityMemoryRecord(Json{{"key", "x"}, {"text", "   "}}, now));
  EXPECT_FALSE(normalizeContinuityMemoryRecord(Json("text"), now));

  // Traced: the curly apostrophe is straightened and runs of spaces collapse, " AI " becomes "ai",
  // confidence 7 clamps to 1.0 and recallCount -3 to 0. The missing createdAt takes now, the
  // pinned record takes pinnedAt from updatedAt 5, and "bogus" is replaced by the derived group
  // "family".
  auto record = normalizeContinuityMemoryRecord(
      Json{{"text", "  I’m  pregnant  "}, {"source", " AI "}, {"confidence", 7}, {"recallCount", -3},
           {"priority", "pinned"}, {"updatedAt", 5}, {"topicGroup", "bogus"}},
      now);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->text, "I'm pregnant");
  EXPECT_EQ(record->key, "i m pregnant");
  EXPECT_EQ(record->source, "ai");
  EXPECT_EQ(record->createdAt, now);
  EXPECT_EQ(record->updatedAt, 5);
  EXPECT_DOUBLE_EQ(record->confidence, 1.0);
  EXPECT_EQ(record->recallCount, 0);
  EXPECT_EQ(record->sensitivity, "sensitive");
  EXPECT_EQ(record->approvalStatus, "pending_approval");
  EXPECT_EQ(record->pinnedAt, 5);
  EXPECT_FALSE(record->pinSource);
  EXPECT_EQ(record->canonicalKey, "life_event:pregnancy");
  EXPECT_EQ(record->topicGroup, "family");

  // A hidden record is forced to "rejected" even though its text alone would not decide a status.
  auto hidden = normalizeContinuityMemoryRecord(Json{{"text", "Lives in Paris."}, {"hidden", true}}, now);
  EXPECT_EQ(hidden->approvalStatus, "rejected");
}

// record() starts each record at createdAt and updatedAt 1000 with source "ai", and any entry in
// extra overrides those. options() fixes now so that derived times can be compared exactly.
class MemoryMerge : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = 1700000000000;
  MergeOptions options() {
    MergeOptions o;
    o.now = kNow;
    return o;
  }
  static MemoryCandidate candidate(std::string text, std::optional<std::string> type = std::nullopt,
                                   std::optional<double> confidence = std::nullopt) {
    MemoryCandidate c;
    c.text = std::move(text);
    c.recordType = std::move(type);
    c.confidence = confidence;
    return c;
  }
  static Json record(std::string text, Json extra = Json::object()) {
    Json r = {{"text", text}, {"createdAt", 1000}, {"updatedAt", 1000}, {"source", "ai"}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  }
};

// The new line shares the canonical key life_event:move with the stored candidate, so the two
// merge. The text becomes the longer sentence, the key is worked out again from it, createdAt
// stays 1000, reinforcedCount reaches 1, and the record ends up approved.
TEST_F(MemoryMerge, LifeEventMergesByCanonicalKeyUnderTheNewLineKey) {
  Json meta = {{"memoryRecords", Json::array({record("Moving soon.", {{"approvalStatus", "candidate"}})})}};
  auto result = applyExtractedCandidatesToContinuityMeta(meta, {candidate("Moving soon. Moving to Denver.", "life_event", 0.5)},
                                                         options());
  const Json& records = result.meta["memoryRecords"];
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["text"], "Moving soon. Moving to Denver.");
  EXPECT_EQ(records[0]["key"], "moving soon moving to denver");
  EXPECT_EQ(records[0]["reinforcedCount"], 1);
  EXPECT_EQ(records[0]["approvalStatus"], "approved");
  EXPECT_EQ(records[0]["createdAt"], 1000);
  EXPECT_EQ(result.approvedLines, std::vector<std::string>{"Moving soon. Moving to Denver."});
  EXPECT_EQ(result.meta["memoryBank"], Json::array({"Moving soon. Moving to Denver."}));
}

TEST_F(MemoryMerge, HiddenOrRejectedLinesAreNeverLearnedAgain) {
  Json meta = {{"memoryRecords",
                Json::array({record("Lives in Boston.", {{"hidden", true}, {"approvalStatus", "rejected"}}),
                             record("Moving soon.", {{"approvalStatus", "approved"}, {"key", "other-key"}}),
                             record("Moving soon. Moving to Denver.", {{"approvalStatus", "rejected"}})})}};
  // Same line; and a life event whose merged text equals the rejected one, reached through the
  // canonical key of a different, visible record.
  auto result = applyExtractedCandidatesToContinuityMeta(
      meta, {candidate("lives in  boston", "identity", 0.9), candidate("Moving to Denver.", "life_event", 0.9)},
      options());
  // Comparing against a merge with no candidates shows that the rejected lines cause no change
  // beyond what plain normalisation already does.
  EXPECT_TRUE(result.storedRecords.empty());
  EXPECT_EQ(result.meta["memoryRecords"], applyExtractedCandidatesToContinuityMeta(meta, {}, options()).meta["memoryRecords"]);
}

TEST_F(MemoryMerge, ConfirmedStatusIsNeverLoweredAndPinsAreKept) {
  Json meta = {{"memoryRecords", Json::array({record("Enjoys long quiet evenings.",
                                                     {{"approvalStatus", "approved"}, {"priority", "pinned"},
                                                      {"pinSource", "user"}, {"recallCount", 4}})})}};
  // The trailing "!" yields the same line key as the stored record, so this reinforces it rather
  // than adding a new one. The stored "approved" status outranks the candidate-level confidence of
  // 0.6.
  auto result = applyExtractedCandidatesToContinuityMeta(meta, {candidate("Enjoys long quiet evenings!", "general", 0.6)},
                                                         options());
  ASSERT_EQ(result.storedRecords.size(), 1u);
  const auto& r = result.storedRecords[0];
  EXPECT_EQ(r.approvalStatus, "approved");
  EXPECT_EQ(r.priority, "pinned");
  // The pin is kept, its pinnedAt is set to the merge's now, the recall count of 4 survives, and
  // the record is marked local only.
  EXPECT_EQ(r.pinnedAt, kNow);
  EXPECT_EQ(r.recallCount, 4);
  EXPECT_EQ(r.reinforcedCount, 1);
  EXPECT_EQ(r.syncState, "local_only");
}

TEST_F(MemoryMerge, LegacyLinesBecomeRecordsAndBankPutsPinnedFirst) {
  Json meta = {{"updatedAt", 500},
               {"memoryBank", Json::array({"Lives in Paris.", "tiny", "lives in paris"})},
               {"memoryRecords", Json::array({record("Works at Acme.", {{"priority", "pinned"}, {"updatedAt", 10}}),
                                              record("Loves tea.", {{"updatedAt", 900}})})}};
  auto result = applyExtractedCandidatesToContinuityMeta(meta, {}, options());
  // "tiny" is dropped and "lives in paris" folds into "Lives in Paris." by key. The pinned line
  // leads the bank even though its updatedAt is 10, the oldest of the three.
  EXPECT_EQ(result.meta["memoryBank"], Json::array({"Works at Acme.", "Loves tea.", "Lives in Paris."}));
  ASSERT_EQ(result.meta["memoryRecords"].size(), 3u);
  // The line that came only from the legacy bank becomes a record with source "manual" and takes
  // its createdAt from the meta's updatedAt of 500.
  EXPECT_EQ(result.meta["memoryRecords"][1]["source"], "manual");
  EXPECT_EQ(result.meta["memoryRecords"][1]["createdAt"], 500);
}

// When one sentence contains the other, the longer one wins, and a trailing "!" is turned into
// ".".
TEST(MemorySentenceMerge, KeepsTheLongerOfOverlappingSentences) {
  EXPECT_EQ(mergeContinuitySentences("Moving soon.", "Moving soon. Moving to Denver."), "Moving soon. Moving to Denver.");
  EXPECT_EQ(mergeContinuitySentences("Moving to Denver.", "Moving to Denver in May!"), "Moving to Denver in May.");
  EXPECT_EQ(mergeContinuitySentences("Engaged.", "Engaged to Chris."), "Engaged to Chris.");
}

// Runs last in this file: every rule above has been compiled by now.
TEST(MemoryPatterns, EveryRulePatternCompiles) {
  // These warm-up calls run the extraction and topic-group rules, so every pattern has been
  // compiled before the invalid count is read.
  extractIvraMemoryCandidates("warm-up so that every rule is compiled");
  deriveContinuityTopicGroup("Loss anniversary: march 3 for Dad.");
  EXPECT_EQ(invalid_pattern_count(), 0u);
}

}  // namespace
}  // namespace ivra::memory
