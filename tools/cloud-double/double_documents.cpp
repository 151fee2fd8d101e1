/*
 * Serves a local double of a document database and a file store over HTTP, keeping documents and
 * uploaded objects in SQLite. install_document_routes creates one Service and sends document GETs
 * and POSTs, uploads and downloads to its handlers; each handler parses the path, authenticates
 * through the supplied callback, checks the rule functions and then works under one mutex that
 * guards the database, the open transactions, the clock and the request counters. Commits plan and
 * check every write first, stage the results in memory and then write them in one SQLite
 * transaction. Transactions record the update time of each document they read, so a later commit
 * can abort when one has changed. Typed values use a rank-then-value order that filters, sorting
 * and cursors share.
 */
#include "double_documents.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "double_rules.h"
#include "double_server.h"
#include "double_store.h"

namespace ivra::cloud_double {

namespace {

using Json = nlohmann::json;
using Segments = std::vector<std::string>;
using FieldPath = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// Small helpers

// The service's error shape: {"error": {"code", "message", "status"}}.
void fail(httplib::Response& response, int code, const std::string& status, const std::string& message) {
  // Callers write `return fail(...)`, so a handler stops right after the error body is set.
  response.status = code;
  response.set_content(Json{{"error", {{"code", code}, {"message", message}, {"status", status}}}}.dump(),
                       "application/json");
}

void answer(httplib::Response& response, const Json& body) {
  response.status = 200;
  response.set_content(body.dump(), "application/json");
}

// Returns -1 for a character that is not a hex digit, which makes percent_decode leave a malformed
// escape untouched.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" followed by two hex digits becomes one byte; "a%2Fb" gives "a/b", while "%zz" and a
// trailing "%4" are copied unchanged, and "+" is not turned into a space.
std::string percent_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Keeps letters, digits and "-_.~", and writes every other byte as %XX with uppercase hex, so "a
// b/c" gives "a%20b%2Fc".
std::string percent_encode(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Puts "/" between segments with none at either end; no segments give "".
std::string join(const Segments& segments) {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) out += (i ? "/" : "") + segments[i];
  return out;
}

// Empty text gives no segments, but every slash otherwise makes a boundary, so "a//b" gives "a",
// "", "b" and "a/" gives "a", ""; valid_id rejects those empty segments.
Segments split(const std::string& text) {
  Segments parts;
  if (text.empty()) return parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Rejects empty ids, "." and "..", ids containing "/", ids longer than 1500 bytes, and ids of 4 or
// more characters that both start and end with "__"; "__x__" fails, while "__" and "__x" pass.
bool valid_id(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos && id.size() <= 1500 &&
         !(id.size() >= 4 && id.rfind("__", 0) == 0 && id.compare(id.size() - 2, 2, "__") == 0);
}

bool valid_segments(const Segments& segments) {
  return std::all_of(segments.begin(), segments.end(), valid_id);
}

// The raw request path (before percent-decoding) when the library keeps it.
std::string raw_path(const httplib::Request& request) {
  // Uses the target, which keeps percent escapes, so an encoded "/" inside an id is not taken for
  // a separator; the query string is cut off.
  std::string target = request.target.empty() ? request.path : request.target;
  size_t query = target.find('?');
  return query == std::string::npos ? target : target.substr(0, query);
}

// Fills `bytes` random bytes from OpenSSL and writes them as padded base64, six bits per
// character; 18 bytes are 144 bits, which gives exactly 24 characters and no padding.
std::string base64_random(size_t bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  std::string out;
  int value = 0;
  // Starting at -6 means the first byte leaves bits at 2, so its top six bits become the first
  // character and two bits are carried.
  int bits = -6;
  for (unsigned char c : raw) {
    value = (value << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out += kAlphabet[(value >> bits) & 0x3F];
      bits -= 6;
    }
  }
  // Leftover bits (2 or 4) are moved to the top of one more character; one input byte leaves bits
  // at -4, gives two characters, and is then padded to four with "==".
  if (bits > -6) out += kAlphabet[((value << 8) >> (bits + 8)) & 0x3F];
  while (out.size() % 4) out += '=';
  return out;
}

// ---------------------------------------------------------------------------------------------
// Time stamps: RFC 3339 with microseconds, strictly increasing so that every write is seen.

struct Instant {
  // Seconds since the epoch in UTC plus a fraction in nanoseconds, so that instants written with
  // different offsets compare correctly.
  int64_t seconds = 0;
  int64_t nanos = 0;
  // Orders by seconds first and then by nanoseconds.
  bool operator<(const Instant& other) const {
    return seconds != other.seconds ? seconds < other.seconds : nanos < other.nanos;
  }
  bool operator==(const Instant& other) const { return seconds == other.seconds && nanos == other.nanos; }
};

std::optional<Instant> parse_time(const std::string& text) {
  // Expects the fixed-width "YYYY-MM-DDTHH:MM:SS" head, so the optional fraction starts at offset
  // 19; nullopt is returned only when the six fields cannot be read, and a trailing "Z" or nothing
  // at all means UTC.
  int year, month, day, hour, minute, second;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour, &minute, &second) != 6) {
    return std::nullopt;
  }
  size_t position = 19;
  int64_t nanos = 0;
  if (position < text.size() && text[position] == '.') {
    ++position;
    int digits = 0;
    while (position < text.size() && std::isdigit(static_cast<unsigned char>(text[position]))) {
      // Keeps at most nine fraction digits and scales the rest up: ".5" reads 5, which is then
      // multiplied by ten eight times to give 500000000 nanoseconds, and further digits beyond the
      // ninth are skipped.
      if (digits < 9) nanos = nanos * 10 + (text[position] - '0');
      ++digits;
      ++position;
    }
    for (int i = std::min(digits, 9); i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
    int offset_hours = 0, offset_minutes = 0;
    std::sscanf(text.c_str() + position + 1, "%2d:%2d", &offset_hours, &offset_minutes);
    // The offset is subtracted below, so "+02:00" gives 7200 and the local wall time is moved back
    // two hours to UTC.
    offset = (offset_hours * 3600 + offset_minutes * 60) * (text[position] == '-' ? -1 : 1);
  }
  std::tm broken{};
  broken.tm_year = year - 1900;
  broken.tm_mon = month - 1;
  broken.tm_mday = day;
  broken.tm_hour = hour;
  broken.tm_min = minute;
  broken.tm_sec = second;
  // timegm reads the broken-down fields as UTC, independent of the process time zone.
  return Instant{static_cast<int64_t>(timegm(&broken)) - offset, nanos};
}

std::string format_time(int64_t micros) {
  // Splits microseconds into whole seconds and a six-digit fraction; 1500000 gives second 1 and
  // ".500000", written with a trailing "Z".
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(micros % 1000000));
  return text;
}

// ---------------------------------------------------------------------------------------------
// Typed values: ordering and equality as the real service defines them.

int type_rank(const Json& value) {
  // Ranks by the first key of the value object, and a value holds a single key; a non-object or
  // empty value ranks with null, integers and doubles share rank 2 so they compare as numbers, and
  // any unknown key ranks with maps.
  if (!value.is_object() || value.empty()) return 0;
  const std::string& key = value.begin().key();
  if (key == "nullValue") return 0;
  if (key == "booleanValue") return 1;
  if (key == "integerValue" || key == "doubleValue") return 2;
  if (key == "timestampValue") return 3;
  if (key == "stringValue") return 4;
  if (key == "bytesValue") return 5;
  if (key == "referenceValue") return 6;
  if (key == "geoPointValue") return 7;
  if (key == "arrayValue") return 8;
  return 9;  // mapValue
}

bool is_integer(const Json& value) { return value.is_object() && value.contains("integerValue"); }

// integerValue may arrive as a JSON number or as a decimal string; a string that does not parse
// gives 0, and stoll reads only the leading digits, so "12abc" gives 12.
int64_t integer_of(const Json& value) {
  const Json& inner = value["integerValue"];
  if (inner.is_number_integer()) return inner.get<int64_t>();
  try {
    return std::stoll(inner.get<std::string>());
  } catch (...) {
    return 0;
  }
}

// Integers are widened; doubleValue is read as a number or as the text "Infinity" or "-Infinity",
// and anything else, "NaN" included, gives NaN.
double double_of(const Json& value) {
  if (is_integer(value)) return static_cast<double>(integer_of(value));
  const Json& inner = value["doubleValue"];
  if (inner.is_number()) return inner.get<double>();
  if (inner == "Infinity") return INFINITY;
  if (inner == "-Infinity") return -INFINITY;
  return NAN;
}

// Yields -1, 0 or 1 using only operator<, so it works for strings, vectors and numbers alike.
template <typename T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int compare_values(const Json& a, const Json& b);

// Returns the "values" list inside the value's single entry, or a shared empty array when it is
// missing or not a list; callers use it only on array-ranked values.
const Json& list_of(const Json& value) {
  static const Json kEmpty = Json::array();
  const Json& inner = value.begin().value();
  if (inner.is_object() && inner.contains("values") && inner["values"].is_array()) return inner["values"];
  return kEmpty;
}

// Returns the "fields" object inside the value's single entry, or a shared empty object when it is
// missing or not an object.
const Json& map_of(const Json& value) {
  static const Json kEmpty = Json::object();
  const Json& inner = value.begin().value();
  if (inner.is_object() && inner.contains("fields") && inner["fields"].is_object()) return inner["fields"];
  return kEmpty;
}

int compare_values(const Json& a, const Json& b) {
  // Values of different ranks order by rank alone, so any boolean sorts before any number and any
  // number before any string.
  int rank_a = type_rank(a);
  int rank_b = type_rank(b);
  if (rank_a != rank_b) return three_way(rank_a, rank_b);
  switch (rank_a) {
    case 0: return 0;
    case 1: return three_way(a["booleanValue"].get<bool>(), b["booleanValue"].get<bool>());
    case 2: {
      // Two integers compare exactly as 64-bit values, so large neighbours stay distinct; an
      // integer and a double compare as doubles, so 1 equals 1.0.
      if (is_integer(a) && is_integer(b)) return three_way(integer_of(a), integer_of(b));
      double x = double_of(a);
      double y = double_of(b);
      // A NaN sorts before every other number and equals another NaN: when only a is NaN this is
      // three_way(false, true), which is -1.
      if (std::isnan(x) || std::isnan(y)) return three_way(!std::isnan(x), !std::isnan(y));  // NaN first
      return three_way(x, y);
    }
    case 3: {
      auto x = parse_time(a["timestampValue"].get<std::string>());
      auto y = parse_time(b["timestampValue"].get<std::string>());
      // When both timestamps parse they compare as instants, so one moment written with two
      // offsets is equal; otherwise the raw strings are compared.
      if (x && y) return *x < *y ? -1 : (*y < *x ? 1 : 0);
      return three_way(a["timestampValue"].get<std::string>(), b["timestampValue"].get<std::string>());
    }
    case 4: return three_way(a["stringValue"].get<std::string>(), b["stringValue"].get<std::string>());
    case 5: return three_way(a["bytesValue"].get<std::string>(), b["bytesValue"].get<std::string>());
    // References compare segment by segment: "c/x" sorts before "c-d/y" because segment "c" is a
    // prefix of "c-d", while a whole-string comparison would put "c-d/y" first.
    case 6: return three_way(split(a["referenceValue"].get<std::string>()), split(b["referenceValue"].get<std::string>()));
    case 7: {
      const Json& x = a["geoPointValue"];
      const Json& y = b["geoPointValue"];
      // A missing latitude or longitude counts as 0.0; latitude decides first.
      int first = three_way(x.value("latitude", 0.0), y.value("latitude", 0.0));
      return first ? first : three_way(x.value("longitude", 0.0), y.value("longitude", 0.0));
    }
    case 8: {
      const Json& x = list_of(a);
      const Json& y = list_of(b);
      // Arrays compare element by element, and when one is a prefix of the other the shorter sorts
      // first.
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (int c = compare_values(x[i], y[i])) return c;
      }
      return three_way(x.size(), y.size());
    }
    default: {
      // Map keys come out sorted in nlohmann's default object, so two maps compare key by key and
      // then value by value, and finally by size.
      const Json& x = map_of(a);
      const Json& y = map_of(b);
      auto i = x.begin();
      auto j = y.begin();
      for (; i != x.end() && j != y.end(); ++i, ++j) {
        if (int c = three_way(i.key(), j.key())) return c;
        if (int c = compare_values(i.value(), j.value())) return c;
      }
      return three_way(x.size(), y.size());
    }
  }
}

