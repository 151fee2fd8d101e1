/*
 * Checks how cloud settings from the environment, a config file and built-in defaults resolve into
 * a CloudBinding. It also checks the helpers that derive readiness, endpoint URLs, upload types
 * and storage paths from that binding. sources() builds a SettingSources from a map lookup and two
 * JSON objects, so each precedence rule runs without touching the real process environment. The
 * last test instead sets real variables through ScopedEnvironment and reads the result through a
 * full core over the bridge.
 */
#include "services/cloud/cloud_binding.h"

#include <gtest/gtest.h>

#include <fstream>

#include "cloud_double_test_support.h"
#include "runtime/environment.h"

namespace ivra::cloud {
namespace {

using testing_support::ScopedEnvironment;

// The lambda captures the map by value, so the returned SettingSources owns its copy; a key absent
// from the map reads as nullopt.
SettingSources sources(std::map<std::string, std::string> environment, Json file = nullptr, Json defaults = Json::object()) {
  SettingSources out;
  out.environment = [environment](const std::string& key) -> std::optional<std::string> {
    auto found = environment.find(key);
    if (found == environment.end()) return std::nullopt;
    return found->second;
  };
  out.file = std::move(file);
  out.defaults = std::move(defaults);
  return out;
}

// The cases below treat entry 2 as the project id field, read under IVRA_FIREBASE_PROJECT_ID and
// FIREBASE_PROJECT_ID.
const ConfigField& project_field() { return firebase_config_fields()[2]; }

// The order proven by the cases is: product key from the environment, then from the file, then the
// generic key from the environment, then from the file, then the default. Empty strings and
// non-string file values are skipped.
TEST(CloudBinding, ResolvesEachFieldProductKeyFirstThenGenericThenDefault) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    Json file;
    Json defaults;
    std::string expected;
  };
  const Case cases[] = {
      {"product key in the environment wins over everything",
       {{"IVRA_FIREBASE_PROJECT_ID", "env-product"}, {"FIREBASE_PROJECT_ID", "env-generic"}},
       {{"IVRA_FIREBASE_PROJECT_ID", "file-product"}}, {{"FIREBASE_PROJECT_ID", "default"}}, "env-product"},
      {"product key in the file beats the generic key in the environment",
       {{"FIREBASE_PROJECT_ID", "env-generic"}}, {{"IVRA_FIREBASE_PROJECT_ID", "file-product"}}, Json::object(),
       "file-product"},
      {"only the product key set, generic empty", {{"IVRA_FIREBASE_PROJECT_ID", "p"}, {"FIREBASE_PROJECT_ID", ""}},
       nullptr, Json::object(), "p"},
      {"an empty product value does not count", {{"IVRA_FIREBASE_PROJECT_ID", ""}, {"FIREBASE_PROJECT_ID", "g"}},
       nullptr, Json::object(), "g"},
      {"generic key from the file", {}, {{"FIREBASE_PROJECT_ID", "file-generic"}}, {{"FIREBASE_PROJECT_ID", "d"}},
       "file-generic"},
      {"a non-string file value does not count", {}, {{"IVRA_FIREBASE_PROJECT_ID", 42}}, {{"FIREBASE_PROJECT_ID", "d"}},
       "d"},
      {"the built-in default last", {}, nullptr, {{"FIREBASE_PROJECT_ID", "d"}}, "d"},
      {"nothing anywhere", {}, nullptr, Json::object(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_config_field(sources(c.environment, c.file, c.defaults), project_field()), c.expected) << c.name;
  }
}

// API key, auth domain, project id and app id are required, and missing ones are reported in that
// order; a storage bucket alone counts for nothing.
TEST(CloudBinding, ConfiguredNeedsTheFourRequiredFieldsAndListsTheMissingOnesInOrder) {
  auto full = sources({{"FIREBASE_API_KEY", "k"},
                       {"FIREBASE_AUTH_DOMAIN", "d"},
                       {"IVRA_FIREBASE_PROJECT_ID", "p"},
                       {"FIREBASE_APP_ID", "a"}});
  CloudBinding configured = resolve_cloud_binding(full);
  EXPECT_TRUE(configured.configured);
  EXPECT_TRUE(configured.missing_config_keys.empty());
  EXPECT_EQ(configured.config.projectId, "p");
  // With no region setting the functions region is us-central1.
  EXPECT_EQ(configured.functions_region, "us-central1");
  // Auth, Firestore and storage availability all follow the configured flag.
  EXPECT_EQ(getFirebaseRuntimeReadiness(configured),
            (Json{{"configured", true},
                  {"missingConfigKeys", Json::array()},
                  {"authAvailable", true},
                  {"firestoreAvailable", true},
                  {"storageAvailable", true}}));

  CloudBinding no_key = resolve_cloud_binding(
      sources({{"FIREBASE_AUTH_DOMAIN", "d"}, {"FIREBASE_PROJECT_ID", "p"}, {"FIREBASE_APP_ID", "a"}}));
  EXPECT_FALSE(no_key.configured);
  EXPECT_EQ(no_key.missing_config_keys, std::vector<std::string>{"FIREBASE_API_KEY"});
  EXPECT_FALSE(getFirebaseRuntimeReadiness(no_key)["authAvailable"].get<bool>());

  CloudBinding nothing = resolve_cloud_binding(sources({{"FIREBASE_STORAGE_BUCKET", "b"}}));
  EXPECT_EQ(nothing.missing_config_keys,
            (std::vector<std::string>{"FIREBASE_API_KEY", "FIREBASE_AUTH_DOMAIN", "FIREBASE_PROJECT_ID", "FIREBASE_APP_ID"}));
}

TEST(CloudBinding, RegionAndEmulatorOriginAreSettingsAndOnlyLoopbackIsAccepted) {
  CloudBinding binding = resolve_cloud_binding(sources(
      {{"IVRA_FIREBASE_FUNCTIONS_REGION", "europe-west1"}, {"IVRA_CLOUD_EMULATOR", "http://127.0.0.1:9099/"}}));
  EXPECT_EQ(binding.functions_region, "europe-west1");
  // The trailing slash is stripped from the origin, so the URLs below contain no double slash.
  EXPECT_EQ(binding.endpoints.emulator_origin, "http://127.0.0.1:9099");
  EXPECT_EQ(binding.endpoints.callable_url("proj", "europe-west1", "ivraGenerateMainChatReply"),
            "http://127.0.0.1:9099/proj/europe-west1/ivraGenerateMainChatReply");
  // The API key is percent-encoded in the query, so "k y" becomes "k%20y".
  EXPECT_EQ(binding.endpoints.auth_accounts_url("signUp", "k y"),
            "http://127.0.0.1:9099/identitytoolkit.googleapis.com/v1/accounts:signUp?key=k%20y");

  CloudBinding public_services = resolve_cloud_binding(sources({}));
  EXPECT_EQ(public_services.endpoints.callable_url("proj", "us-central1", "f"), "https://us-central1-proj.cloudfunctions.net/f");
  EXPECT_EQ(public_services.endpoints.auth_token_url("k"), "https://securetoken.googleapis.com/v1/token?key=k");

  struct Case {
    const char* origin;
    bool loopback;
  };
  const Case cases[] = {{"http://127.0.0.1:8080", true},      {"http://localhost", true},
                        {"https://[::1]:443/", true},         {"http://127.0.0.1.evil.example", false},
                        {"http://127.0.0.1@evil.example", false}, {"http://10.0.0.2:80", false},
                        {"http://127.0.0.1:80/path", false},  {"ftp://127.0.0.1", false},
                        {"http://localhost:", false}};
  for (const auto& c : cases) EXPECT_EQ(is_loopback_origin(c.origin), c.loopback) << c.origin;

  // A non-loopback origin is not used; it is kept in refused_emulator_origin and the endpoints
  // stay on the public services.
  CloudBinding refused = resolve_cloud_binding(sources({{"IVRA_CLOUD_EMULATOR", "http://cloud.example:80"}}));
  EXPECT_EQ(refused.endpoints.emulator_origin, "");
  EXPECT_EQ(refused.refused_emulator_origin, "http://cloud.example:80");
}

TEST(CloudBinding, SyncReadinessFollowsConfigurationAndTheSignedInUser) {
  auto configured = resolve_cloud_binding(sources(
      {{"FIREBASE_API_KEY", "k"}, {"FIREBASE_AUTH_DOMAIN", "d"}, {"FIREBASE_PROJECT_ID", "p"}, {"FIREBASE_APP_ID", "a"}}));
  auto unconfigured = resolve_cloud_binding(sources({}));

  // Missing configuration takes priority over the user: even with u1 the status is config_missing
  // and sync cannot be attempted.
  Json missing = buildSyncReadiness(unconfigured, std::string("u1"));
  EXPECT_EQ(missing["status"], "config_missing");
  EXPECT_EQ(missing["canAttemptCloudSync"], false);
  EXPECT_EQ(missing["canSyncNow"], false);
  EXPECT_EQ(missing["missingConfigKeys"].size(), 4u);

  // Configured but signed out allows an attempt, since a user could sign in, but not an immediate
  // sync.
  Json signed_out = buildSyncReadiness(configured, std::nullopt);
  EXPECT_EQ(signed_out["status"], "signed_out");
  EXPECT_EQ(signed_out["userId"], nullptr);
  EXPECT_EQ(signed_out["canAttemptCloudSync"], true);
  EXPECT_EQ(signed_out["canSyncNow"], false);

  Json ready = buildSyncReadiness(configured, std::string("u1"));
  EXPECT_EQ(ready["status"], "ready");
  EXPECT_EQ(ready["signedIn"], true);
  EXPECT_EQ(ready["userId"], "u1");
  EXPECT_EQ(ready["canSyncNow"], true);
}

TEST(CloudBinding, UploadContentTypesRemoteUrisAndStoragePaths) {
  struct Case {
    const char* name;
    const char* content_type;
    const char* extension;
  };
  // Matching is case-insensitive. jpeg maps to .jpg and heif to image/heic with .heic, while
  // unknown or empty names give application/octet-stream and no extension;
  // extension_for_content_type inverts each result.
  const Case cases[] = {{"Avatar.JPEG", "image/jpeg", ".jpg"}, {"a.jpg", "image/jpeg", ".jpg"},
                        {"x.PNG", "image/png", ".png"},        {"x.webp", "image/webp", ".webp"},
                        {"x.heif", "image/heic", ".heic"},     {"x.gif", "image/gif", ".gif"},
                        {"report.pdf", "application/octet-stream", ""}, {"", "application/octet-stream", ""}};
  for (const auto& c : cases) {
    UploadType type = content_type_for_name(c.name);
    EXPECT_EQ(type.content_type, c.content_type) << c.name;
    EXPECT_EQ(type.extension, c.extension) << c.name;
    EXPECT_EQ(extension_for_content_type(type.content_type), c.extension) << c.name;
  }

  // Leading spaces and an uppercase scheme are tolerated; only http and https count as remote.
  EXPECT_TRUE(isRemoteUri("  HTTPS://example.com/a.png"));
  EXPECT_TRUE(isRemoteUri("http://x"));
  EXPECT_FALSE(isRemoteUri("file:///tmp/a.png"));
  EXPECT_FALSE(isRemoteUri("data:image/png;base64,AAAA"));

  // A fixed seed makes the generated ids repeatable across runs; 36 characters with '4' at index
  // 14 is the version-4 UUID layout.
  Random random(3);
  std::string unique = random_uuid(random);
  EXPECT_EQ(unique.size(), 36u);
  EXPECT_EQ(unique[14], '4');
  EXPECT_NE(unique, random_uuid(random));
  // The extension is appended directly to the id, and an empty extension appends nothing.
  EXPECT_EQ(profile_avatar_storage_path("u1", unique, ".jpg").value(), "users/u1/profile/avatar/" + unique + ".jpg");
  EXPECT_EQ(attachment_storage_path("u1", "journal", "e7", "id", "").value(), "users/u1/attachments/journal/e7/id");
  // Empty, ".", ".." and any value with a slash or backslash are refused as a path segment, for
  // the user id and the entry id alike.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) {
    EXPECT_FALSE(profile_avatar_storage_path(bad, unique, "").ok()) << bad;
    EXPECT_FALSE(attachment_storage_path("u1", "journal", bad, unique, "").ok()) << bad;
  }
}

