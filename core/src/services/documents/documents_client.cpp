/*
 * Implements a client for the document database's REST protocol: checked paths, conversion between
 * application JSON and the protocol's typed values, write batches, structured queries, retried
 * transactions and polling listeners. In application JSON, one-member objects keyed __timestamp,
 * __bytes, __reference or __geoPoint stand for typed values, while __serverTimestamp and
 * __deleteField mark actions taken at write time. Every request goes through send, which fetches
 * the user's ID token and maps failures to a Status whose message starts "documents/<code>:", the
 * form that error_code reads back. Transactions chain begin, the caller's body, and commit or
 * rollback through shared state. Listeners re-run a get or a query on the scheduler.
 */
#include "services/documents/documents_client.h"
#include "runtime/json_limits.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <set>

#include "services/signin/auth_client.h"
#include "runtime/services.h"
#include "runtime/text.h"
#include "services/cloud/cloud_binding.h"
#include "services/http/http_client.h"

namespace ivra::documents {

namespace {

// Applied to each HTTP request that send issues; transactions and listeners make several requests,
// and each one gets this limit on its own.
constexpr int64_t kRequestTimeoutMs = 30000;
// Keys of the one-member marker objects that application JSON uses for values plain JSON cannot
// express; __name__ is the field that stands for the document's own name in queries.
constexpr const char* kServerTimestampKey = "__serverTimestamp";
constexpr const char* kDeleteFieldKey = "__deleteField";
constexpr const char* kTimestampKey = "__timestamp";
constexpr const char* kBytesKey = "__bytes";
constexpr const char* kReferenceKey = "__reference";
constexpr const char* kGeoPointKey = "__geoPoint";
constexpr const char* kNameField = "__name__";

using FieldPath = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// Errors

std::string phrase_for(const std::string& code) {
  // Finishes messages of the form "documents/<code>: <what> <phrase>"; for example, code not-found
  // with what "get users/a" reads "documents/not-found: get users/a found no document".
  if (code == "not-found") return "found no document";
  if (code == "permission-denied") return "was refused by the security rules";
  if (code == "unauthenticated") return "needs a signed-in user whose sign-in is still valid";
  if (code == "aborted") return "was aborted by a concurrent change";
  if (code == "already-exists") return "found the document already there";
  if (code == "failed-precondition") return "did not meet its precondition";
  if (code == "invalid-argument") return "was not a valid request";
  if (code == "resource-exhausted") return "ran out of quota";
  if (code == "deadline-exceeded") return "took too long";
  if (code == "unavailable") return "could not reach the document database";
  return "failed";
}

// Every message begins with "documents/<code>:", which error_code relies on to recover the code.
// The Status kind groups the codes, so callers that look only at the kind can still tell refusals,
// time-outs and transient faults apart.
Status make_error(const std::string& code, const std::string& what) {
  std::string message = "documents/" + code + ": " + what + " " + phrase_for(code);
  if (code == "not-found") return Status::NotFound(message);
  if (code == "permission-denied" || code == "unauthenticated") return Status::PermissionDenied(message);
  if (code == "invalid-argument" || code == "failed-precondition" || code == "already-exists") {
    return Status::InvalidArgument(message);
  }
  if (code == "deadline-exceeded") return Status::Timeout(message);
  // Concurrency aborts and exhausted quota share the Unavailable kind with an unreachable service;
  // every other code, internal and cancelled included, becomes Internal.
  if (code == "unavailable" || code == "aborted" || code == "resource-exhausted") return Status::Unavailable(message);
  return Status::Internal(message);
}

// Local validation failures carry the same prefix, so error_code reports them as
// documents/invalid-argument.
Status invalid(const std::string& message) { return Status::InvalidArgument("documents/invalid-argument: " + message); }

// Used only when the body gives no recognised status. A 500, any other unlisted status, and a 2xx
// whose body did not parse all map to internal.
std::string code_for_http(long status) {
  switch (status) {
    case 400: return "invalid-argument";
    case 401: return "unauthenticated";
    case 403: return "permission-denied";
    case 404: return "not-found";
    case 409: return "aborted";
    case 412: return "failed-precondition";
    case 429: return "resource-exhausted";
    case 503: return "unavailable";
    case 504: return "deadline-exceeded";
    default: return "internal";
  }
}

// The service's status name ("PERMISSION_DENIED") as our code, when it is one of the documented
// shapes; otherwise the code the HTTP status implies.
std::string code_for_answer(long http_status, const Json& body) {
  // Example: {"error": {"status": "FAILED_PRECONDITION"}} with HTTP 400 gives failed-precondition
  // rather than invalid-argument; a status outside the set is ignored and the HTTP status decides.
  if (body.is_object() && body.contains("error") && body["error"].is_object()) {
    const Json& status = body["error"].value("status", Json());
    if (status.is_string()) {
      std::string code = status.get<std::string>();
      static const std::set<std::string> kKnown = {
          "NOT_FOUND",           "PERMISSION_DENIED",  "UNAUTHENTICATED",   "ABORTED",
          "ALREADY_EXISTS",      "FAILED_PRECONDITION", "INVALID_ARGUMENT", "RESOURCE_EXHAUSTED",
          "DEADLINE_EXCEEDED",   "UNAVAILABLE",        "INTERNAL",          "CANCELLED"};
      if (kKnown.count(code)) {
        std::transform(code.begin(), code.end(), code.begin(),
                       [](unsigned char c) { return c == '_' ? '-' : static_cast<char>(std::tolower(c)); });
        return code;
      }
    }
  }
  return code_for_http(http_status);
}

// ---------------------------------------------------------------------------------------------
// Field paths

bool is_simple_segment(const std::string& segment) {
  // A segment is simple when it starts with a letter or an underscore and continues with letters,
  // digits or underscores; "count_2" qualifies, while "2count", "a-b" and "" do not.
  if (segment.empty()) return false;
  unsigned char first = static_cast<unsigned char>(segment[0]);
  if (!(std::isalpha(first) || first == '_')) return false;
  return std::all_of(segment.begin(), segment.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// The protocol's field path: simple names as they stand, others in back quotes.
std::string encode_field_path(const FieldPath& path) {
  // Example: the path {"stats", "a.b", "x`y"} becomes stats.`a.b`.`x\`y`; inside quotes, each back
  // quote and backslash is preceded by a backslash.
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out += '.';
    if (is_simple_segment(path[i])) {
      out += path[i];
    } else {
      out += '`';
      for (char c : path[i]) {
        if (c == '`' || c == '\\') out += '\\';
        out += c;
      }
      out += '`';
    }
  }
  return out;
}

// Splits "a.b.c" into {"a", "b", "c"}, keeps "__name__" whole, and fails on an empty part as in
// "a..b", ".a" or "". Dots cannot be escaped in this form, so a field name that contains a dot
// cannot be named through it.
Result<FieldPath> split_dotted(const std::string& dotted) {
  if (dotted == kNameField) return FieldPath{kNameField};
  FieldPath path;
  size_t start = 0;
  while (true) {
    size_t dot = dotted.find('.', start);
    std::string part = dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty()) return invalid("the field path \"" + dotted + "\" has an empty part");
    path.push_back(part);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return path;
}

// Matches only a one-member object whose value is boolean true; {"__deleteField": false}, or the
// same key with a second member, is ordinary data.
bool is_sentinel(const Json& value, const char* key) {
  return value.is_object() && value.size() == 1 && value.contains(key) && value[key].is_boolean() &&
         value[key].get<bool>();
}

// Only the key is checked here; whether the inner value has the right shape is left to to_value.
bool is_tagged(const Json& value) {
  if (!value.is_object() || value.size() != 1) return false;
  const std::string& key = value.begin().key();
  return key == kTimestampKey || key == kBytesKey || key == kReferenceKey || key == kGeoPointKey;
}

// Returns a pointer into `data`, usable while `data` stays unchanged; nullptr when a step meets a
// non-object or a missing key.
const Json* value_at(const Json& data, const FieldPath& path) {
  const Json* node = &data;
  for (const auto& part : path) {
    if (!node->is_object()) return nullptr;
    auto found = node->find(part);
    if (found == node->end()) return nullptr;
    node = &*found;
  }
  return node;
}

// Creates intermediate objects as needed and overwrites any non-object on the way, so putting
// {"a", "b"} into {"a": 5} gives {"a": {"b": value}}. Callers pass paths from split_dotted, which
// always have at least one part.
void put_at(Json& data, const FieldPath& path, Json value) {
  Json* node = &data;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    if (!node->is_object()) *node = Json::object();
    node = &(*node)[path[i]];
  }
  if (!node->is_object()) *node = Json::object();
  (*node)[path.back()] = std::move(value);
}

// ---------------------------------------------------------------------------------------------
// Time stamps

std::optional<int64_t> parse_rfc3339_ms(const std::string& text) {
  // Accepts YYYY-MM-DDTHH:MM:SS, an optional fraction, and then Z or a ±HH:MM offset that must end
  // the text. Example: "2020-01-01T00:00:00.5+01:00" gives 500 ms and an offset of +60 minutes, so
  // the result is (midnight UTC − 3600 s) × 1000 + 500.
  int year, month, day, hour, minute, second;
  // Below 20 characters no accepted form fits: the date and time take 19 and a zone takes at least
  // one.
  if (text.size() < 20) return std::nullopt;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour, &minute, &second) != 6) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  size_t position = 19;
  int64_t millis = 0;
  // Only the first three fraction digits count, so ".123456" gives 123 ms and ".5" is scaled up to
  // 500 ms; a dot with no digits fails.
  if (position < text.size() && text[position] == '.') {
    ++position;
    int digits = 0;
    while (position < text.size() && std::isdigit(static_cast<unsigned char>(text[position]))) {
      if (digits < 3) millis = millis * 10 + (text[position] - '0');
      ++digits;
      ++position;
    }
    if (digits == 0) return std::nullopt;
    for (int i = digits; i < 3; ++i) millis *= 10;
  }
  int64_t offset_minutes = 0;
  if (position < text.size() && (text[position] == 'Z' || text[position] == 'z')) {
    ++position;
  } else if (position + 6 == text.size() && (text[position] == '+' || text[position] == '-')) {
    int offset_hours, offset_mins;
    if (std::sscanf(text.c_str() + position + 1, "%2d:%2d", &offset_hours, &offset_mins) != 2) return std::nullopt;
    offset_minutes = (offset_hours * 60 + offset_mins) * (text[position] == '-' ? -1 : 1);
    position += 6;
  } else {
    return std::nullopt;
  }
  if (position != text.size()) return std::nullopt;
  std::tm broken{};
  broken.tm_year = year - 1900;
  broken.tm_mon = month - 1;
  broken.tm_mday = day;
  broken.tm_hour = hour;
  broken.tm_min = minute;
  broken.tm_sec = second;
  // timegm reads the fields as UTC; subtracting the offset turns local wall time into UTC, so
  // 01:00+01:00 becomes 00:00Z.
  int64_t seconds = static_cast<int64_t>(timegm(&broken)) - offset_minutes * 60;
  return seconds * 1000 + millis;
}

