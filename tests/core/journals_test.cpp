// The journal stores, therapy-form records and screening scores.
#include <gtest/gtest.h>

#include "journals/journal_stores.h"
#include "journals/record_time.h"
#include "journals/synced_stores.h"
#include "journals/therapy_forms.h"
#include "test_support.h"

namespace ivra {
namespace {

using journals::Json;
using testing::InMemoryServices;

// Fixed clock for every fixture, in milliseconds; kNowIso is the same instant as text, which
// normalisation writes wherever it replaces a time.
constexpr int64_t kNow = 1767225600000;  // 2026-01-01T00:00:00.000Z
const char* kNowIso = "2026-01-01T00:00:00.000Z";

// Each case saves one raw daily entry, migrates it and checks only the fields listed in expected.
// The stored array must then equal the returned entries. A second run with store writes failing
// must still succeed and report no change.
TEST(JournalStores, DailyEntriesAreNormalisedOnceAndWrittenOnlyWhenChanged) {
  struct Case {
    const char* name;
    Json stored;
    Json expected;  // fields of the normalised entry
  };
  // updatedAt is absent from every stored case, and the first two cases show it takes the
  // normalised createdAt, whether that came from the stored text or from now.
  const Case cases[] = {
      {"a createdAt that is no date becomes now",
       {{"id", 3}, {"uuid", "u"}, {"createdAt", "sometime"}, {"text", "x"}, {"images", Json::array()}},
       {{"createdAt", kNowIso}, {"updatedAt", kNowIso}}},
      {"a blank-padded uuid is trimmed",
       {{"id", 1}, {"uuid", "  abc "}, {"createdAt", "2025-12-01T10:00:00.000Z"}, {"text", "x"}, {"images", Json::array()}},
       {{"uuid", "abc"}, {"updatedAt", "2025-12-01T10:00:00.000Z"}}},
      {"only non-blank image texts stay",
       {{"id", 1}, {"uuid", "u"}, {"createdAt", "2025-12-01T10:00:00.000Z"}, {"text", "x"},
        {"images", Json::array({"", "file:///photos/a.jpg", 5})}},
       {{"images", Json::array({"file:///photos/a.jpg"})}}},
      {"a missing id becomes the position, a missing text the empty text, milliseconds an ISO time",
       {{"uuid", "u"}, {"createdAt", 1767139200000}, {"images", Json::array()}},
       {{"id", 0}, {"text", ""}, {"createdAt", "2025-12-31T00:00:00.000Z"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case keeps one case's stored entries out of the next.
    InMemoryServices fixture(kNow);
    ASSERT_TRUE(journals::saveDailyJournalEntriesRaw(fixture.services, Json::array({c.stored})).ok());
    auto first = journals::migrateDailyJournalEntriesV2(fixture.services);
    ASSERT_TRUE(first.ok()) << first.status().message();
    EXPECT_TRUE(first.value().changed);
    // at(0) throws if migration dropped the entry, instead of reading past the end.
    Json entry = first.value().entries.at(0);
    for (const auto& [field, value] : c.expected.items()) EXPECT_EQ(entry[field], value) << field;
    EXPECT_EQ(journals::loadDailyJournalEntriesRaw(fixture.services).value(), first.value().entries);
    // The second run finds nothing to change: the generated identity is kept, nothing is written.
    fixture.store->fail_writes_for_testing(true);
    auto second = journals::migrateDailyJournalEntriesV2(fixture.services);
    ASSERT_TRUE(second.ok()) << second.status().message();
    EXPECT_FALSE(second.value().changed);
    EXPECT_EQ(second.value().entries, first.value().entries);
  }
}

// The non-object element is dropped. Ids come from each record's position among the kept records
// before sorting, so the older entry gets 0 and the newer gets 1. The newer entry is then listed
// first.
TEST(JournalStores, AnEntryWithoutUuidKeepsTheOneItIsGivenAndOrderIsNewestFirst) {
  InMemoryServices fixture(kNow);
  ASSERT_TRUE(journals::saveDailyJournalEntriesRaw(
                  fixture.services, Json::array({{{"text", "older"}, {"createdAt", "2025-01-01T00:00:00.000Z"}},
                                                 "not a record",
                                                 {{"text", "newer"}, {"createdAt", "2025-06-01T00:00:00.000Z"}}}))
                  .ok());
  auto migrated = journals::migrateDailyJournalEntriesV2(fixture.services).value();
  ASSERT_EQ(migrated.entries.size(), 2u);
  EXPECT_EQ(migrated.entries[0]["text"], "newer");
  EXPECT_EQ(migrated.entries[0]["id"], 1);
  const std::string uuid = migrated.entries[0]["uuid"];
  // A generated uuid has the 36-character hyphenated form with 4 at index 14, the version digit of
  // a random UUID.
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[14], '4');
  // Migrating again returns the same uuid, so it was stored and is not generated anew on each
  // read.
  EXPECT_EQ(journals::migrateDailyJournalEntriesV2(fixture.services).value().entries[0]["uuid"], uuid);
}

// For each store key, text that is not JSON, or a JSON object, makes only the reader of that key
// fail; the other three readers still succeed. The stored text is never replaced.
TEST(JournalStores, AValueThatCannotBeReadIsReportedAndNeverWrittenOver) {
  for (const char* key : {journals::kJournalEntriesKey, journals::DAILY_JOURNAL_KEY, journals::kCustomFormsKey,
                          journals::kFormSubmissionsKey}) {
    for (const char* stored : {"{not json", "{\"an\": \"object\"}"}) {
      SCOPED_TRACE(std::string(key) + " = " + stored);
      InMemoryServices fixture(kNow);
      ASSERT_TRUE(fixture.store->setItem(key, stored).ok());
      // Each reader is expected to succeed exactly when the damaged key is not the one it reads.
      EXPECT_EQ(journals::getJournalEntries(fixture.services).ok(), key != std::string(journals::kJournalEntriesKey));
      EXPECT_EQ(journals::migrateDailyJournalEntriesV2(fixture.services).ok(), key != std::string(journals::DAILY_JOURNAL_KEY));
      EXPECT_EQ(journals::listCustomForms(fixture.services).ok(), key != std::string(journals::kCustomFormsKey));
      EXPECT_EQ(journals::listSubmissions(fixture.services).ok(), key != std::string(journals::kFormSubmissionsKey));
      EXPECT_EQ(fixture.store->getItem(key).value(), std::optional<std::string>(stored));
    }
  }
  InMemoryServices fixture(kNow);
  // A null list is stored as the empty array, while a string is refused as an invalid argument.
  ASSERT_TRUE(journals::replaceJournalEntries(fixture.services, nullptr).ok());
  EXPECT_EQ(fixture.store->getItem(journals::kJournalEntriesKey).value(), std::optional<std::string>("[]"));
  EXPECT_EQ(journals::replaceJournalEntries(fixture.services, "text").code(), StatusCode::kInvalidArgument);
}

// A sync run's snapshot of one store sees a change to any key of that store (a form's deletion
// mark as much as the form list) and no change to another store.
TEST(JournalStores, ASnapshotSeesEveryChangeOfItsStoreAndNoOther) {
  using journals::SyncedStore;
  struct Case {
    SyncedStore store;
    const char* changed_key;
  };
  const Case cases[] = {
      {SyncedStore::ThoughtJournal, journals::kJournalEntriesKey},
      {SyncedStore::DailyJournal, journals::DAILY_JOURNAL_KEY},
      {SyncedStore::CustomForms, journals::kCustomFormsKey},
      {SyncedStore::CustomForms, journals::kDeletedCustomFormsKey},
      {SyncedStore::FormSubmissions, journals::kFormSubmissionsKey},
      {SyncedStore::FormSubmissions, journals::kDeletedFormSubmissionsKey},
      {SyncedStore::ShareLinks, journals::kShareLinksKey},
  };
  const SyncedStore all[] = {SyncedStore::ThoughtJournal, SyncedStore::DailyJournal, SyncedStore::CustomForms,
                             SyncedStore::FormSubmissions, SyncedStore::ShareLinks};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changed_key);
    InMemoryServices fixture(kNow);
    std::vector<journals::StoresSnapshot> taken;
    // One snapshot per store, each taken with a single-store list, so a change can be traced to
    // exactly one snapshot.
    for (SyncedStore store : all) taken.push_back(journals::snapshotSyncedStores(fixture.services, {store}).value());
    // Nothing has been written yet, so every snapshot must still match.
    for (const auto& snapshot : taken) EXPECT_TRUE(journals::syncedStoresUnchanged(fixture.services, snapshot).value());
    // The key starts unset, so storing "[]" counts as a change for the store that owns it.
    ASSERT_TRUE(fixture.store->setItem(c.changed_key, "[]").ok());
    for (size_t i = 0; i < taken.size(); ++i) {
      EXPECT_EQ(journals::syncedStoresUnchanged(fixture.services, taken[i]).value(), all[i] != c.store)
          << static_cast<int>(all[i]);
    }
  }
  InMemoryServices fixture(kNow);
  // Share links are among the stores this check reads: it passes on an empty store and reports
  // kCorruption once the share-link text does not parse.
  EXPECT_TRUE(journals::checkTherapyFormStoresReadable(fixture.services).ok());
  ASSERT_TRUE(fixture.store->setItem(journals::kShareLinksKey, "{broken").ok());
  EXPECT_EQ(journals::checkTherapyFormStoresReadable(fixture.services).code(), StatusCode::kCorruption);
}

// A submission with no workflow is read as completed on the local app, and completedAt and
// updatedAt are taken from its createdAt rather than from now.
TEST(TherapyForms, RecordsReadWithTheirWorkflowDefaults) {
  const std::string now = kNowIso;
  Json submission = journals::normalizeSubmission({{"id", "s1"}, {"formId", "f1"}, {"createdAt", "2025-05-05T05:05:05.000Z"}}, now);
  EXPECT_EQ(submission["therapyFormsWorkflow"]["status"], "completed");
  EXPECT_EQ(submission["therapyFormsWorkflow"]["channel"], "local_app");
  EXPECT_EQ(submission["therapyFormsWorkflow"]["source"], "local");
  EXPECT_EQ(submission["therapyFormsWorkflow"]["completedAt"], "2025-05-05T05:05:05.000Z");
  EXPECT_EQ(submission["updatedAt"], "2025-05-05T05:05:05.000Z");

  struct Case {
    Json workflow;
    const char* status;
    Json channel;
    const char* source;
  };
  // The status sets the defaults. No workflow gives a draft with no channel, sent implies manual
  // export, and opened implies a link shared through a share link. An unknown status falls back to
  // draft but keeps an explicit channel such as email.
  const Case cases[] = {{nullptr, "draft", nullptr, "local"},
                        {{{"status", "sent"}}, "sent", "manual_export", "manual_export"},
                        {{{"status", "opened"}}, "opened", "link", "share_link"},
                        {{{"status", "bogus"}, {"channel", "email"}}, "draft", "email", "local"}};
  for (const auto& c : cases) {
    Json form = journals::normalizeCustomForm({{"id", "f"}, {"name", "Weekly check"}, {"metadata", {{"therapyFormsWorkflow", c.workflow}}}}, now);
    Json workflow = form["metadata"]["therapyFormsWorkflow"];
    EXPECT_EQ(workflow["status"], c.status) << c.workflow.dump();
    EXPECT_EQ(workflow["channel"], c.channel) << c.workflow.dump();
    EXPECT_EQ(workflow["source"], c.source) << c.workflow.dump();
    // The form name is also copied into the English localisation entry.
    EXPECT_EQ(form["metadata"]["localization"]["locales"]["en"]["name"], "Weekly check");
    // Normalising again changes nothing, so listing does not rewrite the store each time.
    EXPECT_EQ(journals::normalizeCustomForm(form, "2030-01-01T00:00:00.000Z"), form);
  }
}

// A form of standard-scale radio questions with ids "1".."count".
Json standard_form(int count, const char* type = "radio") {
  // Every numbered block has the same four options, which the totals below score 0 to 3 by
  // position. The tests pick the scale from the count of these questions, nine for PHQ-9 and seven
  // for GAD-7, and the difficulty block is not one of them.
  Json blocks = Json::array();
  for (int i = 1; i <= count; ++i) {
    blocks.push_back({{"id", std::to_string(i)},
                      {"label", "Question " + std::to_string(i)},
                      {"type", type},
                      {"options", {"Not at all", "Several days", "More than half the days", "Nearly every day"}}});
  }
  blocks.push_back({{"id", "difficulty"}, {"label", "How difficult"}, {"type", "radio"}, {"options", {"Not difficult", "Very difficult"}}});
  return Json{{"id", "form"}, {"blocks", blocks}};
}

// Turns points into answers keyed "1".."n" with the option text for each point. A negative point
// leaves that question unanswered, and difficulty, when given, answers the extra block; {2, -1}
// gives {"1": "More than half the days"}.
Json answers(const std::vector<int>& points, const char* difficulty = nullptr) {
  static const char* kOptions[] = {"Not at all", "Several days", "More than half the days", "Nearly every day"};
  Json values = Json::object();
  for (size_t i = 0; i < points.size(); ++i) {
    if (points[i] >= 0) values[std::to_string(i + 1)] = kOptions[points[i]];
  }
  if (difficulty) values["difficulty"] = difficulty;
  return values;
}

// In these cases the summary is positive from a total of 10, and siFlag is set whenever item 9
// scores above 0. The impairment flag is set for Extremely difficult and clear for Not difficult
// or no answer. Case three has five items at 2 or more but neither of the first two, so
// mddSuggested stays false.
TEST(TherapyForms, PhqNineScoresBandsAndItemSignals) {
  InMemoryServices fixture(kNow);
  struct Case {
    std::vector<int> points;
    const char* difficulty;
    int total;
    const char* band;
    bool positive;
    int symptoms;
    bool mdd;
    bool other;
    bool si;
    bool impaired;
  };
  const Case cases[] = {
      {{3, 3, 3, 3, 3, 3, 3, 3, 3}, "Extremely difficult", 27, "20_27", true, 9, true, false, true, true},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0, "0_4", false, 0, false, false, false, false},
      {{0, 0, 2, 2, 2, 2, 2, 0, 0}, "Not difficult", 10, "10_14", true, 5, false, false, false, false},
      {{1, 2, 2, 0, 0, 0, 0, 0, 0}, nullptr, 5, "5_9", false, 2, false, true, false, false},
      {{2, 0, 0, 0, 0, 0, 0, 0, 1}, nullptr, 3, "0_4", false, 1, false, false, true, false},
      {{3, 3, 3, 3, 3, 2, -1, -1, -1}, nullptr, 17, "15_19", true, 6, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Json(c.points).dump());
    Json summaries = journals::summarizeScoresForEntry(fixture.services, standard_form(9), answers(c.points, c.difficulty));
    ASSERT_TRUE(summaries.contains("PHQ-9")) << summaries.dump();
    Json phq = summaries["PHQ-9"];
    EXPECT_EQ(phq["total"], c.total);
    EXPECT_EQ(phq["max"], 27);
    EXPECT_EQ(phq["items"], 9);
    // answered is derived from the case itself: the count of non-negative points.
    EXPECT_EQ(phq["answered"], static_cast<int>(std::count_if(c.points.begin(), c.points.end(), [](int p) { return p >= 0; })));
    EXPECT_EQ(std::to_string(phq["range"]["min"].get<int>()) + "_" + std::to_string(phq["range"]["max"].get<int>()), c.band);
    EXPECT_EQ(phq["severityLabel"], testing::english_text(std::string("therapyforms.fill.screening.definitions.phq_9.bands.") + c.band + ".label"));
    EXPECT_EQ(phq["positive"], c.positive);
    EXPECT_EQ(phq["extras"]["symptomCountGE2"], c.symptoms);
    EXPECT_EQ(phq["extras"]["mddSuggested"], c.mdd);
    EXPECT_EQ(phq["extras"]["otherSyndromeSuggested"], c.other);
    EXPECT_EQ(phq["extras"]["siFlag"], c.si);
    EXPECT_EQ(phq["extras"]["functionalImpairmentFlag"], c.impaired);
    // Triage follows the total: under 5, 5 through 9, or above 9, so a total of 5 gives
    // between_5_9.
    const char* triage = c.total < 5 ? "less_than_5" : c.total <= 9 ? "between_5_9" : "greater_than_9";
    EXPECT_EQ(phq["extras"]["ahsTriageBand"],
              testing::english_text(std::string("therapyforms.fill.screening.definitions.phq_9.triage.") + triage + ".band"));
  }
}

// Seven dropdown questions are read as GAD-7. The bands are 0-4, 5-9, 10-14 and 15-21, with the
// boundaries at 4 and 5 tested. Only totals from 10 are positive, each band brings its own
// resource ids in order, and no extras are produced.
TEST(TherapyForms, GadSevenAndOtherScalesScoreByTheirTables) {
  InMemoryServices fixture(kNow);
  struct Case {
    std::vector<int> points;
    int total;
    const char* band;
    bool positive;
    std::vector<std::string> resources;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0}, 0, "0_4", false, {"gad7-minimal-continue"}},
      {{1, 1, 1, 1, 0, 0, 0}, 4, "0_4", false, {"gad7-minimal-continue"}},
      {{1, 1, 1, 1, 1, 0, 0}, 5, "5_9", false, {"gad7-mild-breathing"}},
      {{2, 2, 2, 2, 2, 0, 0}, 10, "10_14", true, {"gad7-moderate-toolkit", "gad7-moderate-checkin"}},
      {{3, 3, 3, 3, 3, 3, 3}, 21, "15_21", true, {"gad7-severe-support", "gad7-severe-plan"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Json(c.points).dump());
    Json summaries = journals::summarizeScoresForEntry(fixture.services, standard_form(7, "dropdown"), answers(c.points));
    ASSERT_TRUE(summaries.contains("GAD-7")) << summaries.dump();
    Json gad = summaries["GAD-7"];
    EXPECT_EQ(gad["total"], c.total);
    EXPECT_EQ(gad["max"], 21);
    EXPECT_EQ(std::to_string(gad["range"]["min"].get<int>()) + "_" + std::to_string(gad["range"]["max"].get<int>()), c.band);
    EXPECT_EQ(gad["positive"], c.positive);
    std::vector<std::string> ids;
    for (const auto& resource : gad["resources"]) ids.push_back(resource["id"]);
    EXPECT_EQ(ids, c.resources);
    EXPECT_TRUE(gad["extras"].is_null());
  }
  // The suggested preset of a resource comes with it.
  Json moderate = journals::summarizeScoresForEntry(fixture.services, standard_form(7), answers({2, 2, 2, 2, 2, 0, 0}))["GAD-7"];
  EXPECT_EQ(moderate["resources"][0]["templateKey"], "safety");
  EXPECT_TRUE(moderate["resources"][1]["templateKey"].is_null());

