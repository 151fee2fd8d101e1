// The guided introduction a new person sees before the main tabs: the fixed slide list, what the
// screen reads when it opens, the start-up language check, the consent choice and completion.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/store/kv_store.h"
#include "runtime/status.h"

namespace ivra {
class Services;
}

namespace ivra::frame {

inline constexpr int ONBOARDING_TOTAL_STEPS = 9;
inline constexpr const char* ONBOARDING_PAGE_COLOR = "#FFFCF5";
inline constexpr const char* ONBOARDING_APP_FOCUS_OPTION_ID = "ivra_chat";
inline constexpr std::string_view APP_FOCUS_OPTION_ID_KEY = "bj.personalization.appFocusOptionId";
// The older mood reminder that completion cancels.
inline constexpr std::string_view MOOD_REMINDER_ID_KEY = "mood.energy.reminder.id";
inline constexpr std::string_view MOOD_REMINDER_TIME_KEY = "mood.energy.reminder.time";
inline constexpr std::string_view MOOD_REMINDER_SOUND_KEY = "mood.energy.reminder.sound";

struct OnboardingSlide {
  std::string id;
  std::string title_key;
  std::string desc_key;
};
// The nine slides in their order.
const std::vector<OnboardingSlide>& onboarding_slides();

// The slides with their texts in `locale` ({id, bg, title, desc, titleKey, descKey, stepKey}).
nlohmann::json buildOnboardingSlides(const std::string& locale);

// The analytics key of a slide: its title lower-cased, every run of characters other than a-z
// and 0-9 turned into "-", outer "-" removed; "step-<index>" when nothing is left.
std::string onboardingStepKey(const std::string& title, int index);

// The key of "general" among the catalogue's topics, else the first topic's key, else "general".
std::string onboardingDefaultTopicKey(const nlohmann::json& topics);

// "allow" or "decline" from a stored consent value; anything else is no choice ("").
std::string normalizeConsentChoice(const std::optional<std::string>& stored);

// The topic key that onboarding handed to the first chat ("ivra.chat.startTopicKey"), trimmed,
// removed from the store as it is taken; none when nothing was handed over. A failed read or
// removal is reported.
Result<std::optional<std::string>> takeOnboardingStartTopic(KvStore& store);
// Whether the first chat after onboarding is still to be celebrated: true only when the pending
// flag was set and its removal was saved, so that it plays once.
bool takeFirstChatCelebration(KvStore& store);

// What the screen reads when it mounts: {startTopicKey (or null), consentChoice (or null)}.
// A failed read leaves the starting values (null).
nlohmann::json loadOnboardingStored(KvStore& store);

// The start-up language check: a stored language wins; otherwise a supported device language is
// stored, made current and used for replies. Returns {selectedLanguage, deviceCode,
// deviceSupported, deviceLabel}.
nlohmann::json runOnboardingLanguageCheck(Services& services, const std::vector<std::string>& device_tags);

// Whether the language slide is stepped over: the device code is supported and is the selection.
bool languageSlideSettled(const std::string& device_code, bool device_supported, const std::string& selected);

// A tap on a consent card: the tapped choice ("allow" or "decline") is what is stored, so that a
// person who declines is never treated as having allowed. Returns the analytics payload.
Result<nlohmann::json> recordOnboardingConsent(KvStore& store, const std::string& tapped_choice);

struct OnboardingCompletion {
  std::string start_topic;     // "" for the default topic
  std::string consent_choice;  // "allow" or "decline"
  int step_index = 0;
  std::string locale;
};
// Writes completion, the start topic, the first-chat celebration flag, the consent choice and the
// profile's focus option in one store group, and clears the older mood reminder keys. Either all
// of it is stored or none of it (the error is returned).
Result<nlohmann::json> completeOnboarding(KvStore& store, const OnboardingCompletion& completion,
                                          const std::string& default_topic_key);

}  // namespace ivra::frame
