// The structured session's card (title, method badge, stage and position, details, the recap
// card once complete) and the chips row offering the next answers.
import { useState } from "react";
import type { Json, RecapCard, StructuredSessionCard } from "../../bridge/operations";
import type { PatternCardList } from "../../bridge/ops/tools";
import { RECAP_SECTIONS, recapCopyText, type RecapSection } from "../chatTools";
import { useAppTheme, useT, useTextSize } from "../../frame/providers";
import { PatternCardListView } from "./PatternCards";

function textList(value: Json | undefined): string[] {
  return Array.isArray(value) ? value.filter((line): line is string => typeof line === "string" && line.trim() !== "") : [];
}

function patternList(value: Json | undefined): PatternCardList | null {
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const cards = (value as { cards?: unknown }).cards;
  return Array.isArray(cards) && cards.length > 0 ? (value as unknown as PatternCardList) : null;
}

// The recap can fold to its title, so that a finished session does not cover the chat; it starts
// folded when the session was already finished when the chat opened.
export function RecapCardView({
  card,
  onCopy,
  initiallyOpen = true,
}: {
  card: RecapCard;
  onCopy: (text: string) => void;
  initiallyOpen?: boolean;
}) {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const [open, setOpen] = useState(initiallyOpen);
  const label = (section: RecapSection) => t(`ivra.thoughtChat.session.sections.${section}`);
  return (
    <div
      className="ivra-recap-card"
      data-recap-card
      data-open={open}
      style={{ background: theme.cardBgMuted, border: `1px solid ${theme.border}` }}
    >
      <button
        className="ivra-recap-head"
        data-action="toggle-recap"
        aria-expanded={open}
        aria-label={open ? t("ivra.thoughtChat.session.recapCollapse") : t("ivra.thoughtChat.session.recapExpand")}
        onClick={() => setOpen(!open)}
        style={{ color: theme.textPrimary }}
      >
        <strong style={{ fontSize: scaleFont(15) }}>{card.title}</strong>
        <i className={`fa fa-chevron-${open ? "up" : "down"}`} aria-hidden="true" />
      </button>
      {open && RECAP_SECTIONS.map((section) =>
        card[section]?.trim() ? (
          <div key={section} className="ivra-recap-section" data-recap-section={section}>
            <span style={{ color: theme.textMuted, fontSize: scaleFont(11), fontWeight: 700, textTransform: "uppercase" }}>{label(section)}</span>
            <span style={{ fontSize: scaleFont(13), fontWeight: section === "rememberLine" ? 700 : undefined, color: section === "rememberLine" ? theme.brandForMode : theme.textPrimary }}>
              {card[section]}
            </span>
          </div>
        ) : null,
      )}
      {open && (
      <button className="ivra-pill-button" data-action="copy-recap" onClick={() => onCopy(recapCopyText(card, label))} style={{ background: theme.chipBg, color: theme.chipText }}>
        <i className="fa fa-clone" aria-hidden="true" /> {t("ivra.thoughtChat.session.copyRecap")}
      </button>
      )}
    </div>
  );
}

export function SessionCard({
  card,
  expanded,
  onToggle,
  onCopyRecap,
  recapInitiallyOpen = true,
}: {
  card: StructuredSessionCard;
  expanded: boolean;
  onToggle: () => void;
  onCopyRecap: (text: string) => void;
  recapInitiallyOpen?: boolean;
}) {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const details = card.details ?? {};
  const text = (field: string) => (typeof details[field] === "string" ? (details[field] as string) : "");
  const keyLines = [...(text("keyLine") ? [text("keyLine")] : []), ...textList(details.keyLines)];
  const lines = textList(details.lines);
  const patterns = patternList(details.patternCards);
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
          {keyLines.map((line) => (
            <p key={line} className="ivra-session-keyline" data-key-line style={{ color: theme.textPrimary, fontSize: scaleFont(13) }}>
              {line}
            </p>
          ))}
          {lines.length > 0 && (
            <ul className="ivra-session-lines" data-session-lines>
              {lines.map((line) => (
                <li key={line} style={{ color: theme.textPrimary, fontSize: scaleFont(13) }}>
                  {line}
                </li>
              ))}
            </ul>
          )}
          {patterns && (
            <div data-session-patterns>
              {text("patternsHeading") && (
                <span style={{ color: theme.textSecondary, fontSize: scaleFont(12), fontWeight: 700 }}>{text("patternsHeading")}</span>
              )}
              <PatternCardListView list={patterns} />
            </div>
          )}
          {text("inputHint") && card.stage !== "complete" && (
            <p style={{ color: theme.textSecondary, fontSize: scaleFont(12), fontStyle: "italic" }}>{text("inputHint")}</p>
          )}
          {card.recapCard && <RecapCardView card={card.recapCard} onCopy={onCopyRecap} initiallyOpen={recapInitiallyOpen} />}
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
