// The document database client: documents, merges, queries, collection-group queries,
// transactions, server time stamps and live listeners over the database's public REST/JSON
// protocol, with the signed-in user's ID token as the bearer credential.
//
// Everything here runs on the core thread: every call returns at once and its callback is posted
// back to the core thread when the answer arrives. Errors are values whose message starts with a
// short code ("documents/permission-denied: ...", see error_code()); messages name the operation
// and the document path, never a token or a document's contents, and nothing here logs.
//
// Records are our plain JSON. Numbers, texts, booleans, null, lists and objects map to the
// database's typed values one to one (whole numbers as integers, others as doubles). Types that
// JSON lacks are tagged objects with a single member:
//   {"__timestamp": "2026-01-02T03:04:05.678Z"}   a time stamp (RFC 3339, UTC)
//   {"__bytes": "<base64>"}                        bytes
//   {"__reference": "users/u1/items/a"}            a reference to another document
//   {"__geoPoint": {"latitude": 1.5, "longitude": 2}}
// Two sentinels are accepted in written data and never stored as such:
//   {"__serverTimestamp": true}   the field becomes the server's commit time
//   {"__deleteField": true}       the field is removed (merges and updates only)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/status.h"

namespace ivra {
class Services;
}

namespace ivra::documents {

using Json = nlohmann::json;

// Longest document id the database accepts, in bytes.
constexpr size_t kMaxDocumentIdBytes = 1500;
// A transaction that keeps meeting concurrent changes gives up after this many attempts.
constexpr int kMaxTransactionAttempts = 5;
// How often a live listener asks again while it is held. The database offers no change stream
// over plain HTTPS, so listeners poll.
constexpr int64_t kListenerPollIntervalMs = 2000;

// The sentinels and typed values described above.
Json server_timestamp();
Json delete_field();
Json timestamp_value(const std::string& rfc3339);
// Milliseconds since the epoch of a {"__timestamp": ...} value; nullopt for anything else.
std::optional<int64_t> timestamp_ms(const Json& value);

// The short code at the start of an error's message ("documents/not-found"); "" when the status
// did not come from this client.
std::string error_code(const Status& status);

// Checks one document or collection id before it becomes part of a path: not empty, not "." or
// "..", no "/", at most kMaxDocumentIdBytes bytes, not of the reserved form "__...__", and valid
// UTF-8 without control characters. Ids taken from data must pass this.
Status check_document_id(std::string_view id);

class CollectionPath;

// The path of one document: an even number of checked segments ("users", uid, "items", id).
class DocumentPath {
 public:
  DocumentPath() = default;
  // Fails when the count is odd or zero, or when a segment fails check_document_id().
  static Result<DocumentPath> of(std::vector<std::string> segments);
  // Parses "a/b/c/d"; each segment is checked as above.
  static Result<DocumentPath> parse(std::string_view relative_path);

  const std::vector<std::string>& segments() const { return segments_; }
  const std::string& id() const { return segments_.back(); }
  // "users/u1/items/a"
  std::string relative() const;
  CollectionPath parent() const;
  // A sub-collection of this document; fails on an unsafe id.
  Result<CollectionPath> collection(const std::string& collection_id) const;

  bool operator==(const DocumentPath& other) const { return segments_ == other.segments_; }

 private:
  std::vector<std::string> segments_;
};

// The path of one collection: an odd number of checked segments ("users", uid, "items").
class CollectionPath {
 public:
  CollectionPath() = default;
  static Result<CollectionPath> of(std::vector<std::string> segments);
  static Result<CollectionPath> parse(std::string_view relative_path);

  const std::vector<std::string>& segments() const { return segments_; }
  const std::string& id() const { return segments_.back(); }
  std::string relative() const;
  // The document `id` of this collection; fails when the id does not pass check_document_id().
  Result<DocumentPath> doc(const std::string& id) const;
  // The document that holds this collection, if any.
  std::optional<DocumentPath> parent() const;

