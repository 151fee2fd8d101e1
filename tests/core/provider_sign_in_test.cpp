/*
 * Tests the provider sign-in flow of the account core, driving the core against a local cloud
 * double that acts as both the OAuth provider and its token endpoint. Each test starts a sign-in
 * with account.signInWithProvider, obtains the provider's return address, and passes it to
 * account.completeProviderSignIn. The core keeps one pending record under
 * kPendingProviderSignInKey between those two calls, and several tests read or rewrite that record
 * through the store calls to set up refusals. Other tests cover the record's lifetime across
 * reopened cores, the browser hook that lets the core's loopback listener finish on its own, and
 * the Apple path through an https return page.
 */
#include "account/provider_sign_in.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "cloud_double_test_support.h"
#include "runtime/text.h"

namespace ivra {
namespace {

using testing_support::CloudDouble;
using testing_support::open_test_core;
using testing_support::plain_request;
using testing_support::ScopedEnvironment;

// The value of one query field of an address.
std::string field_of(const std::string& address, const std::string& name) {
  // Accepts the field only after '?' or '&', so a field whose name merely ends in the wanted name
  // is not matched; returns empty when neither form is present.
  size_t start = address.find("?" + name + "=");
  if (start == std::string::npos) start = address.find("&" + name + "=");
  if (start == std::string::npos) return "";
  // Skips the separator and the '='; for "?state=xy" and name "state", start moves 5 + 2 = 7
  // characters past the '?' and lands on 'x'.
  start += name.size() + 2;
  size_t end = address.find('&', start);
  // When no '&' follows, the value runs to the end of the address.
  return text::percent_decode(address.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

// Where the provider's page sends the browser back to (its Location), without following it.
std::string provider_redirect(const std::string& authorization_url) {
  std::string location;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, authorization_url.c_str());
  // A HEAD request with redirects not followed, so CURLINFO_REDIRECT_URL reports the Location the
  // provider answered with and the loopback address is never contacted; any transfer failure
  // leaves the result empty.
  curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
  if (curl_easy_perform(easy) == CURLE_OK) {
    char* found = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &found);
    if (found) location = found;
  }
  curl_easy_cleanup(easy);
  return location;
}

// An ID token of the stand-in provider (unsigned), as a provider's return page would forward it.
std::string stand_in_id_token(const Json& payload) {
  // URL-safe base64 without '=' padding, as used for the parts of a JWT.
  auto encode = [](const std::string& text) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    // Each full group of three bytes becomes four six-bit characters, taken from bit 18 down to
    // bit 0.
    for (; i + 2 < text.size(); i += 3) {
      uint32_t n = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8) | uint8_t(text[i + 2]);
      for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
    }
    // A tail of one byte gives two characters and a tail of two bytes gives three, so a 4-byte
    // input encodes to 4 + 2 = 6 characters.
    if (i < text.size()) {
      uint32_t n = uint8_t(text[i]) << 16;
      if (i + 1 < text.size()) n |= uint8_t(text[i + 1]) << 8;
      out.push_back(kAlphabet[(n >> 18) & 63]);
      out.push_back(kAlphabet[(n >> 12) & 63]);
      if (i + 1 < text.size()) out.push_back(kAlphabet[(n >> 6) & 63]);
    }
    return out;
  };
  // Header, payload and an empty signature part, each separated by '.'.
  return encode(R"({"alg":"none"})") + "." + encode(payload.dump()) + ".";
}

