/*
 * Turns the allow-listed store keys into a JSON backup and back. Export runs readBackupEntries,
 * then backupValueOf for each value, then buildBackup, then writeFileAtomically. Import runs
 * loadBackupFromUri for the size limits, then loadBackupFromText for the depth, shape and key
 * checks, then restoreBackup. restoreBackup repeats the text check, maps each value back with
 * storedValueOf and writes all keys in one store group. backupValueOf and storedValueOf are
 * paired, so texts, numbers and null come back as the text that was stored.
 */
#include "account/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include "threads/threads.h"
#include "frame/i18n/i18n.h"
#include "frame/store/key_catalogue.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"

namespace ivra::account {

namespace {

// Parses JSON text, refusing values nested deeper than kBackupMaxDepth.
struct ParsedJson {
  Json value;
  // False when the text is not JSON at all and the parser returned a discarded value.
  bool valid = false;
  // Set instead of valid when nesting went past the limit; value then stays empty.
  bool too_deep = false;
};

ParsedJson parse_limited(const std::string& text) {
  ParsedJson parsed;
  bool too_deep = false;
  // With exceptions off (the last argument), malformed text yields a discarded value instead of
  // throwing. Once any event's depth passes kBackupMaxDepth, the flag stays set and every later
  // event is refused.
  Json value = Json::parse(
      text,
      [&too_deep](int depth, Json::parse_event_t, Json&) {
        if (depth > kBackupMaxDepth) too_deep = true;
        return !too_deep;
      },
      false);
  // Depth is reported before validity, because the refused parse also leaves a discarded value
  // that would otherwise read as invalid JSON.
  if (too_deep) {
    parsed.too_deep = true;
    return parsed;
  }
  parsed.valid = !value.is_discarded();
  parsed.value = std::move(value);
  return parsed;
}

// Examples: "/a/b.json" gives "/a", "b.json" gives "." and "/b.json" gives "/". The result is
// where the temporary file goes and the folder that is synced.
std::string folder_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status io_error(const std::string& what, const std::string& path) {
  // errno is read here, so this must be built straight after the failing call. In
  // fail(io_error(...)) the argument is evaluated before close and unlink can change errno.
  return Status::IOError(what + " " + path + ": " + std::strerror(errno));
}

std::string runtime_text(Services& services, const std::string& name, const Json& options = Json::object()) {
  return i18n::t(services, "settings.backup_runtime." + name, options);
}

// "thought_chat:{id}" and "thought_chat:{id}:{suffix}" need an id that is one safe path segment.
bool is_safe_backup_key(const std::string& key) {
  if (!keys::isAllowedKey(key)) return false;
  auto thread = conversation::parseThreadStoreKey(key);
  // Keys outside the allow list are refused. Allow-listed keys that are not thread keys pass,
  // while thread keys also need their id to pass isSafeThreadId.
  return !thread || conversation::isSafeThreadId(thread->threadId);
}

}  // namespace

Status writeFileAtomically(const std::string& path, const std::string& content) {
  if (path.empty()) return Status::InvalidArgument("no file was chosen");
  std::string folder = folder_of(path);
  std::string pattern = path + ".tmp-XXXXXX";
  std::vector<char> temp(pattern.begin(), pattern.end());
  temp.push_back('\0');
  // mkstemp replaces the six X with a unique suffix and opens a new file. Keeping it beside the
  // target keeps the rename below within one filesystem.
  int fd = mkstemp(temp.data());
  if (fd < 0) return io_error("could not create a file in", folder);
  std::string temp_path(temp.data());
  // On any later failure, this closes the descriptor unless it is already closed and deletes the
  // temporary file, leaving the target untouched.
  auto fail = [&](Status status) {
    if (fd >= 0) close(fd);
    unlink(temp_path.c_str());
    return status;
  };
  size_t written = 0;
  // write may take only part of the buffer or be interrupted by a signal, so the loop runs until
  // every byte is written and retries on EINTR.
  while (written < content.size()) {
    ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error("could not write", path));
    }
    written += static_cast<size_t>(n);
  }
  // The data is synced before the rename, so the target never names a file whose contents are not
  // yet on disk; 0644 replaces mkstemp's owner-only mode.
  if (fchmod(fd, 0644) != 0 || fsync(fd) != 0) return fail(io_error("could not write", path));
  if (close(fd) != 0) {
    // fd is marked closed even when close fails, so fail does not close it a second time.
    fd = -1;
    return fail(io_error("could not write", path));
  }
  fd = -1;
  // rename replaces the target in one step, so readers see the old file or the new one, never a
  // partial one.
  if (rename(temp_path.c_str(), path.c_str()) != 0) return fail(io_error("could not write", path));
  // Syncing the folder makes the rename itself durable. Its result is not checked, so once the
  // rename succeeded the write counts as done.
  int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (folder_fd >= 0) {
    (void)fsync(folder_fd);
    close(folder_fd);
  }
  return Status::Ok();
}

