// The continuity mirror against the cloud double: two devices of one person (two stores) converge
// after remember, forget and delete on either; a line remembered while a pass runs survives it;
// nobody signed in means nothing read or written; paging, encoded ids and thread copies.
#include <gtest/gtest.h>

#include <future>

#include "services/signin/auth_client.h"
#include "cloud_double_test_support.h"
#include "threads/threads.h"
#include "frame/store/key_catalogue.h"
#include "memory/continuity_mirror.h"
#include "memory/continuity_store.h"
#include "memory/memory_extraction.h"
#include "services/documents/documents_client.h"

namespace ivra::memory {
namespace {

using testing_support::CloudDouble;
using testing_support::ScopedEnvironment;

constexpr int64_t kStart = 1767225600000;

struct Device {
  std::unique_ptr<KvStore> store;
  std::unique_ptr<Environment> environment;
  std::unique_ptr<Services> services;
};

class ContinuityMirror : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cloud_.ok()) GTEST_SKIP() << cloud_.why();
    cloud_.configure(environment_);
    core_ = testing_support::open_test_core();
  }
  void TearDown() override {
    if (!core_) return;
    on_core<bool>([this](auto done) {
      devices_.clear();
      done(true);
    });
    core_.reset();
  }

  template <typename T>
  T on_core(std::function<void(std::function<void(T)>)> start) {
    return testing_support::wait_on_core<T>(*core_, std::move(start));
  }
  template <typename F>
  auto now_on_core(F f) {
    using T = decltype(f());
    return on_core<T>([f](auto done) { done(f()); });
  }

  // A device; signed in to the test's one account (made by the first device) unless `signed_in`
  // is false.
  Device* device(bool signed_in = true) {
    auto d = std::make_unique<Device>();
    d->store = KvStore::open_in_memory();
    d->environment = std::make_unique<Environment>(kStart, devices_.size() + 3);
    d->services = std::make_unique<Services>(*d->store, *d->environment, *core_, "");
    Services* s = d->services.get();
    if (signed_in) {
      bool first = !account_made_;
      account_made_ = true;
      testing_support::SignInSettled settled(*core_, *s);
      auto error = on_core<std::optional<account::AuthError>>([s, first](auto done) {
        if (first) {
          account::signUpWithEmail(*s, "mirror@example.com", "correct horse 42", "", done);
        } else {
          account::signInWithEmail(*s, "mirror@example.com", "correct horse 42", done);
        }
      });
      EXPECT_FALSE(error.has_value()) << error->message;
      EXPECT_TRUE(settled.wait());
    }
    devices_.push_back(std::move(d));
    return devices_.back().get();
  }

  // Moves the device's clock on, so that its next change is later than everything before.
  void later(Device* d, int64_t ms = 1000) {
    clock_ += ms;
    d->environment->clock.pin(clock_);
  }

  Status sync(Device* d, bool force = true) {
    Services* s = d->services.get();
    return on_core<Status>([s, force](auto done) { syncIvraContinuityForCurrentUser(*s, force, done); });
  }
  void remember(Device* d, const std::string& text) {
    later(d);
    Services* s = d->services.get();
    auto result = now_on_core([s, text] { return rememberIvraMemoryAcrossChats(*s, text, Json{{"source", "user"}}); });
    ASSERT_TRUE(result.ok()) << result.status().message();
  }
  void forget(Device* d, const std::string& text) {
    later(d);
    Services* s = d->services.get();
    auto result = now_on_core([s, text] { return forgetIvraContinuityMemory(*s, text); });
    ASSERT_TRUE(result.ok()) << result.status().message();
  }
  // The line's record as the device holds it, or null.
  Json record(Device* d, const std::string& text) {
    Services* s = d->services.get();
    auto meta = now_on_core([s] { return loadIvraContinuityMeta(*s); });
    EXPECT_TRUE(meta.ok());
    if (!meta.ok()) return nullptr;
    for (const auto& r : meta.value()["memoryRecords"]) {
      if (r["key"] == ivraContinuityMemoryLineKey(text)) return r;
    }
    return nullptr;
  }
  std::string state_of(Device* d, const std::string& text) {
    Json r = record(d, text);
    if (r.is_null()) return "absent";
    if (r.value("hidden", false)) return "hidden";
    return r["approvalStatus"].get<std::string>();
  }
  Json sync_status(Device* d) {
    Services* s = d->services.get();
    return now_on_core([s] { return loadIvraContinuitySyncStatus(*s); });
  }
  ContinuityPassReport report(Device* d) {
    Services* s = d->services.get();
    return now_on_core([s] { return lastContinuityPassReport(*s); });
  }

  CloudDouble cloud_;
  ScopedEnvironment environment_;
  std::unique_ptr<Core> core_;
  std::vector<std::unique_ptr<Device>> devices_;
  bool account_made_ = false;
  int64_t clock_ = kStart;
};

