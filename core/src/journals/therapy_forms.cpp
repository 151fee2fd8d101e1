/*
 * Brings therapy-form records from the key-value store into one fixed shape and scores filled-in
 * screening forms. Normalisers for custom forms, submissions, tombstones and share links accept
 * loosely shaped JSON, fill defaults, rewrite times as canonical UTC text with the clock's now as
 * fallback, and drop what they cannot use. List functions read and normalise a store; forms and
 * submissions are also rewritten, in one store group, when anything changed. Scoring totals points
 * per score group, then matches each group to the screening tables for bands, localised texts and
 * PHQ-9 extras.
 */
#include "journals/therapy_forms.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <set>

#include "frame/i18n/i18n.h"
#include "frame/store/kv_store.h"
#include "journals/journal_stores.h"
#include "journals/record_time.h"
#include "journals/screening_tables.h"
#include "runtime/services.h"

namespace ivra::journals {

namespace {

// Empty or all-white-space text gives ""; the set is the one std::isspace uses in the C locale.
std::string trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(begin, end - begin + 1);
}

// Trimmed with every run of white space made one blank.
std::string collapsed(const std::string& text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      // A pending blank is remembered only once some text has been written, and it is written only
      // before the next visible character, so leading and trailing runs vanish: two spaces, a, a
      // tab, b, two spaces gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Anything that is not a string, including numbers and null, reads as empty text, so callers treat
// it like a missing field.
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : ""; }

// The trimmed text, or null when it is not a non-blank text.
Json text_or_null(const Json& value) {
  if (!value.is_string()) return nullptr;
  std::string text = trimmed(value.get<std::string>());
  return text.empty() ? Json(nullptr) : Json(text);
}

Json member(const Json& record, const char* name) {
  // The contains check is needed because a const nlohmann::json must not use operator[] on a
  // missing key; returning null for non-objects lets member calls be chained on any shape.
  return record.is_object() && record.contains(name) ? record[name] : Json();
}

bool one_of(const Json& value, std::initializer_list<const char*> allowed) {
  if (!value.is_string()) return false;
  const std::string text = value.get<std::string>();
  // Exact, case-sensitive comparison; a non-string value never matches.
  return std::any_of(allowed.begin(), allowed.end(), [&](const char* item) { return text == item; });
}

std::string url_component(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Keeps ASCII letters, digits and - _ . ! ~ * ' ( ) and percent-encodes every other byte in
  // upper-case hex, one escape per UTF-8 byte: a space gives %20, a slash %2F, and é gives %C3%A9.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' ||
        c == '(' || c == ')') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble first, then low: byte 0x2F is written as 2 then F.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string locale_code(const Json& value) {
  // " EN_us " becomes "en-us", so stored locale codes compare the same whatever their case,
  // padding or separator.
  std::string code = lower(trimmed(text_of(value)));
  std::replace(code.begin(), code.end(), '_', '-');
  return code;
}

Json sorted_by_text_desc(Json list, const char* field) {
  // Plain text comparison, descending; for the canonical times iso_of writes, this is also newest
  // first. The sort is stable, so equal values keep their input order, and a missing field reads
  // as "" and sorts last.
  std::stable_sort(list.begin(), list.end(), [field](const Json& a, const Json& b) {
    return text_of(member(a, field)) > text_of(member(b, field));
  });
  return list;
}

// ---- localisation seed ----

Json block_texts(const Json& block) {
  // Only string fields that are not blank are copied, and they are copied untrimmed; the caller
  // still stores an empty result for the block.
  Json entry = Json::object();
  for (const char* field : {"label", "hint", "description", "placeholder", "step"}) {
    Json value = member(block, field);
    if (value.is_string() && !trimmed(value.get<std::string>()).empty()) entry[field] = value;
  }
  Json options = Json::array();
  for (const auto& option : member(block, "options").is_array() ? member(block, "options") : Json::array()) {
    if (option.is_string() && !trimmed(option.get<std::string>()).empty()) options.push_back(option);
  }
  if (!options.empty()) entry["options"] = options;
  return entry;
}

// Collects the form's base-locale texts. Steps come first from the steps array, then from each
// block's step, then from the stepDescriptions keys in nlohmann's sorted key order, each trimmed
// and without duplicates, so a step named only in a description still appears.
Json snapshot_of(const Json& form) {
  Json snapshot = Json::object();
  snapshot["name"] = text_of(member(form, "name"));
  // A non-string description becomes "" rather than being left out, so every snapshot has name,
  // description, steps, stepDescriptions and blocks.
  snapshot["description"] = member(form, "description").is_string() ? member(form, "description") : Json("");
  std::vector<std::string> steps;
  auto add_step = [&](const Json& step) {
    if (!step.is_string()) return;
    std::string text = trimmed(step.get<std::string>());
    if (!text.empty() && std::find(steps.begin(), steps.end(), text) == steps.end()) steps.push_back(text);
  };
  if (member(form, "steps").is_array()) {
    for (const auto& step : form["steps"]) add_step(step);
  }
  Json blocks = member(form, "blocks").is_array() ? form["blocks"] : Json::array();
  for (const auto& block : blocks) add_step(member(block, "step"));
  Json step_descriptions = member(form, "stepDescriptions").is_object() ? form["stepDescriptions"] : Json::object();
  for (const auto& [step, text] : step_descriptions.items()) add_step(Json(step));
  snapshot["steps"] = steps;
  Json descriptions = Json::object();
  for (const auto& [step, text] : step_descriptions.items()) {
    if (text.is_string()) descriptions[step] = text;
  }
  snapshot["stepDescriptions"] = descriptions;
  Json block_map = Json::object();
  for (const auto& block : blocks) {
    Json id = member(block, "id");
    // Blocks without a non-empty string id are left out; when ids repeat, the later block's texts
    // replace the earlier ones.
    if (!id.is_string() || id.get<std::string>().empty()) continue;
    block_map[id.get<std::string>()] = block_texts(block);
  }
  snapshot["blocks"] = block_map;
  return snapshot;
}

// A locale entry counts as seeded when it has a name or description, any step, or any block entry;
// an entry holding only empty values does not.
bool snapshot_has_content(const Json& snapshot) {
  if (!snapshot.is_object()) return false;
  if (!text_of(member(snapshot, "name")).empty() || !text_of(member(snapshot, "description")).empty()) return true;
  Json steps = member(snapshot, "steps");
  Json blocks = member(snapshot, "blocks");
  return (steps.is_array() && !steps.empty()) || (blocks.is_object() && !blocks.empty());
}

// Returns the stored localization object with version forced to 1 and baseLocale set ("en" when
// missing), keeping any other fields it had. The base locale is reseeded from the form only when
// that locale has no content or no memory entry; otherwise locales and memory come back as stored.
Json seeded_localization(const Json& form) {
  Json metadata = member(form, "metadata").is_object() ? form["metadata"] : Json::object();
  Json stored = member(metadata, "localization").is_object() ? metadata["localization"] : Json::object();
  std::string base = locale_code(member(stored, "baseLocale"));
  if (base.empty()) base = "en";
  Json locales = member(stored, "locales").is_object() ? stored["locales"] : Json::object();
  Json memory = member(stored, "memory").is_object() ? stored["memory"] : Json::object();
  Json localization = stored;
  localization["version"] = 1;
  localization["baseLocale"] = base;
  if (!(snapshot_has_content(member(locales, base.c_str())) && memory.contains(base))) {
    Json fresh = snapshot_of(form);
    Json previous = member(locales, base.c_str()).is_object() ? locales[base] : Json::object();
    Json merged = previous;
    // Top-level fields of the fresh snapshot replace the stored ones, while blocks are merged
    // below so a text that exists only in the previous entry survives.
    for (const auto& [field, value] : fresh.items()) {
      if (field != "blocks") merged[field] = value;
    }
    Json blocks = member(previous, "blocks").is_object() ? previous["blocks"] : Json::object();
    // Example: previous block q1 {label "Old", hint "H"} and fresh q1 {label "New"} give {label
    // "New", hint "H"}; a previous block no longer in the form is kept as well.
    for (const auto& [id, texts] : fresh["blocks"].items()) {
      if (!blocks[id].is_object()) blocks[id] = Json::object();
      for (const auto& [field, value] : texts.items()) blocks[id][field] = value;
    }
    merged["blocks"] = blocks;
    locales[base] = merged;
    // Creates an empty memory entry for the base locale; once that locale has content, this makes
    // the next call leave it alone.
    if (!memory[base].is_object()) memory[base] = Json::object();
  }
  localization["locales"] = locales;
  localization["memory"] = memory;
  return localization;
}

}  // namespace