// ---------------------------------------------------------------------------------------------
// The service's addresses

struct Endpoint {
  // base_url carries the percent-encoded project and is used to build request addresses; root_name
  // keeps the raw project id for document names inside request bodies, which are not URL-encoded.
  std::string base_url;   // ".../v1/projects/p/databases/(default)/documents"
  std::string root_name;  // "projects/p/databases/(default)/documents"
};

// Checked at the start of each operation, so an unconfigured core fails every call with
// documents/unavailable before any token is fetched. An emulator origin keeps the same path
// layout, only on that origin.
Result<Endpoint> endpoint(Services& services) {
  const cloud::CloudBinding& binding = cloud::binding(services);
  if (!binding.configured || binding.config.projectId.empty()) {
    return Status::Unavailable("documents/unavailable: the cloud back end is not configured");
  }
  const std::string& project = binding.config.projectId;
  std::string origin = binding.endpoints.emulator_origin.empty() ? "https://firestore.googleapis.com"
                                                                 : binding.endpoints.emulator_origin;
  Endpoint out;
  out.base_url = origin + "/v1/projects/" + text::percent_encode_unreserved(project) + "/databases/(default)/documents";
  out.root_name = "projects/" + project + "/databases/(default)/documents";
  return out;
}

// Gives each segment a leading "/" so the result appends directly to base_url; an empty list gives
// "".
std::string encoded_path(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& segment : segments) out += "/" + text::percent_encode_unreserved(segment);
  return out;
}

// Example: the root "projects/p/databases/(default)/documents" and the path users/a give
// "projects/p/databases/(default)/documents/users/a".
std::string full_name(const std::string& root_name, const DocumentPath& path) { return root_name + "/" + path.relative(); }

// The relative path of a full document name; "" when the name is not under this database.
std::string relative_of_name(const std::string& name) {
  // The marker is searched for anywhere in the name, so the project part is not compared with this
  // core's project.
  const std::string marker = "/databases/(default)/documents/";
  size_t at = name.find(marker);
  if (at == std::string::npos) return "";
  return name.substr(at + marker.size());
}

using JsonDone = std::function<void(Result<Json>)>;

