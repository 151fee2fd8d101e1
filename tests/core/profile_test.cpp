/*
 * Checks how the profile is kept on the device and in the cloud. readLocalProfile and
 * writeLocalProfile work on a key-value store where each name is mirrored under several keys, and
 * the email and birthday checks decide what saveProfile accepts. The cloud tests run a CloudDouble
 * as the back end and open one Core per device. After sign-up, sign-in or a save, they wait for
 * account.profileChanged events before reading the local copy, treating each event as the end of
 * the profile step.
 */
#include "account/profile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cloud_double_test_support.h"
#include "frame/store/kv_store.h"

namespace ivra {
namespace {

using testing_support::CloudDouble;
using testing_support::EventLog;
using testing_support::open_test_core;
using testing_support::ScopedEnvironment;

// Resolution order: the first and last name keys win over profile.name. Otherwise profile.name is
// split after its first word, so "Mary  Ann Evans" gives "Mary" and "Ann Evans". Failing both, the
// older user-first-name key fills the first name. Values are trimmed, and an empty store gives two
// empty names.
TEST(ProfileLocal, NamesComeFromTheirKeysTheFullNameOrTheOlderFirstNameKey) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> stored;
    std::string first, last;
  };
  const Case cases[] = {
      {"own keys win", {{"profile.first_name", " Ada "}, {"profile.last_name", "King"}, {"profile.name", "X Y"}}, "Ada", "King"},
      {"three words", {{"profile.name", "Mary  Ann Evans"}}, "Mary", "Ann Evans"},
      {"one word", {{"profile.name", "Cher"}}, "Cher", ""},
      {"older key", {{"user-first-name", " Sam "}}, "Sam", ""},
      {"nothing", {}, "", ""},
  };
  for (const auto& c : cases) {
    // A fresh in-memory store per case keeps the keys of one case out of the next.
    auto store = KvStore::open_in_memory();
    for (const auto& [key, value] : c.stored) ASSERT_TRUE(store->setItem(key, value).ok());
    auto fields = account::readLocalProfile(*store);
    ASSERT_TRUE(fields.ok()) << c.name;
    EXPECT_EQ(fields.value().firstName, c.first) << c.name;
    EXPECT_EQ(fields.value().lastName, c.last) << c.name;
  }
}

// Writing trims the first name, composes profile.name from both parts and copies the first name to
// the older key. A nullopt picture removes the stored avatar key.
TEST(ProfileLocal, SavingWritesEveryMirrorKeyAndDropsARemovedPicture) {
  auto store = KvStore::open_in_memory();
  ASSERT_TRUE(store->setItem("profile.avatar.uri", "ivra://app/photos/photo-1-a.jpg").ok());
  account::ProfileFields fields{" Ada ", "Lovelace", "ada@example.com", "1990-12-10", std::nullopt};
  ASSERT_TRUE(account::writeLocalProfile(*store, fields).ok());
  const std::pair<const char*, std::optional<std::string>> expected[] = {
      {"profile.first_name", "Ada"},     {"profile.last_name", "Lovelace"}, {"profile.name", "Ada Lovelace"},
      {"user-first-name", "Ada"},        {"profile.email", "ada@example.com"}, {"profile.birthday", "1990-12-10"},
      {"profile.avatar.uri", std::nullopt},
  };
  // getItem yields an optional, so nullopt here means the key is absent.
  for (const auto& [key, value] : expected) EXPECT_EQ(store->getItem(key).value(), value) << key;
}

// An empty email or birthday counts as valid. An email is accepted when an address appears in the
// text, even after other words, but a space before the @ is refused. Birthdays must be real
// calendar days written with two-digit months and days, and may be no later than the day passed as
// today: that day passes, the day after fails.
TEST(ProfileLocal, EmailAndBirthdayChecks) {
  const std::pair<const char*, bool> emails[] = {
      {"", true}, {"ada@example.com", true}, {"ada@", false}, {"ada@example", false}, {"@example.com", false},
      {"write to ada@example.com", true}, {"ada @example.com", false},
  };
  for (const auto& [email, valid] : emails) EXPECT_EQ(account::isProfileEmailValid(email), valid) << email;
  const std::pair<const char*, bool> birthdays[] = {
      {"", true},           {"2000-01-01", true}, {"2000-02-29", true}, {"1999-02-29", false}, {"2000-13-01", false},
      {"2026-01-01", true}, {"2026-01-02", false}, {"20000101", false}, {"2000-1-01", false},
  };
  for (const auto& [birthday, valid] : birthdays) {
    EXPECT_EQ(account::isProfileBirthdayValid(birthday, "2026-01-01"), valid) << birthday;
  }
}

