/*
 * Checks that a chat photo name or address has exactly the shape this module generates, so that
 * anything else can be turned away before it is served or shown.
 */
#include "threads/chat_photos.h"

#include <algorithm>

namespace ivra::conversation {

bool isIvraChatImageUri(std::string_view uri) {
  std::string_view prefix = IVRA_CHAT_PHOTO_URI_PREFIX;
  // An empty address passes, so a message that carries an empty image address keeps it.
  if (uri.empty()) return true;
  return uri.substr(0, prefix.size()) == prefix && isIvraChatPhotoName(uri.substr(prefix.size()));
}

bool isIvraChatPhotoName(std::string_view name) {
  constexpr std::string_view kPrefix = "photo-";
  constexpr std::string_view kSuffix = ".jpg";
  // A name needs at least one character between the affixes and at most 64 in all; for example,
  // "photo-1-a.jpg" (13 characters) passes.
  if (name.size() <= kPrefix.size() + kSuffix.size() || name.size() > 64) return false;
  if (name.substr(0, kPrefix.size()) != kPrefix || name.substr(name.size() - kSuffix.size()) != kSuffix) return false;
  std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  size_t dash = middle.find('-');
  // A middle with no dash, or with an empty part on either side, fails. Only the first dash splits
  // it, so "12-a-b" fails because its suffix contains a dash.
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == middle.size()) return false;
  std::string_view digits = middle.substr(0, dash);
  std::string_view suffix = middle.substr(dash + 1);
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto is_base36 = [&](char c) { return is_digit(c) || (c >= 'a' && c <= 'z'); };
  return std::all_of(digits.begin(), digits.end(), is_digit) && std::all_of(suffix.begin(), suffix.end(), is_base36);
}

}  // namespace ivra::conversation