// One request with the signed-in user's token; the answer's JSON, or the mapped error naming
// `what` (an operation and a path, never data).
void send(Services& services, std::string method, std::string url, std::optional<Json> body, std::string what,
          JsonDone done) {
  // The token is fetched for each request, so every call carries the current sign-in. With nobody
  // signed in, the request goes out without an Authorization header. The inner callback takes its
  // own copy of `what` because it runs after the outer callback has returned.
  account::get_id_token(services, [&services, method = std::move(method), url = std::move(url),
                                   body = std::move(body), what = std::move(what),
                                   done = std::move(done)](Result<std::optional<std::string>> token) mutable {
    if (!token.ok()) {
      done(make_error("unauthenticated", what));
      return;
    }
    http::HttpRequest request;
    request.method = method;
    request.url = url;
    request.headers = {"Accept: application/json"};
    // Only requests with a body get a Content-Type; GET requests carry none.
    if (body) {
      request.headers.push_back("Content-Type: application/json");
      request.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    if (token.value()) request.headers.push_back("Authorization: Bearer " + *token.value());
    request.total_timeout_ms = kRequestTimeoutMs;
    http::client(services).send(std::move(request), [what, done = std::move(done)](http::HttpResponse response) {
      if (!response.transport_ok()) {
        done(make_error(response.timed_out ? "deadline-exceeded" : "unavailable", what));
        return;
      }
      Json parsed = parse_json_bounded(response.body);
      // A 2xx answer that does not parse, such as an empty body, is treated as an error;
      // code_for_answer then maps its status to internal.
      if (response.status >= 200 && response.status < 300 && !parsed.is_discarded()) {
        done(std::move(parsed));
        return;
      }
      done(make_error(code_for_answer(response.status, parsed), what));
    });
  });
}

// ---------------------------------------------------------------------------------------------
// Writes

struct EncodedWrite {
  // `fields` is the protocol field map. `transforms` lists the paths of server time stamps,
  // `deletes` the paths of deletion markers, and `leaves` every path that received an actual
  // value. Nested maps add no leaf of their own, so a merge mask built from leaves names only the
  // innermost fields.
  Json fields = Json::object();
  std::vector<FieldPath> transforms;
  std::vector<FieldPath> deletes;
  std::vector<FieldPath> leaves;
};

// Walks the data depth first, writing protocol values into `fields` and recording each path in
// `out`. A marker produces no field at all, only a transform or a delete path. A non-empty,
// untagged object recurses so that markers inside it are found, while an empty object is encoded
// as an empty map value and counted as a leaf.
Status encode_object(const Json& data, const FieldPath& prefix, Json& fields, EncodedWrite& out) {
  for (auto it = data.begin(); it != data.end(); ++it) {
    FieldPath path = prefix;
    path.push_back(it.key());
    const Json& value = it.value();
    // An empty key at any depth fails the whole write.
    if (it.key().empty()) return invalid("a field name is empty");
    if (is_sentinel(value, kServerTimestampKey)) {
      out.transforms.push_back(path);
    } else if (is_sentinel(value, kDeleteFieldKey)) {
      out.deletes.push_back(path);
    } else if (value.is_object() && !value.empty() && !is_tagged(value)) {
      Json nested = Json::object();
      IVRA_TRY_STATUS(encode_object(value, path, nested, out));
      fields[it.key()] = Json{{"mapValue", {{"fields", nested}}}};
    } else {
      auto encoded = to_value(value);
      if (!encoded.ok()) return encoded.status();
      fields[it.key()] = std::move(encoded).value();
      out.leaves.push_back(path);
    }
  }
  return Status::Ok();
}

// The top level must be an object; arrays and scalars are refused before any field is examined.
Result<EncodedWrite> encode(const Json& data) {
  if (!data.is_object()) return invalid("document data must be an object");
  EncodedWrite out;
  IVRA_TRY_STATUS(encode_object(data, {}, out.fields, out));
  return out;
}

// Builds the updateMask. Only the fields named in it are touched on the server, and a masked field
// that is absent from `fields` is deleted, which is how deletion markers take effect.
Json mask_of(const std::vector<FieldPath>& paths) {
  Json list = Json::array();
  for (const auto& path : paths) list.push_back(encode_field_path(path));
  return Json{{"fieldPaths", list}};
}

// Each server time stamp becomes a REQUEST_TIME transform, which the server fills in when it
// applies the write.
Json transforms_of(const std::vector<FieldPath>& paths) {
  Json list = Json::array();
  for (const auto& path : paths) {
    list.push_back(Json{{"fieldPath", encode_field_path(path)}, {"setToServerValue", "REQUEST_TIME"}});
  }
  return list;
}

// Used where a document name appears as a query value; the result is already qualified with the
// root.
Json reference_value(const std::string& root_name, const DocumentPath& path) {
  return Json{{"referenceValue", full_name(root_name, path)}};
}

// ---------------------------------------------------------------------------------------------
// Module state: the live listeners, so that a core that shuts down stops them all.

struct DocumentsState {
  // Held weakly, so this list does not keep a listener alive after its owners let it go; expired
  // entries are pruned in new_listener.
  std::vector<std::weak_ptr<ListenerState>> listeners;
  // Defined after ListenerState is complete, because it calls stop on each listener.
  ~DocumentsState();
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Values

Json server_timestamp() { return Json{{kServerTimestampKey, true}}; }
// These markers only mean something as a field of written data; to_value rejects them anywhere
// else, inside lists included.
Json delete_field() { return Json{{kDeleteFieldKey, true}}; }
// The text is not checked here; to_value validates it when the data is written.
Json timestamp_value(const std::string& rfc3339) { return Json{{kTimestampKey, rfc3339}}; }

// nullopt for anything but a one-member {"__timestamp": text} whose text parse_rfc3339_ms accepts.
std::optional<int64_t> timestamp_ms(const Json& value) {
  if (!value.is_object() || value.size() != 1 || !value.contains(kTimestampKey) || !value[kTimestampKey].is_string()) {
    return std::nullopt;
  }
  return parse_rfc3339_ms(value[kTimestampKey].get<std::string>());
}

// Recovers "documents/<code>" from a Status made by make_error or invalid; for example,
// "documents/not-found: get users/a found no document" gives "documents/not-found". A message
// without the prefix gives "", and one without a colon is returned whole.
std::string error_code(const Status& status) {
  const std::string& message = status.message();
  if (message.rfind("documents/", 0) != 0) return "";
  size_t colon = message.find(':');
  return message.substr(0, colon);
}

// Converts application JSON into one protocol value, recursing through lists and maps; the first
// invalid item fails the whole conversion.
Result<Json> to_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return Json{{"nullValue", nullptr}};
    case Json::value_t::boolean: return Json{{"booleanValue", value.get<bool>()}};
    // Integers travel as decimal text in the protocol's JSON form.
    case Json::value_t::number_integer: return Json{{"integerValue", std::to_string(value.get<int64_t>())}};
    case Json::value_t::number_unsigned: {
      uint64_t number = value.get<uint64_t>();
      // Unsigned numbers above INT64_MAX cannot be an integerValue and become a double, which
      // keeps only 53 bits of precision.
      if (number <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Json{{"integerValue", std::to_string(number)}};
      }
      return Json{{"doubleValue", static_cast<double>(number)}};
    }
    case Json::value_t::number_float: {
      double number = value.get<double>();
      // NaN and the infinities have no JSON number form, so they are sent as the protocol's
      // special strings.
      if (std::isnan(number)) return Json{{"doubleValue", "NaN"}};
      if (std::isinf(number)) return Json{{"doubleValue", number > 0 ? "Infinity" : "-Infinity"}};
      return Json{{"doubleValue", number}};
    }
    case Json::value_t::string: return Json{{"stringValue", value.get<std::string>()}};
    case Json::value_t::array: {
      Json values = Json::array();
      for (const auto& item : value) {
        // Markers are refused inside a list because encode_object finds them only as object
        // fields, while a list is converted as one whole value.
        if (is_sentinel(item, kServerTimestampKey) || is_sentinel(item, kDeleteFieldKey)) {
          return invalid("a server time stamp or field deletion cannot stand inside a list");
        }
        auto encoded = to_value(item);
        if (!encoded.ok()) return encoded;
        values.push_back(std::move(encoded).value());
      }
      // An empty list is sent as an arrayValue object with no "values" member; an empty map is
      // likewise sent with no "fields" member.
      return values.empty() ? Json{{"arrayValue", Json::object()}} : Json{{"arrayValue", {{"values", values}}}};
    }
    case Json::value_t::object: {
      // A marker gets here only when it is nested in a list, sits inside a map that is not a
      // written field, or is passed in directly, as query values are; encode_object handles
      // markers that are fields.
      if (is_sentinel(value, kServerTimestampKey) || is_sentinel(value, kDeleteFieldKey)) {
        return invalid("a server time stamp or field deletion can only be a field of written data");
      }
      if (is_tagged(value)) {
        const std::string& key = value.begin().key();
        const Json& inner = value.begin().value();
        if (key == kTimestampKey) {
          // The text is validated but sent unchanged, so an offset form such as +01:00 goes out as
          // written.
          if (!inner.is_string() || !parse_rfc3339_ms(inner.get<std::string>())) {
            return invalid("a time stamp must be RFC 3339 text");
          }
          return Json{{"timestampValue", inner}};
        }
        if (key == kBytesKey) {
          // Bytes are expected to be base64 text already; only the JSON type is checked.
          if (!inner.is_string()) return invalid("bytes must be base64 text");
          return Json{{"bytesValue", inner}};
        }
        if (key == kReferenceKey) {
          if (!inner.is_string()) return invalid("a reference must be a document path");
          auto path = DocumentPath::parse(inner.get<std::string>());
          if (!path.ok()) return path.status();
          // The database root is filled in by the request builder (see qualify_references).
          return Json{{"referenceValue", "$root/" + path.value().relative()}};
        }
        // Any other tag reaching this point is __geoPoint, since is_tagged admits only four keys;
        // only the number types are checked here.
        if (!inner.is_object() || !inner.value("latitude", Json()).is_number() ||
            !inner.value("longitude", Json()).is_number()) {
          return invalid("a geographic point needs a numeric latitude and longitude");
        }
        return Json{{"geoPointValue", {{"latitude", inner["latitude"]}, {"longitude", inner["longitude"]}}}};
      }
      // A plain map reached here is converted member by member through to_value, so a marker
      // inside it fails; written data reaches this branch only for maps inside lists or tagged
      // values.
      Json fields = Json::object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        auto encoded = to_value(it.value());
        if (!encoded.ok()) return encoded;
        fields[it.key()] = std::move(encoded).value();
      }
      return fields.empty() ? Json{{"mapValue", Json::object()}} : Json{{"mapValue", {{"fields", fields}}}};
    }
    default: return invalid("this value cannot be stored");
  }
}