TEST_F(ContinuityMirror, TwoDevicesConvergeAfterRememberForgetAndDeleteOnEither) {
  Device* a = device();
  Device* b = device();
  const std::string kept = "My sister Lena lives in Porto and we talk every Sunday.";
  const std::string forgotten = "I used to work night shifts at the bakery on Elm Street.";
  const std::string removed = "I am learning to play the cello with a teacher called Ines.";
  const std::string from_b = "Long walks by the river help me settle after hard days.";

  remember(a, kept);
  remember(a, forgotten);
  remember(a, removed);
  ASSERT_TRUE(sync(a).ok());
  ASSERT_TRUE(sync(b).ok());
  for (const auto& line : {kept, forgotten, removed}) EXPECT_EQ(state_of(b, line), "approved") << line;
  // B's records came from the cloud and are marked as such.
  EXPECT_EQ(record(b, kept)["syncState"], "synced");

  // Forget on A, a removal (remember taken back) on A, a new line on B.
  forget(a, forgotten);
  later(a);
  {
    Services* s = a->services.get();
    std::string key = ivraContinuityMemoryLineKey(removed);
    ASSERT_TRUE(now_on_core([s, key] { return undoIvraRememberedMemory(*s, key, Json()); }).ok());
  }
  remember(b, from_b);
  for (Device* d : {a, b, a}) ASSERT_TRUE(sync(d).ok());

  struct Expect {
    const std::string* line;
    const char* state;
  } table[] = {{&kept, "approved"}, {&forgotten, "hidden"}, {&removed, "absent"}, {&from_b, "approved"}};
  for (Device* d : {a, b}) {
    for (const auto& e : table) EXPECT_EQ(state_of(d, *e.line), e.state) << (d == a ? "A: " : "B: ") << *e.line;
  }
  EXPECT_EQ(record(b, forgotten)["approvalStatus"], "rejected");

  // A removal loses to a later change on the other device: B re-remembers the removed line after
  // A's removal, and both devices keep it.
  remember(b, removed);
  for (Device* d : {b, a}) ASSERT_TRUE(sync(d).ok());
  EXPECT_EQ(state_of(a, removed), "approved");
  EXPECT_EQ(state_of(b, removed), "approved");

  Json status = sync_status(a);
  EXPECT_EQ(status["state"], "idle");
  EXPECT_TRUE(status.contains("lastUploadAt"));
  EXPECT_TRUE(status.contains("lastDownloadAt"));
  EXPECT_FALSE(status.contains("lastError"));
}

TEST_F(ContinuityMirror, ALineRememberedWhileAPassRunsSurvivesIt) {
  Device* a = device();
  Device* b = device();
  remember(a, "Mornings are easier when I start with a short run outside.");
  ASSERT_TRUE(sync(a).ok());
  const std::string during = "My grandmother taught me to bake rye bread every winter.";
  // The pass reads its local state and sends its cloud reads; the line is remembered before any
  // answer can come back (both run in one task of the core thread).
  later(a);
  Services* s = a->services.get();
  Status pass = on_core<Status>([s, during](auto done) {
    syncIvraContinuityForCurrentUser(*s, true, done);
    auto remembered = rememberIvraMemoryAcrossChats(*s, during, Json{{"source", "user"}});
    EXPECT_TRUE(remembered.ok());
  });
  ASSERT_TRUE(pass.ok()) << pass.message();
  EXPECT_EQ(state_of(a, during), "approved");
  ASSERT_TRUE(sync(b).ok());
  EXPECT_EQ(state_of(b, during), "approved");
  // And it is not behind a tombstone anywhere.
  later(a);
  ASSERT_TRUE(sync(a).ok());
  EXPECT_EQ(state_of(a, during), "approved");
}