// Waits until the core has announced the end of the step after sign-in `count` times.
bool wait_for_profile_steps(EventLog& events, size_t count) {
  // Polls up to 200 times every 25 ms, about five seconds, and returns false rather than hang. The
  // count is cumulative since the log was attached.
  for (int i = 0; i < 200; ++i) {
    if (events.of_type("account.profileChanged").size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

class ProfileCloud : public ::testing::Test {
 protected:
  // Skips when the cloud double cannot start, and points the environment at it before any device
  // is opened.
  void SetUp() override {
    if (!cloud_.ok()) GTEST_SKIP() << cloud_.why();
    cloud_.configure(environment_);
  }
  std::unique_ptr<Core> device() {
    auto core = open_test_core();
    return core;
  }
  static Json sign_up(Core& core, const std::string& email, Json profile) {
    return core.call_and_wait("account.signUpWithEmail",
                              Json::array({{{"email", email}, {"password", "long enough"}, {"profile", profile}}}))["result"];
  }
  static Json sign_in(Core& core, const std::string& email) {
    return core.call_and_wait("account.signInWithEmail", Json::array({{{"email", email}, {"password", "long enough"}}}))["result"];
  }
  static Json local(Core& core) { return core.call_and_wait("account.loadProfile", Json::array())["result"]["profile"]; }

  CloudDouble cloud_;
  ScopedEnvironment environment_;
};

TEST_F(ProfileCloud, ASecondDeviceGetsTheProfileTypedAtSignUp) {
  auto first = device();
  EventLog events;
  events.attach(*first);
  ASSERT_EQ(sign_up(*first, "ada@example.com", {{"firstName", "Ada"}, {"lastName", "Lovelace"}, {"email", "ada@example.com"}})["ok"], true);
  ASSERT_TRUE(wait_for_profile_steps(events, 1));
  EXPECT_EQ(local(*first)["firstName"], "Ada");

  // The second device has only the cloud to learn the name from, pulled in by refreshProfile.
  auto second = device();
  ASSERT_EQ(sign_in(*second, "ada@example.com")["ok"], true);
  EXPECT_EQ(second->call_and_wait("account.refreshProfile", Json::array())["result"]["ok"], true);
  Json pulled = local(*second);
  EXPECT_EQ(pulled["firstName"], "Ada");
  EXPECT_EQ(pulled["lastName"], "Lovelace");
  EXPECT_EQ(pulled["email"], "ada@example.com");
}

TEST_F(ProfileCloud, AnotherAccountSigningInAfterALogOutGetsNothingOfTheLocalProfile) {
  auto shared = device();
  EventLog events;
  events.attach(*shared);
  ASSERT_EQ(sign_up(*shared, "ada@example.com", {{"firstName", "Ada"}, {"lastName", "Lovelace"}})["ok"], true);
  ASSERT_TRUE(wait_for_profile_steps(events, 1));
  ASSERT_EQ(shared->call_and_wait("account.saveProfile",
                                  Json::array({{{"firstName", "Ada"}, {"lastName", "Lovelace"}, {"email", "ada@example.com"},
                                                {"birthday", "1990-12-10"}}}))["result"]["profile"]["birthday"],
            "1990-12-10");
  ASSERT_EQ(shared->call_and_wait("account.signOut", Json::array())["result"]["ok"], true);

  // A guest and a new account on the same device: the refresh runs the whole step.
  ASSERT_EQ(shared->call_and_wait("account.signInAnonymously", Json::array({"account_access"}))["result"]["ok"], true);
  EXPECT_EQ(shared->call_and_wait("account.refreshProfile", Json::array())["result"]["ok"], true);
  shared->call_and_wait("account.signOut", Json::array());
  // The second account signs up with an empty profile on the same device that still holds the
  // earlier local profile.
  ASSERT_EQ(sign_up(*shared, "bob@example.com", Json::object())["ok"], true);
  // Four steps ended: the sign-up, the save, the guest's sign-in and the second sign-up.
  ASSERT_TRUE(wait_for_profile_steps(events, 4));
  // This device keeps its data.
  Json kept = local(*shared);
  EXPECT_EQ(kept["firstName"], "Ada");
  EXPECT_EQ(kept["birthday"], "1990-12-10");

  // What Bob's account holds, seen from a fresh device.
  auto other = device();
  ASSERT_EQ(sign_in(*other, "bob@example.com")["ok"], true);
  EXPECT_EQ(other->call_and_wait("account.refreshProfile", Json::array())["result"]["ok"], true);
  // Empty names and birthday show that none of the device's local profile was uploaded to the
  // second account.
  Json bobs = local(*other);
  EXPECT_EQ(bobs["firstName"], "");
  EXPECT_EQ(bobs["lastName"], "");
  EXPECT_EQ(bobs["birthday"], "");
}

// Each bad input is refused with invalid_argument: an invalid email, a birthday later than today,
// or a non-string name. The local first name stays empty afterwards.
TEST_F(ProfileCloud, SavingRefusesABadEmailOrBirthdayAndWritesNothing) {
  auto core = device();
  const Json bad[] = {
      {{"firstName", "Ada"}, {"email", "ada@"}},
      {{"firstName", "Ada"}, {"birthday", "2999-01-01"}},
      {{"firstName", 7}},
  };
  for (const auto& fields : bad) {
    Json answer = core->call_and_wait("account.saveProfile", Json::array({fields}));
    EXPECT_EQ(answer["error"]["code"], "invalid_argument") << fields.dump();
  }
  EXPECT_EQ(local(*core)["firstName"], "");
}

}  // namespace
}  // namespace ivra
