// The risk detector, the crisis lines and the host's outside-address opener.
export interface CrisisLine {
  name: string;
  phone?: string;
  url?: string;
  hours?: string;
}
export interface CrisisCountry {
  code: string;
  emergency: string;
  lines: CrisisLine[];
}
export interface CrisisSupport {
  region: string;
  regionSource: "stored" | "locale" | "none";
  country: CrisisCountry | null;
  countries: string[];
  generalEmergency: string[];
}
export interface ConversationRisk {
  riskFlags: string[];
  programRiskFlags: string[];
  safetyStatus: "clear" | "caution" | "pause" | "emergency";
  crisis: boolean;
}

declare module "../operations" {
  interface Operations {
    "conversation.assessIvraConversationRisk": { params: [text: string]; result: ConversationRisk };
    "conversation.getIvraCrisisChips": { params: []; result: string[] };
    "conversation.getIvraCrisisSupport": { params: []; result: CrisisSupport };
    "conversation.setIvraCrisisRegion": { params: [code: string]; result: CrisisSupport };
    "frame.openOutsideAddress": { params: [address: string]; result: { opened: boolean } };
    "programs.assessIvraProgramSafety": {
      params: [program: Json, step: Json, latestUserMessage: string, proposedFlags: Json, proposedStatus: Json];
      result: Json;
    };
  }
}
export {};
