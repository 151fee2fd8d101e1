// The security rules the double enforces, written to match cloud/firestore.rules and
// cloud/storage.rules in the project: closed by default, and a person's own folders
// (users/{uid}/... and profiles/{uid}/...) open to that person alone; share links of therapy
// forms open to the account that owns each. Keep both in step.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ivra::cloud_double {

enum class Access { kRead, kWrite };

// May the signed-in user `uid` (none when the request carried no valid token) read or write the
// document at `segments` (relative path, decoded)?
bool document_allowed(const std::optional<std::string>& uid, const std::vector<std::string>& segments, Access access);

// The rules that look at a document's contents, after document_allowed() let the path through.
// `existing` is the stored document's fields (the protocol's typed values) or null when there is
// none; `incoming` the fields as the write leaves them, or null for a delete (reads pass null).
// Share links of therapy forms (therapyFormsShareLinks/{id}) belong to the account named in
// their ownerUserId: only it reads them, creates them as its own, changes or deletes them.
bool document_data_allowed(const std::optional<std::string>& uid, const std::vector<std::string>& segments,
                           Access access, const nlohmann::json* existing, const nlohmann::json* incoming);

// May `uid` run a query over the collection `collection_id` below `parent` (empty for the root),
// or over every such collection below it when `all_descendants`? A query is allowed only when
// every document it could return is readable, as the real rules engine decides it: for share
// links, only a query that asks for ownerUserId == uid. `equalities` holds the query's
// field == text filters.
bool query_allowed(const std::optional<std::string>& uid, const std::vector<std::string>& parent,
                   const std::string& collection_id, bool all_descendants,
                   const std::map<std::string, std::string>& equalities = {});

// May `uid` read, or write (an upload of `size` bytes of `content_type`), the storage object
// `name` ("users/u1/profile/avatar/x.jpg")?
bool storage_allowed(const std::optional<std::string>& uid, const std::string& name, Access access, int64_t size,
                     const std::string& content_type);

// Uploads must stay below this size (as in storage.rules).
constexpr int64_t kMaxUploadBytes = 10 * 1024 * 1024;

}  // namespace ivra::cloud_double
