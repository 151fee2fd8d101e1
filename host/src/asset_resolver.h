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
std::string content_type_for(std::string_view path);

}  // namespace ivra::host
