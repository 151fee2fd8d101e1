// The cloud synchronisation of journals and therapy forms: the merge rules as tables, and whole
// runs of two devices (two stores, each signed in on its own) against the cloud double.
#include "sync/cloud_sync.h"

#include <gtest/gtest.h>

#include <future>

#include "services/signin/auth_client.h"
#include "cloud_double_test_support.h"
#include "journals/journal_stores.h"
#include "journals/record_time.h"
#include "journals/therapy_forms.h"
#include "memory/continuity_store.h"
#include "services/documents/documents_client.h"
#include "sync/sync_merge.h"

namespace ivra {
namespace {

using journals::iso_from_ms;
using sync::CloudDocument;
using testing_support::CloudDouble;
using testing_support::open_test_core;
using testing_support::ScopedEnvironment;

// The base time, in milliseconds, that every timestamp below is built from; it is the same value
// open_test_core hands the core's Environment, so test records and the core's clock start from the
// same point.
constexpr int64_t T = 1767225600000;

// Builds a local therapy form whose createdAt is 100000 ms before T, so creation is earlier than
// any update time a case uses.
Json form_at(const std::string& id, int64_t updated) {
  return {{"id", id}, {"name", "Form " + id}, {"createdAt", iso_from_ms(T - 100000)}, {"updatedAt", iso_from_ms(updated)}};
}
// A live cloud copy of form `id`: updatedAtMs equals the embedded record's updatedAt and both
// deletion fields are null, so the merge sees a version last changed at `updated`.
CloudDocument live_doc(const std::string& id, int64_t updated) {
  return {id, {{"v", 1}, {"type", "therapy_form"}, {"createdAtMs", T - 100000}, {"updatedAtMs", updated},
               {"deletedAt", nullptr}, {"deletedAtMs", nullptr}, {"data", form_at(id, updated)}}};
}
// A cloud tombstone: data is null and updatedAtMs and deletedAtMs both equal `deleted`, so a tie
// against a local edit at the same ms is decided by the deletion rule.
CloudDocument dead_doc(const std::string& id, int64_t deleted) {
  return {id, {{"v", 1}, {"type", "therapy_form"}, {"createdAtMs", T - 100000}, {"updatedAtMs", deleted},
               {"deletedAt", iso_from_ms(deleted)}, {"deletedAtMs", deleted}, {"data", nullptr}}};
}

// Every case uses a single form "f" and varies which of local record, local tombstone and cloud
// document exist and how their times compare.
TEST(FormMerge, EachSideWinsOnlyWhenNewerAndDeletionsWinTies) {
  // How the merge's single write is classified: none, an upload of a live record, or an upload
  // whose data is null (a deletion).
  enum class Write { kNone, kLive, kDeletion };
  struct Case {
    const char* name;
    Json local;                        // the local record, or null
    Json tombstone;                    // its local deletedAt, or null
    // Absent when the cloud holds no document for "f".
    std::optional<CloudDocument> cloud;
    bool kept;                         // the record is in the merged list
    int64_t keptTime;                  // its updatedAt, when kept
    bool deadAfter;                    // a tombstone remains
    // The kind of write expected, compared against the classification made from merge.writes.
    Write write;
  };
  // Times differ by a few ms around T; for example, a local tombstone at T against a cloud edit at
  // T ties, the deletion wins, and a deletion is written.
  const Case cases[] = {
      {"only here: uploaded", form_at("f", T), nullptr, std::nullopt, true, T, false, Write::kLive},
      {"only in the cloud: downloaded", nullptr, nullptr, live_doc("f", T), true, T, false, Write::kNone},
      {"edited here later: uploaded", form_at("f", T + 5), nullptr, live_doc("f", T), true, T + 5, false, Write::kLive},
      {"edited in the cloud later: replaced", form_at("f", T), nullptr, live_doc("f", T + 5), true, T + 5, false, Write::kNone},
      {"same time: nothing moves", form_at("f", T), nullptr, live_doc("f", T), true, T, false, Write::kNone},
      {"deleted elsewhere later: removed here", form_at("f", T), nullptr, dead_doc("f", T + 5), false, 0, true, Write::kNone},
      {"deleted elsewhere at the same time as an edit here: the deletion wins", form_at("f", T), nullptr, dead_doc("f", T),
       false, 0, true, Write::kNone},
      {"edited here after the deletion elsewhere: restored", form_at("f", T + 9), nullptr, dead_doc("f", T + 5), true, T + 9,
       false, Write::kLive},
      {"deleted here later than the cloud's edit: deletion uploaded", nullptr, iso_from_ms(T + 5), live_doc("f", T), false, 0,
       true, Write::kDeletion},
      {"deleted here at the same time as the cloud's edit: the deletion wins", nullptr, iso_from_ms(T), live_doc("f", T), false,
       0, true, Write::kDeletion},
      {"deleted here before the cloud's edit: the edit comes back", nullptr, iso_from_ms(T), live_doc("f", T + 5), true, T + 5,
       false, Write::kNone},
      {"deleted on both sides at once: nothing to write", nullptr, iso_from_ms(T), dead_doc("f", T), false, 0, true, Write::kNone},
      {"deleted here, never uploaded: the deletion is written", nullptr, iso_from_ms(T), std::nullopt, false, 0, true,
       Write::kDeletion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The merge takes arrays, so an absent side becomes an empty array rather than null.
    Json local = c.local.is_null() ? Json::array() : Json::array({c.local});
    // Local tombstones are objects of id and deletedAt, the same shape the sync test below stores
    // under kDeletedCustomFormsKey.
    Json tombstones = c.tombstone.is_null() ? Json::array() : Json::array({{{"id", "f"}, {"deletedAt", c.tombstone}}});
    std::vector<CloudDocument> cloud;
    if (c.cloud) cloud.push_back(*c.cloud);
    // T + 100 is passed as the last argument; it is later than every time in the table.
    auto merge = sync::mergeFormRecords(local, tombstones, cloud, "therapy_form", T + 100);
    // Printing the merged list on failure shows which side survived.
    ASSERT_EQ(merge.records.size(), c.kept ? 1u : 0u) << merge.records.dump();
    if (c.kept) {
      EXPECT_EQ(journals::ms_of(merge.records[0]["updatedAt"]), c.keptTime);
    }
    EXPECT_EQ(merge.tombstones.size(), c.deadAfter ? 1u : 0u) << merge.tombstones.dump();
    // A write whose data field is null counts as a deletion; any other write counts as a live
    // upload.
    Write written = merge.writes.empty() ? Write::kNone
                    : merge.writes[0].fields["data"].is_null() ? Write::kDeletion
                                                               : Write::kLive;
    EXPECT_EQ(written, c.write);
    // No case may produce more than one write for the single record.
    EXPECT_LE(merge.writes.size(), 1u);
    for (const auto& write : merge.writes) {
      EXPECT_EQ(write.id, "f");
      EXPECT_EQ(write.fields["type"], "therapy_form");
      if (written == Write::kDeletion) {
        // A deletion upload must carry the local tombstone's time: a tombstone at iso_from_ms(T +
        // 5) gives deletedAtMs T + 5.
        EXPECT_EQ(write.fields["deletedAtMs"], journals::ms_of(c.tombstone));
      }
    }
  }
}

// Three local forms: one with no id, one whose id holds path segments, one plain; all stay in the
// merged list but only the plain one becomes a document write.
TEST(FormMerge, RecordsWithoutAnIdOrWithAnUnsafeIdStayHereAndAreNeverPaths) {
  Json local = Json::array({{{"name", "no id"}, {"createdAt", iso_from_ms(T)}}, form_at("a/../b", T), form_at("ok", T)});
  auto merge = sync::mergeFormRecords(local, Json::array(), {}, "therapy_form", T);
  EXPECT_EQ(merge.records.size(), 3u);
  ASSERT_EQ(merge.writes.size(), 1u);
  // The write's id is used as a document name, which is why only "ok" may appear here.
  EXPECT_EQ(merge.writes[0].id, "ok");
}

// Four pairs cover local newer, cloud newer, equal times and each one-sided record.
TEST(JournalMerge, TheNewerSideWinsAndOnlyNewerRecordsAreWritten) {
  auto record = [](const std::string& uuid, int64_t updated, const std::string& text) {
    return Json{{"uuid", uuid}, {"createdAt", iso_from_ms(T - 1000)}, {"updatedAt", iso_from_ms(updated)}, {"situation", text}};
  };
  auto doc = [&](const std::string& uuid, int64_t updated, const std::string& text) {
    return CloudDocument{uuid, {{"v", 1}, {"type", "thought"}, {"updatedAtMs", updated}, {"data", record(uuid, updated, text)}}};
  };
  Json local = Json::array({record("here-newer", T + 5, "local"), record("cloud-newer", T, "local"), record("same", T, "local"),
                            record("only-here", T, "local")});
  std::vector<CloudDocument> cloud = {doc("here-newer", T, "cloud"), doc("cloud-newer", T + 5, "cloud"), doc("same", T, "cloud"),
                                      doc("only-cloud", T, "cloud")};
  // The merge is given no tombstones; journals keep none.
  auto merge = sync::mergeJournalRecords(local, cloud, false, T);
  std::map<std::string, std::string> texts;
  // The situation text shows which side's copy survived for each uuid.
  for (const auto& item : merge.records) texts[item["uuid"]] = item["situation"];
  // On equal times ("same") the local text stays.
  EXPECT_EQ(texts, (std::map<std::string, std::string>{
                       {"here-newer", "local"}, {"cloud-newer", "cloud"}, {"same", "local"}, {"only-here", "local"}, {"only-cloud", "cloud"}}));
  std::set<std::string> written;
  // journalWrites compares each merged record against the cloud's times: "here-newer" (T + 5 over
  // T) and "only-here" (no cloud time) are written; the cloud's winners and the tie are not.
  for (const auto& write : sync::journalWrites(merge.records, merge.cloudTimes, "thought")) {
    written.insert(write.id);
    // The document's updatedAtMs must mirror the embedded record's updatedAt.
    EXPECT_EQ(write.fields["updatedAtMs"], journals::ms_of(write.fields["data"]["updatedAt"]));
  }
  EXPECT_EQ(written, (std::set<std::string>{"here-newer", "only-here"}));
}

// ---------------------------------------------------------------------------------------------
// Two devices against the cloud double.

struct Device {
  // Each device has its own in-memory store, so two devices share nothing but the cloud double.
  std::unique_ptr<KvStore> store;
  std::unique_ptr<Environment> environment;
  std::unique_ptr<Services> services;
  // Filled by sign_in from the signed-in user.
  std::string uid;
};

// Two devices are two Services objects on separate stores, all driven from the one core thread.
class CloudSync : public ::testing::Test {
 protected:
  // The environment must point at the double before the core opens, since the core reads its cloud
  // binding then.
  void SetUp() override {
    if (!cloud_.ok()) GTEST_SKIP() << cloud_.why();
    cloud_.configure(environment_);
    core_ = open_test_core();
  }
  // Core is null when SetUp skipped; devices are destroyed on the core thread, and before the
  // core, because their Services were built with it.
  void TearDown() override {
    if (!core_) return;
    // The bool result only makes the test thread wait until the clearing has run.
    on_core<bool>([this](auto done) {
      devices_.clear();
      done(true);
    });
    core_.reset();
  }

  // Runs `start` on the core thread and blocks until its callback delivers a value.
  template <typename T>
  T on_core(std::function<void(std::function<void(T)>)> start) {
    return testing_support::wait_on_core<T>(*core_, std::move(start));
  }

  // A device with its own store, signed in to `email` (made when `sign_up`).
  Device* device(const std::string& email, bool sign_up) {
    // Each call adds a new device; two calls with the same email give two devices of one account.
    Device* out = signed_out_device();
    sign_in(out, email, sign_up);
    return out;
  }
  Device* signed_out_device() {
    auto device = std::make_unique<Device>();
    device->store = KvStore::open_in_memory();
    // Each device's Environment gets a distinct second argument: the first device 3, the second 4.
    device->environment = std::make_unique<Environment>(std::nullopt, devices_.size() + 3);
    device->services = std::make_unique<Services>(*device->store, *device->environment, *core_, "");
    devices_.push_back(std::move(device));
    return devices_.back().get();
  }
  void sign_in(Device* device, const std::string& email, bool sign_up) {
    Services* services = device->services.get();
    // Made before the sign-in, as SignInSettled requires, so the background profile-and-sync step
    // it starts is waited for.
    testing_support::SignInSettled settled(*core_, *services);
    // The callback delivers nullopt on success or the AuthError that stopped it.
    auto error = on_core<std::optional<account::AuthError>>([=](auto done) {
      if (sign_up) {
        account::signUpWithEmail(*services, email, "correct horse battery", "Jane", done);
      } else {
        account::signInWithEmail(*services, email, "correct horse battery", done);
      }
    });
    ASSERT_FALSE(error.has_value()) << error->message;
    // Without this wait, the background step could still be writing documents when a test starts
    // counting.
    ASSERT_TRUE(settled.wait());
    device->uid = on_core<std::string>([=](auto done) { done(account::current_user(*services)->uid); });
  }

  Json run(Device* device) {
    Services* services = device->services.get();
    std::string uid = device->uid;
    // The third argument is true here, as for the forced runs in the tests below.
    return on_core<Json>([=](auto done) { sync::runCloudSyncForUser(*services, uid, true, done); });
  }
  // Every module of `run` went through.
  void run_clean(Device* device) {
    Json result = run(device);
    // hasFailures is false only when no module of the run failed.
    EXPECT_EQ(result["hasFailures"], false) << result.dump();
  }
  void put(Device* device, const std::string& key, const Json& value) {
    Services* services = device->services.get();
    // Values are stored as JSON text, the way the sync code reads them back.
    ASSERT_TRUE(on_core<Status>([=](auto done) { done(services->store().setItem(key, value.dump())); }).ok());
  }
  Json read(Device* device, const std::string& key) {
    Services* services = device->services.get();
    auto text = on_core<std::optional<std::string>>([=](auto done) { done(services->store().getItem(key).value()); });
    // An absent key reads as a null Json, which callers treat as empty.
    return text ? Json::parse(*text) : Json();
  }
  std::set<std::string> ids(Device* device, const std::string& key, const char* field) {
    std::set<std::string> out;
    Json list = read(device, key);
    // A missing or non-array value yields no ids; an item lacking the field contributes "".
    for (const auto& item : list.is_array() ? list : Json::array()) out.insert(item.value(field, ""));
    return out;
  }
  // Document writes of journals, forms and their links: everything but the memory's mirror under
  // "profiles", whose pass writes its meta documents every time by design.
  int64_t writes_seen() {
    Json counts = cloud_.seen()["documentRequests"];
    // Counts come from the double's control endpoint; with 10 writes of which 3 went to "profiles"
    // this returns 7.
    return counts["writes"].get<int64_t>() - counts["writesByCollection"].value("profiles", int64_t{0});
  }

  CloudDouble cloud_;
  ScopedEnvironment environment_;
  std::unique_ptr<Core> core_;
  std::vector<std::unique_ptr<Device>> devices_;
};

// A thought record with one nested emotion, used to check that nested data survives the round
// trip.
Json thought(const std::string& uuid, int64_t updated, const std::string& situation) {
  return {{"uuid", uuid}, {"createdAt", iso_from_ms(T)}, {"updatedAt", iso_from_ms(updated)}, {"situation", situation},
          {"emotions", {{{"name", "worry"}, {"intensity", 60}}}}};
}

TEST_F(CloudSync, TwoDevicesConvergeAfterEditsAndDeletionsOnEither) {
  Device* laptop = device("jane@example.com", true);
  Device* desktop = device("jane@example.com", false);
  // Both devices signed in with the same email must share one uid, or no data would pass between
  // them.
  ASSERT_EQ(laptop->uid, desktop->uid);

  put(laptop, journals::kJournalEntriesKey, Json::array({thought("t1", T, "exam"), thought("t2", T, "call")}));
  put(laptop, journals::DAILY_JOURNAL_KEY, Json::array({{{"text", "walked by the river"}, {"createdAt", iso_from_ms(T)}}}));
  put(laptop, journals::kCustomFormsKey, Json::array({form_at("mood", T), form_at("sleep", T)}));
  Json submission = {{"id", "s1"}, {"formId", "mood"}, {"createdAt", iso_from_ms(T)}, {"values", {{"1", "Several days"}}}};
  put(laptop, journals::kFormSubmissionsKey, Json::array({submission}));
  // The laptop uploads everything first; the desktop has nothing yet.
  run_clean(laptop);
  // The daily entry without a uuid was given one and kept.
  Json daily = read(laptop, journals::DAILY_JOURNAL_KEY);
  ASSERT_EQ(daily.size(), 1u);
  // Kept to check that the desktop receives the same generated uuid.
  const std::string daily_uuid = daily[0]["uuid"];

  run_clean(desktop);
  EXPECT_EQ(ids(desktop, journals::kJournalEntriesKey, "uuid"), (std::set<std::string>{"t1", "t2"}));
  EXPECT_EQ(ids(desktop, journals::DAILY_JOURNAL_KEY, "uuid"), (std::set<std::string>{daily_uuid}));
  EXPECT_EQ(ids(desktop, journals::kCustomFormsKey, "id"), (std::set<std::string>{"mood", "sleep"}));
  // The nested emotions list arrives unchanged.
  EXPECT_EQ(read(desktop, journals::kJournalEntriesKey)[0]["emotions"], thought("t1", T, "").at("emotions"));

  // The desktop edits a thought and deletes a form; the laptop edits the other form later.
  put(desktop, journals::kJournalEntriesKey, Json::array({thought("t1", T + 60000, "exam, rewritten"), thought("t2", T, "call")}));
  Json desktop_forms = Json::array({form_at("mood", T)});
  put(desktop, journals::kCustomFormsKey, desktop_forms);
  // The desktop's tombstone for "sleep" at T + 60000 is newer than the laptop's "sleep" at T, so
  // the deletion wins; the laptop's "mood" at T + 120000 is newer than every other copy.
  put(desktop, journals::kDeletedCustomFormsKey, Json::array({{{"id", "sleep"}, {"deletedAt", iso_from_ms(T + 60000)}}}));
  put(laptop, journals::kCustomFormsKey, Json::array({form_at("mood", T + 120000), form_at("sleep", T)}));
  // Desktop uploads its edit and deletion, the laptop merges them and uploads its "mood", then the
  // desktop's second run pulls that "mood".
  run_clean(desktop);
  run_clean(laptop);
  run_clean(desktop);
  for (Device* device : {laptop, desktop}) {
    SCOPED_TRACE(device == laptop ? "laptop" : "desktop");
    Json thoughts = read(device, journals::kJournalEntriesKey);
    for (const auto& item : thoughts) {
      if (item["uuid"] == "t1") {
        EXPECT_EQ(item["situation"], "exam, rewritten");
      }
    }
    Json forms = read(device, journals::kCustomFormsKey);
    // Only "mood" survives on both, at the laptop's later time.
    ASSERT_EQ(forms.size(), 1u) << forms.dump();
    EXPECT_EQ(forms[0]["id"], "mood");
    EXPECT_EQ(forms[0]["updatedAt"], iso_from_ms(T + 120000));
    // The tombstone is kept on both devices so later runs keep "sleep" deleted.
    EXPECT_EQ(ids(device, journals::kDeletedCustomFormsKey, "id"), (std::set<std::string>{"sleep"}));
    // Form submissions are left alone by the form deletion.
    EXPECT_EQ(ids(device, journals::kFormSubmissionsKey, "id"), (std::set<std::string>{"s1"}));
  }
  // A thought deleted on one device comes back: journals keep no deletion markers.
  put(laptop, journals::kJournalEntriesKey, Json::array({thought("t2", T, "call")}));
  // The laptop's list lacks t1, but with no deletion marker the merge takes the cloud's copy back.
  run_clean(laptop);
  EXPECT_EQ(ids(laptop, journals::kJournalEntriesKey, "uuid"), (std::set<std::string>{"t1", "t2"}));
  // A run with nothing new writes nothing.
  int64_t before = writes_seen();
  run_clean(desktop);
  // Both devices already match the cloud, so no journal, form or link document is written.
  EXPECT_EQ(writes_seen(), before);
}

TEST_F(CloudSync, AFailedLocalReadAbortsThatModuleAndWritesNothing) {
  Device* laptop = device("ann@example.com", true);
  put(laptop, journals::kCustomFormsKey, Json::array({form_at("mood", T)}));
  run_clean(laptop);

  struct Case {
    const char* key;
    const char* module;
  };
  // Each case breaks one stored key and names the module expected to fail; share links fail the
  // therapy_forms module, as submissions do.
  const Case cases[] = {{journals::kJournalEntriesKey, "thought_journal"},
                        {journals::DAILY_JOURNAL_KEY, "daily_journal"},
                        {journals::kFormSubmissionsKey, "therapy_forms"},
                        {journals::kShareLinksKey, "therapy_forms"}};
  // Each round makes a new thought uuid and a later form time (T + 500, T + 1000, ...), so both
  // modules always have something to upload.
  int64_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ++round;
    // A new thought and a form edited here: each is uploaded if its module goes ahead.
    put(laptop, journals::kJournalEntriesKey, Json::array({thought("t" + std::to_string(round), T + round, "new here")}));
    put(laptop, journals::kCustomFormsKey, Json::array({form_at("mood", T + 500 * round)}));
    Services* services = laptop->services.get();
    // Text that does not parse as JSON makes that key's local read fail.
    ASSERT_TRUE(on_core<Status>([=](auto done) { done(services->store().setItem(c.key, "{broken")); }).ok());
    int64_t before = writes_seen();
    Json result = run(laptop);
    // The run as a whole reports ok even though one module failed.
    EXPECT_EQ(result["ok"], true);
    std::vector<std::string> failed = result["failedModules"];
    EXPECT_EQ(failed, std::vector<std::string>{c.module}) << result.dump();
    // The broken value is left as it was, not overwritten by the merge.
    EXPECT_EQ(on_core<std::optional<std::string>>([=](auto done) { done(services->store().getItem(c.key).value()); }),
              std::optional<std::string>("{broken"));
    // Only the modules that could read went ahead.
    int64_t expected = (std::string(c.module) == "thought_journal" ? 0 : 1) + (std::string(c.module) == "therapy_forms" ? 0 : 1);
    // One write per module that went ahead: a broken daily journal lets both upload (2), a broken
    // share-link list stops the form upload (1).
    EXPECT_EQ(writes_seen() - before, expected);
    // Restores a readable state and syncs it, so each round starts from a device matching the
    // cloud.
    ASSERT_TRUE(on_core<Status>([=](auto done) { done(services->store().removeItem(c.key)); }).ok());
    put(laptop, journals::kJournalEntriesKey, Json::array());
    run_clean(laptop);
  }
}

TEST_F(CloudSync, AnotherAccountOnThisDeviceReceivesNothingOfIt) {
  Device* shared = device("first@example.com", true);
  put(shared, journals::kJournalEntriesKey, Json::array({thought("t1", T, "first's thought")}));
  put(shared, journals::kCustomFormsKey, Json::array({form_at("mood", T)}));
  run_clean(shared);

  Services* services = shared->services.get();
  // Sign-out must succeed before the second account signs in on the same store.
  ASSERT_FALSE(on_core<std::optional<account::AuthError>>([=](auto done) { account::signOut(*services, done); }).has_value());
  // The store still holds the first account's records.
  sign_in(shared, "second@example.com", true);
  int64_t before = writes_seen();
  Json result = run(shared);
  // No module writes anything to the second account's cloud.
  EXPECT_EQ(writes_seen(), before) << result.dump();
  EXPECT_EQ(result["ok"], true);
  for (const auto& entry : result["results"]) {
    EXPECT_EQ(entry["ok"], false) << entry.dump();
    // rfind with position 0 only checks that the error starts with cloud_sync_other_account.
    EXPECT_EQ(entry["error"].get<std::string>().rfind("cloud_sync_other_account", 0), 0u);
  }
  // The first account's records are still here, unmixed; the second account's cloud is empty.
  EXPECT_EQ(ids(shared, journals::kJournalEntriesKey, "uuid"), (std::set<std::string>{"t1"}));
  // A second device of the second account shows what that account's cloud holds.
  Device* elsewhere = device("second@example.com", false);
  run_clean(elsewhere);
  EXPECT_TRUE(read(elsewhere, journals::kJournalEntriesKey).empty());
  EXPECT_TRUE(read(elsewhere, journals::kCustomFormsKey).empty());

  // Once the person chooses to bring this device's records into the second account, they go.
  ASSERT_TRUE(on_core<Status>([=](auto done) { done(sync::claimLocalSyncDataForCurrentUser(*services)); }).ok());
  // After the claim the shared device uploads its records under the second account, and the other
  // device then pulls them.
  run_clean(shared);
  run_clean(elsewhere);
  EXPECT_EQ(ids(elsewhere, journals::kJournalEntriesKey, "uuid"), (std::set<std::string>{"t1"}));
}

TEST_F(CloudSync, ShareLinksGoUpOnlyForTheirOwnerAndTheRulesHoldThat) {
  Device* laptop = device("lee@example.com", true);
  Device* desktop = device("lee@example.com", false);
  // Builds a share link for form "mood" with the given owner and updatedAt.
  auto link = [](const std::string& id, const Json& owner, const std::string& updated) {
    return Json{{"id", id}, {"formId", "mood"}, {"formName", "Mood"}, {"ownerUserId", owner}, {"createdAt", "2025-01-01T00:00:00.000Z"},
                {"updatedAt", updated}};
  };
  // "mine" has no owner yet; "theirs" already names another user.
  put(laptop, journals::kShareLinksKey,
      Json::array({link("mine", nullptr, "2025-01-02T00:00:00.000Z"), link("theirs", "someone-else", "2025-01-02T00:00:00.000Z")}));
  run_clean(laptop);
  Json kept = read(laptop, journals::kShareLinksKey);
  ASSERT_EQ(kept.size(), 2u);
  for (const auto& item : kept) {
    // An empty owner is filled with the signed-in uid; another user's owner stays as it was.
    EXPECT_EQ(item["ownerUserId"], item["id"] == "mine" ? Json(laptop->uid) : Json("someone-else"));
  }
  // The first kept link has a display name exactly when it is "mine".
  EXPECT_EQ(kept[0]["ownerDisplayName"].is_null(), kept[0]["id"] != "mine");

  // The desktop has an older copy of the link: the cloud's replaces it and is not uploaded.
  put(desktop, journals::kShareLinksKey, Json::array({link("mine", laptop->uid, "2024-12-31T00:00:00.000Z")}));
  // The desktop's copy is older than the cloud's, so nothing is uploaded.
  int64_t before = writes_seen();
  run_clean(desktop);
  EXPECT_EQ(writes_seen(), before);
  EXPECT_EQ(ids(desktop, journals::kShareLinksKey, "id"), (std::set<std::string>{"mine"}));
  EXPECT_EQ(read(desktop, journals::kShareLinksKey)[0]["updatedAt"], "2025-01-02T00:00:00.000Z");

  // What the rules refuse: another account's link, read, listed, taken over or made in its name.
  Device* stranger = device("sam@example.com", true);
  Services* strangers = stranger->services.get();
  // value() unwraps the Result of building the path; the paths below name the owner's link and one
  // that does not exist.
  auto links = documents::CollectionPath::of({"therapyFormsShareLinks"}).value();
  auto path = links.doc("mine").value();
  auto forged = links.doc("forged").value();
  std::string owner = laptop->uid;
  struct Case {
    const char* name;
    std::function<Status()> attempt;
  };
  // Each attempt is made with the stranger's Services and returns only its Status.
  const Case cases[] = {
      {"read", [&] { return on_core<Result<documents::Snapshot>>([=](auto done) { documents::get(*strangers, path, done); }).status(); }},
      {"list without the owner filter",
       [&] {
         return on_core<Result<std::vector<documents::Snapshot>>>(
                    [=](auto done) { documents::run_query(*strangers, documents::Query::collection(links), done); })
             .status();
       }},
      {"list someone else's",
       [&] {
         documents::Query query = documents::Query::collection(links);
         query.where("ownerUserId", "==", owner);
         return on_core<Result<std::vector<documents::Snapshot>>>([=](auto done) { documents::run_query(*strangers, query, done); })
             .status();
       }},
      {"take over", [&] {
         return on_core<Status>([=](auto done) {
           documents::set(*strangers, path, Json{{"ownerUserId", stranger->uid}, {"formId", "x"}}, {}, done);
         });
       }},
      {"create in another's name", [&] {
         return on_core<Status>([=](auto done) { documents::set(*strangers, forged, Json{{"ownerUserId", owner}}, {}, done); });
       }},
  };
  for (const auto& c : cases) {
    // Every attempt must fail with the rules' permission error, not any other error.
    EXPECT_EQ(documents::error_code(c.attempt()), "documents/permission-denied") << c.name;
  }
  // The owner's own query still works.
  Services* owners = laptop->services.get();
  documents::Query own = documents::Query::collection(links);
  own.where("ownerUserId", "==", owner);
  // The owner-filtered query by the owner is allowed and finds the one link.
  auto listed = on_core<Result<std::vector<documents::Snapshot>>>([=](auto done) { documents::run_query(*owners, own, done); });
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  EXPECT_EQ(listed.value().size(), 1u);
}

TEST_F(CloudSync, SigningInCarriesJournalsAndMemoryToTheOtherDeviceWithoutAnyOtherStep) {
  const std::string line = "Evening walks along the canal help me unwind.";
  // A device with a store but no account yet, so the thought and memory line are written before
  // any sign-in.
  Device* laptop = signed_out_device();
  put(laptop, journals::kJournalEntriesKey, Json::array({thought("t1", T, "written before signing in")}));
  Services* laptops = laptop->services.get();
  ASSERT_TRUE(on_core<Status>([=](auto done) {
                done(memory::rememberIvraMemoryAcrossChats(*laptops, line, Json{{"source", "user"}}).status());
              }).ok());
  // The sign-in's background step is waited for by sign_in; it alone carries the data up.
  sign_in(laptop, "ivy@example.com", true);

  Device* desktop = device("ivy@example.com", false);
  // No run call was made for the desktop: its sign-in step brought t1 down.
  EXPECT_EQ(ids(desktop, journals::kJournalEntriesKey, "uuid"), (std::set<std::string>{"t1"}));
  Services* desktops = desktop->services.get();
  Json meta = on_core<Json>([=](auto done) { done(memory::loadIvraContinuityMeta(*desktops).value()); });
  std::set<std::string> keys;
  for (const auto& record : meta["memoryRecords"]) keys.insert(record.value("key", ""));
  // The memory line is looked up by the key derived from its text.
  EXPECT_TRUE(keys.count(memory::ivraContinuityMemoryLineKey(line))) << meta["memoryRecords"].dump();
}

TEST_F(CloudSync, AForcedCallDuringARunGetsARunOfItsOwn) {
  Device* laptop = device("joe@example.com", true);
  Services* services = laptop->services.get();
  std::string uid = laptop->uid;
  // A run starts; a thought is written while it is going and a forced run is asked for.
  auto results = on_core<std::vector<Json>>([=](auto done) {
    // Shared so both run callbacks append to one list; done fires only when the second result
    // arrives.
    auto collected = std::make_shared<std::vector<Json>>();
    auto collect = [collected, done](Json result) {
      collected->push_back(result);
      if (collected->size() == 2) done(*collected);
    };
    sync::runCloudSyncForUser(*services, uid, true, collect);
    (void)services->store().setItem(journals::kJournalEntriesKey, Json::array({thought("late", T, "written during the run")}).dump());
    sync::runCloudSyncForUser(*services, uid, true, collect);
  });
  // Each call delivers its own result.
  ASSERT_EQ(results.size(), 2u);
  // The first run may notice the change and leave that module for the next; the forced one
  // goes through.
  EXPECT_EQ(results[1]["hasFailures"], false) << results[1].dump();
  Device* desktop = device("joe@example.com", false);
  // The late thought reached the cloud through one of the two runs.
  EXPECT_EQ(ids(desktop, journals::kJournalEntriesKey, "uuid"), (std::set<std::string>{"late"}));
}

TEST_F(CloudSync, RunsAreSharedPerPersonAndMergedWithinTenSeconds) {
  Device* laptop = device("kim@example.com", true);
  Services* services = laptop->services.get();
  std::string uid = laptop->uid;
  // A call made while a run goes joins it: one run, one outcome for both.
  auto both = on_core<std::vector<Json>>([=](auto done) {
    auto results = std::make_shared<std::vector<Json>>();
    // done fires only after all three calls have reported.
    auto collect = [results, done](Json result) {
      results->push_back(result);
      if (results->size() == 3) done(*results);
    };
    sync::runCloudSyncForUser(*services, uid, true, collect);
    // A second call for the same uid while the first run is going joins it.
    sync::runCloudSyncForUser(*services, uid, false, collect);
    // An empty uid is not run at all.
    sync::runCloudSyncForUser(*services, "", false, collect);
  });
  ASSERT_EQ(both.size(), 3u);
  EXPECT_EQ(both[0]["skipped"], true);  // no uid: skipped at once
  // The joined calls receive the same outcome.
  EXPECT_EQ(both[1], both[2]);
  EXPECT_EQ(both[1]["skipped"], false);
  // Counts the double's queries so far, to see whether the next call queries again.
  int64_t queries = cloud_.seen()["documentRequests"]["runQuery"].get<int64_t>();
  Json again = on_core<Json>([=](auto done) { sync::runCloudSyncForUser(*services, uid, false, done); });
  // A call right after the run, not forced, gets the earlier outcome without querying the cloud
  // again.
  EXPECT_EQ(again, both[1]);
  EXPECT_EQ(cloud_.seen()["documentRequests"]["runQuery"].get<int64_t>(), queries);
}

}  // namespace
}  // namespace ivra
