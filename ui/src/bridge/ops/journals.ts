// Journals, therapy forms and the cloud synchronisation. No screen shows them: other applications
// of the account write the records, and the core keeps them in step across devices.

/** The outcome of one synchronisation run. */
export interface CloudSyncResult {
  ok: boolean;
  skipped: boolean;
  hasFailures: boolean;
  failedModules: string[];
  requiredFailedModules: string[];
  results: { module: string; ok: boolean; required: boolean; error: string | null }[];
}

/** A screening score summary of one scale in one submission. */
export interface ScreeningScoreSummary {
  key: string;
  canonicalKey: string;
  total: number;
  max: number;
  items: number;
  answered: number;
  percent: number;
  severityLabel: string | null;
  interpretation: string | null;
  guidance: string | null;
  positive: boolean | null;
  range: { min: number; max: number } | null;
  resources: { id: string; title: string; description: string; templateKey: string | null }[] | null;
  extras: Record<string, unknown> | null;
}

declare module "../operations" {
  interface Operations {
    "tools.getJournalEntries": { params: []; result: Json[] };
    "tools.replaceJournalEntries": { params: [Json[] | null]; result: null };
    "tools.loadDailyJournalEntriesRaw": { params: []; result: Json[] };
    "tools.saveDailyJournalEntriesRaw": { params: [Json[] | null]; result: null };
    "tools.migrateDailyJournalEntriesV2": { params: []; result: { changed: boolean; entries: Json[] } };
    "tools.listCustomForms": { params: []; result: Json[] };
    "tools.replaceCustomFormsRaw": { params: [Json[] | null]; result: null };
    "tools.listDeletedCustomFormTombstones": { params: []; result: { id: string; deletedAt: string }[] };
    "tools.replaceDeletedCustomFormTombstones": { params: [{ id: string; deletedAt: string }[] | null]; result: null };
    "tools.listSubmissions": { params: [] | [string]; result: Json[] };
    "tools.replaceSubmissionsRaw": { params: [Json[] | null]; result: null };
    "tools.listDeletedSubmissionTombstones": { params: []; result: { id: string; deletedAt: string }[] };
    "tools.replaceDeletedSubmissionTombstones": { params: [{ id: string; deletedAt: string }[] | null]; result: null };
    "tools.summarizeScoresForEntry": {
      params: [Json, Json] | [Json, Json, Record<string, string>];
      result: Record<string, ScreeningScoreSummary>;
    };
    "tools.computeScoresForEntry": {
      params: [Json, Json] | [Json, Json, Record<string, string>];
      result: Record<string, { total: number; max: number; items: number; answered: number }>;
    };
    "tools.inferScreeningGroups": { params: [Json[]]; result: Record<string, string> };
    "tools.optionsMatchStandard": { params: [Json]; result: boolean };
    "tools.getScreeningDefinition": { params: [string]; result: Json | null };
    "tools.syncTherapyFormsShareLinksForUser": { params: []; result: null };
    "account.runCloudSyncForUser": { params: [string | null] | [string | null, { force?: boolean }]; result: CloudSyncResult };
    "account.syncThoughtJournalForUser": { params: [string]; result: null };
    "account.syncDailyJournalForUser": { params: [string]; result: null };
    "account.syncTherapyFormsForUser": { params: [string]; result: null };
    "account.getLocalSyncAccount": { params: []; result: string | null };
    "account.claimLocalSyncDataForCurrentUser": { params: []; result: null };
    "account.getLocalSyncOwnership": { params: []; result: { signedIn: boolean; otherAccount: boolean } };
  }
}
export {};
