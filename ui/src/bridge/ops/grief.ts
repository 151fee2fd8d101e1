// Grief remembrance: profiles of a loss, their cards, readiness and the reply preview.
declare module "../operations" {
  interface GriefCard {
    id: string;
    type: string;
    title: string;
    content: string;
    createdAt: number;
    updatedAt: number;
    source: string;
  }
  interface GriefProfile {
    id: string;
    lossType: string;
    label: string;
    roleOrRelation: string;
    speciesOrCategory: string;
    whatTheyMeant: string;
    mentionPreference: string;
    datePreference: string;
    memoryInvitationPreference: string;
    acuteWavePreference: string;
    cards: GriefCard[];
    syncedLines: string[];
    createdAt: number;
    updatedAt: number;
    lastSyncedAt: number;
  }
  interface GriefStore {
    version: number;
    profiles: GriefProfile[];
    activeProfileId: string;
    updatedAt: number;
  }
  interface GriefReadiness {
    status: string;
    label: string;
    score: number;
    completedCount: number;
    totalCount: number;
    missingLabels: string[];
    items: { key: string; label: string; done: boolean }[];
  }
  interface GriefReplyPreview {
    lane: string;
    supportingLines: string[];
    sampleReply: string;
    [field: string]: Json;
  }
  interface GriefTables {
    lossTypes: { value: string; label: string; description: string; icon: string }[];
    cardTypes: {
      type: string;
      label: string;
      shortLabel: string;
      group: string;
      prompt: string;
      placeholder: string;
      description: string;
      icon: string;
    }[];
    groups: { key: string; label: string }[];
    lanes: { key: string; label: string; previewLabel: string; cardPriority: string[] }[];
  }
  interface GriefOverview {
    profiles: { profile: GriefProfile; title: string; readiness: GriefReadiness; lines: string[] }[];
    activeProfileId: string;
    counters: { profiles: number; ready: number; grounded: number };
    hasUsableProfile: boolean;
    activeReadinessHint: string;
  }
  // The editor's save: "needs_content" stores nothing; "saved_locally" kept the profile but its
  // memory lines did not all reach continuity (`syncError` says why).
  interface GriefSaveAnswer {
    outcome: "saved" | "saved_locally" | "needs_content";
    profile: GriefProfile;
    store?: GriefStore;
    syncError?: string;
  }
  interface Operations {
    "tools.getGriefRemembranceTables": { params: []; result: GriefTables };
    "tools.loadGriefRemembranceStore": { params: []; result: GriefStore };
    "tools.getGriefRemembranceOverview": { params: []; result: GriefOverview };
    "tools.upsertGriefRemembranceProfile": { params: [profile: GriefProfile]; result: GriefStore };
    "tools.deleteGriefRemembranceProfile": { params: [id: string]; result: GriefStore };
    "tools.createEmptyGriefRemembranceProfile": { params: [lossType: string]; result: GriefProfile };
    "tools.createEmptyGriefRemembranceCard": {
      params: [type: string, fields?: { title?: string; content?: string }];
      result: GriefCard;
    };
    "tools.buildGriefRemembranceProfileTitle": { params: [profile: GriefProfile]; result: string };
    "tools.hasMeaningfulGriefRemembranceProfileContent": { params: [profile: GriefProfile]; result: boolean };
    "tools.getGriefRemembranceReadiness": { params: [profile: GriefProfile]; result: GriefReadiness };
    "tools.buildGriefRemembranceReplyPreview": { params: [profile: GriefProfile, lane: string]; result: GriefReplyPreview };
    "tools.syncGriefRemembranceProfileToContinuity": { params: [profile: GriefProfile]; result: GriefSaveAnswer };
  }
}
export {};