// SetUp skips the test when the cloud double cannot run, points the Google client and endpoints at
// the double, removes any Apple return URL, and only then opens the core, so the core starts with
// these settings.
class ProviderSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cloud_.ok()) GTEST_SKIP() << cloud_.why();
    cloud_.configure(environment_);
    environment_.set("IVRA_GOOGLE_OAUTH_CLIENT_ID", "desktop-client");
    environment_.set("IVRA_GOOGLE_AUTH_URL", cloud_.origin() + "/__oauth/authorize");
    environment_.set("IVRA_GOOGLE_TOKEN_URL", cloud_.origin() + "/__oauth/token");
    environment_.unset("IVRA_APPLE_SIGN_IN_RETURN_URL");
    core_ = open_test_core();
  }
  // The browser hook is process-wide, and one test installs a lambda that captures a local by
  // reference, so it is reset after every test.
  void TearDown() override { account::set_sign_in_browser(nullptr); }

  // openBrowser false makes the call return the authorization URL and state at once instead of
  // waiting for the listener.
  Json start(const std::string& provider) {
    return core_->call_and_wait("account.signInWithProvider",
                                Json::array({provider, {{"openBrowser", false}}}))["result"];
  }
  Json complete(const std::string& provider, const std::string& address) {
    return core_->call_and_wait("account.completeProviderSignIn", Json::array({provider, address}))["result"];
  }
  Json pending() {
    Json stored = core_->call_and_wait("store.getItem", Json::array({account::kPendingProviderSignInKey}))["result"];
    // The record is stored as a JSON string; a missing record comes back as a null Json.
    return stored.is_string() ? Json::parse(stored.get<std::string>()) : Json();
  }

  CloudDouble cloud_;
  ScopedEnvironment environment_;
  std::unique_ptr<Core> core_;
};

TEST_F(ProviderSignIn, GoogleSignsInThroughTheLoopbackReturnWithStateAndPkce) {
  Json started = start("google");
  ASSERT_EQ(started["ok"], true) << started.dump();
  std::string url = started["authorizationUrl"];
  // rfind with position 0 is a prefix check.
  EXPECT_EQ(url.rfind(cloud_.origin() + "/__oauth/authorize?", 0), 0u) << url;
  EXPECT_EQ(field_of(url, "state"), started["state"]);
  EXPECT_EQ(field_of(url, "code_challenge"), started["codeChallenge"]);
  EXPECT_EQ(field_of(url, "code_challenge_method"), "S256");
  EXPECT_EQ(field_of(url, "client_id"), "desktop-client");
  std::string redirect = field_of(url, "redirect_uri");
  EXPECT_EQ(redirect.rfind("http://127.0.0.1:", 0), 0u) << redirect;
  EXPECT_NE(redirect.find("/callback"), std::string::npos);
  // The stored verifier is the one the challenge was made from; no listener keeps the port.
  Json record = pending();
  EXPECT_EQ(account::pkce_challenge_for(record["verifier"]), started["codeChallenge"]);
  EXPECT_EQ(plain_request("GET", redirect).status, 0);

  std::string back = provider_redirect(url);
  // The provider answers with the loopback redirect plus the code, and the state follows it.
  ASSERT_EQ(back.rfind(redirect + "?code=", 0), 0u) << back;
  Json done = complete("google", back);
  ASSERT_EQ(done["ok"], true) << done.dump();
  EXPECT_EQ(done["user"]["email"], "provider.user@example.com");
  EXPECT_EQ(done["user"]["isAnonymous"], false);
  EXPECT_TRUE(pending().is_null());  // used once, then gone
  // The same return address a second time finds nothing waiting.
  EXPECT_EQ(complete("google", back)["code"], "auth/missing-or-invalid-nonce");
}

TEST_F(ProviderSignIn, ForgedOrIncompleteReturnsAreRefused) {
  Json started = start("google");
  ASSERT_EQ(started["ok"], true);
  std::string back = provider_redirect(started["authorizationUrl"]);
  std::string state = started["state"];
  std::string forged = back;
  // Keeps the length of the state and changes its characters, so only the value differs.
  forged.replace(forged.find(state), state.size(), std::string(state.size(), 'A'));

  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string provider, address, code;
  };
  Json saved = pending();
  // Each case first writes back the record saved before any attempt, so every case starts from the
  // same pending sign-in whatever the previous case left behind.
  auto restore = [&] { core_->call_and_wait("store.setItem", Json::array({account::kPendingProviderSignInKey, saved.dump()})); };
  auto without = [&](const char* field, Json value) {
    // field and value are copied because they belong to this call of without, which ends long
    // before the case runs.
    return [&, field, value] {
      Json changed = saved;
      if (value.is_null()) changed.erase(field); else changed[field] = value;
      core_->call_and_wait("store.setItem", Json::array({account::kPendingProviderSignInKey, changed.dump()}));
    };
  };
  const Case cases[] = {
      {"another state", restore, "google", forged, "auth/invalid-auth-event"},
      {"no state at all", restore, "google", back.substr(0, back.find("&state=")), "auth/invalid-auth-event"},
      {"the other provider", restore, "apple", back, "auth/invalid-auth-event"},
      {"no verifier kept", without("verifier", nullptr), "google", back, "auth/missing-or-invalid-nonce"},
      {"an empty verifier", without("verifier", ""), "google", back, "auth/missing-or-invalid-nonce"},
      // A verifier that does not belong to the challenge: the provider refuses the exchange.
      {"a different verifier", without("verifier", std::string(43, 'v')), "google", back, "auth/invalid-credential"},
  };
  for (const auto& c : cases) {
    c.prepare();
    Json envelope = core_->call_and_wait("account.completeProviderSignIn", Json::array({c.provider, c.address}));
    Json answer = envelope["result"];
    ASSERT_TRUE(answer.is_object()) << c.name << " " << envelope.dump();
    EXPECT_EQ(answer["ok"], false) << c.name;
    EXPECT_EQ(answer["code"], c.code) << c.name << " " << answer.dump();
    // No refusal may leave a user signed in.
    EXPECT_EQ(core_->call_and_wait("account.getCurrentUser", Json::array())["result"], nullptr) << c.name;
  }
}

