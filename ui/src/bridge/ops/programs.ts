// Guided programs and the Check-ins tab.
declare module "../operations" {
  interface EvidenceRow {
    key: string;
    label: string;
    met: boolean;
    value: string;
  }
  interface ProgramPauseBlock {
    title: string;
    reason: string;
    safeNextMove: string | null;
  }
  interface ProgramPanel {
    programId: string;
    stepId: string;
    title: string;
    stepLine: string;
    stepCounter: string;
    syncLabel: string;
    progress: number;
    status: string;
    statusLabel: string;
    summary: string;
    hint: string | null;
    recapSummary: string | null;
    outcome: string | null;
    outcomeTitle: string;
    pause: ProgramPauseBlock | null;
    evidenceTitle: string;
    evidence: EvidenceRow[];
    stillNeeded: string | null;
    nextStep: string;
    buttons: { action: "begin" | "complete" | "pause" | "restart"; label: string }[];
    completed: boolean;
    active: boolean;
    ready: boolean;
    blockedBySafety: boolean;
    expandLabel: string;
    collapseLabel: string;
    workingLabel: string;
  }
  interface ProgramThreadView {
    binding: Json;
    program: { id: string; title: string; topicKey: string } | null;
    progress: Json;
    panel: ProgramPanel | null;
    focusComposer?: boolean;
  }
  interface ProgramStripCard {
    programId: string;
    topicKey: string;
    title: string;
    description: string;
    icon: string;
    color: string | null;
    statusChip: { label: string; color: string | null };
    meta: string;
    action: "start" | "continue" | "review";
    actionLabel: string;
  }
  interface QuickCheckInCard {
    key: string;
    topicKey: string;
    title: string;
    desc: string;
    icon: string;
    color: string | null;
  }
  interface ProgramSheet {
    programId: string;
    topicKey: string;
    title: string;
    description: string;
    closeLabel: string;
    started: boolean;
    completed: boolean;
    card: { icon: string; color: string | null; line: string; summary: string; recapSummary: string | null };
    current: {
      status: string;
      statusLabel: string;
      syncLabel: string;
      outcome: string | null;
      outcomeTitle: string;
      pause: ProgramPauseBlock | null;
      evidenceTitle: string;
      evidence: EvidenceRow[];
      blockedBySafety: boolean;
      ready: boolean;
    } | null;
    stepsProgress: string;
    steps: { id: string; dayLabel: string; title: string; summary: string; chip: string; chipLabel: string }[];
    actions: { action: "complete" | "pause" | "restart"; label: string }[];
    footer: { label: string; nextStep: string | null };
  }
  interface ProgramCompletion {
    status: "completed" | "blocked" | "not_found";
    progress: Json;
    check: { ready: boolean; missingEvidence: string[]; blockedBySafety: boolean; reason?: string; confidence: number };
  }
  interface ProgramHomeCard {
    programId: string;
    title: string;
    topicKey: string;
    completed: boolean;
    summary: string;
    nextStep: string;
    stepId: string;
    stepTitle: string;
    threadSummary: string;
    completedCount: number;
    progress: string;
  }
  interface Operations {
    "checkins.loadIvraCheckInsTab": {
      params: [];
      result: { quickCards: QuickCheckInCard[]; programs: ProgramStripCard[]; programCount: number };
    };
    "checkins.openIvraCheckInThread": { params: [options: { [field: string]: string }]; result: ChatRouteParams };
    "checkins.openIvraProgramStepThread": { params: [programId: string]; result: ChatRouteParams };
    "programs.loadIvraProgramSheet": { params: [programId: string]; result: ProgramSheet };
    "programs.completeIvraProgramStep": { params: [programId: string]; result: ProgramCompletion };
    "programs.pauseIvraProgram": { params: [programId: string]; result: Json };
    "programs.resetIvraProgram": { params: [programId: string]; result: Json };
    "programs.bindIvraProgramThread": {
      params: [threadId: string, route: { [field: string]: string }];
      result: ProgramThreadView;
    };
    "programs.loadIvraProgramThreadView": { params: [threadId: string]; result: ProgramThreadView };
    "programs.beginIvraProgramStepInChat": { params: [threadId: string]; result: ProgramThreadView };
    "programs.completeIvraProgramStepInChat": { params: [threadId: string]; result: ProgramThreadView };
    "programs.pauseIvraProgramInChat": { params: [threadId: string]; result: ProgramThreadView };
    "programs.restartIvraProgramInChat": { params: [threadId: string]; result: ProgramThreadView };
    "programs.buildIvraProgramHomeCard": { params: []; result: ProgramHomeCard | null };
  }
}
export {};
