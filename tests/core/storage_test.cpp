/*
 * Tests uploading local files to storage through the core against the cloud double. Each test
 * opens a core with an in-memory store on a fresh data folder that sits beside an outside folder,
 * and it signs in anonymously first. The tests check the shapes of storage paths and download
 * addresses and which local paths are refused with which error codes. They also check how a file
 * picked through the host becomes uploadable, the checks on the user id, a missing bucket, and the
 * allowed content types. In the cases shown, only files under the data folder's photos subfolder,
 * or a file picked through the host, are accepted.
 */
#include "services/storage/storage_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cloud_double_test_support.h"
#include "frame/store/kv_store.h"

namespace ivra {
namespace {

namespace fs = std::filesystem;
using testing_support::CloudDouble;
using testing_support::plain_request;
using testing_support::ScopedEnvironment;

// Makes missing parent folders first and writes in binary mode so embedded NULs and high bytes are
// kept exactly.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A core whose data folder is a fresh temporary folder, next to a folder that is not the app's.
class Storage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cloud_.ok()) GTEST_SKIP() << cloud_.why();
    cloud_.configure(environment_);
    environment_.set("IVRA_FIREBASE_STORAGE_BUCKET", "ivra-test.appspot.com");
    // The process id and the current test's name make the root distinct for each test, and any
    // leftover from an earlier run is removed.
    root_ = fs::temp_directory_path() / ("ivra-storage-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    data_dir_ = root_ / "data";
    outside_ = root_ / "outside";
    fs::create_directories(data_dir_);
    fs::create_directories(outside_);
    core_ = open_core();
    Json signed_in = core_->call_and_wait("account.signInAnonymously", Json::array({"account_access"}));
    ASSERT_EQ(signed_in["result"]["ok"], true) << signed_in.dump();
    // uid_ is the first segment after "users/" in every storage path these tests expect.
    uid_ = signed_in["result"]["user"]["uid"].get<std::string>();
  }
  void TearDown() override {
    // The core is closed before its folders are removed.
    core_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  std::unique_ptr<Core> open_core() {
    // With an in-memory store, the data folder holds only files the tests write themselves, except
    // for the store file one test creates.
    return Core::open(CoreOptions{.data_dir = data_dir_.string(),
                                  .environment = std::make_unique<Environment>(1767225600000, 7),
                                  .store = KvStore::open_in_memory()})
        .value();
  }

  // An empty content type leaves the choice to the core; in the first test it yields image/jpeg
  // for a .JPEG file.
  Json avatar(const std::string& uri, const std::string& content_type = "") {
    return core_->call_and_wait("account.uploadUserProfileAvatarFromUri",
                                Json::array({{{"userId", uid_}, {"uri", uri}, {"contentType", content_type}}}));
  }

  CloudDouble cloud_;
  ScopedEnvironment environment_;
  fs::path root_, data_dir_, outside_;
  std::unique_ptr<Core> core_;
  std::string uid_;
};

TEST_F(Storage, UploadsAFileOfTheDataFolderAndServesItBack) {
  // The embedded NULs check that the download returns the bytes unchanged, and the upper-case
  // .JPEG name still gives a lower-case .jpg path.
  std::string bytes = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(3000, '\0') + "jpeg tail";
  write_file(data_dir_ / "photos" / "Photo.JPEG", bytes);
  Json answer = avatar((data_dir_ / "photos" / "Photo.JPEG").string());
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  std::string path = answer["result"]["storagePath"];
  std::string prefix = "users/" + uid_ + "/profile/avatar/";
  ASSERT_EQ(path.rfind(prefix, 0), 0u) << path;
  EXPECT_EQ(path.substr(path.size() - 4), ".jpg");
  EXPECT_EQ(path.size(), prefix.size() + 36 + 4);  // a UUID and the extension

  std::string url = answer["result"]["downloadUrl"];
  ASSERT_EQ(url.rfind(cloud_.origin() + "/v0/b/ivra-test.appspot.com/o/", 0), 0u) << url;
  auto download = plain_request("GET", url);
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, bytes);
  std::string metadata_url = url;
  // Removing "alt=media&" (10 characters) turns the download address into a metadata request that
  // answers JSON with contentType and name.
  metadata_url.replace(metadata_url.find("alt=media&"), 10, "");
  Json metadata = Json::parse(plain_request("GET", metadata_url).body);
  EXPECT_EQ(metadata["contentType"], "image/jpeg");
  EXPECT_EQ(metadata["name"], path);

