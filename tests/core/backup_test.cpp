// Backups, restores and the chats export: what a backup holds, that every allow-listed key comes
// back exactly, that hostile files restore nothing, and that files are written whole or not at all.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "account/backup.h"
#include "account/chats_export.h"
#include "frame/store/key_catalogue.h"
#include "test_support.h"
#include "frame/store/kv_store.h"

namespace ivra {
namespace {

namespace fs = std::filesystem;
using account::Json;

// Gives each test a fresh folder made by mkdtemp, which fills in the XXXXXX of the pattern buffer
// in place; the destructor removes the folder and everything in it.
struct TempFolder {
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "ivra-backup-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }
  // Names come in directory order, which is unspecified, so callers that expect more than one
  // entry sort them.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(path)) out.push_back(entry.path().filename().string());
    return out;
  }
  std::string path;
};

// Reads the whole file as bytes, with no text translation.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Maps every stored key to its value, so two snapshots compare a whole store. "<absent>" marks a
// key that is listed but has no value.
std::map<std::string, std::string> snapshot(KvStore& store) {
  std::map<std::string, std::string> out;
  // The key list is kept in a named value: a range over a member of a temporary would dangle.
  auto keys = store.getAllKeys();
  for (const auto& key : keys.value()) out[key] = store.getItem(key).value().value_or("<absent>");
  return out;
}

// Values of every kind a store holds, including the ones a careless JSON round trip changes.
const std::vector<std::string> kAwkwardValues = {
    "",           "1",          "1.50",  "\"quoted text\"", "null",       "true",
    "plain text", "[1,2,3]",    "{\"a\":{\"b\":[true,null,\"x\"]}}",       "h\xC3\xA9llo \xE2\x9C\x93",
    "007",        "  spaced  ", "-0"};

TEST(BackupTest, EveryAllowListedKeyRoundTripsExactly) {
  testing::InMemoryServices before;
  std::map<std::string, std::string> written;
  size_t next = 0;
  // Hands out the awkward values in turn. With more keys than values, each value lands on several
  // keys.
  auto put = [&](const std::string& key) {
    const std::string& value = kAwkwardValues[next++ % kAwkwardValues.size()];
    ASSERT_TRUE(before.store->setItem(key, value).ok());
    written[key] = value;
  };
  for (const auto& key : keys::ALLOW_KEYS()) put(key);
  // thought_chat: gets an id shaped like a thread id. The path-like "../x" is refused in the
  // malformed-file test below.
  for (const auto& prefix : keys::ALLOW_PREFIXES()) put(prefix == "thought_chat:" ? prefix + "t-1" : prefix + "x");
  for (const auto& value : kAwkwardValues) {
    // Each awkward value is also stored once under its own profile.case key, so every one travels
    // whatever the cycle above gave out. The number is taken before written grows, so both lines
    // use the same key.
    ASSERT_TRUE(before.store->setItem("profile.case." + std::to_string(written.size()), value).ok());
    written["profile.case." + std::to_string(written.size())] = value;
  }
  // These two keys stay out of the backup: the duo sessions and the lock-code hash. Neither may
  // appear in the file or come back after restore.
  ASSERT_TRUE(before.store->setItem("ivra.duo.sessions.v1", "[]").ok());
  ASSERT_TRUE(before.store->setItem(std::string(keys::APP_LOCK_CODE_HASH_KEY), "{\"hash\":\"h\"}").ok());

  TempFolder folder;
  std::string path = folder.file("backup.json");
  // exportBackupJson returns the path it wrote to.
  auto exported = account::exportBackupJson(before.services, path);
  ASSERT_TRUE(exported.ok()) << exported.status().message();
  EXPECT_EQ(exported.value(), path);

  Json file = Json::parse(read_file(path));
  EXPECT_EQ(file["version"], 2);
  EXPECT_EQ(file["files"], Json::array());
  EXPECT_FALSE(file["data"].contains("ivra.duo.sessions.v1"));
  EXPECT_FALSE(file["data"].contains(std::string(keys::APP_LOCK_CODE_HASH_KEY)));
  // "" travels as null and a stored "1" as the number 1.
  EXPECT_TRUE(file["data"][keys::ALLOW_KEYS()[0]].is_null());
  EXPECT_EQ(file["data"][keys::ALLOW_KEYS()[1]], 1);

  testing::InMemoryServices after;
  // The target store already holds a value, so the restore is seen writing over a store that is
  // not empty.
  ASSERT_TRUE(after.store->setItem("selected_language", "de").ok());
  auto restored = account::restoreBackupFromUri(after.services, path);
  ASSERT_TRUE(restored.ok()) << restored.status().message();
  // The count covers every written key; the two excluded keys are not counted.
  EXPECT_EQ(restored.value()["restored"], written.size());
  for (const auto& [key, value] : written) {
    auto stored = after.store->getItem(key);
    // Every key must come back with the exact text. Values such as "007", "-0", "null" or a quoted
    // string may not turn into numbers or JSON literals on the way.
    ASSERT_TRUE(stored.ok() && stored.value()) << key;
    EXPECT_EQ(*stored.value(), value) << key;
  }
  EXPECT_FALSE(after.store->getItem("ivra.duo.sessions.v1").value());
  EXPECT_FALSE(after.store->getItem(std::string(keys::APP_LOCK_CODE_HASH_KEY)).value());
}

TEST(BackupTest, HostileFilesRestoreNothingAndSayWhy) {
  // 5000 opening and 5000 closing brackets make a deeply nested value for the too_deep case.
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  struct Case {
    const char* name;
    std::string content;
    const char* message_key;
  };
  const std::vector<Case> cases = {
      {"truncated JSON", R"({"version": 2, "keys": ["darkMode"], "data": {"darkMode": "tr)", "invalid_json"},
      {"not an object", R"([{"version": 2}])", "unexpected_shape"},
      {"version as text", R"({"version": "2", "keys": [], "data": {}})", "missing_required_fields"},
      {"version 3", R"({"version": 3, "keys": [], "data": {}})", "missing_required_fields"},
      {"keys not a list", R"({"version": 2, "keys": {"darkMode": 1}, "data": {}})", "missing_required_fields"},
      {"data a list", R"({"version": 2, "keys": ["darkMode"], "data": ["x"]})", "missing_required_fields"},
      {"a key that is a number", R"({"version": 2, "keys": ["darkMode", 7], "data": {"darkMode": "1"}})",
       "missing_required_fields"},
      {"a key without data", R"({"version": 2, "keys": ["darkMode", "profile.email"], "data": {"darkMode": "1"}})",
       "missing_required_fields"},
      {"a key outside the allow list",
       R"({"version": 2, "keys": ["darkMode", "ivra.duo.sessions.v1"], "data": {"darkMode": "1", "ivra.duo.sessions.v1": []}})",
       "keys_not_allowed"},
      {"the lock code hash",
       R"({"version": 2, "keys": ["ivra.security.lockCode.v1"], "data": {"ivra.security.lockCode.v1": {"hash": "x"}}})",
       "keys_not_allowed"},
      {"a thread id that is a path", R"({"version": 1, "keys": ["thought_chat:../x"], "data": {"thought_chat:../x": []}})",
       "keys_not_allowed"},
      {"nesting past the limit", R"({"version": 2, "keys": ["darkMode"], "data": {"darkMode": )" + deep + "}}",
       "too_deep"},
  };
  TempFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh store holding two known keys, so the snapshot comparison shows
    // whether anything was written.
    testing::InMemoryServices app;
    ASSERT_TRUE(app.store->setItem("darkMode", "0").ok());
    ASSERT_TRUE(app.store->setItem("profile.email", "a@b.c").ok());
    auto before = snapshot(*app.store);
    std::string path = folder.file("hostile.json");
    write_file(path, c.content);
    auto result = account::restoreBackupFromUri(app.services, path);
    // Version 1 gets past the version check: that case fails on its path-like thread id instead.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.status().code(), StatusCode::kInvalidArgument);
    // The message must be the English text for the case's key, compared on its first 20
    // characters. The expected text must not be empty, so the comparison cannot pass on two empty
    // strings.
    std::string expected = testing::english_text(std::string("settings.backup_runtime.") + c.message_key);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(result.status().message().substr(0, 20), expected.substr(0, 20));
    EXPECT_EQ(snapshot(*app.store), before);
  }
}

