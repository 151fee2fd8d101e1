// In a venting thread the person's own bubbles are coloured by mood: red when the text holds more
// negative than positive words, blue otherwise. The core judges each text once; the verdicts are
// kept per message id.
import { useEffect, useState } from "react";
import { call } from "../../bridge/client";
import type { ChatMessage } from "../../bridge/operations";

export type VentingMood = "red" | "blue";

export const VENTING_COLORS: Record<VentingMood, string> = { red: "#DC2626", blue: "#2563EB" };

export function ventingMood(verdict: string): VentingMood {
  return verdict === "negative" ? "red" : "blue";
}

// The person's messages whose mood is not known yet.
export function messagesToJudge(messages: ChatMessage[], known: Record<string, VentingMood>): ChatMessage[] {
  return messages.filter((message) => message.role === "user" && !(message.id in known) && !message.id.startsWith("pending-"));
}

export function useVentingMoods(topicKey: string, messages: ChatMessage[]): Record<string, VentingMood> {
  const [moods, setMoods] = useState<Record<string, VentingMood>>({});
  const venting = topicKey === "venting";
  useEffect(() => {
    if (!venting) return;
    const pending = messagesToJudge(messages, moods);
    if (pending.length === 0) return;
    let live = true;
    call("conversation.classifyIvraTextSentiments", pending.map((message) => message.text ?? ""))
      .then((verdicts) => {
        if (!live) return;
        setMoods((current) => {
          const next = { ...current };
          pending.forEach((message, index) => {
            next[message.id] = ventingMood(verdicts[index] ?? "");
          });
          return next;
        });
      })
      // Without a verdict the bubble keeps the usual colour.
      .catch(() => null);
    return () => {
      live = false;
    };
  }, [venting, messages, moods]);
  return venting ? moods : {};
}
