/*
 * Supplies the onboarding screen with its slides, its stored state and the writes it makes. Slide
 * texts are translated per locale, and each slide gets an analytics step key from its translated
 * title. When the screen opens, it reads the handed-over start topic and consent choice from the
 * key-value store, and the language check may save and apply a supported device language. A
 * consent tap stores the choice at once. Completion then writes every onboarding key in one store
 * group, and the first chat later takes the start topic and the celebration flag once each,
 * removing them as it reads them.
 */
#include "frame/onboarding.h"

#include "frame/boot.h"
#include "frame/i18n/i18n.h"
#include "frame/store/key_catalogue.h"
#include "runtime/services.h"
#include "services/local_model/local_model.h"
#include "frame/store/kv_store.h"
#include "runtime/text.h"

namespace ivra::frame {

using Json = nlohmann::json;

const std::vector<OnboardingSlide>& onboarding_slides() {
  // Built once on the first call and shared after that; the order here is the slide order, and the
  // nine entries equal ONBOARDING_TOTAL_STEPS.
  static const std::vector<OnboardingSlide> kSlides = {
      {"welcome", "onboarding.slides.welcome.ivra_title", "onboarding.slides.welcome.ivra_desc"},
      {"language", "onboarding.slides.language.title", "onboarding.slides.language.desc"},
      {"ivra_intro", "ivra.onboarding.slides.intro.title", "ivra.onboarding.slides.intro.desc"},
      {"ivra_together", "ivra.onboarding.slides.together.title", "ivra.onboarding.slides.together.desc"},
      {"ivra_privacy", "ivra.onboarding.slides.privacy.title", "ivra.onboarding.slides.privacy.desc"},
      {"ivra_import", "ivra.onboarding.slides.import.title", "ivra.onboarding.slides.import.desc"},
      {"ivra_memory", "ivra.onboarding.slides.memory.title", "ivra.onboarding.slides.memory.desc"},
      {"ivra_start_topic", "ivra.onboarding.slides.startTopic.title", "ivra.onboarding.slides.startTopic.desc"},
      {"ivra_social_proof", "ivra.onboarding.slides.socialProof.title", "ivra.onboarding.slides.socialProof.desc"},
  };
  return kSlides;
}

std::string onboardingStepKey(const std::string& title, int index) {
  std::string key;
  bool pending_dash = false;
  for (char raw : title) {
    // Only ASCII letters are lower-cased; any other byte, including each byte of a non-ASCII
    // character, counts as a separator.
    char c = (raw >= 'A' && raw <= 'Z') ? static_cast<char>(raw - 'A' + 'a') : raw;
    bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!kept) {
      pending_dash = true;
      continue;
    }
    // A dash is written only between two kept runs, never at the start, and a trailing run of
    // separators sets the flag without ever writing it, so "  Hello, World! " gives "hello-world".
    if (pending_dash && !key.empty()) key += '-';
    pending_dash = false;
    key += c;
  }
  return key.empty() ? "step-" + std::to_string(index) : key;
}

Json buildOnboardingSlides(const std::string& locale) {
  Json slides = Json::array();
  int index = 0;
  for (const auto& slide : onboarding_slides()) {
    Json title = i18n::translate_in(locale, slide.title_key);
    Json desc = i18n::translate_in(locale, slide.desc_key);
    // A translation that is not a string leaves the title empty, and its step key then falls back
    // to "step-<index>"; the key follows the translated title, so it differs between locales.
    std::string title_text = title.is_string() ? title.get<std::string>() : "";
    slides.push_back(Json{{"id", slide.id},
                          {"bg", ONBOARDING_PAGE_COLOR},
                          {"titleKey", slide.title_key},
                          {"descKey", slide.desc_key},
                          {"title", title_text},
                          {"desc", desc.is_string() ? desc.get<std::string>() : ""},
                          {"stepKey", onboardingStepKey(title_text, index)}});
    ++index;
  }
  return slides;
}