  // Neither nine nor seven standard questions: no scale is inferred.
  EXPECT_TRUE(journals::computeScoresForEntry(standard_form(8), answers({3, 3, 3, 3, 3, 3, 3, 3})).empty());
  // A scale named with an en dash, and a yes/no score map that adds at most 1 to the maximum.
  Json form = {{"blocks",
                {{{"id", "a"}, {"label", "A"}, {"type", "radio"}, {"scoreGroup", "PHQ\u20139"},
                  {"options", {"Not at all", "Several days", "More than half the days", "Nearly every day"}}},
                 {{"id", "b"}, {"label", "B"}, {"type", "radio"}, {"scoreGroup", "PHQ\u20139"}, {"scoreMap", {{"Yes", 1}, {"No", 0}}}}}}};
  Json summary = journals::summarizeScoresForEntry(fixture.services, form, {{"a", "Nearly every day"}, {"b", "Yes"}})["PHQ\u20139"];
  EXPECT_EQ(summary["canonicalKey"], "PHQ-9");
  EXPECT_EQ(summary["max"], 4);
  EXPECT_EQ(summary["total"], 4);
  EXPECT_EQ(summary["severityLabel"], "Minimal");
  // The definition is found despite surrounding spaces and a U+2011 hyphen, while an unknown name
  // gives no definition.
  ASSERT_TRUE(journals::getScreeningDefinition(" adhd\u2011index ").has_value());
  EXPECT_EQ((*journals::getScreeningDefinition("adhd-index"))["max"], 72);
  EXPECT_FALSE(journals::getScreeningDefinition("PHQ-10").has_value());
}

