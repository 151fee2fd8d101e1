/*
 * Tests the documents client in two layers: first pure checks of ids, paths and value conversion,
 * then a fixture that runs every client call against a cloud double. The fixture opens a core
 * thread and gives each person an in-memory store, an environment and their own Services; two
 * people sign in as guests and one stays signed out. Every call starts on the core thread through
 * on_core, and the test thread blocks on the value passed to its callback, so each test reads as
 * sequential code. Services are created and destroyed on the core thread, and the core is released
 * only after them.
 */
#include "services/documents/documents_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "services/signin/auth_client.h"
#include "cloud_double_test_support.h"
#include "frame/store/kv_store.h"

namespace ivra {
namespace {

using documents::CollectionPath;
using documents::DocumentPath;
using documents::Query;
using documents::SetOptions;
using documents::Snapshot;
using testing_support::CloudDouble;
using testing_support::open_test_core;
using testing_support::ScopedEnvironment;

// A set that merges into what the document holds.
SetOptions merged() {
  SetOptions options;
  options.merge = true;
  return options;
}

// ---------------------------------------------------------------------------------------------
// Ids and values, without the cloud.

TEST(DocumentIds, OnlySinglePlainSegmentsPass) {
  // Ids are checked on their own: spaces, ?, #, %, :, dots inside a name and non-ASCII letters
  // pass, while empty ids, dot segments, slashes, reserved double-underscore names, control
  // characters, cut UTF-8 and anything over 1500 bytes fail.
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {"entry-1", true},
      {"a b?c#d%e:f", true},
      {"über", true},
      {"a.b", true},
      {std::string(1500, 'x'), true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {std::string(1501, 'x'), false},
      {"__reserved__", false},
      {"line\nbreak", false},
      {"\xC3", false},  // a cut UTF-8 sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(documents::check_document_id(c.id).ok(), c.ok) << "id: " << c.id.substr(0, 40);
  }
  // A path is built only from ids that pass, and a collection's document keeps the id whole.
  auto items = CollectionPath::of({"users", "u1", "items"});
  ASSERT_TRUE(items.ok());
  // doc() checks its argument as one id, so slashes and dot segments are refused rather than
  // resolved upward out of the collection.
  EXPECT_FALSE(items.value().doc("other/../../x").ok());
  EXPECT_FALSE(items.value().doc("..").ok());
  EXPECT_EQ(items.value().doc("a b").value().relative(), "users/u1/items/a b");
  // A document path needs an even number of non-empty segments, and a collection path an odd
  // number: three segments fail as a document, and two fail as a collection.
  EXPECT_FALSE(DocumentPath::parse("users/u1/items").ok());
  EXPECT_FALSE(DocumentPath::parse("users//items/a").ok());
  EXPECT_FALSE(CollectionPath::of({"users", "u1"}).ok());
}

TEST(DocumentValues, SentinelsAreRefusedWhereTheyCannotApply) {
  // A server timestamp cannot sit inside an array, a delete marker cannot be a value on its own,
  // and timestamp text that does not parse is refused.
  EXPECT_FALSE(documents::to_value(Json::array({documents::server_timestamp()})).ok());
  EXPECT_FALSE(documents::to_value(documents::delete_field()).ok());
  EXPECT_FALSE(documents::to_value(documents::timestamp_value("yesterday")).ok());
  documents::WriteBatch batch;
  // The batch accepts a delete marker in a plain (non-merge) set, but converting it to the wire
  // form refuses it.
  batch.set(DocumentPath::parse("users/u1/items/a").value(), Json{{"gone", documents::delete_field()}});
  EXPECT_FALSE(batch.to_protocol("projects/p/databases/(default)/documents").ok());
  // Microseconds are truncated to milliseconds (678901 µs gives 678), and the +01:00 form names
  // the same second as the UTC form an hour earlier, so only the fraction differs.
  EXPECT_EQ(documents::timestamp_ms(documents::timestamp_value("2026-01-02T03:04:05.678901Z")), 1767323045678);
  EXPECT_EQ(documents::timestamp_ms(documents::timestamp_value("2026-01-02T04:04:05+01:00")), 1767323045000);
}

// ---------------------------------------------------------------------------------------------
// Against the cloud double.

// One person of the test: their own services on the core thread, signed in as a guest.
struct Person {
  // Each person owns a separate store, environment and services, so the two guests hold separate
  // sessions; uid stays empty for the person who is not signed in.
  std::unique_ptr<KvStore> store;
  std::unique_ptr<Environment> environment;
  std::unique_ptr<Services> services;
  std::string uid;
};

class Documents : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a usable double every test here is skipped, with the double's reason, instead of
    // failing.
    if (!cloud_.ok()) GTEST_SKIP() << cloud_.why();
    // The double's settings go into the scoped environment before the core and any Services are
    // created.
    cloud_.configure(environment_);
    core_ = open_test_core();
    // Two guests with their own uids and one signed-out person are needed by the security-rule
    // cases.
    alice_ = add_person(true);
    bob_ = add_person(true);
    stranger_ = add_person(false);
  }
  void TearDown() override {
    // If SetUp skipped before opening the core, there is nothing to release.
    if (!core_) return;
    // Services belong to the core thread; they are dropped there, before the core stops.
    on_core<bool>([this](auto done) {
      people_.clear();
      done(true);
    });
    // The core is reset only after the lambda above has dropped every person on the core thread.
    core_.reset();
  }