namespace {

// References are built before the database root is known; this puts the root in their place.
void qualify_references(Json& node, const std::string& root_name) {
  // Walks the whole value tree. An object with a string referenceValue is rewritten and not
  // descended into. substr(5) keeps the slash, so "$root/users/a" with root R becomes "R/users/a".
  if (node.is_object()) {
    auto found = node.find("referenceValue");
    if (found != node.end() && found->is_string()) {
      std::string text = found->get<std::string>();
      if (text.rfind("$root/", 0) == 0) *found = root_name + text.substr(5);
      return;
    }
    for (auto& [key, child] : node.items()) qualify_references(child, root_name);
  } else if (node.is_array()) {
    for (auto& child : node) qualify_references(child, root_name);
  }
}

// A non-object fields member yields an empty record rather than an error.
Json fields_to_record(const Json& fields) {
  Json record = Json::object();
  if (!fields.is_object()) return record;
  for (auto it = fields.begin(); it != fields.end(); ++it) record[it.key()] = from_value(it.value());
  return record;
}

}  // namespace

// Reverses to_value when reading. Malformed or unknown values degrade to null, 0, false or ""
// instead of failing, so a document with one odd field still reads. Only the object's first member
// is looked at.
Json from_value(const Json& value) {
  if (!value.is_object() || value.empty()) return nullptr;
  const std::string& key = value.begin().key();
  const Json& inner = value.begin().value();
  if (key == "nullValue") return nullptr;
  if (key == "booleanValue") return inner.is_boolean() ? inner : Json(false);
  if (key == "integerValue") {
    // Integers usually arrive as decimal text; text that stoll cannot parse, or that lies outside
    // the 64-bit range, gives 0.
    if (inner.is_number_integer()) return inner.get<int64_t>();
    if (inner.is_string()) {
      try {
        return static_cast<int64_t>(std::stoll(inner.get<std::string>()));
      } catch (...) {
        return 0;
      }
    }
    return 0;
  }
  if (key == "doubleValue") {
    if (inner.is_number()) return inner.get<double>();
    if (inner.is_string()) {
      const std::string text = inner.get<std::string>();
      if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
      if (text == "Infinity") return std::numeric_limits<double>::infinity();
      if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
    }
    return 0.0;
  }
  // Time stamps, bytes, references and geographic points come back in the marker forms that
  // to_value accepts.
  if (key == "timestampValue") return Json{{kTimestampKey, inner.is_string() ? inner : Json("")}};
  if (key == "stringValue") return inner.is_string() ? inner : Json("");
  if (key == "bytesValue") return Json{{kBytesKey, inner.is_string() ? inner : Json("")}};
  if (key == "referenceValue") {
    // A reference to a name outside this database's documents becomes "", which
    // DocumentPath::parse refuses if the value is written back.
    return Json{{kReferenceKey, inner.is_string() ? relative_of_name(inner.get<std::string>()) : ""}};
  }
  if (key == "geoPointValue") {
    return Json{{kGeoPointKey,
                 {{"latitude", inner.is_object() ? inner.value("latitude", 0.0) : 0.0},
                  {"longitude", inner.is_object() ? inner.value("longitude", 0.0) : 0.0}}}};
  }
  if (key == "arrayValue") {
    Json list = Json::array();
    if (inner.is_object() && inner.contains("values") && inner["values"].is_array()) {
      for (const auto& item : inner["values"]) list.push_back(from_value(item));
    }
    return list;
  }
  if (key == "mapValue") return fields_to_record(inner.is_object() ? inner.value("fields", Json::object()) : Json());
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Ids and paths

Status check_document_id(std::string_view id) {
  // Applied to every segment of document and collection paths, so collection ids follow the same
  // rules.
  if (id.empty()) return invalid("a document id is empty");
  if (id == "." || id == "..") return invalid("a document id cannot be \".\" or \"..\"");
  if (id.size() > kMaxDocumentIdBytes) return invalid("a document id is longer than 1500 bytes");
  if (id.find('/') != std::string_view::npos) return invalid("a document id cannot contain \"/\"");
  // The reserved form needs at least four bytes, so "__x__" and "____" are refused, while "__" and
  // "___" pass.
  if (id.size() >= 4 && id.substr(0, 2) == "__" && id.substr(id.size() - 2) == "__") {
    return invalid("document ids of the form __...__ are reserved");
  }
  // Valid UTF-8 without control characters: such an id could not be shown or typed back.
  size_t i = 0;
  while (i < id.size()) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7F) return invalid("a document id cannot contain control characters");
    // Takes the sequence length from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx
    // gives 3, 11110xxx gives 4, and anything else gives 0 and fails. Each following byte must be
    // 10xxxxxx.
    size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > id.size()) return invalid("a document id is not valid UTF-8");
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(id[i + k]) >> 6) != 0x2) return invalid("a document id is not valid UTF-8");
    }
    i += length;
  }
  return Status::Ok();
}

namespace {

// Splits on every "/" without dropping empty parts, so "a//b" gives {"a", "", "b"} and "" gives
// {""}; the empty segments then fail check_document_id in of(). This function itself never fails.
Result<std::vector<std::string>> split_relative(std::string_view relative_path) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= relative_path.size()) {
    size_t slash = relative_path.find('/', start);
    if (slash == std::string_view::npos) slash = relative_path.size();
    segments.emplace_back(relative_path.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

std::string join(const std::vector<std::string>& segments) {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) out += (i ? "/" : "") + segments[i];
  return out;
}

}  // namespace

// Needs an even, non-zero count of segments: a collection and an id, then further pairs for
// subcollections, as in users/a/posts/b.
Result<DocumentPath> DocumentPath::of(std::vector<std::string> segments) {
  if (segments.empty() || segments.size() % 2 != 0) {
    return invalid("a document path needs an even number of segments");
  }
  for (const auto& segment : segments) IVRA_TRY_STATUS(check_document_id(segment));
  DocumentPath path;
  path.segments_ = std::move(segments);
  return path;
}

Result<DocumentPath> DocumentPath::parse(std::string_view relative_path) {
  auto segments = split_relative(relative_path);
  if (!segments.ok()) return segments.status();
  return of(std::move(segments).value());
}

std::string DocumentPath::relative() const { return join(segments_); }

// Cannot fail: dropping the last segment of an even, non-empty, already checked list leaves an odd
// list of valid segments, so value() is taken directly.
CollectionPath DocumentPath::parent() const {
  std::vector<std::string> segments(segments_.begin(), segments_.end() - 1);
  return CollectionPath::of(std::move(segments)).value();
}

// Only the new id needs checking, but of() checks every segment again.
Result<CollectionPath> DocumentPath::collection(const std::string& collection_id) const {
  std::vector<std::string> segments = segments_;
  segments.push_back(collection_id);
  return CollectionPath::of(std::move(segments));
}

Result<CollectionPath> CollectionPath::of(std::vector<std::string> segments) {
  // A count of 0 is even, so an empty list is refused as well.
  if (segments.size() % 2 != 1) return invalid("a collection path needs an odd number of segments");
  for (const auto& segment : segments) IVRA_TRY_STATUS(check_document_id(segment));
  CollectionPath path;
  path.segments_ = std::move(segments);
  return path;
}

Result<CollectionPath> CollectionPath::parse(std::string_view relative_path) {
  auto segments = split_relative(relative_path);
  if (!segments.ok()) return segments.status();
  return of(std::move(segments).value());
}

std::string CollectionPath::relative() const { return join(segments_); }

Result<DocumentPath> CollectionPath::doc(const std::string& id) const {
  std::vector<std::string> segments = segments_;
  segments.push_back(id);
  return DocumentPath::of(std::move(segments));
}

// A top-level collection has no parent document. With three or more segments the prefix is an even
// list of checked segments, so value() holds.
std::optional<DocumentPath> CollectionPath::parent() const {
  if (segments_.size() < 3) return std::nullopt;
  return DocumentPath::of(std::vector<std::string>(segments_.begin(), segments_.end() - 1)).value();
}

// ---------------------------------------------------------------------------------------------
// Batches

void WriteBatch::set(const DocumentPath& path, Json data, SetOptions options) {
  // Writes are only recorded here. Validation and encoding happen in to_protocol, so a bad write
  // fails the whole commit rather than this call.
  writes_.push_back(Write{Write::Kind::kSet, path, std::move(data), std::move(options)});
}

void WriteBatch::update(const DocumentPath& path, Json fields) {
  writes_.push_back(Write{Write::Kind::kUpdate, path, std::move(fields), {}});
}