TEST_F(ContinuityMirror, NobodySignedInMeansNothingReadOrWritten) {
  Device* nobody = device(false);
  remember(nobody, "I like the quiet of the library on Tuesdays.");
  Services* s = nobody->services.get();
  auto keys_before = now_on_core([s] { return s->store().getAllKeys().value(); });
  ASSERT_TRUE(sync(nobody).ok());
  EXPECT_FALSE(report(nobody).ran);
  EXPECT_EQ(report(nobody).requests, 0);
  auto keys_after = now_on_core([s] { return s->store().getAllKeys().value(); });
  EXPECT_EQ(keys_before, keys_after);
  auto stored_status = now_on_core([s] { return s->store().getItem(std::string(keys::MEMORY_PROFILE_SYNC_KEY)).value(); });
  EXPECT_FALSE(stored_status.has_value());

  // Another person's folder is refused by the rules: the pass ends in "error", the local memory
  // stays as it was. (The device's own account mark, which would stop the pass before any request,
  // is taken away first.)
  Device* a = device();
  remember(a, "Cold water swimming on Saturdays keeps me steady.");
  Services* sa = a->services.get();
  ASSERT_TRUE(now_on_core([sa] { return releaseIvraContinuityAccount(*sa); }).ok());
  auto meta_before = now_on_core([sa] { return loadIvraContinuityMeta(*sa).value(); });
  Status refused = on_core<Status>([sa](auto done) { syncIvraContinuityForUser(*sa, "someone-else", true, done); });
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(sync_status(a)["state"], "error");
  EXPECT_FALSE(sync_status(a).value("lastError", "").empty());
  EXPECT_EQ(now_on_core([sa] { return loadIvraContinuityMeta(*sa).value(); }), meta_before);
}

TEST_F(ContinuityMirror, ADeviceMirroredWithOneAccountUploadsNothingIntoTheNext) {
  Device* a = device();
  remember(a, "Painting with watercolours on Sunday mornings relaxes me.");
  ASSERT_TRUE(sync(a).ok());
  Services* s = a->services.get();
  auto error = on_core<std::optional<account::AuthError>>([s](auto done) {
    account::signOut(*s, [s, done](std::optional<account::AuthError> out) {
      if (out) return done(out);
      account::signUpWithEmail(*s, "second@example.com", "another horse 42", "", done);
    });
  });
  ASSERT_FALSE(error.has_value()) << error->message;
  remember(a, "A line written while the second account is signed in.");
  Status refused = sync(a);
  EXPECT_EQ(refused.code(), StatusCode::kPermissionDenied) << refused.message();

  // The second account's own new device finds nothing of the first account's memory.
  auto c = std::make_unique<Device>();
  c->store = KvStore::open_in_memory();
  c->environment = std::make_unique<Environment>(kStart, 99);
  c->services = std::make_unique<Services>(*c->store, *c->environment, *core_, "");
  Services* sc = c->services.get();
  devices_.push_back(std::move(c));
  Device* other = devices_.back().get();
  error = on_core<std::optional<account::AuthError>>(
      [sc](auto done) { account::signInWithEmail(*sc, "second@example.com", "another horse 42", done); });
  ASSERT_FALSE(error.has_value()) << error->message;
  ASSERT_TRUE(sync(other).ok());
  EXPECT_EQ(state_of(other, "Painting with watercolours on Sunday mornings relaxes me."), "absent");
  EXPECT_EQ(state_of(other, "A line written while the second account is signed in."), "absent");
}

TEST_F(ContinuityMirror, CallsWithinThirtySecondsRunOnePassUnlessForced) {
  Device* a = device();
  remember(a, "Gardening on the balcony calms me down.");
  ASSERT_TRUE(sync(a, false).ok());
  ContinuityPassReport first = report(a);
  ASSERT_TRUE(first.ran);
  ASSERT_GT(first.requests, 0);
  later(a, 10000);
  ASSERT_TRUE(sync(a, false).ok());
  EXPECT_EQ(report(a).passNumber, first.passNumber) << "a second call 10 s later ran a pass";
  ASSERT_TRUE(sync(a, true).ok());
  EXPECT_EQ(report(a).passNumber, first.passNumber + 1);
  later(a, 31000);
  ASSERT_TRUE(sync(a, false).ok());
  EXPECT_EQ(report(a).passNumber, first.passNumber + 2);
}

