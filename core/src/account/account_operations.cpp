// Bridge operations of the cloud binding and of sign-in. Account operations answer
// {"ok": true, "user": ...} or {"ok": false, "code": "auth/...", "message": ...} so that the page
// receives the service's error code unchanged; tokens never appear in any answer.
#include "account/account_access.h"
#include "account/profile.h"
#include "account/provider_sign_in.h"
#include "frame/i18n/i18n.h"
#include "services/signin/auth_client.h"
#include "runtime/operations.h"
#include "runtime/services.h"
#include "services/cloud/cloud_binding.h"

namespace ivra::account {

namespace {

Json outcome_json(Services& services, const std::optional<AuthError>& error) {
  if (error) return Json{{"ok", false}, {"code", error->code}, {"message", error->message}};
  auto user = current_user(services);
  return Json{{"ok", true}, {"user", user ? user->to_json() : Json(nullptr)}};
}

std::string text_field(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t begin = 0;
  while (begin < text.size() && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  return text.substr(begin);
}

// The non-empty names of a profile joined by one blank.
std::string display_name_of(const Json& profile) {
  std::string first = trimmed(text_field(profile, "firstName"));
  std::string last = trimmed(text_field(profile, "lastName"));
  if (first.empty()) return last;
  if (last.empty()) return first;
  return first + " " + last;
}

std::string setting_or_empty(const char* key) {
  auto value = cloud::lookup_setting(cloud::process_setting_sources(), key);
  return value && cloud::isRemoteUri(*value) ? *value : "";
}

}  // namespace

IVRA_REGISTER_OPERATIONS(table) {
  table.add("account.hasFirebaseConfig",
            [](Services& services, const Json&) -> Result<Json> { return Json(cloud::binding(services).configured); });
  table.add("account.missingFirebaseConfigKeys", [](Services& services, const Json&) -> Result<Json> {
    return Json(cloud::binding(services).missing_config_keys);
  });
  table.add("account.getFirebaseRuntimeReadiness", [](Services& services, const Json&) -> Result<Json> {
    return cloud::getFirebaseRuntimeReadiness(cloud::binding(services));
  });
  table.add("account.getSyncReadiness", [](Services& services, const Json&) -> Result<Json> {
    return auth_state(services)["syncReadiness"];
  });
  table.add("account.getAuthState", [](Services& services, const Json&) -> Result<Json> { return auth_state(services); });
  table.add("account.getCurrentUser", [](Services& services, const Json&) -> Result<Json> {
    auto user = current_user(services);
    return user ? user->to_json() : Json(nullptr);
  });
  table.add("account.isRemoteUri", [](Services&, const Json& params) -> Result<Json> {
    return Json(cloud::isRemoteUri(Args(params).string_or(0, "")));
  });
  // [name, contentType?] -> {contentType, extension}: the given content type, else the one the
  // name implies; the extension always follows the content type.
  table.add("account.resolveUploadContentType", [](Services&, const Json& params) -> Result<Json> {
    Args args(params);
    std::string given = args.string_or(1, "");
    std::string content_type = given.empty() ? cloud::content_type_for_name(args.string_or(0, "")).content_type : given;
    return Json{{"contentType", content_type}, {"extension", cloud::extension_for_content_type(content_type)}};
  });
  // [{userId, contentType}] -> "users/{userId}/profile/avatar/{unique}{extension}"
  table.add("account.buildProfileAvatarStoragePath", [](Services& services, const Json& params) -> Result<Json> {
    Json options = Args(params).object_or_empty(0);
    auto path = cloud::profile_avatar_storage_path(text_field(options, "userId"), cloud::random_uuid(services.random()),
                                                   cloud::extension_for_content_type(text_field(options, "contentType")));
    if (!path.ok()) return path.status();
    return Json(path.value());
  });
  // [{userId, kind, entryId, contentType}] -> "users/{userId}/attachments/{kind}/{entryId}/{unique}{extension}"
  table.add("account.buildAttachmentStoragePath", [](Services& services, const Json& params) -> Result<Json> {
    Json options = Args(params).object_or_empty(0);
    auto path = cloud::attachment_storage_path(text_field(options, "userId"), text_field(options, "kind"),
                                               text_field(options, "entryId"), cloud::random_uuid(services.random()),
                                               cloud::extension_for_content_type(text_field(options, "contentType")));
    if (!path.ok()) return path.status();
    return Json(path.value());
  });

  // [{email, password, profile, stepKey}]: the profile's names and e-mail go to the new
  // account's cloud profile, then the sync runs.
  table.add_async("account.signUpWithEmail", [](Services& services, const Json& params, Completion done) {
    Json options = Args(params).object_or_empty(0);
    Json profile = options.value("profile", Json::object());
    ProfileFields typed;
    typed.firstName = trimmed(text_field(profile, "firstName"));
    typed.lastName = trimmed(text_field(profile, "lastName"));
    typed.email = trimmed(text_field(profile, "email"));
    profileStepHeldBySignUp(services) = true;
    signUpWithEmail(services, text_field(options, "email"), text_field(options, "password"), display_name_of(profile),
                    [&services, typed, done](std::optional<AuthError> error) {
                      // The step after sign-in was posted when the session began; the release is
                      // posted after it, so that step is skipped and this one runs instead.
                      services.scheduler().post([&services] { profileStepHeldBySignUp(services) = false; });
                      done(outcome_json(services, error));
                      if (!error) {
                        runSignUpProfileStep(services, typed, [&services](std::optional<std::string>) {
                          services.emit("account.profileChanged", Json(nullptr));
                        });
                      }
                    });
  });
  // [{email, password, stepKey}]
  table.add_async("account.signInWithEmail", [](Services& services, const Json& params, Completion done) {
    Json options = Args(params).object_or_empty(0);
    signInWithEmail(services, text_field(options, "email"), text_field(options, "password"),
                    [&services, done](std::optional<AuthError> error) { done(outcome_json(services, error)); });
  });
  // [stepKey]
  table.add_async("account.signInAnonymously", [](Services& services, const Json&, Completion done) {
    signInAnonymously(services, [&services, done](std::optional<AuthError> error) { done(outcome_json(services, error)); });
  });
  // [provider, options?]: {"openBrowser": false} answers the authorisation address it would open
  // ({ok, authorizationUrl, state, redirectUri, returnAddress, codeChallenge}) and keeps no
  // listener; otherwise the browser opens and the answer comes when the person is back.
  table.add_async("account.signInWithProvider", [](Services& services, const Json& params, Completion done) {
    Args args(params);
    auto provider = args.string(0);
    if (!provider.ok()) return done(provider.status());
    ProviderStartOptions options;
    if (args.has(1) && args.at(1).is_object()) {
      const Json& given = args.at(1);
      auto open = given.find("openBrowser");
      if (open != given.end() && !open->is_boolean()) return done(Status::InvalidArgument("openBrowser must be a boolean"));
      if (open != given.end()) options.open_browser = open->get<bool>();
    }
    signInWithProvider(services, provider.value(), options,
                       [&services, done](std::optional<AuthError> error, Json started) {
                         Json answer = outcome_json(services, error);
                         if (!error && started.is_object()) {
                           for (auto& [key, value] : started.items()) answer[key] = value;
                         }
                         done(answer);
                       });
  });
  // [] -> whether a sign-in was waiting for the browser (it then answers "auth_cancelled").
  table.add("account.cancelProviderSignIn",
            [](Services& services, const Json&) -> Result<Json> { return Json(cancelProviderSignIn(services)); });
  // [provider, redirectAddress]
  table.add_async("account.completeProviderSignIn", [](Services& services, const Json& params, Completion done) {
    Args args(params);
    auto provider = args.string(0);
    if (!provider.ok()) return done(provider.status());
    auto address = args.string(1);
    if (!address.ok()) return done(address.status());
    completeProviderSignIn(services, provider.value(), address.value(),
                           [&services, done](std::optional<AuthError> error) { done(outcome_json(services, error)); });
  });
  // [{mode, email, password, confirmPassword}] -> the text of the first problem, or null.
  table.add("account.validateAccountAccessForm", [](Services& services, const Json& params) -> Result<Json> {
    Json form = Args(params).object_or_empty(0);
    for (const char* key : {"mode", "email", "password", "confirmPassword"}) {
      if (form.contains(key) && !form[key].is_string()) return Status::InvalidArgument(std::string(key) + " must be a text");
    }
    AccessForm access;
    access.mode = text_field(form, "mode") == "signin" ? AccessMode::SignIn : AccessMode::SignUp;
    access.email = text_field(form, "email");
    access.password = text_field(form, "password");
    access.confirm_password = text_field(form, "confirmPassword");
    auto key = validateAccessForm(access);
    if (!key) return Json(nullptr);
    return i18n::translate(services, *key, Json::object());
  });
  // [{code, message}, mode] -> the message to show, or null for none.
  table.add("account.mapAuthErrorMessage", [](Services& services, const Json& params) -> Result<Json> {
    Args args(params);
    Json error = args.object_or_empty(0);
    AccessMode mode = args.string_or(1, "signup") == "signin" ? AccessMode::SignIn : AccessMode::SignUp;
    auto mapped = mapAuthError(text_field(error, "code"), text_field(error, "message"), mode);
    if (mapped.kind == AccessErrorMessage::Kind::None) return Json(nullptr);
    if (mapped.kind == AccessErrorMessage::Kind::Text) return Json(mapped.value);
    return i18n::translate(services, mapped.value, Json::object());
  });
  // [stepKey] -> what the account screen needs besides the sign-in state.
  table.add("account.getAccountAccessSetup", [](Services& services, const Json& params) -> Result<Json> {
    std::string step_key = Args(params).string_or(0, "account_access");
    return Json{{"circleContext", isCircleStepKey(step_key)},
                {"providers", provider_availability(provider_settings())},
                {"sessionKeeping", session_keeping(services)},
                {"termsUrl", setting_or_empty("IVRA_TERMS_URL")},
                {"privacyUrl", setting_or_empty("IVRA_PRIVACY_URL")}};
  });
  table.add_async("account.signOut", [](Services& services, const Json&, Completion done) {
    signOut(services, [&services, done](std::optional<AuthError> error) { done(outcome_json(services, error)); });
  });
}

}  // namespace ivra::account
