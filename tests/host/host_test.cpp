/*
 * Tests the desktop host's helpers: resolving request paths against an embedded asset table,
 * mapping photo requests to files in the data folder, screening RPC requests, and building the
 * event and host description scripts. It also checks that a Core with an in-memory store bounds
 * the depth and size of RPC requests. The asset tests use a static table whose entries carry only
 * paths.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "host/src/app_config.h"
#include "host/src/asset_resolver.h"
#include "host/src/bridge.h"
#include "frame/store/kv_store.h"

namespace ivra::host {
namespace {

// Only paths matter for resolution; the bytes are never read here.
const EmbeddedFile kFiles[] = {
    {"/assets/app.js", nullptr, 0, 0},   {"/docs.html", nullptr, 0, 0},     {"/favicon.ico", nullptr, 0, 0},
    {"/guide/index.html", nullptr, 0, 0}, {"/index.html", nullptr, 0, 0},   {"/my file.json", nullptr, 0, 0},
    {"/sound.wav", nullptr, 0, 0},
};
// The entry count comes from sizeof, so adding files to kFiles needs no other change.
const EmbeddedTable kTable{kFiles, sizeof kFiles / sizeof kFiles[0]};

// An empty path or "/" serves /index.html. An exact match is served with a type from its
// extension, and a bare path tries ".html" while a trailing slash tries "index.html". Percent
// escapes are decoded. Bad escapes, traversal and unknown routes all fall back to the entry page.
TEST(HostAssets, ResolvesWithTheFallbackChain) {
  struct Case {
    const char* request;
    const char* served;
    const char* type;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/favicon.ico", "/favicon.ico", "image/x-icon"},
      {"/assets/app.js", "/assets/app.js", "text/javascript"},
      {"/notifications/scheduled", "/index.html", "text/html"},
      {"/docs", "/docs.html", "text/html"},
      {"/guide/", "/guide/index.html", "text/html"},
      {"/my%20file.json", "/my file.json", "application/json"},
      {"/sound.wav", "/sound.wav", "audio/wav"},
      {"/%ZZ", "/index.html", "text/html"},
      {"/../../etc/passwd", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    ResolvedAsset asset = resolve_asset(kTable, c.request);
    ASSERT_NE(asset.file, nullptr) << c.request;
    EXPECT_EQ(asset.served_path, c.served) << c.request;
    EXPECT_EQ(asset.content_type, c.type) << c.request;
  }
}

// Without /index.html in the table there is no fallback, so an unknown path yields a null file
// while exact matches still resolve.
TEST(HostAssets, WithoutAnEntryPageUnknownPathsAreNotFound) {
  const EmbeddedFile files[] = {{"/favicon.ico", nullptr, 0, 0}};
  const EmbeddedTable table{files, 1};
  EXPECT_EQ(resolve_asset(table, "/chat").file, nullptr);
  EXPECT_NE(resolve_asset(table, "/favicon.ico").file, nullptr);
}

// The photo route answers only files the core wrote into the photos folder, by their exact name.
TEST(HostPhotos, ServesOnlyPhotoFilesOfTheDataFolder) {
  namespace fs = std::filesystem;
  // The process id keeps parallel runs apart, and the first remove_all clears anything left by an
  // earlier run.
  fs::path root = fs::temp_directory_path() / ("ivra-host-photos-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "photos" / "photo-2-abc.jpg");  // a folder, not a file
  std::ofstream(root / "photos" / "photo-1-abc123.jpg") << "jpeg";
  std::ofstream(root / "secret.jpg") << "outside";
  std::ofstream(root / "photos" / "notes.txt") << "not a photo";
  // A link inside photos pointing outside the folder is refused below, so links are not followed.
  fs::create_symlink(root / "secret.jpg", root / "photos" / "photo-3-link.jpg");
  const std::string dir = root.string();

  EXPECT_EQ(resolve_photo_path(dir, "/photos/photo-1-abc123.jpg"), (root / "photos" / "photo-1-abc123.jpg").string());
  // These cover plain and encoded traversal, a trailing slash, a subfolder, a non-photo name, a
  // folder, a link, a missing file, an empty name, a name differing only in case, a hidden
  // temporary name and a path outside /photos/.
  const char* refused[] = {
      "/photos/../secret.jpg",        "/photos/..%2Fsecret.jpg",     "/photos/photo-1-abc123.jpg/",
      "/photos/sub/photo-1-abc123.jpg", "/photos/notes.txt",         "/photos/photo-2-abc.jpg",
      "/photos/photo-3-link.jpg",      "/photos/photo-9-missing.jpg", "/photos/",
      "/photos/photo-1-ABC.jpg",       "/photos/.photo-1-abc123.jpg.tmp", "/photo-1-abc123.jpg",
  };
  for (const char* path : refused) EXPECT_EQ(resolve_photo_path(dir, path), "") << path;
  // With no data folder every photo request resolves to "".
  EXPECT_EQ(resolve_photo_path("", "/photos/photo-1-abc123.jpg"), "");
  // The prefix must include the slash, so "/photosx" is not a photo request.
  EXPECT_TRUE(is_photo_request("/photos/anything"));
  EXPECT_FALSE(is_photo_request("/photosx"));
  fs::remove_all(root);
}

TEST(HostBridge, OnlyTheApplicationMayCallTheCore) {
  EXPECT_TRUE(is_allowed_rpc_request("ivra://app/rpc", "POST", ""));
  EXPECT_TRUE(is_allowed_rpc_request("ivra://app/rpc", "POST", "ivra://app"));
  EXPECT_FALSE(is_allowed_rpc_request("ivra://app/rpc", "POST", "https://example.org"));
  EXPECT_FALSE(is_allowed_rpc_request("ivra://app/rpc", "GET", ""));
  EXPECT_FALSE(is_allowed_rpc_request("ivra://app/rpc/x", "POST", ""));
}

// The payload is serialised as escaped JSON inside a dispatched "ivra:event" CustomEvent, so
// embedded quotes arrive as \".
TEST(HostBridge, EventsAreDeliveredAsSafeScript) {
  std::string script = event_dispatch_script("x", {{"text", "</script>\u2028\"quoted\""}});
  EXPECT_NE(script.find("new CustomEvent(\"ivra:event\""), std::string::npos);
  EXPECT_EQ(script.find("\u2028"), std::string::npos);  // escaped as \u2028
  EXPECT_NE(script.find("\\\"quoted\\\""), std::string::npos);
}

// Requests of any depth or size are answered, never crash the window: over the limits they are
// invalid_argument saying why, at the limit they reach the operation.
TEST(HostBridge, BoundsTheDepthAndSizeOfRequests) {
  auto core = Core::open(CoreOptions{.data_dir = "", .environment = std::make_unique<Environment>(1736000000000, 7),
                                     .store = KvStore::open_in_memory()})
                  .value();
  // nested(d) wraps the number 1 in d arrays. As the params, nested(64) is already rejected, while
  // an array holding "k" and nested(61) passes the bound. store.setItem then rejects that second
  // argument for not being text.
  auto nested = [](size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); };
  auto request = [](const std::string& params) {
    return std::string(R"({"method": "store.setItem", "params": )") + params + "}";
  };
  struct Case {
    const char* name;
    std::string body;
    const char* expected;  // a part of the answer
  };
  // 33u << 20 is 34,603,008 bytes of 'x', one MiB over the 32 MiB body limit.
  const Case cases[] = {
      {"params nested 100,000 deep", request(nested(100000)), "nests deeper than 64"},
      {"params one level too deep", request(nested(64)), "nests deeper than 64"},
      {"params at the limit reach the operation", request("[\"k\", " + nested(61) + "]"), "argument 2 must be text"},
      {"a body over 32 MiB", request("[\"k\", \"" + std::string(33u << 20, 'x') + "\"]"), "too large"},
      {"not JSON", "{", "not valid JSON"},
      {"a plain call", request(R"(["k", "v"])"), R"({"result":null})"},
      {"the host's own operation", R"({"method": "host.rememberPickedFile", "params": ["/etc/passwd"]})",
       "no operation named host.rememberPickedFile"},
  };
  for (const auto& c : cases) {
    // A fresh promise per case lets get() wait until the callback has delivered its envelope,
    // whether it runs at once or later.
    std::promise<std::string> answered;
    handle_rpc_body(*core, c.body, [&answered](std::string envelope) { answered.set_value(std::move(envelope)); });
    std::string envelope = answered.get_future().get();
    EXPECT_NE(envelope.find(c.expected), std::string::npos) << c.name << ": " << envelope.substr(0, 300);
  }
  // A caller in the same process that hands over an already built value is bounded too.
  Json params = Json::array();
  params.push_back("k");
  params.push_back(Json::parse(nested(100000)));  // moved in: a copy would recurse as deep
  // call_and_wait checks the same depth bound on a value built in this process and answers with an
  // invalid_argument error object.
  Json answer = core->call_and_wait("store.setItem", params);
  ASSERT_TRUE(answer.contains("error"));
  EXPECT_EQ(answer["error"]["code"], "invalid_argument");
}

TEST(HostDescription, IsAnObjectLiteralOneFieldPerLine) {
  AppConfig config;
  // A default AppConfig gives this exact literal, one field per line with the last one carrying no
  // trailing comma.
  EXPECT_EQ(host_description_script(config),
            "window.__BREVANTA_DESKTOP__ = {\n"
            "  host: \"gtk\",\n"
            "  variant: \"ivra\",\n"
            "  platform: \"desktop\",\n"
            "  version: \"1.0.0\"\n"
            "};");
}

}  // namespace
}  // namespace ivra::host
