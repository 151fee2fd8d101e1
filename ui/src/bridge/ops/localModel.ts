// "AI replies" operations: which generator writes Ivra's replies, the local model's address,
// model list and connection test, and the Stop of a reply that is still streaming.
export interface IvraAiRepliesSettings {
  provider: "maker" | "local" | "none";
  savedProvider: string | null;
  source: "settings" | "environment" | "file" | "cloud" | "none";
  url: string;
  model: string;
  loopback: boolean;
  endpointError: string | null;
  makerAvailable: boolean;
  consentDeclined: boolean;
  hasApiKey: boolean;
  limits: { firstTokenSeconds: number; idleSeconds: number; totalSeconds: number };
}

export interface IvraAiRepliesChoice {
  provider: "maker" | "local" | "none";
  url?: string;
  model?: string;
  apiKey?: string;
  clearApiKey?: boolean;
  firstTokenSeconds?: number;
  idleSeconds?: number;
  totalSeconds?: number;
}

// A piece of a reply as it streams in (event "conversation.replyDelta").
export interface IvraReplyDelta {
  threadId: string;
  delta: string;
}

declare module "../operations" {
  interface Operations {
    "conversation.getIvraAiRepliesSettings": { params: []; result: IvraAiRepliesSettings };
    "conversation.saveIvraAiRepliesSettings": { params: [IvraAiRepliesChoice]; result: IvraAiRepliesSettings };
    "conversation.listIvraLocalModels": { params: [{ url?: string }]; result: { models: string[]; error: string | null } };
    "conversation.testIvraAiRepliesConnection": {
      params: [{ provider?: string; url?: string; model?: string }];
      result: { ok: boolean; lines: string[] };
    };
    "conversation.stopIvraReply": { params: [threadId: string]; result: boolean };
  }
}
export {};