// True when the ranks match and the comparison gives 0, so integer 1 equals double 1.0, but the
// integer 1 never equals the string "1".
bool equal_values(const Json& a, const Json& b) { return type_rank(a) == type_rank(b) && compare_values(a, b) == 0; }

// ---------------------------------------------------------------------------------------------
// Field paths and document fields

// "a.b", "`odd name`.c" -> segments.
std::optional<FieldPath> parse_field_path(const std::string& text) {
  // Dots separate segments; a backtick-quoted segment may hold dots, and inside quotes a backslash
  // takes the next character literally, so "a.`b.c`" gives "a", "b.c". An empty unquoted segment
  // ("a..b", ".a") or an unclosed quote gives nullopt, "``" gives one empty segment, and a
  // successful result always has at least one segment.
  FieldPath path;
  std::string current;
  bool quoted = false;
  bool had_quote = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '\\' && i + 1 < text.size()) {
        current += text[++i];
      } else if (c == '`') {
        quoted = false;
      } else {
        current += c;
      }
    } else if (c == '`') {
      quoted = true;
      had_quote = true;
    } else if (c == '.') {
      if (current.empty() && !had_quote) return std::nullopt;
      path.push_back(current);
      current.clear();
      had_quote = false;
    } else {
      current += c;
    }
  }
  if (quoted || (current.empty() && !had_quote)) return std::nullopt;
  path.push_back(current);
  return path;
}

const Json* field_at(const Json& fields, const FieldPath& path) {
  // Walks through mapValue.fields level by level and returns the leaf value object; it gives null
  // when any step is missing or a middle value is not a map, and also for an empty path. The
  // pointer points into `fields` and stays valid only while that object is not modified.
  const Json* map = &fields;
  for (size_t i = 0; i < path.size(); ++i) {
    if (!map->is_object()) return nullptr;
    auto found = map->find(path[i]);
    if (found == map->end()) return nullptr;
    if (i + 1 == path.size()) return &*found;
    if (!found->is_object() || !found->contains("mapValue")) return nullptr;
    const Json& inner = (*found)["mapValue"];
    static const Json kEmpty = Json::object();
    map = inner.is_object() && inner.contains("fields") ? &inner["fields"] : &kEmpty;
  }
  return nullptr;
}

