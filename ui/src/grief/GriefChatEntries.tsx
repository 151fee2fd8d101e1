// The ways into the remembrance profiles from a chat: the "Memory profile" card at the start of a
// grief thread, and "Manage memory profile" on the chat's workspace card.
import { useEffect, useState, type CSSProperties } from "react";
import { call } from "../bridge/client";
import type { ChatMessage, GriefOverview } from "../bridge/operations";
import "../bridge/ops/grief";
import { manageMemoryRoute } from "../conversation/chatTools";
import { useNavigation } from "../frame/navigation/navigation";
import { isScreenBuilt } from "../frame/screens/registry";
import { useAppTheme, useT, useTextSize } from "../frame/providers";
import "./grief.css";

const G = "ivra.griefRemembrance";
const GRIEF_TOPICS = ["grief", "grief_remembrance"];

// The card shows only while the thread is young: fewer than two messages from the person and
// fewer than five that are not system notes.
export function griefCardApplies(topicKey: string, messages: ChatMessage[], memoryPanelShown: boolean): boolean {
  if (!GRIEF_TOPICS.includes(topicKey) || memoryPanelShown) return false;
  const fromPerson = messages.filter((message) => message.role === "user").length;
  const notSystem = messages.filter((message) => message.role !== "system").length;
  return fromPerson < 2 && notSystem < 5;
}

export function GriefRemembranceChatCard({
  topicKey,
  topicTitle,
  messages,
  memoryPanelShown,
}: {
  topicKey: string;
  topicTitle: string;
  messages: ChatMessage[];
  memoryPanelShown: boolean;
}) {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const navigation = useNavigation();
  const applies = griefCardApplies(topicKey, messages, memoryPanelShown) && isScreenBuilt("GriefRemembranceMemory");
  // Null until the core answers; a store that cannot be read still offers the way in, where the
  // list screen says what is wrong.
  const [overview, setOverview] = useState<GriefOverview | null>(null);
  const [answered, setAnswered] = useState(false);

  useEffect(() => {
    if (!applies) return;
    let live = true;
    call("tools.getGriefRemembranceOverview")
      .then((answer) => live && setOverview(answer))
      .catch(() => null)
      .finally(() => live && setAnswered(true));
    return () => {
      live = false;
    };
  }, [applies]);

  if (!applies || !answered || overview?.hasUsableProfile) return null;
  const action = overview?.activeReadinessHint || t(`${G}.chatCard.action`);
  return (
    <section className="ivra-grief-chat-card" data-grief-chat-card style={{ background: theme.cardBg, border: `1px solid ${theme.border}` }}>
      <i className="fa fa-heart-o" aria-hidden="true" style={{ color: theme.brandForMode, fontSize: 20 }} />
      <div>
        <strong style={{ color: theme.textPrimary, fontSize: scaleFont(15) }}>{t(`${G}.chatCard.title`)}</strong>
        <span style={{ color: theme.textSecondary, fontSize: scaleFont(13) }}>{t(`${G}.chatCard.body`)}</span>
      </div>
      <button
        data-action="open-remembrance"
        onClick={() => navigation.navigate("GriefRemembranceMemory", { source: "chat", ...(topicTitle ? { topicTitle } : {}) })}
        style={{ background: theme.brandForMode, color: theme.textOnBrand, fontSize: scaleFont(14) }}
      >
        {action}
      </button>
    </section>
  );
}

// Opens the remembrance profiles in a grief thread and the memory control centre elsewhere;
// hidden while the screen it would open is not built.
export function ManageMemoryProfileButton({ topicKey, topicTitle, style }: { topicKey: string; topicTitle: string; style?: CSSProperties }) {
  const t = useT();
  const navigation = useNavigation();
  const target = manageMemoryRoute(topicKey, topicTitle);
  if (!isScreenBuilt(target.name)) return null;
  return (
    <button className="ivra-grief-manage" data-action="manage-memory-profile" onClick={() => navigation.navigate(target.name, target.params)} style={style}>
      {t("ivra.thoughtChat.memoryPanel.manage")}
    </button>
  );
}