TEST(BackupTest, OversizedFileIsRefusedUnread) {
  TempFolder folder;
  std::string path = folder.file("huge.json");
  {
    std::ofstream(path) << R"({"version": 2, "keys": [], "data": {}})";
  }
  // A sparse 200 MB file: reading it would take the memory, looking at its size does not.
  ASSERT_EQ(truncate(path.c_str(), 200ll * 1024 * 1024), 0);
  testing::InMemoryServices app;
  ASSERT_TRUE(app.store->setItem("darkMode", "0").ok());
  auto result = account::restoreBackupFromUri(app.services, path);
  ASSERT_FALSE(result.ok());
  // The size is checked before any read, so darkMode keeps "0".
  EXPECT_EQ(result.status().message(), "Backup file is too large (more than 64 MB)");
  EXPECT_EQ(*app.store->getItem("darkMode").value(), "0");
}

TEST(BackupTest, FailedWriteDuringRestoreLeavesTheStoreAsItWas) {
  testing::InMemoryServices app;
  ASSERT_TRUE(app.store->setItem("darkMode", "0").ok());
  ASSERT_TRUE(app.store->setItem("profile.first_name", "Ana").ok());
  auto before = snapshot(*app.store);
  Json backup = {{"version", 2},
                 {"keys", {"darkMode", "profile.first_name", "profile.email"}},
                 {"data", {{"darkMode", 1}, {"profile.first_name", "Bea"}, {"profile.email", "b@c.d"}}}};
  // Every write fails while the flag is on. The restore must then fail without leaving any part of
  // the backup in the store, including the profile.email key it would add.
  app.store->fail_writes_for_testing(true);
  auto result = account::restoreBackup(app.services, backup);
  app.store->fail_writes_for_testing(false);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(snapshot(*app.store), before);

  // The same backup lands whole once the store can be written.
  ASSERT_TRUE(account::restoreBackup(app.services, backup).ok());
  // darkMode arrived as the number 1 and is stored as the text "1".
  EXPECT_EQ(*app.store->getItem("profile.first_name").value(), "Bea");
  EXPECT_EQ(*app.store->getItem("darkMode").value(), "1");
}

