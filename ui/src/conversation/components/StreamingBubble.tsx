// Ivra's reply while it streams in: the same bubble as a stored reply, filling as pieces arrive.
import type { ChatMessage } from "../../bridge/operations";
import { MessageBubble } from "./MessageBubble";

export function StreamingBubble({ text }: { text: string }) {
  const message: ChatMessage = { id: "streaming-reply", role: "assistant", text, ts: Date.now(), streaming: true };
  return (
    <div className="ivra-chat-streaming" aria-live="polite" data-streaming="true">
      <MessageBubble message={message} firstOfRun lastOfRun showTime={false} onToggleTime={() => undefined} onOpenMenu={() => undefined} />
    </div>
  );
}
