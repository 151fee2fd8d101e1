// Bridge operations of the cloud binding and of sign-in. Account operations answer
// {"ok": true, "user": ...} or {"ok": false, "code": "auth/...", "message": ...} so that the page
// receives the service's error code unchanged; tokens never appear in any answer.
#include "account/auth_client.h"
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

  // [{email, password, profile, stepKey}]
  table.add_async("account.signUpWithEmail", [](Services& services, const Json& params, Completion done) {
    Json options = Args(params).object_or_empty(0);
    signUpWithEmail(services, text_field(options, "email"), text_field(options, "password"),
                    display_name_of(options.value("profile", Json::object())),
                    [&services, done](std::optional<AuthError> error) { done(outcome_json(services, error)); });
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
  // [provider, stepKey]: the pop-up flow needs the host's window and is not available yet.
  table.add_async("account.signInWithProvider", [](Services& services, const Json& params, Completion done) {
    std::string provider = Args(params).string_or(0, "");
    if (!cloud::binding(services).configured) {
      done(outcome_json(services, not_configured_error()));
      return;
    }
    if (provider != "google" && provider != "apple") {
      done(Json{{"ok", false}, {"code", "auth/argument-error"}, {"message", "Unsupported provider: " + provider}});
      return;
    }
    done(Json{{"ok", false},
              {"code", "auth/operation-not-supported-in-this-environment"},
              {"message", "Firebase: Error (auth/operation-not-supported-in-this-environment)."}});
  });
  table.add_async("account.signOut", [](Services& services, const Json&, Completion done) {
    signOut(services, [&services, done](std::optional<AuthError> error) { done(outcome_json(services, error)); });
  });
}

}  // namespace ivra::account