void WriteBatch::remove(const DocumentPath& path) { writes_.push_back(Write{Write::Kind::kDelete, path, nullptr, {}}); }

// Turns each recorded write into a protocol write, in order. Deletes name the document only.
// Updates expand dotted keys into nested data, mask exactly those paths and require the document
// to exist. A set with merge_fields keeps only the chosen paths, a plain merge masks every leaf
// and deletion, and a plain set has no mask and replaces the whole document. Server time stamps go
// to updateTransforms and stay out of the mask.
Result<Json> WriteBatch::to_protocol(const std::string& root_name) const {
  Json list = Json::array();
  for (const auto& write : writes_) {
    std::string name = full_name(root_name, write.path);
    if (write.kind == Write::Kind::kDelete) {
      list.push_back(Json{{"delete", name}});
      continue;
    }
    Json data = write.data;
    std::optional<std::vector<FieldPath>> mask;
    if (write.kind == Write::Kind::kUpdate) {
      // Update keys are dotted field paths; each names exactly what it replaces.
      if (!data.is_object() || data.empty()) return invalid("an update needs at least one field");
      Json nested = Json::object();
      std::vector<FieldPath> paths;
      for (auto it = data.begin(); it != data.end(); ++it) {
        auto path = split_dotted(it.key());
        if (!path.ok()) return path.status();
        // Example: {"a.b": 1, "c": 2} becomes {"a": {"b": 1}, "c": 2} with the mask a.b and c, so
        // the other fields of a are left as they are.
        put_at(nested, path.value(), it.value());
        // Time stamp paths stay out of the mask: the transform sets them, and a masked field
        // absent from the fields would be deleted.
        if (!is_sentinel(it.value(), kServerTimestampKey)) paths.push_back(path.value());
      }
      data = std::move(nested);
      mask = std::move(paths);
    } else if (!write.options.merge_fields.empty()) {
      // Only the chosen fields are written; each must be present in the data.
      if (!data.is_object()) return invalid("document data must be an object");
      Json chosen = Json::object();
      std::vector<FieldPath> paths;
      for (const auto& dotted : write.options.merge_fields) {
        auto path = split_dotted(dotted);
        if (!path.ok()) return path.status();
        const Json* value = value_at(data, path.value());
        // A merge field must name a value in the data, possibly a marker; naming a parent copies
        // its whole sub-object.
        if (!value) return invalid("the merge field \"" + dotted + "\" is not in the data");
        put_at(chosen, path.value(), *value);
        if (!is_sentinel(*value, kServerTimestampKey)) paths.push_back(path.value());
      }
      data = std::move(chosen);
      mask = std::move(paths);
    }
    auto encoded = encode(data);
    if (!encoded.ok()) return encoded.status();
    EncodedWrite& parts = encoded.value();
    // A plain merge masks every leaf and every deletion marker, so untouched fields survive;
    // merging {"a": {"b": 1}} masks only a.b and keeps the other fields of a.
    if (write.kind == Write::Kind::kSet && write.options.merge && write.options.merge_fields.empty()) {
      std::vector<FieldPath> paths = parts.leaves;
      paths.insert(paths.end(), parts.deletes.begin(), parts.deletes.end());
      mask = std::move(paths);
    } else if (write.kind == Write::Kind::kSet && !mask && !parts.deletes.empty()) {
      return invalid("a field can only be deleted by a merge or an update");
    }
    Json entry = {{"update", {{"name", name}, {"fields", parts.fields}}}};
    if (mask) entry["updateMask"] = mask_of(*mask);
    if (!parts.transforms.empty()) entry["updateTransforms"] = transforms_of(parts.transforms);
    // An update requires the document to exist.
    if (write.kind == Write::Kind::kUpdate) entry["currentDocument"] = Json{{"exists", true}};
    // Runs after encoding, so every "$root/" reference in the fields gets this database's root, at
    // any depth.
    qualify_references(entry, root_name);
    list.push_back(std::move(entry));
  }
  return list;
}

// ---------------------------------------------------------------------------------------------
// Queries

Query Query::collection(const CollectionPath& collection) {
  // The collection's parent document becomes the query's parent, or nullopt for a top-level
  // collection; the request is addressed under that parent.
  Query query;
  query.parent_ = collection.parent();
  query.collection_id_ = collection.id();
  return query;
}

// With all_descendants_ set, the query matches every collection with this id under `parent`, or
// under the database root when there is no parent.
Query Query::collection_group(const std::string& collection_id, std::optional<DocumentPath> parent) {
  Query query;
  query.parent_ = std::move(parent);
  query.collection_id_ = collection_id;
  query.all_descendants_ = true;
  return query;
}

Query& Query::where(const std::string& field, const std::string& op, Json value) {
  filters_.push_back(Filter{field, op, std::move(value)});
  return *this;
}

Query& Query::order_by(const std::string& field, bool descending) {
  orders_.push_back(Order{field, descending});
  return *this;
}

Query& Query::limit(int count) {
  limit_ = count;
  return *this;
}

// The cursor's flag is the protocol's "before" value: start_at and end_before set it true, while
// start_after and end_at set it false. In to_protocol the values are matched, in order, to the
// effective orders.
Query& Query::start_at(Json values) {
  start_ = Cursor{std::move(values), true, std::nullopt};
  return *this;
}
Query& Query::start_after(Json values) {
  start_ = Cursor{std::move(values), false, std::nullopt};
  return *this;
}
Query& Query::end_at(Json values) {
  end_ = Cursor{std::move(values), false, std::nullopt};
  return *this;
}
Query& Query::end_before(Json values) {
  end_ = Cursor{std::move(values), true, std::nullopt};
  return *this;
}
// Keeps the whole snapshot; its value for each ordered field is read when the request is built, so
// the cursor follows the final order list, __name__ included.
Query& Query::start_after_document(const Snapshot& snapshot) {
  start_ = Cursor{Json::array(), false, snapshot};
  return *this;
}

namespace {

// A filter with one of these operators gets its field added to the ordering by effective_orders.
bool is_inequality(const std::string& op) {
  return op == "<" || op == "<=" || op == ">" || op == ">=" || op == "!=" || op == "not-in";
}

// Maps the operators accepted by where() to the protocol's names; anything else is refused in
// to_protocol. == and != against null never reach here, because they become unary filters first.
std::optional<std::string> operator_name(const std::string& op) {
  static const std::map<std::string, std::string> kNames = {
      {"==", "EQUAL"},
      {"!=", "NOT_EQUAL"},
      {"<", "LESS_THAN"},
      {"<=", "LESS_THAN_OR_EQUAL"},
      {">", "GREATER_THAN"},
      {">=", "GREATER_THAN_OR_EQUAL"},
      {"array-contains", "ARRAY_CONTAINS"},
      {"array-contains-any", "ARRAY_CONTAINS_ANY"},
      {"in", "IN"},
      {"not-in", "NOT_IN"},
  };
  auto found = kNames.find(op);
  if (found == kNames.end()) return std::nullopt;
  return found->second;
}

}  // namespace

// Explicit orders come first, then each inequality field not yet ordered (ascending), then
// __name__ in the direction of the last order. Example: where("age", ">", 3) with order_by("name",
// true) gives name descending, age ascending, __name__ ascending.
std::vector<Query::Order> Query::effective_orders() const {
  std::vector<Order> orders = orders_;
  auto has = [&](const std::string& field) {
    return std::any_of(orders.begin(), orders.end(), [&](const Order& order) { return order.field == field; });
  };
  for (const auto& filter : filters_) {
    if (is_inequality(filter.op) && !has(filter.field)) orders.push_back(Order{filter.field, false});
  }
  if (!has(kNameField)) orders.push_back(Order{kNameField, orders.empty() ? false : orders.back().descending});
  return orders;
}

