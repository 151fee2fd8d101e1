/*
 * Maps requested paths to embedded files with content types, and photo requests to files in the
 * data folder. resolve_asset drops one trailing slash, percent-decodes, then tries the path, the
 * path plus .html, its index.html, and finally the entry page; the first match wins.
 * content_type_for picks a type by the first matching suffix, else a generic binary type.
 * resolve_photo_path answers only paths under the photo prefix whose name passes the core's
 * photo-name check.
 */
#include "host/src/asset_resolver.h"

#include <filesystem>
#include <system_error>

#include "threads/chat_photos.h"
#include "runtime/text.h"

namespace ivra::host {

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string content_type_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},       {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".json", "application/json"}, {".css", "text/css"},        {".png", "image/png"},
      {".ico", "image/x-icon"},     {".svg", "image/svg+xml"},    {".jpg", "image/jpeg"},
      {".ttf", "font/ttf"},         {".woff", "font/woff"},       {".woff2", "font/woff2"},
      {".eot", "application/vnd.ms-fontobject"}, {".wav", "audio/wav"}, {".txt", "text/plain"},
  };
  for (const auto& [extension, type] : kTypes) {
    if (ends_with(path, extension)) return std::string(type);
  }
  return "application/octet-stream";
}

ResolvedAsset resolve_asset(const EmbeddedTable& table, std::string_view requested_path) {
  std::string_view raw = requested_path;
  // Only one trailing slash is removed, and before decoding, so "/guide/" and "/guide" try the
  // same candidates.
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = text::percent_decode(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // The table's own paths carry the leading "/".
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  // For example, "/guide" tries /guide, /guide.html, /guide/index.html, then /index.html; the type
  // comes from the matched candidate, so the fallback is served as text/html.
  for (const auto& candidate : candidates) {
    if (const EmbeddedFile* file = table.find("/" + candidate)) {
      return ResolvedAsset{file, "/" + candidate, content_type_for(candidate)};
    }
  }
  return ResolvedAsset{};
}

bool is_photo_request(std::string_view requested_path) {
  return requested_path.substr(0, kPhotoRoutePrefix.size()) == kPhotoRoutePrefix;
}

std::string resolve_photo_path(const std::string& data_dir, std::string_view requested_path) {
  if (data_dir.empty() || !is_photo_request(requested_path)) return "";
  std::string_view name = requested_path.substr(kPhotoRoutePrefix.size());
  if (!conversation::isIvraChatPhotoName(name)) return "";
  namespace fs = std::filesystem;
  fs::path path = fs::path(data_dir) / conversation::IVRA_CHAT_PHOTO_FOLDER / std::string(name);
  std::error_code error;
  // symlink_status does not follow links, so a symbolic link fails is_regular_file and is refused.
  fs::file_status status = fs::symlink_status(path, error);
  if (error || !fs::is_regular_file(status)) return "";
  return path.string();
}

}  // namespace ivra::host