  // Runs `start` on the core thread and waits for the value it hands to its callback.
  template <typename T>
  T on_core(std::function<void(std::function<void(T)>)> start) {
    // The wait blocks the test thread until the callback runs, so `start` must call it exactly
    // once, or the test hangs.
    return testing_support::wait_on_core<T>(*core_, std::move(start));
  }

  Person* add_person(bool signed_in) {
    auto person = std::make_unique<Person>();
    person->store = KvStore::open_in_memory();
    // The second constructor argument differs for each person, taken from their position in
    // people_.
    person->environment = std::make_unique<Environment>(std::nullopt, people_.size() + 11);
    person->services = std::make_unique<Services>(*person->store, *person->environment, *core_, "");
    Services* services = person->services.get();
    if (signed_in) {
      // Created before the sign-in call, so wait() afterwards covers the state change that the
      // call causes.
      testing_support::SignInSettled settled(*core_, *services);
      auto error = on_core<std::optional<account::AuthError>>(
          [services](auto done) { account::signInAnonymously(*services, done); });
      EXPECT_FALSE(error.has_value()) << error->message;
      EXPECT_TRUE(settled.wait());
      // The uid is read only after the state settles; mine() later builds paths under users/<uid>
      // from it.
      person->uid = on_core<std::string>([services](auto done) { done(account::current_user(*services)->uid); });
    }
    people_.push_back(std::move(person));
    // The raw pointer stays valid while people_ owns the Person, which lasts until TearDown clears
    // it.
    return people_.back().get();
  }

  DocumentPath doc(const std::string& relative) { return DocumentPath::parse(relative).value(); }
  std::string mine(const Person* person, const std::string& rest) { return "users/" + person->uid + "/" + rest; }

  // Each wrapper parses the path on the test thread, captures copies for the core-thread lambda,
  // and blocks until the client hands back its status or result.
  Status set(Person* person, const std::string& path, Json data, SetOptions options = {}) {
    Services* services = person->services.get();
    DocumentPath target = doc(path);
    return on_core<Status>([=](auto done) { documents::set(*services, target, data, options, done); });
  }
  Status update(Person* person, const std::string& path, Json fields) {
    Services* services = person->services.get();
    DocumentPath target = doc(path);
    return on_core<Status>([=](auto done) { documents::update(*services, target, fields, done); });
  }
  Result<Snapshot> get(Person* person, const std::string& path) {
    Services* services = person->services.get();
    DocumentPath target = doc(path);
    return on_core<Result<Snapshot>>([=](auto done) { documents::get(*services, target, done); });
  }
  Result<std::vector<Snapshot>> query(Person* person, const Query& query) {
    Services* services = person->services.get();
    return on_core<Result<std::vector<Snapshot>>>(
        [=](auto done) { documents::run_query(*services, query, done); });
  }
  // Gives ids in result order, or a single "error: ..." entry, so a failed query shows its message
  // inside the EXPECT_EQ output.
  static std::vector<std::string> ids(const Result<std::vector<Snapshot>>& result) {
    std::vector<std::string> out;
    if (!result.ok()) return {"error: " + result.status().message()};
    for (const auto& snapshot : result.value()) out.push_back(snapshot.id());
    return out;
  }