void set_field(Json& fields, const FieldPath& path, const Json& value) {
  // Creates the missing intermediate maps and replaces any non-map in the way, so setting "a.b"
  // where "a" is a string turns "a" into a map holding only "b"; it expects a non-empty path, as
  // parse_field_path gives.
  Json* map = &fields;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    Json& entry = (*map)[path[i]];
    if (!entry.is_object() || !entry.contains("mapValue")) entry = Json{{"mapValue", Json::object()}};
    Json& inner = entry["mapValue"];
    if (!inner.is_object()) inner = Json::object();
    if (!inner.contains("fields") || !inner["fields"].is_object()) inner["fields"] = Json::object();
    map = &inner["fields"];
  }
  (*map)[path.back()] = value;
}

void delete_field(Json& fields, const FieldPath& path) {
  // Removes only the leaf; it returns quietly when an intermediate is missing or not a map, and it
  // keeps parent maps even when they end up empty.
  Json* map = &fields;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    auto found = map->find(path[i]);
    if (found == map->end() || !found->is_object() || !found->contains("mapValue")) return;
    Json& inner = (*found)["mapValue"];
    if (!inner.is_object() || !inner.contains("fields")) return;
    map = &inner["fields"];
  }
  map->erase(path.back());
}

// ---------------------------------------------------------------------------------------------
// The store

struct StoredDocument {
  // Relative path alternating collection and document ids, so it has an even, nonzero length; the
  // times are format_time strings.
  Segments path;
  Json fields = Json::object();
  std::string create_time;
  std::string update_time;
};

