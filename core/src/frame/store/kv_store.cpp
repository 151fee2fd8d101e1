#include "frame/store/kv_store.h"

#include <sqlite3.h>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace ivra {

namespace {

using Json = nlohmann::json;

// Finalises a prepared statement when it leaves scope.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  bool prepared() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

Status sqlite_error(sqlite3* db, const std::string& what) {
  int code = sqlite3_errcode(db);
  std::string message = what + ": " + sqlite3_errmsg(db);
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) return Status::Corruption(message);
  return Status::IOError(message);
}

// One write, all or nothing: its own transaction, or a savepoint inside an open group. Rolls back
// unless committed.
class Transaction {
 public:
  Transaction(sqlite3* db, bool in_group) : db_(db), in_group_(in_group) {
    began_ = sqlite3_exec(db_, in_group ? "SAVEPOINT kv_write" : "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (!began_ || committed_) return;
    if (in_group_) {
      sqlite3_exec(db_, "ROLLBACK TO kv_write", nullptr, nullptr, nullptr);
      sqlite3_exec(db_, "RELEASE kv_write", nullptr, nullptr, nullptr);
    } else {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  bool began() const { return began_; }
  Status commit() {
    if (sqlite3_exec(db_, in_group_ ? "RELEASE kv_write" : "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return sqlite_error(db_, "could not commit");
    }
    committed_ = true;
    return Status::Ok();
  }

 private:
  sqlite3* db_;
  bool in_group_;
  bool began_ = false;
  bool committed_ = false;
};

void deep_merge(Json& target, const Json& incoming) {
  for (auto it = incoming.begin(); it != incoming.end(); ++it) {
    auto existing = target.find(it.key());
    if (existing != target.end() && existing->is_object() && it->is_object()) {
      deep_merge(*existing, *it);
    } else if (existing != target.end() && existing->is_array() && it->is_array()) {
      for (const auto& item : *it) existing->push_back(item);
    } else {
      target[it.key()] = *it;
    }
  }
}

}  // namespace

std::string merge_json_text(const std::string& existing, const std::string& incoming) {
  Json base = Json::parse(existing, nullptr, false);
  Json patch = Json::parse(incoming, nullptr, false);
  if (base.is_discarded() || patch.is_discarded() || !base.is_object() || !patch.is_object()) {
    return incoming;
  }
  deep_merge(base, patch);
  return base.dump();
}

Result<std::unique_ptr<KvStore>> KvStore::open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string message = "could not open the data store " + path + ": " +
                          (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return Status::IOError(message);
  }
  sqlite3_busy_timeout(db, 5000);
  std::unique_ptr<KvStore> store(new KvStore(db, path));

  // A file that is not a database, or a damaged one, fails here before anything is written.
  {
    Statement check(db, "PRAGMA quick_check");
    if (!check.prepared()) return sqlite_error(db, "the data store " + path + " is not readable");
    int step = sqlite3_step(check.get());
    if (step != SQLITE_ROW) return sqlite_error(db, "the data store " + path + " is not readable");
    const unsigned char* verdict = sqlite3_column_text(check.get(), 0);
    if (!verdict || std::string(reinterpret_cast<const char*>(verdict)) != "ok") {
      return Status::Corruption("the data store " + path + " is damaged");
    }
  }
  // WAL keeps readers and the writer apart; FULL syncs every commit, so a write is durable once
  // its call returns.
  IVRA_TRY_STATUS(store->exec("PRAGMA journal_mode=WAL"));
  IVRA_TRY_STATUS(store->exec("PRAGMA synchronous=FULL"));
  IVRA_TRY_STATUS(
      store->exec("CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID"));
  return store;
}

std::unique_ptr<KvStore> KvStore::open_in_memory() {
  auto opened = open(":memory:");
  return std::move(opened).value();
}

KvStore::~KvStore() {
  sqlite3_finalize(select_stmt_);
  sqlite3_finalize(upsert_stmt_);
  sqlite3_finalize(delete_stmt_);
  sqlite3_finalize(data_version_stmt_);
  sqlite3_close(db_);
}

sqlite3_stmt* KvStore::prepared(sqlite3_stmt** slot, const char* sql) {
  if (!*slot && sqlite3_prepare_v2(db_, sql, -1, slot, nullptr) != SQLITE_OK) {
    sqlite3_finalize(*slot);
    *slot = nullptr;
  }
  return *slot;
}

namespace {

// Resets a reused statement when it leaves scope, whatever path the caller takes.
class Reset {
 public:
  explicit Reset(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Reset(const Reset&) = delete;
  Reset& operator=(const Reset&) = delete;
  ~Reset() {
    if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }

 private:
  sqlite3_stmt* stmt_;
};

void bind(sqlite3_stmt* stmt, int index, const std::string& text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace

Status KvStore::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return sqlite_error(db_, std::string("the data store failed (") + sql + ")");
  }
  return Status::Ok();
}

KvStore::ChangeStamp KvStore::change_stamp(std::string_view prefix) {
  ChangeStamp stamp;
  stamp.local = local_changes_;
  if (!prefix.empty()) {
    auto watched = std::find_if(watched_.begin(), watched_.end(), [&](const auto& w) { return w.first == prefix; });
    if (watched == watched_.end()) watched = watched_.insert(watched_.end(), {std::string(prefix), 0});
    stamp.local = watched->second;
  }
  if (sqlite3_stmt* version = prepared(&data_version_stmt_, "PRAGMA data_version")) {
    Reset reset(version);
    if (sqlite3_step(version) == SQLITE_ROW) stamp.external = sqlite3_column_int64(version, 0);
  }
  return stamp;
}

bool KvStore::begin_group() {
  if (group_depth_ == 0 && sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  ++group_depth_;
  return true;
}

Status KvStore::end_group() {
  if (group_depth_ == 0 || --group_depth_ > 0) return Status::Ok();
  Status written = check_writable();
  if (written.ok() && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    written = sqlite_error(db_, "could not commit");
  }
  if (!written.ok()) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    note_all_written();
  }
  return written;
}

void KvStore::note_written(const std::string& key) {
  ++local_changes_;
  for (auto& [prefix, count] : watched_) {
    if (key.compare(0, prefix.size(), prefix) == 0) ++count;
  }
}

void KvStore::note_all_written() {
  ++local_changes_;
  for (auto& watched : watched_) ++watched.second;
}

Status KvStore::check_writable() const {
  if (fail_writes_) return Status::IOError("database or disk is full");
  return Status::Ok();
}

Result<std::optional<std::string>> KvStore::getItem(const std::string& key) {
  sqlite3_stmt* select = prepared(&select_stmt_, "SELECT value FROM kv WHERE key = ?1");
  if (!select) return sqlite_error(db_, "could not read " + key);
  Reset reset(select);
  bind(select, 1, key);
  int rc = sqlite3_step(select);
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return sqlite_error(db_, "could not read a key");
  const void* blob = sqlite3_column_blob(select, 0);
  int size = sqlite3_column_bytes(select, 0);
  return std::optional<std::string>(std::string(static_cast<const char*>(blob), static_cast<size_t>(size)));
}

Status KvStore::setItem(const std::string& key, const std::string& value) { return write_pairs({{key, value}}); }

Status KvStore::removeItem(const std::string& key) { return remove_keys({key}); }

Status KvStore::mergeItem(const std::string& key, const std::string& json_text) {
  return merge_pairs({{key, json_text}});
}

Result<std::vector<std::string>> KvStore::getAllKeys() {
  Statement select(db_, "SELECT key FROM kv ORDER BY key");
  if (!select.prepared()) return sqlite_error(db_, "could not list keys");
  std::vector<std::string> keys;
  int rc;
  while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
    keys.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 0)),
                      static_cast<size_t>(sqlite3_column_bytes(select.get(), 0)));
  }
  if (rc != SQLITE_DONE) return sqlite_error(db_, "could not list keys");
  return keys;
}

