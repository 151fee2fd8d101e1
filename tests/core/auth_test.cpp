/*
 * Tests the sign-in client. One table checks how service error texts become auth codes. The
 * fixture tests drive account.* methods through a Core against a cloud double, reading the
 * answers, the auth-state events captured by EventLog, and what the double saw. The Auth fixture
 * skips when the double is not available, configures the environment for it before the Core opens,
 * and then attaches the event log. The tests without the fixture clear the cloud settings to see
 * how the client answers with no configuration or with an unsupported provider.
 */
#include "services/signin/auth_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cloud_double_test_support.h"

namespace ivra {
namespace {

using testing_support::CloudDouble;
using testing_support::EventLog;
using testing_support::open_test_core;
using testing_support::ScopedEnvironment;

TEST(AuthErrors, ServiceErrorTextsMapToTheirAuthCodes) {
  struct Case {
    const char* service;
    const char* code;
  };
  const Case cases[] = {
      {"EMAIL_EXISTS", "auth/email-already-in-use"},
      {"WEAK_PASSWORD : Password should be at least 6 characters", "auth/weak-password"},
      {"INVALID_EMAIL", "auth/invalid-email"},
      {"MISSING_PASSWORD", "auth/missing-password"},
      {"EMAIL_NOT_FOUND", "auth/user-not-found"},
      {"INVALID_PASSWORD", "auth/wrong-password"},
      {"INVALID_LOGIN_CREDENTIALS", "auth/invalid-credential"},
      {"USER_DISABLED", "auth/user-disabled"},
      {"TOO_MANY_ATTEMPTS_TRY_LATER : Too many unsuccessful login attempts.", "auth/too-many-requests"},
      {"OPERATION_NOT_ALLOWED", "auth/operation-not-allowed"},
      {"ADMIN_ONLY_OPERATION", "auth/admin-restricted-operation"},
      {"INVALID_REFRESH_TOKEN", "auth/invalid-user-token"},
      {"API key not valid. Please pass a valid API key.", "auth/invalid-api-key"},
      {"SOMETHING_NEW", "auth/internal-error"},
      {"", "auth/internal-error"},
  };
  // The detail after " : " in the WEAK_PASSWORD and TOO_MANY_ATTEMPTS cases does not change the
  // code. An unknown error word and the empty string both fall back to auth/internal-error.
  for (const auto& c : cases) EXPECT_EQ(account::auth_code_for_service_error(c.service), c.code) << c.service;
}

// Wraps one credentials object in the params array with the account_access step key. The result is
// read with operator[], so a reply without a result reads as null.
Json sign_up(Core& core, const std::string& email, const std::string& password, Json profile = Json::object()) {
  return core.call_and_wait("account.signUpWithEmail",
                            Json::array({{{"email", email}, {"password", password}, {"profile", profile},
                                          {"stepKey", "account_access"}}}))["result"];
}

Json sign_in(Core& core, const std::string& email, const std::string& password) {
  return core.call_and_wait("account.signInWithEmail",
                            Json::array({{{"email", email}, {"password", password}, {"stepKey", "account_access"}}}))["result"];
}

class Auth : public ::testing::Test {
 protected:
  // The environment is configured for the double before the Core is opened, and the log attaches
  // to the Core once it exists. Members are destroyed in reverse order of declaration, so core_
  // goes before the log, the environment and the double.
  void SetUp() override {
    if (!cloud_.ok()) GTEST_SKIP() << cloud_.why();
    cloud_.configure(environment_);
    core_ = open_test_core();
    events_.attach(*core_);
  }
  CloudDouble cloud_;
  ScopedEnvironment environment_;
  EventLog events_;
  std::unique_ptr<Core> core_;
};

TEST_F(Auth, SignUpSetsTheDisplayNameSignsInAndTellsThePage) {
  // firstName " Jane " is trimmed and joined with lastName to give the display name "Jane Doe".
  Json answer = sign_up(*core_, "jane@example.com", "correct horse",
                        {{"firstName", " Jane "}, {"lastName", "Doe"}, {"email", "jane@example.com"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  Json user = answer["user"];
  EXPECT_FALSE(user["uid"].get<std::string>().empty());
  EXPECT_EQ(user["isAnonymous"], false);
  EXPECT_EQ(user["email"], "jane@example.com");
  EXPECT_EQ(user["displayName"], "Jane Doe");
  // No answer of any account operation carries a token.
  EXPECT_EQ(answer.dump().find("double-"), std::string::npos);

  // getAuthState repeats the same user and reports initialisation finished and sync ready for that
  // uid. The "double-" search covers the state too.
  Json state = core_->call_and_wait("account.getAuthState", Json::array())["result"];
  EXPECT_EQ(state["user"], user);
  EXPECT_EQ(state["initializing"], false);
  EXPECT_EQ(state["syncReadiness"]["status"], "ready");
  EXPECT_EQ(state["syncReadiness"]["userId"], user["uid"]);
  EXPECT_EQ(state.dump().find("double-"), std::string::npos);

  // The last authStateChanged event carries the signed-in user; after sign-out the last one is
  // null.
  auto changes = events_.of_type("account.authStateChanged");
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back(), user);

  // The same account signs in again after signing out.
  EXPECT_EQ(core_->call_and_wait("account.signOut", Json::array())["result"]["ok"], true);
  EXPECT_EQ(core_->call_and_wait("account.getCurrentUser", Json::array())["result"], nullptr);
  EXPECT_EQ(events_.of_type("account.authStateChanged").back(), nullptr);
  // Signing in again returns the same uid and the display name set at sign-up.
  Json again = sign_in(*core_, "jane@example.com", "correct horse");
  ASSERT_EQ(again["ok"], true);
  EXPECT_EQ(again["user"]["uid"], user["uid"]);
  EXPECT_EQ(again["user"]["displayName"], "Jane Doe");
}

TEST_F(Auth, ServiceRefusalsArriveAsAuthCodes) {
  // One account is created and then signed out, so the duplicate sign-up and the sign-in cases
  // have an existing e-mail to work with.
  ASSERT_EQ(sign_up(*core_, "taken@example.com", "long enough")["ok"], true);
  core_->call_and_wait("account.signOut", Json::array());
  struct Case {
    const char* name;
    std::function<Json()> run;
    const char* code;
  };
  const Case cases[] = {
      {"duplicate sign-up", [&] { return sign_up(*core_, "taken@example.com", "long enough"); }, "auth/email-already-in-use"},
      {"weak password", [&] { return sign_up(*core_, "new@example.com", "12345"); }, "auth/weak-password"},
      {"malformed e-mail", [&] { return sign_up(*core_, "not-an-email", "long enough"); }, "auth/invalid-email"},
      {"wrong password", [&] { return sign_in(*core_, "taken@example.com", "wrong one"); }, "auth/wrong-password"},
      {"unknown account", [&] { return sign_in(*core_, "nobody@example.com", "whatever1"); }, "auth/user-not-found"},
      {"empty password", [&] { return sign_in(*core_, "taken@example.com", ""); }, "auth/missing-password"},
  };
  // Every refusal comes back as ok false with its auth code and a message built as "Firebase:
  // Error (<code>).". The password "12345" has five characters, under the minimum of six quoted in
  // the error table above.
  for (const auto& c : cases) {
    Json answer = c.run();
    EXPECT_EQ(answer["ok"], false) << c.name;
    EXPECT_EQ(answer["code"], c.code) << c.name;
    EXPECT_EQ(answer["message"], std::string("Firebase: Error (") + c.code + ").") << c.name;
  }
  // None of the refusals leaves anyone signed in.
  EXPECT_EQ(core_->call_and_wait("account.getCurrentUser", Json::array())["result"], nullptr);
}

TEST_F(Auth, GuestAccountsAreAnonymousAndCallablesCarryTheirIdentity) {
  // The step key is passed here as a bare string, not inside a credentials object.
  Json answer = core_->call_and_wait("account.signInAnonymously", Json::array({"account_access"}))["result"];
  ASSERT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["user"]["isAnonymous"], true);
  EXPECT_EQ(answer["user"]["email"], nullptr);
  // The call is made so the double records the caller's uid, which must be the guest's.
  core_->call_and_wait("conversation.generateIvraMainChatReplyViaProxy", Json::array({{{"messages", Json::array()}}}));
  Json seen = cloud_.seen();
  EXPECT_EQ(seen["requests"][0]["uid"], answer["user"]["uid"]);
  EXPECT_EQ(seen["tokenRefreshes"], 0);  // a fresh token is presented as it is
}

TEST_F(Auth, AnExpiringTokenIsRefreshedBeforeItIsPresented) {
  cloud_.steer_auth({{"tokenLifetimeSeconds", 120}});  // inside the refresh margin
  Json answer = sign_up(*core_, "short@example.com", "long enough");
  ASSERT_EQ(answer["ok"], true);
  Json reply = core_->call_and_wait("conversation.generateIvraMainChatReplyViaProxy",
                                    Json::array({{{"messages", Json::array()}}}));
  EXPECT_TRUE(reply["result"].contains("text"));
  Json seen = cloud_.seen();
  // The test asks for at least one refresh, not exactly one, because the sign-up's own follow-up
  // work may present a token too.
  EXPECT_GE(seen["tokenRefreshes"].get<int>(), 1);
  EXPECT_EQ(seen["requests"][0]["uid"], answer["user"]["uid"]);
}

TEST_F(Auth, ARevokedSessionSignsThePersonOutAndTheCallFailsQuietly) {
  cloud_.steer_auth({{"tokenLifetimeSeconds", 120}});
  ASSERT_EQ(sign_up(*core_, "revoked@example.com", "long enough")["ok"], true);
  // The sign-up's own profile-and-sync step ends first: its token refresh is not this test's.
  for (int waited = 0; events_.of_type("account.profileChanged").empty() && waited < 300; ++waited) {
    // Polls every 100 ms, at most 300 times (about 30 s), for the profileChanged event that marks
    // the sign-up's own step as done.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // If that step never ends, the test stops here rather than blaming the revocation.
  ASSERT_FALSE(events_.of_type("account.profileChanged").empty());
  // The session is revoked only after that step, so the next token use the double sees belongs to
  // the proxy call.
  cloud_.steer_auth({{"revokeEmail", "revoked@example.com"}});
  ::testing::internal::CaptureStderr();
  Json reply = core_->call_and_wait("conversation.generateIvraMainChatReplyViaProxy",
                                    Json::array({{{"messages", Json::array()}}}));
  // stderr is captured around the call so the failure log can be read.
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply["result"], nullptr);
  EXPECT_NE(log.find("Ivra AI proxy ivraGenerateMainChatReply failed"), std::string::npos);
  EXPECT_EQ(log.find("double-"), std::string::npos);  // no token in the log
  // No request reached the double. The person is signed out, and the last auth event is null.
  EXPECT_TRUE(cloud_.seen()["requests"].empty());
  EXPECT_EQ(core_->call_and_wait("account.getCurrentUser", Json::array())["result"], nullptr);
  EXPECT_EQ(events_.of_type("account.authStateChanged").back(), nullptr);
}

TEST(AuthUnconfigured, EveryOperationFailsWithTheNotConfiguredCode) {
  ScopedEnvironment environment;
  environment.clear_cloud_settings();
  auto core = open_test_core();
  // The same credentials serve both e-mail calls. Even signOut, with nobody signed in, must report
  // firebase_not_configured.
  const Json credentials = Json::array({{{"email", "a@b.co"}, {"password", "x"}}});
  const std::pair<const char*, Json> calls[] = {{"account.signUpWithEmail", credentials},
                                                {"account.signInWithEmail", credentials},
                                                {"account.signInAnonymously", Json::array()},
                                                {"account.signInWithProvider", Json::array({"google"})},
                                                {"account.signOut", Json::array()}};
  for (const auto& [operation, params] : calls) {
    Json answer = core->call_and_wait(operation, params)["result"];
    EXPECT_EQ(answer["ok"], false) << operation;
    EXPECT_EQ(answer["code"], "firebase_not_configured") << operation;
  }
  Json state = core->call_and_wait("account.getAuthState", Json::array())["result"];
  // The auth state reports no configuration and is not left initialising.
  EXPECT_EQ(state["isConfigured"], false);
  EXPECT_EQ(state["initializing"], false);
}

TEST(AuthProviders, AnUnknownProviderIsRefusedByName) {
  ScopedEnvironment environment;
  environment.clear_cloud_settings();
  // All four settings are given a value, so the refusal below comes from the provider name alone,
  // which the message quotes.
  for (const char* key : {"IVRA_FIREBASE_API_KEY", "IVRA_FIREBASE_AUTH_DOMAIN", "IVRA_FIREBASE_PROJECT_ID", "IVRA_FIREBASE_APP_ID"}) {
    environment.set(key, "x");
  }
  auto core = open_test_core();
  Json answer = core->call_and_wait("account.signInWithProvider", Json::array({"github", "account_access"}))["result"];
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["message"], "Unsupported provider: github");
}

}  // namespace
}  // namespace ivra