 private:
  std::vector<std::string> segments_;
};

// What a read returns. A missing document is not an error: `exists` is false and `data` null.
struct Snapshot {
  DocumentPath path;
  bool exists = false;
  Json data;                 // the record, an object when it exists
  std::string create_time;   // RFC 3339, "" when missing
  std::string update_time;   // RFC 3339, "" when missing
  const std::string& id() const { return path.id(); }
};

// How set() writes. A plain set replaces the whole document. `merge` writes only the fields the
// data holds (every leaf; nested objects merge into nested objects); `merge_fields` writes only
// the listed dotted field paths. Both leave every other field as it was.
struct SetOptions {
  bool merge = false;
  std::vector<std::string> merge_fields;
};

// A group of writes applied together or not at all. Field names in update() and merge_fields
// are dotted paths ("profile.name"); keys of the data objects are taken as they stand.
class WriteBatch {
 public:
  void set(const DocumentPath& path, Json data, SetOptions options = {});
  // Changes the given fields of an existing document; the commit fails with "documents/not-found"
  // when the document does not exist.
  void update(const DocumentPath& path, Json fields);
  void remove(const DocumentPath& path);

  bool empty() const { return writes_.empty(); }
  // The writes in the protocol's shape under `root_name` ("projects/p/databases/(default)/documents").
  Result<Json> to_protocol(const std::string& root_name) const;

 private:
  struct Write {
    enum class Kind { kSet, kUpdate, kDelete } kind;
    DocumentPath path;
    Json data;
    SetOptions options;
  };
  std::vector<Write> writes_;
};

// A query over one collection, or over every collection with one id (a collection-group query).
// Field names are dotted paths; "__name__" is the document's own path.
class Query {
 public:
  static Query collection(const CollectionPath& collection);
  // Every collection named `collection_id` anywhere below `parent` (the whole database when
  // there is no parent).
  static Query collection_group(const std::string& collection_id, std::optional<DocumentPath> parent = std::nullopt);

  // `op` is one of "==", "!=", "<", "<=", ">", ">=", "array-contains", "array-contains-any",
  // "in", "not-in".
  Query& where(const std::string& field, const std::string& op, Json value);
  Query& order_by(const std::string& field, bool descending = false);
  Query& limit(int count);
  // Cursors: the values of the ordered fields, in order, as a JSON list. A value for
  // "__name__" is a document id of the queried collection or a relative document path.
  Query& start_at(Json values);
  Query& start_after(Json values);
  Query& end_at(Json values);
  Query& end_before(Json values);
  // Continues after a document read by this query before (paging).
  Query& start_after_document(const Snapshot& snapshot);

  // The parent document, or none for the database root.
  const std::optional<DocumentPath>& parent() const { return parent_; }
  // The structured query of the protocol; fails on an unknown operator or a bad cursor.
  Result<Json> to_protocol(const std::string& root_name) const;

 private:
  struct Filter {
    std::string field;
    std::string op;
    Json value;
  };
  struct Order {
    std::string field;
    bool descending = false;
  };
  struct Cursor {
    Json values;
    bool before = false;
    std::optional<Snapshot> after_document;
  };
  // The explicit orders plus the ones the service adds (inequality fields, then the name).
  std::vector<Order> effective_orders() const;