// Builds the structuredQuery body from from, where, orderBy, the cursors and limit. orderBy is
// always the effective order list, so it holds at least __name__. Cursor values are matched by
// position to that list, and every encoded value gets its "$root/" references qualified.
Result<Json> Query::to_protocol(const std::string& root_name) const {
  // The collection id follows the document-id rules: not empty, no "/", not of the reserved form.
  IVRA_TRY_STATUS(check_document_id(collection_id_));
  // A value compared with the document's name is a document id of the queried collection or
  // a relative path.
  auto name_value = [&](const Json& value) -> Result<Json> {
    // Example: in a query on users with no parent, "a" becomes a reference to users/a, while
    // "teams/t/users/a" is parsed as a whole path; non-string values are encoded as ordinary
    // values.
    if (value.is_string()) {
      std::string text = value.get<std::string>();
      // A placeholder only: every branch below either assigns path or returns.
      Result<DocumentPath> path = invalid("");
      if (text.find('/') != std::string::npos) {
        path = DocumentPath::parse(text);
      } else if (all_descendants_) {
        return invalid("a collection-group query compares names with whole document paths");
      } else {
        std::vector<std::string> segments = parent_ ? parent_->segments() : std::vector<std::string>{};
        segments.push_back(collection_id_);
        segments.push_back(text);
        path = DocumentPath::of(std::move(segments));
      }
      if (!path.ok()) return path.status();
      return reference_value(root_name, path.value());
    }
    auto encoded = to_value(value);
    if (!encoded.ok()) return encoded;
    Json out = std::move(encoded).value();
    qualify_references(out, root_name);
    return out;
  };
  auto field_ref = [](const std::string& dotted) -> Result<Json> {
    auto path = split_dotted(dotted);
    if (!path.ok()) return path.status();
    return Json{{"fieldPath", path.value().size() == 1 && path.value()[0] == kNameField ? std::string(kNameField)
                                                                                          : encode_field_path(path.value())}};
  };

  Json from = {{"collectionId", collection_id_}};
  if (all_descendants_) from["allDescendants"] = true;
  Json structured = {{"from", Json::array({from})}};

  Json filters = Json::array();
  for (const auto& filter : filters_) {
    auto field = field_ref(filter.field);
    if (!field.ok()) return field.status();
    // Comparing with null uses the protocol's unary IS_NULL and IS_NOT_NULL filters instead of a
    // field filter.
    if (filter.value.is_null() && (filter.op == "==" || filter.op == "!=")) {
      filters.push_back(Json{{"unaryFilter", {{"op", filter.op == "==" ? "IS_NULL" : "IS_NOT_NULL"}, {"field", field.value()}}}});
      continue;
    }
    auto op = operator_name(filter.op);
    if (!op) return invalid("the query operator \"" + filter.op + "\" is not known");
    Json value;
    if (filter.field == kNameField) {
      // For in and not-in on __name__, each list item is resolved to a reference the same way as a
      // single name value.
      if (filter.value.is_array()) {
        Json values = Json::array();
        for (const auto& item : filter.value) {
          auto encoded = name_value(item);
          if (!encoded.ok()) return encoded.status();
          values.push_back(encoded.value());
        }
        value = Json{{"arrayValue", {{"values", values}}}};
      } else {
        auto encoded = name_value(filter.value);
        if (!encoded.ok()) return encoded.status();
        value = encoded.value();
      }
    } else {
      auto encoded = to_value(filter.value);
      if (!encoded.ok()) return encoded.status();
      value = std::move(encoded).value();
      qualify_references(value, root_name);
    }
    filters.push_back(Json{{"fieldFilter", {{"field", field.value()}, {"op", *op}, {"value", value}}}});
  }
  // One filter is sent on its own, several are joined with AND, and with none the where member is
  // left out.
  if (filters.size() == 1) {
    structured["where"] = filters[0];
  } else if (filters.size() > 1) {
    structured["where"] = Json{{"compositeFilter", {{"op", "AND"}, {"filters", filters}}}};
  }

  std::vector<Order> orders = effective_orders();
  Json order_list = Json::array();
  for (const auto& order : orders) {
    auto field = field_ref(order.field);
    if (!field.ok()) return field.status();
    order_list.push_back(Json{{"field", field.value()}, {"direction", order.descending ? "DESCENDING" : "ASCENDING"}});
  }
  structured["orderBy"] = order_list;

  auto cursor_json = [&](const Cursor& cursor) -> Result<Json> {
    Json values = Json::array();
    // A document cursor takes one value from the snapshot for each effective order: a field the
    // snapshot lacks is sent as null, and __name__ becomes the snapshot's reference.
    if (cursor.after_document) {
      for (const auto& order : orders) {
        if (order.field == kNameField) {
          values.push_back(reference_value(root_name, cursor.after_document->path));
          continue;
        }
        auto path = split_dotted(order.field);
        if (!path.ok()) return path.status();
        const Json* value = value_at(cursor.after_document->data, path.value());
        auto encoded = to_value(value ? *value : Json(nullptr));
        if (!encoded.ok()) return encoded.status();
        Json item = std::move(encoded).value();
        qualify_references(item, root_name);
        values.push_back(std::move(item));
      }
    } else {
      // A values cursor may cover a prefix of the orders but no more: with orders age and
      // __name__, [3] and [3, "a"] are accepted, while [] and three values are not.
      if (!cursor.values.is_array() || cursor.values.empty() || cursor.values.size() > orders.size()) {
        return invalid("a cursor needs one value for each ordered field, in order");
      }
      for (size_t i = 0; i < cursor.values.size(); ++i) {
        // A value in the __name__ position goes through name_value, so a bare id names a document
        // of the queried collection.
        Result<Json> encoded = orders[i].field == kNameField ? name_value(cursor.values[i]) : to_value(cursor.values[i]);
        if (!encoded.ok()) return encoded.status();
        Json item = std::move(encoded).value();
        qualify_references(item, root_name);
        values.push_back(std::move(item));
      }
    }
    return Json{{"values", values}, {"before", cursor.before}};
  };
  if (start_) {
    auto cursor = cursor_json(*start_);
    if (!cursor.ok()) return cursor.status();
    structured["startAt"] = cursor.value();
  }
  if (end_) {
    auto cursor = cursor_json(*end_);
    if (!cursor.ok()) return cursor.status();
    structured["endAt"] = cursor.value();
  }
  if (limit_) {
    // A limit of 0 is sent as given; only negative limits are refused.
    if (*limit_ < 0) return invalid("a query limit cannot be negative");
    structured["limit"] = *limit_;
  }
  return structured;
}

// ---------------------------------------------------------------------------------------------
// Single operations

