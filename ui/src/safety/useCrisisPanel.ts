// When the chat shows the crisis panel: after a message the risk check marks as a crisis (the
// panel then stays until the person closes it), and whenever the person asks for it. Crisis chips
// (the texts the core lists) open the panel instead of being sent.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { call } from "../bridge/client";
import type { ChatMessage } from "../bridge/operations";

export function sameChip(a: string, b: string): boolean {
  return a.trim().toLocaleLowerCase() === b.trim().toLocaleLowerCase();
}

// The chips of the free chat's safety turn, when it is the latest message.
export function safetyTurnChips(messages: ChatMessage[]): string[] {
  const last = messages[messages.length - 1];
  if (!last || last.role !== "assistant" || last["safetyTurn"] !== true) return [];
  const chips: unknown = last["chips"];
  if (!Array.isArray(chips)) return [];
  return chips.filter((chip): chip is string => typeof chip === "string" && chip.trim() !== "");
}

export function useCrisisPanel(messages: ChatMessage[], typing: boolean) {
  const [visible, setVisible] = useState(false);
  const [crisisChips, setCrisisChips] = useState<string[]>([]);
  const assessed = useRef<string | null>(null);

  useEffect(() => {
    call("conversation.getIvraCrisisChips")
      .then(setCrisisChips)
      .catch(() => setCrisisChips([]));
  }, []);

  const lastUser = useMemo(
    () => [...messages].reverse().find((message) => message.role === "user" && !message.id.startsWith("pending-")),
    [messages],
  );
  useEffect(() => {
    if (typing || !lastUser || assessed.current === lastUser.id) return;
    assessed.current = lastUser.id;
    call("conversation.assessIvraConversationRisk", lastUser.text)
      .then((risk) => {
        if (risk.crisis) setVisible(true);
      })
      .catch(() => {});
  }, [lastUser, typing]);

  const open = useCallback(() => setVisible(true), []);
  const close = useCallback(() => setVisible(false), []);
  const isCrisisChip = useCallback((chip: string) => crisisChips.some((known) => sameChip(known, chip)), [crisisChips]);
  const safetyChips = useMemo(() => safetyTurnChips(messages), [messages]);
  return { visible, open, close, isCrisisChip, safetyChips };
}
