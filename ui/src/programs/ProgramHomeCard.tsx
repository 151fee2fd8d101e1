// The chat home's program card: the program worked on most recently, where it stands, and the way
// back into its thread.
import { useEffect, useState } from "react";
import { call } from "../bridge/client";
import type { ChatRouteParams, ProgramHomeCard as CardData } from "../bridge/operations";
import { useAppTheme, useT, useTextSize } from "../frame/providers";

export function ProgramHomeCard({ onOpenChat }: { onOpenChat: (params: ChatRouteParams) => void }) {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const [card, setCard] = useState<CardData | null>(null);
  useEffect(() => {
    call("programs.buildIvraProgramHomeCard").then(setCard, () => setCard(null));
  }, []);
  if (!card) return null;
  const open = async () => {
    const params = await call("checkins.openIvraProgramStepThread", card.programId).catch(() => null);
    if (params) onOpenChat(params);
  };
  return (
    <section className="ivra-chat-card" style={{ background: theme.cardBg, border: `1px solid ${theme.border}`, color: theme.textPrimary }} data-program-home-card={card.programId}>
      <span style={{ color: theme.brandForMode, fontSize: scaleFont(12), fontWeight: 800, textTransform: "uppercase" }}>
        {t("ivra.checkIns.guidedPrograms.title")} · {card.progress}
      </span>
      <h2 style={{ fontSize: scaleFont(20) }}>{card.title}</h2>
      <p style={{ color: theme.textSecondary, fontSize: scaleFont(14) }}>{card.summary}</p>
      <p style={{ color: theme.textSecondary, fontSize: scaleFont(13) }}>{card.nextStep}</p>
      <div className="ivra-home-buttons">
        <button data-action="open-program" style={{ background: theme.brandForMode, color: theme.textOnBrand }} onClick={() => void open()}>
          {t(card.completed ? "ivra.checkIns.guidedPrograms.cta.review" : "ivra.checkIns.guidedPrograms.cta.continue")}
        </button>
      </div>
    </section>
  );
}
