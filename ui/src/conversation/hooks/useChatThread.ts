// One open thread of the chat screen: its messages, the running turn and the replies that the
// core announces. Every rule (which thread, the greeting, storing, replies) is the core's.
import { useCallback, useEffect, useRef, useState } from "react";
import { BridgeError, call, onCoreEvent } from "../../bridge/client";
import type { ChatMessage, Json, OpenedChatThread } from "../../bridge/operations";
import { sendChatMessage, type SendOutcome } from "../sending";

export interface ChatRoute {
  uuid?: string;
  topicKey?: string;
  topicTitle?: string;
  launchMessage?: string;
  programId?: string;
  programStepId?: string;
}

export function chatRouteFromParams(params: { [key: string]: Json }): ChatRoute {
  const text = (value: Json | undefined) => (typeof value === "string" && value ? value : undefined);
  return {
    uuid: text(params.uuid) ?? text(params.threadId),
    topicKey: text(params.topicKey),
    topicTitle: text(params.topicTitle),
    launchMessage: text(params.launchMessage),
    programId: text(params.programId),
    programStepId: text(params.programStepId),
  };
}

export interface ChatThreadState {
  thread: OpenedChatThread | null;
  messages: ChatMessage[];
  typing: boolean;
  failed: boolean;
  // The chat's stored messages could not be read; they were left as they are.
  unreadable: boolean;
  send: (text: string, imageUri?: string) => Promise<SendOutcome | null>;
  deleteMessage: (messageId: string) => Promise<void>;
  reload: () => Promise<void>;
}

export function useChatThread(route: ChatRoute): ChatThreadState {
  const [thread, setThread] = useState<OpenedChatThread | null>(null);
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [typing, setTyping] = useState(false);
  const [failed, setFailed] = useState(false);
  const [unreadable, setUnreadable] = useState(false);
  const threadId = useRef<string | null>(null);
  const typingRef = useRef(false);
  const messagesRef = useRef(messages);
  messagesRef.current = messages;

  useEffect(() => {
    let cancelled = false;
    call("conversation.openIvraChatThread", { ...route })
      .then((opened) => {
        if (cancelled) return;
        threadId.current = opened.threadId;
        setThread(opened);
        setMessages(opened.messages);
      })
      .catch((error: unknown) => {
        if (cancelled) return;
        setFailed(true);
        setUnreadable(error instanceof BridgeError && error.code === "corruption");
      });
    return () => {
      cancelled = true;
    };
    // The route of one screen instance never changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const reload = useCallback(async () => {
    const id = threadId.current;
    if (!id) return;
    const stored = await call("conversation.loadThreadMessages", id).catch(() => null);
    if (stored && threadId.current === id) setMessages(stored);
  }, []);

  // Replies (and any other change to this thread's messages) arrive as core events.
  useEffect(
    () =>
      onCoreEvent("conversation.messagesChanged", (data) => {
        const id = data && typeof data === "object" && !Array.isArray(data) ? data["threadId"] : null;
        if (id === threadId.current) void reload();
      }),
    [reload],
  );

  // Sends one message. Answers how it went, or null when nothing was sent (no text, no thread or
  // a turn already running). A message that was not stored never stays on screen as if sent.
  const send = useCallback(
    async (raw: string, imageUri?: string): Promise<SendOutcome | null> => {
      const text = raw.trim();
      const id = threadId.current;
      if ((!text && !imageUri) || !id || typingRef.current) return null;
      typingRef.current = true;
      setTyping(true);
      const before = messagesRef.current;
      // Shown at once; the stored record replaces it when the core has written it.
      const pending: ChatMessage = { id: `pending-${Date.now()}`, role: "user", text, ts: Date.now(), ...(imageUri ? { imageUri } : {}) };
      setMessages((current) => [...current, pending]);
      try {
        const { outcome, messages: stored } = await sendChatMessage(
          { threadId: id, text, topicKey: thread?.topicKey || undefined, topicTitle: thread?.topicTitle || undefined, imageUri },
          before,
        );
        if (threadId.current === id) {
          if (stored) setMessages(stored);
          else if (outcome.status !== "sent") setMessages((current) => current.filter((message) => message.id !== pending.id));
        }
        return outcome;
      } finally {
        typingRef.current = false;
        setTyping(false);
      }
    },
    [thread],
  );

  const deleteMessage = useCallback(async (messageId: string) => {
    const id = threadId.current;
    if (!id) return;
    const kept = await call("conversation.deleteIvraChatMessage", id, messageId).catch(() => null);
    if (kept && threadId.current === id) setMessages(kept);
  }, []);

  return { thread, messages, typing, failed, unreadable, send, deleteMessage, reload };
}
