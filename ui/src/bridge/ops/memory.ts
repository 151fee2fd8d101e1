// The memory control centre's operations.
declare module "../operations" {
  interface MemoryLine {
    key: string;
    text: string;
    priority: string;
    sensitivity: string;
    recordType: string;
    source: string;
    updatedAt: number;
  }
  interface ArchivedMemoryEntry {
    id: string;
    key: string;
    text: string;
    summary: string;
    chunkId: string;
    updatedAt: number;
    importance: number;
    isLive: boolean;
    isPinnedLive: boolean;
    record: Json;
  }
  interface MemoryControlCentre {
    pinned: MemoryLine[];
    remembered: MemoryLine[];
    pending: MemoryLine[];
    archived: ArchivedMemoryEntry[];
    archivedCount: number;
    archiveStats: {
      threadCount: number;
      chunkCount: number;
      archivedMessageCount: number;
      latest: { title: string; summary: string } | null;
    };
    syncStatus: ContinuitySyncStatus;
    syncAvailable: boolean;
  }
  interface ContinuitySyncStatus {
    state: string;
    lastUploadAt?: number;
    lastDownloadAt?: number;
    lastError?: string;
  }
  interface Operations {
    "memory.loadIvraMemoryControlCentre": { params: [query: string]; result: MemoryControlCentre };
    "memory.approveIvraPendingMemory": { params: [text: string]; result: MemoryChanges };
    "memory.rejectIvraPendingMemory": { params: [text: string]; result: MemoryChanges };
    "memory.replaceIvraContinuityMemory": { params: [oldText: string, newText: string]; result: MemoryChanges };
    "memory.restoreIvraArchivedContinuityMemory": { params: [target: Json, options: { pin: boolean }]; result: MemoryChanges };
    "memory.rebuildIvraContinuitySemanticIndex": { params: [meta: Json]; result: Json };
    "memory.syncIvraContinuityForCurrentUser": { params: [options: { force: boolean }]; result: ContinuitySyncStatus };
  }
}
export {};
