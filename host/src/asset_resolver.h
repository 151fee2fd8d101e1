// Serving the embedded user interface: a requested path resolves to one file of the asset
// table, with the entry page as the last fallback, so every route path shows the application.
// The table is the only source: nothing is read from the file system.
#pragma once

#include <string>
#include <string_view>

#include "runtime/embedded.h"

namespace ivra::host {

struct ResolvedAsset {
  const EmbeddedFile* file = nullptr;  // null: "asset not found"
  std::string served_path;
  std::string content_type;
};

ResolvedAsset resolve_asset(const EmbeddedTable& table, std::string_view requested_path);

// Photo notes live outside the asset table, in the data folder. A request under "/photos/" is
// answered from there and never falls back to the entry page.
inline constexpr std::string_view kPhotoRoutePrefix = "/photos/";
bool is_photo_request(std::string_view requested_path);
// The file a photo request names: "<data_dir>/photos/<name>" when <name> is exactly one photo name
// as the core makes them (no decoding, no separators, no dots beyond ".jpg") and that path is a
// regular file (a symbolic link is refused). "" otherwise.
std::string resolve_photo_path(const std::string& data_dir, std::string_view requested_path);
std::string content_type_for(std::string_view path);

}  // namespace ivra::host