  // An attachment: a file: address, a kind and an entry; a PDF travels as plain bytes.
  write_file(data_dir_ / "photos" / "notes 1.pdf", "%PDF-1.4");
  // The file: address spells the space in "notes 1.pdf" as %20, so the core must decode it before
  // finding the file.
  Json attachment = core_->call_and_wait(
      "account.uploadUserAttachmentFromUri",
      Json::array({{{"userId", uid_}, {"uri", "file://" + (data_dir_ / "photos" / "notes%201.pdf").string()},
                    {"kind", "daily"}, {"entryId", "entry-7"}}}));
  ASSERT_TRUE(attachment.contains("result")) << attachment.dump();
  std::string attachment_path = attachment["result"]["storagePath"];
  std::string attachment_prefix = "users/" + uid_ + "/attachments/daily/entry-7/";
  ASSERT_EQ(attachment_path.rfind(attachment_prefix, 0), 0u) << attachment_path;
  EXPECT_EQ(attachment_path.size(), attachment_prefix.size() + 36);  // no extension
  EXPECT_EQ(plain_request("GET", attachment["result"]["downloadUrl"]).body, "%PDF-1.4");
}

TEST_F(Storage, RefusesFilesOutsideTheDataFolderUnlessPicked) {
  write_file(outside_ / "secret.jpg", "not for the cloud");
  write_file(data_dir_ / "inside.jpg", "fine");
  write_file(data_dir_ / "store.sqlite3", "the store");
  fs::create_directories(data_dir_ / "photos");
  fs::create_symlink(outside_ / "secret.jpg", data_dir_ / "link.jpg");
  fs::create_symlink(outside_, data_dir_ / "linked-folder");

  struct Case {
    const char* name;
    std::string uri;
    const char* code;
    const char* message;
  };
  // Symbolic links, linked folders and .. are all refused, as are data-folder files outside photos
  // and the store file itself. A relative path or a remote address is an invalid argument rather
  // than a refusal.
  const Case cases[] = {
      {"outside the data folder", (outside_ / "secret.jpg").string(), "permission_denied", "storage/file-not-allowed"},
      {"a .. escape", data_dir_.string() + "/../outside/secret.jpg", "permission_denied", "storage/file-not-allowed"},
      {"a symbolic link out", (data_dir_ / "link.jpg").string(), "permission_denied", "storage/file-not-allowed"},
      {"a linked folder", (data_dir_ / "linked-folder" / "secret.jpg").string(), "permission_denied",
       "storage/file-not-allowed"},
      {"a file: address outside", "file://" + (outside_ / "secret.jpg").string(), "permission_denied",
       "storage/file-not-allowed"},
      {"a relative path", "inside.jpg", "invalid_argument", "storage/invalid-uri"},
      {"the store itself", (data_dir_ / "store.sqlite3").string(), "permission_denied", "storage/file-not-allowed"},
      {"a file of the data folder outside the photos", (data_dir_ / "inside.jpg").string(), "permission_denied",
       "storage/file-not-allowed"},
      {"a .. escape out of the photos", (data_dir_ / "photos" / ".." / "inside.jpg").string(), "permission_denied",
       "storage/file-not-allowed"},
      {"a missing file", (data_dir_ / "absent.jpg").string(), "not_found", "storage/file-not-found"},
      {"a remote address", "https://example.com/a.jpg", "invalid_argument", "storage/invalid-uri"},
      {"no uri at all", "", "invalid_argument", "missing_uri"},
  };
  for (const auto& c : cases) {
    Json answer = avatar(c.uri);
    ASSERT_TRUE(answer.contains("error")) << c.name << ": " << answer.dump();
    EXPECT_EQ(answer["error"]["code"], c.code) << c.name;
    // rfind with position 0 tests that the message starts with the expected text, so details may
    // follow it.
    EXPECT_EQ(answer["error"]["message"].get<std::string>().rfind(c.message, 0), 0u)
        << c.name << ": " << answer["error"]["message"];
  }

  // The page cannot allow a file: there is no such operation on the bridge.
  Json offered = core_->call_and_wait("account.rememberPickedFile", Json::array({(outside_ / "secret.jpg").string()}));
  // No bridge operation by this name exists, so the answer is not_found and the file stays
  // refused.
  EXPECT_EQ(offered["error"]["code"], "not_found") << offered.dump();
  EXPECT_EQ(avatar((outside_ / "secret.jpg").string())["error"]["code"], "permission_denied");

  // Once the person picked the file in the host's dialog (the host's own operation), it may go.
  Json remembered = core_->call_and_wait("host.rememberPickedFile", Json::array({(outside_ / "secret.jpg").string()}));
  // The host's operation answers with a null result and makes only that one path uploadable.
  ASSERT_EQ(remembered, (Json{{"result", nullptr}})) << remembered.dump();
  Json picked = avatar((outside_ / "secret.jpg").string());
  ASSERT_TRUE(picked.contains("result")) << picked.dump();
  EXPECT_EQ(plain_request("GET", picked["result"]["downloadUrl"]).body, "not for the cloud");
  // Picking one file does not open its folder.
  write_file(outside_ / "other.jpg", "also private");
  EXPECT_EQ(avatar((outside_ / "other.jpg").string())["error"]["code"], "permission_denied");
  // Picking the store in the dialog does not make it uploadable either.
  (void)core_->call_and_wait("host.rememberPickedFile", Json::array({(data_dir_ / "store.sqlite3").string()}));
  // The store stays refused even after being picked.
  EXPECT_EQ(avatar((data_dir_ / "store.sqlite3").string())["error"]["code"], "permission_denied");
  // The app's own photos may go.
  write_file(data_dir_ / "photos" / "photo-1-abc.jpg", "a photo");
  EXPECT_TRUE(avatar((data_dir_ / "photos" / "photo-1-abc.jpg").string()).contains("result"));
}