  // Members are destroyed in reverse order, so people_ and core_ go before the environment and the
  // double.
  CloudDouble cloud_;
  ScopedEnvironment environment_;
  std::unique_ptr<Core> core_;
  std::vector<std::unique_ptr<Person>> people_;
  Person* alice_ = nullptr;
  Person* bob_ = nullptr;
  Person* stranger_ = nullptr;  // nobody signed in
};

TEST_F(Documents, EveryValueTypeRoundTripsAndOddIdsAreEncoded) {
  // Objects keyed __bytes, __reference and __geoPoint stand for typed values, and the whole map,
  // including empty lists, maps and strings, must come back equal.
  Json record = {
      {"nothing", nullptr},
      {"yes", true},
      {"no", false},
      {"count", 42},
      {"negative", -7},
      {"large", int64_t{9007199254740993}},  // beyond a double's exact range
      {"ratio", 6.5},
      {"text", "Grüße, \"quoted\" — and a line\nbreak"},
      {"empty", ""},
      {"list", Json::array({1, "two", 3.5, nullptr, Json::array({true}), Json{{"k", "v"}}})},
      {"emptyList", Json::array()},
      {"nested", {{"deeper", {{"deepest", "here"}}}, {"n", 1}}},
      {"emptyMap", Json::object()},
      {"when", documents::timestamp_value("2026-01-02T03:04:05.678901Z")},
      {"bytes", {{"__bytes", "aGVsbG8="}}},
      {"other", {{"__reference", mine(alice_, "items/plain")}}},
      {"place", {{"__geoPoint", {{"latitude", 52.5}, {"longitude", 13.25}}}}},
      {"odd key.with dots", "kept as one field"},
  };
  // An id with characters that must be percent-encoded in the address.
  std::string path = mine(alice_, "items/a b?c#d%e:f");
  ASSERT_TRUE(set(alice_, path, record).ok());
  auto read = get(alice_, path);
  ASSERT_TRUE(read.ok()) << read.status().message();
  EXPECT_TRUE(read.value().exists);
  // id() returns the decoded id, not the percent-encoded form used in the address.
  EXPECT_EQ(read.value().id(), "a b?c#d%e:f");
  EXPECT_EQ(read.value().data, record);
  EXPECT_FALSE(read.value().update_time.empty());

  // Neighbouring ids were not touched by the encoded one, and a missing document is no error.
  auto missing = get(alice_, mine(alice_, "items/a b"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value().exists);
  EXPECT_TRUE(missing.value().data.is_null());

  // Deleting removes it; deleting again is fine.
  Services* services = alice_->services.get();
  DocumentPath target = doc(path);
  // Two rounds, because removing a document that is already gone must also succeed.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(on_core<Status>([=](auto done) { documents::remove(*services, target, done); }).ok());
  }
  EXPECT_FALSE(get(alice_, path).value().exists);
}

