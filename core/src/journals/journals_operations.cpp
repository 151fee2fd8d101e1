// The journal stores and therapy forms on the bridge: "tools.<name>".
#include "journals/journal_stores.h"
#include "journals/therapy_forms.h"
#include "runtime/operations.h"
#include "runtime/services.h"

namespace ivra::journals {

namespace {

// A failed write answers its error; success answers JSON null.
Result<Json> as_json(Status status) {
  if (!status.ok()) return status;
  return Json(nullptr);
}

// An optional object argument: null when absent, InvalidArgument for another type.
Result<std::optional<Json>> optional_object(const Json& params, size_t index, const char* name) {
  Args args(params);
  // Absent gives an empty optional; present but not an object is rejected with the argument's
  // name.
  if (!args.has(index)) return std::optional<Json>();
  if (!args.at(index).is_object()) return Status::InvalidArgument(std::string(name) + " must be an object");
  return std::optional<Json>(args.at(index));
}

// Unlike optional_object, absence gives an empty object, so a missing form or values is scored as
// {}.
Result<Json> object_argument(const Json& params, size_t index, const char* name) {
  Args args(params);
  if (!args.has(index)) return Json::object();
  if (!args.at(index).is_object()) return Status::InvalidArgument(std::string(name) + " must be an object");
  return args.at(index);
}

}  // namespace

IVRA_REGISTER_OPERATIONS(ops) {
  // A stored value that is not a list reaches the caller as the Corruption error.
  ops.add("tools.getJournalEntries", [](Services& s, const Json&) -> Result<Json> { return getJournalEntries(s); });
  ops.add("tools.replaceJournalEntries",
          [](Services& s, const Json& p) -> Result<Json> { return as_json(replaceJournalEntries(s, Args(p).at(0))); });
  ops.add("tools.loadDailyJournalEntriesRaw",
          [](Services& s, const Json&) -> Result<Json> { return loadDailyJournalEntriesRaw(s); });
  ops.add("tools.saveDailyJournalEntriesRaw",
          [](Services& s, const Json& p) -> Result<Json> { return as_json(saveDailyJournalEntriesRaw(s, Args(p).at(0))); });
  ops.add("tools.migrateDailyJournalEntriesV2", [](Services& s, const Json&) -> Result<Json> {
    auto migration = migrateDailyJournalEntriesV2(s);
    if (!migration.ok()) return migration.status();
    // Answers {changed, entries}; a failed read, write or commit rejects instead.
    return migration.value().to_json();
  });

  ops.add("tools.listCustomForms", [](Services& s, const Json&) -> Result<Json> { return listCustomForms(s); });
  ops.add("tools.replaceCustomFormsRaw",
          [](Services& s, const Json& p) -> Result<Json> { return as_json(replaceCustomFormsRaw(s, Args(p).at(0))); });
  ops.add("tools.listDeletedCustomFormTombstones",
          [](Services& s, const Json&) -> Result<Json> { return listDeletedCustomFormTombstones(s); });
  ops.add("tools.replaceDeletedCustomFormTombstones", [](Services& s, const Json& p) -> Result<Json> {
    return as_json(replaceDeletedCustomFormTombstones(s, Args(p).at(0)));
  });
  ops.add("tools.listSubmissions", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    // With no argument, all submissions are listed; when an argument is given, it must be a string
    // form id.
    if (!args.has(0)) return listSubmissions(s);
    auto form_id = args.string(0);
    if (!form_id.ok()) return form_id.status();
    return listSubmissions(s, form_id.value());
  });
  ops.add("tools.replaceSubmissionsRaw",
          [](Services& s, const Json& p) -> Result<Json> { return as_json(replaceSubmissionsRaw(s, Args(p).at(0))); });
  ops.add("tools.listDeletedSubmissionTombstones",
          [](Services& s, const Json&) -> Result<Json> { return listDeletedSubmissionTombstones(s); });
  ops.add("tools.replaceDeletedSubmissionTombstones", [](Services& s, const Json& p) -> Result<Json> {
    return as_json(replaceDeletedSubmissionTombstones(s, Args(p).at(0)));
  });

  // [form, values, groups?]
  ops.add("tools.summarizeScoresForEntry", [](Services& s, const Json& p) -> Result<Json> {
    auto form = object_argument(p, 0, "form");
    auto values = object_argument(p, 1, "values");
    auto groups = optional_object(p, 2, "groups");
    if (!form.ok()) return form.status();
    if (!values.ok()) return values.status();
    // All three arguments are parsed first, and the errors are reported in the order form, values,
    // groups.
    if (!groups.ok()) return groups.status();
    // Only this scoring call receives Services; computeScoresForEntry below is called without
    // them.
    return summarizeScoresForEntry(s, form.value(), values.value(), groups.value());
  });
  ops.add("tools.computeScoresForEntry", [](Services&, const Json& p) -> Result<Json> {
    auto form = object_argument(p, 0, "form");
    auto values = object_argument(p, 1, "values");
    auto groups = optional_object(p, 2, "groups");
    if (!form.ok()) return form.status();
    if (!values.ok()) return values.status();
    if (!groups.ok()) return groups.status();
    return computeScoresForEntry(form.value(), values.value(), groups.value());
  });
  ops.add("tools.inferScreeningGroups", [](Services&, const Json& p) -> Result<Json> {
    Args args(p);
    // A missing blocks argument becomes an empty list; a present non-list is rejected.
    if (args.has(0) && !args.at(0).is_array()) return Status::InvalidArgument("blocks must be a list");
    return inferScreeningGroups(args.has(0) ? args.at(0) : Json::array());
  });
  ops.add("tools.optionsMatchStandard",
          [](Services&, const Json& p) -> Result<Json> { return Json(optionsMatchStandard(Args(p).at(0))); });
  ops.add("tools.getScreeningDefinition", [](Services&, const Json& p) -> Result<Json> {
    auto key = Args(p).string(0);
    if (!key.ok()) return key.status();
    auto definition = getScreeningDefinition(key.value());
    // An unknown key answers null instead of an error.
    return definition ? *definition : Json(nullptr);
  });
}

}  // namespace ivra::journals