  std::optional<DocumentPath> parent_;
  std::string collection_id_;
  bool all_descendants_ = false;
  std::vector<Filter> filters_;
  std::vector<Order> orders_;
  std::optional<int> limit_;
  std::optional<Cursor> start_;
  std::optional<Cursor> end_;
};

using StatusDone = std::function<void(Status)>;
using SnapshotDone = std::function<void(Result<Snapshot>)>;
using QueryDone = std::function<void(Result<std::vector<Snapshot>>)>;

// The signed-in user's id, the only uid a client may write as "who did this"; nullopt when
// nobody is signed in.
std::optional<std::string> signed_in_user_id(Services& services);

// Reads one document.
void get(Services& services, const DocumentPath& path, SnapshotDone done);
// Writes one document (replace, merge, or merge of chosen fields).
void set(Services& services, const DocumentPath& path, Json data, SetOptions options, StatusDone done);
// Changes fields of an existing document; fails with "documents/not-found" when it is missing.
void update(Services& services, const DocumentPath& path, Json fields, StatusDone done);
// Deletes one document; deleting a missing document succeeds.
void remove(Services& services, const DocumentPath& path, StatusDone done);
// Applies every write of the batch together.
void commit(Services& services, const WriteBatch& batch, StatusDone done);
// Runs a query; documents come in the query's order.
void run_query(Services& services, const Query& query, QueryDone done);

// A transaction: reads first, then writes, committed together. If a document it read changed
// before the commit, the whole body runs again, up to kMaxTransactionAttempts times.
class Transaction {
 public:
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Reads inside the transaction. Reading after a write fails with "documents/invalid-argument".
  void get(const DocumentPath& path, SnapshotDone done);
  void set(const DocumentPath& path, Json data, SetOptions options = {});
  void update(const DocumentPath& path, Json fields);
  void remove(const DocumentPath& path);
  // 1 for the first run of the body, 2 for the first retry ...
  int attempt() const { return attempt_; }

  struct Impl;
  explicit Transaction(std::shared_ptr<Impl> impl, int attempt) : impl_(std::move(impl)), attempt_(attempt) {}

 private:
  std::shared_ptr<Impl> impl_;
  int attempt_ = 1;
};

// The body calls `finish` once: with a value to commit the writes and hand that value to the
// caller, or with an error to give up without writing (that error then reaches the caller as it
// stands, and is not retried).
using TransactionFinish = std::function<void(Result<Json>)>;
using TransactionBody = std::function<void(std::shared_ptr<Transaction>, TransactionFinish)>;
using TransactionDone = std::function<void(Result<Json>)>;

void run_transaction(Services& services, TransactionBody body, TransactionDone done,
                     int max_attempts = kMaxTransactionAttempts);

struct ListenOptions {
  int64_t poll_interval_ms = kListenerPollIntervalMs;
};

struct ListenerState;

// Holds a live listener. Releasing it (remove() or destruction) stops the polling at once: no
// callback runs after that. Move-only; use on the core thread.
class ListenerRegistration {
 public:
  ListenerRegistration() = default;
  explicit ListenerRegistration(std::shared_ptr<ListenerState> state) : state_(std::move(state)) {}
  ListenerRegistration(ListenerRegistration&&) = default;
  ListenerRegistration& operator=(ListenerRegistration&& other) noexcept;
  ListenerRegistration(const ListenerRegistration&) = delete;
  ListenerRegistration& operator=(const ListenerRegistration&) = delete;
  ~ListenerRegistration() { remove(); }

  void remove();
  bool active() const;

 private:
  std::shared_ptr<ListenerState> state_;
};

// Reports the document at once and then whenever it changes (appears, changes or disappears).
// A refusal (permission, bad request) is reported once and ends the listener; a network failure
// is not reported and the next poll tries again.
ListenerRegistration listen_document(Services& services, const DocumentPath& path,
                                     std::function<void(Result<Snapshot>)> on_change, ListenOptions options = {});
// Reports the query's documents at once and then whenever the result changes.
ListenerRegistration listen_query(Services& services, const Query& query,
                                  std::function<void(Result<std::vector<Snapshot>>)> on_change,
                                  ListenOptions options = {});

// The typed-value conversions, exposed for the modules that mirror records and for tests.
// Fails on a sentinel in a position where it cannot apply (inside a list, or a delete in a set).
Result<Json> to_value(const Json& record_value);
Json from_value(const Json& typed_value);

}  // namespace ivra::documents