// ---- normalisation ----

Json normalizeWorkflowState(const Json& raw, const std::string& default_status, const std::string& now_iso,
                            const Json& created_at) {
  // The default status also selects the mode: the callers here pass "completed" for submissions
  // and "draft" for forms, and created_at is used only in submission mode.
  const bool submission = default_status == "completed";
  Json state = raw.is_object() ? raw : Json::object();
  std::string status = one_of(member(state, "status"), {"draft", "sent", "opened", "completed"})
                           ? state["status"].get<std::string>()
                           : default_status;
  Json out = Json::object();
  out["status"] = status;
  Json channel = member(state, "channel");
  // A missing or unknown channel is derived from the status: completed gives local_app, sent gives
  // manual_export, opened gives link, and draft gives null.
  if (!one_of(channel, {"link", "email", "sms", "manual_export", "local_app", "unknown"})) {
    channel = status == "completed" ? Json("local_app")
              : status == "sent"    ? Json("manual_export")
              : status == "opened"  ? Json("link")
                                    : Json(nullptr);
  }
  out["channel"] = channel;
  Json source = member(state, "source");
  if (!one_of(source, {"local", "share_link", "manual_export", "unknown"})) {
    // Source defaults the same way: sent gives manual_export, opened gives share_link, and every
    // other status gives local.
    source = status == "sent" ? "manual_export" : status == "opened" ? "share_link" : "local";
  }
  out["source"] = source;
  // Text fields are trimmed, and blank or non-string values become null, so the output always has
  // each key.
  for (const char* field : {"shareId", "recipientLabel", "recipientContact"}) out[field] = text_or_null(member(state, field));
  for (const char* field : {"sentAt", "openedAt", "completedAt"}) {
    Json value = member(state, field);
    // Only readable times are kept, rewritten as canonical UTC; since is_time_value is checked
    // first, iso_of's now_iso fallback is not reached here.
    out[field] = is_time_value(value) ? Json(iso_of(value, now_iso)) : Json(nullptr);
  }
  // A submission with no readable completedAt takes its creation time as the completion time.
  if (submission && out["completedAt"].is_null() && is_time_value(created_at)) {
    out["completedAt"] = iso_of(created_at, now_iso);
  }
  // updatedAt is chosen in this order: a readable stored value; for a submission, its creation
  // time; otherwise the latest stage reached (completedAt, then openedAt, then sentAt); else now.
  // A draft with only sentAt therefore gets updatedAt equal to sentAt.
  Json updated = member(state, "updatedAt");
  if (is_time_value(updated)) {
    out["updatedAt"] = iso_of(updated, now_iso);
  } else if (submission && is_time_value(created_at)) {
    out["updatedAt"] = iso_of(created_at, now_iso);
  } else {
    out["updatedAt"] = !out["completedAt"].is_null() ? out["completedAt"]
                       : !out["openedAt"].is_null()  ? out["openedAt"]
                       : !out["sentAt"].is_null()    ? out["sentAt"]
                                                     : Json(now_iso);
  }
  return out;
}

