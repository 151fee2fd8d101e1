// File storage uploads: the profile avatar and entry attachments, sent to the storage service
// under the signed-in user's folder with the user's ID token, answering the download address and
// the storage path.
//
// A local file is read only when it lies inside the application's data folder or is a file the
// person picked in this run (rememberPickedFile). Record data can hold any text, and a path in it
// must never make the app send an arbitrary file of the person's to the cloud. Paths are
// canonicalised (symbolic links and ".." resolved) before the check, and the file that is opened
// is checked to be the one that was allowed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/status.h"

namespace ivra {
class Services;
}

namespace ivra::storage {

using Json = nlohmann::json;

// Uploads stay below this size; the storage rules refuse anything larger.
constexpr int64_t kMaxUploadBytes = 10 * 1024 * 1024;

// Remembers a file the person picked in this run in the host's own file dialog, so that it may
// be uploaded from where it lies. Only the host calls this (the operation "host.rememberPickedFile",
// which the bridge and `ivra call` refuse), so a page cannot allow itself any file. Fails when the
// path is not an absolute path of an existing regular file.
Status rememberPickedFile(Services& services, const std::string& path);

// The canonical path of an upload source ("/abs/path" or "file:///abs/path") when it may be
// read: in the data folder's photo folder, or outside the data folder and picked in this run.
// Nothing else in the data folder (the store above all) is ever uploadable. Errors:
// "storage/file-not-found", "storage/file-not-allowed", "storage/invalid-uri".
Result<std::string> resolve_upload_file(Services& services, const std::string& uri);

struct UploadResult {
  std::string downloadUrl;
  std::string storagePath;
  Json to_json() const { return Json{{"downloadUrl", downloadUrl}, {"storagePath", storagePath}}; }
};
using UploadDone = std::function<void(Result<UploadResult>)>;

struct ProfileAvatarUpload {
  std::string userId;
  std::string uri;
  std::string contentType;  // "" to derive it from the file name
};

struct AttachmentUpload {
  std::string userId;
  std::string uri;
  std::string kind;
  std::string entryId;
  std::string contentType;  // "" to derive it from the file name
};

// Upload to "users/{userId}/profile/avatar/{unique}{extension}". Fails with
// "firebase_storage_not_configured" when there is no storage service, "missing_uri" when the uri
// is empty, and otherwise with a "storage/..." code. `done` runs once on the core thread.
void uploadUserProfileAvatarFromUri(Services& services, const ProfileAvatarUpload& upload, UploadDone done);
// Upload to "users/{userId}/attachments/{kind}/{entryId}/{unique}{extension}"; fails as above.
void uploadUserAttachmentFromUri(Services& services, const AttachmentUpload& upload, UploadDone done);

}  // namespace ivra::storage