TEST(BackupTest, RestoreOfAnObjectChecksTheVersion) {
  testing::InMemoryServices app;
  // The object route refuses version 3 as well, with a fixed message.
  auto result = account::restoreBackup(app.services, Json{{"version", 3}, {"keys", Json::array()}, {"data", Json::object()}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().message(), "Invalid backup file");
}

TEST(BackupTest, FileWritesAreWholeOrNotAtAll) {
  TempFolder folder;
  std::string target = folder.file("kept.json");
  write_file(target, "old contents");
  // Replacing works and leaves no temporary file behind.
  ASSERT_TRUE(account::writeFileAtomically(target, "new contents").ok());
  EXPECT_EQ(read_file(target), "new contents");
  EXPECT_EQ(folder.names(), std::vector<std::string>{"kept.json"});

  // A target that cannot be replaced (a folder) fails, stays as it was, and leaves nothing behind.
  fs::create_directory(folder.file("taken"));
  write_file(folder.file("taken/inside"), "x");
  // A directory cannot be replaced by a file, so the write fails with kIOError and the file inside
  // the directory keeps its contents.
  Status failed = account::writeFileAtomically(folder.file("taken"), "data");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.code(), StatusCode::kIOError);
  EXPECT_EQ(read_file(folder.file("taken/inside")), "x");
  auto names = folder.names();
  // Sorted because directory order is unspecified. A temporary file left behind would show up as a
  // third name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kept.json", "taken"}));

  // A folder that does not exist is reported, never "saved".
  testing::InMemoryServices app;
  // The parent folder does not exist: the export fails and does not create it.
  auto exported = account::exportBackupJson(app.services, folder.file("missing/backup.json"));
  EXPECT_FALSE(exported.ok());
  EXPECT_FALSE(fs::exists(folder.file("missing")));
}

// Appends one entry to the thread index and stores the thread's messages under thought_chat:<id>.
// updatedAt grows with the index size, so each later thread is newer by 1 ms, which fixes the
// newest-first order. The summary holds markup so its escaping is checked too.
void seed_thread(KvStore& store, const std::string& id, const std::string& title, const Json& messages) {
  auto index = Json::parse(store.getItem("ivra.chat.threads").value().value_or("[]"));
  index.push_back(Json{{"id", id}, {"topicTitle", title}, {"summary", "A <i>summary</i>"},
                       {"createdAt", 1736000000000}, {"updatedAt", 1736000100000 + index.size()}});
  ASSERT_TRUE(store.setItem("ivra.chat.threads", index.dump()).ok());
  ASSERT_TRUE(store.setItem("thought_chat:" + id, messages.dump()).ok());
}

