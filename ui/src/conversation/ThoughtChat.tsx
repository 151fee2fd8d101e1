// The chat screen: one thread's messages, the composer with its tools (photo notes, context,
// reply tone, translate, plan), starters for a fresh thread, the structured session's card and
// chips, "What Ivra remembers", the message menu, the feedback prompt and the "Latest" button.
// The core opens, stores and answers.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { call, callOr } from "../bridge/client";
import type { ChatContextSettings, ChatPersona, ChatTone, Json, MemoryPreviewItem, StarterSet } from "../bridge/operations";
import { useIvraWebLayout } from "../frame/layout/WebLayout";
import { useNavigation, useRoute } from "../frame/navigation/navigation";
import { useGlobalCelebration } from "../frame/appearance/celebration";
import { useAppTheme, useI18n, useTextSize } from "../frame/providers";
import {
  assistantActionState,
  launchAlreadySent,
  launchMessageKey,
  manageMemoryRoute,
  previousRecordOf,
  sharedMemoryActionApplied,
  toastLine,
  type MemoryAction,
  sentenceStarterDraft,
} from "./chatTools";
import { Composer } from "./components/Composer";
import { ContextSheet } from "./components/ContextSheet";
import { Dialog } from "./components/Dialog";
import { MemoryPanel } from "./components/MemoryPanel";
import { PhotoNoteSheet, PhotoSourceSheet, PhotoViewer } from "./components/PhotoSheets";
import { SessionCard, SessionChips } from "./components/SessionCard";
import { Toast, type ToastState } from "./components/Toast";
import { ToolsSheet } from "./components/ToolsSheet";
import { CrisisPanel } from "../safety/CrisisPanel";
import { useCrisisPanel } from "../safety/useCrisisPanel";
import { useEngagementTracking } from "./hooks/useEngagement";
import { useChatReminderFocus } from "../reminders/chatFocus";
import { useMemoryPreview } from "./hooks/useMemoryPreview";
import { useStructuredSession } from "./hooks/useStructuredSession";
import { resizePhotoToJpeg } from "./photo";
import { MessageBubble } from "./components/MessageBubble";
import { MessagePatterns } from "./components/PatternCards";
import { useVentingMoods } from "./hooks/useVentingMoods";
import { ProgramPanel } from "../programs/ProgramPanel";
import { MessageMenu } from "./components/MessageMenu";
import { Starters } from "./components/Starters";
import { TypingRow } from "./components/TypingRow";
import { StreamingBubble } from "./components/StreamingBubble";
import { useStreamingReply } from "./hooks/useStreamingReply";
import { chatRouteFromParams, useChatThread } from "./hooks/useChatThread";
import { dayLabel, sameRun, startsNewDay } from "./messageLayout";
import { restoreUnsentDraft, type SendOutcome } from "./sending";
import "./chat.css";
import { GriefRemembranceChatCard, ManageMemoryProfileButton } from "../grief/GriefChatEntries";

export const AT_END_SLACK = 96;

// Launch messages already handled while the application runs.
const handledLaunches = new Set<string>();

async function copyText(text: string) {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // The clipboard interface may be refused outside a secure origin; fall back to a selection.
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  try {
    document.execCommand("copy");
  } finally {
    area.remove();
  }
}

