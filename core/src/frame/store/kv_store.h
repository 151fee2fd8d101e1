// The application's key-value store: string keys, string values, one SQLite table in the data
// folder. Every write is committed (and synced) before the call returns, so an acknowledged write
// survives a crash of the process. Batch writes are all-or-nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ivra {

using KeyValue = std::pair<std::string, std::string>;
using MaybeKeyValue = std::pair<std::string, std::optional<std::string>>;

class KvStore {
 public:
  // Opens (creating when absent) the database at `path`. A file that exists but is not a healthy
  // store is reported as Corruption and left untouched: the person's data is never replaced.
  static Result<std::unique_ptr<KvStore>> open(const std::string& path);
  // A private in-memory store, for tests.
  static std::unique_ptr<KvStore> open_in_memory();

  KvStore(const KvStore&) = delete;
  KvStore& operator=(const KvStore&) = delete;
  ~KvStore();

  Result<std::optional<std::string>> getItem(const std::string& key);
  Status setItem(const std::string& key, const std::string& value);
  Status removeItem(const std::string& key);
  // Deep-merges a JSON object into the stored JSON object (arrays concatenate); when either side
  // is not a JSON object the given text is stored as it is.
  Status mergeItem(const std::string& key, const std::string& json_text);
  Result<std::vector<std::string>> getAllKeys();
  // Pairs in the order of `keys`, with no value for absent keys.
  Result<std::vector<MaybeKeyValue>> multiGet(const std::vector<std::string>& keys);
  Status multiSet(const std::vector<KeyValue>& pairs);
  Status multiRemove(const std::vector<std::string>& keys);
  Status multiMerge(const std::vector<KeyValue>& pairs);
  Status clear();

  const std::string& path() const { return path_; }

  // Changes whenever what is stored under keys starting with `prefix` (any key, when empty) may
  // have changed: after a write of such a key through this store, and after another connection to
  // the same file commits anything. A reader may keep what it parsed from those keys for as long
  // as the stamp stays the same.
  struct ChangeStamp {
    uint64_t local = 0;
    int64_t external = -1;
    bool operator==(const ChangeStamp&) const = default;
  };
  ChangeStamp change_stamp(std::string_view prefix = {});

  // Writes made while a group is open share one transaction and one durable commit when the
  // outermost group commits. Each write still applies all or nothing, and reads see the group's
  // writes. Only commit() keeps the writes: a group that leaves scope without it (an early return,
  // an exception) rolls back. An inner group that wrote and was left without commit() makes the
  // outermost group roll back too, and its commit() reports that nothing was saved. A group that
  // could not start (a store opened for reading) leaves every write committing on its own. A failed
  // commit undoes the whole group; the caller must not report the group's writes as saved before
  // commit() says so. Not copyable: one group is one scope.
  class Group {
   public:
    explicit Group(KvStore& store) : store_(store), open_(store.begin_group()), baseline_(store.local_changes_) {}
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;
    ~Group() {
      if (open_) (void)store_.end_group(false, store_.local_changes_ != baseline_);
    }
    // Makes the group's writes durable (for an inner group: hands them to the outer one). Finish
    // every successful path with it; a second call does nothing.
    Status commit() {
      if (!open_) return Status::Ok();
      open_ = false;
      return store_.end_group(true, store_.local_changes_ != baseline_);
    }

   private:
    KvStore& store_;
    bool open_;
    uint64_t baseline_;
  };

  // Test hook: makes every following write fail with an I/O error, as a full disk would.
  void fail_writes_for_testing(bool fail) { fail_writes_ = fail; }

 private:
  KvStore(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

  Status exec(const char* sql);
  Status write_pairs(const std::vector<KeyValue>& pairs);
  Status remove_keys(const std::vector<std::string>& keys);
  Status merge_pairs(const std::vector<KeyValue>& pairs);
  Status check_writable() const;
  bool begin_group();
  // Closes one level of group; `wrote` says whether that level wrote anything.
  Status end_group(bool commit, bool wrote);
  void note_written(const std::string& key);
  void note_all_written();

  // Prepared once and reused; finalised with the store.
  sqlite3_stmt* prepared(sqlite3_stmt** slot, const char* sql);

  sqlite3* db_;
  std::string path_;
  sqlite3_stmt* select_stmt_ = nullptr;
  sqlite3_stmt* upsert_stmt_ = nullptr;
  sqlite3_stmt* delete_stmt_ = nullptr;
  sqlite3_stmt* data_version_stmt_ = nullptr;
  bool fail_writes_ = false;
  int group_depth_ = 0;
  bool group_abandoned_ = false;  // an inner group wrote and was left without commit()
  uint64_t group_baseline_ = 0;   // local writes when the outermost group began
  uint64_t local_changes_ = 0;
  std::vector<std::pair<std::string, uint64_t>> watched_;  // prefix -> writes under it
};

// A value worked out from the keys under one prefix, kept while nothing under that prefix changes.
template <typename T>
class StampedValue {
 public:
  // The kept value when nothing under `prefix` was written since it was read, else the value of
  // `read()` (a Result<T>). A failed read keeps nothing. The stamp is taken before reading, so a
  // write that lands during the read is never hidden behind it.
  template <typename Read>
  Result<std::shared_ptr<const T>> get(KvStore& store, std::string_view prefix, Read read) {
    KvStore::ChangeStamp stamp = store.change_stamp(prefix);
    if (value_ && stamp == stamp_) return value_;
    value_.reset();
    auto fresh = read();
    if (!fresh.ok()) return fresh.status();
    value_ = std::make_shared<const T>(std::move(fresh).value());
    stamp_ = stamp;
    return value_;
  }
  // Keeps `value` as what is stored under `prefix` now, for a writer that has just written it: the
  // next reader is spared parsing it back. Call it right after the write succeeded; a group that
  // later rolls back changes the stamp, so the kept value is then dropped.
  void put(KvStore& store, std::string_view prefix, T value) {
    stamp_ = store.change_stamp(prefix);
    value_ = std::make_shared<const T>(std::move(value));
  }
  void forget() { value_.reset(); }

 private:
  KvStore::ChangeStamp stamp_;
  std::shared_ptr<const T> value_;
};

// The deep merge of mergeItem, exposed for tests: objects merge member by member, arrays
// concatenate, anything else is replaced by the incoming value.
std::string merge_json_text(const std::string& existing, const std::string& incoming);

}  // namespace ivra
