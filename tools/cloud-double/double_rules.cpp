#include "double_rules.h"

#include <algorithm>
#include <iterator>

namespace ivra::cloud_double {

namespace {

bool is_self(const std::optional<std::string>& uid, const std::string& user_id) {
  return uid && !uid->empty() && *uid == user_id;
}

// The folders that belong to one person: users/{uid} and profiles/{uid}, with everything below.
bool in_own_folder(const std::optional<std::string>& uid, const std::vector<std::string>& segments) {
  if (segments.size() < 2) return false;
  return (segments[0] == "users" || segments[0] == "profiles") && is_self(uid, segments[1]);
}

std::vector<std::string> split(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    parts.push_back(name.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// The content types the app uploads as: the picture types it names, and raw bytes for every
// other file. Anything else (a script-carrying image/svg+xml above all) is refused.
bool acceptable_upload(int64_t size, const std::string& content_type) {
  static const char* const kTypes[] = {"image/png", "image/webp", "image/heic", "image/gif", "image/jpeg",
                                       "application/octet-stream"};
  return size < kMaxUploadBytes && std::find(std::begin(kTypes), std::end(kTypes), content_type) != std::end(kTypes);
}

constexpr const char* kShareLinks = "therapyFormsShareLinks";

bool is_share_link(const std::vector<std::string>& segments) {
  return segments.size() == 2 && segments[0] == kShareLinks;
}

// The text in a document's ownerUserId field (typed protocol values), "" when there is none.
std::string owner_of(const nlohmann::json& fields) {
  if (!fields.is_object() || !fields.contains("ownerUserId")) return "";
  const auto& value = fields["ownerUserId"];
  return value.is_object() && value.contains("stringValue") && value["stringValue"].is_string()
             ? value["stringValue"].get<std::string>()
             : "";
}

}  // namespace

bool document_allowed(const std::optional<std::string>& uid, const std::vector<std::string>& segments, Access) {
  // match /users/{userId} and /users/{userId}/{document=**}: allow read, write: if isSelf(userId)
  // match /profiles/{userId}/{document=**}: the same
  // match /therapyFormsShareLinks/{linkId}: signed in, and then by the owner in the data
  // match /{document=**}: allow read, write: if false
  if (is_share_link(segments)) return uid && !uid->empty();
  return in_own_folder(uid, segments);
}

bool document_data_allowed(const std::optional<std::string>& uid, const std::vector<std::string>& segments,
                           Access access, const nlohmann::json* existing, const nlohmann::json* incoming) {
  if (!is_share_link(segments)) return true;
  if (!uid || uid->empty()) return false;
  // allow read: if resource.data.ownerUserId == request.auth.uid
  // allow create: if request.resource.data.ownerUserId == request.auth.uid
  // allow update: if both the stored and the written owner are the caller
  // allow delete: if resource.data.ownerUserId == request.auth.uid
  if (access == Access::kRead) return existing && owner_of(*existing) == *uid;
  if (existing && owner_of(*existing) != *uid) return false;
  if (incoming && owner_of(*incoming) != *uid) return false;
  return existing || incoming;
}

bool query_allowed(const std::optional<std::string>& uid, const std::vector<std::string>& parent,
                   const std::string& collection_id, bool all_descendants,
                   const std::map<std::string, std::string>& equalities) {
  if (parent.empty() && collection_id == kShareLinks && !all_descendants) {
    auto owner = equalities.find("ownerUserId");
    return uid && !uid->empty() && owner != equalities.end() && owner->second == *uid;
  }
  if (all_descendants) {
    // A collection-group query can only be proven safe when it stays inside one person's folder.
    return in_own_folder(uid, parent);
  }
  std::vector<std::string> any_document = parent;
  any_document.push_back(collection_id);
  any_document.push_back("any");
  return document_allowed(uid, any_document, Access::kRead);
}

bool storage_allowed(const std::optional<std::string>& uid, const std::string& name, Access access, int64_t size,
                     const std::string& content_type) {
  std::vector<std::string> parts = split(name);
  for (const auto& part : parts) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  // users/{userId}/profile/avatar/{fileName}
  bool avatar = parts.size() == 5 && parts[0] == "users" && parts[2] == "profile" && parts[3] == "avatar";
  // users/{userId}/attachments/{kind}/{entryId}/{fileName}
  bool attachment = parts.size() == 6 && parts[0] == "users" && parts[2] == "attachments";
  if (!avatar && !attachment) return false;
  if (!is_self(uid, parts[1])) return false;
  if (access == Access::kRead) return true;
  return acceptable_upload(size, content_type);
}

}  // namespace ivra::cloud_double