class Statement {
 public:
  // Throws with SQLite's message when the statement cannot be prepared; the destructor finalizes
  // it, so each Statement owns exactly one prepared statement.
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement& bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the bound string may go away before step;
    // indexes count from 1.
    sqlite3_bind_text(statement_, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind_blob(int index, const std::string& bytes) {
    sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // True only when a row is available; a write finishes with SQLITE_DONE and so returns false.
  bool step() { return sqlite3_step(statement_) == SQLITE_ROW; }
  std::string text(int column) {
    const unsigned char* value = sqlite3_column_text(statement_, column);
    // A NULL column reads as "".
    return value ? reinterpret_cast<const char*>(value) : "";
  }
  std::string blob(int column) {
    const void* data = sqlite3_column_blob(statement_, column);
    int size = sqlite3_column_bytes(statement_, column);
    return data ? std::string(static_cast<const char*>(data), size) : std::string();
  }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

struct TransactionRecord {
  std::optional<std::string> uid;
  // The uid of the caller that began the transaction, plus, for each joined relative path it read,
  // the update time seen then; commit compares these to abort on contention.
  std::map<std::string, std::string> reads;  // path -> update time when read ("" when missing)
};

struct StoredObject {
  // One uploaded object as read back for a download; the token lets a download address skip the
  // rules.
  std::string content_type;
  std::string data;
  std::string token;
  std::string created;
};

class Service : public DocumentService {
 public:
  Service(const DoubleOptions& options, Authenticate authenticate)
      : options_(options), authenticate_(std::move(authenticate)) {
    // Throws when the file cannot be opened; the 5-second busy timeout waits on locks instead of
    // failing at once, and WAL lets readers and one writer work at the same time.
    if (sqlite3_open(options.database.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open the database");
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA journal_mode=WAL");
    // collection_id holds the last collection of a document's path, so a query (collection-group
    // queries included) finds candidates through the index and then filters by parent.
    exec(
        "CREATE TABLE IF NOT EXISTS documents(path TEXT PRIMARY KEY, collection_id TEXT NOT NULL, fields TEXT NOT "
        "NULL, create_time TEXT NOT NULL, update_time TEXT NOT NULL)");
    exec("CREATE INDEX IF NOT EXISTS documents_collection ON documents(collection_id)");
    exec(
        "CREATE TABLE IF NOT EXISTS objects(bucket TEXT NOT NULL, name TEXT NOT NULL, content_type TEXT NOT NULL, "
        "data BLOB NOT NULL, token TEXT NOT NULL, created TEXT NOT NULL, PRIMARY KEY(bucket, name))");
  }
  ~Service() override { sqlite3_close(db_); }

  void reset() override {
    // Clears documents, objects, open transactions and counters under the lock; last_micros_ is
    // kept, so later times still increase.
    std::lock_guard lock(mutex_);
    exec("DELETE FROM documents");
    exec("DELETE FROM objects");
    transactions_.clear();
    counts_ = Json{{"get", 0}, {"commit", 0}, {"runQuery", 0}, {"writes", 0}, {"documentsRead", 0}, {"writesByCollection", Json::object()}};
  }

  Json counts() override {
    // Returns a copy taken under the lock.
    std::lock_guard lock(mutex_);
    return counts_;
  }

  void handle_get(const httplib::Request& request, httplib::Response& response);
  void handle_post(const httplib::Request& request, httplib::Response& response);
  void handle_upload(const httplib::Request& request, httplib::Response& response);
  void handle_download(const httplib::Request& request, httplib::Response& response);

 private:
  // Throws runtime_error with SQLite's message and frees that message first.
  void exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      std::string message = error ? error : "sqlite error";
      sqlite3_free(error);
      throw std::runtime_error(message);
    }
  }

  // The resource name prefix of one project's default database; full_name appends the joined
  // relative path.
  std::string root_name(const std::string& project) const { return "projects/" + project + "/databases/(default)/documents"; }
  std::string full_name(const std::string& project, const Segments& path) const {
    return root_name(project) + "/" + join(path);
  }

  // The next commit time, strictly after the previous one.
  std::string next_time() {
    using namespace std::chrono;
    // Takes the larger of the clock and the previous time plus one, so two calls in the same
    // microsecond, or after the clock steps back, still give strictly increasing times (now 100
    // with last 100 gives 101); every caller holds mutex_.
    int64_t micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    last_micros_ = std::max(micros, last_micros_ + 1);
    return format_time(last_micros_);
  }

  std::optional<StoredDocument> load(const Segments& path) {
    // Fields that are not a JSON object, including text that fails to parse, load as an empty
    // object.
    Statement query(db_, "SELECT fields, create_time, update_time FROM documents WHERE path = ?1");
    query.bind(1, join(path));
    if (!query.step()) return std::nullopt;
    StoredDocument document;
    document.path = path;
    document.fields = Json::parse(query.text(0), nullptr, false);
    if (!document.fields.is_object()) document.fields = Json::object();
    document.create_time = query.text(1);
    document.update_time = query.text(2);
    return document;
  }

  std::vector<StoredDocument> load_collection(const std::string& collection_id) {
    // Returns every document whose last collection is collection_id, at any depth; run_query
    // filters them by parent.
    std::vector<StoredDocument> out;
    Statement query(db_, "SELECT path, fields, create_time, update_time FROM documents WHERE collection_id = ?1");
    query.bind(1, collection_id);
    while (query.step()) {
      StoredDocument document;
      document.path = split(query.text(0));
      document.fields = Json::parse(query.text(1), nullptr, false);
      if (!document.fields.is_object()) document.fields = Json::object();
      document.create_time = query.text(2);
      document.update_time = query.text(3);
      out.push_back(std::move(document));
    }
    return out;
  }

  void store(const StoredDocument& document) {
    Statement write(db_,
                    "INSERT OR REPLACE INTO documents(path, collection_id, fields, create_time, update_time) "
                    "VALUES(?1, ?2, ?3, ?4, ?5)");
    write.bind(1, join(document.path)).bind(2, document.path[document.path.size() - 2]);
    write.bind(3, document.fields.dump()).bind(4, document.create_time).bind(5, document.update_time);
    write.step();
  }

  void erase(const Segments& path) {
    // Deleting a path with no row does nothing.
    Statement remove(db_, "DELETE FROM documents WHERE path = ?1");
    remove.bind(1, join(path));
    remove.step();
  }

  Json document_json(const std::string& project, const StoredDocument& document) const {
    // The REST document shape: full name, fields and both times.
    return Json{{"name", full_name(project, document.path)},
                {"fields", document.fields},
                {"createTime", document.create_time},
                {"updateTime", document.update_time}};
  }

  // The relative path of a full name of this project's database; nullopt when it is not one.
  std::optional<Segments> path_of_name(const std::string& project, const std::string& name) const {
    // Names in request bodies are plain text and are not percent-decoded here;
    // "projects/p/databases/(default)/documents/users/u1" gives "users", "u1", while an odd count
    // such as ".../users", another project or an invalid id gives nullopt.
    std::string prefix = root_name(project) + "/";
    if (name.rfind(prefix, 0) != 0) return std::nullopt;
    Segments segments = split(name.substr(prefix.size()));
    if (segments.empty() || segments.size() % 2 != 0 || !valid_segments(segments)) return std::nullopt;
    return segments;
  }

  bool project_ok(const std::string& project) const {
    // An empty configured project id accepts every project.
    return options_.project_id.empty() || project == options_.project_id;
  }

  void run_query(const std::string& project, const Segments& parent, const Json& body, const Caller& caller,
                 httplib::Response& response);
  void commit(const std::string& project, const Json& body, const Caller& caller, httplib::Response& response);

  // mutex_ guards db_, counts_, last_micros_ and transactions_; handlers take it only after the
  // checks that touch none of these.
  DoubleOptions options_;
  Authenticate authenticate_;
  std::mutex mutex_;
  Json counts_ = Json{{"get", 0}, {"commit", 0}, {"runQuery", 0}, {"writes", 0}, {"documentsRead", 0}, {"writesByCollection", Json::object()}};
  sqlite3* db_ = nullptr;
  int64_t last_micros_ = 0;
  // Open transactions keyed by their random id; an entry is removed by rollback, by a commit that
  // uses it, or by reset.
  std::map<std::string, TransactionRecord> transactions_;
};

// Splits ".../documents{rest}" of a request into the project, the decoded path segments and the
// method after ":" (for POST). Returns false when the shape is not one of the service's.
bool parse_target(const httplib::Request& request, std::string& project, Segments& segments, std::string& method) {
  // "/v1/projects/p/databases/(default)/documents/rooms/r1:runQuery" gives project "p", segments
  // "rooms", "r1" and method "runQuery"; each segment is decoded after splitting, so an encoded
  // "/" stays inside one id, where valid_id later rejects it.
  std::string path = raw_path(request);
  const std::string head = "/v1/projects/";
  if (path.rfind(head, 0) != 0) return false;
  size_t project_end = path.find('/', head.size());
  if (project_end == std::string::npos) return false;
  project = percent_decode(path.substr(head.size(), project_end - head.size()));
  std::string middle = "/databases/(default)/documents";
  std::string encoded_middle = "/databases/%28default%29/documents";
  std::string rest = path.substr(project_end);
  if (rest.rfind(middle, 0) == 0) {
    rest = rest.substr(middle.size());
  } else if (rest.rfind(encoded_middle, 0) == 0) {
    rest = rest.substr(encoded_middle.size());
  } else {
    return false;
  }
  // Ids are percent-encoded, so a bare ":" only ever introduces the method.
  size_t colon = rest.rfind(':');
  if (colon != std::string::npos) {
    method = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
  }
  // Empty rest means the root of the database, where commit, beginTransaction, rollback and
  // root-level queries are addressed.
  if (!rest.empty()) {
    // Rejects paths such as ".../documentsX" that only share the prefix.
    if (rest[0] != '/') return false;
    for (const auto& part : split(rest.substr(1))) segments.push_back(percent_decode(part));
  }
  return true;
}

void Service::handle_get(const httplib::Request& request, httplib::Response& response) {
  // Checks run in a fixed order: path shape, project, path validity, authentication, the path-only
  // rule, then under the lock the transaction, the load, the data rule on the stored fields,
  // recording the read, and only then the 404.
  std::string project, method;
  Segments path;
  if (!parse_target(request, project, path, method) || !method.empty()) {
    return fail(response, 404, "NOT_FOUND", "Unknown path");
  }
  if (!project_ok(project)) return fail(response, 404, "NOT_FOUND", "Project not found");
  if (path.empty() || path.size() % 2 != 0 || !valid_segments(path)) {
    return fail(response, 400, "INVALID_ARGUMENT", "Invalid document path");
  }
  Caller caller = authenticate_(request);
  if (caller.rejected) return fail(response, 401, "UNAUTHENTICATED", "The ID token is not valid");
  // The path-only rule runs before any data is loaded, so a refused caller learns nothing about
  // whether the document exists.
  if (!document_allowed(caller.uid, path, Access::kRead)) {
    return fail(response, 403, "PERMISSION_DENIED", "Missing or insufficient permissions.");
  }
  std::lock_guard lock(mutex_);
  // A transaction given as a query parameter must exist and must have been begun by the same uid.
  std::string transaction = request.get_param_value("transaction");
  if (!transaction.empty()) {
    auto found = transactions_.find(transaction);
    if (found == transactions_.end() || found->second.uid != caller.uid) {
      return fail(response, 400, "INVALID_ARGUMENT", "Transaction is not valid");
    }
  }
  auto document = load(path);
  // The data rule sees the stored fields, or null when the document is missing.
  if (!document_data_allowed(caller.uid, path, Access::kRead, document ? &document->fields : nullptr, nullptr)) {
    return fail(response, 403, "PERMISSION_DENIED", "Missing or insufficient permissions.");
  }
  // The read is recorded even for a missing document (as ""), so a commit in this transaction
  // aborts if the document is created meanwhile.
  if (!transaction.empty()) transactions_[transaction].reads[join(path)] = document ? document->update_time : "";
  if (!document) return fail(response, 404, "NOT_FOUND", "Document \"" + full_name(project, path) + "\" not found.");
  // Only successful reads count.
  counts_["get"] = counts_["get"].get<int64_t>() + 1;
  counts_["documentsRead"] = counts_["documentsRead"].get<int64_t>() + 1;
  answer(response, document_json(project, *document));
}

void Service::handle_post(const httplib::Request& request, httplib::Response& response) {
  // The body is parsed before the method is known, so malformed JSON gets a 400 even for a method
  // that does not exist.
  std::string project, method;
  Segments parent;
  if (!parse_target(request, project, parent, method) || method.empty()) {
    return fail(response, 404, "NOT_FOUND", "Unknown path");
  }
  if (!project_ok(project)) return fail(response, 404, "NOT_FOUND", "Project not found");
  Caller caller = authenticate_(request);
  if (caller.rejected) return fail(response, 401, "UNAUTHENTICATED", "The ID token is not valid");
  Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object()) return fail(response, 400, "INVALID_ARGUMENT", "The body must be a JSON object");
  if (method == "runQuery") {
    // A query parent needs an even number of segments; the root (none) is allowed.
    if (parent.size() % 2 != 0 || !valid_segments(parent)) {
      return fail(response, 400, "INVALID_ARGUMENT", "Invalid parent path");
    }
    return run_query(project, parent, body, caller, response);
  }
  // Every method other than runQuery exists only at the database root.
  if (!parent.empty()) return fail(response, 404, "NOT_FOUND", "Unknown method");
  if (method == "commit") return commit(project, body, caller, response);
  if (method == "beginTransaction") {
    std::lock_guard lock(mutex_);
    // 18 random bytes give a 24-character id with no padding.
    std::string id = base64_random(18);
    transactions_[id] = TransactionRecord{caller.uid, {}};
    return answer(response, Json{{"transaction", id}});
  }
  if (method == "rollback") {
    std::lock_guard lock(mutex_);
    // An unknown or missing id is ignored and the answer is still an empty object.
    transactions_.erase(body.value("transaction", std::string()));
    return answer(response, Json::object());
  }
  fail(response, 404, "NOT_FOUND", "Unknown method");
}

// ---------------------------------------------------------------------------------------------
// Queries

struct Order {
  // The order's field path, with the single segment "__name__" standing for the document name.
  FieldPath field;  // {"__name__"} for the document name
  bool descending = false;
};

// True only for the one-segment path "__name__".
bool is_name(const FieldPath& field) { return field.size() == 1 && field[0] == "__name__"; }

// The value a document holds for an ordered or filtered field; the name is a reference.
std::optional<Json> value_for(const std::string& full_name, const StoredDocument& document, const FieldPath& field) {
  // The name is returned as a reference value, so ordering and filtering on it use the
  // segment-wise reference comparison; a missing field gives nullopt.
  if (is_name(field)) return Json{{"referenceValue", full_name}};
  const Json* value = field_at(document.fields, field);
  if (!value) return std::nullopt;
  return *value;
}

// Does the document pass one filter (field, unary or composite)?
std::optional<bool> passes(const Json& filter, const std::string& name, const StoredDocument& document) {
  // Gives true or false when the filter applies and nullopt when it is malformed or unsupported,
  // which makes run_query answer 400. A composite's op defaults to AND; an empty AND passes and an
  // empty OR fails, and any unsupported part makes the whole filter unsupported.
  if (filter.contains("compositeFilter")) {
    const Json& composite = filter["compositeFilter"];
    bool any = composite.value("op", "AND") == "OR";
    bool result = !any;
    for (const auto& part : composite.value("filters", Json::array())) {
      auto ok = passes(part, name, document);
      if (!ok) return std::nullopt;
      result = any ? (result || *ok) : (result && *ok);
    }
    return result;
  }
  if (filter.contains("unaryFilter")) {
    const Json& unary = filter["unaryFilter"];
    auto field = parse_field_path(unary["field"].value("fieldPath", ""));
    if (!field) return std::nullopt;
    auto value = value_for(name, document, *field);
    std::string op = unary.value("op", "");
    // Null and NaN are detected only on a present field, and NaN only on a doubleValue, so a
    // missing field fails IS_NOT_NULL and IS_NOT_NAN, and an integer is never NaN.
    bool is_null = value && value->contains("nullValue");
    bool is_nan = value && value->contains("doubleValue") && std::isnan(double_of(*value));
    if (op == "IS_NULL") return is_null;
    if (op == "IS_NOT_NULL") return value && !is_null;
    if (op == "IS_NAN") return is_nan;
    if (op == "IS_NOT_NAN") return value && !is_nan;
    return std::nullopt;
  }
  if (!filter.contains("fieldFilter")) return std::nullopt;
  const Json& field_filter = filter["fieldFilter"];
  auto field = parse_field_path(field_filter["field"].value("fieldPath", ""));
  if (!field) return std::nullopt;
  std::string op = field_filter.value("op", "");
  const Json& target = field_filter["value"];
  auto value = value_for(name, document, *field);
  // A document without the field fails every field filter, NOT_EQUAL and NOT_IN included.
  if (!value) return false;
  auto contains = [](const Json& list, const Json& item) {
    return std::any_of(list.begin(), list.end(), [&](const Json& entry) { return equal_values(entry, item); });
  };
  if (op == "EQUAL") return equal_values(*value, target);
  // A null field never satisfies NOT_EQUAL.
  if (op == "NOT_EQUAL") return !value->contains("nullValue") && !equal_values(*value, target);
  if (op == "LESS_THAN" || op == "LESS_THAN_OR_EQUAL" || op == "GREATER_THAN" || op == "GREATER_THAN_OR_EQUAL") {
    // Range operators compare only within one type rank: the integer 5 is neither less than nor
    // greater than the string "a".
    if (type_rank(*value) != type_rank(target)) return false;
    int c = compare_values(*value, target);
    if (op == "LESS_THAN") return c < 0;
    if (op == "LESS_THAN_OR_EQUAL") return c <= 0;
    if (op == "GREATER_THAN") return c > 0;
    return c >= 0;
  }
  // The field must be an array, and the target is matched with equal_values, so 1 matches 1.0.
  if (op == "ARRAY_CONTAINS") return type_rank(*value) == 8 && contains(list_of(*value), target);
  if (op == "ARRAY_CONTAINS_ANY" || op == "IN" || op == "NOT_IN") {
    // These operators need an array as the target; otherwise the filter is unsupported.
    if (type_rank(target) != 8) return std::nullopt;
    const Json& options = list_of(target);
    if (op == "IN") return contains(options, *value);
    if (op == "NOT_IN") return !value->contains("nullValue") && !contains(options, *value);
    if (type_rank(*value) != 8) return false;
    const Json& items = list_of(*value);
    // True when any option equals any item: a field [1,2] with options [2,3] passes.
    return std::any_of(options.begin(), options.end(), [&](const Json& option) { return contains(items, option); });
  }
  return std::nullopt;
}

bool is_inequality_op(const std::string& op) {
  // The operators whose fields run_query adds as implicit orders when no explicit order names
  // them.
  return op == "LESS_THAN" || op == "LESS_THAN_OR_EQUAL" || op == "GREATER_THAN" || op == "GREATER_THAN_OR_EQUAL" ||
         op == "NOT_EQUAL" || op == "NOT_IN";
}

void collect_inequality_fields(const Json& filter, std::vector<FieldPath>& out) {
  // Walks every composite, AND and OR alike, and keeps each field path once, in first-seen order.
  if (filter.contains("compositeFilter")) {
    for (const auto& part : filter["compositeFilter"].value("filters", Json::array())) collect_inequality_fields(part, out);
  } else if (filter.contains("fieldFilter") && is_inequality_op(filter["fieldFilter"].value("op", ""))) {
    if (auto field = parse_field_path(filter["fieldFilter"]["field"].value("fieldPath", ""))) {
      if (std::find(out.begin(), out.end(), *field) == out.end()) out.push_back(*field);
    }
  }
}

// The field == text filters of a query's where clause (top level or inside an AND).
void collect_text_equalities(const Json& where, std::map<std::string, std::string>& out) {
  // Collects EQUAL filters on strings at the top level or below AND composites only, skipping OR
  // subtrees; keys are the raw fieldPath text, and a later filter on the same field overwrites an
  // earlier one. The result is passed to query_allowed.
  if (where.contains("fieldFilter")) {
    const Json& filter = where["fieldFilter"];
    const Json& value = filter.value("value", Json::object());
    if (filter.value("op", "") == "EQUAL" && value.contains("stringValue") && value["stringValue"].is_string()) {
      out[filter["field"].value("fieldPath", "")] = value["stringValue"].get<std::string>();
    }
  } else if (where.contains("compositeFilter") && where["compositeFilter"].value("op", "") == "AND") {
    for (const auto& part : where["compositeFilter"].value("filters", Json::array())) collect_text_equalities(part, out);
  }
}

// Compares a document's ordered values with a cursor's values (only as many as the cursor has).
int compare_to_cursor(const std::vector<Json>& values, const Json& cursor, const std::vector<Order>& orders) {
  // Compares only as many values as the cursor holds and flips descending orders, so a one-value
  // cursor matches every row with the same first value; values and orders have equal length
  // because rows are built from orders.
  for (size_t i = 0; i < cursor.size() && i < values.size(); ++i) {
    int c = compare_values(values[i], cursor[i]);
    if (orders[i].descending) c = -c;
    if (c) return c;
  }
  return 0;
}

void Service::run_query(const std::string& project, const Segments& parent, const Json& body, const Caller& caller,
                        httplib::Response& response) {
  // Takes a structuredQuery reading one collection under `parent` and answers a list of result
  // entries, each holding a document and a readTime.
  const Json& query = body.value("structuredQuery", Json());
  if (!query.is_object()) return fail(response, 400, "INVALID_ARGUMENT", "structuredQuery is required");
  const Json& from = query.value("from", Json::array());
  if (!from.is_array() || from.size() != 1 || !from[0].is_object()) {
    return fail(response, 400, "INVALID_ARGUMENT", "A query reads exactly one collection");
  }
  std::string collection_id = from[0].value("collectionId", "");
  // allDescendants turns this into a collection-group query over every depth below the parent.
  bool all_descendants = from[0].value("allDescendants", false);
  if (!valid_id(collection_id)) return fail(response, 400, "INVALID_ARGUMENT", "Invalid collection id");
  std::map<std::string, std::string> equalities;
  if (query.contains("where")) collect_text_equalities(query["where"], equalities);
  // The rules decide once from the parent, the collection, the descendants flag and the text
  // equalities; no per-document rule check follows.
  if (!query_allowed(caller.uid, parent, collection_id, all_descendants, equalities)) {
    return fail(response, 403, "PERMISSION_DENIED", "Missing or insufficient permissions.");
  }

  // Orders: the explicit ones, then inequality fields, then the name in the last direction.
  std::vector<Order> orders;
  // With orderBy "age" descending and a filter score > 5, the orders become age descending, score
  // ascending, then the name descending.
  for (const auto& entry : query.value("orderBy", Json::array())) {
    auto field = parse_field_path(entry["field"].value("fieldPath", ""));
    if (!field) return fail(response, 400, "INVALID_ARGUMENT", "Invalid order field");
    orders.push_back(Order{*field, entry.value("direction", "ASCENDING") == "DESCENDING"});
  }
  std::vector<FieldPath> inequality;
  if (query.contains("where")) collect_inequality_fields(query["where"], inequality);
  for (const auto& field : inequality) {
    if (std::none_of(orders.begin(), orders.end(), [&](const Order& order) { return order.field == field; })) {
      orders.push_back(Order{field, false});
    }
  }
  if (std::none_of(orders.begin(), orders.end(), [](const Order& order) { return is_name(order.field); })) {
    // The name takes the direction of the last order, or ascending when there are none; it makes
    // every row's sort key unique.
    orders.push_back(Order{{"__name__"}, orders.empty() ? false : orders.back().descending});
  }

  std::lock_guard lock(mutex_);
  std::string transaction = body.value("transaction", std::string());
  // The transaction must exist and belong to the caller; the query then records what it returns
  // into it.
  if (!transaction.empty()) {
    auto found = transactions_.find(transaction);
    if (found == transactions_.end() || found->second.uid != caller.uid) {
      return fail(response, 400, "INVALID_ARGUMENT", "Transaction is not valid");
    }
  }
  // A candidate document with its full name and its values for each order, in order, which the
  // sort and the cursors index in step with orders.
  struct Row {
    StoredDocument document;
    std::string name;
    std::vector<Json> values;
  };
  std::vector<Row> rows;
  for (auto& document : load_collection(collection_id)) {
    const Segments& path = document.path;
    // The document's collection must be `parent/collection_id`, or lie anywhere below `parent`
    // for a collection-group query.
    if (path.size() < parent.size() + 2 || !std::equal(parent.begin(), parent.end(), path.begin())) continue;
    // Without allDescendants the document must sit directly in parent/collection: with parent
    // "rooms/r1" and collection "msgs", "rooms/r1/msgs/m1" qualifies, while
    // "rooms/r1/msgs/m1/msgs/m2" does so only for a group query.
    if (!all_descendants && path.size() != parent.size() + 2) continue;
    Row row;
    row.name = full_name(project, path);
    bool complete = true;
    for (const auto& order : orders) {
      auto value = value_for(row.name, document, order.field);
      if (!value) {
        complete = false;  // documents without an ordered field are left out, as the service does
        break;
      }
      row.values.push_back(*value);
    }
    if (!complete) continue;
    if (query.contains("where")) {
      auto ok = passes(query["where"], row.name, document);
      // One unsupported filter fails the whole query with 400, whatever rows already passed.
      if (!ok) return fail(response, 400, "INVALID_ARGUMENT", "Unsupported filter");
      if (!*ok) continue;
    }
    row.document = std::move(document);
    rows.push_back(std::move(row));
  }
  // Sorts by each order in turn; since the name is always among the orders, two different
  // documents never compare equal.
  std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    for (size_t i = 0; i < orders.size(); ++i) {
      int c = compare_values(a.values[i], b.values[i]);
      if (orders[i].descending) c = -c;
      if (c) return c < 0;
    }
    return false;
  });
  auto cursor_values = [](const Json& cursor) { return cursor.value("values", Json::array()); };
  // With before=true the rows equal to the cursor are kept (the query starts at it); with
  // before=false they are dropped (it starts after it). With orders age then name and cursor [30],
  // before=false drops every row with age 30 or less.
  if (query.contains("startAt")) {
    const Json& cursor = query["startAt"];
    Json values = cursor_values(cursor);
    bool before = cursor.value("before", false);
    std::erase_if(rows, [&](const Row& row) {
      int c = compare_to_cursor(row.values, values, orders);
      return before ? c < 0 : c <= 0;
    });
  }
  // With before=true the rows equal to the cursor are dropped (the query ends before it); with
  // before=false they are kept.
  if (query.contains("endAt")) {
    const Json& cursor = query["endAt"];
    Json values = cursor_values(cursor);
    bool before = cursor.value("before", false);
    std::erase_if(rows, [&](const Row& row) {
      int c = compare_to_cursor(row.values, values, orders);
      return before ? c >= 0 : c > 0;
    });
  }
  // The offset applies after both cursors; an offset past the end leaves no rows.
  int64_t offset = query.value("offset", 0);
  if (offset > 0) rows.erase(rows.begin(), rows.begin() + std::min<int64_t>(offset, rows.size()));
  if (query.contains("limit")) {
    const Json& limit = query["limit"];
    // The limit may be a plain number or a {"value": n} wrapper; any other shape, or a negative
    // count, means no limit.
    int64_t count = limit.is_number() ? limit.get<int64_t>()
                    : limit.is_object() && limit.contains("value") ? limit["value"].get<int64_t>()
                                                                    : -1;
    if (count >= 0 && static_cast<size_t>(count) < rows.size()) rows.resize(count);
  }
  // One read time, taken after filtering, is shared by every entry and advances the clock.
  std::string read_time = next_time();
  Json out = Json::array();
  for (const auto& row : rows) {
    // Only returned documents are recorded, so a document that later starts matching the query
    // does not abort the transaction.
    if (!transaction.empty()) transactions_[transaction].reads[join(row.document.path)] = row.document.update_time;
    out.push_back(Json{{"document", document_json(project, row.document)}, {"readTime", read_time}});
  }
  // An empty result is still one entry, holding only the readTime.
  if (out.empty()) out.push_back(Json{{"readTime", read_time}});
  counts_["runQuery"] = counts_["runQuery"].get<int64_t>() + 1;
  // documentsRead grows by the number of returned documents.
  counts_["documentsRead"] = counts_["documentsRead"].get<int64_t>() + static_cast<int64_t>(rows.size());
  answer(response, out);
}

