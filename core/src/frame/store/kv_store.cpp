/*
 * Keeps string values under string keys in a single SQLite table named kv. open decides whether
 * the store can be written and opens a read-only, immutable view when it cannot. Reads go through
 * cached prepared statements, and a missing table reads as empty. Every write passes
 * check_writable first and then runs in its own transaction, or as a savepoint inside an outer
 * group opened by begin_group and closed by a matching end_group. Writes bump change counters,
 * overall and per watched prefix; change_stamp pairs those counters with SQLite's data_version so
 * that readers can tell when to read again. mergeItem deep-merges JSON objects and replaces any
 * other value.
 */
#include "frame/store/kv_store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "runtime/json_limits.h"

namespace ivra {

namespace {

using Json = nlohmann::json;

// Finalises a prepared statement when it leaves scope.
class Statement {
 public:
  // If preparing fails, rc_ keeps the error and stmt_ stays null; finalising null is a no-op in
  // SQLite.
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

// sqlite3_db_readonly returns 1, 0, or -1 for an unknown schema name, so only a definite 1 counts
// as read-only.
bool is_read_only(sqlite3* db) { return sqlite3_db_readonly(db, "main") == 1; }

// A store opened for reading that was never written has no table yet: every key is absent.
bool never_written(sqlite3* db) {
  // Reads the message of the last failed call, normally the prepare that just ran; rfind at
  // position 0 is a starts-with test.
  return is_read_only(db) && std::string(sqlite3_errmsg(db)).rfind("no such table", 0) == 0;
}

// Damage and a non-database file map to Corruption, and every other SQLite failure maps to
// IOError, so callers can tell the two apart.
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
    // Outside a group, BEGIN IMMEDIATE takes the write lock at once, so the write does not fail
    // later when a read lock would need upgrading. Inside a group, a named savepoint nests within
    // the group's open transaction.
    began_ = sqlite3_exec(db_, in_group ? "SAVEPOINT kv_write" : "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (!began_ || committed_) return;
    if (in_group_) {
      // ROLLBACK TO undoes the savepoint's changes but leaves it on the stack; RELEASE then
      // removes it without touching the outer group.
      sqlite3_exec(db_, "ROLLBACK TO kv_write", nullptr, nullptr, nullptr);
      sqlite3_exec(db_, "RELEASE kv_write", nullptr, nullptr, nullptr);
    } else {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  bool began() const { return began_; }
  Status commit() {
    // In a group, releasing the savepoint only folds the changes into the outer transaction;
    // nothing is durable until end_group commits.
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

// Objects merge key by key, arrays are appended, and anything else, null included, replaces the
// old value. For example, {"a":{"x":1},"l":[1]} merged with {"a":{"y":2},"l":[2],"b":3} gives
// {"a":{"x":1,"y":2},"l":[1,2],"b":3}.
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
  Json base = parse_json_bounded(existing);
  Json patch = parse_json_bounded(incoming);
  // If either side is not a JSON object, the incoming text wins unchanged. Existing "5" with
  // incoming {"a":1} stores {"a":1} exactly as written, while a real merge is re-serialised in
  // compact form.
  if (base.is_discarded() || patch.is_discarded() || !base.is_object() || !patch.is_object()) {
    return incoming;
  }
  deep_merge(base, patch);
  return base.dump();
}

namespace {

// Whether the store at `path` can be written: the file (when it exists) and its folder, which
// holds the write-ahead log next to it.
bool store_writable(const std::string& path) {
  if (path == ":memory:") return true;
  // "data.db" gives ".", "/a/b.db" gives "/a", and "/data.db" gives an empty folder, which the
  // next line turns into "/".
  std::string folder = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  if (folder.empty()) folder = "/";
  if (::access(folder.c_str(), W_OK) != 0) return false;
  // A missing file only needs a writable folder; an existing file must itself be writable.
  return ::access(path.c_str(), F_OK) != 0 || ::access(path.c_str(), W_OK) == 0;
}

}  // namespace

Result<std::unique_ptr<KvStore>> KvStore::open(const std::string& path) {
  // A store that cannot be written is opened for reading: the person still sees everything, and
  // every write says why it cannot be saved. A "file:" address may ask for that with mode=ro.
  const bool address = path.rfind("file:", 0) == 0;
  // "file:" addresses skip the writability check; their own parameters decide the mode SQLite
  // uses.
  const bool read_only = !address && !store_writable(path);
  // In a folder nobody can write, the write-ahead log's index cannot be made either; a file
  // with no log beside it is then read as it lies, which is safe because nothing can change it
  // meanwhile. A log left beside it holds commits, and is read through its own index.
  std::string name = path;
  int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_FULLMUTEX |
              (address ? SQLITE_OPEN_URI : 0);
  // Only a read-only store with no "-wal" file is opened as immutable.
  if (read_only && ::access((path + "-wal").c_str(), F_OK) != 0) {
    name = "file:";
    for (char c : path) {
      // These three characters would otherwise be read as URI syntax, so "/d/a?b.db" becomes
      // "file:/d/a%3Fb.db?immutable=1".
      if (c == '?' || c == '#' || c == '%') {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
        name += escaped;
      } else {
        name += c;
      }
    }
    name += "?immutable=1";
    flags |= SQLITE_OPEN_URI;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = "could not open the data store " + path + ": " +
                          (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // sqlite3_open_v2 may return a handle even when it fails; closing it, or closing null,
    // releases it.
    sqlite3_close(db);
    return Status::IOError(message);
  }
  // Waits up to 10 seconds (10000 ms) for another connection's lock before a statement reports
  // busy.
  sqlite3_busy_timeout(db, 10000);
  // From here the KvStore owns the handle, so each early return below closes the database through
  // its destructor.
  std::unique_ptr<KvStore> store(new KvStore(db, path));

  // A file that is not a database, or a damaged one, fails here before anything is written.
  {
    // quick_check returns a single row "ok" when the file is sound; any other text describes
    // damage.
    Statement check(db, "PRAGMA quick_check");
    if (!check.prepared()) return sqlite_error(db, "the data store " + path + " is not readable");
    int step = sqlite3_step(check.get());
    if (step != SQLITE_ROW) return sqlite_error(db, "the data store " + path + " is not readable");
    const unsigned char* verdict = sqlite3_column_text(check.get(), 0);
    if (!verdict || std::string(reinterpret_cast<const char*>(verdict)) != "ok") {
      return Status::Corruption("the data store " + path + " is damaged");
    }
  }
  // A read-only store never creates its table, so reads of a store that was never written fall
  // back to never_written.
  if (sqlite3_db_readonly(db, "main") == 1) return store;
  // WAL keeps readers and the writer apart; FULL syncs every commit, so a write is durable once
  // its call returns.
  IVRA_TRY_STATUS(store->exec("PRAGMA journal_mode=WAL"));
  IVRA_TRY_STATUS(store->exec("PRAGMA synchronous=FULL"));
  IVRA_TRY_STATUS(
      store->exec("CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID"));
  return store;
}

std::unique_ptr<KvStore> KvStore::open_in_memory() {
  // ":memory:" always passes store_writable, so the in-memory store is opened for writing.
  auto opened = open(":memory:");
  return std::move(opened).value();
}

KvStore::~KvStore() {
  // The cached statements are finalised before sqlite3_close, which would otherwise refuse to
  // close a connection that still has open statements.
  sqlite3_finalize(select_stmt_);
  sqlite3_finalize(upsert_stmt_);
  sqlite3_finalize(delete_stmt_);
  sqlite3_finalize(data_version_stmt_);
  sqlite3_close(db_);
}

sqlite3_stmt* KvStore::prepared(sqlite3_stmt** slot, const char* sql) {
  // Prepares once and keeps the statement in *slot; a failed prepare resets the slot to null so
  // the next call tries again.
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

// Without a prefix, stamp.local counts every local write. With a prefix, the first call registers
// it at 0, so it counts only the matching writes made after that call. stamp.external changes when
// another connection commits.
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

// Only the outermost call opens a transaction; nested calls just deepen the count. A false return
// leaves the depth unchanged.
bool KvStore::begin_group() {
  if (is_read_only(db_)) return false;
  if (group_depth_ == 0) {
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    // The baseline lets end_group tell whether anything was written inside the group.
    group_baseline_ = local_changes_;
    group_abandoned_ = false;
  }
  ++group_depth_;
  return true;
}

Status KvStore::end_group(bool commit, bool wrote) {
  if (group_depth_ == 0) return Status::Ok();
  if (--group_depth_ > 0) {
    // An inner group that wrote and did not commit marks the whole group, so the outermost end
    // rolls everything back.
    if (!commit && wrote) group_abandoned_ = true;
    return Status::Ok();
  }
  // A group that wrote nothing commits nothing, so only a group with writes can fail to commit.
  const bool any_writes = group_baseline_ != local_changes_;
  Status written = Status::Ok();
  if (group_abandoned_) {
    written = Status::IOError("A step of this change failed, so none of it was saved.");
  } else if (commit && any_writes) {
    // Checked again at the end, so a store that became unwritable during the group rolls back
    // instead of committing.
    written = check_writable();
  }
  group_abandoned_ = false;
  if (commit && written.ok()) {
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return Status::Ok();
    written = sqlite_error(db_, "could not commit");
  }
  // Reached on an explicit rollback, an abandoned inner group, a failed write check, or a failed
  // COMMIT.
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  // Readers that kept values parsed from the rolled-back writes must read again.
  if (any_writes) note_all_written();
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
  if (is_read_only(db_)) {
    return Status::PermissionDenied("The data folder is read-only, so changes cannot be saved. Everything stored "
                                    "can still be read. Make the folder writable and start Ivra again.");
  }
  // While fail_writes_ is set, every write fails with this I/O error before touching the database.
  if (fail_writes_) return Status::IOError("database or disk is full");
  return Status::Ok();
}

Result<std::optional<std::string>> KvStore::getItem(const std::string& key) {
  sqlite3_stmt* select = prepared(&select_stmt_, "SELECT value FROM kv WHERE key = ?1");
  // A prepare fails when a read-only store that was never written has no table; this reads as an
  // absent key rather than an error.
  if (!select && never_written(db_)) return std::optional<std::string>();
  if (!select) return sqlite_error(db_, "could not read " + key);
  Reset reset(select);
  bind(select, 1, key);
  int rc = sqlite3_step(select);
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return sqlite_error(db_, "could not read a key");
  // The value is read as a blob with its byte count, so its bytes come back exactly, embedded NULs
  // included.
  const void* blob = sqlite3_column_blob(select, 0);
  int size = sqlite3_column_bytes(select, 0);
  return std::optional<std::string>(std::string(static_cast<const char*>(blob), static_cast<size_t>(size)));
}

// The single-key calls reuse the batch paths, so each one runs as a one-pair transaction or
// savepoint.
Status KvStore::setItem(const std::string& key, const std::string& value) { return write_pairs({{key, value}}); }

Status KvStore::removeItem(const std::string& key) { return remove_keys({key}); }

Status KvStore::mergeItem(const std::string& key, const std::string& json_text) {
  return merge_pairs({{key, json_text}});
}

Result<std::vector<std::string>> KvStore::getAllKeys() {
  // Prepared on each call rather than cached; the keys come back sorted by SQLite's default binary
  // order.
  Statement select(db_, "SELECT key FROM kv ORDER BY key");
  if (!select.prepared() && never_written(db_)) return std::vector<std::string>();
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

// Results follow the input order and repeat duplicate keys. The first failing read returns its
// status and discards the values already read.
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

// The counters are bumped before the DELETE, which runs without a Transaction, so inside a group
// it becomes part of the group's transaction.
Status KvStore::clear() {
  IVRA_TRY_STATUS(check_writable());
  note_all_written();
  return exec("DELETE FROM kv");
}

Status KvStore::write_pairs(const std::vector<KeyValue>& pairs) {
  IVRA_TRY_STATUS(check_writable());
  // The counters move before the write, so readers re-read even if the write then fails.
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
    // An early return here lets the Transaction roll back every pair in the batch, not only the
    // failing one. When a key repeats, the later pair wins because the upserts run in order.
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
    // Deleting a key that is absent still finishes with SQLITE_DONE, so removing missing keys
    // succeeds and still bumps the counters.
    if (sqlite3_step(remove) != SQLITE_DONE) return sqlite_error(db_, "could not remove " + key);
  }
  return transaction.commit();
}

Status KvStore::merge_pairs(const std::vector<KeyValue>& pairs) {
  // The read that the merge is made from and its write share one transaction, so that a write
  // of another process in between is never lost.
  Group group(*this);
  std::vector<KeyValue> merged;
  merged.reserve(pairs.size());
  for (const auto& [key, incoming] : pairs) {
    // An incoming value that nests too deeply is refused as invalid; a stored value that does is
    // reported as Corruption and left unchanged.
    if (json_text_depth(incoming) > kMaxJsonDepth) {
      return Status::InvalidArgument("the value to merge into " + key + " nests too deeply");
    }
    auto existing = getItem(key);
    if (!existing.ok()) return existing.status();
    const auto& current = existing.value();
    if (current && json_text_depth(*current) > kMaxJsonDepth) {
      return Status::Corruption("the value stored under " + key + " nests too deeply to be merged; it was left as it is");
    }
    // Each pair merges with the stored value, not with an earlier pair in the same call. So
    // [("k",{"a":1}),("k",{"b":2})] over a stored {} writes {"a":1} and then {"b":2}, and only
    // {"b":2} remains. An absent key stores the incoming text as given.
    merged.emplace_back(key, current ? merge_json_text(*current, incoming) : incoming);
  }
  IVRA_TRY_STATUS(write_pairs(merged));
  return group.commit();
}

}  // namespace ivra
