// The person's name and contact details as kept on this device: "profile.first_name",
// "profile.last_name", "profile.name", "user-first-name" (the older first-name key, still written
// for older readers), "profile.email", "profile.birthday" and "profile.avatar.uri". Only this
// module names those keys; the profile screen's rules and every reader of a name call it.
#pragma once

#include <optional>
#include <string>

#include "runtime/status.h"

namespace ivra {
class KvStore;
}

namespace ivra::frame {

// The stored values as they are ("" for an absent key, no avatar when none is stored).
struct StoredProfile {
  std::string firstName;
  std::string lastName;
  std::string fullName;
  std::string legacyFirstName;
  std::string email;
  std::string birthday;
  std::optional<std::string> avatarUri;
};

// Fails only when the store cannot be read.
Result<StoredProfile> readStoredProfile(KvStore& store);
// Writes every field in one commit; an absent avatar removes the stored one.
Status writeStoredProfile(KvStore& store, const StoredProfile& profile);
// The name to greet the person by: the first name, else the older first-name key, else the first
// word of the whole name, trimmed; "" when none is stored or the store cannot be read.
std::string storedGreetingName(KvStore& store);

}  // namespace ivra::frame