Json normalizeCustomForm(const Json& raw, const std::string& now_iso) {
  // Non-object input becomes an empty object, which still gets a draft workflow, a seeded
  // localization and timestamps.
  Json form = raw.is_object() ? raw : Json::object();
  Json metadata = member(form, "metadata").is_object() ? form["metadata"] : Json::object();
  Json stored_workflow = member(metadata, "therapyFormsWorkflow");
  Json workflow = normalizeWorkflowState(stored_workflow, "draft", now_iso);
  // The workflow is written into metadata only when it differs from what was stored, so an already
  // normal workflow leaves metadata untouched.
  if (stored_workflow != workflow) metadata["therapyFormsWorkflow"] = workflow;
  form["metadata"] = metadata;
  // Runs after the workflow step, so seeded_localization sees the updated metadata and reads the
  // stored localization from it.
  form["metadata"]["localization"] = seeded_localization(form);
  // createdAt falls back to now and updatedAt to createdAt. A time already in canonical form reads
  // back as the same text, so normalising again does not move it.
  std::string created = iso_of(member(form, "createdAt"), now_iso);
  form["createdAt"] = created;
  form["updatedAt"] = iso_of(member(form, "updatedAt"), created);
  return form;
}

// values and screeningScores become empty objects when they are missing or of the wrong type; the
// record's other fields pass through unchanged.
Json normalizeSubmission(const Json& raw, const std::string& now_iso) {
  Json submission = raw.is_object() ? raw : Json::object();
  std::string created = iso_of(member(submission, "createdAt"), now_iso);
  submission["createdAt"] = created;
  if (!member(submission, "values").is_object()) submission["values"] = Json::object();
  if (!member(submission, "screeningScores").is_object()) submission["screeningScores"] = Json::object();
  // The canonical createdAt is passed in, so the workflow's completedAt and updatedAt default to
  // the submission's creation time.
  Json workflow = normalizeWorkflowState(member(submission, "therapyFormsWorkflow"), "completed", now_iso, Json(created));
  submission["therapyFormsWorkflow"] = workflow;
  Json stored_review = member(submission, "therapyFormsReview");
  Json review = stored_review.is_object() ? stored_review : Json::object();
  Json reviewed_at = member(review, "reviewedAt");
  review["reviewedAt"] = is_time_value(reviewed_at) ? Json(iso_of(reviewed_at, now_iso)) : Json(nullptr);
  Json review_updated = member(review, "updatedAt");
  // The review's updatedAt is a readable stored value, else reviewedAt, else the submission's
  // creation time.
  review["updatedAt"] = is_time_value(review_updated) ? iso_of(review_updated, now_iso)
                        : !review["reviewedAt"].is_null() ? review["reviewedAt"].get<std::string>()
                                                          : created;
  submission["therapyFormsReview"] = review;
  Json updated = member(submission, "updatedAt");
  // The submission's updatedAt falls back to the workflow's updatedAt when the stored review had
  // neither field (missing and null alike), and to the review's updatedAt otherwise. The test
  // looks at the stored values, so a present but unreadable value still selects the review.
  std::string fallback = review_updated.is_null() && reviewed_at.is_null()
                             ? workflow["updatedAt"].get<std::string>()
                             : review["updatedAt"].get<std::string>();
  submission["updatedAt"] = iso_of(updated, fallback);
  return submission;
}

// Entries without a non-blank string id are dropped and deletedAt defaults to now; duplicate ids
// are kept, and the result is sorted newest deletion first.
Json normalizeTombstones(const Json& list, const std::string& now_iso) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    std::string id = trimmed(text_of(member(item, "id")));
    if (id.empty()) continue;
    out.push_back({{"id", id}, {"deletedAt", iso_of(member(item, "deletedAt"), now_iso)}});
  }
  return sorted_by_text_desc(out, "deletedAt");
}