std::string iso8601Utc(int64_t epoch_ms) {
  std::time_t seconds = static_cast<std::time_t>(epoch_ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char buffer[96];
  // The fraction comes from epoch_ms % 1000, so 1500 ms gives second 01 and fraction 500.
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(epoch_ms % 1000));
  return buffer;
}

Json backupValueOf(const std::string& stored) {
  // An empty stored value becomes JSON null, which storedValueOf turns back into "".
  if (stored.empty()) return nullptr;
  ParsedJson parsed = parse_limited(stored);
  // Text that is not JSON, or that nests too deep, travels as the raw text.
  if (!parsed.valid) return stored;
  const Json& value = parsed.value;
  // Texts, null and numbers whose JSON form differs from what is stored travel as raw text, so
  // that a restore writes back exactly what was there.
  if (value.is_string() || value.is_null()) return stored;
  // Example: "1e2" parses as 100.0 but dumps as "100.0", so it travels as the text "1e2", while
  // "42" dumps as "42" and travels as a number.
  if (value.is_number() && value.dump() != stored) return stored;
  return value;
}

std::string storedValueOf(const Json& value) {
  // Texts are written without added quotes, matching backupValueOf, which carries raw text as a
  // JSON string.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  // This is a compact dump, and invalid UTF-8 is replaced rather than thrown on.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<BackupEntries> readBackupEntries(Services& services, const std::function<bool(const std::string&)>& wanted) {
  auto all_keys = services.store().getAllKeys();
  if (!all_keys.ok()) return all_keys.status();
  std::vector<std::string> keys;
  for (const auto& key : all_keys.value()) {
    if (wanted(key)) keys.push_back(key);
  }
  BackupEntries out;
  // With no matching keys, the empty record is returned without a multiGet.
  if (keys.empty()) return out;
  auto values = services.store().multiGet(keys);
  if (!values.ok()) return values.status();
  for (const auto& [key, value] : values.value()) {
    // A key with no value when read is left out of both keys and data.
    if (!value) continue;
    out.keys.push_back(key);
    out.data[key] = backupValueOf(*value);
  }
  return out;
}

Result<Json> buildBackup(Services& services) {
  auto entries = readBackupEntries(services, [](const std::string& key) { return keys::isAllowedKey(key); });
  if (!entries.ok()) return entries.status();
  // files is always empty here; only the loader reads attached files.
  return Json{{"version", 2},
              {"createdAt", iso8601Utc(services.clock().now_ms())},
              {"keys", entries.value().keys},
              {"data", entries.value().data},
              {"files", Json::array()}};
}

std::string backupFileName(Services& services) {
  return "brevanta_backup_" + std::to_string(services.clock().now_ms()) + ".json";
}

Result<Json> exportBackupJson(Services& services, const std::string& path) {
  auto backup = buildBackup(services);
  if (!backup.ok()) return backup.status();
  IVRA_TRY_STATUS(writeFileAtomically(path, backup.value().dump(2, ' ', false, Json::error_handler_t::replace)));
  return Json(path);
}