TEST_F(ProviderSignIn, AStartedSignInLastsTenMinutesAcrossRuns) {
  // Includes the process id in the folder name so concurrent runs do not share a data directory.
  auto folder = std::filesystem::temp_directory_path() / ("ivra-provider-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  const int64_t t0 = 1767225600000;
  auto open_at = [&](int64_t now) {
    // Every core uses the same data directory with a fixed clock, so the pending record written by
    // one core is seen by the next; each block destroys its core before the next opens.
    return Core::open(CoreOptions{.data_dir = folder.string(), .environment = std::make_unique<Environment>(now, 7)}).value();
  };
  std::string back_in_time, back_late;
  {
    auto first = open_at(t0);
    Json started = first->call_and_wait("account.signInWithProvider", Json::array({"google", {{"openBrowser", false}}}))["result"];
    back_in_time = provider_redirect(started["authorizationUrl"]);
  }
  {
    // Exactly one lifetime after the start the record is still accepted.
    auto later = open_at(t0 + account::kProviderSignInLifetimeMs);
    Json done = later->call_and_wait("account.completeProviderSignIn", Json::array({"google", back_in_time}))["result"];
    EXPECT_EQ(done["ok"], true) << done.dump();
    later->call_and_wait("account.signOut", Json::array());
    Json started = later->call_and_wait("account.signInWithProvider", Json::array({"google", {{"openBrowser", false}}}))["result"];
    back_late = provider_redirect(started["authorizationUrl"]);
  }
  {
    // The second sign-in started at t0 + L and expires at t0 + 2L, so one millisecond later it is
    // refused and its record is removed.
    auto too_late = open_at(t0 + 2 * account::kProviderSignInLifetimeMs + 1);
    Json done = too_late->call_and_wait("account.completeProviderSignIn", Json::array({"google", back_late}))["result"];
    EXPECT_EQ(done["code"], "auth/missing-or-invalid-nonce") << done.dump();
    EXPECT_EQ(too_late->call_and_wait("store.getItem", Json::array({account::kPendingProviderSignInKey}))["result"], nullptr);
  }
  std::filesystem::remove_all(folder);
}

// The browser the host would open: it follows the provider's redirect back to the listener.
void browse_in_background(const std::string& address) {
  // The thread is detached and copies the address, because signInWithProvider blocks until the
  // listener receives the return and the browser must run alongside it. The page body is collected
  // only to give curl a write target.
  std::thread([address] {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, testing_support::append_to_string);
    std::string page;
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &page);
    curl_easy_perform(easy);
    curl_easy_cleanup(easy);
  }).detach();
}

