// The cloud synchronisation on the bridge: "account.<name>".
#include "memory/continuity_mirror.h"
#include "runtime/operations.h"
#include "services/signin/auth_client.h"
#include "runtime/services.h"
#include "services/documents/documents_client.h"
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

// The profile-and-sync step after sign-in runs the whole sync; it hears which required modules
// failed.
struct SyncStart {
  SyncStart() {
    account::authHooks().runCloudSyncForUser = [](Services& services, const std::string& uid, bool force,
                                                  std::function<void(std::vector<std::string>)> done) {
      runCloudSyncForUser(services, uid, force, [done](Json result) {
        std::vector<std::string> failed;
        for (const auto& module : result["requiredFailedModules"]) {
          if (module.is_string()) failed.push_back(module.get<std::string>());
        }
        done(std::move(failed));
      });
    };
  }
};
const SyncStart kSyncStart;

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
  // [] -> {signedIn, otherAccount}: whether this device's memory, journals or forms were last
  // synchronised with an account other than the signed-in one (then nothing of them moves until
  // the person brings them in).
  table.add("account.getLocalSyncOwnership", [](Services& services, const Json&) -> Result<Json> {
    auto uid = documents::signed_in_user_id(services);
    if (!uid) return Json{{"signedIn", false}, {"otherAccount", false}};
    auto owner = localSyncAccount(services);
    if (!owner.ok()) return owner.status();
    std::string memory_owner = memory::ivraContinuityAccount(services);
    bool other = (!owner.value().empty() && owner.value() != *uid) || (!memory_owner.empty() && memory_owner != *uid);
    return Json{{"signedIn", true}, {"otherAccount", other}};
  });
  table.add("account.claimLocalSyncDataForCurrentUser", [](Services& services, const Json&) -> Result<Json> {
    return as_json(claimLocalSyncDataForCurrentUser(services));
  });
}

}  // namespace ivra::sync
