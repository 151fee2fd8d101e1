// The reply that is still arriving for one thread: the pieces the core announces
// ("conversation.replyDelta") joined, from the send until the turn ends. Stop asks the core to
// close the request; the part shown is then stored as Ivra's message, marked interrupted.
import { useCallback, useEffect, useRef, useState } from "react";
import { call, onCoreEvent } from "../../bridge/client";

export interface StreamingReply {
  text: string;
  stop: () => void;
}

// Joins the pieces of one thread's events, in order; other threads' pieces are ignored.
export function appendDelta(current: string, threadId: string | null, data: unknown): string {
  if (!threadId || !data || typeof data !== "object" || Array.isArray(data)) return current;
  const record = data as { threadId?: unknown; delta?: unknown };
  if (record.threadId !== threadId || typeof record.delta !== "string") return current;
  return current + record.delta;
}

export function useStreamingReply(threadId: string | null, running: boolean): StreamingReply {
  const [text, setText] = useState("");
  const id = useRef(threadId);
  id.current = threadId;

  useEffect(() => onCoreEvent("conversation.replyDelta", (data) => setText((current) => appendDelta(current, id.current, data))), []);
  // A new turn starts empty; the stored message replaces the streamed one when the turn ends.
  useEffect(() => {
    if (!running) setText("");
  }, [running]);

  const stop = useCallback(() => {
    if (id.current) void call("conversation.stopIvraReply", id.current).catch(() => false);
  }, []);
  return { text: running ? text : "", stop };
}