TEST(ChatsExportTest, NothingToExportWritesNoFile) {
  testing::InMemoryServices app;
  ASSERT_TRUE(app.store->setItem("darkMode", "1").ok());
  TempFolder folder;
  // With no chat keys in the store, the JSON export returns null and writes no file, and the
  // document builder returns null as well.
  auto json = account::exportIvraChatsJson(app.services, folder.file("chats.json"));
  ASSERT_TRUE(json.ok());
  EXPECT_TRUE(json.value().is_null());
  EXPECT_TRUE(folder.names().empty());
  auto pdf = account::buildIvraChatsPdfDocument(app.services);
  ASSERT_TRUE(pdf.ok());
  EXPECT_TRUE(pdf.value().is_null());
}

TEST(ChatsExportTest, JsonExportHoldsOnlyChatKeys) {
  testing::InMemoryServices app;
  seed_thread(*app.store, "t-1", "Stress", Json::array({{{"id", "u-1"}, {"role", "user"}, {"text", "hi"}, {"ts", 1}}}));
  ASSERT_TRUE(app.store->setItem("ivra.memory.profile.items", "[]").ok());
  ASSERT_TRUE(app.store->setItem("profile.email", "a@b.c").ok());
  TempFolder folder;
  auto json = account::exportIvraChatsJson(app.services, folder.file("chats.json"));
  ASSERT_TRUE(json.ok());
  Json file = Json::parse(read_file(folder.file("chats.json")));
  EXPECT_EQ(file["kind"], "ivra_chats");
  EXPECT_EQ(file["version"], 1);
  // Only chat keys travel: the thread index, the memory items and each thread. profile.email is
  // left out.
  EXPECT_EQ(file["keys"], (Json{"ivra.chat.threads", "ivra.memory.profile.items", "thought_chat:t-1"}));
  EXPECT_EQ(file["data"]["thought_chat:t-1"][0]["text"], "hi");
}

TEST(ChatsExportTest, HtmlEscapesEveryRecordText) {
  testing::InMemoryServices app;
  seed_thread(*app.store, "t-1", "<script>alert(1)</script>",
              Json::array({{{"id", "u-1"}, {"role", "user"}, {"text", "<b>bold</b> & \"quoted\"\nsecond line"}, {"ts", 1736000000000}},
                           {{"id", "a-1"}, {"role", "assistant"}, {"text", "<img src=x onerror=alert(2)>"}, {"ts", 1736000001000}},
                           {{"id", "u-2"}, {"role", "user"}, {"text", ""}, {"imageUri", "ivra://app/photos/photo-1736000002000-abc1.jpg"}, {"ts", 1736000002000}}}));
  // This thread has an empty title and no messages; it is seeded second and so is the newest.
  seed_thread(*app.store, "t-2", "", Json::array());
  auto document = account::buildIvraChatsPdfDocument(app.services);
  ASSERT_TRUE(document.ok());
  std::string html = document.value()["html"];
  // None of the raw markup from the titles, the message texts or the summary appears in the HTML.
  for (const char* raw : {"<script>", "<b>bold", "<img src=x", "<i>summary"}) EXPECT_EQ(html.find(raw), std::string::npos) << raw;
  // Each text is escaped for <, >, & and ", and a newline becomes <br>. A message with only an
  // image shows a fixed photo line, a thread with no messages shows its no-messages line, and an
  // empty title gets the default heading.
  for (const char* escaped : {"&lt;script&gt;alert(1)&lt;/script&gt;", "&lt;b&gt;bold&lt;/b&gt; &amp; &quot;quoted&quot;<br>second line",
                              "&lt;img src=x onerror=alert(2)&gt;", "[Photo attached]", "No messages in this chat.", "Ivra chat"}) {
    EXPECT_NE(html.find(escaped), std::string::npos) << escaped;
  }
  // Newest first: the second thread was updated last.
  EXPECT_LT(html.find("Ivra chat</h2>"), html.find("&lt;script&gt;"));
  // rfind from position 0 checks that the filename starts with the fixed export prefix.
  EXPECT_EQ(document.value()["filename"].get<std::string>().rfind("Brevanta_Ivra_Chats_Export_", 0), 0u);
}

}  // namespace
}  // namespace ivra
