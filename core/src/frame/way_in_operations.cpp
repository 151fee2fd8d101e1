// frame.* operations of the way in: onboarding, the Settings tab, the information screens and
// opening addresses outside the application.
#include "frame/i18n/i18n.h"
#include "frame/onboarding.h"
#include "frame/outside_open.h"
#include "frame/settings_tab.h"
#include "frame/store/key_catalogue.h"
#include "runtime/services.h"
#include "services/local_model/local_model.h"
#include "frame/store/kv_store.h"

namespace ivra {

namespace {

// Only the exact texts "allow" and "decline" pass; "Allow" or "" is InvalidArgument. The accepted
// text is returned unchanged.
Result<std::string> consent_arg(const Json& params, size_t index) {
  auto choice = Args(params).string(index);
  if (!choice.ok()) return choice.status();
  if (choice.value() != "allow" && choice.value() != "decline") {
    return Status::InvalidArgument("the consent choice must be \"allow\" or \"decline\"");
  }
  return choice;
}

}  // namespace

IVRA_REGISTER_OPERATIONS(ops) {
  ops.add("frame.buildOnboardingSlides", [](Services& services, const Json& params) -> Result<Json> {
    Args args(params);
    // When argument 0 is present but not a string, string_or gives "", and that is what reaches
    // toSupportedLocale. Without the argument, the current locale is used.
    std::string locale = args.has(0) ? i18n::toSupportedLocale(args.string_or(0, "")) : i18n::current_locale(services);
    return frame::buildOnboardingSlides(locale);
  });
  // Everything the onboarding screen reads when it mounts, after the start-up language check.
  ops.add("frame.startOnboarding", [](Services& services, const Json&) -> Result<Json> {
    // Evaluated before the stored values and the locale are read, so those are read after the
    // language check has run.
    Json language = frame::runOnboardingLanguageCheck(services, i18n::getDeviceLanguages());
    Json stored = frame::loadOnboardingStored(services.store());
    return Json{{"language", language},
                {"stored", stored},
                {"locale", i18n::current_locale(services)},
                {"privacyPolicyUrl", frame::supportSettings(services).privacyPolicyUrl}};
  });
  ops.add("frame.languageSlideSettled", [](Services&, const Json& params) -> Result<Json> {
    Args args(params);
    auto device = args.string(0);
    if (!device.ok()) return device.status();
    auto selected = args.string(2);
    if (!selected.ok()) return selected.status();
    // Argument order is device, flag, selected; both strings are checked before the flag.
    if (!args.at(1).is_boolean()) return Status::InvalidArgument("argument 2 must be a boolean");
    return Json(frame::languageSlideSettled(device.value(), args.at(1).get<bool>(), selected.value()));
  });
  ops.add("frame.onboardingStepKey", [](Services&, const Json& params) -> Result<Json> {
    Args args(params);
    auto title = args.string(0);
    if (!title.ok()) return title.status();
    // A missing step index counts as 0; the cast truncates a fractional one, so 2.7 becomes 2.
    return Json(frame::onboardingStepKey(title.value(), static_cast<int>(args.number_or(1, 0))));
  });
  ops.add("frame.onboardingDefaultTopicKey", [](Services&, const Json& params) -> Result<Json> {
    // The argument is passed on whatever its JSON type.
    return Json(frame::onboardingDefaultTopicKey(Args(params).at(0)));
  });
  ops.add("frame.recordOnboardingConsent", [](Services& services, const Json& params) -> Result<Json> {
    auto choice = consent_arg(params, 0);
    if (!choice.ok()) return choice.status();
    // The choice is validated here, before the store is involved.
    return frame::recordOnboardingConsent(services.store(), choice.value());
  });
  // options: {startTopic, consentChoice, stepIndex, locale}
  ops.add("frame.completeOnboarding", [](Services& services, const Json& params) -> Result<Json> {
    Json options = Args(params).at(0);
    // Any non-object, including a missing argument, is rejected before any field is read.
    if (!options.is_object()) return Status::InvalidArgument("argument 1 must be an options record");
    frame::OnboardingCompletion completion;
    const Json& topic = options.value("startTopic", Json(""));
    // A missing startTopic reads as "" and a missing consentChoice as "allow". A null startTopic
    // is accepted and also becomes "".
    const Json& consent = options.value("consentChoice", Json("allow"));
    if (!topic.is_string() && !topic.is_null()) return Status::InvalidArgument("startTopic must be a string");
    // Here consentChoice only has to be a string; consent_arg is not applied to it.
    if (!consent.is_string()) return Status::InvalidArgument("consentChoice must be a string");
    completion.start_topic = topic.is_string() ? topic.get<std::string>() : "";
    completion.consent_choice = consent.get<std::string>();
    const Json& index = options.value("stepIndex", Json(0));
    // A stepIndex that is not a number becomes 0.
    completion.step_index = index.is_number() ? index.get<int>() : 0;
    const Json& locale = options.value("locale", Json());
    // A string locale is used as given, without toSupportedLocale; otherwise the current locale is
    // used.
    completion.locale = locale.is_string() ? locale.get<std::string>() : i18n::current_locale(services);
    return frame::completeOnboarding(services.store(), completion, "general");
  });

  // The person's AI data consent as Settings shows and changes it ("allow", "decline", or null
  // when nothing was chosen yet).
  ops.add("frame.getAiDataConsent", [](Services& services, const Json&) -> Result<Json> {
    auto stored = local_model::readAiDataConsent(services.store());
    if (!stored.ok()) return stored.status();
    std::string choice = frame::normalizeConsentChoice(stored.value());
    // normalizeConsentChoice answers empty when there is no usable choice, and that becomes null.
    return choice.empty() ? Json(nullptr) : Json(choice);
  });
  ops.add("frame.setAiDataConsent", [](Services& services, const Json& params) -> Result<Json> {
    auto choice = consent_arg(params, 0);
    if (!choice.ok()) return choice.status();
    // The emit comes only after the write succeeds, so listeners never hear of a choice that was
    // not stored.
    IVRA_TRY_STATUS(local_model::writeAiDataConsent(services.store(), choice.value()));
    services.emit("frame.aiDataConsentChanged", Json{{"choice", choice.value()}});
    return Json(choice.value());
  });

  ops.add("frame.getRecordedShareCount", [](Services& services, const Json&) -> Result<Json> {
    // The count comes back directly; this operation has no error path.
    return Json(frame::readRecordedShareCount(services.store()));
  });
  ops.add("frame.incrementRecordedShareCount", [](Services& services, const Json&) -> Result<Json> {
    auto count = frame::incrementRecordedShareCount(services.store());
    if (!count.ok()) return count.status();
    return Json(count.value());
  });
  // The Settings texts of `keys` in the current language, each through the Settings text rule
  // with `params`.
  ops.add("frame.getSettingsTexts", [](Services& services, const Json& params) -> Result<Json> {
    Args args(params);
    auto keys = args.string_list(0);
    if (!keys.ok()) return keys.status();
    // Fill values default to an empty object.
    Json fill = args.object_or_empty(1);
    std::string locale = i18n::current_locale(services);
    Json texts = Json::object();
    // The answer is an object keyed by text key, so a key asked for twice appears once.
    for (const auto& key : keys.value()) texts[key] = frame::settingsText(locale, key, fill);
    return texts;
  });
  ops.add("frame.getSupportSettings", [](Services& services, const Json&) -> Result<Json> {
    return frame::supportSettings(services).to_json();
  });
  ops.add("frame.buildSupportMailLink", [](Services& services, const Json& params) -> Result<Json> {
    auto subject = Args(params).string(0);
    if (!subject.ok()) return subject.status();
    // The support address is read from the support settings on every call.
    auto link = frame::buildSupportMailLink(frame::supportSettings(services).supportEmail, subject.value());
    if (!link.ok()) return link.status();
    return Json(link.value());
  });
  ops.add("frame.openOutsideAddress", [](Services&, const Json& params) -> Result<Json> {
    auto address = Args(params).string(0);
    if (!address.ok()) return address.status();
    // An address that may not leave the application is refused; one that no application could
    // open answers {opened: false}, so the page can show what to dial or visit instead.
    Status opened = frame::openOutsideAddress(address.value());
    // Only InvalidArgument becomes a rejection; any other error code is answered as {opened:
    // false}.
    if (opened.code() == StatusCode::kInvalidArgument) return opened;
    return Json{{"opened", opened.ok()}};
  });
  ops.add("frame.readProfileCard",
          [](Services& services, const Json&) -> Result<Json> { return frame::readProfileCard(services.store()); });
}

}  // namespace ivra