TEST_F(Storage, TheRulesRefuseAnotherUsersFolderAndAMissingBucketIsNotConfigured) {
  write_file(data_dir_ / "photos" / "inside.png", "png");
  Json answer = core_->call_and_wait("account.uploadUserProfileAvatarFromUri",
                                     Json::array({{{"userId", "someone-else"}, {"uri", (data_dir_ / "photos" / "inside.png").string()}}}));
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(answer["error"]["code"], "permission_denied");
  // A user id other than the signed-in one is refused by the cloud double's rules with
  // storage/unauthorized.
  EXPECT_EQ(answer["error"]["message"].get<std::string>().rfind("storage/unauthorized", 0), 0u) << answer.dump();

  // A user id that is not one path segment never becomes a storage path.
  Json escaping = core_->call_and_wait("account.uploadUserProfileAvatarFromUri",
                                       Json::array({{{"userId", "../" + uid_}, {"uri", (data_dir_ / "photos" / "inside.png").string()}}}));
  // "../" plus the real uid would step out of users/, so it is rejected as an invalid argument
  // before any path is built.
  EXPECT_EQ(escaping["error"]["code"], "invalid_argument") << escaping.dump();

  // The core is reopened after the bucket is unset, so the bucket setting is read when a core
  // opens.
  core_.reset();
  environment_.unset("IVRA_FIREBASE_STORAGE_BUCKET");
  core_ = open_core();
  Json unconfigured = avatar((data_dir_ / "photos" / "inside.png").string());
  EXPECT_EQ(unconfigured["error"]["message"], "firebase_storage_not_configured") << unconfigured.dump();
}

// Only the content types the app uploads as are accepted, whatever the caller names.
TEST_F(Storage, TheRulesAcceptOnlyTheAppsUploadTypes) {
  // The content is SVG and the name ends in .bin, so only the content type passed by the caller
  // decides. Three types are refused and five image types are accepted.
  write_file(data_dir_ / "photos" / "picture.bin", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  const std::string uri = (data_dir_ / "photos" / "picture.bin").string();
  for (const char* refused : {"image/svg+xml", "text/html", "image/x-anything"}) {
    Json answer = avatar(uri, refused);
    ASSERT_TRUE(answer.contains("error")) << refused << ": " << answer.dump();
    EXPECT_EQ(answer["error"]["code"], "permission_denied") << refused;
  }
  for (const char* accepted : {"image/png", "image/jpeg", "image/webp", "image/heic", "image/gif"}) {
    EXPECT_TRUE(avatar(uri, accepted).contains("result")) << accepted;
  }
}

}  // namespace
}  // namespace ivra