// Returns nullopt unless id, label and type are all non-blank once white space is collapsed. Every
// other field is optional and copied only in its checked form, so unknown fields are dropped.
std::optional<Json> normalizeFormBlock(const Json& raw) {
  if (!raw.is_object()) return std::nullopt;
  Json block = Json::object();
  for (const char* field : {"id", "label", "type"}) {
    std::string text = collapsed(text_of(member(raw, field)));
    if (text.empty()) return std::nullopt;
    block[field] = text;
  }
  // Non-string or blank options are removed; an options array that ends up empty is still stored.
  if (member(raw, "options").is_array()) {
    Json options = Json::array();
    for (const auto& option : raw["options"]) {
      std::string text = collapsed(text_of(option));
      if (!text.empty()) options.push_back(text);
    }
    block["options"] = options;
  }
  for (const char* field : {"multiple", "repeatable", "required"}) {
    // Only a literal true is kept; false and other truthy values leave the flag out.
    if (member(raw, field) == Json(true)) block[field] = true;
  }
  for (const char* field : {"hint", "description", "placeholder", "step", "scoreGroup"}) {
    std::string text = collapsed(text_of(member(raw, field)));
    if (!text.empty()) block[field] = text;
  }
  if (one_of(member(raw, "keyboardType"), {"default", "email-address", "numeric"})) block["keyboardType"] = raw["keyboardType"];
  Json validation = member(raw, "validation");
  if (validation.is_object()) {
    Json kept = Json::object();
    if (member(validation, "pattern").is_string()) kept["pattern"] = validation["pattern"];
    for (const char* field : {"min", "max"}) {
      if (member(validation, field).is_number()) kept[field] = validation[field];
    }
    // validation keeps a string pattern and numeric min and max, and it is left out entirely when
    // none of these is present.
    if (!kept.empty()) block["validation"] = kept;
  }
  Json show_if = member(raw, "showIf");
  // showIf is kept only with a string fieldId and a known op; equals and value survive only as a
  // string, number or boolean.
  if (show_if.is_object() && member(show_if, "fieldId").is_string() &&
      one_of(member(show_if, "op"), {"eq", "ne", "contains", "empty", "gt", "lt"})) {
    Json kept = {{"fieldId", collapsed(show_if["fieldId"].get<std::string>())}, {"op", show_if["op"]}};
    for (const char* field : {"equals", "value"}) {
      Json value = member(show_if, field);
      if (value.is_string() || value.is_number() || value.is_boolean()) kept[field] = value;
    }
    block["showIf"] = kept;
  }
  Json score_map = member(raw, "scoreMap");
  if (score_map.is_object()) {
    Json kept = Json::object();
    for (const auto& [answer, points] : score_map.items()) {
      // Answers whose points are not numbers are dropped; the scoreMap itself is kept even when
      // that leaves it empty.
      if (points.is_number()) kept[answer] = points;
    }
    block["scoreMap"] = kept;
  }
  return block;
}

std::optional<Json> normalizeShareLink(const Json& raw, const std::string& now_iso, const std::string& app_scheme,
                                       const std::string& share_base_url) {
  // A link is rejected when it is not an object, when its id is not 1 to 96 letters, digits,
  // underscores or hyphens, or when formId or formName is blank.
  if (!raw.is_object()) return std::nullopt;
  std::string id = trimmed(text_of(member(raw, "id")));
  if (id.empty() || id.size() > 96 ||
      !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; })) {
    return std::nullopt;
  }
  Json form_id = text_or_null(member(raw, "formId"));
  Json form_name = text_or_null(member(raw, "formName"));
  if (form_id.is_null() || form_name.is_null()) return std::nullopt;
  Json link = Json::object();
  link["id"] = id;
  std::string code;
  for (unsigned char c : text_of(member(raw, "code"))) {
    // The code keeps only ASCII letters and digits, upper-cased, and is cut to 10 characters:
    // "ab-12 cd" becomes "AB12CD", and an empty result becomes null.
    if (std::isalnum(c) && c < 0x80) code += static_cast<char>(std::toupper(c));
  }
  link["code"] = code.empty() ? Json(nullptr) : Json(code.substr(0, 10));
  link["formId"] = form_id;
  link["formName"] = form_name;
  for (const char* field : {"templateKey", "ownerUserId", "ownerDisplayName", "recipientLabel", "recipientContact",
                            "lastSubmissionId"}) {
    link[field] = text_or_null(member(raw, field));
  }
  Json status = member(raw, "status");
  // Unknown values fall back to status sent, channel link and source share_link.
  link["status"] = one_of(status, {"sent", "opened", "completed", "expired"}) ? status : Json("sent");
  Json channel = member(raw, "channel");
  link["channel"] = one_of(channel, {"link", "email", "sms", "manual_export", "local_app", "unknown"}) ? channel : Json("link");
  Json source = member(raw, "source");
  link["source"] = one_of(source, {"share_link", "local", "manual_export", "unknown"}) ? source : Json("share_link");
  // createdAt falls back to now, while updatedAt and sentAt fall back to createdAt; the other
  // stage times stay null unless they are readable.
  std::string created = iso_of(member(raw, "createdAt"), now_iso);
  link["createdAt"] = created;
  link["updatedAt"] = iso_of(member(raw, "updatedAt"), created);
  link["sentAt"] = iso_of(member(raw, "sentAt"), created);
  for (const char* field : {"openedAt", "completedAt", "expiresAt", "expiredAt"}) {
    Json value = member(raw, field);
    link[field] = is_time_value(value) ? Json(iso_of(value, now_iso)) : Json(nullptr);
  }
  Json expires_ms = member(raw, "expiresAtMs");
  // A positive finite expiresAtMs is kept as stored; otherwise it is derived from the normalised
  // expiresAt, or is null when there is none.
  if (expires_ms.is_number() && std::isfinite(expires_ms.get<double>()) && expires_ms.get<double>() > 0) {
    link["expiresAtMs"] = expires_ms;
  } else {
    link["expiresAtMs"] = link["expiresAt"].is_null() ? Json(nullptr) : Json(ms_of(link["expiresAt"]));
  }
  Json snapshot = member(raw, "formSnapshot");
  link["formSnapshot"] = nullptr;
  // The snapshot is kept only with a non-blank id and name and at least one block that
  // normalizeFormBlock accepts, and is null otherwise. Its createdAt defaults to the link's
  // createdAt, and its updatedAt to its own createdAt.
  if (snapshot.is_object() && text_or_null(member(snapshot, "id")).is_string() &&
      text_or_null(member(snapshot, "name")).is_string()) {
    Json blocks = Json::array();
    for (const auto& block : member(snapshot, "blocks").is_array() ? snapshot["blocks"] : Json::array()) {
      if (auto kept = normalizeFormBlock(block)) blocks.push_back(*kept);
    }
    if (!blocks.empty()) {
      Json kept = Json::object();
      kept["id"] = text_or_null(snapshot["id"]);
      kept["name"] = text_or_null(snapshot["name"]);
      for (const char* field : {"description", "themeColor", "templateKey"}) kept[field] = text_or_null(member(snapshot, field));
      kept["steps"] = member(snapshot, "steps").is_array() ? snapshot["steps"] : Json::array();
      kept["stepDescriptions"] = member(snapshot, "stepDescriptions").is_object() ? snapshot["stepDescriptions"] : Json::object();
      kept["blocks"] = blocks;
      std::string snapshot_created = iso_of(member(snapshot, "createdAt"), created);
      kept["createdAt"] = snapshot_created;
      kept["updatedAt"] = iso_of(member(snapshot, "updatedAt"), snapshot_created);
      link["formSnapshot"] = kept;
    }
  }
  std::string query;
  // Adds name=value pairs in a fixed order, skipping null and empty values and percent-encoding
  // each value, so ISO times appear with their colons as %3A.
  auto add = [&query](const char* name, const Json& value) {
    if (!value.is_string() || value.get<std::string>().empty()) return;
    query += (query.empty() ? "" : "&") + std::string(name) + "=" + url_component(value.get<std::string>());
  };
  add("shareLinkId", link["id"]);
  add("shareLinkStatus", link["status"]);
  add("shareLinkChannel", link["channel"]);
  add("shareLinkSource", link["source"]);
  add("shareSentAt", link["sentAt"]);
  add("shareOpenedAt", link["openedAt"]);
  add("shareCompletedAt", link["completedAt"]);
  // id and status are always non-empty at this point, so the query is never empty; the form id is
  // encoded as a single path segment.
  std::string path = "forms/fill/" + url_component(form_id.get<std::string>()) + "?" + query;
  // The scheme is joined to the path with nothing between them, and an empty scheme or base URL
  // makes the matching link null.
  link["appLink"] = app_scheme.empty() ? Json(nullptr) : Json(app_scheme + path);
  // Trailing slashes are stripped, so the base joins the path with exactly one slash.
  std::string base = share_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  link["webLink"] = base.empty() ? Json(nullptr) : Json(base + "/" + path);
  return link;
}