std::string onboardingDefaultTopicKey(const Json& topics) {
  if (!topics.is_array() || topics.empty()) return "general";
  for (const auto& topic : topics) {
    // A "general" entry anywhere wins over the first entry, so [{key:"sleep"},{key:"general"}]
    // gives "general"; entries that are not objects or lack a string key are skipped.
    if (topic.is_object() && topic.value("key", Json()).is_string() && topic["key"] == "general") return "general";
  }
  const Json& first = topics.front();
  // Only the first entry is tried as the fallback; if it has no string key, the answer is
  // "general" even when later entries have one.
  if (first.is_object() && first.contains("key") && first["key"].is_string()) return first["key"].get<std::string>();
  return "general";
}

std::string normalizeConsentChoice(const std::optional<std::string>& stored) {
  if (!stored) return "";
  // Surrounding blanks are ignored, so " allow\n" counts as "allow"; case is not folded, so
  // "Allow" is no choice.
  std::string value = text::trim(*stored);
  // A value written as a JSON string by an older build reads the same.
  if (value == "\"allow\"") value = "allow";
  if (value == "\"decline\"") value = "decline";
  return value == "allow" || value == "decline" ? value : "";
}

Result<std::optional<std::string>> takeOnboardingStartTopic(KvStore& store) {
  const std::string key(keys::IVRA_CHAT_START_TOPIC_KEY);
  auto stored = store.getItem(key);
  // A read failure is passed on rather than read as nothing having been handed over.
  if (!stored.ok()) return stored.status();
  if (!stored.value()) return std::optional<std::string>();
  // A stored blank value comes back as an empty topic, not as none.
  std::string topic = text::trim(*stored.value());
  // If the removal fails, the error is returned and the topic is not, so it stays stored and a
  // later call can take it again.
  IVRA_TRY_STATUS(store.removeItem(key));
  return std::optional<std::string>(topic);
}

bool takeFirstChatCelebration(KvStore& store) {
  const std::string key(keys::IVRA_FIRST_CHAT_CELEBRATION_KEY);
  auto pending = store.getItem(key);
  // Only the exact value "1" counts; a read failure or any other value answers false and leaves
  // the key as it is.
  if (!pending.ok() || !pending.value() || *pending.value() != "1") return false;
  // When the removal fails the answer is false, so the celebration is not shown now and the flag
  // stays for a later try.
  return store.removeItem(key).ok();
}

Json loadOnboardingStored(KvStore& store) {
  Json stored{{"startTopicKey", nullptr}, {"consentChoice", nullptr}};
  auto topic = store.getItem(std::string(keys::IVRA_CHAT_START_TOPIC_KEY));
  // If either read fails, both fields come back null, even when the other read worked.
  if (!topic.ok()) return stored;
  auto choice = local_model::readAiDataConsent(store);
  if (!choice.ok()) return stored;
  // A blank stored topic stays null rather than "".
  if (topic.value() && !text::trim(*topic.value()).empty()) stored["startTopicKey"] = text::trim(*topic.value());
  std::string consent = normalizeConsentChoice(choice.value());
  if (!consent.empty()) stored["consentChoice"] = consent;
  return stored;
}