export function ThoughtChat() {
  const route = useRoute();
  const navigation = useNavigation();
  const { t, locale } = useI18n();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const layout = useIvraWebLayout();
  const desktop = layout?.isDesktop ?? window.innerWidth >= 1024;
  const [chatRoute] = useState(() => chatRouteFromParams(route.params));
  const chat = useChatThread(chatRoute);
  const { thread, messages, typing } = chat;
  const crisis = useCrisisPanel(messages, typing);

  const [draft, setDraft] = useState("");
  const [shownTimes, setShownTimes] = useState<Set<string>>(new Set());
  const [menu, setMenu] = useState<{ id: string; x: number; y: number } | null>(null);
  const [atEnd, setAtEnd] = useState(true);
  const [unseen, setUnseen] = useState(0);
  const [starters, setStarters] = useState<StarterSet | null>(null);
  const [aidsMode, setAidsMode] = useState<"auto" | "show" | "hide">("hide");
  const [feedback, setFeedback] = useState(false);
  const listRef = useRef<HTMLDivElement>(null);
  const composerRef = useRef<HTMLTextAreaElement>(null);
  const menuOpener = useRef<HTMLElement | null>(null);
  const previousCount = useRef(0);
  const stickToEnd = useRef(true);

  const [tone, setTone] = useState<ChatTone>("gentle");
  const [toolsOpen, setToolsOpen] = useState(false);
  const [contextSettings, setContextSettings] = useState<ChatContextSettings | null>(null);
  const [photoSource, setPhotoSource] = useState(false);
  const [photoDraft, setPhotoDraft] = useState<{ preview: string; note: string } | null>(null);
  const [viewer, setViewer] = useState<string | null>(null);
  const [alert, setAlert] = useState<{ title: string; message: string } | null>(null);
  const [toast, setToast] = useState<ToastState | null>(null);
  const [working, setWorking] = useState(false);
  const [online, setOnline] = useState(() => navigator.onLine);
  const [memoryCollapsed, setMemoryCollapsed] = useState(true);
  const [forgetting, setForgetting] = useState<MemoryPreviewItem | null>(null);
  const [correcting, setCorrecting] = useState(false);
  const [thanked, setThanked] = useState(false);
  const toastCounter = useRef(0);

  const { celebrate } = useGlobalCelebration();
  // The first chat after onboarding opens with a confetti burst, once.
  useEffect(() => {
    callOr(false, "conversation.takeFirstChatCelebration").then((due) => {
      if (due) void celebrate({ confettiProps: { count: 120 } });
    });
  }, [celebrate]);

  const threadId = thread?.threadId ?? null;
  const streaming = useStreamingReply(threadId, typing);
  const hasUserMessage = messages.some((message) => message.role === "user");
  const startersApply = !!thread && !thread.structured && !hasUserMessage;
  const soloThread = !!thread && thread.entry?.threadType !== "duo" && !thread.entry?.programId;
  // Counts finished turns, so that what depends on the thread's answers is read again.
  const turnCount = typing || working ? -1 : messages.length;
  const session = useStructuredSession(threadId, thread?.normalizedTopicKey ?? "", !!thread?.structured, turnCount);
  // The one message bubble that takes the Tab key: the last one focused, else the newest. The arrow
  // keys, Home and End move between messages; Tab goes on to the composer.
  const [focusedMessage, setFocusedMessage] = useState<string | null>(null);
  const tabStopId =
    focusedMessage && messages.some((message) => message.id === focusedMessage) ? focusedMessage : (messages[messages.length - 1]?.id ?? null);
  const moveBetweenMessages = (event: React.KeyboardEvent<HTMLDivElement>) => {
    if (!["ArrowUp", "ArrowDown", "Home", "End"].includes(event.key)) return;
    const bubbles = [...(listRef.current?.querySelectorAll<HTMLElement>(".ivra-chat-bubble") ?? [])];
    const at = bubbles.indexOf(document.activeElement as HTMLElement);
    if (at < 0) return;
    event.preventDefault();
    const last = bubbles.length - 1;
    const next =
      event.key === "Home" ? 0 : event.key === "End" ? last : Math.max(0, Math.min(last, at + (event.key === "ArrowUp" ? -1 : 1)));
    bubbles[next].focus();
    bubbles[next].scrollIntoView?.({ block: "nearest" });
  };
  // Whether this thread's session was already finished the first time its card showed: its recap
  // then starts folded, since the person has seen it before.
  const firstStage = useRef<{ threadId: string | null; stage: string | null }>({ threadId: null, stage: null });
  const finishedWhenOpened = (stage: string) => {
    if (firstStage.current.threadId !== threadId) firstStage.current = { threadId, stage };
    return firstStage.current.stage === "complete";
  };
  const memory = useMemoryPreview(threadId, thread?.topicKey ?? "", thread?.topicTitle ?? "", turnCount);
  const actions = assistantActionState(messages, online);
  useEngagementTracking(thread ? thread.normalizedTopicKey ?? thread.topicKey ?? "" : null, messages);
  useChatReminderFocus(threadId);
  const ventingMoods = useVentingMoods(thread ? thread.normalizedTopicKey ?? thread.topicKey ?? "" : "", messages);

  useEffect(() => {
    const update = () => setOnline(navigator.onLine);
    window.addEventListener("online", update);
    window.addEventListener("offline", update);
    return () => {
      window.removeEventListener("online", update);
      window.removeEventListener("offline", update);
    };
  }, []);

  // The reply tone is shown on the tools sheet; the core holds it for every chat.
  useEffect(() => {
    if (!threadId) return;
    call("conversation.loadIvraChatContextSettings", threadId).catch(() => null).then((settings) => settings && setTone(settings.tone));
  }, [threadId]);

  const showToast = useCallback((text: string, options: { action?: { label: string; run: () => void }; error?: boolean } = {}) => {
    toastCounter.current += 1;
    setToast({ id: toastCounter.current, text, error: options.error, actionLabel: options.action?.label, onAction: options.action?.run });
  }, []);
  const showError = useCallback((text: string) => showToast(text, { error: true }), [showToast]);
  const hideToast = useCallback(() => setToast(null), []);

  // Starters: the local set at once, then a refined set when the core can get one.
  useEffect(() => {
    if (!thread || !startersApply) return;
    let current = true;
    const request = { topicKey: thread.topicKey, topicTitle: thread.topicTitle };
    call("conversation.buildIvraConversationStarters", request)
      .then((set) => {
        if (!current) return;
        setStarters(set);
        if (set.needsRefinement) {
          call("conversation.refineIvraConversationStarters", request)
            .then((refined) => current && setStarters(refined))
            .catch(() => {});
        }
      })
      .catch(() => {});
    return () => {
      current = false;
    };
  }, [thread, startersApply]);

  useEffect(() => {
    if (!threadId) return;
    callOr("hide" as const, "conversation.resolveIvraPromptAidsMode", threadId).then(setAidsMode);
  }, [threadId, hasUserMessage]);

  useEffect(() => {
    if (!threadId || typing) return;
    callOr(false, "conversation.shouldShowIvraFeedbackPrompt", threadId).then(setFeedback);
  }, [threadId, messages, typing]);

  // New messages follow the end only while the list is at the end; otherwise they are counted.
  useLayoutEffect(() => {
    const list = listRef.current;
    const added = messages.length - previousCount.current;
    previousCount.current = messages.length;
    if (!list) return;
    if (stickToEnd.current) {
      list.scrollTop = list.scrollHeight;
    } else if (added > 0) {
      setUnseen((count) => count + added);
    }
  }, [messages, typing, feedback]);

  const scrollToEnd = useCallback(() => {
    const list = listRef.current;
    stickToEnd.current = true;
    setAtEnd(true);
    setUnseen(0);
    if (list) list.scrollTo({ top: list.scrollHeight });
  }, []);

  const onScroll = () => {
    const list = listRef.current;
    if (!list) return;
    const end = list.scrollHeight - (list.scrollTop + list.clientHeight) <= AT_END_SLACK;
    stickToEnd.current = end;
    setAtEnd(end);
    if (end) setUnseen(0);
  };

  // A send that stored nothing is reported and its text goes back into the composer; one whose
  // message was stored but got no answer is reported too.
  const reportSend = useCallback(
    (outcome: SendOutcome | null) => {
      if (outcome?.status === "unsent") showError(t("ivra.thoughtChat.errors.sendFailed"));
      else if (outcome?.status === "unanswered") showError(t("ivra.thoughtChat.errors.replyFailed"));
    },
    [showError, t],
  );

  const send = useCallback(
    async (text: string) => {
      scrollToEnd();
      const outcome = await chat.send(text);
      // Not sent at all (a turn was still running) or not stored: the words stay with the person.
      if (outcome === null || outcome.status === "unsent") setDraft((current) => restoreUnsentDraft(text, current));
      reportSend(outcome);
    },
    [chat, scrollToEnd, reportSend],
  );

  const sendDraft = () => {
    const text = draft;
    if (!text.trim() || typing) return;
    setDraft("");
    void send(text);
  };

  const pickStarter = (text: string) => {
    if (typing || !threadId) {
      setDraft(text);
      composerRef.current?.focus();
      return;
    }
    void send(text);
  };

  // A screen opened with a launch message (a guided mode) sends it once, when the thread is loaded.
  useEffect(() => {
    const text = chatRoute.launchMessage?.trim();
    if (!text || chatRoute.programId || !thread || typing) return;
    const key = launchMessageKey(thread.threadId, chatRoute.programStepId, text);
    if (handledLaunches.has(key)) return;
    handledLaunches.add(key);
    if (!launchAlreadySent(messages, text)) void send(text);
  }, [chatRoute, thread, typing, messages, send]);

  const toggleAids = () => {
    const next = aidsMode === "hide" ? "show" : "hide";
    setAidsMode(next);
    call("conversation.setIvraPromptAidsMode", next).catch(() => {});
  };

  const react = async (value: "up" | "down") => {
    if (!threadId) return;
    setFeedback(false);
    setThanked(true);
    await call("conversation.setThreadReaction", threadId, value).catch(() => null);
    const topicKey = thread?.normalizedTopicKey ?? thread?.topicKey ?? "";
    call("conversation.trackIvraSatisfaction", { topicKey, reaction: value }).catch(() => null);
  };

  const chooseTone = (value: ChatTone) => {
    setTone(value);
    call("conversation.setIvraChatTone", value).catch(() => {});
  };

  const openContext = async () => {
    setToolsOpen(false);
    const settings = await call("conversation.loadIvraChatContextSettings", threadId ?? "").catch(() => null);
    if (settings) setContextSettings(settings);
  };

  // Save closes the sheet whether or not the write succeeded; the next opening shows what is stored.
  const saveContext = async (value: { notes: string; boundaryIds: string[]; persona: ChatPersona }) => {
    setContextSettings(null);
    await call("conversation.saveIvraChatContextSettings", {
      notes: value.notes,
      boundaryIds: value.boundaryIds,
      persona: { preset: value.persona.preset, sliders: { ...value.persona.sliders } },
    }).catch(() => null);
  };

  const photoUnavailable = () =>
    setAlert({ title: t("ivra.thoughtChat.photo.unavailableTitle"), message: t("ivra.thoughtChat.photo.unavailableMessage") });

  const pickedPhoto = async (file: File) => {
    setPhotoSource(false);
    try {
      setPhotoDraft({ preview: await resizePhotoToJpeg(file), note: "" });
    } catch {
      photoUnavailable();
    }
  };

  const sendPhoto = async (note: string) => {
    const draftPhoto = photoDraft;
    setPhotoDraft(null);
    if (!draftPhoto) return;
    const saved = await call("conversation.saveIvraChatPhoto", draftPhoto.preview).catch(() => null);
    if (!saved) {
      // The photo cannot be kept; the note the person wrote is.
      setDraft((current) => restoreUnsentDraft(note, current));
      photoUnavailable();
      return;
    }
    scrollToEnd();
    const outcome = await chat.send(note, saved.imageUri);
    // A photo that was not sent is offered again with its note.
    if (outcome === null || outcome.status === "unsent") setPhotoDraft({ preview: draftPhoto.preview, note });
    reportSend(outcome);
  };

  const runAssistantAction = async (kind: "translate" | "plan") => {
    if (!threadId || typing || working) return;
    setToolsOpen(false);
    setWorking(true);
    scrollToEnd();
    try {
      const outcome =
        kind === "translate"
          ? await call("conversation.translateIvraLatestMessage", threadId)
          : await call("conversation.createIvraChatActionPlan", threadId);
      if (outcome.message) await chat.reload();
      else if (!outcome.available) showToast(t("ivra.thoughtChat.tools.unavailable"));
    } catch {
      setAlert(
        kind === "translate"
          ? { title: t("ivra.thoughtChat.translateError.title"), message: t("ivra.thoughtChat.translateError.message") }
          : { title: t("ivra.thoughtChat.planError.title"), message: t("ivra.thoughtChat.planError.message") },
      );
    } finally {
      setWorking(false);
    }
  };

  // Every memory action ends with a fresh panel. An action that did not take effect shows an error
  // toast in place of its own.
  const memoryAction = async (action: MemoryAction, item: MemoryPreviewItem) => {
    if (!threadId) return;
    if (action === "correct") {
      setCorrecting(true);
    } else if (action === "forget") {
      setForgetting(item);
      return;
    } else if (action === "hide") {
      const hidden = await call("conversation.hideIvraThreadMemory", threadId, item.text).then(
        () => true,
        () => false,
      );
      if (!hidden) showError(`${t("ivra.thoughtChat.errors.forgetFailed")}: ${toastLine(item.text)}`);
    } else if (action === "remember") {
      await rememberAcrossChats(threadId, item);
    } else {
      await togglePin(action, item);
    }
    await memory.refresh();
  };

  const rememberAcrossChats = async (sourceThreadId: string, item: MemoryPreviewItem) => {
    const line = toastLine(item.text);
    const answer = await call("memory.rememberIvraMemoryAcrossChats", item.text, { source: "user", sourceThreadId }).catch(() => null);
    const key = answer?.record?.key;
    if (!answer || !key) {
      showError(`${t("ivra.thoughtChat.errors.rememberFailed")}: ${line}`);
      return;
    }
    const previous = previousRecordOf(answer.previousMeta, key);
    showToast(`${t("ivra.thoughtChat.memoryPanel.rememberedToast")}: ${line}`, {
      action: { label: t("ivra.thoughtChat.memoryPanel.undo"), run: () => void undoRemember(key, previous, line) },
    });
  };

  const undoRemember = async (key: string, previous: unknown, line: string) => {
    const undone = await call("conversation.undoIvraRememberAcrossChats", key, (previous ?? null) as Json).then(
      () => true,
      () => false,
    );
    if (!undone) showError(`${t("ivra.thoughtChat.errors.undoFailed")}: ${line}`);
    await memory.refresh();
  };

  const togglePin = async (action: "pin" | "unpin", item: MemoryPreviewItem) => {
    const line = toastLine(item.text);
    const target = item.key || item.text;
    const answer = await (action === "pin"
      ? call("memory.pinIvraContinuityMemory", target)
      : call("memory.unpinIvraContinuityMemory", target)
    ).then(
      (meta) => ({ meta }),
      () => null,
    );
    const applied = answer !== null && (!item.key || sharedMemoryActionApplied(action, answer.meta, item.key));
    if (!applied) {
      const failed = action === "pin" ? t("ivra.thoughtChat.errors.pinFailed") : t("ivra.thoughtChat.errors.unpinFailed");
      showError(`${failed}: ${line}`);
    } else {
      const done = action === "pin" ? t("ivra.thoughtChat.memoryPanel.pinnedToast") : t("ivra.thoughtChat.memoryPanel.unpinnedToast");
      showToast(`${done}: ${line}`);
    }
  };

  // Forget takes the line out everywhere (records, vault, archives, summaries), whatever its scope.
  const confirmForget = async () => {
    const item = forgetting;
    setForgetting(null);
    if (!item || !threadId) return;
    const forgotten = await call("memory.forgetIvraContinuityMemory", item.text).then(
      (meta) => item.scope === "thread" || !item.key || sharedMemoryActionApplied("forget", meta, item.key),
      () => false,
    );
    if (!forgotten) showError(`${t("ivra.thoughtChat.errors.forgetFailed")}: ${toastLine(item.text)}`);
    await memory.refresh();
  };

  const copyRecap = (text: string) => {
    void copyText(text);
    showToast(t("ivra.thoughtChat.session.copied"));
  };

  const closeMenu = useCallback(() => {
    setMenu(null);
    menuOpener.current?.focus();
  }, []);

  // Ctrl or Cmd + K focuses the composer; Escape closes the open menu.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "k") {
        event.preventDefault();
        composerRef.current?.focus();
      } else if (event.key === "Escape" && menu) {
        closeMenu();
      } else if (event.key === "Escape" && toolsOpen) {
        setToolsOpen(false);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [menu, closeMenu, toolsOpen]);

  const goBack = () => (navigation.stack.length > 1 ? navigation.goBack() : navigation.reset("MainTabs"));
  const title = thread?.topicTitle || t("ivra.chatHistory.defaults.chat");
  const aidsVisible = aidsMode !== "hide" && (draft.trim() === "" || desktop);
  const starterLines = starters?.starters ?? [];
  const now = Date.now();
  const menuMessage = menu ? messages.find((message) => message.id === menu.id) : undefined;

  const starterBlock =
    startersApply && starterLines.length > 0 ? (
      <Starters starters={starterLines} visible={aidsVisible} onToggle={toggleAids} onPick={pickStarter} />
    ) : null;
  // A crisis chip opens the crisis panel; a chip that starts a sentence goes into the composer;
  // any other chip is sent as the answer.
  const pickChip = (chip: string) => {
    if (crisis.isCrisisChip(chip)) return crisis.open();
    const started = sentenceStarterDraft(chip);
    if (started === null) return pickStarter(chip);
    setDraft(started);
    composerRef.current?.focus();
  };
  const chipsBlock =
    thread?.structured && session.card && session.chips.length > 0 ? (
      <SessionChips
        heading={session.card.chipRowHeading}
        chips={session.chips}
        visible={aidsVisible}
        onToggle={toggleAids}
        onPick={pickChip}
      />
    ) : crisis.safetyChips.length > 0 ? (
      <SessionChips
        heading={t("ivra.safety.chipsHeading")}
        chips={crisis.safetyChips}
        visible
        onToggle={() => {}}
        onPick={pickChip}
      />
    ) : null;
  const preview = memory.preview;
  const memoryPanel =
    soloThread && preview && (preview.summary || preview.items.length > 0) ? (
      <MemoryPanel
        preview={preview}
        collapsed={memoryCollapsed}
        onToggle={() => setMemoryCollapsed((value) => !value)}
        onAction={(action, item) => void memoryAction(action, item)}
        onManage={() => {
          const target = manageMemoryRoute(thread?.normalizedTopicKey || thread?.topicKey || "", thread?.topicTitle ?? "");
          navigation.navigate(target.name, target.params);
        }}
      />
    ) : null;

  if (chat.unreadable) {
    // The stored chat is left untouched; a new chat starts under a fresh id.
    const startNew = async () => {
      const uuid = await call("conversation.makeIvraThreadId").catch(() => null);
      if (uuid) navigation.replace("ThoughtChat", { uuid });
    };
    return (
      <div
        className="ivra-chat-unreadable"
        role="alert"
        style={{ flex: 1, display: "flex", flexDirection: "column", alignItems: "center", justifyContent: "center", gap: 14, padding: 24, textAlign: "center", background: theme.pageBg, color: theme.textPrimary }}
      >
        <h1 style={{ fontSize: scaleFont(20), margin: 0 }}>{t("ivra.thoughtChat.unreadable.title")}</h1>
        <p style={{ color: theme.textSecondary, fontSize: scaleFont(15), maxWidth: 460, margin: 0 }}>{t("ivra.thoughtChat.unreadable.body")}</p>
        <div style={{ display: "flex", gap: 12, marginTop: 8 }}>
          <button
            data-action="start-new-chat"
            onClick={() => void startNew()}
            style={{ background: theme.brandForMode, color: theme.textOnBrand, border: "none", borderRadius: 10, padding: "10px 18px", fontSize: scaleFont(15) }}
          >
            {t("ivra.thoughtChat.unreadable.startNew")}
          </button>
          <button
            data-action="back"
            onClick={goBack}
            style={{ background: theme.chipBg, color: theme.textPrimary, border: `1px solid ${theme.border}`, borderRadius: 10, padding: "10px 18px", fontSize: scaleFont(15) }}
          >
            {t("ivra.thoughtChat.goBack")}
          </button>
        </div>
      </div>
    );
  }

  return (
    <div className="ivra-chat" style={{ background: theme.pageBg }} data-thread-id={threadId ?? ""}>
      <div className="ivra-chat-main">
        <header className="ivra-chat-header" style={{ borderBottom: `1px solid ${theme.border}`, background: theme.cardBg }}>
          <button className="ivra-chat-back" aria-label={t("ivra.thoughtChat.goBack")} onClick={goBack} style={{ color: theme.textPrimary }}>
            <i className="fa fa-chevron-left" aria-hidden="true" />
          </button>
          <h1 style={{ color: theme.textPrimary, fontSize: scaleFont(17) }}>{title}</h1>
        </header>

        {thread?.structured && session.card && (
          <div className="ivra-chat-panels">
            <SessionCard
              card={session.card}
              expanded={session.expanded}
              onToggle={session.toggle}
              onCopyRecap={copyRecap}
              recapInitiallyOpen={!finishedWhenOpened(session.card.stage)}
            />
          </div>
        )}
        <ProgramPanel threadId={threadId} route={chatRoute} busy={typing} onChanged={() => void chat.reload()} onFocusComposer={() => composerRef.current?.focus()} />
        {!desktop && memoryPanel && <div className="ivra-chat-panels">{memoryPanel}</div>}

        <div
          className="ivra-chat-list"
          ref={listRef}
          onScroll={onScroll}
          aria-live="polite"
          onKeyDown={moveBetweenMessages}
          onFocus={(event) => {
            const target = event.target as HTMLElement;
            if (target.classList.contains("ivra-chat-bubble")) setFocusedMessage(target.closest("[data-message-id]")?.getAttribute("data-message-id") ?? null);
          }}
        >
          {messages.length === 0 && thread && (
            <div className="ivra-chat-empty" style={{ color: theme.textSecondary }}>
              <h2 style={{ color: theme.textPrimary, fontSize: scaleFont(18) }}>{t("ivra.thoughtChat.empty.title")}</h2>
              <p style={{ fontSize: scaleFont(14) }}>{t("ivra.thoughtChat.empty.body")}</p>
            </div>
          )}
          {messages.map((message, index) => {
            const previous = messages[index - 1];
            const next = messages[index + 1];
            const label = startsNewDay(previous, message) ? dayLabel(message.ts, now, locale) : null;
            return (
              <div key={message.id}>
                {label !== null && (
                  <div className="ivra-chat-divider" style={{ color: theme.textMuted, fontSize: scaleFont(12) }}>
                    {label === "today"
                      ? t("ivra.thoughtChat.dates.today")
                      : label === "yesterday"
                        ? t("ivra.thoughtChat.dates.yesterday")
                        : label}
                  </div>
                )}
                <MessageBubble
                  message={message}
                  firstOfRun={!sameRun(previous, message)}
                  lastOfRun={!sameRun(message, next)}
                  showTime={shownTimes.has(message.id)}
                  onToggleTime={() =>
                    setShownTimes((current) => {
                      const copy = new Set(current);
                      if (copy.has(message.id)) copy.delete(message.id);
                      else copy.add(message.id);
                      return copy;
                    })
                  }
                  onOpenMenu={(x, y) => {
                    menuOpener.current = document.activeElement as HTMLElement | null;
                    setMenu({ id: message.id, x, y });
                  }}
                  onOpenPhoto={setViewer}
                  photoLabel={t("ivra.thoughtChat.photo.open")}
                  mood={ventingMoods[message.id]}
                  locale={locale}
                  tabStop={message.id === tabStopId}
                />
                {message.role === "assistant" && <MessagePatterns message={message} />}
              </div>
            );
          })}
          {(typing || working) && (streaming.text ? <StreamingBubble text={streaming.text} /> : <TypingRow />)}
          {thanked && !feedback && (
            <p className="ivra-chat-thanks" data-feedback-thanks style={{ color: theme.textSecondary, fontSize: scaleFont(13) }}>
              <i className="fa fa-heart" aria-hidden="true" style={{ color: theme.brandForMode }} /> {t("ivra.thoughtChat.feedback.thanks")}
            </p>
          )}
          {feedback && !typing && (
            <div className="ivra-chat-feedback" style={{ background: theme.cardBg, border: `1px solid ${theme.border}` }}>
              <div style={{ color: theme.textPrimary, fontWeight: 600, fontSize: scaleFont(15) }}>{t("ivra.thoughtChat.feedback.title")}</div>
              <div style={{ color: theme.textSecondary, fontSize: scaleFont(13) }}>{t("ivra.thoughtChat.feedback.body")}</div>
              <div className="ivra-chat-feedback-buttons">
                <button data-reaction="up" onClick={() => react("up")} style={{ background: theme.chipBg, color: theme.chipText }}>
                  <i className="fa fa-thumbs-o-up" aria-hidden="true" /> {t("ivra.thoughtChat.feedback.helpful")}
                </button>
                <button data-reaction="down" onClick={() => react("down")} style={{ background: theme.chipBg, color: theme.chipText }}>
                  <i className="fa fa-thumbs-o-down" aria-hidden="true" /> {t("ivra.thoughtChat.feedback.notHelpful")}
                </button>
              </div>
            </div>
          )}
        </div>

        {!atEnd && (
          <button
            className="ivra-chat-latest"
            aria-label={t("ivra.thoughtChat.latest.accessibility")}
            onClick={scrollToEnd}
            style={{ background: theme.brandForMode, color: theme.textOnBrand, fontSize: scaleFont(13) }}
          >
            <i className="fa fa-arrow-down" aria-hidden="true" /> {t("ivra.thoughtChat.latest.label")}
            {unseen > 0 && <span className="ivra-chat-latest-count">{unseen}</span>}
          </button>
        )}

        <GriefRemembranceChatCard topicKey={thread?.normalizedTopicKey || thread?.topicKey || ""} topicTitle={thread?.topicTitle ?? ""} messages={messages} memoryPanelShown={memoryPanel !== null} />
        {!desktop && starterBlock}
        {crisis.visible && <CrisisPanel onPause={goBack} onSafe={crisis.close} />}
        <Composer
          ref={composerRef}
          value={draft}
          onChange={setDraft}
          onSend={sendDraft}
          busy={typing || working || !threadId}
          onStop={typing && streaming.text ? streaming.stop : undefined}
          onTools={threadId ? () => setToolsOpen(true) : undefined}
          toolsOpen={toolsOpen}
        />
        {chipsBlock}
      </div>

      {desktop && (
        <aside className="ivra-chat-workspace" style={{ background: theme.cardBg, border: `1px solid ${theme.border}` }}>
          <div style={{ color: theme.textMuted, fontSize: scaleFont(12), fontWeight: 700 }}>{t("ivra.thoughtChat.workspace.title")}</div>
          <h2 style={{ color: theme.textPrimary, fontSize: scaleFont(17) }}>{thread?.topicTitle || t("ivra.thoughtChat.workspace.fallbackTitle")}</h2>
          <p style={{ color: theme.textSecondary, fontSize: scaleFont(13) }}>{t("ivra.thoughtChat.workspace.body")}</p>
          <div className="ivra-chat-workspace-actions">
            {startersApply && (
              <button onClick={toggleAids} style={{ background: theme.chipBg, color: theme.chipText }}>
                {aidsMode === "hide" ? t("ivra.thoughtChat.workspace.showAids") : t("ivra.thoughtChat.workspace.hideAids")}
              </button>
            )}
            <button onClick={goBack} style={{ background: theme.chipBg, color: theme.chipText }}>
              {t("ivra.thoughtChat.workspace.backToChats")}
            </button>
            <ManageMemoryProfileButton topicKey={thread?.normalizedTopicKey || thread?.topicKey || ""} topicTitle={thread?.topicTitle ?? ""} style={{ background: theme.chipBg, color: theme.chipText }} />
            <button onClick={scrollToEnd} style={{ background: theme.chipBg, color: theme.chipText }}>
              {t("ivra.thoughtChat.latest.label")}
            </button>
          </div>
          {starterBlock}
          {memoryPanel}
          <p style={{ color: theme.textMuted, fontSize: scaleFont(12) }}>{t("ivra.thoughtChat.workspace.shortcut")}</p>
        </aside>
      )}

      {toolsOpen && (
        <ToolsSheet
          tone={tone}
          online={online}
          hasText={actions.hasText}
          canTranslate={actions.canTranslate && !typing && !working}
          canPlan={actions.canPlan && !typing && !working}
          onClose={() => setToolsOpen(false)}
          onPhoto={() => {
            setToolsOpen(false);
            setPhotoSource(true);
          }}
          onContext={() => void openContext()}
          onTone={chooseTone}
          onTranslate={() => void runAssistantAction("translate")}
          onPlan={() => void runAssistantAction("plan")}
          onHelp={() => {
            setToolsOpen(false);
            crisis.open();
          }}
        />
      )}
      {contextSettings && (
        <ContextSheet settings={contextSettings} onClose={() => setContextSettings(null)} onSave={(value) => void saveContext(value)} />
      )}
      {photoSource && <PhotoSourceSheet onClose={() => setPhotoSource(false)} onPicked={(file) => void pickedPhoto(file)} />}
      {photoDraft && (
        <PhotoNoteSheet
          preview={photoDraft.preview}
          initialNote={photoDraft.note}
          onClose={() => setPhotoDraft(null)}
          onSend={(note) => void sendPhoto(note)}
          onMissingCaption={() =>
            setAlert({ title: t("ivra.thoughtChat.photo.captionTitle"), message: t("ivra.thoughtChat.photo.captionMessage") })
          }
        />
      )}
      {viewer && <PhotoViewer uri={viewer} onClose={() => setViewer(null)} />}
      {forgetting && (
        <Dialog
          name="forget-memory"
          title={t("ivra.thoughtChat.memoryPanel.forgetTitle")}
          message={t("ivra.thoughtChat.memoryPanel.forgetMessage")}
          onCancel={() => setForgetting(null)}
          buttons={[
            { label: t("ivra.thoughtChat.memoryPanel.forgetCancel"), id: "cancel", onPress: () => setForgetting(null) },
            { label: t("ivra.thoughtChat.memoryPanel.forgetConfirm"), id: "forget", tone: "destructive", onPress: () => void confirmForget() },
          ]}
        />
      )}
      {correcting && (
        <Dialog
          name="correct-memory"
          title={t("ivra.thoughtChat.memoryPanel.correctTitle")}
          message={t("ivra.thoughtChat.memoryPanel.correctMessage")}
          onCancel={() => setCorrecting(false)}
          buttons={[{ label: t("ivra.thoughtChat.memoryPanel.ok"), id: "ok", tone: "primary", onPress: () => setCorrecting(false) }]}
        />
      )}
      {alert && (
        <Dialog
          name="alert"
          title={alert.title}
          message={alert.message}
          onCancel={() => setAlert(null)}
          buttons={[{ label: t("ivra.thoughtChat.memoryPanel.ok"), id: "ok", tone: "primary", onPress: () => setAlert(null) }]}
        />
      )}
      {toast && <Toast toast={toast} onDone={hideToast} />}

      {menu && (
        <MessageMenu
          x={menu.x}
          y={menu.y}
          onClose={closeMenu}
          onCopy={() => {
            if (menuMessage?.text) void copyText(menuMessage.text);
            closeMenu();
          }}
          onDelete={() => {
            void chat.deleteMessage(menu.id);
            closeMenu();
          }}
        />
      )}
    </div>
  );
}
