// Sending one message and telling apart what a failed send left behind. The core commits the
// person's message before it asks for a reply, so a send can fail with nothing stored (the text
// must go back to the person) or after the message was stored (only the reply is missing).
import { call } from "../bridge/client";
import type { ChatMessage } from "../bridge/operations";

export interface SendRequest {
  threadId: string;
  text: string;
  topicKey?: string;
  topicTitle?: string;
  imageUri?: string;
}

export type SendOutcome =
  // The message and its turn were stored.
  | { status: "sent" }
  // Nothing was stored: the text (and photo) are handed back so that nothing typed is lost.
  | { status: "unsent"; text: string; imageUri?: string }
  // The message was stored, but the turn did not finish (no reply was stored, or the core said
  // the reply failed).
  | { status: "unanswered" };

export interface SendResult {
  outcome: SendOutcome;
  // What the store holds after the attempt; null when it could not be read.
  messages: ChatMessage[] | null;
}

// Whether `after` holds the person's message that was not in `before` (same text and photo).
export function holdsSentMessage(before: ChatMessage[], after: ChatMessage[], request: SendRequest): boolean {
  const known = new Set(before.map((message) => message.id));
  return after.some(
    (message) =>
      !known.has(message.id) &&
      message.role === "user" &&
      message.text.trim() === request.text.trim() &&
      (message.imageUri ?? "") === (request.imageUri ?? ""),
  );
}

// Sends one message as a single record and reads back what the store holds. `before` is the list
// the screen showed when the person sent, without the pending bubble.
export async function sendChatMessage(request: SendRequest, before: ChatMessage[]): Promise<SendResult> {
  let failed = false;
  let answered = true;
  try {
    const result = await call("conversation.sendMessage", {
      threadId: request.threadId,
      text: request.text,
      ...(request.topicKey ? { topicKey: request.topicKey } : {}),
      ...(request.topicTitle ? { topicTitle: request.topicTitle } : {}),
      ...(request.imageUri ? { imageUri: request.imageUri } : {}),
    });
    // The message was kept, but its reply could not be made or kept.
    answered = !result?.replyError;
  } catch {
    failed = true;
  }
  const messages = await call("conversation.loadThreadMessages", request.threadId).catch(() => null);
  if (!failed) return { outcome: { status: answered ? "sent" : "unanswered" }, messages };
  // When the list cannot be read it is unknown whether the message was kept; handing the text
  // back is the safe side (a message sent twice is better than one lost).
  if (messages && holdsSentMessage(before, messages, request)) return { outcome: { status: "unanswered" }, messages };
  return {
    outcome: { status: "unsent", text: request.text, ...(request.imageUri ? { imageUri: request.imageUri } : {}) },
    messages,
  };
}

// The composer after a send came back unsent: the unsent text first, then whatever the person
// typed while the turn ran, so that neither is lost.
export function restoreUnsentDraft(unsent: string, current: string): string {
  const text = unsent.trim();
  if (!text) return current;
  if (!current.trim()) return text;
  if (current.trim() === text) return current;
  return `${text}\n${current}`;
}
