// Reminders wait while a chat is in front of the person. Each time the chat screen gains focus (it
// opens, or the window comes back to the front) the visit counts as activity, the follow-up planned
// after Ivra's last reply is cancelled, and the check-in moves on past this visit.
import { useEffect } from "react";
import { call } from "../bridge/client";

type ReminderStep =
  | ["checkins.recordIvraActivity", "open"]
  | ["checkins.cancelIvraFollowupReminder"]
  | ["checkins.scheduleIvraSmartCheckinReminder"];

export type InvokeStep = (...step: ReminderStep) => Promise<unknown>;

const invokeCore: InvokeStep = (method: ReminderStep[0], ...params: unknown[]) =>
  (call as (method: string, ...params: unknown[]) => Promise<unknown>)(method, ...params);

// The steps run in order (the check-in is planned from the activity just recorded); one that fails
// does not stop the next.
export async function noteChatFocus(invoke: InvokeStep = invokeCore): Promise<void> {
  const steps: ReminderStep[] = [
    ["checkins.recordIvraActivity", "open"],
    ["checkins.cancelIvraFollowupReminder"],
    ["checkins.scheduleIvraSmartCheckinReminder"],
  ];
  for (const step of steps) await invoke(...step).catch(() => null);
}

interface VisibleDocument extends EventTarget {
  visibilityState: string;
}

// Calls `onFocus` now (the chat opened in front of the person) and again each time the chat comes
// back after the window lost focus or the page was hidden; a return that brings both a focus and a
// visibility change counts once. Returns the function that stops watching.
export function watchChatFocus(win: EventTarget, doc: VisibleDocument, onFocus: () => void): () => void {
  let inFront = true;
  const gain = () => {
    if (inFront) return;
    inFront = true;
    onFocus();
  };
  const lose = () => {
    inFront = false;
  };
  const visibility = () => (doc.visibilityState === "visible" ? gain() : lose());
  onFocus();
  win.addEventListener("focus", gain);
  win.addEventListener("blur", lose);
  doc.addEventListener("visibilitychange", visibility);
  return () => {
    win.removeEventListener("focus", gain);
    win.removeEventListener("blur", lose);
    doc.removeEventListener("visibilitychange", visibility);
  };
}

// For the chat screen: watches while a thread is open; another thread counts as a new visit.
export function useChatReminderFocus(threadId: string | null) {
  useEffect(() => {
    if (threadId === null) return;
    let queue = Promise.resolve();
    return watchChatFocus(window, document, () => {
      queue = queue.then(() => noteChatFocus());
    });
  }, [threadId]);
}
