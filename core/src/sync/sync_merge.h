// The merge rules between this device's records and their cloud documents, as pure functions of
// the two sides, so that every tie and order can be checked without a network.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ivra::sync {

using Json = nlohmann::json;

// One cloud document as read: its id and its fields (plain JSON).
struct CloudDocument {
  std::string id;
  Json fields;
};

// One document to write (merging the listed top-level fields into what is there).
struct DocumentWrite {
  std::string id;
  Json fields;
};

// ---- Journals (no deletion markers) ----

struct JournalMerge {
  Json records = Json::array();           // the merged list, newest createdAt first
  std::map<std::string, int64_t> cloudTimes;  // uuid -> the cloud's time of that record
};

// Normalises one journal record: ISO createdAt (now when unreadable) and updatedAt (createdAt
// when missing), the uuid as text. For daily records also `images` and `text`.
Json normalizeJournalRecord(const Json& record, bool daily, int64_t now_ms);

// Merges local records (each with a valid uuid) with the cloud documents. The time of a record is ms(updatedAt), else ms(createdAt); the cloud's is the
// document's updatedAtMs, else its data's. A cloud record replaces a local one only when
// strictly newer.
JournalMerge mergeJournalRecords(const Json& local, const std::vector<CloudDocument>& cloud, bool daily, int64_t now_ms);
// The time of a journal record: ms(updatedAt), else ms(createdAt).
int64_t journalRecordTime(const Json& record);
// The documents to write: every record whose own time exceeds the cloud's (-1 when the cloud has
// none).
std::vector<DocumentWrite> journalWrites(const Json& records, const std::map<std::string, int64_t>& cloud_times,
                                         const std::string& type);

// ---- Forms and submissions (with deletion markers) ----

struct FormMerge {
  Json records = Json::array();     // newest createdAt first
  Json tombstones = Json::array();  // {id, deletedAt}, newest deletedAt first
  std::vector<DocumentWrite> writes;
};

// The three-pass merge of local records (by `id`), local tombstones and cloud documents.
// `type` is "therapy_form" or "therapy_form_submission". A deletion and a change at the same
// instant resolve in favour of the deletion; equal times otherwise change nothing.
FormMerge mergeFormRecords(const Json& local, const Json& tombstones, const std::vector<CloudDocument>& cloud,
                           const std::string& type, int64_t now_ms);

// ---- Share links ----

struct ShareLinkMerge {
  Json links = Json::array();  // newest updatedAt first
  std::vector<DocumentWrite> writes;
};

// Local links merged with the cloud's copies (the later updatedAt wins, compared as text). A
// local link without an owner takes `uid` (and `display_name`); a link owned by another account
// is kept on this device and never written.
ShareLinkMerge mergeShareLinks(const Json& local, const Json& cloud, const std::string& uid,
                               const std::string& display_name);

}  // namespace ivra::sync
