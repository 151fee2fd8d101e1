// The memory preview of the chat's "What Ivra remembers" panel, refreshed when the window gains
// focus, after every turn and after every memory action. A stale answer is replaced by the next.
import { useCallback, useEffect, useRef, useState } from "react";
import { call } from "../../bridge/client";
import type { MemoryPreview } from "../../bridge/operations";

export function useMemoryPreview(threadId: string | null, topicKey: string, topicTitle: string, turnCount: number) {
  const [preview, setPreview] = useState<MemoryPreview | null>(null);
  const latest = useRef(0);

  const refresh = useCallback(async () => {
    if (!threadId) return;
    const ticket = ++latest.current;
    const answer = await call("conversation.loadIvraChatMemoryPreview", threadId, { topicKey, topicTitle }).catch(() => null);
    if (answer && ticket === latest.current) setPreview(answer);
  }, [threadId, topicKey, topicTitle]);

  useEffect(() => {
    void refresh();
  }, [refresh, turnCount]);

  useEffect(() => {
    const onFocus = () => void refresh();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [refresh]);

  return { preview, refresh };
}