// ---- stores ----

namespace {

// Reads the clock once per call; the list functions call it once per pass, so every record
// defaulted in one pass gets the same now.
std::string now_iso(Services& services) { return iso_from_ms(services.clock().now_ms()); }

Status write_list(Services& services, const char* key, const Json& list) {
  // Null is written as the empty list "[]"; any other non-array is refused before the store is
  // touched.
  if (!list.is_null() && !list.is_array()) return Status::InvalidArgument("the list must be an array");
  return services.store().setItem(key, list.is_null() ? "[]" : list.dump());
}

// Normalises every record of `key` with `normalize`, rewrites the store when any changed (in the
// read's transaction) and returns them newest createdAt first.
template <typename Normalize>
Result<Json> list_normalized(Services& services, const char* key, Normalize normalize) {
  // The read and any rewrite share one store group that is committed at the end; a failed read or
  // write returns before the commit.
  KvStore::Group group(services.store());
  auto stored = read_record_list(services.store(), key);
  if (!stored.ok()) return stored.status();
  const std::string now = now_iso(services);
  Json records = Json::array();
  bool changed = false;
  for (const auto& record : stored.value()) {
    // Non-object entries are dropped, and marking the list as changed makes the rewrite remove
    // them from the store.
    if (!record.is_object()) {
      changed = true;
      continue;
    }
    Json normalized = normalize(record, now);
    if (normalized != record) changed = true;
    records.push_back(std::move(normalized));
  }
  // Sorting comes after the change check, so a list that differs only in order is returned sorted
  // but not rewritten.
  sort_newest_created_first(records);
  if (changed) IVRA_TRY_STATUS(services.store().setItem(key, records.dump()));
  IVRA_TRY_STATUS(group.commit());
  return records;
}

// Works like list_normalized without reading, sorting or rewriting: non-object entries are
// silently dropped and the rest keep their input order.
Json normalize_all(const Json& list, const std::string& now, Json (*normalize)(const Json&, const std::string&)) {
  Json out = Json::array();
  for (const auto& record : list) {
    if (record.is_object()) out.push_back(normalize(record, now));
  }
  return out;
}

}  // namespace

Result<Json> listCustomForms(Services& services) {
  return list_normalized(services, kCustomFormsKey, normalizeCustomForm);
}

Status replaceCustomFormsRaw(Services& services, const Json& forms) {
  // Null stands for an empty list; anything else that is not an array is refused with
  // InvalidArgument.
  if (!forms.is_null() && !forms.is_array()) return Status::InvalidArgument("forms must be a list");
  return write_list(services, kCustomFormsKey, normalize_all(forms.is_null() ? Json::array() : forms, now_iso(services), normalizeCustomForm));
}

Result<Json> listDeletedCustomFormTombstones(Services& services) {
  // Tombstones are normalised only for the caller; unlike forms and submissions, the store is not
  // rewritten.
  auto stored = read_record_list(services.store(), kDeletedCustomFormsKey);
  if (!stored.ok()) return stored.status();
  return normalizeTombstones(stored.value(), now_iso(services));
}

Status replaceDeletedCustomFormTombstones(Services& services, const Json& list) {
  if (!list.is_null() && !list.is_array()) return Status::InvalidArgument("tombstones must be a list");
  return write_list(services, kDeletedCustomFormsKey, normalizeTombstones(list, now_iso(services)));
}

