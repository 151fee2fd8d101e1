// The names of the photos a person adds to a chat: files in the photos folder of the data folder,
// addressed from messages by the app's own address. The host serves only such names.
#pragma once

#include <string_view>

namespace ivra::conversation {

inline constexpr const char* IVRA_CHAT_PHOTO_FOLDER = "photos";
inline constexpr const char* IVRA_CHAT_PHOTO_URI_PREFIX = "ivra://app/photos/";
// Whether `name` is a photo file name this module makes: "photo-<digits>-<base36>.jpg". The host
// serves only such names from the photos folder.
bool isIvraChatPhotoName(std::string_view name);
// Empty, or the app's own address of a photo note (IVRA_CHAT_PHOTO_URI_PREFIX + a photo name).
bool isIvraChatImageUri(std::string_view uri);

}  // namespace ivra::conversation
