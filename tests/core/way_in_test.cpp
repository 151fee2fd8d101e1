/*
 * Tests the first-run and settings paths of the frame layer. It covers the share counter kept in
 * the store, settings text with English fallback, onboarding slides, the language check, consent
 * and completion writes, support settings and mail links, the guard on opening outside addresses,
 * and the profile card. Most tests open their own in-memory KvStore and read keys back through the
 * get helper. fail_writes_for_testing makes writes fail so a test can show what a function leaves
 * behind.
 */
#include <gtest/gtest.h>

#include "frame/onboarding.h"
#include "frame/outside_open.h"
#include "frame/settings_tab.h"
#include "frame/store/key_catalogue.h"
#include "services/cloud/cloud_binding.h"
#include "test_support.h"
#include "frame/store/kv_store.h"

namespace ivra {
namespace {

using Json = nlohmann::json;

// Takes value() of getItem's result, so it assumes the read succeeds; a key that is not stored
// comes back as nullopt.
std::optional<std::string> get(KvStore& store, const std::string& key) { return store.getItem(key).value(); }

// Missing, empty, non-numeric, negative, NaN and infinite values all read as 0. Fractions
// truncate, so "4.9" gives 4, and surrounding spaces are allowed. Trailing letters reject the
// whole value, while exponent notation is accepted, so "1e3" gives 1000.
TEST(WayInShareCounter, ReadsOnlyNonNegativeFiniteNumbersAndCountsUp) {
  struct Case {
    std::optional<std::string> stored;
    int64_t expected;
  };
  const Case cases[] = {
      {std::nullopt, 0}, {"", 0},     {"abc", 0},  {"-3", 0},      {"NaN", 0}, {"Infinity", 0},
      {"4", 4},          {"4.9", 4},  {" 7 ", 7},  {"12abc", 0},   {"1e3", 1000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame::parseRecordedShareCount(c.stored), c.expected) << c.stored.value_or("<missing>");
  }

  // Incrementing starts from the parsed value, so a stored "-3" counts as 0 and the first
  // increment writes "1".
  auto store = KvStore::open_in_memory();
  ASSERT_TRUE(store->setItem("stats.shared.count", "-3").ok());
  EXPECT_EQ(frame::incrementRecordedShareCount(*store).value(), 1);
  EXPECT_EQ(get(*store, "stats.shared.count"), "1");
  EXPECT_EQ(frame::incrementRecordedShareCount(*store).value(), 2);
  EXPECT_EQ(frame::readRecordedShareCount(*store), 2);
}

// The increment answers 6 even though the write fails, and the stored value stays "5", so callers
// get the count whether or not it was persisted.
TEST(WayInShareCounter, AFailedWriteStillAnswersTheNewCount) {
  auto store = KvStore::open_in_memory();
  ASSERT_TRUE(store->setItem("stats.shared.count", "5").ok());
  store->fail_writes_for_testing(true);
  EXPECT_EQ(frame::incrementRecordedShareCount(*store).value(), 6);
  store->fail_writes_for_testing(false);
  EXPECT_EQ(get(*store, "stats.shared.count"), "5");
}

// A translation is replaced by the English text when it is empty, equals its key, or starts with a
// missing-translation marker after leading spaces. Placeholders are filled only for names present
// in params, so an unknown %{other} stays literal.
TEST(WayInSettingsText, FallsBackToEnglishForUnusableTranslationsAndFillsOnlyGivenPlaceholders) {
  struct Case {
    const char* translated;
    const char* expected;
  };
  const Json params{{"email", "a@b.c"}};
  const std::string key = "settings.menu.account_access_signed_in";
  const std::string english = "Signed in as %{email}";
  const Case cases[] = {
      {"Connecté : %{email}", "Connecté : a@b.c"},
      {"", "Signed in as a@b.c"},
      {"settings.menu.account_access_signed_in", "Signed in as a@b.c"},
      {"  Missing translation: settings.menu", "Signed in as a@b.c"},
      {"Translation missing: x", "Signed in as a@b.c"},
      // Only a text that starts with the marker is a missing one.
      {"[translation missing] x", "[translation missing] x"},
      {"%{email} / %{other}", "a@b.c / %{other}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame::resolveSettingsText(c.translated, key, english, params), c.expected) << c.translated;
  }
  // Through the shipped tables: a French text is used as it is, a key no table has gives "".
  EXPECT_EQ(frame::settingsText("en", "settings.title", Json::object()), "Settings");
  EXPECT_NE(frame::settingsText("fr", "settings.title", Json::object()), "");
  EXPECT_EQ(frame::settingsText("fr", "settings.no_such_key", Json::object()), "");
}

// Nine slides come in a fixed order with one background, and every title is non-empty. Slide 7's
// stepKey is derived from its title.
TEST(WayInOnboarding, SlidesStepKeysAndDefaultTopic) {
  Json slides = frame::buildOnboardingSlides("en");
  ASSERT_EQ(slides.size(), 9u);
  const char* ids[] = {"welcome",    "language",   "ivra_intro",       "ivra_together",    "ivra_privacy",
                       "ivra_import", "ivra_memory", "ivra_start_topic", "ivra_social_proof"};
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(slides[i]["id"], ids[i]);
    EXPECT_EQ(slides[i]["bg"], "#FFFCF5");
    EXPECT_FALSE(slides[i]["title"].get<std::string>().empty()) << ids[i];
  }
  EXPECT_EQ(slides[7]["title"], "Start with a topic");
  EXPECT_EQ(slides[7]["stepKey"], "start-with-a-topic");
  // A language whose table lacks the slides still gets every title (the English one).
  for (const auto& slide : frame::buildOnboardingSlides("fr")) EXPECT_FALSE(slide["title"].get<std::string>().empty());

  // Step keys are lowercased and keep only ASCII letters and digits, with each run of other
  // characters turned into one hyphen and edge hyphens trimmed. "Élan" loses its accented letter
  // and becomes "lan", and a title that leaves nothing falls back to "step-" plus the index.
  struct KeyCase {
    const char* title;
    int index;
    const char* expected;
  };
  const KeyCase keys[] = {{"Rate us 5 Stars", 8, "rate-us-5-stars"},
                          {"  --Hello,  World!! ", 0, "hello-world"},
                          {"Élan", 1, "lan"},
                          {"日本語", 3, "step-3"},
                          {"", 2, "step-2"}};
  for (const auto& c : keys) EXPECT_EQ(frame::onboardingStepKey(c.title, c.index), c.expected) << c.title;

  // general is chosen whenever the list holds it; otherwise focus is taken over grief here, and an
  // empty list still yields general.
  EXPECT_EQ(frame::onboardingDefaultTopicKey(Json::parse(R"([{"key":"focus"},{"key":"general"}])")), "general");
  EXPECT_EQ(frame::onboardingDefaultTopicKey(Json::parse(R"([{"key":"focus"},{"key":"grief"}])")), "focus");
  EXPECT_EQ(frame::onboardingDefaultTopicKey(Json::array()), "general");
}

// Only the first case, where the flag is set and the device language matches the selected one, is
// settled; a different selection or an unset flag is not.
TEST(WayInOnboarding, LanguageSlideIsSteppedOverOnlyForTheSupportedDeviceLanguageWhenChosen) {
  EXPECT_TRUE(frame::languageSlideSettled("de", true, "de"));
  EXPECT_FALSE(frame::languageSlideSettled("de", true, "fr"));
  EXPECT_FALSE(frame::languageSlideSettled("eo", false, "eo"));
}

// Each block makes its own fixture so the stores cannot affect one another. A region code is
// dropped, so "de-DE" becomes "de". That language is stored with gpt_force_ui_language set to "1"
// only when no language was stored before, and an unsupported device language stores nothing.
TEST(WayInOnboarding, LanguageCheckStoresASupportedDeviceLanguageButKeepsAStoredOne) {
  {
    testing::InMemoryServices fixture;
    Json answer = frame::runOnboardingLanguageCheck(fixture.services, {"de-DE"});
    EXPECT_EQ(answer["selectedLanguage"], "de");
    EXPECT_EQ(answer["settled"], true);
    EXPECT_EQ(get(*fixture.store, "selected_language"), "de");
    EXPECT_EQ(get(*fixture.store, "gpt_force_ui_language"), "1");
  }
  {
    testing::InMemoryServices fixture;
    ASSERT_TRUE(fixture.store->setItem("selected_language", "fr").ok());
    Json answer = frame::runOnboardingLanguageCheck(fixture.services, {"de-DE"});
    EXPECT_EQ(answer["selectedLanguage"], "fr");
    EXPECT_EQ(answer["settled"], false);
    EXPECT_EQ(get(*fixture.store, "selected_language"), "fr");
  }
  {
    testing::InMemoryServices fixture;
    Json answer = frame::runOnboardingLanguageCheck(fixture.services, {"eo"});
    EXPECT_EQ(answer["deviceCode"], "eo");
    EXPECT_EQ(answer["deviceSupported"], false);
    EXPECT_EQ(answer["settled"], false);
    EXPECT_EQ(get(*fixture.store, "selected_language"), std::nullopt);
  }
}

// A valid tap is stored and echoed as both tapped and effective choice. An unknown choice is
// rejected with kInvalidArgument and leaves the earlier stored choice in place.
TEST(WayInOnboarding, ConsentTapStoresTheTappedChoice) {
  auto store = KvStore::open_in_memory();
  Json event = frame::recordOnboardingConsent(*store, "decline").value();
  EXPECT_EQ(get(*store, "ivra.ai.dataConsent.v1"), "decline");
  EXPECT_EQ(event["tapped_choice"], "decline");
  EXPECT_EQ(event["effective_choice"], "decline");
  EXPECT_EQ(frame::recordOnboardingConsent(*store, "maybe").status().code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(get(*store, "ivra.ai.dataConsent.v1"), "decline");

  // Reading trims spaces and one pair of surrounding quotes, so a JSON-encoded "decline" still
  // counts; unknown or missing values read as "".
  const std::pair<std::optional<std::string>, std::string> reads[] = {
      {"allow", "allow"}, {" decline ", "decline"}, {"\"decline\"", "decline"}, {"yes", ""}, {std::nullopt, ""}};
  for (const auto& [stored, expected] : reads) EXPECT_EQ(frame::normalizeConsentChoice(stored), expected);
}

// The reminder keys are seeded first so the test can show completion removing them. An empty or
// whitespace-only start topic falls back to the default passed as the third argument, here
// general.
TEST(WayInOnboarding, CompletionWritesEveryKeyOnceWithTheChosenConsent) {
  struct Case {
    std::string start_topic;
    std::string consent;
    std::string expected_topic;
  };
  const Case cases[] = {{"grief", "decline", "grief"}, {"", "allow", "general"}, {"  ", "decline", "general"}};
  for (const auto& c : cases) {
    auto store = KvStore::open_in_memory();
    ASSERT_TRUE(store->multiSet({{"mood.energy.reminder.id", "n1"},
                                 {"mood.energy.reminder.time", "09:00"},
                                 {"mood.energy.reminder.sound", "1"}})
                    .ok());
    frame::OnboardingCompletion completion{c.start_topic, c.consent, 8, "en"};
    ASSERT_TRUE(frame::completeOnboarding(*store, completion, "general").ok());
    EXPECT_EQ(get(*store, "bj.onboarding.completed"), "1");
    EXPECT_EQ(get(*store, "bj.onboarding.autofocus_journal"), "1");
    EXPECT_EQ(get(*store, "ivra.chat.startTopicKey"), c.expected_topic);
    EXPECT_EQ(get(*store, "ivra.chat.firstChatCelebrationPending.v1"), "1");
    EXPECT_EQ(get(*store, "ivra.ai.dataConsent.v1"), c.consent);
    EXPECT_EQ(get(*store, "bj.personalization.appFocusOptionId"), "ivra_chat");
    EXPECT_EQ(get(*store, "mood.energy.reminder.id"), std::nullopt);
    EXPECT_EQ(get(*store, "mood.energy.reminder.sound"), std::nullopt);
  }
}

// With writes failing, none of the completion keys are left in the store, so a failed completion
// cannot look finished on the next start.
TEST(WayInOnboarding, AFailedCompletionLeavesNoCompletionKeyBehind) {
  auto store = KvStore::open_in_memory();
  store->fail_writes_for_testing(true);
  auto result = frame::completeOnboarding(*store, {"grief", "decline", 8, "en"}, "general");
  EXPECT_FALSE(result.ok());
  store->fail_writes_for_testing(false);
  for (const char* key : {"bj.onboarding.completed", "ivra.chat.startTopicKey", "ivra.chat.firstChatCelebrationPending.v1",
                          "ivra.ai.dataConsent.v1"}) {
    EXPECT_EQ(get(*store, key), std::nullopt) << key;
  }
  // An unknown consent is rejected as kInvalidArgument with writes working again.
  EXPECT_EQ(frame::completeOnboarding(*store, {"grief", "allow-ish", 0, "en"}, "general").status().code(),
            StatusCode::kInvalidArgument);
}

// Missing keys read as null, stored values are returned as they are, and a consent outside the
// known choices reads as null instead of being passed on.
TEST(WayInOnboarding, StoredStartTopicAndConsentArePreselected) {
  auto store = KvStore::open_in_memory();
  EXPECT_EQ(frame::loadOnboardingStored(*store), (Json{{"startTopicKey", nullptr}, {"consentChoice", nullptr}}));
  ASSERT_TRUE(store->multiSet({{"ivra.chat.startTopicKey", "grief"}, {"ivra.ai.dataConsent.v1", "decline"}}).ok());
  EXPECT_EQ(frame::loadOnboardingStored(*store), (Json{{"startTopicKey", "grief"}, {"consentChoice", "decline"}}));
  ASSERT_TRUE(store->setItem("ivra.ai.dataConsent.v1", "sometimes").ok());
  EXPECT_EQ(frame::loadOnboardingStored(*store)["consentChoice"], nullptr);
}

// Terms comes from the environment source, which the file lacks. The email is trimmed. A non-web
// scheme or an address containing a space becomes "", as does the store listing that neither
// source gives.
TEST(WayInSupport, SettingsAreReadFromTheFileAndBrokenAddressesAreDropped) {
  cloud::SettingSources sources;
  sources.environment = [](const std::string& key) -> std::optional<std::string> {
    if (key == "IVRA_TERMS_URL") return std::string("https://example.org/terms");
    return std::nullopt;
  };
  sources.file = Json{{"IVRA_SUPPORT_EMAIL", " help@example.org "},
                      {"IVRA_FEEDBACK_FORM_URL", "javascript:alert(1)"},
                      {"IVRA_PRIVACY_POLICY_URL", "https://example.org/privacy"},
                      {"IVRA_MEDICAL_DISCLAIMER_URL", "https://exa mple.org"}};
  frame::SupportSettings settings = frame::resolveSupportSettings(sources);
  EXPECT_EQ(settings.supportEmail, "help@example.org");
  EXPECT_EQ(settings.feedbackFormUrl, "");
  EXPECT_EQ(settings.termsUrl, "https://example.org/terms");
  EXPECT_EQ(settings.privacyPolicyUrl, "https://example.org/privacy");
  EXPECT_EQ(settings.medicalDisclaimerUrl, "");
  EXPECT_EQ(settings.storeListingUrl, "");

  // An email carrying a query part is dropped whole instead of being cut down to its address part.
  cloud::SettingSources hostile;
  hostile.file = Json{{"IVRA_SUPPORT_EMAIL", "a@b.c?bcc=x@y.z"}};
  EXPECT_EQ(frame::resolveSupportSettings(hostile).supportEmail, "");
}

// The subject is percent-encoded, with spaces as %20 and & as %26; an empty address gives a failed
// status instead of a link.
TEST(WayInSupport, MailLinkCarriesTheEncodedSubject) {
  EXPECT_EQ(frame::buildSupportMailLink("help@example.org", "Report a Bug").value(),
            "mailto:help@example.org?subject=Report%20a%20Bug");
  EXPECT_EQ(frame::buildSupportMailLink("help@example.org", "Signaler un bug & co").value(),
            "mailto:help@example.org?subject=Signaler%20un%20bug%20%26%20co");
  EXPECT_FALSE(frame::buildSupportMailLink("", "Report a Bug").ok());
}

// The installed opener records every address it receives and fails for any address containing
// "fail". Only http and https with a host, mailto and tel reach it; scheme case is ignored.
// Refused addresses never reach the opener, which is why exactly four were recorded.
TEST(WayInOutside, OnlyWebMailAndPhoneAddressesReachTheOpener) {
  std::vector<std::string> opened;
  frame::set_outside_opener([&](const std::string& address) {
    opened.push_back(address);
    return address.find("fail") == std::string::npos ? Status::Ok() : Status::Unavailable("no mail client");
  });
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case cases[] = {{"https://example.org/x", true}, {"HTTP://example.org", true}, {"mailto:a@b.c?subject=x", true},
                        {"tel:+4930", true},             {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
                        {"ivra://app/", false},          {"https:", false},             {"https://a b", false},
                        {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(frame::isOutsideAddress(c.address), c.allowed) << c.address;
    Status status = frame::openOutsideAddress(c.address);
    EXPECT_EQ(status.ok(), c.allowed) << c.address;
  }
  EXPECT_EQ(opened.size(), 4u);
  // The opener's own failure status is passed back to the caller.
  EXPECT_EQ(frame::openOutsideAddress("mailto:fail@b.c").code(), StatusCode::kUnavailable);
  // The opener captures the local vector by reference, so it is cleared here; with no opener
  // installed, opening answers kUnavailable.
  frame::set_outside_opener(nullptr);
  EXPECT_EQ(frame::openOutsideAddress("https://example.org").code(), StatusCode::kUnavailable);
}

// An empty store gives an empty display name and a null avatar. profile.name is split at the first
// run of spaces into first and last name and rejoined with one space, and the email is trimmed. A
// user-first-name value then replaces the first name.
TEST(WayInProfileCard, NamesComeFromTheCurrentKeysThenTheWholeName) {
  auto store = KvStore::open_in_memory();
  Json empty = frame::readProfileCard(*store);
  EXPECT_EQ(empty["displayName"], "");
  EXPECT_EQ(empty["avatarUri"], nullptr);
  ASSERT_TRUE(store->multiSet({{"profile.name", "Ada  King Lovelace"}, {"profile.email", " ada@example.org "}}).ok());
  Json split = frame::readProfileCard(*store);
  EXPECT_EQ(split["firstName"], "Ada");
  EXPECT_EQ(split["lastName"], "King Lovelace");
  EXPECT_EQ(split["displayName"], "Ada King Lovelace");
  EXPECT_EQ(split["email"], "ada@example.org");
  ASSERT_TRUE(store->multiSet({{"user-first-name", "Augusta"}, {"profile.avatar.uri", "/tmp/a.jpg"}}).ok());
  Json legacy = frame::readProfileCard(*store);
  EXPECT_EQ(legacy["displayName"], "Augusta King Lovelace");
  EXPECT_EQ(legacy["avatarUri"], "/tmp/a.jpg");
}

}  // namespace
}  // namespace ivra