// ---------------------------------------------------------------------------------------------
// Commits

void Service::commit(const std::string& project, const Json& body, const Caller& caller, httplib::Response& response) {
  // Writes are applied in order and succeed or fail together, and every answer lists one write
  // result per write.
  const Json& writes = body.value("writes", Json::array());
  if (!writes.is_array()) return fail(response, 400, "INVALID_ARGUMENT", "writes must be a list");

  // Check every write's shape and the rules before touching anything: a commit is all or nothing.
  struct Planned {
    // Relative path of the target document.
    Segments path;
    // True for a delete write.
    bool remove = false;
    // The fields of an update write.
    Json fields;
    // nullopt replaces the whole document; a mask changes only the listed paths.
    std::optional<std::vector<FieldPath>> mask;
    // Paths to set to the commit time after the fields are applied.
    std::vector<FieldPath> transforms;
    // From currentDocument.exists: true requires the document, false forbids it, nullopt checks
    // nothing.
    std::optional<bool> must_exist;
  };
  std::vector<Planned> plan;
  for (const auto& write : writes) {
    Planned planned;
    std::string name;
    // A write with a "delete" key is a delete, even if it also carries "update".
    if (write.contains("delete")) {
      planned.remove = true;
      name = write.value("delete", "");
    } else if (write.contains("update") && write["update"].is_object()) {
      name = write["update"].value("name", "");
      planned.fields = write["update"].value("fields", Json::object());
      if (!planned.fields.is_object()) return fail(response, 400, "INVALID_ARGUMENT", "fields must be an object");
    } else {
      return fail(response, 400, "INVALID_ARGUMENT", "Unsupported write");
    }
    auto path = path_of_name(project, name);
    if (!path) return fail(response, 400, "INVALID_ARGUMENT", "Invalid document name");
    planned.path = *path;
    if (write.contains("updateMask")) {
      std::vector<FieldPath> mask;
      // Every mask entry must be a string that parses as a field path, or the whole commit fails.
      for (const auto& text : write["updateMask"].value("fieldPaths", Json::array())) {
        auto field = text.is_string() ? parse_field_path(text.get<std::string>()) : std::nullopt;
        if (!field) return fail(response, 400, "INVALID_ARGUMENT", "Invalid field path in the mask");
        mask.push_back(*field);
      }
      planned.mask = std::move(mask);
    }
    for (const auto& transform : write.value("updateTransforms", Json::array())) {
      auto field = parse_field_path(transform.value("fieldPath", ""));
      // Only the REQUEST_TIME server value is supported; any other transform fails the whole
      // commit.
      if (!field || transform.value("setToServerValue", "") != "REQUEST_TIME") {
        return fail(response, 400, "INVALID_ARGUMENT", "Unsupported field transform");
      }
      planned.transforms.push_back(*field);
    }
    if (write.contains("currentDocument") && write["currentDocument"].contains("exists")) {
      planned.must_exist = write["currentDocument"]["exists"].get<bool>();
    }
    // The path-only rule is checked while planning, before the lock is taken; the data rules
    // follow once the current documents are known.
    if (!document_allowed(caller.uid, planned.path, Access::kWrite)) {
      return fail(response, 403, "PERMISSION_DENIED", "Missing or insufficient permissions.");
    }
    plan.push_back(std::move(planned));
  }

  std::lock_guard lock(mutex_);
  std::string transaction = body.value("transaction", std::string());
  if (!transaction.empty()) {
    auto found = transactions_.find(transaction);
    if (found == transactions_.end() || found->second.uid != caller.uid) {
      return fail(response, 400, "INVALID_ARGUMENT", "Transaction is not valid");
    }
    // The record is copied and removed before the reads are checked, so the transaction is used up
    // whether this commit aborts, fails later or succeeds.
    TransactionRecord record = found->second;
    transactions_.erase(found);
    // Optimistic contention: every document the transaction read must be as it was then.
    for (const auto& [path, seen] : record.reads) {
      auto current = load(split(path));
      // A document missing then and now passes (both ""); one that was created, changed or deleted
      // since the read fails, because every write stamps a new, strictly later update time.
      if ((current ? current->update_time : "") != seen) {
        return fail(response, 409, "ABORTED", "Too much contention on these documents. Please try again.");
      }
    }
  }

  // One time serves as the update time of every write, the create time of new documents and the
  // value of every transform.
  std::string commit_time = next_time();
  // Staged results keyed by joined path, with nullopt meaning deleted; current() reads them before
  // the database, so a later write to the same path sees an earlier one, and two creates with
  // exists=false on one path fail on the second.
  std::map<std::string, std::optional<StoredDocument>> staged;
  auto current = [&](const Segments& path) -> std::optional<StoredDocument> {
    auto found = staged.find(join(path));
    if (found != staged.end()) return found->second;
    return load(path);
  };
  Json results = Json::array();
  for (const auto& planned : plan) {
    auto existing = current(planned.path);
    // A precondition failure ends the commit before anything reaches the database.
    if (planned.must_exist && *planned.must_exist && !existing) {
      return fail(response, 404, "NOT_FOUND", "No document to update: " + full_name(project, planned.path));
    }
    if (planned.must_exist && !*planned.must_exist && existing) {
      return fail(response, 409, "ALREADY_EXISTS", "Document already exists: " + full_name(project, planned.path));
    }
    if (planned.remove) {
      // A delete passes only the old fields to the data rule.
      if (!document_data_allowed(caller.uid, planned.path, Access::kWrite, existing ? &existing->fields : nullptr, nullptr)) {
        return fail(response, 403, "PERMISSION_DENIED", "Missing or insufficient permissions.");
      }
      staged[join(planned.path)] = std::nullopt;
      results.push_back(Json{{"updateTime", commit_time}});
      continue;
    }
    StoredDocument document;
    document.path = planned.path;
    // An existing document keeps its create time; a new one, or one deleted earlier in this
    // commit, gets the commit time.
    document.create_time = existing ? existing->create_time : commit_time;
    if (planned.mask) {
      // The masked paths are copied from the write or deleted when the write lacks them, and
      // everything else keeps its old value: existing {a:1,b:2}, write {a:5,c:9} and mask [a,b]
      // give {a:5}.
      document.fields = existing ? existing->fields : Json::object();
      for (const auto& field : *planned.mask) {
        if (const Json* value = field_at(planned.fields, field)) {
          set_field(document.fields, field, *value);
        } else {
          delete_field(document.fields, field);
        }
      }
    } else {
      document.fields = planned.fields;
    }
    Json transform_results = Json::array();
    // Transforms run after the mask, so they overwrite even a masked value, and they give one
    // stamp each, in order, as transformResults.
    for (const auto& field : planned.transforms) {
      Json stamp = {{"timestampValue", commit_time}};
      set_field(document.fields, field, stamp);
      transform_results.push_back(stamp);
    }
    document.update_time = commit_time;
    // The data rule sees the fields before and after the write.
    if (!document_data_allowed(caller.uid, planned.path, Access::kWrite, existing ? &existing->fields : nullptr,
                               &document.fields)) {
      // A refusal here also writes nothing, because staged reaches the database only after the
      // loop.
      return fail(response, 403, "PERMISSION_DENIED", "Missing or insufficient permissions.");
    }
    staged[join(planned.path)] = document;
    Json result = {{"updateTime", commit_time}};
    if (!transform_results.empty()) result["transformResults"] = transform_results;
    results.push_back(result);
  }
  // The staged writes land in one SQLite transaction, one statement per distinct path, in path
  // order.
  exec("BEGIN");
  for (const auto& [path, document] : staged) {
    if (document) {
      store(*document);
    } else {
      erase(split(path));
    }
  }
  exec("COMMIT");
  counts_["commit"] = counts_["commit"].get<int64_t>() + 1;
  // writes counts planned writes, so two writes to one path count twice.
  counts_["writes"] = counts_["writes"].get<int64_t>() + static_cast<int64_t>(plan.size());
  for (const auto& planned : plan) {
    if (planned.path.empty()) continue;
    Json& by_collection = counts_["writesByCollection"];
    // Counted by the top-level collection of the path, not by the document's own collection.
    by_collection[planned.path.front()] = by_collection.value(planned.path.front(), int64_t{0}) + 1;
  }
  answer(response, Json{{"writeResults", results}, {"commitTime", commit_time}});
}

