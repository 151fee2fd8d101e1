/*
 * Keeps the profile both in the local key store and in the cloud document "profiles/{uid}", and
 * runs the profile step after sign-in or sign-up. Local reads and writes go through
 * readLocalProfile and writeLocalProfile, with names trimmed and capped on every write; cloud
 * writes go through pushProfileToRemote, which first uploads a picture that is not a remote
 * address and then merges the fields with upsert. kProfileSyncedUidKey records the account the
 * local profile was last synced with, and local_belongs_to checks it so local data only goes up
 * into that account or when no account is recorded. Both steps finish in run_sync_for, which turns
 * the failed module names into one text.
 */
#include "account/profile.h"

#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>

#include "services/signin/auth_client.h"
#include "conversation/chat_screen.h"
#include "frame/profile_store.h"
#include "frame/store/key_catalogue.h"
#include "frame/store/kv_store.h"
#include "runtime/services.h"
#include "runtime/text.h"
#include "services/cloud/cloud_binding.h"
#include "services/documents/documents_client.h"
#include "services/storage/storage_client.h"
#include "runtime/json_fields.h"

namespace ivra::account {

namespace {


// Splits at whitespace runs with no empty pieces; "  Ana  Maria Lopez " gives three words.
std::vector<std::string> split_blanks(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

// Joined name for the full-name key; the outer trim drops the space when one side is empty, so
// "Ana" and "" give "Ana".
std::string joined_name(const std::string& first, const std::string& last) {
  return text::trim(text::trim(first) + " " + text::trim(last));
}

// Applied before every local and cloud write: names are trimmed, then cut to kProfileNameLimit
// UTF-16 units; other texts are trimmed; a blank picture becomes none, so "" is never stored as a
// picture.
ProfileFields normalised(ProfileFields fields) {
  fields.firstName = text::utf16_prefix(text::trim(fields.firstName), kProfileNameLimit);
  fields.lastName = text::utf16_prefix(text::trim(fields.lastName), kProfileNameLimit);
  fields.email = text::trim(fields.email);
  fields.birthday = text::trim(fields.birthday);
  if (fields.avatarUri) {
    std::string trimmed = text::trim(*fields.avatarUri);
    fields.avatarUri = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
  }
  return fields;
}

ProfileFields fields_from_json(const Json& data) {
  ProfileFields fields;
  fields.firstName = str(data, "firstName");
  fields.lastName = str(data, "lastName");
  fields.email = str(data, "email");
  fields.birthday = str(data, "birthday");
  std::string avatar = str(data, "avatarUri");
  // When str gives an empty avatarUri the picture stays unset rather than holding "".
  if (!avatar.empty()) fields.avatarUri = avatar;
  return fields;
}

Result<documents::DocumentPath> profile_path(const std::string& uid) {
  return documents::DocumentPath::of({"profiles", uid});
}

// The file of a picture kept in the data folder's photo folder, for the upload.
std::string upload_source_of(Services& services, const std::string& uri) {
  // A chat photo URI maps to its file under data_dir and the photo folder, the prefix replaced by
  // the folder path; other URIs, or an empty data folder, pass through unchanged.
  std::string prefix = conversation::IVRA_CHAT_PHOTO_URI_PREFIX;
  if (uri.rfind(prefix, 0) != 0 || services.data_dir().empty()) return uri;
  return (std::filesystem::path(services.data_dir()) / conversation::IVRA_CHAT_PHOTO_FOLDER / uri.substr(prefix.size()))
      .string();
}

// Whether local records may go up into `uid`: they were last synced with it, or with nobody.
Result<bool> local_belongs_to(KvStore& store, const std::string& uid) {
  auto synced = store.getItem(kProfileSyncedUidKey);
  if (!synced.ok()) return synced.status();
  // True when nothing is recorded, the record is empty, or it equals uid; a read failure comes
  // back as its status.
  return !synced.value() || synced.value()->empty() || *synced.value() == uid;
}

Status remember_synced(KvStore& store, const std::string& uid) {
  KvStore::Group group(store);
  // The write sits in a KvStore::Group that is committed only when setItem succeeded.
  Status s = store.setItem(kProfileSyncedUidKey, uid);
  if (!s.ok()) return s;
  return group.commit();
}

// Puts fields that came from (or went to) the cloud into the local keys, keeping the local copy
// of an uploaded picture for display.
Status take_into_local(Services& services, const ProfileFields& fields, const std::optional<std::string>& local_picture) {
  KvStore& store = services.store();
  KvStore::Group group(store);
  Status s = writeLocalProfile(store, fields);
  // The local copy is remembered only when the picture now stored is a remote address, so the
  // display can map that address back to the file it was uploaded from.
  if (s.ok() && local_picture && fields.avatarUri && cloud::isRemoteUri(*fields.avatarUri)) {
    s = store.setItem(kProfileAvatarLocalKey, Json{{"remote", *fields.avatarUri}, {"local", *local_picture}}.dump());
  }
  if (!s.ok()) return s;
  return group.commit();
}

void upsert(Services& services, const std::string& uid, const ProfileFields& fields,
            std::function<void(Result<ProfileFields>)> done) {
  auto path = profile_path(uid);
  if (!path.ok()) return done(path.status());
  // A missing picture is sent as null so the merge clears the cloud picture; updatedAt comes from
  // the server timestamp.
  Json data = {{"firstName", fields.firstName},
               {"lastName", fields.lastName},
               {"email", fields.email},
               {"avatarUri", fields.avatarUri ? Json(*fields.avatarUri) : Json(nullptr)},
               {"birthday", fields.birthday},
               {"updatedAt", documents::server_timestamp()}};
  documents::SetOptions options;
  // Merging leaves cloud fields not named in data untouched.
  options.merge = true;
  documents::set(services, path.value(), std::move(data), options, [fields, done](Status status) {
    if (!status.ok()) return done(status);
    // On success the caller receives the fields that were sent, not a fresh read of the document.
    done(fields);
  });
}

}  // namespace

Json ProfileFields::to_json() const {
  return Json{{"firstName", firstName},
              {"lastName", lastName},
              {"email", email},
              {"birthday", birthday},
              {"avatarUri", avatarUri ? Json(*avatarUri) : Json(nullptr)}};
}

Result<ProfileFields> readLocalProfile(KvStore& store) {
  auto stored = frame::readStoredProfile(store);
  if (!stored.ok()) return stored.status();
  const frame::StoredProfile& found = stored.value();
  ProfileFields fields;
  fields.firstName = text::trim(found.firstName);
  fields.lastName = text::trim(found.lastName);
  // Both name keys empty: the full name split at blanks gives the first word as first name and the
  // rest joined by single spaces, so "Ana Maria Lopez" gives "Ana" and "Maria Lopez"; with no
  // words the legacy first name is used.
  if (fields.firstName.empty() && fields.lastName.empty()) {
    auto words = split_blanks(found.fullName);
    if (!words.empty()) {
      fields.firstName = words[0];
      for (size_t i = 1; i < words.size(); ++i) fields.lastName += (i > 1 ? " " : "") + words[i];
    } else {
      fields.firstName = text::trim(found.legacyFirstName);
    }
  }
  fields.email = text::trim(found.email);
  fields.birthday = text::trim(found.birthday);
  if (found.avatarUri && !found.avatarUri->empty()) fields.avatarUri = found.avatarUri;
  return fields;
}

Status writeLocalProfile(KvStore& store, const ProfileFields& given) {
  // Normalising here means every local write stores trimmed, capped names and the joined name
  // built from them.
  ProfileFields fields = normalised(given);
  return frame::writeStoredProfile(store, frame::StoredProfile{fields.firstName, fields.lastName,
                                                              joined_name(fields.firstName, fields.lastName),
                                                              fields.firstName, fields.email, fields.birthday,
                                                              fields.avatarUri});
}

bool isProfileEmailValid(const std::string& email) {
  if (email.empty()) return true;
  // Some run of non-blanks, "@", non-blanks, ".", non-blanks.
  for (const auto& word : split_blanks(email)) {
    size_t at = word.find('@');
    while (at != std::string::npos) {
      if (at > 0) {
        size_t dot = word.find('.', at + 2);
        if (dot != std::string::npos && dot + 1 < word.size()) return true;
      }
      at = word.find('@', at + 1);
    }
  }
  return false;
}

bool isProfileBirthdayValid(const std::string& birthday, const std::string& today) {
  if (birthday.empty()) return true;
  // Exactly ten characters with dashes at places 4 and 7 and digits elsewhere, so stoi only ever
  // sees digits.
  if (birthday.size() != 10 || birthday[4] != '-' || birthday[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!std::isdigit(static_cast<unsigned char>(birthday[i]))) return false;
  }
  int year = std::stoi(birthday.substr(0, 4));
  int month = std::stoi(birthday.substr(5, 2));
  int day = std::stoi(birthday.substr(8, 2));
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  // Gregorian leap rule: 2000 and 2024 give February 29 days, 1900 gives 28.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  // String comparison works as date comparison because both are zero-padded "YYYY-MM-DD";
  // "2024-02-29" passes only when today is that day or later.
  return day <= last && year >= 1900 && birthday <= today;
}

void fetchRemoteProfile(Services& services, const std::string& uid,
                        std::function<void(Result<std::optional<ProfileFields>>)> done) {
  auto path = profile_path(uid);
  if (!path.ok()) return done(path.status());
  documents::get(services, path.value(), [done](Result<documents::Snapshot> snapshot) {
    if (!snapshot.ok()) return done(snapshot.status());
    // A missing document, or data that is not an object, counts as no cloud profile rather than an
    // error.
    if (!snapshot.value().exists || !snapshot.value().data.is_object()) return done(std::optional<ProfileFields>());
    done(std::optional<ProfileFields>(fields_from_json(snapshot.value().data)));
  });
}

void pushProfileToRemote(Services& services, const std::string& uid, ProfileFields given,
                         std::function<void(Result<ProfileFields>)> done, bool into_local) {
  ProfileFields fields = normalised(std::move(given));
  // No picture or an already remote one: merge the fields directly.
  if (!fields.avatarUri || cloud::isRemoteUri(*fields.avatarUri)) {
    upsert(services, uid, fields, [&services, done, into_local](Result<ProfileFields> written) {
      // The local write's status is ignored; done reports only the cloud result.
      if (written.ok() && into_local) (void)take_into_local(services, written.value(), std::nullopt);
      done(std::move(written));
    });
    return;
  }
  std::string local = *fields.avatarUri;
  // The picture is uploaded from its file; the cloud document then gets the download URL, while
  // the local URI is kept so take_into_local can remember it.
  storage::ProfileAvatarUpload upload{uid, upload_source_of(services, local), ""};
  storage::uploadUserProfileAvatarFromUri(
      services, upload, [&services, uid, fields, local, done, into_local](Result<storage::UploadResult> uploaded) mutable {
        if (!uploaded.ok()) return done(uploaded.status());
        fields.avatarUri = uploaded.value().downloadUrl;
        upsert(services, uid, fields, [&services, local, done, into_local](Result<ProfileFields> written) {
          if (written.ok() && into_local) (void)take_into_local(services, written.value(), local);
          done(std::move(written));
        });
      });
}

namespace {
// Per-services flag through which a sign-up in progress keeps the sign-in hook from running its
// own step.
struct SignUpHold {
  bool held = false;
};
void run_sync_for(Services& services, const std::string& uid, bool force,
                  std::function<void(std::optional<std::string>)> done);
}  // namespace

bool& profileStepHeldBySignUp(Services& services) { return services.state<SignUpHold>().held; }

void runSignUpProfileStep(Services& services, const ProfileFields& typed,
                          std::function<void(std::optional<std::string>)> done) {
  auto user = current_user(services);
  // No signed-in user: nothing to do and no error.
  if (!user) return done(std::nullopt);
  std::string uid = user->uid;
  auto local = readLocalProfile(services.store());
  auto ours = local_belongs_to(services.store(), uid);
  // When the local profile or its owner cannot be read the profile part is skipped and only the
  // sync runs.
  if (!local.ok() || !ours.ok()) return run_sync_for(services, uid, false, done);
  // Starts from the local profile only when it is this account's, so another account's birthday
  // and picture are not sent; the typed names and e-mail replace the rest.
  ProfileFields fields = ours.value() ? local.value() : ProfileFields{};
  fields.firstName = typed.firstName;
  fields.lastName = typed.lastName;
  fields.email = typed.email;
  bool own = ours.value();
  if (own) (void)writeLocalProfile(services.store(), fields);
  // Another account's local profile stays as it is and stays theirs.
  pushProfileToRemote(
      services, uid, fields,
      [&services, uid, own, done](Result<ProfileFields> written) {
        // The owner is recorded only after this account's own profile was pushed successfully; the
        // sync runs either way.
        if (written.ok() && own) (void)remember_synced(services.store(), uid);
        run_sync_for(services, uid, false, done);
      },
      own);
}

namespace {
void run_sync_for(Services& services, const std::string& uid, bool force,
                  std::function<void(std::optional<std::string>)> done) {
  auto& sync = authHooks().runCloudSyncForUser;
  // Without a registered sync hook the step counts as succeeded.
  if (!sync) return done(std::nullopt);
  sync(services, uid, force, [done](std::vector<std::string> failed) {
    if (failed.empty()) return done(std::nullopt);
    std::string list;
    for (const auto& module : failed) list += (list.empty() ? "" : ", ") + module;
    // Failed modules ["a", "b"] give "Cloud sync failed for required modules: a, b".
    done("Cloud sync failed for required modules: " + list);
  });
}
}  // namespace

void runProfileAndSyncStep(Services& services, bool force, std::function<void(std::optional<std::string>)> done) {
  auto user = current_user(services);
  // Also nothing to do when the cloud binding is not configured.
  if (!user || !cloud::binding(services).configured) return done(std::nullopt);
  std::string uid = user->uid;
  auto run_sync = [&services, uid, force, done]() { run_sync_for(services, uid, force, done); };
  fetchRemoteProfile(services, uid, [&services, uid, run_sync](Result<std::optional<ProfileFields>> remote) {
    // Failures of the profile part are swallowed; the sync still runs.
    if (!remote.ok()) return run_sync();
    auto local = readLocalProfile(services.store());
    auto ours = local_belongs_to(services.store(), uid);
    if (!local.ok() || !ours.ok()) return run_sync();
    auto finish = [&services, uid, run_sync](Result<ProfileFields> result) {
      if (result.ok()) (void)remember_synced(services.store(), uid);
      run_sync();
    };
    // A cloud profile wins, except when the local profile is this account's and holds a non-remote
    // picture different from the cloud's; then the cloud fields go back up with only the picture
    // replaced, uploading it.
    if (remote.value()) {
      const ProfileFields& cloud = *remote.value();
      const auto& picture = local.value().avatarUri;
      if (ours.value() && picture && !cloud::isRemoteUri(*picture) && picture != cloud.avatarUri) {
        ProfileFields picture_only = cloud;
        picture_only.avatarUri = picture;
        return pushProfileToRemote(services, uid, picture_only, finish);
      }
      // Otherwise the cloud fields overwrite the local keys; a failed local write skips recording
      // the owner but the sync still runs.
      Status taken = take_into_local(services, cloud, std::nullopt);
      return finish(taken.ok() ? Result<ProfileFields>(cloud) : Result<ProfileFields>(taken));
    }
    // No cloud profile yet: only this account's own (or never synced) local profile goes up.
    if (!ours.value()) return run_sync();
    // No cloud profile and the local one is this account's or unclaimed: push it, and record the
    // owner on success.
    pushProfileToRemote(services, uid, local.value(), finish);
  });
}

}  // namespace ivra::account
