// Tells the core how a visit to a chat goes: the visit starts when the chat screen is shown or
// the window regains focus, and ends when it is left or the window loses focus. The core keeps the
// counters and turns them into reply tuning.
import { useEffect, useRef } from "react";
import { call } from "../../bridge/client";

interface VisitMessage {
  role: string;
}

// Whether Ivra replied during the visit, and whether the person wrote again after that first reply.
export function visitOutcome(messages: VisitMessage[], startCount: number) {
  const fresh = messages.slice(startCount);
  const firstReply = fresh.findIndex((message) => message.role === "assistant");
  return {
    hadFirstReply: firstReply >= 0,
    userFollowedUpAfterFirst: firstReply >= 0 && fresh.slice(firstReply + 1).some((message) => message.role === "user"),
  };
}

export function useEngagementTracking(topicKey: string | null, messages: VisitMessage[]) {
  const latest = useRef(messages);
  latest.current = messages;
  useEffect(() => {
    if (topicKey === null) return;
    let startCount = -1;
    const start = () => {
      if (startCount >= 0) return;
      startCount = latest.current.length;
      call("conversation.trackIvraSessionStart", topicKey).catch(() => null);
    };
    const end = () => {
      if (startCount < 0) return;
      const outcome = visitOutcome(latest.current, startCount);
      startCount = -1;
      call("conversation.trackIvraSessionEnd", { topicKey, ...outcome }).catch(() => null);
    };
    start();
    window.addEventListener("focus", start);
    window.addEventListener("blur", end);
    return () => {
      window.removeEventListener("focus", start);
      window.removeEventListener("blur", end);
      end();
    };
  }, [topicKey]);
}