Result<Json> loadBackupFromText(Services& services, const std::string& text) {
  ParsedJson parsed = parse_limited(text);
  if (parsed.too_deep) return Status::InvalidArgument(runtime_text(services, "too_deep"));
  if (!parsed.valid) return Status::InvalidArgument(runtime_text(services, "invalid_json"));
  const Json& file = parsed.value;
  if (!file.is_object()) return Status::InvalidArgument(runtime_text(services, "unexpected_shape"));
  auto version = file.find("version");
  auto key_list = file.find("keys");
  auto data = file.find("data");
  // Only versions 1 and 2 are accepted, keys must be an array and data an object.
  bool version_ok = version != file.end() && version->is_number() && (*version == 1 || *version == 2);
  if (!version_ok || key_list == file.end() || !key_list->is_array() || data == file.end() || !data->is_object()) {
    return Status::InvalidArgument(runtime_text(services, "missing_required_fields"));
  }
  std::vector<std::string> refused;
  for (const auto& key : *key_list) {
    // Every listed key must be a text with a value in `data`.
    if (!key.is_string() || !data->contains(key.get<std::string>())) {
      return Status::InvalidArgument(runtime_text(services, "missing_required_fields"));
    }
    // Every key is checked before refusing, so the message can name all the refused keys, not just
    // the first.
    if (!is_safe_backup_key(key.get<std::string>())) refused.push_back(key.get<std::string>());
  }
  if (!refused.empty()) {
    std::string names;
    // At most five names are joined, so seven refused keys give the first five followed by ", …".
    for (size_t i = 0; i < refused.size() && i < 5; ++i) names += (i ? ", " : "") + refused[i];
    if (refused.size() > 5) names += ", …";
    return Status::InvalidArgument(runtime_text(services, "keys_not_allowed", Json{{"keys", names}}));
  }
  // Attached files are checked for their shape and kept for the record; they are never written.
  Json files = Json::array();
  if (auto listed = file.find("files"); listed != file.end() && listed->is_array()) {
    for (const auto& item : *listed) {
      if (!item.is_object()) continue;
      std::string base = item.value("base", "");
      if ((base != "document" && base != "cache") || !item.contains("path") || !item["path"].is_string() ||
          !item.contains("data") || !item["data"].is_string()) {
        continue;
      }
      std::string path = item["path"].get<std::string>();
      // Paths containing ".." are dropped, and the rest lose their leading slashes:
      // "//notes/a.txt" becomes "notes/a.txt", and "///" becomes "".
      if (path.find("..") != std::string::npos) continue;
      path.erase(0, path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
      files.push_back(Json{{"base", base}, {"path", path}, {"data", item["data"]}});
    }
  }
  // createdAt defaults to "" when it is missing or not a text; keys and data pass through as read,
  // including data entries no key lists.
  return Json{{"version", *version},
              {"createdAt", file.contains("createdAt") && file["createdAt"].is_string() ? file["createdAt"] : Json("")},
              {"keys", *key_list},
              {"data", *data},
              {"files", files}};
}

Result<Json> loadBackupFromUri(Services& services, const std::string& path) {
  struct stat info {};
  // A missing path, a failed stat or anything other than a regular file all give the same
  // read_failed message.
  if (path.empty() || stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return Status::IOError(runtime_text(services, "read_failed"));
  }
  // The size is checked from stat before reading and again after, since the file can change in
  // between. The message gives the limit in megabytes: kBackupMaxBytes >> 20 = 64.
  if (static_cast<uint64_t>(info.st_size) > kBackupMaxBytes) {
    return Status::InvalidArgument(runtime_text(services, "too_large", Json{{"megabytes", kBackupMaxBytes >> 20}}));
  }
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching end of file sets failbit along with eofbit, so only badbit, or failbit without eof,
  // counts as a read error.
  if (in.bad() || (!in.eof() && in.fail())) return Status::IOError(runtime_text(services, "read_failed"));
  if (text.size() > kBackupMaxBytes) {
    return Status::InvalidArgument(runtime_text(services, "too_large", Json{{"megabytes", kBackupMaxBytes >> 20}}));
  }
  return loadBackupFromText(services, text);
}

Result<Json> restoreBackup(Services& services, const Json& backup) {
  // Checked again here: a caller may hand over a backup that did not come through the loader.
  auto checked = loadBackupFromText(services, backup.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!checked.ok()) {
    // A version other than 1 or 2 gets the general invalid_file message instead of the loader's
    // missing_required_fields.
    if (backup.is_object() && backup.contains("version") && backup["version"] != 1 && backup["version"] != 2) {
      return Status::InvalidArgument(runtime_text(services, "invalid_file"));
    }
    return checked.status();
  }
  const Json& valid = checked.value();
  std::vector<KeyValue> pairs;
  Json written = Json::array();
  // Only listed keys are written, in list order; data entries that no key lists are ignored.
  for (const auto& key : valid["keys"]) {
    std::string name = key.get<std::string>();
    pairs.emplace_back(name, storedValueOf(valid["data"][name]));
    written.push_back(name);
  }
  // All values are set through one group and kept only by its commit.
  KvStore::Group group(services.store());
  IVRA_TRY_STATUS(services.store().multiSet(pairs));
  IVRA_TRY_STATUS(group.commit());
  return Json{{"restored", pairs.size()}, {"keys", written}};
}

Result<Json> restoreBackupFromUri(Services& services, const std::string& path) {
  auto backup = loadBackupFromUri(services, path);
  if (!backup.ok()) return backup.status();
  return restoreBackup(services, backup.value());
}

Json describeBackup(const Json& backup) {
  size_t threads = 0;
  // Non-text keys are skipped, and only keys parsed as a thread's message list add to threadCount.
  for (const auto& key : backup.value("keys", Json::array())) {
    if (!key.is_string()) continue;
    std::string name = key.get<std::string>();
    auto thread = conversation::parseThreadStoreKey(name);
    if (thread && thread->messageList) ++threads;
  }
  return Json{{"createdAt", backup.value("createdAt", "")},
              {"version", backup.value("version", 0)},
              {"keyCount", backup.value("keys", Json::array()).size()},
              {"threadCount", threads}};
}

}  // namespace ivra::account