Result<Json> listSubmissions(Services& services, const std::optional<std::string>& form_id) {
  // The whole store is normalised, and possibly rewritten, before filtering, so asking for one
  // form still updates every submission.
  auto all = list_normalized(services, kFormSubmissionsKey, normalizeSubmission);
  if (!all.ok() || !form_id) return all;
  Json out = Json::array();
  for (const auto& submission : all.value()) {
    // formId is matched by JSON equality with a string, so a numeric formId never matches.
    if (member(submission, "formId") == Json(*form_id)) out.push_back(submission);
  }
  return out;
}

Status replaceSubmissionsRaw(Services& services, const Json& submissions) {
  if (!submissions.is_null() && !submissions.is_array()) return Status::InvalidArgument("submissions must be a list");
  return write_list(services, kFormSubmissionsKey,
                    normalize_all(submissions.is_null() ? Json::array() : submissions, now_iso(services), normalizeSubmission));
}

Result<Json> listDeletedSubmissionTombstones(Services& services) {
  auto stored = read_record_list(services.store(), kDeletedFormSubmissionsKey);
  if (!stored.ok()) return stored.status();
  return normalizeTombstones(stored.value(), now_iso(services));
}

Status replaceDeletedSubmissionTombstones(Services& services, const Json& list) {
  if (!list.is_null() && !list.is_array()) return Status::InvalidArgument("tombstones must be a list");
  return write_list(services, kDeletedFormSubmissionsKey, normalizeTombstones(list, now_iso(services)));
}

ShareLinkSettings share_link_settings() {
  // Settings are read from the environment on every call; an unset variable gives "", which makes
  // the matching link null.
  auto setting = [](const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
  };
  return {setting("IVRA_THERAPY_FORMS_APP_SCHEME"), setting("IVRA_THERAPY_FORMS_SHARE_BASE_URL")};
}

Result<Json> listShareLinks(Services& services) {
  auto stored = read_record_list(services.store(), kShareLinksKey);
  if (!stored.ok()) return stored.status();
  const std::string now = now_iso(services);
  const ShareLinkSettings settings = share_link_settings();
  Json out = Json::array();
  // Links that fail normalisation are left out of the result, the rest keep their stored order,
  // and nothing is written back.
  for (const auto& link : stored.value()) {
    if (auto normalized = normalizeShareLink(link, now, settings.appScheme, settings.shareBaseUrl)) {
      out.push_back(*normalized);
    }
  }
  return out;
}

Status replaceShareLinks(Services& services, const Json& links) {
  if (!links.is_null() && !links.is_array()) return Status::InvalidArgument("share links must be a list");
  // The list is written as given, without normalisation, after the same array-or-null check.
  return write_list(services, kShareLinksKey, links);
}

// ---- screening scores ----