TEST(CloudBinding, ACoreReadsTheConfigurationFileAndReportsThroughTheBridge) {
  ScopedEnvironment environment;
  // Starting with no cloud variables means only the file and the two variables set below can
  // supply values.
  environment.clear_cloud_settings();
  char pattern[] = "/tmp/ivra-config-XXXXXX";
  // mkdtemp fills in the X characters of pattern in place and returns a pointer into it, which is
  // copied here.
  std::string folder = mkdtemp(pattern);
  std::string path = folder + "/config.json";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the core reads it.
  std::ofstream(path) << R"({"FIREBASE_API_KEY": "file-key", "IVRA_FIREBASE_AUTH_DOMAIN": "d",
                             "FIREBASE_PROJECT_ID": "file-project"})";
  environment.set("IVRA_CONFIG", path);
  // The generic project key in the environment outranks the same generic key in the file. With a
  // file API key and a product auth domain, only the app id is left missing.
  environment.set("FIREBASE_PROJECT_ID", "env-project");
  {
    auto core = testing_support::open_test_core();
    EXPECT_EQ(core->call_and_wait("account.hasFirebaseConfig", Json::array())["result"], false);
    EXPECT_EQ(core->call_and_wait("account.missingFirebaseConfigKeys", Json::array())["result"],
              Json::array({"FIREBASE_APP_ID"}));
    Json state = core->call_and_wait("account.getAuthState", Json::array())["result"];
    EXPECT_EQ(state["user"], nullptr);
    EXPECT_EQ(state["initializing"], false);
    EXPECT_EQ(state["syncReadiness"]["status"], "config_missing");
    EXPECT_EQ(core->call_and_wait("account.resolveUploadContentType", Json::array({"Me.JPEG", nullptr}))["result"],
              (Json{{"contentType", "image/jpeg"}, {"extension", ".jpg"}}));
    Json path_answer =
        core->call_and_wait("account.buildAttachmentStoragePath",
                            Json::array({{{"userId", "u1"}, {"kind", "k"}, {"entryId", "../x"}, {"contentType", "image/png"}}}));
    // The "../x" entry id is refused, and the bridge reports it as an error object with code
    // invalid_argument instead of a result.
    EXPECT_EQ(path_answer["error"]["code"], "invalid_argument");
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace ivra::cloud
