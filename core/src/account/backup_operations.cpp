// Bridge operations of backups, the chats export and the app lock. Operations that read or write a
// file take the path in an options record; the window's host answers the page's calls of them with
// its own file dialogs and never passes on a path from the page.
#include "account/app_lock.h"
#include "account/backup.h"
#include "account/chats_export.h"
#include "frame/app_lock_gate.h"
#include "frame/i18n/i18n.h"
#include "frame/store/key_catalogue.h"
#include "runtime/operations.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"

namespace ivra::account {

namespace {

// The backup picked for a restore, kept between the preview and the person's confirmation.
struct PendingRestore {
  std::optional<Json> backup;
};

Result<std::string> path_option(const Json& params) {
  Json options = Args(params).object_or_empty(0);
  if (!options.is_object()) return Status::InvalidArgument("the first argument must be an options record {\"path\": ...}");
  auto path = options.find("path");
  if (path == options.end() || !path->is_string() || path->get<std::string>().empty()) {
    return Status::InvalidArgument("a file path is needed: {\"path\": \"/folder/file\"}");
  }
  return path->get<std::string>();
}

// The path given as the first argument, either as a text or as {"path": ...}.
Result<std::string> path_argument(const Json& params) {
  Args args(params);
  if (args.has(0) && args.at(0).is_string()) return args.at(0).get<std::string>();
  return path_option(params);
}

}  // namespace

IVRA_REGISTER_OPERATIONS(table) {
  table.add("account.buildBackup", [](Services& services, const Json&) -> Result<Json> { return buildBackup(services); });
  // [kind] with kind "backup", "chats_json" or "chats_pdf": {filename, title} for the save dialog,
  // or null when there is nothing to export.
  table.add("account.exportFileName", [](Services& services, const Json& params) -> Result<Json> {
    auto kind = Args(params).string(0);
    if (!kind.ok()) return kind.status();
    if (kind.value() == "backup") {
      return Json{{"filename", backupFileName(services)}, {"title", i18n::t(services, "settings.backup_button")}};
    }
    Result<Json> document = Json(nullptr);
    std::string title_key;
    if (kind.value() == "chats_json") {
      document = buildIvraChatsJsonDocument(services);
      title_key = "settings.ivra_export.button_json_short";
    } else if (kind.value() == "chats_pdf") {
      document = buildIvraChatsPdfDocument(services);
      title_key = "settings.ivra_export.button_pdf_short";
    } else {
      return Status::InvalidArgument("the kind must be \"backup\", \"chats_json\" or \"chats_pdf\"");
    }
    if (!document.ok()) return document.status();
    if (document.value().is_null()) return Json(nullptr);
    return Json{{"filename", document.value()["filename"]}, {"title", i18n::t(services, title_key)}};
  });
  table.add("account.exportBackupJson", [](Services& services, const Json& params) -> Result<Json> {
    auto path = path_option(params);
    if (!path.ok()) return path.status();
    return exportBackupJson(services, path.value());
  });
  table.add("account.buildIvraChatsJsonDocument",
            [](Services& services, const Json&) -> Result<Json> { return buildIvraChatsJsonDocument(services); });
  table.add("account.exportIvraChatsJson", [](Services& services, const Json& params) -> Result<Json> {
    auto path = path_option(params);
    if (!path.ok()) return path.status();
    return exportIvraChatsJson(services, path.value());
  });
  table.add("account.buildIvraChatsPdfDocument",
            [](Services& services, const Json&) -> Result<Json> { return buildIvraChatsPdfDocument(services); });
  // Printing needs the desktop's web view: the host answers this call itself.
  table.add("account.exportIvraChatsPdf", [](Services&, const Json&) -> Result<Json> {
    return Status::Unavailable("printing to PDF needs the desktop window");
  });
  // [path] -> {createdAt, version, keyCount, threadCount}; the checked backup is kept for
  // account.restorePendingBackup.
  table.add("account.loadBackupFromUri", [](Services& services, const Json& params) -> Result<Json> {
    auto path = path_argument(params);
    if (!path.ok()) return path.status();
    auto& pending = services.state<PendingRestore>();
    pending.backup.reset();
    auto backup = loadBackupFromUri(services, path.value());
    if (!backup.ok()) return backup.status();
    pending.backup = backup.value();
    return describeBackup(backup.value());
  });
  table.add("account.restorePendingBackup", [](Services& services, const Json&) -> Result<Json> {
    auto& pending = services.state<PendingRestore>();
    if (!pending.backup) return Status::NotFound("no backup file was chosen");
    Json backup = std::move(*pending.backup);
    pending.backup.reset();
    return restoreBackup(services, backup);
  });
  table.add("account.restoreBackup", [](Services& services, const Json& params) -> Result<Json> {
    Args args(params);
    if (!args.has(0) || !args.at(0).is_object()) return Status::InvalidArgument("the backup must be an object");
    return restoreBackup(services, args.at(0));
  });
  table.add("account.restoreBackupFromUri", [](Services& services, const Json& params) -> Result<Json> {
    auto path = path_argument(params);
    if (!path.ok()) return path.status();
    return restoreBackupFromUri(services, path.value());
  });

  table.add("account.getAppLockState", [](Services& services, const Json&) -> Result<Json> { return getAppLockState(services); });
  // [code, kind?]
  table.add("account.setAppLockCode", [](Services& services, const Json& params) -> Result<Json> {
    Args args(params);
    auto code = args.string(0);
    if (!code.ok()) return code.status();
    return setAppLockCode(services, code.value(), args.string_or(1, ""));
  });
  table.add("account.verifyAppLockCode", [](Services& services, const Json& params) -> Result<Json> {
    auto code = Args(params).string(0);
    if (!code.ok()) return code.status();
    return verifyAppLockCode(services, code.value());
  });
  table.add("account.removeAppLock", [](Services& services, const Json& params) -> Result<Json> {
    auto code = Args(params).string(0);
    if (!code.ok()) return code.status();
    return removeAppLock(services, code.value());
  });
  // [code, kind] -> {score, kind, problem}: what the wizard shows while the person types.
  table.add("account.checkAppLockCode", [](Services& services, const Json& params) -> Result<Json> {
    Args args(params);
    auto code = args.string(0);
    if (!code.ok()) return code.status();
    std::string kind = args.string_or(1, appLockCodeKind(code.value()));
    auto problem = appLockCodeProblem(code.value(), kind);
    return Json{{"score", kind == "password" ? appLockPasswordScore(code.value()) : 0},
                {"kind", kind},
                {"problem", problem ? Json(*problem) : Json(nullptr)}};
  });
  // [minutes]: 0, 1, 5 or 10.
  table.add("account.setAppLockTimeoutMinutes", [](Services& services, const Json& params) -> Result<Json> {
    auto minutes = Args(params).number(0);
    if (!minutes.ok()) return minutes.status();
    int value = static_cast<int>(minutes.value());
    if (value != minutes.value() || (value != 0 && value != 1 && value != 5 && value != 10)) {
      return Status::InvalidArgument("the auto-lock minutes must be 0, 1, 5 or 10");
    }
    IVRA_TRY_STATUS(frame::setAppLockTimeoutMinutes(services.store(), value));
    return Json(value);
  });
  table.add("account.noteAppActivity", [](Services& services, const Json&) -> Result<Json> {
    frame::noteAppActivity(services);
    return Json(nullptr);
  });
  // -> whether the lock screen must be shown now (after the auto-lock time without activity).
  table.add("account.checkAppLock",
            [](Services& services, const Json&) -> Result<Json> { return Json(frame::appLockRequired(services)); });
  table.add("account.lockAppNow", [](Services& services, const Json&) -> Result<Json> {
    frame::lockAppNow(services);
    return Json(frame::appLockRequired(services));
  });
}

}  // namespace ivra::account
