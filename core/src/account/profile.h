// The person's profile: names, e-mail, birthday and picture, kept in the plain local keys the
// rest of the app reads ("profile.first_name" ...), and for a signed-in person in the cloud
// document "profiles/{uid}". Also the step that runs after every sign-in: the cloud profile and
// the local one are brought together, then the person's modules are synced.
//
// One account's data is not another's: the account the local profile was last synced with is
// remembered, and when a different account signs in nothing local is uploaded into it; the
// cloud's profile (if any) is taken instead.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/status.h"

namespace ivra {
class KvStore;
class Services;
}

namespace ivra::account {

using Json = nlohmann::json;

inline constexpr size_t kProfileNameLimit = 32;
// The account the local profile was last synced with.
inline constexpr const char* kProfileSyncedUidKey = "ivra.profile.synced_uid";
// {"remote": download address, "local": the app's own copy} so the picture can be shown after
// its local location was replaced by the cloud's.
inline constexpr const char* kProfileAvatarLocalKey = "ivra.profile.avatar.local";

struct ProfileFields {
  std::string firstName, lastName, email, birthday;
  std::optional<std::string> avatarUri;
  Json to_json() const;
};

// The profile as the screen shows it: names from their keys, else "profile.name" split at
// blanks (first word, then the rest), else the first name from "user-first-name".
Result<ProfileFields> readLocalProfile(KvStore& store);
// Writes the mirror keys of the fields together ("profile.name" joined and trimmed, the picture
// key removed when there is none).
Status writeLocalProfile(KvStore& store, const ProfileFields& fields);
// Empty, or holding "x@y.z" somewhere with no blanks in it.
bool isProfileEmailValid(const std::string& email);
// "" or a real calendar date "YYYY-MM-DD" not after `today` (same form).
bool isProfileBirthdayValid(const std::string& birthday, const std::string& today);

// The cloud profile of `uid` (nullopt when there is none).
void fetchRemoteProfile(Services& services, const std::string& uid,
                        std::function<void(Result<std::optional<ProfileFields>>)> done);
// Pushes `fields` (a local picture is uploaded first) to "profiles/{uid}" by merging, and puts
// what was written into the local keys (unless `into_local` is false).
void pushProfileToRemote(Services& services, const std::string& uid, ProfileFields fields,
                         std::function<void(Result<ProfileFields>)> done, bool into_local = true);

// The step after sign-in; `done` gets the sync failure text or nothing. Never fails otherwise.
void runProfileAndSyncStep(Services& services, bool force, std::function<void(std::optional<std::string>)> done);

// After a sign-up: the names and e-mail typed on the form become the local profile and go to
// the new account's cloud document (with the birthday and picture only when the local profile
// is not another account's), then the sync runs.
void runSignUpProfileStep(Services& services, const ProfileFields& typed,
                          std::function<void(std::optional<std::string>)> done);

// While set, the step after sign-in is left to the caller (a sign-up runs its own).
bool& profileStepHeldBySignUp(Services& services);

}  // namespace ivra::account