namespace {
// Trims the tag and lower-cases its ASCII letters up to the first "-" or "_", so " pt-BR" gives
// "pt" and "EN_us" gives "en".
std::string language_part(const std::string& tag) {
  std::string lowered;
  for (char c : text::trim(tag)) {
    if (c == '-' || c == '_') break;
    lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return lowered;
}
}  // namespace

Json runOnboardingLanguageCheck(Services& services, const std::vector<std::string>& device_tags) {
  i18n::DeviceLanguage device = i18n::device_language(services, device_tags);
  Json answer{{"deviceCode", device.code}, {"deviceSupported", device.supported}, {"deviceLabel", device.label}};
  // The starting selection is the language part of the current locale, and it stays when there is
  // neither a saved language nor a supported device language.
  std::string selected = language_part(i18n::current_locale(services));
  auto saved = i18n::getSavedLanguage(services);
  // A saved language is only read here, never rewritten, even when the device language differs.
  if (saved && !text::trim(*saved).empty()) {
    selected = language_part(*saved);
  } else if (device.supported) {
    // The device code is used as given, not cut to its language part, and it is saved, made
    // current and used for replies, in that order.
    selected = device.code;
    i18n::saveLanguage(services, device.code);
    i18n::setLocale(services, device.code);
    i18n::setGPTForceUILanguage(services, true);
  }
  answer["selectedLanguage"] = selected;
  // With a saved "fr" and a supported device code "en", the slide is not settled and stays in the
  // flow.
  answer["settled"] = languageSlideSettled(device.code, device.supported, selected);
  return answer;
}

bool languageSlideSettled(const std::string& device_code, bool device_supported, const std::string& selected) {
  // An empty device code never settles the slide, even when the selection is also empty.
  return device_supported && !device_code.empty() && device_code == selected;
}

Result<Json> recordOnboardingConsent(KvStore& store, const std::string& tapped_choice) {
  // The choice is checked before anything is written, so an invalid tap changes nothing and sends
  // no event.
  if (tapped_choice != "allow" && tapped_choice != "decline") {
    return Status::InvalidArgument("the consent choice must be \"allow\" or \"decline\"");
  }
  // The analytics event below is sent only after this write succeeds.
  IVRA_TRY_STATUS(local_model::writeAiDataConsent(store, tapped_choice));
  Json event{{"choice", tapped_choice}, {"tapped_choice", tapped_choice}, {"effective_choice", tapped_choice}};
  trackAnalyticsEvent("ivra_ai_consent_selected", event);
  return event;
}

Result<Json> completeOnboarding(KvStore& store, const OnboardingCompletion& completion,
                                const std::string& default_topic_key) {
  // Checked before the group opens, so a bad choice writes nothing.
  if (completion.consent_choice != "allow" && completion.consent_choice != "decline") {
    return Status::InvalidArgument("the consent choice must be \"allow\" or \"decline\"");
  }
  std::string topic = text::trim(completion.start_topic);
  // Only the given topic is trimmed; the default key is stored as passed.
  if (topic.empty()) topic = default_topic_key;
  {
    // All or nothing: a failed write leaves the group uncommitted, so the older reminder's keys
    // stay too.
    KvStore::Group group(store);
    // Scheduled notifications do not exist on the desktop; the older reminder's keys still go.
    IVRA_TRY_STATUS(store.multiRemove({std::string(MOOD_REMINDER_ID_KEY), std::string(MOOD_REMINDER_TIME_KEY),
                                       std::string(MOOD_REMINDER_SOUND_KEY)}));
    // The start topic and the celebration flag written here are what takeOnboardingStartTopic and
    // takeFirstChatCelebration later consume, once each.
    IVRA_TRY_STATUS(store.multiSet({
        {std::string(keys::ONBOARDING_COMPLETED_KEY), "1"},
        {std::string(keys::ONBOARDING_AUTOFOCUS_JOURNAL_KEY), "1"},
        {std::string(keys::IVRA_CHAT_START_TOPIC_KEY), topic},
        {std::string(keys::IVRA_FIRST_CHAT_CELEBRATION_KEY), "1"},
        {std::string(APP_FOCUS_OPTION_ID_KEY), ONBOARDING_APP_FOCUS_OPTION_ID},
    }));
    IVRA_TRY_STATUS(local_model::writeAiDataConsent(store, completion.consent_choice));
    // A failed commit is returned as well, and then no analytics event is sent.
    IVRA_TRY_STATUS(group.commit());
  }
  // Sent only after the group has been committed, outside its scope.
  trackAnalyticsEvent("onboarding_completed", Json{{"step_index", completion.step_index},
                                                   {"total_steps", ONBOARDING_TOTAL_STEPS},
                                                   {"locale", completion.locale}});
  return Json{{"startTopicKey", topic}, {"consent", completion.consent_choice}};
}

}  // namespace ivra::frame