namespace {

// A missing or unparseable name gives nullopt. Callers decide what that means: get reports an
// internal error, while queries skip the item.
std::optional<Snapshot> snapshot_of(const Json& document) {
  if (!document.is_object() || !document.value("name", Json()).is_string()) return std::nullopt;
  auto path = DocumentPath::parse(relative_of_name(document["name"].get<std::string>()));
  if (!path.ok()) return std::nullopt;
  Snapshot snapshot;
  snapshot.path = std::move(path).value();
  snapshot.exists = true;
  snapshot.data = fields_to_record(document.value("fields", Json::object()));
  snapshot.create_time = document.value("createTime", "");
  snapshot.update_time = document.value("updateTime", "");
  return snapshot;
}

// A non-empty transaction id makes the read part of that transaction.
void get_document(Services& services, const DocumentPath& path, const std::string& transaction, SnapshotDone done) {
  auto where = endpoint(services);
  if (!where.ok()) return done(where.status());
  std::string url = where.value().base_url + encoded_path(path.segments());
  if (!transaction.empty()) url += "?transaction=" + text::percent_encode_unreserved(transaction);
  send(services, "GET", url, std::nullopt, "get " + path.relative(),
       [path, done = std::move(done)](Result<Json> answer) {
         if (!answer.ok()) {
           // Not found is a normal outcome here: the caller gets a snapshot holding only the path,
           // with exists not set.
           if (error_code(answer.status()) == "documents/not-found") {
             Snapshot missing;
             missing.path = path;
             done(std::move(missing));
             return;
           }
           done(answer.status());
           return;
         }
         auto snapshot = snapshot_of(answer.value());
         if (!snapshot) {
           done(make_error("internal", "get " + path.relative()));
           return;
         }
         done(std::move(*snapshot));
       });
}

// Errors from encoding the batch reach `done` before any request is sent; the body of a successful
// answer is ignored.
void commit_writes(Services& services, const WriteBatch& batch, const std::string& transaction, std::string what,
                   StatusDone done) {
  auto where = endpoint(services);
  if (!where.ok()) return done(where.status());
  auto writes = batch.to_protocol(where.value().root_name);
  if (!writes.ok()) return done(writes.status());
  Json body = {{"writes", writes.value()}};
  if (!transaction.empty()) body["transaction"] = transaction;
  send(services, "POST", where.value().base_url + ":commit", body, std::move(what),
       [done = std::move(done)](Result<Json> answer) { done(answer.status()); });
}

void run_query_in(Services& services, const Query& query, const std::string& transaction, QueryDone done) {
  auto where = endpoint(services);
  if (!where.ok()) return done(where.status());
  auto structured = query.to_protocol(where.value().root_name);
  if (!structured.ok()) return done(structured.status());
  // The :runQuery path sits under the parent document, or at the root for top-level queries and
  // for group queries with no parent.
  std::string url = where.value().base_url + (query.parent() ? encoded_path(query.parent()->segments()) : "") + ":runQuery";
  Json body = {{"structuredQuery", structured.value()}};
  if (!transaction.empty()) body["transaction"] = transaction;
  // `what` names the collection and the parent for error messages, never the filter values.
  std::string what = "query " + structured.value()["from"][0].value("collectionId", std::string()) +
                     (query.parent() ? " under " + query.parent()->relative() : "");
  send(services, "POST", url, body, what, [what, done = std::move(done)](Result<Json> answer) {
    if (!answer.ok()) return done(answer.status());
    if (!answer.value().is_array()) return done(make_error("internal", what));
    std::vector<Snapshot> snapshots;
    for (const auto& item : answer.value()) {
      // Answer items without a document member are skipped, as are documents whose name does not
      // parse.
      if (!item.is_object() || !item.contains("document")) continue;
      if (auto snapshot = snapshot_of(item["document"])) snapshots.push_back(std::move(*snapshot));
    }
    done(std::move(snapshots));
  });
}

}  // namespace

// nullopt when nobody is signed in or when the user's uid is empty.
std::optional<std::string> signed_in_user_id(Services& services) {
  auto user = account::current_user(services);
  if (!user || user->uid.empty()) return std::nullopt;
  return user->uid;
}

void get(Services& services, const DocumentPath& path, SnapshotDone done) {
  get_document(services, path, "", std::move(done));
}

void set(Services& services, const DocumentPath& path, Json data, SetOptions options, StatusDone done) {
  WriteBatch batch;
  // Only chooses the word used in error messages; how the write behaves comes from the options in
  // to_protocol.
  bool merging = options.merge || !options.merge_fields.empty();
  batch.set(path, std::move(data), std::move(options));
  commit_writes(services, batch, "", (merging ? "merge " : "set ") + path.relative(), std::move(done));
}

void update(Services& services, const DocumentPath& path, Json fields, StatusDone done) {
  WriteBatch batch;
  batch.update(path, std::move(fields));
  // The service answers a failed "exists" precondition as not found.
  commit_writes(services, batch, "", "update " + path.relative(), std::move(done));
}

void remove(Services& services, const DocumentPath& path, StatusDone done) {
  WriteBatch batch;
  batch.remove(path);
  commit_writes(services, batch, "", "delete " + path.relative(), std::move(done));
}

// An empty batch completes at once with Ok, without a request and without the configuration check.
void commit(Services& services, const WriteBatch& batch, StatusDone done) {
  if (batch.empty()) return done(Status::Ok());
  commit_writes(services, batch, "", "commit a batch of writes", std::move(done));
}

void run_query(Services& services, const Query& query, QueryDone done) {
  run_query_in(services, query, "", std::move(done));
}

// ---------------------------------------------------------------------------------------------
// Transactions

struct Transaction::Impl {
  // Shared by the Transaction handed to the body and by the completion callback, which commits
  // `writes` under `id`. `wrote` enforces that all reads come before any write.
  Services* services = nullptr;
  std::string id;
  WriteBatch writes;
  bool wrote = false;
};

// Once any write is queued, further reads fail with invalid-argument.
void Transaction::get(const DocumentPath& path, SnapshotDone done) {
  if (impl_->wrote) {
    done(invalid("a transaction reads every document before it writes"));
    return;
  }
  get_document(*impl_->services, path, impl_->id, std::move(done));
}

// Writes are only queued here; they are sent together in the commit after the body reports its
// outcome.
void Transaction::set(const DocumentPath& path, Json data, SetOptions options) {
  impl_->wrote = true;
  impl_->writes.set(path, std::move(data), std::move(options));
}

void Transaction::update(const DocumentPath& path, Json fields) {
  impl_->wrote = true;
  impl_->writes.update(path, std::move(fields));
}

void Transaction::remove(const DocumentPath& path) {
  impl_->wrote = true;
  impl_->writes.remove(path);
}

namespace {

// Shared across attempts and scheduled retries; previous_id lets each new attempt name the
// transaction it replaces.
struct TransactionRun {
  Services* services = nullptr;
  TransactionBody body;
  TransactionDone done;
  int max_attempts = kMaxTransactionAttempts;
  int attempt = 0;
  std::string previous_id;
};

void start_attempt(std::shared_ptr<TransactionRun> run);

// Fire and forget: the outcome is ignored, and nothing is sent when the back end is unconfigured
// or the id is empty.
void rollback(Services& services, const std::string& id) {
  auto where = endpoint(services);
  if (!where.ok() || id.empty()) return;
  send(services, "POST", where.value().base_url + ":rollback", Json{{"transaction", id}}, "roll back a transaction",
       [](Result<Json>) {});
}

// Another attempt after a short, growing pause, or the final error.
void retry_or_fail(std::shared_ptr<TransactionRun> run) {
  // attempt counts the attempts already begun, so with max_attempts 5 the fifth aborted attempt
  // ends the run.
  if (run->attempt >= run->max_attempts) {
    run->done(Status::Unavailable("documents/aborted: the transaction met concurrent changes on all " +
                                  std::to_string(run->attempt) + " attempts"));
    return;
  }
  // The base pause doubles with each attempt, 20 ms << (attempt − 1), so it is 20 ms after the
  // first attempt, 40 ms after the second and 80 ms after the third; up to 20 ms more, scaled by
  // next_double(), spreads retries apart.
  int64_t pause = (int64_t{20} << (run->attempt - 1)) + static_cast<int64_t>(run->services->random().next_double() * 20);
  run->services->scheduler().post_delayed(pause, [run] { start_attempt(run); });
}

// One attempt: begin a read-write transaction, run the body with a fresh Transaction, then commit
// its queued writes or roll back. The counter rises first, so retry_or_fail sees every attempt
// that was begun.
void start_attempt(std::shared_ptr<TransactionRun> run) {
  ++run->attempt;
  Services& services = *run->services;
  auto where = endpoint(services);
  if (!where.ok()) return run->done(where.status());
  Json read_write = Json::object();
  // From the second attempt on, the earlier transaction id is passed so the service treats this
  // transaction as its retry.
  if (!run->previous_id.empty()) read_write["retryTransaction"] = run->previous_id;
  send(services, "POST", where.value().base_url + ":beginTransaction", Json{{"options", {{"readWrite", read_write}}}},
       "begin a transaction", [run](Result<Json> begun) {
         // A failure to begin ends the run without a retry.
         if (!begun.ok()) return run->done(begun.status());
         const Json& id = begun.value().value("transaction", Json());
         if (!id.is_string() || id.get<std::string>().empty()) {
           return run->done(make_error("internal", "begin a transaction"));
         }
         auto impl = std::make_shared<Transaction::Impl>();
         impl->services = run->services;
         impl->id = id.get<std::string>();
         run->previous_id = impl->id;
         auto transaction = std::make_shared<Transaction>(impl, run->attempt);
         // `finished` makes the outcome callback act only once, even if the body calls it again.
         auto finished = std::make_shared<bool>(false);
         run->body(transaction, [run, impl, finished](Result<Json> outcome) {
           if (*finished) return;  // a body that finishes twice keeps its first word
           *finished = true;
           Services& services = *run->services;
           if (!outcome.ok()) {
             // Any body error rolls the transaction back before the run retries or ends.
             rollback(services, impl->id);
             // A read that met a concurrent change is retried like a refused commit.
             if (error_code(outcome.status()) == "documents/aborted") return retry_or_fail(run);
             return run->done(outcome.status());
           }
           Json value = std::move(outcome).value();
           // A body that queued no writes has nothing to commit, so the transaction is rolled back
           // and the value is returned.
           if (impl->writes.empty()) {
             rollback(services, impl->id);
             return run->done(std::move(value));
           }
           commit_writes(services, impl->writes, impl->id, "commit a transaction",
                         [run, value = std::move(value)](Status status) mutable {
                           if (status.ok()) return run->done(std::move(value));
                           // Only an aborted commit is retried, with a new attempt that runs the
                           // body again from the start; other errors end the run.
                           if (error_code(status) == "documents/aborted") return retry_or_fail(run);
                           run->done(status);
                         });
         });
       });
}

}  // namespace

