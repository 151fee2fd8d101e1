// The chat screen: one thread's messages, the composer, starters for a fresh thread, the message
// menu, the feedback prompt and the "Latest" button. The core opens, stores and answers.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { call, callOr } from "../bridge/client";
import type { StarterSet } from "../bridge/operations";
import { useIvraWebLayout } from "../frame/layout/WebLayout";
import { useNavigation, useRoute } from "../frame/navigation/navigation";
import { useGlobalCelebration } from "../frame/appearance/celebration";
import { useAppTheme, useI18n, useTextSize } from "../frame/providers";
import { Composer } from "./components/Composer";
import { MessageBubble } from "./components/MessageBubble";
import { MessageMenu } from "./components/MessageMenu";
import { Starters } from "./components/Starters";
import { TypingRow } from "./components/TypingRow";
import { chatRouteFromParams, useChatThread } from "./hooks/useChatThread";
import { dayLabel, sameRun, startsNewDay } from "./messageLayout";
import "./chat.css";

export const AT_END_SLACK = 96;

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

  const { celebrate } = useGlobalCelebration();
  // The first chat after onboarding opens with a confetti burst, once.
  useEffect(() => {
    callOr(false, "conversation.takeFirstChatCelebration").then((due) => {
      if (due) void celebrate({ confettiProps: { count: 120 } });
    });
  }, [celebrate]);

  const threadId = thread?.threadId ?? null;
  const hasUserMessage = messages.some((message) => message.role === "user");
  const startersApply = !!thread && !thread.structured && !hasUserMessage;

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

  const send = useCallback(
    async (text: string) => {
      scrollToEnd();
      await chat.send(text);
    },
    [chat, scrollToEnd],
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

  const toggleAids = () => {
    const next = aidsMode === "hide" ? "show" : "hide";
    setAidsMode(next);
    call("conversation.setIvraPromptAidsMode", next).catch(() => {});
  };

  const react = async (value: "up" | "down") => {
    if (!threadId) return;
    setFeedback(false);
    await call("conversation.setThreadReaction", threadId, value).catch(() => null);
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
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [menu, closeMenu]);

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

  return (
    <div className="ivra-chat" style={{ background: theme.pageBg }} data-thread-id={threadId ?? ""}>
      <div className="ivra-chat-main">
        <header className="ivra-chat-header" style={{ borderBottom: `1px solid ${theme.border}`, background: theme.cardBg }}>
          <button className="ivra-chat-back" aria-label={t("ivra.thoughtChat.goBack")} onClick={goBack} style={{ color: theme.textPrimary }}>
            <i className="fa fa-chevron-left" aria-hidden="true" />
          </button>
          <h1 style={{ color: theme.textPrimary, fontSize: scaleFont(17) }}>{title}</h1>
        </header>

        <div className="ivra-chat-list" ref={listRef} onScroll={onScroll} aria-live="polite">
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
                />
              </div>
            );
          })}
          {typing && <TypingRow />}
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

        {!desktop && starterBlock}
        <Composer ref={composerRef} value={draft} onChange={setDraft} onSend={sendDraft} busy={typing || !threadId} />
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
            <button onClick={scrollToEnd} style={{ background: theme.chipBg, color: theme.chipText }}>
              {t("ivra.thoughtChat.latest.label")}
            </button>
          </div>
          {starterBlock}
          <p style={{ color: theme.textMuted, fontSize: scaleFont(12) }}>{t("ivra.thoughtChat.workspace.shortcut")}</p>
        </aside>
      )}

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