// The code keeps only letters and digits in upper case, an unknown status becomes sent, and sentAt
// is taken from createdAt. webLink is the web base plus forms/fill/ and the percent-encoded form
// id, with the share fields as query parameters whose colons are encoded too. appLink uses the app
// base with the same path.
TEST(TherapyForms, ShareLinksAreValidatedAndCarryTheirLinks) {
  const std::string now = kNowIso;
  Json link = {{"id", "link_1"}, {"code", "ab-12"}, {"formId", "form 1"}, {"formName", " Mood "}, {"status", "weird"},
               {"createdAt", "2025-02-02T02:02:02.000Z"}};
  auto normalized = journals::normalizeShareLink(link, now, "forms://", "https://share.example/");
  ASSERT_TRUE(normalized.has_value());
  EXPECT_EQ((*normalized)["code"], "AB12");
  EXPECT_EQ((*normalized)["status"], "sent");
  EXPECT_EQ((*normalized)["sentAt"], "2025-02-02T02:02:02.000Z");
  EXPECT_EQ((*normalized)["webLink"],
            "https://share.example/forms/fill/form%201?shareLinkId=link_1&shareLinkStatus=sent&shareLinkChannel=link"
            "&shareLinkSource=share_link&shareSentAt=2025-02-02T02%3A02%3A02.000Z");
  EXPECT_EQ((*normalized)["appLink"].get<std::string>().rfind("forms://forms/fill/form%201?", 0), 0u);
  // Refused: an id containing a slash, a link without formId, and an id 97 characters long.
  for (const Json& bad : {Json{{"id", "a/b"}, {"formId", "f"}, {"formName", "n"}}, Json{{"id", "ok"}, {"formName", "n"}},
                          Json{{"id", std::string(97, 'a')}, {"formId", "f"}, {"formName", "n"}}}) {
    EXPECT_FALSE(journals::normalizeShareLink(bad, now, "", "").has_value()) << bad.dump();
  }
}

}  // namespace
}  // namespace ivra
