// Backups, the chats export and the app lock. File operations take no path from the page: the
// host asks with its own dialogs and answers null when the person cancels.
import "../operations";

declare module "../operations" {
  interface Operations {
    "account.exportBackupJson": { params: []; result: string | null };
    "account.exportIvraChatsJson": { params: []; result: string | null };
    "account.exportIvraChatsPdf": { params: []; result: string | null };
    "account.loadBackupFromUri": {
      params: [];
      result: { createdAt: string; version: number; keyCount: number; threadCount: number } | null;
    };
    "account.restorePendingBackup": { params: []; result: { restored: number; keys: string[] } };
    "account.getAppLockState": {
      params: [];
      result: {
        enabled: boolean;
        hasCode: boolean;
        kind: "pin" | "password" | null;
        timeoutMinutes: number;
        biometricEnabled: boolean;
        attempts: number;
        nextAllowedAt: number;
        retryInMs: number;
        locked: boolean;
      };
    };
    "account.setAppLockCode": { params: [code: string, kind: string]; result: { ok: boolean; kind: string } };
    "account.verifyAppLockCode": { params: [code: string]; result: AppLockCheck };
    "account.removeAppLock": { params: [code: string]; result: AppLockCheck };
    "account.checkAppLockCode": {
      params: [code: string, kind: string];
      result: { score: number; kind: string; problem: string | null };
    };
    "account.setAppLockTimeoutMinutes": { params: [minutes: number]; result: number };
    "account.noteAppActivity": { params: []; result: null };
    "account.checkAppLock": { params: []; result: boolean };
    "account.lockAppNow": { params: []; result: boolean };
  }
}

export interface AppLockCheck {
  ok: boolean;
  reason?: "incorrect" | "locked" | "no_code";
  attempts?: number;
  retryInMs?: number;
  kind?: string;
}
