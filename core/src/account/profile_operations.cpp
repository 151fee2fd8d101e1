// Bridge operations of the profile and of the step after sign-in. Local writes answer at once;
// the cloud copy follows in the background and its failures never reach the screen.
#include "services/signin/auth_client.h"
#include "account/profile.h"
#include "conversation/chat_screen.h"
#include "frame/store/kv_store.h"
#include "runtime/json_limits.h"
#include "runtime/operations.h"
#include "runtime/services.h"
#include "runtime/text.h"
#include "services/cloud/cloud_binding.h"

namespace ivra::account {

namespace {

// The picture the page can show: the app's own copy; a cloud address only through the local
// copy it was uploaded from (the page loads no outside images).
Json display_avatar(KvStore& store, const ProfileFields& fields) {
  if (!fields.avatarUri) return nullptr;
  if (conversation::isIvraChatImageUri(*fields.avatarUri)) return *fields.avatarUri;
  auto kept = store.getItem(kProfileAvatarLocalKey);
  if (!kept.ok() || !kept.value()) return nullptr;
  Json record = parse_json_bounded(*kept.value());
  if (!record.is_object() || record.value("remote", Json()) != *fields.avatarUri) return nullptr;
  Json local = record.value("local", Json());
  return local.is_string() && conversation::isIvraChatImageUri(local.get<std::string>()) ? local : Json(nullptr);
}

Result<Json> profile_answer(Services& services) {
  auto fields = readLocalProfile(services.store());
  if (!fields.ok()) return fields.status();
  return Json{{"profile", fields.value().to_json()}, {"displayAvatar", display_avatar(services.store(), fields.value())}};
}

// Sends the local profile to the signed-in person's cloud document, in the background.
void push_in_background(Services& services) {
  auto user = current_user(services);
  if (!user || !cloud::binding(services).configured) return;
  auto fields = readLocalProfile(services.store());
  if (!fields.ok()) return;
  std::string uid = user->uid;
  pushProfileToRemote(services, uid, fields.value(), [&services, uid](Result<ProfileFields> written) {
    if (!written.ok()) return;
    KvStore::Group group(services.store());
    if (services.store().setItem(kProfileSyncedUidKey, uid).ok()) (void)group.commit();
    services.emit("account.profileChanged", Json(nullptr));
  });
}

Result<std::string> text_member(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::string();
  if (!found->is_string()) return Status::InvalidArgument(std::string(key) + " must be a text");
  return found->get<std::string>();
}

std::string today_of(Services& services) {
  std::tm local = Clock::local_time(services.clock().now_ms());
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return buffer;
}

struct ProfileStart {
  ProfileStart() {
    authHooks().onSignedIn = [](Services& services, const AuthUser&) {
      if (profileStepHeldBySignUp(services)) return;
      runProfileAndSyncStep(services, false, [&services](std::optional<std::string>) {
        services.emit("account.profileChanged", Json(nullptr));
      });
    };
  }
};
const ProfileStart kProfileStart;

}  // namespace

IVRA_REGISTER_OPERATIONS(table) {
  // [] -> {profile: {firstName, lastName, email, birthday, avatarUri}, displayAvatar, today}
  table.add("account.loadProfile", [](Services& services, const Json&) -> Result<Json> {
    auto answer = profile_answer(services);
    if (!answer.ok()) return answer.status();
    Json out = answer.value();
    out["today"] = today_of(services);
    return out;
  });
  // [{email, birthday}] -> {emailValid, birthdayValid}: whether Save may be offered.
  table.add("account.checkProfileForm", [](Services& services, const Json& params) -> Result<Json> {
    Json given = Args(params).object_or_empty(0);
    auto email = text_member(given, "email");
    if (!email.ok()) return email.status();
    auto birthday = text_member(given, "birthday");
    if (!birthday.ok()) return birthday.status();
    return Json{{"emailValid", isProfileEmailValid(text::trim(email.value()))},
                {"birthdayValid", isProfileBirthdayValid(text::trim(birthday.value()), today_of(services))}};
  });
  // [{firstName, lastName, email, birthday}] -> like loadProfile. The picture is changed only
  // through its own operations.
  table.add("account.saveProfile", [](Services& services, const Json& params) -> Result<Json> {
    Json given = Args(params).object_or_empty(0);
    ProfileFields fields;
    for (auto [key, slot] : {std::pair{"firstName", &fields.firstName}, std::pair{"lastName", &fields.lastName},
                             std::pair{"email", &fields.email}, std::pair{"birthday", &fields.birthday}}) {
      auto value = text_member(given, key);
      if (!value.ok()) return value.status();
      *slot = value.value();
    }
    if (!isProfileEmailValid(text::trim(fields.email))) return Status::InvalidArgument("invalid email");
    if (!isProfileBirthdayValid(text::trim(fields.birthday), today_of(services))) {
      return Status::InvalidArgument("birthday must be a past date YYYY-MM-DD");
    }
    auto current = readLocalProfile(services.store());
    if (!current.ok()) return current.status();
    fields.avatarUri = current.value().avatarUri;
    Status written = writeLocalProfile(services.store(), fields);
    if (!written.ok()) return written;
    push_in_background(services);
    return profile_answer(services);
  });
  // [dataUrl] (a square JPEG the page cut from the picked image) -> like loadProfile.
  table.add("account.setProfilePicture", [](Services& services, const Json& params) -> Result<Json> {
    auto data_url = Args(params).string(0);
    if (!data_url.ok()) return data_url.status();
    auto saved = conversation::saveIvraChatPhoto(services, data_url.value());
    if (!saved.ok()) return saved.status();
    auto fields = readLocalProfile(services.store());
    if (!fields.ok()) return fields.status();
    fields.value().avatarUri = saved.value()["imageUri"].get<std::string>();
    Status written = writeLocalProfile(services.store(), fields.value());
    if (!written.ok()) return written;
    push_in_background(services);
    return profile_answer(services);
  });
  table.add("account.removeProfilePicture", [](Services& services, const Json&) -> Result<Json> {
    auto fields = readLocalProfile(services.store());
    if (!fields.ok()) return fields.status();
    fields.value().avatarUri.reset();
    Status written = writeLocalProfile(services.store(), fields.value());
    if (!written.ok()) return written;
    push_in_background(services);
    return profile_answer(services);
  });
  // The step after sign-in, forced; never fails: answers {ok, code?, message?}.
  table.add_async("account.refreshProfile", [](Services& services, const Json&, Completion done) {
    runProfileAndSyncStep(services, true, [done](std::optional<std::string> failure) {
      if (!failure) return done(Json{{"ok", true}});
      done(Json{{"ok", false}, {"code", "cloud_sync_failed"}, {"message", *failure}});
    });
  });
}

}  // namespace ivra::account
