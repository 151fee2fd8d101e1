// The cloud synchronisation on the bridge: "account.<name>".
#include "runtime/operations.h"
#include "runtime/services.h"
#include "sync/cloud_sync.h"

namespace ivra::sync {

namespace {

Result<Json> as_json(Status status) {
  if (!status.ok()) return status;
  return Json(nullptr);
}

// A module run for [uid].
void add_module(OperationTable& table, const char* name,
                void (*module)(Services&, const std::string&, ModuleDone)) {
  table.add_async(name, [module](Services& services, const Json& params, Completion done) {
    auto uid = Args(params).string(0);
    if (!uid.ok()) return done(uid.status());
    module(services, uid.value(), [done](Status status) { done(as_json(status)); });
  });
}

}  // namespace

IVRA_REGISTER_OPERATIONS(table) {
  table.add_async("tools.syncTherapyFormsShareLinksForUser", [](Services& s, const Json&, Completion done) {
    syncTherapyFormsShareLinksForUser(s, [done](Status status) { done(as_json(status)); });
  });
  // [uid, {force}]
  table.add_async("account.runCloudSyncForUser", [](Services& services, const Json& params, Completion done) {
    Args args(params);
    if (args.has(0) && !args.at(0).is_string()) return done(Status::InvalidArgument("uid must be text"));
    if (args.has(1) && !args.at(1).is_object()) return done(Status::InvalidArgument("options must be an object"));
    Json options = args.object_or_empty(1);
    if (options.contains("force") && !options["force"].is_boolean() && !options["force"].is_null()) {
      return done(Status::InvalidArgument("force must be true or false"));
    }
    runCloudSyncForUser(services, args.string_or(0, ""), options.value("force", Json(false)) == Json(true),
                        [done](Json result) { done(std::move(result)); });
  });
  add_module(table, "account.syncThoughtJournalForUser", syncThoughtJournalForUser);
  add_module(table, "account.syncDailyJournalForUser", syncDailyJournalForUser);
  add_module(table, "account.syncTherapyFormsForUser", syncTherapyFormsForUser);
  // The account this device's journals and forms were last synchronised with, or null.
  table.add("account.getLocalSyncAccount", [](Services& services, const Json&) -> Result<Json> {
    auto owner = localSyncAccount(services);
    if (!owner.ok()) return owner.status();
    return owner.value().empty() ? Json(nullptr) : Json(owner.value());
  });
  table.add("account.claimLocalSyncDataForCurrentUser", [](Services& services, const Json&) -> Result<Json> {
    return as_json(claimLocalSyncDataForCurrentUser(services));
  });
}

}  // namespace ivra::sync