TEST_F(ProviderSignIn, WithTheBrowserTheListenerCompletesOrReportsTheRefusal) {
  std::vector<std::string> opened;
  account::set_sign_in_browser([&opened](const std::string& address) {
    opened.push_back(address);
    browse_in_background(address);
    return Status::Ok();
  });
  // Without openBrowser false the call waits for the listener, and it returns the signed-in user
  // directly.
  Json done = core_->call_and_wait("account.signInWithProvider", Json::array({"google", "account_access"}))["result"];
  ASSERT_EQ(done["ok"], true) << done.dump();
  EXPECT_EQ(done["user"]["email"], "provider.user@example.com");
  ASSERT_EQ(opened.size(), 1u);

  core_->call_and_wait("account.signOut", Json::array());
  // Tells the double's provider to deny the next authorization, which the core reports as the user
  // closing the popup.
  ASSERT_EQ(plain_request("POST", cloud_.origin() + "/__oauth/control", R"({"deny": true})").status, 200);
  Json refused = core_->call_and_wait("account.signInWithProvider", Json::array({"google"}))["result"];
  EXPECT_EQ(refused["code"], "auth/popup-closed-by-user") << refused.dump();

  // A browser hook that fails to open anything is reported as a blocked popup.
  account::set_sign_in_browser([](const std::string&) { return Status::Unavailable("no browser here"); });
  Json blocked = core_->call_and_wait("account.signInWithProvider", Json::array({"google"}))["result"];
  EXPECT_EQ(blocked["code"], "auth/popup-blocked");
}

TEST_F(ProviderSignIn, AppleGoesThroughTheMakersReturnPageAndIsHiddenWithoutIt) {
  Json hidden = core_->call_and_wait("account.getAccountAccessSetup", Json::array({"account_access"}))["result"];
  // With no Apple return URL configured, Apple is hidden and cannot be started.
  EXPECT_EQ(hidden["providers"], (Json{{"google", true}, {"apple", false}}));
  EXPECT_EQ(start("apple")["code"], "auth/operation-not-allowed");

  environment_.set("IVRA_APPLE_SIGN_IN_RETURN_URL", "https://return.example/apple");
  environment_.set("IVRA_APPLE_SERVICE_ID", "app.ivra.signin");
  environment_.set("IVRA_APPLE_AUTH_URL", cloud_.origin() + "/__oauth/authorize");
  Json shown = core_->call_and_wait("account.getAccountAccessSetup", Json::array({"account_access"}))["result"];
  EXPECT_EQ(shown["providers"]["apple"], true);

  Json started = start("apple");
  ASSERT_EQ(started["ok"], true) << started.dump();
  std::string url = started["authorizationUrl"];
  EXPECT_EQ(field_of(url, "redirect_uri"), "https://return.example/apple");
  std::string state = started["state"];
  std::string loopback = started["returnAddress"];
  // The return page learns the loopback port from the state.
  EXPECT_EQ(state.substr(state.rfind('.') + 1), loopback.substr(17, loopback.find('/', 17) - 17));
  std::string nonce = field_of(url, "nonce");
  ASSERT_EQ(nonce.size(), 64u);

  auto return_with = [&](const std::string& token_nonce) {
    std::string token = stand_in_id_token({{"sub", "apple-1"}, {"email", "apple.user@example.com"}, {"nonce", token_nonce}});
    // The return page forwards the ID token together with the percent-encoded state to the
    // loopback address.
    return loopback + "?state=" + text::percent_encode_unreserved(state) + "&id_token=" + token;
  };
  Json saved = pending();
  // The token's nonce does not match the one sent to the provider, so the attempt is refused. The
  // saved record is then written back before the valid return is completed.
  Json wrong = complete("apple", return_with(std::string(64, '0')));
  EXPECT_EQ(wrong["code"], "auth/missing-or-invalid-nonce") << wrong.dump();
  core_->call_and_wait("store.setItem", Json::array({account::kPendingProviderSignInKey, saved.dump()}));
  Json done = complete("apple", return_with(nonce));
  ASSERT_EQ(done["ok"], true) << done.dump();
  EXPECT_EQ(done["user"]["email"], "apple.user@example.com");

  // A return page that is not https is never used.
  environment_.set("IVRA_APPLE_SIGN_IN_RETURN_URL", "http://return.example/apple");
  // Only the scheme of the return URL changes, and that alone is enough to hide Apple again.
  EXPECT_EQ(core_->call_and_wait("account.getAccountAccessSetup", Json::array({""}))["result"]["providers"]["apple"], false);
}

}  // namespace
}  // namespace ivra