TEST_F(Documents, MergesWriteOnlyTheirFieldsAndUpdateNeedsAnExistingDocument) {
  std::string path = mine(alice_, "profile/main");
  ASSERT_TRUE(set(alice_, path, {{"a", 1}, {"nested", {{"x", 1}, {"y", 2}}}, {"keep", "k"}}).ok());

  struct Step {
    const char* name;
    std::function<Status()> write;
    Json expected;
  };
  // Steps run in order on one document, and each expects the full state after it; ASSERT stops at
  // a failed write, because later steps depend on earlier state.
  const Step steps[] = {
      {"merge of leaves",
       [&] { return set(alice_, path, {{"nested", {{"y", 3}}}, {"b", 2}}, merged()); },
       {{"a", 1}, {"nested", {{"x", 1}, {"y", 3}}}, {"keep", "k"}, {"b", 2}}},
      {"merge of chosen fields",
       [&] { return set(alice_, path, {{"a", 5}, {"b", 99}}, SetOptions{.merge_fields = {"a"}}); },
       {{"a", 5}, {"nested", {{"x", 1}, {"y", 3}}}, {"keep", "k"}, {"b", 2}}},
      {"update of a dotted path and a deletion",
       [&] { return update(alice_, path, {{"nested.x", 10}, {"keep", documents::delete_field()}}); },
       {{"a", 5}, {"nested", {{"x", 10}, {"y", 3}}}, {"b", 2}}},
      {"update replaces a whole map field",
       [&] { return update(alice_, path, {{"nested", {{"z", 0}}}}); },
       {{"a", 5}, {"nested", {{"z", 0}}}, {"b", 2}}},
      {"merge deleting a field", [&] { return set(alice_, path, {{"b", documents::delete_field()}}, merged()); },
       {{"a", 5}, {"nested", {{"z", 0}}}}},
      {"plain set replaces everything", [&] { return set(alice_, path, {{"only", true}}); }, {{"only", true}}},
  };
  for (const auto& step : steps) {
    Status written = step.write();
    ASSERT_TRUE(written.ok()) << step.name << ": " << written.message();
    EXPECT_EQ(get(alice_, path).value().data, step.expected) << step.name;
  }

  // An update of a missing document fails and creates nothing; a merge creates it.
  std::string absent = mine(alice_, "profile/absent");
  // The not-found status names the missing path, and the failed update leaves no empty document
  // behind.
  Status refused = update(alice_, absent, {{"a", 1}});
  EXPECT_EQ(refused.code(), StatusCode::kNotFound);
  EXPECT_EQ(documents::error_code(refused), "documents/not-found");
  EXPECT_NE(refused.message().find(absent), std::string::npos) << refused.message();
  EXPECT_FALSE(get(alice_, absent).value().exists);
  ASSERT_TRUE(set(alice_, absent, {{"a", 1}}, merged()).ok());
  EXPECT_EQ(get(alice_, absent).value().data, (Json{{"a", 1}}));
}

TEST_F(Documents, ServerTimestampsBecomeTheCommitTime) {
  std::string path = mine(alice_, "journalEntries/e1");
  ASSERT_TRUE(set(alice_, path,
                  {{"v", 1}, {"updatedAt", documents::server_timestamp()}, {"meta", {{"at", documents::server_timestamp()}}}})
                  .ok());
  auto read = get(alice_, path);
  ASSERT_TRUE(read.ok());
  const Json& data = read.value().data;
  // Both stamps in one write resolve to the same commit time, which equals the snapshot's
  // update_time at millisecond precision.
  auto stamped = documents::timestamp_ms(data["updatedAt"]);
  ASSERT_TRUE(stamped.has_value()) << data.dump();
  EXPECT_EQ(data["meta"]["at"], data["updatedAt"]);
  EXPECT_EQ(stamped, documents::timestamp_ms(documents::timestamp_value(read.value().update_time)));
  EXPECT_EQ(data["v"], 1);

  // In a merge the stamp is written without disturbing the other fields.
  ASSERT_TRUE(set(alice_, path, {{"updatedAt", documents::server_timestamp()}}, merged()).ok());
  auto again = get(alice_, path).value();
  EXPECT_EQ(again.data["v"], 1);
  EXPECT_GT(again.update_time, read.value().update_time);
  EXPECT_EQ(documents::timestamp_ms(again.data["updatedAt"]), documents::timestamp_ms(documents::timestamp_value(again.update_time)));
  // The merge wrote only updatedAt, so the nested stamp keeps its first value.
  EXPECT_EQ(again.data["meta"], data["meta"]);
}

