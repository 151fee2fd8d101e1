// The Chat tab: continue the last chat, the guided modes and the topic cards. Opening a topic or a
// thread goes through the core, which answers the chat screen's route.
import { useCallback, useEffect, useRef, useState } from "react";
import { call } from "../bridge/client";
import type { ChatHome as ChatHomeData, ChatRouteParams, Json } from "../bridge/operations";
import { useNavigation } from "../frame/navigation/navigation";
import { useAppTheme, useT, useTextSize, useThemeMode } from "../frame/providers";
import { bubbleFill } from "../programs/icons";
import { iconClass } from "./icons";
import { Dialog } from "./components/Dialog";
import { ProgramHomeCard } from "../programs/ProgramHomeCard";
import { memoryImportsAvailable } from "../memory/screens";
import "./chat.css";

type TopicCard = ChatHomeData["topics"][number];

export function ChatHome() {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const navigation = useNavigation();
  const dark = useThemeMode().isDarkMode;
  const [home, setHome] = useState<ChatHomeData | null>(null);
  const [choosing, setChoosing] = useState<TopicCard | null>(null);
  const handedOver = useRef(false);

  const openChat = useCallback((params: ChatRouteParams) => navigation.navigate("ThoughtChat", params), [navigation]);

  const openTopic = useCallback(
    async (topicKey: string, options: { [field: string]: Json }) => {
      const params = await call("conversation.openIvraTopic", topicKey, options).catch(() => null);
      openChat(params ?? {});
    },
    [openChat],
  );

  useEffect(() => {
    call("conversation.loadIvraChatHome").then(setHome, () => setHome(null));
    if (!handedOver.current) {
      handedOver.current = true;
      call("conversation.takeIvraStartTopic").then((params) => params && openChat(params), () => {});
    }
  }, [openChat]);

  const pickTopic = (topic: TopicCard) => {
    if (topic.threads.length === 0) void openTopic(topic.key, {});
    else setChoosing(topic);
  };

  const card = { background: theme.cardBg, border: `1px solid ${theme.border}`, color: theme.textPrimary };
  const chip = { background: theme.chipBg, color: theme.chipText };
  const last = home?.continue ?? null;

  return (
    <div className="ivra-home" style={{ background: theme.pageBg }} data-chat-home>
      <div className="ivra-home-column">
        <div>
          <h1 style={{ color: theme.textPrimary, fontSize: scaleFont(28) }}>{t("ivra.chatList.title")}</h1>
          <p style={{ color: theme.textSecondary, fontSize: scaleFont(15) }}>{t("ivra.chatList.subtitle")}</p>
        </div>

        <ProgramHomeCard onOpenChat={openChat} />
        {last && (
          <section className="ivra-chat-card" style={card} data-continue-card>
            <span style={{ color: theme.brandForMode, fontSize: scaleFont(12), fontWeight: 800, textTransform: "uppercase" }}>
              {t("ivra.chatList.continue.eyebrow")}
            </span>
            <div className="ivra-card-top">
              <h2 style={{ fontSize: scaleFont(20) }}>{last.title}</h2>
              {last.program && (
                <span className="ivra-chip" style={chip}>
                  {t("ivra.chatList.chips.program")}
                </span>
              )}
            </div>
            <p style={{ color: theme.textSecondary, fontSize: scaleFont(14) }}>{last.line}</p>
            <div className="ivra-home-buttons">
              <button
                data-action="continue-last"
                style={{ background: theme.brandForMode, color: theme.textOnBrand }}
                onClick={() => openTopic(last.topicKey, { threadId: last.threadId })}
              >
                {t("ivra.chatList.continue.continueLast")}
              </button>
              <button
                data-action="start-new"
                style={chip}
                onClick={() => openTopic(last.topicKey || "general", last.topicTitle ? { topicTitleOverride: last.topicTitle } : {})}
              >
                {t("ivra.chatList.continue.startNew")}
              </button>
            </div>
          </section>
        )}

        {home && (
          <section>
            <span style={{ color: theme.brandForMode, fontSize: scaleFont(12), fontWeight: 800, textTransform: "uppercase" }}>
              {t("ivra.chatList.guided.title")}
            </span>
            <h2 style={{ color: theme.textPrimary, fontSize: scaleFont(20) }}>{t("ivra.chatList.guided.heading")}</h2>
            <p style={{ color: theme.textSecondary, fontSize: scaleFont(14), marginBottom: 12 }}>{t("ivra.chatList.guided.body")}</p>
            <div className="ivra-home-grid">
              {home.guided.map((entry) => (
                <button
                  key={entry.id}
                  className="ivra-chat-card"
                  data-guided={entry.id}
                  style={card}
                  onClick={() =>
                    entry.threadId
                      ? openTopic(entry.topicKey, { threadId: entry.threadId })
                      : openTopic(entry.topicKey, {
                          guidedSessionId: entry.id,
                          topicTitleOverride: entry.title,
                          launchMessage: entry.launchMessage,
                        })
                  }
                >
                  <div className="ivra-card-top" style={{ width: "100%" }}>
                    <strong style={{ fontSize: scaleFont(16) }}>{entry.title}</strong>
                    <span className="ivra-chip" style={chip}>
                      {entry.threadId ? t("ivra.chatList.guided.continue") : t("ivra.chatList.guided.start")}
                    </span>
                  </div>
                  <span style={{ color: theme.brandForMode, fontSize: scaleFont(12), fontWeight: 700 }}>{entry.methodLabel}</span>
                  <span style={{ color: theme.textSecondary, fontSize: scaleFont(13) }}>{entry.summary}</span>
                  <span style={{ color: theme.textMuted, fontSize: scaleFont(12) }}>
                    {entry.steps === 1 ? t("ivra.chatList.guided.oneStep") : t("ivra.chatList.guided.steps", { count: entry.steps })}
                  </span>
                </button>
              ))}
            </div>
          </section>
        )}

        {home && (
          <section className="ivra-home-grid" data-topic-cards>
            {home.topics.map((topic) => (
              <button key={topic.key} className="ivra-chat-card" data-topic={topic.key} style={card} onClick={() => pickTopic(topic)}>
                <div className="ivra-card-top" style={{ width: "100%" }}>
                  <span className="ivra-topic-icon" aria-hidden="true" style={{ color: topic.color, background: bubbleFill(topic.color, dark) }}>
                    <i className={iconClass(topic.icon, "comment-o")} />
                  </span>
                  {topic.chip && (
                    <span className="ivra-chip" style={chip} data-chip={topic.chip}>
                      {topic.chip === "program" ? t("ivra.chatList.chips.program") : t("ivra.chatList.chips.continue")}
                    </span>
                  )}
                </div>
                <strong style={{ fontSize: scaleFont(15) }}>{topic.title}</strong>
                <span style={{ color: theme.textSecondary, fontSize: scaleFont(13) }}>{topic.desc}</span>
                {topic.interestLabel && (
                  <span style={{ color: theme.brandForMode, fontSize: scaleFont(12), fontWeight: 700 }}>{topic.interestLabel}</span>
                )}
              </button>
            ))}
          </section>
        )}

        {home?.showImportCard && memoryImportsAvailable && (
          <section className="ivra-chat-card" style={card}>
            <h2 style={{ fontSize: scaleFont(18) }}>{t("ivra.chatList.import.title")}</h2>
            <p style={{ color: theme.textSecondary, fontSize: scaleFont(14) }}>{t("ivra.chatList.import.body")}</p>
            <div className="ivra-home-buttons">
              <button style={chip} onClick={() => navigation.navigate("MemoryProfile", {})}>
                {t("ivra.chatList.import.cta")}
              </button>
            </div>
          </section>
        )}
      </div>

      {choosing && (
        <Dialog
          name="continue-chat"
          title={t("ivra.chatList.continueDialog.title")}
          message={
            choosing.threads.length === 1
              ? t("ivra.chatList.continueDialog.one")
              : t("ivra.chatList.continueDialog.many", { count: choosing.threads.length })
          }
          onCancel={() => setChoosing(null)}
          buttons={[
            {
              label: t("ivra.chatList.continueDialog.startNew"),
              tone: "primary",
              id: "start-new",
              onPress: () => {
                const topic = choosing;
                setChoosing(null);
                void openTopic(topic.key, {});
              },
            },
            { label: t("ivra.chatList.continueDialog.cancel"), id: "cancel", onPress: () => setChoosing(null) },
          ]}
        >
          <p style={{ color: theme.textSecondary }}>{t("ivra.chatList.continueDialog.choose")}</p>
          {choosing.threads.map((thread, index) => (
            <button
              key={thread.threadId}
              className="ivra-dialog-row"
              data-thread={thread.threadId}
              style={{ background: theme.cardBgMuted, color: theme.textPrimary }}
              onClick={() => {
                const topic = choosing;
                setChoosing(null);
                void openTopic(topic.key, { threadId: thread.threadId });
              }}
            >
              {index === 0 && (
                <span style={{ color: theme.brandForMode, fontSize: 12, fontWeight: 700 }}>{t("ivra.chatList.continueDialog.mostRecent")}</span>
              )}
              <strong>{thread.title}</strong>
              <span style={{ color: theme.textSecondary, fontSize: 13 }}>{thread.summary || t("ivra.chatList.continueDialog.noSummary")}</span>
            </button>
          ))}
        </Dialog>
      )}
    </div>
  );
}
