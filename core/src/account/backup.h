// Backups of the local store and the file writing that every export shares. A backup is a JSON
// snapshot of the allow-listed keys; a restore checks the whole file before it touches the store
// and writes every key in one store group, so it lands whole or not at all.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/status.h"

namespace ivra {
class Services;
}

namespace ivra::account {

using Json = nlohmann::json;

// Larger backup files are refused before they are read.
inline constexpr uint64_t kBackupMaxBytes = 64ull * 1024 * 1024;
// Deeper JSON values are refused (they could not be written back safely).
inline constexpr int kBackupMaxDepth = 100;

// Writes `content` to `path` whole or not at all: a temporary file in the same folder is written,
// synced and renamed over the target, then the folder is synced. On failure the target is as it
// was and the temporary file is gone.
Status writeFileAtomically(const std::string& path, const std::string& content);

// "2025-01-05T09:03:00.000Z" for an instant.
std::string iso8601Utc(int64_t epoch_ms);

// A store value as a backup carries it: its JSON value when it is JSON (a JSON string keeps its
// raw text, so that it comes back byte for byte), the raw text otherwise, null for "".
Json backupValueOf(const std::string& stored);
// The stored text for a backup value: a text unchanged, null as "", anything else as JSON text.
std::string storedValueOf(const Json& value);

// The stored keys that `wanted` accepts, in the store's order, and their values as a backup holds
// them (see backupValueOf).
struct BackupEntries {
  Json keys = Json::array();
  Json data = Json::object();
};
Result<BackupEntries> readBackupEntries(Services& services, const std::function<bool(const std::string&)>& wanted);
// {version: 2, createdAt, keys, data, files: []} for every allow-listed key of the store.
Result<Json> buildBackup(Services& services);
// "brevanta_backup_{epoch ms}.json".
std::string backupFileName(Services& services);
// Writes the backup to `path` (two-blank indentation); the path written.
Result<Json> exportBackupJson(Services& services, const std::string& path);

// Validates a backup file's text. Failures carry the person's message (invalid_argument).
Result<Json> loadBackupFromText(Services& services, const std::string& text);
// Reads and validates the file at `path` (refused unread when it is over kBackupMaxBytes).
Result<Json> loadBackupFromUri(Services& services, const std::string& path);
// Writes every key of a validated backup in one group; {restored: count, keys}.
Result<Json> restoreBackup(Services& services, const Json& backup);
Result<Json> restoreBackupFromUri(Services& services, const std::string& path);
// What a restore would write: {createdAt, version, keyCount, threadCount}.
Json describeBackup(const Json& backup);

}  // namespace ivra::account