void run_transaction(Services& services, TransactionBody body, TransactionDone done, int max_attempts) {
  auto run = std::make_shared<TransactionRun>();
  run->services = &services;
  run->body = std::move(body);
  run->done = std::move(done);
  // A max_attempts of 0 or less still allows one attempt.
  run->max_attempts = std::max(1, max_attempts);
  start_attempt(std::move(run));
}

// ---------------------------------------------------------------------------------------------
// Live listeners

struct ListenerState {
  // Shared by the registration and, through weak pointers, by scheduled polls and pending answers.
  // active turns false on stop, and callbacks that find it false do nothing.
  Services* services = nullptr;
  Scheduler* scheduler = nullptr;
  bool active = true;
  // Set only while a delayed poll is pending; it is cleared when the poll starts, and settle_poll
  // checks it before planning the next one.
  std::optional<TimerId> timer;
  int64_t interval_ms = kListenerPollIntervalMs;
  // reported and last_signature suppress repeat reports: a result is passed on only the first
  // time, or when its signature differs from the last one.
  bool reported = false;
  std::string last_signature;
  // Runs one poll; calls back with (signature, report) when it has something, or with nullopt
  // for a passing failure that is not reported.
  std::function<void(std::shared_ptr<ListenerState>)> poll;

  // Cancels a pending poll; a request already in flight still completes, but its callback finds
  // the listener inactive.
  void stop() {
    active = false;
    if (timer) scheduler->cancel(*timer);
    timer.reset();
  }
};

namespace {

// Stops every listener still alive when the core's documents state is destroyed, so none polls
// afterwards.
DocumentsState::~DocumentsState() {
  for (auto& weak : listeners) {
    if (auto listener = weak.lock()) listener->stop();
  }
}

// The task holds only a weak pointer, so a pending poll does not keep a released listener alive. A
// delay of 0 or less posts at once and sets no timer; the first poll uses this.
void schedule_poll(const std::shared_ptr<ListenerState>& listener, int64_t delay_ms) {
  std::weak_ptr<ListenerState> weak = listener;
  auto task = [weak] {
    auto current = weak.lock();
    if (!current || !current->active) return;
    current->timer.reset();
    current->poll(current);
  };
  if (delay_ms <= 0) {
    listener->scheduler->post(std::move(task));
  } else {
    listener->timer = listener->scheduler->post_delayed(delay_ms, std::move(task));
  }
}

// Passing failures (the network, the service busy) are retried quietly at the next poll.
bool is_passing(const Status& status) {
  // Failures with these codes keep the listener polling without telling the caller. Any other
  // failure, such as permission-denied, stops the listener and is reported once.
  std::string code = error_code(status);
  return code == "documents/unavailable" || code == "documents/deadline-exceeded" || code == "documents/internal" ||
         code == "documents/aborted" || code == "documents/resource-exhausted";
}

// Calls `report` when the outcome differs from the last one, then plans the next poll.
void settle_poll(const std::shared_ptr<ListenerState>& listener, const Status& status, const std::string& signature,
                 const std::function<void()>& report) {
  // An answer that arrives after a stop is ignored.
  if (!listener->active) return;
  if (!status.ok()) {
    if (is_passing(status)) {
      schedule_poll(listener, listener->interval_ms);
      return;
    }
    listener->stop();
    report();
    return;
  }
  // Example: a document read twice with the same update time and data gives the same signature
  // both times, so only the first read is reported.
  if (!listener->reported || signature != listener->last_signature) {
    listener->reported = true;
    listener->last_signature = signature;
    report();
  }
  // The report may have removed the listener, so active is checked again before the next poll is
  // planned.
  if (listener->active && !listener->timer) schedule_poll(listener, listener->interval_ms);
}

std::shared_ptr<ListenerState> new_listener(Services& services, ListenOptions options) {
  auto listener = std::make_shared<ListenerState>();
  listener->services = &services;
  listener->scheduler = &services.scheduler();
  // Intervals below 10 ms are raised to 10 ms.
  listener->interval_ms = std::max<int64_t>(10, options.poll_interval_ms);
  auto& state = services.state<DocumentsState>();
  // Dead entries are pruned here, so the list does not grow with every listener ever made.
  std::erase_if(state.listeners, [](const std::weak_ptr<ListenerState>& weak) { return weak.expired(); });
  state.listeners.push_back(listener);
  return listener;
}

}  // namespace

// Stops the listener this registration held before taking over the other's.
ListenerRegistration& ListenerRegistration::operator=(ListenerRegistration&& other) noexcept {
  if (this != &other) {
    remove();
    state_ = std::move(other.state_);
  }
  return *this;
}

// Calling it again does nothing further, because state_ has been reset.
void ListenerRegistration::remove() {
  if (state_) state_->stop();
  state_.reset();
}

// False after remove, after a lasting error stopped the listener, or after the core's documents
// state stopped it.
bool ListenerRegistration::active() const { return state_ && state_->active; }

// Polls the document with get. A missing document has the signature "-", so its appearing,
// changing and disappearing each produce one report.
ListenerRegistration listen_document(Services& services, const DocumentPath& path,
                                     std::function<void(Result<Snapshot>)> on_change, ListenOptions options) {
  auto listener = new_listener(services, options);
  listener->poll = [path, on_change = std::move(on_change)](std::shared_ptr<ListenerState> self) {
    std::weak_ptr<ListenerState> weak = self;
    get(*self->services, path, [weak, on_change](Result<Snapshot> result) {
      auto listener = weak.lock();
      if (!listener || !listener->active) return;
      std::string signature;
      if (result.ok()) {
        // The signature joins the update time and the full data, so a change in either is
        // reported.
        signature = result.value().exists ? result.value().update_time + "\n" + result.value().data.dump() : "-";
      }
      // settle_poll runs report before it returns, so the by-reference capture of result is used
      // while result is still in scope.
      settle_poll(listener, result.status(), signature, [&] { on_change(result); });
    });
  };
  // The first poll runs as soon as the scheduler gets to it; each later poll follows interval_ms
  // after the previous answer settles.
  schedule_poll(listener, 0);
  return ListenerRegistration(listener);
}

ListenerRegistration listen_query(Services& services, const Query& query,
                                  std::function<void(Result<std::vector<Snapshot>>)> on_change,
                                  ListenOptions options) {
  auto listener = new_listener(services, options);
  // Re-runs the whole query at each poll. The signature lists each result's path and update time
  // in answer order, so a change of membership, of order or of any result's update time is
  // reported.
  listener->poll = [query, on_change = std::move(on_change)](std::shared_ptr<ListenerState> self) {
    std::weak_ptr<ListenerState> weak = self;
    run_query(*self->services, query, [weak, on_change](Result<std::vector<Snapshot>> result) {
      auto listener = weak.lock();
      if (!listener || !listener->active) return;
      std::string signature;
      if (result.ok()) {
        for (const auto& snapshot : result.value()) signature += snapshot.path.relative() + "@" + snapshot.update_time + "\n";
      }
      settle_poll(listener, result.status(), signature, [&] { on_change(result); });
    });
  };
  schedule_poll(listener, 0);
  return ListenerRegistration(listener);
}

}  // namespace ivra::documents
