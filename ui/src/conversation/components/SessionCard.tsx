// The structured session's card (title, method badge, stage and position, details, the recap
// card once complete) and the chips row offering the next answers.
import type { RecapCard, StructuredSessionCard } from "../../bridge/operations";
import { RECAP_SECTIONS, recapCopyText, type RecapSection } from "../chatTools";
import { useAppTheme, useT, useTextSize } from "../../frame/providers";

export function RecapCardView({ card, onCopy }: { card: RecapCard; onCopy: (text: string) => void }) {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const label = (section: RecapSection) => t(`ivra.thoughtChat.session.sections.${section}`);
  return (
    <div className="ivra-recap-card" data-recap-card style={{ background: theme.cardBgMuted, border: `1px solid ${theme.border}` }}>
      <strong style={{ fontSize: scaleFont(15) }}>{card.title}</strong>
      {RECAP_SECTIONS.map((section) =>
        card[section]?.trim() ? (
          <div key={section} className="ivra-recap-section" data-recap-section={section}>
            <span style={{ color: theme.textMuted, fontSize: scaleFont(11), fontWeight: 700, textTransform: "uppercase" }}>{label(section)}</span>
            <span style={{ fontSize: scaleFont(13), fontWeight: section === "rememberLine" ? 700 : undefined, color: section === "rememberLine" ? theme.brandForMode : theme.textPrimary }}>
              {card[section]}
            </span>
          </div>
        ) : null,
      )}
      <button className="ivra-pill-button" data-action="copy-recap" onClick={() => onCopy(recapCopyText(card, label))} style={{ background: theme.chipBg, color: theme.chipText }}>
        <i className="fa fa-clone" aria-hidden="true" /> {t("ivra.thoughtChat.session.copyRecap")}
      </button>
    </div>
  );
}

export function SessionCard({
  card,
  expanded,
  onToggle,
  onCopyRecap,
}: {
  card: StructuredSessionCard;
  expanded: boolean;
  onToggle: () => void;
  onCopyRecap: (text: string) => void;
}) {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const details = card.details ?? {};
  const text = (field: string) => (typeof details[field] === "string" ? (details[field] as string) : "");
  const percent =
    typeof details.progressPercent === "number"
      ? details.progressPercent
      : Math.max(8, Math.round((card.position / Math.max(1, card.total)) * 100));
  const toggleLabel = expanded
    ? text("collapseLabel") || t("ivra.thoughtChat.session.collapse")
    : text("expandLabel") || t("ivra.thoughtChat.session.expand");
  return (
    <section className="ivra-session-card" data-session-card data-stage={card.stage} style={{ background: theme.cardBg, border: `1px solid ${theme.border}` }}>
      <button className="ivra-session-head" aria-expanded={expanded} aria-label={toggleLabel} data-action="toggle-session" onClick={onToggle}>
        <span className="ivra-session-title">
          <strong style={{ color: theme.textPrimary, fontSize: scaleFont(15) }}>{card.title}</strong>
          {card.methodBadge && (
            <span className="ivra-chip" style={{ background: theme.chipBg, color: theme.brandForMode }}>
              {card.methodBadge}
            </span>
          )}
        </span>
        <span className="ivra-session-stage" data-session-stage style={{ color: theme.textSecondary, fontSize: scaleFont(12) }}>
          {card.headerRight}
          <i className={`fa fa-chevron-${expanded ? "up" : "down"}`} aria-hidden="true" />
        </span>
      </button>
      <div className="ivra-session-progress" style={{ background: theme.chipBg }} aria-hidden="true">
        <span style={{ width: `${percent}%`, background: theme.brandForMode }} />
      </div>
      {expanded && (
        <div className="ivra-session-body" data-session-body>
          {text("keyLine") && <p style={{ color: theme.textPrimary, fontSize: scaleFont(13) }}>{text("keyLine")}</p>}
          {text("inputHint") && card.stage !== "complete" && (
            <p style={{ color: theme.textSecondary, fontSize: scaleFont(12), fontStyle: "italic" }}>{text("inputHint")}</p>
          )}
          {card.recapCard && <RecapCardView card={card.recapCard} onCopy={onCopyRecap} />}
        </div>
      )}
    </section>
  );
}

export function SessionChips({
  heading,
  chips,
  visible,
  onToggle,
  onPick,
}: {
  heading: string;
  chips: string[];
  visible: boolean;
  onToggle: () => void;
  onPick: (text: string) => void;
}) {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  if (chips.length === 0) return null;
  return (
    <div className="ivra-chat-starters ivra-session-chips" data-session-chips data-visible={visible}>
      <div className="ivra-chat-starters-head">
        <span style={{ color: theme.textSecondary, fontSize: scaleFont(12), fontWeight: 600 }}>{heading}</span>
        <button className="ivra-link ivra-chat-starters-toggle" data-action="toggle-chips" aria-expanded={visible} onClick={onToggle} style={{ color: theme.brandForMode, fontSize: scaleFont(12) }}>
          {visible ? t("ivra.thoughtChat.starters.hide") : t("ivra.thoughtChat.starters.show")}
        </button>
      </div>
      {visible && (
        <div className="ivra-chat-starter-list">
          {chips.map((chip) => (
            <button
              key={chip}
              className="ivra-chat-starter"
              data-chip={chip}
              onClick={() => onPick(chip)}
              style={{ background: theme.chipBg, border: `1px solid ${theme.chipBorder}`, color: theme.chipText, fontSize: scaleFont(13) }}
            >
              {chip}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
