// The Settings rows "Create backup", "Restore backup" and "Export chats" (JSON and PDF). Each row
// has its own busy flag; the host asks where to save or what to open with the desktop's dialogs,
// and a cancelled dialog shows nothing. Outcomes, and every failure, are shown in one message.
import { useRef, useState } from "react";
import { call } from "../bridge/client";
import { useAppTheme, useI18n, useT } from "../frame/providers";
import { BUTTON_FILL } from "./AppLock";
import { MessageDialog, type Message } from "./parts";
import "./account.css";

type Action = "backup" | "restore" | "json" | "pdf";

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message.trim() : "";
}

export function BackupSettingsRows() {
  const t = useT();
  const { locale } = useI18n();
  const theme = useAppTheme();
  const [busy, setBusy] = useState<{ [action in Action]?: boolean }>({});
  const running = useRef<{ [action in Action]?: boolean }>({});
  const [message, setMessage] = useState<Message | null>(null);

  // Pressing a row again while it runs does nothing.
  const run = async (action: Action, work: () => Promise<void>) => {
    if (running.current[action]) return;
    running.current[action] = true;
    setBusy((current) => ({ ...current, [action]: true }));
    try {
      await work();
    } finally {
      running.current[action] = false;
      setBusy((current) => ({ ...current, [action]: false }));
    }
  };
  const error = (body: string) => setMessage({ title: t("alerts.error"), body });
  const success = (body: string) => setMessage({ title: t("alerts.success"), body });

  const createBackup = () =>
    run("backup", async () => {
      try {
        const path = await call("account.exportBackupJson");
        if (path) success(t("settings.backup_saved", { uri: path }));
      } catch {
        error(t("settings.backup_failed"));
      }
    });

  const exportChats = (format: "json" | "pdf") =>
    run(format, async () => {
      try {
        const path = await call(format === "json" ? "account.exportIvraChatsJson" : "account.exportIvraChatsPdf");
        if (path) success(t(format === "json" ? "settings.ivra_export.saved_json" : "settings.ivra_export.saved_pdf", { uri: path }));
        else error(t("settings.ivra_export.no_data"));
      } catch {
        error(t(format === "json" ? "settings.ivra_export.failed_json" : "settings.ivra_export.failed_pdf"));
      }
    });

  const restoreFailed = (failure: unknown) => error(messageOf(failure) || t("settings.backup_restore_failed"));

  const restore = () =>
    run("restore", async () => {
      try {
        const preview = await call("account.loadBackupFromUri");
        if (!preview) return;
        setMessage({
          title: t("settings.backup_restore_preview_title"),
          body: t("settings.backup_restore_preview", {
            date: preview.createdAt ? new Date(preview.createdAt).toLocaleString(locale || "en-US") : "—",
            count: preview.keyCount,
            threads: preview.threadCount,
          }),
          buttons: [
            { label: t("common.cancel"), tone: "plain", onPress: () => setMessage(null) },
            {
              label: t("settings.backup_restore_confirm"),
              onPress: () => {
                setMessage(null);
                void run("restore", async () => {
                  try {
                    await call("account.restorePendingBackup");
                    success(t("settings.backup_restore_success"));
                  } catch (failure) {
                    restoreFailed(failure);
                  }
                });
              },
            },
          ],
        });
      } catch (failure) {
        restoreFailed(failure);
      }
    });

  const row = (action: Action, label: string, busyLabel: string | null, onPress: () => void) => (
    <button
      data-row={action}
      aria-busy={busy[action] ? true : undefined}
      style={{ opacity: busy[action] ? 0.75 : 1 }}
      onClick={onPress}
    >
      {busy[action] && busyLabel ? busyLabel : label}
    </button>
  );

  return (
    <div className="ivra-backup-rows" style={{ color: theme.textPrimary }}>
      {row("backup", t("settings.backup_button"), t("settings.backup_button_busy"), () => void createBackup())}
      <small>{t("settings.ivra_export.group_title")}</small>
      {row("json", t("settings.ivra_export.button_json_short"), null, () => void exportChats("json"))}
      {row("pdf", t("settings.ivra_export.button_pdf_short"), null, () => void exportChats("pdf"))}
      {row("restore", t("settings.backup_restore_button"), t("settings.backup_restore_button_busy"), () => void restore())}
      <small>{t("settings.backup_restore_hint")}</small>
      <small>{t("settings.backup_hint")}</small>
      <small>{t("settings.backup_secure_warning")}</small>
      {message && (
        <MessageDialog message={message} tint={BUTTON_FILL} closeLabel={t("security_wizard.ok")} onClose={() => setMessage(null)} />
      )}
    </div>
  );
}
