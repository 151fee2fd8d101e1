/*
 * Uploads photos and files to the cloud storage service for the profile avatar and entry
 * attachments. A source is either a data: address decoded in memory, or a local path or file: URI
 * that is canonicalised, checked against the data folder's photo folder and the set of files
 * picked in this run, and then read through a descriptor that is checked again. The upload helper
 * chooses the content type, builds the object path through a caller-given builder, fetches the ID
 * token, POSTs the bytes and turns the returned download token into a download address. Picked
 * files live in per-core Services state and are never removed.
 */
#include "services/storage/storage_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "services/signin/auth_client.h"
#include "runtime/services.h"
#include "runtime/text.h"
#include "services/cloud/cloud_binding.h"
#include "services/http/http_client.h"
#include "runtime/json_limits.h"

namespace ivra::storage {

namespace {

namespace fs = std::filesystem;

// Two minutes for the whole request, because an upload may be close to 10 MiB.
constexpr int64_t kUploadTimeoutMs = 120000;
// The data folder's folder of photos the app saved (the chat's photo notes).
constexpr const char* kUploadablePhotoFolder = "photos";

// Canonical paths accepted by rememberPickedFile; resolve_upload_file compares a candidate's
// canonical path against them exactly.
struct PickedFiles {
  std::set<std::string> paths;  // canonical
};

Status not_allowed() {
  return Status::PermissionDenied(
      "storage/file-not-allowed: only the application's photos or files picked in this run can be uploaded");
}

// rfind from position 0 can match only at the start.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// True when `inner` is `folder` itself or lies below it (both canonical).
bool is_inside(const fs::path& inner, const fs::path& folder) {
  // Compares whole path components, so "/data/app" does not contain "/data/application" even
  // though the one string starts with the other.
  auto folder_part = folder.begin();
  auto inner_part = inner.begin();
  for (; folder_part != folder.end(); ++folder_part, ++inner_part) {
    // Skips the empty last component that a trailing "/" adds to `folder`, so it does not demand
    // one more component of `inner`.
    if (folder_part->empty()) continue;  // a trailing separator
    if (inner_part == inner.end() || *inner_part != *folder_part) return false;
  }
  return true;
}

// The local path an upload source names: an absolute path, or a file: URI on this machine.
Result<std::string> local_path_of(const std::string& uri) {
  std::string value = text::trim(uri);
  if (starts_with(value, "file://")) {
    std::string rest = value.substr(7);
    // Dropping nine characters keeps the slash: "localhost/home/a.png" becomes "/home/a.png".
    if (starts_with(rest, "localhost/")) rest = rest.substr(9);
    if (!starts_with(rest, "/")) return Status::InvalidArgument("storage/invalid-uri: only local files can be uploaded");
    // Any query or fragment is cut off before percent-decoding, so an encoded "%3F" stays part of
    // the name.
    size_t query = rest.find_first_of("?#");
    value = text::percent_decode(rest.substr(0, query));
  }
  // Checked after decoding, because "%00" decodes to an embedded NUL that would cut the path short
  // in system calls.
  if (value.find('\0') != std::string::npos) return Status::InvalidArgument("storage/invalid-uri: the path is not valid");
  if (!starts_with(value, "/")) {
    return Status::InvalidArgument("storage/invalid-uri: an upload needs an absolute file path or a file: address");
  }
  return value;
}

// Resolves symbolic links and "..", and fails when the file does not exist.
Result<std::string> canonical_file(const std::string& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return Status::NotFound("storage/file-not-found: the file to upload was not found");
  // Folders and devices are refused, both here and again on the opened descriptor.
  if (!fs::is_regular_file(canonical, error) || error) {
    return Status::InvalidArgument("storage/invalid-uri: only regular files can be uploaded");
  }
  return canonical.string();
}

// Accepts both the standard alphabet and the URL-safe one ('-' and '_').
int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  // Example: '+' and '-' both give 62, so either alphabet decodes to the same bytes.
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Builds bytes from 6-bit digits through a running bit count.
Result<std::string> base64_decode(std::string_view text) {
  std::string out;
  int value = 0;
  // Starting at -8 means the first byte comes out with the second digit: -8 becomes -2, then 4,
  // which emits one byte and leaves -4; a third digit gives 2 and emits another.
  int bits = -8;
  for (char c : text) {
    // Padding and line breaks are skipped wherever they appear.
    if (c == '=' || c == '\n' || c == '\r' || c == ' ') continue;
    int digit = base64_digit(c);
    if (digit < 0) return Status::InvalidArgument("storage/invalid-uri: the data address is not valid base64");
    value = (value << 6) | digit;
    bits += 6;
    // Leftover bits that never fill a whole byte are dropped.
    if (bits >= 0) {
      out += static_cast<char>((value >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

// The bytes of a "data:<type>;base64,<payload>" address, and its content type.
Result<std::string> bytes_of_data_uri(const std::string& uri, std::string& content_type) {
  // The caller has already matched "data:", so the header begins at offset 5.
  size_t comma = uri.find(',');
  if (comma == std::string::npos) return Status::InvalidArgument("storage/invalid-uri: the data address has no payload");
  // Example: "data:image/png;base64,AAAA" gives the header "image/png;base64".
  std::string header = uri.substr(5, comma - 5);
  std::string payload = uri.substr(comma + 1);
  // ";base64" must end the header; otherwise the payload is treated as percent-encoded text.
  bool base64 = header.size() >= 7 && header.compare(header.size() - 7, 7, ";base64") == 0;
  if (base64) header = header.substr(0, header.size() - 7);
  // Parameters such as ";charset=utf-8" are dropped, keeping only the media type.
  content_type = header.substr(0, header.find(';'));
  if (!base64) return text::percent_decode(payload);
  return base64_decode(payload);
}

// Reads the allowed file. The file is opened without following a final symbolic link, and the
// opened descriptor must still name the canonical path that was checked, so a link swapped in
// after the check cannot redirect the read.
Result<std::string> read_checked_file(const std::string& canonical) {
  // O_NOFOLLOW makes the open fail when the last component is a link, so a swapped-in link ends as
  // "file-not-found".
  int fd = ::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Status::NotFound("storage/file-not-found: the file to upload could not be opened");
  // Closes the descriptor on every return path below.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // Checked on the descriptor, because that, not the earlier path lookup, is what will actually be
  // read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return Status::InvalidArgument("storage/invalid-uri: only regular files can be uploaded");
  }
  std::error_code error;
  // The descriptor's link under /proc names the file that was really opened; when that link cannot
  // be read, the comparison is not made.
  fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  if (!error && opened.string() != canonical) return not_allowed();
  // Rejects early by size, before reading anything.
  if (info.st_size >= kMaxUploadBytes) {
    return Status::InvalidArgument("storage/file-too-large: an upload must stay below 10 MiB");
  }
  std::string bytes;
  char buffer[65536];
  while (true) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) return Status::IOError("storage/read-failed: the file to upload could not be read");
    if (count == 0) break;
    bytes.append(buffer, static_cast<size_t>(count));
    // Checked again while reading, since the file may grow after fstat; reaching exactly 10 MiB
    // already fails.
    if (static_cast<int64_t>(bytes.size()) >= kMaxUploadBytes) {
      return Status::InvalidArgument("storage/file-too-large: an upload must stay below 10 MiB");
    }
  }
  return bytes;
}

// A configured emulator origin replaces the public storage host, both for the upload and for the
// returned download address.
std::string storage_origin(const cloud::CloudBinding& binding) {
  return binding.endpoints.emulator_origin.empty() ? "https://firebasestorage.googleapis.com"
                                                   : binding.endpoints.emulator_origin;
}

// Gives the error code for a refused upload; any status not listed becomes "storage/unknown".
std::string code_for_http(long status) {
  switch (status) {
    case 401: return "storage/unauthenticated";
    case 403: return "storage/unauthorized";
    case 404: return "storage/object-not-found";
    case 429: return "storage/quota-exceeded";
    default: return "storage/unknown";
  }
}

// What read_source yields: the bytes, plus the two inputs from which the content type can be
// derived.
struct Source {
  std::string bytes;
  std::string name_for_type;  // what the content type is derived from
  std::string data_type;      // the type a data: address states
};

// data: addresses are decoded in memory with no file check; remote addresses are refused;
// everything else must pass resolve_upload_file.
Result<Source> read_source(Services& services, const std::string& uri) {
  Source source;
  std::string value = text::trim(uri);
  if (starts_with(value, "data:")) {
    auto bytes = bytes_of_data_uri(value, source.data_type);
    if (!bytes.ok()) return bytes.status();
    source.bytes = std::move(bytes).value();
    if (static_cast<int64_t>(source.bytes.size()) >= kMaxUploadBytes) {
      return Status::InvalidArgument("storage/file-too-large: an upload must stay below 10 MiB");
    }
    return source;
  }
  // Checked before path resolution so that a remote address gets its own error instead of
  // "invalid-uri".
  if (cloud::isRemoteUri(value)) {
    return Status::InvalidArgument("storage/invalid-uri: a remote address is already uploaded");
  }
  // The allow-list check comes before any byte is read.
  auto path = resolve_upload_file(services, value);
  if (!path.ok()) return path.status();
  auto bytes = read_checked_file(path.value());
  if (!bytes.ok()) return bytes.status();
  source.bytes = std::move(bytes).value();
  source.name_for_type = path.value();
  return source;
}

using PathBuilder = std::function<Result<std::string>(const std::string& unique, const std::string& extension)>;

// Checks and reads happen synchronously; only the token fetch and the HTTP request finish later,
// and `done` receives every error either way.
void upload(Services& services, const std::string& uri, const std::string& given_type, PathBuilder build_path,
            UploadDone done) {
  const cloud::CloudBinding& binding = cloud::binding(services);
  // Without a configured bucket nothing is read at all.
  if (!binding.configured || binding.config.storageBucket.empty()) {
    return done(Status::Unavailable("firebase_storage_not_configured"));
  }
  if (text::trim(uri).empty()) return done(Status::InvalidArgument("missing_uri"));
  auto source = read_source(services, uri);
  if (!source.ok()) return done(source.status());
  // The type comes from the caller's value when given, else from the type a data: address states,
  // else from the file name.
  std::string content_type = text::trim(given_type);
  if (content_type.empty()) content_type = source.value().data_type;
  if (content_type.empty()) content_type = cloud::content_type_for_name(source.value().name_for_type).content_type;
  // A random UUID keeps repeated uploads of the same file from overwriting one another.
  auto path = build_path(cloud::random_uuid(services.random()), cloud::extension_for_content_type(content_type));
  if (!path.ok()) return done(path.status());
  std::string storage_path = path.value();
  std::string bucket = binding.config.storageBucket;
  std::string origin = storage_origin(binding);
  std::string bytes = std::move(source.value().bytes);

  // Everything the request needs is captured by value; only `services` is captured by reference,
  // so it must outlive the request.
  account::get_id_token(services, [&services, storage_path, bucket, origin, content_type, bytes = std::move(bytes),
                                   done = std::move(done)](Result<std::optional<std::string>> token) mutable {
    if (!token.ok()) return done(Status::PermissionDenied("storage/unauthenticated: the sign-in could not be renewed"));
    http::HttpRequest request;
    request.method = "POST";
    request.url = origin + "/v0/b/" + text::percent_encode_unreserved(bucket) +
                  "/o?name=" + text::percent_encode_unreserved(storage_path);
    request.headers = {"Content-Type: " + content_type, "Accept: application/json"};
    // With no token the request is sent without authorization and the storage rules decide.
    if (token.value()) request.headers.push_back("Authorization: Firebase " + *token.value());
    request.body = std::move(bytes);
    request.total_timeout_ms = kUploadTimeoutMs;
    // The second callback needs only what builds the download address; the body has already moved
    // into the request.
    http::client(services).send(std::move(request), [storage_path, bucket, origin, done = std::move(done)](
                                                        http::HttpResponse response) {
      if (!response.transport_ok()) {
        return done(Status::Unavailable("storage/retry-limit-exceeded: the upload of " + storage_path +
                                        " did not reach the storage service"));
      }
      // 401 and 403 become PermissionDenied; every other refusal becomes Unavailable.
      if (response.status < 200 || response.status >= 300) {
        std::string code = code_for_http(response.status);
        std::string message = code + ": the upload of " + storage_path + " was refused";
        if (response.status == 401 || response.status == 403) return done(Status::PermissionDenied(message));
        return done(Status::Unavailable(message));
      }
      // A body that does not parse as an object is treated as giving no token.
      Json metadata = parse_json_bounded(response.body);
      std::string tokens = metadata.is_object() ? metadata.value("downloadTokens", std::string()) : "";
      // The service may list several tokens separated by commas; the first is used, so "t1,t2"
      // gives "t1".
      std::string download_token = tokens.substr(0, tokens.find(','));
      if (download_token.empty()) {
        return done(Status::Internal("storage/unknown: the storage service gave no download address for " + storage_path));
      }
      UploadResult result;
      result.storagePath = storage_path;
      result.downloadUrl = origin + "/v0/b/" + text::percent_encode_unreserved(bucket) + "/o/" +
                           text::percent_encode_unreserved(storage_path) +
                           "?alt=media&token=" + text::percent_encode_unreserved(download_token);
      done(std::move(result));
    });
  });
}

}  // namespace

// The path is stored in canonical form, so a later upload through a link or a ".." path to the
// same file still matches.
Status rememberPickedFile(Services& services, const std::string& path) {
  auto local = local_path_of(path);
  if (!local.ok()) return local.status();
  auto canonical = canonical_file(local.value());
  if (!canonical.ok()) return canonical.status();
  services.state<PickedFiles>().paths.insert(canonical.value());
  return Status::Ok();
}

// The data-folder rule is applied before the picked set, so picking a file inside the data folder
// never makes it uploadable.
Result<std::string> resolve_upload_file(Services& services, const std::string& uri) {
  auto local = local_path_of(uri);
  if (!local.ok()) return local.status();
  auto canonical = canonical_file(local.value());
  if (!canonical.ok()) return canonical.status();
  fs::path file(canonical.value());
  // With no data folder set, only picked files are allowed.
  if (!services.data_dir().empty()) {
    // Of the data folder only the photo folder may be uploaded: the store, the web view's data
    // and everything else there stay on this machine, even when picked.
    std::error_code error;
    fs::path data_dir = fs::canonical(services.data_dir(), error);
    // When the data folder cannot be canonicalised, this branch is skipped and only the picked set
    // decides.
    if (!error && is_inside(file, data_dir)) {
      fs::path photos = fs::weakly_canonical(data_dir / kUploadablePhotoFolder, error);
      if (!error && is_inside(file, photos)) return canonical;
      return not_allowed();
    }
  }
  // The match is exact; picking a folder does not allow the files inside it.
  if (services.state<PickedFiles>().paths.count(canonical.value())) return canonical;
  return not_allowed();
}

// The builder captures only the user ID, placing the file under that user's avatar path.
void uploadUserProfileAvatarFromUri(Services& services, const ProfileAvatarUpload& upload_request, UploadDone done) {
  std::string user_id = upload_request.userId;
  upload(services, upload_request.uri, upload_request.contentType,
         [user_id](const std::string& unique, const std::string& extension) {
           return cloud::profile_avatar_storage_path(user_id, unique, extension);
         },
         std::move(done));
}

// The whole request is copied into the builder, because it runs after this function has returned.
void uploadUserAttachmentFromUri(Services& services, const AttachmentUpload& upload_request, UploadDone done) {
  AttachmentUpload copy = upload_request;
  upload(services, upload_request.uri, upload_request.contentType,
         [copy](const std::string& unique, const std::string& extension) {
           return cloud::attachment_storage_path(copy.userId, copy.kind, copy.entryId, unique, extension);
         },
         std::move(done));
}

}  // namespace ivra::storage