TEST_F(ContinuityMirror, ManyRecordsWithOneTimeAndOddKeysAndThreadsReachTheOtherDevice) {
  Device* a = device();
  Device* b = device();
  later(a);
  // 600 records stamped with the same millisecond: paging must not skip or repeat any; one key is
  // far too long for a document id and one is a dot.
  Json records = Json::array();
  const int64_t at = clock_;
  for (int i = 0; i < 600; ++i) {
    std::string text = "Remembered detail number " + std::to_string(i) + " about the weekly choir practice";
    records.push_back({{"key", ivraContinuityMemoryLineKey(text)}, {"text", text}, {"approvalStatus", "approved"},
                       {"source", "user"}, {"createdAt", at}, {"updatedAt", at}});
  }
  std::string long_key;
  for (int i = 0; i < 400; ++i) long_key += "é";
  records.push_back({{"key", long_key}, {"text", "A line kept under a very long key"}, {"approvalStatus", "approved"},
                     {"source", "user"}, {"createdAt", at}, {"updatedAt", at}});
  records.push_back({{"key", ".."}, {"text", "A line kept under a dotted key"}, {"approvalStatus", "approved"},
                     {"source", "user"}, {"createdAt", at}, {"updatedAt", at}});
  Services* sa = a->services.get();
  ASSERT_TRUE(now_on_core([sa, records, at] {
                return persistIvraContinuityMeta(*sa, Json{{"memoryRecords", records}, {"updatedAt", at}});
              }).ok());
  // A thread whose id needs encoding in a path, with its long summary.
  const std::string thread = "ivra-topic-work #1 50% done?";
  Json messages = Json::array({{{"id", "m1"}, {"role", "user"}, {"text", "Work has been a lot lately."}, {"ts", at}}});
  ASSERT_TRUE(now_on_core([sa, thread, messages] {
                return conversation::saveThreadMessages(*sa, thread, messages, Json{{"topicKey", "work"}});
              }).ok());
  ASSERT_TRUE(now_on_core([sa, thread] { return conversation::saveThreadSummary(*sa, thread, "We talked about the workload."); }).ok());

  ASSERT_TRUE(sync(a).ok());
  ASSERT_TRUE(sync(b).ok());
  Services* sb = b->services.get();
  auto meta = now_on_core([sb] { return loadIvraContinuityMeta(*sb); });
  ASSERT_TRUE(meta.ok());
  std::set<std::string> keys;
  for (const auto& r : meta.value()["memoryRecords"]) keys.insert(r["key"].get<std::string>());
  EXPECT_EQ(keys.size(), 602u);
  EXPECT_TRUE(keys.count(long_key));
  EXPECT_TRUE(keys.count(".."));

  auto entry = now_on_core([sb, thread] { return conversation::findThreadEntry(*sb, thread); });
  ASSERT_TRUE(entry.ok());
  ASSERT_TRUE(entry.value().is_object()) << entry.value().dump();
  EXPECT_EQ(entry.value()["summary"], "We talked about the workload.");
  EXPECT_EQ(entry.value()["topicKey"], "work");
  auto summary = now_on_core([sb, thread] { return conversation::readThreadSummary(*sb, thread); });
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary.value(), "We talked about the workload.");

  // A second pass with nothing changed uploads no record again.
  ASSERT_TRUE(sync(a).ok());
  EXPECT_EQ(report(a).uploadedRecords, 0);
  EXPECT_EQ(report(a).deletedRecords, 0);
}

TEST(ContinuityCloudIds, KeysBecomeOneSafeSegment) {
  std::string long_key(2000, 'x');
  struct Case {
    std::string key;
    std::string id;  // "" for a hashed id
  } cases[] = {{"plain key", "plain%20key"}, {"a/b", "a%2Fb"}, {"ünï", "%C3%BCn%C3%AF"}, {".", ""}, {"..", ""},
               {"__reserved__", ""},         {long_key, ""}};
  for (const auto& c : cases) {
    std::string id = continuityCloudDocumentId(c.key);
    EXPECT_TRUE(documents::check_document_id(id).ok()) << c.key;
    if (c.id.empty()) {
      EXPECT_EQ(id.rfind("sha256_", 0), 0u) << c.key;
      EXPECT_EQ(id.size(), 7u + 64u);
    } else {
      EXPECT_EQ(id, c.id);
    }
  }
  EXPECT_NE(continuityCloudDocumentId("."), continuityCloudDocumentId(".."));
}

}  // namespace
}  // namespace ivra::memory