namespace {

// Dash-like characters (U+2010 to U+2015, U+2212, U+FE58, U+FE63, U+FF0D) become "-"; trimmed
// and upper-cased.
std::string scale_name(const std::string& raw) {
  // UTF-8 encodings of the dash characters listed above; each one is replaced wherever it occurs.
  static const char* const kDashes[] = {"\u2010", "\u2011", "\u2012", "\u2013", "\u2014", "\u2015",
                                        "\u2212", "\uFE58", "\uFE63", "\uFF0D"};
  std::string text = raw;
  for (const char* dash : kDashes) {
    const std::string needle = dash;
    // The next search starts just past the inserted hyphen, which is shorter than the multi-byte
    // dash it replaced: "phq–9 " with an en dash becomes "PHQ-9".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      text.replace(at, needle.size(), "-");
    }
  }
  text = trimmed(text);
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Compares the normalised name with the table keys, so "gad-7" and "GAD–7" both find GAD-7; the
// pointer refers into the static table.
const ScreeningDefinition* find_definition(const std::string& key) {
  const std::string name = scale_name(key);
  for (const auto& definition : screening_definitions()) {
    if (definition.key == name) return &definition;
  }
  return nullptr;
}

// The standard-scale index of an answer, or -1.
int standard_index(const Json& answer) {
  if (!answer.is_string()) return -1;
  const std::string text = lower(trimmed(answer.get<std::string>()));
  const auto& options = standard_scale_options();
  // The answer is trimmed and lower-cased first, so " Nearly Every Day " gives 3.
  auto found = std::find(options.begin(), options.end(), text);
  return found == options.end() ? -1 : static_cast<int>(found - options.begin());
}

bool answered(const Json& value) {
  // Numbers, booleans and objects count as answered even when they are 0 or false; only null,
  // blank text and empty arrays do not.
  if (value.is_null()) return false;
  if (value.is_string()) return !trimmed(value.get<std::string>()).empty();
  if (value.is_array()) return !value.empty();
  return true;
}

std::string answer_text(const Json& value) {
  // Non-strings use their JSON text, so an answer of 2 looks up the scoreMap key "2" and true
  // looks up "true".
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

std::string group_of(const Json& block, const Json& groups) {
  // A block's own scoreGroup wins over the group map, and "" means the block is not scored.
  std::string explicit_group = trimmed(text_of(member(block, "scoreGroup")));
  if (!explicit_group.empty()) return explicit_group;
  std::string id = text_of(member(block, "id"));
  return groups.is_object() && groups.contains(id) ? text_of(groups[id]) : "";
}

std::string definition_text(Services& services, const ScreeningDefinition& definition, const std::string& rest) {
  // For PHQ-9 with rest "guidance", the key is
  // therapyforms.fill.screening.definitions.phq_9.guidance.
  return i18n::t(services, "therapyforms.fill.screening.definitions." + definition.textKey + "." + rest);
}

}  // namespace

// Looks the key up through scale_name, so spelling variants work, and turns the table entry into
// JSON with band ids such as "0_4" and empty template keys as null.
std::optional<Json> getScreeningDefinition(const std::string& key) {
  const ScreeningDefinition* definition = find_definition(key);
  if (!definition) return std::nullopt;
  Json bands = Json::array();
  for (const auto& band : definition->bands) {
    Json resources = Json::array();
    for (const auto& resource : band.resources) {
      resources.push_back({{"id", resource.id},
                           {"templateKey", resource.templateKey.empty() ? Json(nullptr) : Json(resource.templateKey)}});
    }
    bands.push_back({{"id", std::to_string(band.min) + "_" + std::to_string(band.max)},
                     {"min", band.min},
                     {"max", band.max},
                     {"resources", resources}});
  }
  return Json{{"key", definition->key},
              {"textKey", definition->textKey},
              {"max", definition->max},
              {"positiveAt", definition->positiveAt},
              {"bands", bands}};
}

bool optionsMatchStandard(const Json& options) {
  // Requires exactly four options that match the standard scale in order, ignoring case and
  // surrounding white space; a reordered list does not match.
  if (!options.is_array() || options.size() != standard_scale_options().size()) return false;
  for (size_t i = 0; i < options.size(); ++i) {
    if (!options[i].is_string() || lower(trimmed(options[i].get<std::string>())) != standard_scale_options()[i]) {
      return false;
    }
  }
  return true;
}

Json inferScreeningGroups(const Json& blocks) {
  std::vector<std::string> ids;
  for (const auto& block : blocks.is_array() ? blocks : Json::array()) {
    // Only radio and dropdown blocks with the standard options count, and a missing id is recorded
    // as "".
    if (!one_of(member(block, "type"), {"radio", "dropdown"}) || !optionsMatchStandard(member(block, "options"))) continue;
    ids.push_back(text_of(member(block, "id")));
  }
  Json groups = Json::object();
  // The count alone decides: 9 such blocks are all grouped as PHQ-9, 7 as GAD-7, and any other
  // count gives no groups.
  const char* scale = ids.size() == 9 ? "PHQ-9" : ids.size() == 7 ? "GAD-7" : nullptr;
  if (scale) {
    for (const auto& id : ids) groups[id] = scale;
  }
  return groups;
}

Json computeScoresForEntry(const Json& form, const Json& values, const std::optional<Json>& groups_given) {
  const Json blocks = member(form, "blocks").is_array() ? form["blocks"] : Json::array();
  // Groups passed in replace inference entirely, though a block's own scoreGroup still takes
  // precedence.
  const Json groups = groups_given ? *groups_given : inferScreeningGroups(blocks);
  Json scores = Json::object();
  for (const auto& block : blocks) {
    const std::string group = group_of(block, groups);
    if (group.empty()) continue;
    const Json score_map = member(block, "scoreMap");
    const bool standard = optionsMatchStandard(member(block, "options"));
    // Sums are kept as doubles so fractional scoreMap points add up; whole results are turned back
    // into integers at the end.
    if (!scores.contains(group)) scores[group] = {{"total", 0.0}, {"max", 0.0}, {"items", 0}, {"answered", 0}};
    Json& score = scores[group];
    const Json value = member(values, text_of(member(block, "id")).c_str());
    const bool is_answered = answered(value);
    score["items"] = score["items"].get<int>() + 1;
    if (is_answered) score["answered"] = score["answered"].get<int>() + 1;
    double points = 0;
    double most = 0;
    if (score_map.is_object()) {
      Json mapped = member(score_map, answer_text(value).c_str());
      // With a scoreMap, an answer scores points only when it is answered and maps to a finite
      // number; an unmapped answer scores 0. The block's maximum is the largest finite value in
      // the map, never below 0.
      if (is_answered && mapped.is_number() && std::isfinite(mapped.get<double>())) points = mapped.get<double>();
      for (const auto& [answer, worth] : score_map.items()) {
        if (worth.is_number() && std::isfinite(worth.get<double>())) most = std::max(most, worth.get<double>());
      }
    } else if (standard) {
      // Without a scoreMap, the standard scale scores the answer's position (0 to 3), an
      // unrecognised answer scores 0, and 3 is added to the maximum. A block with neither still
      // counts as an item but adds nothing to total or max.
      points = is_answered ? std::max(0, standard_index(value)) : 0;
      most = 3;
    }
    score["total"] = score["total"].get<double>() + points;
    score["max"] = score["max"].get<double>() + most;
  }
  for (auto& [group, score] : scores.items()) {
    for (const char* field : {"total", "max"}) {
      double number = score[field].get<double>();
      // Whole numbers are stored as integers: nine PHQ-9 items answered "several days" give total
      // 9 and max 27, not 9.0 and 27.0, while 4.5 stays a double.
      if (number == std::floor(number)) score[field] = static_cast<int64_t>(number);
    }
  }
  return scores;
}

Json summarizeScoresForEntry(Services& services, const Json& form, const Json& values, const std::optional<Json>& groups_given) {
  const Json blocks = member(form, "blocks").is_array() ? form["blocks"] : Json::array();
  // Groups are resolved once and passed on, so computeScoresForEntry does not infer them a second
  // time.
  const Json groups = groups_given ? *groups_given : inferScreeningGroups(blocks);
  const Json scores = computeScoresForEntry(form, values, groups);
  Json summaries = Json::object();
  for (const auto& [group, score] : scores.items()) {
    const double max = score["max"].get<double>();
    // Groups whose maximum is 0, such as grouped blocks that are neither mapped nor standard, get
    // no summary.
    if (!(max > 0)) continue;
    const double total = score["total"].get<double>();
    const ScreeningDefinition* definition = find_definition(group);
    // percent is total over max, clamped to 0 to 1. canonicalKey is the table key or, for an
    // unknown scale, the normalised group name. Fields that only a known scale can fill start as
    // null.
    Json summary = {{"key", group},
                    {"canonicalKey", definition ? definition->key : scale_name(group)},
                    {"total", score["total"]},
                    {"max", score["max"]},
                    {"items", score["items"]},
                    {"answered", score["answered"]},
                    {"percent", std::clamp(total / max, 0.0, 1.0)},
                    {"severityLabel", nullptr},
                    {"interpretation", nullptr},
                    {"guidance", nullptr},
                    {"positive", nullptr},
                    {"range", nullptr},
                    {"resources", nullptr},
                    {"previousTotal", nullptr},
                    {"changeFromPrevious", nullptr},
                    {"rollingAverage", nullptr},
                    {"rollingWindow", nullptr},
                    {"trendDirection", nullptr},
                    {"extras", nullptr}};
    if (definition) {
      // The band is chosen from the total clamped to the scale's range, with the last band as
      // fallback: a PHQ-9 total of 30 clamps to 27 and lands in 20_27.
      const double clamped = std::clamp(total, 0.0, static_cast<double>(definition->max));
      const ScreeningBand* band = &definition->bands.back();
      for (const auto& candidate : definition->bands) {
        if (clamped >= candidate.min && clamped <= candidate.max) {
          band = &candidate;
          break;
        }
      }
      const std::string band_id = std::to_string(band->min) + "_" + std::to_string(band->max);
      const std::string label = definition_text(services, *definition, "bands." + band_id + ".label");
      const std::string detail = definition_text(services, *definition, "bands." + band_id + ".detail");
      summary["severityLabel"] = label;
      // Without a translated detail, the interpretation is the label followed by the range, as in
      // "label (10-14)".
      summary["interpretation"] =
          !detail.empty() ? detail : label + " (" + std::to_string(band->min) + "-" + std::to_string(band->max) + ")";
      summary["guidance"] = definition_text(services, *definition, "guidance");
      // positive compares the unclamped total with the table's threshold.
      summary["positive"] = total >= definition->positiveAt;
      summary["range"] = {{"min", band->min}, {"max", band->max}};
      Json resources = Json::array();
      for (const auto& resource : band->resources) {
        resources.push_back({{"id", resource.id},
                             {"title", definition_text(services, *definition, "resources." + resource.id + ".title")},
                             {"description", definition_text(services, *definition, "resources." + resource.id + ".description")},
                             {"templateKey", resource.templateKey.empty() ? Json(nullptr) : Json(resource.templateKey)}});
      }
      summary["resources"] = resources;
    }
    // PHQ-9 extras count the radio items of a PHQ-9 group answered at "more than half the days" or
    // higher, and note whether block id "1" or "2" is among them. Five or more with one of those
    // sets mddSuggested; two to four sets otherSyndromeSuggested.
    if (summary["canonicalKey"] == "PHQ-9") {
      int count = 0;
      bool item_one_or_two = false;
      for (const auto& block : blocks) {
        if (member(block, "type") != Json("radio") || scale_name(group_of(block, groups)) != "PHQ-9") continue;
        const std::string id = text_of(member(block, "id"));
        if (standard_index(member(values, id.c_str())) >= 2) {
          ++count;
          if (id == "1" || id == "2") item_one_or_two = true;
        }
      }
      // The difficulty answer is read from the value under id "difficulty"; only "very difficult"
      // or "extremely difficult", in any case, raise functionalImpairmentFlag.
      Json difficulty = text_or_null(member(values, "difficulty"));
      std::string difficulty_lower = difficulty.is_string() ? lower(difficulty.get<std::string>()) : "";
      // Triage uses the raw total: 4 gives less_than_5, 9 gives between_5_9, and 10 gives
      // greater_than_9.
      const char* triage = total < 5 ? "less_than_5" : total <= 9 ? "between_5_9" : "greater_than_9";
      const ScreeningDefinition* phq9 = find_definition("PHQ-9");
      // siFlag is set when the value under id "9" is any standard answer above "not at all";
      // siResponse holds that answer's text, or null.
      Json item_nine = member(values, "9");
      summary["extras"] = {
          {"symptomCountGE2", count},
          {"item1or2GE2", item_one_or_two},
          {"mddSuggested", count >= 5 && item_one_or_two},
          {"otherSyndromeSuggested", count >= 2 && count <= 4 && item_one_or_two},
          {"difficultyResponse", difficulty},
          {"functionalImpairmentFlag", difficulty_lower == "very difficult" || difficulty_lower == "extremely difficult"},
          {"ahsTriageBand", definition_text(services, *phq9, std::string("triage.") + triage + ".band")},
          {"ahsTriageAction", definition_text(services, *phq9, std::string("triage.") + triage + ".action")},
          {"siFlag", standard_index(item_nine) >= 1},
          {"siResponse", item_nine.is_null() ? Json(nullptr) : Json(answer_text(item_nine))}};
    }
    // Summaries are keyed by the group name as the form uses it, not by the canonical key.
    summaries[group] = summary;
  }
  return summaries;
}

}  // namespace ivra::journals
