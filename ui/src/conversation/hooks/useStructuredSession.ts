// The structured session of a thread whose topic runs one: its card, the chips for the next
// answer and the card's expanded state (stored by the core when the person toggles it).
import { useCallback, useEffect, useRef, useState } from "react";
import { call } from "../../bridge/client";
import type { StructuredSessionCard } from "../../bridge/operations";

export function useStructuredSession(threadId: string | null, topicKey: string, active: boolean, turnCount: number) {
  const [card, setCard] = useState<StructuredSessionCard | null>(null);
  const [chips, setChips] = useState<string[]>([]);
  const [expanded, setExpanded] = useState(false);
  const opened = useRef(false);

  // Read again after every turn: the stage, the chips and the recap move with the answers.
  useEffect(() => {
    if (!threadId || !active) return;
    let current = true;
    call("conversation.openStructuredSession", threadId, topicKey)
      .then((view) => {
        if (!current) return;
        setCard(view.card);
        setChips(view.chips);
        if (!opened.current) {
          opened.current = true;
          setExpanded(view.expanded);
        }
      })
      .catch(() => {});
    return () => {
      current = false;
    };
  }, [threadId, topicKey, active, turnCount]);

  const toggle = useCallback(() => {
    if (!threadId) return;
    const next = !expanded;
    setExpanded(next);
    call("conversation.toggleStructuredSessionCard", threadId, topicKey, !next).catch(() => {});
  }, [threadId, topicKey, expanded]);

  return { card, chips, expanded, toggle };
}