TEST_F(Documents, QueriesFilterOrderLimitAndPageWithCursors) {
  struct Entry {
    const char* id;
    Json data;
  };
  const Entry entries[] = {
      {"e1", {{"kind", "a"}, {"score", 10}, {"tags", {"x"}}}},
      {"e2", {{"kind", "b"}, {"score", 20}, {"tags", {"y"}}}},
      {"e3", {{"kind", "a"}, {"score", 30}, {"tags", {"x", "y"}}}},
      {"e4", {{"kind", "a"}, {"score", 40}, {"tags", Json::array()}}},
      {"e5", {{"kind", "a"}, {"score", 30}, {"tags", {"z"}}}},
      {"e6", {{"kind", "a"}}},  // no score: left out of every query ordered by it
  };
  // e3 and e5 share score 30, so every ordering case below also covers how ties break.
  for (const auto& entry : entries) ASSERT_TRUE(set(alice_, mine(alice_, "entries/") + entry.id, entry.data).ok());
  CollectionPath collection = CollectionPath::parse(mine(alice_, "entries")).value();

  struct Case {
    const char* name;
    Query query;
    std::vector<std::string> expected;
  };
  // Worked example for the first case: kind a with a score gives e1 10, e3 30, e4 40, e5 30;
  // descending gives 40, then the 30s with names also descending (e5 before e3); limit 3 drops e1.
  std::vector<Case> cases = {
      {"where, order descending, limit",
       Query::collection(collection).where("kind", "==", "a").order_by("score", true).limit(3),
       {"e4", "e5", "e3"}},
      {"ties are ordered by name in the last direction",
       Query::collection(collection).where("score", "==", 30).order_by("score"), {"e3", "e5"}},
      {"range filter orders by its field", Query::collection(collection).where("score", ">", 15), {"e2", "e3", "e5", "e4"}},
      {"start at and end before", Query::collection(collection).order_by("score").start_at(Json{20}).end_before(Json{40}),
       {"e2", "e3", "e5"}},
      {"start after a value and a name",
       Query::collection(collection).order_by("score").start_after(Json{30, "e3"}), {"e5", "e4"}},
      {"array contains", Query::collection(collection).where("tags", "array-contains", "y"), {"e2", "e3"}},
      {"in", Query::collection(collection).where("score", "in", Json{10, 40}), {"e1", "e4"}},
      {"not equal leaves out documents without the field",
       Query::collection(collection).where("kind", "!=", "b").where("score", ">=", 0), {"e1", "e3", "e5", "e4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(query(alice_, c.query)), c.expected) << c.name;

  // Paging: each page starts after the last document of the one before.
  Query base = Query::collection(collection).order_by("score").limit(2);
  std::vector<std::string> paged;
  Query page = base;
  for (int round = 0; round < 5; ++round) {
    auto result = query(alice_, page);
    ASSERT_TRUE(result.ok()) << result.status().message();
    for (const auto& snapshot : result.value()) paged.push_back(snapshot.id());
    if (result.value().size() < 2) break;
    page = base;
    // start_after_document resumes after the last snapshot of the previous page, keeping the e3/e5
    // tie in order across the boundary.
    page.start_after_document(result.value().back());
  }
  EXPECT_EQ(paged, (std::vector<std::string>{"e1", "e2", "e3", "e5", "e4"}));

  // An unknown operator comes back as invalid-argument instead of an empty result.
  auto bad = query(alice_, Query::collection(collection).where("score", "~", 1));
  EXPECT_EQ(documents::error_code(bad.status()), "documents/invalid-argument");
}

TEST_F(Documents, CollectionGroupQueriesReachEveryNestedCollectionOfThatName) {
  const std::pair<std::string, int> messages[] = {
      {"threads/t1/messages/m1", 3}, {"threads/t2/messages/m2", 1}, {"messages/m0", 2}, {"other/x/messages/m3", 4}};
  for (const auto& [rest, ts] : messages) ASSERT_TRUE(set(alice_, mine(alice_, rest), {{"ts", ts}}).ok());
  ASSERT_TRUE(set(alice_, mine(alice_, "threads/t1/notes/n1"), {{"ts", 0}}).ok());
  ASSERT_TRUE(set(bob_, mine(bob_, "threads/t9/messages/b1"), {{"ts", 0}}).ok());

  // home is alice's users/<uid> document, reached by going up two levels from a thread; scoping
  // the group under it leaves out bob's b1, and the name filter leaves out notes/n1.
  DocumentPath home = doc("users/" + alice_->uid + "/threads/t1").parent().parent().value();
  auto all = query(alice_, Query::collection_group("messages", home).order_by("ts"));
  // Ordered by ts across all depths: m2 1, m0 2, m1 3, m3 4.
  EXPECT_EQ(ids(all), (std::vector<std::string>{"m2", "m0", "m1", "m3"}));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value()[2].path.relative(), mine(alice_, "threads/t1/messages/m1"));

  auto recent = query(alice_, Query::collection_group("messages", home).where("ts", ">=", 3));
  EXPECT_EQ(ids(recent), (std::vector<std::string>{"m1", "m3"}));

  // Across everyone's folders the rules cannot allow it.
  auto everyone = query(alice_, Query::collection_group("messages"));
  EXPECT_EQ(documents::error_code(everyone.status()), "documents/permission-denied");
}

TEST_F(Documents, ConcurrentTransactionsRetryAndEveryIncrementLands) {
  struct Run {
    int max_attempts;
    int expected_value;
    int expected_failures;
  };
  // With retries both increments land; with a single attempt the later commit gives up.
  const Run runs[] = {{documents::kMaxTransactionAttempts, 2, 0}, {1, 1, 1}};
  int round = 0;
  for (const auto& run : runs) {
    std::string path = mine(alice_, "counters/c" + std::to_string(round++));
    ASSERT_TRUE(set(alice_, path, {{"value", 0}}).ok());
    Services* services = alice_->services.get();
    DocumentPath target = doc(path);

    // Both bodies read the counter before either writes, so their commits collide.
    struct Shared {
      int first_reads = 0;
      std::vector<std::function<void()>> waiting;
      std::vector<int> attempts;
    };
    auto shared = std::make_shared<Shared>();
    // Each run of the body records its attempt number, then reads the counter; a first attempt
    // parks its write until both bodies have read, so both commits start from the same value.
    auto body = [target, shared](std::shared_ptr<documents::Transaction> transaction, documents::TransactionFinish finish) {
      shared->attempts.push_back(transaction->attempt());
      transaction->get(target, [target, shared, transaction, finish](Result<Snapshot> read) {
        if (!read.ok()) return finish(read.status());
        int64_t value = read.value().data.value("value", int64_t{0});
        auto proceed = [transaction, finish, target, value] {
          transaction->set(target, {{"value", value + 1}});
          finish(Json(value + 1));
        };
        // A retried attempt writes at once, reading the winner's committed value, so the counter
        // reaches 2.
        if (transaction->attempt() > 1) return proceed();
        shared->waiting.push_back(proceed);
        // The second first-attempt read releases both parked writes together; moving the list out
        // first empties it before the callbacks run.
        if (++shared->first_reads == 2) {
          auto waiting = std::move(shared->waiting);
          for (auto& go : waiting) go();
        }
      });
    };
    using Outcomes = std::vector<Result<Json>>;
    // Both transactions start in the same core-thread turn, and done fires only once both outcomes
    // arrive, in whichever order they finish.
    Outcomes outcomes = on_core<Outcomes>([=](auto done) {
      auto collected = std::make_shared<Outcomes>();
      for (int i = 0; i < 2; ++i) {
        documents::run_transaction(
            *services, body,
            [collected, done](Result<Json> outcome) {
              collected->push_back(std::move(outcome));
              if (collected->size() == 2) done(*collected);
            },
            run.max_attempts);
      }
    });
    int failures = 0;
    for (const auto& outcome : outcomes) {
      if (!outcome.ok()) {
        ++failures;
        EXPECT_EQ(documents::error_code(outcome.status()), "documents/aborted") << outcome.status().message();
      }
    }
    EXPECT_EQ(failures, run.expected_failures);
    EXPECT_EQ(get(alice_, path).value().data["value"], run.expected_value);
    // The later of the two ran its body again when it was allowed to.
    size_t expected_bodies = run.max_attempts > 1 ? 3 : 2;
    EXPECT_EQ(shared->attempts.size(), expected_bodies);
  }

  // A body that gives up writes nothing and its error reaches the caller unchanged.
  std::string path = mine(alice_, "counters/untouched");
  ASSERT_TRUE(set(alice_, path, {{"value", 7}}).ok());
  Services* services = alice_->services.get();
  DocumentPath target = doc(path);
  // The body stages a set and then finishes with an error, so the staged write must never commit
  // and the counter stays 7.
  auto outcome = on_core<Result<Json>>([=](auto done) {
    documents::run_transaction(
        *services,
        [target](std::shared_ptr<documents::Transaction> transaction, documents::TransactionFinish finish) {
          transaction->get(target, [transaction, target, finish](Result<Snapshot>) {
            transaction->set(target, {{"value", 0}});
            finish(Status::InvalidArgument("invite_code_collision"));
          });
        },
        done);
  });
  EXPECT_EQ(outcome.status().message(), "invite_code_collision");
  EXPECT_EQ(get(alice_, path).value().data["value"], 7);
}

// Events a listener reported, read from the test thread.
template <typename T>
struct Reports {
  // Listener callbacks may add reports while the test thread reads, so every access takes the
  // lock; at() returns a copy.
  std::mutex mutex;
  std::vector<Result<T>> items;
  void add(Result<T> item) {
    std::lock_guard lock(mutex);
    items.push_back(std::move(item));
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return items.size();
  }
  Result<T> at(size_t index) {
    std::lock_guard lock(mutex);
    return items.at(index);
  }
  // Waits (up to ten seconds) until there are at least `count` reports.
  bool wait_for(size_t count) {
    // Up to 1000 polls, 10 ms apart.
    for (int i = 0; i < 1000 && size() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return size() >= count;
  }
};

TEST_F(Documents, ListenersReportChangesOnlyAndStopWhenReleased) {
  std::string path = mine(alice_, "presence/p1");
  Services* services = alice_->services.get();
  DocumentPath target = doc(path);
  CollectionPath presence = CollectionPath::parse(mine(alice_, "presence")).value();
  auto document_reports = std::make_shared<Reports<Snapshot>>();
  auto query_reports = std::make_shared<Reports<std::vector<Snapshot>>>();
  auto registrations = std::make_shared<std::vector<documents::ListenerRegistration>>();
  // A 40 ms poll interval keeps the test short, so each 300 ms pause below covers several polls.
  documents::ListenOptions fast{.poll_interval_ms = 40};
  on_core<bool>([=](auto done) {
    registrations->push_back(documents::listen_document(
        *services, target, [document_reports](Result<Snapshot> snapshot) { document_reports->add(snapshot); }, fast));
    registrations->push_back(documents::listen_query(
        *services, Query::collection(presence),
        [query_reports](Result<std::vector<Snapshot>> result) { query_reports->add(result); }, fast));
    done(true);
  });

  // The first report arrives without any change: a missing document and an empty result.
  ASSERT_TRUE(document_reports->wait_for(1));
  ASSERT_TRUE(query_reports->wait_for(1));
  EXPECT_FALSE(document_reports->at(0).value().exists);
  EXPECT_TRUE(query_reports->at(0).value().empty());

  // Several polls without a change report nothing new.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(document_reports->size(), 1u);
  EXPECT_EQ(query_reports->size(), 1u);

  ASSERT_TRUE(set(alice_, path, {{"viewState", "viewing"}}).ok());
  ASSERT_TRUE(document_reports->wait_for(2));
  ASSERT_TRUE(query_reports->wait_for(2));
  EXPECT_EQ(document_reports->at(1).value().data, (Json{{"viewState", "viewing"}}));
  EXPECT_EQ(ids(query_reports->at(1)), (std::vector<std::string>{"p1"}));

  // Released: later changes reach nobody.
  on_core<bool>([=](auto done) {
    // Removal runs on the core thread, and the value handed back confirms that both registrations
    // report inactive.
    for (auto& registration : *registrations) registration.remove();
    done(!(*registrations)[0].active() && !(*registrations)[1].active());
  });
  ASSERT_TRUE(set(alice_, path, {{"viewState", "background"}}).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(document_reports->size(), 2u);
  EXPECT_EQ(query_reports->size(), 2u);
  // The registrations are destroyed on the core thread too.
  on_core<bool>([=](auto done) {
    registrations->clear();
    done(true);
  });
}

TEST_F(Documents, SecurityRulesKeepEachPersonsFoldersTheirOwn) {
  std::string alices = mine(alice_, "items/private");
  ASSERT_TRUE(set(alice_, alices, {{"secret", "alice's"}}).ok());
  // A second document under profiles/<uid> brings a folder outside users under the same rules.
  ASSERT_TRUE(set(alice_, "profiles/" + alice_->uid + "/ivraMemory/meta", {{"v", 1}}).ok());

  struct Case {
    const char* name;
    std::function<Status()> attempt;
  };
  // Each attempt, whether a write, merge, update, read or list by the other guest, an access while
  // signed out, or a write to a path no rule covers, must fail with kPermissionDenied and
  // documents/permission-denied.
  const Case cases[] = {
      {"another user writes", [&] { return set(bob_, alices, {{"secret", "bob's"}}); }},
      {"another user merges", [&] { return set(bob_, alices, {{"x", 1}}, merged()); }},
      {"another user updates", [&] { return update(bob_, alices, {{"secret", "bob's"}}); }},
      {"another user reads", [&] { return get(bob_, alices).status(); }},
      {"another user lists",
       [&] { return query(bob_, Query::collection(CollectionPath::parse(mine(alice_, "items")).value())).status(); }},
      {"another user writes the profile mirror",
       [&] { return set(bob_, "profiles/" + alice_->uid + "/ivraMemory/meta", {{"v", 2}}); }},
      {"nobody signed in writes", [&] { return set(stranger_, alices, {{"secret", "nobody's"}}); }},
      {"nobody signed in reads", [&] { return get(stranger_, alices).status(); }},
      {"a collection outside every rule", [&] { return set(alice_, "unruled/doc", {{"x", 1}}); }},
  };
  for (const auto& c : cases) {
    Status status = c.attempt();
    EXPECT_EQ(status.code(), StatusCode::kPermissionDenied) << c.name << ": " << status.message();
    EXPECT_EQ(documents::error_code(status), "documents/permission-denied") << c.name;
  }
  // The refused writes left both documents exactly as alice wrote them.
  EXPECT_EQ(get(alice_, alices).value().data, (Json{{"secret", "alice's"}}));
  EXPECT_EQ(get(alice_, "profiles/" + alice_->uid + "/ivraMemory/meta").value().data, (Json{{"v", 1}}));

  // A listener on a refused path reports the refusal once and ends.
  Services* services = bob_->services.get();
  DocumentPath target = doc(alices);
  auto reports = std::make_shared<Reports<Snapshot>>();
  // Held in a shared_ptr so that separate core-thread lambdas can assign and later remove the same
  // registration.
  auto registration = std::make_shared<documents::ListenerRegistration>();
  on_core<bool>([=](auto done) {
    *registration = documents::listen_document(
        *services, target, [reports](Result<Snapshot> snapshot) { reports->add(snapshot); }, {.poll_interval_ms = 30});
    done(true);
  });
  ASSERT_TRUE(reports->wait_for(1));
  // Waiting through several 30 ms polls shows no further report after the refusal, and the
  // registration then reports itself inactive.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(reports->size(), 1u);
  EXPECT_EQ(documents::error_code(reports->at(0).status()), "documents/permission-denied");
  EXPECT_FALSE(on_core<bool>([=](auto done) { done(registration->active()); }));
  on_core<bool>([=](auto done) {
    registration->remove();
    done(true);
  });
}

}  // namespace
}  // namespace ivra
