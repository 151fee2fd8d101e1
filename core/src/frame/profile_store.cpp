/*
 * Reads and writes the locally stored profile fields as one unit and derives the name used in
 * greetings. Reads fetch all seven keys in one call, and writes go through one store group. The
 * greeting name falls back through the two first-name fields to the first word of the whole name.
 */
#include "frame/profile_store.h"

#include <sstream>

#include "frame/store/key_catalogue.h"
#include "frame/store/kv_store.h"
#include "runtime/text.h"

namespace ivra::frame {

Result<StoredProfile> readStoredProfile(KvStore& store) {
  auto values = store.multiGet({std::string(keys::PROFILE_FIRST_NAME_KEY), std::string(keys::PROFILE_LAST_NAME_KEY),
                                std::string(keys::PROFILE_NAME_KEY), std::string(keys::LEGACY_FIRST_NAME_KEY),
                                std::string(keys::PROFILE_EMAIL_KEY), std::string(keys::PROFILE_BIRTHDAY_KEY),
                                std::string(keys::PROFILE_AVATAR_URI_KEY)});
  if (!values.ok()) return values.status();
  const auto& pairs = values.value();
  // Indices follow the key list above, so adding or reordering a key means changing them; an
  // absent value reads as "".
  auto at = [&](size_t index) { return pairs[index].second.value_or(""); };
  StoredProfile profile{at(0), at(1), at(2), at(3), at(4), at(5), pairs[6].second};
  return profile;
}

Status writeStoredProfile(KvStore& store, const StoredProfile& profile) {
  KvStore::Group group(store);
  IVRA_TRY_STATUS(store.multiSet({{std::string(keys::PROFILE_FIRST_NAME_KEY), profile.firstName},
                                  {std::string(keys::PROFILE_LAST_NAME_KEY), profile.lastName},
                                  {std::string(keys::PROFILE_NAME_KEY), profile.fullName},
                                  {std::string(keys::LEGACY_FIRST_NAME_KEY), profile.legacyFirstName},
                                  {std::string(keys::PROFILE_EMAIL_KEY), profile.email},
                                  {std::string(keys::PROFILE_BIRTHDAY_KEY), profile.birthday}}));
  const std::string avatar(keys::PROFILE_AVATAR_URI_KEY);
  // Runs inside the same group, so a failed avatar write or removal returns before the commit
  // along with the six fields.
  IVRA_TRY_STATUS(profile.avatarUri ? store.setItem(avatar, *profile.avatarUri) : store.removeItem(avatar));
  return group.commit();
}

std::string storedGreetingName(KvStore& store) {
  auto profile = readStoredProfile(store);
  if (!profile.ok()) return "";
  std::string name = text::trim(profile.value().firstName);
  if (name.empty()) name = text::trim(profile.value().legacyFirstName);
  if (name.empty()) {
    std::istringstream words(profile.value().fullName);
    // Extraction skips leading whitespace and stops at the next whitespace, so "  Ana Maria" gives
    // "Ana"; an all-blank name leaves "".
    words >> name;
  }
  return name;
}

}  // namespace ivra::frame