Result<std::vector<MaybeKeyValue>> KvStore::multiGet(const std::vector<std::string>& keys) {
  std::vector<MaybeKeyValue> pairs;
  pairs.reserve(keys.size());
  for (const auto& key : keys) {
    auto value = getItem(key);
    if (!value.ok()) return value.status();
    pairs.emplace_back(key, std::move(value).value());
  }
  return pairs;
}

Status KvStore::multiSet(const std::vector<KeyValue>& pairs) { return write_pairs(pairs); }

Status KvStore::multiRemove(const std::vector<std::string>& keys) { return remove_keys(keys); }

Status KvStore::multiMerge(const std::vector<KeyValue>& pairs) { return merge_pairs(pairs); }

Status KvStore::clear() {
  IVRA_TRY_STATUS(check_writable());
  note_all_written();
  return exec("DELETE FROM kv");
}

Status KvStore::write_pairs(const std::vector<KeyValue>& pairs) {
  IVRA_TRY_STATUS(check_writable());
  for (const auto& pair : pairs) note_written(pair.first);
  Transaction transaction(db_, group_depth_ > 0);
  if (!transaction.began()) return sqlite_error(db_, "could not start a write");
  sqlite3_stmt* upsert = prepared(
      &upsert_stmt_, "INSERT INTO kv(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!upsert) return sqlite_error(db_, "could not prepare a write");
  for (const auto& [key, value] : pairs) {
    Reset reset(upsert);
    bind(upsert, 1, key);
    bind(upsert, 2, value);
    if (sqlite3_step(upsert) != SQLITE_DONE) return sqlite_error(db_, "could not write " + key);
  }
  return transaction.commit();
}

Status KvStore::remove_keys(const std::vector<std::string>& keys) {
  IVRA_TRY_STATUS(check_writable());
  for (const auto& key : keys) note_written(key);
  Transaction transaction(db_, group_depth_ > 0);
  if (!transaction.began()) return sqlite_error(db_, "could not start a write");
  sqlite3_stmt* remove = prepared(&delete_stmt_, "DELETE FROM kv WHERE key = ?1");
  if (!remove) return sqlite_error(db_, "could not prepare a removal");
  for (const auto& key : keys) {
    Reset reset(remove);
    bind(remove, 1, key);
    if (sqlite3_step(remove) != SQLITE_DONE) return sqlite_error(db_, "could not remove " + key);
  }
  return transaction.commit();
}

Status KvStore::merge_pairs(const std::vector<KeyValue>& pairs) {
  std::vector<KeyValue> merged;
  merged.reserve(pairs.size());
  for (const auto& [key, incoming] : pairs) {
    auto existing = getItem(key);
    if (!existing.ok()) return existing.status();
    const auto& current = existing.value();
    merged.emplace_back(key, current ? merge_json_text(*current, incoming) : incoming);
  }
  return write_pairs(merged);
}

}  // namespace ivra