// ---------------------------------------------------------------------------------------------
// File storage

void Service::handle_upload(const httplib::Request& request, httplib::Response& response) {
  // The bucket is the route's first capture and the object name is the "name" query parameter; the
  // storage rule sees the body size and the content type, which defaults to
  // application/octet-stream.
  std::string bucket = request.matches[1];
  std::string name = request.get_param_value("name");
  if (name.empty()) return fail(response, 400, "INVALID_ARGUMENT", "name is required");
  Caller caller = authenticate_(request);
  if (caller.rejected) return fail(response, 401, "UNAUTHENTICATED", "The ID token is not valid");
  std::string content_type = request.get_header_value("Content-Type");
  if (content_type.empty()) content_type = "application/octet-stream";
  if (!storage_allowed(caller.uid, name, Access::kWrite, static_cast<int64_t>(request.body.size()), content_type)) {
    return fail(response, 403, "PERMISSION_DENIED", "Permission denied. Could not perform this operation");
  }
  std::lock_guard lock(mutex_);
  // Each upload, replacement included, gets a new token, so download addresses carrying the old
  // token stop granting access.
  std::string token = random_hex(16);
  // The object's time comes from the same strictly increasing clock as the document writes.
  std::string created = next_time();
  Statement write(db_,
                  "INSERT OR REPLACE INTO objects(bucket, name, content_type, data, token, created) "
                  "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  write.bind(1, bucket).bind(2, name).bind(3, content_type).bind_blob(4, request.body).bind(5, token).bind(6, created);
  write.step();
  // The size is sent as a decimal string.
  answer(response, Json{{"name", name},
                        {"bucket", bucket},
                        {"contentType", content_type},
                        {"size", std::to_string(request.body.size())},
                        {"timeCreated", created},
                        {"updated", created},
                        {"downloadTokens", token}});
}

void Service::handle_download(const httplib::Request& request, httplib::Response& response) {
  // The object name is everything after "/o/" in the raw path, decoded once, so
  // ".../o/photos%2Fa.png" names "photos/a.png"; the prefix is tried with the bucket
  // percent-encoded first and then as captured.
  std::string bucket = request.matches[1];
  // The object name is one percent-encoded segment of the raw path.
  std::string path = raw_path(request);
  std::string prefix = "/v0/b/" + percent_encode(bucket) + "/o/";
  if (path.rfind(prefix, 0) != 0) prefix = "/v0/b/" + bucket + "/o/";
  if (path.rfind(prefix, 0) != 0) return fail(response, 404, "NOT_FOUND", "Not found");
  std::string name = percent_decode(path.substr(prefix.size()));
  std::optional<StoredObject> object;
  {
    // The lock covers only the database read; authentication and the rules run without it.
    std::lock_guard lock(mutex_);
    Statement query(db_, "SELECT content_type, data, token, created FROM objects WHERE bucket = ?1 AND name = ?2");
    query.bind(1, bucket).bind(2, name);
    if (query.step()) object = StoredObject{query.text(0), query.blob(1), query.text(2), query.text(3)};
  }
  // A download address carries its token, which grants reading the object; otherwise the rules decide.
  std::string token = request.get_param_value("token");
  // A matching token skips authentication and rules; with no object or no matching token the rules
  // run first, so a caller they refuse gets 401 or 403 rather than learning that the object is
  // missing.
  bool by_token = object && !token.empty() && token == object->token;
  if (!by_token) {
    Caller caller = authenticate_(request);
    if (caller.rejected) return fail(response, 401, "UNAUTHENTICATED", "The ID token is not valid");
    if (!storage_allowed(caller.uid, name, Access::kRead, 0, "")) {
      return fail(response, 403, "PERMISSION_DENIED", "Permission denied. Could not perform this operation");
    }
  }
  if (!object) return fail(response, 404, "NOT_FOUND", "Not found");
  // alt=media answers the raw bytes with the stored content type; otherwise the metadata comes
  // back as JSON.
  if (request.get_param_value("alt") == "media") {
    response.status = 200;
    response.set_content(object->data, object->content_type.c_str());
    return;
  }
  answer(response, Json{{"name", name},
                        {"bucket", bucket},
                        {"contentType", object->content_type},
                        {"size", std::to_string(object->data.size())},
                        {"timeCreated", object->created},
                        {"downloadTokens", object->token}});
}

}  // namespace

// All four routes share one Service; the handlers hold a raw pointer to it, so the caller keeps
// the returned pointer alive while the server can still run these routes.
std::shared_ptr<DocumentService> install_document_routes(httplib::Server& server, const DoubleOptions& options,
                                                         Authenticate authenticate) {
  auto service = std::make_shared<Service>(options, std::move(authenticate));
  Service* s = service.get();
  // Accepts the database segment written as "(default)" or percent-encoded; the tail takes the
  // document path and any ":method" suffix.
  const std::string documents = R"(/v1/projects/[^/]+/databases/(?:\(default\)|%28default%29)/documents.*)";
  server.Get(documents, [s](const auto& rq, auto& rs) { s->handle_get(rq, rs); });
  server.Post(documents, [s](const auto& rq, auto& rs) { s->handle_post(rq, rs); });
  // Capture group 1 is the bucket, which both storage handlers read from request.matches[1].
  server.Post(R"(/v0/b/([^/]+)/o)", [s](const auto& rq, auto& rs) { s->handle_upload(rq, rs); });
  server.Get(R"(/v0/b/([^/]+)/o/.+)", [s](const auto& rq, auto& rs) { s->handle_download(rq, rs); });
  return service;
}

}  // namespace ivra::cloud_double
