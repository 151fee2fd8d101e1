// Bridge operations of file storage. They sit in the account area with the rest of the cloud
// binding's named functions.
#include "runtime/operations.h"
#include "runtime/services.h"
#include "services/storage/storage_client.h"

namespace ivra::storage {

namespace {

std::string text_field(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

}  // namespace

IVRA_REGISTER_OPERATIONS(table) {
  // [path]: a file the person picked in the host's own file dialog may be uploaded from where it
  // lies. Operations under "host." are the host's own: the page's bridge and `ivra call` refuse
  // them, so a page cannot allow itself a file.
  table.add("host.rememberPickedFile", [](Services& services, const Json& params) -> Result<Json> {
    auto path = Args(params).string(0);
    if (!path.ok()) return path.status();
    Status status = rememberPickedFile(services, path.value());
    if (!status.ok()) return status;
    return Json(nullptr);
  });
  // [{userId, uri, contentType}] -> {downloadUrl, storagePath}
  table.add_async("account.uploadUserProfileAvatarFromUri", [](Services& services, const Json& params, Completion done) {
    Json options = Args(params).object_or_empty(0);
    ProfileAvatarUpload upload{text_field(options, "userId"), text_field(options, "uri"),
                               text_field(options, "contentType")};
    uploadUserProfileAvatarFromUri(services, upload, [done = std::move(done)](Result<UploadResult> result) {
      if (!result.ok()) return done(result.status());
      done(result.value().to_json());
    });
  });
  // [{userId, uri, kind, entryId, contentType}] -> {downloadUrl, storagePath}
  table.add_async("account.uploadUserAttachmentFromUri", [](Services& services, const Json& params, Completion done) {
    Json options = Args(params).object_or_empty(0);
    AttachmentUpload upload{text_field(options, "userId"), text_field(options, "uri"), text_field(options, "kind"),
                            text_field(options, "entryId"), text_field(options, "contentType")};
    uploadUserAttachmentFromUri(services, upload, [done = std::move(done)](Result<UploadResult> result) {
      if (!result.ok()) return done(result.status());
      done(result.value().to_json());
    });
  });
}

}  // namespace ivra::storage
