// Thinking-pattern cards: the list the core builds (label, description, icon, colour, the
// "Possible" badge, an explanation), and the patterns shown under an Ivra message that named them.
import { useEffect, useState } from "react";
import { call } from "../../bridge/client";
import type { ChatMessage, Json } from "../../bridge/operations";
import type { PatternCardList } from "../../bridge/ops/tools";
import { useAppTheme, useT, useTextSize } from "../../frame/providers";
import { iconClass } from "../icons";

export function PatternCardListView({ list }: { list: PatternCardList }) {
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const [open, setOpen] = useState<{ [slug: string]: boolean }>({});
  return (
    <ul className="ivra-pattern-cards" data-pattern-cards>
      {list.cards.map((card) => {
        const expanded = open[card.slug] ?? card.expanded;
        const body = (
          <>
            <span className="ivra-pattern-head">
              <i className={iconClass(card.icon)} aria-hidden="true" style={{ color: card.color }} />
              <strong style={{ color: theme.textPrimary, fontSize: scaleFont(14) }}>{card.label}</strong>
              {card.selected && <i className="fa fa-check" aria-hidden="true" style={{ color: theme.brandForMode }} />}
              {card.badge && (
                <span className="ivra-chip" data-badge style={{ background: theme.chipBg, color: theme.chipText, fontSize: scaleFont(11) }}>
                  {card.badge}
                </span>
              )}
            </span>
            {expanded && card.description && (
              <span style={{ color: theme.textSecondary, fontSize: scaleFont(12) }}>{card.description}</span>
            )}
            {card.explanation && (
              <span data-explanation style={{ color: theme.textPrimary, fontSize: scaleFont(12) }}>
                {card.explanation}
              </span>
            )}
          </>
        );
        return (
          <li key={card.slug} data-pattern={card.slug} style={{ borderColor: theme.border, background: theme.cardBgMuted }}>
            {list.collapsible ? (
              <button
                className="ivra-pattern-toggle"
                aria-expanded={expanded}
                onClick={() => setOpen((was) => ({ ...was, [card.slug]: !expanded }))}
              >
                {body}
              </button>
            ) : (
              <div className="ivra-pattern-toggle">{body}</div>
            )}
          </li>
        );
      })}
    </ul>
  );
}

function slugsOf(message: ChatMessage): string[] {
  const slugs = message.cbtDistortionSlugs;
  return Array.isArray(slugs) ? slugs.filter((slug): slug is string => typeof slug === "string") : [];
}

// Under an Ivra message that carries pattern slugs: the heading and the cards, with the reasons the
// session gave for each.
export function MessagePatterns({ message }: { message: ChatMessage }) {
  const t = useT();
  const theme = useAppTheme();
  const { scaleFont } = useTextSize();
  const slugs = slugsOf(message);
  const key = slugs.join(",");
  const [list, setList] = useState<PatternCardList | null>(null);
  useEffect(() => {
    if (!key) return;
    const explanations = message.cbtDistortionExplanations;
    const explanationsBySlug =
      explanations && typeof explanations === "object" && !Array.isArray(explanations)
        ? (explanations as { [slug: string]: Json })
        : {};
    let live = true;
    call("tools.buildDistortionCardList", {
      slugs: key.split(","),
      suggestedSlugs: key.split(","),
      explanationsBySlug,
      initialExpanded: false,
    }).then(
      (built) => live && setList(built),
      () => live && setList(null),
    );
    return () => {
      live = false;
    };
  }, [key, message.cbtDistortionExplanations]);
  if (!key || !list || list.cards.length === 0) return null;
  return (
    <div className="ivra-message-patterns" data-message-patterns>
      <span style={{ color: theme.textSecondary, fontSize: scaleFont(12), fontWeight: 700 }}>{t("ivra.thoughtChat.cbt.card.patternsHeading")}</span>
      <PatternCardListView list={list} />
    </div>
  );
}
